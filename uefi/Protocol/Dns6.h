// DNSv6 protocol and its service binding (UEFI Specification 2.10, section 29.4): the host-name lookup
// members the images call; the others are given their slots.
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"

// Declares the IPv6 counterpart of the host-name lookup, with the same flow: create a child,
// configure it, start a lookup with a token, then wait for its event. The structures are not
// interchangeable with the IPv4 ones.
#define EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID                                     \
  {                                                                                \
    0x7F1647C8, 0xB76E, 0x44B2, { 0xA5, 0x65, 0xF7, 0x0F, 0xF1, 0x9C, 0xD1, 0x9E } \
  }
#define EFI_DNS6_PROTOCOL_GUID                                                     \
  {                                                                                \
    0xCA37BC1F, 0xA327, 0x4AE9, { 0x82, 0x8A, 0x8C, 0x40, 0xD8, 0x50, 0x6A, 0x17 } \
  }

// The fields are ordered differently from the IPv4 version, the server count is a UINT32 instead
// of a UINTN, and there is no subnet mask or default-setting flag.
struct EFI_DNS6_CONFIG_DATA {
  BOOLEAN EnableDnsCache;
  UINT8 Protocol;  // 17 (UDP)
  EFI_IPv6_ADDRESS StationIp;
  UINT16 LocalPort;
  UINT32 DnsServerCount;
  EFI_IPv6_ADDRESS *DnsServerList;
  UINT32 RetryCount;
  UINT32 RetryInterval;  // seconds
};

struct DNS6_HOST_TO_ADDR_DATA {
  UINT32 IpCount;
  EFI_IPv6_ADDRESS *IpList;  // the caller frees it
};

struct EFI_DNS6_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  // Both members are pointers to the same storage; H2AData is the one to read after a host-name
  // lookup.
  union {
    DNS6_HOST_TO_ADDR_DATA *H2AData;  // the caller frees it
    VOID *Other;
  } RspData;
};

struct EFI_DNS6_PROTOCOL;
typedef EFI_STATUS (*EFI_DNS6_NOT_USED)();

struct EFI_DNS6_PROTOCOL {
  EFI_DNS6_NOT_USED GetModeData;
  EFI_STATUS (*Configure)(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *DnsConfigData);
  // Success means only that the query was accepted. Read Status and RspData after the token's
  // event is signalled.
  EFI_STATUS (*HostNameToIp)(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName, EFI_DNS6_COMPLETION_TOKEN *Token);
  EFI_DNS6_NOT_USED IpToHostName;
  EFI_DNS6_NOT_USED GeneralLookUp;
  EFI_DNS6_NOT_USED UpdateDnsCache;
  EFI_STATUS (*Poll)(EFI_DNS6_PROTOCOL *This);
  // Aborts the lookup that belongs to Token, or the pending ones of this instance if Token is
  // null.
  EFI_STATUS (*Cancel)(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token);
};

inline constexpr EFI_GUID gEfiDns6ServiceBindingProtocolGuid = EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDns6ProtocolGuid = EFI_DNS6_PROTOCOL_GUID;
