// The iSCSI initiator in the driver model: image entry and unload, the IPv4 and IPv6 bindings, the NIC
// list, per-controller contexts and the rule that keeps one attempt's session attached for boot.
#include "IscsiDriver.h"

#include "../../library/devicepath/DevicePath.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../uefi/Protocol/AdapterInformation.h"
#include "../../uefi/Protocol/Dhcp4.h"
#include "../../uefi/Protocol/LoadedImage.h"
#include "../../uefi/Protocol/NetworkInterfaceIdentifier.h"
#include "../../uefi/Protocol/SimpleNetwork.h"
#include "../../uefi/Protocol/Tcp4.h"
#include "../common/NameTable.h"
#include "../common/NicHelpers.h"
#include "IscsiConfig.h"
#include "IscsiDiscovery.h"
#include "IscsiIbft.h"
#include "IscsiSession.h"

namespace {

// The binding protocol passes no IP version, so these thin entry points supply it. Whichever of
// the two bindings the firmware calls decides whether 4 or 6 runs through the shared check, start
// and stop code.
EFI_STATUS CheckIp4Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return CheckControllerForIscsi(This, Controller, Remaining, 4);
}
EFI_STATUS CheckIp6Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return CheckControllerForIscsi(This, Controller, Remaining, 6);
}
// Turns EFI_ALREADY_STARTED into success, so starting a controller that already carries this
// version's tag counts as done. Any other status, including failure to find a usable attempt, goes
// back to the firmware as it is.
EFI_STATUS StartOn(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 Version) {
  EFI_STATUS Status = StartIscsiOnController(This->DriverBindingHandle, Controller, Version);
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}
EFI_STATUS StartOnIp4Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return StartOn(This, Controller, 4);
}
EFI_STATUS StartOnIp6Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return StartOn(This, Controller, 6);
}
EFI_STATUS StopOnIp4Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                               EFI_HANDLE *Children) {
  return StopIscsiOnController(This, Controller, 4, Count, Children);
}
EFI_STATUS StopOnIp6Controller(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                               EFI_HANDLE *Children) {
  return StopIscsiOnController(This, Controller, 6, Count, Children);
}

CHAR8 kNameLanguages[] = "eng;en";
CHAR16 kDriverName[] = u"iSCSI Driver";
// The table pairs one name with both language codes, and the null pair ends it. The older name
// protocol asks with three-letter codes such as "eng", the newer one with codes such as "en", so
// one table can serve both.
const LANGUAGE_NAME_ENTRY kDriverNameTable[] = {{kNameLanguages, kDriverName}, {nullptr, nullptr}};

// The last argument of the lookup is the only difference from the second variant: TRUE selects the
// older language code format and FALSE the newer. It has to agree with the SupportedLanguages
// string of the protocol instance that is passed in.
EFI_STATUS LookUpIscsiDriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  return LookupNameByLanguage(Language, This->SupportedLanguages, kDriverNameTable, Name, TRUE);
}
EFI_STATUS LookUpIscsiDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  return LookupNameByLanguage(Language, This->SupportedLanguages, kDriverNameTable, Name, FALSE);
}
ISCSI_CONTROLLER_CONTEXT *ContextOfTag(VOID *Interface);
ISCSI_NIC_ENTRY *FindNicByMac(const EFI_MAC_ADDRESS *Mac, UINT32 Length, UINT16 Vlan);
EFI_STATUS ReadControllerMac(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *Size);

// "iSCSI (IPv4, NicIndex=%d)" (or IPv6) for a NIC this driver started (and for its pass-through child).
EFI_STATUS FormatControllerName(EFI_HANDLE Controller, EFI_HANDLE Child, CHAR16 **Name) {
  // The caller receives a pointer to this one static buffer, so a later call overwrites an earlier
  // name and the caller must not free it. The longest text, with a three-digit index, is 26
  // characters plus the terminator, which fits in 40.
  static CHAR16 Text[40];
  if (Controller == nullptr) return EFI_UNSUPPORTED;
  VOID *Tag = nullptr;
  BOOLEAN Ip6 = FALSE;
  // The IPv4 tag is tried first, so a NIC started by both bindings is named as IPv4. A
  // GET_PROTOCOL open needs no matching close.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gIscsiIp4ControllerTagGuid, &Tag,
                                        IscsiBindingV4.DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    Ip6 = TRUE;
    Status = gBS->OpenProtocol(Controller, &gIscsiIp6ControllerTagGuid, &Tag, IscsiBindingV6.DriverBindingHandle,
                               Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  ISCSI_CONTROLLER_CONTEXT *Context = ContextOfTag(Tag);
  if (Context == nullptr) return EFI_UNSUPPORTED;
  if (Child != nullptr) {
    VOID *PassThru = nullptr;
    // A context has a single child handle. Any other child is not one this driver produced on the
    // controller, and is refused before its protocols are looked at.
    if (Child != Context->ChildHandle) return EFI_UNSUPPORTED;
    Status = gBS->HandleProtocol(Child, &gEfiExtScsiPassThruProtocolGuid, &PassThru);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT8 Index = 0;
  // With a live session the index comes from its attempt. Without one, for example after a start
  // that logged nothing in, the NIC list is searched by MAC and VLAN instead, and a NIC missing
  // from that list has no name.
  if (Context->Session != nullptr && Context->Session->Attempt != nullptr) {
    Index = Context->Session->Attempt->NicIndex;
  } else {
    EFI_MAC_ADDRESS Mac;
    UINTN Size = 0;
    ISCSI_NIC_ENTRY *Nic = EFI_ERROR(ReadControllerMac(Controller, &Mac, &Size))
                               ? nullptr
                               : FindNicByMac(&Mac, (UINT32)Size, VlanIdOfHandle(Controller));
    if (Nic == nullptr) return EFI_UNSUPPORTED;
    Index = Nic->NicIndex;
  }
  FormatWideToBuffer(Text, sizeof Text, u"iSCSI (%s, NicIndex=%d)", Ip6 ? u"IPv6" : u"IPv4", (UINT32)Index);
  *Name = Text;
  return EFI_SUCCESS;
}

EFI_STATUS LookUpIscsiControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                      const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Unused = nullptr;
  // The language is checked through the driver name table and the name found is thrown away.
  // Controller names thus accept the same languages as the driver name, and an unsupported
  // language fails before the controller is examined.
  EFI_STATUS Status = LookupNameByLanguage(Language, This->SupportedLanguages, kDriverNameTable, &Unused, TRUE);
  return EFI_ERROR(Status) ? Status : FormatControllerName(Controller, Child, Name);
}
EFI_STATUS LookUpIscsiControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                      const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Unused = nullptr;
  EFI_STATUS Status = LookupNameByLanguage(Language, This->SupportedLanguages, kDriverNameTable, &Unused, FALSE);
  return EFI_ERROR(Status) ? Status : FormatControllerName(Controller, Child, Name);
}

