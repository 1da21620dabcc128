// The host firmware's TCP: the TCPv4 service binding and EFI_TCP4_PROTOCOL children carried on Linux
// sockets, so a driver above (iSCSI) talks to real peers (a target on 127.0.0.1, in a namespace).
//
// Timing rules the drivers above can rely on (the same as the NIC's, host/network/Network.h):
// - Completions are never signalled inside the call that posted the token. Connect, Transmit, Receive
//   and Close tokens complete in the child's Poll or in the service's background poll (a timer every
//   PollIntervalNs at TPL_CALLBACK); after each signalled token DEFERRED_CALL_PROTOCOL.DispatchCalls runs.
// - Cancel completes the aborted tokens (EFI_ABORTED, events signalled, deferred calls dispatched)
//   before it returns. Configure(NULL), an abortive Close and DestroyChild abort pending tokens the same
//   way.
// - Poll waits on the socket for at most 1 ms when nothing is ready, so a loop around Poll never
//   stalls. For a pending receive that wait lasts until as much as the token asks has arrived (up to
//   256 KiB; or the peer's FIN, an error, the 1 ms), so a segment that arrives in pieces costs one
//   wake-up. While the child's recent waits ended within 1 ms, the wait sleeps through half of the
//   shortest of them and then looks at the socket without sleeping until the longest, so a peer that
//   answers request after request is not waited for with a wake-up from sleep each time; a wait that
//   runs out ends that until a wait ends short again, so a silent peer is waited for asleep. Under the
//   virtual clock such an idle Poll also moves time on by VirtualStepNs, so a consumer's time-out timer
//   fires while it polls a silent peer.
// - A Receive completes with whatever the socket has (at least one byte, at most DataLength; the
//   fragment lengths and DataLength are cut down to what arrived). The peer's FIN completes pending
//   receives with EFI_CONNECTION_FIN once no data is left; a reset completes every pending token with
//   EFI_CONNECTION_RESET.
// - Only active opens are carried (ActiveFlag TRUE); Accept answers EFI_UNSUPPORTED.
//
// A child's handle gets a device path at Configure: the controller's device path, one IPv4 node (27
// bytes: addresses, ports, protocol 6, StaticIpAddress = !UseDefaultAddress, gateway and subnet mask),
// and the end node. The node is refreshed with the real local address and port when a connection opens,
// and removed again by Configure(NULL).
#pragma once
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/Tcp4.h"
#include "uefi/Protocol/Tcp6.h"

namespace host::tcp {

struct Tcp4ServiceConfig {
  // The handle to install the service binding on (a NIC's handle). Null: a new handle with a device
  // path of one MAC node (Mac) is made.
  EFI_HANDLE Controller = nullptr;
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  // Bind the socket to the configured StationAddress (and StationPort) before connecting. Off: the
  // kernel picks the source address (the station address is still reported in mode data and the device
  // path until the connection opens). A station port other than 0 is bound either way.
  bool BindStationAddress = false;
  // Background polling period while any child has a pending token.
  UINT64 PollIntervalNs = 10000000;
  // Virtual clock only: how far an idle Poll moves time.
  UINT64 VirtualStepNs = 1000000;
};

// Counters of one service: what its children did on the sockets.
struct Tcp4Statistics {
  UINT64 ConnectsStarted = 0;
  UINT64 ConnectsCompleted = 0;  // connect tokens completed with EFI_SUCCESS
  UINT64 ConnectsFailed = 0;     // refused, unreachable, timed out by the kernel
  UINT64 BytesSent = 0;
  UINT64 BytesReceived = 0;
  UINT64 TokensAborted = 0;  // tokens completed with EFI_ABORTED (Cancel, reset, abortive close)
  UINT64 ResetsSeen = 0;     // connections the peer reset
  UINT64 FinsSeen = 0;       // connections the peer closed
  UINT64 AbortiveCloses = 0;
  UINT64 GracefulCloses = 0;
};

// One route given through a child's Routes.
struct Tcp4Route {
  UINT8 Subnet[4];
  UINT8 Mask[4];
  UINT8 Gateway[4];
};

class Tcp4Service;

// Installs the TCPv4 service binding (and the deferred-call protocol, if not there yet). The platform
// owns it; it goes at the next Boot/Shutdown, closing every socket. Null on failure.
Tcp4Service *InstallTcp4Service(const Tcp4ServiceConfig &Config = {});
EFI_HANDLE Tcp4ServiceHandle(Tcp4Service *S);
const Tcp4Statistics &Tcp4Stats(Tcp4Service *S);
// Live children of the service (configured or not).
UINTN Tcp4ChildCount(Tcp4Service *S);
// Runs one background poll at TPL_CALLBACK, as the timer does (from a test at TPL_APPLICATION).
void PollTcp4Service(Tcp4Service *S);
// The routes a child holds (empty for a handle that is no child of any service).
std::vector<Tcp4Route> Tcp4ChildRoutes(EFI_HANDLE Child);
// The child's socket descriptor, or -1 (tests that need to look at the kernel's side).
int Tcp4ChildSocket(EFI_HANDLE Child);

// ---- TCPv6 ---------------------------------------------------------------------------------------------
//
// The same engine over AF_INET6 sockets, with the same timing rules. What differs:
// - The station is the kernel interface Interface: a child configured with the unspecified station
//   address gets EFI_NO_MAPPING while that interface has no usable global address (none yet, or still
//   tentative), as a firmware TCPv6 does while the address is being autoconfigured. A given station
//   address is bound when BindStationAddress is set.
// - GetModeData's EFI_IP6_MODE_DATA lists the interface's addresses (with their prefix lengths) and the
//   kernel's IPv6 routes through it (pool memory the caller frees); IsConfigured once the child is.
// - A link-local remote address is reached through Interface.
// - The child's device path carries one IPv6 node (60 bytes: addresses, ports, protocol 6, origin,
//   prefix length, gateway).
struct Tcp6ServiceConfig {
  EFI_HANDLE Controller = nullptr;  // as Tcp4ServiceConfig
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  std::string Interface;  // the kernel interface of the station (required)
  bool BindStationAddress = false;
  UINT64 PollIntervalNs = 10000000;
  UINT64 VirtualStepNs = 1000000;
};

class Tcp6Service;

Tcp6Service *InstallTcp6Service(const Tcp6ServiceConfig &Config);
EFI_HANDLE Tcp6ServiceHandle(Tcp6Service *S);
const Tcp4Statistics &Tcp6Stats(Tcp6Service *S);
UINTN Tcp6ChildCount(Tcp6Service *S);

}  // namespace host::tcp
