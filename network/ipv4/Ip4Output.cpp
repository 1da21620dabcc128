// Link interfaces (one station address on the NIC, its ARP child, queues of frames waiting for ARP and
// frames handed to the managed-network child), the one pending link receive, and the IPv4 output path:
// header, next hop, fragmentation at the link MTU.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../common/Ip4Address.h"
#include "../common/NicHelpers.h"

namespace {

// BASE_CR gets back from an embedded LIST_LINK to the record around it, so this may be used only
// on links of an interface list, not on a list head.
IP4_LINK_INTERFACE *InterfaceOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_LINK_INTERFACE, Link); }
LINK_SEND_TOKEN *FrameOfLink(LIST_LINK *Link) { return BASE_CR(Link, LINK_SEND_TOKEN, Link); }
ARP_WAIT_QUEUE *QueueOfLink(LIST_LINK *Link) { return BASE_CR(Link, ARP_WAIT_QUEUE, Link); }

// Compares at most sizeof(Mac->Addr) bytes whatever Size says. A Size of 0 gives TRUE, so
// OnArpResolved treats an interface with no hardware address length as unresolved.
BOOLEAN MacIsZero(const EFI_MAC_ADDRESS *Mac, UINT32 Size) {
  for (UINT32 Index = 0; Index < Size && Index < sizeof(Mac->Addr); ++Index) {
    if (Mac->Addr[Index] != 0) return FALSE;
  }
  return TRUE;
}

// ---- Frame tokens --------------------------------------------------------------------------------------

VOID OnFrameSent(VOID *Context);
// Runs at TPL_NOTIFY, so it does no list work or completion itself and leaves both to OnFrameSent
// through the deferred queue.
VOID OnFrameSentNotify(EFI_EVENT Event, VOID *Context) { QueueDeferredCall(OnFrameSent, Context); }

// Frees the token but not Frame->Packet, and does not unlink. The caller must have taken the frame
// off its list and settled who owns the packet.
VOID FreeLinkSendToken(LINK_SEND_TOKEN *Frame) {
  if (Frame->MnpToken.Event != nullptr) gBS->CloseEvent(Frame->MnpToken.Event);
  PoolRelease(Frame);
}

// A frame token for Packet; null on allocation failure. The packet stays the caller's.
LINK_SEND_TOKEN *CreateLinkSendToken(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet,
                                     IP4_FRAME_COMPLETION Completion, VOID *Context, IP4_NIC_SERVICE *Service) {
  // LINK_SEND_TOKEN already has room for one fragment record, so only Count - 1 are added: a
  // packet of 3 windows gets 2 extra records. A packet without windows counts as 1, which keeps
  // the subtraction from wrapping.
  UINT32 Count = Packet->WindowCount == 0 ? 1 : Packet->WindowCount;
  UINTN Size = sizeof(LINK_SEND_TOKEN) + (Count - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  auto *Frame = static_cast<LINK_SEND_TOKEN *>(PoolAllocZeroed(Size));
  if (Frame == nullptr) return nullptr;
  Frame->Signature = LINK_SEND_TOKEN_SIGNATURE;
  ListInit(&Frame->Link);
  Frame->Interface = Interface;
  Frame->Service = Service;
  Frame->Instance = Instance;
  Frame->Completion = Completion;
  Frame->Context = Context;
  Frame->Packet = Packet;
  // Copied into the frame because the transmit data below points at it, and those pointers must
  // hold for as long as the MNP child has the token.
  Frame->SourceMac = Interface->Mac;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameSentNotify, Frame, &Frame->MnpToken.Event))) {
    PoolRelease(Frame);
    return nullptr;
  }
  Frame->MnpToken.Status = EFI_NOT_READY;
  Frame->MnpToken.Packet.TxData = &Frame->MnpTxData;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = &Frame->MnpTxData;
  // Only the pointer is set here. The address itself is filled in later, by SendLinkFrame or,
  // after a wait for ARP, by OnArpResolved.
  Tx->DestinationAddress = &Frame->DestinationMac;
  Tx->SourceAddress = &Frame->SourceMac;
  Tx->ProtocolType = IP4_ETHER_PROTOCOL;
  Tx->DataLength = Packet->TotalSize;
  // A zero header length leaves the media header to MNP, which builds it from the two addresses
  // and the protocol type above.
  Tx->HeaderLength = 0;
  // The MNP fragment record has the layout of DATA_FRAGMENT.
  static_assert(sizeof(DATA_FRAGMENT) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
  // Goes in as the capacity of the fragment table and comes back as the number of records filled.
  UINT32 Written = Count;
  PacketToFragments(Packet, reinterpret_cast<DATA_FRAGMENT *>(Tx->FragmentTable), &Written);
  Tx->FragmentCount = (UINT16)Written;
  return Frame;
}

// Appends the frame to SentFrames and hands it to the MNP child; a refused frame is unlinked again.
EFI_STATUS TransmitFrame(LINK_SEND_TOKEN *Frame) {
  IP4_LINK_INTERFACE *Interface = Frame->Interface;
  // Linked before Transmit, so the frame is already in SentFrames if its completion comes early,
  // and OnFrameSent can unlink it in every case. After a failure the frame belongs to the caller
  // again, and its completion has not been called.
  ListAddTail(&Interface->SentFrames, &Frame->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Frame->MnpToken);
  if (EFI_ERROR(Status)) {
    ListUnlink(&Frame->Link);
    ListInit(&Frame->Link);
  }
  return Status;
}