EFI_COMPONENT_NAME_PROTOCOL IscsiComponentName = {LookUpIscsiDriverName1, LookUpIscsiControllerName1, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL IscsiComponentName2 = {LookUpIscsiDriverName2, LookUpIscsiControllerName2, "en"};

// These placeholders hold no authentication data: Get reports a device error and Set is
// unsupported. InitializeIscsiImage publishes them only when no other provider of the protocol is
// found.
EFI_STATUS AuthInfoGetStub(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID **) { return EFI_DEVICE_ERROR; }
EFI_STATUS AuthInfoSetStub(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID *) { return EFI_UNSUPPORTED; }
EFI_AUTHENTICATION_INFO_PROTOCOL IscsiAuthInfoService = {AuthInfoGetStub, AuthInfoSetStub};
// Remembers whether this image installed the service itself, so that unloading removes it only in
// that case.
BOOLEAN AuthInfoInstalled = FALSE;
EFI_HANDLE IscsiImageHandle = nullptr;

// The tag GUID marks a controller as started for one IP version, so IPv4 and IPv6 can run on the
// same NIC side by side. Anything other than 6 maps to IPv4; StartIscsiOnController rejects other
// versions before it gets here.
const EFI_GUID *TagOf(UINT8 Version) {
  return Version == 6 ? &gIscsiIp6ControllerTagGuid : &gIscsiIp4ControllerTagGuid;
}
const EFI_GUID *TcpBindingOf(UINT8 Version) {
  return Version == 6 ? &gEfiTcp6ServiceBindingProtocolGuid : &gEfiTcp4ServiceBindingProtocolGuid;
}
// A pure presence test: the interface pointer is dropped and no open is recorded that would have
// to be closed later.
BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

// Opens the just installed tag BY_DRIVER; on failure the tag goes again.
EFI_STATUS HoldTag(EFI_HANDLE Controller, UINT8 Version, EFI_HANDLE Agent, VOID *Placeholder) {
  VOID *Tag = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, TagOf(Version), &Tag, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A tag left behind would make later checks report the controller as started, while it points
  // into a context that the caller is about to free.
  if (EFI_ERROR(Status)) gBS->UninstallProtocolInterface(Controller, TagOf(Version), Placeholder);
  return Status;
}

// Publishes one binding together with both name protocols on *Handle. A null *Handle makes the
// firmware create a new handle. The firmware installs either the whole set or nothing, so a
// failure leaves nothing to undo here.
EFI_STATUS InstallBindingAndNames(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE Image, EFI_HANDLE *Handle) {
  Binding->ImageHandle = Image;
  Binding->DriverBindingHandle = *Handle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      Handle, &gEfiDriverBindingProtocolGuid, Binding, &gEfiComponentNameProtocolGuid, &IscsiComponentName,
      &gEfiComponentName2ProtocolGuid, &IscsiComponentName2, nullptr);
  // The handle may have been created by the install, so it is stored again. Later opens, closes
  // and disconnects use DriverBindingHandle as the agent and must name the handle that really
  // carries the binding.
  if (!EFI_ERROR(Status)) Binding->DriverBindingHandle = *Handle;
  return Status;
}
EFI_STATUS UninstallBindingAndNames(EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  return gBS->UninstallMultipleProtocolInterfaces(Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding,
                                                  &gEfiComponentNameProtocolGuid, &IscsiComponentName,
                                                  &gEfiComponentName2ProtocolGuid, &IscsiComponentName2, nullptr);
}

// The NIC's MAC address; a controller without a network interface of its own is named by the MAC node of
// its device path.
EFI_STATUS ReadControllerMac(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *Size) {
  if (!EFI_ERROR(ReadNicMacAddress(Controller, Mac, Size))) return EFI_SUCCESS;
  const EFI_DEVICE_PATH_PROTOCOL *N = DevicePathOfHandle(Controller);
  for (; N != nullptr && !DevicePathNodeIsEnd(N); N = DevicePathNodeNext(N)) {
    if (N->Type != MESSAGING_DEVICE_PATH || N->SubType != MSG_MAC_ADDR_DP) continue;
    // A node shorter than the structure cannot hold a full address. The search ends there and the
    // function reports EFI_NOT_FOUND instead of reading into the next node.
    if (GetUnaligned16(N->Length) < sizeof(MAC_ADDR_DEVICE_PATH)) break;
    const auto *Node = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(N);
    // With six address bytes the remaining bytes of the structure are not copied. Zeroing them
    // first gives RegisterNic, which stores the whole structure, defined contents.
    MemoryZero(Mac, sizeof *Mac);
    // Ethernet-style interfaces (IfType 0 and 1) use six bytes of the node.
    *Size = Node->IfType <= 1 ? 6 : sizeof(EFI_MAC_ADDRESS);
    MemoryCopy(Mac, &Node->MacAddress, *Size);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The MAC text of the controller's NIC, as the attempts store it. FALSE when the MAC cannot be read.
BOOLEAN ControllerMacText(EFI_HANDLE Controller, CHAR8 Text[ISCSI_MAC_TEXT_SIZE]) {
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  if (EFI_ERROR(ReadControllerMac(Controller, &Mac, &Size))) return FALSE;
  MacToText(&Mac, (UINT32)Size, VlanIdOfHandle(Controller), Text);
  return TRUE;
}

BOOLEAN SameText(const CHAR8 *A, const CHAR8 *B, UINTN Size) { return AsciiCompareN(A, B, Size) == 0; }

// Calls Visit on every configured record of AttemptOrder whose MAC text is Text, until it answers TRUE.
template <typename F>
BOOLEAN AnyStoredAttemptOfNic(const CHAR8 *Text, F Visit) {
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(u"AttemptOrder", &Order, &Size);
  BOOLEAN Found = FALSE;
  // AttemptOrder is an array of one-byte attempt indexes, so its size in bytes is also the number
  // of entries. An index without a readable record is skipped.
  for (UINTN I = 0; I < Size && !Found; ++I) {
    ISCSI_ATTEMPT_RECORD *Record = ReadAttemptVariable(static_cast<UINT8 *>(Order)[I]);
    if (Record == nullptr) continue;
    if (SameText(Record->MacText, Text, ISCSI_MAC_TEXT_SIZE)) Found = Visit(Record);
    // The record belongs to this loop and is freed right after Visit returns, so Visit must copy
    // what it needs and must not keep the pointer.
    PoolRelease(Record);
  }
  PoolRelease(Order);
  return Found;
}

// The tag interface is the address of TagPlaceholder inside the context, so subtracting that
// member's offset gives the context. The signature check rejects an interface that does not belong
// to a live context; callers must handle a null result.
ISCSI_CONTROLLER_CONTEXT *ContextOfTag(VOID *Interface) {
  if (Interface == nullptr) return nullptr;
  auto *Context = BASE_CR(Interface, ISCSI_CONTROLLER_CONTEXT, TagPlaceholder);
  return Context->Signature == ISCSI_CONTROLLER_CONTEXT_SIGNATURE ? Context : nullptr;
}

// Length, VLAN and address bytes must all match. Two VLANs on one card share a MAC but count as
// separate NICs, with separate indexes and attempts.
ISCSI_NIC_ENTRY *FindNicByMac(const EFI_MAC_ADDRESS *Mac, UINT32 Length, UINT16 Vlan) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L); L = ListNext(L)) {
    auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
    if (Nic->MacLength == Length && Nic->VlanId == Vlan && MemoryCompare(&Nic->Mac, Mac, Length) == 0) return Nic;
  }
  return nullptr;
}

// The handle that carries the simple network protocol under Controller (itself, or along its path).
EFI_HANDLE SnpHandleOf(EFI_HANDLE Controller) {
  // The controller may be a handle layered above the network interface. LocateDevicePath then
  // finds the handle whose path is the longest matching start of the controller's path. It moves
  // the pointer it is given, so a local variable is passed.
  if (HandleHas(Controller, &gEfiSimpleNetworkProtocolGuid)) return Controller;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Controller);
  EFI_HANDLE Device = nullptr;
  if (Path == nullptr || EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Path, &Device))) {
    return nullptr;
  }
  return Device;
}

// The NIC's IPv6 capability; a NIC that does not say is taken as capable.
BOOLEAN NicCanCarryIp6(EFI_HANDLE Controller) {
  BOOLEAN Supported = TRUE;
  if (EFI_ERROR(NicSupportsIp6(Controller, IscsiBindingV6.DriverBindingHandle, &Supported))) return TRUE;
  return Supported;
}

// Finds or adds the list entry of the controller's NIC and makes its index the current one.
// LoadAttemptsForNic and EligibleAttempt work on CurrentNicIndex, so this must run before them. A
// NIC that is already listed, for example from the other IP version, keeps its index and has its
// IPv6 capability read again.
EFI_STATUS RegisterNic(EFI_HANDLE Controller) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = ReadControllerMac(Controller, &Mac, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINT16 Vlan = VlanIdOfHandle(Controller);
  for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L); L = ListNext(L)) {
    auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
    if (Nic->MacLength == Size && Nic->VlanId == Vlan && MemoryCompare(&Nic->Mac, &Mac, Size) == 0) {
      S->CurrentNicIndex = Nic->NicIndex;
      Nic->Ip6Available = NicCanCarryIp6(Controller);
      return EFI_SUCCESS;
    }
    // The scan also raises the highest index seen, so that the number given to a new entry lies
    // above those in the list.
    if (Nic->NicIndex > S->HighestNicIndex) S->HighestNicIndex = Nic->NicIndex;
  }
  auto *Nic = static_cast<ISCSI_NIC_ENTRY *>(PoolAllocZeroed(sizeof(ISCSI_NIC_ENTRY)));
  if (Nic == nullptr) return EFI_OUT_OF_RESOURCES;
  Nic->MacLength = (UINT32)Size;
  MemoryCopy(&Nic->Mac, &Mac, sizeof Mac);
  Nic->VlanId = Vlan;
  // Numbers count upward and gaps are not filled: with entries 1 and 3 and a highest index of 3,
  // the new NIC becomes 4. Attempts refer to their NIC by this number, so reusing one could tie an
  // attempt to the wrong NIC.
  Nic->NicIndex = ++S->HighestNicIndex;
  Nic->Ip6Available = NicCanCarryIp6(Controller);
  ListAddTail(&S->NicList, &Nic->Link);
  S->NicCount++;
  S->CurrentNicIndex = Nic->NicIndex;
  return EFI_SUCCESS;
}

