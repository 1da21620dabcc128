/*
 * Plays the target's half of an iSCSI conversation over a real loopback socket. The constructor is
 * already listening when it starts a thread, which accepts connections one at a time and hands
 * each to the script as a link. Scripts read PDUs, build answers and send them, either well formed
 * or deliberately wrong. Sequence numbers live in the link, so successive answers on one
 * connection stay consistent. Failures go into one process-wide list under a lock, because they
 * are recorded on the script's thread and read on the test's; join the thread before reading them.
 */
#include "ScriptedTarget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace scripted {

namespace {
std::mutex gFailuresLock;
// Global rather than a member because Fail is static and AcceptLogin calls it without a target
// object. Constructing a target empties it, so two targets alive at once share one list.
std::vector<std::string> gFailures;
}  // namespace

std::map<std::string, std::string> Pdu::Keys() const {
  std::map<std::string, std::string> Out;
  size_t Start = 0;
  for (size_t I = 0; I < Data.size(); I++) {
    // An item counts only once its NUL is seen: "A=1\0B=2" without a final NUL yields just A.
    if (Data[I] != 0) continue;
    std::string Item(reinterpret_cast<const char *>(Data.data()) + Start, I - Start);
    Start = I + 1;
    size_t Eq = Item.find('=');
    // Splits at the first '=', so a value may itself contain '='. Items without one are dropped.
    if (Eq != std::string::npos) Out.emplace(Item.substr(0, Eq), Item.substr(Eq + 1));
  }
  return Out;
}

std::vector<uint8_t> KeyText(const KeyList &Keys) {
  std::vector<uint8_t> Out;
  for (const auto &[K, V] : Keys) {
    std::string Item = K + "=" + V;
    Out.insert(Out.end(), Item.begin(), Item.end());
    Out.push_back(0);
  }
  return Out;
}

TargetLink::~TargetLink() {
  if (Fd_ >= 0) close(Fd_);
}

bool TargetLink::ReadExact(uint8_t *Buffer, size_t Length, int TimeoutMs) {
  size_t Done = 0;
  while (Done < Length) {
    // TimeoutMs bounds each wait for more bytes, not the whole read, so a slow sender that keeps
    // sending can take longer.
    pollfd P{Fd_, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0) return false;
    ssize_t N = recv(Fd_, Buffer + Done, Length - Done, 0);
    if (N <= 0) return false;
    Done += (size_t)N;
  }
  return true;
}

bool TargetLink::Read(Pdu *Out, int TimeoutMs) {
  if (Fd_ < 0) return false;
  Out->Header.assign(48, 0);
  if (!ReadExact(Out->Header.data(), 48, TimeoutMs)) return false;
  size_t Ahs = (size_t)Out->Header[4] * 4;
  Out->Ahs.assign(Ahs, 0);
  if (Ahs > 0 && !ReadExact(Out->Ahs.data(), Ahs, TimeoutMs)) return false;
  // DataSegmentLength is 24 bits, big-endian, and excludes the pad. Bytes 0, 1, 5 give 261; 264
  // are read so the stream stays aligned on the next header, then the 3 pad bytes are cut off.
  size_t Length = (size_t)Out->Header[5] << 16 | (size_t)Out->Header[6] << 8 | Out->Header[7];
  size_t Padded = (Length + 3) & ~size_t{3};
  Out->Data.assign(Padded, 0);
  if (Padded > 0 && !ReadExact(Out->Data.data(), Padded, TimeoutMs)) return false;
  Out->Data.resize(Length);
  return true;
}

void TargetLink::SendRaw(const std::vector<uint8_t> &Bytes) {
  size_t Done = 0;
  while (Fd_ >= 0 && Done < Bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test process.
    ssize_t N = send(Fd_, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) return;
    Done += (size_t)N;
  }
}

// P is taken by value, so filling in the length leaves the caller's PDU unchanged. With KeepLength
// the header can claim a length that differs from the data sent.
void TargetLink::Send(Pdu P, bool KeepLength) {
  if (!KeepLength) {
    size_t L = P.Data.size();
    P.Header[5] = (uint8_t)(L >> 16);
    P.Header[6] = (uint8_t)(L >> 8);
    P.Header[7] = (uint8_t)L;
  }
  std::vector<uint8_t> Bytes = P.Header;
  Bytes.insert(Bytes.end(), P.Data.begin(), P.Data.end());
  while (Bytes.size() % 4 != 0) Bytes.push_back(0);
  SendRaw(Bytes);
}

void TargetLink::Close() {
  // Only the sending side is shut, so the script can still read or call WaitPeerClosed; the
  // destructor closes the descriptor.
  if (Fd_ >= 0) shutdown(Fd_, SHUT_WR);
}

