// The IPv4 driver's records: the per-NIC service, link interfaces and their frame tokens, reassembly
// entries, protocol instances and the configuration state. Addresses inside are host-order values;
// every protocol boundary, header and stored record uses network-order arrays.
#pragma once
#include "../../library/lists/Lists.h"
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/Arp.h"
#include "../../uefi/Protocol/Dhcp4.h"
#include "../../uefi/Protocol/HiiConfig.h"
#include "../../uefi/Protocol/DriverBinding.h"
#include "../../uefi/Protocol/Ip4.h"
#include "../../uefi/Protocol/Ip4Config2.h"
#include "../../uefi/Protocol/ManagedNetwork.h"
#include "../../uefi/Protocol/ServiceBinding.h"
#include "../common/DeferredWork.h"
#include "../common/PacketBuffer.h"
#include "../common/TokenMap.h"
#include "Ip4Route.h"

#define IP4_NIC_SERVICE_SIGNATURE SIGNATURE_32('I', 'P', '4', 'S')
#define IP4_CHILD_INSTANCE_SIGNATURE SIGNATURE_32('I', 'P', '4', 'P')
#define IP4_LINK_INTERFACE_SIGNATURE SIGNATURE_32('I', 'P', 'I', 'F')
#define LINK_SEND_TOKEN_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'T')
#define ARP_WAIT_QUEUE_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'A')
#define LINK_RECEIVE_TOKEN_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'R')
#define IP4_CONFIG_STATE_SIGNATURE SIGNATURE_32('I', 'P', 'C', '2')

#define IP4_ETHER_PROTOCOL 0x0800
#define IP4_MIN_HEADER_LENGTH 20
#define IP4_MAX_HEADER_LENGTH 60
#define IP4_MAX_OPTIONS_LENGTH 40
#define IP4_MAX_PACKET_SIZE 65535
#define IP4_ALL_BROADCAST 0xFFFFFFFFU
#define IP4_ALL_SYSTEMS_GROUP 0xE0000001U  // 224.0.0.1
#define IP4_ALL_ROUTERS_GROUP 0xE0000002U  // 224.0.0.2

#define IP4_FLAG_DONT_FRAGMENT 0x4000
#define IP4_FLAG_MORE_FRAGMENTS 0x2000
#define IP4_OFFSET_MASK 0x1FFF

#define IP4_PROTOCOL_ICMP 1
#define IP4_PROTOCOL_IGMP 2

// Link flags of a received frame.
#define IP4_LINK_BROADCAST 1
#define IP4_LINK_MULTICAST 2
#define IP4_LINK_PROMISCUOUS 4

// Cast types of a received datagram.
#define IP4_CAST_NONE 0
#define IP4_CAST_PROMISCUOUS 1
#define IP4_CAST_LOCAL_HOST 2
#define IP4_CAST_MULTICAST 3
#define IP4_CAST_LOCAL_BROADCAST 4
#define IP4_CAST_SUBNET_BROADCAST 5

#define IP4_REASSEMBLY_BUCKETS 31
#define IP4_REASSEMBLY_LIFE 120
// Bounds on what the wire can make us hold while reassembling: datagrams in progress and the data bytes
// they hold together. Beyond either the oldest entry is dropped.
#define IP4_REASSEMBLY_MAX_ENTRIES 64
#define IP4_REASSEMBLY_MAX_BYTES (1024U * 1024U)
// What one instance may hold before its consumer reads it. The first datagrams waiting keep the NIC's
// receive buffers they arrived in; later ones are copied out, so a consumer that never reads cannot hold
// the buffers every other receiver needs. Beyond the count or the bytes, new datagrams are dropped.
#define IP4_INSTANCE_MAX_PINNED 16
#define IP4_INSTANCE_MAX_QUEUED 512
#define IP4_INSTANCE_MAX_QUEUED_BYTES (1024U * 1024U)

// Service states.
#define Ip4ServiceUnstarted 0
#define Ip4ServiceStarted 1
#define Ip4ServiceConfigured 2
#define Ip4ServiceDestroying 3

// Instance states.
#define Ip4InstanceUnconfigured 0
#define Ip4InstanceConfigured 1

// Room reserved in front of every packet we send, for the largest IPv4 header.
#define IP4_HEAD_ROOM 60

