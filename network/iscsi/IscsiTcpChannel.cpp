// The session's TCP connection (TCP_CHANNEL) and the packet helpers only this driver uses. Token events
// only set done flags; every wait polls the TCP protocol.
#include "../../library/memory/Memory.h"
#include "../../library/memory/Scoped.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../common/NicHelpers.h"
#include "IscsiSession.h"

// Control options of every connection: large buffers for 128 KiB transfers, window scaling.
static EFI_TCP4_OPTION gTcp4Options = {
    2097152, 2097152, 0, 0, 6, 0, 0, 4, 0, 0, FALSE, FALSE, TRUE, FALSE, FALSE,
};

// A segment needs at most three of these zeros, when its length is one more than a multiple of
// four. Static storage keeps their address valid after AttachPaddedSegment has returned.
static const UINT8 gZeroPad[4] = {0, 0, 0, 0};

// Wait for a TCP6 child's address, in 100-ns units.
static const UINT64 kNoMappingWait = 100000000;

// The members of the channel's protocol, whichever version it is.
static EFI_TCP4_PROTOCOL *Tcp4Of(TCP_CHANNEL *Channel) { return static_cast<EFI_TCP4_PROTOCOL *>(Channel->Tcp); }
static EFI_TCP6_PROTOCOL *Tcp6Of(TCP_CHANNEL *Channel) { return static_cast<EFI_TCP6_PROTOCOL *>(Channel->Tcp); }
// This and the wrappers below pick the protocol by IpVersion and treat every value but 6 as TCP4,
// so OpenTcpChannel must have refused other versions first. The TCP4 token types serve both
// protocols: the same pointer goes to either one.
static EFI_STATUS TcpPoll(TCP_CHANNEL *C) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Poll(Tcp6Of(C)) : Tcp4Of(C)->Poll(Tcp4Of(C));
}
// Configure with a null record resets the instance: the connection is dropped, pending tokens are
// flushed and the configuration is gone.
static EFI_STATUS TcpReset(TCP_CHANNEL *C) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Configure(Tcp6Of(C), nullptr) : Tcp4Of(C)->Configure(Tcp4Of(C), nullptr);
}
static EFI_STATUS TcpCancel(TCP_CHANNEL *C, EFI_TCP4_COMPLETION_TOKEN *Token) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Cancel(Tcp6Of(C), Token) : Tcp4Of(C)->Cancel(Tcp4Of(C), Token);
}
static EFI_STATUS TcpConnect(TCP_CHANNEL *C, EFI_TCP4_CONNECTION_TOKEN *Token) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Connect(Tcp6Of(C), Token) : Tcp4Of(C)->Connect(Tcp4Of(C), Token);
}
static EFI_STATUS TcpTransmit(TCP_CHANNEL *C, EFI_TCP4_IO_TOKEN *Token) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Transmit(Tcp6Of(C), Token) : Tcp4Of(C)->Transmit(Tcp4Of(C), Token);
}
static EFI_STATUS TcpReceive(TCP_CHANNEL *C, EFI_TCP4_IO_TOKEN *Token) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Receive(Tcp6Of(C), Token) : Tcp4Of(C)->Receive(Tcp4Of(C), Token);
}
static EFI_STATUS TcpClose(TCP_CHANNEL *C, EFI_TCP4_CLOSE_TOKEN *Token) {
  return C->IpVersion == 6 ? Tcp6Of(C)->Close(Tcp6Of(C), Token) : Tcp4Of(C)->Close(Tcp4Of(C), Token);
}

// Takes a pending token back. A TCP driver that cannot cancel one token still flushes every token when
// it is reset, so the wait below always ends.
static VOID AbortToken(TCP_CHANNEL *Channel, EFI_TCP4_COMPLETION_TOKEN *Token, BOOLEAN *Done) {
  // The token may have completed by itself just before the cancel, which then fails with the flag
  // already set; no reset is needed in that case. After a reset the child has to be configured
  // again before it can connect.
  if (EFI_ERROR(TcpCancel(Channel, Token)) && !*Done) TcpReset(Channel);
  while (!*Done) TcpPoll(Channel);
}

