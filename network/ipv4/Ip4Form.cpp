// The IPv4 configuration form of a NIC: published on a child handle of the NIC, filled from the live
// configuration at every extract, checked question by question, and applied through the configuration
// protocol when the user saves.
#include "Ip4Driver.h"
#include "Ip4FormForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/iptext/IpText.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "network/common/Ip4Address.h"
#include "network/common/NicHelpers.h"
#include "uefi/Protocol/DevicePath.h"

namespace {

// The store name that InstallIp4Form registers together with Ip4FormSetId, before the form is
// published.
const CHAR16 kStoreName[] = u"IP4_CONFIG2_IFR_NVDATA";
constexpr UINT64 kAddressWait = 50000000;  // 5 s in 100 ns units
// Pause between two looks at the Done flag. It is 10 ms, so the 5 s wait is cut into about 500
// polls.
constexpr UINTN kPollMicroseconds = 10000;

// Goes from the access protocol back to its owner in two steps: Ip4FormAccess is embedded in
// IP4_FORM_INFO, which is embedded in IP4_CONFIG_STATE as FormInfo. This holds only for the very
// instance that InstallIp4Form puts on the child handle; a copy of the protocol structure would
// give a wrong address.
IP4_CONFIG_STATE *StateOfAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  auto *Info = BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), IP4_FORM_INFO, Ip4FormAccess);
  return BASE_CR(Info, IP4_CONFIG_STATE, FormInfo);
}

// Looked up anew at each use and null when the protocol is absent, so callers test the result
// before using it.
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiConfigRoutingProtocolGuid));
}

VOID Popup(const CHAR16 *Text) {
  EFI_INPUT_KEY Key;
  ShowPopupBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text, nullptr);
}

BOOLEAN IsZeroOrBroadcast(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Value = Ip4FromNetwork(&Address);
  return Value == 0 || Value == IP4_ALL_BROADCAST;
}

// A new buffer with item Type of the configuration protocol; EFI_NOT_FOUND when it is unset.
EFI_STATUS ReadItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  // Called with size 0 to learn the length: EFI_BUFFER_TOO_SMALL is the expected answer and leaves
  // the needed size in Size.
  EFI_STATUS Status = Config->GetData(Config, Type, Size, nullptr);
  // Data stays null and Size 0 here, so success alone does not promise a buffer; callers must test
  // the pointer or the size too.
  if (Status == EFI_SUCCESS) return EFI_SUCCESS;  // an empty item
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  *Data = PoolAllocZeroed(*Size);
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Config->GetData(Config, Type, Size, *Data);
  // On failure the outputs go back to null and 0, so the caller never owns a half-filled buffer.
  // On success the caller must release it with PoolRelease.
  if (EFI_ERROR(Status)) {
    PoolRelease(*Data);
    *Data = nullptr;
    *Size = 0;
  }
  return Status;
}

VOID WriteAddressText(CHAR16 *Buffer, UINTN Size, const EFI_IPv4_ADDRESS &Address) {
  FormatWideToBuffer(Buffer, Size, u"%d.%d.%d.%d", (UINT32)Address.Addr[0], (UINT32)Address.Addr[1],
                     (UINT32)Address.Addr[2], (UINT32)Address.Addr[3]);
}

