// The platform's own services that the images call but that are no part of them: the platform configuration
// (PCD) protocol with its token store, the variable-lock protocol and the boot-logo service.
//
//   host::Boot();
//   host::runtime::Install({});
//   host::platform::InstallPlatformServices();
//
// The token values belong to the machine, not to one boot: they survive Shutdown and the next Boot (a
// simulated reset) in the same process, until ResetPcdTokens puts the defaults back (a power cycle).
#pragma once
#include <string>
#include <vector>

#include "uefi/Protocol/Pcd.h"
#include "uefi/Uefi.h"

namespace host::platform {

// The token space of the platform's tokens, for the Ex members.
inline constexpr EFI_GUID kPlatformTokenSpaceGuid = {
    0x5D2E6C51, 0x43A8, 0x4B8C, {0x9E, 0x7F, 0x21, 0x6B, 0x0D, 0x44, 0x3A, 0x19}};

// Defaults: screen height 600 (7), test-key banner FALSE (11), screen width 800 (14), setup vertical
// resolution 600 (21), boot timeout 5 (22), setup horizontal resolution 800 (23).
struct PcdDefaults {
  UINT32 ScreenHeight = 600;
  BOOLEAN TestKeyBanner = FALSE;
  UINT32 ScreenWidth = 800;
  UINT32 SetupVerticalResolution = 600;
  UINT32 BootTimeout = 5;
  UINT32 SetupHorizontalResolution = 800;
};

// PCD_PROTOCOL, the variable-lock protocol and the boot-logo service, each on a new handle of the booted
// platform. The first call in the process (or the first after ResetPcdTokens) fills the tokens from Defaults;
// later calls keep the values they hold.
EFI_STATUS InstallPlatformServices(const PcdDefaults &Defaults = {});
// Puts every token back to its default at the next InstallPlatformServices.
void ResetPcdTokens();

// For tests and the firmware program: the token store as it stands.
UINT32 PcdValue32(UINTN Token);
BOOLEAN PcdValueBool(UINTN Token);

// Names the variable-lock protocol was asked to lock, in order ("name" and vendor GUID).
struct LockRequest {
  std::u16string Name;
  EFI_GUID Guid;
};
const std::vector<LockRequest> &LockRequests();
// From now on SetVariable refuses the locked variables with EFI_WRITE_PROTECTED, as a platform does once its
// locks take effect (end of the platform's own start-up). Until the next Boot.
EFI_STATUS EnforceVariableLocks();

// Every call of the boot-logo service since Boot.
struct BootLogoCall {
  const VOID *Image;
  UINTN X, Y, Width, Height;
};
const std::vector<BootLogoCall> &BootLogoCalls();
// An SMBIOS protocol (GetNext only) over the records (formatted area and strings each; the handles are
// numbered 1, 2, ... in order), on a new handle of the booted platform. Gone at Shutdown.
EFI_STATUS InstallSmbiosRecords(const std::vector<std::vector<UINT8>> &Records);

}  // namespace host::platform
