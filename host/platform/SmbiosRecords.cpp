// A small SMBIOS protocol over records a test or the firmware program hands in: GetNext walks them in
// order; the other members are not offered.
#include <vector>

#include "host/Firmware.h"
#include "host/platform/PlatformServices.h"
#include "uefi/Protocol/Smbios.h"

namespace host::platform {
namespace {

std::vector<std::vector<UINT8>> gRecords;  // each a formatted area and its strings, handle = index + 1

EFI_STATUS GetNext(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type,
                   EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *ProducerHandle) {
  if (SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  size_t Next = *SmbiosHandle == SMBIOS_HANDLE_PI_RESERVED ? 0 : *SmbiosHandle;
  for (; Next < gRecords.size(); ++Next) {
    if (Type != nullptr && gRecords[Next][0] != *Type) continue;
    *SmbiosHandle = static_cast<EFI_SMBIOS_HANDLE>(Next + 1);
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(gRecords[Next].data());
    if (ProducerHandle != nullptr) *ProducerHandle = nullptr;
    return EFI_SUCCESS;
  }
  *SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

EFI_SMBIOS_PROTOCOL gSmbios = {nullptr, nullptr, nullptr, GetNext, 3, 2};

}  // namespace

EFI_STATUS InstallSmbiosRecords(const std::vector<std::vector<UINT8>> &Records) {
  static const int Hook = host::AddShutdownHook([] { gRecords.clear(); });
  (void)Hook;
  gRecords = Records;
  for (size_t I = 0; I < gRecords.size(); ++I) {
    if (gRecords[I].size() < 4) return EFI_INVALID_PARAMETER;
    gRecords[I][2] = static_cast<UINT8>(I + 1);
    gRecords[I][3] = static_cast<UINT8>((I + 1) >> 8);
  }
  EFI_HANDLE Handle = nullptr;
  return host::SystemTable()->BootServices->InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID *>(&gEfiSmbiosProtocolGuid), EFI_NATIVE_INTERFACE, &gSmbios);
}

}  // namespace host::platform