// Whether a handle carries a pass-through and adapter information whose network-boot record says it
// offloads iSCSI.
BOOLEAN OffloadAdapterPresent() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiAdapterInformationProtocolGuid, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    VOID *Interface = nullptr;
    // Both protocols have to sit on the same handle. Adapter information alone says nothing about
    // a SCSI path that is already being offered.
    if (!HandleHas(Handles[I], &gEfiExtScsiPassThruProtocolGuid) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiAdapterInformationProtocolGuid, &Interface))) {
      continue;
    }
    auto *Info = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(Interface);
    EFI_GUID *Types = nullptr;
    UINTN TypeCount = 0;
    if (EFI_ERROR(Info->GetSupportedTypes(Info, &Types, &TypeCount))) continue;
    BOOLEAN Listed = FALSE;
    for (UINTN T = 0; T < TypeCount; ++T) {
      Listed = Listed || MemoryCompare(&Types[T], &gEfiAdapterInfoNetworkBootGuid, sizeof(EFI_GUID)) == 0;
    }
    // The type list was allocated for the caller, so it is released here before the next query,
    // whether or not the wanted type was found.
    PoolRelease(Types);
    VOID *Block = nullptr;
    UINTN Size = 0;
    if (Listed && !EFI_ERROR(Info->GetInformation(Info, &gEfiAdapterInfoNetworkBootGuid, &Block, &Size))) {
      // The size is checked before the field is read, so a short block counts as no offload. The
      // first adapter with a nonzero capability ends the search.
      Found = Size >= sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT) &&
              static_cast<EFI_ADAPTER_INFO_NETWORK_BOOT *>(Block)->OffloadCapability != 0;
      PoolRelease(Block);
    }
  }
  PoolRelease(Handles);
  return Found;
}

// DHCP for an attempt that takes its data from it, on the binding of its IP version.
VOID DiscoverForAttempt(ISCSI_CONTROLLER_CONTEXT *Context, ISCSI_ATTEMPT_RECORD *A) {
  EFI_STATUS Status;
  // An attempt of the other IP version returns without any change. An autoconfiguring attempt
  // passes when its result field names this binding. For example, on the IPv6 binding a fixed IPv4
  // attempt is left alone, while one set to autoconfigure over IPv6 is run.
  if (gIscsiDriverState->BindingIsIp6) {
    if (A->IpMode != ISCSI_IP_MODE_IP6 && A->AutoConfigResult != ISCSI_AUTOCONFIG_IP6) return;
    Status = DiscoverByDhcp6(Context->BindingHandle, Context->Controller, A);
  } else {
    if (A->IpMode != ISCSI_IP_MODE_IP4 && A->AutoConfigResult != ISCSI_AUTOCONFIG_IP4) return;
    Status = DiscoverByDhcp4(Context->BindingHandle, Context->Controller, A);
  }
  // Success is only ever set here, not cleared. Callers must zero DhcpSucceeded first, or an old
  // success would hide a failed exchange and the login loop would go on with stale addresses.
  if (!EFI_ERROR(Status)) A->DhcpSucceeded = 1;
}

// Stops at zero, because an 8-bit counter would wrap to 255. This matters for
// ValidSinglePathCount: a failed login lowers it from 1 to 0, and dropping the same NIC later
// lowers it again, where it must stay 0.
VOID Lower(UINT8 *Counter) {
  if (*Counter > 0) --*Counter;
}

// Installs the context's child device path: the TCP child's path of the logged-in connection, its IPv4
// or IPv6 node describing how the initiator got its address.
EFI_STATUS InstallChildDevicePath(ISCSI_CONTROLLER_CONTEXT *Context) {
  ISCSI_SESSION_RECORD *Session = Context->Session;
  ISCSI_CONNECTION_RECORD *C = FirstConnection(Session);
  // The path describes a working connection, so it can only be built after a login. The TCP child
  // of the first connection supplies it.
  if (Session->State != ISCSI_SESSION_STATE_LOGGED_IN || C == nullptr) return EFI_DEVICE_ERROR;
  EFI_DEVICE_PATH_PROTOCOL *TcpPath = DevicePathOfHandle(C->Channel.TcpChild);
  if (TcpPath == nullptr) return EFI_DEVICE_ERROR;
  // The original path belongs to the TCP child's handle. The nodes are edited below, so the work
  // is done on a private copy, which the context owns once it is installed.
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathClone(TcpPath);
  if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
  ISCSI_ATTEMPT_RECORD *A = Session->Attempt;
  for (EFI_DEVICE_PATH_PROTOCOL *N = Path; !DevicePathNodeIsEnd(N); N = DevicePathNodeNext(N)) {
    if (N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_IPv4_DP) {
      auto *Ip = reinterpret_cast<IPv4_DEVICE_PATH *>(N);
      // Clearing the local port keeps the path independent of the port that this particular
      // connection happened to use.
      Ip->LocalPort = 0;
      Ip->StaticIpAddress = A->InitiatorInfoFromDhcp ? FALSE : TRUE;
      // Gateway and mask exist only in the full-size form of the node. In a shorter node these
      // writes would land in the node after it.
      if (GetUnaligned16(N->Length) == sizeof(IPv4_DEVICE_PATH)) {
        MemoryCopy(&Ip->GatewayIpAddress, &A->Gateway.v4, 4);
        MemoryCopy(&Ip->SubnetMask, &A->SubnetMask, 4);
      }
      break;
    }
    if (N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_IPv6_DP) {
      // Nodes are byte-packed: fields are written by offset.
      UINT8 *Node = reinterpret_cast<UINT8 *>(N);
      PutUnaligned16(Node + OFFSET_OF(IPv6_DEVICE_PATH, LocalPort), 0);
      UINT16 Length = GetUnaligned16(N->Length);
      if (Length == sizeof(IPv6_DEVICE_PATH)) {
        Node[OFFSET_OF(IPv6_DEVICE_PATH, IpAddressOrigin)] = 0;
        Node[OFFSET_OF(IPv6_DEVICE_PATH, PrefixLength)] = 64;
        MemoryZero(Node + OFFSET_OF(IPv6_DEVICE_PATH, GatewayIpAddress), sizeof(EFI_IPv6_ADDRESS));
      } else if (Length == 43) {
        Node[OFFSET_OF(IPv6_DEVICE_PATH, IpAddressOrigin)] = A->InitiatorInfoFromDhcp ? 0 : 1;
      }
      break;
    }
  }
  // ChildHandle was set by InstallPassThru, so the path joins the pass-through protocol on the
  // same handle. The pass-through therefore has to be installed first.
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Context->ChildHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path);
  if (EFI_ERROR(Status)) {
    PoolRelease(Path);
    return Status;
  }
  Context->ChildDevicePath = Path;
  VOID *Tcp = nullptr;
  // This open records the new handle as a child of the TCP child, so the firmware can find it when
  // the controller is disconnected. StopIscsiOnController closes it with the same agent and child.
  Status = gBS->OpenProtocol(Context->TcpChildHandle, TcpProtocolOf(Context->IpVersion), &Tcp, Context->BindingHandle,
                             Context->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // Without the parent link the child would be unknown to a later stop, so the path is taken off
    // again. Clearing ChildDevicePath also tells UninstallPassThru that the handle no longer
    // carries a path.
    gBS->UninstallProtocolInterface(Context->ChildHandle, &gEfiDevicePathProtocolGuid, Path);
    PoolRelease(Path);
    Context->ChildDevicePath = nullptr;
  }
  return Status;
}

// Succeeds at once when there is no child handle, so it can be called for a context whose
// pass-through is already gone. If the uninstall fails, ChildHandle stays set because the protocol
// is still in place.
EFI_STATUS UninstallPassThru(ISCSI_CONTROLLER_CONTEXT *Context) {
  if (Context->ChildHandle == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Context->ChildHandle, &gEfiExtScsiPassThruProtocolGuid, &Context->PassThru);
  // The handle lives on while it still carries the child device path; a reinstall goes back onto it.
  if (!EFI_ERROR(Status) && Context->ChildDevicePath == nullptr) Context->ChildHandle = nullptr;
  return Status;
}

