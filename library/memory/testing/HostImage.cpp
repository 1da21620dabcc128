#include "HostImage.h"

#include "host/Firmware.h"
#include "library/runtime/ImageGlobals.h"

// Test programs have no image main of their own; one that does overrides this.
__attribute__((weak)) EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// Libraries that keep protocol pointers for the image's life; linked in only when the test uses them.
__attribute__((weak)) VOID DevicePathForgetProtocols();
__attribute__((weak)) VOID SortForgetProtocols();

static void ForgetLibraryProtocols() {
  if (DevicePathForgetProtocols != nullptr) DevicePathForgetProtocols();
  if (SortForgetProtocols != nullptr) SortForgetProtocols();
}

namespace testing_support {

EFI_SYSTEM_TABLE *BootHostImage() {
  // A new platform is a new image life: nothing located on the last one may be used again.
  ForgetLibraryProtocols();
  EFI_SYSTEM_TABLE *Table = host::Boot();
  gImageHandle = host::FirmwareHandle();
  gST = Table;
  gBS = Table->BootServices;
  gRT = Table->RuntimeServices;
  return Table;
}

void ShutdownHostImage() {
  host::Shutdown();
  ForgetLibraryProtocols();
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace testing_support
