// stall: wait a number of microseconds.
#include "Level1Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"

namespace {

using namespace level1;

// Parses one number and passes it to the boot services' Stall, which blocks for that many
// microseconds; no running script is needed.
const ARG_OPTION kStallOptions[] = {{nullptr, ArgKindEnd}};
const COMMAND_OPENING kStallOpening = {u"stall",
                                       kStallOptions,
                                       FALSE,
                                       &gShellLevel1HiiHandle,
                                       STR_L1_UNEXPECTED_FLAG,
                                       2,
                                       2,
                                       STR_L1_TOO_FEW_ARGS,
                                       STR_L1_TOO_MANY_ARGS};

}  // namespace

COMMAND_STATUS RunStallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  // A failed open has already put the status to return in Result.
  if (!OpenCommand(&kStallOpening, &Package, &Result)) return Result;
  UINT64 Microseconds = 0;
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  // Text that does not convert is reported as typed, and no wait takes place.
  if (TextToUint64(Text, &Microseconds, FALSE, FALSE) != EFI_SUCCESS) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L1_INVALID_ARG, u"stall", Text);
  } else if (EFI_ERROR(gBS->Stall(static_cast<UINTN>(Microseconds)))) {
    Result = Fail(SHELL_DEVICE_ERROR, STR_L1_STALL_FAILED, u"stall");
  }
  // Both error paths fall through to here, so the package is freed after the last use of Text,
  // which came from it.
  FreeArgPackage(Package);
  return Result;
}
