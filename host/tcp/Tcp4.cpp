// TCPv4 service binding and children on Linux sockets (non-blocking; driven by Poll and a timer), and the
// socket engine the TCPv6 front end (Tcp6.cpp) shares.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "host/tcp/Tcp.h"
#include "host/tcp/TcpEngine.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::tcp {

namespace {

// Owns the services of both versions. Raw TcpService pointers held by timers, bindings and callers
// stay valid until ForgetAll empties this list at shutdown.
std::vector<std::unique_ptr<TcpService>> gServices;

// Fragments handed to one sendmsg/readv at most; a longer table goes out over several calls.
constexpr int kMaxVectors = 64;

EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

// Writes every status first, then signals each event and dispatches deferred calls after it. Handlers
// may call back into the child (even destroy it), so nothing of the child is touched here.
void Complete(std::vector<Done> &List) {
  // The events are copied out before the first signal, because a handler may free or repost its
  // token, after which the token must not be read again.
  std::vector<EFI_EVENT> Events;
  for (Done &D : List) {
    D.Token->Status = D.Status;
    Events.push_back(D.Token->Event);
  }
  List.clear();
  for (EFI_EVENT E : Events) {
    BS()->SignalEvent(E);
    // Looked up for each event, and skipped when the protocol is not there. Dispatching right away
    // lets the work queued by one handler run before the next event is signalled.
    if (DEFERRED_CALL_PROTOCOL *Dpc = host::network::DeferredCall()) Dpc->DispatchCalls();
  }
}

}  // namespace

// ---- The engine both versions share -----------------------------------------------------------------

MemberScope::MemberScope() : Old(BS()->RaiseTPL(TPL_CALLBACK)) {}
// The TPL is restored first so that handlers run at the caller's level and not at TPL_CALLBACK.
// Whatever a member put in Out is therefore signalled after its body has finished with the child.
MemberScope::~MemberScope() {
  BS()->RestoreTPL(Old);
  Complete(Out);
}

// May be called again on a closed child: Fd is -1 from the first call on, and the function returns
// at once.
void CloseSocket(TcpChild *C, bool Abortive) {
  if (C->Fd < 0) return;
  host::UnwatchDescriptor(C->Fd);  // before the number can be given to another descriptor
  if (Abortive) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset in
    // place of a FIN.
    linger L{1, 0};
    setsockopt(C->Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  }
  close(C->Fd);
  C->Fd = -1;
  C->LowWater = 1;  // a new socket starts from the kernel's default
  // The recorded wait times describe the old connection's peer and would mislead the spinning in
  // WaitOnSocket on a new one.
  C->Waits.Forget();
}

// Completes every pending token of C with Status (the close token too).
void FlushTokens(TcpChild *C, EFI_STATUS Status, std::vector<Done> &Out) {
  // Only queues the completions and empties the child's slots; nothing is signalled here. The
  // caller has to pass Out on to Complete, directly or through a MemberScope.
  TcpService *S = C->Owner;
  auto Count = [&] {
    // Tokens flushed for a reset or another socket error are not counted as aborted.
    if (Status == EFI_ABORTED) ++S->Stats.TokensAborted;
  };
  if (C->ConnectToken != nullptr) {
    Out.push_back({&C->ConnectToken->CompletionToken, Status});
    C->ConnectToken = nullptr;
    Count();
  }
  for (auto &T : C->Tx) {
    Out.push_back({&T.Token->CompletionToken, Status});
    Count();
  }
  C->Tx.clear();
  for (auto *T : C->Rx) {
    Out.push_back({&T->CompletionToken, Status});
    Count();
  }
  C->Rx.clear();
  if (C->CloseToken != nullptr) {
    Out.push_back({&C->CloseToken->CompletionToken, Status});
    C->CloseToken = nullptr;
    Count();
  }
}

// Decides both whether the service's timer has to run and whether an idle ChildPoll is worth a
// wait.
bool HasPending(const TcpChild *C) {
  return C->ConnectToken != nullptr || !C->Tx.empty() || !C->Rx.empty() || C->CloseToken != nullptr;
}