// The IPv4 header. On the wire every multi-byte field is in network order; once a received header has
// passed SwapIp4HeaderOrder (and in the records the driver builds to send) they are in host order.
#pragma pack(push, 1)
struct IP4_HEAD {
  UINT8 HeadLengthVersion;  // low nibble: length in 32-bit words; high nibble: version
  UINT8 Tos;
  UINT16 TotalLength;
  UINT16 Id;
  UINT16 Fragment;  // flags and offset in 8-byte units
  UINT8 Ttl;
  UINT8 Protocol;
  UINT16 Checksum;
  UINT32 Src;
  UINT32 Dst;
};
#pragma pack(pop)
static_assert(sizeof(IP4_HEAD) == IP4_MIN_HEADER_LENGTH);

inline UINT32 Ip4HeadLength(const IP4_HEAD *Head) { return (UINT32)(Head->HeadLengthVersion & 0x0F) * 4; }
inline UINT32 Ip4Swap32(UINT32 Value) { return __builtin_bswap32(Value); }
inline UINT16 Ip4Swap16(UINT16 Value) { return __builtin_bswap16(Value); }
inline BOOLEAN Ip4IsMulticast(UINT32 Address) { return (Address & 0xF0000000U) == 0xE0000000U; }

// Per-packet record of the IPv4 layer, kept in ProtocolScratch.
struct IP4_PACKET_INFO {
  INTN LinkFlag;
  INTN CastType;
  INTN Start;   // byte offset of the fragment's data in the datagram
  INTN End;     // Start + Length
  INTN Length;  // data bytes
  INTN Life;    // seconds the packet may wait in an instance's Received list; 0: no limit
  INTN Status;  // handed to the receive token: EFI_SUCCESS or EFI_ICMP_ERROR
};
static_assert(sizeof(IP4_PACKET_INFO) <= PACKET_SCRATCH_SIZE);
inline IP4_PACKET_INFO *Ip4InfoOf(PACKET_BUFFER *Packet) {
  return reinterpret_cast<IP4_PACKET_INFO *>(Packet->ProtocolScratch);
}

struct IP4_NIC_SERVICE;
struct IP4_CHILD_INSTANCE;
struct IP4_LINK_INTERFACE;

// Completion of a frame or packet handed to a link interface (and of a link receive).
typedef VOID (*IP4_FRAME_COMPLETION)(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status,
                                     UINT32 Flags, VOID *Context);

struct LINK_SEND_TOKEN {
  UINT32 Signature;
  LIST_LINK Link;
  IP4_LINK_INTERFACE *Interface;
  IP4_NIC_SERVICE *Service;
  IP4_CHILD_INSTANCE *Instance;  // null for the driver's own packets
  IP4_FRAME_COMPLETION Completion;
  VOID *Context;
  PACKET_BUFFER *Packet;
  EFI_MAC_ADDRESS DestinationMac;
  EFI_MAC_ADDRESS SourceMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA MnpTxData;  // allocated with room for every window's fragment
};

struct ARP_WAIT_QUEUE {
  UINT32 Signature;
  LIST_LINK Link;    // on the interface's ArpQueues
  LIST_LINK Frames;  // LINK_SEND_TOKEN
  IP4_LINK_INTERFACE *Interface;
  EFI_EVENT ResolvedEvent;
  EFI_IPv4_ADDRESS NextHop;  // network order
  EFI_MAC_ADDRESS Mac;       // zero until resolved
};

struct LINK_RECEIVE_TOKEN {
  UINT32 Signature;
  IP4_LINK_INTERFACE *Interface;
  IP4_CHILD_INSTANCE *Instance;  // null
  IP4_FRAME_COMPLETION Completion;
  VOID *Context;  // the service
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
};

struct IP4_LINK_INTERFACE {
  UINT32 Signature;
  LIST_LINK Link;  // on the service's Interfaces
  INTN RefCount;
  UINT32 Address;
  UINT32 SubnetMask;
  UINT32 Broadcast;
  BOOLEAN Configured;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_ARP_PROTOCOL *Arp;
  EFI_HANDLE ArpChild;
  LIST_LINK ArpQueues;   // ARP_WAIT_QUEUE
  LIST_LINK SentFrames;  // LINK_SEND_TOKEN handed to the MNP child
  LINK_RECEIVE_TOKEN *ReceiveToken;
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS BroadcastMac;
  UINT32 HwAddressSize;
  LIST_LINK Instances;  // IP4_CHILD_INSTANCE by AddressLink
  BOOLEAN PromiscRecv;
};

