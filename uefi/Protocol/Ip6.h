// IPv6 records the TCP6, DHCP6 and DNS6 protocols share (UEFI Specification 2.10, section 28.3): the mode
// data a TCP6 child reports, and the IPv6 configuration protocol's data types the images read.
#pragma once
#include "../Base.h"

struct EFI_IP6_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptPromiscuous;
  EFI_IPv6_ADDRESS DestinationAddress;
  EFI_IPv6_ADDRESS StationAddress;
  UINT8 TrafficClass;
  UINT8 HopLimit;
  UINT32 FlowLabel;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};

struct EFI_IP6_ADDRESS_INFO {
  EFI_IPv6_ADDRESS Address;
  UINT8 PrefixLength;
};

struct EFI_IP6_ROUTE_TABLE {
  EFI_IPv6_ADDRESS Gateway;
  EFI_IPv6_ADDRESS Destination;
  UINT8 PrefixLength;
};

enum EFI_IP6_NEIGHBOR_STATE {
  EfiNeighborInComplete,
  EfiNeighborReachable,
  EfiNeighborStale,
  EfiNeighborDelay,
  EfiNeighborProbe
};

struct EFI_IP6_NEIGHBOR_CACHE {
  EFI_IPv6_ADDRESS Neighbor;
  EFI_MAC_ADDRESS LinkAddress;
  EFI_IP6_NEIGHBOR_STATE State;
};

struct EFI_IP6_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};

// The pointer members are pool memory the caller frees.
struct EFI_IP6_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP6_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 AddressCount;
  EFI_IP6_ADDRESS_INFO *AddressList;
  UINT32 GroupCount;
  EFI_IPv6_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP6_ROUTE_TABLE *RouteTable;
  UINT32 NeighborCount;
  EFI_IP6_NEIGHBOR_CACHE *NeighborCache;
  UINT32 PrefixCount;
  EFI_IP6_ADDRESS_INFO *PrefixTable;
  UINT32 IcmpTypeCount;
  EFI_IP6_ICMP_TYPE *IcmpTypeList;
};

// EFI_IP6_CONFIG_PROTOCOL (section 28.5): only GetData is called by the images.
#define EFI_IP6_CONFIG_PROTOCOL_GUID                                               \
  {                                                                                \
    0x937FE521, 0x95AE, 0x4D1A, { 0x89, 0x29, 0x48, 0xBC, 0xD9, 0x0A, 0xD3, 0x1A } \
  }

enum EFI_IP6_CONFIG_DATA_TYPE {
  Ip6ConfigDataTypeInterfaceInfo,
  Ip6ConfigDataTypeAltInterfaceId,
  Ip6ConfigDataTypePolicy,
  Ip6ConfigDataTypeDupAddrDetectTransmits,
  Ip6ConfigDataTypeManualAddress,
  Ip6ConfigDataTypeGateway,
  Ip6ConfigDataTypeDnsServer,  // an array of EFI_IPv6_ADDRESS
  Ip6ConfigDataTypeMaximum
};

struct EFI_IP6_CONFIG_PROTOCOL;
typedef EFI_STATUS (*EFI_IP6_CONFIG_NOT_USED)();

struct EFI_IP6_CONFIG_PROTOCOL {
  EFI_STATUS(*SetData)
  (EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN DataSize, VOID *Data);
  EFI_STATUS(*GetData)
  (EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN *DataSize, VOID *Data);
  EFI_IP6_CONFIG_NOT_USED RegisterDataNotify;
  EFI_IP6_CONFIG_NOT_USED UnregisterDataNotify;
};

inline constexpr EFI_GUID gEfiIp6ConfigProtocolGuid = EFI_IP6_CONFIG_PROTOCOL_GUID;
