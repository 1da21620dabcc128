// A NIC: the simple network interface over a wire, and on the same handle the managed-network service
// binding with its children and the ARP service binding with its children, all driven by one poll.
//
// A VLAN of the NIC is a logical NIC of its own (MNP and ARP service bindings, ARP cache, receive buffers)
// on the VLAN's child handle, sharing the physical NIC's simple network interface, filters and poll: its
// frames leave with an 802.1Q tag (its id and priority) and tagged frames come back to it untagged.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "host/network/VlanConfig.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::network {

// Moves Ethernet frames between one simple network interface and many protocol children. Consumers
// reach it through function tables whose functions turn This back into a child, check it against
// the live lists and work at TPL_CALLBACK. Outgoing frames go to the interface inside the call,
// while their tokens wait in TxPending; incoming frames are copied into receive buffers, queued
// per child and paired with posted tokens by RunPoll. Whatever changes a child's needs calls
// ApplyFilters and UpdatePollTimer, which recompute the shared filter and timer from all the
// children. Handlers run from signals and dispatches and may call back in, so state is settled
// before signalling, and children destroyed during a poll are freed only when it ends.
struct MnpChild;
struct ArpChild;

// Interface records are plain structs with the protocol first, so This leads back to its owner.
struct MnpChildInterface {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  MnpChild *Owner;
};
struct ArpChildInterface {
  EFI_ARP_PROTOCOL Protocol;
  ArpChild *Owner;
};
// One shape serves both service bindings. NicOfBinding reads Owner through a cast from This, so
// Protocol has to remain the first member here too.
struct BindingInterface {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  Nic *Owner;
};

// One receive buffer: a frame copy queued for a child or handed to its consumer.
struct RxSlot {
  // A buffer goes from Free to Queued in OfferToChildren and to Delivered in DeliverQueued. It
  // returns to Free through RecycleNotify once delivered, or through ReleaseSlot if it is dropped
  // while still queued.
  enum class Use { Free, Queued, Delivered };
  Nic *Owner = nullptr;
  // Created once with the buffer and reused for each frame it carries; it is closed only when the
  // NIC or VLAN goes away.
  EFI_EVENT RecycleEvent = nullptr;
  Frame Bytes;
  // Its address and data pointers lead into Bytes, so Bytes must not be reassigned while the
  // buffer is queued or with a consumer.
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData{};
  Use State = Use::Free;
  // Nanoseconds from NowNanoseconds, compared by AgeReceived with the child's queue timeout.
  UINT64 QueuedAt = 0;
};

// A transmit whose outcome is settled but whose token has not been signalled yet; Status is
// written into the token on completion.
struct TxDone {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  EFI_STATUS Status;
};

// One consumer's view of the NIC. RxTokens and Received are both first in, first out, so the
// oldest frame meets the oldest token. The tokens belong to the caller and the buffers to the NIC,
// so neither queue frees what it points to.
struct MnpChild {
  MnpChildInterface Interface;
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  // Set while the protocol is being uninstalled, so that a destroy request arriving again from the
  // driver being stopped returns at once.
  bool Destroying = false;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  // Joined multicast MACs without duplicates; MnpGroups refuses to add an address twice.
  std::vector<std::array<UINT8, 6>> Groups;
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> RxTokens;
  std::deque<RxSlot *> Received;
  std::vector<TxDone> TxPending;  // frames already on the wire; tokens signalled at the next poll
};

// One IPv4 station address that the NIC answers for. The cache and the running resolutions belong
// to the NIC and are shared by its ARP children; a child contributes only its address and its
// timing values.
struct ArpChild {
  ArpChildInterface Interface;
  Nic *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  bool Destroying = false;
  std::array<UINT8, 4> Station{};
  // Both timeouts count 100 ns units and are multiplied by 100 where nanoseconds are needed.
  // ArpConfigure replaces zeros with the NIC's defaults.
  UINT32 EntryTimeout = 0, RetryCount = 0, RetryTimeout = 0;
};

// A mapping or a refusal. A deny entry may hold only one of the two addresses, which is why HasIp
// and HasMac are kept apart and checked before a comparison.
struct ArpEntry {
  bool HasIp = false, HasMac = false;
  std::array<UINT8, 4> Ip{};
  std::array<UINT8, 6> Mac{};
  // Static entries never expire and are not overwritten by learning. Deny entries are not
  // overwritten by learning either, but may carry a timeout.
  bool Static = false, Deny = false;
  UINT64 Expires = 0;  // ns; 0 never
  UINT64 LifeNs = 0;   // what a refresh gives again
};

// One asker of a resolution. HwAddress is the caller's own buffer, written just before Event is
// signalled and left untouched when the resolution fails or is cancelled.
struct ArpWaiter {
  ArpChild *Child;
  EFI_EVENT Event;
  UINT8 *HwAddress;
};

// An address being asked for on the wire. Sender and the timing are copied from the first asker,
// so the resolution can run on after that child is reconfigured or destroyed.
struct ArpResolution {
  std::array<UINT8, 4> Target{};
  std::array<UINT8, 4> Sender{};
  // Requests still to be sent after the first one, which ArpRequest sends itself.
  UINT32 RetriesLeft = 0;
  UINT64 IntervalNs = 0;
  UINT64 NextDeadline = 0;
  UINT64 EntryLifeNs = 0;
  std::vector<ArpWaiter> Waiters;
};

// State of one physical NIC or one VLAN. A VLAN has its own children, cache, buffers and
// statistics but borrows Snp from its parent. The poll timer, the Polling flag and the applied
// filter are used on the physical NIC only, reached through RootOf.
class Nic {
 public:
  NicConfig Config;
  SimpleNetworkNic *Snp = nullptr;
  EFI_HANDLE Handle = nullptr;
  BindingInterface MnpBinding{};
  BindingInterface ArpBinding{};
  bool MnpInstalled = false;
  bool ArpInstalled = false;
  std::vector<MnpChild *> MnpChildren;
  std::vector<ArpChild *> ArpChildren;
  std::vector<MnpChild *> DeadMnp;  // destroyed during a poll; freed when it ends
  std::vector<ArpChild *> DeadArp;
  // Held by pointer because the queues, the free list and the recycle events' contexts keep buffer
  // addresses that must survive growth of this vector.
  std::vector<std::unique_ptr<RxSlot>> Slots;
  // Buffers from Slots that are ready for use. The difference between the two sizes is the number
  // queued or delivered.
  std::vector<RxSlot *> FreeSlots;
  std::vector<ArpEntry> Cache;
  std::vector<ArpResolution> Resolving;
  // A VLAN: the physical NIC it runs over, its id and the priority its frames carry.
  Nic *Parent = nullptr;
  UINT16 VlanId = 0;
  UINT8 Priority = 0;
  std::vector<std::unique_ptr<Nic>> Vlans;  // of a physical NIC
  EFI_EVENT PollTimer = nullptr;
  bool TimerArmed = false;
  // True while RunPoll walks the lists. It turns nested polls away, defers the freeing of
  // destroyed children and blocks the removal of VLANs.
  bool Polling = false;
  NicStatistics Stats;
  Frame TxBuffer;
  Frame RxBuffer;
  Frame RxFrame;  // the frame being handed on, its tag removed
  // The last filter the interface accepted, kept with AppliedGroups so that an unchanged request
  // costs no call.
  UINT32 AppliedFilter = 0;
  std::vector<std::array<UINT8, 6>> AppliedGroups;
  bool FiltersApplied = false;

  // Frees only the child records. Events are closed separately beforehand by CloseSlotEvents and
  // ForgetAll.
  ~Nic() {
    for (MnpChild *C : MnpChildren) delete C;
    for (MnpChild *C : DeadMnp) delete C;
    for (ArpChild *C : ArpChildren) delete C;
    for (ArpChild *C : DeadArp) delete C;
  }
};

namespace {

std::vector<std::unique_ptr<Nic>> gNicList;
const UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

// Holds a raised TPL for a scope, so that each early return restores it. Notifications held back
// meanwhile can run when the destructor restores the old level, and RaiseTPL requires that the
// current level is not above the one asked for.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL Tpl) : Old(BS()->RaiseTPL(Tpl)) {}
  ~TplGuard() { BS()->RestoreTPL(Old); }

 private:
  EFI_TPL Old;
};

// Runs the deferred calls that event handlers have queued. Consumer code may run in here and
// change children, caches and resolutions, so callers must not keep iterators or references into
// those lists across it.
void Dispatch() {
  if (DEFERRED_CALL_PROTOCOL *Dpc = DeferredCall()) Dpc->DispatchCalls();
}

// One step is enough, because InstallVlanNic refuses a parent that is itself a VLAN.
Nic *RootOf(Nic *N) { return N->Parent != nullptr ? N->Parent : N; }

