// ping: ICMP echo requests through an IPv4 instance, one a second, with round-trip times counted on a
// 1 ms timer. The IPv6 form (-_ip6) needs an IPv6 stack, which this platform does not offer: it finds
// no interface.
#include "Network1Internal.h"

#include "library/iptext/IpText.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/Protocol/ServiceBinding.h"

namespace {

using namespace network1;

// Sends ICMP echo requests and matches the replies to them. RunPing checks the arguments and fills
// a PING_SESSION, RunSession picks a NIC, opens an IPv4 child and polls until Status changes, and
// Teardown undoes whatever was set up. The work in between happens in callbacks: PingTimerTick
// sends and expires requests once a second, OnEchoReply takes replies, and CountRttTick advances
// the clock that both read. Code that edits the Pending list during the run does so at
// TPL_CALLBACK, which keeps the callbacks from interrupting one another.
#define PING_SESSION_SIGNATURE SIGNATURE_32('P', 'i', 'n', 'g')
constexpr UINT32 kTimeoutMs = 5000;
constexpr UINT32 kDefaultSendLimit = 10;
constexpr UINT32 kDefaultPayload = 16;
constexpr UINT32 kMaxSendLimit = 10000;
// The size counts the whole ICMP message, header included. Its first 12 bytes hold the 8-byte
// header and the 4-byte send tick, so 16 has room for both.
constexpr UINT32 kMinPayload = 16;
constexpr UINT32 kMaxPayload = 32768;

// The IPv6 service binding, looked up only to learn that there is none here.
constexpr EFI_GUID kIp6ServiceBindingGuid = {
    0xEC835DD3, 0xFE0F, 0x617B, {0xA6, 0x21, 0xB3, 0x50, 0xC3, 0xE1, 0x33, 0x88}};

const ARG_OPTION kPingOptions[] = {{u"-l", ArgKindValue},  {u"-n", ArgKindValue},   {u"-s", ArgKindValue},
                                   {u"-_s", ArgKindValue}, {u"-_ip6", ArgKindFlag}, {nullptr, ArgKindEnd}};

// A request that awaits its reply. Token points to TxData, which points to Message, so the three
// are kept together and freed together by FreeEchoRequest.
struct ECHO_REQUEST_RECORD {
  LIST_LINK Link;
  UINT16 Sequence;
  UINT32 SentTick;
  EFI_IP4_COMPLETION_TOKEN Token;
  EFI_IP4_TRANSMIT_DATA TxData;  // one fragment: the message
  UINT8 *Message;
};

// Pool memory that serves as the context of the send and receive callbacks. Status is
// EFI_NOT_READY while the run goes on, and another value ends the loop in RunSession.
// ReceivedCount counts finished requests, timeouts included, so the real replies are ReceivedCount
// - TimedOutCount.
struct PING_SESSION {
  UINT32 Signature;
  EFI_HANDLE NicHandle;
  EFI_HANDLE IpChild;
  EFI_EVENT SendTimer;
  UINT32 TickPeriod;
  // Advanced by CountRttTick at TPL_NOTIFY while other code reads it, hence volatile.
  volatile UINT32 TickCount;
  EFI_EVENT RttTimer;
  EFI_STATUS Status;
  LIST_LINK Pending;
  UINT16 ReceivedCount;
  UINT16 SentCount;
  UINT64 RttSum, RttMin, RttMax;
  UINT32 SendLimit;
  UINT32 PayloadSize;
  UINT32 IpVersion;
  EFI_IP4_PROTOCOL *IpProtocol;
  EFI_IPv4_ADDRESS Source;
  EFI_IPv4_ADDRESS Destination;
  EFI_IP4_COMPLETION_TOKEN ReceiveToken;
  UINT16 TimedOutCount;
  const CHAR16 *TargetText;
};

BOOLEAN IsLinkLocal(const EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] == 169 && A.Addr[1] == 254 && A.Addr[2] >= 1 && A.Addr[2] <= 254;
}
BOOLEAN IsZero(const EFI_IPv4_ADDRESS &A) { return (A.Addr[0] | A.Addr[1] | A.Addr[2] | A.Addr[3]) == 0; }

