// The platform's DHCPv4 client (RFC 2131, options of RFC 2132): a service binding on each NIC and
// children that speak DHCP over a managed-network child of their own, as raw IPv4/UDP frames, since
// nothing is addressed yet. Start runs DISCOVER, OFFER, REQUEST, ACK with retries on the platform clock;
// RenewRebind asks the server again; Release gives the address back. Build and TransmitReceive are not
// offered (nothing in the system uses them). The caller's callback sees each step: it may replace the
// packets about to be sent, refuse offers (EFI_NOT_READY keeps an offer for the end of the try, any other
// error drops it), decline an acknowledgement, or abort with EFI_ABORTED.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "uefi/Protocol/Dhcp4.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace host::network {
namespace {

// Keeps one Dhcp4Service per NIC in Services(), each owning the children its callers created. A
// child's Start opens its link and hands over to Run, which sends the first message; from then on
// two notifications drive the exchange: OnReceived passes frames to HandleReply, and OnTimer
// repeats or gives up once Deadline has passed. Both act on the child's State, and an exchange
// ends through Finish, which records Result and signals the caller's event. Configure must come
// before Start, and a renewal needs the bound state that an acknowledgement brings. Unlinking,
// uninstalling and freeing happen in that service's DestroyChild or at shutdown.
constexpr UINT16 kServerPort = 67, kClientPort = 68;
constexpr UINT32 kMagic = 0x63825363;
constexpr UINT8 kDiscover = 1, kOffer = 2, kRequest = 3, kDecline = 4, kAck = 5, kNak = 6, kRelease = 7;
constexpr size_t kFixedLength = sizeof(EFI_DHCP4_HEADER) + 4;  // header and magic cookie

EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

struct Dhcp4Child;

// One transmit with all that its token points to. The network layer may read these after
// SendMessage has returned, so the frame lives on the heap and is freed by OnSent, or by CloseLink
// or the child's destructor when the token never completed.
struct SentFrame {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  EFI_MAC_ADDRESS Destination{};
  std::vector<UINT8> Bytes;
};

struct Dhcp4Child {
  EFI_DHCP4_PROTOCOL Protocol;  // first: This leads back here
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  // Decides which replies HandleReply accepts and which message Send builds. Callbacks receive its
  // current value, so code that changes it does so before or after Notify on purpose.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  bool Configured = false;
  EFI_DHCP4_CONFIG_DATA Config{};
  std::vector<std::vector<UINT8>> Options;  // copies of the caller's options
  // Points into Options, one entry for each copied option; SendMessage walks this list on each
  // send.
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionPointers;
  // Seconds to wait after each try, copied from the caller. An empty table means the defaults in
  // TimeoutOf.
  std::vector<UINT32> DiscoverTimeouts, RequestTimeouts;
  EFI_HANDLE MnpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{};
  // True while RxToken is with the managed network, so that the one token is not queued twice.
  bool RxPosted = false;
  EFI_EVENT Timer = nullptr;
  // The caller's event for the running exchange, or null when Run itself waits. Finish clears it,
  // so it is signalled at most once for each exchange.
  EFI_EVENT Completion = nullptr;
  // EFI_NOT_READY until an exchange ends; the wait in Run and the check in OnTimer both depend on
  // it. It has this value before the first Start too, so Stop also looks at Mnp.
  EFI_STATUS Result = EFI_NOT_READY;
  // Set by Start and kept through retries, a restarted discovery and renewals; HandleReply drops
  // replies that carry another id.
  UINT32 Xid = 0;
  size_t Try = 0;
  // Time on the NowNanoseconds clock before which OnTimer leaves the current try alone.
  UINT64 Deadline = 0;
  UINT8 Mac[6] = {};
  // What the server offered and then acknowledged.
  UINT32 Offered = 0, Server = 0, Address = 0, Mask = 0, Router = 0, Lease = 0;
  // Broadcast until an acknowledgement arrives, then the source address of the frame that carried
  // it. SendMessage uses it for unicast messages, which spares this client an ARP lookup.
  UINT8 ServerMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<UINT8> Reply;                // the ACK as an EFI_DHCP4_PACKET
  std::vector<std::vector<UINT8>> Offers;  // offers kept for the end of the try (EFI_DHCP4_PACKETs)
  // Frames handed to Transmit whose completion has not run yet; the child owns them until OnSent
  // takes them out.
  std::vector<SentFrame *> InFlight;
  // At platform shutdown children go with frames still queued; their events went with the platform.
  ~Dhcp4Child() {
    for (SentFrame *Frame : InFlight) delete Frame;
  }
};

struct Dhcp4Service {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;  // first
  Nic *Owner = nullptr;
  // Held by pointer so that a child stays at one address as the vector grows: its installed
  // protocol and its event contexts refer to that address.
  std::vector<std::unique_ptr<Dhcp4Child>> Children;
};

std::map<Nic *, std::unique_ptr<Dhcp4Service>> &Services() {
  static std::map<Nic *, std::unique_ptr<Dhcp4Service>> All;
  return All;
}

// Finds the child by comparing addresses and never reads through This, so a pointer to a child
// already destroyed gives null instead of a read of freed memory.
Dhcp4Child *ChildOf(EFI_DHCP4_PROTOCOL *This) {
  for (auto &[N, Service] : Services()) {
    for (auto &C : Service->Children) {
      if (&C->Protocol == This) return C.get();
    }
  }
  return nullptr;
}

// Writes in network byte order: 0x0A000005 becomes 0A 00 00 05. Out must already hold At + 4
// bytes, as nothing is appended.
void Put32(std::vector<UINT8> &Out, size_t At, UINT32 Value) {
  Out[At] = (UINT8)(Value >> 24);
  Out[At + 1] = (UINT8)(Value >> 16);
  Out[At + 2] = (UINT8)(Value >> 8);
  Out[At + 3] = (UINT8)Value;
}
UINT32 Get32(const UINT8 *P) { return (UINT32)P[0] << 24 | (UINT32)P[1] << 16 | (UINT32)P[2] << 8 | P[3]; }

// One's complement sum of big-endian words, as IP and UDP use it; callers invert the result. An
// odd last byte counts as the high half of a word. Carries are folded until none is left: 0x2FFFF
// gives 0x10001, then 0x0002. Sum lets a pseudo header's total be carried into the next call.
UINT16 Sum16(const UINT8 *Data, size_t Length, UINT32 Sum = 0) {
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Data[I] << 8 | Data[I + 1];
  if (Length & 1) Sum += (UINT32)Data[Length - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)Sum;
}

// A BOOTP message as an EFI_DHCP4_PACKET.
std::vector<UINT8> AsPacket(const UINT8 *Bootp, size_t Length) {
  // The extra 8 bytes hold the Size and Length fields before the message: 300 bytes of BOOTP give
  // a 308-byte buffer with both fields set to 300.
  std::vector<UINT8> Out(8 + Length, 0);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Out.data());
  Packet->Size = (UINT32)Length;
  Packet->Length = (UINT32)Length;
  std::memcpy(&Packet->Dhcp4, Bootp, Length);
  return Out;
}

