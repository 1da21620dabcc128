// Checks of dmpstore save files, made over the whole file before any variable is set.
#include "shell/debug/DmpStoreFile.h"

#include "library/runtime/ImageGlobals.h"
#include "library/memory/Memory.h"

namespace {

constexpr UINT64 kRecordHeader = 8;
constexpr UINT64 kRecordOverhead = 32;

// The checks of one record at Offset of a file of Size bytes: bounds, name and CRC. On success
// *RecordSize is the record's length.
BOOLEAN RecordIsSound(const UINT8 *File, UINT64 Size, UINT64 Offset, UINT64 *RecordSize) {
  UINT64 Left = Size - Offset;
  if (Left < kRecordOverhead) return FALSE;
  UINT64 NameSize = GetUnaligned32(File + Offset);
  UINT64 DataSize = GetUnaligned32(File + Offset + 4);
  // 32-bit fields in 64-bit arithmetic cannot wrap.
  if (NameSize + DataSize + kRecordOverhead > Left) return FALSE;
  if (NameSize < 2 || NameSize % 2 != 0) return FALSE;
  const UINT8 *Name = File + Offset + kRecordHeader;
  UINT64 Units = NameSize / 2;
  for (UINT64 Unit = 0; Unit < Units; Unit++) {
    BOOLEAN Zero = Name[2 * Unit] == 0 && Name[2 * Unit + 1] == 0;
    if (Zero != (Unit == Units - 1)) return FALSE;
  }
  UINT32 Crc = 0;
  UINTN Covered = static_cast<UINTN>(NameSize + DataSize + 28);
  if (EFI_ERROR(gBS->CalculateCrc32(File + Offset, Covered, &Crc))) return FALSE;
  if (Crc != GetUnaligned32(File + Offset + Covered)) return FALSE;
  *RecordSize = NameSize + DataSize + kRecordOverhead;
  return TRUE;
}

}  // namespace

BOOLEAN DmpStoreFileIsSound(const UINT8 *File, UINT64 Size) {
  UINT64 Offset = 0;
  while (Offset < Size) {
    UINT64 RecordSize = 0;
    if (!RecordIsSound(File, Size, Offset, &RecordSize)) return FALSE;
    Offset += RecordSize;
  }
  return TRUE;
}