void TargetLink::Reset() {
  if (Fd_ < 0) return;
  // Linger on with zero seconds makes close send RST instead of FIN.
  linger L{1, 0};
  setsockopt(Fd_, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  close(Fd_);
  // Keeps the destructor from closing the descriptor twice, and makes later reads fail and sends
  // do nothing.
  Fd_ = -1;
}

bool TargetLink::WaitPeerClosed(int TimeoutMs) {
  uint8_t Byte;
  while (Fd_ >= 0) {
    pollfd P{Fd_, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0) return false;
    ssize_t N = recv(Fd_, &Byte, 1, 0);
    // End of stream and a receive error such as a reset both count as closed. Data arriving before
    // that is thrown away.
    if (N <= 0) return true;
  }
  return true;
}

Pdu LoginResponse(TargetLink &Link, const Pdu &Request, uint8_t Flags, const KeyList &Keys, uint8_t Class,
                  uint8_t Detail) {
  Pdu R;
  R.Header[0] = 0x23;
  R.Header[1] = Flags;
  std::memcpy(&R.Header[8], &Request.Header[8], 6);    // ISID
  std::memcpy(&R.Header[16], &Request.Header[16], 4);  // task tag
  // Every call uses up a StatSN, even when the script never sends the PDU it gets back.
  R.Put32(24, Link.StatSN++);
  R.Put32(28, Link.ExpCmdSN);
  R.Put32(32, Link.MaxCmdSN);
  R.Header[36] = Class;
  R.Header[37] = Detail;
  R.Data = KeyText(Keys);
  return R;
}

KeyList DefaultOperationalKeys() {
  return {{"HeaderDigest", "None"},     {"DataDigest", "None"},        {"ErrorRecoveryLevel", "0"},
          {"InitialR2T", "No"},         {"ImmediateData", "Yes"},      {"MaxRecvDataSegmentLength", "8192"},
          {"MaxBurstLength", "262144"}, {"FirstBurstLength", "65536"}, {"MaxConnections", "1"},
          {"DefaultTime2Wait", "2"},    {"DefaultTime2Retain", "20"},  {"MaxOutstandingR2T", "1"},
          {"TargetPortalGroupTag", "1"}};
}

bool AcceptLogin(TargetLink &Link, const KeyList &Operational) {
  Pdu Request;
  if (!Link.Read(&Request) || Request.Opcode() != 0x03) {
    ScriptedTarget::Fail("no security-stage login request");
    return false;
  }
  // The first request of AuthMethod None already asks to move on (T, CSG 0, NSG 1).
  if (Request.Flags() != 0x81 || Request.Keys()["AuthMethod"] != "None") {
    ScriptedTarget::Fail("unexpected first login request");
    return false;
  }
  Link.ExpCmdSN = Request.Get32(24);
  // The window includes both ends: a first CmdSN of 1 allows 1 to 32.
  Link.MaxCmdSN = Link.ExpCmdSN + 31;
  Link.Send(LoginResponse(Link, Request, 0x81, {{"AuthMethod", "None"}, {"TargetPortalGroupTag", "1"}}));
  // 0x87 is T with CSG 1 and NSG 3: operational stage, asking for full feature phase.
  if (!Link.Read(&Request) || Request.Opcode() != 0x03 || Request.Flags() != 0x87) {
    ScriptedTarget::Fail("no operational-stage login request");
    return false;
  }
  Pdu Response = LoginResponse(Link, Request, 0x87, Operational.empty() ? DefaultOperationalKeys() : Operational);
  Response.Put16(14, 0x1234);  // TSIH
  Link.Send(Response);
  return true;
}

ScriptedTarget::ScriptedTarget(Script S, int Connections) {
  ListenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int One = 1;
  setsockopt(ListenFd_, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in A is still zero, so the kernel picks a free one; getsockname then reads it back
  // for Port().
  bind(ListenFd_, reinterpret_cast<sockaddr *>(&A), sizeof A);
  listen(ListenFd_, 8);
  socklen_t Len = sizeof A;
  getsockname(ListenFd_, reinterpret_cast<sockaddr *>(&A), &Len);
  Port_ = ntohs(A.sin_port);
  {
    std::lock_guard<std::mutex> G(gFailuresLock);
    gFailures.clear();
  }
  Thread_ = std::thread([this, S, Connections] {
    for (int I = 0; I < Connections; I++) {
      bool Ready = false;
      // Waits in 50 ms slices, up to about 20 seconds per connection, so that Cancel is noticed
      // quickly. Cancel does not interrupt a script already running.
      for (int Waited = 0; Waited < 20000 && !Ready && !Cancelled_; Waited += 50) {
        pollfd P{ListenFd_, POLLIN, 0};
        Ready = poll(&P, 1, 50) > 0;
      }
      if (!Ready) {
        if (!Cancelled_) Fail("no connection arrived");
        return;
      }
      int Fd = accept(ListenFd_, nullptr, nullptr);
      if (Fd < 0) return;
      int One = 1;
      setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
      // The link owns Fd and closes it at the end of each round, before the next connection is
      // accepted.
      TargetLink Link(Fd);
      S(Link);
    }
  });
}

void ScriptedTarget::Join() {
  if (Thread_.joinable()) Thread_.join();
}

ScriptedTarget::~ScriptedTarget() {
  // The thread uses ListenFd_ and Cancelled_ through this, so it must end before the socket is
  // closed and the members go away.
  Join();
  if (ListenFd_ >= 0) close(ListenFd_);
}

std::vector<std::string> ScriptedTarget::Failures() {
  std::lock_guard<std::mutex> G(gFailuresLock);
  return gFailures;
}

void ScriptedTarget::Fail(const std::string &What) {
  std::lock_guard<std::mutex> G(gFailuresLock);
  gFailures.push_back(What);
}

}  // namespace scripted