struct REASSEMBLY_ENTRY {
  LIST_LINK Link;
  UINT32 Dst;
  UINT32 Src;
  UINT16 Id;
  UINT8 Protocol;
  INTN TotalLength;     // 0 until the last fragment is seen
  INTN CurrentLength;   // data bytes held, overlaps excluded
  LIST_LINK Fragments;  // PACKET_BUFFER, sorted by Start
  IP4_HEAD *FirstHeader;
  IP4_PACKET_INFO *FirstInfo;
  INTN Life;
  UINT64 Sequence;  // creation order, to find the oldest when the bounds are reached
};

struct RECEIVE_DATA_WRAP {
  LIST_LINK Link;  // on the instance's Delivered
  IP4_CHILD_INSTANCE *Instance;
  PACKET_BUFFER *Packet;
  IP4_HEAD NetworkHeader[3];    // the header in network order, options included (at most 60 bytes)
  EFI_IP4_RECEIVE_DATA RxData;  // allocated with room for every window's fragment
};

struct TRANSMIT_TOKEN_WRAP {
  IP4_CHILD_INSTANCE *Instance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT IpsecRecycleEvent;
  PACKET_BUFFER *Packet;
  BOOLEAN Sent;
  INTN Life;
};

struct IP4_CHILD_INSTANCE {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4;
  EFI_HANDLE Handle;
  UINTN State;
  BOOLEAN Destroying;
  IP4_NIC_SERVICE *Service;
  LIST_LINK Link;  // on the service's Children
  TOKEN_MAP RxTokens;
  TOKEN_MAP TxTokens;
  LIST_LINK Received;
  UINTN ReceivedCount;  // datagrams on Received, and their bytes
  UINTN ReceivedBytes;
  LIST_LINK Delivered;
  TPL_LOCK_RECORD RecycleLock;
  IP4_LINK_INTERFACE *Interface;
  LIST_LINK AddressLink;  // on the interface's Instances
  ROUTE_TABLE *RouteTable;
  EFI_IP4_ROUTE_TABLE *RouteArray;
  UINT32 RouteCount;
  EFI_IPv4_ADDRESS *Groups;
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

struct IGMP_GROUP {
  LIST_LINK Link;
  INTN RefCount;
  UINT32 Address;
  INTN DelayTime;
  BOOLEAN ReportByUs;
  EFI_MAC_ADDRESS Mac;
};

// Configuration items.
#define IP4_CONFIG_ITEM_FIXED_SIZE 0x01
#define IP4_CONFIG_ITEM_VOLATILE 0x02
#define IP4_CONFIG_ITEM_COUNT 5

struct IP4_CONFIG_STATE;
typedef EFI_STATUS (*IP4_CONFIG_SETTER)(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data);
typedef EFI_STATUS (*IP4_CONFIG_GETTER)(IP4_CONFIG_STATE *State, UINTN *DataSize, VOID *Data);

struct IP4_CONFIG_ITEM {
  IP4_CONFIG_SETTER Setter;  // null: read-only
  IP4_CONFIG_GETTER Getter;  // null: plain copy
  EFI_STATUS Status;
  UINT32 Attribute;
  TOKEN_MAP NotifyEvents;
  VOID *Data;
  UINTN DataSize;
};

#define IP4_FORM_INFO_SIGNATURE SIGNATURE_32('I', 'F', 'C', 'I')

// The configuration form published on a child handle of the NIC.
struct IP4_FORM_INFO {
  UINT32 Signature;
  EFI_HANDLE ChildHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Ip4FormAccess;
  EFI_DEVICE_PATH_PROTOCOL *VendorPath;
  EFI_HII_HANDLE HiiHandle;
};

// What the form's last apply handed to the configuration protocol.
struct IP4_FORM_VALUES {
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINTN ManualAddressCount;
  EFI_IPv4_ADDRESS *Gateway;
  UINTN GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINTN DnsCount;
};

struct IP4_CONFIG_STATE {
  UINT32 Signature;
  BOOLEAN Configured;
  LIST_LINK Link;  // on the image-wide list, by IfIndex
  UINT16 IfIndex;
  EFI_IP4_CONFIG2_PROTOCOL Ip4ConfigService;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  IP4_CONFIG_ITEM Items[IP4_CONFIG_ITEM_COUNT];
  EFI_EVENT DhcpServiceWatch;
  VOID *DhcpRegistration;
  EFI_HANDLE DhcpChild;
  VOID *Dhcp4;
  BOOLEAN DhcpSucceeded;
  EFI_EVENT DhcpDoneEvent;
  // Fixed-size item storage.
  EFI_IP4_CONFIG2_POLICY PolicyData;
  IP4_FORM_INFO FormInfo;
  IP4_FORM_VALUES FormValues;
};

// Drop counters of one service: every place a received frame is refused, so a test can see why.
struct IP4_DROP_COUNTERS {
  UINT64 Received;   // frames that reached AcceptIp4Frame with a packet
  UINT64 Short;      // shorter than a header
  UINT64 BadHeader;  // version, lengths
  UINT64 BadChecksum;
  UINT64 NotForUs;
  UINT64 BadOptions;
  UINT64 BadFragment;        // don't-fragment set, length not a multiple of 8, beyond 65,535
  UINT64 Duplicate;          // fragments wholly covered by what was held
  UINT64 ReassemblyEvicted;  // entries pushed out by the bounds
  UINT64 ReassemblyExpired;
  UINT64 Reassembled;
  UINT64 NoReceiver;  // no instance took it
  UINT64 IcmpDropped;
  UINT64 EchoReplies;
  UINT64 SpoofedSource;  // broadcast, multicast, class E or 0.0.0.0 sources
  UINT64 QueueFull;      // datagrams an instance had no room for (it does not read)
  UINT64 RedirectsApplied;
  UINT64 IgmpDropped;
  UINT64 IgmpSent;
  UINT64 ReceiveErrors;  // failed link receives (re-posted)
};

struct IP4_NIC_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL Ip4ChildFactory;
  UINTN State;
  UINTN ChildCount;
  LIST_LINK Children;    // IP4_CHILD_INSTANCE
  LIST_LINK Interfaces;  // IP4_LINK_INTERFACE
  IP4_LINK_INTERFACE *DefaultInterface;
  ROUTE_TABLE *DefaultRouteTable;
  LIST_LINK Reassembly[IP4_REASSEMBLY_BUCKETS];
  UINTN ReassemblyCount;
  UINTN ReassemblyBytes;
  UINT64 ReassemblySequence;
  INTN V1QuerierSeconds;
  LIST_LINK Groups;  // IGMP_GROUP
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_EVENT SecondTimer;
  EFI_EVENT MediaTimer;
  EFI_EVENT ReconfigureEvent;
  BOOLEAN Reconfig;
  BOOLEAN MediaPresent;
  IP4_CONFIG_STATE ConfigState;
  CHAR16 *MacString;
  UINT32 MaxPacketSize;
  UINT32 BaseMaxPacketSize;
  IP4_DROP_COUNTERS Counters;
};

