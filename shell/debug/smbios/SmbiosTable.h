// Walking SMBIOS tables: entry points, structures and their strings, every step bounded by the table.
#pragma once
#include "uefi/Uefi.h"

namespace smbios {

inline constexpr UINT16 kNoHandle = 0xFFFF;
inline constexpr UINT8 kEndOfTable = 127;

#pragma pack(push, 1)
struct ENTRY_POINT_2 {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};

struct ENTRY_POINT_3 {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
#pragma pack(pop)

// One structure of a table: offsets are 32-bit, as 3.0 tables may pass 64 KiB.
struct INDEX_ROW {
  UINT16 Index;  // from 1
  UINT8 Type;
  UINT16 Handle;
  UINT32 Offset;  // from the table start
  UINT32 Length;  // formatted area and strings
};

struct TABLE_INDEX {
  const UINT8 *Start;
  UINT32 Size;      // bytes the walk may read
  INDEX_ROW *Rows;  // pool
  UINT32 RowCount;
  BOOLEAN Damaged;  // a structure ran past the table, or too few were found
};

// Total size of the structure at At (formatted area, strings and the double zero), or 0 when it does not
// fit in Room bytes: a formatted length below 4, or no double zero before the end.
UINT32 StructureSize(const UINT8 *At, UINT32 Room);

// The N-th string (from 1) of the structure of Size bytes at At, or null when it has no such string.
const CHAR8 *FindString(const UINT8 *At, UINT32 Size, UINT8 N);

// Indexes at most MaxCount structures of the Size bytes at Start, ending after the end-of-table
// structure when StopAtEnd. Damaged is set when a structure does not fit, and, with ExpectCount, when
// fewer than MaxCount structures were found. EFI_OUT_OF_RESOURCES when the rows cannot be allocated.
EFI_STATUS BuildIndex(const UINT8 *Start, UINT32 Size, UINT32 MaxCount, BOOLEAN StopAtEnd, BOOLEAN ExpectCount,
                      TABLE_INDEX *Index);
VOID FreeIndex(TABLE_INDEX *Index);

// The row of the structure with Handle, or null.
const INDEX_ROW *FindHandle(const TABLE_INDEX *Index, UINT16 Handle);

// Copies the anchor (Length characters) into a terminated buffer of at least Length + 1 bytes.
VOID CopyAnchor(const UINT8 *Anchor, UINTN Length, CHAR8 *Buffer);

}  // namespace smbios
