// Image entry, the driver binding and the per-NIC service: its managed-network child, default interface
// and route table, timers and teardown; and the component names.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../uefi/Protocol/LoadedImage.h"
#include "../common/NameTable.h"
#include "../common/NicHelpers.h"
#include "Ip4Instance.h"

// Starts and stops the IPv4 service on each network controller. Starting builds one zeroed service
// record, opens a managed-network child, creates the default interface and route table, then
// publishes the service binding and configuration protocols before receiving and timers begin.
// While it runs, a one-second tick ages packets and group timers, and a half-second tick watches
// the link and queues a new DHCP run when it comes back. Stopping works out from the handle
// whether an instance, the ARP or DHCP child or the entire service must go. The identification
// counter and the controller name table are shared by all controllers.
UINT16 Ip4Identification = 0;

namespace {

// One row serves both language code forms, "eng" for the older protocol and "en" for the newer.
// The null row ends the table.
LANGUAGE_NAME_ENTRY gDriverNameTable[] = {
    {const_cast<CHAR8 *>("eng;en"), const_cast<CHAR16 *>(u"IP4 Network Service Driver")}, {nullptr, nullptr}};
// Built anew by each successful controller name query and shared by all controllers. It is null
// until the first such query and again after a service has been stopped.
LANGUAGE_NAME_ENTRY *gControllerNameTable = nullptr;

// Gets the instance from its embedded Link field, so it may only be given links from a service's
// Children list, never the list head itself.
IP4_CHILD_INSTANCE *InstanceOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_CHILD_INSTANCE, Link); }

// Mixes clock fields and the monotonic count, then takes one linear congruential step and keeps
// its low 16 bits. A Seed of 1 gives 0x41C67EA6, so the identification becomes 0x7EA6.
VOID SeedIdentification() {
  // Zeroed first because the result of GetTime is not checked: if the clock leaves it untouched,
  // the monotonic count still feeds the seed.
  EFI_TIME Time = {};
  gRT->GetTime(&Time, nullptr);
  UINT32 Seed = ((UINT32)Time.Hour << 24 | (UINT32)Time.Day << 16 | (UINT32)Time.Minute << 8 | Time.Second) ^
                Time.Nanosecond ^ ((UINT32)Time.Year << 7);
  UINT64 Count = 0;
  gBS->GetNextMonotonicCount(&Count);
  Seed += (UINT32)Count;
  UINT32 X = Seed * 1103515245U + 12345U;
  if (X == 0xFFFFFFFFU) X = 0;
  Ip4Identification = (UINT16)X;
}

// Runs as a deferred call, with the service as Context. It drops the service back to unstarted
// before asking for a DHCP run.
VOID RestartAutoConfig(VOID *Context) {
  auto *Service = static_cast<IP4_NIC_SERVICE *>(Context);
  // Only the started and configured states (1 and 2) fall back to 0. A service in state 3 is being
  // torn down and must keep that mark.
  if (Service->State > Ip4ServiceUnstarted && Service->State != Ip4ServiceDestroying) {
    Service->State = Ip4ServiceUnstarted;
  }
  Service->Reconfig = TRUE;
  StartDhcpConfig(&Service->ConfigState);
}

// The event notifies at TPL_NOTIFY, so the handler only queues the work. The restart itself runs
// when the deferred calls are drained.
VOID OnReconfigureSignal(EFI_EVENT Event, VOID *Context) { QueueDeferredCall(RestartAutoConfig, Context); }

// Declared ahead because the two protocol tables below store these addresses before the functions
// are defined.
EFI_STATUS LookUpIp4DriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name);
EFI_STATUS LookUpIp4DriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name);
EFI_STATUS LookUpIp4ControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name);
EFI_STATUS LookUpIp4ControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name);

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {LookUpIp4DriverName1, LookUpIp4ControllerName1, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {LookUpIp4DriverName2, LookUpIp4ControllerName2, "en"};

// Shared by both name protocols. Iso639 tells the lookup which code form Language has: TRUE for
// the older protocol's three-letter codes, FALSE for the newer protocol's tags.
EFI_STATUS LookUpIp4DriverName(const CHAR8 *Language, CHAR16 **Name, const CHAR8 *Supported, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  return LookupNameByLanguage(Language, Supported, gDriverNameTable, Name, Iso639);
}

EFI_STATUS LookUpIp4DriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  return LookUpIp4DriverName(Language, Name, This->SupportedLanguages, TRUE);
}
EFI_STATUS LookUpIp4DriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  return LookUpIp4DriverName(Language, Name, This->SupportedLanguages, FALSE);
}

