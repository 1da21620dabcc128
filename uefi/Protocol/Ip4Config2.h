// IPv4 configuration II protocol (UEFI Specification 2.10, section 28.5).
#pragma once
#include "../Base.h"
#include "Ip4.h"

// Reads and changes the lasting IPv4 settings of a network interface, as opposed to those of one
// IP4 child. One pair of calls serves all settings: DataType decides what the untyped Data buffer
// holds, so type and size must agree. Changes can finish later than the call, which is what the
// notify events are for.
#define EFI_IP4_CONFIG2_PROTOCOL_GUID                                              \
  {                                                                                \
    0x5B446ED1, 0xE30B, 0x4FAA, { 0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80 } \
  }

// Values count from 0, so Maximum is 5 and serves only as a bound. Gateway and DNS data are arrays
// of EFI_IPv4_ADDRESS: a DataSize of 8 means two servers.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  // Only the first HwAddressSize bytes count, 6 on Ethernet.
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};

enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};

struct EFI_IP4_CONFIG2_PROTOCOL {
  // Set the static policy first: addresses, gateways and DNS servers cannot be written under DHCP.
  // EFI_NOT_READY means the change is still in progress.
  EFI_STATUS (*SetData)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize, VOID *Data);
  // DataSize is capacity in and size out; call once with 0 to learn the size.
  EFI_STATUS(*GetData)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize, VOID *Data);
  EFI_STATUS (*RegisterDataNotify)(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
  // Needs the same DataType and Event pair that was registered. Do this before closing the event.
  EFI_STATUS(*UnregisterDataNotify)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
};

inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