inline IP4_NIC_SERVICE *ServiceOfFactory(EFI_SERVICE_BINDING_PROTOCOL *Factory) {
  return BASE_CR(Factory, IP4_NIC_SERVICE, Ip4ChildFactory);
}
inline IP4_NIC_SERVICE *ServiceOfConfig(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  return BASE_CR(BASE_CR(Config, IP4_CONFIG_STATE, Ip4ConfigService), IP4_NIC_SERVICE, ConfigState);
}
inline IP4_CONFIG_STATE *ConfigStateOf(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  return BASE_CR(Config, IP4_CONFIG_STATE, Ip4ConfigService);
}

// ---- Image-wide data (Ip4Driver.cpp) ---------------------------------------------------------------------
extern UINT16 Ip4Identification;
extern EFI_DRIVER_BINDING_PROTOCOL Ip4NicBinding;

EFI_STATUS InitializeIp4Image(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS Ip4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS Ip4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS Ip4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN ChildCount,
                          EFI_HANDLE *ChildHandles);
EFI_STATUS CleanIp4Service(IP4_NIC_SERVICE *Service);
VOID OnIp4SecondTick(EFI_EVENT Event, VOID *Context);
VOID OnMediaCheckTick(EFI_EVENT Event, VOID *Context);
// Replaces the default interface and route table by fresh, unaddressed ones. EFI_OUT_OF_RESOURCES (the
// old ones are then kept).
EFI_STATUS RebuildDefaultInterface(IP4_NIC_SERVICE *Service);