EFI_STATUS InstallPassThru(ISCSI_CONTROLLER_CONTEXT *Context) {
  // Without a device path the old handle vanished along with its last protocol. A null handle
  // makes the firmware create a fresh one; with a path still present, the existing handle is used
  // again.
  if (Context->ChildDevicePath == nullptr) Context->ChildHandle = nullptr;
  return gBS->InstallProtocolInterface(&Context->ChildHandle, &gEfiExtScsiPassThruProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &Context->PassThru);
}

// The connections are torn down while the session record still exists, and only then is the memory
// released. The caller must clear its own pointer afterwards.
VOID DropSession(ISCSI_SESSION_RECORD *Session) {
  TearDownSession(Session);
  FreeSession(Session);
}

// Logs Attempt in on Context; retries a changed medium at once and a busy target after 3 s.
EFI_STATUS LoginAttempt(ISCSI_CONTROLLER_CONTEXT *Context, ISCSI_ATTEMPT_RECORD *A, ISCSI_SESSION_RECORD **Out) {
  // The session belongs to this function until *Out is set. On failure it is dropped here and *Out
  // is left untouched, so callers start with a null pointer.
  ISCSI_SESSION_RECORD *Session = CreateSession(Context, A, gIscsiDriverState->InitiatorName);
  if (Session == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = PerformSessionLogin(Session);
  if (Status == EFI_MEDIA_CHANGED) {
    Status = PerformSessionLogin(Session);
  } else if (Status == EFI_NOT_READY) {
    EFI_EVENT Timer = nullptr;
    if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) {
      // Timer units are 100 ns, so 30,000,000 units make 3 seconds. The loop polls until the timer
      // is signalled. If no timer can be created, the second login simply follows at once.
      gBS->SetTimer(Timer, TimerRelative, 30000000);
      while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      }
      gBS->CloseEvent(Timer);
    }
    Status = PerformSessionLogin(Session);
  }
  if (EFI_ERROR(Status)) {
    DropSession(Session);
    return Status;
  }
  *Out = Session;
  return EFI_SUCCESS;
}

// Decides whether an attempt belongs to the NIC and IP version being started. One that has logged
// in before is refused, so a later start of the same NIC does not log it in again.
BOOLEAN EligibleAttempt(const ISCSI_ATTEMPT_RECORD *A, UINT8 Version) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (A->NicIndex != S->CurrentNicIndex || A->IscsiMode == ISCSI_MODE_DISABLED || A->LoggedIn) return FALSE;
  // The two modes exclude each other: in MPIO mode the single-path attempts are passed over, and
  // outside it the MPIO attempts are.
  if (A->IscsiMode != (S->MpioMode ? ISCSI_MODE_ENABLED_FOR_MPIO : ISCSI_MODE_ENABLED)) return FALSE;
  if (A->IpMode == ISCSI_IP_MODE_AUTOCONFIG) {
    // An autoconfiguring attempt needs one success over either IP version. Until then it belongs
    // to the version in its result field: with version 4 running, an attempt marked for IPv6 is
    // refused here.
    if (A->AutoConfigSucceeded) return FALSE;
    if (A->AutoConfigResult == (Version == 6 ? ISCSI_AUTOCONFIG_IP4 : ISCSI_AUTOCONFIG_IP6)) return FALSE;
  } else if (A->IpMode != (Version == 6 ? ISCSI_IP_MODE_IP6 : ISCSI_IP_MODE_IP4)) {
    return FALSE;
  }
  return TRUE;
}

// The session loop: every eligible attempt of the current NIC is logged in once (which checks it and
// marks it for the boot table); the first success stays attached, its index goes to *Kept.
VOID LogInEligibleAttempts(ISCSI_CONTROLLER_CONTEXT *Context, UINT8 Version, UINT8 *Kept) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L); L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (!EligibleAttempt(A, Version)) continue;
    // Without a DHCP answer the initiator has no address to connect from, so no login is tried. In
    // single-path mode the attempt also leaves the count of usable paths, as it does after a
    // failed login.
    if (A->InitiatorInfoFromDhcp && !A->DhcpSucceeded) {
      if (!S->MpioMode) Lower(&S->ValidSinglePathCount);
      continue;
    }
    ISCSI_SESSION_RECORD *Session = nullptr;
    if (EFI_ERROR(LoginAttempt(Context, A, &Session))) {
      if (!S->MpioMode) Lower(&S->ValidSinglePathCount);
      continue;
    }
    A->LoggedIn = 1;
    if (A->AuthenticationType == ISCSI_AUTH_TYPE_KRB) {
      // An attempt that uses Kerberos logs in normally but is kept out of the boot table, so it is
      // also taken off the count of usable single paths.
      A->InIbft = 0;
      if (!S->MpioMode) Lower(&S->ValidSinglePathCount);
    } else {
      A->InIbft = 1;
    }
    if (A->IpMode == ISCSI_IP_MODE_AUTOCONFIG) A->AutoConfigSucceeded = 1;
    SaveAttemptVariable(A);
    // An earlier attempt already holds the context, so this login served as a check. Its session
    // is closed, while LoggedIn and InIbft stay set on the attempt.
    if (Context->Session != nullptr) {
      DropSession(Session);
      continue;
    }
    Context->Session = Session;
    *Kept = A->AttemptIndex;
    // MPIO needs one session per NIC, so the remaining attempts are not tried. In single-path mode
    // the loop goes on in order to check the others.
    if (S->MpioMode) break;
  }
}

// Which of S and T comes first in AttemptOrder; S when neither is found.
UINT8 FirstInOrder(UINT8 S, UINT8 T) {
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(u"AttemptOrder", &Order, &Size);
  UINT8 First = S;
  for (UINTN I = 0; I < Size; ++I) {
    UINT8 Index = static_cast<UINT8 *>(Order)[I];
    // The first hit decides: with the order 3, 1, 2 and the candidates 2 and 1, the result is 1.
    // Callers pass the current selection as S, so it stays when neither index is listed.
    if (Index == S || Index == T) {
      First = Index;
      break;
    }
  }
  PoolRelease(Order);
  return First;
}

// The event is closed first, because its notification receives the context pointer and must not
// fire on released memory. The selection is cleared only when it points to this context;
// AttemptSelected is left to the caller.
VOID FreeContext(ISCSI_CONTROLLER_CONTEXT *Context) {
  if (Context->ExitBootServicesEvent != nullptr) gBS->CloseEvent(Context->ExitBootServicesEvent);
  if (gIscsiDriverState != nullptr && gIscsiDriverState->SelectedContext == Context) {
    gIscsiDriverState->SelectedContext = nullptr;
  }
  Context->Signature = 0;
  PoolRelease(Context);
}

}  // namespace

// The two null handles are filled in by InstallBindingAndNames, so the bindings cannot serve as an
// agent until the image entry has run.
EFI_DRIVER_BINDING_PROTOCOL IscsiBindingV4 = {
    CheckIp4Controller, StartOnIp4Controller, StopOnIp4Controller, 0x0A, nullptr, nullptr};
EFI_DRIVER_BINDING_PROTOCOL IscsiBindingV6 = {
    CheckIp6Controller, StartOnIp6Controller, StopOnIp6Controller, 0x0A, nullptr, nullptr};

// Stored attempts are matched to a NIC by this exact text, so a changed format would cut existing
// records off from their NIC. A six-byte address on VLAN 100 (hex 0064) becomes
// 00:1A:2B:3C:4D:5E\0064; VLAN 0 adds nothing. The address digits are upper case and the VLAN
// digits lower case. The rest of the buffer is filled with zeros, which also ends the string.
VOID MacToText(const EFI_MAC_ADDRESS *Mac, UINT32 Length, UINT16 VlanId, CHAR8 Text[ISCSI_MAC_TEXT_SIZE]) {
  static const CHAR8 Upper[] = "0123456789ABCDEF";
  static const CHAR8 LowerDigits[] = "0123456789abcdef";
  UINTN At = 0;
  if (Length > sizeof(EFI_MAC_ADDRESS)) Length = sizeof(EFI_MAC_ADDRESS);
  for (UINT32 I = 0; I < Length; ++I) {
    if (I > 0) Text[At++] = ':';
    Text[At++] = Upper[Mac->Addr[I] >> 4];
    Text[At++] = Upper[Mac->Addr[I] & 15];
  }
  if (VlanId != 0) {
    Text[At++] = '\\';
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) Text[At++] = LowerDigits[(VlanId >> Shift) & 15];
  }
  while (At < ISCSI_MAC_TEXT_SIZE) Text[At++] = 0;
}