// The name of one protocol instance: its station address once started and addressed.
EFI_STATUS LookUpIp4ControllerName(EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **Name,
                                   const CHAR8 *Supported, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // Only instances have a controller name here. A query about the controller alone, without a
  // child, is answered as unsupported.
  if (Child == nullptr || Controller == nullptr) return EFI_UNSUPPORTED;
  // The child must be one of ours: an opener, on its own behalf, of the managed-network protocol on the
  // given controller (the service's MNP child).
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  BOOLEAN Ours = FALSE;
  // If the query fails, Ours stays FALSE and there is no entry array to release.
  if (!EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiManagedNetworkProtocolGuid, &Entries, &Count))) {
    for (UINTN Index = 0; Index < Count; ++Index) {
      // The attribute is tested as a bit, since an entry can carry other open flags beside it.
      if (Entries[Index].ControllerHandle == Child && Entries[Index].AgentHandle == gImageHandle &&
          (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
        Ours = TRUE;
      }
    }
    PoolRelease(Entries);
  }
  if (!Ours) return EFI_UNSUPPORTED;
  VOID *Ip4 = nullptr;
  // EFI_OPEN_PROTOCOL_GET_PROTOCOL only fetches the interface, so no matching CloseProtocol is
  // needed on any path below.
  if (EFI_ERROR(
          gBS->OpenProtocol(Child, &gEfiIp4ProtocolGuid, &Ip4, gImageHandle, Child, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  auto *Protocol = static_cast<EFI_IP4_PROTOCOL *>(Ip4);
  EFI_IP4_MODE_DATA Mode = {};
  EFI_STATUS Status = Protocol->GetModeData(Protocol, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Text[80];
  if (Mode.IsStarted && Mode.IsConfigured) {
    // The address bytes are in network order, so A[0] is the leftmost part: {192, 168, 0, 1} is
    // printed as 192.168.0.1.
    const UINT8 *A = Mode.ConfigData.StationAddress.Addr;
    // The size is given in bytes, 160 for 80 characters. The longest result, with 255 in all four
    // parts, takes 28 characters and a terminator.
    FormatWideToBuffer(Text, sizeof(Text), u"IPv4 (SrcIP=%d.%d.%d.%d)", (UINT32)A[0], (UINT32)A[1], (UINT32)A[2],
                       (UINT32)A[3]);
  } else {
    FormatWideToBuffer(Text, sizeof(Text), u"IPv4 (Not started)");
  }
  // The text depends on the instance and its present address, so the table of the previous query
  // is dropped. The pointer is cleared because NameTableAdd below starts a new table through it.
  NameTableFree(gControllerNameTable);
  gControllerNameTable = nullptr;
  // The same text is stored under both code forms, so either protocol can find it whichever one
  // caused the rebuild.
  NameTableAdd("eng", "eng", &gControllerNameTable, Text, TRUE);
  NameTableAdd("en", "en", &gControllerNameTable, Text, FALSE);
  return LookupNameByLanguage(Language, Supported, gControllerNameTable, Name, Iso639);
}

EFI_STATUS LookUpIp4ControllerName1(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name) {
  return LookUpIp4ControllerName(Controller, Child, Language, Name, This->SupportedLanguages, TRUE);
}
EFI_STATUS LookUpIp4ControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name) {
  return LookUpIp4ControllerName(Controller, Child, Language, Name, This->SupportedLanguages, FALSE);
}

// Releases only the record's memory. What the record owns must already have been given back,
// normally by CleanIp4Service.
VOID FreeServiceRecord(IP4_NIC_SERVICE *Service) { PoolRelease(Service); }

}  // namespace

// The two null handles are filled in by InitializeIp4Image before the binding is installed. 0x0A
// is the binding's version, by which the firmware ranks competing drivers.
EFI_DRIVER_BINDING_PROTOCOL Ip4NicBinding = {
    Ip4BindingSupported, Ip4BindingStart, Ip4BindingStop, 0x0A, nullptr, nullptr};

// Creates both replacements before touching the old ones, so running out of memory leaves the
// service as it was.
EFI_STATUS RebuildDefaultInterface(IP4_NIC_SERVICE *Service) {
  IP4_LINK_INTERFACE *Fresh = CreateLinkInterface(Service->Mnp, Service->Controller, Service->Image);
  ROUTE_TABLE *Table = CreateRouteTable();
  if (Fresh == nullptr || Table == nullptr) {
    PoolRelease(Fresh);
    if (Table != nullptr) ReleaseRouteTable(Table);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Service->DefaultRouteTable != nullptr) ReleaseRouteTable(Service->DefaultRouteTable);
  Service->DefaultRouteTable = Table;
  if (Service->DefaultInterface != nullptr) {
    // The pending receive belongs to the old interface, so it is cancelled before that interface
    // is freed.
    CancelLinkReceive(Service->DefaultInterface);
    FreeLinkInterface(Service->DefaultInterface, nullptr);
  }
  // Half-collected datagrams came in under the old interface, so none are carried over to the
  // unaddressed one.
  CleanReassemblyTable(Service);
  Service->DefaultInterface = Fresh;
  ListAddHead(&Service->Interfaces, &Fresh->Link);
  StartLinkReceive(Fresh, Service);
  return EFI_SUCCESS;
}

// Driven once a second by SecondTimer, so the lifetimes it counts down are in seconds.
VOID OnIp4SecondTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<IP4_NIC_SERVICE *>(Context);
  AgeReassemblyTable(Service);
  // ListNext is read after the instance has been aged, so the ageing calls must leave that
  // instance linked on Children.
  for (LIST_LINK *Link = ListFirst(&Service->Children); !ListIsHead(&Service->Children, Link); Link = ListNext(Link)) {
    IP4_CHILD_INSTANCE *Instance = InstanceOfLink(Link);
    AgeReceivedPackets(Instance);
    AgeInstanceTransmits(Instance);
  }
  AgeIgmpTimers(Service);
}

// Acts only on the change from no link to link. With media seen as present, absent, absent,
// present, only the fourth tick signals, and only under the DHCP policy.
VOID OnMediaCheckTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<IP4_NIC_SERVICE *>(Context);
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  // EFI_NOT_STARTED is let through because the managed-network driver can report mode data even
  // when the child is not configured.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return;
  BOOLEAN WasPresent = Service->MediaPresent;
  Service->MediaPresent = Mode.MediaPresent;
  if (!WasPresent && Service->MediaPresent && Service->ConfigState.Policy == Ip4Config2PolicyDhcp) {
    // This tick runs at TPL_CALLBACK and the event's handler at the higher TPL_NOTIFY, so the
    // handler has queued the restart before SignalEvent returns. RunDeferredCalls can then run it
    // at once.
    gBS->SignalEvent(Service->ReconfigureEvent);
    RunDeferredCalls();
  }
}

