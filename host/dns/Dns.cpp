// DNSv4 and DNSv6 service bindings and children over UDP sockets (see Dns.h): one engine, A or AAAA
// records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/dns/Dns.h"
#include "uefi/Protocol/Dns4.h"
#include "uefi/Protocol/Dns6.h"

namespace host::dns {
namespace {

// Runs DNS lookups over non-blocking UDP sockets behind the EFI DNSv4 and DNSv6 protocols. A
// service binding creates children, and once configured a child turns a host name into a query,
// sends it and queues a Lookup. Advance reads replies, moves to the next server when time is up,
// and ends through Complete, which fills the caller's token and signals its event. It is driven by
// Poll and by the child's Answered event. Both versions share this engine; the service's Version
// selects record type and address length.
EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

struct Dns4Child;

// The completion tokens of both versions have one layout; the engine keeps DNSv4 ones.
static_assert(sizeof(EFI_DNS4_COMPLETION_TOKEN) == sizeof(EFI_DNS6_COMPLETION_TOKEN));
// With equal offsets the engine can write a DNSv6 caller's result through the DNSv4 token type.
static_assert(offsetof(EFI_DNS4_COMPLETION_TOKEN, RspData) == offsetof(EFI_DNS6_COMPLETION_TOKEN, RspData));

using ServerAddress = std::array<UINT8, 16>;  // the first 4 bytes for DNSv4

// One query in flight. The token belongs to the caller and must stay valid until its event is
// signalled. The query bytes and Id are kept so that each retry sends the same message.
struct Lookup {
  EFI_DNS4_COMPLETION_TOKEN *Token = nullptr;
  std::string Name;
  std::vector<UINT8> Query;
  UINT16 Id = 0;
  size_t Server = 0;    // index into the child's list
  UINT32 Round = 0;     // rounds over all servers done
  UINT32 Rounds = 1;    // how many to do
  UINT64 Interval = 0;  // ns per server
  // Absolute time on the NowNanoseconds clock, set again by each send.
  UINT64 Deadline = 0;
  int Fd = -1;
};

// Protocol must stay first, since ChildOf casts the protocol pointer to this structure to reach
// Owner.
struct ChildInterface {
  EFI_DNS4_PROTOCOL Protocol;
  Dns4Child *Owner;
};
struct ChildInterface6 {
  EFI_DNS6_PROTOCOL Protocol;
  Dns4Child *Owner;
};

// A child carries the interfaces of both versions, but only the one InterfaceOf selects is
// installed. Its address is the event context and the Owner of both interfaces, so it must not
// move.
struct Dns4Child {
  ChildInterface Interface;
  ChildInterface6 Interface6;
  Dns4Service *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  std::vector<ServerAddress> Servers;
  // Zero means not set; ChildHostNameToIp then falls back to its own defaults.
  UINT32 RetryCount = 0, RetryInterval = 0;
  std::vector<std::unique_ptr<Lookup>> Pending;
  EFI_EVENT Answered = nullptr;  // signalled when a lookup's socket has a reply: the lookups move on at once
};

struct BindingInterface {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  Dns4Service *Owner;
};

}  // namespace

class Dns4Service {
 public:
  // Virtual because gServices deletes a Dns6Service through a pointer to this base.
  virtual ~Dns4Service() = default;
  UINT8 Version = 4;
  Dns4ServiceConfig Config;
  EFI_HANDLE Handle = nullptr;
  BindingInterface Binding{};
  std::vector<std::unique_ptr<Dns4Child>> Children;
  // Gains one entry per send, so retries and further servers appear as repeated questions.
  std::vector<Dns4Question> Questions;
  std::vector<UINT8> OwnPath;
};

// A DNSv6 service is the same record; its children carry EFI_DNS6_PROTOCOL.
class Dns6Service : public Dns4Service {};

namespace {

std::vector<std::unique_ptr<Dns4Service>> gServices;

Dns4Child *ChildOf(EFI_DNS4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<ChildInterface *>(This)->Owner;
}
Dns4Child *ChildOf6(EFI_DNS6_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<ChildInterface6 *>(This)->Owner;
}
bool Is6(const Dns4Child *C) { return C->Owner->Version == 6; }
UINT16 RecordType(const Dns4Child *C) { return Is6(C) ? 28 : 1; }  // AAAA or A
size_t AddressLength(const Dns4Child *C) { return Is6(C) ? 16 : 4; }

// Can be called again on a closed lookup. The watch is removed before close, because the system
// may hand the same descriptor number to another socket at once.
void CloseLookup(Lookup &L) {
  if (L.Fd >= 0) {
    UnwatchDescriptor(L.Fd);
    close(L.Fd);
  }
  L.Fd = -1;
}

// The query of an A or AAAA (Type) record of Name (RFC 1035 4.1, RFC 3596), recursion desired. False for
// a name that cannot be sent (empty label, a label above 63 bytes, a name above 253, a character outside
// ASCII).
bool BuildQuery(const std::string &Name, UINT16 Id, UINT16 Type, std::vector<UINT8> &Out) {
  if (Name.empty() || Name.size() > 253) return false;
  // The header: the identifier high byte first, flags with only recursion desired set, and one
  // question.
  Out = {UINT8(Id >> 8), UINT8(Id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t Start = 0;
  // Drops one trailing dot, since the root label is added at the end anyway. The name a.bc becomes
  // 1 a 2 b c 0.
  std::string Trimmed = Name.back() == '.' ? Name.substr(0, Name.size() - 1) : Name;
  // The test includes equality so that an empty last label is seen: the name a.. is trimmed to a.,
  // whose second label has length zero and is refused.
  while (Start <= Trimmed.size()) {
    size_t Dot = Trimmed.find('.', Start);
    if (Dot == std::string::npos) Dot = Trimmed.size();
    size_t Length = Dot - Start;
    if (Length == 0 || Length > 63) return false;
    Out.push_back(UINT8(Length));
    Out.insert(Out.end(), Trimmed.begin() + Start, Trimmed.begin() + Dot);
    Start = Dot + 1;
  }
  Out.push_back(0);
  Out.insert(Out.end(), {UINT8(Type >> 8), UINT8(Type), 0, 1});  // class IN
  return true;
}

// Skips a (possibly compressed) name at *At; false when it runs past the message.
bool SkipName(const std::vector<UINT8> &M, size_t *At) {
  // The label limit bounds the walk. A name of the permitted 255 bytes has fewer labels than this.
  for (int Labels = 0; Labels < 128; ++Labels) {
    if (*At >= M.size()) return false;
    UINT8 L = M[*At];
    if (L == 0) {
      ++*At;
      return true;
    }
    if ((L & 0xC0) == 0xC0) {
      // A compression pointer takes two bytes and ends the name. It need not be followed, as only
      // the position after the name matters.
      if (*At + 2 > M.size()) return false;
      *At += 2;
      return true;
    }
    if ((L & 0xC0) != 0) return false;
    *At += 1 + L;
  }
  return false;
}

// The records of Type (of Length bytes) in a reply to Id: EFI_SUCCESS with Addresses, EFI_NOT_FOUND for a
// name error, EFI_DEVICE_ERROR for another failure or no such record, EFI_NOT_READY when it is no reply
// of ours.
EFI_STATUS ReadReply(const std::vector<UINT8> &M, UINT16 Id, UINT16 Wanted, size_t WantedLength,
                     std::vector<ServerAddress> &Addresses) {
  // Too short, another identifier or not a response: Advance keeps listening instead of failing
  // the lookup.
  if (M.size() < 12 || (UINT16(M[0] << 8 | M[1])) != Id || (M[2] & 0x80) == 0) return EFI_NOT_READY;
  UINT8 Rcode = M[3] & 0x0F;
  if (Rcode == 3) return EFI_NOT_FOUND;
  if (Rcode != 0) return EFI_DEVICE_ERROR;
  UINT16 Questions = UINT16(M[4] << 8 | M[5]), Answers = UINT16(M[6] << 8 | M[7]);
  size_t At = 12;
  for (UINT16 Q = 0; Q < Questions; ++Q) {
    // The 4 bytes after the name are the question's type and class.
    if (!SkipName(M, &At) || At + 4 > M.size()) return EFI_DEVICE_ERROR;
    At += 4;
  }
  for (UINT16 A = 0; A < Answers; ++A) {
    // The fixed part is 10 bytes: type 2, class 2, time to live 4, data length 2.
    if (!SkipName(M, &At) || At + 10 > M.size()) return EFI_DEVICE_ERROR;
    UINT16 Type = UINT16(M[At] << 8 | M[At + 1]), Class = UINT16(M[At + 2] << 8 | M[At + 3]);
    UINT16 Length = UINT16(M[At + 8] << 8 | M[At + 9]);
    At += 10;
    if (At + Length > M.size()) return EFI_DEVICE_ERROR;
    // Other records, such as aliases, are stepped over. The exact length test also keeps the copy
    // within the 16-byte address.
    if (Type == Wanted && Class == 1 && Length == WantedLength) {
      ServerAddress Address{};
      std::memcpy(Address.data(), &M[At], Length);
      Addresses.push_back(Address);
    }
    At += Length;
  }
  return Addresses.empty() ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Sends the query to the current server from a new socket. Closing the old one means that a late
// answer from the previous server is no longer received.
bool SendTo(Dns4Child *C, Lookup &L) {
  CloseLookup(L);
  const Dns4ServiceConfig &Config = C->Owner->Config;
  int Family = Is6(C) ? AF_INET6 : AF_INET;
  L.Fd = Config.OpenSocket ? Config.OpenSocket() : socket(Family, SOCK_DGRAM, 0);
  if (L.Fd < 0) return false;
  // Advance reads until recv fails, so a blocking socket would hang it once no datagram is left.
  fcntl(L.Fd, F_SETFL, fcntl(L.Fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage To{};
  socklen_t ToLength;
  const void *Bytes;
  if (Is6(C)) {
    auto *To6 = reinterpret_cast<sockaddr_in6 *>(&To);
    To6->sin6_family = AF_INET6;
    To6->sin6_port = htons(Config.ServerPort);
    std::memcpy(&To6->sin6_addr, C->Servers[L.Server].data(), 16);
    ToLength = sizeof(sockaddr_in6);
    Bytes = &To6->sin6_addr;
  } else {
    auto *To4 = reinterpret_cast<sockaddr_in *>(&To);
    To4->sin_family = AF_INET;
    To4->sin_port = htons(Config.ServerPort);
    std::memcpy(&To4->sin_addr, C->Servers[L.Server].data(), 4);
    ToLength = sizeof(sockaddr_in);
    Bytes = &To4->sin_addr;
  }
  char Text[INET6_ADDRSTRLEN] = {};
  inet_ntop(Family, Bytes, Text, sizeof Text);
  // Recorded before the send, so an attempt that fails in sendto is listed as well.
  C->Owner->Questions.push_back({L.Name, Text});
  L.Deadline = NowNanoseconds() + L.Interval;
  // The watch is set before the query leaves, so it is in place by the time an answer can arrive.
  if (C->Answered != nullptr) WatchDescriptor(L.Fd, C->Answered);
  return sendto(L.Fd, L.Query.data(), L.Query.size(), 0, reinterpret_cast<sockaddr *>(&To), ToLength) ==
         ssize_t(L.Query.size());
}

// Ends a lookup: the socket is closed, the token filled and the event signalled last, because a
// notify function may read the token at once. The caller still has to remove the lookup from
// Pending.
void Complete(Lookup &L, EFI_STATUS Status, const std::vector<ServerAddress> &Addresses, size_t Length) {
  CloseLookup(L);
  L.Token->Status = Status;
  // Cleared first, so a failed lookup leaves no stale pointer in the token.
  L.Token->RspData.H2AData = nullptr;
  if (Status == EFI_SUCCESS) {
    VOID *Data = nullptr, *List = nullptr;
    if (BS()->AllocatePool(EfiBootServicesData, sizeof(DNS_HOST_TO_ADDR_DATA), &Data) != EFI_SUCCESS ||
        BS()->AllocatePool(EfiBootServicesData, Addresses.size() * Length, &List) != EFI_SUCCESS) {
      // Covers the case where only the second allocation failed.
      if (Data != nullptr) BS()->FreePool(Data);
      L.Token->Status = EFI_OUT_OF_RESOURCES;
    } else {
      for (size_t I = 0; I < Addresses.size(); ++I)
        std::memcpy(static_cast<UINT8 *>(List) + I * Length, Addresses[I].data(), Length);
      auto *H2A = static_cast<DNS_HOST_TO_ADDR_DATA *>(Data);
      H2A->IpCount = UINT32(Addresses.size());
      // The list holds raw addresses packed Length bytes apart, so the cast serves DNSv6 as well:
      // two addresses take 8 bytes for A and 32 for AAAA.
      H2A->IpList = static_cast<EFI_IPv4_ADDRESS *>(List);
      L.Token->RspData.H2AData = H2A;
    }
  }
  BS()->SignalEvent(L.Token->Event);
}

// Moves L on: a reply read, or the next server (and round) when the time of this one is up. True when
// the lookup is finished.
bool Advance(Dns4Child *C, Lookup &L) {
  UINT8 Buffer[1500];
  for (;;) {
    ssize_t Got = L.Fd >= 0 ? recv(L.Fd, Buffer, sizeof Buffer, 0) : -1;
    if (Got < 0) break;
    std::vector<UINT8> Message(Buffer, Buffer + Got);
    std::vector<ServerAddress> Addresses;
    EFI_STATUS Status = ReadReply(Message, L.Id, RecordType(C), AddressLength(C), Addresses);
    if (Status == EFI_NOT_READY) continue;
    // The first reply to this query settles the lookup, even with an error; the other servers are
    // not asked.
    Complete(L, Status, Addresses, AddressLength(C));
    return true;
  }
  // Tested after the socket was read, so an answer already waiting counts even past the deadline.
  if (NowNanoseconds() < L.Deadline) return false;
  // With two servers and two rounds the sends go to 0, 1, 0, 1 and the lookup then times out,
  // after four intervals in total.
  if (++L.Server == C->Servers.size()) {
    L.Server = 0;
    if (++L.Round == L.Rounds) {
      Complete(L, EFI_TIMEOUT, {}, 0);
      return true;
    }
  }
  if (!SendTo(C, L)) {
    Complete(L, EFI_DEVICE_ERROR, {}, 0);
    return true;
  }
  return false;
}

// Configure(NULL) of either version: every lookup ends as aborted.
EFI_STATUS ResetChild(Dns4Child *C) {
  {
    // Each token gets its status before its event is signalled, and the sockets are closed here
    // because destroying a Lookup does not close them.
    for (auto &L : C->Pending) {
      CloseLookup(*L);
      L->Token->Status = EFI_ABORTED;
      BS()->SignalEvent(L->Token->Event);
    }
    C->Pending.clear();
    C->Configured = false;
    C->Servers.clear();
    return EFI_SUCCESS;
  }
}

EFI_STATUS Configure(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Data) {
  Dns4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) return ResetChild(C);
  // 17 is the IP protocol number of UDP. These checks come before Servers is cleared, so a refused
  // configuration leaves the earlier one in force.
  if (Data->Protocol != 17 || (Data->DnsServerListCount != 0 && Data->DnsServerList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Data->DnsServerListCount == 0) return EFI_UNSUPPORTED;  // no default servers on the host
  C->Servers.clear();
  for (UINTN I = 0; I < Data->DnsServerListCount; ++I) {
    ServerAddress A{};
    // Fills the first 4 of 16 bytes; SendTo reads back just those for DNSv4.
    std::memcpy(A.data(), Data->DnsServerList[I].Addr, 4);
    C->Servers.push_back(A);
  }
  C->RetryCount = Data->RetryCount;
  C->RetryInterval = Data->RetryInterval;
  C->Configured = true;
  return EFI_SUCCESS;
}

// Follows the same rules as Configure, with full 16-byte addresses.
EFI_STATUS Configure6(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *Data) {
  Dns4Child *C = ChildOf6(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) return ResetChild(C);
  if (Data->Protocol != 17 || (Data->DnsServerCount != 0 && Data->DnsServerList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Data->DnsServerCount == 0) return EFI_UNSUPPORTED;  // no default servers on the host
  C->Servers.clear();
  for (UINT32 I = 0; I < Data->DnsServerCount; ++I) {
    ServerAddress A{};
    std::memcpy(A.data(), Data->DnsServerList[I].Addr, 16);
    C->Servers.push_back(A);
  }
  C->RetryCount = Data->RetryCount;
  C->RetryInterval = Data->RetryInterval;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS ChildHostNameToIp(Dns4Child *C, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (C == nullptr || HostName == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  auto L = std::make_unique<Lookup>();
  for (const CHAR16 *At = HostName; *At != 0; ++At) {
    // Accepts 0x21 to 0x7F only, so the narrowing to char below loses nothing.
    if (*At >= 0x80 || *At <= 0x20) return EFI_INVALID_PARAMETER;
    L->Name.push_back(char(*At));
  }
  // One counter serves all children, so lookups started in succession carry different identifiers.
  static UINT16 NextId = 0x4D31;
  L->Id = NextId++;
  if (!BuildQuery(L->Name, L->Id, RecordType(C), L->Query)) return EFI_INVALID_PARAMETER;
  L->Token = Token;
  // A non-zero value in the token overrides the child's. If both are zero, the lookup makes one
  // round with 2 seconds per server.
  UINT32 Retry = Token->RetryCount != 0 ? Token->RetryCount : C->RetryCount;
  UINT32 Interval = Token->RetryInterval != 0 ? Token->RetryInterval : C->RetryInterval;
  L->Rounds = Retry != 0 ? Retry : 1;
  L->Interval = UINT64(Interval != 0 ? Interval : 2) * 1000000000ull;
  Token->Status = EFI_NOT_READY;
  // A failed first send is reported by the return value alone: the event is not signalled and
  // nothing is queued.
  if (!SendTo(C, *L)) {
    CloseLookup(*L);
    return EFI_DEVICE_ERROR;
  }
  C->Pending.push_back(std::move(L));
  return EFI_SUCCESS;
}

EFI_STATUS HostNameToIp(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  return ChildHostNameToIp(ChildOf(This), HostName, Token);
}
EFI_STATUS HostNameToIp6(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName, EFI_DNS6_COMPLETION_TOKEN *Token) {
  // The cast relies on the layout assertions near the top.
  return ChildHostNameToIp(ChildOf6(This), HostName, reinterpret_cast<EFI_DNS4_COMPLETION_TOKEN *>(Token));
}

// At TPL_CALLBACK, so that a completion's notify (which may wait, and so answer a socket) runs after the
// list is walked.
void AdvanceAll(Dns4Child *C) {
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  for (size_t I = 0; I < C->Pending.size();) {
    if (Advance(C, *C->Pending[I])) {
      // Erasing moves the next lookup into slot I, so the index advances only when nothing was
      // removed.
      C->Pending.erase(C->Pending.begin() + I);
    } else {
      ++I;
    }
  }
  BS()->RestoreTPL(Old);
}

void OnAnswered(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Dns4Child *>(Context);
  // Skips a signal that is delivered after the child was reset.
  if (C->Configured) AdvanceAll(C);
}

EFI_STATUS ChildPoll(Dns4Child *C) {
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  AdvanceAll(C);
  return EFI_SUCCESS;
}

EFI_STATUS Poll(EFI_DNS4_PROTOCOL *This) { return ChildPoll(ChildOf(This)); }
EFI_STATUS Poll6(EFI_DNS6_PROTOCOL *This) { return ChildPoll(ChildOf6(This)); }

EFI_STATUS ChildCancel(Dns4Child *C, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < C->Pending.size(); ++I) {
    // Tokens are matched by address. One whose lookup has already completed is no longer in
    // Pending, so the result is EFI_NOT_FOUND.
    if (Token != nullptr && C->Pending[I]->Token != Token) continue;
    CloseLookup(*C->Pending[I]);
    C->Pending[I]->Token->Status = EFI_ABORTED;
    BS()->SignalEvent(C->Pending[I]->Token->Event);
    C->Pending.erase(C->Pending.begin() + I);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Cancel(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  return ChildCancel(ChildOf(This), Token);
}
EFI_STATUS Cancel6(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token) {
  return ChildCancel(ChildOf6(This), reinterpret_cast<EFI_DNS4_COMPLETION_TOKEN *>(Token));
}

EFI_STATUS NotUsed() { return EFI_UNSUPPORTED; }

const EFI_GUID &ProtocolOf(const Dns4Service *S) {
  return S->Version == 6 ? gEfiDns6ProtocolGuid : gEfiDns4ProtocolGuid;
}
// Installing and uninstalling must name the same pointer, so both obtain it here.
VOID *InterfaceOf(Dns4Child *C) {
  return Is6(C) ? static_cast<VOID *>(&C->Interface6.Protocol) : &C->Interface.Protocol;
}

Dns4Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<BindingInterface *>(This)->Owner;
}

// Prepares the interfaces and the event before installing the protocol, so a child is complete
// when callers first see it. Moving the unique_ptr into Children later leaves its address
// unchanged.
EFI_STATUS CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Dns4Service *S = ServiceOf(This);
  if (S == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto C = std::make_unique<Dns4Child>();
  C->Owner = S;
  C->Interface.Owner = C.get();
  C->Interface.Protocol = {NotUsed, Configure, HostNameToIp, NotUsed, NotUsed, NotUsed, Poll, Cancel};
  C->Interface6.Owner = C.get();
  C->Interface6.Protocol = {NotUsed, Configure6, HostNameToIp6, NotUsed, NotUsed, NotUsed, Poll6, Cancel6};
  EFI_STATUS Status = BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnAnswered, C.get(), &C->Answered);
  if (EFI_ERROR(Status)) return Status;
  // Works on a copy, so the caller's handle changes only on success. A non-null handle receives
  // the protocol; a null one asks for a new handle.
  EFI_HANDLE Handle = *ChildHandle;
  Status = BS()->InstallProtocolInterface(&Handle, &ProtocolOf(S), EFI_NATIVE_INTERFACE, InterfaceOf(C.get()));
  if (EFI_ERROR(Status)) {
    // The event's context is the child about to be freed, so the event must go first.
    BS()->CloseEvent(C->Answered);
    return Status;
  }
  C->Handle = Handle;
  *ChildHandle = Handle;
  S->Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Dns4Service *S = ServiceOf(This);
  if (S == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < S->Children.size(); ++I) {
    Dns4Child *C = S->Children[I].get();
    if (C->Handle != ChildHandle) continue;
    // Uninstalled first: if the firmware refuses, the child stays fully usable.
    EFI_STATUS Status = BS()->UninstallProtocolInterface(ChildHandle, &ProtocolOf(S), InterfaceOf(C));
    if (EFI_ERROR(Status)) return Status;
    // Aborts the lookups while the event still exists, since their sockets are watched on its
    // behalf.
    ResetChild(C);
    BS()->CloseEvent(C->Answered);
    S->Children.erase(S->Children.begin() + I);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Shutdown path: sockets are closed, but no token is completed and no event signalled.
void ForgetAll() {
  for (auto &S : gServices) {
    for (auto &C : S->Children) {
      for (auto &L : C->Pending) CloseLookup(*L);
    }
  }
  gServices.clear();
}

Dns4Service *InstallService(const Dns4ServiceConfig &Config, UINT8 Version) {
  static bool HookRegistered = false;
  if (!HookRegistered) {
    AddShutdownHook(ForgetAll);
    HookRegistered = true;
  }
  // A real Dns6Service is created for version 6, which makes the downcast in InstallDns6Service
  // valid.
  std::unique_ptr<Dns4Service> Owned = Version == 6 ? std::make_unique<Dns6Service>() : std::make_unique<Dns4Service>();
  Dns4Service *S = Owned.get();
  S->Version = Version;
  S->Config = Config;
  S->Handle = Config.Controller;
  S->Binding.Owner = S;
  S->Binding.Protocol = {CreateChild, DestroyChild};
  const EFI_GUID &Binding = Version == 6 ? gEfiDns6ServiceBindingProtocolGuid : gEfiDns4ServiceBindingProtocolGuid;
  // Updates S->Handle if the configured controller was null. On failure Owned frees the service.
  if (EFI_ERROR(BS()->InstallProtocolInterface(&S->Handle, &Binding, EFI_NATIVE_INTERFACE, &S->Binding.Protocol))) {
    return nullptr;
  }
  gServices.push_back(std::move(Owned));
  return S;
}

}  // namespace

Dns4Service *InstallDns4Service(const Dns4ServiceConfig &Config) { return InstallService(Config, 4); }
Dns6Service *InstallDns6Service(const Dns4ServiceConfig &Config) {
  // A null result stays null through the cast.
  return static_cast<Dns6Service *>(InstallService(Config, 6));
}
const std::vector<Dns4Question> &Dns6Questions(Dns6Service *S) { return S->Questions; }

EFI_HANDLE Dns4ServiceHandle(Dns4Service *S) { return S->Handle; }
UINTN Dns4ChildCount(Dns4Service *S) { return S->Children.size(); }
// The reference stays valid until the shutdown hook frees the service, and the list grows as
// lookups are sent.
const std::vector<Dns4Question> &Dns4Questions(Dns4Service *S) { return S->Questions; }

}  // namespace host::dns