// ---- Link interfaces and transmit (Ip4Output.cpp) ------------------------------------------------------
IP4_LINK_INTERFACE *CreateLinkInterface(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image);
EFI_STATUS SetInterfaceAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 Mask);
// Closes and destroys the interface's ARP child (the interface keeps its address).
VOID DetachInterfaceArp(IP4_LINK_INTERFACE *Interface);
EFI_STATUS FreeLinkInterface(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance);
EFI_STATUS StartLinkReceive(IP4_LINK_INTERFACE *Interface, IP4_NIC_SERVICE *Service);
VOID CancelLinkReceive(IP4_LINK_INTERFACE *Interface);
EFI_STATUS SendLinkFrame(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet,
                         UINT32 NextHop, IP4_FRAME_COMPLETION Completion, VOID *Context, IP4_NIC_SERVICE *Service);
typedef BOOLEAN (*IP4_FRAME_PREDICATE)(LINK_SEND_TOKEN *Frame, VOID *Context);
BOOLEAN FrameOfPacket(LINK_SEND_TOKEN *Frame, VOID *Context);
BOOLEAN FrameOfInstance(LINK_SEND_TOKEN *Frame, VOID *Context);
VOID CancelLinkFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS Status, IP4_FRAME_PREDICATE Predicate, VOID *Context);
EFI_STATUS PrependIp4Header(PACKET_BUFFER *Packet, IP4_HEAD *Head, const UINT8 *Options, UINT32 OptionLength);
EFI_STATUS SendIp4Packet(IP4_NIC_SERVICE *Service, IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, IP4_HEAD *Head,
                         const UINT8 *Options, UINT32 OptionLength, UINT32 Gateway, IP4_FRAME_COMPLETION Completion,
                         VOID *Context);
// Completion of the driver's own packets and of fragments: frees the packet.
VOID OnSystemPacketSent(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status, UINT32 Flags,
                        VOID *Context);
EFI_STATUS MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Multicast, EFI_MAC_ADDRESS *Mac);

// ---- Receive, reassembly and delivery (Ip4Input.cpp) -------------------------------------------------
VOID AcceptIp4Frame(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status, UINT32 Flags,
                    VOID *Context);
EFI_STATUS PreprocessIp4Packet(IP4_NIC_SERVICE *Service, PACKET_BUFFER **Packet, IP4_HEAD *Head, UINT8 *Options,
                               UINT32 OptionLength, UINT32 Flags);
BOOLEAN Ip4OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received);
IP4_HEAD *SwapIp4HeaderOrder(IP4_HEAD *Head);
IP4_LINK_INTERFACE *FindSubnetInterface(IP4_NIC_SERVICE *Service, UINT32 Address);
INTN Ip4CastType(UINT32 Address, const IP4_LINK_INTERFACE *Interface);
VOID TrimFragment(PACKET_BUFFER *Packet, INTN Start, INTN End);
EFI_STATUS DemultiplexIp4Packet(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet, UINT8 *Options,
                                UINT32 OptionLength);
EFI_STATUS DeliverToReceiveTokens(IP4_CHILD_INSTANCE *Instance);
VOID CleanReassemblyTable(IP4_NIC_SERVICE *Service);
VOID AgeReassemblyTable(IP4_NIC_SERVICE *Service);
VOID AgeReceivedPackets(IP4_CHILD_INSTANCE *Instance);
// Takes Packet off the instance's Received list (the caller frees or delivers it).
VOID UnlinkReceivedPacket(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet);
VOID InitReassemblyTable(IP4_NIC_SERVICE *Service);