// Configures a TCP6 child, again and again while it has no address yet (up to 10 s, polling).
static EFI_STATUS ConfigureTcp6(TCP_CHANNEL *Channel, EFI_TCP6_CONFIG_DATA *Data) {
  // Only EFI_NO_MAPPING starts the retry loop; success and every other error go back to the caller
  // at once.
  EFI_TCP6_PROTOCOL *Tcp = Tcp6Of(Channel);
  EFI_STATUS Status = Tcp->Configure(Tcp, Data);
  if (Status != EFI_NO_MAPPING) return Status;
  EFI_EVENT Timer = nullptr;
  // Without a timer the loop would have no end, so the first EFI_NO_MAPPING is returned instead.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) return Status;
  gBS->SetTimer(Timer, TimerRelative, kNoMappingWait);
  // CheckEvent answers EFI_NOT_READY until the timer fires. The loop therefore ends on an address,
  // on another error or when the time is up, and in the last case the result is still
  // EFI_NO_MAPPING.
  while (Status == EFI_NO_MAPPING && gBS->CheckEvent(Timer) == EFI_NOT_READY) {
    // Polling between the attempts lets the stack handle packets that its address may depend on.
    Tcp->Poll(Tcp);
    Status = Tcp->Configure(Tcp, Data);
  }
  gBS->CloseEvent(Timer);
  return Status;
}

// The notify function of every token event. Context is the address of a flag inside the
// TCP_CHANNEL, so the channel must stay at the same address for as long as its events exist.
VOID SetDoneFlag(EFI_EVENT Event, VOID *Context) {
  if (Event == nullptr || Context == nullptr) return;
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

// Zeroing alone does not make an empty list, so both links are initialised after it. The queue's
// own memory belongs to the caller.
VOID PacketQueueInit(PACKET_QUEUE *Queue) {
  MemoryZero(Queue, sizeof(*Queue));
  Queue->Signature = PACKET_QUEUE_SIGNATURE;
  Queue->RefCount = 1;
  ListInit(&Queue->Link);
  ListInit(&Queue->BufferList);
}

// Links the packet itself through its Link member, so a packet must not be in another list at the
// time. ByteTotal takes the packet's size as it is now; a packet that grows later would leave the
// total behind.
VOID PacketQueueAppend(PACKET_QUEUE *Queue, PACKET_BUFFER *Packet) {
  ListAddTail(&Queue->BufferList, &Packet->Link);
  Queue->ByteTotal += Packet->TotalSize;
  Queue->BufferCount++;
}

// Frees the queued packets but keeps the queue usable: the list head stays and both totals start
// again at zero.
VOID PacketQueueFlush(PACKET_QUEUE *Queue) {
  FreePacketList(&Queue->BufferList);
  Queue->ByteTotal = 0;
  Queue->BufferCount = 0;
}

// Handles a partly opened channel, because OpenTcpChannel zeroes the record and events not yet
// created are null. Clearing each pointer means that a second call finds nothing left to close.
static VOID CloseTokenEvents(TCP_CHANNEL *Channel) {
  EFI_EVENT *Events[] = {&Channel->ConnectToken.CompletionToken.Event, &Channel->TransmitToken.CompletionToken.Event,
                         &Channel->ReceiveToken.CompletionToken.Event, &Channel->CloseToken.CompletionToken.Event,
                         &Channel->ListenToken.CompletionToken.Event};
  for (EFI_EVENT *E : Events) {
    if (*E != nullptr) gBS->CloseEvent(*E);
    *E = nullptr;
  }
}

// Builds the channel in the order child, protocol, events, receive record, configuration. Once the
// child exists, every failure goes through CloseTcpChannel, which releases just the parts already
// made. On success the channel is configured but not connected; TcpChannelConnect comes next.
EFI_STATUS OpenTcpChannel(TCP_CHANNEL *Channel, UINT8 IpVersion, EFI_HANDLE Image, EFI_HANDLE Controller,
                          const TCP_CHANNEL_CONFIG *Config) {
  // CloseTcpChannel tells by null pointers what exists, so this must come first. It also means
  // that an open channel must be closed before it is opened again, or its handles are lost.
  MemoryZero(Channel, sizeof(*Channel));
  Channel->IpVersion = IpVersion;
  Channel->Image = Image;
  Channel->Controller = Controller;
  if (IpVersion != 4 && IpVersion != 6) return EFI_UNSUPPORTED;

  EFI_STATUS Status = CreateBindingChild(Controller, Image, TcpServiceBindingOf(IpVersion), &Channel->TcpChild);
  if (EFI_ERROR(Status)) {
    Channel->TcpChild = nullptr;
    return Status;
  }
  // Opening BY_DRIVER records Image and Controller as the user of the protocol. Both are kept in
  // the channel because CloseProtocol must name the same pair.
  Status = gBS->OpenProtocol(Channel->TcpChild, TcpProtocolOf(IpVersion), &Channel->Tcp, Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Channel->Tcp = nullptr;
    CloseTcpChannel(Channel);
    return Status;
  }
  // Pairs each token's event with the flag that its completion sets.
  struct {
    EFI_EVENT *Event;
    BOOLEAN *Flag;
  } Tokens[] = {
      {&Channel->ConnectToken.CompletionToken.Event, &Channel->Connected},
      {&Channel->TransmitToken.CompletionToken.Event, &Channel->Transmitted},
      {&Channel->ReceiveToken.CompletionToken.Event, &Channel->Received},
      {&Channel->CloseToken.CompletionToken.Event, &Channel->Closed},
      {&Channel->ListenToken.CompletionToken.Event, &Channel->Listened},
  };
  for (auto &T : Tokens) {
    // The event calls SetDoneFlag when TCP signals it. All events must exist before the first
    // token is submitted, since TCP reports completion through them alone.
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, T.Flag, T.Event);
    if (EFI_ERROR(Status)) {
      CloseTcpChannel(Channel);
      return Status;
    }
  }
  // One receive record serves every TcpChannelReceive call. Its single built-in fragment is
  // enough, because each receive fills one stretch of one window.
  Channel->ReceiveData = static_cast<EFI_TCP4_RECEIVE_DATA *>(PoolAllocZeroed(sizeof(EFI_TCP4_RECEIVE_DATA)));
  if (Channel->ReceiveData == nullptr) {
    CloseTcpChannel(Channel);
    return EFI_OUT_OF_RESOURCES;
  }
  Channel->ReceiveToken.Packet.RxData = Channel->ReceiveData;

  if (IpVersion == 6) {
    // A local copy takes the default options, so the caller's const configuration stays unchanged.
    EFI_TCP6_CONFIG_DATA Data6 = Config->Tcp6;
    if (Data6.ControlOption == nullptr) Data6.ControlOption = &gTcp4Options;
    Status = ConfigureTcp6(Channel, &Data6);
    if (EFI_ERROR(Status)) CloseTcpChannel(Channel);
    return Status;
  }
  EFI_TCP4_CONFIG_DATA Data = Config->Tcp4;
  if (Data.ControlOption == nullptr) Data.ControlOption = &gTcp4Options;
  Status = Tcp4Of(Channel)->Configure(Tcp4Of(Channel), &Data);
  if (!EFI_ERROR(Status)) {
    const UINT8 *G = Config->Gateway.Addr;
    // An all-zero gateway means that there is none, and no route is added. The bytes are ORed
    // together, so one non-zero byte is enough to count as a gateway.
    if ((G[0] | G[1] | G[2] | G[3]) != 0) {
      EFI_IPv4_ADDRESS Any = {};
      EFI_IPv4_ADDRESS Gateway = Config->Gateway;
      // FALSE adds the route, and a zero subnet with a zero mask matches every destination, which
      // makes this the default route. It has to follow Configure, because an unconfigured instance
      // takes no routes. If it fails, the whole channel is closed below.
      Status = Tcp4Of(Channel)->Routes(Tcp4Of(Channel), FALSE, &Any, &Any, &Gateway);
    }
  }
  if (EFI_ERROR(Status)) {
    CloseTcpChannel(Channel);
    return Status;
  }
  return EFI_SUCCESS;
}

