// libFuzzer target for SMBIOS tables: the structure walk, string lookups and every decoder at every
// display level. Byte 0 picks the level, bytes 1 and 2 the version; the rest is the table.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/smbios/SmbiosDecode.h"
#include "shell/debug/smbios/SmbiosTable.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (EFI_ERROR(in_process_shell::Start())) abort();
  // The decoders format everything either way; drawing it on the host screen (which scrolls and keeps a
  // transcript of every input, without end) is not what this target tests, and ran it out of memory.
  gShellSession.Parameters->StdOut = &NulFileObject;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3) return 0;
  UINT8 Level = Data[0] % 6;
  UINT8 Major = Data[1];
  UINT8 Minor = Data[2];
  UINT32 Length = static_cast<UINT32>(Size - 3);
  // A pool copy of exactly the table's size, so any read past it is caught.
  auto *Table = static_cast<UINT8 *>(PoolAllocCopy(Length, Data + 3));
  if (Table == nullptr && Length != 0) return 0;
  smbios::TABLE_INDEX Index;
  if (smbios::BuildIndex(Table, Length, 0xFFFFFFFFu, TRUE, FALSE, &Index) == EFI_SUCCESS) {
    for (UINT32 Row = 0; Row < Index.RowCount; Row++) {
      UINT8 *At = Table + Index.Rows[Row].Offset;
      // The event log's area lies at an address the table names: keep the walk inside the table.
      if (At[0] == 15 && At[1] > 10) At[10] = 0;
      smbios::ShowStructure(At, Index.Rows[Row].Length, Level, Major, Minor);
      for (UINT8 N = 0; N < 4; N++) smbios::FindString(At, Index.Rows[Row].Length, N);
    }
    smbios::FindHandle(&Index, 0x0001);
    smbios::FreeIndex(&Index);
  }
  PoolRelease(Table);
  RestoreReturnedBuffers(nullptr);
  return 0;
}