// The ones' complement sum of the Internet checksum, with the first byte of a pair as the low half
// and an odd last byte padded with zero. Carries are folded back in: 0x10001 becomes 0x0002. At
// most 16384 words of 0xFFFF are added for the largest message, which fits in 32 bits.
UINT16 SumIcmpWords(const UINT8 *Bytes, UINT32 Length) {
  UINT32 Sum = 0;
  for (UINT32 Index = 0; Index + 1 < Length; Index += 2) Sum += (UINT32)Bytes[Index] | (UINT32)Bytes[Index + 1] << 8;
  if (Length & 1) Sum += Bytes[Length - 1];
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)Sum;
}

// Runs at TPL_NOTIFY, so ticks are still counted while code at TPL_CALLBACK is busy.
VOID CountRttTick(EFI_EVENT Event, VOID *Context) {
  auto *Counter = static_cast<volatile UINT32 *>(Context);
  *Counter = *Counter + 1;
}
// An EVT_NOTIFY_SIGNAL event needs a notify function, but completion of a send is read from
// Token.Status instead.
VOID IgnoreEchoTokenEvent(EFI_EVENT Event, VOID *Context) {}

VOID FreeEchoRequest(ECHO_REQUEST_RECORD *Request) {
  if (Request->Token.Event != nullptr) gBS->CloseEvent(Request->Token.Event);
  PoolRelease(Request->Message);
  PoolRelease(Request);
}

// Must run at TPL_CALLBACK, because it edits Pending. On failure the request is freed and
// SentCount stays as it was, so the next attempt uses the same sequence number.
EFI_STATUS TransmitEchoRequest(PING_SESSION *Ping) {
  auto *Request = static_cast<ECHO_REQUEST_RECORD *>(PoolAllocZeroed(sizeof(ECHO_REQUEST_RECORD)));
  if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
  Request->Message = static_cast<UINT8 *>(PoolAllocZeroed(Ping->PayloadSize));
  if (Request->Message == nullptr || EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEchoTokenEvent,
                                                                nullptr, &Request->Token.Event))) {
    FreeEchoRequest(Request);
    return EFI_OUT_OF_RESOURCES;
  }
  Request->Sequence = (UINT16)(Ping->SentCount + 1);
  Request->SentTick = Ping->TickCount;
  UINT8 *Message = Request->Message;
  // Type 8 is an echo request; the zeroed buffer supplies the code and a checksum field of 0.
  Message[0] = 8;
  // Identifier 0; the sequence and the tick in the byte order the reply brings back unchanged.
  MemoryCopy(Message + 6, &Request->Sequence, sizeof(UINT16));
  MemoryCopy(Message + 8, &Request->SentTick, sizeof(UINT32));
  // Summed while the checksum field is still 0. For 16 bytes with sequence 1 and tick 0 the words
  // are 0x0008 and 0x0001, the sum is 0x0009 and the checksum 0xFFF6.
  UINT16 Checksum = (UINT16)~SumIcmpWords(Message, Ping->PayloadSize);
  MemoryCopy(Message + 2, &Checksum, sizeof(Checksum));
  Request->TxData.DestinationAddress = Ping->Destination;
  Request->TxData.TotalDataLength = Ping->PayloadSize;
  Request->TxData.FragmentCount = 1;
  Request->TxData.FragmentTable[0].FragmentLength = Ping->PayloadSize;
  Request->TxData.FragmentTable[0].FragmentBuffer = Message;
  // An error value marks the send as unfinished; PingTimerTick uses it to decide whether a cancel
  // is needed.
  Request->Token.Status = EFI_ABORTED;
  Request->Token.Packet.TxData = &Request->TxData;
  // Queued before Transmit, so that the request can be found as soon as its reply arrives.
  ListAddTail(&Ping->Pending, &Request->Link);
  EFI_STATUS Status = Ping->IpProtocol->Transmit(Ping->IpProtocol, &Request->Token);
  if (EFI_ERROR(Status)) {
    ListUnlink(&Request->Link);
    FreeEchoRequest(Request);
    return Status;
  }
  Ping->SentCount++;
  return EFI_SUCCESS;
}

