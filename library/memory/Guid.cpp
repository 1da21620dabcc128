// GUID compare and copy, as two 64-bit words (GUIDs in tables are often only 4-byte aligned).
#include "BlockRoutines.h"
#include "Memory.h"

using namespace memory_detail;

BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  auto *Left = reinterpret_cast<const UINT8 *>(A);
  UINT64 Low = 0, High = 0;
  if (B != nullptr) {
    auto *Right = reinterpret_cast<const UINT8 *>(B);
    Low = Load8(Right);
    High = Load8(Right + 8);
  }
  return Load8(Left) == Low && Load8(Left + 8) == High;
}

EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source) {
  auto *To = reinterpret_cast<UINT8 *>(Destination);
  auto *From = reinterpret_cast<const UINT8 *>(Source);
  UINT64 Low = Load8(From), High = Load8(From + 8);
  Store8(To, Low);
  Store8(To + 8, High);
  return Destination;
}