// The physical NIC and each of its VLANs (by index: a handler may add a VLAN while the caller walks them).
template <typename F>
void ForEachLogical(Nic *Root, F Visit) {
  Visit(Root);
  for (size_t Index = 0; Index < Root->Vlans.size(); ++Index) Visit(Root->Vlans[Index].get());
}

// Must run before the buffers are freed, as each event holds its buffer's address as context.
void CloseSlotEvents(Nic *N) {
  for (auto &Slot : N->Slots) {
    if (Slot->RecycleEvent != nullptr) BS()->CloseEvent(Slot->RecycleEvent);
  }
}

// Shutdown hook: the descriptor watch goes before the timer event it would signal, and the events
// go before the records their contexts point to. Clearing the list then frees each NIC together
// with its VLANs.
void ForgetAll() {
  for (auto &N : gNicList) {
    if (N->PollTimer != nullptr) {
      if (N->Config.Link) host::UnwatchDescriptor(N->Config.Link->ReadableDescriptor());
      BS()->CloseEvent(N->PollTimer);
    }
    ForEachLogical(N.get(), CloseSlotEvents);
  }
  gNicList.clear();
}

// Whether N is a NIC or VLAN of this boot.
bool Known(const Nic *N) {
  for (auto &Owned : gNicList) {
    if (Owned.get() == N) return true;
    for (auto &Vlan : Owned->Vlans) {
      if (Vlan.get() == N) return true;
    }
  }
  return false;
}

// A NIC without a wire counts as down in both forms.
bool LinkUp(Nic *N) { return N->Config.Link && N->Config.Link->LinkUp(); }
bool LinkUpLately(Nic *N) { return N->Config.Link && N->Config.Link->LinkUpLately(); }

// Finds the child behind an interface pointer and returns it only while a NIC or VLAN still lists
// it. A child already moved to DeadMnp therefore gives null, which the protocol functions report
// as EFI_INVALID_PARAMETER.
MnpChild *MnpOf(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  MnpChild *C = reinterpret_cast<MnpChildInterface *>(This)->Owner;
  MnpChild *Found = nullptr;
  for (auto &N : gNicList) {
    ForEachLogical(N.get(), [&](Nic *L) {
      if (std::find(L->MnpChildren.begin(), L->MnpChildren.end(), C) != L->MnpChildren.end()) Found = C;
    });
  }
  return Found;
}

// The same lookup as MnpOf, over the ARP children.
ArpChild *ArpOf(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  ArpChild *C = reinterpret_cast<ArpChildInterface *>(This)->Owner;
  ArpChild *Found = nullptr;
  for (auto &N : gNicList) {
    ForEachLogical(N.get(), [&](Nic *L) {
      if (std::find(L->ArpChildren.begin(), L->ArpChildren.end(), C) != L->ArpChildren.end()) Found = C;
    });
  }
  return Found;
}

Nic *NicOfBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  Nic *N = reinterpret_cast<BindingInterface *>(This)->Owner;
  return Known(N) ? N : nullptr;
}

// ---- the simple network interface underneath ----

// Brings the simple network interface to Initialized, as the first configured child needs it.
EFI_STATUS EnsureSnpUp(Nic *N) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = &N->Snp->Protocol;
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return EFI_DEVICE_ERROR;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    if (EFI_ERROR(Snp->Initialize(Snp, 0, 0))) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The hardware filter is the union of what every configured child and ARP need, over the NIC and its
// VLANs: they share the interface.
void ApplyFilters(Nic *N) {
  N = RootOf(N);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = &N->Snp->Protocol;
  // The interface takes filters only once initialized. Both Configure functions bring it up before
  // they call here.
  if (Snp->Mode->State != EfiSimpleNetworkInitialized) return;
  UINT32 Want = 0;
  std::vector<std::array<UINT8, 6>> Groups;
  ForEachLogical(N, [&](Nic *L) {
    for (MnpChild *C : L->MnpChildren) {
      if (!C->Configured) continue;
      if (C->Config.EnableUnicastReceive) Want |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
      if (C->Config.EnableBroadcastReceive) Want |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
      if (C->Config.EnablePromiscuousReceive) Want |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
      // A child that enables multicast but has joined no group adds nothing, so the multicast bit
      // depends on the merged group list alone.
      if (C->Config.EnableMulticastReceive) {
        for (const auto &G : C->Groups) {
          if (std::find(Groups.begin(), Groups.end(), G) == Groups.end()) Groups.push_back(G);
        }
      }
    }
    for (ArpChild *C : L->ArpChildren) {
      if (C->Configured) Want |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
  });
  if (!Groups.empty()) Want |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  // More groups than the interface can hold are replaced by receiving all multicast. With room for
  // 16, a 17th distinct group clears the list and sets the promiscuous multicast bit; JoinedGroup
  // still picks the frames for each child.
  if (Groups.size() > Snp->Mode->MaxMCastFilterCount) {
    Want |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    Groups.clear();
  }
  // Bits the interface does not support are dropped before the comparison, so that they cannot
  // make the request look changed each time.
  Want &= Snp->Mode->ReceiveFilterMask;
  if (N->FiltersApplied && Want == N->AppliedFilter && Groups == N->AppliedGroups) return;
  std::vector<EFI_MAC_ADDRESS> List(Groups.size());
  for (size_t Index = 0; Index < Groups.size(); ++Index) {
    std::memset(&List[Index], 0, sizeof(EFI_MAC_ADDRESS));
    std::memcpy(List[Index].Addr, Groups[Index].data(), 6);
  }
  // Every supported filter that nobody needs any more is switched off in the same call.
  UINT32 Disable = Snp->Mode->ReceiveFilterMask & ~Want;
  // The request is remembered only on success, so after a refusal the next change anywhere tries
  // again.
  if (Snp->ReceiveFilters(Snp, Want, Disable, Groups.empty() ? TRUE : FALSE, List.size(),
                          List.empty() ? nullptr : List.data()) == EFI_SUCCESS) {
    N->AppliedFilter = Want;
    N->AppliedGroups = Groups;
    N->FiltersApplied = true;
  }
}

void PollNotify(EFI_EVENT, VOID *Context);

// Background polling runs while anything needs it: a configured child that polls, ARP at work.
// One timer per physical NIC serves its VLANs too.
void UpdatePollTimer(Nic *N) {
  N = RootOf(N);
  bool Want = false;
  ForEachLogical(N, [&Want](Nic *L) {
    Want |= !L->Resolving.empty();
    for (MnpChild *C : L->MnpChildren) Want |= C->Configured && !C->Config.DisableBackgroundPolling;
    for (ArpChild *C : L->ArpChildren) Want |= C->Configured;
  });
  // Both steps below that can fail leave TimerArmed as it was, so a later call tries again.
  if (Want == N->TimerArmed) return;
  if (N->PollTimer == nullptr) {
    if (EFI_ERROR(BS()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PollNotify, N, &N->PollTimer))) {
      N->PollTimer = nullptr;
      return;
    }
  }
  // SetTimer counts 100 ns units: the default 10000000 ns becomes 100000 units, or 10 ms. The
  // lower bound of 1 keeps a very short interval from becoming zero, which for a periodic timer
  // means every tick.
  UINT64 Period = std::max<UINT64>(N->Config.PollIntervalNs / 100, 1);
  if (BS()->SetTimer(N->PollTimer, Want ? TimerPeriodic : TimerCancel, Want ? Period : 0) == EFI_SUCCESS) {
    N->TimerArmed = Want;
    // A frame arriving on the wire runs the poll at once rather than at the next period; a peer sending at
    // a steady pace finds the poll awake.
    int Fd = N->Config.Link ? N->Config.Link->ReadableDescriptor() : -1;
    if (Fd >= 0) {
      Want ? host::WatchDescriptor(Fd, N->PollTimer, host::kWatchReadable | host::kWatchPaced)
           : host::UnwatchDescriptor(Fd);
    }
  }
}

// Hands a whole frame (media header included) to the simple network interface; the caller keeps Bytes.
// A VLAN's frame gets its tag after the addresses here.
EFI_STATUS SendFrame(Nic *N, Frame &Bytes) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = &N->Snp->Protocol;
  if (N->Parent != nullptr && Bytes.size() >= 14) {
    // Priority takes the top three bits and the id the low twelve. Priority 3 on VLAN 5 gives
    // 0x6005, so 81 00 60 05 goes in at offset 12 and the original EtherType moves to offset 16.
    UINT16 Tci = static_cast<UINT16>(N->Priority << 13 | N->VlanId);
    const UINT8 Tag[4] = {static_cast<UINT8>(kEtherTypeVlan >> 8), static_cast<UINT8>(kEtherTypeVlan & 0xFF),
                          static_cast<UINT8>(Tci >> 8), static_cast<UINT8>(Tci)};
    Bytes.insert(Bytes.begin() + 12, Tag, Tag + 4);
  }
  // A header size of 0 tells the interface that the buffer already begins with a complete media
  // header.
  EFI_STATUS Status = Snp->Transmit(Snp, 0, Bytes.size(), Bytes.data(), nullptr, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    ++N->Stats.TransmitFailures;
    return Status;
  }
  ++N->Stats.FramesSent;
  return EFI_SUCCESS;
}

