// DHCPv4 protocol and its service binding (UEFI Specification 2.10, section 29.2).
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"

// Declares the interface through which a caller obtains an IPv4 lease and exchanges its own DHCP
// packets. A child instance is created through the service binding protocol, then configured, then
// started; the driver moves through the states below and reports events to an optional callback on
// the way. The packet structures are byte-packed because they overlay data as it travels on the
// network.
#define EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID                                    \
  {                                                                                \
    0x9D9A39D8, 0xBD42, 0x4A73, { 0xA4, 0xD5, 0x8E, 0xE9, 0x4B, 0xE1, 0x13, 0x80 } \
  }
#define EFI_DHCP4_PROTOCOL_GUID                                                    \
  {                                                                                \
    0x8A219718, 0x4EF5, 0x4761, { 0x91, 0xC8, 0xC0, 0xF0, 0x4B, 0xDA, 0x9E, 0x56 } \
  }

struct EFI_DHCP4_PROTOCOL;

enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0,
  Dhcp4Init = 1,
  Dhcp4Selecting = 2,
  Dhcp4Requesting = 3,
  Dhcp4Bound = 4,
  Dhcp4Renewing = 5,
  Dhcp4Rebinding = 6,
  Dhcp4InitReboot = 7,
  Dhcp4Rebooting = 8,
};

enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 1,
  Dhcp4RcvdOffer,
  Dhcp4SelectOffer,
  Dhcp4SendRequest,
  Dhcp4RcvdAck,
  Dhcp4RcvdNak,
  Dhcp4SendDecline,
  Dhcp4BoundCompleted,
  Dhcp4EnterRenewing,
  Dhcp4EnterRebinding,
  Dhcp4AddressLost,
  Dhcp4Fail,
};

#pragma pack(push, 1)
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  // Counts the Data bytes only, so the next option starts Length + 2 bytes further on. The pad (0)
  // and end (255) options are a lone OpCode byte without this field.
  UINT8 Length;
  UINT8 Data[1];
};

struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};

// Size and Length are for the host's bookkeeping and are not sent. Within Dhcp4 the options start
// at offset 240, after the 236-byte header and the 4-byte magic value.
struct EFI_DHCP4_PACKET {
  UINT32 Size;    // bytes of the buffer holding Dhcp4
  UINT32 Length;  // bytes of Dhcp4 in use
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;  // 0x63825363 in network order
    UINT8 Option[1];
  } Dhcp4;
};
#pragma pack(pop)
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);

// The return value steers the driver: success lets it go on, EFI_NOT_READY keeps it waiting for
// more offers while selecting, and EFI_ABORTED ends the process. NewPacket lets the callback
// substitute a packet.
typedef EFI_STATUS (*EFI_DHCP4_CALLBACK)(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE CurrentState,
                                         EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET *Packet,
                                         EFI_DHCP4_PACKET **NewPacket);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  // An array with DiscoverTryCount entries, one per try; RequestTimeout pairs with RequestTryCount
  // in the same way.
  UINT32 *DiscoverTimeout;  // seconds per try
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION **OptionList;
};

struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET *ReplyPacket;
};

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  // Seconds to wait for responses.
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *ResponseList;
};

struct EFI_DHCP4_PROTOCOL {
  EFI_STATUS (*GetModeData)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
  EFI_STATUS (*Configure)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData);
  // With a null event the call blocks until the process ends; otherwise it returns early and
  // signals the event.
  EFI_STATUS (*Start)(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
  EFI_STATUS (*RenewRebind)(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent);
  EFI_STATUS (*Release)(EFI_DHCP4_PROTOCOL *This);
  EFI_STATUS (*Stop)(EFI_DHCP4_PROTOCOL *This);
  // Copies the seed packet without the options in DeleteList, adds or replaces those in
  // AppendList, and returns a new packet that the caller frees.
  EFI_STATUS(*Build)
  (EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket, UINT32 DeleteCount, UINT8 *DeleteList, UINT32 AppendCount,
   EFI_DHCP4_PACKET_OPTION **AppendList, EFI_DHCP4_PACKET **NewPacket);
  EFI_STATUS (*TransmitReceive)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
  // Fills the list with pointers into Packet, so they are valid only as long as it is. Too small
  // an OptionCount gives EFI_BUFFER_TOO_SMALL and the count needed.
  EFI_STATUS(*Parse)
  (EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount, EFI_DHCP4_PACKET_OPTION **PacketOptionList);
};

inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = EFI_DHCP4_PROTOCOL_GUID;