// Asks the network interface identifier first and the adapter information of the underlying
// interface second. When neither gives an answer the function fails and leaves *Supported as it
// was, so NicCanCarryIp6 can choose the default.
EFI_STATUS NicSupportsIp6(EFI_HANDLE Controller, EFI_HANDLE Agent, BOOLEAN *Supported) {
  if (Supported == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid31, &Interface, Agent,
                                   Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      Interface != nullptr) {
    *Supported = static_cast<EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *>(Interface)->Ipv6Supported;
    return EFI_SUCCESS;
  }
  EFI_HANDLE Snp = SnpHandleOf(Controller);
  if (Snp == nullptr || EFI_ERROR(gBS->OpenProtocol(Snp, &gEfiAdapterInformationProtocolGuid, &Interface, Agent,
                                                    Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  auto *Info = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(Interface);
  EFI_GUID *Types = nullptr;
  UINTN TypeCount = 0;
  if (EFI_ERROR(Info->GetSupportedTypes(Info, &Types, &TypeCount))) return EFI_NOT_FOUND;
  BOOLEAN Listed = FALSE;
  for (UINTN T = 0; T < TypeCount; ++T) {
    Listed = Listed || MemoryCompare(&Types[T], &gEfiAdapterInfoUndiIpv6SupportGuid, sizeof(EFI_GUID)) == 0;
  }
  PoolRelease(Types);
  if (!Listed) return EFI_NOT_FOUND;
  VOID *Block = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Info->GetInformation(Info, &gEfiAdapterInfoUndiIpv6SupportGuid, &Block, &Size);
  if (EFI_ERROR(Status)) return Status;
  // An empty block has no flag byte to read and counts as no answer. The block is released on this
  // path as well.
  if (Size < 1) Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status)) *Supported = static_cast<UINT8 *>(Block)[0] != 0;
  PoolRelease(Block);
  return Status;
}

ISCSI_NIC_ENTRY *FindNicByIndex(UINT8 Index) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  for (LIST_LINK *L = ListFirst(&S->NicList); !ListIsHead(&S->NicList, L); L = ListNext(L)) {
    auto *Nic = BASE_CR(L, ISCSI_NIC_ENTRY, Link);
    if (Nic->NicIndex == Index) return Nic;
  }
  return nullptr;
}

// Removes the controller's NIC together with its loaded attempts and corrects the counters that
// LoadAttemptsForNic raised. The NIC is found by its MAC, so the controller must still be able to
// supply one. The stored attempt variables are not touched.
EFI_STATUS DropNicEntry(EFI_HANDLE Controller) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  if (EFI_ERROR(ReadControllerMac(Controller, &Mac, &Size))) return EFI_NOT_FOUND;
  ISCSI_NIC_ENTRY *Nic = FindNicByMac(&Mac, (UINT32)Size, VlanIdOfHandle(Controller));
  if (Nic == nullptr) return EFI_NOT_FOUND;
  // The index is copied because the entry is freed before the attempts are searched for it.
  UINT8 Index = Nic->NicIndex;
  S->CurrentNicIndex = Index;
  ListUnlink(&Nic->Link);
  PoolRelease(Nic);
  Lower(&S->NicCount);
  LIST_LINK *L = ListFirst(&S->AttemptList);
  while (!ListIsHead(&S->AttemptList, L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // The next link is read before the record is unlinked and released; afterwards the current
    // link can no longer be followed.
    L = ListNext(L);
    if (A->NicIndex != Index) continue;
    ForgetCurrentAttempt(A);
    ListUnlink(&A->Link);
    Lower(&S->AttemptCount);
    // The counters mirror the attempt's mode. When the last MPIO attempt goes, the driver returns
    // to single-path mode, which changes what EligibleAttempt accepts. A disabled attempt lowers
    // only AttemptCount.
    if (A->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) {
      Lower(&S->MpioCount);
      if (S->MpioCount == 0) S->MpioMode = FALSE;
      if (A->AuthenticationType == ISCSI_AUTH_TYPE_KRB) Lower(&S->MpioKrbCount);
    } else if (A->IscsiMode == ISCSI_MODE_ENABLED) {
      Lower(&S->SinglePathCount);
      Lower(&S->ValidSinglePathCount);
    }
    PoolRelease(A);
  }
  return EFI_SUCCESS;
}

// Works from the stored records, because the binding check runs before the NIC's attempts are
// loaded into the list. A target that comes from DHCP counts too, since it is unknown at this
// point whether it will be a name. An unreadable MAC means no need.
BOOLEAN NicNeedsDns(EFI_HANDLE Controller) {
  CHAR8 Text[ISCSI_MAC_TEXT_SIZE];
  if (!ControllerMacText(Controller, Text)) return FALSE;
  return AnyStoredAttemptOfNic(Text, [](ISCSI_ATTEMPT_RECORD *R) -> BOOLEAN {
    return R->IscsiMode != ISCSI_MODE_DISABLED && (R->TargetIsUrl || R->TargetInfoFromDhcp);
  });
}

BOOLEAN NicNeedsDhcp(EFI_HANDLE Controller, UINT8 IpVersion) {
  CHAR8 Text[ISCSI_MAC_TEXT_SIZE];
  if (!ControllerMacText(Controller, Text)) return FALSE;
  UINT8 Mode = IpVersion == 6 ? ISCSI_IP_MODE_IP6 : ISCSI_IP_MODE_IP4;
  return AnyStoredAttemptOfNic(Text, [Mode](ISCSI_ATTEMPT_RECORD *R) -> BOOLEAN {
    if (R->IscsiMode == ISCSI_MODE_DISABLED || !R->Configured) return FALSE;
    // An attempt fixed to the other IP version puts no demand on this one: an IPv4 attempt does
    // not make the IPv6 binding wait for DHCP. Autoconfiguration does so for both versions, since
    // all its data comes from DHCP.
    if (R->IpMode != ISCSI_IP_MODE_AUTOCONFIG && R->IpMode != Mode) return FALSE;
    return R->IpMode == ISCSI_IP_MODE_AUTOCONFIG || R->InitiatorInfoFromDhcp || R->TargetInfoFromDhcp;
  });
}

