// ifconfig: lists, renews or sets the IPv4 configuration of the NICs through their configuration
// protocols.
#include "Network1Internal.h"

#include "library/memory/Scoped.h"
#include "library/hii/HiiHelpers.h"
#include "library/iptext/IpText.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace {

using namespace network1;

// Lists, renews or sets IPv4 settings by talking to the Ip4Config2 protocol of the NICs.
// RunIfconfig turns the flags into one IFCONFIG_REQUEST, CollectInterfaces fills its list with the
// matching NICs, and ListInterfaces, RenewInterfaces or SetInterface then works on that list.
// FreeRequest releases what the request holds, on success and failure alike. Setting an address
// may finish later, so SetInterface hands an event and a flag down to ApplyStatic, which waits for
// MarkConfigDone to raise the flag. Keywords already handled are remembered in two file-level
// masks.
const ARG_OPTION kIfconfigOptions[] = {{u"-b", ArgKindFlag},  {u"-l", ArgKindValue},      {u"-r", ArgKindValue},
                                       {u"-c", ArgKindValue}, {u"-s", ArgKindRestOfLine}, {nullptr, ArgKindEnd}};

enum IFCONFIG_OPERATION : UINT32 { IfconfigList = 1, IfconfigSet = 2, IfconfigRenew = 3 };

// One NIC with a snapshot of its settings, in a single allocation with the DNS servers at its end.
// The node owns Info; Config belongs to the NIC's handle and is not freed.
struct IFCONFIG_INTERFACE {
  LIST_LINK Link;
  EFI_HANDLE NicHandle;
  EFI_IP4_CONFIG2_PROTOCOL *Config;
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info;
  UINT32 Policy;
  UINT32 DnsCount;
  EFI_IPv4_ADDRESS Dns[];
};

// The state of one run. It has to be zeroed and its list initialised before the first exit to
// FreeRequest, which walks the list and releases the three pointers even when they are still null.
struct IFCONFIG_REQUEST {
  LIST_LINK Interfaces;
  IFCONFIG_OPERATION Operation;
  CHAR16 *Name;    // the interface named, or null
  CHAR16 *Text;    // the -s value split in place into Words
  CHAR16 **Words;  // after the name
  UINTN WordCount;
};

struct IFCONFIG_KEYWORD {
  const CHAR16 *Keyword;
  UINT32 Id;
  UINT32 Conflicts;
};
// A keyword is refused when its Id was used before or when its Conflicts bits meet those of an
// earlier one. static and dhcp share bit 1, so the second of the two is refused; dns has bit 4 to
// itself and may follow either.
const IFCONFIG_KEYWORD kKeywords[] = {{u"static", 1, 1}, {u"dhcp", 2, 1}, {u"dns", 8, 4}};

UINT32 IfconfigUsedIds;
UINT32 IfconfigUsedConflicts;

// The words point into Text, so the array is released but its entries are not.
VOID FreeRequest(IFCONFIG_REQUEST *Request) {
  while (!ListIsEmpty(&Request->Interfaces)) {
    auto *Interface = BASE_CR(ListFirst(&Request->Interfaces), IFCONFIG_INTERFACE, Link);
    ListUnlink(&Interface->Link);
    PoolRelease(Interface->Info);
    PoolRelease(Interface);
  }
  PoolRelease(Request->Name);
  PoolRelease(Request->Text);
  PoolRelease(Request->Words);
}

// Splits Text in place at blanks; a run of blanks is one separator. The first word is the name.
BOOLEAN SplitWords(IFCONFIG_REQUEST *Request, const CHAR16 *Value) {
  // The split writes zeros over the blanks, so it needs a copy; Value belongs to the argument
  // package.
  Request->Text = WideDuplicate(Value);
  if (Request->Text == nullptr) return FALSE;
  UINTN Length = WideLength(Request->Text);
  // Words are at least one blank apart, so Length characters hold at most (Length + 1) / 2 of
  // them. "a b c" has length 5 and three words, and gets four slots.
  Request->Words = static_cast<CHAR16 **>(PoolAllocZeroed((Length / 2 + 2) * sizeof(CHAR16 *)));
  if (Request->Words == nullptr) return FALSE;
  UINTN Count = 0;
  CHAR16 *Cursor = Request->Text;
  while (*Cursor != 0) {
    while (*Cursor == u' ') *Cursor++ = 0;
    // Trailing blanks end the scan here, before an empty word is recorded.
    if (*Cursor == 0) break;
    Request->Words[Count++] = Cursor;
    while (*Cursor != 0 && *Cursor != u' ') ++Cursor;
  }
  // A value of blanks leaves Name null, which RunIfconfig reports as a missing option.
  if (Count > 0) {
    Request->Name = WideDuplicate(Request->Words[0]);
    if (Request->Name == nullptr) return FALSE;
    for (UINTN Index = 1; Index < Count; ++Index) Request->Words[Index - 1] = Request->Words[Index];
    Request->WordCount = Count - 1;
  }
  return TRUE;
}

