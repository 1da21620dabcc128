// Boot-device descriptions and the automatic boot options: one option per bootable device, named after
// the device, kept in step with the devices present.
//
// Ownership: every description returned is a new pool string the caller frees.
#pragma once
#include "uefi/Uefi.h"

// The optional data of an automatic option: these 16 bytes.
#define AUTO_BOOT_OPTION_MARKER_GUID                                               \
  {                                                                                \
    0x8108AC4E, 0x9F11, 0x4D59, { 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2 } \
  }
inline constexpr EFI_GUID gAutoBootOptionMarkerGuid = AUTO_BOOT_OPTION_MARKER_GUID;

typedef CHAR16 *(*BOOT_DEVICE_DESCRIBER)(EFI_HANDLE Handle);

// Each describer gives a new string or null.
CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle);
CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle);
CHAR16 *DescribeNetworkDevice(EFI_HANDLE Handle);
CHAR16 *DescribeLoadFileDevice(EFI_HANDLE Handle);
CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle);
// Always a text (null only when memory runs out).
CHAR16 *DescribeGenericDevice(EFI_HANDLE Handle);

// "UEFI " + the first describer's text.
CHAR16 *DescribeBootDevice(EFI_HANDLE Handle);
// Drops leading blanks and reduces every run of blanks to one, in place; returns String.
CHAR16 *CollapseSpaces(CHAR16 *String);
// Adds options for new bootable devices (at the end of BootOrder) and drops the automatic options of
// devices that are gone; options made by users are never touched.
EFI_STATUS RefreshAutoBootOptions();
// TRUE when the path names the menu application's own firmware-volume file.
BOOLEAN IsMenuApplicationPath(const EFI_DEVICE_PATH_PROTOCOL *Path);
