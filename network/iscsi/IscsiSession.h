// An iSCSI session of one attempt: the TCP connection, the login phase (security negotiation with CHAP
// or none, then operational negotiation), the text keys of login PDUs, serial-number arithmetic, and the
// SCSI command transport that runs once the session is in the full-feature phase.
//
// One connection per session, one command at a time; every wait polls the TCP protocol and a timer.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/ExtScsiPassThru.h"
#include "../../uefi/Protocol/Tcp4.h"
#include "../../uefi/Protocol/Tcp6.h"
#include "../../library/lists/Lists.h"
#include "../common/PacketBuffer.h"
#include "IscsiAttempt.h"
#include "IscsiDriver.h"

// ---- TCP channel and packet queue --------------------------------------------------------------------

struct TCP_CHANNEL {
  UINT8 IpVersion;  // 4 or 6
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE TcpChild;
  VOID *Tcp;  // EFI_TCP4_PROTOCOL or EFI_TCP6_PROTOCOL (their tokens share one layout)
  EFI_TCP4_CONNECTION_TOKEN ConnectToken;
  EFI_TCP4_IO_TOKEN TransmitToken;
  EFI_TCP4_IO_TOKEN ReceiveToken;
  EFI_TCP4_RECEIVE_DATA *ReceiveData;  // separately allocated
  EFI_TCP4_CLOSE_TOKEN CloseToken;
  EFI_TCP4_LISTEN_TOKEN ListenToken;
  BOOLEAN Connected;
  BOOLEAN Transmitted;
  BOOLEAN Received;
  BOOLEAN Closed;
  BOOLEAN Listened;
  BOOLEAN UseAcceptedChild;  // never set by this driver
  BOOLEAN ClosePosted;       // an abortive close is on its way
};

#define PACKET_QUEUE_SIGNATURE SIGNATURE_32('n', 'b', 'q', 'u')

struct PACKET_QUEUE {
  UINT32 Signature;
  INTN RefCount;
  LIST_LINK Link;
  LIST_LINK BufferList;  // PACKET_BUFFER
  UINT32 ByteTotal;
  UINT32 BufferCount;
};

VOID PacketQueueInit(PACKET_QUEUE *Queue);
// Appends Packet (the queue takes it over).
VOID PacketQueueAppend(PACKET_QUEUE *Queue, PACKET_BUFFER *Packet);
// Frees every packet of the queue; the queue is left empty.
VOID PacketQueueFlush(PACKET_QUEUE *Queue);

// Everything the channel needs to open: the TCP4 configuration and an optional default gateway, or the
// TCP6 configuration (ControlOption may be null: the driver's options are used).
struct TCP_CHANNEL_CONFIG {
  EFI_TCP4_CONFIG_DATA Tcp4;
  EFI_IPv4_ADDRESS Gateway;  // 0.0.0.0: no route
  EFI_TCP6_CONFIG_DATA Tcp6;
};

// The TCP protocol and service binding of an IP version (4 or 6).
inline const EFI_GUID *TcpProtocolOf(UINT8 IpVersion) {
  return IpVersion == 6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid;
}
inline const EFI_GUID *TcpServiceBindingOf(UINT8 IpVersion) {
  return IpVersion == 6 ? &gEfiTcp6ServiceBindingProtocolGuid : &gEfiTcp4ServiceBindingProtocolGuid;
}

// Creates a TCP child of IpVersion on Controller (agent Image), opens it BY_DRIVER, makes the token
// events and configures it; a TCP6 child that has no usable address yet (EFI_NO_MAPPING) is configured
// again, polling in between, for up to 10 s. On failure everything opened is closed again.
EFI_STATUS OpenTcpChannel(TCP_CHANNEL *Channel, UINT8 IpVersion, EFI_HANDLE Image, EFI_HANDLE Controller,
                          const TCP_CHANNEL_CONFIG *Config);
// Active connect, polled until the token completes or Timeout (may be null) is signalled; then the
// connect is cancelled and EFI_TIMEOUT returned.
EFI_STATUS TcpChannelConnect(TCP_CHANNEL *Channel, EFI_EVENT Timeout);
EFI_STATUS TcpChannelTransmit(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet);
EFI_STATUS TcpChannelReceive(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet, EFI_EVENT Timeout);
// Posts an abortive close and returns at once (nothing waited for, nothing allocated or freed).
VOID AbortTcpChannel(TCP_CHANNEL *Channel);
// Aborts the connection and waits until the close completed.
VOID ResetTcpChannel(TCP_CHANNEL *Channel);
VOID CloseTcpChannel(TCP_CHANNEL *Channel);
// Notify function of the token events: sets the BOOLEAN at Context.
VOID SetDoneFlag(EFI_EVENT Event, VOID *Context);

