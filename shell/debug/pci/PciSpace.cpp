// Bounded reads of a function's configuration space and the walks of its capability lists.
#include "PciSpace.h"

#include "library/memory/Memory.h"

namespace pci {

BOOLEAN Holds(const FUNCTION_SPACE *Space, UINT32 Offset, UINT32 Length) {
  // The length is compared with what remains after Offset, so Offset + Length is never formed and
  // cannot wrap. With Size 0x100, four bytes fit at 0xFC but not at 0xFD.
  return Offset <= Space->Size && Length <= Space->Size - Offset;
}

UINT32 ReadField(const FUNCTION_SPACE *Space, UINT32 Offset, UINT32 Width) {
  if (!Holds(Space, Offset, Width)) return 0;
  UINT32 Value = 0;
  for (UINT32 Index = 0; Index < Width; Index++)
    Value |= static_cast<UINT32>(Space->Bytes[Offset + Index]) << (8 * Index);
  return Value;
}

UINT64 Read64(const FUNCTION_SPACE *Space, UINT32 Offset) {
  if (!Holds(Space, Offset, 8)) return 0;
  return static_cast<UINT64>(Read32(Space, Offset + 4)) << 32 | Read32(Space, Offset);
}

UINT8 FindPcieCapability(const FUNCTION_SPACE *Space) {
  if ((Read16(Space, 0x06) & 0x0010) == 0) return 0;
  UINT8 HeaderType = Read8(Space, 0x0E) & 0x7F;
  UINT32 Pointer = 0;
  if (HeaderType == 0 || HeaderType == 1) {
    Pointer = Read8(Space, 0x34);
  } else if (HeaderType == 2) {
    Pointer = Read8(Space, 0x14);
  } else {
    return 0;
  }
  UINT64 Visited = 0;  // one bit per 4-byte slot from 0x40
  while (Pointer >= 0x40 && Pointer % 4 == 0 && Pointer < kConfigSize) {
    // The loop condition leaves only multiples of 4 from 0x40 to 0xFC, so the shift runs from 0 to
    // 47 and stays inside the 64-bit mask.
    UINT64 Bit = 1ULL << ((Pointer - 0x40) / 4);
    if ((Visited & Bit) != 0) return 0;
    Visited |= Bit;
    if (Read8(Space, Pointer) == kPcieCapabilityId) return static_cast<UINT8>(Pointer);
    Pointer = Read8(Space, Pointer + 1);
  }
  return 0;
}

VOID StartExtendedWalk(EXTENDED_WALK *Walk) {
  MemoryZero(Walk->Visited, sizeof(Walk->Visited));
  Walk->Next = kConfigSize;
}

UINT32 NextExtendedCapability(const FUNCTION_SPACE *Space, EXTENDED_WALK *Walk) {
  UINT32 Offset = Walk->Next;
  // Cleared before the checks, so whichever of them returns 0 also leaves the walk ended, and a
  // further call gives 0 again.
  Walk->Next = 0;
  if (Offset < kConfigSize || !Holds(Space, Offset, 4) || Space->Size <= kConfigSize) return 0;
  UINT32 Slot = Offset / 4;
  if ((Walk->Visited[Slot / 32] & (1U << (Slot % 32))) != 0) return 0;
  Walk->Visited[Slot / 32] |= 1U << (Slot % 32);
  UINT32 Header = Read32(Space, Offset);
  // Nothing answers (all ones), or an empty header: there are no more capabilities.
  if (Header == 0xFFFFFFFF || (Header & 0xFFFF) == 0 || ((Header >> 16) & 0xF) == 0) return 0;
  // A header of 0x14010003 gives 0x140. The mask drops the two low bits and caps the offset at
  // 0xFFC, so Slot stays below 1024 and inside the 32 words of Visited.
  Walk->Next = (Header >> 20) & 0xFFC;
  return Offset;
}

}  // namespace pci
