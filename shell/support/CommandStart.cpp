// The shared opening of the built-in commands.
#include "CommandStart.h"

#include "MessagePrinter.h"
#include "ShellClient.h"
#include "library/memory/Memory.h"

// Runs the steps a command needs before its own work, in a fixed order: binding the client comes
// first, then collation, then the parse. Package is cleared at once, so an early return leaves no
// stale pointer. Each FALSE return has set Result, which the command can pass on as its exit code.
BOOLEAN StartBuiltinCommand(const ARG_OPTION *Table, BOOLEAN AllowNumbers, const CHAR16 *CommandName,
                            EFI_HII_HANDLE HiiHandle, EFI_STRING_ID UnknownFlagId, ARG_PACKAGE **Package,
                            UINT32 *Result) {
  *Package = nullptr;
  if (EFI_ERROR(RebindShellClient())) {
    *Result = static_cast<UINT32>(EFI_NOT_FOUND);
    return FALSE;
  }
  // Without a matching instance the compares fall back to a Latin case fold.
  BindCommandCollation();
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, Package, &Problem, AllowNumbers);
  if (Status == EFI_SUCCESS) return TRUE;
  if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, UnknownFlagId, HiiHandle, CommandName,
                     static_cast<const CHAR16 *>(Problem));
    *Result = static_cast<UINT32>(EFI_INVALID_PARAMETER);
  } else {
    *Result = 0;
  }
  // The offending word belongs to this function, and the message above still reads it, so it is
  // released last.
  if (Problem != nullptr) PoolRelease(Problem);
  return FALSE;
}
