// Installing the services on the current platform.
#include "host/services/Services.h"

#include "host/Firmware.h"
#include "host/services/HiiStore.h"

namespace host::services {
namespace {

// Each group of protocols gets a handle of its own; null asks the boot services for a new one.
EFI_STATUS InstallOnNewHandle(const EFI_GUID *First, void *FirstInterface, const EFI_GUID *Second = nullptr,
                              void *SecondInterface = nullptr, const EFI_GUID *Third = nullptr,
                              void *ThirdInterface = nullptr) {
  EFI_SYSTEM_TABLE *St = host::SystemTable();
  if (St == nullptr) return EFI_NOT_READY;
  EFI_HANDLE Handle = nullptr;
  return St->BootServices->InstallMultipleProtocolInterfaces(&Handle, First, FirstInterface, Second, SecondInterface,
                                                             Third, ThirdInterface, nullptr);
}

}  // namespace

EFI_STATUS InstallDevicePathServices() {
  return InstallOnNewHandle(&gEfiDevicePathUtilitiesProtocolGuid, DevicePathUtilities(),
                            &gEfiDevicePathToTextProtocolGuid, DevicePathToText(), &gEfiDevicePathFromTextProtocolGuid,
                            DevicePathFromText());
}

EFI_STATUS InstallUnicodeCollation() {
  return InstallOnNewHandle(&gEfiUnicodeCollation2ProtocolGuid, UnicodeCollation());
}

EFI_STATUS InstallHii() {
  // The database belongs to one platform: empty it when that platform goes.
  static const int Hook = host::AddShutdownHook(detail::ResetHiiDatabase);
  (void)Hook;
  detail::ResetHiiDatabase();
  return InstallOnNewHandle(&gEfiHiiDatabaseProtocolGuid, HiiDatabase(), &gEfiHiiStringProtocolGuid, HiiString());
}

EFI_STATUS InstallConfigRouting() { return InstallOnNewHandle(&gEfiHiiConfigRoutingProtocolGuid, ConfigRouting()); }

EFI_STATUS InstallAll() {
  EFI_STATUS Status = InstallDevicePathServices();
  if (!EFI_ERROR(Status)) Status = InstallUnicodeCollation();
  if (!EFI_ERROR(Status)) Status = InstallHii();
  if (!EFI_ERROR(Status)) Status = InstallConfigRouting();
  return Status;
}

}  // namespace host::services