// EPIPE counts as a reset, since it means a write to a connection that is already gone. Callers
// compare the result with EFI_CONNECTION_RESET to count resets, so moving a case changes the
// statistics too.
EFI_STATUS StatusOfErrno(int Error) {
  switch (Error) {
    case ECONNREFUSED:
      return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
      return EFI_CONNECTION_RESET;
    case ETIMEDOUT:
      return EFI_TIMEOUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return EFI_NO_MAPPING;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// ---- Device path -----------------------------------------------------------------------------------

void PutNode(std::vector<UINT8> &Path, const void *Node, UINT16 Length) {
  const UINT8 *B = static_cast<const UINT8 *>(Node);
  Path.insert(Path.end(), B, B + Length);
}

// Copies node by node up to and including the end node. A malformed path gives an empty vector,
// which InstallService replaces with a bare end node.
std::vector<UINT8> CopyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Out;
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    // The length is stored low byte first and includes the 4-byte header: the bytes 27, 0 mean a
    // 27-byte node.
    UINT16 Len = static_cast<UINT16>(P[2] | (P[3] << 8));
    // A length below the header size cannot be stepped over; 0 would keep the loop on the same
    // node forever.
    if (Len < 4) break;
    Out.insert(Out.end(), P, P + Len);
    if (P[0] == END_DEVICE_PATH_TYPE && P[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Out;
    P += Len;
  }
  return {};
}

void AppendEnd(std::vector<UINT8> &Path) {
  EFI_DEVICE_PATH_PROTOCOL End{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  PutNode(Path, &End, 4);
}

// Installs, replaces or removes the child's device path. The protocol database points into
// C->DevicePath, so that buffer must not be changed while installed, and an empty vector stands
// for "not installed".
void SetDevicePath(TcpChild *C, std::vector<UINT8> Path) {
  if (Path.empty()) {
    // If the uninstall fails, the interface is still published and its buffer has to be kept.
    if (!C->DevicePath.empty() &&
        BS()->UninstallProtocolInterface(C->Handle, &gEfiDevicePathProtocolGuid, C->DevicePath.data()) == EFI_SUCCESS) {
      C->DevicePath.clear();
    }
    return;
  }
  if (C->DevicePath.empty()) {
    C->DevicePath = std::move(Path);
    if (EFI_ERROR(BS()->InstallProtocolInterface(&C->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 C->DevicePath.data()))) {
      // Back to empty, so that the next call tries an install and not a reinstall.
      C->DevicePath.clear();
    }
    return;
  }
  // An unchanged path is left alone, which spares a needless reinstall of the protocol.
  if (Path == C->DevicePath) return;
  // The old buffer stays valid until the new one is in place.
  std::vector<UINT8> Old = std::move(C->DevicePath);
  // Moving a vector hands over its heap block, so Old.data() is still the installed address, which
  // the reinstall needs to name the old interface.
  C->DevicePath = std::move(Path);
  if (EFI_ERROR(
          BS()->ReinstallProtocolInterface(C->Handle, &gEfiDevicePathProtocolGuid, Old.data(), C->DevicePath.data()))) {
    // The old interface is still the published one after a failure, so its buffer goes back into
    // the child.
    C->DevicePath = std::move(Old);
  }
}

// The TCPv4 child's path: the controller's, one IPv4 node from its configuration and connection.
void RefreshDevicePath4(TcpChild *C) {
  std::vector<UINT8> Path = C->Owner->ControllerPath;
  // The new node has to go before the end node. A 41-byte controller path (a 37-byte MAC node and
  // the end node) is cut to 37, then grows by 27 and 4 to 68 bytes.
  if (Path.size() >= 4) Path.resize(Path.size() - 4);  // drop the end node
  IPv4_DEVICE_PATH Node{};
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_IPv4_DP;
  Node.Header.Length[0] = sizeof(IPv4_DEVICE_PATH);
  const EFI_TCP4_ACCESS_POINT &Ap = C->Config.AccessPoint;
  // Once learned, the real local address stays in the path even after the connection closes, until
  // ResetChild clears LocalPort. Before that the configured station values are shown.
  if (C->State == Tcp4StateEstablished || C->LocalPort != 0) {
    std::memcpy(Node.LocalIpAddress.Addr, C->LocalIp, 4);
    Node.LocalPort = C->LocalPort;
  } else {
    Node.LocalIpAddress = Ap.StationAddress;
    Node.LocalPort = Ap.StationPort;
  }
  Node.RemoteIpAddress = Ap.RemoteAddress;
  Node.RemotePort = Ap.RemotePort;
  Node.Protocol = 6;
  Node.StaticIpAddress = Ap.UseDefaultAddress ? 0 : 1;
  Node.SubnetMask = Ap.SubnetMask;
  PutNode(Path, &Node, sizeof Node);
  AppendEnd(Path);
  SetDevicePath(C, std::move(Path));
}

namespace {
void RefreshDevicePath(TcpChild *C) {
  if (C->Owner->Version == 6) {
    RefreshDevicePath6(C);
  } else {
    RefreshDevicePath4(C);
  }
}
}  // namespace

// An empty path is SetDevicePath's signal to uninstall.
void RemoveDevicePath(TcpChild *C) { SetDevicePath(C, {}); }

// ---- The engine ------------------------------------------------------------------------------------

// Reads the local address of a connected socket into the child.
void LearnLocalAddress(TcpChild *C) {
  // Large enough for either address family; the family the kernel returns picks the branch. On
  // failure the child keeps the values it had.
  sockaddr_storage A{};
  socklen_t Len = sizeof A;
  if (getsockname(C->Fd, reinterpret_cast<sockaddr *>(&A), &Len) != 0) return;
  if (A.ss_family == AF_INET6) {
    const auto *A6 = reinterpret_cast<const sockaddr_in6 *>(&A);
    std::memcpy(C->LocalIp, &A6->sin6_addr, 16);
    // The child holds ports in host byte order, like the access point's ports, so the two can
    // stand in for each other in the device path and mode data.
    C->LocalPort = ntohs(A6->sin6_port);
  } else {
    const auto *A4 = reinterpret_cast<const sockaddr_in *>(&A);
    std::memcpy(C->LocalIp, &A4->sin_addr, 4);
    C->LocalPort = ntohs(A4->sin_port);
  }
}

// Moves C as far as its socket allows; completions go to Out. True when anything happened.
bool Drive(TcpChild *C, std::vector<Done> &Out) {
  // The steps run in a fixed order: connect, transmit, receive, close. None of them blocks, and
  // completions are only queued, so no handler can change the child in the middle. Callers run
  // this at TPL_CALLBACK and hand Out to Complete afterwards.
  TcpService *S = C->Owner;
  bool Progress = false;
  if (C->ConnectToken != nullptr) {
    EFI_STATUS Status = EFI_NOT_READY;
    if (C->ConnectFailedEarly) {
      // connect() already failed in ChildConnect; the saved status is delivered here, so the token
      // does not complete inside the call that posted it.
      Status = C->EarlyStatus;
    } else {
      pollfd P{C->Fd, POLLOUT, 0};
      // A non-blocking connect that has ended, well or badly, makes the socket ready. SO_ERROR
      // then tells which: 0 is success, ECONNREFUSED becomes EFI_CONNECTION_REFUSED.
      if (poll(&P, 1, 0) > 0) {
        int Error = 0;
        socklen_t Len = sizeof Error;
        getsockopt(C->Fd, SOL_SOCKET, SO_ERROR, &Error, &Len);
        Status = Error == 0 ? EFI_SUCCESS : StatusOfErrno(Error);
      }
    }
    // Still connecting. The later steps have nothing to do, as transmits and receives are refused
    // until the connection is established.
    if (Status == EFI_NOT_READY) return false;
    Progress = true;
    Out.push_back({&C->ConnectToken->CompletionToken, Status});
    C->ConnectToken = nullptr;
    if (Status == EFI_SUCCESS) {
      ++S->Stats.ConnectsCompleted;
      C->State = Tcp4StateEstablished;
      // The address has to be learned before the path is refreshed, because the new node is built
      // from LocalIp and LocalPort.
      LearnLocalAddress(C);
      RefreshDevicePath(C);
    } else {
      ++S->Stats.ConnectsFailed;
      C->State = Tcp4StateClosed;
      // Used stays set, so another Connect is refused until the child has been reset and
      // configured again.
      CloseSocket(C, true);
      return Progress;
    }
  }
  if (C->Fd < 0) {
    // An abortive close has nothing left to wait for.
    if (C->CloseToken != nullptr) {
      Out.push_back({&C->CloseToken->CompletionToken, EFI_SUCCESS});
      C->CloseToken = nullptr;
      Progress = true;
    }
    return Progress;
  }

  // Transmit, in queue order.
  while (!C->Tx.empty() && C->State != Tcp4StateClosed) {
    auto &E = C->Tx.front();
    EFI_TCP4_TRANSMIT_DATA *Tx = E.Token->Packet.TxData;
    iovec Vec[kMaxVectors];
    int Count = 0;
    // Sent counts bytes over the whole fragment table. With fragments of 100 and 200 bytes and 150
    // sent, the first is skipped, leaving 50, and the second goes out from offset 50 with 150
    // bytes.
    UINT64 Skip = E.Sent;
    for (UINT32 I = 0; I < Tx->FragmentCount && Count < kMaxVectors; ++I) {
      UINT64 Len = Tx->FragmentTable[I].FragmentLength;
      if (Skip >= Len) {
        Skip -= Len;
        continue;
      }
      Vec[Count].iov_base = static_cast<UINT8 *>(Tx->FragmentTable[I].FragmentBuffer) + Skip;
      Vec[Count].iov_len = Len - Skip;
      Skip = 0;
      ++Count;
    }
    // Reached when Sent covers the whole table, and at once for a transmit whose fragments are all
    // empty.
    if (Count == 0) {  // everything went out
      Out.push_back({&E.Token->CompletionToken, EFI_SUCCESS});
      C->Tx.pop_front();
      Progress = true;
      continue;
    }
    msghdr Msg{};
    Msg.msg_iov = Vec;
    Msg.msg_iovlen = Count;
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; without it SIGPIPE would end
    // the process.
    ssize_t N = sendmsg(C->Fd, &Msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0) {
      // The send buffer is full or the call was interrupted. The token stays at the front with its
      // Sent count, and the next Drive resumes there.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      EFI_STATUS Status = StatusOfErrno(errno);
      if (Status == EFI_CONNECTION_RESET) ++S->Stats.ResetsSeen;
      C->State = Tcp4StateClosed;
      // Set for other socket errors as well, so later transmits and receives answer
      // EFI_CONNECTION_RESET and not EFI_ACCESS_DENIED.
      C->WasReset = true;
      // Ends the remaining tokens with the same status, a pending close included, so none is left
      // waiting on a socket that is about to go.
      FlushTokens(C, Status, Out);
      CloseSocket(C, true);
      return true;
    }
    // A partial send leaves the token at the front; the next round sends the rest, or completes
    // the token if nothing is left.
    E.Sent += static_cast<UINT64>(N);
    S->Stats.BytesSent += static_cast<UINT64>(N);
    Progress = true;
  }

  // Receive: each token takes what is there.
  while (!C->Rx.empty() && C->Fd >= 0) {
    EFI_TCP4_IO_TOKEN *T = C->Rx.front();
    EFI_TCP4_RECEIVE_DATA *Rx = T->Packet.RxData;
    // The stream has ended, so the remaining receives complete without another read.
    if (C->PeerFin) {
      Out.push_back({&T->CompletionToken, EFI_CONNECTION_FIN});
      C->Rx.pop_front();
      Progress = true;
      continue;
    }
    iovec Vec[kMaxVectors];
    int Count = 0;
    // DataLength limits the read even when the fragments hold more: two fragments of 100 bytes
    // with a DataLength of 150 are offered as 100 and 50.
    UINT64 Room = Rx->DataLength;
    for (UINT32 I = 0; I < Rx->FragmentCount && Count < kMaxVectors && Room > 0; ++I) {
      UINT64 Len = std::min<UINT64>(Rx->FragmentTable[I].FragmentLength, Room);
      if (Len == 0) continue;
      Vec[Count].iov_base = Rx->FragmentTable[I].FragmentBuffer;
      Vec[Count].iov_len = Len;
      Room -= Len;
      ++Count;
    }
    // The socket was created non-blocking, so this returns at once. ChildReceive has refused
    // requests for 0 bytes, which is why a result of 0 can be taken as the peer's FIN.
    ssize_t N = readv(C->Fd, Vec, Count);
    if (N < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      EFI_STATUS Status = StatusOfErrno(errno);
      if (Status == EFI_CONNECTION_RESET) ++S->Stats.ResetsSeen;
      C->State = Tcp4StateClosed;
      C->WasReset = true;
      FlushTokens(C, Status, Out);
      CloseSocket(C, true);
      return true;
    }
    Progress = true;
    // The token stays queued; the next round sees PeerFin and completes it with
    // EFI_CONNECTION_FIN.
    if (N == 0) {
      C->PeerFin = true;
      ++S->Stats.FinsSeen;
      // The peer has closed its direction only: ChildTransmit still accepts data in this state.
      if (C->State == Tcp4StateEstablished) C->State = Tcp4StateCloseWait;
      continue;
    }
    S->Stats.BytesReceived += static_cast<UINT64>(N);
    // Cut the table down to what arrived.
    UINT64 Left = static_cast<UINT64>(N);
    // With fragments of 100 and 100 bytes and 130 received, the lengths become 100 and 30.
    // Fragments past the data are set to 0.
    for (UINT32 I = 0; I < Rx->FragmentCount; ++I) {
      UINT32 Len = static_cast<UINT32>(std::min<UINT64>(Rx->FragmentTable[I].FragmentLength, Left));
      Rx->FragmentTable[I].FragmentLength = Len;
      Left -= Len;
    }
    Rx->DataLength = static_cast<UINT32>(N);
    Rx->UrgentFlag = FALSE;
    // Completes even when less arrived than was asked; the consumer reads the count from
    // DataLength and posts another receive for the rest.
    Out.push_back({&T->CompletionToken, EFI_SUCCESS});
    C->Rx.pop_front();
  }

  // A graceful close ends once our data is out and the peer has closed its side.
  if (C->CloseToken != nullptr && C->Tx.empty() && C->Fd >= 0) {
    // Our FIN waits until the transmit queue is empty. The state is changed along with it, so
    // later polls do not shut the socket down again.
    if (C->State != Tcp4StateFinWait1 && C->State != Tcp4StateLastAck) {
      shutdown(C->Fd, SHUT_WR);
      C->State = C->PeerFin ? Tcp4StateLastAck : Tcp4StateFinWait1;
      Progress = true;
    }
    if (!C->PeerFin) {
      // Incoming data has to be read away: the FIN lies behind it in the stream, and closing with
      // unread data would make Linux send a reset.
      UINT8 Scratch[4096];
      for (;;) {
        ssize_t N = recv(C->Fd, Scratch, sizeof Scratch, MSG_DONTWAIT);
        if (N > 0) continue;  // data after our close is dropped, as a closed receiver would
        if (N == 0) {
          C->PeerFin = true;
          ++S->Stats.FinsSeen;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          C->PeerFin = true;  // reset: the close is over all the same
        }
        break;
      }
    }
    // Both directions are finished, so an ordinary close is enough here. Until then the close
    // token stays pending and later polls come back to this step.
    if (C->PeerFin) {
      Out.push_back({&C->CloseToken->CompletionToken, EFI_SUCCESS});
      C->CloseToken = nullptr;
      C->State = Tcp4StateClosed;
      CloseSocket(C, false);
      Progress = true;
    }
  }
  return Progress;
}

// Waits up to Ms for C's socket to have something for a pending token. A receive waits for as much as
// its token asks (up to kMaxLowWater), so that a segment arriving in pieces ends the wait once, not at
// each piece; the token still takes whatever is there when the wait ends (the peer's FIN, an error and
// the time-out end it too).
//
// A peer that answers within kSpinCeilingNs (a target answering one command at a time) would otherwise
// cost a wake-up from sleep per answer, which on a busy or virtual machine is a good part of the round
// trip. So when the child's recent waits were that short, the wait sleeps through half of the shortest
// recent one and then looks without sleeping until the longest recent one, as a firmware TCP driver
// polling its NIC would; past that, or after a wait that ran out, it sleeps.
constexpr int kMaxLowWater = 256 * 1024;
// 1 ms, as long as the wait ChildPoll asks for.
constexpr UINT64 kSpinCeilingNs = 1000000;
constexpr UINT64 kMinSleepNs = 20000;  // shorter sleeps cost more than they spare
void WaitOnSocket(TcpChild *C, int Ms) {
  // An early connect failure is delivered by the next Drive; there is nothing on the socket to
  // wait for.
  if (C->Fd < 0 || C->ConnectFailedEarly) return;
  short Events = 0;
  if (C->ConnectToken != nullptr || !C->Tx.empty()) Events |= POLLOUT;
  // A closing child waits for the peer's FIN, which shows up as readable.
  if (!C->Rx.empty() || C->CloseToken != nullptr) Events |= POLLIN;
  if (Events == 0) return;
  // The low-water mark tells the kernel how many bytes make the socket readable. A receive asking
  // for 1,000,000 bytes waits for 262,144; a closing child waits for a single byte, so that small
  // leftovers and the FIN are noticed.
  int Want = 1;
  if (!C->Rx.empty() && C->CloseToken == nullptr) {
    Want = static_cast<int>(std::min<UINT64>(C->Rx.front()->Packet.RxData->DataLength, kMaxLowWater));
    Want = std::max(Want, 1);
  }
  // The system call is made only when the mark changes. LowWater follows only on success, so a
  // refused value is tried again next time.
  if (Want != C->LowWater && setsockopt(C->Fd, SOL_SOCKET, SO_RCVLOWAT, &Want, sizeof Want) == 0) C->LowWater = Want;
  // The kernel's default 50 us of slack on a sleep would swallow the short sleeps below.
  static thread_local bool FineSleeps = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
  (void)FineSleeps;
  pollfd P{C->Fd, Events, 0};
  const UINT64 Start = host::HostNanoseconds();
  const UINT64 Limit = static_cast<UINT64>(Ms) * 1000000ULL;
  bool Ready = false;
  if (C->Waits.Short != 0 && C->Waits.Short <= kSpinCeilingNs) {
    // With a shortest wait of 200 us and a longest of 300 us it sleeps 100 us, then looks without
    // sleeping until 400 us after the start. A shortest wait of 30 us gives a sleep of 15 us,
    // below the minimum, so looking starts at once.
    UINT64 Sleep = C->Waits.Short / 2;
    if (Sleep >= kMinSleepNs) {
      timespec Ts{static_cast<time_t>(Sleep / 1000000000ULL), static_cast<long>(Sleep % 1000000000ULL)};
      Ready = ppoll(&P, 1, &Ts, nullptr) > 0;
    }
    // Twice the shortest wait gives some room when the recent waits were nearly equal. The ceiling
    // and the caller's limit keep the loop from burning the processor longer than that.
    const UINT64 SpinEnd = std::min({std::max(C->Waits.Long, 2 * C->Waits.Short), kSpinCeilingNs, Limit});
    while (!Ready && host::HostNanoseconds() - Start < SpinEnd) Ready = poll(&P, 1, 0) > 0;
  }
  if (!Ready) {
    UINT64 Spent = host::HostNanoseconds() - Start;
    // Rounded up, so that a remaining fraction still sleeps: 400 us spent of 1 ms leaves 600 us,
    // which becomes 1 ms. Once the limit has passed, 0 makes this one last look.
    int Left = Spent >= Limit ? 0 : static_cast<int>((Limit - Spent + 999999) / 1000000);
    Ready = poll(&P, 1, Left) > 0;
  }
  if (!Ready) {
    // Nothing came: a silent peer is waited for asleep.
    C->Waits.Forget();
    return;
  }
  // Measured from the start, sleep included, so it reflects how long the peer took to answer and
  // steers the next wait.
  C->Waits.Note(host::HostNanoseconds() - Start);
}

// For callers below TPL_CALLBACK: the raise keeps the timer's own poll from running in the middle
// of this one.
void PollService(TcpService *S) {
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  std::vector<Done> Out;
  // Completions only collect in Out here. Signalling inside the loop could let a handler create or
  // destroy a child while Children is being walked.
  for (TcpChild *C : S->Children) Drive(C, Out);
  UpdatePollTimer(S);
  BS()->RestoreTPL(Old);
  Complete(Out);
}

// The same work as PollService without the raise, since the event was created with TPL_CALLBACK as
// its notify level.
void PollNotify(EFI_EVENT, VOID *Context) {
  TcpService *S = static_cast<TcpService *>(Context);
  std::vector<Done> Out;
  for (TcpChild *C : S->Children) Drive(C, Out);
  UpdatePollTimer(S);
  Complete(Out);
}

// A socket with a token waiting on it runs the poll as soon as it is ready, rather than at the next period.
void WatchSockets(TcpService *S) {
  for (TcpChild *C : S->Children) {
    if (C->Fd < 0) continue;
    unsigned Readiness = 0;
    if (!C->ConnectFailedEarly) {
      if (C->ConnectToken != nullptr || !C->Tx.empty()) Readiness |= host::kWatchWritable;
      if (!C->Rx.empty() || C->CloseToken != nullptr) Readiness |= host::kWatchReadable;
    }
    // Readiness signals the poll timer's event, so watching makes sense only while that timer is
    // armed.
    if (Readiness != 0 && S->TimerArmed) {
      host::WatchDescriptor(C->Fd, S->PollTimer, Readiness);
    } else {
      // Without a waiting token the socket is not watched, so data nobody has asked for yet does
      // not trigger polls.
      host::UnwatchDescriptor(C->Fd);
    }
  }
}

// Has to run after each change to the pending tokens or sockets; otherwise a posted token might
// not be polled in the background, or the timer would go on with nothing to do.
void UpdatePollTimer(TcpService *S) {
  bool Want = false;
  for (TcpChild *C : S->Children) Want |= HasPending(C);
  if (Want != S->TimerArmed) {
    // The event is made on first need and kept for later, also while the timer is cancelled.
    if (S->PollTimer == nullptr &&
        EFI_ERROR(BS()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollNotify, S, &S->PollTimer))) {
      S->PollTimer = nullptr;
      return;
    }
    // Timer periods are in units of 100 ns: 10,000,000 ns become 100,000 units, or 10 ms. The
    // lower bound keeps a period under 100 ns from turning into 0.
    UINT64 Period = std::max<UINT64>(S->Config.PollIntervalNs / 100, 1);
    if (BS()->SetTimer(S->PollTimer, Want ? TimerPeriodic : TimerCancel, Want ? Period : 0) == EFI_SUCCESS) {
      // Recorded only on success, so a failed SetTimer is tried again by the next call.
      S->TimerArmed = Want;
    }
  }
  // Needed even if the timer's state did not change: a child that went from connecting to
  // receiving now waits for readable and not writable.
  WatchSockets(S);
}

// ---- EFI_TCP4_PROTOCOL -----------------------------------------------------------------------------

namespace {

TcpChild *ChildOf(EFI_TCP4_PROTOCOL *This) {
  // Turns the protocol pointer a consumer holds back into its child. This relies on Protocol
  // standing at the start of ChildInterface4, since InterfaceOf publishes that member's address.
  return This == nullptr ? nullptr : reinterpret_cast<ChildInterface4 *>(This)->Owner;
}

bool ValidMask(const EFI_IPv4_ADDRESS &M) {
  UINT32 V = (UINT32(M.Addr[0]) << 24) | (UINT32(M.Addr[1]) << 16) | (UINT32(M.Addr[2]) << 8) | M.Addr[3];
  return (~V & (~V + 1)) == 0;  // ones, then zeros only
}
bool IsZero(const EFI_IPv4_ADDRESS &A) { return (A.Addr[0] | A.Addr[1] | A.Addr[2] | A.Addr[3]) == 0; }

EFI_STATUS TcpGetModeData(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *State, EFI_TCP4_CONFIG_DATA *ConfigData,
                          EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                          EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  TcpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (State != nullptr) *State = C->State;
  if (ConfigData != nullptr) {
    // State has been filled in by now, so a caller that also asked for it gets it even with this
    // error.
    if (!C->Configured) return EFI_NOT_STARTED;
    // The structure copy below overwrites the caller's pointer with the child's null one. It is
    // saved here and put back, and the options are then copied into the caller's own structure.
    EFI_TCP4_OPTION *CallerOption = ConfigData->ControlOption;
    *ConfigData = C->Config;
    if (C->State == Tcp4StateEstablished || C->LocalPort != 0) {
      std::memcpy(ConfigData->AccessPoint.StationAddress.Addr, C->LocalIp, 4);
      ConfigData->AccessPoint.StationPort = C->LocalPort;
    }
    ConfigData->ControlOption = CallerOption;
    if (CallerOption != nullptr) *CallerOption = C->Option;
  }
  if (Ip4ModeData != nullptr) {
    *Ip4ModeData = {};
    // The IPv4 data is made up from the child's own configuration, not read from the kernel.
    Ip4ModeData->IsStarted = C->Configured;
    Ip4ModeData->IsConfigured = C->Configured;
    Ip4ModeData->ConfigData.DefaultProtocol = 6;
    Ip4ModeData->ConfigData.UseDefaultAddress = C->Config.AccessPoint.UseDefaultAddress;
    Ip4ModeData->ConfigData.StationAddress = C->Config.AccessPoint.StationAddress;
    Ip4ModeData->ConfigData.SubnetMask = C->Config.AccessPoint.SubnetMask;
    Ip4ModeData->ConfigData.TypeOfService = C->Config.TypeOfService;
    Ip4ModeData->ConfigData.TimeToLive = C->Config.TimeToLive;
  }
  if (MnpConfigData != nullptr) *MnpConfigData = {};
  if (SnpModeData != nullptr) *SnpModeData = {};
  return EFI_SUCCESS;
}

}  // namespace

// Takes the child back to where it was before Configure. Clearing Used and Configured is what
// allows another Configure and Connect. The aborted tokens are only queued, so the caller must
// complete Out.
void ResetChild(TcpChild *C, std::vector<Done> &Out) {
  FlushTokens(C, EFI_ABORTED, Out);
  CloseSocket(C, true);
  C->Configured = false;
  C->State = Tcp4StateClosed;
  C->Used = false;
  C->PeerFin = false;
  C->WasReset = false;
  C->ConnectFailedEarly = false;
  C->Routes.clear();
  // A port of 0 marks the local address as unknown, so mode data and device path fall back to the
  // configured station.
  C->LocalPort = 0;
  std::memset(C->LocalIp, 0, 4);
  RemoveDevicePath(C);
}

// The options are best effort and their results are not checked; only a failed bind is reported.
// The descriptor stays the caller's to close. A null Local leaves the source address to the
// kernel.
EFI_STATUS PrepareSocket(int Fd, const EFI_TCP4_OPTION *O, const void *Local, unsigned LocalLength) {
  if (O != nullptr) {
    int V;
    if (O->ReceiveBufferSize != 0) {
      // The kernel takes a signed int, so larger requests are cut to its highest value and do not
      // turn negative.
      V = static_cast<int>(std::min<UINT32>(O->ReceiveBufferSize, 0x7FFFFFFF));
      setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &V, sizeof V);
    }
    if (O->SendBufferSize != 0) {
      V = static_cast<int>(std::min<UINT32>(O->SendBufferSize, 0x7FFFFFFF));
      setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &V, sizeof V);
    }
    if (O->KeepAliveProbes != 0) {
      V = 1;
      setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &V, sizeof V);
      // Linux accepts at most 127 probes and would refuse a larger count.
      V = static_cast<int>(std::min<UINT32>(O->KeepAliveProbes, 127));
      setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &V, sizeof V);
    }
    // The two flags have opposite senses: EnableNagle TRUE has to clear TCP_NODELAY.
    V = O->EnableNagle ? 0 : 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &V, sizeof V);
  }
  if (Local != nullptr) {
    int One = 1;
    // Has to be set before bind; it lets a fixed local port be used again while an earlier
    // connection on it is still in TIME_WAIT.
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (bind(Fd, static_cast<const sockaddr *>(Local), LocalLength) != 0) {
      return errno == EADDRINUSE ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS TcpConfigure(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *ConfigData) {
  TcpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (ConfigData == nullptr) {
    // Allowed on a child that was not configured as well; it simply stays reset.
    ResetChild(C, Scope.Out);
    UpdatePollTimer(C->Owner);
    return EFI_SUCCESS;
  }
  const EFI_TCP4_ACCESS_POINT &Ap = ConfigData->AccessPoint;
  // With UseDefaultAddress set, the mask and station address are not looked at.
  if (!Ap.UseDefaultAddress && (!ValidMask(Ap.SubnetMask) || IsZero(Ap.StationAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Ap.ActiveFlag && (IsZero(Ap.RemoteAddress) || Ap.RemotePort == 0)) return EFI_INVALID_PARAMETER;
  // Configuring twice needs a Configure(NULL) in between. The address checks come first, so a bad
  // address is reported as such even on a configured child.
  if (C->Configured) return EFI_ACCESS_DENIED;
  if (!Ap.ActiveFlag) return EFI_UNSUPPORTED;

  // Drive depends on the non-blocking mode: connect and readv would otherwise stall the whole
  // firmware at TPL_CALLBACK.
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  int Tos = ConfigData->TypeOfService;
  setsockopt(Fd, IPPROTO_IP, IP_TOS, &Tos, sizeof Tos);
  if (ConfigData->TimeToLive != 0) {
    int Ttl = ConfigData->TimeToLive;
    setsockopt(Fd, IPPROTO_IP, IP_TTL, &Ttl, sizeof Ttl);
  }
  bool BindAddress = C->Owner->Config.BindStationAddress && !Ap.UseDefaultAddress;
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(Ap.StationPort);
  if (BindAddress) std::memcpy(&Local.sin_addr, Ap.StationAddress.Addr, 4);
  bool Bind = BindAddress || Ap.StationPort != 0;
  EFI_STATUS Status = PrepareSocket(Fd, ConfigData->ControlOption, Bind ? &Local : nullptr, sizeof Local);
  if (EFI_ERROR(Status)) {
    // The descriptor has not been given to the child yet, so it is closed by hand and the child
    // stays as it was.
    close(Fd);
    return Status;
  }
  C->Fd = Fd;
  C->Config = *ConfigData;
  C->HasOption = ConfigData->ControlOption != nullptr;
  // The options are copied because the caller's structure need not outlive this call; the stored
  // pointer is then cleared so nothing refers to it.
  C->Option = C->HasOption ? *ConfigData->ControlOption : EFI_TCP4_OPTION{};
  C->Config.ControlOption = nullptr;
  C->Configured = true;
  C->State = Tcp4StateClosed;
  RefreshDevicePath(C);
  return EFI_SUCCESS;
}

// Keeps the route in the child's own list; the kernel's routing table is not changed.
EFI_STATUS TcpRoutes(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                     EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  TcpChild *C = ChildOf(This);
  if (C == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (!ValidMask(*SubnetMask)) return EFI_INVALID_PARAMETER;
  // Subnet, mask and gateway must all match: the same subnet through another gateway is a separate
  // route.
  auto Same = [&](const Tcp4Route &R) {
    return std::memcmp(R.Subnet, SubnetAddress->Addr, 4) == 0 && std::memcmp(R.Mask, SubnetMask->Addr, 4) == 0 &&
           std::memcmp(R.Gateway, GatewayAddress->Addr, 4) == 0;
  };
  auto It = std::find_if(C->Routes.begin(), C->Routes.end(), Same);
  if (DeleteRoute) {
    // Deleting needs an existing entry and adding refuses one, so the list holds no duplicates.
    if (It == C->Routes.end()) return EFI_NOT_FOUND;
    C->Routes.erase(It);
    return EFI_SUCCESS;
  }
  if (It != C->Routes.end()) return EFI_ACCESS_DENIED;
  Tcp4Route R;
  std::memcpy(R.Subnet, SubnetAddress->Addr, 4);
  std::memcpy(R.Mask, SubnetMask->Addr, 4);
  std::memcpy(R.Gateway, GatewayAddress->Addr, 4);
  C->Routes.push_back(R);
  return EFI_SUCCESS;
}

EFI_STATUS TcpConnect(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  TcpChild *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  // Built before ChildConnect has checked that the child is configured, which does no harm: on an
  // unconfigured child that call returns before using the address.
  sockaddr_in Remote{};
  Remote.sin_family = AF_INET;
  Remote.sin_port = htons(C->Config.AccessPoint.RemotePort);
  std::memcpy(&Remote.sin_addr, C->Config.AccessPoint.RemoteAddress.Addr, 4);
  return ChildConnect(C, Token, &Remote, sizeof Remote);
}

EFI_STATUS TcpAccept(EFI_TCP4_PROTOCOL *This, EFI_TCP4_LISTEN_TOKEN *Token) {
  if (ChildOf(This) == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS ChildConnect(TcpChild *C, EFI_TCP4_CONNECTION_TOKEN *Token, const void *Remote, unsigned RemoteLength) {
  if (C == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  // A socket serves one connection attempt, and Used records that it was spent even after State
  // has gone back to closed.
  if (C->State != Tcp4StateClosed || C->Used || C->Fd < 0) return EFI_ACCESS_DENIED;
  C->Used = true;
  ++C->Owner->Stats.ConnectsStarted;
  // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
  // same path and is also completed by a later Drive.
  if (connect(C->Fd, static_cast<const sockaddr *>(Remote), RemoteLength) != 0 && errno != EINPROGRESS) {
    // Reported through the token like any other failure, at the next poll.
    C->ConnectFailedEarly = true;
    C->EarlyStatus = StatusOfErrno(errno);
  }
  C->State = Tcp4StateSynSent;
  // Holds until Complete writes the final status, so a consumer may poll the field while it waits.
  Token->CompletionToken.Status = EFI_NOT_READY;
  C->ConnectToken = Token;
  UpdatePollTimer(C->Owner);
  return EFI_SUCCESS;
}

namespace {
// Tokens are compared by their event, not their address: two pending operations sharing an event
// could not be told apart when it is signalled.
bool TokenQueued(TcpChild *C, EFI_EVENT Event) {
  if (C->ConnectToken != nullptr && C->ConnectToken->CompletionToken.Event == Event) return true;
  if (C->CloseToken != nullptr && C->CloseToken->CompletionToken.Event == Event) return true;
  for (auto &T : C->Tx)
    if (T.Token->CompletionToken.Event == Event) return true;
  for (auto *T : C->Rx)
    if (T->CompletionToken.Event == Event) return true;
  return false;
}

}  // namespace

EFI_STATUS ChildTransmit(TcpChild *C, EFI_TCP4_IO_TOKEN *Token) {
  if (C == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  // Summed in 64 bits so it cannot wrap: two fragments of 0x80000000 bytes would add up to 0 in 32
  // bits and could pass for an empty packet.
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < Tx->FragmentCount; ++I) {
    if (Tx->FragmentTable[I].FragmentLength != 0 && Tx->FragmentTable[I].FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Tx->FragmentTable[I].FragmentLength;
  }
  if (Sum != Tx->DataLength) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenQueued(C, Token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  // Once a close is pending nothing more may be queued, because our FIN waits for the transmit
  // queue to run empty.
  if (C->CloseToken != nullptr) return EFI_ACCESS_DENIED;
  if (C->State != Tcp4StateEstablished && C->State != Tcp4StateCloseWait) {
    return C->WasReset ? EFI_CONNECTION_RESET : EFI_ACCESS_DENIED;
  }
  Token->CompletionToken.Status = EFI_NOT_READY;
  // Only the pointer is queued, with 0 bytes sent so far. The token, its table and its buffers
  // have to stay valid until the completion.
  C->Tx.push_back({Token, 0});
  UpdatePollTimer(C->Owner);
  return EFI_SUCCESS;
}

EFI_STATUS ChildReceive(TcpChild *C, EFI_TCP4_IO_TOKEN *Token) {
  if (C == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr || Token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  // A request for 0 bytes must be refused: its read would return 0, which Drive takes as the
  // peer's FIN.
  if (Rx->DataLength == 0 || Rx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < Rx->FragmentCount; ++I) {
    if (Rx->FragmentTable[I].FragmentLength != 0 && Rx->FragmentTable[I].FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Rx->FragmentTable[I].FragmentLength;
  }
  // Unlike a transmit, the fragments may hold more than DataLength; Drive leaves the surplus
  // unused.
  if (Sum < Rx->DataLength) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenQueued(C, Token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  // The FIN has already been read, so the answer is given at once and the token is not queued.
  if (C->State == Tcp4StateCloseWait && C->PeerFin) return EFI_CONNECTION_FIN;
  if (C->State != Tcp4StateEstablished) {
    return C->WasReset ? EFI_CONNECTION_RESET : EFI_ACCESS_DENIED;
  }
  Token->CompletionToken.Status = EFI_NOT_READY;
  C->Rx.push_back(Token);
  UpdatePollTimer(C->Owner);
  return EFI_SUCCESS;
}

EFI_STATUS ChildClose(TcpChild *C, EFI_TCP4_CLOSE_TOKEN *Token) {
  if (C == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (C->CloseToken != nullptr) return EFI_ACCESS_DENIED;
  Token->CompletionToken.Status = EFI_NOT_READY;
  // A child without a socket, or one still connecting, has no stream to finish and is closed this
  // way whatever the flag says.
  if (Token->AbortOnClose || C->Fd < 0 || C->State == Tcp4StateSynSent) {
    // Abortive: a reset goes out, pending tokens end as aborted, the close token at the next poll.
    FlushTokens(C, EFI_ABORTED, Scope.Out);
    CloseSocket(C, true);
    ++C->Owner->Stats.AbortiveCloses;
    C->State = Tcp4StateClosed;
    // Even a child that had not connected yet now needs Configure(NULL) before it can connect, as
    // its socket is gone.
    C->Used = true;
    // Stored after FlushTokens, which would otherwise abort this token too. With no socket left,
    // the next Drive completes it with EFI_SUCCESS.
    C->CloseToken = Token;
    UpdatePollTimer(C->Owner);
    return EFI_SUCCESS;
  }
  // Graceful: queued data still goes out; receives end, our FIN follows the data.
  for (auto *T : C->Rx) {
    Scope.Out.push_back({&T->CompletionToken, EFI_ABORTED});
    ++C->Owner->Stats.TokensAborted;
  }
  C->Rx.clear();
  ++C->Owner->Stats.GracefulCloses;
  // The rest happens in Drive: send the queue, shut down our side, wait for the peer's FIN,
  // complete this token.
  C->CloseToken = Token;
  UpdatePollTimer(C->Owner);
  return EFI_SUCCESS;
}

// A null Token cancels the connect, the receives and those transmits that have not started. A
// pending close is not covered, so naming its token gives EFI_NOT_FOUND.
EFI_STATUS ChildCancel(TcpChild *C, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (!C->Configured) return EFI_NOT_STARTED;
  TcpService *S = C->Owner;
  bool Found = false;
  auto Abort = [&](EFI_TCP4_COMPLETION_TOKEN *T) {
    Scope.Out.push_back({T, EFI_ABORTED});
    ++S->Stats.TokensAborted;
    Found = true;
  };
  if (C->ConnectToken != nullptr && (Token == nullptr || Token == &C->ConnectToken->CompletionToken)) {
    // A cancelled connect leaves no half-open socket behind.
    Abort(&C->ConnectToken->CompletionToken);
    C->ConnectToken = nullptr;
    CloseSocket(C, true);
    C->State = Tcp4StateClosed;
  }
  for (auto It = C->Tx.begin(); It != C->Tx.end();) {
    if (Token == nullptr || Token == &It->Token->CompletionToken) {
      // Bytes already in the stream cannot be taken back: such a transmit runs to its end.
      if (It->Sent != 0) {
        if (Token != nullptr) return EFI_ACCESS_DENIED;
        ++It;
        continue;
      }
      Abort(&It->Token->CompletionToken);
      // erase returns the next element, so the iterator is advanced only in the branches that keep
      // the entry.
      It = C->Tx.erase(It);
    } else {
      ++It;
    }
  }
  for (auto It = C->Rx.begin(); It != C->Rx.end();) {
    if (Token == nullptr || Token == &(*It)->CompletionToken) {
      Abort(&(*It)->CompletionToken);
      It = C->Rx.erase(It);
    } else {
      ++It;
    }
  }
  UpdatePollTimer(S);
  // A named token must have been found, whereas cancelling everything succeeds even with nothing
  // pending.
  if (!Found && Token != nullptr) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

EFI_STATUS ChildPoll(TcpChild *C) {
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  bool Progress;
  bool Idle;
  // Handlers run when the scope ends may destroy the child: keep what is needed afterwards.
  UINT64 Step = C->Owner->Config.VirtualStepNs;
  {
    MemberScope Scope;
    if (!C->Configured) return EFI_NOT_STARTED;
    Progress = Drive(C, Scope.Out);
    // With nothing pending there is no wait and no step of virtual time; the call just answers
    // EFI_NOT_READY.
    Idle = !Progress && HasPending(C);
    if (Idle) {
      // Waits only after the first pass found nothing, so ready data is not delayed. The second
      // pass picks up whatever ended the wait.
      WaitOnSocket(C, 1);
      Progress = Drive(C, Scope.Out);
      Idle = !Progress;
    }
    // Has to stay inside the scope: once it ends, handlers run and may have destroyed the child.
    UpdatePollTimer(C->Owner);
  }
  // Virtual clock: time moves while the consumer polls a silent peer (no-op under the real clock).
  if (Idle) AdvanceTime(Step);
  return Progress ? EFI_SUCCESS : EFI_NOT_READY;
}

namespace {

EFI_STATUS Tcp4Transmit(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  return ChildTransmit(ChildOf(This), Token);
}
EFI_STATUS Tcp4Receive(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) { return ChildReceive(ChildOf(This), Token); }
EFI_STATUS Tcp4Close(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CLOSE_TOKEN *Token) { return ChildClose(ChildOf(This), Token); }
EFI_STATUS Tcp4Cancel(EFI_TCP4_PROTOCOL *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  return ChildCancel(ChildOf(This), Token);
}
EFI_STATUS Tcp4Poll(EFI_TCP4_PROTOCOL *This) { return ChildPoll(ChildOf(This)); }

// ---- Service binding -------------------------------------------------------------------------------

const EFI_GUID &ProtocolOf(const TcpService *S) {
  return S->Version == 6 ? gEfiTcp6ProtocolGuid : gEfiTcp4ProtocolGuid;
}
// Install and uninstall must name the same address, so both get it from here.
VOID *InterfaceOf(TcpChild *C) {
  return C->Owner->Version == 6 ? static_cast<VOID *>(&C->Interface6.Protocol) : &C->Interface4.Protocol;
}

EFI_STATUS SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TcpService *S = reinterpret_cast<BindingInterface *>(This)->Owner;
  auto C = std::make_unique<TcpChild>();
  // Both interfaces are filled in, but only the one matching the service's version is published.
  C->Owner = S;
  C->Interface4.Owner = C.get();
  C->Interface4.Protocol = {TcpGetModeData, TcpConfigure, TcpRoutes, TcpConnect, TcpAccept,
                            Tcp4Transmit,   Tcp4Receive,  Tcp4Close, Tcp4Cancel, Tcp4Poll};
  C->Interface6.Owner = C.get();
  C->Interface6.Protocol = kTcp6Members;
  // Works on a copy, so the caller's handle is untouched if the install fails. A null handle makes
  // the firmware create a new one.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      BS()->InstallProtocolInterface(&Handle, &ProtocolOf(S), EFI_NATIVE_INTERFACE, InterfaceOf(C.get()));
  // The unique_ptr frees the child on this path.
  if (EFI_ERROR(Status)) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  // From here on the service's list owns the child through a raw pointer, until SbDestroyChild or
  // ForgetAll deletes it.
  S->Children.push_back(C.release());
  return EFI_SUCCESS;
}

EFI_STATUS SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TcpService *S = reinterpret_cast<BindingInterface *>(This)->Owner;
  auto It = std::find_if(S->Children.begin(), S->Children.end(), [&](TcpChild *C) { return C->Handle == ChildHandle; });
  // The handle belongs to no child of this service; a child of another service is not found
  // either.
  if (It == S->Children.end()) return EFI_UNSUPPORTED;
  TcpChild *C = *It;
  std::vector<Done> Out;
  EFI_TPL Old = BS()->RaiseTPL(TPL_CALLBACK);
  // Comes first because it is the step that can fail; the child then stays fully working.
  EFI_STATUS Status = BS()->UninstallProtocolInterface(ChildHandle, &ProtocolOf(S), InterfaceOf(C));
  if (EFI_ERROR(Status)) {
    BS()->RestoreTPL(Old);
    return Status;
  }
  // Taken out of the list before it is deleted, since UpdatePollTimer walks that list afterwards.
  S->Children.erase(It);
  FlushTokens(C, EFI_ABORTED, Out);
  CloseSocket(C, true);
  RemoveDevicePath(C);
  // The entries in Out point to the consumer's tokens and not into the child, so they can still be
  // completed below.
  delete C;
  UpdatePollTimer(S);
  BS()->RestoreTPL(Old);
  Complete(Out);
  return EFI_SUCCESS;
}

// Runs as the shutdown hook. Sockets are closed and children freed, but pending tokens are dropped
// without a signal and no protocol is uninstalled.
void ForgetAll() {
  for (auto &S : gServices) {
    for (TcpChild *C : S->Children) {
      CloseSocket(C, true);
      delete C;
    }
    S->Children.clear();
  }
  gServices.clear();
}

}  // namespace

// Takes ownership of the service: on a false return Owned destroys it, and callers must not use
// their raw pointer.
bool InstallService(std::unique_ptr<TcpService> Owned, EFI_HANDLE Controller, const UINT8 (&MacBytes)[6]) {
  static bool HookRegistered = false;
  if (!HookRegistered) {
    // Registered once per process and not per service, as one run of the hook clears the services
    // of both versions.
    AddShutdownHook(ForgetAll);
    HookRegistered = true;
  }
  if (EFI_ERROR(host::network::InstallDeferredCall())) return false;
  TcpService *S = Owned.get();
  S->Handle = Controller;
  if (S->Handle == nullptr) {
    MAC_ADDR_DEVICE_PATH Mac{};
    Mac.Header.Type = MESSAGING_DEVICE_PATH;
    Mac.Header.SubType = MSG_MAC_ADDR_DP;
    Mac.Header.Length[0] = sizeof(MAC_ADDR_DEVICE_PATH);
    // Six bytes go to the front of a longer address field; the rest stays zero from the
    // initialisation.
    std::memcpy(Mac.MacAddress.Addr, MacBytes, 6);
    Mac.IfType = 1;
    PutNode(S->OwnPath, &Mac, sizeof Mac);
    AppendEnd(S->OwnPath);
    // The database now points into OwnPath, so that vector must not change while the service
    // lives. ControllerPath is a separate copy that children extend.
    if (EFI_ERROR(BS()->InstallProtocolInterface(&S->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 S->OwnPath.data()))) {
      return false;
    }
    S->ControllerPath = S->OwnPath;
  } else {
    VOID *Path = nullptr;
    if (BS()->HandleProtocol(S->Handle, &gEfiDevicePathProtocolGuid, &Path) == EFI_SUCCESS && Path != nullptr) {
      S->ControllerPath = CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    }
    // A controller without a usable path gets a lone end node. Stripping it leaves nothing, so the
    // child's path then starts with its own IP node.
    if (S->ControllerPath.empty()) AppendEnd(S->ControllerPath);
  }
  S->Binding.Owner = S;
  S->Binding.Protocol = {SbCreateChild, SbDestroyChild};
  const EFI_GUID &Binding = S->Version == 6 ? gEfiTcp6ServiceBindingProtocolGuid : gEfiTcp4ServiceBindingProtocolGuid;
  // The published address lies inside the service object. Moving the unique_ptr into gServices
  // does not move that object, so the address stays valid.
  if (EFI_ERROR(BS()->InstallProtocolInterface(&S->Handle, &Binding, EFI_NATIVE_INTERFACE, &S->Binding.Protocol))) {
    return false;
  }
  gServices.push_back(std::move(Owned));
  return true;
}

Tcp4Service *InstallTcp4Service(const Tcp4ServiceConfig &Config) {
  auto Owned = std::make_unique<Tcp4Service>();
  // Taken before the move, which empties Owned; it is returned only if the install succeeded.
  Tcp4Service *S = Owned.get();
  S->Version = 4;
  S->Config = Config;
  return InstallService(std::move(Owned), Config.Controller, Config.Mac) ? S : nullptr;
}

EFI_HANDLE Tcp4ServiceHandle(Tcp4Service *S) { return S->Handle; }
const Tcp4Statistics &Tcp4Stats(Tcp4Service *S) { return S->Stats; }
UINTN Tcp4ChildCount(Tcp4Service *S) { return S->Children.size(); }
void PollTcp4Service(Tcp4Service *S) { PollService(S); }

namespace {
// Searches the services of both versions, so a TCPv6 child's handle is found too.
TcpChild *FindChild(EFI_HANDLE Child) {
  for (auto &S : gServices)
    for (TcpChild *C : S->Children)
      if (C->Handle == Child) return C;
  return nullptr;
}
}  // namespace

std::vector<Tcp4Route> Tcp4ChildRoutes(EFI_HANDLE Child) {
  TcpChild *C = FindChild(Child);
  return C == nullptr ? std::vector<Tcp4Route>{} : C->Routes;
}

int Tcp4ChildSocket(EFI_HANDLE Child) {
  TcpChild *C = FindChild(Child);
  // -1 stands for an unknown handle as well as for a child whose socket is closed. The descriptor
  // stays the child's: a test may look at it but must not close it.
  return C == nullptr ? -1 : C->Fd;
}

}  // namespace host::tcp