// Brings the stored attempts of the current NIC into AttemptList and runs DHCP where it is needed.
// RegisterNic must have set CurrentNicIndex, and BindingIsIp6 must name the running binding.
// Success means there is something to log in: MPIO mode is on, or at least one single-path attempt
// is loaded.
EFI_STATUS LoadAttemptsForNic(ISCSI_CONTROLLER_CONTEXT *Context) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  VOID *OrderBuffer = nullptr;
  UINTN OrderSize = 0;
  ReadConfigVariable(u"AttemptOrder", &OrderBuffer, &OrderSize);
  if (OrderSize == 0) {
    PoolRelease(OrderBuffer);
    return EFI_NOT_FOUND;
  }
  auto *Order = static_cast<UINT8 *>(OrderBuffer);
  // The size goes in as the buffer's capacity and comes back as the name's length. It is reset on
  // each load so that an earlier, shorter name does not limit the next read.
  S->InitiatorNameSize = ISCSI_NAME_MAX_SIZE;
  EFI_STATUS Status =
      IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &S->InitiatorNameSize, S->InitiatorName);
  if (EFI_ERROR(Status)) {
    PoolRelease(OrderBuffer);
    return Status;
  }
  ISCSI_NIC_ENTRY *Nic = FindNicByIndex(S->CurrentNicIndex);
  CHAR8 Text[ISCSI_MAC_TEXT_SIZE];
  if (Nic == nullptr) {
    PoolRelease(OrderBuffer);
    return EFI_NOT_FOUND;
  }
  MacToText(&Nic->Mac, Nic->MacLength, Nic->VlanId, Text);
  UINT8 ThisBinding = S->BindingIsIp6 ? ISCSI_AUTOCONFIG_IP6 : ISCSI_AUTOCONFIG_IP4;

  for (UINTN I = 0; I < OrderSize; ++I) {
    ISCSI_ATTEMPT_RECORD *A = FindAttemptByIndex(&S->AttemptList, Order[I]);
    if (A == nullptr) {
      A = ReadAttemptVariable(Order[I]);
      if (A == nullptr) continue;
      // The record belongs to another NIC or was not finished, so it is freed. That other NIC
      // reads it again when it is started itself.
      if (!A->Configured || !SameText(A->MacText, Text, ISCSI_MAC_TEXT_SIZE)) {
        PoolRelease(A);
        continue;
      }
      // These fields describe the running session, but they are saved with the record. Values left
      // from an earlier boot would make the attempt look logged in and have it skipped, so they
      // are reset here.
      A->NicIndex = S->CurrentNicIndex;
      A->DhcpSucceeded = 0;
      A->LoggedIn = 0;
      A->InIbft = S->MpioMode ? 1 : 0;
      if (A->IpMode == ISCSI_IP_MODE_AUTOCONFIG) {
        // Autoconfiguration takes both the initiator and the target data from DHCP, whatever the
        // record said before. The result field is set to this binding first, because
        // DiscoverForAttempt tests it.
        A->InitiatorInfoFromDhcp = A->TargetInfoFromDhcp = 1;
        A->AutoConfigSucceeded = 0;
        A->AutoConfigResult = ThisBinding;
      }
      if (A->IscsiMode != ISCSI_MODE_DISABLED && A->InitiatorInfoFromDhcp) {
        DiscoverForAttempt(Context, A);
        SaveAttemptVariable(A);
      }
      // From here the list owns the record; DropNicEntry or the image unload frees it. The
      // counters are raised only for records newly added to the list.
      ListAddTail(&S->AttemptList, &A->Link);
      S->AttemptCount++;
      if (A->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) {
        S->MpioCount++;
        S->MpioMode = TRUE;
        if (A->AuthenticationType == ISCSI_AUTH_TYPE_KRB) S->MpioKrbCount++;
      } else if (A->IscsiMode == ISCSI_MODE_ENABLED) {
        S->SinglePathCount++;
      }
    } else if (A->IscsiMode != ISCSI_MODE_DISABLED) {
      if (A->IpMode != ISCSI_IP_MODE_AUTOCONFIG || A->AutoConfigSucceeded) {
        // DHCP is repeated for an attempt already in the list only while it is not logged in and
        // belongs to this NIC. A live session keeps the addresses it was built with.
        if (A->InitiatorInfoFromDhcp && !A->LoggedIn && A->NicIndex == S->CurrentNicIndex) {
          A->DhcpSucceeded = 0;
          DiscoverForAttempt(Context, A);
        }
      } else if (A->AutoConfigResult != ThisBinding) {
        A->DhcpSucceeded = 0;
        A->AutoConfigResult = ThisBinding;
        A->InitiatorInfoFromDhcp = A->TargetInfoFromDhcp = 1;
      }
      SaveAttemptVariable(A);
    }
  }
  // Moving the listed attempts to the tail one by one leaves them in AttemptOrder. With the order
  // 2, 1 and the list 1, 2, moving 2 changes nothing and moving 1 gives 2, 1. The login loop keeps
  // the first success, so this order sets the priority.
  for (UINTN I = 0; I < OrderSize; ++I) {
    ISCSI_ATTEMPT_RECORD *A = FindAttemptByIndex(&S->AttemptList, Order[I]);
    if (A == nullptr) continue;
    ListUnlink(&A->Link);
    ListAddTail(&S->AttemptList, &A->Link);
  }
  PoolRelease(OrderBuffer);
  RebuildAttemptList();
  if (S->MpioMode) return EFI_SUCCESS;
  if (S->SinglePathCount == 0) return EFI_NOT_FOUND;
  // The single-path attempts all start out as usable; the login loop then lowers the count for
  // those that fail.
  S->ValidSinglePathCount = S->SinglePathCount;
  return EFI_SUCCESS;
}

// Registered once per context by StartIscsiOnController, and closed by FreeContext before the
// context goes away.
VOID AbortOnExitBootServices(EFI_EVENT Event, VOID *Context) {
  auto *C = static_cast<ISCSI_CONTROLLER_CONTEXT *>(Context);
  if (C == nullptr || C->Signature != ISCSI_CONTROLLER_CONTEXT_SIGNATURE) return;
  // Only reset the connections: memory must not change hands and nothing may be waited for here.
  if (C->Session != nullptr) AbortSessionConnections(C->Session);
}

