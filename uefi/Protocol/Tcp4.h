// TCPv4 protocol and its service binding (UEFI Specification 2.10, section 28.1).
#pragma once
#include "../Base.h"
#include "Ip4.h"
#include "ManagedNetwork.h"
#include "ServiceBinding.h"
#include "SimpleNetwork.h"

// Describes the firmware's TCPv4 driver as a table of function pointers and the records passed
// through it. A caller finds the service binding by its GUID, creates a child and opens the TCP
// protocol on that child. Configure comes first, then Connect or Accept, then Transmit and
// Receive, and finally Close. These five calls after Configure only start the work: each takes a
// token whose event is signalled when the operation ends.
#define EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID                                     \
  {                                                                                \
    0x00720665, 0x67EB, 0x4A99, { 0xBA, 0xF7, 0xD3, 0xC3, 0x3A, 0x1C, 0x7C, 0xC9 } \
  }
#define EFI_TCP4_PROTOCOL_GUID                                                     \
  {                                                                                \
    0x65530BC7, 0xA359, 0x410F, { 0xB0, 0x10, 0x5A, 0xAD, 0xC7, 0xEC, 0x2B, 0x62 } \
  }

// Statuses of the TCP protocols' completion tokens (UEFI Specification 2.10, section 28.1.4).
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)

struct EFI_TCP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};

struct EFI_TCP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_TCP4_SERVICE_POINT Services[1];
};

// ActiveFlag decides which call may follow Configure: TRUE for an instance that will Connect,
// FALSE for one that listens through Accept.
struct EFI_TCP4_ACCESS_POINT {
  // When TRUE, the stack supplies the station address and mask, and the two fields below are
  // ignored.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
};

struct EFI_TCP4_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};

struct EFI_TCP4_CONFIG_DATA {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  EFI_TCP4_OPTION *ControlOption;
};

enum EFI_TCP4_CONNECTION_STATE {
  Tcp4StateClosed = 0,
  Tcp4StateListen = 1,
  Tcp4StateSynSent = 2,
  Tcp4StateSynReceived = 3,
  Tcp4StateEstablished = 4,
  Tcp4StateFinWait1 = 5,
  Tcp4StateFinWait2 = 6,
  Tcp4StateClosing = 7,
  Tcp4StateTimeWait = 8,
  Tcp4StateCloseWait = 9,
  Tcp4StateLastAck = 10
};

// The caller creates Event and must keep the token alive until it is signalled; Status holds the
// result only from then on.
struct EFI_TCP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};

struct EFI_TCP4_CONNECTION_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
};

struct EFI_TCP4_LISTEN_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Filled in on completion with a new child for the accepted connection; the listening instance
  // stays free to accept again.
  EFI_HANDLE NewChildHandle;
};

struct EFI_TCP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};

// FragmentTable is really FragmentCount entries long. On 64-bit the record takes 32 bytes with one
// entry, so three fragments need 32 + 2 * 16 = 64.
struct EFI_TCP4_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  // In: the total room in the fragments. Out: the bytes received, which may be fewer.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_TCP4_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  // Must equal the sum of the FragmentLength values.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};

struct EFI_TCP4_IO_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Receive reads RxData and Transmit reads TxData; nothing in the token records which is set.
  union {
    EFI_TCP4_RECEIVE_DATA *RxData;
    EFI_TCP4_TRANSMIT_DATA *TxData;
  } Packet;
};

struct EFI_TCP4_CLOSE_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // TRUE resets the connection at once; FALSE closes it gracefully.
  BOOLEAN AbortOnClose;
};

struct EFI_TCP4_PROTOCOL {
  EFI_STATUS(*GetModeData)
  (EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *Tcp4State, EFI_TCP4_CONFIG_DATA *Tcp4ConfigData,
   EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  // Null TcpConfigData resets the instance (an open connection is aborted).
  EFI_STATUS (*Configure)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *TcpConfigData);
  EFI_STATUS(*Routes)
  (EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress, EFI_IPv4_ADDRESS *SubnetMask,
   EFI_IPv4_ADDRESS *GatewayAddress);
  EFI_STATUS (*Connect)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_TOKEN *ConnectionToken);
  EFI_STATUS (*Accept)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_LISTEN_TOKEN *ListenToken);
  EFI_STATUS (*Transmit)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS (*Receive)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS (*Close)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CLOSE_TOKEN *CloseToken);
  // Null Token cancels every pending token of the instance.
  EFI_STATUS (*Cancel)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_COMPLETION_TOKEN *Token);
  // Drives the stack by hand, for callers that wait in a loop instead of leaving it to the
  // driver's timer.
  EFI_STATUS (*Poll)(EFI_TCP4_PROTOCOL *This);
};

inline constexpr EFI_GUID gEfiTcp4ServiceBindingProtocolGuid = EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiTcp4ProtocolGuid = EFI_TCP4_PROTOCOL_GUID;
