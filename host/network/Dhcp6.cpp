// The platform's DHCPv6 client over UDP sockets on a kernel interface (see Dhcp6.h).
#include "host/network/Dhcp6.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "host/Firmware.h"
#include "uefi/Protocol/Dhcp6.h"
#include "uefi/Protocol/Ip6.h"

// POSIX leaves this declaration to the program. AssignAddress passes it on so that the spawned
// tool runs with this process's environment.
extern char **environ;

namespace host::network {

class Dhcp6Service;

namespace {

constexpr UINT16 kClientPort = 546, kServerPort = 547;
constexpr UINT8 kSolicit = 1, kAdvertise = 2, kRequest = 3, kReply = 7, kInformationRequest = 11;
constexpr UINT16 kOptClientId = 1, kOptServerId = 2, kOptIaNa = 3, kOptIaAddr = 5, kOptOro = 6, kOptElapsed = 8;
constexpr UINT16 kOptStatus = 13, kOptDns = 23;
constexpr UINT64 kLongestExchangeMs = 120000;

EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

// Wire fields are big-endian and may be unaligned, so they are put together byte by byte: 01 2C
// gives 300.
UINT16 Get16(const UINT8 *P) { return static_cast<UINT16>(P[0] << 8 | P[1]); }
// The first byte is widened to UINT32 before its shift, since an int shifted by 24 could run into
// the sign bit.
UINT32 Get32(const UINT8 *P) { return UINT32(P[0]) << 24 | UINT32(P[1]) << 16 | UINT32(P[2]) << 8 | P[3]; }
void Put16(std::vector<UINT8> &B, UINT16 V) {
  B.push_back(static_cast<UINT8>(V >> 8));
  B.push_back(static_cast<UINT8>(V));
}
void Put32(std::vector<UINT8> &B, UINT32 V) {
  Put16(B, static_cast<UINT16>(V >> 16));
  Put16(B, static_cast<UINT16>(V));
}
// Code and length take two bytes each and the length leaves out those four, so Data must stay
// within 65535 bytes.
void PutOption(std::vector<UINT8> &B, UINT16 Code, const std::vector<UINT8> &Data) {
  Put16(B, Code);
  Put16(B, static_cast<UINT16>(Data.size()));
  B.insert(B.end(), Data.begin(), Data.end());
}

// The options of a message body (after the four header bytes): code, and data within the message.
struct Option {
  UINT16 Code;
  const UINT8 *Data;
  UINT16 Length;
};
// Walks the code/length/data records without copying: each Data points into P, so the list is good
// only while that buffer lives. The bytes 00 08 00 02 00 00 give code 8, length 2 and move At to
// 6. An empty body is valid and gives no options; on false, Out still holds the options read
// before the broken one.
bool SplitOptions(const UINT8 *P, size_t Length, std::vector<Option> &Out) {
  size_t At = 0;
  while (At < Length) {
    if (Length - At < 4) return false;
    UINT16 Code = Get16(P + At), Len = Get16(P + At + 2);
    // Compares against what is left after the four header bytes; line order matters, as the check
    // above keeps this unsigned subtraction from wrapping.
    if (Length - At - 4 < Len) return false;
    Out.push_back({Code, P + At + 4, Len});
    At += 4 + size_t(Len);
  }
  return true;
}
// Returns the first match when a code repeats. The pointer goes into List, so it dies when the
// list is changed or destroyed.
const Option *Find(const std::vector<Option> &List, UINT16 Code) {
  for (const Option &O : List)
    if (O.Code == Code) return &O;
  return nullptr;
}

// The first address of an IA_NA option (of our IAID), with a success status; false otherwise.
bool LeasedAddress(const Option &IaNa, UINT32 IaId, EFI_DHCP6_IA_ADDRESS *Out) {
  // The fixed part is 12 bytes: the IAID and two 32-bit times, which are not read here. The nested
  // options start after it.
  if (IaNa.Length < 12 || Get32(IaNa.Data) != IaId) return false;
  std::vector<Option> Inner;
  if (!SplitOptions(IaNa.Data + 12, IaNa.Length - 12, Inner)) return false;
  // A missing status option counts as success. One too short to hold its two-byte code counts as a
  // failure.
  if (const Option *S = Find(Inner, kOptStatus); S != nullptr && (S->Length < 2 || Get16(S->Data) != 0)) return false;
  const Option *A = Find(Inner, kOptIaAddr);
  // 24 bytes are the address (16) and the preferred and valid lifetimes (4 each). Out is written
  // only after all checks, so a false return leaves it untouched.
  if (A == nullptr || A->Length < 24) return false;
  std::vector<Option> AddressOptions;
  if (SplitOptions(A->Data + 24, A->Length - 24, AddressOptions)) {
    if (const Option *S = Find(AddressOptions, kOptStatus); S != nullptr && (S->Length < 2 || Get16(S->Data) != 0)) {
      return false;
    }
  }
  std::memcpy(Out->IpAddress.Addr, A->Data, 16);
  Out->PreferredLifetime = Get32(A->Data + 16);
  Out->ValidLifetime = Get32(A->Data + 20);
  return true;
}

struct Dhcp6Child;

}  // namespace

class Dhcp6Service {
 public:
  Dhcp6ServiceConfig Config;
  // BindingRecord repeats this layout, because an unnamed type can't be named in the cast
  // ServiceOf makes. Change both together.
  struct {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;  // first: This leads back here
    Dhcp6Service *Owner;
  } Binding;
  // Owning raw pointers: SbCreateChild adds them, and SbDestroyChild or ForgetAll deletes them.
  std::vector<Dhcp6Child *> Children;
  // Grows by one record per transmission, retransmissions included.
  std::vector<Dhcp6Sent> Sent;
  // Ten bytes once installed: the four-byte prefix and the six of the MAC. It goes out as the
  // client id, and RunStart compares it with the one in an Advertise.
  std::vector<UINT8> Duid;
  EFI_IPv6_ADDRESS Leased{};
  std::vector<EFI_IPv6_ADDRESS> DnsServers;  // from the autoconfigured lease
  EFI_IP6_CONFIG_PROTOCOL Ip6Config;
  bool Ip6ConfigInstalled = false;
};

namespace {

// Owns the services. Each is allocated on its own, so the protocol addresses handed to the
// firmware stay put when this vector grows.
std::vector<std::unique_ptr<Dhcp6Service>> gServices;

struct Dhcp6Child {
  EFI_DHCP6_PROTOCOL Protocol;  // first: This leads back here
  Dhcp6Service *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_DHCP6_CONFIG_DATA Config{};
  std::vector<std::vector<UINT8>> Options;  // copies of the configured options, as on the wire
  // In seconds, in the order first interval, count, longest interval, total duration. With neither
  // a count nor a duration, Exchange applies its own limit: sends at 0, 1, 3, 7, 15, 31 and 63 s,
  // then an end at 120 s.
  EFI_DHCP6_RETRANSMISSION Solicit{1, 0, 3600, 0};
  EFI_DHCP6_STATE State = Dhcp6Init;
  EFI_DHCP6_IA_ADDRESS Address{};
  std::vector<UINT8> Reply;  // the binding Reply, whole message
  // Set while an exchange runs. Exchange stalls in the firmware and calls back into the driver, so
  // other calls can arrive on this child meanwhile; Configure, Start, InfoRequest and
  // SbDestroyChild refuse them by this flag.
  bool Busy = false;
};

// Works because Protocol is the first member. A null This gives a null child, which is what the
// callers test for.
Dhcp6Child *ChildOf(EFI_DHCP6_PROTOCOL *This) { return reinterpret_cast<Dhcp6Child *>(This); }

// The interface has a link-local address that is no longer tentative.
bool LinkLocalReady(const std::string &Interface) {
  // Each line holds the address, interface index, prefix length, scope, flags and name, with the
  // numbers in hex. An unreadable table counts as not ready.
  FILE *F = std::fopen("/proc/net/if_inet6", "r");
  if (F == nullptr) return false;
  char Hex[33], Name[IF_NAMESIZE + 1];
  unsigned Index, Prefix, Scope, Flags;
  bool Ready = false;
  while (std::fscanf(F, "%32s %x %x %x %x %16s", Hex, &Index, &Prefix, &Scope, &Flags, Name) == 6) {
    constexpr unsigned kScopeLink = 0x20, kTentative = 0x40;
    if (Interface == Name && Scope == kScopeLink && (Flags & kTentative) == 0) Ready = true;
  }
  std::fclose(F);
  return Ready;
}

int OpenClientSocket(const std::string &Interface) {
  // Non-blocking, so that recv returns at once and Exchange can give the time to the firmware's
  // Stall. Close-on-exec keeps the descriptor out of spawned processes.
  int Fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  int One = 1;
  // Lets the bind below share the client port with another socket that has also set this option.
  setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  // Restricts the socket to one interface, since the bind below is to the wildcard address and
  // would otherwise take datagrams from all of them.
  setsockopt(Fd, SOL_SOCKET, SO_BINDTODEVICE, Interface.c_str(), static_cast<socklen_t>(Interface.size()));
  unsigned Index = if_nametoindex(Interface.c_str());
  // The servers are reached by a multicast group, so the outgoing interface has to be named rather
  // than left to routing.
  setsockopt(Fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &Index, sizeof Index);
  sockaddr_in6 Local{};
  Local.sin6_family = AF_INET6;
  Local.sin6_port = htons(kClientPort);
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Local), sizeof Local) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// One transaction: Message (header included) sent and retransmitted by Timing; every received message of
// the transaction id goes to Accept until it returns true. EFI_NO_RESPONSE when the timing ends first.
EFI_STATUS Exchange(Dhcp6Service *S, std::vector<UINT8> Message, const EFI_DHCP6_RETRANSMISSION &Timing,
                    const std::function<bool(const std::vector<UINT8> &)> &Accept) {
  // Checked before a socket is opened, so nothing is sent or recorded in Sent when this fails.
  if (!LinkLocalReady(S->Config.Interface)) return EFI_NO_MAPPING;
  int Fd = OpenClientSocket(S->Config.Interface);
  if (Fd < 0) return EFI_DEVICE_ERROR;
  sockaddr_in6 Servers{};
  Servers.sin6_family = AF_INET6;
  Servers.sin6_port = htons(kServerPort);
  inet_pton(AF_INET6, "ff02::1:2", &Servers.sin6_addr);
  // A link-scope group means nothing without the interface it belongs to, and the scope id names
  // it.
  Servers.sin6_scope_id = if_nametoindex(S->Config.Interface.c_str());
  // The elapsed-time option is the last one of every message we build; it is refreshed on each send.
  size_t ElapsedAt = Message.size() - 2;

  // Seconds become milliseconds in 64 bits. A first interval of 0 is raised to 1 s, because
  // doubling 0 would stay 0 and the loop would send without ever waiting.
  UINT64 Irt = std::max<UINT32>(Timing.Irt, 1) * 1000ull, Mrt = Timing.Mrt * 1000ull, Mrd = Timing.Mrd * 1000ull;
  // RFC 8415 lets a Solicit go on for ever; a synchronous call here gives up after kLongestExchangeMs.
  if (Timing.Mrc == 0 && Mrd == 0) Mrd = kLongestExchangeMs;
  // Now is a count of 1 ms stalls, not a clock reading, so time spent inside Accept does not use
  // up the timing.
  UINT64 Rt = Irt, Started = 0, Now = 0;
  UINT32 Count = 0;
  EFI_STATUS Status = EFI_NO_RESPONSE;
  bool Done = false;
  while (!Done) {
    // The option counts hundredths of a second in 16 bits: at 3000 ms it carries 300, bytes 01 2C.
    // Past 655.35 s it stays at FFFF instead of wrapping.
    UINT64 Hundredths = std::min<UINT64>(Now / 10, 0xFFFF);
    Message[ElapsedAt] = static_cast<UINT8>(Hundredths >> 8);
    Message[ElapsedAt + 1] = static_cast<UINT8>(Hundredths);
    // The result is not looked at: a datagram that did not go out is treated like a lost one and
    // made up for by the next retransmission.
    sendto(Fd, Message.data(), Message.size(), 0, reinterpret_cast<sockaddr *>(&Servers), sizeof Servers);
    {
      Dhcp6Sent Record{Message[0], {}};
      std::vector<Option> List;
      // The four header bytes, type and transaction id, are skipped, as they are not options.
      SplitOptions(Message.data() + 4, Message.size() - 4, List);
      for (const Option &O : List) Record.Options.push_back(O.Code);
      S->Sent.push_back(std::move(Record));
    }
    ++Count;
    UINT64 Until = Now + Rt;
    // The wait ends at the next retransmission or at the total duration, whichever comes first.
    while (!Done && Now < Until && (Mrd == 0 || Now - Started < Mrd)) {
      UINT8 Buffer[2048];
      ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
      // Bytes 1 to 3 are the transaction id. Datagrams of other exchanges, or too short for a
      // header, fall through to the stall and are dropped. Accept can therefore read M[0] and skip
      // four bytes without a length check.
      if (N >= 4 && std::memcmp(Buffer + 1, Message.data() + 1, 3) == 0) {
        Done = Accept(std::vector<UINT8>(Buffer, Buffer + N));
        if (Done) Status = EFI_SUCCESS;
        // A refused message doesn't end the exchange. The next datagram is read at once, without a
        // stall, so queued answers are drained first.
        continue;
      }
      // EAGAIN is the usual case of nothing having arrived yet; only other errors end the
      // exchange.
      if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Status = EFI_DEVICE_ERROR;
        Done = true;
        break;
      }
      BS()->Stall(1000);  // the firmware's timers keep running
      Now += 1;
    }
    if (Done) break;
    // Tested after the wait, so the last transmission also gets its full interval for an answer,
    // unless the duration cuts it short.
    if ((Timing.Mrc != 0 && Count >= Timing.Mrc) || (Mrd != 0 && Now - Started >= Mrd)) break;
    // The interval doubles up to the longest one allowed. With a first interval of 1 s, a longest
    // of 2 s and a duration of 10 s, sends fall at 0, 1, 3, 5, 7 and 9 s.
    Rt = 2 * Rt;
    if (Mrt != 0 && Rt > Mrt) Rt = Mrt;
  }
  close(Fd);
  return Status;
}

