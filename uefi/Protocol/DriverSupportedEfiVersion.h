// Driver supported EFI version protocol (UEFI Specification, driver model chapter).
#pragma once
#include "../Base.h"

#define EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID                             \
  {                                                                                \
    0x5C198761, 0x16A8, 0x4E69, { 0x97, 0x2C, 0x89, 0xD6, 0x79, 0x54, 0xF8, 0x1D } \
  }

struct EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL {
  UINT32 Length;           // of this record
  UINT32 FirmwareVersion;  // the UEFI revision the driver was written for
};

inline constexpr EFI_GUID gEfiDriverSupportedEfiVersionProtocolGuid = EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL_GUID;