// Packet helpers of this driver.
UINT8 *PacketClaimTail(PACKET_BUFFER *Packet, UINT32 Length);
UINT32 PacketCopyAt(PACKET_BUFFER *Packet, UINT32 Offset, UINT32 Length, UINT8 *Destination);
UINT32 QueueCopyFront(PACKET_QUEUE *Queue, UINT32 Length, UINT8 *Destination);
// Wraps Length caller bytes without copying, plus the zero pad to a multiple of 4. Frees nothing of the
// caller's.
PACKET_BUFFER *AttachPaddedSegment(UINT8 *Data, UINT32 Length);
// A packet over every non-empty window of every packet on List (a head the caller allocated); freeing
// it frees the packets and the head (ReleasePduList).
PACKET_BUFFER *PacketJoinList(LIST_LINK *List);
VOID FreePacketList(LIST_LINK *List);
VOID ReleasePduList(VOID *List);
LIST_LINK *RemoveFirstNode(LIST_LINK *List);

// ---- Session and connection --------------------------------------------------------------------------

#define ISCSI_SESSION_SIGNATURE SIGNATURE_32('I', 'S', 'S', 'N')
#define ISCSI_CONNECTION_SIGNATURE SIGNATURE_32('I', 'S', 'C', 'N')

#define ISCSI_CHAP_MAX_CHALLENGE 1024
#define ISCSI_CHAP_RESPONSE_SIZE 16
#define ISCSI_CHAP_INITIATOR_CHALLENGE_SIZE 16

#define ISCSI_SESSION_STATE_NEW 0
#define ISCSI_SESSION_STATE_LOGGED_IN 1
#define ISCSI_SESSION_STATE_FAILED 2

#define ISCSI_CONN_LOGIN_STATE_NEW 0
#define ISCSI_CONN_LOGIN_STATE_IN_LOGIN 2

// Data bytes of one login request.
#define ISCSI_LOGIN_REQUEST_DATA_SIZE 8192
// What the initiator declares as its MaxRecvDataSegmentLength; larger target segments are refused. A 1 MiB
// read then takes four Data-In PDUs, not sixteen: each costs the target a send round and us a header read.
#define ISCSI_MAX_RECV_DATA_SEGMENT_LENGTH 262144
// Bound on the text of one login response, continued parts together.
#define ISCSI_MAX_LOGIN_RESPONSE_TEXT 65536
// Wait for each login response, in 100-ns units.
#define ISCSI_LOGIN_RESPONSE_TIMEOUT (10ull * 10000000ull)
#define ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH 8192
// RFC 3720 range of the segment and burst lengths.
#define ISCSI_MIN_SEGMENT_LENGTH 512
#define ISCSI_MAX_SEGMENT_LENGTH 0xFFFFFF

struct ISCSI_SESSION_RECORD {
  UINT32 Signature;
  ISCSI_CONTROLLER_CONTEXT *Context;
  ISCSI_ATTEMPT_RECORD *Attempt;
  UINT8 AuthenticationType;
  UINT8 *ChapSettings;  // &Attempt->ChapType, or null
  // CHAP exchange.
  UINT32 TargetChapId;
  UINT8 TargetChallenge[ISCSI_CHAP_MAX_CHALLENGE];
  UINT32 TargetChallengeLength;
  UINT8 ChapResponse[ISCSI_CHAP_RESPONSE_SIZE];
  UINT32 InitiatorChapId;
  UINT8 InitiatorChallenge[ISCSI_CHAP_MAX_CHALLENGE];
  UINT32 InitiatorChallengeLength;
  UINT8 State;
  UINT8 Isid[6];
  UINT16 Tsih;
  UINT32 CmdSN;
  UINT32 ExpCmdSN;
  UINT32 MaxCmdSN;
  UINT32 InitiatorTaskTag;
  UINT16 NextCid;
  LIST_LINK Connections;
  INT32 ConnectionCount;
  LIST_LINK Tasks;
  UINT16 TargetPortalGroupTag;
  UINT32 MaxConnections;
  BOOLEAN InitialR2T;
  BOOLEAN ImmediateData;
  UINT32 MaxBurstLength;
  UINT32 FirstBurstLength;
  UINT32 DefaultTime2Wait;
  UINT32 DefaultTime2Retain;
  UINT16 MaxOutstandingR2T;
  BOOLEAN DataPDUInOrder;
  BOOLEAN DataSequenceInOrder;
  UINT8 ErrorRecoveryLevel;
  // A redirection is kept here, never in the stored attempt: the next login of this session (only)
  // goes to the redirected portal; the attempt's own address and port stay as configured.
  BOOLEAN Redirected;
  EFI_IP_ADDRESS RedirectedTargetIp;
  UINT16 RedirectedTargetPort;
  // Wait for each login response (100-ns units); ISCSI_LOGIN_RESPONSE_TIMEOUT by default.
  UINT64 LoginResponseTimeout;
  // The initiator name sent at login (ASCII, terminated); taken from the driver state when the session
  // is made.
  CHAR8 InitiatorName[ISCSI_NAME_MAX_SIZE];
};