// Reads the interfaces carrying the IPv4 service binding (only the named one when a name is given).
// SHELL_NOT_FOUND when one of them cannot be read.
COMMAND_STATUS CollectInterfaces(IFCONFIG_REQUEST *Request) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gEfiIp4ServiceBindingProtocolGuid), nullptr,
                                        &Count, &Handles))) {
    // Finding no handle is not an error at this level: the list stays empty and RunIfconfig
    // chooses the message and the result.
    return SHELL_SUCCESS;
  }
  COMMAND_STATUS Result = SHELL_SUCCESS;
  for (UINTN Index = 0; Index < Count && Result == SHELL_SUCCESS; ++Index) {
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                                      reinterpret_cast<VOID **>(&Config)))) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    UINTN Size = 0;
    // Asking with size 0 has to draw EFI_BUFFER_TOO_SMALL, which also stores the size needed. Any
    // other answer means that the data cannot be read.
    if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    PoolPtr<EFI_IP4_CONFIG2_INTERFACE_INFO> Info(static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(PoolAllocZeroed(Size)));
    if (!Info || EFI_ERROR(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info.Get()))) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    // The name is part of the interface data, so that data is read before a NIC can be ruled out.
    // Info still belongs to the PoolPtr here.
    if (Request->Name != nullptr && WideCompare(Request->Name, Info->Name) != 0) continue;
    UINTN DnsSize = 0;
    EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
    // EFI_NOT_FOUND means that no DNS server is set, which is a valid state and gives an empty
    // array.
    if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_NOT_FOUND) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    if (Status == EFI_NOT_FOUND) DnsSize = 0;
    // Two servers take 8 bytes behind the structure, and DnsCount below comes out as 8 / 4 = 2.
    auto *Interface = static_cast<IFCONFIG_INTERFACE *>(PoolAllocZeroed(sizeof(IFCONFIG_INTERFACE) + DnsSize));
    if (Interface == nullptr) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    Interface->NicHandle = Handles[Index];
    Interface->Config = Config;
    Interface->Info = Info.Release();
    // Linked before the remaining reads, so that FreeRequest finds the node, and Info with it, if
    // one of them fails.
    ListAddTail(&Request->Interfaces, &Interface->Link);
    if (DnsSize > 0 && EFI_ERROR(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &DnsSize, Interface->Dns))) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    Interface->DnsCount = (UINT32)(DnsSize / sizeof(EFI_IPv4_ADDRESS));
    UINTN PolicySize = sizeof(Interface->Policy);
    if (EFI_ERROR(Config->GetData(Config, Ip4Config2DataTypePolicy, &PolicySize, &Interface->Policy))) {
      Result = SHELL_NOT_FOUND;
      break;
    }
    // The first match ends the search, so a named request holds at most one node.
    if (Request->Name != nullptr) break;
  }
  // The error paths in the loop use break rather than return to get here: the handle buffer is the
  // caller's to free.
  gBS->FreePool(Handles);
  return Result;
}

// Widens the four octets to 32 bits, so that the message's format receives plain UINT32 values.
VOID SayAddress(EFI_STRING_ID Message, const EFI_IPv4_ADDRESS &Address) {
  Say(Message, (UINT32)Address.Addr[0], (UINT32)Address.Addr[1], (UINT32)Address.Addr[2], (UINT32)Address.Addr[3]);
}