// Makes the four-byte header: the type and a random 24-bit transaction id, high byte first, so
// 0xABCDEF goes out as AB CD EF. The generator is seeded once and shared by all exchanges.
std::vector<UINT8> NewMessage(UINT8 Type) {
  static std::mt19937 Random{std::random_device{}()};
  UINT32 Xid = Random() & 0xFFFFFF;
  return {Type, static_cast<UINT8>(Xid >> 16), static_cast<UINT8>(Xid >> 8), static_cast<UINT8>(Xid)};
}
// Must be the last thing added to a message: Exchange overwrites the final two bytes on every
// send, whatever they belong to.
void PutElapsed(std::vector<UINT8> &M) { PutOption(M, kOptElapsed, {0, 0}); }

// A received message as the EFI_DHCP6_PACKET the callbacks see, in pool memory the caller frees.
EFI_DHCP6_PACKET *PacketOf(const std::vector<UINT8> &Message) {
  VOID *Buffer = nullptr;
  // Leaves room for at least a header and one byte. P->Size counts from the header on, without the
  // fields before it, while P->Length is the true message length.
  UINTN Size = offsetof(EFI_DHCP6_PACKET, Dhcp6) + std::max<size_t>(Message.size(), sizeof(EFI_DHCP6_HEADER) + 1);
  if (BS()->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  std::memset(Buffer, 0, Size);
  auto *P = static_cast<EFI_DHCP6_PACKET *>(Buffer);
  P->Size = static_cast<UINT32>(Size - offsetof(EFI_DHCP6_PACKET, Dhcp6));
  P->Length = static_cast<UINT32>(Message.size());
  std::memcpy(&P->Dhcp6, Message.data(), Message.size());
  return P;
}

// Reads the option as raw wire bytes, with its length in network order: 00 06 00 02 00 17 copies 4
// + 2 = 6 bytes. The caller must provide as many bytes as that length says.
void AppendCallerOption(std::vector<UINT8> &M, const EFI_DHCP6_PACKET_OPTION *O) {
  const UINT8 *B = reinterpret_cast<const UINT8 *>(O);
  UINT16 Len = Get16(B + 2);
  M.insert(M.end(), B, B + 4 + Len);
}

// Puts the leased address on the interface (no shell: the address is formatted here).
bool AssignAddress(const std::string &Interface, const EFI_IPv6_ADDRESS &Address) {
  char Text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, Address.Addr, Text, sizeof Text) == nullptr) return false;
  std::string Cidr = std::string(Text) + "/128";
  // The replace verb also succeeds when the address is already there, so a repeated lease doesn't
  // fail.
  const char *Argv[] = {"ip", "-6", "addr", "replace", Cidr.c_str(), "dev", Interface.c_str(), "nodad", nullptr};
  pid_t Pid = -1;
  if (posix_spawnp(&Pid, "ip", nullptr, nullptr, const_cast<char *const *>(Argv), environ) != 0) return false;
  int Status = 0;
  // A signal can interrupt the wait; trying again makes sure that the child is reaped and Status
  // is filled in.
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// Runs both exchanges and moves the state from Selecting through Requesting to Bound. Every
// failure puts it back to Dhcp6Init, so that Start can be called again. Dhcp6Start holds Busy
// around this call.
EFI_STATUS RunStart(Dhcp6Child *C) {
  Dhcp6Service *S = C->Owner;
  const UINT32 IaId = C->Config.IaDescriptor.IaId;
  auto Common = [&](std::vector<UINT8> &M) {
    PutOption(M, kOptClientId, S->Duid);
    for (const auto &O : C->Options) M.insert(M.end(), O.begin(), O.end());
  };
  // Writes 12 bytes, the IAID and two zero times that leave the choice to the server. With an
  // address, a nested option of 4 + 24 bytes follows, 40 in all.
  auto IaNa = [&](std::vector<UINT8> &M, const EFI_DHCP6_IA_ADDRESS *Address) {
    std::vector<UINT8> Ia;
    Put32(Ia, IaId);
    Put32(Ia, 0);
    Put32(Ia, 0);
    if (Address != nullptr) {
      std::vector<UINT8> A(Address->IpAddress.Addr, Address->IpAddress.Addr + 16);
      Put32(A, 0);
      Put32(A, 0);
      PutOption(Ia, kOptIaAddr, A);
    }
    PutOption(M, kOptIaNa, Ia);
  };
  // Shows a message to the configured callback, and an error from it is a refusal. Without a
  // callback everything is accepted; when no packet can be allocated, the message is refused and
  // the exchange goes on.
  auto Ask = [&](EFI_DHCP6_EVENT Event, const std::vector<UINT8> &Message) {
    if (C->Config.Dhcp6Callback == nullptr) return true;
    EFI_DHCP6_PACKET *P = PacketOf(Message);
    if (P == nullptr) return false;
    EFI_DHCP6_PACKET *Replaced = nullptr;
    EFI_STATUS Status = C->Config.Dhcp6Callback(&C->Protocol, C->Config.CallbackContext, C->State, Event, P, &Replaced);
    BS()->FreePool(P);
    return !EFI_ERROR(Status);
  };

  C->State = Dhcp6Selecting;
  std::vector<UINT8> Solicit = NewMessage(kSolicit);
  Common(Solicit);
  IaNa(Solicit, nullptr);
  PutElapsed(Solicit);
  std::vector<UINT8> ServerId;
  EFI_DHCP6_IA_ADDRESS Offered{};
  // Returning false here only passes over one Advertise: Exchange keeps listening and
  // retransmitting, so a later offer can still win.
  EFI_STATUS Status = Exchange(S, Solicit, C->Solicit, [&](const std::vector<UINT8> &M) {
    std::vector<Option> List;
    if (M[0] != kAdvertise || !SplitOptions(M.data() + 4, M.size() - 4, List)) return false;
    const Option *Server = Find(List, kOptServerId);
    const Option *Client = Find(List, kOptClientId);
    const Option *Ia = Find(List, kOptIaNa);
    // The offer must name its server, echo our own DUID and hold a usable address for our IAID.
    // The lengths are compared first, so memcmp stays within the option.
    if (Server == nullptr || Client == nullptr || Client->Length != S->Duid.size() ||
        std::memcmp(Client->Data, S->Duid.data(), S->Duid.size()) != 0 || Ia == nullptr ||
        !LeasedAddress(*Ia, IaId, &Offered)) {
      return false;
    }
    if (!Ask(Dhcp6RcvdAdvertise, M)) return false;
    // Copied because the option points into M, which is gone once the exchange returns. The
    // Request needs it to name the chosen server.
    ServerId.assign(Server->Data, Server->Data + Server->Length);
    return true;
  });
  if (EFI_ERROR(Status)) {
    C->State = Dhcp6Init;
    return Status;
  }
  C->State = Dhcp6Requesting;
  // A new transaction id, so late Advertises from the Solicit no longer match in Exchange.
  std::vector<UINT8> Request = NewMessage(kRequest);
  Common(Request);
  PutOption(Request, kOptServerId, ServerId);
  IaNa(Request, &Offered);
  PutElapsed(Request);
  // Ten sends with no limit on duration: waits of 1, 2, 4, 8 and 16 s, then five of 30 s, so about
  // 181 s without an answer.
  EFI_DHCP6_RETRANSMISSION RequestTiming{1, 10, 30, 0};
  Status = Exchange(S, Request, RequestTiming, [&](const std::vector<UINT8> &M) {
    std::vector<Option> List;
    if (M[0] != kReply || !SplitOptions(M.data() + 4, M.size() - 4, List)) return false;
    const Option *Ia = Find(List, kOptIaNa);
    // Parsed into a local, so the child's address and reply change only once the callback has
    // accepted too.
    EFI_DHCP6_IA_ADDRESS Bound{};
    if (Ia == nullptr || !LeasedAddress(*Ia, IaId, &Bound)) return false;
    if (!Ask(Dhcp6RcvdReply, M)) return false;
    C->Address = Bound;
    C->Reply = M;
    return true;
  });
  if (EFI_ERROR(Status)) {
    C->State = Dhcp6Init;
    return Status;
  }
  if (S->Config.AssignLeasedAddress && !AssignAddress(S->Config.Interface, C->Address.IpAddress)) {
    C->State = Dhcp6Init;
    return EFI_DEVICE_ERROR;
  }
  C->State = Dhcp6Bound;
  return EFI_SUCCESS;
}

