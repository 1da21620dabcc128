// Bounded walks over SMBIOS tables.
#include "SmbiosTable.h"

#include "library/memory/Memory.h"

namespace smbios {

// Turns the raw bytes of an SMBIOS table into rows that can be looked up by handle. BuildIndex
// asks StructureSize for the length at its current offset, records a row and steps on by that
// length, so the first structure that does not fit ends the walk. The rows hold offsets into the
// table and no copies, so the table must stay in place as long as the index is used.
UINT32 StructureSize(const UINT8 *At, UINT32 Room) {
  if (Room < 4) return 0;
  UINT32 Formatted = At[1];
  if (Formatted < 4 || Formatted > Room) return 0;
  // The strings end at the first pair of zeros from the end of the formatted area.
  for (UINT32 Offset = Formatted; Offset + 1 < Room; Offset++) {
    // Offset + 2 counts both zeros: with a formatted length of 5 and zeros at 5 and 6, the size is
    // 7.
    if (At[Offset] == 0 && At[Offset + 1] == 0) return Offset + 2;
  }
  return 0;
}

const CHAR8 *FindString(const UINT8 *At, UINT32 Size, UINT8 N) {
  if (N == 0 || Size < 4 || At[1] > Size) return nullptr;
  UINT32 Offset = At[1];
  // A structure without strings has its double zero right after the formatted area.
  if (Offset + 1 < Size && At[Offset] == 0 && At[Offset + 1] == 0) return nullptr;
  for (UINT8 Current = 1; Offset < Size; Current++) {
    if (At[Offset] == 0) return nullptr;
    // With a formatted length of 5 and the strings "ab" and "c", N = 2 skips from 5 to the zero at
    // 7 and returns At + 8.
    if (Current == N) return reinterpret_cast<const CHAR8 *>(At + Offset);
    while (Offset < Size && At[Offset] != 0) Offset++;
    Offset++;
  }
  return nullptr;
}

EFI_STATUS BuildIndex(const UINT8 *Start, UINT32 Size, UINT32 MaxCount, BOOLEAN StopAtEnd, BOOLEAN ExpectCount,
                      TABLE_INDEX *Index) {
  *Index = {Start, Size, nullptr, 0, FALSE};
  // Every structure takes at least 6 bytes (4 formatted, the double zero), which bounds the rows.
  UINT32 Capacity = Size / 6 + 1;
  // A Size of 100 gives room for 17 rows, and a MaxCount of 0xFFFFFFFF leaves that bound in force.
  if (MaxCount < Capacity) Capacity = MaxCount;
  if (Capacity == 0) {
    Index->Damaged = ExpectCount;
    return EFI_SUCCESS;
  }
  Index->Rows = static_cast<INDEX_ROW *>(PoolAllocZeroed(Capacity * sizeof(INDEX_ROW)));
  if (Index->Rows == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Offset = 0;
  BOOLEAN SawEnd = FALSE;
  while (Index->RowCount < Capacity && Offset < Size) {
    UINT32 Length = StructureSize(Start + Offset, Size - Offset);
    if (Length == 0) {
      Index->Damaged = TRUE;
      break;
    }
    const UINT8 *At = Start + Offset;
    INDEX_ROW &Row = Index->Rows[Index->RowCount];
    Row.Index = static_cast<UINT16>(Index->RowCount + 1);
    Row.Type = At[0];
    Row.Handle = static_cast<UINT16>(At[2] | (At[3] << 8));
    Row.Offset = Offset;
    Row.Length = Length;
    Index->RowCount++;
    Offset += Length;
    if (StopAtEnd && Row.Type == kEndOfTable) {
      SawEnd = TRUE;
      break;
    }
  }
  // Three rows where 8 were announced mark the index damaged, but the call still succeeds and the
  // three rows stay usable.
  if (ExpectCount && Index->RowCount < MaxCount) Index->Damaged = TRUE;
  if (StopAtEnd && !SawEnd) Index->Damaged = TRUE;
  return EFI_SUCCESS;
}

VOID FreeIndex(TABLE_INDEX *Index) {
  PoolRelease(Index->Rows);
  Index->Rows = nullptr;
  Index->RowCount = 0;
}

const INDEX_ROW *FindHandle(const TABLE_INDEX *Index, UINT16 Handle) {
  for (UINT32 Row = 0; Row < Index->RowCount; Row++) {
    if (Index->Rows[Row].Handle == Handle) return &Index->Rows[Row];
  }
  return nullptr;
}

VOID CopyAnchor(const UINT8 *Anchor, UINTN Length, CHAR8 *Buffer) {
  MemoryCopy(Buffer, Anchor, Length);
  Buffer[Length] = 0;
}

}  // namespace smbios
