// The small services: CRC32, memory copies, the monotonic counter, configuration tables, ExitBootServices.
#include "Core.h"

#include <algorithm>

namespace host::core {
namespace {

// Implements the CRC, memory, counter, configuration table and exit services and puts them into
// the boot services table. A change to the configuration tables is published in the system table
// first and then signalled to the group named by the GUID. Exit stops the timers, signals its own
// group and only then clears the boot-time fields. The compile-time CRC table serves Crc32, which
// also computes the table header checksums.
struct CrcTable {
  UINT32 Entries[256];
  constexpr CrcTable() : Entries() {
    for (UINT32 Index = 0; Index < 256; ++Index) {
      UINT32 Value = Index;
      // Eight shift steps per entry, low bit first. Index 128 shifts down to 1 in seven steps and
      // the eighth gives 0xEDB88320, while index 0 stays 0.
      for (int Bit = 0; Bit < 8; ++Bit) Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
      Entries[Index] = Value;
    }
  }
};
constexpr CrcTable kCrc;

EFI_STATUS BsCalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  HOST_ENTER_NO_TICK();
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID BsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // Overlapping ranges are allowed, which memcpy would not permit.
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

EFI_STATUS BsGetNextMonotonicCount(UINT64 *Count) {
  HOST_ENTER();
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = P().MonotonicCount++;
  return EFI_SUCCESS;
}

EFI_STATUS BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  HOST_ENTER();
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &Tables = P().ConfigTables;
  auto It = std::find_if(Tables.begin(), Tables.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return SameGuid(T.VendorGuid, *Guid); });
  // An existing GUID gets the new pointer, or is erased when Table is null; erasing an absent one
  // changes nothing and signals nobody.
  if (It != Tables.end()) {
    if (Table != nullptr) {
      It->VendorTable = Table;
    } else {
      Tables.erase(It);
    }
  } else {
    if (Table == nullptr) return EFI_NOT_FOUND;
    Tables.push_back({*Guid, Table});
  }
  PublishConfigTables();
  // Whoever waits for this table listens on the event group named by its GUID.
  SignalGroup(*Guid);
  return EFI_SUCCESS;
}

EFI_STATUS BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  HOST_ENTER();
  if (AsImage(ImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
  // Both checks come before any change, so a wrong key leaves timers and tables as they were.
  if (MapKey != P().MapKey) return EFI_INVALID_PARAMETER;
  // Timers stop before the handlers run, as on a machine whose timer interrupt is switched off.
  StopAllTimers();
  SignalGroup(gEfiEventExitBootServicesGuid);
  Platform &S = P();
  // Set after the group is signalled, so handlers that run inside the signal still find the flag
  // false.
  S.BootServicesEnded = true;
  EFI_SYSTEM_TABLE &St = S.SystemTable;
  St.ConsoleInHandle = nullptr;
  St.ConIn = nullptr;
  St.ConsoleOutHandle = nullptr;
  St.ConOut = nullptr;
  St.StandardErrorHandle = nullptr;
  St.StdErr = nullptr;
  St.BootServices = nullptr;
  host::UpdateTableCrc(&St.Hdr);
  return EFI_SUCCESS;
}

}  // namespace

UINT32 Crc32(const void *Data, UINTN Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  UINT32 Crc = 0xFFFFFFFFU;
  // The low 8 bits of the running value and the next byte pick the entry. With Size 0 the two
  // inversions cancel and the result is 0.
  for (UINTN Index = 0; Index < Size; ++Index) Crc = kCrc.Entries[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFU;
}

void InstallMiscServices(EFI_BOOT_SERVICES &Bs) {
  Bs.CalculateCrc32 = BsCalculateCrc32;
  Bs.CopyMem = BsCopyMem;
  Bs.SetMem = BsSetMem;
  Bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  Bs.InstallConfigurationTable = BsInstallConfigurationTable;
  Bs.ExitBootServices = BsExitBootServices;
}

}  // namespace host::core

namespace host {
using namespace host::core;

UINT32 NextHighMonotonicCount() {
  if (gPlatform == nullptr) return 0;
  UINT64 &Count = P().MonotonicCount;
  // Moves to the start of the next high half: 0x100000005 becomes 0x200000000 and 2 is returned.
  Count = ((Count >> 32) + 1) << 32;
  return static_cast<UINT32>(Count >> 32);
}

}  // namespace host
