// Protocol instances: the service binding, the eight members of EFI_IP4_PROTOCOL, and the instance's
// transmit and receive tokens.
#include "Ip4Instance.h"

#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../common/Ip4Address.h"

namespace {

// Steps back from the embedded Ip4 member to the instance around it by pointer arithmetic alone.
// It checks no signature, so This must be an interface set up by CreateIp4Child; DestroyIp4Child
// tests the signature itself after calling it.
IP4_CHILD_INSTANCE *InstanceOfProtocol(EFI_IP4_PROTOCOL *This) { return BASE_CR(This, IP4_CHILD_INSTANCE, Ip4); }
IP4_LINK_INTERFACE *InterfaceOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_LINK_INTERFACE, Link); }
IP4_CHILD_INSTANCE *InstanceOfAddressLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_CHILD_INSTANCE, AddressLink); }
IGMP_GROUP *GroupOfLink(LIST_LINK *Link) { return BASE_CR(Link, IGMP_GROUP, Link); }

// True while the instance relies on the default address and its interface has none yet, for
// example before DHCP has finished. The protocol members turn this into EFI_NO_MAPPING. An
// instance with its own station address gets FALSE whatever the interface state.
BOOLEAN UsesUnconfiguredDefault(const IP4_CHILD_INSTANCE *Instance) {
  return Instance->ConfigData.UseDefaultAddress && (Instance->Interface == nullptr || !Instance->Interface->Configured);
}

// ---- Token-map callbacks ---------------------------------------------------------------------------------

EFI_STATUS RejectDuplicateToken(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  if (Held == Token || Held->Event == Token->Event) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// Cancels one transmit, or each one when Context is null, by pulling its frames from the link. It
// does not touch the token or the map item here: dropping the frames leads through the packet's
// release to FreeTransmitWrap, which removes the item and signals the event. With a given token,
// EFI_ABORTED means "found" and ends the walk; it is not a failure.
EFI_STATUS CancelTransmitItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) return EFI_SUCCESS;
  auto *Wrap = static_cast<TRANSMIT_TOKEN_WRAP *>(Item->Value);
  CancelLinkFrames(Wrap->Instance->Interface, EFI_ABORTED, FrameOfPacket, Wrap->Packet);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS CancelReceiveItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Item->Key != Token) return EFI_SUCCESS;
  auto *Held = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  // Held was read from the item beforehand, since the item is gone after this call. The token
  // leaves the map before its event is signalled, so a consumer that queues the same token again
  // in response is not refused as a duplicate.
  TokenMapRemoveItem(Map, Item);
  Held->Status = EFI_ABORTED;
  Held->Packet.RxData = nullptr;
  gBS->SignalEvent(Held->Event);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Counts down one transmit's remaining life and aborts its frames when the count reaches zero. A
// life of 2 survives the first call and is cancelled on the second. A life that starts at 0 fails
// the first test, so such a packet does not time out.
EFI_STATUS AgeTransmitItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Wrap = static_cast<TRANSMIT_TOKEN_WRAP *>(Item->Value);
  if (Wrap->Life > 0 && --Wrap->Life == 0) {
    CancelLinkFrames(Wrap->Instance->Interface, EFI_ABORTED, FrameOfPacket, Wrap->Packet);
  }
  return EFI_SUCCESS;
}

// Link completion of an instance's packet: the token takes the link's status.
VOID OnInstancePacketSent(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status, UINT32 Flags,
                          VOID *Context) {
  auto *Wrap = static_cast<TRANSMIT_TOKEN_WRAP *>(Context);
  // The status has to be stored before PacketFree, because that call may drop the last reference
  // and run FreeTransmitWrap, which signals the event and releases Wrap.
  Wrap->Token->Status = Status;
  PacketFree(Packet);
}

// Free callback of a transmitted packet: runs once the packet and every fragment made from it are gone.
VOID FreeTransmitWrap(VOID *Context) {
  auto *Wrap = static_cast<TRANSMIT_TOKEN_WRAP *>(Context);
  TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Wrap->Instance->TxTokens, Wrap->Token);
  // The item is absent when TokenMapInsertTail itself failed and TransmitIp4Packet is dropping the
  // packet.
  if (Item != nullptr) TokenMapRemoveItem(&Wrap->Instance->TxTokens, Item);
  // Sent is FALSE when TransmitIp4Packet is failing. The caller then learns of the error from the
  // return value, and the event must stay unsignalled.
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    RunDeferredCalls();
  }
  PoolRelease(Wrap);
}

// ---- Groups ----------------------------------------------------------------------------------------------

BOOLEAN OtherGroupHasMac(IP4_NIC_SERVICE *Service, IGMP_GROUP *Group) {
  for (LIST_LINK *Link = ListFirst(&Service->Groups); !ListIsHead(&Service->Groups, Link); Link = ListNext(Link)) {
    IGMP_GROUP *Other = GroupOfLink(Link);
    if (Other != Group && MemoryCompare(&Other->Mac, &Group->Mac, sizeof(EFI_MAC_ADDRESS)) == 0) return TRUE;
  }
  return FALSE;
}

