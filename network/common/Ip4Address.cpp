// IPv4 address predicates on host-order values.
#include "Ip4Address.h"

#include "../../library/print/Print.h"

// Classifies and checks IPv4 addresses held as host-order values, and converts them to and from
// four-byte network-order arrays. A mask's index in this table is its prefix length, so the
// subnet, station and prefix-length checks all rest on one linear search here. The station check
// settles mask 0, broken masks and class first, then hands over to the subnet check.
const UINT32 Ip4MaskTable[33] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

UINTN Ip4AddressClass(UINT32 Address) {
  if ((Address & 0x80000000u) == 0) return IP4_ADDRESS_CLASS_A;
  if ((Address & 0xC0000000u) == 0x80000000u) return IP4_ADDRESS_CLASS_B;
  if ((Address & 0xE0000000u) == 0xC0000000u) return IP4_ADDRESS_CLASS_C;
  if ((Address & 0xF0000000u) == 0xE0000000u) return IP4_ADDRESS_CLASS_D;
  return IP4_ADDRESS_CLASS_E;
}

UINTN Ip4PrefixOfMask(UINT32 Mask) {
  for (UINTN Index = 0; Index <= 32; ++Index) {
    if (Ip4MaskTable[Index] == Mask) return Index;
  }
  return IP4_MASK_NOT_CONTIGUOUS;
}

BOOLEAN Ip4IsUnicastOnSubnet(UINT32 Address, UINT32 Mask) {
  if (Address == 0 || Address == 0xFFFFFFFFu) return FALSE;
  // No host part to speak of: a /31, a /32, or a mask that is not a prefix.
  if (Ip4PrefixOfMask(Mask) > 30) return TRUE;
  UINT32 Host = Address & ~Mask;
  return Host != 0 && Host != ~Mask;
}

BOOLEAN Ip4StationAddressValid(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) return Address == 0;
  // Needed here because Ip4IsUnicastOnSubnet answers TRUE for such a mask.
  if (Ip4PrefixOfMask(Mask) == IP4_MASK_NOT_CONTIGUOUS) return FALSE;
  if (Ip4AddressClass(Address) > IP4_ADDRESS_CLASS_C) return FALSE;
  return Ip4IsUnicastOnSubnet(Address, Mask);
}

UINT8 MaskToPrefixLength(const EFI_IPv4_ADDRESS *Mask) {
  UINTN Prefix = Ip4PrefixOfMask(Ip4FromNetwork(Mask));
  // Mask 0 also gives 0, so the result does not tell it from a broken mask.
  return Prefix == IP4_MASK_NOT_CONTIGUOUS ? 0 : static_cast<UINT8>(Prefix);
}

VOID Ip4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Buffer) {
  FormatWideToBuffer(Buffer, 32, u"%d.%d.%d.%d", Address->Addr[0], Address->Addr[1], Address->Addr[2],
                     Address->Addr[3]);
}

UINT32 Ip4FromNetwork(const EFI_IPv4_ADDRESS *Address) {
  return (static_cast<UINT32>(Address->Addr[0]) << 24) | (static_cast<UINT32>(Address->Addr[1]) << 16) |
         (static_cast<UINT32>(Address->Addr[2]) << 8) | Address->Addr[3];
}

VOID Ip4ToNetwork(UINT32 Address, EFI_IPv4_ADDRESS *Out) {
  Out->Addr[0] = static_cast<UINT8>(Address >> 24);
  Out->Addr[1] = static_cast<UINT8>(Address >> 16);
  Out->Addr[2] = static_cast<UINT8>(Address >> 8);
  Out->Addr[3] = static_cast<UINT8>(Address);
}