// ---- receive buffers ----

void RecycleNotify(EFI_EVENT, VOID *Context) {
  auto *Slot = static_cast<RxSlot *>(Context);
  // A second signal of the same event finds the buffer already back.
  if (Slot->State != RxSlot::Use::Delivered) return;
  Slot->State = RxSlot::Use::Free;
  Slot->Owner->FreeSlots.push_back(Slot);
}

// A free receive buffer, made on first use up to the configured bound; null when all are in use.
// The recycle notify (TPL_NOTIFY) only runs at a TPL change, never inside this function.
RxSlot *TakeSlot(Nic *N) {
  if (N->FreeSlots.empty()) {
    if (N->Slots.size() >= N->Config.ReceiveBuffers) return nullptr;
    auto Slot = std::make_unique<RxSlot>();
    Slot->Owner = N;
    // If the event cannot be created, the buffer is freed on return without ever being listed, and
    // the frame copy is dropped as if no buffer were free.
    if (EFI_ERROR(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Slot.get(), &Slot->RecycleEvent))) {
      return nullptr;
    }
    N->FreeSlots.push_back(Slot.get());
    N->Slots.push_back(std::move(Slot));
  }
  RxSlot *Slot = N->FreeSlots.back();
  N->FreeSlots.pop_back();
  return Slot;
}

// For buffers still queued; a delivered one comes back through RecycleNotify. A buffer must be
// taken off its child's queue along with this call, or it could be handed out twice.
void ReleaseSlot(Nic *N, RxSlot *Slot) {
  Slot->State = RxSlot::Use::Free;
  N->FreeSlots.push_back(Slot);
}

// ---- managed network: delivery ----

// Tokens are completed here only, never inside the call that posted them.
bool DeliverQueued(Nic *N) {
  bool Any = false;
  for (bool Progress = true; Progress;) {
    Progress = false;
    for (MnpChild *C : N->MnpChildren) {
      if (!C->Configured || C->RxTokens.empty() || C->Received.empty()) continue;
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = C->RxTokens.front();
      C->RxTokens.pop_front();
      RxSlot *Slot = C->Received.front();
      C->Received.pop_front();
      // The state changes before the event is signalled, because RecycleNotify ignores buffers
      // that are not Delivered and one recycled by the handler would otherwise never return.
      Slot->State = RxSlot::Use::Delivered;
      Token->Status = EFI_SUCCESS;
      Token->Packet.RxData = &Slot->RxData;
      BS()->SignalEvent(Token->Event);
      Dispatch();  // may change the children: start the scan again
      Progress = Any = true;
      break;
    }
  }
  return Any;
}

// The tokens are moved to a local list before any is signalled. A handler that transmits again
// then finds its token no longer pending and adds it to an empty TxPending, for a later pass to
// complete.
bool CompleteTransmits(Nic *N) {
  std::vector<TxDone> Done;
  for (MnpChild *C : N->MnpChildren) {
    Done.insert(Done.end(), C->TxPending.begin(), C->TxPending.end());
    C->TxPending.clear();
  }
  for (const TxDone &D : Done) {
    D.Token->Status = D.Status;
    BS()->SignalEvent(D.Token->Event);
  }
  if (!Done.empty()) Dispatch();
  return !Done.empty();
}

bool JoinedGroup(const MnpChild *C, const UINT8 *Mac) {
  for (const auto &G : C->Groups) {
    if (std::memcmp(G.data(), Mac, 6) == 0) return true;
  }
  return false;
}

// A copy of the frame for every configured child that accepts it.
void OfferToChildren(Nic *N, const Frame &F) {
  const UINT8 *Destination = F.data();
  // Broadcast is tested first because its address also has the group bit, the lowest bit of the
  // first byte, set.
  bool Broadcast = std::memcmp(Destination, kBroadcast, 6) == 0;
  bool Multicast = !Broadcast && (Destination[0] & 1) != 0;
  bool ToUs = std::memcmp(Destination, N->Snp->Mode.CurrentAddress.Addr, 6) == 0;
  UINT16 Type = EtherTypeOf(F);
  bool Claimed = false;
  for (MnpChild *C : N->MnpChildren) {
    if (!C->Configured) continue;
    // A ProtocolTypeFilter of 0 accepts every EtherType; any other value must match exactly, even
    // for a promiscuous child.
    if (C->Config.ProtocolTypeFilter != 0 && C->Config.ProtocolTypeFilter != Type) continue;
    bool Accepted = Broadcast   ? C->Config.EnableBroadcastReceive
                    : Multicast ? (C->Config.EnableMulticastReceive && JoinedGroup(C, Destination))
                    : ToUs      ? C->Config.EnableUnicastReceive
                                : false;
    // Set only when promiscuous mode is the sole reason for accepting the frame, so a normally
    // addressed frame is not flagged for a child that has both enabled.
    bool Promiscuous = false;
    if (!Accepted) {
      if (!C->Config.EnablePromiscuousReceive) continue;
      Promiscuous = true;
    }
    // Marked before a buffer is sought, so a frame lost for want of buffers counts as
    // DroppedNoBuffer and not as unclaimed as well.
    Claimed = true;
    RxSlot *Slot = TakeSlot(N);
    if (Slot == nullptr) {
      ++N->Stats.DroppedNoBuffer;
      continue;
    }
    // The copy comes before the pointers below are taken, since assign may move the storage.
    Slot->Bytes.assign(F.begin(), F.end());
    EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Slot->RxData;
    std::memset(&Rx, 0, sizeof Rx);
    Rx.RecycleEvent = Slot->RecycleEvent;
    Rx.PacketLength = static_cast<UINT32>(F.size());
    Rx.HeaderLength = 14;
    Rx.AddressLength = 6;
    // A 60-byte frame gives a HeaderLength of 14 and a DataLength of 46, with PacketData starting
    // at offset 14.
    Rx.DataLength = static_cast<UINT32>(F.size() - 14);
    Rx.BroadcastFlag = Broadcast;
    Rx.MulticastFlag = Multicast;
    Rx.PromiscuousFlag = Promiscuous;
    Rx.ProtocolType = Type;
    Rx.DestinationAddress = Slot->Bytes.data();
    Rx.SourceAddress = Slot->Bytes.data() + 6;
    Rx.MediaHeader = Slot->Bytes.data();
    Rx.PacketData = Slot->Bytes.data() + 14;
    Slot->State = RxSlot::Use::Queued;
    Slot->QueuedAt = NowNanoseconds();
    C->Received.push_back(Slot);
    // The new copy goes in before the check, so with a limit of 64 the 65th arrival pushes out the
    // oldest and the queue keeps the latest 64.
    if (C->Received.size() > N->Config.ChildQueueLimit) {
      ReleaseSlot(N, C->Received.front());
      C->Received.pop_front();
      ++N->Stats.DroppedQueueFull;
    }
  }
  // ARP frames are left out of the count because ArpInput may already have used them.
  if (!Claimed && Type != kEtherTypeArp) ++N->Stats.DroppedUnclaimed;
}

// Drops queued copies that waited too long for a token. Copies are queued in time order, so
// checking stops at the first one still young enough.
void AgeReceived(Nic *N) {
  UINT64 Now = NowNanoseconds();
  for (MnpChild *C : N->MnpChildren) {
    if (C->Config.ReceivedQueueTimeoutValue == 0) continue;
    // The factor of 1000 makes the configured value count microseconds: 10000 lets a frame wait 10
    // ms. Zero, skipped above, means no limit.
    UINT64 Life = static_cast<UINT64>(C->Config.ReceivedQueueTimeoutValue) * 1000;
    while (!C->Received.empty() && Now - C->Received.front()->QueuedAt > Life) {
      ReleaseSlot(N, C->Received.front());
      C->Received.pop_front();
      ++N->Stats.DroppedTimeout;
    }
  }
}

void FlushReceived(Nic *N, MnpChild *C) {
  for (RxSlot *Slot : C->Received) {
    ReleaseSlot(N, Slot);
    ++N->Stats.DroppedOnReset;
  }
  C->Received.clear();
}

// Aborts every token of the child (optionally only Only); returns whether Only was found.
bool AbortTokens(MnpChild *C, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Only, std::vector<EFI_EVENT> &Signal) {
  bool Found = false;
  for (auto It = C->RxTokens.begin(); It != C->RxTokens.end();) {
    if (Only == nullptr || *It == Only) {
      (*It)->Status = EFI_ABORTED;
      (*It)->Packet.RxData = nullptr;
      Signal.push_back((*It)->Event);
      It = C->RxTokens.erase(It);
      Found = true;
    } else {
      ++It;
    }
  }
  for (auto It = C->TxPending.begin(); It != C->TxPending.end();) {
    if (Only == nullptr || It->Token == Only) {
      It->Token->Status = EFI_ABORTED;
      Signal.push_back(It->Token->Event);
      It = C->TxPending.erase(It);
      Found = true;
    } else {
      ++It;
    }
  }
  return Found;
}