// Does one second's work: sends the next request if any remain, drops those that waited too long,
// and ends the run when nothing is left to wait for.
VOID PingTimerTick(EFI_EVENT Event, VOID *Context) {
  auto *Ping = static_cast<PING_SESSION *>(Context);
  if (Ping->Signature != PING_SESSION_SIGNATURE) {
    Ping->Status = EFI_NOT_FOUND;
    return;
  }
  // A failure while SentCount is 0 stays silent: RunSession has let EFI_NOT_READY pass, and this
  // tick is the retry.
  if (Ping->SentCount < Ping->SendLimit && EFI_ERROR(TransmitEchoRequest(Ping)) && Ping->SentCount != 0) {
    Say(STR_PING_SEND_FAILED, (UINT32)Ping->SentCount + 1);
  }
  LIST_LINK *Link = ListFirst(&Ping->Pending);
  while (!ListIsHead(&Ping->Pending, Link)) {
    auto *Request = BASE_CR(Link, ECHO_REQUEST_RECORD, Link);
    // The next link is fetched first because the request may be freed below.
    Link = ListNext(Link);
    UINT32 Now = Ping->TickCount;
    // Expires strictly after 5000 ms: with a period of 1 and a send at tick 1000, tick 6000 is
    // still in time and 6001 is not. The product is taken in 64 bits so that it cannot overflow.
    if (Now < Request->SentTick || (UINT64)(Now - Request->SentTick) * Ping->TickPeriod <= kTimeoutMs) continue;
    // A send that has completed left its token with a success status and has nothing to cancel.
    if (EFI_ERROR(Request->Token.Status)) Ping->IpProtocol->Cancel(Ping->IpProtocol, &Request->Token);
    Say(STR_PING_TIMEOUT, (UINT32)Request->Sequence);
    ListUnlink(&Request->Link);
    FreeEchoRequest(Request);
    // A timeout also counts as finished, so that OnEchoReply can tell when the whole series is
    // done.
    Ping->ReceivedCount++;
    Ping->TimedOutCount++;
  }
  // Covers the run whose last open request timed out, when no further reply would come to end it.
  if (ListIsEmpty(&Ping->Pending) && Ping->SentCount == Ping->SendLimit) Ping->Status = EFI_TIMEOUT;
}

// Handles one received packet and posts the next receive. Packets that do not match a pending
// request are dropped without a message, but their buffer still goes back to the driver.
VOID OnEchoReply(EFI_EVENT Event, VOID *Context) {
  auto *Ping = static_cast<PING_SESSION *>(Context);
  if (Ping->Signature != PING_SESSION_SIGNATURE || Ping->Status == EFI_ABORTED) return;
  EFI_IP4_RECEIVE_DATA *Rx = Ping->ReceiveToken.Packet.RxData;
  if (Rx == nullptr) return;
  // Replies to a multicast ping come from the members' own addresses, so the source cannot be
  // compared with the target.
  BOOLEAN Multicast = Ping->Destination.Addr[0] >= 224 && Ping->Destination.Addr[0] <= 239;
  UINT8 Head[12] = {};
  UINT32 Copied = 0;
  // The header may be spread over several fragments, so the first 12 bytes are gathered piece by
  // piece: fragments of 8 and 20 bytes give 8 and then 4.
  for (UINT32 Index = 0; Index < Rx->FragmentCount && Copied < sizeof(Head); ++Index) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[Index];
    UINT32 Take = Fragment.FragmentLength < sizeof(Head) - Copied ? Fragment.FragmentLength : sizeof(Head) - Copied;
    MemoryCopy(Head + Copied, Fragment.FragmentBuffer, Take);
    Copied += Take;
  }
  BOOLEAN FromTarget =
      Multicast || (Rx->Header != nullptr && MemoryCompare(&Rx->Header->SourceAddress, &Ping->Destination, 4) == 0);
  // Type 0 with code 0 is an echo reply. A shorter packet, or one of another size than was sent,
  // is ignored.
  if (FromTarget && Copied >= sizeof(Head) && Head[0] == 0 && Head[1] == 0 && Rx->DataLength == Ping->PayloadSize) {
    UINT16 Sequence;
    UINT32 SentTick;
    MemoryCopy(&Sequence, Head + 6, sizeof(Sequence));
    MemoryCopy(&SentTick, Head + 8, sizeof(SentTick));
    LIST_LINK *Link;
    for (Link = ListFirst(&Ping->Pending); !ListIsHead(&Ping->Pending, Link); Link = ListNext(Link)) {
      auto *Request = BASE_CR(Link, ECHO_REQUEST_RECORD, Link);
      // Both sequence and tick have to match. A second reply to the same request finds nothing, as
      // the first one removed it from the list.
      if (Request->Sequence != Sequence || Request->SentTick != SentTick) continue;
      Ping->ReceivedCount++;
      ListUnlink(&Request->Link);
      FreeEchoRequest(Request);
      UINT32 Now = Ping->TickCount;
      UINT64 Rtt = Now < SentTick ? 0 : (UINT64)(Now - SentTick) * Ping->TickPeriod;
      Ping->RttSum += Rtt;
      if (Rtt < Ping->RttMin) Ping->RttMin = Rtt;
      if (Rtt > Ping->RttMax) Ping->RttMax = Rtt;
      // The clock moves in steps of TickPeriod, so the time is given as a range from Rtt to one
      // period more.
      Say(STR_PING_REPLY, Rx->DataLength, Ping->TargetText, (UINT32)Sequence, (UINT32)0, (UINT32)Rtt,
          (UINT32)(Rtt + Ping->TickPeriod));
      break;
    }
  }
  // Hands the buffer back to the IP driver, so Rx must not be read after this.
  gBS->SignalEvent(Rx->RecycleSignal);
  Ping->ReceiveToken.Packet.RxData = nullptr;
  // A receive token serves for one packet, so it is posted again until every request has been
  // answered or has timed out.
  if (Ping->ReceivedCount < Ping->SendLimit) {
    Ping->ReceiveToken.Status = EFI_ABORTED;
    EFI_STATUS Status = Ping->IpProtocol->Receive(Ping->IpProtocol, &Ping->ReceiveToken);
    if (EFI_ERROR(Status)) {
      Say(STR_PING_RECEIVE, Status);
      Ping->Status = EFI_ABORTED;
    }
  } else {
    Ping->Status = EFI_SUCCESS;
  }
}