// The end of a frame that MNP accepted, whether sent or cancelled; MnpToken.Status tells which. It
// does not touch Frame->Interface, which FreeLinkInterface may have set to null by then. The
// completion may free the packet, so nothing after it uses the packet.
VOID OnFrameSent(VOID *Context) {
  auto *Frame = static_cast<LINK_SEND_TOKEN *>(Context);
  ListUnlink(&Frame->Link);
  Frame->Completion(Frame->Instance, Frame->Packet, Frame->MnpToken.Status, 0, Frame->Context);
  FreeLinkSendToken(Frame);
}

// ---- ARP wait queues -----------------------------------------------------------------------------------

VOID OnArpResolved(VOID *Context);
VOID OnArpResolvedNotify(EFI_EVENT Event, VOID *Context) { QueueDeferredCall(OnArpResolved, Context); }

// Completes every frame still queued with Status, closes the event and frees the queue.
VOID FreeArpQueue(ARP_WAIT_QUEUE *Queue, EFI_STATUS Status) {
  while (!ListIsEmpty(&Queue->Frames)) {
    LINK_SEND_TOKEN *Frame = FrameOfLink(ListFirst(&Queue->Frames));
    ListUnlink(&Frame->Link);
    Frame->Completion(Frame->Instance, Frame->Packet, Status, 0, Frame->Context);
    FreeLinkSendToken(Frame);
  }
  if (Queue->ResolvedEvent != nullptr) gBS->CloseEvent(Queue->ResolvedEvent);
  PoolRelease(Queue);
}

// A host-route interface tried the destination itself first; when that did not answer, frames whose
// route names a gateway go there instead (the cache entry takes the gateway). Stops at the first frame
// without one; what is left is completed by the caller.
VOID RetryThroughGateways(ARP_WAIT_QUEUE *Queue) {
  IP4_LINK_INTERFACE *Interface = Queue->Interface;
  UINT32 Target = Ip4FromNetwork(&Queue->NextHop);
  while (!ListIsEmpty(&Queue->Frames)) {
    LINK_SEND_TOKEN *Frame = FrameOfLink(ListFirst(&Queue->Frames));
    ROUTE_CACHE_ENTRY *Entry = nullptr;
    // The instance's own table is asked first and the service's default table second, the same
    // order in which SendIp4Packet picks the route.
    if (Frame->Instance != nullptr && Frame->Instance->RouteTable != nullptr) {
      Entry = FindRouteCacheEntry(Frame->Instance->RouteTable, Target, Interface->Address);
    }
    if (Entry == nullptr && Frame->Service != nullptr) {
      Entry = FindRouteCacheEntry(Frame->Service->DefaultRouteTable, Target, Interface->Address);
    }
    UINT32 Gateway = 0;
    if (Entry != nullptr) {
      // A gateway equal to Target is no use, because that address has just failed to answer.
      // Target must differ from it for the retry to make progress.
      if (Entry->Tag != nullptr && Entry->Tag->NextHop != 0 && Entry->Tag->NextHop != Target) {
        Gateway = Entry->Tag->NextHop;
        // Changing the cached entry sends later packets for this destination straight to the
        // gateway, without waiting for another failed resolution.
        Entry->NextHop = Gateway;
      }
      ReleaseRouteCacheEntry(Entry);
    }
    if (Gateway == 0) return;
    ListUnlink(&Frame->Link);
    ListInit(&Frame->Link);
    // SendLinkFrame builds a new token around the same packet and completion, so the old token is
    // freed below in either case. On failure the new token is gone and the completion has not run,
    // so it is called here.
    EFI_STATUS Status = SendLinkFrame(Interface, Frame->Instance, Frame->Packet, Gateway, Frame->Completion,
                                      Frame->Context, Frame->Service);
    if (EFI_ERROR(Status)) Frame->Completion(Frame->Instance, Frame->Packet, Status, 0, Frame->Context);
    FreeLinkSendToken(Frame);
  }
}

// Runs once ARP has signalled the queue's event, for an answer, a timeout or a cancel, and frees
// the queue on each path. Which case applies is read from the queue: no frames means cancelled, a
// zero Mac means no answer, anything else is the address to send to.
VOID OnArpResolved(VOID *Context) {
  auto *Queue = static_cast<ARP_WAIT_QUEUE *>(Context);
  // Unlinked first, so that a completion which sends again to this next hop cannot find a queue
  // that is about to be freed.
  ListUnlink(&Queue->Link);
  ListInit(&Queue->Link);
  if (ListIsEmpty(&Queue->Frames)) {
    // Cancelled: nobody waits any more, and the interface may be gone.
    FreeArpQueue(Queue, EFI_ABORTED);
    return;
  }
  IP4_LINK_INTERFACE *Interface = Queue->Interface;
  // Mac was zeroed when the queue was allocated, so it is still zero if ARP wrote no answer.
  if (MacIsZero(&Queue->Mac, Interface->HwAddressSize)) {
    // A mask of all ones puts no other host on the subnet, which is the host-route case. Frames
    // the retry leaves behind are completed with EFI_NO_MAPPING just below.
    if (Interface->SubnetMask == 0xFFFFFFFFU) RetryThroughGateways(Queue);
    FreeArpQueue(Queue, EFI_NO_MAPPING);
    return;
  }
  while (!ListIsEmpty(&Queue->Frames)) {
    LINK_SEND_TOKEN *Frame = FrameOfLink(ListFirst(&Queue->Frames));
    ListUnlink(&Frame->Link);
    ListInit(&Frame->Link);
    MemoryCopy(&Frame->DestinationMac, &Queue->Mac, sizeof(EFI_MAC_ADDRESS));
    EFI_STATUS Status = TransmitFrame(Frame);
    // A refused frame is on no list, so its completion has to be called here; the frames behind it
    // are still tried.
    if (EFI_ERROR(Status)) {
      Frame->Completion(Frame->Instance, Frame->Packet, Status, 0, Frame->Context);
      FreeLinkSendToken(Frame);
    }
  }
  // The loop has emptied the queue, so this status is given to no frame.
  FreeArpQueue(Queue, EFI_NO_MAPPING);
}