// Builds the store from the live configuration, not from FormValues, so the form shows what is in
// force. All fields start at zero; the early returns with EFI_SUCCESS therefore deliver empty
// texts rather than stale ones.
EFI_STATUS FillIp4FormData(IP4_CONFIG_STATE *State, IP4_CONFIG2_IFR_NVDATA *Data) {
  MemoryZero(Data, sizeof *Data);
  IP4_NIC_SERVICE *Service = BASE_CR(State, IP4_NIC_SERVICE, ConfigState);
  // Configured stays 0 for a service that is not configured, and ApplyIp4FormData does nothing
  // with such data.
  if (Service->State != Ip4ServiceConfigured) return EFI_SUCCESS;
  Data->Configured = 1;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &State->Ip4ConfigService;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof Policy;
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) return Status;
  // Under DHCP only the flag is reported; the address texts stay empty.
  if (Policy == Ip4Config2PolicyDhcp) {
    Data->DhcpEnabled = 1;
    return EFI_SUCCESS;
  }
  VOID *Info = nullptr, *Dns = nullptr;
  UINTN InfoSize = 0, DnsSize = 0;
  EFI_IPv4_ADDRESS Gateway;
  UINTN GatewaySize = sizeof Gateway;
  if (ReadItem(Config, Ip4Config2DataTypeInterfaceInfo, &Info, &InfoSize) != EFI_SUCCESS || Info == nullptr)
    return EFI_SUCCESS;
  Status = Config->GetData(Config, Ip4Config2DataTypeGateway, &GatewaySize, &Gateway);
  EFI_STATUS DnsStatus = ReadItem(Config, Ip4Config2DataTypeDnsServer, &Dns, &DnsSize);
  // A missing DNS list is acceptable and leaves DnsSize at 0, so the loop below does not run and
  // Servers is never read.
  if (Status == EFI_SUCCESS && GatewaySize == sizeof Gateway &&
      (DnsStatus == EFI_SUCCESS || DnsStatus == EFI_NOT_FOUND)) {
    auto *Interface = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info);
    WriteAddressText(Data->LocalAddress, sizeof Data->LocalAddress, Interface->StationAddress);
    WriteAddressText(Data->LocalNetMask, sizeof Data->LocalNetMask, Interface->SubnetMask);
    WriteAddressText(Data->LocalGateway, sizeof Data->LocalGateway, Gateway);
    auto *Servers = static_cast<EFI_IPv4_ADDRESS *>(Dns);
    UINTN Used = 0;
    // Counted in characters, whereas sizeof gives bytes. Used and Length below are in characters
    // as well.
    const UINTN Capacity = sizeof Data->LocalDnsServers / sizeof(CHAR16);
    for (UINTN Index = 0; Index < DnsSize / sizeof(EFI_IPv4_ADDRESS); ++Index) {
      CHAR16 Text[16];
      WriteAddressText(Text, sizeof Text, Servers[Index]);
      UINTN Length = WideLength(Text) + (Used > 0 ? 1 : 0);
      // The extra 1 keeps room for the terminator. None is written explicitly: the field was
      // zeroed at the start and only text characters are copied in. Stopping here leaves whole
      // addresses only, never a cut one.
      if (Used + Length + 1 > Capacity) break;  // the rest would not fit
      if (Used > 0) Data->LocalDnsServers[Used++] = u' ';
      MemoryCopy(&Data->LocalDnsServers[Used], Text, WideLength(Text) * sizeof(CHAR16));
      Used += WideLength(Text);
    }
  }
  PoolRelease(Info);
  PoolRelease(Dns);
  return EFI_SUCCESS;
}

// The text must end within the field: the browser can hand us anything.
VOID TerminateFields(IP4_CONFIG2_IFR_NVDATA *Data) {
  // Index 15 leaves 15 characters of text, exactly the length of 255.255.255.255.
  Data->LocalAddress[15] = 0;
  Data->LocalNetMask[15] = 0;
  Data->LocalGateway[15] = 0;
  Data->LocalDnsServers[254] = 0;
}

