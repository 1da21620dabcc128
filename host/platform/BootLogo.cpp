// The boot-logo service: there is no graphics output to draw on, so calls are only recorded.
#include "host/Firmware.h"
#include "host/platform/PlatformInternal.h"
#include "uefi/Protocol/BootLogo.h"

namespace host::platform {
namespace {

std::vector<BootLogoCall> gCalls;

EFI_STATUS SetBootLogo(const BOOT_LOGO_PROTOCOL *, const VOID *BltBuffer, UINTN DestinationX, UINTN DestinationY,
                       UINTN Width, UINTN Height) {
  // A logo of no pixels with a buffer, or pixels without one, describes nothing.
  if ((BltBuffer == nullptr) != (Width == 0 || Height == 0)) return EFI_INVALID_PARAMETER;
  gCalls.push_back({BltBuffer, DestinationX, DestinationY, Width, Height});
  return EFI_SUCCESS;
}

BOOT_LOGO_PROTOCOL gLogo = {SetBootLogo};

}  // namespace

EFI_STATUS InstallBootLogo() {
  static const int Hook = host::AddShutdownHook([] { gCalls.clear(); });
  (void)Hook;
  gCalls.clear();
  EFI_HANDLE Handle = nullptr;
  return host::SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gBootLogoProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &gLogo);
}

const std::vector<BootLogoCall> &BootLogoCalls() { return gCalls; }

EFI_STATUS InstallPlatformServices(const PcdDefaults &Defaults) {
  if (!host::Booted()) return EFI_NOT_READY;
  EFI_STATUS Status = InstallPcd(Defaults);
  if (!EFI_ERROR(Status)) Status = InstallVariableLock();
  if (!EFI_ERROR(Status)) Status = InstallBootLogo();
  return Status;
}

}  // namespace host::platform