// Compares the address bytes in network order, so NextHop must come from Ip4ToNetwork, as the
// stored one does.
ARP_WAIT_QUEUE *FindArpQueue(IP4_LINK_INTERFACE *Interface, const EFI_IPv4_ADDRESS *NextHop) {
  LIST_LINK *Head = &Interface->ArpQueues;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    ARP_WAIT_QUEUE *Queue = QueueOfLink(Link);
    if (MemoryCompare(&Queue->NextHop, NextHop, sizeof(EFI_IPv4_ADDRESS)) == 0) return Queue;
  }
  return nullptr;
}

}  // namespace

// Does nothing when there is no ARP child, so it can be called repeatedly. The protocol opened by
// SetInterfaceAddress is closed before the child that carries it is destroyed, and both fields are
// cleared so that SendLinkFrame sees that ARP is gone.
VOID DetachInterfaceArp(IP4_LINK_INTERFACE *Interface) {
  if (Interface->ArpChild == nullptr) return;
  gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Interface->Image, Interface->Controller);
  DestroyBindingChild(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid, Interface->ArpChild);
  Interface->ArpChild = nullptr;
  Interface->Arp = nullptr;
}

namespace {

// ---- Link receive --------------------------------------------------------------------------------------

VOID OnFrameReceived(VOID *Context);
VOID OnFrameReceivedNotify(EFI_EVENT Event, VOID *Context) { QueueDeferredCall(OnFrameReceived, Context); }

VOID FreeLinkReceiveToken(LINK_RECEIVE_TOKEN *Token) {
  if (Token->MnpToken.Event != nullptr) gBS->CloseEvent(Token->MnpToken.Event);
  PoolRelease(Token);
}

// Free callback of a wrapped frame: gives the MNP buffer back and frees the token.
VOID RecycleReceivedFrame(VOID *Context) {
  auto *Token = static_cast<LINK_RECEIVE_TOKEN *>(Context);
  // The recycle event hands the receive buffer back to MNP, so no window over its bytes may be
  // used after this.
  if (Token->MnpToken.Packet.RxData != nullptr) gBS->SignalEvent(Token->MnpToken.Packet.RxData->RecycleEvent);
  FreeLinkReceiveToken(Token);
}

// Turns a finished MNP receive into a PACKET_BUFFER and passes it to the token's completion.
// ReceiveToken is cleared before the completion runs, so the completion can start the next
// receive; StartLinkReceive refuses while a token is pending.
VOID OnFrameReceived(VOID *Context) {
  auto *Token = static_cast<LINK_RECEIVE_TOKEN *>(Context);
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  // A cancelled token has already been forgotten; only the pending one is cleared.
  if (Interface != nullptr && Interface->ReceiveToken == Token) Interface->ReceiveToken = nullptr;
  EFI_STATUS Status = Token->MnpToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Token->MnpToken.Packet.RxData;
  if (EFI_ERROR(Status) || Rx == nullptr) {
    // Success without receive data has nothing to deliver, so it is reported as a device error and
    // the completion does not see a null packet with a good status.
    if (!EFI_ERROR(Status)) Status = EFI_DEVICE_ERROR;
    Token->Completion(Token->Instance, nullptr, Status, 0, Token->Context);
    FreeLinkReceiveToken(Token);
    return;
  }
  UINT32 Flags = 0;
  if (Rx->BroadcastFlag) Flags |= IP4_LINK_BROADCAST;
  if (Rx->MulticastFlag) Flags |= IP4_LINK_MULTICAST;
  if (Rx->PromiscuousFlag) Flags |= IP4_LINK_PROMISCUOUS;
  DATA_FRAGMENT Fragment = {Rx->DataLength, static_cast<UINT8 *>(Rx->PacketData)};
  PACKET_BUFFER *Packet = PacketFromFragments(&Fragment, 1, 0, IP4_HEAD_ROOM, RecycleReceivedFrame, Token);
  // No packet took over the token, so the MNP buffer is returned and the token freed here instead
  // of by RecycleReceivedFrame.
  if (Packet == nullptr) {
    gBS->SignalEvent(Rx->RecycleEvent);
    Token->Completion(Token->Instance, nullptr, EFI_OUT_OF_RESOURCES, 0, Token->Context);
    FreeLinkReceiveToken(Token);
    return;
  }
  // The token now belongs to the packet and must not be freed here: RecycleReceivedFrame does it
  // when the packet's data is released.
  Token->Completion(Token->Instance, Packet, EFI_SUCCESS, Flags, Token->Context);
}

// Gathers the parent's bytes [Offset, Offset + Length) as fragments; returns their count.
UINT32 RangeOfPacket(PACKET_BUFFER *Parent, UINT32 Offset, UINT32 Length, DATA_FRAGMENT *Out) {
  UINT32 Count = 0;
  UINT32 Position = 0;
  for (UINT32 Index = 0; Index < Parent->WindowCount && Length > 0; ++Index) {
    BLOCK_WINDOW *Window = &Parent->Windows[Index];
    if (Window->Size == 0) continue;
    UINT32 WindowEnd = Position + Window->Size;
    if (WindowEnd > Offset) {
      UINT32 Skip = Offset > Position ? Offset - Position : 0;
      UINT32 Take = Window->Size - Skip;
      if (Take > Length) Take = Length;
      Out[Count].Bytes = Window->DataStart + Skip;
      Out[Count].Length = Take;
      ++Count;
      Length -= Take;
      // Moves Offset to the end of what was taken, which is where the next window begins, so Skip
      // is 0 from then on.
      Offset += Take;
    }
    Position = WindowEnd;
  }
  return Count;
}

// Drops the reference that MakeFragment took on the parent's vector.
VOID ReleaseParentVector(VOID *Context) { PacketVectorRelease(static_cast<PACKET_VECTOR *>(Context)); }

// A fragment of Parent: a fresh head block, then windows over the parent's bytes. Null on failure.
PACKET_BUFFER *MakeFragment(PACKET_BUFFER *Parent, UINT32 Offset, UINT32 Length) {
  UINT32 Count = Parent->WindowCount == 0 ? 1 : Parent->WindowCount;
  auto *Fragments = static_cast<DATA_FRAGMENT *>(PoolAlloc(Count * sizeof(DATA_FRAGMENT)));
  if (Fragments == nullptr) return nullptr;
  UINT32 Used = RangeOfPacket(Parent, Offset, Length, Fragments);
  // Taken before the call because a successful fragment releases it through ReleaseParentVector;
  // the failure path below takes it back by hand.
  Parent->Vector->RefCount++;
  PACKET_BUFFER *Fragment = PacketFromFragments(Fragments, Used, IP4_HEAD_ROOM, 0, ReleaseParentVector, Parent->Vector);
  PoolRelease(Fragments);
  if (Fragment == nullptr) {
    Parent->Vector->RefCount--;
    return nullptr;
  }
  // Gives the fragment the per-packet scratch data of its parent.
  MemoryCopy(Fragment->ProtocolScratch, Parent->ProtocolScratch, PACKET_SCRATCH_SIZE);
  return Fragment;
}

// The options a fragment carries: all at offset 0, else only those with the copied bit; padded with one
// EOL and zeros to a multiple of 4. Returns the length written into Out (at most 40).
UINT32 CopyFragmentOptions(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Out) {
  UINT32 Written = 0;
  UINT32 Index = 0;
  while (Index < Length) {
    UINT8 Type = Options[Index];
    if (Type == 0) break;
    // Type 1 is a single byte with no length field, so it is stepped over by itself. It is kept in
    // all fragments.
    if (Type == 1) {
      Out[Written++] = 1;
      ++Index;
      continue;
    }
    if (Index + 1 >= Length) break;
    UINT32 OptionLength = Options[Index + 1];
    // A length below 2 would not get past the type and length bytes, and 0 would loop forever. A
    // length beyond the end would read outside Options. Either one ends the copy, keeping what was
    // written so far.
    if (OptionLength < 2 || Index + OptionLength > Length) break;
    if (FirstFragment || (Type & 0x80) != 0) {
      MemoryCopy(Out + Written, Options + Index, OptionLength);
      Written += OptionLength;
    }
    Index += OptionLength;
  }
  if ((Written & 3) != 0) {
    Out[Written++] = 0;
    while ((Written & 3) != 0) Out[Written++] = 0;
  }
  return Written;
}

}  // namespace