// Dispatches once after the whole batch, and not at all when there was nothing to signal.
void SignalAll(const std::vector<EFI_EVENT> &Events) {
  for (EFI_EVENT E : Events) BS()->SignalEvent(E);
  if (!Events.empty()) Dispatch();
}

// Returns the child to the unconfigured state. Tokens, queue, groups, filter and timer are all
// settled before the first event is signalled, so an aborted token's handler already sees
// EFI_NOT_STARTED from the child.
void ResetMnpChild(MnpChild *C) {
  std::vector<EFI_EVENT> Signal;
  AbortTokens(C, nullptr, Signal);
  FlushReceived(C->Owner, C);
  C->Groups.clear();
  C->Configured = false;
  ApplyFilters(C->Owner);
  UpdatePollTimer(C->Owner);
  SignalAll(Signal);
}

// ---- ARP ----

ArpEntry *FindEntryByIp(Nic *N, const UINT8 *Ip) {
  for (ArpEntry &E : N->Cache) {
    if (E.HasIp && std::memcmp(E.Ip.data(), Ip, 4) == 0) return &E;
  }
  return nullptr;
}

// The addresses are copied first into arrays of the exact sizes ArpFrame takes by reference. A
// failed send is not reported to the caller; a lost request is covered by the next retry.
void SendArp(Nic *N, UINT16 Operation, const UINT8 *SenderIp, const UINT8 *TargetMac, const UINT8 *TargetIp) {
  UINT8 Mine[6], Sip[4], Tmac[6], Tip[4];
  std::memcpy(Mine, N->Snp->Mode.CurrentAddress.Addr, 6);
  std::memcpy(Sip, SenderIp, 4);
  std::memcpy(Tmac, TargetMac, 6);
  std::memcpy(Tip, TargetIp, 4);
  Frame F = ArpFrame(Operation, Mine, Sip, Tmac, Tip);
  if (SendFrame(N, F) == EFI_SUCCESS) {
    if (Operation == 1) {
      ++N->Stats.ArpRequestsSent;
    } else {
      ++N->Stats.ArpRepliesSent;
    }
  }
}

// Ends a resolution: with a MAC every waiter's buffer gets it; the events are signalled either way.
void FinishResolution(Nic *N, size_t Index, const UINT8 *Mac) {
  // The resolution leaves the list before anyone is signalled, so a handler that asks for the same
  // address again starts afresh instead of joining one that has ended.
  ArpResolution R = std::move(N->Resolving[Index]);
  N->Resolving.erase(N->Resolving.begin() + static_cast<std::ptrdiff_t>(Index));
  std::vector<EFI_EVENT> Signal;
  for (const ArpWaiter &W : R.Waiters) {
    // All buffers are filled before the first signal, because Mac may point into a frame or entry
    // that must not be relied on once handlers run.
    if (Mac != nullptr) std::memcpy(W.HwAddress, Mac, 6);
    Signal.push_back(W.Event);
  }
  if (Mac == nullptr) ++N->Stats.ArpResolutionsFailed;
  UpdatePollTimer(N);
  SignalAll(Signal);
}

// Makes room in a full cache: the learned entry that would expire first goes. False when every entry
// was added through the protocol (those are the caller's to remove).
bool DropSoonestLearned(Nic *N) {
  auto Victim = N->Cache.end();
  for (auto It = N->Cache.begin(); It != N->Cache.end(); ++It) {
    // The test is on the flags: an entry added with a timeout is neither static nor, unless it
    // denies, protected, so it can be chosen too.
    if (It->Static || It->Deny) continue;
    // An expiry of 0 ranks last. For expiry times of 900, 0 and 400 the choice starts at 900,
    // passes over 0 and ends at 400.
    if (Victim == N->Cache.end() || (It->Expires != 0 && (Victim->Expires == 0 || It->Expires < Victim->Expires))) {
      Victim = It;
    }
  }
  if (Victim == N->Cache.end()) return false;
  N->Cache.erase(Victim);
  return true;
}

// Adds or refreshes a mapping seen on the wire and ends the resolution waiting for it. LifeNs
// applies to new entries only; an existing one keeps its own lifetime and starts it again.
void Learn(Nic *N, const UINT8 *Ip, const UINT8 *Mac, UINT64 LifeNs) {
  ArpEntry *E = FindEntryByIp(N, Ip);
  if (E == nullptr) {
    if (N->Cache.size() >= N->Config.ArpCacheLimit && !DropSoonestLearned(N)) return;
    N->Cache.emplace_back();
    E = &N->Cache.back();
    E->HasIp = E->HasMac = true;
    std::memcpy(E->Ip.data(), Ip, 4);
    E->LifeNs = LifeNs;
  } else if (E->Static || E->Deny) {
    return;
  }
  std::memcpy(E->Mac.data(), Mac, 6);
  E->Expires = E->LifeNs == 0 ? 0 : NowNanoseconds() + E->LifeNs;
  for (size_t Index = 0; Index < N->Resolving.size(); ++Index) {
    if (std::memcmp(N->Resolving[Index].Target.data(), Ip, 4) == 0) {
      // Handlers run in here, so E and the list are not used again. Stopping is fine because
      // ArpRequest keeps one resolution per address.
      FinishResolution(N, Index, Mac);
      break;
    }
  }
}

// The configured child that holds this address, or null when the NIC does not answer for it.
ArpChild *StationOwner(Nic *N, const UINT8 *Ip) {
  for (ArpChild *C : N->ArpChildren) {
    if (C->Configured && std::memcmp(C->Station.data(), Ip, 4) == 0) return C;
  }
  return nullptr;
}

void ArpInput(Nic *N, const Frame &F) {
  // 14 bytes of media header and 28 of ARP packet make 42; the offsets below rely on this.
  if (F.size() < 14 + 28) return;
  const UINT8 *A = F.data() + 14;
  // Only Ethernet (type 1, 6-byte addresses) carrying IPv4 (0x0800, 4-byte addresses) is handled.
  // Anything else is ignored.
  if (A[0] != 0 || A[1] != 1 || A[2] != 0x08 || A[3] != 0x00 || A[4] != 6 || A[5] != 4) return;
  UINT16 Operation = static_cast<UINT16>(A[6] << 8 | A[7]);
  const UINT8 *SenderMac = A + 8, *SenderIp = A + 14, *TargetIp = A + 24;
  static const UINT8 Zero[4] = {0, 0, 0, 0};
  // A sender IP of zero, as in an address probe, or a group MAC is never learned, yet a request
  // from such a sender is still answered below.
  bool SenderKnown = std::memcmp(SenderIp, Zero, 4) != 0 && (SenderMac[0] & 1) == 0;
  ArpChild *Owner = StationOwner(N, TargetIp);
  // RFC 826: refresh what is known, learn the sender when it talks to us, answer requests for us.
  if (SenderKnown) {
    bool Known = FindEntryByIp(N, SenderIp) != nullptr;
    bool Awaited = false;
    for (const ArpResolution &R : N->Resolving) Awaited |= std::memcmp(R.Target.data(), SenderIp, 4) == 0;
    if (Known || Owner != nullptr || Awaited) {
      // A packet aimed at one of our stations takes that child's timeout, others the NIC's
      // default. The cast matters: 4000000000 units times 100 is 400 s in nanoseconds, far beyond
      // 32 bits.
      UINT64 Life = static_cast<UINT64>(Owner ? Owner->EntryTimeout : N->Config.ArpEntryTimeout) * 100;
      Learn(N, SenderIp, SenderMac, Life);
    }
  }
  if (Operation == 1 && Owner != nullptr) SendArp(N, 2, TargetIp, SenderMac, SenderIp);
}

// Expires cache entries, then retries or ends overdue resolutions. With 2 retries and a 1 s
// interval, requests leave at about 0, 1 and 2 s and the failure comes at about 3 s, each rounded
// up to the next poll.
void ArpTick(Nic *N) {
  UINT64 Now = NowNanoseconds();
  N->Cache.erase(std::remove_if(N->Cache.begin(), N->Cache.end(),
                                [Now](const ArpEntry &E) { return !E.Static && E.Expires != 0 && E.Expires <= Now; }),
                 N->Cache.end());
  for (size_t Index = 0; Index < N->Resolving.size();) {
    ArpResolution &R = N->Resolving[Index];
    if (R.NextDeadline > Now) {
      ++Index;
      continue;
    }
    if (R.RetriesLeft > 0) {
      --R.RetriesLeft;
      // Counted from now and not from the missed deadline, so a late poll sends one request and
      // does not try to catch up with several.
      R.NextDeadline = Now + R.IntervalNs;
      static const UINT8 Unknown[6] = {0, 0, 0, 0, 0, 0};
      SendArp(N, 1, R.Sender.data(), Unknown, R.Target.data());
      ++Index;
      continue;
    }
    FinishResolution(N, Index, nullptr);  // the list changed: look at the same index again
  }
}

