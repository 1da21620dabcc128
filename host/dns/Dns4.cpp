// DNSv4 service binding and children over UDP sockets (see Dns.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/dns/Dns.h"
#include "uefi/Protocol/Dns4.h"

namespace host::dns {
namespace {

// Resolves host names to IPv4 addresses by sending A queries over nonblocking UDP sockets and
// reporting through EFI completion tokens. InstallDns4Service puts a service binding on a handle,
// and its CreateChild makes children that must be configured with servers before they take
// lookups. HostNameToIp sends the first question and parks a Lookup in the child's Pending list.
// From then on Poll, or the Answered event when a socket has data, runs AdvanceAll, which reads
// replies, moves on at a deadline and completes tokens. gServices owns the services, they own
// their children, and the children own their lookups.
EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

struct Dns4Child;

// One name being resolved. It has no destructor that closes Fd, so a path that drops a Lookup must
// call CloseLookup first or the descriptor leaks and stays watched. Token belongs to the consumer
// and has to stay valid until it is completed or aborted.
struct Lookup {
  EFI_DNS4_COMPLETION_TOKEN *Token = nullptr;
  std::string Name;
  // Built once in HostNameToIp and resent unchanged, so the questions to all servers and rounds
  // carry the same Id.
  std::vector<UINT8> Query;
  UINT16 Id = 0;
  size_t Server = 0;    // index into the child's list
  UINT32 Round = 0;     // rounds over all servers done
  UINT32 Rounds = 1;    // how many to do
  UINT64 Interval = 0;  // ns per server
  // NowNanoseconds() value at which the current server's time is up; SendTo sets it anew for each
  // question.
  UINT64 Deadline = 0;
  int Fd = -1;
};

// What a consumer holds is a pointer to Protocol. It must stay the first member, because ChildOf
// casts that pointer back to the whole structure to reach Owner.
struct ChildInterface {
  EFI_DNS4_PROTOCOL Protocol;
  Dns4Child *Owner;
};

// Held by unique_ptr so that its address never moves: Interface.Owner and the context of the
// Answered event both point at it.
struct Dns4Child {
  ChildInterface Interface;
  Dns4Service *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  std::vector<EFI_IPv4_ADDRESS> Servers;
  UINT32 RetryCount = 0, RetryInterval = 0;
  std::vector<std::unique_ptr<Lookup>> Pending;
  EFI_EVENT Answered = nullptr;  // signalled when a lookup's socket has a reply: the lookups move on at once
};

// Laid out like ChildInterface: Protocol first, so that ServiceOf can cast the protocol pointer
// back.
struct BindingInterface {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  Dns4Service *Owner;
};

}  // namespace

class Dns4Service {
 public:
  Dns4ServiceConfig Config;
  EFI_HANDLE Handle = nullptr;
  BindingInterface Binding{};
  std::vector<std::unique_ptr<Dns4Child>> Children;
  // Grows by one entry per question sent, so retries and further rounds show up as repeated names.
  std::vector<Dns4Question> Questions;
  std::vector<UINT8> OwnPath;
};

namespace {

std::vector<std::unique_ptr<Dns4Service>> gServices;

Dns4Child *ChildOf(EFI_DNS4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<ChildInterface *>(This)->Owner;
}

// Can be called again on a closed lookup, since Fd is -1 afterwards. The watch is removed before
// close because the system may hand the same descriptor number to the next socket.
void CloseLookup(Lookup &L) {
  if (L.Fd >= 0) {
    UnwatchDescriptor(L.Fd);
    close(L.Fd);
  }
  L.Fd = -1;
}

// The query of an A record of Name (RFC 1035 4.1), recursion desired. False for a name that cannot be
// sent (empty label, a label above 63 bytes, a name above 253, a character outside ASCII).
bool BuildQuery(const std::string &Name, UINT16 Id, std::vector<UINT8> &Out) {
  if (Name.empty() || Name.size() > 253) return false;
  // The 12-byte header, big-endian: Id, flags with only the recursion-desired bit (0x01 in the
  // first flag byte), one question, and zero for the three other record counts.
  Out = {UINT8(Id >> 8), UINT8(Id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t Start = 0;
  // One trailing dot only marks the name as fully qualified; left in, it would read as an empty
  // label and be refused.
  std::string Trimmed = Name.back() == '.' ? Name.substr(0, Name.size() - 1) : Name;
  // Writes each label behind its length: "ab.c" becomes 2 'a' 'b' 1 'c', and the 0 after the loop
  // ends the name. The test is <= so that a dot left at the end, as in "a.." after trimming, gives
  // one more pass with Length 0 and fails.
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
  Out.insert(Out.end(), {0, 1, 0, 1});  // type A, class IN
  return true;
}

// Skips a (possibly compressed) name at *At; false when it runs past the message.
bool SkipName(const std::vector<UINT8> &M, size_t *At) {
  // The bound on labels ends the walk on a malformed message. A step may carry *At past the end;
  // the size check at the top of the next pass catches it.
  for (int Labels = 0; Labels < 128; ++Labels) {
    if (*At >= M.size()) return false;
    UINT8 L = M[*At];
    if (L == 0) {
      ++*At;
      return true;
    }
    // Both top bits set mark a two-byte compression pointer, which ends the name. It is not
    // followed, as the callers need only the position after the name: C0 0C moves *At by 2.
    if ((L & 0xC0) == 0xC0) {
      if (*At + 2 > M.size()) return false;
      *At += 2;
      return true;
    }
    if ((L & 0xC0) != 0) return false;
    *At += 1 + L;
  }
  return false;
}

// The A records of a reply to Id: EFI_SUCCESS with Addresses, EFI_NOT_FOUND for a name error,
// EFI_DEVICE_ERROR for another failure or no A record, EFI_NOT_READY when it is no reply of ours.
EFI_STATUS ReadReply(const std::vector<UINT8> &M, UINT16 Id, std::vector<EFI_IPv4_ADDRESS> &Addresses) {
  // A message shorter than the header, with another Id, or without the response bit (0x80) is
  // passed over rather than failing the lookup, so a stray datagram does not end it.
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
    // The fixed part after the name is 10 bytes: type, class, a 4-byte time to live and the data
    // length at offset 8.
    if (!SkipName(M, &At) || At + 10 > M.size()) return EFI_DEVICE_ERROR;
    UINT16 Type = UINT16(M[At] << 8 | M[At + 1]), Class = UINT16(M[At + 2] << 8 | M[At + 3]);
    UINT16 Length = UINT16(M[At + 8] << 8 | M[At + 9]);
    At += 10;
    if (At + Length > M.size()) return EFI_DEVICE_ERROR;
    // Other records, such as a CNAME ahead of the address, are stepped over by their length, so
    // the A records behind them are still collected.
    if (Type == 1 && Class == 1 && Length == 4) {
      EFI_IPv4_ADDRESS Address;
      std::memcpy(Address.Addr, &M[At], 4);
      Addresses.push_back(Address);
    }
    At += Length;
  }
  return Addresses.empty() ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Asks the server at L.Server on a fresh socket, so a late answer to the previous question cannot
// arrive on it. Returns false when no socket can be had or the datagram is not sent whole; the
// caller then has to close the lookup, as the socket may be open and watched.
bool SendTo(Dns4Child *C, Lookup &L) {
  CloseLookup(L);
  const Dns4ServiceConfig &Config = C->Owner->Config;
  L.Fd = Config.OpenSocket ? Config.OpenSocket() : socket(AF_INET, SOCK_DGRAM, 0);
  if (L.Fd < 0) return false;
  // Advance reads until recv fails, so a blocking socket would hang the firmware in Poll.
  fcntl(L.Fd, F_SETFL, fcntl(L.Fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Config.ServerPort);
  std::memcpy(&To.sin_addr, C->Servers[L.Server].Addr, 4);
  char Text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &To.sin_addr, Text, sizeof Text);
  C->Owner->Questions.push_back({L.Name, Text});
  L.Deadline = NowNanoseconds() + L.Interval;
  // The watch is set before the datagram leaves, so even an immediate reply signals Answered.
  if (C->Answered != nullptr) WatchDescriptor(L.Fd, C->Answered);
  return sendto(L.Fd, L.Query.data(), L.Query.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof To) ==
         ssize_t(L.Query.size());
}

// Ends a lookup: closes its socket, fills the token and signals it. It does not take L out of
// Pending; Advance returns true so that AdvanceAll does.
void Complete(Lookup &L, EFI_STATUS Status, const std::vector<EFI_IPv4_ADDRESS> &Addresses) {
  CloseLookup(L);
  L.Token->Status = Status;
  // Cleared first so that a token with any status but EFI_SUCCESS carries no data to free.
  L.Token->RspData.H2AData = nullptr;
  if (Status == EFI_SUCCESS) {
    VOID *Data = nullptr, *List = nullptr;
    // The header and the address list are two separate pool blocks, so the consumer frees both.
    // When the second allocation fails, the first is released here.
    if (BS()->AllocatePool(EfiBootServicesData, sizeof(DNS_HOST_TO_ADDR_DATA), &Data) != EFI_SUCCESS ||
        BS()->AllocatePool(EfiBootServicesData, Addresses.size() * sizeof(EFI_IPv4_ADDRESS), &List) != EFI_SUCCESS) {
      if (Data != nullptr) BS()->FreePool(Data);
      L.Token->Status = EFI_OUT_OF_RESOURCES;
    } else {
      std::memcpy(List, Addresses.data(), Addresses.size() * sizeof(EFI_IPv4_ADDRESS));
      auto *H2A = static_cast<DNS_HOST_TO_ADDR_DATA *>(Data);
      H2A->IpCount = UINT32(Addresses.size());
      H2A->IpList = static_cast<EFI_IPv4_ADDRESS *>(List);
      L.Token->RspData.H2AData = H2A;
    }
  }
  // Signalled last, because the consumer's notify may read the status and the data at once.
  BS()->SignalEvent(L.Token->Event);
}

// Moves L on: a reply read, or the next server (and round) when the time of this one is up. True when
// the lookup is finished.
bool Advance(Dns4Child *C, Lookup &L) {
  UINT8 Buffer[1500];
  // Drains the socket: datagrams that are not our reply, empty ones included, are skipped until a
  // reply is found or recv has nothing more.
  for (;;) {
    ssize_t Got = L.Fd >= 0 ? recv(L.Fd, Buffer, sizeof Buffer, 0) : -1;
    if (Got < 0) break;
    std::vector<UINT8> Message(Buffer, Buffer + Got);
    std::vector<EFI_IPv4_ADDRESS> Addresses;
    EFI_STATUS Status = ReadReply(Message, L.Id, Addresses);
    if (Status == EFI_NOT_READY) continue;
    Complete(L, Status, Addresses);
    return true;
  }
  if (NowNanoseconds() < L.Deadline) return false;
  // With two servers and Rounds 1, the first deadline moves Server from 0 to 1 and asks again; the
  // second makes it 2, which wraps to 0, brings Round to 1 and completes with EFI_TIMEOUT.
  if (++L.Server == C->Servers.size()) {
    L.Server = 0;
    if (++L.Round == L.Rounds) {
      Complete(L, EFI_TIMEOUT, {});
      return true;
    }
  }
  if (!SendTo(C, L)) {
    Complete(L, EFI_DEVICE_ERROR, {});
    return true;
  }
  return false;
}

// Null Data resets the child: pending tokens end with EFI_ABORTED, and lookups and polls are
// refused until it is configured again. Otherwise the server list is copied, so the caller's array
// need not outlive the call.
EFI_STATUS Configure(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Data) {
  Dns4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) {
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
  // 17 is the IP protocol number of UDP, the only transport used here.
  if (Data->Protocol != 17 || (Data->DnsServerListCount != 0 && Data->DnsServerList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Data->DnsServerListCount == 0) return EFI_UNSUPPORTED;  // no default servers on the host
  C->Servers.assign(Data->DnsServerList, Data->DnsServerList + Data->DnsServerListCount);
  C->RetryCount = Data->RetryCount;
  C->RetryInterval = Data->RetryInterval;
  C->Configured = true;
  return EFI_SUCCESS;
}

// A failure comes back only as the return value: the token's event is not signalled and nothing
// joins Pending. On success the result arrives later through the token.
EFI_STATUS HostNameToIp(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  Dns4Child *C = ChildOf(This);
  if (C == nullptr || HostName == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  auto L = std::make_unique<Lookup>();
  for (const CHAR16 *At = HostName; *At != 0; ++At) {
    // Checked before the narrowing to char, which would drop the high byte and turn a foreign
    // character into some other one.
    if (*At >= 0x80 || *At <= 0x20) return EFI_INVALID_PARAMETER;
    L->Name.push_back(char(*At));
  }
  // Shared by all children and services, so lookups in flight together get different Ids until the
  // 16-bit counter wraps.
  static UINT16 NextId = 0x4D31;
  L->Id = NextId++;
  if (!BuildQuery(L->Name, L->Id, L->Query)) return EFI_INVALID_PARAMETER;
  L->Token = Token;
  // A nonzero value in the token wins over the child's, and that over the defaults. Token
  // RetryCount 0 with 3 in the child gives 3 rounds; with both intervals 0, each server gets 2 s,
  // stored as 2000000000 ns.
  UINT32 Retry = Token->RetryCount != 0 ? Token->RetryCount : C->RetryCount;
  UINT32 Interval = Token->RetryInterval != 0 ? Token->RetryInterval : C->RetryInterval;
  L->Rounds = Retry != 0 ? Retry : 1;
  L->Interval = UINT64(Interval != 0 ? Interval : 2) * 1000000000ull;
  Token->Status = EFI_NOT_READY;
  if (!SendTo(C, *L)) {
    CloseLookup(*L);
    return EFI_DEVICE_ERROR;
  }
  C->Pending.push_back(std::move(L));
  return EFI_SUCCESS;
}

// At TPL_CALLBACK, so that a completion's notify (which may wait, and so answer a socket) runs after the
// list is walked.
void AdvanceAll(Dns4Child *C) {
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  for (size_t I = 0; I < C->Pending.size();) {
    if (Advance(C, *C->Pending[I])) {
      // The next lookup slides into slot I, so the index stays where it is.
      C->Pending.erase(C->Pending.begin() + I);
    } else {
      ++I;
    }
  }
  BS()->RestoreTPL(Old);
}

// The signal may have been raised before a reset of the child, hence the check of Configured.
void OnAnswered(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Dns4Child *>(Context);
  if (C->Configured) AdvanceAll(C);
}

EFI_STATUS Poll(EFI_DNS4_PROTOCOL *This) {
  Dns4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  AdvanceAll(C);
  return EFI_SUCCESS;
}

// Gives EFI_NOT_FOUND for a token that is no longer pending, for example because its answer has
// already come.
EFI_STATUS Cancel(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  Dns4Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < C->Pending.size(); ++I) {
    if (Token != nullptr && C->Pending[I]->Token != Token) continue;
    CloseLookup(*C->Pending[I]);
    C->Pending[I]->Token->Status = EFI_ABORTED;
    BS()->SignalEvent(C->Pending[I]->Token->Event);
    C->Pending.erase(C->Pending.begin() + I);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Fills the protocol slots that a child does not implement, so a call gets an error instead of
// going through a null pointer.
EFI_STATUS NotUsed() { return EFI_UNSUPPORTED; }

Dns4Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<BindingInterface *>(This)->Owner;
}

EFI_STATUS CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Dns4Service *S = ServiceOf(This);
  if (S == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto C = std::make_unique<Dns4Child>();
  C->Owner = S;
  C->Interface.Owner = C.get();
  C->Interface.Protocol = {NotUsed, Configure, HostNameToIp, NotUsed, NotUsed, NotUsed, Poll, Cancel};
  EFI_STATUS Status = BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnAnswered, C.get(), &C->Answered);
  if (EFI_ERROR(Status)) return Status;
  // A null *ChildHandle asks for a new handle, another value adds the protocol to that handle.
  // Working on a copy leaves the caller's variable alone on failure.
  EFI_HANDLE Handle = *ChildHandle;
  Status = BS()->InstallProtocolInterface(&Handle, &gEfiDns4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Interface.Protocol);
  if (EFI_ERROR(Status)) {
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
    // Uninstalled first: if the firmware refuses, the child is still whole and usable. After that
    // the reset aborts pending tokens and removes the socket watches, and only then can the event
    // they signal be closed and the child freed.
    EFI_STATUS Status = BS()->UninstallProtocolInterface(ChildHandle, &gEfiDns4ProtocolGuid, &C->Interface.Protocol);
    if (EFI_ERROR(Status)) return Status;
    Configure(&C->Interface.Protocol, nullptr);
    BS()->CloseEvent(C->Answered);
    S->Children.erase(S->Children.begin() + I);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Closes the sockets by hand, as freeing a Lookup would not. Tokens are not completed, and
// pointers returned by InstallDns4Service are dangling afterwards.
void ForgetAll() {
  for (auto &S : gServices) {
    for (auto &C : S->Children) {
      for (auto &L : C->Pending) CloseLookup(*L);
    }
  }
  gServices.clear();
}

}  // namespace

Dns4Service *InstallDns4Service(const Dns4ServiceConfig &Config) {
  // One hook serves all services, since ForgetAll walks the whole list.
  static bool HookRegistered = false;
  if (!HookRegistered) {
    AddShutdownHook(ForgetAll);
    HookRegistered = true;
  }
  auto Owned = std::make_unique<Dns4Service>();
  Dns4Service *S = Owned.get();
  S->Config = Config;
  // When this is null, InstallProtocolInterface creates a handle and stores it back, which is what
  // Dns4ServiceHandle then returns.
  S->Handle = Config.Controller;
  S->Binding.Owner = S;
  S->Binding.Protocol = {CreateChild, DestroyChild};
  if (EFI_ERROR(BS()->InstallProtocolInterface(&S->Handle, &gEfiDns4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &S->Binding.Protocol))) {
    return nullptr;
  }
  gServices.push_back(std::move(Owned));
  return S;
}

EFI_HANDLE Dns4ServiceHandle(Dns4Service *S) { return S->Handle; }
UINTN Dns4ChildCount(Dns4Service *S) { return S->Children.size(); }
const std::vector<Dns4Question> &Dns4Questions(Dns4Service *S) { return S->Questions; }

}  // namespace host::dns
