// stall: wait a number of microseconds.
#include "Level1Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "shell/support/CommandStart.h"

namespace {

using namespace level1;

const ARG_OPTION kStallOptions[] = {{nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunStallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kStallOptions, FALSE, u"stall", gShellLevel1HiiHandle, STR_L1_UNEXPECTED_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  UINTN Count = CountPositionalArgs(Package);
  UINT64 Microseconds = 0;
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  if (Count > 2) {
    Result = Fail(kInvalidParameter, STR_L1_TOO_MANY_ARGS, u"stall");
  } else if (Count < 2) {
    Result = Fail(kInvalidParameter, STR_L1_TOO_FEW_ARGS, u"stall");
  } else if (TextToUint64(Text, &Microseconds, FALSE, FALSE) != EFI_SUCCESS) {
    Result = Fail(kInvalidParameter, STR_L1_INVALID_ARG, u"stall", Text);
  } else if (EFI_ERROR(gBS->Stall(static_cast<UINTN>(Microseconds)))) {
    Result = Fail(kDeviceError, STR_L1_STALL_FAILED, u"stall");
  }
  FreeArgPackage(Package);
  return Result;
}