// Picks the NIC: with a source, the one whose station address it is; without, the first with media and
// an address that is neither 0.0.0.0 nor link-local. FALSE (message printed) when none fits.
BOOLEAN ChooseInterface(PING_SESSION *Ping) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  const EFI_GUID *Binding = Ping->IpVersion == 2 ? &kIp6ServiceBindingGuid : &gEfiIp4ServiceBindingProtocolGuid;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(Binding), nullptr, &Count, &Handles))) {
    Count = 0;
    Handles = nullptr;
  }
  BOOLEAN Unspecified = IsZero(Ping->Source);
  // Every NIC has the same link-local range, so the target does not tell which one to use and the
  // user has to name a source.
  if (Ping->IpVersion == 1 && Unspecified && IsLinkLocal(Ping->Destination)) {
    if (Handles != nullptr) gBS->FreePool(Handles);
    Say(STR_PING_REQUIRE_SOURCE);
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  BOOLEAN Failed = FALSE;
  // For IPv6 the loop body does not run, and the search ends in the "no interface" message.
  for (UINTN Index = 0; Index < Count && !Found && !Failed && Ping->IpVersion == 1; ++Index) {
    if (Unspecified) {
      // Media is checked just for the automatic choice; a NIC named by its source address is taken
      // without it.
      EFI_STATUS Media = EFI_SUCCESS;
      if (EFI_ERROR(QueryLinkMediaState(Handles[Index], &Media)) || Media != EFI_SUCCESS) continue;
    }
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                                      reinterpret_cast<VOID **>(&Config)))) {
      continue;
    }
    UINTN Size = 0;
    EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
    // A NIC whose IPv4 configuration has not been started is passed over, while other errors end
    // the search.
    if (Status == EFI_NOT_STARTED) continue;
    if (Status != EFI_BUFFER_TOO_SMALL) {
      Say(STR_PING_GETDATA, Status);
      Failed = TRUE;
      break;
    }
    auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(PoolAllocZeroed(Size));
    if (Info == nullptr) {
      Failed = TRUE;
      break;
    }
    Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
    if (EFI_ERROR(Status)) {
      Say(STR_PING_GETDATA, Status);
      Failed = TRUE;
    } else if (Unspecified) {
      Found = !IsZero(Info->StationAddress) && !IsLinkLocal(Info->StationAddress);
    } else {
      Found = MemoryCompare(&Info->StationAddress, &Ping->Source, 4) == 0;
    }
    if (Found) Ping->NicHandle = Handles[Index];
    PoolRelease(Info);
  }
  if (Handles != nullptr) gBS->FreePool(Handles);
  if (!Found && !Failed) Say(STR_PING_NO_INTERFACE, u"ping");
  return Found;
}

