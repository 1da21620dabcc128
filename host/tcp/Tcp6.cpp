// TCPv6 service binding and children: the socket engine of Tcp4.cpp over AF_INET6 sockets, the station
// being one kernel interface (its addresses, its routes).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/Firmware.h"
#include "host/tcp/Tcp.h"
#include "host/tcp/TcpEngine.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::tcp {

namespace {

// Gives TCPv6 children their protocol members on top of kernel sockets. Configure checks the
// station against the interface's current addresses, opens and prepares the socket and keeps a
// copy of the settings in the child; Connect later builds the remote address from that copy. Data,
// close, cancel and poll calls go straight to the shared Child functions. Mode data and device
// paths combine the stored settings with the socket's local address and port once known, and with
// address and route lists read afresh from /proc on every use.
EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

// The protocol pointer is taken to be the start of a ChildInterface6, so only pointers handed out
// from such an object may come in. Null maps to null, which lets members test the result once
// instead of testing This separately.
TcpChild *ChildOf6(EFI_TCP6_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<ChildInterface6 *>(This)->Owner;
}

bool IsUnspecified(const EFI_IPv6_ADDRESS &A) {
  for (UINT8 B : A.Addr)
    if (B != 0) return false;
  return true;
}
// Matches the ten-bit prefix fe80::/10. The second byte is masked to its top two bits, so FE 80
// through FE BF pass, while FE C0 gives 0xC0 and fails.
bool IsLinkLocal(const UINT8 *A) { return A[0] == 0xFE && (A[1] & 0xC0) == 0x80; }

// Text must hold at least two hex digits per output byte, without separators: "fe80..." yields
// 0xFE, then 0x80. On failure the bytes already converted stay in Out, so callers drop the whole
// entry.
bool HexBytes(const char *Text, UINT8 *Out, size_t Count) {
  for (size_t I = 0; I < Count; ++I) {
    unsigned V = 0;
    if (std::sscanf(Text + 2 * I, "%2x", &V) != 1) return false;
    Out[I] = static_cast<UINT8>(V);
  }
  return true;
}

// One address of the interface as the kernel lists it (/proc/net/if_inet6).
struct InterfaceAddress {
  // Kept in network byte order, which is how /proc prints it, so it compares directly with
  // protocol and socket addresses.
  EFI_IPv6_ADDRESS Address;
  UINT8 PrefixLength;
  bool Global;  // scope global, neither tentative nor failed duplicate detection
};

// If the list can't be opened the result is empty, which callers treat just like an interface
// without addresses.
std::vector<InterfaceAddress> AddressesOf(const std::string &Interface) {
  std::vector<InterfaceAddress> Out;
  FILE *F = std::fopen("/proc/net/if_inet6", "r");
  if (F == nullptr) return Out;
  // One byte more than the field widths in the scan format, 32 and 16, leaves room for the
  // terminator.
  char Hex[33], Name[IF_NAMESIZE + 1];
  unsigned Index, Prefix, Scope, Flags;
  // Reading stops at end of file or at the first line that doesn't yield all six fields.
  while (std::fscanf(F, "%32s %x %x %x %x %16s", Hex, &Index, &Prefix, &Scope, &Flags, Name) == 6) {
    if (Interface != Name) continue;
    InterfaceAddress A{};
    if (!HexBytes(Hex, A.Address.Addr, 16)) continue;
    A.PrefixLength = static_cast<UINT8>(Prefix);
    constexpr unsigned kTentative = 0x40, kDadFailed = 0x08;
    // Scope 0 is the kernel's value for global. Link-local addresses and those still under
    // duplicate detection stay in the list, but with Global false.
    A.Global = Scope == 0 && (Flags & (kTentative | kDadFailed)) == 0;
    Out.push_back(A);
  }
  std::fclose(F);
  return Out;
}

// The kernel's IPv6 routes through the interface (/proc/net/ipv6_route), gateway :: when on-link.
std::vector<EFI_IP6_ROUTE_TABLE> RoutesOf(const std::string &Interface) {
  std::vector<EFI_IP6_ROUTE_TABLE> Out;
  FILE *F = std::fopen("/proc/net/ipv6_route", "r");
  if (F == nullptr) return Out;
  char Dest[33], Source[33], Hop[33], Name[IF_NAMESIZE + 1];
  unsigned DestPrefix, SourcePrefix, Metric, Ref, Use, Flags;
  while (std::fscanf(F, "%32s %x %32s %x %32s %x %x %x %x %16s", Dest, &DestPrefix, Source, &SourcePrefix, Hop, &Metric,
                     &Ref, &Use, &Flags, Name) == 10) {
    if (Interface != Name) continue;
    EFI_IP6_ROUTE_TABLE R{};
    if (!HexBytes(Dest, R.Destination.Addr, 16) || !HexBytes(Hop, R.Gateway.Addr, 16)) continue;
    // The default route passes this filter, as its destination is all zeros; RefreshDevicePath6
    // depends on finding it here.
    if (IsLinkLocal(R.Destination.Addr) || R.Destination.Addr[0] == 0xFF) continue;  // link scope, multicast
    R.PrefixLength = static_cast<UINT8>(DestPrefix);
    Out.push_back(R);
  }
  std::fclose(F);
  return Out;
}

// Copies raw bytes, so T must be trivially copyable. Null means either no items or a failed
// allocation. The buffer comes from the boot services pool and belongs to whoever receives the
// mode data.
template <typename T>
T *PoolCopy(const std::vector<T> &Items) {
  if (Items.empty()) return nullptr;
  VOID *Buffer = nullptr;
  if (BS()->AllocatePool(EfiBootServicesData, Items.size() * sizeof(T), &Buffer) != EFI_SUCCESS) return nullptr;
  std::memcpy(Buffer, Items.data(), Items.size() * sizeof(T));
  return static_cast<T *>(Buffer);
}

// Also true outside the established state while a local port is recorded, so the actual local
// endpoint is still reported then.
bool Established(const TcpChild *C) { return C->State == Tcp4StateEstablished || C->LocalPort != 0; }

// Each output is optional. State is written before the configuration check, so a caller that gets
// EFI_NOT_STARTED still has a valid state.
EFI_STATUS Tcp6GetModeData(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *State, EFI_TCP6_CONFIG_DATA *ConfigData,
                           EFI_IP6_MODE_DATA *Ip6ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                           EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  TcpChild *C = ChildOf6(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (State != nullptr) *State = C->State;
  if (ConfigData != nullptr) {
    if (!C->Configured) return EFI_NOT_STARTED;
    // The structure assignment below overwrites this pointer with the stored null, so it is saved
    // first and then put back. The options are copied into the caller's own buffer.
    EFI_TCP6_OPTION *CallerOption = ConfigData->ControlOption;
    *ConfigData = C->Config6;
    if (Established(C)) {
      std::memcpy(ConfigData->AccessPoint.StationAddress.Addr, C->LocalIp, 16);
      ConfigData->AccessPoint.StationPort = C->LocalPort;
    }
    ConfigData->ControlOption = CallerOption;
    if (CallerOption != nullptr) *CallerOption = C->Option;
  }
  if (Ip6ModeData != nullptr) {
    *Ip6ModeData = {};
    Ip6ModeData->IsStarted = C->Configured;
    Ip6ModeData->IsConfigured = C->Configured;
    Ip6ModeData->MaxPacketSize = 1440;
    Ip6ModeData->ConfigData.DefaultProtocol = 6;
    Ip6ModeData->ConfigData.StationAddress = C->Config6.AccessPoint.StationAddress;
    if (Established(C)) std::memcpy(Ip6ModeData->ConfigData.StationAddress.Addr, C->LocalIp, 16);
    Ip6ModeData->ConfigData.DestinationAddress = C->Config6.AccessPoint.RemoteAddress;
    Ip6ModeData->ConfigData.TrafficClass = C->Config6.TrafficClass;
    Ip6ModeData->ConfigData.HopLimit = C->Config6.HopLimit;
    const std::string &Interface = C->Owner->Config6.Interface;
    std::vector<EFI_IP6_ADDRESS_INFO> Addresses;
    // Lists every address of the interface, including those that Configure would not count as a
    // mapping for an unspecified station.
    for (const InterfaceAddress &A : AddressesOf(Interface)) Addresses.push_back({A.Address, A.PrefixLength});
    std::vector<EFI_IP6_ROUTE_TABLE> Routes = RoutesOf(Interface);
    Ip6ModeData->AddressList = PoolCopy(Addresses);
    // The count follows the buffer rather than the vector, so a failed allocation reports zero
    // entries instead of a count with a null list.
    Ip6ModeData->AddressCount = Ip6ModeData->AddressList != nullptr ? static_cast<UINT32>(Addresses.size()) : 0;
    Ip6ModeData->RouteTable = PoolCopy(Routes);
    Ip6ModeData->RouteCount = Ip6ModeData->RouteTable != nullptr ? static_cast<UINT32>(Routes.size()) : 0;
  }
  if (MnpConfigData != nullptr) *MnpConfigData = {};
  if (SnpModeData != nullptr) *SnpModeData = {};
  return EFI_SUCCESS;
}

// A null configuration resets the child. Otherwise the checks come first and the child is changed
// only after the socket is ready, so a refused call leaves it as it was.
EFI_STATUS Tcp6Configure(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *ConfigData) {
  TcpChild *C = ChildOf6(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  MemberScope Scope;
  if (ConfigData == nullptr) {
    ResetChild(C, Scope.Out);
    UpdatePollTimer(C->Owner);
    return EFI_SUCCESS;
  }
  const EFI_TCP6_ACCESS_POINT &Ap = ConfigData->AccessPoint;
  if (Ap.ActiveFlag && (IsUnspecified(Ap.RemoteAddress) || Ap.RemotePort == 0)) return EFI_INVALID_PARAMETER;
  if (Ap.RemoteAddress.Addr[0] == 0xFF) return EFI_INVALID_PARAMETER;
  // A configured child has to be reset with a null configuration before it accepts new settings.
  if (C->Configured) return EFI_ACCESS_DENIED;
  if (!Ap.ActiveFlag) return EFI_UNSUPPORTED;
  // No usable address on the station yet: what a firmware stack answers while it autoconfigures.
  const std::string &Interface = C->Owner->Config6.Interface;
  bool Mapped = false;
  for (const InterfaceAddress &A : AddressesOf(Interface)) {
    // An unspecified station needs some global address; a named one needs an exact match of
    // whatever scope. With only fe80::1 on the interface, station :: gets EFI_NO_MAPPING while
    // station fe80::1 is accepted.
    Mapped =
        Mapped ||
        (IsUnspecified(Ap.StationAddress) ? A.Global : std::memcmp(A.Address.Addr, Ap.StationAddress.Addr, 16) == 0);
  }
  if (!Mapped) return EFI_NO_MAPPING;

  int Fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  int Class = ConfigData->TrafficClass;
  setsockopt(Fd, IPPROTO_IPV6, IPV6_TCLASS, &Class, sizeof Class);
  // Zero leaves the kernel's default hop limit in place.
  if (ConfigData->HopLimit != 0) {
    int Hops = ConfigData->HopLimit;
    setsockopt(Fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &Hops, sizeof Hops);
  }
  bool BindAddress = C->Owner->Config6.BindStationAddress && !IsUnspecified(Ap.StationAddress);
  sockaddr_in6 Local{};
  Local.sin6_family = AF_INET6;
  Local.sin6_port = htons(Ap.StationPort);
  if (BindAddress) std::memcpy(&Local.sin6_addr, Ap.StationAddress.Addr, 16);
  // The same link-local address can exist on several interfaces, so the kernel needs the interface
  // index to bind it.
  if (BindAddress && IsLinkLocal(Ap.StationAddress.Addr)) Local.sin6_scope_id = if_nametoindex(Interface.c_str());
  // A port alone is enough to bind: with BindStationAddress off and port 5000, the socket is bound
  // to [::]:5000. With neither address nor port, null is passed and the kernel picks both at
  // connect time.
  bool Bind = BindAddress || Ap.StationPort != 0;
  EFI_STATUS Status = PrepareSocket(Fd, ConfigData->ControlOption, Bind ? &Local : nullptr, sizeof Local);
  if (EFI_ERROR(Status)) {
    close(Fd);
    return Status;
  }
  // From here the child owns the descriptor; until now each failure path had to close it.
  C->Fd = Fd;
  C->Config6 = *ConfigData;
  C->HasOption = ConfigData->ControlOption != nullptr;
  C->Option = C->HasOption ? *ConfigData->ControlOption : EFI_TCP6_OPTION{};
  // The options were copied by value above, so the pointer is cleared to avoid keeping a reference
  // to the caller's memory.
  C->Config6.ControlOption = nullptr;
  C->Configured = true;
  C->State = Tcp4StateClosed;
  // Must follow the storing of Config6, from which the path takes its addresses and ports.
  RefreshDevicePath6(C);
  return EFI_SUCCESS;
}

// The remote endpoint comes from the stored configuration, not from the token, which is passed on
// to ChildConnect. A link-local peer needs the interface index, for it doesn't say which link it
// is on.
EFI_STATUS Tcp6Connect(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_TOKEN *Token) {
  TcpChild *C = ChildOf6(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  sockaddr_in6 Remote{};
  Remote.sin6_family = AF_INET6;
  Remote.sin6_port = htons(C->Config6.AccessPoint.RemotePort);
  std::memcpy(&Remote.sin6_addr, C->Config6.AccessPoint.RemoteAddress.Addr, 16);
  if (IsLinkLocal(C->Config6.AccessPoint.RemoteAddress.Addr)) {
    Remote.sin6_scope_id = if_nametoindex(C->Owner->Config6.Interface.c_str());
  }
  return ChildConnect(C, Token, &Remote, sizeof Remote);
}

// Configure refuses passive access points, so there is never a listening child to accept from. Bad
// parameters are still reported ahead of the unsupported answer.
EFI_STATUS Tcp6Accept(EFI_TCP6_PROTOCOL *This, EFI_TCP6_LISTEN_TOKEN *Token) {
  if (ChildOf6(This) == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
EFI_STATUS Tcp6Transmit(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token) {
  return ChildTransmit(ChildOf6(This), Token);
}
EFI_STATUS Tcp6Receive(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token) {
  return ChildReceive(ChildOf6(This), Token);
}
EFI_STATUS Tcp6Close(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CLOSE_TOKEN *Token) { return ChildClose(ChildOf6(This), Token); }
EFI_STATUS Tcp6Cancel(EFI_TCP6_PROTOCOL *This, EFI_TCP6_COMPLETION_TOKEN *Token) {
  return ChildCancel(ChildOf6(This), Token);
}
EFI_STATUS Tcp6Poll(EFI_TCP6_PROTOCOL *This) { return ChildPoll(ChildOf6(This)); }

}  // namespace

// Initialised by position, so the order has to match the member order of EFI_TCP6_PROTOCOL.
const EFI_TCP6_PROTOCOL kTcp6Members = {Tcp6GetModeData, Tcp6Configure, Tcp6Connect, Tcp6Accept, Tcp6Transmit,
                                        Tcp6Receive,     Tcp6Close,     Tcp6Cancel,  Tcp6Poll};

// Starts from the controller's path each time, so repeated calls replace the IPv6 node instead of
// stacking another one. Call it again whenever the configuration or local endpoint changes.
void RefreshDevicePath6(TcpChild *C) {
  std::vector<UINT8> Path = C->Owner->ControllerPath;
  if (Path.size() >= 4) Path.resize(Path.size() - 4);  // drop the end node
  IPv6_DEVICE_PATH Node{};
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_IPv6_DP;
  // The node is shorter than 256 bytes, so the low length byte suffices and the high one stays
  // zero.
  Node.Header.Length[0] = sizeof(IPv6_DEVICE_PATH);
  const EFI_TCP6_ACCESS_POINT &Ap = C->Config6.AccessPoint;
  if (Established(C)) {
    std::memcpy(Node.LocalIpAddress.Addr, C->LocalIp, 16);
    Node.LocalPort = C->LocalPort;
  } else {
    Node.LocalIpAddress = Ap.StationAddress;
    Node.LocalPort = Ap.StationPort;
  }
  Node.RemoteIpAddress = Ap.RemoteAddress;
  Node.RemotePort = Ap.RemotePort;
  Node.Protocol = 6;
  // The kernel's address: given by the configuration when the station is named, else autoconfigured.
  Node.IpAddressOrigin = IsUnspecified(Ap.StationAddress) ? 1 : 0;
  const std::string &Interface = C->Owner->Config6.Interface;
  for (const InterfaceAddress &A : AddressesOf(Interface)) {
    // Without a match, as with an unspecified station before connecting, the prefix length stays
    // zero.
    if (std::memcmp(A.Address.Addr, Node.LocalIpAddress.Addr, 16) == 0) Node.PrefixLength = A.PrefixLength;
  }
  for (const EFI_IP6_ROUTE_TABLE &R : RoutesOf(Interface)) {
    // Prefix length 0 marks the default route: 2001:db8::/64 is passed over, ::/0 via fe80::1 sets
    // the gateway. With several default routes the last one listed wins, and with none the gateway
    // stays ::.
    if (R.PrefixLength == 0) Node.GatewayIpAddress = R.Gateway;
  }
  PutNode(Path, &Node, sizeof Node);
  AppendEnd(Path);
  SetDevicePath(C, std::move(Path));
}

// Returns null for an empty interface name or a failed installation. The raw pointer is taken
// before ownership moves into InstallService, and is handed out only on success.
Tcp6Service *InstallTcp6Service(const Tcp6ServiceConfig &Config) {
  if (Config.Interface.empty()) return nullptr;
  auto Owned = std::make_unique<Tcp6Service>();
  Tcp6Service *S = Owned.get();
  S->Version = 6;
  S->Config6 = Config;
  // These settings exist in both configurations and are copied so that the two agree;
  // Tcp6Configure reads BindStationAddress from Config6.
  S->Config.BindStationAddress = Config.BindStationAddress;
  S->Config.PollIntervalNs = Config.PollIntervalNs;
  S->Config.VirtualStepNs = Config.VirtualStepNs;
  return InstallService(std::move(Owned), Config.Controller, Config.Mac) ? S : nullptr;
}

EFI_HANDLE Tcp6ServiceHandle(Tcp6Service *S) { return S->Handle; }
// Returns a reference into the service, so it shows later changes and must not outlive the
// service.
const Tcp4Statistics &Tcp6Stats(Tcp6Service *S) { return S->Stats; }
UINTN Tcp6ChildCount(Tcp6Service *S) { return S->Children.size(); }

}  // namespace host::tcp
