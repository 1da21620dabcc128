// The ACPI table protocol (UEFI 2.10, section 20.2), the configuration-table GUIDs of the RSDP, and the
// ACPI structures a table publisher reads (ACPI 6.5: RSDP, the common description header).
#pragma once
#include "../Base.h"

#define EFI_ACPI_TABLE_PROTOCOL_GUID                                               \
  {                                                                                \
    0xFFE06BDD, 0x6107, 0x46A6, { 0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C } \
  }
#define EFI_ACPI_20_TABLE_GUID                                                     \
  {                                                                                \
    0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } \
  }
#define EFI_ACPI_10_TABLE_GUID                                                     \
  {                                                                                \
    0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

#pragma pack(push, 1)
// Root System Description Pointer; revision 2 and above carry the XSDT address.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;  // "RSD PTR "
  UINT8 Checksum;    // of the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // of the whole structure
  UINT8 Reserved[3];
};
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

struct EFI_ACPI_TABLE_PROTOCOL {
  // Copies the table (its header's Length bytes), fixes its checksum and lists it; *TableKey names it.
  EFI_STATUS(*InstallAcpiTable)
  (EFI_ACPI_TABLE_PROTOCOL *This, VOID *AcpiTableBuffer, UINTN AcpiTableBufferSize, UINTN *TableKey);
  EFI_STATUS (*UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL *This, UINTN TableKey);
};

inline constexpr EFI_GUID gEfiAcpiTableProtocolGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiAcpi20TableGuid = EFI_ACPI_20_TABLE_GUID;
inline constexpr EFI_GUID gEfiAcpi10TableGuid = EFI_ACPI_10_TABLE_GUID;
