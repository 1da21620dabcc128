// Partition information protocol with the MBR and GPT records it carries (UEFI Specification 2.10,
// sections 5.2, 5.3 and 13.18).
#pragma once
#include "../SystemTable.h"

// Describes one partition to whoever opens the protocol, and gives the on-disk layouts of the MBR
// and GPT structures. Type tells which member of the Info union holds the partition's record. The
// disk structures are read straight from sectors, so their field order and sizes are fixed, and
// the static_asserts stop the build if they drift.
#define EFI_PARTITION_INFO_PROTOCOL_GUID                                           \
  {                                                                                \
    0x8CF2F62C, 0xBC9B, 0x4821, { 0x80, 0x8D, 0xEC, 0x9E, 0xC4, 0x21, 0xA1, 0xA0 } \
  }
#define EFI_PARTITION_INFO_PROTOCOL_REVISION 0x0001000

#define PARTITION_TYPE_OTHER 0x00
#define PARTITION_TYPE_MBR 0x01
#define PARTITION_TYPE_GPT 0x02

#define MAX_MBR_PARTITIONS 4
#define MBR_SIGNATURE 0xAA55
#define PMBR_GPT_PARTITION 0xEE
#define EFI_PARTITION 0xEF
#define EXTENDED_DOS_PARTITION 0x05
#define EXTENDED_WINDOWS_PARTITION 0x0F

#pragma pack(push, 1)
// The two LBA fields are little-endian byte arrays, so neither needs alignment: bytes 00 08 00 00
// mean block 2048.
struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

// 440 + 4 + 2 + 4 * 16 + 2 = 512 bytes, which puts Signature at offset 510, where the disk holds
// 55 then AA.
struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[MAX_MBR_PARTITIONS];
  UINT16 Signature;
};
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
#pragma pack(pop)

#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"

struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // The stride of the entry array on disk. Step by this value and not by
  // sizeof(EFI_PARTITION_ENTRY), since a disk may use larger entries.
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
// The header proper is 92 bytes (HeaderSize); the struct rounds up to 96.
static_assert(OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 has 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

#define EFI_PART_TYPE_UNUSED_GUID                                                  \
  {                                                                                \
    0x00000000, 0x0000, 0x0000, { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } \
  }
#define EFI_PART_TYPE_EFI_SYSTEM_PART_GUID                                         \
  {                                                                                \
    0xC12A7328, 0xF81F, 0x11D2, { 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B } \
  }

#pragma pack(push, 1)
struct EFI_PARTITION_INFO_PROTOCOL {
  UINT32 Revision;
  UINT32 Type;
  UINT8 System;
  // Fills 4 + 4 + 1 bytes up to 16, where the union starts.
  UINT8 Reserved[7];
  union {
    MBR_PARTITION_RECORD Mbr;
    EFI_PARTITION_ENTRY Gpt;
  } Info;
};
#pragma pack(pop)

inline constexpr EFI_GUID gEfiPartitionInfoProtocolGuid = EFI_PARTITION_INFO_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiPartTypeUnusedGuid = EFI_PART_TYPE_UNUSED_GUID;
inline constexpr EFI_GUID gEfiPartTypeSystemPartGuid = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
