// The network interface identifier protocol, revision 3.1 (UEFI Specification 2.10, section 24.6): what
// an UNDI driver says about its NIC.
#pragma once
#include "../Base.h"

struct EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL {
  UINT64 Revision;
  UINT64 Id;
  UINT64 ImageAddr;
  UINT32 ImageSize;
  CHAR8 StringId[4];
  UINT8 Type;
  UINT8 MajorVer;
  UINT8 MinorVer;
  BOOLEAN Ipv6Supported;
  UINT16 IfNum;
};

inline constexpr EFI_GUID gEfiNetworkInterfaceIdentifierProtocolGuid31 = {
    0x1ACED566, 0x76ED, 0x4218, {0xBC, 0x81, 0x76, 0x7F, 0x1F, 0x97, 0x7A, 0x89}};