// Prepares the image: finds the deferred-call service, registers the unload handler and publishes
// the binding with both name protocols. No controller is touched until the firmware calls the
// binding.
EFI_STATUS InitializeIp4Image(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LocateDeferredCalls();
  VOID *Loaded = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded, Image, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = UnloadNetworkDriver;
  }
  Ip4NicBinding.ImageHandle = Image;
  Ip4NicBinding.DriverBindingHandle = Image;
  // The install call takes a pointer to a handle. A non-null value makes it add the protocols to
  // the image's own handle instead of creating a new one.
  EFI_HANDLE Handle = Image;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Ip4NicBinding,
                                                &gEfiComponentNameProtocolGuid, &gIp4ComponentName,
                                                &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
}

// Needs both the managed-network and the ARP service binding on the controller. The test opens
// leave nothing to close, so the check has no side effects.
EFI_STATUS Ip4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Takes down a fully or partly started service, for both a failed start and a stop. Pointers are
// tested before release and cleared after it, so resources never created, or already released by
// an earlier call, are skipped.
EFI_STATUS CleanIp4Service(IP4_NIC_SERVICE *Service) {
  // Set before anything is released, so that a restart still queued does not put the service back
  // to unstarted.
  Service->State = Ip4ServiceDestroying;
  // The timers go first: their handlers walk the children, the reassembly table and the
  // managed-network child that are released below.
  if (Service->SecondTimer != nullptr) {
    gBS->SetTimer(Service->SecondTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->SecondTimer);
    Service->SecondTimer = nullptr;
  }
  if (Service->MediaTimer != nullptr) {
    gBS->SetTimer(Service->MediaTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->MediaTimer);
    Service->MediaTimer = nullptr;
  }
  // The interface uses the managed-network child for its traffic, so it must be freed while that
  // child still exists. If freeing fails, the error is returned with the child still open.
  if (Service->DefaultInterface != nullptr) {
    EFI_STATUS Status = FreeLinkInterface(Service->DefaultInterface, nullptr);
    if (EFI_ERROR(Status)) return Status;
    Service->DefaultInterface = nullptr;
  }
  if (Service->DefaultRouteTable != nullptr) {
    ReleaseRouteTable(Service->DefaultRouteTable);
    Service->DefaultRouteTable = nullptr;
  }
  CleanReassemblyTable(Service);
  FreeIgmpGroups(Service);
  if (Service->MnpChild != nullptr) {
    // Mnp is set only after the protocol was opened, so a start that failed between creating and
    // opening the child skips the close. The child must be closed before it is destroyed.
    if (Service->Mnp != nullptr) {
      gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Image, Service->Controller);
    }
    DestroyBindingChild(Service->Controller, Service->Image, &gEfiManagedNetworkServiceBindingProtocolGuid,
                        Service->MnpChild);
    Service->MnpChild = nullptr;
    Service->Mnp = nullptr;
  }
  if (Service->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(Service->ReconfigureEvent);
    Service->ReconfigureEvent = nullptr;
  }
  Service->Reconfig = FALSE;
  RemoveIp4Form(&Service->ConfigState);
  CleanIp4ConfigState(Service);
  if (Service->MacString != nullptr) {
    PoolRelease(Service->MacString);
    Service->MacString = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // A service binding already on the controller means an earlier start succeeded. This is only a
  // test, so nothing has to be undone.
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) return EFI_ALREADY_STARTED;

  // Zeroing matters: on failure CleanIp4Service uses null pointers to tell which resources were
  // never created.
  auto *Service = static_cast<IP4_NIC_SERVICE *>(PoolAllocZeroed(sizeof(IP4_NIC_SERVICE)));
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  Service->Signature = IP4_NIC_SERVICE_SIGNATURE;
  Service->Ip4ChildFactory.CreateChild = CreateIp4Child;
  Service->Ip4ChildFactory.DestroyChild = DestroyIp4Child;
  Service->State = Ip4ServiceUnstarted;
  // The lists and the reassembly table are initialised before the first step that can fail,
  // because the cleanup walks them.
  ListInit(&Service->Children);
  ListInit(&Service->Interfaces);
  InitReassemblyTable(Service);
  ListInit(&Service->Groups);
  Service->Image = This->DriverBindingHandle;
  Service->Controller = Controller;
  // Assumed present, so the first media tick does not take a link that was up all along for a new
  // one and restart DHCP.
  Service->MediaPresent = TRUE;
  EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp = &Service->MnpConfig;
  Mnp->ReceivedQueueTimeoutValue = 0;
  Mnp->TransmitQueueTimeoutValue = 0;
  // Limits the child to frames of EtherType 0x0800, so ARP and other traffic never reaches this
  // driver.
  Mnp->ProtocolTypeFilter = IP4_ETHER_PROTOCOL;
  Mnp->EnableUnicastReceive = TRUE;
  Mnp->EnableMulticastReceive = TRUE;
  Mnp->EnableBroadcastReceive = TRUE;
  Mnp->EnablePromiscuousReceive = FALSE;
  Mnp->FlushQueuesOnReset = TRUE;
  Mnp->EnableReceiveTimestamps = FALSE;
  Mnp->DisableBackgroundPolling = FALSE;
  Service->DefaultRouteTable = CreateRouteTable();
  if (Service->DefaultRouteTable == nullptr) {
    // Nothing but the record exists yet, so it is freed directly without the full cleanup.
    FreeServiceRecord(Service);
    return EFI_OUT_OF_RESOURCES;
  }

  // Runs once. It exists so that any failing step can break to the shared cleanup below with
  // Status set.
  do {
    Status =
        gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnIp4SecondTick, Service, &Service->SecondTimer);
    if (EFI_ERROR(Status)) break;
    Status =
        gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMediaCheckTick, Service, &Service->MediaTimer);
    if (EFI_ERROR(Status)) break;
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReconfigureSignal, Service, &Service->ReconfigureEvent);
    if (EFI_ERROR(Status)) break;

    Status = CreateBindingChild(Controller, Service->Image, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                &Service->MnpChild);
    if (EFI_ERROR(Status)) break;
    VOID *Interface = nullptr;
    // Opened by driver for this controller, so a stop of the managed-network driver reaches
    // Ip4BindingStop. The close in CleanIp4Service must name the same agent and controller.
    Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Interface, Service->Image,
                               Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) break;
    Service->Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
    // Configured before the mode data is read, since an unconfigured child answers GetModeData
    // with EFI_NOT_STARTED, which would end the start here.
    Status = Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig);
    if (EFI_ERROR(Status)) break;
    Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->SnpMode);
    if (EFI_ERROR(Status)) break;

    Status = JoinAllSystemsGroup(Service);
    if (EFI_ERROR(Status)) break;
    Status = FormatNicMacString(Controller, &Service->MacString);
    if (EFI_ERROR(Status)) break;

    Service->DefaultInterface = CreateLinkInterface(Service->Mnp, Controller, Service->Image);
    if (Service->DefaultInterface == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ListAddTail(&Service->Interfaces, &Service->DefaultInterface->Link);

    Status = InitIp4ConfigState(Service);
    if (EFI_ERROR(Status)) break;

    // The largest IP payload of one packet behind a header without options. A packet size of 1500
    // gives 1480, and a VLAN controller loses 4 more bytes to the tag, giving 1476.
    UINT32 Payload = Service->SnpMode.MaxPacketSize - IP4_MIN_HEADER_LENGTH;
    if (VlanIdOfHandle(Controller) != 0) Payload -= 4;
    Service->MaxPacketSize = Payload;
    Service->BaseMaxPacketSize = Payload;

    // Published only once the interface, route table and configuration state exist, because from
    // here on other drivers can create children.
    Status = gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                                    &Service->Ip4ChildFactory, &gEfiIp4Config2ProtocolGuid,
                                                    &Service->ConfigState.Ip4ConfigService, nullptr);
    if (EFI_ERROR(Status)) break;

    Status = ReplayIp4StoredConfig(Service);
    if (EFI_ERROR(Status)) {
      // Both published structures lie inside the service record. Each failure after the install
      // must withdraw them before the record is cleaned and freed.
      gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                               &Service->Ip4ChildFactory, &gEfiIp4Config2ProtocolGuid,
                                               &Service->ConfigState.Ip4ConfigService, nullptr);
      break;
    }

    Status = InstallIp4Form(&Service->ConfigState);
    if (EFI_ERROR(Status)) {
      gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                               &Service->Ip4ChildFactory, &gEfiIp4Config2ProtocolGuid,
                                               &Service->ConfigState.Ip4ConfigService, nullptr);
      break;
    }

    Status = StartLinkReceive(Service->DefaultInterface, Service);
    // A receive that is already posted is as good as a new one, so it does not fail the start.
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
    // Periods are in units of 100 ns: 10,000,000 is one second here, and 5,000,000 for the media
    // timer is half a second. Armed last, so no tick sees a half-built service.
    if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->SecondTimer, TimerPeriodic, 10000000);
    if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->MediaTimer, TimerPeriodic, 5000000);
    if (EFI_ERROR(Status)) {
      gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                               &Service->Ip4ChildFactory, &gEfiIp4Config2ProtocolGuid,
                                               &Service->ConfigState.Ip4ConfigService, nullptr);
      break;
    }
    SeedIdentification();
    return EFI_SUCCESS;
  } while (FALSE);

  CleanIp4Service(Service);
  FreeServiceRecord(Service);
  return Status;
}

