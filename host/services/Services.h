// The host firmware's services: device-path utilities and text conversion, Unicode collation, and the
// HII database, string and configuration routing protocols. Each install function puts its protocols on a new handle of
// the current platform (call after host::Boot); a later host::Boot starts them empty again.
#pragma once
#include <cstddef>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/HiiConfig.h"
#include "uefi/Protocol/UnicodeCollation.h"

namespace host::services {

// EFI_DEVICE_PATH_UTILITIES_PROTOCOL, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL and
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on one new handle.
EFI_STATUS InstallDevicePathServices();
// EFI_UNICODE_COLLATION2_PROTOCOL, SupportedLanguages "en".
EFI_STATUS InstallUnicodeCollation();
// EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL on one new handle, over an empty database.
EFI_STATUS InstallHii();
// EFI_HII_CONFIG_ROUTING_PROTOCOL on a new handle.
EFI_STATUS InstallConfigRouting();
// All of the above.
EFI_STATUS InstallAll();

// The interfaces themselves, for host code that wants them without a protocol lookup.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DevicePathUtilities();
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText();
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *DevicePathFromText();
EFI_UNICODE_COLLATION2_PROTOCOL *UnicodeCollation();
EFI_HII_DATABASE_PROTOCOL *HiiDatabase();
EFI_HII_STRING_PROTOCOL *HiiString();
EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting();

// One package of a list in the database, as stored (header included). Valid until the list changes.
struct HiiPackageView {
  const EFI_HII_PACKAGE_HEADER *Header;
  size_t Size;
};
// The packages of one list of the given type (EFI_HII_PACKAGE_TYPE_ALL: every package), in list order;
// for the form browser, which walks form packages in place. Empty when the handle is unknown.
// String packages are given in their current state (after NewString/SetString).
std::vector<HiiPackageView> HiiPackagesOfList(EFI_HII_HANDLE Handle, UINT8 PackageType);
// A number that grows with every change of the list's packages (UpdatePackageList, NewString, SetString),
// so that a reader of the list knows when to read it again; 0 when the handle is unknown.
UINT64 HiiListChangeCount(EFI_HII_HANDLE Handle);
// The package-list GUID of a list; false when the handle is unknown.
bool HiiPackageListGuid(EFI_HII_HANDLE Handle, EFI_GUID *Guid);
// The first list published under Guid (a driver's form set is found by its package-list GUID); null when
// there is none.
EFI_HII_HANDLE HiiPackageListWithGuid(const EFI_GUID &Guid);

}  // namespace host::services
