// reset: reset or shut the machine down.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"

namespace level2 {

namespace {

// Turns the flags into one reset type with optional text data and calls the firmware's runtime
// services. RunReset settles flag conflicts first, then lets RequestFirmwareUi update the boot
// variable, and resets last. That order matters because the variable outlives the reset and a
// refused command must not leave it changed.
const ARG_OPTION kResetOptions[] = {{u"-w", ArgKindValue},
                                    {u"-s", ArgKindValue},
                                    {u"-c", ArgKindValue},
                                    {u"-fwui", ArgKindFlag},
                                    {nullptr, ArgKindEnd}};

constexpr UINT64 kBootToFirmwareUi = 0x1;
// The non-volatile attribute is what carries the request across the reset to the next boot.
constexpr UINT32 kOsIndicationsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Asks the firmware to stop in its setup screen at the next boot, when it can. FALSE when a variable
// could not be read or written.
BOOLEAN RequestFirmwareUi() {
  UINT64 Supported = 0;
  UINTN Size = sizeof(Supported);
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"OsIndicationsSupported"), &gEfiGlobalVariableGuid, nullptr,
                                 &Size, &Supported))) {
    return FALSE;
  }
  // Firmware without this feature is not an error: nothing is written and the reset goes ahead as
  // usual.
  if ((Supported & kBootToFirmwareUi) == 0) return TRUE;
  UINT64 Indications = 0;
  // GetVariable has written the size of the previous variable here, so the buffer size must be set
  // again.
  Size = sizeof(Indications);
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"OsIndications"), &gEfiGlobalVariableGuid, nullptr, &Size,
                                 &Indications)) ||
      Size != sizeof(Indications)) {
    // A variable that is absent or of another size counts as having no bits set.
    Indications = 0;
  }
  // Only one bit is added, so requests already pending survive: 0x4 becomes 0x5.
  Indications |= kBootToFirmwareUi;
  return !EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"OsIndications"), &gEfiGlobalVariableGuid,
                                     kOsIndicationsAttributes, sizeof(Indications), &Indications));
}

COMMAND_STATUS RunReset(ARG_PACKAGE *Package) {
  BOOLEAN Warm = HasArgFlag(Package, u"-w");
  BOOLEAN Shutdown = HasArgFlag(Package, u"-s");
  BOOLEAN Cold = HasArgFlag(Package, u"-c");
  // Cold is the default, so "-c" changes only the data and a call without flags still resets.
  EFI_RESET_TYPE Type = EfiResetCold;
  const CHAR16 *Data = nullptr;
  if (Warm) {
    if (Shutdown || Cold) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"reset");
    Type = EfiResetWarm;
    Data = GetArgValue(Package, u"-w");
  } else if (Shutdown) {
    // Warm was ruled out by the branch above, so cold is the only conflict left to test.
    if (Cold) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"reset");
    Type = EfiResetShutdown;
    Data = GetArgValue(Package, u"-s");
  } else if (Cold) {
    Data = GetArgValue(Package, u"-c");
  }
  // Only a command that goes on to reset changes OsIndications.
  if (HasArgFlag(Package, u"-fwui") && !RequestFirmwareUi()) return SHELL_UNSUPPORTED;
  // ResetSystem doesn't come back when it works. Without data both the size and the pointer are
  // empty.
  gRT->ResetSystem(Type, EFI_SUCCESS, Data != nullptr ? WideByteSize(Data) : 0, Data);
  return 0;
}

}  // namespace

}  // namespace level2

COMMAND_STATUS RunResetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return level2::RunWithParsedOptions(level2::kResetOptions, u"reset", 0, 1, level2::RunReset);
}