// Answers the browser's request for the current values. A null Request is passed on to
// ExtractBufferStore, while a request whose header does not match is refused with EFI_NOT_FOUND
// before any configuration is read.
EFI_STATUS ExtractIp4Form(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress,
                          EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Results = nullptr;
  if (Request != nullptr && !ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  IP4_CONFIG_STATE *State = StateOfAccess(This);
  IP4_CONFIG2_IFR_NVDATA Data;
  EFI_STATUS Status = FillIp4FormData(State, &Data);
  if (EFI_ERROR(Status)) return Status;
  return ExtractBufferStore(Router, State->FormInfo.ChildHandle, Request, &Data, sizeof Data, Progress, Results);
}

// Takes a configuration string, turns it into the store structure and applies it. It reaches
// ApplyIp4FormData without passing the checks in OnIp4FormAction, so that function has to validate
// everything itself.
EFI_STATUS RouteIp4Form(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                        EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  IP4_CONFIG2_IFR_NVDATA Data;
  // ConfigToBlock writes only the elements named in the string, so anything left out must already
  // have a defined value, here zero.
  MemoryZero(&Data, sizeof Data);
  UINTN Size = 0;
  EFI_STATUS Status = Router->ConfigToBlock(Router, Configuration, reinterpret_cast<UINT8 *>(&Data), &Size, Progress);
  // The first call offers no room and must therefore fail with EFI_BUFFER_TOO_SMALL. Plain success
  // would mean that the string carried nothing to store, which is reported as
  // EFI_INVALID_PARAMETER.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
  // Replaces the length reported by the first call with the true size of Data, so the second call
  // cannot write past the structure.
  Size = sizeof Data;
  Status = Router->ConfigToBlock(Router, Configuration, reinterpret_cast<UINT8 *>(&Data), &Size, Progress);
  if (EFI_ERROR(Status)) return Status;
  TerminateFields(&Data);
  Status = ApplyIp4FormData(&Data, StateOfAccess(This));
  // ConfigToBlock has moved Progress along the string. Pointing it back to the start tells the
  // caller that none of the settings was accepted.
  if (EFI_ERROR(Status)) *Progress = const_cast<EFI_STRING>(Configuration);
  return Status;
}

// The browser's current values of the form's store.
EFI_STATUS ReadBrowserData(IP4_CONFIG2_IFR_NVDATA *Data) {
  MemoryZero(Data, sizeof *Data);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  CHAR16 *Text = AccessBrowserData(nullptr);
  // Either half may be missing, so the text is released here too.
  if (Text == nullptr || Router == nullptr) {
    PoolRelease(Text);
    return EFI_NOT_FOUND;
  }
  UINTN Size = sizeof *Data;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = Router->ConfigToBlock(Router, Text, reinterpret_cast<UINT8 *>(Data), &Size, &Progress);
  PoolRelease(Text);
  // Every conversion error becomes EFI_NOT_FOUND; the caller only needs to know that there are no
  // usable values.
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  TerminateFields(Data);
  return EFI_SUCCESS;
}

// Runs when the user changes a question. It works on the browser's full set of unsaved values, not
// on Value, so each case picks its own field from Data.
EFI_STATUS OnIp4FormAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  IP4_CONFIG2_IFR_NVDATA Data;
  if (ReadBrowserData(&Data) != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_IPv4_ADDRESS Address;
  // Each case checks its field alone. Rules that tie fields together, such as the gateway lying in
  // the subnet of the address, wait for ApplyIp4FormData, because the user may still be about to
  // edit the other field.
  switch (QuestionId) {
    case ADDRESS_QUESTION_ID:
      if (ParseDottedIpv4(Data.LocalAddress, &Address) != EFI_SUCCESS || IsZeroOrBroadcast(Address)) {
        Popup(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case NETMASK_QUESTION_ID:
      if (ParseDottedIpv4(Data.LocalNetMask, &Address) != EFI_SUCCESS ||
          Ip4PrefixOfMask(Ip4FromNetwork(&Address)) == IP4_MASK_NOT_CONTIGUOUS) {
        Popup(u"Invalid Subnet Mask!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case GATEWAY_QUESTION_ID:
      if (ParseDottedIpv4(Data.LocalGateway, &Address) != EFI_SUCCESS ||
          Ip4FromNetwork(&Address) == IP4_ALL_BROADCAST) {
        Popup(u"Invalid Gateway!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case DNS_QUESTION_ID: {
      EFI_IPv4_ADDRESS *Servers = nullptr;
      UINTN Count = 0;
      // An empty field gives success with a count of 0, so clearing the DNS entry is accepted.
      EFI_STATUS Status = ParseIpv4List(Data.LocalDnsServers, &Servers, &Count);
      if (EFI_ERROR(Status)) {
        Popup(u"Invalid Dns Server!");
        return Status;
      }
      BOOLEAN Bad = FALSE;
      // The verdict is collected before the list is released, so one PoolRelease serves both
      // outcomes.
      for (UINTN Index = 0; Index < Count; ++Index) Bad = Bad || IsZeroOrBroadcast(Servers[Index]);
      PoolRelease(Servers);
      if (Bad) {
        Popup(u"Invalid Dns Server!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    }
    case SAVE_QUESTION_ID: {
      EFI_STATUS Status = ApplyIp4FormData(&Data, StateOfAccess(This));
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return Status;
    }
    default:
      return EFI_SUCCESS;
  }
}

// Context is the Done flag on the stack of SetManualAddressAndWait, so the event must be closed
// before that function returns.
VOID OnAddressApplied(EFI_EVENT Event, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

// Frees what the state owns from the last static apply. Pointers and counts are cleared together,
// so a second call, for example from RemoveIp4Form, does not release the same memory twice. Policy
// is left alone.
VOID FreeFormValues(IP4_FORM_VALUES *Values) {
  PoolRelease(Values->ManualAddress);
  PoolRelease(Values->Gateway);
  PoolRelease(Values->DnsServers);
  Values->ManualAddress = nullptr;
  Values->Gateway = nullptr;
  Values->DnsServers = nullptr;
  Values->ManualAddressCount = Values->GatewayCount = Values->DnsCount = 0;
}

// What the configuration protocol held before an apply, to put back when the apply fails part way.
struct SAVED_CONFIG {
  EFI_IP4_CONFIG2_POLICY Policy;
  VOID *Items[3];  // manual address, gateway, DNS servers; null when unset
  UINTN Sizes[3];
};
const EFI_IP4_CONFIG2_DATA_TYPE kSavedTypes[3] = {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                                                  Ip4Config2DataTypeDnsServer};

// Fills Saved for RestoreConfig. The structure is zeroed first, so ReleaseSavedConfig can be
// called even after a failure half way, when some items were never read.
EFI_STATUS SaveConfig(EFI_IP4_CONFIG2_PROTOCOL *Config, SAVED_CONFIG *Saved) {
  MemoryZero(Saved, sizeof *Saved);
  UINTN Size = sizeof Saved->Policy;
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Saved->Policy);
  if (EFI_ERROR(Status)) return Status;
  if (Saved->Policy != Ip4Config2PolicyStatic) return EFI_SUCCESS;  // DHCP learns the rest again
  for (UINTN Index = 0; Index < 3; ++Index) {
    Status = ReadItem(Config, kSavedTypes[Index], &Saved->Items[Index], &Saved->Sizes[Index]);
    // An unset item keeps its null pointer, which RestoreConfig later turns into a request to
    // clear it.
    if (Status == EFI_NOT_FOUND) continue;
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

VOID ReleaseSavedConfig(SAVED_CONFIG *Saved) {
  for (VOID *Item : Saved->Items) {
    PoolRelease(Item);
  }
}

// Puts the policy back first, because the protocol accepts manual address, gateway and DNS data
// only under the static policy. Results are ignored: the caller reports the error that led here.
VOID RestoreConfig(EFI_IP4_CONFIG2_PROTOCOL *Config, SAVED_CONFIG *Saved) {
  Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Saved->Policy, &Saved->Policy);
  // For DHCP the items were never read, so their null pointers must not be taken for items to
  // clear.
  if (Saved->Policy != Ip4Config2PolicyStatic) return;
  for (UINTN Index = 0; Index < 3; ++Index) {
    // Size 0 with a null pointer clears the item. An item that was unset before the apply is thus
    // removed again if the failed apply had set it.
    UINTN Size = Saved->Items[Index] != nullptr ? Saved->Sizes[Index] : 0;
    Config->SetData(Config, kSavedTypes[Index], Size, Size != 0 ? Saved->Items[Index] : nullptr);
  }
}

// Sets the manual address and waits up to 5 s for it to take effect when the protocol answers
// EFI_NOT_READY.
EFI_STATUS SetManualAddressAndWait(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_MANUAL_ADDRESS *Address) {
  EFI_EVENT Timer = nullptr, Applied = nullptr;
  BOOLEAN Done = FALSE;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) return Status;
  // TPL_NOTIFY lets the notification interrupt the polling loop and set Done while the loop is
  // running.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnAddressApplied, &Done, &Applied);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Timer);
    return Status;
  }
  // Registered before SetData, so an address that takes effect at once cannot be missed.
  Status = Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Applied);
  if (!EFI_ERROR(Status)) {
    Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof *Address, Address);
    // EFI_NOT_READY means that the address was taken but is still being set up, for example while
    // it is checked for duplicates. Any other status is final and needs no wait.
    if (Status == EFI_NOT_READY) {
      gBS->SetTimer(Timer, TimerRelative, kAddressWait);
      while (!Done && gBS->CheckEvent(Timer) == EFI_NOT_READY) gBS->Stall(kPollMicroseconds);
      // After a timeout Status is still EFI_NOT_READY, which ApplyIp4FormData treats as an error
      // and answers by restoring the old configuration.
      if (Done) Status = EFI_SUCCESS;
    }
    // Must come before Applied is closed, or the protocol would keep a reference to a dead event.
    Config->UnregisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Applied);
  }
  gBS->CloseEvent(Applied);
  gBS->CloseEvent(Timer);
  return Status;
}

}  // namespace

EFI_STATUS ParseDottedIpv4(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr || WideFind(Text, u"/") != nullptr) return EFI_INVALID_PARAMETER;
  return ParseIpv4TextWhole(Text, Address);
}

// Splits Text at spaces and parses each word. The result is all or nothing: one bad word fails the
// whole list and leaves Addresses null and Count 0. On success with a nonzero count the caller
// owns the array. Text must not be null.
EFI_STATUS ParseIpv4List(const CHAR16 *Text, EFI_IPv4_ADDRESS **Addresses, UINTN *Count) {
  *Addresses = nullptr;
  *Count = 0;
  UINTN Words = 0;
  for (const CHAR16 *At = Text; *At != 0; ++At) {
    if (*At != u' ' && (At == Text || At[-1] == u' ')) ++Words;
  }
  if (Words == 0) return EFI_SUCCESS;
  auto *List = static_cast<EFI_IPv4_ADDRESS *>(PoolAllocZeroed(Words * sizeof(EFI_IPv4_ADDRESS)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Word[16];
  UINTN Index = 0;
  const CHAR16 *At = Text;
  while (*At != 0) {
    while (*At == u' ') ++At;
    // Trailing spaces lead here; without this test an empty word would be parsed and the list
    // refused.
    if (*At == 0) break;
    UINTN Length = 0;
    while (At[Length] != 0 && At[Length] != u' ') ++Length;
    // Word holds 15 characters and a terminator, enough for the longest dotted address. A word of
    // 16 or more cannot be one and would overrun the buffer.
    if (Length >= sizeof Word / sizeof(CHAR16)) {
      PoolRelease(List);
      return EFI_INVALID_PARAMETER;
    }
    MemoryCopy(Word, At, Length * sizeof(CHAR16));
    Word[Length] = 0;
    if (ParseDottedIpv4(Word, &List[Index]) != EFI_SUCCESS) {
      PoolRelease(List);
      return EFI_INVALID_PARAMETER;
    }
    ++Index;
    At += Length;
  }
  *Addresses = List;
  *Count = Index;
  return EFI_SUCCESS;
}

// Validates a whole set of values and hands it to the configuration protocol, for both
// RouteIp4Form and the save question. The text fields must already be terminated. For the static
// policy the steps are: check, replace FormValues, save the old configuration, set the new one,
// and restore on error.
EFI_STATUS ApplyIp4FormData(IP4_CONFIG2_IFR_NVDATA *Values, IP4_CONFIG_STATE *State) {
  if (Values->Configured != 1) return EFI_SUCCESS;
  EFI_IP4_CONFIG2_PROTOCOL *Config = &State->Ip4ConfigService;
  IP4_FORM_VALUES *Form = &State->FormValues;
  // The policy is all that DHCP needs, so the text fields are neither parsed nor checked.
  if (Values->DhcpEnabled == 1) {
    Form->Policy = Ip4Config2PolicyDhcp;
    return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Form->Policy, &Form->Policy);
  }

  // Every check comes before the first SetData: a refused save applies nothing.
  EFI_IPv4_ADDRESS Mask, Address, Gateway;
  // A zero mask is let through here; the subnet tests below are then skipped and
  // Ip4StationAddressValid alone judges the address.
  if (ParseDottedIpv4(Values->LocalNetMask, &Mask) != EFI_SUCCESS ||
      (Ip4FromNetwork(&Mask) != 0 && Ip4PrefixOfMask(Ip4FromNetwork(&Mask)) == IP4_MASK_NOT_CONTIGUOUS)) {
    Popup(u"Invalid Subnet Mask!");
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HostMask = Ip4FromNetwork(&Mask);
  if (ParseDottedIpv4(Values->LocalAddress, &Address) != EFI_SUCCESS ||
      (HostMask != 0 && !Ip4IsUnicastOnSubnet(Ip4FromNetwork(&Address), HostMask)) ||
      !Ip4StationAddressValid(Ip4FromNetwork(&Address), HostMask)) {
    Popup(u"Invalid IP address!");
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HostAddress = Ip4FromNetwork(&Address);
  if (ParseDottedIpv4(Values->LocalGateway, &Gateway) != EFI_SUCCESS) {
    Popup(u"Invalid Gateway!");
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HostGateway = Ip4FromNetwork(&Gateway);
  if (HostGateway != 0 && HostMask != 0 &&
      (!Ip4IsUnicastOnSubnet(HostGateway, HostMask) || (HostGateway & HostMask) != (HostAddress & HostMask))) {
    Popup(u"Invalid Gateway!");
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  EFI_STATUS Status = ParseIpv4List(Values->LocalDnsServers, &Dns, &DnsCount);
  // Only lack of memory stops the save. After a parse error Dns is null and DnsCount is 0, so the
  // loop below has nothing to visit.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) Popup(u"Invalid Dns Server!");  // saved without DNS servers
  for (UINTN Index = 0; Index < DnsCount; ++Index) {
    if (IsZeroOrBroadcast(Dns[Index])) {
      PoolRelease(Dns);
      Popup(u"Invalid Dns Server!");
      return EFI_INVALID_PARAMETER;
    }
  }

  // The previous values are dropped only now that all input has passed, so a refused save leaves
  // FormValues as they were.
  FreeFormValues(Form);
  Form->Policy = Ip4Config2PolicyStatic;
  Form->ManualAddress =
      static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(PoolAllocZeroed(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)));
  Form->Gateway = static_cast<EFI_IPv4_ADDRESS *>(PoolAllocZeroed(sizeof(EFI_IPv4_ADDRESS)));
  if (Form->ManualAddress == nullptr || Form->Gateway == nullptr) {
    // Dns does not belong to Form yet, so FreeFormValues would not reach it.
    PoolRelease(Dns);
    FreeFormValues(Form);
    return EFI_OUT_OF_RESOURCES;
  }
  Form->ManualAddress->Address = Address;
  Form->ManualAddress->SubnetMask = Mask;
  Form->ManualAddressCount = 1;
  *Form->Gateway = Gateway;
  Form->GatewayCount = 1;
  // Ownership of the list passes to Form here. From now on Dns is only borrowed and must not be
  // released in this function.
  Form->DnsServers = Dns;
  Form->DnsCount = DnsCount;

  SAVED_CONFIG Saved;
  // Has to run before the first SetData, as it would otherwise record the new policy instead of
  // the old one.
  Status = SaveConfig(Config, &Saved);
  if (EFI_ERROR(Status)) {
    ReleaseSavedConfig(&Saved);
    return Status;
  }
  // The policy goes first because the protocol refuses manual settings under DHCP. Each later step
  // runs only if the one before succeeded, so Status keeps the first error.
  Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Form->Policy, &Form->Policy);
  if (!EFI_ERROR(Status)) Status = SetManualAddressAndWait(Config, Form->ManualAddress);
  if (!EFI_ERROR(Status)) {
    // No gateway (0.0.0.0) clears the list.
    Status = Config->SetData(Config, Ip4Config2DataTypeGateway, HostGateway != 0 ? sizeof(EFI_IPv4_ADDRESS) : 0,
                             HostGateway != 0 ? Form->Gateway : nullptr);
  }
  if (!EFI_ERROR(Status) && DnsCount > 0) {
    Status = Config->SetData(Config, Ip4Config2DataTypeDnsServer, DnsCount * sizeof(EFI_IPv4_ADDRESS), Dns);
  }
  if (EFI_ERROR(Status)) RestoreConfig(Config, &Saved);
  ReleaseSavedConfig(&Saved);
  return Status;
}

// Publishes the form in this order: device path and access protocol on a new child handle, the
// parent link to the NIC, the form packages, then the strings with the MAC address. Later steps
// use the handles made by earlier ones. A failure after the device path is built undoes everything
// through RemoveIp4Form.
EFI_STATUS InstallIp4Form(IP4_CONFIG_STATE *State) {
  IP4_NIC_SERVICE *Service = BASE_CR(State, IP4_NIC_SERVICE, ConfigState);
  IP4_FORM_INFO *Info = &State->FormInfo;
  Info->Signature = IP4_FORM_INFO_SIGNATURE;
  Info->Ip4FormAccess = {ExtractIp4Form, RouteIp4Form, OnIp4FormAction};
  UseFormVarStore(&Ip4FormSetId, kStoreName);

  // A vendor node directly followed by an end node, so the address of the first can be passed as a
  // complete device path. Both lengths are below 256, hence the zero high byte.
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, Ip4FormPathId},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  EFI_DEVICE_PATH_PROTOCOL *Parent = DevicePathOfHandle(Service->Controller);
  if (Parent == nullptr) return EFI_NOT_FOUND;
  Info->VendorPath = DevicePathJoin(Parent, &Node.Vendor.Header);
  if (Info->VendorPath == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Info->ChildHandle, &gEfiDevicePathProtocolGuid, Info->VendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Info->Ip4FormAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // Nothing was installed, so a null handle makes RemoveIp4Form skip the close and uninstall
    // calls and release only the memory.
    Info->ChildHandle = nullptr;
    RemoveIp4Form(State);
    return Status;
  }
  VOID *Binding = nullptr;
  // Opening on behalf of the child records it as a child controller of the NIC. RemoveIp4Form
  // closes this with the same image and child handle.
  Status = gBS->OpenProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Binding,
                             Service->Image, Info->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (!EFI_ERROR(Status)) {
    Info->HiiHandle = HiiPublishPackages(&Ip4FormSetId, Info->ChildHandle, Ip4FormForms, Ip4FormStrings, nullptr);
    if (Info->HiiHandle == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    CHAR16 *Mac = nullptr;
    Status = FormatNicMacString(Service->Controller, &Mac);
    // The help text is read from the published package because it becomes the front part of its
    // own replacement, giving the help followed by the MAC address in brackets.
    CHAR16 *Help = EFI_ERROR(Status) ? nullptr : HiiFetchString(Info->HiiHandle, STR_FORMSET_HELP, nullptr);
    if (!EFI_ERROR(Status) && Help == nullptr) Status = EFI_NOT_FOUND;
    if (!EFI_ERROR(Status)) {
      CHAR16 Text[65];
      FormatWideToBuffer(Text, sizeof Text, u"%s (MAC:%s)", Help, Mac);
      if (SetStringAllLanguages(Info->HiiHandle, STR_FORMSET_HELP, Text) == 0) Status = EFI_OUT_OF_RESOURCES;
      FormatWideToBuffer(Text, sizeof Text, u"MAC:%s", Mac);
      if (SetStringAllLanguages(Info->HiiHandle, STR_DEVICE_TITLE, Text) == 0) Status = EFI_OUT_OF_RESOURCES;
    }
    PoolRelease(Help);
    PoolRelease(Mac);
  }
  if (EFI_ERROR(Status)) RemoveIp4Form(State);
  return Status;
}

// Undoes InstallIp4Form, including one that stopped half way: each handle is tested before use,
// and fields are reset so that a repeated call finds nothing left to undo.
VOID RemoveIp4Form(IP4_CONFIG_STATE *State) {
  IP4_NIC_SERVICE *Service = BASE_CR(State, IP4_NIC_SERVICE, ConfigState);
  IP4_FORM_INFO *Info = &State->FormInfo;
  if (Info->ChildHandle != nullptr) {
    gBS->CloseProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, Service->Image,
                       Info->ChildHandle);
    // Needs the same interface pointers that were installed, so VendorPath may be released only
    // after this call.
    gBS->UninstallMultipleProtocolInterfaces(Info->ChildHandle, &gEfiDevicePathProtocolGuid, Info->VendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Info->Ip4FormAccess, nullptr);
    Info->ChildHandle = nullptr;
  }
  PoolRelease(Info->VendorPath);
  Info->VendorPath = nullptr;
  if (Info->HiiHandle != nullptr) HiiWithdrawPackages(Info->HiiHandle);
  Info->HiiHandle = nullptr;
  FreeFormValues(&State->FormValues);
}