// ---- Interfaces ------------------------------------------------------------------------------------------

IP4_LINK_INTERFACE *CreateLinkInterface(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image) {
  auto *Interface = static_cast<IP4_LINK_INTERFACE *>(PoolAllocZeroed(sizeof(IP4_LINK_INTERFACE)));
  if (Interface == nullptr) return nullptr;
  Interface->Signature = IP4_LINK_INTERFACE_SIGNATURE;
  ListInit(&Interface->Link);
  Interface->RefCount = 1;
  Interface->Controller = Controller;
  Interface->Image = Image;
  Interface->Mnp = Mnp;
  ListInit(&Interface->ArpQueues);
  ListInit(&Interface->SentFrames);
  ListInit(&Interface->Instances);
  if (Mnp != nullptr) {
    EFI_SIMPLE_NETWORK_MODE Mode;
    EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
    // EFI_NOT_STARTED only says that the MNP child has not been configured yet, and the mode data
    // is used all the same.
    if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
      PoolRelease(Interface);
      return nullptr;
    }
    Interface->Mac = Mode.CurrentAddress;
    Interface->BroadcastMac = Mode.BroadcastAddress;
    Interface->HwAddressSize = Mode.HwAddressSize;
  }
  return Interface;
}

EFI_STATUS SetInterfaceAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 Mask) {
  Interface->Address = Address;
  Interface->SubnetMask = Mask;
  Interface->Broadcast = Address | ~Mask;
  DetachInterfaceArp(Interface);
  // Without an address there is nothing to register with ARP. The interface counts as configured
  // and can send broadcasts and multicasts, while SendLinkFrame answers unicasts with
  // EFI_NO_MAPPING.
  if (Address == 0) {
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      CreateBindingChild(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  VOID *Arp = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiArpProtocolGuid, &Arp, Interface->Image, Interface->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // ArpChild is not set yet, so DetachInterfaceArp would do nothing; the child is destroyed
    // directly.
    DestroyBindingChild(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid, Child);
    return Status;
  }
  Interface->ArpChild = Child;
  Interface->Arp = static_cast<EFI_ARP_PROTOCOL *>(Arp);
  EFI_IPv4_ADDRESS Station;
  Ip4ToNetwork(Address, &Station);
  EFI_ARP_CONFIG_DATA Config = {};
  Config.SwAddressType = IP4_ETHER_PROTOCOL;
  Config.SwAddressLength = 4;
  Config.StationAddress = &Station;
  Status = Interface->Arp->Configure(Interface->Arp, &Config);
  if (EFI_ERROR(Status)) {
    // Both ARP fields are set by now, so the common detach undoes the open and the child together.
    DetachInterfaceArp(Interface);
    return Status;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

// The second test finds fragments: SendIp4Packet sends them with the parent packet as their
// completion context, so asking for the parent also matches its fragments.
BOOLEAN FrameOfPacket(LINK_SEND_TOKEN *Frame, VOID *Context) {
  return Frame->Packet == Context || Frame->Context == Context;
}

BOOLEAN FrameOfInstance(LINK_SEND_TOKEN *Frame, VOID *Context) { return Frame->Instance == Context; }

// A null Predicate matches every frame. Frames waiting for ARP are completed here with Status,
// while for frames already in the MNP child the completion gets the status that MNP puts in the
// token.
VOID CancelLinkFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS Status, IP4_FRAME_PREDICATE Predicate, VOID *Context) {
  // Frames waiting for ARP: completed here.
  LIST_LINK *QueueLink = ListFirst(&Interface->ArpQueues);
  while (!ListIsHead(&Interface->ArpQueues, QueueLink)) {
    ARP_WAIT_QUEUE *Queue = QueueOfLink(QueueLink);
    QueueLink = ListNext(QueueLink);
    LIST_LINK *FrameLink = ListFirst(&Queue->Frames);
    while (!ListIsHead(&Queue->Frames, FrameLink)) {
      LINK_SEND_TOKEN *Frame = FrameOfLink(FrameLink);
      // The next link is read before the frame is unlinked and freed.
      FrameLink = ListNext(FrameLink);
      if (Predicate != nullptr && !Predicate(Frame, Context)) continue;
      ListUnlink(&Frame->Link);
      Frame->Completion(Frame->Instance, Frame->Packet, Status, 0, Frame->Context);
      FreeLinkSendToken(Frame);
    }
    // The emptied queue leaves the list at once, so that no new frame joins it while its ARP
    // request is being cancelled. OnArpResolved later finds it without frames and frees it.
    if (ListIsEmpty(&Queue->Frames)) {
      // The resolution's notification frees the queue once ARP has let go of it; it may run inside Cancel.
      ListUnlink(&Queue->Link);
      ListInit(&Queue->Link);
      if (Interface->Arp == nullptr ||
          EFI_ERROR(Interface->Arp->Cancel(Interface->Arp, &Queue->NextHop, Queue->ResolvedEvent))) {
        // Nothing pending in ARP: either its notification is already queued (it frees the queue) or
        // there never was one.
        if (Interface->Arp == nullptr) FreeArpQueue(Queue, Status);
      }
      // Cancel may have run other work that changed the list, so the saved link is dropped and the
      // walk starts over. It still ends, because each emptied queue has left the list.
      QueueLink = ListFirst(&Interface->ArpQueues);
    }
  }
  // Frames in the MNP child: Cancel completes them through OnFrameSent, possibly before it returns, so
  // the walk starts again after each success.
  LIST_LINK *Link = ListFirst(&Interface->SentFrames);
  while (!ListIsHead(&Interface->SentFrames, Link)) {
    LINK_SEND_TOKEN *Frame = FrameOfLink(Link);
    LIST_LINK *Next = ListNext(Link);
    if (Predicate == nullptr || Predicate(Frame, Context)) {
      if (!EFI_ERROR(Interface->Mnp->Cancel(Interface->Mnp, &Frame->MnpToken))) {
        Link = ListFirst(&Interface->SentFrames);
        continue;
      }
    }
    // A frame that does not match, or that MNP would not cancel, stays in SentFrames. For the
    // latter, OnFrameSent is left to do the completion.
    Link = Next;
  }
}

// Gives up one reference. Instance's own frames are cancelled even when others still use the
// interface; the rest is torn down only with the last reference. Cancelling comes before
// DetachInterfaceArp because CancelLinkFrames needs the ARP protocol to withdraw pending requests.
EFI_STATUS FreeLinkInterface(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance) {
  if (Instance != nullptr) CancelLinkFrames(Interface, EFI_ABORTED, FrameOfInstance, Instance);
  if (--Interface->RefCount > 0) return EFI_SUCCESS;
  CancelLinkFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  CancelLinkReceive(Interface);
  if (!ListIsEmpty(&Interface->SentFrames)) {
    // Completed frames whose notifications have not run yet.
    RunDeferredCalls();
    while (!ListIsEmpty(&Interface->SentFrames)) {
      LINK_SEND_TOKEN *Frame = FrameOfLink(ListFirst(&Interface->SentFrames));
      // Frames still left are cut loose from the list head that is about to be freed. Linking each
      // to itself lets OnFrameSent unlink it later without touching the freed interface.
      ListUnlink(&Frame->Link);
      ListInit(&Frame->Link);
      Frame->Interface = nullptr;
    }
  }
  DetachInterfaceArp(Interface);
  ListUnlink(&Interface->Link);
  PoolRelease(Interface);
  return EFI_SUCCESS;
}

// Keeps at most one receive pending per interface. The result goes to AcceptIp4Frame with Service
// as its context, and Token->Instance stays null.
EFI_STATUS StartLinkReceive(IP4_LINK_INTERFACE *Interface, IP4_NIC_SERVICE *Service) {
  if (Interface->ReceiveToken != nullptr) return EFI_ALREADY_STARTED;
  auto *Token = static_cast<LINK_RECEIVE_TOKEN *>(PoolAllocZeroed(sizeof(LINK_RECEIVE_TOKEN)));
  if (Token == nullptr) return EFI_OUT_OF_RESOURCES;
  Token->Signature = LINK_RECEIVE_TOKEN_SIGNATURE;
  Token->Interface = Interface;
  Token->Completion = AcceptIp4Frame;
  Token->Context = Service;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameReceivedNotify, Token, &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    PoolRelease(Token);
    return Status;
  }
  Token->MnpToken.Status = EFI_NOT_READY;
  // Set before Receive, so that a completion arriving right away finds the token as the pending
  // one and clears it. If MNP refuses, it is reset below and the token freed, as no completion
  // will follow.
  Interface->ReceiveToken = Token;
  Status = Interface->Mnp->Receive(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    Interface->ReceiveToken = nullptr;
    FreeLinkReceiveToken(Token);
  }
  return Status;
}

// Does not free the token: OnFrameReceived does that when the cancelled token is signalled.
VOID CancelLinkReceive(IP4_LINK_INTERFACE *Interface) {
  // At TPL_CALLBACK no other callback of that level can come between reading ReceiveToken and
  // clearing it.
  EFI_TPL Saved = gBS->RaiseTPL(TPL_CALLBACK);
  LINK_RECEIVE_TOKEN *Token = Interface->ReceiveToken;
  if (Token != nullptr) {
    Interface->ReceiveToken = nullptr;
    // The aborted token completes through OnFrameReceived, which must no longer reach the interface.
    Token->Interface = nullptr;
    Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
  }
  gBS->RestoreTPL(Saved);
}

EFI_STATUS MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Multicast, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Address = {};
  Ip4ToNetwork(Multicast, &Address.v4);
  return Mnp->McastIpToMac(Mnp, FALSE, &Address, Mac);
}