// Prints the snapshot that CollectInterfaces took; the media state is the one thing queried
// afresh.
COMMAND_STATUS ListInterfaces(IFCONFIG_REQUEST *Request) {
  LIST_LINK *Head = &Request->Interfaces;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Interface = BASE_CR(Link, IFCONFIG_INTERFACE, Link);
    EFI_IP4_CONFIG2_INTERFACE_INFO *Info = Interface->Info;
    Say(STR_IFCONFIG_SEPARATOR);
    Say(STR_IFCONFIG_NAME, static_cast<const CHAR16 *>(Info->Name));
    EFI_STATUS Media = EFI_SUCCESS;
    EFI_STRING_ID State = STR_IFCONFIG_MEDIA_UNKNOWN;
    // A failed query keeps the "unknown" text, so it is not mistaken for a missing link.
    if (!EFI_ERROR(QueryLinkMediaState(Interface->NicHandle, &Media))) {
      State = Media == EFI_SUCCESS ? STR_IFCONFIG_MEDIA_PRESENT : STR_IFCONFIG_MEDIA_DISCONNECTED;
    }
    CHAR16 *StateText = HiiFetchString(gShellNetwork1HiiHandle, State, nullptr);
    Say(STR_IFCONFIG_MEDIA_STATE, static_cast<const CHAR16 *>(StateText != nullptr ? StateText : u""));
    PoolRelease(StateText);
    Say(Interface->Policy == Ip4Config2PolicyDhcp ? STR_IFCONFIG_POLICY_DHCP : STR_IFCONFIG_POLICY_STATIC);
    Say(STR_IFCONFIG_MAC_ADDRESS);
    for (UINT32 Index = 0; Index < Info->HwAddressSize; ++Index) {
      Say(STR_IFCONFIG_MAC_BYTE, (UINT32)Info->HwAddress.Addr[Index]);
      // Colons go between the bytes: a six-byte address gets five.
      if (Index + 1 < Info->HwAddressSize) Say(STR_IFCONFIG_COLON);
    }
    Say(STR_IFCONFIG_LINE_END);
    Say(STR_IFCONFIG_IP_ADDRESS);
    SayAddress(STR_IFCONFIG_ADDRESS, Info->StationAddress);
    Say(STR_IFCONFIG_SUBNET_MASK);
    SayAddress(STR_IFCONFIG_ADDRESS, Info->SubnetMask);
    EFI_IPv4_ADDRESS Gateway = {};
    for (UINT32 Index = 0; Index < Info->RouteTableSize; ++Index) {
      const EFI_IP4_ROUTE_TABLE &Route = Info->RouteTable[Index];
      static const EFI_IPv4_ADDRESS Zero = {};
      if (MemoryCompare(&Route.SubnetAddress, &Zero, 4) == 0 && MemoryCompare(&Route.SubnetMask, &Zero, 4) == 0) {
        Gateway = Route.GatewayAddress;
      }
    }
    Say(STR_IFCONFIG_GATEWAY);
    SayAddress(STR_IFCONFIG_ADDRESS, Gateway);
    Say(STR_IFCONFIG_ROUTES, Info->RouteTableSize);
    for (UINT32 Index = 0; Index < Info->RouteTableSize; ++Index) {
      const EFI_IP4_ROUTE_TABLE &Route = Info->RouteTable[Index];
      Say(STR_IFCONFIG_ROUTE_ENTRY, Index);
      const struct {
        const CHAR16 *Label;
        const EFI_IPv4_ADDRESS *Address;
      } Fields[] = {
          {u"Subnet ", &Route.SubnetAddress}, {u"Netmask", &Route.SubnetMask}, {u"Gateway", &Route.GatewayAddress}};
      for (const auto &Field : Fields) {
        Say(STR_IFCONFIG_ROUTE_FIELD, Field.Label, (UINT32)Field.Address->Addr[0], (UINT32)Field.Address->Addr[1],
            (UINT32)Field.Address->Addr[2], (UINT32)Field.Address->Addr[3]);
      }
    }
    Say(STR_IFCONFIG_DNS);
    for (UINT32 Index = 0; Index < Interface->DnsCount; ++Index) {
      SayAddress(STR_IFCONFIG_DNS_ADDRESS, Interface->Dns[Index]);
    }
    Say(STR_IFCONFIG_LINE_END);
  }
  Say(STR_IFCONFIG_SEPARATOR);
  return SHELL_SUCCESS;
}