// ---- EFI_DHCP6_PROTOCOL ----------------------------------------------------------------------------

EFI_STATUS Dhcp6GetModeData(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_MODE_DATA *Mode, EFI_DHCP6_CONFIG_DATA *Config) {
  Dhcp6Child *C = ChildOf(This);
  if (C == nullptr || (Mode == nullptr && Config == nullptr)) return EFI_INVALID_PARAMETER;
  if (Config != nullptr) {
    // There is no configuration to hand out before Configure, though the mode data below can still
    // be asked for.
    if (!C->Configured) return EFI_ACCESS_DENIED;
    *Config = C->Config;
  }
  if (Mode == nullptr) return EFI_SUCCESS;
  *Mode = {};
  VOID *Buffer = nullptr;
  // A 16-bit length and the DUID bytes, 2 + 10 = 12. The block is left to the caller to free.
  UINTN DuidSize = sizeof(UINT16) + C->Owner->Duid.size();
  if (BS()->AllocatePool(EfiBootServicesData, DuidSize, &Buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  Mode->ClientId = static_cast<EFI_DHCP6_DUID *>(Buffer);
  Mode->ClientId->Length = static_cast<UINT16>(C->Owner->Duid.size());
  std::memcpy(Mode->ClientId->Duid, C->Owner->Duid.data(), C->Owner->Duid.size());
  if (!C->Configured) return EFI_SUCCESS;
  // The IA and its reply packet in one block.
  UINTN IaSize = (sizeof(EFI_DHCP6_IA) + 7) & ~UINTN(7);
  // No reply yet means no packet, and ReplyPacket then stays null from the memset below.
  UINTN PacketSize = C->Reply.empty() ? 0 : offsetof(EFI_DHCP6_PACKET, Dhcp6) + C->Reply.size();
  if (BS()->AllocatePool(EfiBootServicesData, IaSize + PacketSize, &Buffer) != EFI_SUCCESS) {
    // Gives back the first block, so a failed call leaves the caller nothing to free.
    BS()->FreePool(Mode->ClientId);
    Mode->ClientId = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(Buffer, 0, IaSize + PacketSize);
  auto *Ia = static_cast<EFI_DHCP6_IA *>(Buffer);
  Ia->Descriptor = C->Config.IaDescriptor;
  Ia->State = C->State;
  if (C->State == Dhcp6Bound) {
    Ia->IaAddressCount = 1;
    Ia->IaAddress[0] = C->Address;
  }
  if (PacketSize != 0) {
    auto *P = reinterpret_cast<EFI_DHCP6_PACKET *>(static_cast<UINT8 *>(Buffer) + IaSize);
    P->Size = P->Length = static_cast<UINT32>(C->Reply.size());
    std::memcpy(&P->Dhcp6, C->Reply.data(), C->Reply.size());
    Ia->ReplyPacket = P;
  }
  Mode->Ia = Ia;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp6Configure(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_CONFIG_DATA *Config) {
  Dhcp6Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (C->Busy) return EFI_ACCESS_DENIED;
  // A null configuration resets the child, and is needed before it can be configured a second
  // time.
  if (Config == nullptr) {
    C->Configured = false;
    C->Config = {};
    C->Options.clear();
    C->State = Dhcp6Init;
    C->Reply.clear();
    return EFI_SUCCESS;
  }
  if (Config->IaDescriptor.Type != kOptIaNa) return EFI_UNSUPPORTED;
  if (Config->OptionCount != 0 && Config->OptionList == nullptr) return EFI_INVALID_PARAMETER;
  if (Config->IaInfoEvent != nullptr) return EFI_UNSUPPORTED;
  if (C->Configured) return EFI_ACCESS_DENIED;
  // Drops options left by an earlier call that stopped at a null entry.
  C->Options.clear();
  for (UINT32 I = 0; I < Config->OptionCount; ++I) {
    if (Config->OptionList[I] == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<UINT8> O;
    AppendCallerOption(O, Config->OptionList[I]);
    C->Options.push_back(std::move(O));
  }
  C->Config = *Config;
  // The options now live in C->Options. The caller's array may be gone after this call, so its
  // pointer must not be kept or shown by Dhcp6GetModeData.
  C->Config.OptionList = nullptr;
  // Copied for the same reason; null keeps the timing the child already has.
  if (Config->SolicitRetransmission != nullptr) C->Solicit = *Config->SolicitRetransmission;
  C->Config.SolicitRetransmission = nullptr;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp6Start(EFI_DHCP6_PROTOCOL *This) {
  Dhcp6Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_ACCESS_DENIED;
  if (C->Busy || C->State != Dhcp6Init) return EFI_ALREADY_STARTED;
  C->Busy = true;
  EFI_STATUS Status = RunStart(C);
  C->Busy = false;
  return Status;
}

// Needs no Configure, as it uses only the service's DUID and its arguments. It leaves the child's
// state, address and reply alone.
EFI_STATUS Dhcp6InfoRequest(EFI_DHCP6_PROTOCOL *This, BOOLEAN SendClientId, EFI_DHCP6_PACKET_OPTION *OptionRequest,
                            UINT32 OptionCount, EFI_DHCP6_PACKET_OPTION *OptionList[],
                            EFI_DHCP6_RETRANSMISSION *Retransmission, EFI_EVENT TimeoutEvent,
                            EFI_DHCP6_INFO_CALLBACK ReplyCallback, VOID *CallbackContext) {
  Dhcp6Child *C = ChildOf(This);
  if (C == nullptr || OptionRequest == nullptr || ReplyCallback == nullptr || Retransmission == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Get16(reinterpret_cast<const UINT8 *>(OptionRequest)) != kOptOro) return EFI_INVALID_PARAMETER;
  if (TimeoutEvent != nullptr) return EFI_UNSUPPORTED;
  if (C->Busy) return EFI_ALREADY_STARTED;
  std::vector<UINT8> M = NewMessage(kInformationRequest);
  if (SendClientId) PutOption(M, kOptClientId, C->Owner->Duid);
  AppendCallerOption(M, OptionRequest);
  for (UINT32 I = 0; I < OptionCount; ++I) {
    if (OptionList[I] == nullptr) return EFI_INVALID_PARAMETER;
    AppendCallerOption(M, OptionList[I]);
  }
  PutElapsed(M);
  // Set only after the options are checked, so the early returns above can't leave the child busy.
  C->Busy = true;
  EFI_STATUS Status = Exchange(C->Owner, M, *Retransmission, [&](const std::vector<UINT8> &Reply) {
    if (Reply[0] != kReply) return false;
    EFI_DHCP6_PACKET *P = PacketOf(Reply);
    if (P == nullptr) return false;
    EFI_STATUS Taken = ReplyCallback(This, CallbackContext, P);
    BS()->FreePool(P);
    return !EFI_ERROR(Taken);
  });
  C->Busy = false;
  return Status;
}

EFI_STATUS Dhcp6RenewRebind(EFI_DHCP6_PROTOCOL *This, BOOLEAN) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS Dhcp6Decline(EFI_DHCP6_PROTOCOL *This, UINT32, EFI_IPv6_ADDRESS *) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS Dhcp6Release(EFI_DHCP6_PROTOCOL *This, UINT32, EFI_IPv6_ADDRESS *) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS Dhcp6Stop(EFI_DHCP6_PROTOCOL *This) {
  Dhcp6Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  C->State = Dhcp6Init;
  return EFI_SUCCESS;
}

// Gives pointers into Packet rather than copies, so they last only as long as it does. OptionCount
// is the room on entry and the number found on return, so a call with 0 learns the size needed.
EFI_STATUS Dhcp6Parse(EFI_DHCP6_PROTOCOL *This, EFI_DHCP6_PACKET *Packet, UINT32 *OptionCount,
                      EFI_DHCP6_PACKET_OPTION *PacketOptionList[]) {
  if (This == nullptr || Packet == nullptr || OptionCount == nullptr) return EFI_INVALID_PARAMETER;
  if (*OptionCount != 0 && PacketOptionList == nullptr) return EFI_INVALID_PARAMETER;
  if (Packet->Length > Packet->Size || Packet->Length < sizeof(EFI_DHCP6_HEADER)) return EFI_INVALID_PARAMETER;
  std::vector<Option> List;
  UINT8 *Body = Packet->Dhcp6.Option;
  if (!SplitOptions(Body, Packet->Length - sizeof(EFI_DHCP6_HEADER), List)) return EFI_INVALID_PARAMETER;
  UINT32 Room = *OptionCount;
  *OptionCount = static_cast<UINT32>(List.size());
  if (Room < List.size()) return EFI_BUFFER_TOO_SMALL;
  for (size_t I = 0; I < List.size(); ++I) {
    // Data starts after the code and length; stepping back four bytes gives the start of the whole
    // option.
    PacketOptionList[I] = reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(const_cast<UINT8 *>(List[I].Data) - 4);
  }
  return EFI_SUCCESS;
}

// ---- Service binding -------------------------------------------------------------------------------

struct BindingRecord {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  Dhcp6Service *Owner;
};
Dhcp6Service *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<BindingRecord *>(This)->Owner; }

EFI_STATUS SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp6Service *S = ServiceOf(This);
  auto C = std::make_unique<Dhcp6Child>();
  C->Owner = S;
  C->Protocol = {Dhcp6GetModeData, Dhcp6Configure, Dhcp6Start, Dhcp6InfoRequest, Dhcp6RenewRebind,
                 Dhcp6Decline,     Dhcp6Release,   Dhcp6Stop,  Dhcp6Parse};
  // The install works on a copy: a null handle makes the firmware create a new one, and the
  // caller's variable changes only on success.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      BS()->InstallProtocolInterface(&Handle, &gEfiDhcp6ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
  if (EFI_ERROR(Status)) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  // Ownership passes to the service only here; on the failed install above, the unique_ptr still
  // frees the child.
  S->Children.push_back(C.release());
  return EFI_SUCCESS;
}

EFI_STATUS SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp6Service *S = ServiceOf(This);
  // Finds the child by handle among this service's own, so a handle of another service is refused.
  auto It =
      std::find_if(S->Children.begin(), S->Children.end(), [&](Dhcp6Child *C) { return C->Handle == ChildHandle; });
  if (It == S->Children.end()) return EFI_UNSUPPORTED;
  Dhcp6Child *C = *It;
  if (C->Busy) return EFI_ACCESS_DENIED;
  // Uninstalled before the delete, as the handle would otherwise still lead to freed memory. If
  // the firmware refuses, the child stays whole and listed.
  EFI_STATUS Status = BS()->UninstallProtocolInterface(ChildHandle, &gEfiDhcp6ProtocolGuid, &C->Protocol);
  if (EFI_ERROR(Status)) return Status;
  S->Children.erase(It);
  delete C;
  return EFI_SUCCESS;
}

// The IPv6 configuration of the NIC as far as the images read it: the DNS servers of the lease.
EFI_STATUS Ip6ConfigGetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE Type, UINTN *Size, VOID *Data) {
  if (This == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Type != Ip6ConfigDataTypeDnsServer) return EFI_NOT_FOUND;
  Dhcp6Service *S = nullptr;
  for (auto &Candidate : gServices)
    if (&Candidate->Ip6Config == This) S = Candidate.get();
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  if (S->DnsServers.empty()) return EFI_NOT_FOUND;
  UINTN Needed = S->DnsServers.size() * sizeof(EFI_IPv6_ADDRESS);
  if (*Size < Needed || Data == nullptr) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = Needed;
  std::memcpy(Data, S->DnsServers.data(), Needed);
  return EFI_SUCCESS;
}
EFI_STATUS Ip6ConfigSetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE, UINTN, VOID *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}
EFI_STATUS Ip6ConfigNotUsed() { return EFI_UNSUPPORTED; }

// The autoconfigured lease: Start on a child of the service's own, then its DNS servers.
bool AutoConfigure(Dhcp6Service *S) {
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(SbCreateChild(&S->Binding.Protocol, &Child))) return false;
  EFI_DHCP6_PROTOCOL *Dhcp = nullptr;
  // SbCreateChild returns only a handle, so the protocol is looked up through the child list.
  for (Dhcp6Child *C : S->Children)
    if (C->Handle == Child) Dhcp = &C->Protocol;
  // Six bytes laid out as on the wire, hence htons on each: code, length 2 and the one option
  // asked for. Configure copies them, so locals are enough.
  struct {
    UINT16 Code, Length, Wanted;
  } Oro = {htons(kOptOro), htons(2), htons(kOptDns)};
  EFI_DHCP6_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(&Oro)};
  EFI_DHCP6_RETRANSMISSION Solicit{1, 0, 2, S->Config.AutoConfigureSeconds};
  EFI_DHCP6_CONFIG_DATA Config{};
  Config.OptionCount = 1;
  Config.OptionList = Options;
  Config.IaDescriptor = {kOptIaNa, 1};
  Config.SolicitRetransmission = &Solicit;
  // The link-local address may still be tentative right after the link came up.
  EFI_STATUS Status = Dhcp->Configure(Dhcp, &Config);
  // Waits up to 3000 stalls of 1 ms, about 3 s. If the address is still not ready, Start reports
  // EFI_NO_MAPPING and the lease fails.
  for (int Wait = 0; !EFI_ERROR(Status) && Wait < 3000 && !LinkLocalReady(S->Config.Interface); ++Wait)
    BS()->Stall(1000);
  if (!EFI_ERROR(Status)) Status = Dhcp->Start(Dhcp);
  Dhcp6Child *C = ChildOf(Dhcp);
  if (!EFI_ERROR(Status)) {
    S->Leased = C->Address.IpAddress;
    std::vector<Option> List;
    if (SplitOptions(C->Reply.data() + 4, C->Reply.size() - 4, List)) {
      // Each server takes 16 bytes, so a length of 32 gives two. A list of any other length is
      // ignored without failing the lease.
      if (const Option *D = Find(List, kOptDns); D != nullptr && D->Length % 16 == 0) {
        for (UINT16 At = 0; At < D->Length; At += 16) {
          EFI_IPv6_ADDRESS A;
          std::memcpy(A.Addr, D->Data + At, 16);
          S->DnsServers.push_back(A);
        }
      }
    }
  }
  SbDestroyChild(&S->Binding.Protocol, Child);
  return !EFI_ERROR(Status);
}