// The caller's view of one step; without a callback every step goes on.
EFI_STATUS Notify(Dhcp4Child *C, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                  EFI_DHCP4_PACKET **NewPacket = nullptr) {
  // Cleared first, so a callback that leaves it alone counts as giving no replacement.
  if (NewPacket != nullptr) *NewPacket = nullptr;
  if (C->Config.Dhcp4Callback == nullptr) return EFI_SUCCESS;
  return C->Config.Dhcp4Callback(&C->Protocol, C->Config.CallbackContext, C->State, Event, Packet, NewPacket);
}

// A replacement the callback handed back, when it is a whole BOOTP message.
bool Replacement(const EFI_DHCP4_PACKET *New, std::vector<UINT8> &Bootp) {
  // A packet too short for header and cookie, or longer than its own buffer claims, is ignored.
  // Bootp is then left as it was, so SendMessage goes on with the message it built.
  if (New == nullptr || New->Length < kFixedLength || New->Length > New->Size) return false;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&New->Dhcp4);
  Bootp.assign(Bytes, Bytes + New->Length);
  return true;
}

void Finish(Dhcp4Child *C, EFI_STATUS Result);

// EFI_ABORTED from the callback: back to Init without an address.
void Abort(Dhcp4Child *C) {
  // State and address are reset before Notify, so the callback already sees Init when it is told
  // of the failure. Finish comes last because it may wake the caller, who should find the child
  // settled.
  C->State = Dhcp4Init;
  C->Address = 0;
  C->Reply.clear();
  C->Offers.clear();
  Notify(C, Dhcp4Fail, nullptr);
  Finish(C, EFI_ABORTED);
}

// ---- Frames ---------------------------------------------------------------------------------------------

void OnSent(EFI_EVENT Event, VOID *Context) {
  auto *Frame = static_cast<SentFrame *>(Context);
  // The event's context is the frame, not its child, so the owner is found by searching. It must
  // drop the pointer before the delete, or CloseLink would free the frame again.
  for (auto &[N, Service] : Services()) {
    for (auto &C : Service->Children) std::erase(C->InFlight, Frame);
  }
  BS()->CloseEvent(Event);
  delete Frame;
}

