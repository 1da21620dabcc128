// Target discovery over IPv6: the DHCPv6 boot-file URL (and DNS servers) of an Information-request, and
// AAAA lookups of a target named by host name.
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../uefi/Protocol/Dhcp6.h"
#include "../../uefi/Protocol/Dns6.h"
#include "../../uefi/Protocol/Ip6.h"
#include "../common/NicHelpers.h"
#include "IscsiDiscovery.h"
#include "IscsiSession.h"
#include "IscsiText.h"

namespace {

// Learns an iSCSI target from a DHCPv6 Reply and resolves a target's host name to an IPv6 address.
// DiscoverByDhcp6 sends an Information-request through a child instance and passes the attempt
// along as callback context. ReadDhcp6BootInfo checks the packet's lengths and hands its option
// area to ReadDhcp6BootOptions, which collects and checks the values in locals before it writes
// the attempt. ResolveTargetUrl6 later reads the host name and DNS servers from that same attempt,
// so it belongs after discovery.
constexpr UINT16 kOptionRequest = 6, kOptionDnsServers = 23, kOptionBootFileUrl = 59, kOptionBootFileParam = 60;
constexpr UINT64 kNoMappingWait = 100000000;  // 10 s in 100 ns units

// Reads a big-endian 16-bit value at any alignment: bytes 0x00 0x3B give 59, the boot-file URL
// option.
UINT16 Get16(const UINT8 *P) { return (UINT16)(P[0] << 8 | P[1]); }

// An all-zero address means "no server", which is what ReadDhcp6BootOptions stores for one the
// Reply does not name.
BOOLEAN IsZero6(const EFI_IPv6_ADDRESS &A) {
  for (UINT8 B : A.Addr)
    if (B != 0) return FALSE;
  return TRUE;
}

EFI_STATUS ReadDhcp6BootInfo(EFI_DHCP6_PROTOCOL *, VOID *Context, EFI_DHCP6_PACKET *Packet) {
  // Length counts the header too, so this check keeps the subtraction below from wrapping.
  // EFI_NOT_READY tells the DHCPv6 driver to go on waiting for another Reply.
  if (Packet == nullptr || Packet->Length < sizeof(EFI_DHCP6_HEADER) || Packet->Length > Packet->Size) {
    return EFI_NOT_READY;
  }
  return ReadDhcp6BootOptions(Packet->Dhcp6.Option, Packet->Length - sizeof(EFI_DHCP6_HEADER),
                              static_cast<ISCSI_ATTEMPT_RECORD *>(Context));
}

}  // namespace

