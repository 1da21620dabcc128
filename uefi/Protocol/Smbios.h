// The SMBIOS protocol (PI specification): records are visited with GetNext; only what the images read is
// given its real type.
#pragma once
#include "../Base.h"

#define EFI_SMBIOS_PROTOCOL_GUID                                                   \
  {                                                                                \
    0x03583FF6, 0xCB36, 0x4940, { 0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7 } \
  }

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
// GetNext starts before the first record with this handle and gives it back after the last.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // of the formatted area; the strings follow, ended by an empty one
  EFI_SMBIOS_HANDLE Handle;
};
#pragma pack(pop)

typedef VOID (*EFI_SMBIOS_NOT_USED)();

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_NOT_USED Add;
  EFI_SMBIOS_NOT_USED UpdateString;
  EFI_SMBIOS_NOT_USED Remove;
  // The record after *SmbiosHandle (of *Type when Type is given); EFI_NOT_FOUND after the last.
  EFI_STATUS(*GetNext)
  (const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type,
   EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *ProducerHandle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};

inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = EFI_SMBIOS_PROTOCOL_GUID;
