// IPv4 protocol and its service binding (UEFI Specification 2.10, section 28.3).
#pragma once
#include "../Base.h"
#include "ManagedNetwork.h"
#include "ServiceBinding.h"
#include "SimpleNetwork.h"

// Sends and receives IPv4 packets through child instances. A caller creates a child with the
// service binding protocol, calls Configure, then queues completion tokens with Transmit and
// Receive; each token's event is signalled when its Status is final. Tokens and the buffers they
// point to must stay valid until then. Resetting or cancelling aborts pending tokens, and the
// child is destroyed through the same service binding.
#define EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID                                      \
  {                                                                                \
    0xC51711E7, 0xB4BF, 0x404A, { 0xBF, 0xB8, 0x0A, 0x04, 0x8E, 0xF1, 0xFF, 0xE4 } \
  }
#define EFI_IP4_PROTOCOL_GUID                                                      \
  {                                                                                \
    0x41D94CD2, 0x35B6, 0x455A, { 0x82, 0x58, 0xD4, 0xE5, 0x13, 0x34, 0xAA, 0xDD } \
  }

struct EFI_IP4_ADDRESS_PAIR {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
};

struct EFI_IP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 AddressCount;
  // Really AddressCount entries. On a 64-bit platform the array starts at 16 and each pair takes
  // 16 bytes, so three pairs need 64 bytes.
  EFI_IP4_ADDRESS_PAIR AddressList[1];
};

struct EFI_IP4_CONFIG_DATA {
  // Ignored for receive filtering when AcceptAnyProtocol is TRUE.
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, the address and mask come from the interface's default configuration and the two
  // fields below are not used as input.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;   // microseconds; 0: no limit
  UINT32 TransmitTimeout;  // microseconds; 0: no limit
};

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};

struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  // This table, RouteTable and IcmpTypeList are allocated by the driver for the caller, who frees
  // them after GetModeData.
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};

// The IPv4 header as it lies on the wire (fields in network order).
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  // 0x45 is version 4 with 5 words, so a 20-byte header, which is the size of this structure.
  // Options make it longer, so find the payload from the nibble and not from sizeof.
  UINT8 HeaderLengthAndVersion;  // low nibble: header length in 32-bit words; high nibble: version
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  // After the byte swap, the top three bits are flags and the low 13 bits count units of 8 bytes.
  // 0x2001 means more fragments follow and this one starts at byte 8.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  // The consumer must signal this when done. Header, Options and the fragments belong to the
  // driver, and must not be touched afterwards.
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one entry but holds FragmentCount. DataLength is their sum without the header,
  // such as 1000 + 480 = 1480.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};

// Replaces the configured values for one packet. All fields apply together, so fill in every one.
struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};

struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // Receive fills in RxData on completion; Transmit reads TxData, which the caller sets
  // beforehand.
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};

struct EFI_IP4_PROTOCOL {
  EFI_STATUS(*GetModeData)
  (EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  // Null IpConfigData resets the child, dropping its pending tokens, groups and routes.
  EFI_STATUS (*Configure)(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData);
  // Leaving with a null GroupAddress leaves all groups.
  EFI_STATUS (*Groups)(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress);
  EFI_STATUS(*Routes)
  (EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress, EFI_IPv4_ADDRESS *SubnetMask,
   EFI_IPv4_ADDRESS *GatewayAddress);
  EFI_STATUS (*Transmit)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Receive)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  // A null Token aborts all pending tokens of this child.
  EFI_STATUS (*Cancel)(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Poll)(EFI_IP4_PROTOCOL *This);
};

inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = EFI_IP4_PROTOCOL_GUID;
