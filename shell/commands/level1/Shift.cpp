// shift: move the script's arguments down one place.
#include "Level1Internal.h"

#include "library/memory/Memory.h"

using namespace level1;

// Drops the running script's first argument and moves the others down, so "a b c" becomes "b c"
// with Argc one lower.
COMMAND_STATUS RunShiftCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"shift");
  SCRIPT_RECORD *Script = ActiveScript();
  if (Script->Argc <= 1) return Fail(SHELL_UNSUPPORTED, STR_L1_TOO_FEW_ARGS, u"shift");
  PoolRelease(Script->Argv[0]);
  for (UINTN Index = 1; Index < Script->Argc; Index++) Script->Argv[Index - 1] = Script->Argv[Index];
  // The last pointer now sits one slot lower; clearing this one leaves it a single owner.
  Script->Argv[Script->Argc - 1] = nullptr;
  Script->Argc--;
  return 0;
}