// Takes a host-order next hop. On success the packet is on its way and Completion will be called
// later, or may already have been. On an error the token is freed, Completion has not been called
// and the packet is still the caller's.
EFI_STATUS SendLinkFrame(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet,
                         UINT32 NextHop, IP4_FRAME_COMPLETION Completion, VOID *Context, IP4_NIC_SERVICE *Service) {
  LINK_SEND_TOKEN *Frame = CreateLinkSendToken(Interface, Instance, Packet, Completion, Context, Service);
  if (Frame == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status;
  if (NextHop == IP4_ALL_BROADCAST) {
    Frame->DestinationMac = Interface->BroadcastMac;
    Status = TransmitFrame(Frame);
  } else if (Ip4IsMulticast(NextHop)) {
    Status = MulticastToMac(Interface->Mnp, NextHop, &Frame->DestinationMac);
    if (!EFI_ERROR(Status)) Status = TransmitFrame(Frame);
  } else if (Interface->Arp == nullptr) {
    // An interface without an address has no ARP child, so a unicast next hop cannot be resolved.
    Status = EFI_NO_MAPPING;
  } else {
    EFI_IPv4_ADDRESS Target;
    Ip4ToNetwork(NextHop, &Target);
    // Asked first without an event, so that an address ARP already knows needs no wait queue.
    Status = Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Frame->DestinationMac);
    if (Status == EFI_SUCCESS) {
      Status = TransmitFrame(Frame);
    } else if (Status == EFI_NOT_READY) {
      // One queue serves all frames to the same next hop, so a second frame joins it and no
      // further ARP request is made.
      ARP_WAIT_QUEUE *Queue = FindArpQueue(Interface, &Target);
      if (Queue == nullptr) {
        Queue = static_cast<ARP_WAIT_QUEUE *>(PoolAllocZeroed(sizeof(ARP_WAIT_QUEUE)));
        if (Queue == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
        } else {
          Queue->Signature = ARP_WAIT_QUEUE_SIGNATURE;
          ListInit(&Queue->Link);
          ListInit(&Queue->Frames);
          Queue->Interface = Interface;
          Queue->NextHop = Target;
          Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnArpResolvedNotify, Queue, &Queue->ResolvedEvent);
          if (!EFI_ERROR(Status)) {
            // Passes the queue's own NextHop and Mac, not the locals: ARP writes the answer after
            // this function has returned, so the buffer must live as long as the queue.
            Status = Interface->Arp->Request(Interface->Arp, &Queue->NextHop, Queue->ResolvedEvent, &Queue->Mac);
            if (Status == EFI_SUCCESS) {
              // Answered meanwhile: send now; the event was not armed.
              Frame->DestinationMac = Queue->Mac;
              // The frame was not put in the queue, so freeing the queue calls no completion.
              FreeArpQueue(Queue, EFI_ABORTED);
              Queue = nullptr;
              Status = TransmitFrame(Frame);
              if (EFI_ERROR(Status)) FreeLinkSendToken(Frame);
              return Status;
            }
            if (Status != EFI_NOT_READY) Status = EFI_NO_MAPPING;
          }
          // Covers a failed CreateEvent as well as a failed request. The queue is not linked yet
          // and holds no frames, so it is simply freed, and the frame itself goes at the end of
          // the function.
          if (Status != EFI_NOT_READY) {
            FreeArpQueue(Queue, EFI_NO_MAPPING);
            Queue = nullptr;
          } else {
            ListAddHead(&Interface->ArpQueues, &Queue->Link);
          }
        }
      }
      if (Queue != nullptr) {
        // Frames of one next hop leave in the order they came.
        ListAddTail(&Queue->Frames, &Frame->Link);
        return EFI_SUCCESS;
      }
    }
  }
  // TransmitFrame has already unlinked a refused frame, so the frame is on no list here.
  if (EFI_ERROR(Status)) FreeLinkSendToken(Frame);
  return Status;
}

