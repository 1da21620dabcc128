// TCPv6 protocol and its service binding (UEFI Specification 2.10, section 28.2). Its tokens and data
// records have the layout of the TCPv4 ones.
#pragma once
#include "../Base.h"
#include "Ip6.h"
#include "ManagedNetwork.h"
#include "ServiceBinding.h"
#include "SimpleNetwork.h"
#include "Tcp4.h"

// Gives the TCPv6 driver's interface, with the same flow as TCPv4: create a child through the
// service binding, Configure it, then start operations that complete through token events. Only
// the access point, the configuration record and the function table are declared anew; the other
// types are aliases, so a change to a TCPv4 record changes the TCPv6 one too.
#define EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID                                     \
  {                                                                                \
    0xEC20EB79, 0x6C1A, 0x4664, { 0x9A, 0x0D, 0xD2, 0xE4, 0xCC, 0x16, 0xD6, 0x64 } \
  }
#define EFI_TCP6_PROTOCOL_GUID                                                     \
  {                                                                                \
    0x46E44855, 0xBD60, 0x4AB7, { 0xAB, 0x0D, 0xA6, 0x79, 0xB9, 0x44, 0x7D, 0x77 } \
  }

// Has neither a default-address flag nor a subnet mask, so its fields don't line up with the TCPv4
// access point.
struct EFI_TCP6_ACCESS_POINT {
  EFI_IPv6_ADDRESS StationAddress;  // unspecified: the stack picks one
  // 0 lets the stack choose a local port.
  UINT16 StationPort;
  EFI_IPv6_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // TRUE for Connect, FALSE for Accept, as in TCPv4.
  BOOLEAN ActiveFlag;
};

using EFI_TCP6_OPTION = EFI_TCP4_OPTION;

struct EFI_TCP6_CONFIG_DATA {
  UINT8 TrafficClass;
  UINT8 HopLimit;
  EFI_TCP6_ACCESS_POINT AccessPoint;
  // Null leaves the stack's default options in force.
  EFI_TCP6_OPTION *ControlOption;
};

using EFI_TCP6_CONNECTION_STATE = EFI_TCP4_CONNECTION_STATE;
using EFI_TCP6_COMPLETION_TOKEN = EFI_TCP4_COMPLETION_TOKEN;
using EFI_TCP6_CONNECTION_TOKEN = EFI_TCP4_CONNECTION_TOKEN;
using EFI_TCP6_LISTEN_TOKEN = EFI_TCP4_LISTEN_TOKEN;
using EFI_TCP6_FRAGMENT_DATA = EFI_TCP4_FRAGMENT_DATA;
using EFI_TCP6_RECEIVE_DATA = EFI_TCP4_RECEIVE_DATA;
using EFI_TCP6_TRANSMIT_DATA = EFI_TCP4_TRANSMIT_DATA;
using EFI_TCP6_IO_TOKEN = EFI_TCP4_IO_TOKEN;
using EFI_TCP6_CLOSE_TOKEN = EFI_TCP4_CLOSE_TOKEN;

// There is no Routes member, so Connect is the third slot here but the fourth in the TCPv4 table.
// A pointer to one table can't be used as the other, even though the tokens are interchangeable.
struct EFI_TCP6_PROTOCOL {
  EFI_STATUS(*GetModeData)
  (EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *Tcp6State, EFI_TCP6_CONFIG_DATA *Tcp6ConfigData,
   EFI_IP6_MODE_DATA *Ip6ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  // Null Tcp6ConfigData resets the instance. EFI_NO_MAPPING while the station has no usable address.
  EFI_STATUS (*Configure)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Tcp6ConfigData);
  EFI_STATUS (*Connect)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_TOKEN *ConnectionToken);
  EFI_STATUS (*Accept)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_LISTEN_TOKEN *ListenToken);
  EFI_STATUS (*Transmit)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
  EFI_STATUS (*Receive)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
  EFI_STATUS (*Close)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CLOSE_TOKEN *CloseToken);
  // Takes the embedded completion token, so pass the address of CompletionToken inside the larger
  // token; null cancels all pending ones.
  EFI_STATUS (*Cancel)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Poll)(EFI_TCP6_PROTOCOL *This);
};

inline constexpr EFI_GUID gEfiTcp6ServiceBindingProtocolGuid = EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiTcp6ProtocolGuid = EFI_TCP6_PROTOCOL_GUID;