// Removes this child's waiters that match; a null Target or Event matches all. The resolution
// itself stays even with no waiters left, because other children may share it and an answer still
// fills the cache.
void CancelWaitersOf(ArpChild *C, const UINT8 *Target, EFI_EVENT Event, std::vector<EFI_EVENT> &Signal) {
  for (ArpResolution &R : C->Owner->Resolving) {
    if (Target != nullptr && std::memcmp(R.Target.data(), Target, 4) != 0) continue;
    for (auto It = R.Waiters.begin(); It != R.Waiters.end();) {
      if (It->Child == C && (Event == nullptr || It->Event == Event)) {
        Signal.push_back(It->Event);
        It = R.Waiters.erase(It);
      } else {
        ++It;
      }
    }
  }
}

// ---- the poll ----

// The logical NIC a frame from the wire belongs to: untagged and priority-tagged frames (id 0) to the NIC
// (or its VLAN 0, when one is configured), tagged ones to the VLAN of their id, with the tag removed.
// Null when no VLAN has that id.
Nic *DemultiplexVlan(Nic *Root, Frame &F) {
  if (EtherTypeOf(F) != kEtherTypeVlan) return Root;
  // Twelve address bytes, four tag bytes and two for the inner EtherType are the least a tagged
  // frame can hold.
  if (F.size() < 18) return nullptr;
  // The low twelve bits are the id; the priority above them is ignored on receive. A tag value of
  // 0x6005 goes to VLAN 5.
  UINT16 Id = static_cast<UINT16>((F[14] << 8 | F[15]) & 0x0FFF);
  Nic *Target = Id == 0 ? Root : nullptr;
  for (auto &Vlan : Root->Vlans) {
    if (Vlan->VlanId == Id) Target = Vlan.get();
  }
  // Removing bytes 12 to 15 puts the inner EtherType back at offset 12, where the rest of the code
  // expects it.
  if (Target != nullptr) F.erase(F.begin() + 12, F.begin() + 16);
  return Target;
}

// One poll of a physical NIC and its VLANs: completes the transmits already on the wire, moves up to
// FramesPerPoll frames from the wire to ARP and the children, pairs queued frames with tokens, ages queues
// and ARP. EFI_NOT_READY when nothing moved.
EFI_STATUS RunPoll(Nic *N) {
  N = RootOf(N);
  // This also protects RxBuffer and RxFrame, which the outer poll is still reading while handlers
  // run.
  if (N->Polling) return EFI_SUCCESS;  // a handler polling from inside the poll: the outer one goes on
  TplGuard Guard(TPL_CALLBACK);
  N->Polling = true;
  N->Snp->Mode.MediaPresent = LinkUpLately(N);
  bool Did = false;
  // Done before receiving, so senders learn of finished transmits before new frames reach them.
  ForEachLogical(N, [&Did](Nic *L) { Did |= CompleteTransmits(L); });
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = &N->Snp->Protocol;
  if (Snp->Mode->State == EfiSimpleNetworkInitialized) {
    N->RxBuffer.resize(65536);
    for (UINTN Count = 0; Count < N->Config.FramesPerPoll; ++Count) {
      // Receive uses Size for both capacity and result, so it has to be reset for each frame.
      UINTN Size = N->RxBuffer.size();
      EFI_STATUS Status = Snp->Receive(Snp, nullptr, &Size, N->RxBuffer.data(), nullptr, nullptr, nullptr);
      if (Status != EFI_SUCCESS) break;
      ++N->Stats.FramesReceived;
      Did = true;
      // Reused frame to frame: no allocation on the receive road.
      Frame &F = N->RxFrame;
      F.assign(N->RxBuffer.begin(), N->RxBuffer.begin() + static_cast<std::ptrdiff_t>(Size));
      Nic *Target = DemultiplexVlan(N, F);
      if (Target == nullptr) {
        ++N->Stats.DroppedUnclaimed;
        continue;
      }
      if (Target != N) ++Target->Stats.FramesReceived;
      // ARP sees the frame first, but children that accept the ARP EtherType still get their copy.
      if (EtherTypeOf(F) == kEtherTypeArp && Target->ArpInstalled) ArpInput(Target, F);
      OfferToChildren(Target, F);
      // Delivering after each frame lets a handler repost its token before the next one arrives,
      // which keeps the queues short during a burst.
      DeliverQueued(Target);
    }
    N->Stats.DroppedFiltered = N->Snp->FramesFiltered;
  }
  ForEachLogical(N, [&Did](Nic *L) {
    AgeReceived(L);
    ArpTick(L);
    Did |= DeliverQueued(L);
    // Picks up frames sent by handlers during this poll, so their tokens need not wait for the
    // next one.
    Did |= CompleteTransmits(L);
  });
  N->Polling = false;
  // The walks over the child lists are finished here, so children destroyed by handlers can be
  // freed.
  ForEachLogical(N, [](Nic *L) {
    for (MnpChild *C : L->DeadMnp) delete C;
    L->DeadMnp.clear();
    for (ArpChild *C : L->DeadArp) delete C;
    L->DeadArp.clear();
  });
  Dispatch();
  return Did ? EFI_SUCCESS : EFI_NOT_READY;
}

void PollNotify(EFI_EVENT, VOID *Context) { RunPoll(static_cast<Nic *>(Context)); }

// ---- EFI_MANAGED_NETWORK_PROTOCOL ----

EFI_STATUS MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                          EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  C->Owner->Snp->Mode.MediaPresent = LinkUp(C->Owner);
  if (SnpModeData != nullptr) *SnpModeData = C->Owner->Snp->Mode;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (MnpConfigData != nullptr) *MnpConfigData = C->Config;
  return EFI_SUCCESS;
}

// Null resets the child. Otherwise the interface is brought up before anything is stored, so a
// failure leaves the old configuration in force. Reconfiguring keeps posted tokens, and it keeps
// queued frames unless FlushQueuesOnReset is set.
EFI_STATUS MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (MnpConfigData == nullptr) {
    ResetMnpChild(C);
    return EFI_SUCCESS;
  }
  if (MnpConfigData->EnableReceiveTimestamps) return EFI_UNSUPPORTED;
  if (EFI_ERROR(EnsureSnpUp(C->Owner))) return EFI_DEVICE_ERROR;
  if (C->Configured && MnpConfigData->FlushQueuesOnReset) FlushReceived(C->Owner, C);
  C->Config = *MnpConfigData;
  // Groups survive a reconfiguration only while multicast stays enabled.
  if (!C->Config.EnableMulticastReceive) C->Groups.clear();
  C->Configured = true;
  ApplyFilters(C->Owner);
  UpdatePollTimer(C->Owner);
  return EFI_SUCCESS;
}

EFI_STATUS MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                           EFI_MAC_ADDRESS *MacAddress) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr || IpAddress == nullptr || MacAddress == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = &C->Owner->Snp->Protocol;
  return Snp->MCastIpToMac(Snp, Ipv6Flag, IpAddress, MacAddress);
}