// Null when the handle has no IPv4 service binding, which both callers check.
EFI_SERVICE_BINDING_PROTOCOL *BindingOf(EFI_HANDLE Nic) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(&gEfiIp4ServiceBindingProtocolGuid), reinterpret_cast<VOID **>(&Sb));
  return Sb;
}

// Creates and configures the IPv4 child. On failure it leaves what it has made in the session, and
// Teardown removes it.
BOOLEAN OpenInstance(PING_SESSION *Ping) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = BindingOf(Ping->NicHandle);
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Ping->IpChild))) return FALSE;
  if (EFI_ERROR(gBS->OpenProtocol(Ping->IpChild, const_cast<EFI_GUID *>(&gEfiIp4ProtocolGuid),
                                  reinterpret_cast<VOID **>(&Ping->IpProtocol), gImageHandle, Ping->IpChild,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return FALSE;
  }
  EFI_IP4_CONFIG_DATA Config = {};
  // IP protocol 1 is ICMP, so the child receives that traffic.
  Config.DefaultProtocol = 1;
  Config.AcceptIcmpErrors = TRUE;
  // The child uses the address the NIC already has. A source given by the user has done its work
  // in ChooseInterface, where it selected the NIC.
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 128;
  EFI_STATUS Status = Ping->IpProtocol->Configure(Ping->IpProtocol, &Config);
  if (EFI_ERROR(Status)) {
    Say(STR_PING_CONFIG, Status);
    return FALSE;
  }
  return TRUE;
}

// Milliseconds per tick of a 1 ms timer as this platform runs it, measured against Stall.
UINT32 MeasureTickPeriod() {
  volatile UINT32 Ticks = 0;
  EFI_EVENT Probe = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountRttTick, const_cast<UINT32 *>(&Ticks),
                                 &Probe))) {
    return 0;
  }
  // The period is in units of 100 ns, so 10000 is 1 ms.
  gBS->SetTimer(Probe, TimerPeriodic, 10000);
  // Holds off callbacks at TPL_CALLBACK, which would stretch the measurement, while the probe at
  // TPL_NOTIFY still ticks.
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  UINT32 Stalls = 0;
  // Ends after 10 ticks, or after about 10 s if the timer hardly runs or does not run at all.
  while (Ticks < 10 && Stalls < 10000) {
    gBS->Stall(1000);
    ++Stalls;
  }
  gBS->RestoreTPL(Saved);
  gBS->SetTimer(Probe, TimerCancel, 0);
  gBS->CloseEvent(Probe);
  if (Ticks == 0) return 0;
  // Rounded, and never 0: a timer that runs a little fast must not fail the run.
  UINT32 Period = (Stalls + Ticks / 2) / Ticks;
  // 156 stalls for 10 ticks give (156 + 5) / 10 = 16; 4 stalls for 10 ticks give 0, which becomes
  // 1.
  return Period == 0 ? 1 : Period;
}

// Takes down a session from any stage, as fields not yet set are null, and frees it. The send
// timer goes first, so that no tick adds requests to the list being emptied, and the child goes
// last, since the cancels need its protocol.
VOID Teardown(PING_SESSION *Ping) {
  if (Ping->SendTimer != nullptr) {
    gBS->SetTimer(Ping->SendTimer, TimerCancel, 0);
    gBS->CloseEvent(Ping->SendTimer);
  }
  while (!ListIsEmpty(&Ping->Pending)) {
    auto *Request = BASE_CR(ListFirst(&Ping->Pending), ECHO_REQUEST_RECORD, Link);
    ListUnlink(&Request->Link);
    if (Ping->IpProtocol != nullptr) Ping->IpProtocol->Cancel(Ping->IpProtocol, &Request->Token);
    FreeEchoRequest(Request);
  }
  if (Ping->RttTimer != nullptr) {
    gBS->SetTimer(Ping->RttTimer, TimerCancel, 0);
    gBS->CloseEvent(Ping->RttTimer);
  }
  if (Ping->ReceiveToken.Event != nullptr) {
    if (Ping->IpProtocol != nullptr) Ping->IpProtocol->Cancel(Ping->IpProtocol, &Ping->ReceiveToken);
    gBS->CloseEvent(Ping->ReceiveToken.Event);
  }
  // The protocol was opened on the child, so it is closed before the child is destroyed.
  if (Ping->IpChild != nullptr) {
    if (Ping->IpProtocol != nullptr) {
      gBS->CloseProtocol(Ping->IpChild, const_cast<EFI_GUID *>(&gEfiIp4ProtocolGuid), gImageHandle, Ping->IpChild);
    }
    EFI_SERVICE_BINDING_PROTOCOL *Sb = BindingOf(Ping->NicHandle);
    if (Sb != nullptr) Sb->DestroyChild(Sb, Ping->IpChild);
  }
  Ping->Signature = 0;
  PoolRelease(Ping);
}

