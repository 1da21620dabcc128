// The hand-off block list (PI Specification, volume 3), found in the system configuration table: the
// phase hand-off record first, then GUID-extension and other records, ended by an end-of-list record.
#pragma once
#include "../Base.h"

#define HOB_LIST_GUID                                                              \
  {                                                                                \
    0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
#define MEMORY_TYPE_INFORMATION_GUID                                               \
  {                                                                                \
    0x4C19049F, 0x4137, 0x4DD3, { 0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA } \
  }

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINT32 BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr UINT32 BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr UINT32 BOOT_IN_RECOVERY_MODE = 0x20;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  UINT64 EfiMemoryTop;
  UINT64 EfiMemoryBottom;
  UINT64 EfiFreeMemoryTop;
  UINT64 EfiFreeMemoryBottom;
  UINT64 EfiEndOfHobList;
};

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;  // the data follows
};

struct MEMORY_TYPE_BIN {
  UINT32 Type;  // an EFI_MEMORY_TYPE; 15 ends the array
  UINT32 NumberOfPages;
};

inline constexpr EFI_GUID gHobListGuid = HOB_LIST_GUID;
inline constexpr EFI_GUID gMemoryTypeInformationGuid = MEMORY_TYPE_INFORMATION_GUID;