// A null address is accepted only when leaving, and then leaves every group. An address without
// the group bit is refused either way.
EFI_STATUS MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr || (JoinFlag && MacAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MacAddress != nullptr && (MacAddress->Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (!C->Config.EnableMulticastReceive) return EFI_UNSUPPORTED;
  if (MacAddress == nullptr) {
    C->Groups.clear();
  } else {
    std::array<UINT8, 6> Mac;
    std::memcpy(Mac.data(), MacAddress->Addr, 6);
    auto It = std::find(C->Groups.begin(), C->Groups.end(), Mac);
    if (JoinFlag) {
      if (It != C->Groups.end()) return EFI_ALREADY_STARTED;
      C->Groups.push_back(Mac);
    } else {
      if (It == C->Groups.end()) return EFI_NOT_FOUND;
      C->Groups.erase(It);
    }
  }
  ApplyFilters(C->Owner);
  return EFI_SUCCESS;
}

// A token carries a single status and event, so it may wait in one place at a time; both queues
// are searched.
bool TokenPending(const MnpChild *C, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (std::find(C->RxTokens.begin(), C->RxTokens.end(), Token) != C->RxTokens.end()) return true;
  for (const TxDone &D : C->TxPending) {
    if (D.Token == Token) return true;
  }
  return false;
}

// The frame leaves at once (the fragments are copied), the token completes at the next poll. Without
// media the token completes with EFI_NO_MEDIA and nothing is sent.
EFI_STATUS MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  Nic *N = C->Owner;
  const EFI_SIMPLE_NETWORK_MODE &Mode = N->Snp->Mode;
  // Either we build the media header (destination given, no header) or the caller's is in the fragments.
  if (Tx->DestinationAddress != nullptr ? Tx->HeaderLength != 0 : Tx->HeaderLength != Mode.MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->FragmentCount == 0 || Tx->DataLength > Mode.MaxPacketSize) return EFI_INVALID_PARAMETER;
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < Tx->FragmentCount; ++Index) {
    if (Tx->FragmentTable[Index].FragmentLength == 0 || Tx->FragmentTable[Index].FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Tx->FragmentTable[Index].FragmentLength;
  }
  // For 100 bytes of data the fragments must add up to 100 when the header is built here, or to
  // 114 when the caller supplies a 14-byte one. The 64-bit sum cannot wrap.
  if (Total != static_cast<UINT64>(Tx->DataLength) + Tx->HeaderLength) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenPending(C, Token)) return EFI_ACCESS_DENIED;
  // The call itself succeeds; the missing link is reported through the token at the poll.
  if (!LinkUpLately(N)) {
    C->TxPending.push_back({Token, EFI_NO_MEDIA});
    return EFI_SUCCESS;
  }
  Frame &Bytes = N->TxBuffer;
  Bytes.clear();
  if (Tx->DestinationAddress != nullptr) {
    Bytes.resize(14);
    std::memcpy(Bytes.data(), Tx->DestinationAddress->Addr, 6);
    std::memcpy(Bytes.data() + 6, (Tx->SourceAddress ? Tx->SourceAddress : &Mode.CurrentAddress)->Addr, 6);
    Bytes[12] = static_cast<UINT8>(Tx->ProtocolType >> 8);
    Bytes[13] = static_cast<UINT8>(Tx->ProtocolType);
  }
  for (UINT16 Index = 0; Index < Tx->FragmentCount; ++Index) {
    auto *From = static_cast<const UINT8 *>(Tx->FragmentTable[Index].FragmentBuffer);
    Bytes.insert(Bytes.end(), From, From + Tx->FragmentTable[Index].FragmentLength);
  }
  EFI_STATUS Status = SendFrame(N, Bytes);
  // The token is not queued on this path, so its event is not signalled and the caller keeps it.
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  C->TxPending.push_back({Token, EFI_SUCCESS});
  return EFI_SUCCESS;
}

// Only queues the token, even when a frame is waiting: completing inside the call would run the caller's
// handler before it has recorded the token.
EFI_STATUS MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (TokenPending(C, Token)) return EFI_ACCESS_DENIED;
  for (const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Other : C->RxTokens) {
    // Two waiting tokens must not share an event, or the consumer could not tell which of them had
    // completed.
    if (Other->Event == Token->Event) return EFI_ACCESS_DENIED;
  }
  C->RxTokens.push_back(Token);
  return EFI_SUCCESS;
}

// A null Token aborts everything and succeeds even if nothing was pending. A given token that is
// no longer pending yields EFI_NOT_FOUND, as when its completion came first.
EFI_STATUS MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  std::vector<EFI_EVENT> Signal;
  bool Found = AbortTokens(C, Token, Signal);
  SignalAll(Signal);
  return Token != nullptr && !Found ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MnpChild *C = MnpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  return RunPoll(C->Owner);
}

// ---- EFI_ARP_PROTOCOL ----

EFI_STATUS ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  Nic *N = C->Owner;
  if (ConfigData == nullptr) {
    std::vector<EFI_EVENT> Signal;
    CancelWaitersOf(C, nullptr, nullptr, Signal);
    C->Configured = false;
    ApplyFilters(N);
    UpdatePollTimer(N);
    SignalAll(Signal);
    return EFI_SUCCESS;
  }
  if (ConfigData->SwAddressType != kEtherTypeIpv4 || ConfigData->SwAddressLength != 4 ||
      ConfigData->StationAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::array<UINT8, 4> Station;
  std::memcpy(Station.data(), ConfigData->StationAddress, 4);
  // Changing the address requires a reset first. The same address may be configured again to
  // change the timeouts.
  if (C->Configured && Station != C->Station) return EFI_ACCESS_DENIED;
  if (EFI_ERROR(EnsureSnpUp(N))) return EFI_DEVICE_ERROR;
  C->Station = Station;
  C->EntryTimeout = ConfigData->EntryTimeOut ? ConfigData->EntryTimeOut : N->Config.ArpEntryTimeout;
  C->RetryCount = ConfigData->RetryCount ? ConfigData->RetryCount : N->Config.ArpRetryCount;
  C->RetryTimeout = ConfigData->RetryTimeOut ? ConfigData->RetryTimeOut : N->Config.ArpRetryTimeout;
  C->Configured = true;
  ApplyFilters(N);
  UpdatePollTimer(N);
  return EFI_SUCCESS;
}

