// Target discovery: DHCPv4 for an attempt's initiator data and root path, and DNS for a target named by
// host name.
#include "IscsiDiscovery.h"

#include "../../library/iptext/IpText.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../uefi/Protocol/Dhcp4.h"
#include "../../uefi/Protocol/Dns4.h"
#include "../../uefi/Protocol/Ip4Config2.h"
#include "../common/NicHelpers.h"
#include "IscsiText.h"

namespace {

// Fills an iSCSI attempt from a DHCPv4 lease and looks up the address of a target given by host
// name. DiscoverByDhcp4 waits for media, sets the NIC's IPv4 policy to static and runs DHCP on a
// child instance that it creates and destroys itself. While offers come in, InspectDhcp4Offer just
// judges them; once the lease is bound, ApplyLease parses the acknowledgement into locals and then
// writes the attempt. ResolveTargetUrl takes its DNS servers, station address and mask from the
// attempt, so for an attempt set up by DHCP it has to run after discovery.
constexpr UINT64 kMediaWait = 200000000;  // 20 s in 100 ns units
constexpr UINT64 kMediaStep = 1000000;    // 0.1 s

constexpr UINT8 kOptionSubnetMask = 1, kOptionRouter = 3, kOptionDns = 6, kOptionRootPath = 17;
constexpr UINT8 kOptionServerId = 54, kOptionRequestList = 55;

// The options of Packet in a new pool array; EFI_DEVICE_ERROR when they cannot be parsed.
EFI_STATUS ParseOptions(EFI_DHCP4_PROTOCOL *Dhcp, EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET_OPTION ***List,
                        UINT32 *Count) {
  *List = nullptr;
  *Count = 0;
  // With a null list Parse just counts: EFI_BUFFER_TOO_SMALL is the expected answer and leaves the
  // number of options in *Count, so 5 options lead to an array of 5 pointers below.
  EFI_STATUS Status = Dhcp->Parse(Dhcp, Packet, Count, nullptr);
  if (Status == EFI_SUCCESS) return EFI_SUCCESS;  // no options
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_DEVICE_ERROR;
  *List = static_cast<EFI_DHCP4_PACKET_OPTION **>(PoolAllocZeroed(*Count * sizeof(EFI_DHCP4_PACKET_OPTION *)));
  if (*List == nullptr) return EFI_OUT_OF_RESOURCES;
  // The second call fills the array with pointers into Packet. The caller releases the array but
  // not the options, and must not use them once the packet is gone.
  Status = Dhcp->Parse(Dhcp, Packet, Count, *List);
  if (EFI_ERROR(Status)) {
    PoolRelease(*List);
    *List = nullptr;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The first match wins, so a repeated option is ignored. An empty list (null with Count 0) gives
// nullptr.
const EFI_DHCP4_PACKET_OPTION *FindOption(EFI_DHCP4_PACKET_OPTION **List, UINT32 Count, UINT8 Code) {
  for (UINT32 I = 0; I < Count; ++I) {
    if (List[I]->OpCode == Code) return List[I];
  }
  return nullptr;
}

// The root path of an offer or acknowledgement: EFI_NOT_READY without one, its parse status otherwise.
EFI_STATUS ReadRootPath(EFI_DHCP4_PROTOCOL *Dhcp, EFI_DHCP4_PACKET *Packet, const ISCSI_ATTEMPT_RECORD *A,
                        ISCSI_ROOT_PATH *Out) {
  EFI_DHCP4_PACKET_OPTION **List = nullptr;
  UINT32 Count = 0;
  // Options that cannot be parsed count as a missing root path, so a damaged offer gets the same
  // status as one without the option.
  if (EFI_ERROR(ParseOptions(Dhcp, Packet, &List, &Count))) return EFI_NOT_READY;
  const EFI_DHCP4_PACKET_OPTION *Root = FindOption(List, Count, kOptionRootPath);
  // For an autoconfiguring attempt the parser needs the IP version actually being tried, which is
  // in AutoConfigResult; IpMode itself just says "autoconfig".
  UINT8 Mode = A->IpMode == ISCSI_IP_MODE_AUTOCONFIG ? A->AutoConfigResult : A->IpMode;
  EFI_STATUS Status =
      Root == nullptr ? EFI_NOT_READY
                      : ParseIscsiRootPath(reinterpret_cast<const CHAR8 *>(Root->Data), Root->Length, Mode, FALSE, Out);
  PoolRelease(List);
  return Status;
}

// Offers without a usable root path are passed over. The attempt itself is written only from the
// acknowledgement of the lease that is taken (see DiscoverByDhcp4), never from an offer that may lose.
EFI_STATUS InspectDhcp4Offer(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                             EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
  if (NewPacket != nullptr) *NewPacket = nullptr;
  // Other events, the acknowledgement among them, pass without a check here; ApplyLease examines
  // the acknowledgement after the lease is bound.
  if (Event != Dhcp4RcvdOffer && Event != Dhcp4SelectOffer) return EFI_SUCCESS;
  // Path is scratch space: the status alone decides about the offer, and the parsed target is
  // dropped.
  ISCSI_ROOT_PATH Path;
  return ReadRootPath(This, Packet, static_cast<ISCSI_ATTEMPT_RECORD *>(Context), &Path);
}

// A target is either a URL or an address. Both fields are cleared before one is filled, so a
// target from an earlier discovery cannot linger beside the new one.
VOID StoreRootPath(ISCSI_ATTEMPT_RECORD *A, const ISCSI_ROOT_PATH *Path) {
  A->TargetIsUrl = Path->TargetIsUrl;
  MemoryZero(A->TargetUrl, sizeof A->TargetUrl);
  MemoryZero(A->TargetIp.v6.Addr, 16);
  if (Path->TargetIsUrl) {
    MemoryCopy(A->TargetUrl, Path->TargetUrl, sizeof A->TargetUrl);
  } else {
    MemoryCopy(A->TargetIp.v6.Addr, Path->TargetIp.v6.Addr, 16);
  }
  A->TargetPort = Path->TargetPort;
  MemoryCopy(A->BootLun, Path->BootLun, sizeof A->BootLun);
  MemoryCopy(A->TargetName, Path->TargetName, sizeof A->TargetName);
}

// What the acknowledgement says, read into the attempt only when every part of it is usable.
EFI_STATUS ApplyLease(EFI_DHCP4_PROTOCOL *Dhcp, const EFI_DHCP4_MODE_DATA *Mode, ISCSI_ATTEMPT_RECORD *A) {
  if (Mode->ReplyPacket == nullptr) return EFI_NO_MAPPING;
  EFI_DHCP4_PACKET_OPTION **List = nullptr;
  UINT32 Count = 0;
  EFI_STATUS Status = ParseOptions(Dhcp, Mode->ReplyPacket, &List, &Count);
  if (EFI_ERROR(Status)) return Status;
  EFI_IPv4_ADDRESS Dns[2] = {};
  EFI_IPv4_ADDRESS Server = {};
  const EFI_DHCP4_PACKET_OPTION *O = FindOption(List, Count, kOptionDns);
  if (O != nullptr) {
    // The option is a list of 4-byte addresses. A length of 6 refuses the lease; a length of 12 is
    // valid, and the first two of its three servers are kept.
    if (O->Length == 0 || O->Length % 4 != 0) Status = EFI_INVALID_PARAMETER;
    if (!EFI_ERROR(Status)) MemoryCopy(&Dns[0], O->Data, 4);
    if (!EFI_ERROR(Status) && O->Length >= 8) MemoryCopy(&Dns[1], O->Data + 4, 4);
  }
  O = FindOption(List, Count, kOptionServerId);
  if (O != nullptr && !EFI_ERROR(Status)) {
    if (O->Length != 4) Status = EFI_INVALID_PARAMETER;
    if (!EFI_ERROR(Status)) MemoryCopy(&Server, O->Data, 4);
  }
  ISCSI_ROOT_PATH Path;
  BOOLEAN WithPath = FALSE;
  // ReadRootPath parses the packet again into a list of its own. Its result stays in the local
  // Path, so a refusal here still leaves the attempt untouched.
  if (!EFI_ERROR(Status) && A->TargetInfoFromDhcp) {
    Status = ReadRootPath(Dhcp, Mode->ReplyPacket, A, &Path);
    // A server that sent the path in its offer only: the offer's path held when it was checked.
    if (Status == EFI_NOT_READY) Status = EFI_NOT_FOUND;
    WithPath = !EFI_ERROR(Status);
  }
  // What is needed has been copied out of the options by now. Releasing before the status check
  // covers both the good and the refused lease.
  PoolRelease(List);
  if (EFI_ERROR(Status)) return Status;
  // Nothing from here on can fail, which is what keeps the update all or nothing; put any new
  // check above this line. The address fields also have a 16-byte IPv6 form, so they are zeroed in
  // full before the 4 IPv4 bytes go in. Otherwise 12 bytes of an earlier IPv6 address would
  // remain. A DNS or server option missing from the lease likewise overwrites the old value with
  // zeros.
  MemoryZero(A->LocalIp.v6.Addr, 16);
  MemoryCopy(&A->LocalIp.v4, &Mode->ClientAddress, 4);
  MemoryCopy(&A->SubnetMask, &Mode->SubnetMask, 4);
  MemoryZero(A->Gateway.v6.Addr, 16);
  MemoryCopy(&A->Gateway.v4, &Mode->RouterAddress, 4);
  MemoryZero(A->PrimaryDns.v6.Addr, 16);
  MemoryZero(A->SecondaryDns.v6.Addr, 16);
  MemoryZero(A->DhcpServer.v6.Addr, 16);
  MemoryCopy(&A->PrimaryDns.v4, &Dns[0], 4);
  MemoryCopy(&A->SecondaryDns.v4, &Dns[1], 4);
  MemoryCopy(&A->DhcpServer.v4, &Server, 4);
  if (WithPath) StoreRootPath(A, &Path);
  return EFI_SUCCESS;
}

// An all-zero address stands for "no server", matching what ApplyLease stores when the lease names
// none.
BOOLEAN IsZero4(const EFI_IPv4_ADDRESS &A) {
  return A.Addr[0] == 0 && A.Addr[1] == 0 && A.Addr[2] == 0 && A.Addr[3] == 0;
}

// Notify function of the DNS token's event; Context is the flag on which ResolveTargetUrl's poll
// loop waits.
VOID SetDone(EFI_EVENT, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

}  // namespace

// Waits (polling every 0.1 s) while the NIC reports its media as not ready.
EFI_STATUS WaitForLinkMedia(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *Media) {
  EFI_STATUS Status = QueryLinkMediaState(Controller, Media);
  EFI_EVENT Timer = nullptr;
  // Each round costs one step of Timeout, so 20 s allows 200 rounds. A remainder shorter than a
  // step is not waited for: 2500000 units (0.25 s) give two rounds. A failing query ends the loop
  // at once and its status is returned.
  while (!EFI_ERROR(Status) && *Media == EFI_NOT_READY && Timeout >= kMediaStep) {
    // The timer is created on the first round and reused. If it cannot be created the wait ends
    // early, and the state is reported as EFI_TIMEOUT below.
    if (Timer == nullptr && EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) break;
    gBS->SetTimer(Timer, TimerRelative, kMediaStep);
    // CheckEvent clears the signalled state when it reports it, so the same event can be armed
    // again in the next round.
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
    }
    Timeout -= kMediaStep;
    Status = QueryLinkMediaState(Controller, Media);
  }
  if (Timer != nullptr) gBS->CloseEvent(Timer);
  if (!EFI_ERROR(Status) && *Media == EFI_NOT_READY) *Media = EFI_TIMEOUT;
  return Status;
}

EFI_STATUS RequireLinkMedia(EFI_HANDLE Controller) {
  EFI_STATUS Media = EFI_SUCCESS;
  EFI_STATUS Status = WaitForLinkMedia(Controller, kMediaWait, &Media);
  // A failed query, a timeout and any other media state are treated alike: the caller sees just
  // EFI_NO_MEDIA.
  if (EFI_ERROR(Status) || Media != EFI_SUCCESS) {
    if (gST->ConOut != nullptr) {
      gST->ConOut->OutputString(gST->ConOut,
                                const_cast<CHAR16 *>(u"\r\n  Error: Could not detect network connection.\r\n"));
    }
    return EFI_NO_MEDIA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiscoverByDhcp4(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A) {
  EFI_STATUS Status = RequireLinkMedia(Controller);
  if (EFI_ERROR(Status)) return Status;
  // The IPv4 layer must not run a DHCP of its own on this NIC.
  VOID *Interface = nullptr;
  // A NIC without the configuration protocol skips this step. With it, failing to read or change
  // the policy ends discovery before a child exists, so there is nothing to undo.
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Interface))) {
    auto *Config = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    UINTN Size = sizeof Policy;
    Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
    if (!EFI_ERROR(Status) && Policy != Ip4Config2PolicyStatic) {
      Policy = Ip4Config2PolicyStatic;
      Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
    }
    if (EFI_ERROR(Status)) return Status;
  }

  EFI_HANDLE Child = nullptr;
  Status = CreateBindingChild(Controller, Image, &gEfiDhcp4ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  // The open is recorded for this agent and controller, so it has to be closed with the same pair
  // before the child is destroyed.
  Status = gBS->OpenProtocol(Child, &gEfiDhcp4ProtocolGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Controller, Image, &gEfiDhcp4ServiceBindingProtocolGuid, Child);
    return Status;
  }
  auto *Dhcp = static_cast<EFI_DHCP4_PROTOCOL *>(Interface);
  // Overlays a DHCP option: code, length, data. The root path stands last on purpose of the
  // length: 3 leaves it out of the request, and 4, set below, includes it. A new code therefore
  // has to go before it, with both lengths raised.
  struct {
    UINT8 OpCode, Length, Data[4];
  } Request = {kOptionRequestList, 3, {kOptionSubnetMask, kOptionRouter, kOptionDns, kOptionRootPath}};
  if (A->TargetInfoFromDhcp) Request.Length = 4;
  EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&Request)};
  EFI_DHCP4_CONFIG_DATA Config;
  MemoryZero(&Config, sizeof Config);
  Config.OptionCount = 1;
  Config.OptionList = Options;
  // Offers are filtered just when the target has to come from DHCP; otherwise an offer without a
  // root path is acceptable. The callback receives the attempt itself as its context.
  if (A->TargetInfoFromDhcp) {
    Config.Dhcp4Callback = InspectDhcp4Offer;
    Config.CallbackContext = A;
  }
  Status = Dhcp->Configure(Dhcp, &Config);
  // Without a completion event Start blocks until the exchange has ended, so the state can be read
  // right after it.
  if (!EFI_ERROR(Status)) Status = Dhcp->Start(Dhcp, nullptr);
  if (!EFI_ERROR(Status)) {
    EFI_DHCP4_MODE_DATA Mode;
    MemoryZero(&Mode, sizeof Mode);
    Status = Dhcp->GetModeData(Dhcp, &Mode);
    // The acknowledgement is parsed through this instance, so ApplyLease has to run before the
    // Stop and the reset below.
    if (!EFI_ERROR(Status)) Status = Mode.State == Dhcp4Bound ? ApplyLease(Dhcp, &Mode, A) : EFI_NO_MAPPING;
  }
  // Success and failure both come through here, in the reverse order of the set-up. The results of
  // these calls are ignored so that Status keeps the outcome of the discovery.
  Dhcp->Stop(Dhcp);
  Dhcp->Configure(Dhcp, nullptr);
  gBS->CloseProtocol(Child, &gEfiDhcp4ProtocolGuid, Image, Controller);
  DestroyBindingChild(Controller, Image, &gEfiDhcp4ServiceBindingProtocolGuid, Child);
  return Status;
}