EFI_STATUS SetPolicy(IFCONFIG_INTERFACE *Interface, EFI_IP4_CONFIG2_POLICY Policy) {
  return Interface->Config->SetData(Interface->Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
}

// Stops at the first refusal, and interfaces handled before it keep their new policy. Without a
// name the step through static is left out and the DHCP policy is set directly.
COMMAND_STATUS RenewInterfaces(IFCONFIG_REQUEST *Request) {
  LIST_LINK *Head = &Request->Interfaces;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Interface = BASE_CR(Link, IFCONFIG_INTERFACE, Link);
    // Static and back makes the NIC ask the server again.
    if (Request->Name != nullptr && EFI_ERROR(SetPolicy(Interface, Ip4Config2PolicyStatic))) {
      return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_ACCESS_DENIED, u"ifconfig");
    }
    if (EFI_ERROR(SetPolicy(Interface, Ip4Config2PolicyDhcp))) {
      return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_ACCESS_DENIED, u"ifconfig");
    }
  }
  return SHELL_SUCCESS;
}

// Context is the Done flag in RunIfconfig, which ApplyStatic polls.
VOID MarkConfigDone(EFI_EVENT Event, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

// Whether a gateway may serve a station with this mask: never 0.0.0.0 or the broadcast, nor (below a
// /31) the subnet's own or broadcast address. Masks of 0, /32 and non-contiguous ones are not judged.
BOOLEAN GatewayUsable(const EFI_IPv4_ADDRESS &Gateway, const EFI_IPv4_ADDRESS &Mask) {
  UINT32 M = (UINT32)Mask.Addr[0] << 24 | (UINT32)Mask.Addr[1] << 16 | (UINT32)Mask.Addr[2] << 8 | Mask.Addr[3];
  UINT32 G =
      (UINT32)Gateway.Addr[0] << 24 | (UINT32)Gateway.Addr[1] << 16 | (UINT32)Gateway.Addr[2] << 8 | Gateway.Addr[3];
  if (M == 0 || M == 0xFFFFFFFFU || ((~M + 1) & ~M) != 0) return TRUE;
  if (G == 0 || G == 0xFFFFFFFFU) return FALSE;
  UINT32 Prefix = 0;
  // Shifting left until nothing remains counts the ones because the mask is known to be contiguous
  // here; 0xFFFFFF00 takes 24 shifts.
  for (UINT32 Bits = M; Bits != 0; Bits <<= 1) ++Prefix;
  if (Prefix < 31 && ((G & ~M) == 0 || (G & ~M) == ~M)) return FALSE;
  return TRUE;
}

// Sets the manual address, waiting up to 5 s for it to take effect, then the gateway.
EFI_STATUS ApplyStatic(IFCONFIG_INTERFACE *Interface, const EFI_IPv4_ADDRESS &Address, const EFI_IPv4_ADDRESS &Mask,
                       EFI_IPv4_ADDRESS &Gateway, EFI_EVENT Timer, EFI_EVENT Signal, BOOLEAN *Done) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = Interface->Config;
  *Done = FALSE;
  // Registered before SetData, since a quick completion could otherwise signal before anything
  // listens.
  EFI_STATUS Status = Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Signal);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Address, Mask};
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  // EFI_NOT_READY means that the address was accepted but is still being set up. Other statuses
  // are final and need no wait.
  if (Status == EFI_NOT_READY) {
    // The time is in units of 100 ns, so 50000000 is 5 s. CheckEvent returns EFI_NOT_READY until
    // the timer fires, which ends the loop with EFI_TIMEOUT still in Status.
    gBS->SetTimer(Timer, TimerRelative, 50000000);
    Status = EFI_TIMEOUT;
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      if (*Done) {
        Status = EFI_SUCCESS;
        break;
      }
      gBS->Stall(1000);
    }
    // Catches a completion that arrived between the last look at the flag and the end of the
    // timer.
    if (*Done) Status = EFI_SUCCESS;
  }
  // Done on success, error and timeout alike: RunIfconfig closes Signal later, and the protocol
  // must not keep a closed event.
  Config->UnregisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Signal);
  if (EFI_ERROR(Status)) return Status;
  return Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway);
}