// Steps from the choice of interface to the end of the run; FALSE when the run failed.
BOOLEAN RunSession(PING_SESSION *Ping) {
  if (!ChooseInterface(Ping) || !OpenInstance(Ping)) return FALSE;
  Say(STR_PING_START, Ping->TargetText, Ping->PayloadSize);
  Ping->ReceiveToken.Status = EFI_NOT_READY;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEchoReply, Ping, &Ping->ReceiveToken.Event))) {
    return FALSE;
  }
  // Posted before the first request is sent, so that a fast reply finds a receive waiting.
  EFI_STATUS Status = Ping->IpProtocol->Receive(Ping->IpProtocol, &Ping->ReceiveToken);
  if (EFI_ERROR(Status)) {
    Say(STR_PING_RECEIVE, Status);
    return FALSE;
  }
  // Created here but not armed until the first request has gone out.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingTimerTick, Ping, &Ping->SendTimer))) {
    return FALSE;
  }
  // A result of 0 means that the timer never ticked; round-trip times and timeouts could not be
  // counted, so the run fails.
  Ping->TickPeriod = MeasureTickPeriod();
  if (Ping->TickPeriod == 0) return FALSE;
  Ping->TickCount = 0;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountRttTick,
                                 const_cast<UINT32 *>(&Ping->TickCount), &Ping->RttTimer)) ||
      EFI_ERROR(gBS->SetTimer(Ping->RttTimer, TimerPeriodic, 10000))) {
    return FALSE;
  }
  // Keeps the receive callback away from Pending until the request is either queued and sent or
  // removed again.
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  Status = TransmitEchoRequest(Ping);
  gBS->RestoreTPL(Saved);
  if (Status == EFI_NOT_FOUND) {
    Say(STR_PING_NO_SOURCES, Ping->TargetText);
    return FALSE;
  }
  if (Status == EFI_NO_MAPPING) {
    CHAR16 SourceText[16];
    const UINT8 *A = Ping->Source.Addr;
    FormatWideToBuffer(SourceText, sizeof(SourceText), u"%d.%d.%d.%d", (UINT32)A[0], (UINT32)A[1], (UINT32)A[2],
                       (UINT32)A[3]);
    Say(STR_PING_NO_ROUTE, Ping->TargetText, static_cast<const CHAR16 *>(SourceText));
    return FALSE;
  }
  // EFI_NOT_READY does not end the run: SentCount is still 0 and PingTimerTick tries again a
  // second later.
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
    Say(STR_PING_NETWORK_ERROR, u"ping", Status);
    return FALSE;
  }
  // 10000000 units of 100 ns make one second between requests.
  if (EFI_ERROR(gBS->SetTimer(Ping->SendTimer, TimerPeriodic, 10000000))) return FALSE;
  while (Ping->Status == EFI_NOT_READY) {
    // Polling lets the network stack move packets without waiting for its own timer.
    Ping->IpProtocol->Poll(Ping->IpProtocol);
    if (IsBreakRequested()) {
      // Also makes OnEchoReply ignore packets from here on. The statistics below are still
      // printed.
      Ping->Status = EFI_ABORTED;
      break;
    }
    // A short wait, so that a platform whose clock moves only in waits runs its timers too.
    gBS->Stall(50);
  }
  gBS->SetTimer(Ping->SendTimer, TimerCancel, 0);
  // Nothing may have been sent before a break, and SentCount is the divisor below.
  if (Ping->SentCount > 0) {
    UINT32 Received = (UINT32)Ping->ReceivedCount - Ping->TimedOutCount;
    // Integer division rounds the loss up: 2 replies to 3 requests give 100 - 66 = 34.
    UINT32 Loss = 100 - 100 * Received / Ping->SentCount;
    Say(STR_PING_STATS, (UINT32)Ping->SentCount, Received, Loss, (UINT32)Ping->RttSum);
    // Without a reply RttMin still holds its starting value and the average would divide by 0.
    if (Received > 0) {
      UINT32 Period = Ping->TickPeriod;
      UINT32 Average = (UINT32)(Ping->RttSum / Received);
      Say(STR_PING_RTT, (UINT32)Ping->RttMin, (UINT32)Ping->RttMin + Period, (UINT32)Ping->RttMax,
          (UINT32)Ping->RttMax + Period, Average, Average + Period);
    }
  }
  return TRUE;
}

