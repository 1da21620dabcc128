// set: show, set and delete shell variables.
#include "Level2Commands.h"

#include "Level2Strings.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// Lists, shows, sets or deletes shell variables, depending on which arguments are present.
// RunSetCommand parses the command line and frees it, and RunSet makes the choice, printing
// through ShowVariable and Report. The string handle defined here is shared with the other level 2
// commands, which pass it along to find their messages; it starts as null and must be filled in
// before any of them prints.
EFI_HII_HANDLE gShellLevel2HiiHandle = nullptr;

namespace {

const ARG_OPTION kSetOptions[] = {{u"-d", ArgKindValue}, {u"-v", ArgKindFlag}, {nullptr, ArgKindEnd}};

VOID ShowVariable(const CHAR16 *Name, const CHAR16 *Value) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_L2_VARIABLE_LINE, gShellLevel2HiiHandle, Name, Value);
}

// Prints a message and hands Result back, so a caller can report and return in one statement.
// Detail is passed on only when given, to suit messages that take one more argument.
COMMAND_STATUS Report(EFI_STRING_ID Message, COMMAND_STATUS Result, const CHAR16 *Detail = nullptr) {
  if (Detail != nullptr) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel2HiiHandle, u"set", Detail);
  } else {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel2HiiHandle, u"set");
  }
  return Result;
}

COMMAND_STATUS RunSet(ARG_PACKAGE *Package) {
  const CHAR16 *Name = GetPositionalArg(Package, 1);
  const CHAR16 *Value = GetPositionalArg(Package, 2);
  BOOLEAN Delete = HasArgFlag(Package, u"-d");
  BOOLEAN Volatile = HasArgFlag(Package, u"-v");

  // Position 0 is the command, so a third position is one too many. The name to delete is the
  // value of "-d" itself, which makes any name beside it an extra: in "set -d a b" that is b.
  if (GetPositionalArg(Package, 3) != nullptr || (Name != nullptr && Delete)) {
    return Report(STR_L2_TOO_MANY_ARGS, SHELL_INVALID_PARAMETER);
  }
  if (Delete) {
    const CHAR16 *Target = GetArgValue(Package, u"-d");
    if (Target == nullptr) return Report(STR_L2_MISSING_FLAG_VALUE, SHELL_INVALID_PARAMETER, u"-d");
    if (EFI_ERROR(gClientShell->SetEnv(Target, u"", Volatile))) {
      return Report(STR_L2_VAR_NOT_DELETED, SHELL_DEVICE_ERROR, Target);
    }
    return 0;
  }
  if (Name == nullptr) {
    // One buffer of names, each closed by a zero character, the whole closed by one more.
    for (const CHAR16 *Each = gClientShell->GetEnv(nullptr); Each != nullptr && *Each != 0;
         Each += WideLength(Each) + 1) {
      const CHAR16 *Text = gClientShell->GetEnv(Each);
      ShowVariable(Each, Text != nullptr ? Text : u"");
    }
    return 0;
  }
  if (Value != nullptr) {
    EFI_STATUS Status = gClientShell->SetEnv(Name, Value, Volatile);
    // The shell's own status is passed on here, unlike the fixed code used for a failed deletion.
    if (EFI_ERROR(Status)) return Report(STR_L2_VAR_NOT_SET, static_cast<COMMAND_STATUS>(Status), Name);
    return 0;
  }
  const CHAR16 *Current = gClientShell->GetEnv(Name);
  // Asking for an undefined variable prints a message but still counts as success.
  if (Current == nullptr) return Report(STR_L2_VAR_NOT_DEFINED, 0, Name);
  ShowVariable(Name, Current);
  return 0;
}

}  // namespace

COMMAND_STATUS RunSetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kSetOptions, FALSE, u"set", gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  // RunSet returns from many places, so the package is freed here, once for all of them. Its names
  // and values point into the package and must not be used afterwards.
  Result = RunSet(Package);
  FreeArgPackage(Package);
  return Result;
}