// Tests without starting anything: the TEST_PROTOCOL opens return no interface and record no use.
// The tag is looked at first, so a started controller reports that state before the other
// requirements are weighed.
EFI_STATUS CheckControllerForIscsi(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *Remaining, UINT8 Version) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, TagOf(Version), nullptr, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(gBS->OpenProtocol(Controller, TcpBindingOf(Version), nullptr, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  // A caller that names a remaining path wants one particular device. The path must contain an
  // iSCSI node somewhere before its end; without a remaining path any controller with TCP
  // qualifies.
  if (Remaining != nullptr) {
    const EFI_DEVICE_PATH_PROTOCOL *N = Remaining;
    while (!DevicePathNodeIsEnd(N) && !(N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_ISCSI_DP)) {
      N = DevicePathNodeNext(N);
    }
    if (DevicePathNodeIsEnd(N)) return EFI_UNSUPPORTED;
  }
  // Refusing here is not final. The firmware can offer the controller again once the DHCP or DNS
  // service has appeared on it, whereas a start without that service could not complete such
  // attempts.
  if (NicNeedsDhcp(Controller, Version) &&
      !HandleHas(Controller,
                 Version == 6 ? &gEfiDhcp6ServiceBindingProtocolGuid : &gEfiDhcp4ServiceBindingProtocolGuid)) {
    return EFI_UNSUPPORTED;
  }
  if (!NicNeedsDns(Controller)) return EFI_SUCCESS;
  return HandleHas(Controller, Version == 6 ? &gEfiDns6ServiceBindingProtocolGuid : &gEfiDns4ServiceBindingProtocolGuid)
             ? EFI_SUCCESS
             : EFI_UNSUPPORTED;
}

// Builds a context for the NIC, tags the controller, loads and logs in the attempts, then settles
// which attempt stays selected for boot. Errors before the tag is held undo the context. Later
// errors leave the tag and context in place, so a status such as EFI_NOT_FOUND does not mean that
// the controller is untouched.
EFI_STATUS StartIscsiOnController(EFI_HANDLE Agent, EFI_HANDLE Controller, UINT8 Version) {
  if (Version != 4 && Version != 6) return EFI_INVALID_PARAMETER;
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (S == nullptr) return EFI_NOT_READY;
  if (HandleHas(Controller, TagOf(Version))) return EFI_ALREADY_STARTED;
  if (!HandleHas(Controller, TcpBindingOf(Version))) return EFI_UNSUPPORTED;
  // A NIC that runs iSCSI by itself takes precedence over this driver.
  if (OffloadAdapterPresent()) return EFI_ABORTED;

  EFI_STATUS Status = RegisterNic(Controller);
  if (EFI_ERROR(Status)) return Status;

  // The zeroed memory matters for the error paths: FreeContext closes the event only if it is not
  // null, and an unset child handle or session counts as absent.
  auto *Context = static_cast<ISCSI_CONTROLLER_CONTEXT *>(PoolAllocZeroed(sizeof(ISCSI_CONTROLLER_CONTEXT)));
  if (Context == nullptr) return EFI_OUT_OF_RESOURCES;
  Context->Signature = ISCSI_CONTROLLER_CONTEXT_SIGNATURE;
  Context->BindingHandle = Agent;
  Context->Controller = Controller;
  Context->IpVersion = Version;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AbortOnExitBootServices, Context,
                              &gEfiEventExitBootServicesGuid, &Context->ExitBootServicesEvent);
  if (EFI_ERROR(Status)) {
    FreeContext(Context);
    return Status;
  }
  // The context gets its own copy of the protocol, because the Mode pointer has to refer to this
  // context's mode block.
  Context->PassThru = PassThruSlotsTemplate;
  Context->PassThru.Mode = &Context->PassThruMode;
  Context->PassThruMode.AdapterId = 2;
  Context->PassThruMode.Attributes =
      EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL;
  Context->PassThruMode.IoAlign = 4;

  Status = CreateBindingChild(Controller, Agent, TcpBindingOf(Version), &Context->TcpChildHandle);
  if (EFI_ERROR(Status)) {
    FreeContext(Context);
    return Status;
  }
  VOID *Tcp = nullptr;
  // Opening the child's TCP protocol BY_DRIVER ties the controller to this binding, so tearing
  // down the network stack beneath it leads to Stop.
  Status = gBS->OpenProtocol(Context->TcpChildHandle, TcpProtocolOf(Version), &Tcp, Agent, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Controller, TagOf(Version), EFI_NATIVE_INTERFACE, &Context->TagPlaceholder);
    // Held BY_DRIVER, so that disconnecting the NIC (or unloading the image) reaches this binding's Stop.
    if (!EFI_ERROR(Status)) Status = HoldTag(Controller, Version, Agent, &Context->TagPlaceholder);
    // The BY_DRIVER open must be closed before the child is destroyed below, since an open
    // protocol would keep it from being removed.
    if (EFI_ERROR(Status)) gBS->CloseProtocol(Context->TcpChildHandle, TcpProtocolOf(Version), Agent, Controller);
  }
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Controller, Agent, TcpBindingOf(Version), Context->TcpChildHandle);
    FreeContext(Context);
    return Status;
  }
  // Has to be set before the attempts are loaded, because DHCP and autoconfiguration choose their
  // IP version from it.
  S->BindingIsIp6 = Version == 6;

  // From here on the tag stays: a later Stop cleans the context up.
  Status = LoadAttemptsForNic(Context);
  if (EFI_ERROR(Status)) return Status;

  // The earlier selection, when there is one and MPIO may replace it.
  ISCSI_CONTROLLER_CONTEXT *Earlier = nullptr;
  if (S->AttemptSelected && S->MpioMode) {
    ISCSI_ATTEMPT_RECORD *Candidate = nullptr;
    for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L); L = ListNext(L)) {
      Candidate = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
      if (Candidate->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) break;
    }
    if (Candidate == nullptr) return EFI_NOT_FOUND;
    // The attempt with the highest priority is already attached, so this NIC needs no login of its
    // own. The table is rebuilt because the attempt list has just changed.
    if (Candidate->AttemptIndex == S->SelectedAttemptIndex) {
      InstallBootFirmwareTable();
      return EFI_SUCCESS;
    }
    Earlier = S->SelectedContext;
    if (Earlier == nullptr || Earlier->Signature != ISCSI_CONTROLLER_CONTEXT_SIGNATURE) return EFI_NOT_FOUND;
    // In MPIO mode one pass-through is offered at a time. The earlier one is taken down before the
    // new one goes up, and every later exit that keeps the earlier session puts it back.
    Status = UninstallPassThru(Earlier);
    if (EFI_ERROR(Status)) return Status;
  }

  Status = InstallPassThru(Context);
  if (EFI_ERROR(Status)) {
    if (Earlier != nullptr) InstallPassThru(Earlier);
    return Status;
  }

  UINT8 Kept = 0;
  LogInEligibleAttempts(Context, Version, &Kept);
  if (Context->Session == nullptr) {
    // Nothing logged in, so the new pass-through has no disk behind it. If the earlier selection
    // can be restored, the start counts as a success, because a boot path still exists.
    UninstallPassThru(Context);
    if (Earlier != nullptr) {
      InstallPassThru(Earlier);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  if (!S->AttemptSelected) {
    S->AttemptSelected = TRUE;
    S->SelectedAttemptIndex = Kept;
    S->SelectedContext = Context;
  } else {
    // The attempt listed first in AttemptOrder wins, not the one that logged in first. With
    // attempt 2 selected, attempt 1 just kept and the order 1, 2, the selection moves to 1.
    UINT8 First = FirstInOrder(S->SelectedAttemptIndex, Kept);
    // In single-path mode both NICs keep their sessions and disks; only the record of the selected
    // attempt changes.
    if (!S->MpioMode) {
      if (First != S->SelectedAttemptIndex) {
        S->SelectedAttemptIndex = Kept;
        S->SelectedContext = Context;
      }
    } else if (First == S->SelectedAttemptIndex) {
      // The earlier selection has priority, so the new session is given up and the old
      // pass-through returns. The context and its tag stay for a later Stop to clean up.
      DropSession(Context->Session);
      Context->Session = nullptr;
      UninstallPassThru(Context);
      if (Earlier != nullptr) InstallPassThru(Earlier);
      InstallBootFirmwareTable();
      return EFI_SUCCESS;
    } else {
      // The selection moves to the new context before the earlier one is freed, so FreeContext
      // does not clear it.
      S->SelectedAttemptIndex = Kept;
      S->SelectedContext = Context;
      if (Earlier != nullptr) {
        // The earlier context is dismantled here, without going through Stop. The agent's open on
        // the tag is closed first, because the firmware would otherwise refuse to remove an
        // interface that a driver still holds.
        gBS->CloseProtocol(Earlier->Controller, TagOf(Earlier->IpVersion), Earlier->BindingHandle, Earlier->Controller);
        gBS->UninstallProtocolInterface(Earlier->Controller, TagOf(Earlier->IpVersion), &Earlier->TagPlaceholder);
        DropNicEntry(Earlier->Controller);
        if (Earlier->Session != nullptr) DropSession(Earlier->Session);
        Earlier->Session = nullptr;
        if (Earlier->ChildDevicePath != nullptr && Earlier->ChildHandle != nullptr) {
          gBS->UninstallProtocolInterface(Earlier->ChildHandle, &gEfiDevicePathProtocolGuid, Earlier->ChildDevicePath);
        }
        PoolRelease(Earlier->ChildDevicePath);
        gBS->CloseProtocol(Earlier->TcpChildHandle, TcpProtocolOf(Earlier->IpVersion), Earlier->BindingHandle,
                           Earlier->Controller);
        DestroyBindingChild(Earlier->Controller, Earlier->BindingHandle, TcpServiceBindingOf(Earlier->IpVersion),
                            Earlier->TcpChildHandle);
        FreeContext(Earlier);
      }
    }
  }

  // Reached only with a session that stays attached. Giving the child its path completes it as a
  // disk device. If this fails, the session and the selection are taken back, while the tag
  // remains.
  Status = InstallChildDevicePath(Context);
  if (EFI_ERROR(Status)) {
    UninstallPassThru(Context);
    DropSession(Context->Session);
    Context->Session = nullptr;
    if (S->SelectedContext == Context) {
      S->SelectedContext = nullptr;
      S->AttemptSelected = FALSE;
    }
    return Status;
  }
  // The table's own failures are not Start's: the disk is there either way.
  InstallBootFirmwareTable();
  return EFI_SUCCESS;
}

EFI_STATUS StopIscsiOnController(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 Version,
                                 UINTN ChildCount, EFI_HANDLE *Children) {
  const EFI_GUID *TcpProtocol = TcpProtocolOf(Version);
  // The firmware may stop the binding on the NIC itself or on another handle it manages, so the
  // NIC is looked up when the tag is not on the given handle. Finding none means there is nothing
  // left to stop.
  EFI_HANDLE Nic = HandleHas(Controller, TagOf(Version)) ? Controller : FindNicHandle(Controller, TcpProtocol);
  if (Nic == nullptr) return EFI_SUCCESS;
  VOID *Tag = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, TagOf(Version), &Tag, This->DriverBindingHandle, Nic,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  ISCSI_CONTROLLER_CONTEXT *Context = ContextOfTag(Tag);
  if (Context == nullptr) return EFI_DEVICE_ERROR;

  // Stop comes in two rounds: first with the child handles, then with a count of zero for the
  // controller itself. The first round only releases the links between the TCP children and the
  // child. One entry is enough, as a context has a single child.
  if (ChildCount > 0) {
    VOID *PassThru = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Children[0], &gEfiExtScsiPassThruProtocolGuid, &PassThru, This->DriverBindingHandle,
                                    Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      return EFI_DEVICE_ERROR;
    }
    gBS->CloseProtocol(Context->TcpChildHandle, TcpProtocol, This->DriverBindingHandle, Children[0]);
    if (Context->Session != nullptr) {
      ISCSI_CONNECTION_RECORD *C = FirstConnection(Context->Session);
      if (C != nullptr && C->Channel.TcpChild != nullptr) {
        gBS->CloseProtocol(C->Channel.TcpChild, TcpProtocol, This->DriverBindingHandle, Children[0]);
      }
    }
    return EFI_SUCCESS;
  }

  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (Context->ChildHandle != nullptr) {
    gBS->CloseProtocol(Context->TcpChildHandle, TcpProtocol, This->DriverBindingHandle, Context->ChildHandle);
  }
  // Opens are closed before the child or interface they refer to is removed: first the TCP child,
  // then the tag. In this round cleanup continues after an error, and First keeps the earliest
  // failure for the return value.
  gBS->CloseProtocol(Context->TcpChildHandle, TcpProtocol, This->DriverBindingHandle, Nic);
  DestroyBindingChild(Nic, This->DriverBindingHandle, TcpServiceBindingOf(Version), Context->TcpChildHandle);
  Context->TcpChildHandle = nullptr;
  gBS->CloseProtocol(Nic, TagOf(Version), This->DriverBindingHandle, Nic);
  EFI_STATUS First = gBS->UninstallProtocolInterface(Nic, TagOf(Version), &Context->TagPlaceholder);
  DropNicEntry(Nic);
  if (Context->Session != nullptr) {
    DropSession(Context->Session);
    Context->Session = nullptr;
  }
  if (Context->ChildHandle != nullptr && Context->ChildDevicePath != nullptr) {
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(Context->ChildHandle, &gEfiDevicePathProtocolGuid, Context->ChildDevicePath);
    if (!EFI_ERROR(Status)) {
      PoolRelease(Context->ChildDevicePath);
      // Clearing the path lets UninstallPassThru below forget the child handle, which disappears
      // with its last protocol.
      Context->ChildDevicePath = nullptr;
    } else if (!EFI_ERROR(First)) {
      First = Status;
    }
  }
  if (Context->ChildHandle != nullptr) {
    EFI_STATUS Status = UninstallPassThru(Context);
    if (!EFI_ERROR(Status)) {
      // The selection has to be compared before FreeContext runs, because that call clears
      // SelectedContext when it matches.
      if (S->SelectedContext == Context) {
        S->AttemptSelected = FALSE;
        S->SelectedAttemptIndex = 0;
      }
    } else if (!EFI_ERROR(First)) {
      First = Status;
    }
  }
  FreeContext(Context);
  // The table now describes the NICs still started.
  InstallBootFirmwareTable();
  return First;
}