// A BOOTP request of the given DHCP type; Ciaddr is set when renewing or releasing.
EFI_STATUS SendMessage(Dhcp4Child *C, UINT8 Type, UINT32 Ciaddr, UINT32 Destination) {
  if (C->Mnp == nullptr) return EFI_NOT_STARTED;
  // Zero-filled, so fields not written below, such as the hop count and the server name, go out as
  // zero.
  std::vector<UINT8> Bootp(kFixedLength);
  Bootp[0] = 1;  // request
  Bootp[1] = 1;  // Ethernet
  Bootp[2] = 6;
  Put32(Bootp, 4, C->Xid);
  Put32(Bootp, 12, Ciaddr);
  std::memcpy(&Bootp[28], C->Mac, 6);
  Put32(Bootp, 236, kMagic);
  auto Option = [&](UINT8 Code, std::vector<UINT8> Data) {
    Bootp.push_back(Code);
    Bootp.push_back((UINT8)Data.size());
    Bootp.insert(Bootp.end(), Data.begin(), Data.end());
  };
  auto Address = [](UINT32 A) {
    return std::vector<UINT8>{(UINT8)(A >> 24), (UINT8)(A >> 16), (UINT8)(A >> 8), (UINT8)A};
  };
  // Written first, straight after the magic cookie. Each option is a code, a length and the data,
  // so this one is 53, 1, Type.
  Option(53, {Type});
  // The client identifier is hardware type 1 (Ethernet) followed by the MAC, 7 bytes in all.
  std::vector<UINT8> ClientId = {1};
  ClientId.insert(ClientId.end(), C->Mac, C->Mac + 6);
  Option(61, ClientId);
  // A request that answers an offer names the address and server in options, as the client has no
  // address yet. A renewal carries its address in Ciaddr instead and must not have these. For a
  // decline, HandleReply puts the refused address in C->Address just for this call.
  if ((Type == kRequest && Ciaddr == 0) || Type == kDecline) {
    Option(50, Address(Type == kDecline ? C->Address : C->Offered));
    Option(54, Address(C->Server));
  }
  if (Type == kRelease) Option(54, Address(C->Server));
  if (Type != kRelease && Type != kDecline) {
    for (EFI_DHCP4_PACKET_OPTION *O : C->OptionPointers) {
      // The client writes these four itself; a copy from the caller would put the same option in
      // the message twice.
      if (O->OpCode == 53 || O->OpCode == 61 || O->OpCode == 50 || O->OpCode == 54) continue;
      Option(O->OpCode, std::vector<UINT8>(O->Data, O->Data + O->Length));
    }
  }
  // The end option comes before the padding, so a server stops reading here. A discover without
  // caller options has 240 + 3 + 9 + 1 = 253 bytes and gets 47 zeros.
  Bootp.push_back(255);
  while (Bootp.size() < 300) Bootp.push_back(0);  // the BOOTP minimum some servers expect
  // No callback event is raised for a release, so it cannot be replaced or aborted.
  if (Type != kRelease) {
    EFI_DHCP4_EVENT Event = Type == kDiscover  ? Dhcp4SendDiscover
                            : Type == kDecline ? Dhcp4SendDecline
                                               : Dhcp4SendRequest;
    std::vector<UINT8> Packet = AsPacket(Bootp.data(), Bootp.size());
    EFI_DHCP4_PACKET *New = nullptr;
    EFI_STATUS Answer = Notify(C, Event, reinterpret_cast<EFI_DHCP4_PACKET *>(Packet.data()), &New);
    if (Answer == EFI_ABORTED) return EFI_ABORTED;
    // Done before the frame is built, so the lengths and checksums below cover the replacement
    // when there is one.
    Replacement(New, Bootp);
  }

  auto *Frame = new SentFrame;
  std::vector<UINT8> &Out = Frame->Bytes;
  Out.assign(28, 0);
  // 20 bytes of IP header and 8 of UDP come before the message. For 300 bytes the total is 328, or
  // 0x0148, stored as 01 48.
  size_t Total = 28 + Bootp.size();
  Out[0] = 0x45;
  Out[2] = (UINT8)(Total >> 8);
  Out[3] = (UINT8)Total;
  Out[8] = 64;
  Out[9] = 17;
  // The source address is zero until the client has one to use; only renewing and releasing fill
  // it in.
  Put32(Out, 12, Ciaddr);
  Put32(Out, 16, Destination);
  // Computed while the checksum bytes are still zero, as the header sum requires, and after the
  // other header fields are set.
  UINT16 HeadSum = (UINT16)~Sum16(Out.data(), 20);
  Out[10] = (UINT8)(HeadSum >> 8);
  Out[11] = (UINT8)HeadSum;
  size_t UdpLength = 8 + Bootp.size();
  Out[20] = 0;
  Out[21] = kClientPort;
  Out[22] = 0;
  Out[23] = kServerPort;
  Out[24] = (UINT8)(UdpLength >> 8);
  Out[25] = (UINT8)UdpLength;
  Out.insert(Out.end(), Bootp.begin(), Bootp.end());
  // UDP checksum over the pseudo header.
  std::vector<UINT8> Pseudo(Out.begin() + 12, Out.begin() + 20);
  Pseudo.insert(Pseudo.end(), {0, 17, (UINT8)(UdpLength >> 8), (UINT8)UdpLength});
  UINT16 UdpSum = (UINT16)~Sum16(&Out[20], UdpLength, Sum16(Pseudo.data(), Pseudo.size()));
  // In UDP over IPv4 a zero checksum means that none was computed, so a sum that comes out as zero
  // is sent as its equal, 0xFFFF.
  if (UdpSum == 0) UdpSum = 0xFFFF;
  Out[26] = (UINT8)(UdpSum >> 8);
  Out[27] = (UINT8)UdpSum;

  std::memcpy(Frame->Destination.Addr,
              Destination == 0xFFFFFFFFU ? (const UINT8 *)"\xFF\xFF\xFF\xFF\xFF\xFF" : C->ServerMac, 6);
  Frame->Tx.DestinationAddress = &Frame->Destination;
  Frame->Tx.ProtocolType = 0x0800;
  Frame->Tx.DataLength = (UINT32)Out.size();
  Frame->Tx.FragmentCount = 1;
  // Takes the address of the frame's bytes, so Out must not grow after this line.
  Frame->Tx.FragmentTable[0] = {(UINT32)Out.size(), Out.data()};
  Frame->Token.Packet.TxData = &Frame->Tx;
  EFI_STATUS Status = BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSent, Frame, &Frame->Token.Event);
  if (!EFI_ERROR(Status)) {
    // Listed before Transmit because the completion may run inside that call; OnSent then removes
    // and frees the frame. After a successful Transmit the frame must not be touched here.
    C->InFlight.push_back(Frame);
    Status = C->Mnp->Transmit(C->Mnp, &Frame->Token);
    if (EFI_ERROR(Status)) {
      std::erase(C->InFlight, Frame);
      BS()->CloseEvent(Frame->Token.Event);
    }
  }
  if (EFI_ERROR(Status)) delete Frame;
  return Status;
}

// Seconds to wait after try number Try, counted from zero. Tries past the end of a table reuse its
// last entry: with a table of 2 and 5, try 3 waits 5 seconds.
UINT32 TimeoutOf(const std::vector<UINT32> &Table, size_t Try) {
  static const UINT32 Defaults[] = {4, 8, 16, 32};
  if (!Table.empty()) return Table[Try < Table.size() ? Try : Table.size() - 1];
  return Defaults[Try < 4 ? Try : 3];
}
size_t TriesOf(UINT32 Configured, const std::vector<UINT32> &Table) {
  if (Configured != 0) return Configured;
  return Table.empty() ? 4 : Table.size();
}

void Finish(Dhcp4Child *C, EFI_STATUS Result) {
  // Set first, so a timer notification that still comes through sees the exchange as over and does
  // nothing.
  C->Result = Result;
  if (C->Timer != nullptr) BS()->SetTimer(C->Timer, TimerCancel, 0);
  if (C->Completion == nullptr) return;
  EFI_EVENT Completion = C->Completion;
  // Cleared before the signal, because the caller's notification may start another exchange at
  // once, and that one stores its own event here.
  C->Completion = nullptr;
  if (Completion != nullptr) BS()->SignalEvent(Completion);
}

