// DNSv4 protocol and its service binding (UEFI Specification 2.10, section 29.4): the host-name lookup
// members the images call; the others are given their slots.
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"

// Declares the host-name lookup of the IPv4 resolver. A child made through the service binding is
// configured first; a lookup then takes a completion token, and the answer arrives later through
// that token's event, status and response pointer.
#define EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID                                     \
  {                                                                                \
    0xB625B186, 0xE063, 0x44F7, { 0x89, 0x05, 0x6A, 0x74, 0xDC, 0x6F, 0x52, 0xB4 } \
  }
#define EFI_DNS4_PROTOCOL_GUID                                                     \
  {                                                                                \
    0xAE3D28CC, 0xE05B, 0x4FA1, { 0xA0, 0x11, 0x7E, 0xB5, 0x5A, 0x3F, 0x14, 0x01 } \
  }

struct EFI_DNS4_CONFIG_DATA {
  UINTN DnsServerListCount;
  EFI_IPv4_ADDRESS *DnsServerList;
  // When true, the station address and mask come from the interface's default configuration, and
  // StationIp and SubnetMask are ignored.
  BOOLEAN UseDefaultSetting;
  BOOLEAN EnableDnsCache;
  UINT8 Protocol;  // 17 (UDP)
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  UINT32 RetryCount;
  UINT32 RetryInterval;  // seconds
};

struct DNS_HOST_TO_ADDR_DATA {
  UINT32 IpCount;
  EFI_IPv4_ADDRESS *IpList;  // the caller frees it
};

// Belongs to the driver from the lookup until Event is signalled, so it must outlive the call that
// started it.
struct EFI_DNS4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  union {
    DNS_HOST_TO_ADDR_DATA *H2AData;  // the caller frees it
    VOID *Other;
  } RspData;
};

struct EFI_DNS4_PROTOCOL;
// Stands in for functions with no declared parameters. The slot must remain, since removing one
// would shift the offsets of the functions after it.
typedef EFI_STATUS (*EFI_DNS4_NOT_USED)();

struct EFI_DNS4_PROTOCOL {
  EFI_DNS4_NOT_USED GetModeData;
  EFI_STATUS (*Configure)(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *DnsConfigData);
  EFI_STATUS (*HostNameToIp)(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token);
  EFI_DNS4_NOT_USED IpToHostName;
  EFI_DNS4_NOT_USED GeneralLookUp;
  EFI_DNS4_NOT_USED UpdateDnsCache;
  // Drives network processing, for callers that wait in a loop.
  EFI_STATUS (*Poll)(EFI_DNS4_PROTOCOL *This);
  EFI_STATUS (*Cancel)(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token);
};

inline constexpr EFI_GUID gEfiDns4ServiceBindingProtocolGuid = EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDns4ProtocolGuid = EFI_DNS4_PROTOCOL_GUID;