// Works in two phases: walk and check the options, then write the attempt. A malformed option area
// gives EFI_NOT_READY; a well-formed one with unusable content gives EFI_UNSUPPORTED or the root
// path parser's status.
EFI_STATUS ReadDhcp6BootOptions(const UINT8 *Options, UINTN Length, ISCSI_ATTEMPT_RECORD *A) {
  if (Options == nullptr || A == nullptr) return EFI_NOT_READY;
  const UINT8 *Dns = nullptr, *Url = nullptr, *Param = nullptr;
  UINT16 DnsLength = 0, UrlLength = 0, ParamLength = 0;
  // Each option has a 2-byte code, a 2-byte size and then its data. Both checks compare with what
  // is left (Length - At), so a large size cannot wrap the sum. With Length 20, an option of size
  // 16 at 0 has its data at 4 to 19, and the walk ends at 20.
  for (UINTN At = 0; At < Length;) {
    if (Length - At < 4) return EFI_NOT_READY;
    UINT16 Code = Get16(Options + At), Size = Get16(Options + At + 2);
    if (Length - At - 4 < Size) return EFI_NOT_READY;
    const UINT8 *Data = Options + At + 4;
    // The first option of each code counts and later duplicates are skipped. The pointers lead
    // into the packet, so nothing is copied yet.
    if (Code == kOptionDnsServers && Dns == nullptr) {
      Dns = Data;
      DnsLength = Size;
    } else if (Code == kOptionBootFileUrl && Url == nullptr) {
      Url = Data;
      UrlLength = Size;
    } else if (Code == kOptionBootFileParam && Param == nullptr) {
      Param = Data;
      ParamLength = Size;
    }
    At += 4 + (UINTN)Size;
  }
  EFI_IPv6_ADDRESS Servers[2];
  MemoryZero(Servers, sizeof Servers);
  if (Dns != nullptr) {
    // The option is a list of 16-byte addresses: 48 bytes are three servers, of which the first
    // two are kept, while 20 bytes refuse the Reply.
    if (DnsLength == 0 || DnsLength % 16 != 0) return EFI_UNSUPPORTED;
    MemoryCopy(&Servers[0], Dns, 16);
    if (DnsLength >= 32) MemoryCopy(&Servers[1], Dns + 16, 16);
  }
  // The first boot-file parameter, when it is 16 bytes long, names the DHCP server.
  EFI_IPv6_ADDRESS DhcpServer;
  MemoryZero(&DhcpServer, sizeof DhcpServer);
  if (Param != nullptr) {
    if (ParamLength < 2) return EFI_UNSUPPORTED;
    // The parameter starts with its own 2-byte length, so 18 bytes are the least that can hold an
    // address. Anything else leaves DhcpServer zero, and that zero still replaces the attempt's
    // old value below.
    if (ParamLength > 17 && Get16(Param) == 16) MemoryCopy(&DhcpServer, Param + 2, 16);
  }
  if (Url == nullptr) return EFI_UNSUPPORTED;
  UINT8 Mode = A->IpMode == ISCSI_IP_MODE_AUTOCONFIG ? A->AutoConfigResult : A->IpMode;
  ISCSI_ROOT_PATH Path;
  // The URL in the packet has no terminator, so its length goes along with it.
  EFI_STATUS Status = ParseIscsiRootPath(reinterpret_cast<const CHAR8 *>(Url), UrlLength, Mode, TRUE, &Path);
  if (EFI_ERROR(Status)) return Status;

  // Everything is usable: only now does the attempt change.
  MemoryCopy(&A->PrimaryDns.v6, &Servers[0], 16);
  // Without a DNS option these copies clear the servers of an earlier discovery, and
  // ResolveTargetUrl6 then turns to the NIC's configuration. DhcpServer differs: it keeps its old
  // value when the Reply has no parameter option.
  MemoryCopy(&A->SecondaryDns.v6, &Servers[1], 16);
  if (Param != nullptr) MemoryCopy(&A->DhcpServer.v6, &DhcpServer, 16);
  A->TargetIsUrl = Path.TargetIsUrl;
  // The URL and the address are both cleared first, so that just the form this Reply gave remains.
  MemoryZero(A->TargetUrl, sizeof A->TargetUrl);
  MemoryZero(A->TargetIp.v6.Addr, 16);
  if (Path.TargetIsUrl) {
    MemoryCopy(A->TargetUrl, Path.TargetUrl, sizeof A->TargetUrl);
  } else {
    MemoryCopy(A->TargetIp.v6.Addr, Path.TargetIp.v6.Addr, 16);
  }
  A->TargetPort = Path.TargetPort;
  MemoryCopy(A->BootLun, Path.BootLun, sizeof A->BootLun);
  MemoryCopy(A->TargetName, Path.TargetName, sizeof A->TargetName);
  return EFI_SUCCESS;
}

EFI_STATUS DiscoverByDhcp6(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A) {
  EFI_STATUS Status = RequireLinkMedia(Controller);
  if (EFI_ERROR(Status)) return Status;
  if (!A->TargetInfoFromDhcp) return EFI_SUCCESS;

  EFI_HANDLE Child = nullptr;
  Status = CreateBindingChild(Controller, Image, &gEfiDhcp6ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiDhcp6ProtocolGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Controller, Image, &gEfiDhcp6ServiceBindingProtocolGuid, Child);
    return Status;
  }
  auto *Dhcp = static_cast<EFI_DHCP6_PROTOCOL *>(Interface);
  // The option request option: DNS servers, boot-file URL and parameters (codes in network order).
  UINT8 Request[10] = {0, kOptionRequest, 0, 6, 0, kOptionDnsServers, 0, kOptionBootFileUrl, 0, kOptionBootFileParam};
  EFI_DHCP6_RETRANSMISSION Timing = {4, 1, 10, 30};
  auto *Oro = reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(Request);
  // With no timeout event the call blocks until the exchange ends. The attempt is filled by the
  // callback during this call, not after it.
  Status = Dhcp->InfoRequest(Dhcp, TRUE, Oro, 0, nullptr, &Timing, nullptr, ReadDhcp6BootInfo, A);
  EFI_EVENT Timer = nullptr;
  // No other status is retried, and the second answer is final. If the timer cannot be created,
  // the retry follows without the wait.
  if (Status == EFI_NO_MAPPING) {
    // No usable IPv6 address yet: give the stack time, then ask once more.
    if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) {
      gBS->SetTimer(Timer, TimerRelative, kNoMappingWait);
      while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      }
    }
    Status = Dhcp->InfoRequest(Dhcp, TRUE, Oro, 0, nullptr, &Timing, nullptr, ReadDhcp6BootInfo, A);
  }
  if (Timer != nullptr) gBS->CloseEvent(Timer);
  // Reached on success and failure alike; the protocol is closed before its child is destroyed,
  // and Status still holds the result of the request.
  gBS->CloseProtocol(Child, &gEfiDhcp6ProtocolGuid, Image, Controller);
  DestroyBindingChild(Controller, Image, &gEfiDhcp6ServiceBindingProtocolGuid, Child);
  return Status;
}