// Sends what the current State calls for and sets the deadline for its answer. Selecting
// discovers; the other states request. Renewing goes to the known server alone, while rebinding
// and first requests are broadcast.
void Send(Dhcp4Child *C) {
  UINT8 Type = C->State == Dhcp4Selecting ? kDiscover : kRequest;
  bool Renewing = C->State == Dhcp4Renewing || C->State == Dhcp4Rebinding;
  UINT32 Destination = C->State == Dhcp4Renewing ? C->Server : 0xFFFFFFFFU;
  // Only an abort ends the exchange. Another send error is treated like a lost message: the
  // deadline is still set, and OnTimer tries again when it passes.
  if (SendMessage(C, Type, Renewing ? C->Address : 0, Destination) == EFI_ABORTED) {
    Abort(C);
    return;
  }
  const std::vector<UINT32> &Table = C->State == Dhcp4Selecting ? C->DiscoverTimeouts : C->RequestTimeouts;
  // Seconds to nanoseconds. Without a table, the second try (Try = 1) waits 8 seconds, so
  // 8,000,000,000 is added to the current time.
  C->Deadline = NowNanoseconds() + (UINT64)TimeoutOf(Table, C->Try) * 1000000000ULL;
}

struct Parsed {
  UINT8 Type = 0;
  UINT32 Server = 0, Mask = 0, Router = 0, Lease = 0;
  bool HasMask = false;
};
bool ParseOptions(const UINT8 *Options, size_t Length, Parsed &Out);

// The kept offers, first first, until the callback takes one (it may hand back another of them);
// those it refuses are dropped. The one taken is requested.
void SelectOffer(Dhcp4Child *C) {
  while (!C->Offers.empty()) {
    std::vector<UINT8> Offer = std::move(C->Offers.front());
    // Taken off the list before the callback runs, so a refused or unusable offer is not presented
    // again.
    C->Offers.erase(C->Offers.begin());
    EFI_DHCP4_PACKET *New = nullptr;
    EFI_STATUS Answer = Notify(C, Dhcp4SelectOffer, reinterpret_cast<EFI_DHCP4_PACKET *>(Offer.data()), &New);
    if (Answer == EFI_ABORTED) {
      Abort(C);
      return;
    }
    if (Answer != EFI_SUCCESS) continue;
    std::vector<UINT8> Chosen;
    if (!Replacement(New, Chosen)) {
      const auto *Packet = reinterpret_cast<const EFI_DHCP4_PACKET *>(Offer.data());
      const auto *Bytes = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
      Chosen.assign(Bytes, Bytes + Packet->Length);
    }
    Parsed P;
    // Checked again because the callback may have handed back a message of its own making; one
    // without a usable address or server is passed over.
    if (Chosen.size() < kFixedLength || !ParseOptions(&Chosen[kFixedLength], Chosen.size() - kFixedLength, P)) continue;
    UINT32 Yiaddr = Get32(&Chosen[16]);
    if (Yiaddr == 0 || P.Server == 0) continue;
    // Only the address and server are kept from the offer, for the request's options. Mask, router
    // and lease time are read from the acknowledgement.
    C->Offered = Yiaddr;
    C->Server = P.Server;
    C->Offers.clear();
    // State changes before Send, which picks the message type and the timeout table by it, and Try
    // restarts because requests have a count of their own.
    C->State = Dhcp4Requesting;
    C->Try = 0;
    Send(C);
    return;
  }
}

void OnTimer(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Dhcp4Child *>(Context);
  // The timer ticks every 100 ms, far more often than tries end; most ticks stop here.
  if (C->Result != EFI_NOT_READY || NowNanoseconds() < C->Deadline) return;
  if (C->State == Dhcp4Selecting && !C->Offers.empty()) {
    SelectOffer(C);
    // An offer was requested or the callback aborted. If all offers were refused, the state is
    // still Selecting and the try counts as unanswered below.
    if (C->State != Dhcp4Selecting || C->Result != EFI_NOT_READY) return;
  }
  bool Discovering = C->State == Dhcp4Selecting;
  size_t Tries = Discovering ? TriesOf(C->Config.DiscoverTryCount, C->DiscoverTimeouts)
                             : TriesOf(C->Config.RequestTryCount, C->RequestTimeouts);
  // Try counts from zero, so with the default of four tries messages go out for 0 to 3. The
  // deadlines of 4, 8, 16 and 32 seconds add up to a timeout after about 60 seconds.
  if (++C->Try >= Tries) {
    // Renewal that got no answer keeps the lease; a first lease that got none fails.
    if (C->State == Dhcp4Renewing || C->State == Dhcp4Rebinding) {
      C->State = Dhcp4Bound;
    } else {
      C->State = Dhcp4Init;
    }
    Finish(C, EFI_TIMEOUT);
    return;
  }
  Send(C);
}

// Options of a BOOTP reply (header and magic already checked); false when they are malformed.
bool ParseOptions(const UINT8 *Options, size_t Length, Parsed &Out) {
  size_t At = 0;
  while (At < Length) {
    UINT8 Code = Options[At];
    // Padding is a lone byte without a length.
    if (Code == 0) {
      ++At;
      continue;
    }
    if (Code == 255) return true;
    // The first test makes sure the length byte exists before the second reads it. An option may
    // end exactly at Length. On false, Out may be partly filled, so callers drop it.
    if (At + 2 > Length || At + 2 + Options[At + 1] > Length) return false;
    UINT8 Size = Options[At + 1];
    const UINT8 *Data = Options + At + 2;
    if (Code == 53 && Size == 1) Out.Type = Data[0];
    if (Code == 54 && Size == 4) Out.Server = Get32(Data);
    if (Code == 1 && Size == 4) {
      Out.Mask = Get32(Data);
      Out.HasMask = true;
    }
    // The option may list several routers; the first one is taken.
    if (Code == 3 && Size >= 4 && Size % 4 == 0) Out.Router = Get32(Data);
    if (Code == 51 && Size == 4) Out.Lease = Get32(Data);
    // Moves on by at least 2 even for an empty option, so the loop ends. For 53, 1, 5, 255, At
    // goes from 0 to 3 and the end option stops it.
    At += 2 + Size;
  }
  return true;
}