EFI_STATUS ResolveTargetUrl(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A,
                            EFI_IPv4_ADDRESS *Address) {
  // The attempt's own servers (learnt by its DHCP) first; else the NIC's configured ones.
  EFI_IPv4_ADDRESS Own[2];
  UINTN OwnCount = 0;
  const EFI_IPv4_ADDRESS *Learnt[2] = {&A->PrimaryDns.v4, &A->SecondaryDns.v4};
  for (const EFI_IPv4_ADDRESS *D : Learnt) {
    // Servers are packed from the front: with just a secondary server set, it lands in Own[0] and
    // OwnCount is 1.
    if (!IsZero4(*D)) MemoryCopy(&Own[OwnCount++], D, 4);
  }
  VOID *Listed = nullptr;
  UINTN ListedSize = 0;
  EFI_DNS4_CONFIG_DATA Config;
  MemoryZero(&Config, sizeof Config);
  if (OwnCount > 0) {
    Config.DnsServerList = Own;
    Config.DnsServerListCount = OwnCount;
  } else {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Interface))) {
      auto *Ip4Config = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
      // The first call, with size 0, asks for the size needed; 8 bytes, for example, mean two
      // servers.
      if (Ip4Config->GetData(Ip4Config, Ip4Config2DataTypeDnsServer, &ListedSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
        Listed = PoolAllocZeroed(ListedSize);
        if (Listed != nullptr &&
            EFI_ERROR(Ip4Config->GetData(Ip4Config, Ip4Config2DataTypeDnsServer, &ListedSize, Listed))) {
          // A failed read makes the server count below zero, while Listed stays set so that the
          // buffer is still released.
          ListedSize = 0;
        }
      }
    }
    Config.DnsServerList = static_cast<EFI_IPv4_ADDRESS *>(Listed);
    Config.DnsServerListCount = Listed != nullptr ? ListedSize / sizeof(EFI_IPv4_ADDRESS) : 0;
  }
  Config.EnableDnsCache = TRUE;
  Config.Protocol = 17;
  MemoryCopy(&Config.StationIp, &A->LocalIp.v4, 4);
  Config.SubnetMask = A->SubnetMask;

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = CreateBindingChild(Controller, Image, &gEfiDns4ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    PoolRelease(Listed);
    return Status;
  }
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiDns4ProtocolGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Controller, Image, &gEfiDns4ServiceBindingProtocolGuid, Child);
    PoolRelease(Listed);
    return Status;
  }
  auto *Dns = static_cast<EFI_DNS4_PROTOCOL *>(Interface);
  Status = Dns->Configure(Dns, &Config);
  PoolRelease(Listed);
  BOOLEAN Done = FALSE;
  EFI_DNS4_COMPLETION_TOKEN Token;
  MemoryZero(&Token, sizeof Token);
  if (!EFI_ERROR(Status)) Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDone, &Done, &Token.Event);
  if (!EFI_ERROR(Status)) {
    CHAR16 Name[ISCSI_TARGET_URL_SIZE];
    // The bound is one less than the size of TargetUrl, which keeps an element of Name for the
    // terminator as long as both arrays have the same number of elements.
    UINTN Length = AsciiLengthBounded(A->TargetUrl, sizeof A->TargetUrl - 1);
    // The step through UINT8 prevents sign extension where CHAR8 is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (UINTN I = 0; I < Length; ++I) Name[I] = (CHAR16)(UINT8)A->TargetUrl[I];
    Name[Length] = 0;
    Status = Dns->HostNameToIp(Dns, Name, &Token);
    // HostNameToIp just starts the lookup. Token and Done live on this stack, so the function has
    // to keep polling until the event has fired before it may leave.
    if (!EFI_ERROR(Status)) {
      while (!Done) Dns->Poll(Dns);
      Status = Token.Status;
    }
    if (!EFI_ERROR(Status)) {
      DNS_HOST_TO_ADDR_DATA *Answer = Token.RspData.H2AData;
      // A lookup that succeeds without an address is turned into an error, so *Address is written
      // whenever EFI_SUCCESS is returned.
      if (Answer == nullptr || Answer->IpCount == 0 || Answer->IpList == nullptr) {
        Status = EFI_DEVICE_ERROR;
      } else {
        *Address = Answer->IpList[0];
      }
      // The answer belongs to the caller of the lookup. The address list is a separate buffer and
      // goes first, since its pointer is inside the answer.
      if (Answer != nullptr) {
        PoolRelease(Answer->IpList);
        PoolRelease(Answer);
      }
    }
    gBS->CloseEvent(Token.Event);
  }
  Dns->Configure(Dns, nullptr);
  gBS->CloseProtocol(Child, &gEfiDns4ProtocolGuid, Image, Controller);
  DestroyBindingChild(Controller, Image, &gEfiDns4ServiceBindingProtocolGuid, Child);
  return Status;
}