// Drops the instance's membership at Index and one reference on the service-wide group. The last
// reference also removes the hardware filter, sends the IGMP leave where due and frees the group.
// Later entries of the instance's array move down one place, so callers must not hold on to higher
// indexes. Index must be below GroupCount.
EFI_STATUS LeaveGroup(IP4_CHILD_INSTANCE *Instance, UINT32 Index) {
  IP4_NIC_SERVICE *Service = Instance->Service;
  IGMP_GROUP *Group = FindIgmpGroup(Service, Ip4FromNetwork(&Instance->Groups[Index]));
  if (Group == nullptr) return EFI_DEVICE_ERROR;
  if (--Group->RefCount <= 0) {
    if (!OtherGroupHasMac(Service, Group)) {
      EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, FALSE, &Group->Mac);
      // EFI_NOT_FOUND means the filter is already gone, which is the wanted result. On another
      // error the reference is put back and the instance's array is still untouched, so the leave
      // can be tried again.
      if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
        Group->RefCount++;
        return EFI_DEVICE_ERROR;
      }
    }
    // No leave when another host sent the last report, nor while a version-1 querier listens.
    if (Group->ReportByUs && Service->V1QuerierSeconds == 0) {
      SendIgmpMessage(Service, IP4_ALL_ROUTERS_GROUP, IGMP_LEAVE_GROUP, Group->Address);
    }
    ListUnlink(&Group->Link);
    PoolRelease(Group);
  }
  for (UINT32 Later = Index + 1; Later < Instance->GroupCount; ++Later)
    Instance->Groups[Later - 1] = Instance->Groups[Later];
  if (--Instance->GroupCount == 0) {
    // The array is freed with its last entry, so an instance without groups has a null pointer and
    // a count of zero.
    PoolRelease(Instance->Groups);
    Instance->Groups = nullptr;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Joins or leaves multicast groups for one instance. Instance->Groups holds its own memberships in
// network byte order, while Service->Groups holds one counted entry per address shared by the
// instances. For a leave, a null Group means every membership. The callers check that the address
// is multicast.
EFI_STATUS ChangeMemberships(IP4_CHILD_INSTANCE *Instance, BOOLEAN Join, EFI_IPv4_ADDRESS *Group) {
  IP4_NIC_SERVICE *Service = Instance->Service;
  if (Join) {
    for (UINT32 Index = 0; Index < Instance->GroupCount; ++Index) {
      if (MemoryCompare(&Instance->Groups[Index], Group, sizeof(*Group)) == 0) return EFI_ALREADY_STARTED;
    }
    // The larger array is allocated before the shared group list is touched, so running out of
    // memory here leaves nothing to undo. The old array stays in use until the join has succeeded.
    auto *Groups = static_cast<EFI_IPv4_ADDRESS *>(PoolAlloc((Instance->GroupCount + 1) * sizeof(EFI_IPv4_ADDRESS)));
    if (Groups == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Instance->GroupCount > 0) MemoryCopy(Groups, Instance->Groups, Instance->GroupCount * sizeof(*Groups));
    Groups[Instance->GroupCount] = *Group;
    UINT32 Address = Ip4FromNetwork(Group);
    IGMP_GROUP *Existing = FindIgmpGroup(Service, Address);
    if (Existing != nullptr) {
      // The group is already received on this link, so a further member costs only a reference: no
      // report is sent and the hardware filter is not changed.
      Existing->RefCount++;
    } else {
      auto *Fresh = static_cast<IGMP_GROUP *>(PoolAllocZeroed(sizeof(IGMP_GROUP)));
      EFI_STATUS Status = Fresh == nullptr ? EFI_OUT_OF_RESOURCES : MulticastToMac(Service->Mnp, Address, &Fresh->Mac);
      if (!EFI_ERROR(Status)) {
        Fresh->RefCount = 1;
        Fresh->Address = Address;
        // The unsolicited report goes now and again when the timer runs out.
        Fresh->DelayTime = IGMP_UNSOLICITED_REPORT_SECONDS;
        Fresh->ReportByUs = TRUE;
        Status = SendIgmpReport(Service, Fresh);
      }
      if (!EFI_ERROR(Status)) Status = Service->Mnp->Groups(Service->Mnp, TRUE, &Fresh->Mac);
      // EFI_ALREADY_STARTED from the network layer is accepted: the filter may already hold this
      // hardware address on behalf of another group that maps to it. Other failures free both
      // allocations and leave the instance's memberships as they were.
      if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
        PoolRelease(Fresh);
        PoolRelease(Groups);
        return EFI_DEVICE_ERROR;
      }
      ListAddHead(&Service->Groups, &Fresh->Link);
    }
    PoolRelease(Instance->Groups);
    Instance->Groups = Groups;
    Instance->GroupCount++;
    return EFI_SUCCESS;
  }
  BOOLEAN Found = FALSE;
  // Runs from the last entry down, because LeaveGroup closes the gap at Index and frees the array
  // with the last entry. Going down, a full leave takes off the tail each time and skips nothing.
  // The signed index lets the loop end at -1, and with no groups it starts there.
  for (INTN Index = (INTN)Instance->GroupCount - 1; Index >= 0; --Index) {
    if (Group != nullptr && MemoryCompare(&Instance->Groups[Index], Group, sizeof(*Group)) != 0) continue;
    EFI_STATUS Status = LeaveGroup(Instance, (UINT32)Index);
    // A failure stops a full leave halfway. Groups already left stay left, and the rest remain in
    // the array for another attempt.
    if (EFI_ERROR(Status)) return Status;
    Found = TRUE;
    if (Group != nullptr) return EFI_SUCCESS;
  }
  // Only a leave of one named group can end in EFI_NOT_FOUND. Leaving everything succeeds even
  // when there was nothing to leave.
  return (Group != nullptr && !Found) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Cancels one token, or all of them when Token is null. The transmit map is searched first and the
// receive map only if the token was not there. The callbacks' EFI_ABORTED is turned into success
// for a single token, and a token held by neither map gives EFI_NOT_FOUND.
EFI_STATUS CancelInstanceTokens(IP4_CHILD_INSTANCE *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  EFI_STATUS Status = TokenMapForEach(&Instance->TxTokens, CancelTransmitItem, Token);
  if (EFI_ERROR(Status)) {
    if (Token != nullptr && Status == EFI_ABORTED) return EFI_SUCCESS;
    return Status;
  }
  Status = TokenMapForEach(&Instance->RxTokens, CancelReceiveItem, Token);
  RunDeferredCalls();
  if (Token != nullptr && Status == EFI_ABORTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (Token != nullptr) return EFI_NOT_FOUND;
  // A transmit entry goes away only when its packet and the fragments made from it have been
  // released. Entries left at this point still refer to the instance, so it must not be torn down
  // or reconfigured yet.
  if (Instance->TxTokens.Count > 0 || Instance->RxTokens.Count > 0) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// One call takes one unit from the life of each waiting transmit. TransmitIp4Packet works out that
// life in seconds, so this is meant to be called once a second.
VOID AgeInstanceTransmits(IP4_CHILD_INSTANCE *Instance) {
  TokenMapForEach(&Instance->TxTokens, AgeTransmitItem, nullptr);
}

// Recomputes PromiscRecv for each interface from the instances attached to it, then reconfigures
// the network layer only if the overall need has changed. It must run after instances have joined
// or left an interface list, or after their AcceptPromiscuous setting has changed.
VOID UpdateMnpPromiscuous(IP4_NIC_SERVICE *Service) {
  BOOLEAN Wanted = FALSE;
  for (LIST_LINK *Link = ListFirst(&Service->Interfaces); !ListIsHead(&Service->Interfaces, Link);
       Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    Interface->PromiscRecv = FALSE;
    for (LIST_LINK *Entry = ListFirst(&Interface->Instances); !ListIsHead(&Interface->Instances, Entry);
         Entry = ListNext(Entry)) {
      if (InstanceOfAddressLink(Entry)->ConfigData.AcceptPromiscuous) Interface->PromiscRecv = TRUE;
    }
    if (Interface->PromiscRecv) Wanted = TRUE;
  }
  if (Wanted == Service->MnpConfig.EnablePromiscuousReceive) return;
  Service->MnpConfig.EnablePromiscuousReceive = Wanted;
  if (EFI_ERROR(Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig))) {
    // The old value goes back so that the stored configuration matches what is in force. The next
    // call then sees the difference again and retries.
    Service->MnpConfig.EnablePromiscuousReceive = !Wanted;
  }
}

// Returns an instance to the unconfigured state. The order matters: cancelling transmits needs
// Instance->Interface, so tokens go first, and the interface is given up only after the
// memberships. A failure in either of the first two steps leaves the interface, the routes and the
// state in place.
EFI_STATUS CleanIp4Instance(IP4_CHILD_INSTANCE *Instance) {
  if (EFI_ERROR(CancelInstanceTokens(Instance, nullptr))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(ChangeMemberships(Instance, FALSE, nullptr))) return EFI_DEVICE_ERROR;
  if (Instance->Interface != nullptr) {
    ListUnlink(&Instance->AddressLink);
    ListInit(&Instance->AddressLink);
    if (Instance->Interface->ArpChild != nullptr) {
      // Undoes the open made in ConfigureIp4Instance. The result is ignored, since DestroyIp4Child
      // may already have closed it.
      gBS->CloseProtocol(Instance->Interface->ArpChild, &gEfiArpProtocolGuid, Instance->Service->Image,
                         Instance->Handle);
    }
    FreeLinkInterface(Instance->Interface, Instance);
    Instance->Interface = nullptr;
  }
  if (Instance->RouteTable != nullptr) {
    // Next is the service's default table, on which this instance holds its own reference. It is
    // released first, because the link to it is read from the instance's table.
    if (Instance->RouteTable->Next != nullptr) ReleaseRouteTable(Instance->RouteTable->Next);
    ReleaseRouteTable(Instance->RouteTable);
    Instance->RouteTable = nullptr;
  }
  PoolRelease(Instance->RouteArray);
  Instance->RouteArray = nullptr;
  Instance->RouteCount = 0;
  // Datagrams accepted and never asked for.
  while (!ListIsEmpty(&Instance->Received)) {
    PACKET_BUFFER *Packet = BASE_CR(ListFirst(&Instance->Received), PACKET_BUFFER, Link);
    UnlinkReceivedPacket(Instance, Packet);
    PacketFree(Packet);
  }
  // CancelInstanceTokens has succeeded by now, so both maps are already empty.
  TokenMapClean(&Instance->RxTokens);
  TokenMapClean(&Instance->TxTokens);
  Instance->State = Ip4InstanceUnconfigured;
  return EFI_SUCCESS;
}

namespace {

// ---- EFI_IP4_PROTOCOL ------------------------------------------------------------------------------------

EFI_STATUS ReportIp4Mode(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfig,
                         EFI_SIMPLE_NETWORK_MODE *SnpMode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  IP4_NIC_SERVICE *Service = Instance->Service;
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  if (Mode != nullptr) {
    MemoryZero(Mode, sizeof(*Mode));
    Mode->IsStarted = Instance->State == Ip4InstanceConfigured;
    Mode->ConfigData = Instance->ConfigData;
    Mode->MaxPacketSize = Service->MaxPacketSize;
    Mode->GroupCount = Instance->GroupCount;
    Mode->GroupTable = Instance->Groups;
    Mode->IcmpTypeCount = 23;
    Mode->IcmpTypeList = SupportedIcmpTypes;
    if (Mode->IsStarted && Instance->Interface != nullptr) {
      IP4_LINK_INTERFACE *Interface = Instance->Interface;
      // The interface's address replaces the configured one in the report, because with
      // UseDefaultAddress the configuration holds no meaningful station address.
      Ip4ToNetwork(Interface->Address, &Mode->ConfigData.StationAddress);
      Ip4ToNetwork(Interface->SubnetMask, &Mode->ConfigData.SubnetMask);
      Mode->IsConfigured = Interface->Configured;
      PoolRelease(Instance->RouteArray);
      Instance->RouteArray = nullptr;
      Instance->RouteCount = 0;
      UINT32 Count = 0;
      // Counts the instance's own routes and those of the chained default table. TotalNum has to
      // match the number of entries on the prefix lists, since the copy below is bounded only by
      // those lists.
      for (ROUTE_TABLE *Table = Instance->RouteTable; Table != nullptr; Table = Table->Next) Count += Table->TotalNum;
      if (Count > 0) {
        Instance->RouteArray = static_cast<EFI_IP4_ROUTE_TABLE *>(PoolAlloc(Count * sizeof(EFI_IP4_ROUTE_TABLE)));
        if (Instance->RouteArray == nullptr) {
          gBS->RestoreTPL(Saved);
          return EFI_OUT_OF_RESOURCES;
        }
        UINT32 Written = 0;
        // Goes from the highest prefix index down, so that more specific routes come first. Within
        // one prefix length, the instance's own table comes before the default table.
        for (INTN Prefix = ROUTE_PREFIX_LISTS - 1; Prefix >= 0; --Prefix) {
          for (ROUTE_TABLE *Table = Instance->RouteTable; Table != nullptr; Table = Table->Next) {
            LIST_LINK *Head = &Table->RouteLists[Prefix];
            for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
              ROUTE_ENTRY *Route = BASE_CR(Link, ROUTE_ENTRY, Link);
              EFI_IP4_ROUTE_TABLE *Out = &Instance->RouteArray[Written++];
              Ip4ToNetwork(Route->Dest & Route->Netmask, &Out->SubnetAddress);
              Ip4ToNetwork(Route->Netmask, &Out->SubnetMask);
              Ip4ToNetwork(Route->NextHop, &Out->GatewayAddress);
            }
          }
        }
        Instance->RouteCount = Written;
      }
      Mode->RouteCount = Instance->RouteCount;
      Mode->RouteTable = Instance->RouteArray;
    }
  }
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, MnpConfig, SnpMode);
  gBS->RestoreTPL(Saved);
  return Status;
}

// Configures, reconfigures or, with a null Config, resets an instance. A first configuration
// builds a route table, finds or creates an interface and attaches the instance only once nothing
// more can fail. EFI_NO_MAPPING from that path does not undo it: the instance is configured and
// waits for the default address.
EFI_STATUS ConfigureIp4Instance(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  IP4_NIC_SERVICE *Service = Instance->Service;
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  do {
    if (Config == nullptr) {
      Status = CleanIp4Instance(Instance);
      break;
    }
    UINT32 Address = Ip4FromNetwork(&Config->StationAddress);
    UINT32 Mask = Ip4FromNetwork(&Config->SubnetMask);
    if (!Config->UseDefaultAddress && !Ip4StationAddressValid(Address, Mask)) {
      gBS->RestoreTPL(Saved);
      return EFI_INVALID_PARAMETER;
    }
    if (Instance->State == Ip4InstanceConfigured) {
      const EFI_IP4_CONFIG_DATA *Old = &Instance->ConfigData;
      // The address choice is fixed once configured. Changing it needs a reset with a null Config
      // first, while the other settings can be replaced in place. Station address and mask are
      // compared only when the default address is not used.
      if (Old->UseDefaultAddress != Config->UseDefaultAddress ||
          (!Config->UseDefaultAddress &&
           (MemoryCompare(&Old->StationAddress, &Config->StationAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
            MemoryCompare(&Old->SubnetMask, &Config->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) != 0))) {
        gBS->RestoreTPL(Saved);
        return EFI_ALREADY_STARTED;
      }
      if ((Config->UseDefaultAddress || Old->UseDefaultAddress) && !Instance->Interface->Configured) {
        gBS->RestoreTPL(Saved);
        return EFI_NO_MAPPING;
      }
      // Waiting tokens were accepted under the old settings, so they are aborted before the new
      // ones take effect.
      if (EFI_ERROR(CancelInstanceTokens(Instance, nullptr))) {
        Status = EFI_DEVICE_ERROR;
        break;
      }
      Instance->ConfigData = *Config;
      break;
    }

    ROUTE_TABLE *Table = CreateRouteTable();
    if (Table == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    IP4_LINK_INTERFACE *Interface = nullptr;
    if (!Config->UseDefaultAddress) {
      for (LIST_LINK *Link = ListFirst(&Service->Interfaces); !ListIsHead(&Service->Interfaces, Link);
           Link = ListNext(Link)) {
        IP4_LINK_INTERFACE *Candidate = InterfaceOfLink(Link);
        // Instances with the same address and mask share one interface, each holding a reference.
        // A match in address alone is not enough, because the mask decides the subnet and its
        // broadcast address.
        if (Candidate->Configured && Candidate->Address == Address && Candidate->SubnetMask == Mask) {
          Interface = Candidate;
          Interface->RefCount++;
          break;
        }
      }
      if (Interface == nullptr) {
        Interface = CreateLinkInterface(Service->Mnp, Service->Controller, Service->Image);
        if (Interface == nullptr) {
          ReleaseRouteTable(Table);
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }
        if (EFI_ERROR(SetInterfaceAddress(Interface, Address, Mask))) {
          FreeLinkInterface(Interface, nullptr);
          ReleaseRouteTable(Table);
          Status = EFI_DEVICE_ERROR;
          break;
        }
        ListAddTail(&Service->Interfaces, &Interface->Link);
      }
      AddRoute(Table, Address & Mask, Mask, 0);
    } else {
      // Asking for the default address on a service that has not started switches the policy to
      // DHCP, so that an address can be obtained.
      if (Service->State == Ip4ServiceUnstarted && Service->ConfigState.Policy != Ip4Config2PolicyDhcp) {
        EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
        EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Service->ConfigState.Ip4ConfigService;
        Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
        if (EFI_ERROR(Status)) {
          ReleaseRouteTable(Table);
          break;
        }
      }
      // The default interface and table are read after the policy switch, so the instance binds to
      // what that call leaves in the service. Each gets its own reference; chaining the table lets
      // the instance see the default routes while its own stay private.
      Interface = Service->DefaultInterface;
      Interface->RefCount++;
      Service->DefaultRouteTable->RefCount++;
      Table->Next = Service->DefaultRouteTable;
    }
    if (Interface->ArpChild != nullptr) {
      VOID *Arp = nullptr;
      Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp, Service->Image, Instance->Handle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        // The instance is not yet on the interface's list, so no instance is passed. The
        // references taken above are given back, the chained table before the one that points to
        // it.
        FreeLinkInterface(Interface, nullptr);
        if (Table->Next != nullptr) ReleaseRouteTable(Table->Next);
        ReleaseRouteTable(Table);
        break;
      }
    }
    Instance->Interface = Interface;
    Instance->RouteTable = Table;
    ListAddTail(&Interface->Instances, &Instance->AddressLink);
    Instance->ConfigData = *Config;
    Instance->State = Ip4InstanceConfigured;
    Status = (Config->UseDefaultAddress && !Interface->Configured) ? EFI_NO_MAPPING : EFI_SUCCESS;
  } while (FALSE);
  UpdateMnpPromiscuous(Service);
  gBS->RestoreTPL(Saved);
  return Status;
}

// Checks the arguments and the state, then leaves the work to ChangeMemberships. A null Group is
// valid only for a leave, where it drops each of the instance's groups.
EFI_STATUS ChangeIp4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN Join, EFI_IPv4_ADDRESS *Group) {
  if (This == nullptr || (Join && Group == nullptr)) return EFI_INVALID_PARAMETER;
  if (Group != nullptr && !Ip4IsMulticast(Ip4FromNetwork(Group))) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (Instance->State != Ip4InstanceConfigured) {
    Status = EFI_NOT_STARTED;
  } else if (UsesUnconfiguredDefault(Instance)) {
    Status = EFI_NO_MAPPING;
  } else {
    Status = ChangeMemberships(Instance, Join, Group);
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

EFI_STATUS ChangeIp4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN Delete, EFI_IPv4_ADDRESS *Subnet, EFI_IPv4_ADDRESS *Mask,
                           EFI_IPv4_ADDRESS *Gateway) {
  if (This == nullptr || Subnet == nullptr || Mask == nullptr || Gateway == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  UINT32 Dest = Ip4FromNetwork(Subnet);
  UINT32 Netmask = Ip4FromNetwork(Mask);
  UINT32 NextHop = Ip4FromNetwork(Gateway);
  if (Instance->State != Ip4InstanceConfigured) {
    Status = EFI_NOT_STARTED;
  } else if (UsesUnconfiguredDefault(Instance)) {
    Status = EFI_NO_MAPPING;
  } else {
    IP4_LINK_INTERFACE *Interface = Instance->Interface;
    BOOLEAN Bad = Ip4PrefixOfMask(Netmask) == IP4_MASK_NOT_CONTIGUOUS;
    if (NextHop != 0) {
      if (Interface->SubnetMask != 0xFFFFFFFFU && ((NextHop ^ Interface->Address) & Interface->SubnetMask) != 0) {
        Bad = TRUE;
      }
      if (NextHop == Interface->Broadcast || NextHop == IP4_ALL_BROADCAST) Bad = TRUE;
    }
    if (Bad) {
      Status = EFI_INVALID_PARAMETER;
    } else if (Delete) {
      Status = DeleteRoute(Instance->RouteTable, Dest, Netmask, NextHop);
    } else {
      Status = AddRoute(Instance->RouteTable, Dest, Netmask, NextHop);
    }
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

BOOLEAN IsInterfaceBroadcast(const IP4_LINK_INTERFACE *Interface, UINT32 Address) {
  return Address == Interface->Broadcast || Address == IP4_ALL_BROADCAST;
}

// Validates a transmit token before resources are taken. Raw packets leave after the fragment
// checks, because their header and options lie in the first fragment and TransmitIp4Packet
// examines them there.
EFI_STATUS CheckTransmit(IP4_CHILD_INSTANCE *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->TotalDataLength == 0 || Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->TotalDataLength > IP4_MAX_PACKET_SIZE) return EFI_BAD_BUFFER_SIZE;
  // The sum is 64 bits wide, so large fragment lengths cannot wrap round to a value that happens
  // to equal TotalDataLength.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Tx->FragmentCount; ++Index) {
    if (Tx->FragmentTable[Index].FragmentBuffer == nullptr || Tx->FragmentTable[Index].FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Tx->FragmentTable[Index].FragmentLength;
  }
  if (Sum != Tx->TotalDataLength) return EFI_INVALID_PARAMETER;
  if (Instance->ConfigData.RawData) return EFI_SUCCESS;
  if (Tx->OptionsLength > IP4_MAX_OPTIONS_LENGTH) return EFI_INVALID_PARAMETER;
  if (Tx->OptionsLength > 0 && (Tx->OptionsBuffer == nullptr ||
                                !Ip4OptionsValid(static_cast<UINT8 *>(Tx->OptionsBuffer), Tx->OptionsLength, FALSE))) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  if (Tx->OverrideData != nullptr) {
    UINT32 Source = Ip4FromNetwork(&Tx->OverrideData->SourceAddress);
    UINT32 Gateway = Ip4FromNetwork(&Tx->OverrideData->GatewayAddress);
    // Classes above C are multicast and reserved ranges, which cannot be a sender; nor can a
    // broadcast address.
    if (Ip4AddressClass(Source) > IP4_ADDRESS_CLASS_C || IsInterfaceBroadcast(Interface, Source)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != 0 &&
        (Ip4AddressClass(Gateway) > IP4_ADDRESS_CLASS_C ||
         ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 || IsInterfaceBroadcast(Interface, Gateway))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Options are padded to a multiple of four bytes: 5 bytes of options take 8, giving a header of
  // 28 bytes.
  UINT32 HeadLength = IP4_MIN_HEADER_LENGTH + ((Tx->OptionsLength + 3) & ~3U);
  if (HeadLength > IP4_MAX_HEADER_LENGTH || HeadLength + Tx->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// Builds the header from the token, wraps the caller's fragments in a packet and passes both to
// SendIp4Packet. Success means accepted, not sent: the result arrives later in Token->Status with
// the event. From the first change to the fragment table on, exits must go through the end of the
// loop, where the table is restored.
EFI_STATUS TransmitIp4Packet(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  if (Instance->State != Ip4InstanceConfigured) return EFI_NOT_STARTED;
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_NIC_SERVICE *Service = Instance->Service;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_IP4_FRAGMENT_DATA SavedFirst = {};
  BOOLEAN Advanced = FALSE;
  do {
    if (UsesUnconfiguredDefault(Instance)) {
      Status = EFI_NO_MAPPING;
      break;
    }
    Status = CheckTransmit(Instance, Token);
    if (EFI_ERROR(Status)) break;
    if (EFI_ERROR(TokenMapForEach(&Instance->TxTokens, RejectDuplicateToken, Token))) {
      Status = EFI_ACCESS_DENIED;
      break;
    }
    EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
    IP4_HEAD Head = {};
    UINT8 RawOptions[IP4_MAX_OPTIONS_LENGTH];
    const UINT8 *Options = nullptr;
    UINT32 OptionLength = 0;
    UINT32 Gateway = 0;
    if (Instance->ConfigData.RawData) {
      EFI_IP4_FRAGMENT_DATA *First = &Tx->FragmentTable[0];
      if (First->FragmentLength < IP4_MIN_HEADER_LENGTH) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      MemoryCopy(&Head, First->FragmentBuffer, sizeof(Head));
      UINT32 HeadLength = Ip4HeadLength(&Head);
      if (HeadLength < IP4_MIN_HEADER_LENGTH || HeadLength > First->FragmentLength) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      SwapIp4HeaderOrder(&Head);
      if ((Head.Fragment & IP4_FLAG_DONT_FRAGMENT) == 0) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      OptionLength = HeadLength - IP4_MIN_HEADER_LENGTH;
      // The header length field counts four-byte words in four bits, so a header is at most 60
      // bytes and its options at most 40.
      MemoryCopy(RawOptions, static_cast<UINT8 *>(First->FragmentBuffer) + IP4_MIN_HEADER_LENGTH, OptionLength);
      Options = RawOptions;
      if (Tx->TotalDataLength - HeadLength > Service->MaxPacketSize) {
        Status = EFI_BAD_BUFFER_SIZE;
        break;
      }
      // The packet must hold the payload only, as the header travels separately in Head and
      // Options. The first fragment is moved past its header for the time being: with a 24-byte
      // header, a 100-byte fragment becomes 76 bytes and OptionLength is 4.
      SavedFirst = *First;
      Advanced = TRUE;
      First->FragmentBuffer = static_cast<UINT8 *>(First->FragmentBuffer) + HeadLength;
      First->FragmentLength -= HeadLength;
    } else {
      const EFI_IP4_CONFIG_DATA *Config = &Instance->ConfigData;
      Head.Dst = Ip4FromNetwork(&Tx->DestinationAddress);
      if (Tx->OverrideData != nullptr) {
        Head.Protocol = Tx->OverrideData->Protocol;
        Head.Tos = Tx->OverrideData->TypeOfService;
        Head.Ttl = Tx->OverrideData->TimeToLive;
        Head.Fragment = Tx->OverrideData->DoNotFragment ? IP4_FLAG_DONT_FRAGMENT : 0;
        Head.Src = Ip4FromNetwork(&Tx->OverrideData->SourceAddress);
        Gateway = Ip4FromNetwork(&Tx->OverrideData->GatewayAddress);
      } else {
        Head.Protocol = Config->DefaultProtocol;
        Head.Tos = Config->TypeOfService;
        Head.Ttl = Config->TimeToLive;
        Head.Fragment = Config->DoNotFragment ? IP4_FLAG_DONT_FRAGMENT : 0;
        Head.Src = Instance->Interface->Address;
      }
      Options = static_cast<const UINT8 *>(Tx->OptionsBuffer);
      OptionLength = Tx->OptionsLength;
      // A packet that must not be fragmented has to fit in one piece, with its padded options
      // counted. Without the flag, larger data is let through here.
      if ((Head.Fragment & IP4_FLAG_DONT_FRAGMENT) != 0 &&
          ((OptionLength + 3) & ~3U) + Tx->TotalDataLength > Service->MaxPacketSize) {
        Status = EFI_BAD_BUFFER_SIZE;
        break;
      }
    }
    auto *Wrap = static_cast<TRANSMIT_TOKEN_WRAP *>(PoolAllocZeroed(sizeof(TRANSMIT_TOKEN_WRAP)));
    if (Wrap == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Wrap->Instance = Instance;
    Wrap->Token = Token;
    // The timeout is in microseconds and is rounded up to whole seconds: 1500000 gives 2. Zero
    // stays zero, which AgeTransmitItem treats as no time limit.
    Wrap->Life = (INTN)((Instance->ConfigData.TransmitTimeout + 999999ULL) / 1000000ULL);
    // The caller's table is reinterpreted rather than converted, so the two structures must agree
    // field by field. The assertion checks only their size.
    static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == sizeof(DATA_FRAGMENT));
    Wrap->Packet = PacketFromFragments(reinterpret_cast<DATA_FRAGMENT *>(Tx->FragmentTable), Tx->FragmentCount,
                                       IP4_HEAD_ROOM, 0, FreeTransmitWrap, Wrap);
    if (Wrap->Packet == nullptr) {
      // Without a packet there is no free callback, so the wrap is released directly. Once the
      // packet exists, PacketFree releases the wrap through FreeTransmitWrap, and freeing it here
      // as well would be a double free.
      PoolRelease(Wrap);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Token->Status = EFI_NOT_READY;
    if (EFI_ERROR(TokenMapInsertTail(&Instance->TxTokens, Token, Wrap))) {
      PacketFree(Wrap->Packet);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Set before sending, because the packet may complete inside the call and FreeTransmitWrap
    // must then signal the event.
    Wrap->Sent = TRUE;
    Status = SendIp4Packet(Service, Instance, Wrap->Packet, &Head, Options, OptionLength, Gateway, OnInstancePacketSent,
                           Wrap);
    if (EFI_ERROR(Status)) {
      Wrap->Sent = FALSE;
      PacketFree(Wrap->Packet);
    }
  } while (FALSE);
  // Gives the caller's first fragment its header back, on success as well as on failure.
  if (Advanced) Token->Packet.TxData->FragmentTable[0] = SavedFirst;
  gBS->RestoreTPL(Saved);
  return Status;
}

// Queues a receive token and at once tries to match it with datagrams already waiting, so the
// token may complete before this returns. Unlike the other token calls it does not report
// EFI_NO_MAPPING: a receive may be queued before the default address is known.
EFI_STATUS QueueIp4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (Instance->State != Ip4InstanceConfigured) {
    Status = EFI_NOT_STARTED;
  } else if (EFI_ERROR(TokenMapForEach(&Instance->RxTokens, RejectDuplicateToken, Token))) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Status = TokenMapInsertTail(&Instance->RxTokens, Token, nullptr);
    if (!EFI_ERROR(Status)) {
      Status = DeliverToReceiveTokens(Instance);
      RunDeferredCalls();
    }
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

EFI_STATUS CancelIp4Tokens(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (Instance->State != Ip4InstanceConfigured) {
    Status = EFI_NOT_STARTED;
  } else if (UsesUnconfiguredDefault(Instance)) {
    Status = EFI_NO_MAPPING;
  } else {
    Status = CancelInstanceTokens(Instance, Token);
  }
  gBS->RestoreTPL(Saved);
  return Status;
}

// Asks the network layer to poll, and returns its status. It needs a configured instance but no
// address.
EFI_STATUS PollIp4Link(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(This);
  if (Instance->State != Ip4InstanceConfigured) return EFI_NOT_STARTED;
  return Instance->Service->Mnp->Poll(Instance->Service->Mnp);
}

// The entries are positional and must follow the member order of EFI_IP4_PROTOCOL. CreateIp4Child
// copies the template into each instance, which is what lets InstanceOfProtocol find the instance
// from This.
const EFI_IP4_PROTOCOL Ip4InstanceTemplate = {ReportIp4Mode,     ConfigureIp4Instance, ChangeIp4Groups, ChangeIp4Routes,
                                              TransmitIp4Packet, QueueIp4Receive,      CancelIp4Tokens, PollIp4Link};

}  // namespace

// Creates an unconfigured instance and installs its protocol on ChildHandle, or on a new handle if
// that holds null. The instance joins the service's list only after the last step that can fail,
// so the error paths need not unlink it.
EFI_STATUS CreateIp4Child(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IP4_NIC_SERVICE *Service = ServiceOfFactory(This);
  auto *Instance = static_cast<IP4_CHILD_INSTANCE *>(PoolAllocZeroed(sizeof(IP4_CHILD_INSTANCE)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  Instance->Signature = IP4_CHILD_INSTANCE_SIGNATURE;
  Instance->Ip4 = Ip4InstanceTemplate;
  Instance->State = Ip4InstanceUnconfigured;
  Instance->Service = Service;
  ListInit(&Instance->Link);
  ListInit(&Instance->AddressLink);
  ListInit(&Instance->Received);
  ListInit(&Instance->Delivered);
  TokenMapInit(&Instance->RxTokens);
  TokenMapInit(&Instance->TxTokens);
  InitTplLock(&Instance->RecycleLock, TPL_NOTIFY);
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Ip4, nullptr);
  if (EFI_ERROR(Status)) {
    PoolRelease(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  VOID *Mnp = nullptr;
  // Records the child as a user of the network layer's child handle, so the dependency shows in
  // the handle database. DestroyIp4Child closes it again.
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Service->Image, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiIp4ProtocolGuid, &Instance->Ip4, nullptr);
    PoolRelease(Instance);
    return Status;
  }
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  ListAddTail(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  gBS->RestoreTPL(Saved);
  return EFI_SUCCESS;
}

// Takes a child down in two stages: first its protocol is uninstalled at the caller's TPL, then
// its tokens, groups, interface and routes are released at TPL_CALLBACK. The instance is unlinked
// and freed only when both have succeeded.
EFI_STATUS DestroyIp4Child(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  IP4_NIC_SERVICE *Service = ServiceOfFactory(This);
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, &Interface, Service->Image, ChildHandle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  IP4_CHILD_INSTANCE *Instance = InstanceOfProtocol(static_cast<EFI_IP4_PROTOCOL *>(Interface));
  // The protocol on this handle may come from another driver. The service comparison that follows
  // then refuses a child that belongs to a different network interface.
  if (Instance->Signature != IP4_CHILD_INSTANCE_SIGNATURE) return EFI_UNSUPPORTED;
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  // Uninstalling can make the consumer destroy the same child again. The nested call ends here
  // with success and leaves the work to the outer one.
  if (Instance->Destroying) {
    gBS->RestoreTPL(Saved);
    return EFI_SUCCESS;
  }
  Instance->Destroying = TRUE;
  gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->Image, ChildHandle);
  if (Instance->Interface != nullptr && Instance->Interface->ArpChild != nullptr) {
    gBS->CloseProtocol(Instance->Interface->ArpChild, &gEfiArpProtocolGuid, Service->Image, ChildHandle);
  }
  // The consumer may call back into the instance while the protocol goes.
  gBS->RestoreTPL(Saved);
  EFI_STATUS Status =
      gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Ip4, nullptr);
  Saved = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    Instance->Destroying = FALSE;
    gBS->RestoreTPL(Saved);
    return Status;
  }
  Status = CleanIp4Instance(Instance);
  if (EFI_ERROR(Status)) {
    EFI_HANDLE Handle = ChildHandle;
    gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ProtocolGuid, &Instance->Ip4, nullptr);
    gBS->RestoreTPL(Saved);
    return Status;
  }
  // Runs after the instance has left its interface list, so its promiscuous setting no longer
  // counts.
  UpdateMnpPromiscuous(Service);
  ListUnlink(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(Saved);
  PoolRelease(Instance);
  return EFI_SUCCESS;
}
