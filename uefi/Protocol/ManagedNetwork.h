// Managed network protocol and its service binding (UEFI Specification 2.10, section 24.2).
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"
#include "SimpleNetwork.h"

#define EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID                          \
  {                                                                                \
    0xF36FF770, 0xA7E1, 0x42CF, { 0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C } \
  }
#define EFI_MANAGED_NETWORK_PROTOCOL_GUID                                          \
  {                                                                                \
    0x7AB33A91, 0xACE5, 0x4326, { 0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16 } \
  }

struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;  // microseconds a received frame may wait for a token; 0: no limit
  UINT32 TransmitQueueTimeoutValue;  // microseconds; 0: no limit
  UINT16 ProtocolTypeFilter;         // EtherType to receive; 0: every type
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};

struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;  // the consumer signals it once done with the frame
  UINT32 PacketLength;     // media header + data
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  // Non-null with HeaderLength 0: the media header is built from these. Null: the first HeaderLength
  // bytes of the fragments are the caller's media header.
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;  // null: the station address
  UINT16 ProtocolType;
  UINT32 DataLength;
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};

struct EFI_MANAGED_NETWORK_PROTOCOL {
  // EFI_NOT_STARTED (with *SnpModeData filled) while the child is not configured.
  EFI_STATUS(*GetModeData)
  (EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  // Null MnpConfigData resets the child: its tokens are aborted and its groups left.
  EFI_STATUS (*Configure)(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
  EFI_STATUS(*McastIpToMac)
  (EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress);
  // Leave with a null MacAddress leaves every group of the child.
  EFI_STATUS (*Groups)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress);
  EFI_STATUS (*Transmit)(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Receive)(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  // Null Token cancels every pending token of the child.
  EFI_STATUS (*Cancel)(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Poll)(EFI_MANAGED_NETWORK_PROTOCOL *This);
};

inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid =
    EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = EFI_MANAGED_NETWORK_PROTOCOL_GUID;
