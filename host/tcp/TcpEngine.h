// The socket engine under the host's TCPv4 and TCPv6 protocols (Tcp4.cpp, Tcp6.cpp): one child record,
// one service record, and the token machinery both front ends share. Internal to host/tcp.
#pragma once
#include <deque>
#include <memory>
#include <vector>

#include "host/Firmware.h"
#include "host/tcp/Tcp.h"
#include "uefi/Protocol/Tcp4.h"
#include "uefi/Protocol/Tcp6.h"

namespace host::tcp {

struct TcpChild;
class TcpService;

// The protocol interface a child installs, and the way back from it to the child.
struct ChildInterface4 {
  EFI_TCP4_PROTOCOL Protocol;
  TcpChild *Owner;
};
struct ChildInterface6 {
  EFI_TCP6_PROTOCOL Protocol;
  TcpChild *Owner;
};
struct BindingInterface {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  TcpService *Owner;
};

// The tokens of both versions have one layout (Tcp6.h), so the engine keeps TCPv4 ones.
struct TcpChild {
  ChildInterface4 Interface4;
  ChildInterface6 Interface6;
  TcpService *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_TCP4_CONFIG_DATA Config{};   // TCPv4 children
  EFI_TCP6_CONFIG_DATA Config6{};  // TCPv6 children
  EFI_TCP4_OPTION Option{};
  bool HasOption = false;
  EFI_TCP4_CONNECTION_STATE State = Tcp4StateClosed;
  bool Used = false;  // a connection was attempted: a new one needs Configure(NULL) first
  int Fd = -1;
  bool PeerFin = false;
  bool WasReset = false;            // the connection ended in an error (peer reset, unreachable)
  bool ConnectFailedEarly = false;  // connect(2) failed at once; reported at the next poll
  EFI_STATUS EarlyStatus = EFI_SUCCESS;
  EFI_TCP4_CONNECTION_TOKEN *ConnectToken = nullptr;
  EFI_TCP4_CLOSE_TOKEN *CloseToken = nullptr;
  struct TxEntry {
    EFI_TCP4_IO_TOKEN *Token;
    UINT64 Sent;
  };
  std::deque<TxEntry> Tx;
  std::deque<EFI_TCP4_IO_TOKEN *> Rx;
  std::vector<Tcp4Route> Routes;
  std::vector<UINT8> DevicePath;  // installed while non-empty
  UINT8 LocalIp[16]{};            // 4 bytes for TCPv4
  UINT16 LocalPort = 0;
  int LowWater = 1;  // the socket's SO_RCVLOWAT as last set
  // The recent waits for the socket (none yet, or one ran out).
  host::RecentGaps Waits;
};

class TcpService {
 public:
  virtual ~TcpService() = default;
  UINT8 Version = 4;
  Tcp4ServiceConfig Config;   // TCPv4: all of it; TCPv6: the shared fields
  Tcp6ServiceConfig Config6;  // TCPv6 only
  BindingInterface Binding;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> ControllerPath;  // device path of the controller, end node included
  std::vector<UINT8> OwnPath;         // installed by us when we made the handle
  std::vector<TcpChild *> Children;
  Tcp4Statistics Stats;
  EFI_EVENT PollTimer = nullptr;
  bool TimerArmed = false;
};
class Tcp4Service : public TcpService {};
class Tcp6Service : public TcpService {};

// A token completed by the engine, signalled after the state is consistent again.
struct Done {
  EFI_TCP4_COMPLETION_TOKEN *Token;
  EFI_STATUS Status;
};

// Raises to TPL_CALLBACK for a member's work, and on the way out signals what completed.
struct MemberScope {
  EFI_TPL Old;
  std::vector<Done> Out;
  MemberScope();
  ~MemberScope();
};

void CloseSocket(TcpChild *C, bool Abortive);
void FlushTokens(TcpChild *C, EFI_STATUS Status, std::vector<Done> &Out);
void UpdatePollTimer(TcpService *S);
EFI_STATUS StatusOfErrno(int Error);
// Applies the control options and the station port (Local: a bound sockaddr of the family, or null) to a
// new socket; the errors Configure reports.
EFI_STATUS PrepareSocket(int Fd, const EFI_TCP4_OPTION *Option, const void *Local, unsigned LocalLength);
// Configure(NULL): abort the connection and every token, forget the configuration.
void ResetChild(TcpChild *C, std::vector<Done> &Out);
// Installs (or replaces, or with an empty Path removes) the child's device path.
void SetDevicePath(TcpChild *C, std::vector<UINT8> Path);
void PutNode(std::vector<UINT8> &Path, const void *Node, UINT16 Length);
void AppendEnd(std::vector<UINT8> &Path);

// The members both versions share, on the child.
EFI_STATUS ChildConnect(TcpChild *C, EFI_TCP4_CONNECTION_TOKEN *Token, const void *Remote, unsigned RemoteLength);
EFI_STATUS ChildTransmit(TcpChild *C, EFI_TCP4_IO_TOKEN *Token);
EFI_STATUS ChildReceive(TcpChild *C, EFI_TCP4_IO_TOKEN *Token);
EFI_STATUS ChildClose(TcpChild *C, EFI_TCP4_CLOSE_TOKEN *Token);
EFI_STATUS ChildCancel(TcpChild *C, EFI_TCP4_COMPLETION_TOKEN *Token);
EFI_STATUS ChildPoll(TcpChild *C);

// Installs the service binding of S->Version on S's handle (made when the config names none).
bool InstallService(std::unique_ptr<TcpService> Owned, EFI_HANDLE Controller, const UINT8 (&Mac)[6]);
// The child's device path from its configuration and connection, by the service's version.
void RefreshDevicePath4(TcpChild *C);
void RefreshDevicePath6(TcpChild *C);
// The TCPv6 protocol members (Tcp6.cpp), installed on the children of a TCPv6 service.
extern const EFI_TCP6_PROTOCOL kTcp6Members;

}  // namespace host::tcp