// Applies each keyword as it is met, so settings made before a later error stay in place. The
// interface list must not be empty; RunIfconfig checks that first.
COMMAND_STATUS SetInterface(IFCONFIG_REQUEST *Request, EFI_EVENT Timer, EFI_EVENT Signal, BOOLEAN *Done) {
  auto *Interface = BASE_CR(ListFirst(&Request->Interfaces), IFCONFIG_INTERFACE, Link);
  // The masks outlive a run, so leftovers from an earlier one would show up as duplicates or
  // conflicts.
  IfconfigUsedIds = 0;
  IfconfigUsedConflicts = 0;
  UINTN Index = 0;
  while (Index < Request->WordCount) {
    CHAR16 *Word = Request->Words[Index++];
    const IFCONFIG_KEYWORD *Keyword = nullptr;
    for (const IFCONFIG_KEYWORD &Row : kKeywords) {
      if (WideCompare(Row.Keyword, Word) == 0) Keyword = &Row;
    }
    if (Keyword == nullptr) {
      // Ends the command with a message but a success code; keywords before this word have been
      // applied by then.
      if (CommandStriColl(Word, u"PERMANENT") == 0) {
        return Fail(SHELL_SUCCESS, STR_IFCONFIG_UNSUPPORTED_OPTION, u"PERMANENT");
      }
      Say(STR_IFCONFIG_UNKNOWN_COMMAND, static_cast<const CHAR16 *>(Word));
      continue;
    }
    if ((IfconfigUsedIds & Keyword->Id) != 0) {
      Say(STR_IFCONFIG_DUPLICATE_COMMAND, static_cast<const CHAR16 *>(Word));
      continue;
    }
    if ((IfconfigUsedConflicts & Keyword->Conflicts) != 0) {
      Say(STR_IFCONFIG_CONFLICT_COMMAND, static_cast<const CHAR16 *>(Word));
      continue;
    }
    IfconfigUsedIds |= Keyword->Id;
    IfconfigUsedConflicts |= Keyword->Conflicts;
    if (Keyword->Id == 2) {
      if (EFI_ERROR(SetPolicy(Interface, Ip4Config2PolicyDhcp))) {
        return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_ACCESS_DENIED, u"ifconfig");
      }
    } else if (Keyword->Id == 1) {
      EFI_IPv4_ADDRESS Addresses[3];
      // Expects address, mask and gateway in this order. They are parsed and checked before the
      // policy is touched, so a mistyped address changes nothing for this keyword.
      for (UINTN Part = 0; Part < 3; ++Part) {
        if (Index >= Request->WordCount) return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_LACK_OPTION);
        CHAR16 *Text = Request->Words[Index++];
        if (EFI_ERROR(ParseIpv4TextWhole(Text, &Addresses[Part]))) {
          return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_INVALID_IP, static_cast<const CHAR16 *>(Text));
        }
      }
      if (!GatewayUsable(Addresses[2], Addresses[1])) {
        // Index has already moved past the gateway, so Index - 1 is its word.
        return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_INVALID_GATEWAY,
                    static_cast<const CHAR16 *>(Request->Words[Index - 1]));
      }
      // Ip4Config2 refuses a manual address while the policy is DHCP, so the policy is switched
      // first.
      if (EFI_ERROR(SetPolicy(Interface, Ip4Config2PolicyStatic))) {
        return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_ACCESS_DENIED, u"ifconfig");
      }
      if (EFI_ERROR(ApplyStatic(Interface, Addresses[0], Addresses[1], Addresses[2], Timer, Signal, Done))) {
        return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_SET_FAILED);
      }
    } else {
      // dns takes all the remaining words as server addresses and therefore has to come last; a
      // keyword after it would fail to parse as an address.
      UINTN Count = Request->WordCount - Index;
      // The spare element keeps the allocation from being empty when no server is given.
      auto *Servers = static_cast<EFI_IPv4_ADDRESS *>(PoolAllocZeroed((Count + 1) * sizeof(EFI_IPv4_ADDRESS)));
      if (Servers == nullptr) return Fail(SHELL_OUT_OF_RESOURCES, STR_IFCONFIG_NO_MEMORY, u"ifconfig");
      for (UINTN Server = 0; Server < Count; ++Server) {
        CHAR16 *Text = Request->Words[Index + Server];
        if (EFI_ERROR(ParseIpv4TextWhole(Text, &Servers[Server]))) {
          PoolRelease(Servers);
          return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_INVALID_IP, static_cast<const CHAR16 *>(Text));
        }
      }
      EFI_IP4_CONFIG2_PROTOCOL *Config = Interface->Config;
      // Size and pointer have to agree, so an empty server list goes out as size 0 with a null
      // pointer.
      EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypeDnsServer, Count * sizeof(EFI_IPv4_ADDRESS),
                                          Count == 0 ? nullptr : Servers);
      PoolRelease(Servers);
      if (EFI_ERROR(Status)) return Fail(SHELL_ACCESS_DENIED, STR_IFCONFIG_ACCESS_DENIED, u"ifconfig");
      return SHELL_SUCCESS;
    }
  }
  return SHELL_SUCCESS;
}

