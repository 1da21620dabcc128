// Firmware management protocol (UEFI Specification, firmware update and reporting chapter): image
// information only; the update members are opaque slots.
#pragma once
#include "../Base.h"

#define EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID                                      \
  {                                                                                \
    0x86C77A67, 0x0B97, 0x4633, { 0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x85, 0xC7 } \
  }

// Version 3 of the descriptor; versions 1 and 2 are its first 88 and 96 bytes.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16 *ImageIdName;
  UINT32 Version;
  CHAR16 *VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;  // version 2
  UINT32 LastAttemptVersion;           // version 3
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
};
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 112);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  // EFI_BUFFER_TOO_SMALL with *ImageInfoSize set when ImageInfo is too small.
  EFI_STATUS(*GetImageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *ImageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR *ImageInfo,
   UINT32 *DescriptorVersion, UINT8 *DescriptorCount, UINTN *DescriptorSize, UINT32 *PackageVersion,
   CHAR16 **PackageVersionName);
  VOID *Members[5];  // GetImage, SetImage, CheckImage, GetPackageInfo, SetPackageInfo
};

inline constexpr EFI_GUID gEfiFirmwareManagementProtocolGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