UINT32 NaturalMask(UINT32 Address) {
  if ((Address >> 31) == 0) return 0xFF000000U;
  if ((Address >> 30) == 2) return 0xFFFF0000U;
  return 0xFFFFFF00U;
}

// Checks a frame layer by layer, each length before the bytes it covers are read, then acts by
// State. Whatever does not fit is dropped silently, since other hosts' traffic arrives here too
// and OnTimer covers a missing answer.
void HandleReply(Dhcp4Child *C, const UINT8 *Ip, size_t Length, const UINT8 *SourceMac) {
  if (Length < 28 || (Ip[0] >> 4) != 4 || Ip[9] != 17) return;
  size_t HeadLength = (size_t)(Ip[0] & 0x0F) * 4;
  // The packet's own length, which may be less than Length because short Ethernet frames are
  // padded. With a 20-byte header and 300 bytes of BOOTP it is 328, UdpLength is 308 and
  // BootpLength is 300.
  size_t Total = (size_t)Ip[2] << 8 | Ip[3];
  if (HeadLength < 20 || Total > Length || Total < HeadLength + 8) return;
  // The mask covers the more-fragments bit and the upper offset bits; the don't-fragment bit,
  // 0x40, is let through.
  if ((Ip[6] & 0x3F) != 0 || Ip[7] != 0) return;  // fragments are not reassembled here
  const UINT8 *Udp = Ip + HeadLength;
  if ((Udp[0] << 8 | Udp[1]) != kServerPort || (Udp[2] << 8 | Udp[3]) != kClientPort) return;
  size_t UdpLength = (size_t)Udp[4] << 8 | Udp[5];
  if (UdpLength < 8 || HeadLength + UdpLength > Total) return;
  const UINT8 *Bootp = Udp + 8;
  size_t BootpLength = UdpLength - 8;
  // The minimum length comes first, as the reads at 28 and 236 below rely on it. The transaction
  // id and MAC tell this child's replies from those to other clients.
  if (BootpLength < kFixedLength || Bootp[0] != 2 || Get32(Bootp + 4) != C->Xid) return;
  if (std::memcmp(Bootp + 28, C->Mac, 6) != 0 || Get32(Bootp + 236) != kMagic) return;
  Parsed P;
  if (!ParseOptions(Bootp + kFixedLength, BootpLength - kFixedLength, P)) return;
  UINT32 Yiaddr = Get32(Bootp + 16);
  if (C->State == Dhcp4Selecting && P.Type == kOffer && Yiaddr != 0 && P.Server != 0) {
    std::vector<UINT8> Offer = AsPacket(Bootp, BootpLength);
    EFI_STATUS Answer = Notify(C, Dhcp4RcvdOffer, reinterpret_cast<EFI_DHCP4_PACKET *>(Offer.data()));
    if (Answer == EFI_ABORTED) {
      Abort(C);
    } else if (Answer == EFI_NOT_READY) {
      C->Offers.push_back(std::move(Offer));  // for the end of the try
    } else if (Answer == EFI_SUCCESS) {
      // An accepted offer goes ahead of those kept earlier, so SelectOffer presents it first and
      // falls back on the others if it is refused.
      C->Offers.insert(C->Offers.begin(), std::move(Offer));
      SelectOffer(C);
    }
    return;
  }
  bool Asking = C->State == Dhcp4Requesting || C->State == Dhcp4Renewing || C->State == Dhcp4Rebinding;
  if (!Asking || (P.Server != 0 && C->Server != 0 && P.Server != C->Server)) return;
  if (P.Type == kNak) {
    std::vector<UINT8> Nak = AsPacket(Bootp, BootpLength);
    Notify(C, Dhcp4RcvdNak, reinterpret_cast<EFI_DHCP4_PACKET *>(Nak.data()));
    // Read before State is reset: losing an address in use and failing to get a first one are
    // reported as different events.
    bool HadLease = C->State != Dhcp4Requesting;
    C->State = Dhcp4Init;
    C->Address = 0;
    C->Reply.clear();
    Notify(C, HadLease ? Dhcp4AddressLost : Dhcp4Fail, nullptr);
    Finish(C, EFI_NO_MAPPING);
    return;
  }
  if (P.Type != kAck || Yiaddr == 0) return;
  std::vector<UINT8> Ack = AsPacket(Bootp, BootpLength);
  // Asked before anything is stored, so a refusal during renewal leaves the current lease as it
  // was.
  EFI_STATUS Answer = Notify(C, Dhcp4RcvdAck, reinterpret_cast<EFI_DHCP4_PACKET *>(Ack.data()));
  if (Answer == EFI_ABORTED) {
    Abort(C);
    return;
  }
  if (Answer != EFI_SUCCESS) {
    // Declined: a first lease is given back and discovery starts over; a renewal keeps waiting.
    if (C->State != Dhcp4Requesting) return;
    UINT32 Kept = C->Address;
    // SendMessage takes the address to decline from C->Address, so the refused one is lent to it
    // and the old value put back.
    C->Address = Yiaddr;
    if (P.Server != 0) C->Server = P.Server;
    EFI_STATUS Sent = SendMessage(C, kDecline, 0, 0xFFFFFFFFU);
    C->Address = Kept;
    if (Sent == EFI_ABORTED) {
      Abort(C);
      return;
    }
    C->State = Dhcp4Selecting;
    C->Try = 0;
    Send(C);
    return;
  }
  C->Address = Yiaddr;
  C->Mask = P.HasMask ? P.Mask : NaturalMask(Yiaddr);
  C->Router = P.Router;
  C->Lease = P.Lease;
  if (P.Server != 0) C->Server = P.Server;
  std::memcpy(C->ServerMac, SourceMac, 6);
  C->Reply = std::move(Ack);
  // The lease fields are complete before the state says Bound, so a callback or a woken caller
  // that calls GetModeData sees the whole lease.
  C->State = Dhcp4Bound;
  Notify(C, Dhcp4BoundCompleted, nullptr);
  Finish(C, EFI_SUCCESS);
}

void PostReceive(Dhcp4Child *C);