// Adds a mapping, which needs both addresses, or a denial, which needs at least one. A timeout of
// 0 makes the entry static; 10000000 keeps it for one second.
EFI_STATUS ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress,
                  UINT32 TimeoutValue, BOOLEAN Overwrite) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr)) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  Nic *N = C->Owner;
  ArpEntry *Existing = nullptr;
  // The IP address is the key whenever one is given; the MAC is compared only for a denial that
  // names no IP.
  for (ArpEntry &E : N->Cache) {
    if (TargetSwAddress != nullptr ? (E.HasIp && std::memcmp(E.Ip.data(), TargetSwAddress, 4) == 0)
                                   : (E.HasMac && std::memcmp(E.Mac.data(), TargetHwAddress, 6) == 0)) {
      Existing = &E;
      break;
    }
  }
  if (Existing != nullptr && !Overwrite) return EFI_ACCESS_DENIED;
  if (Existing == nullptr) {
    if (N->Cache.size() >= N->Config.ArpCacheLimit && !DropSoonestLearned(N)) return EFI_OUT_OF_RESOURCES;
    N->Cache.emplace_back();
    Existing = &N->Cache.back();
  }
  ArpEntry &E = *Existing;
  // Overwriting clears the whole entry first, so no address, flag or lifetime of the old one
  // remains.
  E = ArpEntry{};
  E.HasIp = TargetSwAddress != nullptr;
  E.HasMac = TargetHwAddress != nullptr;
  if (E.HasIp) std::memcpy(E.Ip.data(), TargetSwAddress, 4);
  if (E.HasMac) std::memcpy(E.Mac.data(), TargetHwAddress, 6);
  E.Deny = DenyFlag;
  E.Static = TimeoutValue == 0;
  E.LifeNs = static_cast<UINT64>(TimeoutValue) * 100;
  E.Expires = E.Static ? 0 : NowNanoseconds() + E.LifeNs;
  // A new mapping also answers those already waiting for that address. A deny entry leaves a
  // running resolution alone.
  if (!DenyFlag) {
    // Local copies, because the cache may change under E once FinishResolution runs the waiters'
    // handlers.
    UINT8 Ip[4], Mac[6];
    std::memcpy(Ip, E.Ip.data(), 4);
    std::memcpy(Mac, E.Mac.data(), 6);
    for (size_t Index = 0; Index < N->Resolving.size(); ++Index) {
      if (std::memcmp(N->Resolving[Index].Target.data(), Ip, 4) == 0) {
        FinishResolution(N, Index, Mac);
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

// A null address matches every entry, which lets ArpFind list the whole cache and ArpDelete empty
// it.
bool EntryMatches(const ArpEntry &E, BOOLEAN BySwAddress, const VOID *Address) {
  if (Address == nullptr) return true;
  return BySwAddress ? E.HasIp && std::memcmp(E.Ip.data(), Address, 4) == 0
                     : E.HasMac && std::memcmp(E.Mac.data(), Address, 6) == 0;
}

// Needs something to do: a refresh, or at least one of the length and count outputs. Returning the
// entries needs both, since the caller cannot walk the buffer without them.
EFI_STATUS ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength,
                   UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr || (!Refresh && EntryLength == nullptr && EntryCount == nullptr)) return EFI_INVALID_PARAMETER;
  if (Entries != nullptr && (EntryLength == nullptr || EntryCount == nullptr)) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  std::vector<ArpEntry *> Found;
  for (ArpEntry &E : C->Owner->Cache) {
    if (EntryMatches(E, BySwAddress, AddressBuffer)) Found.push_back(&E);
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  if (Refresh) {
    for (ArpEntry *E : Found) {
      // Static entries have no expiry to renew.
      if (!E->Static && E->LifeNs != 0) E->Expires = NowNanoseconds() + E->LifeNs;
    }
  }
  const UINT32 Length = sizeof(EFI_ARP_FIND_DATA) + 4 + 6;
  if (EntryLength != nullptr) *EntryLength = Length;
  if (EntryCount != nullptr) *EntryCount = static_cast<UINT32>(Found.size());
  if (Entries == nullptr) return EFI_SUCCESS;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(BS()->AllocatePool(EfiBootServicesData, Length * Found.size(), &Buffer))) return EFI_OUT_OF_RESOURCES;
  auto *Out = static_cast<UINT8 *>(Buffer);
  for (ArpEntry *E : Found) {
    EFI_ARP_FIND_DATA Head{Length, E->Deny, E->Static, 1, kEtherTypeIpv4, 6, 4};
    // Records are copied bytewise because they are packed back to back. With a 12-byte header each
    // takes 22 bytes, so the second starts at offset 22, which is not aligned for its UINT32 size
    // field.
    std::memcpy(Out, &Head, sizeof Head);
    // The IP address comes before the MAC; an address the entry does not have is written as zeros.
    std::memcpy(Out + sizeof Head, E->Ip.data(), 4);
    std::memcpy(Out + sizeof Head + 4, E->Mac.data(), 6);
    Out += Length;
  }
  *Entries = static_cast<EFI_ARP_FIND_DATA *>(Buffer);
  return EFI_SUCCESS;
}

// Removes static and deny entries as well as learned ones when they match.
EFI_STATUS ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  auto &Cache = C->Owner->Cache;
  size_t Before = Cache.size();
  Cache.erase(std::remove_if(Cache.begin(), Cache.end(),
                             [&](const ArpEntry &E) { return EntryMatches(E, BySwAddress, AddressBuffer); }),
              Cache.end());
  return Cache.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ArpFlush(EFI_ARP_PROTOCOL *This) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  auto &Cache = C->Owner->Cache;
  size_t Before = Cache.size();
  // Spares static entries only; a deny entry that was given a timeout goes as well.
  Cache.erase(std::remove_if(Cache.begin(), Cache.end(), [](const ArpEntry &E) { return !E.Static; }), Cache.end());
  return Cache.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Broadcast and multicast targets and cached entries answer at once. Otherwise one resolution per target
// address is shared by every asker; TargetHwAddress must stay valid until ResolvedEvent is signalled.
EFI_STATUS ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent, VOID *TargetHwAddress) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr || TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  Nic *N = C->Owner;
  auto *Hw = static_cast<UINT8 *>(TargetHwAddress);
  auto *Ip = static_cast<const UINT8 *>(TargetSwAddress);
  static const UINT8 AllOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (Ip == nullptr || std::memcmp(Ip, AllOnes, 4) == 0) {
    std::memcpy(Hw, kBroadcast, 6);
    return EFI_SUCCESS;
  }
  if ((Ip[0] & 0xF0) == 0xE0) {
    const UINT8 Mac[6] = {0x01, 0x00, 0x5E, static_cast<UINT8>(Ip[1] & 0x7F), Ip[2], Ip[3]};
    std::memcpy(Hw, Mac, 6);
    return EFI_SUCCESS;
  }
  if (ArpEntry *E = FindEntryByIp(N, Ip)) {
    if (E->Deny) return EFI_ACCESS_DENIED;
    std::memcpy(Hw, E->Mac.data(), 6);
    return EFI_SUCCESS;
  }
  ArpResolution *R = nullptr;
  for (ArpResolution &Existing : N->Resolving) {
    // A later asker joins the running resolution and accepts its remaining retries instead of
    // sending a request of its own.
    if (std::memcmp(Existing.Target.data(), Ip, 4) == 0) R = &Existing;
  }
  if (R == nullptr) {
    N->Resolving.emplace_back();
    R = &N->Resolving.back();
    std::memcpy(R->Target.data(), Ip, 4);
    R->Sender = C->Station;
    R->RetriesLeft = C->RetryCount;
    R->IntervalNs = static_cast<UINT64>(C->RetryTimeout) * 100;
    R->NextDeadline = NowNanoseconds() + R->IntervalNs;
    static const UINT8 Unknown[6] = {0, 0, 0, 0, 0, 0};
    SendArp(N, 1, C->Station.data(), Unknown, Ip);
  }
  // Without an event nobody is told, but the resolution still runs and a later call can find the
  // answer in the cache.
  if (ResolvedEvent != nullptr) R->Waiters.push_back({C, ResolvedEvent, Hw});
  UpdatePollTimer(N);
  // Tells the caller that the answer comes later through the event. The immediate answers above do
  // not signal it.
  return EFI_NOT_READY;
}

EFI_STATUS ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent) {
  ArpChild *C = ArpOf(This);
  if (C == nullptr || (TargetSwAddress == nullptr && ResolvedEvent == nullptr)) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (!C->Configured) return EFI_NOT_STARTED;
  std::vector<EFI_EVENT> Signal;
  // A null target means any address and a null event any event; the check above refuses both being
  // null, so cancelling everything takes ArpConfigure with null.
  CancelWaitersOf(C, static_cast<const UINT8 *>(TargetSwAddress), ResolvedEvent, Signal);
  SignalAll(Signal);
  return Signal.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ---- service bindings ----

EFI_STATUS MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Nic *N = NicOfBinding(This);
  if (N == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto *C = new MnpChild;
  C->Owner = N;
  C->Interface.Owner = C;
  C->Interface.Protocol = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                           MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};
  TplGuard Guard(TPL_CALLBACK);
  // Listed before the protocol is installed, because code notified by the installation may call
  // the new child, and MnpOf accepts listed children only.
  N->MnpChildren.push_back(C);
  EFI_STATUS Status = BS()->InstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &C->Interface.Protocol);
  if (EFI_ERROR(Status)) {
    N->MnpChildren.pop_back();
    delete C;
    return Status;
  }
  C->Handle = *ChildHandle;
  return EFI_SUCCESS;
}

// Uninstalls first (a driver still holding the child refuses), then aborts its tokens and frees its frames.
// A child destroyed from a handler inside the poll is freed when the poll ends.
EFI_STATUS MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Nic *N = NicOfBinding(This);
  if (N == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  auto It = std::find_if(N->MnpChildren.begin(), N->MnpChildren.end(),
                         [ChildHandle](MnpChild *C) { return C->Handle == ChildHandle; });
  if (It == N->MnpChildren.end()) return EFI_UNSUPPORTED;
  MnpChild *C = *It;
  // Uninstalling can stop the driver that holds the child, and that driver may destroy the same
  // child on its way out. The inner call succeeds here and the outer one finishes the work.
  if (C->Destroying) return EFI_SUCCESS;
  C->Destroying = true;
  EFI_STATUS Status =
      BS()->UninstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, &C->Interface.Protocol);
  if (EFI_ERROR(Status)) {
    C->Destroying = false;
    return Status;
  }
  ResetMnpChild(C);
  // Searched again because the uninstall and the handlers run by the reset may have changed the
  // list since It was found.
  N->MnpChildren.erase(std::find(N->MnpChildren.begin(), N->MnpChildren.end(), C));
  ApplyFilters(N);
  UpdatePollTimer(N);
  if (RootOf(N)->Polling) {
    N->DeadMnp.push_back(C);
  } else {
    delete C;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Nic *N = NicOfBinding(This);
  if (N == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto *C = new ArpChild;
  C->Owner = N;
  C->Interface.Owner = C;
  C->Interface.Protocol = {ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel};
  TplGuard Guard(TPL_CALLBACK);
  N->ArpChildren.push_back(C);
  EFI_STATUS Status =
      BS()->InstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, EFI_NATIVE_INTERFACE, &C->Interface.Protocol);
  if (EFI_ERROR(Status)) {
    N->ArpChildren.pop_back();
    delete C;
    return Status;
  }
  C->Handle = *ChildHandle;
  return EFI_SUCCESS;
}

EFI_STATUS ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Nic *N = NicOfBinding(This);
  if (N == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  auto It = std::find_if(N->ArpChildren.begin(), N->ArpChildren.end(),
                         [ChildHandle](ArpChild *C) { return C->Handle == ChildHandle; });
  if (It == N->ArpChildren.end()) return EFI_UNSUPPORTED;
  ArpChild *C = *It;
  if (C->Destroying) return EFI_SUCCESS;
  C->Destroying = true;
  EFI_STATUS Status = BS()->UninstallProtocolInterface(ChildHandle, &gEfiArpProtocolGuid, &C->Interface.Protocol);
  if (EFI_ERROR(Status)) {
    C->Destroying = false;
    return Status;
  }
  std::vector<EFI_EVENT> Signal;
  // The waiters must go before the child is freed, as each of them points to it.
  CancelWaitersOf(C, nullptr, nullptr, Signal);
  C->Configured = false;
  N->ArpChildren.erase(std::find(N->ArpChildren.begin(), N->ArpChildren.end(), C));
  ApplyFilters(N);
  UpdatePollTimer(N);
  if (RootOf(N)->Polling) {
    N->DeadArp.push_back(C);
  } else {
    delete C;
  }
  // Signalled last, from a list that does not need C, which may already be freed.
  SignalAll(Signal);
  return EFI_SUCCESS;
}

}  // namespace