EFI_STATUS ResolveTargetUrl6(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A,
                             EFI_IPv6_ADDRESS *Address) {
  // The attempt's own servers (learnt by its DHCPv6) first; else the NIC's IPv6 configuration.
  EFI_IPv6_ADDRESS Own[2];
  UINT32 OwnCount = 0;
  const EFI_IPv6_ADDRESS *Learnt[2] = {&A->PrimaryDns.v6, &A->SecondaryDns.v6};
  for (const EFI_IPv6_ADDRESS *D : Learnt) {
    // Zero entries are left out, so a lone secondary server becomes Own[0].
    if (!IsZero6(*D)) MemoryCopy(&Own[OwnCount++], D, 16);
  }
  VOID *Listed = nullptr;
  UINTN ListedSize = 0;
  EFI_DNS6_CONFIG_DATA Config;
  MemoryZero(&Config, sizeof Config);
  if (OwnCount > 0) {
    Config.DnsServerList = Own;
    Config.DnsServerCount = OwnCount;
  } else {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp6ConfigProtocolGuid, &Interface))) {
      auto *Ip6Config = static_cast<EFI_IP6_CONFIG_PROTOCOL *>(Interface);
      if (Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeDnsServer, &ListedSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
        Listed = PoolAllocZeroed(ListedSize);
        if (Listed != nullptr &&
            EFI_ERROR(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeDnsServer, &ListedSize, Listed))) {
          // Sets the server count to zero after a failed read, yet keeps Listed for its release.
          ListedSize = 0;
        }
      }
    }
    Config.DnsServerList = static_cast<EFI_IPv6_ADDRESS *>(Listed);
    Config.DnsServerCount = Listed != nullptr ? (UINT32)(ListedSize / sizeof(EFI_IPv6_ADDRESS)) : 0;
  }
  // Unlike the IPv4 lookup, no station address is taken from the attempt. It stays unspecified
  // from the zeroing, which leaves the choice of the source address to the IPv6 driver.
  Config.EnableDnsCache = TRUE;
  Config.Protocol = 17;

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = CreateBindingChild(Controller, Image, &gEfiDns6ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    PoolRelease(Listed);
    return Status;
  }
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiDns6ProtocolGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Controller, Image, &gEfiDns6ServiceBindingProtocolGuid, Child);
    PoolRelease(Listed);
    return Status;
  }
  auto *Dns = static_cast<EFI_DNS6_PROTOCOL *>(Interface);
  Status = Dns->Configure(Dns, &Config);
  PoolRelease(Listed);
  BOOLEAN Done = FALSE;
  EFI_DNS6_COMPLETION_TOKEN Token;
  MemoryZero(&Token, sizeof Token);
  // The event is created only for a configured instance, and the lookup block below, which also
  // closes it, runs only when that succeeded.
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, &Done, &Token.Event);
  }
  if (!EFI_ERROR(Status)) {
    CHAR16 Name[ISCSI_TARGET_URL_SIZE];
    UINTN Length = AsciiLengthBounded(A->TargetUrl, sizeof A->TargetUrl - 1);
    for (UINTN I = 0; I < Length; ++I) Name[I] = (CHAR16)(UINT8)A->TargetUrl[I];
    Name[Length] = 0;
    Status = Dns->HostNameToIp(Dns, Name, &Token);
    // Once the lookup has started, Token and Done must stay alive until the event fires, so the
    // loop polls without a time limit of its own.
    if (!EFI_ERROR(Status)) {
      while (!Done) Dns->Poll(Dns);
      Status = Token.Status;
    }
    if (!EFI_ERROR(Status)) {
      DNS6_HOST_TO_ADDR_DATA *Answer = Token.RspData.H2AData;
      // Turns an empty answer into an error, so success always comes with an address, the first of
      // the list.
      if (Answer == nullptr || Answer->IpCount == 0 || Answer->IpList == nullptr) {
        Status = EFI_DEVICE_ERROR;
      } else {
        *Address = Answer->IpList[0];
      }
      // Runs for an empty answer as well; the list is released before the structure that points to
      // it.
      if (Answer != nullptr) {
        PoolRelease(Answer->IpList);
        PoolRelease(Answer);
      }
    }
    gBS->CloseEvent(Token.Event);
  }
  // A null configuration resets the instance before it is closed and destroyed, also after a
  // failed lookup.
  Dns->Configure(Dns, nullptr);
  gBS->CloseProtocol(Child, &gEfiDns6ProtocolGuid, Image, Controller);
  DestroyBindingChild(Controller, Image, &gEfiDns6ServiceBindingProtocolGuid, Child);
  return Status;
}