// ---- Output path -----------------------------------------------------------------------------------------

VOID OnSystemPacketSent(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status, UINT32 Flags,
                        VOID *Context) {
  // Frees the packet whatever Status says. SendIp4Packet uses this for the fragments it makes,
  // which nobody else owns.
  PacketFree(Packet);
}

// Head is in host order and is not changed; the wire form is built in Wire. The header length
// comes from the options really copied, so a fragment after the first may get a shorter header
// than the sender allowed for. On an error the packet has no header and stays the caller's.
EFI_STATUS PrependIp4Header(PACKET_BUFFER *Packet, IP4_HEAD *Head, const UINT8 *Options, UINT32 OptionLength) {
  UINT8 Copied[IP4_MAX_OPTIONS_LENGTH + 4];
  UINT32 CopiedLength = 0;
  if (OptionLength > 0) {
    if (OptionLength > IP4_MAX_OPTIONS_LENGTH) return EFI_BAD_BUFFER_SIZE;
    // Offset bits of 0 mark the first fragment or a whole packet, which carries all options.
    CopiedLength = CopyFragmentOptions(Options, OptionLength, (Head->Fragment & IP4_OFFSET_MASK) == 0, Copied);
  }
  UINT32 HeadLength = IP4_MIN_HEADER_LENGTH + CopiedLength;
  UINT8 *Bytes = PacketClaimSpace(Packet, HeadLength, TRUE);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  IP4_HEAD Wire;
  // The high half is version 4 and the low half the length in 32-bit words: 20 bytes give 0x45,
  // and with 8 bytes of options 0x47.
  Wire.HeadLengthVersion = (UINT8)(0x40 | (HeadLength / 4));
  Wire.Tos = Head->Tos;
  // Read after the space is claimed, so the length covers header and options as well as the
  // payload.
  Wire.TotalLength = Ip4Swap16((UINT16)Packet->TotalSize);
  Wire.Id = Ip4Swap16(Head->Id);
  Wire.Fragment = Ip4Swap16(Head->Fragment);
  Wire.Ttl = Head->Ttl;
  Wire.Protocol = Head->Protocol;
  Wire.Checksum = 0;
  Wire.Src = Ip4Swap32(Head->Src);
  Wire.Dst = Ip4Swap32(Head->Dst);
  MemoryCopy(Bytes, &Wire, sizeof(Wire));
  if (CopiedLength > 0) MemoryCopy(Bytes + IP4_MIN_HEADER_LENGTH, Copied, CopiedLength);
  // Summed after the options are in place and while the checksum field is still 0, as the sum
  // covers the whole header.
  UINT16 Checksum = (UINT16)~OnesComplementSum(Bytes, HeadLength);
  MemoryCopy(Bytes + OFFSET_OF(IP4_HEAD, Checksum), &Checksum, sizeof(Checksum));
  Packet->NetworkHeader = Bytes;
  return EFI_SUCCESS;
}

