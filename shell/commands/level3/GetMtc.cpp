// getmtc: the next monotonic count.
#include "Level3Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"

namespace {

using namespace level3;

// Prints the next value of the firmware's monotonic counter; as the boot service advances the
// counter, each successful call uses up a value.
const ARG_OPTION kGetMtcOptions[] = {{nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunGetMtcCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kGetMtcOptions, FALSE, u"getmtc", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  // The command name is counted too, so more than 1 means an unwanted word.
  if (CountPositionalArgs(Package) > 1) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"getmtc");
  } else {
    UINT64 Count = 0;
    EFI_STATUS Status = gBS->GetNextMonotonicCount(&Count);
    if (Status == EFI_SUCCESS) {
      Say(STR_L3_COUNTER_LINE, Count);
    } else {
      // No message is printed here; the failure shows only in the returned status.
      Result = Status == EFI_SECURITY_VIOLATION ? SHELL_SECURITY_VIOLATION : SHELL_DEVICE_ERROR;
    }
  }
  FreeArgPackage(Package);
  return Result;
}
