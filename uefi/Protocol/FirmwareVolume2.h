// Firmware volume 2 protocol (PI Specification, volume 3): files of a firmware volume, and their sections.
#pragma once
#include "../SystemTable.h"

#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID                                         \
  {                                                                                \
    0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } \
  }

inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  // *Buffer null: a new pool buffer the caller frees.
  EFI_STATUS(*ReadFile)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
   UINT8 *FoundType, UINT32 *FileAttributes, UINT32 *AuthenticationStatus);
  EFI_STATUS(*ReadSection)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, UINT8 SectionType, UINTN SectionInstance,
   VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};

inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