// ---- ICMP and IGMP (Ip4Icmp.cpp) ----------------------------------------------------------------------
extern EFI_IP4_ICMP_TYPE SupportedIcmpTypes[23];
#define ICMP_CLASS_INVALID 0
#define ICMP_CLASS_ERROR 1
#define ICMP_CLASS_QUERY 2
extern const UINT8 IcmpTypeClasses[17];
EFI_STATUS HandleIcmpInput(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet);
EFI_STATUS HandleIgmpInput(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet);
#define IGMP_V1_QUERIER_SECONDS 400
#define IGMP_UNSOLICITED_REPORT_SECONDS 10
#define IGMP_LEAVE_GROUP 0x17
EFI_STATUS SendIgmpMessage(IP4_NIC_SERVICE *Service, UINT32 Destination, UINT8 Type, UINT32 Group);
EFI_STATUS SendIgmpReport(IP4_NIC_SERVICE *Service, IGMP_GROUP *Group);
IGMP_GROUP *FindIgmpGroup(IP4_NIC_SERVICE *Service, UINT32 Address);
VOID AgeIgmpTimers(IP4_NIC_SERVICE *Service);
EFI_STATUS JoinAllSystemsGroup(IP4_NIC_SERVICE *Service);
VOID FreeIgmpGroups(IP4_NIC_SERVICE *Service);

// ---- Configuration protocol (Ip4Config.cpp) -----------------------------------------------------------
EFI_STATUS InitIp4ConfigState(IP4_NIC_SERVICE *Service);
VOID CleanIp4ConfigState(IP4_NIC_SERVICE *Service);
EFI_STATUS ReplayIp4StoredConfig(IP4_NIC_SERVICE *Service);

// ---- The configuration form (Ip4Form.cpp) -----------------------------------------------------------------
#pragma pack(push, 1)
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 Configured;
  UINT8 DhcpEnabled;
  CHAR16 LocalAddress[16];
  CHAR16 LocalNetMask[16];
  CHAR16 LocalGateway[16];
  CHAR16 LocalDnsServers[255];
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);

EFI_STATUS InstallIp4Form(IP4_CONFIG_STATE *State);
VOID RemoveIp4Form(IP4_CONFIG_STATE *State);
// Checks every field first, then applies them; a failure after the first SetData puts back what the
// protocol held before.
EFI_STATUS ApplyIp4FormData(IP4_CONFIG2_IFR_NVDATA *Values, IP4_CONFIG_STATE *State);
// Exactly four decimal parts below 256 separated by "."; an empty part is refused.
EFI_STATUS ParseDottedIpv4(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address);
// Words separated by spaces, each ParseDottedIpv4; an empty text gives no array and count 0.
EFI_STATUS ParseIpv4List(const CHAR16 *Text, EFI_IPv4_ADDRESS **Addresses, UINTN *Count);
EFI_STATUS ApplyDefaultAddress(IP4_NIC_SERVICE *Service, UINT32 Address, UINT32 Mask);
// DHCPv4 under the DHCP policy: a child of the NIC's DHCPv4 service runs once and its lease is applied.
EFI_STATUS StartDhcpConfig(IP4_CONFIG_STATE *State);
EFI_STATUS StopDhcpChild(IP4_CONFIG_STATE *State);
// The stored per-NIC record: a checksum, a table of entries, and the entries' data packed backwards
// from the end.
#pragma pack(push, 1)
struct IP4_STORED_ITEM {
  UINT16 Offset;  // of the data, from the start of the record
  UINT16 Reserved;
  UINT32 DataSize;
  UINT32 DataType;
};
struct IP4_STORED_CONFIG {
  UINT16 Checksum;  // the record sums to 0xFFFF
  UINT16 ItemCount;
  IP4_STORED_ITEM Items[];
};
#pragma pack(pop)
static_assert(sizeof(IP4_STORED_ITEM) == 12);
static_assert(sizeof(IP4_STORED_CONFIG) == 4);
// Whether Size bytes are a record we would have written: the sum, the table inside the record, every
// entry's data behind the table and inside the record, known types stored at most once, the policy of
// its exact size. EFI_VOLUME_CORRUPTED otherwise. Reads nothing outside the Size bytes.
EFI_STATUS CheckIp4StoredConfig(const VOID *Bytes, UINTN Size);
EFI_STATUS LoadIp4StoredConfig(const CHAR16 *Name, IP4_CONFIG_STATE *State);
EFI_STATUS SaveIp4StoredConfig(const CHAR16 *Name, IP4_CONFIG_STATE *State);
