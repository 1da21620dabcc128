// RAM disk protocol (UEFI Specification 2.10, section 13.22).
#pragma once
#include "../SystemTable.h"

#define EFI_RAM_DISK_PROTOCOL_GUID                                                 \
  {                                                                                \
    0xAB38A0DF, 0x6873, 0x44A9, { 0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49 } \
  }
// A virtual disk (the type of a disk image delivered by a network boot).
#define EFI_VIRTUAL_DISK_GUID                                                      \
  {                                                                                \
    0x77AB535A, 0x45FC, 0x624B, { 0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E } \
  }

struct EFI_RAM_DISK_PROTOCOL {
  // *DevicePath receives a new pool path of the disk (ParentDevicePath, then a RAM-disk node).
  EFI_STATUS(*Register)
  (UINT64 RamDiskBase, UINT64 RamDiskSize, const EFI_GUID *RamDiskType,
   const EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS (*Unregister)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
};

inline constexpr EFI_GUID gEfiRamDiskProtocolGuid = EFI_RAM_DISK_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiVirtualDiskGuid = EFI_VIRTUAL_DISK_GUID;