COMMAND_STATUS RunIfconfig(ARG_PACKAGE *Package) {
  if (GetArgValue(Package, u"-c") != nullptr || HasArgFlag(Package, u"-c")) {
    return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_UNSUPPORTED_OPTION, u"-c");
  }
  BOOLEAN List = HasArgFlag(Package, u"-l"), Renew = HasArgFlag(Package, u"-r"), Set = HasArgFlag(Package, u"-s");
  UINTN Given = (List ? 1 : 0) + (Renew ? 1 : 0) + (Set ? 1 : 0);
  if (Given == 0) return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_LACK_FLAGS);
  if (Given > 1) return Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_CONFLICT, u"ifconfig");

  IFCONFIG_REQUEST Request = {};
  ListInit(&Request.Interfaces);
  COMMAND_STATUS Result = SHELL_SUCCESS;
  // A single pass: each break lands on FreeRequest below, so no exit skips the cleanup.
  do {
    if (List || Renew) {
      Request.Operation = List ? IfconfigList : IfconfigRenew;
      // -l or -r without a value leaves Name null, which selects all the interfaces.
      const CHAR16 *Name = GetArgValue(Package, List ? u"-l" : u"-r");
      if (Name != nullptr && (Request.Name = WideDuplicate(Name)) == nullptr) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_IFCONFIG_NO_MEMORY, u"ifconfig");
        break;
      }
    } else {
      Request.Operation = IfconfigSet;
      const CHAR16 *Value = GetArgValue(Package, u"-s");
      if (Value == nullptr) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_LACK_INTERFACE);
        break;
      }
      if (!SplitWords(&Request, Value)) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_IFCONFIG_NO_MEMORY, u"ifconfig");
        break;
      }
      // A name alone, as in -s eth0, stops here before a NIC is looked up.
      if (Request.Name == nullptr || Request.WordCount == 0) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_LACK_OPTION);
        break;
      }
    }
    Result = CollectInterfaces(&Request);
    if (Result != SHELL_SUCCESS) break;
    if (ListIsEmpty(&Request.Interfaces)) {
      // A name that matches nothing is the caller's mistake, whatever the operation.
      if (Request.Name != nullptr || Request.Operation == IfconfigSet) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_IFCONFIG_INVALID_INTERFACE);
      } else {
        Say(STR_IFCONFIG_INVALID_INTERFACE);
      }
      break;
    }
    if (Request.Operation == IfconfigList) {
      Result = ListInterfaces(&Request);
    } else if (Request.Operation == IfconfigRenew) {
      Result = RenewInterfaces(&Request);
    } else {
      // Both start as null, so that after a half-failed creation the code below closes just the
      // event that exists.
      EFI_EVENT Timer = nullptr, Signal = nullptr;
      BOOLEAN Done = FALSE;
      // MarkConfigDone writes to Done, a local variable, so Signal has to be closed before this
      // block is left.
      if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer)) ||
          EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MarkConfigDone, &Done, &Signal))) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_IFCONFIG_NO_MEMORY, u"ifconfig");
      } else {
        Result = SetInterface(&Request, Timer, Signal, &Done);
      }
      if (Timer != nullptr) gBS->CloseEvent(Timer);
      if (Signal != nullptr) gBS->CloseEvent(Signal);
    }
  } while (FALSE);
  FreeRequest(&Request);
  return Result;
}

}  // namespace

COMMAND_STATUS RunIfconfigCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  // On FALSE there is no package to free and Result already holds the code to return.
  if (!StartBuiltinCommand(kIfconfigOptions, FALSE, u"ifconfig", gShellNetwork1HiiHandle, STR_NET1_INVALID_ARG,
                           &Package, &Result)) {
    return Result;
  }
  Result = RunIfconfig(Package);
  FreeArgPackage(Package);
  return Result;
}
