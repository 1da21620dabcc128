// The opening every built-in command shares.
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

// Turns a command's words into a parsed package or a final status, in layers: RunOpenedCommand
// calls OpenCommand, which calls StartBuiltinCommand. The shell client is bound first, then the
// collation, then the words are parsed and counted. On TRUE the caller owns the package; on FALSE
// *Result already holds the command's answer.
BOOLEAN StartBuiltinCommand(const ARG_OPTION *Table, BOOLEAN AllowNumbers, const CHAR16 *CommandName,
                            EFI_HII_HANDLE HiiHandle, EFI_STRING_ID UnknownFlagId, ARG_PACKAGE **Package,
                            COMMAND_STATUS *Result) {
  *Package = nullptr;
  if (EFI_ERROR(RebindShellClient())) {
    *Result = SHELL_NOT_FOUND;
    return FALSE;
  }
  // Without a matching instance the compares fall back to a Latin case fold.
  EnsureCommandCollation();
  CHAR16 *Reported = nullptr;
  EFI_STATUS Status = ParseCommandArgs(Table, Package, &Reported, AllowNumbers);
  // Owns the reported word from here, so each return below releases it.
  PoolPtr<CHAR16> Problem(Reported);
  if (Status == EFI_SUCCESS) return TRUE;
  if (Status == EFI_VOLUME_CORRUPTED && Problem) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, UnknownFlagId, HiiHandle, CommandName,
                     static_cast<const CHAR16 *>(Problem.Get()));
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    *Result = SHELL_SUCCESS;
  }
  return FALSE;
}

BOOLEAN OpenCommand(const COMMAND_OPENING *Opening, ARG_PACKAGE **Package, COMMAND_STATUS *Result) {
  if (!StartBuiltinCommand(Opening->Options, Opening->AllowNumbers, Opening->Name, *Opening->HiiHandle,
                           Opening->UnknownFlagId, Package, Result)) {
    return FALSE;
  }
  // The name counts too: with both bounds 2, a lone name counts 1 and is too few, while two
  // arguments count 3 and are too many.
  UINTN Count = CountPositionalArgs(*Package);
  EFI_STRING_ID Problem = 0;
  if (Opening->MaxWords != 0 && Count > Opening->MaxWords) {
    Problem = Opening->TooManyId;
  } else if (Opening->MinWords != 0 && Count < Opening->MinWords) {
    Problem = Opening->TooFewId;
  }
  // 0 stands for a passed count, so a bound takes effect only with a nonzero message id.
  if (Problem == 0) return TRUE;
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Problem, *Opening->HiiHandle, Opening->Name);
  // RunOpenedCommand returns at once on FALSE without freeing, so the package must go here.
  FreeArgPackage(*Package);
  *Package = nullptr;
  *Result = SHELL_INVALID_PARAMETER;
  return FALSE;
}

COMMAND_STATUS RunOpenedCommand(const COMMAND_OPENING *Opening, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package)) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!OpenCommand(Opening, &Package, &Result)) return Result;
  // Body only borrows the package and must keep no pointer into it.
  Result = Body(Package);
  FreeArgPackage(Package);
  return Result;
}
