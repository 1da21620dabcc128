// DHCPv6 protocol and its service binding (UEFI Specification 2.10, section 29.1). Option codes and
// lengths inside packets stay in network order, as on the wire.
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"

#define EFI_DHCP6_SERVICE_BINDING_PROTOCOL_GUID                                    \
  {                                                                                \
    0x9FB9A8A1, 0x2F4A, 0x43A6, { 0x88, 0x9C, 0xD0, 0xF7, 0xB6, 0xC4, 0x7A, 0xD5 } \
  }
#define EFI_DHCP6_PROTOCOL_GUID                                                    \
  {                                                                                \
    0x87C8BAD7, 0x0595, 0x4053, { 0x82, 0x97, 0xDE, 0xDE, 0x39, 0x5F, 0x5D, 0x5B } \
  }

struct EFI_DHCP6_PROTOCOL;

enum EFI_DHCP6_STATE {
  Dhcp6Init = 0,
  Dhcp6Selecting,
  Dhcp6Requesting,
  Dhcp6Declining,
  Dhcp6Confirming,
  Dhcp6Releasing,
  Dhcp6Bound,
  Dhcp6Renewing,
  Dhcp6Rebinding
};

enum EFI_DHCP6_EVENT {
  Dhcp6SendSolicit = 0,
  Dhcp6RcvdAdvertise,
  Dhcp6SelectAdvertise,
  Dhcp6SendRequest,
  Dhcp6RcvdReply,
  Dhcp6RcvdReconfigure,
  Dhcp6SendDecline,
  Dhcp6SendConfirm,
  Dhcp6SendRelease,
  Dhcp6EnterRenewing,
  Dhcp6EnterRebinding
};

#pragma pack(push, 1)
struct EFI_DHCP6_PACKET_OPTION {
  UINT16 OpCode;  // network order
  UINT16 OpLen;   // network order
  UINT8 Data[1];
};

// The four header bytes as on the wire: message type, then the 24-bit transaction id.
struct EFI_DHCP6_HEADER {
  UINT8 MessageType;
  UINT8 TransactionId[3];
};

struct EFI_DHCP6_PACKET {
  UINT32 Size;    // bytes of Dhcp6 the buffer has room for
  UINT32 Length;  // bytes of Dhcp6 in use (header included)
  struct {
    EFI_DHCP6_HEADER Header;
    UINT8 Option[1];
  } Dhcp6;
};
#pragma pack(pop)

struct EFI_DHCP6_DUID {
  UINT16 Length;
  UINT8 Duid[1];
};

struct EFI_DHCP6_RETRANSMISSION {
  UINT32 Irt;  // seconds
  UINT32 Mrc;
  UINT32 Mrt;
  UINT32 Mrd;
};

struct EFI_DHCP6_IA_DESCRIPTOR {
  UINT16 Type;  // 3 (IA_NA) or 4 (IA_TA)
  UINT32 IaId;
};

struct EFI_DHCP6_IA_ADDRESS {
  EFI_IPv6_ADDRESS IpAddress;
  UINT32 PreferredLifetime;
  UINT32 ValidLifetime;
};

struct EFI_DHCP6_IA {
  EFI_DHCP6_IA_DESCRIPTOR Descriptor;
  EFI_DHCP6_STATE State;
  EFI_DHCP6_PACKET *ReplyPacket;
  UINT32 IaAddressCount;
  EFI_DHCP6_IA_ADDRESS IaAddress[1];
};

// ClientId and Ia are pool memory the caller frees.
struct EFI_DHCP6_MODE_DATA {
  EFI_DHCP6_DUID *ClientId;
  EFI_DHCP6_IA *Ia;
};

typedef EFI_STATUS (*EFI_DHCP6_CALLBACK)(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_STATE CurrentState,
                                         EFI_DHCP6_EVENT Dhcp6Event, EFI_DHCP6_PACKET *Packet,
                                         EFI_DHCP6_PACKET **NewPacket);
typedef EFI_STATUS (*EFI_DHCP6_INFO_CALLBACK)(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_PACKET *Packet);

struct EFI_DHCP6_CONFIG_DATA {
  EFI_DHCP6_CALLBACK Dhcp6Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP6_PACKET_OPTION **OptionList;
  EFI_DHCP6_IA_DESCRIPTOR IaDescriptor;
  EFI_EVENT IaInfoEvent;  // null: Start returns once the address is bound (or failed)
  BOOLEAN ReconfigureAccept;
  BOOLEAN RapidCommit;
  EFI_DHCP6_RETRANSMISSION *SolicitRetransmission;
};

struct EFI_DHCP6_PROTOCOL {
  EFI_STATUS(*GetModeData)
  (EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_MODE_DATA *Dhcp6ModeData, EFI_DHCP6_CONFIG_DATA *Dhcp6ConfigData);
  EFI_STATUS (*Configure)(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_CONFIG_DATA *Dhcp6CfgData);
  EFI_STATUS (*Start)(EFI_DHCP6_PROTOCOL *This);
  // Without a TimeoutEvent the call returns once the exchange ended (reply taken or retries used up).
  EFI_STATUS(*InfoRequest)
  (EFI_DHCP6_PROTOCOL *This, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest, UINT32 OptionCount,
   EFI_DHCP6_PACKET_OPTION *OptionList[], EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
   EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *CallbackContext);
  EFI_STATUS (*RenewRebind)(EFI_DHCP6_PROTOCOL *This, BOOLEAN RebindRequest);
  EFI_STATUS (*Decline)(EFI_DHCP6_PROTOCOL *This, UINT32 AddressCount, EFI_IPv6_ADDRESS *Addresses);
  EFI_STATUS (*Release)(EFI_DHCP6_PROTOCOL *This, UINT32 AddressCount, EFI_IPv6_ADDRESS *Addresses);
  EFI_STATUS (*Stop)(EFI_DHCP6_PROTOCOL *This);
  // Pointers into Packet of every option, in packet order; EFI_BUFFER_TOO_SMALL with the count needed.
  EFI_STATUS(*Parse)
  (EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_PACKET *Packet, UINT32 *OptionCount,
   EFI_DHCP6_PACKET_OPTION *PacketOptionList[]);
};

inline constexpr EFI_GUID gEfiDhcp6ServiceBindingProtocolGuid = EFI_DHCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDhcp6ProtocolGuid = EFI_DHCP6_PROTOCOL_GUID;
