// IPv4 address predicates. Inside the drivers addresses are 32-bit values in host order; at protocol
// boundaries, headers and stored records they are 4-byte network-order arrays.
#pragma once
#include "../../uefi/Uefi.h"

// Address classes by their leading bits.
#define IP4_ADDRESS_CLASS_A 1
#define IP4_ADDRESS_CLASS_B 2
#define IP4_ADDRESS_CLASS_C 3
#define IP4_ADDRESS_CLASS_D 4
#define IP4_ADDRESS_CLASS_E 5

// Ip4PrefixOfMask of a mask that is not contiguous.
#define IP4_MASK_NOT_CONTIGUOUS 33

// The 33 contiguous masks /0 .. /32, host order.
extern const UINT32 Ip4MaskTable[33];

UINTN Ip4AddressClass(UINT32 Address);
// Index of Mask in Ip4MaskTable; IP4_MASK_NOT_CONTIGUOUS when it is not there.
UINTN Ip4PrefixOfMask(UINT32 Mask);
// FALSE for 0.0.0.0 and 255.255.255.255; TRUE on a /31, a /32 or a non-contiguous mask; otherwise TRUE
// only when the host part is neither all zeros nor all ones.
BOOLEAN Ip4IsUnicastOnSubnet(UINT32 Address, UINT32 Mask);
// Whether Address/Mask may be a station address: mask 0 allows only address 0; the mask must be
// contiguous and the address of class A to C and unicast on its subnet.
BOOLEAN Ip4StationAddressValid(UINT32 Address, UINT32 Mask);
// Prefix length of a network-order mask; 0 when the mask is not contiguous.
UINT8 MaskToPrefixLength(const EFI_IPv4_ADDRESS *Mask);
// "%d.%d.%d.%d" of a network-order address into Buffer (32 bytes: 16 CHAR16 at most are written).
VOID Ip4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Buffer);

// Network-order array <-> host-order value.
UINT32 Ip4FromNetwork(const EFI_IPv4_ADDRESS *Address);
VOID Ip4ToNetwork(UINT32 Address, EFI_IPv4_ADDRESS *Out);
