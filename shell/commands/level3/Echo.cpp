// echo: print its words; switch the echo of script lines.
#include "Level3Internal.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"

namespace {

using namespace level3;

// Prints its words on one line, reports the script echo state when there are none, or switches
// that state with -on and -off.
const ARG_OPTION kEchoOptions[] = {{u"-on", ArgKindFlag}, {u"-off", ArgKindFlag}, {nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunEchoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  // Numbers are allowed, so that "echo -5" prints -5.
  if (!StartBuiltinCommand(kEchoOptions, TRUE, u"echo", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  if (HasArgFlag(Package, u"-on") || HasArgFlag(Package, u"-off")) {
    // With both flags given -on wins, and words beside a flag are not printed.
    SetScriptEcho(HasArgFlag(Package, u"-on"));
  } else if (CountPositionalArgs(Package) <= 1) {
    // The command name counts as a positional word, so a count of 1 means there is nothing to
    // print.
    Say(ScriptEchoOn() ? STR_L3_ECHO_IS_ON : STR_L3_ECHO_IS_OFF);
  } else {
    CHAR16 *Text = nullptr;
    UINTN Size = 0;
    BOOLEAN Whole = TRUE;
    for (UINTN Position = 1; Whole && GetPositionalArg(Package, Position) != nullptr; ++Position) {
      // The space goes before each word but the first: "a", " " and "b" give "a b". A failed
      // append clears Whole and ends the loop.
      if (Position > 1) Whole = GrowAppend(&Text, &Size, u" ", 0) != nullptr;
      if (Whole) Whole = GrowAppend(&Text, &Size, GetPositionalArg(Package, Position), 0) != nullptr;
    }
    if (!Whole) {
      PoolRelease(Text);
      Text = nullptr;
    }
    if (Text != nullptr) {
      PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s\r\n", static_cast<const CHAR16 *>(Text));
      PoolRelease(Text);
    }
  }
  FreeArgPackage(Package);
  return 0;
}
