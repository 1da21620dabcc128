// EFI_IP4_CONFIG2_PROTOCOL of each NIC: the interface information, the policy, the manual address,
// gateways and DNS servers, applied to the default interface and route table, with registered events and
// the stored per-NIC record.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../common/Ip4Address.h"
#include "../common/NicHelpers.h"

namespace {

// Every configuration state of the image, by interface index.
LIST_LINK gConfigStates;

IP4_CONFIG_STATE *StateOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_CONFIG_STATE, Link); }
// The state is embedded in its NIC service as ConfigState, so the owner is found by stepping back
// from the member. This holds only for a state inside a service; the scratch state of
// ReplayIp4StoredConfig stands alone and must not be passed here.
IP4_NIC_SERVICE *ServiceOfState(IP4_CONFIG_STATE *State) { return BASE_CR(State, IP4_NIC_SERVICE, ConfigState); }

// The map key is the watcher's event itself. Returning EFI_SUCCESS keeps the walk going, as an
// error would stop it before the remaining watchers were signalled.
EFI_STATUS SignalOne(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

VOID SignalItemEvent(IP4_CONFIG_ITEM *Item) {
  TokenMapForEach(&Item->NotifyEvents, SignalOne, nullptr);
  RunDeferredCalls();
}

// Declared early because OnDhcpBound stores leased servers through it. That path goes around
// WriteDnsServerItem, which refuses writes while the policy is DHCP.
EFI_STATUS StoreDnsServers(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data);

// A fixed-size item has its Data pointing at a field of the state itself, a variable-size one at
// pool memory or null. Code that frees or replaces Data has to ask this first.
BOOLEAN ItemIsFixed(const IP4_CONFIG_ITEM *Item) { return (Item->Attribute & IP4_CONFIG_ITEM_FIXED_SIZE) != 0; }

// Empties a variable-size item and tells its watchers.
VOID ClearItem(IP4_CONFIG_ITEM *Item) {
  if (!ItemIsFixed(Item)) PoolRelease(Item->Data);
  if (!ItemIsFixed(Item)) {
    Item->Data = nullptr;
    Item->DataSize = 0;
  }
  // With this status GetIp4ConfigItem reports the item as absent, and Storable leaves it out of
  // the next saved record.
  Item->Status = EFI_NOT_FOUND;
  SignalItemEvent(Item);
}

// Getter for the interface information. Name and hardware fields come from the stored copy, while
// address, mask and routes are read from the live interface and route table at each call. A short
// buffer gets the needed size and EFI_BUFFER_TOO_SMALL before anything is written.
EFI_STATUS ReadInterfaceInfoItem(IP4_CONFIG_STATE *State, UINTN *DataSize, VOID *Data) {
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  ROUTE_TABLE *Table = Service->DefaultRouteTable;
  UINT32 Routes = Table == nullptr ? 0 : Table->TotalNum;
  // One caller buffer holds the structure and, right behind it, the routes. A route is three IPv4
  // addresses of 4 bytes, so three routes add 36 bytes.
  UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + Routes * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Needed;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  MemoryCopy(Info, &State->InterfaceInfo, sizeof(*Info));
  IP4_LINK_INTERFACE *Interface = Service->DefaultInterface;
  Ip4ToNetwork(Interface != nullptr ? Interface->Address : 0, &Info->StationAddress);
  Ip4ToNetwork(Interface != nullptr ? Interface->SubnetMask : 0, &Info->SubnetMask);
  Info->RouteTableSize = Routes;
  Info->RouteTable = Routes == 0 ? nullptr : reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
  UINT32 Written = 0;
  // Walks from the longest prefix to the shortest, so a default route comes out last. Prefix is
  // signed so that the loop can end below zero. Written is not compared with Routes, so TotalNum
  // has to equal the number of entries in the lists.
  for (INTN Prefix = ROUTE_PREFIX_LISTS - 1; Prefix >= 0 && Table != nullptr; --Prefix) {
    LIST_LINK *Head = &Table->RouteLists[Prefix];
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      ROUTE_ENTRY *Route = BASE_CR(Link, ROUTE_ENTRY, Link);
      EFI_IP4_ROUTE_TABLE *Out = &Info->RouteTable[Written++];
      Ip4ToNetwork(Route->Dest & Route->Netmask, &Out->SubnetAddress);
      Ip4ToNetwork(Route->Netmask, &Out->SubnetMask);
      Ip4ToNetwork(Route->NextHop, &Out->GatewayAddress);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Takes down whatever part of the DHCP client exists, so it serves a finished lease, a half-built
// start, a policy change and the final cleanup alike. With no child and no event it just succeeds.
EFI_STATUS StopDhcpChild(IP4_CONFIG_STATE *State) {
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  if (State->DhcpChild != nullptr) {
    auto *Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(State->Dhcp4);
    if (Dhcp4 != nullptr) {
      Dhcp4->Stop(Dhcp4);
      // Configuring with null resets the client instance, which has to happen while the protocol
      // is still open.
      Dhcp4->Configure(Dhcp4, nullptr);
      EFI_STATUS Status =
          gBS->CloseProtocol(State->DhcpChild, &gEfiDhcp4ProtocolGuid, Service->Image, Service->Controller);
      // The child and its protocol stay recorded in this case, so a later call can try again.
      if (EFI_ERROR(Status)) return Status;
      State->Dhcp4 = nullptr;
    }
    DestroyBindingChild(Service->Controller, Service->Image, &gEfiDhcp4ServiceBindingProtocolGuid, State->DhcpChild);
    State->DhcpChild = nullptr;
  }
  // Closed after the child is gone, so that the client has no chance to signal an event that no
  // longer exists.
  if (State->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(State->DhcpDoneEvent);
    State->DhcpDoneEvent = nullptr;
  }
  return EFI_SUCCESS;
}

// The lease is applied once: address and mask to the default interface, the router as its default
// route, the first usable DNS option to the DNS item. Then the client goes, whatever happened.
VOID OnDhcpBound(EFI_EVENT Event, VOID *Context) {
  auto *State = static_cast<IP4_CONFIG_STATE *>(Context);
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  auto *Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(State->Dhcp4);
  // StopDhcpChild sets Dhcp4 to null, so a notification that arrives after the client was taken
  // down ends here.
  if (Dhcp4 == nullptr) return;
  EFI_DHCP4_MODE_DATA Mode;
  if (!EFI_ERROR(Dhcp4->GetModeData(Dhcp4, &Mode)) && Mode.State == Dhcp4Bound) {
    UINT32 Address = Ip4FromNetwork(&Mode.ClientAddress);
    UINT32 Mask = Ip4FromNetwork(&Mode.SubnetMask);
    if (Ip4StationAddressValid(Address, Mask) && !EFI_ERROR(ApplyDefaultAddress(Service, Address, Mask))) {
      UINT32 Router = Ip4FromNetwork(&Mode.RouterAddress);
      // Destination 0 with mask 0 matches every address, which makes this the default route. A
      // lease without a router simply adds none.
      if (Router != 0) AddRoute(Service->DefaultRouteTable, 0, 0, Router);
      UINT32 Count = 0;
      // The first Parse gets no list and only counts the options. EFI_BUFFER_TOO_SMALL is
      // therefore the good answer, and Count then sizes the pointer array for the second call.
      if (Mode.ReplyPacket != nullptr &&
          Dhcp4->Parse(Dhcp4, Mode.ReplyPacket, &Count, nullptr) == EFI_BUFFER_TOO_SMALL && Count > 0) {
        auto *List = static_cast<EFI_DHCP4_PACKET_OPTION **>(PoolAlloc(Count * sizeof(EFI_DHCP4_PACKET_OPTION *)));
        if (List != nullptr && !EFI_ERROR(Dhcp4->Parse(Dhcp4, Mode.ReplyPacket, &Count, List))) {
          for (UINT32 Index = 0; Index < Count; ++Index) {
            // Option 6 lists DNS servers at 4 bytes each: length 8 gives two servers, while 0 or 6
            // is passed over and the search goes on.
            if (List[Index]->OpCode != 6 || List[Index]->Length == 0 || List[Index]->Length % 4 != 0) continue;
            StoreDnsServers(State, List[Index]->Length, List[Index]->Data);
            break;
          }
          // WritePolicyItem reads this flag: with it set, writing the DHCP policy again over
          // itself counts as no change instead of a new attempt.
          State->DhcpSucceeded = TRUE;
        }
        PoolRelease(List);
      }
    }
  }
  StopDhcpChild(State);
  RunDeferredCalls();
}

VOID OnDhcpServiceAppeared(EFI_EVENT Event, VOID *Context) {
  auto *State = static_cast<IP4_CONFIG_STATE *>(Context);
  // The policy may have changed, or a child may have been made, since the watch was registered, so
  // both are looked at again.
  if (State->DhcpChild == nullptr && State->Policy == Ip4Config2PolicyDhcp) StartDhcpConfig(State);
}

// Creates a DHCP client child for the NIC, configures it and starts it without waiting;
// OnDhcpBound finishes the work when the event fires. A service past the unstarted state, or one
// that already has a child, is left alone and reported as success.
EFI_STATUS StartDhcpConfig(IP4_CONFIG_STATE *State) {
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  if (Service->State > Ip4ServiceUnstarted || State->DhcpChild != nullptr) return EFI_SUCCESS;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      CreateBindingChild(Service->Controller, Service->Image, &gEfiDhcp4ServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    // No DHCPv4 service yet: start when one appears.
    if (Status == EFI_UNSUPPORTED && State->DhcpServiceWatch == nullptr) {
      // One watch per state is enough. It stays registered through repeated attempts and is closed
      // once a child could be created.
      State->DhcpServiceWatch = NotifyOnProtocolInstall(&gEfiDhcp4ServiceBindingProtocolGuid, OnDhcpServiceAppeared,
                                                        State, &State->DhcpRegistration);
    }
    return Status;
  }
  if (State->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(State->DhcpServiceWatch);
    State->DhcpServiceWatch = nullptr;
  }
  State->DhcpChild = Child;
  VOID *Opened = nullptr;
  // Image and controller form the pair under which the protocol is held, and StopDhcpChild has to
  // close it with the same two handles.
  Status = gBS->OpenProtocol(Child, &gEfiDhcp4ProtocolGuid, &Opened, Service->Image, Service->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DestroyBindingChild(Service->Controller, Service->Image, &gEfiDhcp4ServiceBindingProtocolGuid, Child);
    State->DhcpChild = nullptr;
    return Status;
  }
  State->Dhcp4 = Opened;
  auto *Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(Opened);
  EFI_DHCP4_MODE_DATA Mode;
  if (!EFI_ERROR(Dhcp4->GetModeData(Dhcp4, &Mode)) && Mode.State == Dhcp4Bound) {
    // The client already holds a lease, so no event is awaited and it is applied at once. The call
    // also removes the child just created.
    OnDhcpBound(nullptr, State);
    return EFI_SUCCESS;
  }
  // Ask for the mask, the routers and the DNS servers; the client's own defaults for tries and waits.
  UINT8 Request[5] = {55, 3, 1, 3, 6};
  // The bytes are laid out as one DHCP option: code 55, length 3, then the three requested option
  // codes 1, 3 and 6.
  EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Request)};
  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.OptionCount = 1;
  Config.OptionList = Options;
  Status = Dhcp4->Configure(Dhcp4, &Config);
  if (!EFI_ERROR(Status)) {
    // The event has to exist before Start, because passing one is what makes Start return at once
    // instead of waiting for the lease.
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDhcpBound, State, &State->DhcpDoneEvent);
  }
  if (!EFI_ERROR(Status)) Status = Dhcp4->Start(Dhcp4, State->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    // Covers a failure of Configure, CreateEvent or Start alike, since an event that was not
    // created is skipped there.
    StopDhcpChild(State);
    return Status;
  }
  Service->State = Ip4ServiceStarted;
  RunDeferredCalls();
  return EFI_SUCCESS;
}

