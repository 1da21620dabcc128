// One function's configuration space as pci read it, and the walks over its capability lists. Every
// read is bounded by what was read: a register that does not lie wholly inside reads as 0.
#pragma once
#include "uefi/Uefi.h"

namespace pci {

inline constexpr UINT32 kConfigSize = 0x100;
inline constexpr UINT32 kExtendedSize = 0x1000;
inline constexpr UINT8 kPcieCapabilityId = 0x10;

struct FUNCTION_SPACE {
  const UINT8 *Bytes;
  UINT32 Size;  // the bytes read: 0x100, or 0x1000 with the extended space
};

UINT32 ReadField(const FUNCTION_SPACE *Space, UINT32 Offset, UINT32 Width);
inline UINT8 Read8(const FUNCTION_SPACE *Space, UINT32 Offset) {
  return static_cast<UINT8>(ReadField(Space, Offset, 1));
}
inline UINT16 Read16(const FUNCTION_SPACE *Space, UINT32 Offset) {
  return static_cast<UINT16>(ReadField(Space, Offset, 2));
}
inline UINT32 Read32(const FUNCTION_SPACE *Space, UINT32 Offset) { return ReadField(Space, Offset, 4); }
UINT64 Read64(const FUNCTION_SPACE *Space, UINT32 Offset);
// TRUE when Length bytes from Offset were read.
BOOLEAN Holds(const FUNCTION_SPACE *Space, UINT32 Offset, UINT32 Length);

// The offset of the PCI Express capability in the standard capability list, or 0. The list is walked
// only when the status register says it exists; a pointer below 0x40, not a multiple of 4, or to a
// capability already visited ends the walk.
UINT8 FindPcieCapability(const FUNCTION_SPACE *Space);

// Walks the extended capabilities from 0x100. Next gives the offset of each header in turn and 0 at the
// end: an empty or all-ones header, ID or version 0, a header that is not wholly inside the space, a
// next offset of 0 or below 0x100, or a header visited before.
struct EXTENDED_WALK {
  UINT32 Visited[kExtendedSize / 4 / 32];
  UINT32 Next;  // the header to give next; 0: done
};
VOID StartExtendedWalk(EXTENDED_WALK *Walk);
UINT32 NextExtendedCapability(const FUNCTION_SPACE *Space, EXTENDED_WALK *Walk);

}  // namespace pci