void OnReceived(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Dhcp4Child *>(Context);
  C->RxPosted = false;
  // A token that ended with an error or without data is not posted again, so the cancellation in
  // CloseLink does not start a new receive.
  if (C->RxToken.Status != EFI_SUCCESS || C->RxToken.Packet.RxData == nullptr) return;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = C->RxToken.Packet.RxData;
  HandleReply(C, static_cast<const UINT8 *>(Rx->PacketData), Rx->DataLength,
              static_cast<const UINT8 *>(Rx->SourceAddress));
  // Gives the buffer back to the managed network. It comes after HandleReply, which reads the
  // packet in place and copies what it keeps.
  BS()->SignalEvent(Rx->RecycleEvent);
  // The caller's callback may have stopped the child during HandleReply, and then there is no link
  // to post on.
  if (C->Mnp != nullptr) PostReceive(C);
}

void PostReceive(Dhcp4Child *C) {
  if (C->RxPosted) return;
  // Clears what the last reception left, so OnReceived cannot take an old packet for a new one.
  C->RxToken.Status = EFI_NOT_READY;
  C->RxToken.Packet.RxData = nullptr;
  if (!EFI_ERROR(C->Mnp->Receive(C->Mnp, &C->RxToken))) C->RxPosted = true;
}

// Sets up the child's managed network, receive token and timer. An open link is reused, since
// Release and a failed exchange leave it in place. An error can leave it half open, and Start then
// calls CloseLink, which copes with any part missing.
EFI_STATUS OpenLink(Dhcp4Child *C) {
  if (C->Mnp != nullptr) return EFI_SUCCESS;
  EFI_HANDLE Nic = NicHandle(C->Owner);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_STATUS Status = BS()->HandleProtocol(Nic, const_cast<EFI_GUID *>(&gEfiManagedNetworkServiceBindingProtocolGuid),
                                           reinterpret_cast<VOID **>(&Sb));
  if (EFI_ERROR(Status)) return Status;
  Status = Sb->CreateChild(Sb, &C->MnpHandle);
  if (EFI_ERROR(Status)) return Status;
  BS()->HandleProtocol(C->MnpHandle, const_cast<EFI_GUID *>(&gEfiManagedNetworkProtocolGuid),
                       reinterpret_cast<VOID **>(&C->Mnp));
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = 0x0800;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = C->Mnp->Configure(C->Mnp, &Config);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE Mode{};
  C->Mnp->GetModeData(C->Mnp, nullptr, &Mode);
  // Needed before the first send: the MAC goes into each message and into the client identifier,
  // and HandleReply compares replies with it.
  std::memcpy(C->Mac, Mode.CurrentAddress.Addr, 6);
  Status = BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, C, &C->RxToken.Event);
  if (EFI_ERROR(Status)) return Status;
  PostReceive(C);
  return BS()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, C, &C->Timer);
}

void CloseLink(Dhcp4Child *C) {
  // The timer goes first, so OnTimer cannot send on a link that is being taken down.
  if (C->Timer != nullptr) BS()->CloseEvent(C->Timer);
  C->Timer = nullptr;
  if (C->Mnp != nullptr) {
    C->Mnp->Cancel(C->Mnp, nullptr);
    C->Mnp->Configure(C->Mnp, nullptr);
  }
  // Transmits the reset aborted were completed and freed by OnSent; any left go now.
  for (SentFrame *Frame : C->InFlight) {
    BS()->CloseEvent(Frame->Token.Event);
    delete Frame;
  }
  C->InFlight.clear();
  if (C->RxToken.Event != nullptr) BS()->CloseEvent(C->RxToken.Event);
  C->RxToken.Event = nullptr;
  C->RxPosted = false;
  if (C->MnpHandle != nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (!EFI_ERROR(BS()->HandleProtocol(NicHandle(C->Owner),
                                        const_cast<EFI_GUID *>(&gEfiManagedNetworkServiceBindingProtocolGuid),
                                        reinterpret_cast<VOID **>(&Sb)))) {
      Sb->DestroyChild(Sb, C->MnpHandle);
    }
  }
  C->MnpHandle = nullptr;
  C->Mnp = nullptr;
}

// Runs the exchange; with no event, waits for its end (at the caller's level, which must let
// TPL_CALLBACK notifications run).
EFI_STATUS Run(Dhcp4Child *C, EFI_EVENT Completion) {
  C->Result = EFI_NOT_READY;
  C->Completion = Completion;
  C->Try = 0;
  C->Offers.clear();
  Send(C);
  // The callback may abort during the first send. With an event the caller learns of it through
  // the signal already given and reads success here; without one it gets the result directly.
  if (C->Result != EFI_NOT_READY) return Completion != nullptr ? EFI_SUCCESS : C->Result;
  BS()->SetTimer(C->Timer, TimerPeriodic, 1000000);  // 100 ms
  if (Completion != nullptr) return EFI_SUCCESS;
  while (C->Result == EFI_NOT_READY) BS()->Stall(1000);
  return C->Result;
}

// ---- Protocol members -----------------------------------------------------------------------------------

EFI_STATUS GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  *Mode = EFI_DHCP4_MODE_DATA{};
  Mode->State = C->State;
  Mode->ConfigData = C->Config;
  auto Set = [](EFI_IPv4_ADDRESS &Out, UINT32 Value) {
    Out.Addr[0] = (UINT8)(Value >> 24);
    Out.Addr[1] = (UINT8)(Value >> 16);
    Out.Addr[2] = (UINT8)(Value >> 8);
    Out.Addr[3] = (UINT8)Value;
  };
  std::memcpy(Mode->ClientMacAddress.Addr, C->Mac, 6);
  // Lease fields are shown only while a lease is held; otherwise they stay zero, even if the child
  // still has values from an earlier lease.
  if (C->State == Dhcp4Bound || C->State == Dhcp4Renewing || C->State == Dhcp4Rebinding) {
    Set(Mode->ClientAddress, C->Address);
    Set(Mode->ServerAddress, C->Server);
    Set(Mode->RouterAddress, C->Router);
    Set(Mode->SubnetMask, C->Mask);
    Mode->LeaseTime = C->Lease;
    // Points into the child's own copy, which lasts only until the reply is replaced or cleared,
    // so callers should not keep it or free it.
    Mode->ReplyPacket = C->Reply.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(C->Reply.data());
  }
  return EFI_SUCCESS;
}