// Controller may be the network controller itself or a child handle this driver opened there, so
// the real controller is looked up first, through managed network, then ARP, then DHCPv4.
EFI_STATUS Ip4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN ChildCount,
                          EFI_HANDLE *ChildHandles) {
  EFI_HANDLE Nic = FindNicHandle(Controller, &gEfiManagedNetworkProtocolGuid);
  if (Nic == nullptr) Nic = FindNicHandle(Controller, &gEfiArpProtocolGuid);
  BOOLEAN DhcpChild = FALSE;
  if (Nic == nullptr) {
    Nic = FindNicHandle(Controller, &gEfiDhcp4ProtocolGuid);
    DhcpChild = Nic != nullptr;
  }
  // None of the three protocols leads back to a controller, so there is nothing of ours to stop.
  if (Nic == nullptr) return EFI_SUCCESS;
  VOID *Sb = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Sb, This->DriverBindingHandle, Nic,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  IP4_NIC_SERVICE *Service = ServiceOfFactory(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Sb));
  // The DHCPv4 driver is leaving: our child of it goes.
  if (DhcpChild) return StopDhcpChild(&Service->ConfigState);

  if (ChildCount > 0) {
    // The form's handle is a child too: it goes with the others.
    for (UINTN Index = 0; Index < ChildCount; ++Index) {
      if (ChildHandles[Index] == Service->ConfigState.FormInfo.ChildHandle) RemoveIp4Form(&Service->ConfigState);
    }
    EFI_STATUS First = EFI_SUCCESS;
    UINTN Before;
    // Each pass destroys at most one listed child, and a pass that leaves ChildCount unchanged
    // ends the loop. With three children and two listed, the count goes 3, 2, 1 and a third pass
    // finds none. A failed destroy that leaves the count alone also ends it.
    do {
      Before = Service->ChildCount;
      LIST_LINK *Link = ListFirst(&Service->Children);
      while (!ListIsHead(&Service->Children, Link)) {
        IP4_CHILD_INSTANCE *Instance = InstanceOfLink(Link);
        Link = ListNext(Link);
        BOOLEAN Listed = FALSE;
        for (UINTN Index = 0; Index < ChildCount; ++Index) {
          if (ChildHandles[Index] == Instance->Handle) Listed = TRUE;
        }
        if (!Listed) continue;
        EFI_STATUS Status = DestroyIp4Child(&Service->Ip4ChildFactory, Instance->Handle);
        // Keeps the first error, so a later success or a different failure does not hide it.
        if (EFI_ERROR(Status) && First == EFI_SUCCESS) First = Status;
        // The walk starts over: destroying may have changed the list.
        break;
      }
    } while (Service->ChildCount != Before);
    return First;
  }

  IP4_LINK_INTERFACE *Default = Service->DefaultInterface;
  if (Default != nullptr && Default->ArpChild != nullptr && Controller == Default->ArpChild) {
    // The ARP driver is leaving: let go of its child and keep the service with a fresh, unaddressed
    // default interface.
    DetachInterfaceArp(Default);
    RebuildDefaultInterface(Service);
    Service->State = Ip4ServiceUnstarted;
    return EFI_SUCCESS;
  }

  // The service outlives this call while instances remain. They have to be destroyed through the
  // child branch above first.
  if (!ListIsEmpty(&Service->Children)) return EFI_SUCCESS;
  // CleanIp4Service marks the service as destroying at once, so the old state is saved and put
  // back if the teardown fails.
  UINTN SavedState = Service->State;
  EFI_STATUS Status = CleanIp4Service(Service);
  if (EFI_ERROR(Status)) {
    Service->State = SavedState;
    return Status;
  }
  // Uses Nic, not Controller: the protocols were installed on the network controller, while
  // Controller may be the managed-network child.
  gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Service->Ip4ChildFactory,
                                           &gEfiIp4Config2ProtocolGuid, &Service->ConfigState.Ip4ConfigService,
                                           nullptr);
  // The table holds only text for name queries, so dropping it is harmless to other controllers:
  // the next successful query builds it again.
  NameTableFree(gControllerNameTable);
  gControllerNameTable = nullptr;
  // Must come last, since the protocol structures just uninstalled are part of this record.
  FreeServiceRecord(Service);
  return EFI_SUCCESS;
}
