// IP address text parsing (strict) and network media detection.
// Addresses are written in network order: 4 bytes for IPv4, 16 for IPv6. A prefix length after "/" is
// checked (at most 32 or 128) and dropped.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/SimpleNetwork.h"

// Four decimal octets (leading zeros allowed), then an optional "/prefix". EndPointer (may be null)
// receives the first character after what was read. EFI_INVALID_PARAMETER for a null String or Address;
// EFI_UNSUPPORTED for anything malformed.
EFI_STATUS ParseIpv4Text(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv4_ADDRESS *Address);
// As above, but the whole string must be the address: EFI_INVALID_PARAMETER otherwise.
EFI_STATUS ParseIpv4TextWhole(const CHAR16 *String, EFI_IPv4_ADDRESS *Address);
// Up to eight groups of at most four hex digits, one "::" for a run of zero groups, an optional
// "/prefix". Dotted IPv4 tails are not accepted.
EFI_STATUS ParseIpv6Text(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv6_ADDRESS *Address);
EFI_STATUS ParseIpv6TextWhole(const CHAR16 *String, EFI_IPv6_ADDRESS *Address);
// TRUE for FE80::/64.
BOOLEAN Ipv6HasLinkLocalPrefix(const EFI_IPv6_ADDRESS *Address);

// The handle carrying the simple network protocol: Handle itself, or the one found along its device
// path. Null when there is none; *Snp (may be null) receives the interface.
EFI_HANDLE FindSimpleNetworkOfHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);
// Asks the simple network interface whether media is present, cycling it through its states when
// GetStatus alone does not say so (its state is restored). EFI_INVALID_PARAMETER: no interface;
// EFI_UNSUPPORTED: it cannot detect media; EFI_DEVICE_ERROR: the cycle failed.
EFI_STATUS ProbeMediaBySimpleNetwork(EFI_HANDLE Handle, BOOLEAN *MediaPresent);
// *MediaState: EFI_SUCCESS when media is connected, EFI_NO_MEDIA when not (or the adapter-information
// media state when the adapter offers it). The result is the status of the query itself.
EFI_STATUS QueryLinkMediaState(EFI_HANDLE Handle, EFI_STATUS *MediaState);
