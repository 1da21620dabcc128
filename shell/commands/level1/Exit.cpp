// exit: end the running script (/b) or the shell, with an exit code.
#include "Level1Internal.h"

#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level1;

// Parses an optional exit code and records an exit request through ToggleExitRequest; an argument
// that does not convert is refused and no request is made.
const ARG_OPTION kExitOptions[] = {{u"/b", ArgKindFlag}, {nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunExitCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kExitOptions, FALSE, u"exit", gShellLevel1HiiHandle, STR_L1_UNEXPECTED_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  // Stays 0 when no code is given.
  UINT64 Code = 0;
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  if (Text != nullptr && TextToUint64(Text, &Code, FALSE, FALSE) != EFI_SUCCESS) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L1_INVALID_ARG, u"exit", Text);
  } else {
    // /b counts only while a script is running; elsewhere the request is for the shell itself.
    BOOLEAN ScriptOnly = gClientShell->BatchIsActive() && HasArgFlag(Package, u"/b");
    ToggleExitRequest(ScriptOnly, Code);
  }
  FreeArgPackage(Package);
  return Result;
}