// Runs as a shutdown hook. Children go first, as the service holds only raw pointers to them;
// service pointers handed out earlier are dead afterwards.
void ForgetAll() {
  for (auto &S : gServices) {
    for (Dhcp6Child *C : S->Children) delete C;
    S->Children.clear();
  }
  gServices.clear();
}

}  // namespace

Dhcp6Service *InstallDhcp6Service(const Dhcp6ServiceConfig &Config) {
  // Keeps ForgetAll from being added again by each further install.
  static bool HookRegistered = false;
  if (!HookRegistered) {
    AddShutdownHook(ForgetAll);
    HookRegistered = true;
  }
  if (Config.Controller == nullptr || Config.Interface.empty()) return nullptr;
  auto Owned = std::make_unique<Dhcp6Service>();
  Dhcp6Service *S = Owned.get();
  S->Config = Config;
  S->Binding.Protocol = {SbCreateChild, SbDestroyChild};
  S->Binding.Owner = S;
  S->Duid = {0, 3, 0, 1};  // DUID-LL, Ethernet
  S->Duid.insert(S->Duid.end(), Config.Mac, Config.Mac + 6);
  EFI_HANDLE Handle = Config.Controller;
  if (EFI_ERROR(BS()->InstallProtocolInterface(&Handle, &gEfiDhcp6ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                               &S->Binding.Protocol))) {
    return nullptr;
  }
  // The service itself does not move, so S and the installed protocol stay valid. It must be
  // listed here before Ip6ConfigGetData can find it.
  gServices.push_back(std::move(Owned));
  if (Config.AutoConfigure) {
    if (!AutoConfigure(S)) return nullptr;
    // Installed after the lease, so whoever finds this protocol can already read the DNS servers.
    S->Ip6Config = {Ip6ConfigSetData, Ip6ConfigGetData, Ip6ConfigNotUsed, Ip6ConfigNotUsed};
    S->Ip6ConfigInstalled = !EFI_ERROR(
        BS()->InstallProtocolInterface(&Handle, &gEfiIp6ConfigProtocolGuid, EFI_NATIVE_INTERFACE, &S->Ip6Config));
  }
  return S;
}

UINTN Dhcp6ChildCount(Dhcp6Service *S) { return S->Children.size(); }
// A reference to the live log: it grows with later sends and ends with the service.
const std::vector<Dhcp6Sent> &Dhcp6Messages(Dhcp6Service *S) { return S->Sent; }
EFI_IPv6_ADDRESS Dhcp6LeasedAddress(Dhcp6Service *S) { return S->Leased; }

}  // namespace host::network