EFI_STATUS InitializeIscsiImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Existing = nullptr;
  // The initiator name service marks a running iSCSI driver. If one is already present, the image
  // refuses to load before it has installed anything.
  if (!EFI_ERROR(gBS->LocateProtocol(&gIscsiInitiatorNameGuid, nullptr, &Existing))) return EFI_ACCESS_DENIED;
  VOID *Loaded = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded, ImageHandle, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    // Without this hook the image could not be unloaded, and its bindings and state would stay in
    // place.
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = UnloadIscsiImage;
  }
  IscsiImageHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = InstallBindingAndNames(&IscsiBindingV4, ImageHandle, &Handle);
  if (EFI_ERROR(Status)) return Status;
  // One handle cannot carry the driver binding protocol twice. IPv4 uses the image handle, and the
  // null handle makes the firmware create another for IPv6.
  Handle = nullptr;
  Status = InstallBindingAndNames(&IscsiBindingV6, ImageHandle, &Handle);
  if (EFI_ERROR(Status)) {
    UninstallBindingAndNames(&IscsiBindingV4);
    return Status;
  }
  Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gIscsiInitiatorNameGuid, EFI_NATIVE_INTERFACE,
                                         &IscsiInitiatorNameService);
  if (!EFI_ERROR(Status)) {
    // The state is created after the bindings are published. StartIscsiOnController answers
    // EFI_NOT_READY while it is null.
    gIscsiDriverState = static_cast<ISCSI_DRIVER_STATE *>(PoolAllocZeroed(sizeof(ISCSI_DRIVER_STATE)));
    if (gIscsiDriverState == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // The list heads must be initialised before the form or the default attempts can use them;
      // zeroed memory is not a valid empty list.
      ListInit(&gIscsiDriverState->NicList);
      ListInit(&gIscsiDriverState->AttemptList);
      // The form is only the way in for a person; on a firmware that takes no forms (no configuration
      // routing) the driver still logs in its stored attempts.
      InstallAttemptForm(ImageHandle);
      Status = CreateDefaultAttempts();
      if (EFI_ERROR(Status)) UnloadAttemptForm();
      if (EFI_ERROR(Status)) {
        DeleteDefaultAttempts();
        PoolRelease(gIscsiDriverState);
        gIscsiDriverState = nullptr;
      }
    }
    if (EFI_ERROR(Status))
      gBS->UninstallProtocolInterface(ImageHandle, &gIscsiInitiatorNameGuid, &IscsiInitiatorNameService);
  }
  if (EFI_ERROR(Status)) {
    // Reached with both bindings installed. The name service and the state have already been
    // undone above, so only the bindings remain.
    UninstallBindingAndNames(&IscsiBindingV6);
    UninstallBindingAndNames(&IscsiBindingV4);
    return Status;
  }
  VOID *AuthInfo = nullptr;
  // The stub fills in only when nobody else provides the protocol. A failure to install it does
  // not fail the image; the flag stays FALSE and unloading skips it.
  if (gBS->LocateProtocol(&gEfiAuthenticationInfoProtocolGuid, nullptr, &AuthInfo) == EFI_NOT_FOUND) {
    Handle = ImageHandle;
    AuthInfoInstalled = !EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiAuthenticationInfoProtocolGuid,
                                                                 EFI_NATIVE_INTERFACE, &IscsiAuthInfoService));
  }
  return EFI_SUCCESS;
}

// Detaches the driver from the controllers first and removes its protocols and memory afterwards.
// An error ends the unload at that step, and since the state is freed last, the image then still
// has it.
EFI_STATUS UnloadIscsiImage(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  EFI_DRIVER_BINDING_PROTOCOL *Bindings[] = {&IscsiBindingV4, &IscsiBindingV6};
  for (UINT8 B = 0; B < 2 && !EFI_ERROR(Status); ++B) {
    for (UINTN I = 0; I < Count; ++I) {
      // The tag shows which handles a binding has started, so others are not disconnected. The
      // test is made just before each disconnect, because an earlier one may already have stopped
      // this handle.
      if (!HandleHas(Handles[I], TagOf(B == 0 ? 4 : 6))) continue;
      // Disconnecting with the binding's own handle as the driver reaches its Stop, which frees
      // the context. The first failure ends both loops.
      Status = gBS->DisconnectController(Handles[I], Bindings[B]->DriverBindingHandle, nullptr);
      if (EFI_ERROR(Status)) break;
    }
  }
  PoolRelease(Handles);
  if (EFI_ERROR(Status)) return Status;
  if (AuthInfoInstalled) {
    Status = gBS->UninstallProtocolInterface(ImageHandle, &gEfiAuthenticationInfoProtocolGuid, &IscsiAuthInfoService);
    if (EFI_ERROR(Status)) return Status;
    AuthInfoInstalled = FALSE;
  }
  Status = gBS->UninstallProtocolInterface(ImageHandle, &gIscsiInitiatorNameGuid, &IscsiInitiatorNameService);
  if (EFI_ERROR(Status)) return Status;
  Status = UninstallBindingAndNames(&IscsiBindingV4);
  if (EFI_ERROR(Status)) return Status;
  Status = UninstallBindingAndNames(&IscsiBindingV6);
  if (EFI_ERROR(Status)) return Status;
  UnloadAttemptForm();
  if (gIscsiDriverState != nullptr) {
    // The table is removed while the driver state still exists, and before the attempts and NIC
    // entries are released.
    RemoveBootFirmwareTable();
    while (!ListIsEmpty(&gIscsiDriverState->AttemptList)) {
      // Takes the first link on each pass, so no link is followed after its record has been freed.
      // This clears the records that the stops did not remove along with their NIC.
      LIST_LINK *L = ListFirst(&gIscsiDriverState->AttemptList);
      ListUnlink(L);
      PoolRelease(BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link));
    }
    while (!ListIsEmpty(&gIscsiDriverState->NicList)) {
      LIST_LINK *L = ListFirst(&gIscsiDriverState->NicList);
      ListUnlink(L);
      PoolRelease(BASE_CR(L, ISCSI_NIC_ENTRY, Link));
    }
    PoolRelease(gIscsiDriverState);
    gIscsiDriverState = nullptr;
  }
  return EFI_SUCCESS;
}