struct ISCSI_CONNECTION_RECORD {
  UINT32 Signature;
  LIST_LINK Link;
  EFI_EVENT TimeoutEvent;
  ISCSI_SESSION_RECORD *Session;
  UINT8 LoginState;
  UINT8 CurrentStage;
  UINT8 NextStage;
  UINT8 ChapStep;
  BOOLEAN Reserved;
  BOOLEAN ContinueFlag;
  BOOLEAN TransitFlag;
  BOOLEAN OperationalKeysAccepted;
  UINT16 Cid;
  UINT32 ExpStatSN;
  PACKET_QUEUE ReceiveQueue;
  BOOLEAN UsesIp6;
  TCP_CHANNEL Channel;
  UINT32 TargetMaxRecvDataSegmentLength;
  UINT32 HeaderDigest;
  UINT32 DataDigest;
};

struct TEXT_KEY_ENTRY {
  LIST_LINK Link;
  CHAR8 *Key;
  CHAR8 *Value;
};

// Allocates a session for Attempt on Context (may be null in tests) with the defaults below. The caller
// frees it with FreeSession (after TearDownSession). Null on allocation failure.
ISCSI_SESSION_RECORD *CreateSession(ISCSI_CONTROLLER_CONTEXT *Context, ISCSI_ATTEMPT_RECORD *Attempt,
                                    const CHAR8 *InitiatorName);
// The defaults of a new session (State untouched): TSIH 0, CmdSN 1, task tag 1, next CID 1, and the
// negotiable parameters.
VOID ResetSessionParameters(ISCSI_SESSION_RECORD *Session);
VOID FreeSession(ISCSI_SESSION_RECORD *Session);

EFI_STATUS PerformSessionLogin(ISCSI_SESSION_RECORD *Session);
// The login exchanges on a connected connection (step 3.5 of a login), until the full-feature phase
// or a failure. Part of PerformSessionLogin; on its own for tests that bring their own channel.
EFI_STATUS RunLoginExchanges(ISCSI_SESSION_RECORD *Session, ISCSI_CONNECTION_RECORD *Connection);
VOID TearDownSession(ISCSI_SESSION_RECORD *Session);
// Exit boot services: resets every connection without waiting and marks the session failed; a later
// TearDownSession still releases the connections.
VOID AbortSessionConnections(ISCSI_SESSION_RECORD *Session);
VOID DiscardConnection(ISCSI_CONNECTION_RECORD *Connection);
// The session's (only) connection, or null.
ISCSI_CONNECTION_RECORD *FirstConnection(ISCSI_SESSION_RECORD *Session);

// ---- Text keys ---------------------------------------------------------------------------------------

EFI_STATUS AppendTextKey(PACKET_BUFFER *Pdu, const CHAR8 *Key, const CHAR8 *Value);
// Splits Length bytes of zero-terminated "key=value" items in place. Null when an item has no equals
// sign or the data does not end with a zero byte. The caller frees the list with FreeTextKeyList.
LIST_LINK *SplitTextKeys(CHAR8 *Data, UINT32 Length);
CHAR8 *TakeTextKeyValue(LIST_LINK *List, const CHAR8 *Key);
VOID FreeTextKeyList(LIST_LINK *List);
UINTN ParseKeyNumber(const CHAR8 *Text);
// The whole of Text as a number ("0x" hex or decimal, no other characters, no overflow) within
// Minimum..Maximum. FALSE otherwise.
BOOLEAN ParseKeyNumberInRange(const CHAR8 *Text, UINT64 Minimum, UINT64 Maximum, UINT64 *Value);

// ---- Serial-number arithmetic (RFC 1982, 32 bits) -----------------------------------------------------

// TRUE when A is behind B.
BOOLEAN SerialBefore(UINT32 A, UINT32 B);
EFI_STATUS MatchSequenceNumber(UINT32 *Expected, UINT32 Received);
VOID UpdateCommandWindow(ISCSI_SESSION_RECORD *Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN);

// ---- PDUs and SCSI commands --------------------------------------------------------------------------

struct DATA_IN_TARGET {
  UINT8 *Buffer;
  UINT32 Length;
};

// Reads the next PDU: 48-byte header then its data (pad removed), as one new packet the caller frees.
// Data-In data goes straight into Target at the PDU's BufferOffset. Timeout may be null.
EFI_STATUS ReadOnePdu(ISCSI_CONNECTION_RECORD *Connection, PACKET_BUFFER **Pdu, const DATA_IN_TARGET *Target,
                      EFI_EVENT Timeout);

struct ISCSI_TASK {
  LIST_LINK Link;
  BOOLEAN Done;
  UINT32 ExpectedDataSN;
  UINT32 InitiatorTaskTag;
  UINT32 CmdSN;
  UINT32 TargetTransferTag;
  UINT32 BurstOffset;
  UINT32 BurstRemaining;
  ISCSI_CONNECTION_RECORD *Connection;
};

// Carries Request to LUN over the session's connection and waits for its end.
EFI_STATUS RunScsiCommand(ISCSI_SESSION_RECORD *Session, const UINT8 Lun[8],
                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Request);
EFI_STATUS SendDataOutBurst(UINT8 *Data, const UINT8 Lun[8], ISCSI_TASK *Task);
