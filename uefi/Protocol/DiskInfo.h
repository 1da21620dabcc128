// Disk information protocol (PI Specification, volume 5): identify and inquiry data of a disk.
#pragma once
#include "../Base.h"

// Gives access to the raw identification data of a disk without tying the caller to one bus. The
// caller finds the protocol on a disk's handle, compares its Interface field with the GUIDs below
// to learn which command set is behind it, and then asks for the data that this kind of device can
// supply.
#define EFI_DISK_INFO_PROTOCOL_GUID                                                \
  {                                                                                \
    0xD432A67F, 0x14DC, 0x484B, { 0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27 } \
  }
// Values of the Interface field.
#define EFI_DISK_INFO_IDE_INTERFACE_GUID                                           \
  {                                                                                \
    0x5E948FE3, 0x26D3, 0x42B5, { 0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC } \
  }
#define EFI_DISK_INFO_SCSI_INTERFACE_GUID                                          \
  {                                                                                \
    0x08F74BAA, 0xEA36, 0x41D9, { 0x95, 0x21, 0x21, 0xA7, 0x0F, 0x87, 0x80, 0xBC } \
  }
#define EFI_DISK_INFO_AHCI_INTERFACE_GUID                                          \
  {                                                                                \
    0x9E498932, 0x4ABC, 0x45AF, { 0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6 } \
  }
#define EFI_DISK_INFO_SD_MMC_INTERFACE_GUID                                        \
  {                                                                                \
    0x8DEEC992, 0xD39C, 0x4A5C, { 0xAB, 0x6B, 0x98, 0x6E, 0x14, 0x24, 0x2B, 0x9D } \
  }

// The four functions exist whatever the bus, but not each applies to it: ATA disks answer
// Identify, SCSI disks answer Inquiry, and a request that does not fit the device fails.
struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  // InquiryDataSize is the buffer's size on entry and the size of the data on return, so it must
  // be set again before each call.
  EFI_STATUS (*Inquiry)(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize);
  EFI_STATUS (*Identify)(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize);
  EFI_STATUS(*SenseData)
  (EFI_DISK_INFO_PROTOCOL *This, VOID *SenseData, UINT32 *SenseDataSize, UINT8 *SenseDataNumber);
  // Channel and device number have a meaning only for disks on an ATA-type interface.
  EFI_STATUS (*WhichIde)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel, UINT32 *IdeDevice);
};

inline constexpr EFI_GUID gEfiDiskInfoProtocolGuid = EFI_DISK_INFO_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDiskInfoIdeInterfaceGuid = EFI_DISK_INFO_IDE_INTERFACE_GUID;
inline constexpr EFI_GUID gEfiDiskInfoScsiInterfaceGuid = EFI_DISK_INFO_SCSI_INTERFACE_GUID;
inline constexpr EFI_GUID gEfiDiskInfoAhciInterfaceGuid = EFI_DISK_INFO_AHCI_INTERFACE_GUID;
inline constexpr EFI_GUID gEfiDiskInfoSdMmcInterfaceGuid = EFI_DISK_INFO_SD_MMC_INTERFACE_GUID;