namespace {

// The interface for a packet of the driver's own (no instance); null when none fits.
IP4_LINK_INTERFACE *SystemInterface(IP4_NIC_SERVICE *Service, const IP4_HEAD *Head) {
  IP4_LINK_INTERFACE *Subnet = FindSubnetInterface(Service, Head->Dst);
  if (Subnet != nullptr && Subnet->Address != 0) return Subnet;
  LIST_LINK *Start = &Service->Interfaces;
  if (Head->Src != 0) {
    for (LIST_LINK *Link = ListFirst(Start); !ListIsHead(Start, Link); Link = ListNext(Link)) {
      IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
      if (Interface->Configured && Interface->Address == Head->Src) return Interface;
    }
  }
  IP4_LINK_INTERFACE *Fallback = nullptr;
  for (LIST_LINK *Link = ListFirst(Start); !ListIsHead(Start, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    if (!Interface->Configured) continue;
    if (Interface->Address != 0) return Interface;
    if (Fallback == nullptr) Fallback = Interface;
  }
  return Fallback;
}

BOOLEAN InstanceIsRaw(const IP4_CHILD_INSTANCE *Instance) {
  return Instance != nullptr && Instance->ConfigData.RawData;
}

}  // namespace

// Sends one datagram, in fragments if needed. Head is in host order and is changed on the way
// (Src, Id, Fragment), so callers must not expect it back as it was. On an error the packet stays
// the caller's and Completion has not been called for it.
EFI_STATUS SendIp4Packet(IP4_NIC_SERVICE *Service, IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, IP4_HEAD *Head,
                         const UINT8 *Options, UINT32 OptionLength, UINT32 Gateway, IP4_FRAME_COMPLETION Completion,
                         VOID *Context) {
  IP4_LINK_INTERFACE *Interface;
  if (Instance != nullptr) {
    Interface = Instance->Interface;
  } else {
    Interface = SystemInterface(Service, Head);
    if (Interface != nullptr && Head->Src == 0) Head->Src = Interface->Address;
  }
  if (Interface == nullptr) return EFI_NO_MAPPING;

  // Rounds up to whole 32-bit words, so 5 bytes of options count as 8. This is an upper bound for
  // each fragment, since CopyFragmentOptions may drop options but does not exceed it.
  UINT32 PaddedOptions = (OptionLength + 3) & ~3U;
  UINT32 HeadLength = IP4_MIN_HEADER_LENGTH + PaddedOptions;
  if (!InstanceIsRaw(Instance)) {
    Head->HeadLengthVersion = (UINT8)(0x40 | (HeadLength / 4));
    // Taken once per datagram, so all its fragments carry the same Id and the receiver can put
    // them together. A raw instance keeps the Id it gave.
    Head->Id = Ip4Identification++;
  }

  UINT32 NextHop;
  // The subnet's own broadcast address is mapped to the all-ones one, because SendLinkFrame
  // recognises only that as a link broadcast. Broadcast and multicast are settled first, so a
  // Gateway has no effect on them.
  if (Head->Dst == IP4_ALL_BROADCAST || Head->Dst == Interface->Broadcast) {
    NextHop = IP4_ALL_BROADCAST;
  } else if (Ip4IsMulticast(Head->Dst)) {
    NextHop = Head->Dst;
  } else if (Gateway != 0) {
    NextHop = Gateway;
  } else {
    ROUTE_CACHE_ENTRY *Entry = nullptr;
    if (Instance != nullptr && Instance->RouteTable != nullptr) {
      Entry = LookUpRoute(Instance->RouteTable, Head->Dst, Head->Src, Interface->SubnetMask, FALSE);
    }
    if (Entry == nullptr) {
      Entry = LookUpRoute(Service->DefaultRouteTable, Head->Dst, Head->Src, Interface->SubnetMask, TRUE);
    }
    if (Entry == nullptr) return EFI_NOT_FOUND;
    NextHop = Entry->NextHop;
    ReleaseRouteCacheEntry(Entry);
  }

  // MaxPacketSize leaves out the 20-byte basic header: with 1480 the limit is 1500, so a payload
  // of 1480 without options goes out whole and 1481 is fragmented.
  UINT32 Mtu = Service->MaxPacketSize + IP4_MIN_HEADER_LENGTH;
  EFI_STATUS Status;
  if (Packet->TotalSize + HeadLength <= Mtu) {
    Status = PrependIp4Header(Packet, Head, Options, OptionLength);
    if (!EFI_ERROR(Status)) {
      Status = SendLinkFrame(Interface, Instance, Packet, NextHop, Completion, Context, Service);
    }
    if (EFI_ERROR(Status)) CancelLinkFrames(Interface, Status, FrameOfPacket, Packet);
    return Status;
  }
  // A raw sender gives its own header fields, so its packet is refused and not split.
  if (InstanceIsRaw(Instance)) return EFI_BAD_BUFFER_SIZE;

  // Fragments leave from the last to the second; the first (the parent itself) leaves last.
  UINT32 FragmentSize = (Service->MaxPacketSize - PaddedOptions) & ~7U;
  if (FragmentSize == 0) return EFI_BAD_BUFFER_SIZE;
  // Rounds up, and is at least 2 here because the packet did not fit whole. For 4000 bytes and
  // fragments of 1480 it is 3: offsets 0, 1480 and 2960, the last with 1040 bytes.
  UINT32 Count = (Packet->TotalSize + FragmentSize - 1) / FragmentSize;
  // Clears the more-fragments bit and the offset, so each fragment sets its own; the other flag
  // bits are passed on.
  UINT16 BaseFlags = Head->Fragment & ~(UINT16)(IP4_FLAG_MORE_FRAGMENTS | IP4_OFFSET_MASK);
  // The parent must keep its full length while the others are cut from it, so it is trimmed and
  // given a header only after this loop.
  for (UINT32 Index = Count - 1; Index >= 1; --Index) {
    UINT32 Offset = Index * FragmentSize;
    UINT32 Length = Packet->TotalSize - Offset;
    if (Length > FragmentSize) Length = FragmentSize;
    PACKET_BUFFER *Fragment = MakeFragment(Packet, Offset, Length);
    Status = Fragment == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    if (!EFI_ERROR(Status)) {
      // In the example above offset 2960 is stored as 370 without the more-fragments bit, and
      // offset 1480 as 185 with it.
      Head->Fragment = (UINT16)(BaseFlags | (Offset / 8));
      if (Index != Count - 1) Head->Fragment |= IP4_FLAG_MORE_FRAGMENTS;
      Status = PrependIp4Header(Fragment, Head, Options, OptionLength);
      if (!EFI_ERROR(Status)) {
        // The parent goes along as the completion context, which OnSystemPacketSent ignores but
        // FrameOfPacket needs to find this fragment again.
        Status = SendLinkFrame(Interface, Instance, Fragment, NextHop, OnSystemPacketSent, Packet, Service);
      }
      // A failed send has not called the completion, so the fragment is still owned here.
      if (EFI_ERROR(Status)) PacketFree(Fragment);
    }
    if (EFI_ERROR(Status)) {
      // Withdraws the fragments of this datagram that were already queued or handed to MNP, as
      // they are useless without the rest.
      CancelLinkFrames(Interface, Status, FrameOfPacket, Packet);
      return Status;
    }
  }
  // Cuts the tail, leaving the first FragmentSize bytes as the fragment at offset 0. Fragments
  // already made keep their bytes through the reference on the vector.
  PacketTrim(Packet, Packet->TotalSize - FragmentSize, FALSE);
  Head->Fragment = (UINT16)(BaseFlags | IP4_FLAG_MORE_FRAGMENTS);
  Status = PrependIp4Header(Packet, Head, Options, OptionLength);
  // The parent goes with the caller's Completion, so the caller hears once per datagram, when this
  // first fragment is done.
  if (!EFI_ERROR(Status)) Status = SendLinkFrame(Interface, Instance, Packet, NextHop, Completion, Context, Service);
  if (EFI_ERROR(Status)) CancelLinkFrames(Interface, Status, FrameOfPacket, Packet);
  return Status;
}