Nic *InstallNic(const NicConfig &Config) {
  static bool HookRegistered = false;
  if (!HookRegistered) {
    AddShutdownHook(ForgetAll);
    HookRegistered = true;
  }
  if (EFI_ERROR(InstallDeferredCall())) return nullptr;
  SimpleNetworkConfig Snp;
  std::memcpy(Snp.Mac, Config.Mac, 6);
  Snp.MaxPacketSize = Config.MaxPacketSize;
  Snp.Link = Config.Link;
  Snp.GetStatusSamplesMedia = true;
  // Without a wire this keeps the interface reporting no media; with one, the wire's link decides.
  Snp.LinkUp = false;
  auto Owned = std::make_unique<Nic>();
  Nic *N = Owned.get();
  N->Config = Config;
  N->Snp = InstallSimpleNetwork(Snp);
  if (N->Snp == nullptr) return nullptr;
  N->Snp->LogCalls = false;
  N->Handle = N->Snp->Handle;
  // From here the list owns the record, so N stays valid and the bindings installed below can
  // already resolve it. A failure further down returns null while the record stays listed until
  // ForgetAll.
  gNicList.push_back(std::move(Owned));
  if (Config.WithAdapterInformation) {
    AdapterInfoConfig Aip;
    Aip.Link = Config.Link;
    if (Config.Link == nullptr) Aip.MediaState = EFI_NO_MEDIA;
    if (InstallAdapterInformation(N->Handle, Aip) == nullptr) return nullptr;
  }
  N->MnpBinding.Owner = N;
  N->MnpBinding.Protocol = {MnpCreateChild, MnpDestroyChild};
  if (EFI_ERROR(BS()->InstallProtocolInterface(&N->Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &N->MnpBinding.Protocol))) {
    return nullptr;
  }
  if (Config.WithArp) {
    N->ArpBinding.Owner = N;
    N->ArpBinding.Protocol = {ArpCreateChild, ArpDestroyChild};
    if (EFI_ERROR(BS()->InstallProtocolInterface(&N->Handle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &N->ArpBinding.Protocol))) {
      return nullptr;
    }
    N->ArpInstalled = true;
  }
  if (Config.WithDhcp4 && EFI_ERROR(InstallDhcp4Service(N))) return nullptr;
  if (Config.WithVlanConfig && EFI_ERROR(InstallVlanConfig(N->Handle))) return nullptr;
  return N;
}

std::vector<Nic *> Nics() {
  std::vector<Nic *> All;
  for (auto &N : gNicList) All.push_back(N.get());
  return All;
}

EFI_HANDLE NicHandle(Nic *N) { return N->Handle; }
EFI_SIMPLE_NETWORK_PROTOCOL *NicSimpleNetwork(Nic *N) { return &N->Snp->Protocol; }
const NicStatistics &NicStats(Nic *N) {
  // The interface counts filtered frames itself, so the figure is fetched when asked for. For a
  // VLAN it is the count of the shared interface.
  N->Stats.DroppedFiltered = N->Snp->FramesFiltered;
  return N->Stats;
}
void PollNic(Nic *N) { RunPoll(N); }
UINTN MnpChildCount(Nic *N) { return N->MnpChildren.size(); }
UINTN ArpChildCount(Nic *N) { return N->ArpChildren.size(); }
UINTN ReceiveBuffersInUse(Nic *N) { return N->Slots.size() - N->FreeSlots.size(); }

Nic *NicOfHandle(EFI_HANDLE Handle) {
  Nic *Found = nullptr;
  for (auto &N : gNicList) {
    ForEachLogical(N.get(), [&](Nic *L) {
      if (L->Handle == Handle) Found = L;
    });
  }
  return Found;
}

Nic *VlanNic(Nic *Parent, UINT16 VlanId) {
  for (auto &Vlan : Parent->Vlans) {
    if (Vlan->VlanId == VlanId) return Vlan.get();
  }
  return nullptr;
}

namespace {

// Takes the VLAN's children and service bindings off and forgets it. The MNP children go first: the
// stacks holding them stop, and with them their own ARP and DHCPv4 children.
EFI_STATUS UninstallVlanServices(Nic *V) {
  Nic *Parent = V->Parent;
  // RunPoll still holds pointers to its VLANs, so none may disappear under it, not even on request
  // from a handler.
  if (Parent->Polling) return EFI_ACCESS_DENIED;
  while (!V->MnpChildren.empty()) {
    if (EFI_ERROR(MnpDestroyChild(&V->MnpBinding.Protocol, V->MnpChildren.front()->Handle))) return EFI_ACCESS_DENIED;
  }
  if (V->ArpInstalled && EFI_ERROR(StopArpService(V))) return EFI_ACCESS_DENIED;
  if (V->Config.WithDhcp4) {
    EFI_STATUS Status = RemoveDhcp4Service(V);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  }
  // A consumer may still hold pointers into this VLAN's buffers and signal their recycle events,
  // so the record must outlive them.
  if (ReceiveBuffersInUse(V) != 0) return EFI_ACCESS_DENIED;
  if (V->MnpInstalled) {
    EFI_STATUS Status = BS()->UninstallProtocolInterface(V->Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                         &V->MnpBinding.Protocol);
    if (EFI_ERROR(Status)) return Status;
    // Cleared so that a repeated removal does not try to uninstall the binding twice.
    V->MnpInstalled = false;
  }
  CloseSlotEvents(V);
  auto &Vlans = Parent->Vlans;
  // Frees V itself; only Parent may be used from here on.
  Vlans.erase(
      std::find_if(Vlans.begin(), Vlans.end(), [V](const std::unique_ptr<Nic> &Owned) { return Owned.get() == V; }));
  // The shared filter and timer may have been kept up for this VLAN alone.
  ApplyFilters(Parent);
  UpdatePollTimer(Parent);
  return EFI_SUCCESS;
}

}  // namespace

Nic *InstallVlanNic(Nic *Parent, EFI_HANDLE Handle, UINT16 VlanId, UINT8 Priority) {
  // VLANs do not nest, and an id can be used once per physical NIC, since received frames are
  // sorted by id alone.
  if (Parent == nullptr || Parent->Parent != nullptr || VlanNic(Parent, VlanId) != nullptr) return nullptr;
  auto Owned = std::make_unique<Nic>();
  Nic *V = Owned.get();
  V->Config = Parent->Config;
  V->Snp = Parent->Snp;
  V->Handle = Handle;
  V->Parent = Parent;
  V->VlanId = VlanId;
  V->Priority = Priority;
  // Listed before the bindings are installed so that NicOfBinding recognises them, and so that the
  // rollback below can find and remove the record.
  Parent->Vlans.push_back(std::move(Owned));
  V->MnpBinding.Owner = V;
  V->MnpBinding.Protocol = {MnpCreateChild, MnpDestroyChild};
  bool Done = !EFI_ERROR(BS()->InstallProtocolInterface(&V->Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                        EFI_NATIVE_INTERFACE, &V->MnpBinding.Protocol));
  V->MnpInstalled = Done;
  if (Done && V->Config.WithArp) {
    V->ArpBinding.Owner = V;
    V->ArpBinding.Protocol = {ArpCreateChild, ArpDestroyChild};
    Done = !EFI_ERROR(BS()->InstallProtocolInterface(&V->Handle, &gEfiArpServiceBindingProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &V->ArpBinding.Protocol));
    V->ArpInstalled = Done;
  }
  if (Done && V->Config.WithDhcp4) Done = !EFI_ERROR(InstallDhcp4Service(V));
  if (!Done) {
    // MnpInstalled and ArpInstalled tell the rollback which bindings exist.
    UninstallVlanServices(V);
    return nullptr;
  }
  return V;
}

// Takes effect with the next frame, as SendFrame builds the tag anew each time.
void SetVlanPriority(Nic *Vlan, UINT8 Priority) { Vlan->Priority = Priority; }

EFI_STATUS RemoveVlanNic(Nic *Vlan) {
  if (Vlan == nullptr || Vlan->Parent == nullptr || !Known(Vlan)) return EFI_INVALID_PARAMETER;
  return UninstallVlanServices(Vlan);
}

EFI_STATUS StopArpService(Nic *N) {
  if (!N->ArpInstalled) return EFI_NOT_STARTED;
  // Always takes the front child, since each destroy shortens the list. If one refuses, those
  // already destroyed stay gone and the binding stays installed.
  while (!N->ArpChildren.empty()) {
    EFI_STATUS Status = ArpDestroyChild(&N->ArpBinding.Protocol, N->ArpChildren.front()->Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status =
      BS()->UninstallProtocolInterface(N->Handle, &gEfiArpServiceBindingProtocolGuid, &N->ArpBinding.Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Stops RunPoll from passing ARP frames to ArpInput, so cached entries are no longer learned and
  // requests no longer answered.
  N->ArpInstalled = false;
  return EFI_SUCCESS;
}

}  // namespace host::network