EFI_STATUS Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Data) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) {
    if (C->State != Dhcp4Stopped && C->State != Dhcp4Init && C->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
    C->Configured = false;
    C->Config = EFI_DHCP4_CONFIG_DATA{};
    C->Options.clear();
    C->OptionPointers.clear();
    C->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // Refused during an exchange or with a lease, because Send reads the timeouts and options
  // configured here on each try.
  if (C->State != Dhcp4Stopped && C->State != Dhcp4Init) return EFI_ACCESS_DENIED;
  if ((Data->DiscoverTryCount != 0 && Data->DiscoverTimeout == nullptr) ||
      (Data->RequestTryCount != 0 && Data->RequestTimeout == nullptr) ||
      (Data->OptionCount != 0 && Data->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Copies the caller's pointers too; those to the timeouts and options are replaced below by
  // pointers to the child's own copies, so the caller may free its arrays afterwards.
  C->Config = *Data;
  C->DiscoverTimeouts.assign(Data->DiscoverTimeout, Data->DiscoverTimeout + Data->DiscoverTryCount);
  C->RequestTimeouts.assign(Data->RequestTimeout, Data->RequestTimeout + Data->RequestTryCount);
  C->Config.DiscoverTimeout = C->DiscoverTimeouts.empty() ? nullptr : C->DiscoverTimeouts.data();
  C->Config.RequestTimeout = C->RequestTimeouts.empty() ? nullptr : C->RequestTimeouts.data();
  C->Options.clear();
  for (UINT32 K = 0; K < Data->OptionCount; ++K) {
    EFI_DHCP4_PACKET_OPTION *O = Data->OptionList[K];
    if (O == nullptr) return EFI_INVALID_PARAMETER;
    // Code, length and data in one run of bytes, the layout of EFI_DHCP4_PACKET_OPTION, so the
    // copy can be used as one.
    std::vector<UINT8> Copy = {O->OpCode, O->Length};
    Copy.insert(Copy.end(), O->Data, O->Data + O->Length);
    C->Options.push_back(std::move(Copy));
  }
  C->OptionPointers.clear();
  for (auto &O : C->Options) C->OptionPointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(O.data()));
  C->Config.OptionList = C->OptionPointers.empty() ? nullptr : C->OptionPointers.data();
  C->Configured = true;
  C->State = Dhcp4Init;
  return EFI_SUCCESS;
}

EFI_STATUS Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT Completion) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  // Also the answer after Stop, which leaves the child stopped until Configure brings it back to
  // Init.
  if (C->State != Dhcp4Init) return EFI_ALREADY_STARTED;
  EFI_STATUS Status = OpenLink(C);
  if (EFI_ERROR(Status)) {
    CloseLink(C);
    return Status;
  }
  // Mixes the clock with the child's address, so children on one NIC, which share a MAC, are
  // unlikely to take each other's replies.
  C->Xid = (UINT32)(NowNanoseconds() * 2654435761ULL) ^ (UINT32)(uintptr_t)C;
  C->State = Dhcp4Selecting;
  return Run(C, Completion);
}