namespace {

// Setter for the policy. A real change empties the manual address, gateways and DNS servers, so
// nothing set under one policy carries over to the other, and then starts or stops the DHCP
// client.
EFI_STATUS WritePolicyItem(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
  EFI_IP4_CONFIG2_POLICY NewPolicy;
  MemoryCopy(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  // Writing the same policy is no change, except under DHCP while no lease has succeeded: then the
  // write goes on and works as a retry. SetIp4ConfigItem turns EFI_ABORTED into success without
  // saving.
  if (NewPolicy == State->Policy && (NewPolicy != Ip4Config2PolicyDhcp || State->DhcpSucceeded)) return EFI_ABORTED;
  // Rebuilt first: when that cannot allocate, the old interface and every item stay as they were.
  if (EFI_ERROR(RebuildDefaultInterface(Service))) return EFI_OUT_OF_RESOURCES;
  if (NewPolicy != State->Policy) {
    ClearItem(&State->Items[Ip4Config2DataTypeManualAddress]);
    ClearItem(&State->Items[Ip4Config2DataTypeGateway]);
    ClearItem(&State->Items[Ip4Config2DataTypeDnsServer]);
    if (NewPolicy == Ip4Config2PolicyDhcp) {
      // Leased servers must not end up in the stored record, and Storable skips volatile items.
      // Going back to the static policy lifts the mark again.
      State->Items[Ip4Config2DataTypeDnsServer].Attribute |= IP4_CONFIG_ITEM_VOLATILE;
    } else {
      StopDhcpChild(State);
      State->Items[Ip4Config2DataTypeDnsServer].Attribute &= ~IP4_CONFIG_ITEM_VOLATILE;
    }
  }
  // StartDhcpConfig does nothing for a service past the unstarted state, so this reset has to come
  // before the call below.
  if (Service->State == Ip4ServiceStarted || Service->State == Ip4ServiceConfigured) {
    Service->State = Ip4ServiceUnstarted;
  }
  // Policy is what the code tests, PolicyData is what the item hands to GetData and to the stored
  // record, so the two change together. Both are set before the client starts, because
  // OnDhcpServiceAppeared checks Policy.
  State->Policy = NewPolicy;
  State->PolicyData = NewPolicy;
  // The result is not passed on: the policy is accepted even if no DHCP service exists yet, and
  // the watch starts the client later.
  if (NewPolicy == Ip4Config2PolicyDhcp) StartDhcpConfig(State);
  return EFI_SUCCESS;
}

// Setter for the manual address, allowed only under the static policy. Empty data removes the
// address by rebuilding the default interface. Otherwise the first entry is checked and applied,
// while the whole list is kept in the item.
EFI_STATUS WriteManualAddressItem(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data) {
  if (DataSize != 0 && DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (State->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  IP4_CONFIG_ITEM *Item = &State->Items[Ip4Config2DataTypeManualAddress];
  if (Data == nullptr || DataSize == 0) {
    // Rebuilt first: when that cannot allocate, the address stays on the old interface and in the item.
    if (EFI_ERROR(RebuildDefaultInterface(Service))) return EFI_OUT_OF_RESOURCES;
    PoolRelease(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
    Item->Status = EFI_NOT_FOUND;
    if (Service->State != Ip4ServiceDestroying) Service->State = Ip4ServiceUnstarted;
    return EFI_SUCCESS;
  }
  // At 8 bytes an entry, 16 bytes carry two addresses, of which only this first one reaches the
  // interface.
  EFI_IP4_CONFIG2_MANUAL_ADDRESS First;
  MemoryCopy(&First, Data, sizeof(First));
  UINT32 Address = Ip4FromNetwork(&First.Address);
  UINT32 Mask = Ip4FromNetwork(&First.SubnetMask);
  if (!Ip4StationAddressValid(Address, Mask)) return EFI_INVALID_PARAMETER;
  VOID *Copy = PoolAllocCopy(DataSize, Data);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  VOID *Old = Item->Data;
  Item->Data = Copy;
  Item->DataSize = DataSize;
  // While this status stands, SetIp4ConfigItem answers further writes with EFI_ACCESS_DENIED, and
  // the item can be neither read nor stored.
  Item->Status = EFI_NOT_READY;
  // Tells ApplyDefaultAddress to build a new default interface before setting a different address.
  // It clears the flag once the address is in place.
  Service->Reconfig = TRUE;
  EFI_STATUS Status = ApplyDefaultAddress(Service, Address, Mask);
  Item->Status = Status;
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
    PoolRelease(Copy);
    Item->Data = Old;
    Item->Status = Old != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (Old == nullptr) Item->DataSize = 0;
    return Status;
  }
  PoolRelease(Old);
  return Status;
}

// Setter for the gateway list, allowed only under the static policy. Each gateway becomes a
// default route of the default route table. Empty data deletes the routes of the old list and
// empties the item.
EFI_STATUS WriteGatewayItem(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data) {
  if (DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (State->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  IP4_NIC_SERVICE *Service = ServiceOfState(State);
  IP4_CONFIG_ITEM *Item = &State->Items[Ip4Config2DataTypeGateway];
  auto *Old = static_cast<EFI_IPv4_ADDRESS *>(Item->Data);
  UINTN OldCount = Old != nullptr ? Item->DataSize / sizeof(EFI_IPv4_ADDRESS) : 0;
  if (Data == nullptr || DataSize == 0) {
    for (UINTN Index = 0; Index < OldCount; ++Index) {
      DeleteRoute(Service->DefaultRouteTable, 0, 0, Ip4FromNetwork(&Old[Index]));
    }
    PoolRelease(Old);
    Item->Data = nullptr;
    Item->DataSize = 0;
    Item->Status = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  auto *New = static_cast<EFI_IPv4_ADDRESS *>(Data);
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  IP4_LINK_INTERFACE *Interface = Service->DefaultInterface;
  UINT32 Mask = Interface != nullptr ? Interface->SubnetMask : 0;
  UINT32 Station = Interface != nullptr && Interface->Configured ? Interface->Address : 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT32 Gateway = Ip4FromNetwork(&New[Index]);
    if (Mask != 0 && !Ip4IsUnicastOnSubnet(Gateway, Mask)) return EFI_INVALID_PARAMETER;
    // A router off our subnet could never be reached.
    if (Station != 0 && Mask != 0 && ((Gateway ^ Station) & Mask) != 0) return EFI_INVALID_PARAMETER;
    if (Station != 0 && Gateway == Station) return EFI_INVALID_PARAMETER;
    // Comparing with the earlier entries finds duplicates: in a list A, B, A the third entry fails
    // against the first.
    for (UINTN Other = 0; Other < Index; ++Other) {
      if (MemoryCompare(&New[Other], &New[Index], sizeof(EFI_IPv4_ADDRESS)) == 0) return EFI_INVALID_PARAMETER;
    }
  }
  // Copied before any route is touched, so running out of memory also leaves routes and item as
  // they were.
  VOID *Copy = PoolAllocCopy(DataSize, Data);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // The old routes go only once the new list is known to be good, so a refused list changes nothing.
  for (UINTN Index = 0; Index < OldCount; ++Index) {
    DeleteRoute(Service->DefaultRouteTable, 0, 0, Ip4FromNetwork(&Old[Index]));
  }
  for (UINTN Index = 0; Index < Count; ++Index) AddRoute(Service->DefaultRouteTable, 0, 0, Ip4FromNetwork(&New[Index]));
  PoolRelease(Old);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS StoreDnsServers(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data) {
  IP4_CONFIG_ITEM *Item = &State->Items[Ip4Config2DataTypeDnsServer];
  auto *New = static_cast<EFI_IPv4_ADDRESS *>(Data);
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  BOOLEAN Missing = FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT32 Server = Ip4FromNetwork(&New[Index]);
    if (Server == 0 || Server == IP4_ALL_BROADCAST) return EFI_INVALID_PARAMETER;
    BOOLEAN Found = FALSE;
    auto *Current = static_cast<EFI_IPv4_ADDRESS *>(Item->Data);
    for (UINTN Other = 0; Current != nullptr && Other < Item->DataSize / sizeof(EFI_IPv4_ADDRESS); ++Other) {
      if (MemoryCompare(&Current[Other], &New[Index], sizeof(EFI_IPv4_ADDRESS)) == 0) Found = TRUE;
    }
    if (!Found) Missing = TRUE;
  }
  // Every new server is already held and the size is the same, so there is nothing to store. The
  // setter path reports this as success and still signals the watchers.
  if (!Missing && DataSize == Item->DataSize && Item->Status == EFI_SUCCESS) return EFI_ABORTED;
  // The old list is released only after the copy exists, so a failed allocation leaves the item
  // unchanged.
  VOID *Copy = PoolAllocCopy(DataSize, Data);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolRelease(Item->Data);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS WriteDnsServerItem(IP4_CONFIG_STATE *State, UINTN DataSize, VOID *Data) {
  if (State->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  IP4_CONFIG_ITEM *Item = &State->Items[Ip4Config2DataTypeDnsServer];
  // Servers written by hand belong in the stored record, so the mark that DHCP puts on this item
  // is taken off.
  Item->Attribute &= ~IP4_CONFIG_ITEM_VOLATILE;
  if (Data == nullptr || DataSize == 0) {
    PoolRelease(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
    Item->Status = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  if (DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  return StoreDnsServers(State, DataSize, Data);
}

// ---- Protocol members ------------------------------------------------------------------------------------

EFI_STATUS SetIp4ConfigItem(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN DataSize,
                            VOID *Data) {
  // Data and size must agree: either both are given, or both are empty, which the address, gateway
  // and DNS setters take as a request to clear the item.
  if (This == nullptr || (Data != nullptr && DataSize == 0) || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  IP4_CONFIG_STATE *State = ConfigStateOf(This);
  // Holds back notifications at callback level, OnDhcpBound among them, so that they cannot change
  // the item between the checks and the setter.
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_CONFIG_ITEM *Item = &State->Items[Type];
  EFI_STATUS Status;
  if (Item->Status == EFI_NOT_READY) {
    Status = EFI_ACCESS_DENIED;
  } else if (Item->Setter == nullptr) {
    Status = EFI_WRITE_PROTECTED;
  } else {
    Status = Item->Setter(State, DataSize, Data);
    // Compared with EFI_SUCCESS itself because the two good outcomes differ: a change is signalled
    // and saved, while EFI_ABORTED means no change and is signalled without rewriting the
    // variable. The result of the save does not alter what the caller gets.
    if (Status == EFI_SUCCESS) {
      SignalItemEvent(Item);
      SaveIp4StoredConfig(ServiceOfState(State)->MacString, State);
    } else if (Status == EFI_ABORTED) {
      SignalItemEvent(Item);
      Status = EFI_SUCCESS;
    }
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

EFI_STATUS GetIp4ConfigItem(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *DataSize,
                            VOID *Data) {
  // A null buffer is accepted with a size of 0, which is how a caller asks for the needed size.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  IP4_CONFIG_STATE *State = ConfigStateOf(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_CONFIG_ITEM *Item = &State->Items[Type];
  EFI_STATUS Status;
  // An item without usable data answers with its own status: EFI_NOT_FOUND when empty,
  // EFI_NOT_READY while an address is pending.
  if (EFI_ERROR(Item->Status)) {
    Status = Item->Status;
  } else if (Item->Getter != nullptr) {
    Status = Item->Getter(State, DataSize, Data);
  } else if (*DataSize < Item->DataSize) {
    *DataSize = Item->DataSize;
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    *DataSize = Item->DataSize;
    MemoryCopy(Data, Item->Data, Item->DataSize);
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

EFI_STATUS WatchIp4ConfigItem(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  IP4_CONFIG_STATE *State = ConfigStateOf(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  TOKEN_MAP *Map = &State->Items[Type].NotifyEvents;
  EFI_STATUS Status;
  // An event may watch an item only once, so one Unwatch is enough to remove it. The same event
  // may still watch several items, as each has its own map.
  if (TokenMapFindKey(Map, Event) != nullptr) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Status = TokenMapInsertTail(Map, Event, nullptr);
    if (EFI_ERROR(Status)) Status = EFI_OUT_OF_RESOURCES;
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

EFI_STATUS UnwatchIp4ConfigItem(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  IP4_CONFIG_STATE *State = ConfigStateOf(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  TOKEN_MAP *Map = &State->Items[Type].NotifyEvents;
  TOKEN_MAP_ITEM *Found = TokenMapFindKey(Map, Event);
  // Only the map entry goes; the event itself is not closed here and stays with whoever registered
  // it.
  if (Found != nullptr) TokenMapRemoveItem(Map, Found);
  gBS->RestoreTPL(Saved);
  return Found != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Stored record ---------------------------------------------------------------------------------------

BOOLEAN Storable(const IP4_CONFIG_ITEM *Item) {
  // Empty and pending items both carry an error status, so this one test keeps them out of the
  // record along with the volatile ones.
  return (Item->Attribute & IP4_CONFIG_ITEM_VOLATILE) == 0 && !EFI_ERROR(Item->Status);
}

}  // namespace

// Writes the storable items as one variable named by Name: a header, a table of entries growing
// forward, and the data packed backward from the end. The first pass computes the size, the second
// fills the record, so both must choose items by the same test.
EFI_STATUS SaveIp4StoredConfig(const CHAR16 *Name, IP4_CONFIG_STATE *State) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = sizeof(IP4_STORED_CONFIG);
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    if (Storable(&State->Items[Type])) Size += sizeof(IP4_STORED_ITEM) + State->Items[Type].DataSize;
  }
  // Entry offsets are 16 bits wide, and CheckIp4StoredConfig refuses anything larger when the
  // record is read back.
  if (Size > 0xFFFF) return EFI_BAD_BUFFER_SIZE;
  auto *Record = static_cast<IP4_STORED_CONFIG *>(PoolAllocZeroed(Size));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  auto *Bytes = reinterpret_cast<UINT8 *>(Record);
  UINTN DataEnd = Size;
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    IP4_CONFIG_ITEM *Item = &State->Items[Type];
    if (!Storable(Item)) continue;
    // Data is placed from the end down. With a 4-byte policy and two gateways of 8 bytes, the
    // policy starts at Size - 4 and the gateways at Size - 12, just behind the table.
    DataEnd -= Item->DataSize;
    if (Item->DataSize > 0) MemoryCopy(Bytes + DataEnd, Item->Data, Item->DataSize);
    IP4_STORED_ITEM *Entry = &Record->Items[Record->ItemCount++];
    Entry->Offset = (UINT16)DataEnd;
    Entry->Reserved = 0;
    Entry->DataSize = (UINT32)Item->DataSize;
    Entry->DataType = (UINT32)Type;
  }
  // Computed last, while the zeroed checksum field adds nothing. If the rest sums to 0x1234, the
  // field becomes 0xEDCB and the complete record sums to 0xFFFF, which is what the reader tests.
  Record->Checksum = (UINT16)~OnesComplementSum(Bytes, (UINT32)Size);
  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Record);
  PoolRelease(Record);
  return Status;
}

// Checks a stored record completely before LoadIp4StoredConfig uses any of it: size, checksum,
// table, then each entry. The loader relies on this for its array index and its copies and does
// not repeat the checks.
EFI_STATUS CheckIp4StoredConfig(const VOID *Bytes, UINTN Size) {
  if (Bytes == nullptr || Size < sizeof(IP4_STORED_CONFIG) || Size > 0xFFFF) return EFI_VOLUME_CORRUPTED;
  auto *Record = static_cast<const IP4_STORED_CONFIG *>(Bytes);
  if (OnesComplementSum(static_cast<const UINT8 *>(Bytes), (UINT32)Size) != 0xFFFF) return EFI_VOLUME_CORRUPTED;
  UINTN TableEnd = sizeof(IP4_STORED_CONFIG) + (UINTN)Record->ItemCount * sizeof(IP4_STORED_ITEM);
  // Has to come before the loop, which reads as many entries as the record itself claims to have.
  if (TableEnd > Size) return EFI_VOLUME_CORRUPTED;
  UINT32 Seen = 0;
  for (UINTN Index = 0; Index < Record->ItemCount; ++Index) {
    IP4_STORED_ITEM Entry;
    MemoryCopy(&Entry, &Record->Items[Index], sizeof(Entry));
    // The interface information is never stored; anything else outside 1..4 is not ours.
    if (Entry.DataType == Ip4Config2DataTypeInterfaceInfo || Entry.DataType >= IP4_CONFIG_ITEM_COUNT) {
      return EFI_VOLUME_CORRUPTED;
    }
    // One bit per data type catches a type that appears twice. The range check above keeps the
    // shift small.
    if ((Seen & (1U << Entry.DataType)) != 0) return EFI_VOLUME_CORRUPTED;
    Seen |= 1U << Entry.DataType;
    // Data must lie behind the table and end inside the record. DataSize is compared first so that
    // the subtraction cannot wrap: with Size 100 and DataSize 60, offset 50 exceeds 40 and is
    // refused.
    if (Entry.Offset < TableEnd || Entry.DataSize > Size || Entry.Offset > Size - Entry.DataSize) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Entry.DataType == Ip4Config2DataTypePolicy && Entry.DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  return EFI_SUCCESS;
}

// Fills the items of State from the stored variable, without running the setters or signalling
// watchers. Only Data, DataSize and Status change, so nothing is applied to the interface here.
EFI_STATUS LoadIp4StoredConfig(const CHAR16 *Name, IP4_CONFIG_STATE *State) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  // Asking with size 0 makes EFI_BUFFER_TOO_SMALL the sign that the variable exists. Other
  // answers, EFI_NOT_FOUND among them, go back to the caller.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  auto *Buffer = static_cast<UINT8 *>(PoolAlloc(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Buffer);
  // A record that does not check out is dropped whole: the defaults are used and written back.
  if (EFI_ERROR(Status) || EFI_ERROR(CheckIp4StoredConfig(Buffer, Size))) {
    PoolRelease(Buffer);
    // Setting a variable with size 0 and no attributes deletes it. The EFI_NOT_FOUND that follows
    // makes InitIp4ConfigState save the defaults.
    gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, 0, 0, nullptr);
    return EFI_NOT_FOUND;
  }
  auto *Record = reinterpret_cast<IP4_STORED_CONFIG *>(Buffer);
  for (UINTN Index = 0; Index < Record->ItemCount; ++Index) {
    IP4_STORED_ITEM Entry;
    MemoryCopy(&Entry, &Record->Items[Index], sizeof(Entry));
    IP4_CONFIG_ITEM *Item = &State->Items[Entry.DataType];
    if (ItemIsFixed(Item)) {
      // A fixed item is copied into its own field, so the sizes must match exactly; otherwise the
      // entry is skipped and the default stays.
      if (Entry.DataSize != Item->DataSize) continue;
      MemoryCopy(Item->Data, Buffer + Entry.Offset, Entry.DataSize);
    } else {
      VOID *Copy = Entry.DataSize == 0 ? nullptr : PoolAllocCopy(Entry.DataSize, Buffer + Entry.Offset);
      // An item that cannot be copied for lack of memory keeps its old value, and the remaining
      // entries are still loaded.
      if (Copy == nullptr && Entry.DataSize != 0) continue;
      PoolRelease(Item->Data);
      Item->Data = Copy;
      Item->DataSize = Entry.DataSize;
    }
    Item->Status = EFI_SUCCESS;
  }
  PoolRelease(Buffer);
  return EFI_SUCCESS;
}

// Puts an address on the default interface and marks the service configured; both the manual
// setter and the DHCP lease end up here. The steps run in order: replace the interface if asked,
// set the address, open ARP for the instances, add the subnet route.
EFI_STATUS ApplyDefaultAddress(IP4_NIC_SERVICE *Service, UINT32 Address, UINT32 Mask) {
  IP4_LINK_INTERFACE *Interface = Service->DefaultInterface;
  // The same address and mask are already in place, so the interface and its routes are left
  // alone.
  if (Interface->Configured && Interface->Address == Address && Interface->SubnetMask == Mask) {
    Service->State = Ip4ServiceConfigured;
    return EFI_SUCCESS;
  }
  if (Service->Reconfig) {
    EFI_STATUS Status = RebuildDefaultInterface(Service);
    if (EFI_ERROR(Status)) return Status;
    // The rebuild replaces the default interface, so the pointer taken at the top must not be used
    // any longer.
    Interface = Service->DefaultInterface;
  }
  if (Service->State == Ip4ServiceConfigured) Service->State = Ip4ServiceUnstarted;
  EFI_STATUS Status = SetInterfaceAddress(Interface, Address, Mask);
  if (EFI_ERROR(Status)) return Status;
  if (Interface->ArpChild != nullptr) {
    // Each instance on the interface opens the ARP child under its own handle, which records it as
    // a user of that child.
    for (LIST_LINK *Link = ListFirst(&Interface->Instances); !ListIsHead(&Interface->Instances, Link);
         Link = ListNext(Link)) {
      IP4_CHILD_INSTANCE *Instance = BASE_CR(Link, IP4_CHILD_INSTANCE, AddressLink);
      VOID *Arp = nullptr;
      Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp, Service->Image, Instance->Handle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  Status = AddRoute(Service->DefaultRouteTable, Address & Mask, Mask, 0);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) return Status;
  Service->Reconfig = FALSE;
  Service->State = Ip4ServiceConfigured;
  return EFI_SUCCESS;
}

// Prepares the state embedded in a NIC service: gives it an interface index, fills in the protocol
// and item tables, then loads the stored record or writes the defaults. Loaded values are not yet
// applied; ReplayIp4StoredConfig does that.
EFI_STATUS InitIp4ConfigState(IP4_NIC_SERVICE *Service) {
  IP4_CONFIG_STATE *State = &Service->ConfigState;
  // The list head starts out zeroed, so a null Next means that no state has been set up yet.
  // Initialising it again later would lose the states already linked.
  if (gConfigStates.Next == nullptr) ListInit(&gConfigStates);
  State->Signature = IP4_CONFIG_STATE_SIGNATURE;
  // The lowest free index; the list is kept in index order, so the new state goes where the gap is.
  UINT16 Index = 0;
  LIST_LINK *Link = ListFirst(&gConfigStates);
  // Stops at the first state whose index does not match its position. With 0, 1 and 3 in use, it
  // ends with Index 2 and Link at state 3, and the new state goes in between.
  while (!ListIsHead(&gConfigStates, Link) && StateOfLink(Link)->IfIndex == Index) {
    ++Index;
    Link = ListNext(Link);
  }
  State->IfIndex = Index;
  // Insert before Link.
  State->Link.Next = Link;
  State->Link.Prev = Link->Prev;
  Link->Prev->Next = &State->Link;
  Link->Prev = &State->Link;

  FormatWideToBuffer(State->InterfaceInfo.Name, sizeof(State->InterfaceInfo.Name), u"eth%d", (UINT32)Index);
  State->InterfaceInfo.IfType = Service->SnpMode.IfType;
  State->InterfaceInfo.HwAddressSize = Service->SnpMode.HwAddressSize;
  State->InterfaceInfo.HwAddress = Service->SnpMode.CurrentAddress;
  State->Ip4ConfigService.SetData = SetIp4ConfigItem;
  State->Ip4ConfigService.GetData = GetIp4ConfigItem;
  State->Ip4ConfigService.RegisterDataNotify = WatchIp4ConfigItem;
  State->Ip4ConfigService.UnregisterDataNotify = UnwatchIp4ConfigItem;
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    TokenMapInit(&State->Items[Type].NotifyEvents);
    // Items start out empty. The two fixed items, whose data is always present, are set to
    // EFI_SUCCESS below.
    State->Items[Type].Status = EFI_NOT_FOUND;
  }
  IP4_CONFIG_ITEM *Items = State->Items;
  Items[Ip4Config2DataTypeInterfaceInfo].Getter = ReadInterfaceInfoItem;
  // Volatile because the information describes the running NIC and must not be saved;
  // CheckIp4StoredConfig refuses a record that contains it.
  Items[Ip4Config2DataTypeInterfaceInfo].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE | IP4_CONFIG_ITEM_VOLATILE;
  Items[Ip4Config2DataTypeInterfaceInfo].Data = &State->InterfaceInfo;
  Items[Ip4Config2DataTypeInterfaceInfo].DataSize = sizeof(State->InterfaceInfo);
  Items[Ip4Config2DataTypeInterfaceInfo].Status = EFI_SUCCESS;
  Items[Ip4Config2DataTypePolicy].Setter = WritePolicyItem;
  Items[Ip4Config2DataTypePolicy].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE;
  Items[Ip4Config2DataTypePolicy].Data = &State->PolicyData;
  Items[Ip4Config2DataTypePolicy].DataSize = sizeof(State->PolicyData);
  Items[Ip4Config2DataTypePolicy].Status = EFI_SUCCESS;
  Items[Ip4Config2DataTypeManualAddress].Setter = WriteManualAddressItem;
  Items[Ip4Config2DataTypeGateway].Setter = WriteGatewayItem;
  Items[Ip4Config2DataTypeDnsServer].Setter = WriteDnsServerItem;
  // The load below can change PolicyData but not Policy. A stored DHCP policy therefore still
  // differs from Policy when it is replayed, and WritePolicyItem carries out the full change.
  State->Policy = Ip4Config2PolicyStatic;
  State->PolicyData = Ip4Config2PolicyStatic;
  // Set before the store is touched, so CleanIp4ConfigState undoes the setup even when loading or
  // saving fails.
  State->Configured = TRUE;

  EFI_STATUS Status = LoadIp4StoredConfig(Service->MacString, State);
  if (Status == EFI_NOT_FOUND) Status = SaveIp4StoredConfig(Service->MacString, State);
  return Status;
}

// Applies the stored settings to the running NIC by writing them through SetData, as a client of
// the protocol would. The policy goes first, because the later setters depend on it, and the
// address precedes the gateways, which are checked against it.
EFI_STATUS ReplayIp4StoredConfig(IP4_NIC_SERVICE *Service) {
  IP4_CONFIG_STATE *State = &Service->ConfigState;
  // Loaded into a scratch record so the replay goes through the setters' checks.
  auto *Stored = static_cast<IP4_CONFIG_STATE *>(PoolAllocZeroed(sizeof(IP4_CONFIG_STATE)));
  if (Stored == nullptr) return EFI_OUT_OF_RESOURCES;
  // Just enough of the scratch state is set up for LoadIp4StoredConfig: the policy needs a place
  // to be copied to, while the variable-size items start with null data.
  Stored->Items[Ip4Config2DataTypePolicy].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE;
  Stored->Items[Ip4Config2DataTypePolicy].Data = &Stored->PolicyData;
  Stored->Items[Ip4Config2DataTypePolicy].DataSize = sizeof(Stored->PolicyData);
  Stored->Items[Ip4Config2DataTypeInterfaceInfo].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE;
  Stored->Items[Ip4Config2DataTypeInterfaceInfo].Data = &Stored->InterfaceInfo;
  Stored->Items[Ip4Config2DataTypeInterfaceInfo].DataSize = 0;  // never taken from the store
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) Stored->Items[Type].Status = EFI_NOT_FOUND;
  // Loaded once, before the first SetData, because a setter that succeeds saves the variable again
  // while the replay is still running.
  EFI_STATUS Status = LoadIp4StoredConfig(Service->MacString, Stored);
  if (EFI_ERROR(Status)) Status = EFI_SUCCESS;  // nothing stored: nothing to replay
  for (UINTN Type = Ip4Config2DataTypePolicy; Type <= Ip4Config2DataTypeDnsServer && !EFI_ERROR(Status); ++Type) {
    IP4_CONFIG_ITEM *Item = &Stored->Items[Type];
    // Items that were not stored, or stored empty, are passed over, so the replay does not clear
    // anything.
    if (Item->Status != EFI_SUCCESS || Item->DataSize == 0) continue;
    Status = State->Ip4ConfigService.SetData(&State->Ip4ConfigService, (EFI_IP4_CONFIG2_DATA_TYPE)Type, Item->DataSize,
                                             Item->Data);
    // Under DHCP the rest is learned, not replayed.
    if (Type == Ip4Config2DataTypePolicy && Stored->PolicyData == Ip4Config2PolicyDhcp) break;
  }
  // Starts at the manual address because the two items before it point into the scratch state
  // itself and are not separate pool memory.
  for (UINTN Type = Ip4Config2DataTypeManualAddress; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    PoolRelease(Stored->Items[Type].Data);
  }
  PoolRelease(Stored);
  return Status;
}

// Undoes InitIp4ConfigState and stops DHCP activity. Configured guards it, so calling it twice, or
// for a state that was never set up, does nothing.
VOID CleanIp4ConfigState(IP4_NIC_SERVICE *Service) {
  IP4_CONFIG_STATE *State = &Service->ConfigState;
  if (!State->Configured) return;
  StopDhcpChild(State);
  // The watch has this state as its context, so it must not outlive it.
  if (State->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(State->DhcpServiceWatch);
    State->DhcpServiceWatch = nullptr;
  }
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    IP4_CONFIG_ITEM *Item = &State->Items[Type];
    // Fixed items point at fields of the state and must not be given to the pool.
    if (!ItemIsFixed(Item)) PoolRelease(Item->Data);
    Item->Data = nullptr;
    TokenMapClean(&Item->NotifyEvents);
  }
  // Frees the interface index as well, since InitIp4ConfigState looks for gaps in this list.
  ListUnlink(&State->Link);
  State->Configured = FALSE;
}