// Submits the connect token and polls until it completes. Timeout is an event that the caller has
// armed; null waits without limit. The result is the token's completion status, not merely the
// status of the submission.
EFI_STATUS TcpChannelConnect(TCP_CHANNEL *Channel, EFI_EVENT Timeout) {
  if (Channel == nullptr || Channel->Tcp == nullptr) return EFI_INVALID_PARAMETER;
  // The flag is cleared before the token is submitted. Clearing it afterwards could wipe out a
  // completion that came at once, and the loop would never end.
  Channel->Connected = FALSE;
  Channel->ConnectToken.CompletionToken.Status = EFI_NOT_READY;
  EFI_STATUS Status = TcpConnect(Channel, &Channel->ConnectToken);
  if (EFI_ERROR(Status)) return Status;
  while (!Channel->Connected) {
    if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) {
      // The token and its flag are used again by the next connect, so TCP must have let go of them
      // before this returns.
      AbortToken(Channel, &Channel->ConnectToken.CompletionToken, &Channel->Connected);
      return EFI_TIMEOUT;
    }
    TcpPoll(Channel);
  }
  return Channel->ConnectToken.CompletionToken.Status;
}

// Sends the whole packet and returns only after TCP has signalled completion, because the fragment
// table may lie in this stack frame and TCP reads it until then.
EFI_STATUS TcpChannelTransmit(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet) {
  if (Channel == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  if (Channel->IpVersion != 4 && Channel->IpVersion != 6) return EFI_UNSUPPORTED;
  if (Channel->Tcp == nullptr) return EFI_DEVICE_ERROR;

  UINT32 Count = 0;
  // Empty windows take no fragment. A packet without any bytes counts as sent and never reaches
  // TCP.
  for (UINT32 I = 0; I < Packet->WindowCount; I++) {
    if (Packet->Windows[I].Size > 0) Count++;
  }
  if (Count == 0) return EFI_SUCCESS;
  // A header with a data segment and its pad fits the record on the stack; more fragments take the pool.
  constexpr UINT32 kLocalFragments = 4;
  // The byte array is used as a transmit record, so it needs that type's alignment.
  alignas(EFI_TCP4_TRANSMIT_DATA)
      UINT8 Local[sizeof(EFI_TCP4_TRANSMIT_DATA) + (kLocalFragments - 1) * sizeof(EFI_TCP4_FRAGMENT_DATA)];
  // The record already holds one fragment, so three fragments add room for two. Count is at least
  // 1 here, which keeps the subtraction from wrapping.
  UINTN Size = sizeof(EFI_TCP4_TRANSMIT_DATA) + (Count - 1) * sizeof(EFI_TCP4_FRAGMENT_DATA);
  PoolPtr<EFI_TCP4_TRANSMIT_DATA> Allocated;
  EFI_TCP4_TRANSMIT_DATA *TxData = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA *>(Local);
  if (Count > kLocalFragments) {
    Allocated.Reset(static_cast<EFI_TCP4_TRANSMIT_DATA *>(PoolAlloc(Size)));
    if (Allocated.Get() == nullptr) return EFI_OUT_OF_RESOURCES;
    TxData = Allocated.Get();
  }
  MemoryZero(TxData, Size);
  TxData->Push = TRUE;
  TxData->Urgent = FALSE;
  TxData->DataLength = Packet->TotalSize;
  TxData->FragmentCount = Count;
  // The cast relies on DATA_FRAGMENT having the same layout as TCP's fragment record, a length
  // followed by a pointer.
  EFI_STATUS Status = PacketToFragments(Packet, reinterpret_cast<DATA_FRAGMENT *>(TxData->FragmentTable), &Count);
  if (!EFI_ERROR(Status)) {
    Channel->Transmitted = FALSE;
    Channel->TransmitToken.Packet.TxData = TxData;
    Channel->TransmitToken.CompletionToken.Status = EFI_NOT_READY;
    Status = TcpTransmit(Channel, &Channel->TransmitToken);
    if (!EFI_ERROR(Status)) {
      while (!Channel->Transmitted) TcpPoll(Channel);
      Status = Channel->TransmitToken.CompletionToken.Status;
    }
  }
  // The channel outlives TxData, so the token must not keep a pointer to it, whether the send
  // worked or not.
  Channel->TransmitToken.Packet.TxData = nullptr;
  return Status;
}

// Fills every window of the packet from the stream, so the packet's size decides how many bytes
// are read. TCP may deliver less than asked: with a 48-byte window and 20 bytes received, the next
// round asks for 28 bytes at offset 20. A null Timeout waits without limit.
EFI_STATUS TcpChannelReceive(TCP_CHANNEL *Channel, PACKET_BUFFER *Packet, EFI_EVENT Timeout) {
  if (Channel == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  if (Channel->IpVersion != 4 && Channel->IpVersion != 6) return EFI_UNSUPPORTED;
  if (Channel->Tcp == nullptr || Channel->ReceiveData == nullptr) return EFI_DEVICE_ERROR;
  EFI_TCP4_RECEIVE_DATA *Rx = Channel->ReceiveData;

  for (UINT32 I = 0; I < Packet->WindowCount; I++) {
    BLOCK_WINDOW *W = &Packet->Windows[I];
    UINT32 Done = 0;
    while (Done < W->Size) {
      Rx->UrgentFlag = FALSE;
      // Asks for no more than the window still lacks, so bytes of whatever follows stay in the TCP
      // stream.
      Rx->DataLength = W->Size - Done;
      Rx->FragmentCount = 1;
      Rx->FragmentTable[0].FragmentLength = W->Size - Done;
      Rx->FragmentTable[0].FragmentBuffer = W->DataStart + Done;
      Channel->Received = FALSE;
      Channel->ReceiveToken.CompletionToken.Status = EFI_NOT_READY;
      EFI_STATUS Status = TcpReceive(Channel, &Channel->ReceiveToken);
      if (EFI_ERROR(Status)) return Status;
      while (!Channel->Received) {
        if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) {
          // Until the token is back, TCP may still write into the packet, which the caller is free
          // to release after this return.
          AbortToken(Channel, &Channel->ReceiveToken.CompletionToken, &Channel->Received);
          // Bytes that arrived while the cancel raced are lost with the stream, which the caller
          // resets after a time-out anyway.
          return EFI_TIMEOUT;
        }
        TcpPoll(Channel);
      }
      Status = Channel->ReceiveToken.CompletionToken.Status;
      if (EFI_ERROR(Status)) return Status;
      // TCP replaces DataLength with the number of bytes delivered. Zero would repeat the loop
      // without progress, and more than was asked would push Done past the window's end.
      if (Rx->DataLength == 0 || Rx->DataLength > W->Size - Done) return EFI_DEVICE_ERROR;
      Done += Rx->DataLength;
    }
  }
  return EFI_SUCCESS;
}

// Posts an aborting close and returns without waiting for it. ClosePosted stops a second close
// from being submitted on the same token while the first is pending; ResetTcpChannel does the
// waiting.
VOID AbortTcpChannel(TCP_CHANNEL *Channel) {
  if (Channel == nullptr || Channel->Tcp == nullptr || Channel->ClosePosted) return;
  Channel->Closed = FALSE;
  Channel->CloseToken.AbortOnClose = TRUE;
  // Set only when TCP took the token, so ResetTcpChannel never waits for a completion that cannot
  // come.
  if (!EFI_ERROR(TcpClose(Channel, &Channel->CloseToken))) Channel->ClosePosted = TRUE;
}

// Drops the connection and waits until the close has completed. If AbortTcpChannel was called
// earlier, the call here does nothing and the loop finishes that earlier close. The child and its
// events remain; CloseTcpChannel releases those.
VOID ResetTcpChannel(TCP_CHANNEL *Channel) {
  if (Channel == nullptr || Channel->Tcp == nullptr) return;
  AbortTcpChannel(Channel);
  if (!Channel->ClosePosted) return;
  while (!Channel->Closed) TcpPoll(Channel);
  // Lets a later connection on this channel be closed again.
  Channel->ClosePosted = FALSE;
}

// Releases whatever the channel holds. Each part is tested for null and cleared afterwards, so
// this serves both a channel that failed halfway through opening and one that is already closed.
VOID CloseTcpChannel(TCP_CHANNEL *Channel) {
  if (Channel == nullptr) return;
  CloseTokenEvents(Channel);
  PoolRelease(Channel->ReceiveData);
  Channel->ReceiveData = nullptr;
  if (Channel->Tcp != nullptr) {
    // The reset calls through the protocol pointer, so it has to come before the protocol is
    // closed.
    TcpReset(Channel);
    gBS->CloseProtocol(Channel->TcpChild, TcpProtocolOf(Channel->IpVersion), Channel->Image, Channel->Controller);
    Channel->Tcp = nullptr;
  }
  if (Channel->TcpChild != nullptr) {
    // The child goes last, since the protocol closed above is installed on its handle.
    DestroyBindingChild(Channel->Controller, Channel->Image, TcpServiceBindingOf(Channel->IpVersion),
                        Channel->TcpChild);
    Channel->TcpChild = nullptr;
  }
}

// ---- Packet helpers -----------------------------------------------------------------------------------

UINT8 *PacketClaimTail(PACKET_BUFFER *Packet, UINT32 Length) { return PacketClaimSpace(Packet, Length, FALSE); }

// Copies up to Length bytes from Offset, across window borders, and returns how many there were.
// With 100 bytes in the packet, Offset 90 and Length 20 give 10.
UINT32 PacketCopyAt(PACKET_BUFFER *Packet, UINT32 Offset, UINT32 Length, UINT8 *Destination) {
  if (Length == 0 || Offset >= Packet->TotalSize) return 0;
  // Subtracting the offset from the size cannot wrap, because Offset is below TotalSize; Offset +
  // Length could.
  UINT32 Count = Length < Packet->TotalSize - Offset ? Length : Packet->TotalSize - Offset;
  UINT32 Copied = 0;
  UINT32 Skip = Offset;
  for (UINT32 I = 0; I < Packet->WindowCount && Copied < Count; I++) {
    BLOCK_WINDOW *W = &Packet->Windows[I];
    // Passes over windows that lie before the offset. With windows of 48 and 100 bytes and Offset
    // 60, the first leaves Skip at 12, and copying starts at byte 12 of the second.
    if (Skip >= W->Size) {
      Skip -= W->Size;
      continue;
    }
    UINT32 Take = W->Size - Skip;
    if (Take > Count - Copied) Take = Count - Copied;
    MemoryCopy(Destination + Copied, W->DataStart + Skip, Take);
    Copied += Take;
    Skip = 0;
  }
  return Copied;
}

// Gathers the first Length bytes of the queue over packet borders and leaves the packets queued. A
// result below Length means that the queue held fewer bytes.
UINT32 QueueCopyFront(PACKET_QUEUE *Queue, UINT32 Length, UINT8 *Destination) {
  UINT32 Copied = 0;
  for (LIST_LINK *L = ListFirst(&Queue->BufferList); !ListIsHead(&Queue->BufferList, L) && Copied < Length;
       L = ListNext(L)) {
    auto *P = BASE_CR(L, PACKET_BUFFER, Link);
    Copied += PacketCopyFront(P, Length - Copied, Destination + Copied);
  }
  return Copied;
}

// The data stays the caller's and the pad is static, so there is nothing to free along with the
// packet.
static VOID IgnoreWrappedFree(VOID *) {}

// Describes the data and the zeros that bring it to a multiple of four as one packet: Length 5
// gets three pad bytes, Length 8 none. Length 0 gives nullptr because there is nothing to send.
PACKET_BUFFER *AttachPaddedSegment(UINT8 *Data, UINT32 Length) {
  DATA_FRAGMENT Fragments[2];
  UINT32 Count = 0;
  if (Length > 0) Fragments[Count++] = {Length, Data};
  if (Length % 4 != 0) Fragments[Count++] = {4 - Length % 4, const_cast<UINT8 *>(gZeroPad)};
  if (Count == 0) return nullptr;
  return PacketFromFragments(Fragments, Count, 0, 0, IgnoreWrappedFree, nullptr);
}

// Each packet is unlinked before it is freed, since the link lies inside the packet. The list head
// stays valid and empty.
VOID FreePacketList(LIST_LINK *List) {
  while (!ListIsEmpty(List)) {
    LIST_LINK *L = RemoveFirstNode(List);
    PacketFree(BASE_CR(L, PACKET_BUFFER, Link));
  }
}

// Takes VOID * so that PacketJoinList can pass it as a free callback. It releases the head too, so
// List must come from the pool.
VOID ReleasePduList(VOID *List) {
  FreePacketList(static_cast<LIST_LINK *>(List));
  PoolRelease(List);
}

// The caller owns the returned node; nullptr means that the list was empty.
LIST_LINK *RemoveFirstNode(LIST_LINK *List) {
  if (ListIsEmpty(List)) return nullptr;
  LIST_LINK *First = ListFirst(List);
  ListUnlink(First);
  return First;
}

// Makes one packet out of the windows of all packets in the list. List goes along as the argument
// of ReleasePduList, so it must be a pool allocation. When there are no bytes, or no memory for
// the fragment table, nullptr is returned before the list has been handed over.
PACKET_BUFFER *PacketJoinList(LIST_LINK *List) {
  UINT32 Count = 0;
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L); L = ListNext(L)) {
    auto *P = BASE_CR(L, PACKET_BUFFER, Link);
    for (UINT32 I = 0; I < P->WindowCount; I++) {
      if (P->Windows[I].Size > 0) Count++;
    }
  }
  if (Count == 0) return nullptr;
  auto *Fragments = static_cast<DATA_FRAGMENT *>(PoolAlloc(Count * sizeof(DATA_FRAGMENT)));
  if (Fragments == nullptr) return nullptr;
  UINT32 N = 0;
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L); L = ListNext(L)) {
    auto *P = BASE_CR(L, PACKET_BUFFER, Link);
    for (UINT32 I = 0; I < P->WindowCount; I++) {
      // Uses the same test as the counting pass above, so N ends at Count and stays inside the
      // table.
      if (P->Windows[I].Size > 0) Fragments[N++] = {P->Windows[I].Size, P->Windows[I].DataStart};
    }
  }
  PACKET_BUFFER *Joined = PacketFromFragments(Fragments, Count, 0, 0, ReleasePduList, List);
  PoolRelease(Fragments);
  return Joined;
}