COMMAND_STATUS InvalidArgument(const CHAR16 *Argument) {
  return Fail(SHELL_INVALID_PARAMETER, STR_NET1_INVALID_ARG, u"ping", Argument);
}

COMMAND_STATUS RunPing(ARG_PACKAGE *Package) {
  UINT32 IpVersion = HasArgFlag(Package, u"-_ip6") ? 2 : 1;
  UINT32 SendLimit = kDefaultSendLimit, PayloadSize = kDefaultPayload;
  if (const CHAR16 *Text = GetArgValue(Package, u"-n"); Text != nullptr) {
    UINT64 Value = TextToUintn(Text);
    if (Value < 1 || Value > kMaxSendLimit) return InvalidArgument(Text);
    SendLimit = (UINT32)Value;
  }
  if (const CHAR16 *Text = GetArgValue(Package, u"-l"); Text != nullptr) {
    UINT64 Value = TextToUintn(Text);
    if (Value < kMinPayload || Value > kMaxPayload) return InvalidArgument(Text);
    PayloadSize = (UINT32)Value;
  }
  EFI_IPv4_ADDRESS Source = {};
  const CHAR16 *SourceText = GetArgValue(Package, u"-s");
  if (SourceText == nullptr) SourceText = GetArgValue(Package, u"-_s");
  if (SourceText != nullptr) {
    // The IPv6 addresses are parsed for the syntax check alone; the session has no field for them.
    EFI_IPv6_ADDRESS Source6;
    EFI_STATUS Status =
        IpVersion == 1 ? ParseIpv4TextWhole(SourceText, &Source) : ParseIpv6TextWhole(SourceText, &Source6);
    if (EFI_ERROR(Status)) return InvalidArgument(SourceText);
  }
  UINTN Positional = CountPositionalArgs(Package);
  // The command's name is the first positional argument and the target the second, so exactly two
  // are expected.
  if (Positional < 2) return Fail(SHELL_INVALID_PARAMETER, STR_NET1_TOO_FEW_ARGS, u"ping");
  if (Positional > 2) return Fail(SHELL_INVALID_PARAMETER, STR_NET1_TOO_MANY_ARGS, u"ping");
  const CHAR16 *Target = GetPositionalArg(Package, 1);
  EFI_IPv4_ADDRESS Destination = {};
  EFI_IPv6_ADDRESS Destination6;
  EFI_STATUS Status =
      IpVersion == 1 ? ParseIpv4TextWhole(Target, &Destination) : ParseIpv6TextWhole(Target, &Destination6);
  if (EFI_ERROR(Status)) return InvalidArgument(Target);

  auto *Ping = static_cast<PING_SESSION *>(PoolAllocZeroed(sizeof(PING_SESSION)));
  if (Ping == nullptr) return SHELL_OUT_OF_RESOURCES;
  Ping->Signature = PING_SESSION_SIGNATURE;
  Ping->SendLimit = SendLimit;
  Ping->PayloadSize = PayloadSize;
  Ping->IpVersion = IpVersion;
  // The largest value, so that the first reply becomes the minimum.
  Ping->RttMin = ~0ULL;
  Ping->Status = EFI_NOT_READY;
  Ping->Source = Source;
  Ping->Destination = Destination;
  // Points into the argument package, which therefore has to outlive the session.
  Ping->TargetText = Target;
  ListInit(&Ping->Pending);
  BOOLEAN Completed = RunSession(Ping);
  // Frees Ping whether the run succeeded or not, so it must not be used after this.
  Teardown(Ping);
  // Lost replies and a user break still count as a completed run; failures in set-up or in the
  // first send give SHELL_ACCESS_DENIED.
  return Completed ? SHELL_SUCCESS : SHELL_ACCESS_DENIED;
}

}  // namespace

COMMAND_STATUS RunPingCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kPingOptions, FALSE, u"ping", gShellNetwork1HiiHandle, STR_NET1_INVALID_ARG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunPing(Package);
  FreeArgPackage(Package);
  return Result;
}
