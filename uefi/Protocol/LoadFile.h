// Load file and load file 2 protocols (UEFI Specification 2.10, section 13.1 and 13.2).
#pragma once
#include "../SystemTable.h"

#define EFI_LOAD_FILE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x56EC3091, 0x954C, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                               \
  {                                                                                \
    0x4006C0C1, 0xFCB3, 0x403E, { 0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D } \
  }

// Both protocols share the record; version 2 is for files that are not boot selections (BootPolicy FALSE).
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(*LoadFile)
  (EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize,
   VOID *Buffer);
};
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiLoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;