EFI_STATUS RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN Rebind, EFI_EVENT Completion) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (C->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (C->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  // Asked while still Bound, so an abort here leaves the lease and the state untouched.
  if (Notify(C, Rebind ? Dhcp4EnterRebinding : Dhcp4EnterRenewing, nullptr) == EFI_ABORTED) return EFI_ABORTED;
  C->State = Rebind ? Dhcp4Rebinding : Dhcp4Renewing;
  return Run(C, Completion);
}

EFI_STATUS Release(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (C->State != Dhcp4Bound && C->State != Dhcp4Init) return EFI_ACCESS_DENIED;
  bool HadLease = C->State == Dhcp4Bound;
  // Sent before the address is cleared, as the message carries it. The result is ignored: the
  // address is given up here whether or not the server hears of it.
  if (HadLease && C->Mnp != nullptr) SendMessage(C, kRelease, C->Address, C->Server);
  C->Address = 0;
  C->Reply.clear();
  C->State = Dhcp4Init;
  if (HadLease) Notify(C, Dhcp4AddressLost, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS Stop(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  // Mnp tells a running exchange from a child never started, whose Result is EFI_NOT_READY as
  // well. Finish runs while the timer still exists and releases a caller waiting in Run.
  if (C->Result == EFI_NOT_READY && C->Mnp != nullptr) Finish(C, EFI_ABORTED);
  CloseLink(C);
  C->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS Build(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32, EFI_DHCP4_PACKET_OPTION **,
                 EFI_DHCP4_PACKET **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS TransmitReceive(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) { return EFI_UNSUPPORTED; }

// Lists the options without copying: the entries point into Packet and last as long as it does.
// Callers ask with a count of zero first, get EFI_BUFFER_TOO_SMALL with the number needed, then
// call again. Padding and the end option are not listed. This is only checked for null, which lets
// FeedDhcp4Reply use a child outside Services().
EFI_STATUS Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List) {
  if (This == nullptr || Packet == nullptr || Count == nullptr || (*Count != 0 && List == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Packet->Length > Packet->Size || Packet->Length < kFixedLength ||
      Get32(reinterpret_cast<const UINT8 *>(&Packet->Dhcp4.Magik)) != kMagic) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Options = Packet->Dhcp4.Option;
  size_t Length = Packet->Length - kFixedLength;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
  for (size_t At = 0; At < Length;) {
    if (Options[At] == 0) {
      ++At;
      continue;
    }
    if (Options[At] == 255) break;
    if (At + 2 > Length || At + 2 + Options[At + 1] > Length) return EFI_INVALID_PARAMETER;
    Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Options + At));
    At += 2 + Options[At + 1];
  }
  // Nothing is written to List unless all options fit. A packet without options succeeds at once
  // with a count of zero.
  if (*Count < Found.size()) {
    *Count = (UINT32)Found.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Count = (UINT32)Found.size();
  for (size_t K = 0; K < Found.size(); ++K) List[K] = Found[K];
  return EFI_SUCCESS;
}

// ---- Service binding ------------------------------------------------------------------------------------

Dhcp4Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  for (auto &[N, Service] : Services()) {
    if (&Service->Protocol == This) return Service.get();
  }
  return nullptr;
}

EFI_STATUS CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  Dhcp4Service *Service = ServiceOf(This);
  if (Service == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  auto Child = std::make_unique<Dhcp4Child>();
  Child->Protocol = {GetModeData, Configure, Start, RenewRebind, Release, Stop, Build, TransmitReceive, Parse};
  Child->Owner = Service->Owner;
  // A null handle asks for a new one; otherwise the protocol is added to the caller's. The
  // caller's variable is written only after the install succeeded.
  EFI_HANDLE New = *Handle;
  EFI_STATUS Status = BS()->InstallProtocolInterface(&New, const_cast<EFI_GUID *>(&gEfiDhcp4ProtocolGuid),
                                                     EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (EFI_ERROR(Status)) return Status;
  Child->Handle = New;
  *Handle = New;
  Service->Children.push_back(std::move(Child));
  return EFI_SUCCESS;
}

EFI_STATUS DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  Dhcp4Service *Service = ServiceOf(This);
  if (Service == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto It = Service->Children.begin(); It != Service->Children.end(); ++It) {
    Dhcp4Child *C = It->get();
    if (C->Handle != Handle) continue;
    // Uninstalled first because this step can be refused while the protocol is in use; the child
    // is then still whole and running. Stop must precede the erase, as it finds the child through
    // Services() and closes events that refer to it.
    EFI_STATUS Status =
        BS()->UninstallProtocolInterface(Handle, const_cast<EFI_GUID *>(&gEfiDhcp4ProtocolGuid), &C->Protocol);
    if (EFI_ERROR(Status)) return Status;
    Stop(&C->Protocol);
    Service->Children.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS InstallDhcp4Service(Nic *N) {
  static bool HookRegistered = false;
  if (!HookRegistered) {
    // Registered once for all NICs, as the hook empties the whole map.
    AddShutdownHook([] { Services().clear(); });
    HookRegistered = true;
  }
  auto Service = std::make_unique<Dhcp4Service>();
  Service->Protocol = {CreateChild, DestroyChild};
  Service->Owner = N;
  EFI_HANDLE Handle = NicHandle(N);
  EFI_STATUS Status = BS()->InstallProtocolInterface(
      &Handle, const_cast<EFI_GUID *>(&gEfiDhcp4ServiceBindingProtocolGuid), EFI_NATIVE_INTERFACE, &Service->Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Stored only after the install succeeded; on failure the service is freed on return. Moving the
  // pointer leaves the service itself, and so the installed interface, where it is.
  Services()[N] = std::move(Service);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDhcp4Service(Nic *N) {
  auto It = Services().find(N);
  if (It == Services().end()) return EFI_NOT_FOUND;
  // Each child goes as its binding destroys it: whoever holds it is stopped first, or refuses.
  while (!It->second->Children.empty()) {
    // DestroyChild removes the front child, so the loop moves on. A refusal ends the removal with
    // the service still installed, though children before it may already be gone.
    if (EFI_ERROR(DestroyChild(&It->second->Protocol, It->second->Children.front()->Handle))) return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = BS()->UninstallProtocolInterface(
      NicHandle(N), const_cast<EFI_GUID *>(&gEfiDhcp4ServiceBindingProtocolGuid), &It->second->Protocol);
  if (EFI_ERROR(Status)) return Status;
  Services().erase(It);
  return EFI_SUCCESS;
}

// Runs one reply through the parser on temporary children outside Services(). With no callback,
// timer or event, Notify answers success and Finish only records the result.
void FeedDhcp4Reply(const UINT8 *Ip, size_t Length, UINT32 Xid, const UINT8 (&Mac)[6]) {
  // A child in each state that reads replies, with no link: only the parsing and the state changes run.
  for (EFI_DHCP4_STATE State : {Dhcp4Requesting, Dhcp4Renewing}) {
    Dhcp4Child C;
    C.Xid = Xid;
    std::memcpy(C.Mac, Mac, 6);
    C.State = State;
    C.Server = 0x0A000001;
    C.Address = 0x0A000005;
    HandleReply(&C, Ip, Length, Mac);
    if (!C.Reply.empty()) {
      UINT32 Count = 0;
      auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(C.Reply.data());
      // The first call only counts. A reply without options returns success and needs no second
      // call.
      if (Parse(&C.Protocol, Packet, &Count, nullptr) == EFI_BUFFER_TOO_SMALL) {
        std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
        Parse(&C.Protocol, Packet, &Count, List.data());
        for (EFI_DHCP4_PACKET_OPTION *Option : List) {
          // Every option found lies inside the packet.
          const UINT8 *End = C.Reply.data() + C.Reply.size();
          if (Option->Data + Option->Length > End) __builtin_trap();
        }
      }
    }
  }
  Dhcp4Child Selecting;
  Selecting.Xid = Xid;
  std::memcpy(Selecting.Mac, Mac, 6);
  Selecting.State = Dhcp4Selecting;
  // A usable offer gets as far as SelectOffer and Send, where SendMessage returns at once because
  // there is no link.
  HandleReply(&Selecting, Ip, Length, Mac);
}

UINTN Dhcp4ChildCount(Nic *N) {
  // Uses find, so asking about a NIC without a service gives 0 and adds no entry to the map.
  auto It = Services().find(N);
  return It == Services().end() ? 0 : It->second->Children.size();
}

}  // namespace host::network
