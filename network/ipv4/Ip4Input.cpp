// The IPv4 input path: header checks, cast type, reassembly (bounded), demultiplexing to the protocol
// instances and pairing queued datagrams with receive tokens.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../common/Ip4Address.h"

namespace {

// Fragments held by all reassembly entries of a service. Every held fragment pins one of the link's
// receive buffers, so this stays well below what a NIC hands out.
constexpr UINTN kReassemblyMaxFragments = 64;

IP4_LINK_INTERFACE *InterfaceOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_LINK_INTERFACE, Link); }
IP4_CHILD_INSTANCE *InstanceOfAddressLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_CHILD_INSTANCE, AddressLink); }
PACKET_BUFFER *PacketOfLink(LIST_LINK *Link) { return BASE_CR(Link, PACKET_BUFFER, Link); }
REASSEMBLY_ENTRY *EntryOfLink(LIST_LINK *Link) { return BASE_CR(Link, REASSEMBLY_ENTRY, Link); }

UINTN FragmentsOf(REASSEMBLY_ENTRY *Entry) {
  UINTN Count = 0;
  for (LIST_LINK *Link = ListFirst(&Entry->Fragments); !ListIsHead(&Entry->Fragments, Link); Link = ListNext(Link)) {
    ++Count;
  }
  return Count;
}

// Subtracts the size the fragment has now, so it must run before the fragment is freed or trimmed.
// After a trim the new size has to be added back.
VOID ForgetFragment(IP4_NIC_SERVICE *Service, PACKET_BUFFER *Fragment) {
  Service->ReassemblyBytes -= Fragment->TotalSize;
}

// Frees the entry and every fragment it holds; the entry must already be out of its bucket.
VOID FreeReassemblyEntry(IP4_NIC_SERVICE *Service, REASSEMBLY_ENTRY *Entry) {
  while (!ListIsEmpty(&Entry->Fragments)) {
    PACKET_BUFFER *Fragment = PacketOfLink(ListFirst(&Entry->Fragments));
    ListUnlink(&Fragment->Link);
    // Service is null when DetachReassemblyEntry has already taken these bytes off the total;
    // subtracting them again would wrap the unsigned count.
    if (Service != nullptr) ForgetFragment(Service, Fragment);
    PacketFree(Fragment);
  }
  PoolRelease(Entry);
}

// Takes the entry out of its bucket and out of the service's totals; its fragments stay with it.
VOID DetachReassemblyEntry(IP4_NIC_SERVICE *Service, REASSEMBLY_ENTRY *Entry) {
  ListUnlink(&Entry->Link);
  ListInit(&Entry->Link);
  Service->ReassemblyCount--;
  for (LIST_LINK *Link = ListFirst(&Entry->Fragments); !ListIsHead(&Entry->Fragments, Link); Link = ListNext(Link)) {
    ForgetFragment(Service, PacketOfLink(Link));
  }
}

// Detaching settles the service's count and bytes, so the entry is then freed with a null service
// to keep the bytes from being subtracted twice.
VOID DropReassemblyEntry(IP4_NIC_SERVICE *Service, REASSEMBLY_ENTRY *Entry) {
  DetachReassemblyEntry(Service, Entry);
  FreeReassemblyEntry(nullptr, Entry);
}

// Counts by walking the whole table instead of keeping a total. KeepReassemblyBounds therefore
// asks for it last, when the two cheap limits are met.
UINTN HeldFragments(IP4_NIC_SERVICE *Service) {
  UINTN Count = 0;
  for (UINTN Bucket = 0; Bucket < IP4_REASSEMBLY_BUCKETS; ++Bucket) {
    LIST_LINK *Head = &Service->Reassembly[Bucket];
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      Count += FragmentsOf(EntryOfLink(Link));
    }
  }
  return Count;
}

// Age goes by Sequence, which is given when the entry is created and not renewed by later
// fragments. The smallest number is thus the datagram begun first.
REASSEMBLY_ENTRY *OldestEntry(IP4_NIC_SERVICE *Service) {
  REASSEMBLY_ENTRY *Oldest = nullptr;
  for (UINTN Bucket = 0; Bucket < IP4_REASSEMBLY_BUCKETS; ++Bucket) {
    LIST_LINK *Head = &Service->Reassembly[Bucket];
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      REASSEMBLY_ENTRY *Entry = EntryOfLink(Link);
      if (Oldest == nullptr || Entry->Sequence < Oldest->Sequence) Oldest = Entry;
    }
  }
  return Oldest;
}

// Drops the oldest entries until the table is inside its bounds. FALSE when Current itself went.
BOOLEAN KeepReassemblyBounds(IP4_NIC_SERVICE *Service, REASSEMBLY_ENTRY *Current) {
  BOOLEAN CurrentKept = TRUE;
  for (;;) {
    BOOLEAN Over =
        Service->ReassemblyCount > IP4_REASSEMBLY_MAX_ENTRIES || Service->ReassemblyBytes > IP4_REASSEMBLY_MAX_BYTES;
    if (!Over) Over = HeldFragments(Service) > kReassemblyMaxFragments;
    if (!Over) return CurrentKept;
    REASSEMBLY_ENTRY *Oldest = OldestEntry(Service);
    if (Oldest == nullptr) return CurrentKept;
    // The entry being worked on can be the oldest itself. It is then freed below with its
    // fragments, and the caller must not touch it after FALSE.
    if (Oldest == Current) CurrentKept = FALSE;
    Service->Counters.ReassemblyEvicted++;
    DropReassemblyEntry(Service, Oldest);
  }
}

// Called when the reassembled packet is freed, whose data lies in the entry's fragments. The entry
// has left the service's totals by then, hence the null service.
VOID OnReassembledFreed(VOID *Context) { FreeReassemblyEntry(nullptr, static_cast<REASSEMBLY_ENTRY *>(Context)); }

// A copy of the datagram in memory of its own, header included, so that the NIC buffer it came in (or
// the reassembly entry holding its header) can go.
PACKET_BUFFER *DetachedCopy(PACKET_BUFFER *Packet) {
  auto *Head = static_cast<IP4_HEAD *>(Packet->NetworkHeader);
  if (Head == nullptr) return nullptr;
  UINT32 HeadLength = Ip4HeadLength(Head);
  PACKET_BUFFER *Copy = PacketDuplicateWithRoom(Packet, HeadLength);
  if (Copy == nullptr) return nullptr;
  // The header goes in the room in front of the data, which the receive path never claims.
  UINT8 *Room = Copy->Windows[0].BlockStart;
  MemoryCopy(Room, Head, HeadLength);
  Copy->NetworkHeader = Room;
  return Copy;
}

BOOLEAN SourceIsSubnetBroadcast(IP4_NIC_SERVICE *Service, UINT32 Src) {
  LIST_LINK *Head = &Service->Interfaces;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    // With a 32-bit mask there are no host bits and so no subnet broadcast; without this test a
    // legitimate source could be refused.
    if (Interface->Configured && Interface->Address != 0 && Interface->SubnetMask != 0xFFFFFFFFU &&
        Src == Interface->Broadcast) {
      return TRUE;
    }
  }
  return FALSE;
}

// The cast type of a datagram for the host as a whole.
INTN HostCastType(IP4_NIC_SERVICE *Service, UINT32 Dst, UINT32 Src) {
  // The answer when nothing matches. Under promiscuous receive a datagram for another host is
  // still let through; otherwise IP4_CAST_NONE makes PreprocessIp4Packet refuse it.
  INTN Base = Service->MnpConfig.EnablePromiscuousReceive ? IP4_CAST_PROMISCUOUS : IP4_CAST_NONE;
  LIST_LINK *Head = &Service->Interfaces;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    if (!Interface->Configured || Src == Interface->Broadcast) continue;
    INTN Type = Ip4CastType(Dst, Interface);
    // The cast types are compared as numbers, so the order of the IP4_CAST_ values matters here.
    // The first interface in the list that ranks above Base decides.
    if (Type > Base) return Type;
  }
  if (Dst == IP4_ALL_BROADCAST) {
    IP4_LINK_INTERFACE *Interface = FindSubnetInterface(Service, Src);
    if (Interface != nullptr && Src != Interface->Broadcast) return IP4_CAST_LOCAL_BROADCAST;
  } else if (Ip4IsMulticast(Dst) && FindIgmpGroup(Service, Dst) != nullptr) {
    return IP4_CAST_MULTICAST;
  }
  return Base;
}

// Reassembly of one fragment (header already trimmed). On success *Packet is the whole datagram;
// EFI_INVALID_PARAMETER when the fragment was kept or dropped (*Packet is then null: the fragment is
// either held by the entry or freed here).
EFI_STATUS ReassembleFragment(IP4_NIC_SERVICE *Service, PACKET_BUFFER **Packet, IP4_HEAD *Head) {
  PACKET_BUFFER *Fragment = *Packet;
  IP4_PACKET_INFO *Info = Ip4InfoOf(Fragment);
  *Packet = nullptr;
  // The sum merely spreads datagrams over the buckets. Equal keys land in the same bucket, so one
  // bucket is searched, and the four fields are still compared because different keys can share
  // it.
  UINT32 Index = (UINT32)(Head->Dst + Head->Src + ((UINT32)Head->Id << 16) + Head->Protocol) % IP4_REASSEMBLY_BUCKETS;
  LIST_LINK *Bucket = &Service->Reassembly[Index];
  REASSEMBLY_ENTRY *Entry = nullptr;
  for (LIST_LINK *Link = ListFirst(Bucket); !ListIsHead(Bucket, Link); Link = ListNext(Link)) {
    REASSEMBLY_ENTRY *Candidate = EntryOfLink(Link);
    if (Candidate->Dst == Head->Dst && Candidate->Src == Head->Src && Candidate->Id == Head->Id &&
        Candidate->Protocol == Head->Protocol) {
      Entry = Candidate;
      break;
    }
  }
  if (Entry == nullptr) {
    Entry = static_cast<REASSEMBLY_ENTRY *>(PoolAllocZeroed(sizeof(REASSEMBLY_ENTRY)));
    if (Entry == nullptr) {
      PacketFree(Fragment);
      return EFI_INVALID_PARAMETER;
    }
    Entry->Dst = Head->Dst;
    Entry->Src = Head->Src;
    Entry->Id = Head->Id;
    Entry->Protocol = Head->Protocol;
    // Set once, when the first fragment to arrive creates the entry. Later fragments do not extend
    // it, so a trickle of them cannot keep an entry alive.
    Entry->Life = IP4_REASSEMBLY_LIFE;
    Entry->Sequence = Service->ReassemblySequence++;
    ListInit(&Entry->Fragments);
    ListAddHead(Bucket, &Entry->Link);
    Service->ReassemblyCount++;
  }

  // N: the first fragment starting after the new one; P: the one before it.
  LIST_LINK *Next = ListFirst(&Entry->Fragments);
  // Equal starts are stepped over, so a held fragment with the same start becomes Previous. With
  // pieces starting at 0, 1480 and 2960, a new one at 1480 goes before 2960 and is checked against
  // the held 1480.
  while (!ListIsHead(&Entry->Fragments, Next) && Ip4InfoOf(PacketOfLink(Next))->Start <= Info->Start) {
    Next = ListNext(Next);
  }
  LIST_LINK *Previous = Next->Prev;
  if (!ListIsHead(&Entry->Fragments, Previous)) {
    IP4_PACKET_INFO *Before = Ip4InfoOf(PacketOfLink(Previous));
    if (Info->Start < Before->End) {
      // Nothing new in it: with 0 to 1480 held, a second 0 to 1480 is dropped. What was held first
      // wins over what comes later.
      if (Info->End <= Before->End) {
        Service->Counters.Duplicate++;
        PacketFree(Fragment);
        return EFI_INVALID_PARAMETER;
      }
      // Only the front is cut. With 0 to 1480 held, a new 800 to 2960 becomes 1480 to 2960.
      TrimFragment(Fragment, Before->End, Info->End);
    }
  }
  // Put it before N, then cut away what it covers.
  Fragment->Link.Next = Next;
  Fragment->Link.Prev = Next->Prev;
  Next->Prev->Next = &Fragment->Link;
  Next->Prev = &Fragment->Link;
  // Added before the loop, since its branches subtract the fragment's size again when they drop or
  // trim it.
  Service->ReassemblyBytes += Fragment->TotalSize;
  // Held pieces do not overlap one another, so the loop ends at the first one reaching past the
  // new fragment's end; those behind it cannot be touched.
  while (!ListIsHead(&Entry->Fragments, Next)) {
    PACKET_BUFFER *After = PacketOfLink(Next);
    IP4_PACKET_INFO *AfterInfo = Ip4InfoOf(After);
    if (AfterInfo->End <= Info->End) {
      // Next moves on before After is unlinked and freed, as the link lies inside the packet. Both
      // the entry's length and the service's bytes lose the piece.
      Next = ListNext(Next);
      ListUnlink(&After->Link);
      Entry->CurrentLength -= AfterInfo->Length;
      ForgetFragment(Service, After);
      PacketFree(After);
      continue;
    }
    // Possible once the front has been cut. With 0 to 1480 and 1480 to 4440 held, a new 800 to
    // 2960 shrinks to 1480 to 2960, which the second piece covers whole. Its length has not been
    // added to the entry yet, so only the service's bytes are corrected.
    if (AfterInfo->Start == Info->Start) {
      ListUnlink(&Fragment->Link);
      ForgetFragment(Service, Fragment);
      Service->Counters.Duplicate++;
      PacketFree(Fragment);
      return EFI_INVALID_PARAMETER;
    }
    if (AfterInfo->Start < Info->End) {
      // The size is taken off, changed and put back, so the service's total follows the trim. A
      // new 1480 to 2960 in front of a piece starting at 2000 is left as 1480 to 2000.
      ForgetFragment(Service, Fragment);
      TrimFragment(Fragment, Info->Start, AfterInfo->Start);
      Service->ReassemblyBytes += Fragment->TotalSize;
    }
    break;
  }

  // Overlaps are gone by now, so no byte of the datagram is counted twice.
  Entry->CurrentLength += Info->Length;
  // The header and info of the piece at offset 0 stand for the whole datagram later. Both stay
  // valid because that piece is not replaced: a later one starting at 0 sorts behind it and is
  // dropped or loses its front.
  if (Info->Start == 0) {
    Entry->FirstHeader = Head;
    Entry->FirstInfo = Info;
  }
  // The fragment without the more-fragments flag fixes the datagram's length: 2960 to 3500 as the
  // last one gives 3500. Zero means that it has not come yet, and a second such fragment does not
  // change the value.
  if ((Head->Fragment & IP4_FLAG_MORE_FRAGMENTS) == 0 && Entry->TotalLength == 0) Entry->TotalLength = Info->End;

  // Must come before anything else reads Entry: on FALSE the entry is already freed, and the new
  // fragment with it.
  if (!KeepReassemblyBounds(Service, Entry)) return EFI_INVALID_PARAMETER;

  if (Entry->TotalLength == 0 || Entry->CurrentLength < Entry->TotalLength) return EFI_INVALID_PARAMETER;
  DetachReassemblyEntry(Service, Entry);
  PACKET_BUFFER *Last = PacketOfLink(Entry->Fragments.Prev);
  // The byte count alone can mislead. Pieces 0 to 1480, 2960 to 3500 as the last one, and 4000 to
  // 5480 add up to 3500 although 1480 to 2960 is missing; the end of 5480 gives it away. With a
  // matching end and no overlaps, a full count leaves no gap.
  if (Ip4InfoOf(Last)->End != Entry->TotalLength || Entry->FirstHeader == nullptr) {
    // Bytes beyond the last fragment's end: a malformed datagram.
    Service->Counters.BadFragment++;
    FreeReassemblyEntry(nullptr, Entry);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Windows = 0;
  for (LIST_LINK *Link = ListFirst(&Entry->Fragments); !ListIsHead(&Entry->Fragments, Link); Link = ListNext(Link)) {
    PACKET_BUFFER *Piece = PacketOfLink(Link);
    for (UINT32 W = 0; W < Piece->WindowCount; ++W) {
      if (Piece->Windows[W].Size != 0) ++Windows;
    }
  }
  // Sized by the count just taken, which skips empty windows as the filling loop does. At least
  // one element is asked for, so the size is not 0.
  auto *Table = static_cast<DATA_FRAGMENT *>(PoolAlloc((Windows == 0 ? 1 : Windows) * sizeof(DATA_FRAGMENT)));
  PACKET_BUFFER *Whole = nullptr;
  if (Table != nullptr) {
    UINT32 Used = 0;
    for (LIST_LINK *Link = ListFirst(&Entry->Fragments); !ListIsHead(&Entry->Fragments, Link); Link = ListNext(Link)) {
      PACKET_BUFFER *Piece = PacketOfLink(Link);
      for (UINT32 W = 0; W < Piece->WindowCount; ++W) {
        if (Piece->Windows[W].Size == 0) continue;
        Table[Used].Bytes = Piece->Windows[W].DataStart;
        Table[Used].Length = Piece->Windows[W].Size;
        ++Used;
      }
    }
    // The table points at the bytes inside the held fragments, so the entry must live as long as
    // the new packet. It is passed as the context of OnReassembledFreed, which frees it then.
    Whole = PacketFromFragments(Table, Used, 0, 0, OnReassembledFreed, Entry);
    PoolRelease(Table);
  }
  if (Whole == nullptr) {
    FreeReassemblyEntry(nullptr, Entry);
    return EFI_INVALID_PARAMETER;
  }
  Whole->NetworkHeader = Entry->FirstHeader;
  // The first fragment's cast type, link flag and status hold for the whole; the start, length and
  // end copied along describe that fragment alone and are overwritten.
  MemoryCopy(Ip4InfoOf(Whole), Entry->FirstInfo, sizeof(IP4_PACKET_INFO));
  IP4_PACKET_INFO *WholeInfo = Ip4InfoOf(Whole);
  WholeInfo->Start = 0;
  WholeInfo->Length = Entry->TotalLength;
  WholeInfo->End = Entry->TotalLength;
  Service->Counters.Reassembled++;
  *Packet = Whole;
  return EFI_SUCCESS;
}

// Runs when the consumer signals the recycle event of its receive data. The packet, the event and
// the instance are all reached through Wrap, so Wrap is released last.
VOID OnReceiveDataRecycled(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<RECEIVE_DATA_WRAP *>(Context);
  IP4_CHILD_INSTANCE *Instance = Wrap->Instance;
  BOOLEAN Locked = !EFI_ERROR(TryTakeTplLock(&Instance->RecycleLock));
  ListUnlink(&Wrap->Link);
  if (Locked) ReleaseTplLock(&Instance->RecycleLock);
  PacketFree(Wrap->Packet);
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  PoolRelease(Wrap);
}

// The receive data for one delivery; null on allocation failure.
RECEIVE_DATA_WRAP *WrapReceivedPacket(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet) {
  // The structure already contains one fragment descriptor, so three windows need two more. A
  // packet without windows counts as one, since 0 - 1 would wrap to a huge size.
  UINT32 Windows = Packet->WindowCount == 0 ? 1 : Packet->WindowCount;
  UINTN Size = sizeof(RECEIVE_DATA_WRAP) + (Windows - 1) * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto *Wrap = static_cast<RECEIVE_DATA_WRAP *>(PoolAllocZeroed(Size));
  if (Wrap == nullptr) return nullptr;
  Wrap->Instance = Instance;
  Wrap->Packet = Packet;
  ListInit(&Wrap->Link);
  if (EFI_ERROR(
          gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReceiveDataRecycled, Wrap, &Wrap->RxData.RecycleSignal))) {
    // On failure just the wrap is released; the packet still belongs to the caller, which decides
    // what becomes of it.
    PoolRelease(Wrap);
    return nullptr;
  }
  EFI_IP4_RECEIVE_DATA *Rx = &Wrap->RxData;
  // A raw-mode instance gets no separate header here, because RawView has already put it in front
  // of the data.
  if (!Instance->ConfigData.RawData && Packet->NetworkHeader != nullptr) {
    auto *Head = static_cast<IP4_HEAD *>(Packet->NetworkHeader);
    UINT32 HeadLength = Ip4HeadLength(Head);
    // The consumer's own copy, back in network order.
    auto *Copy = Wrap->NetworkHeader;
    MemoryCopy(Copy, Head, HeadLength);
    SwapIp4HeaderOrder(Copy);
    Rx->HeaderLength = HeadLength;
    Rx->Header = reinterpret_cast<EFI_IP4_HEADER *>(Copy);
    // A header of 24 bytes leaves 4 bytes of options; one of 20 leaves none, and Options is then
    // null.
    Rx->OptionsLength = HeadLength - IP4_MIN_HEADER_LENGTH;
    Rx->Options = Rx->OptionsLength > 0 ? reinterpret_cast<UINT8 *>(Copy) + IP4_MIN_HEADER_LENGTH : nullptr;
  }
  Rx->DataLength = Packet->TotalSize;
  UINT32 Count = 0;
  for (UINT32 W = 0; W < Packet->WindowCount; ++W) {
    // Empty windows are skipped, so FragmentCount can be lower than the window count. The table
    // was sized for them all and cannot overflow.
    if (Packet->Windows[W].Size == 0) continue;
    Rx->FragmentTable[Count].FragmentLength = Packet->Windows[W].Size;
    Rx->FragmentTable[Count].FragmentBuffer = Packet->Windows[W].DataStart;
    ++Count;
  }
  Rx->FragmentCount = Count;
  return Wrap;
}

// A private copy for a raw-mode instance: the header (network order, options included) in front of the
// data, in memory of its own so no other delivery sees it.
PACKET_BUFFER *RawView(PACKET_BUFFER *Packet, IP4_HEAD *Head) {
  UINT32 HeadLength = Ip4HeadLength(Head);
  PACKET_BUFFER *Copy = PacketDuplicateWithRoom(Packet, HeadLength);
  if (Copy == nullptr) return nullptr;
  // Claiming at the front turns the reserved room into packet data, so TotalSize now includes the
  // header and the queue limits count it too.
  UINT8 *Front = PacketClaimSpace(Copy, HeadLength, TRUE);
  if (Front == nullptr) {
    PacketFree(Copy);
    return nullptr;
  }
  MemoryCopy(Front, Head, HeadLength);
  SwapIp4HeaderOrder(reinterpret_cast<IP4_HEAD *>(Front));
  Copy->NetworkHeader = nullptr;
  return Copy;
}

// Whether Instance takes the datagram, by its filters.
BOOLEAN InstanceAccepts(IP4_CHILD_INSTANCE *Instance, IP4_HEAD *Head, PACKET_BUFFER *Packet, INTN CastType) {
  const EFI_IP4_CONFIG_DATA *Config = &Instance->ConfigData;
  // An instance that is not configured, or whose receive timeout is 0xFFFFFFFF, takes nothing, not
  // even under promiscuous receive.
  if (Instance->State != Ip4InstanceConfigured || Config->ReceiveTimeout == 0xFFFFFFFFU) return FALSE;
  if (Config->AcceptPromiscuous) return TRUE;
  UINT8 Protocol = Head->Protocol;
  // An ICMP error is of interest to the protocol whose datagram caused it. An instance that does
  // not itself listen for ICMP is therefore matched by the protocol in the quoted header.
  if (Protocol == IP4_PROTOCOL_ICMP && !Config->AcceptAnyProtocol && Config->DefaultProtocol != IP4_PROTOCOL_ICMP) {
    UINT8 Type = 0;
    if (PacketCopyFront(Packet, 1, &Type) == 1 && Type < sizeof(IcmpTypeClasses) &&
        IcmpTypeClasses[Type] == ICMP_CLASS_ERROR) {
      if (!Config->AcceptIcmpErrors) return FALSE;
      UINT8 Embedded[18];
      if (PacketCopyFront(Packet, sizeof(Embedded), Embedded) != sizeof(Embedded)) return FALSE;
      // Byte 17 is the protocol field: 8 bytes of ICMP header plus offset 9 in the quoted IP
      // header. For an error about a UDP datagram it holds 17, so an instance for UDP matches.
      Protocol = Embedded[17];
    }
  }
  if (!Config->AcceptAnyProtocol && Protocol != Config->DefaultProtocol) return FALSE;
  if (CastType == IP4_CAST_LOCAL_BROADCAST || CastType == IP4_CAST_SUBNET_BROADCAST) {
    return Config->AcceptBroadcast;
  }
  if (CastType == IP4_CAST_MULTICAST) {
    // An instance with no address of its own, which has not asked for the default one, takes
    // multicast without having joined the group.
    if (!Config->UseDefaultAddress && Instance->Interface->Address == 0) return TRUE;
    EFI_IPv4_ADDRESS Group;
    // The instance's groups are compared in network order, while Head->Dst has been in host order
    // since PreprocessIp4Packet.
    Ip4ToNetwork(Head->Dst, &Group);
    for (UINT32 Index = 0; Index < Instance->GroupCount; ++Index) {
      if (MemoryCompare(&Instance->Groups[Index], &Group, sizeof(Group)) == 0) return TRUE;
    }
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Its own inverse, so the same call converts both ways. PreprocessIp4Packet applies it to the
// received header, WrapReceivedPacket and RawView to their copies; a second call on the same
// header would undo the first. The checksum field is left as it is.
IP4_HEAD *SwapIp4HeaderOrder(IP4_HEAD *Head) {
  Head->TotalLength = Ip4Swap16(Head->TotalLength);
  Head->Id = Ip4Swap16(Head->Id);
  Head->Fragment = Ip4Swap16(Head->Fragment);
  Head->Src = Ip4Swap32(Head->Src);
  Head->Dst = Ip4Swap32(Head->Dst);
  return Head;
}

IP4_LINK_INTERFACE *FindSubnetInterface(IP4_NIC_SERVICE *Service, UINT32 Address) {
  LIST_LINK *Head = &Service->Interfaces;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    if (Interface->Configured && ((Address ^ Interface->Address) & Interface->SubnetMask) == 0) return Interface;
  }
  return nullptr;
}

INTN Ip4CastType(UINT32 Address, const IP4_LINK_INTERFACE *Interface) {
  if (Address == Interface->Address) return IP4_CAST_LOCAL_HOST;
  if (Address == Interface->Broadcast) return IP4_CAST_SUBNET_BROADCAST;
  return IP4_CAST_NONE;
}

// Cuts the fragment down to what lies between Start and End, keeping info and packet size in step.
// Cutting 800 to 2960 at a start of 1480 removes 680 bytes and leaves a length of 1480. The
// service's byte total is not touched; a caller whose fragment is already counted must correct it.
VOID TrimFragment(PACKET_BUFFER *Packet, INTN Start, INTN End) {
  IP4_PACKET_INFO *Info = Ip4InfoOf(Packet);
  if (Info->Start < Start) {
    INTN Cut = Start - Info->Start;
    PacketTrim(Packet, (UINT32)Cut, TRUE);
    Info->Start = Start;
    Info->Length -= Cut;
  }
  if (End < Info->End) {
    INTN Cut = Info->End - End;
    PacketTrim(Packet, (UINT32)Cut, FALSE);
    Info->End = End;
    Info->Length -= Cut;
  }
}

BOOLEAN Ip4OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received) {
  UINT32 Index = 0;
  while (Index < Length) {
    UINT8 Type = Options[Index];
    // Type 0 ends the list, and whatever follows it is not looked at. Type 1 is a single byte of
    // padding without a length.
    if (Type == 0) return TRUE;
    if (Type == 1) {
      ++Index;
      continue;
    }
    if (Index + 1 >= Length) return FALSE;
    UINT32 OptionLength = Options[Index + 1];
    // A length below 2 would not cover the type and length bytes, and 0 would stop the walk from
    // advancing. Index is below Length here, so the subtraction cannot wrap.
    if (OptionLength < 2 || OptionLength > Length - Index) return FALSE;
    // Record route and the loose and strict source routes share one layout: type, length and
    // pointer, then addresses of 4 bytes. A length of 11 holds two addresses.
    if (Type == 7 || Type == 0x83 || Type == 0x89) {
      if (OptionLength < 3 || (OptionLength - 3) % 4 != 0) return FALSE;
      UINT32 Pointer = Options[Index + 2];
      // The pointer counts from 1, so the first address is at 4. With a length of 11, a pointer of
      // 12 means that the list is used up, and anything larger is refused.
      if (Pointer > OptionLength + 1 || Pointer % 4 != 0) return FALSE;
      if (Type != 7) {
        // A source route that arrives here must be finished, so its pointer has to be one past the
        // end; one we send must still be at its first address. Record route may stand anywhere in
        // between.
        if (Received && Pointer != OptionLength + 1) return FALSE;
        if (!Received && Pointer != 4) return FALSE;
      }
    }
    Index += OptionLength;
  }
  return TRUE;
}

// Must run before the first fragment is looked up, because the searches walk the bucket lists. It
// resets the lists without freeing entries, so a table in use needs CleanReassemblyTable first.
VOID InitReassemblyTable(IP4_NIC_SERVICE *Service) {
  for (UINTN Bucket = 0; Bucket < IP4_REASSEMBLY_BUCKETS; ++Bucket) ListInit(&Service->Reassembly[Bucket]);
  Service->ReassemblyCount = 0;
  Service->ReassemblyBytes = 0;
}

VOID CleanReassemblyTable(IP4_NIC_SERVICE *Service) {
  for (UINTN Bucket = 0; Bucket < IP4_REASSEMBLY_BUCKETS; ++Bucket) {
    LIST_LINK *Head = &Service->Reassembly[Bucket];
    // A null Next marks a bucket that was never initialised, so cleaning up after an incomplete
    // start does not walk it.
    if (Head->Next == nullptr) continue;
    while (!ListIsEmpty(Head)) DropReassemblyEntry(Service, EntryOfLink(ListFirst(Head)));
  }
}

VOID AgeReassemblyTable(IP4_NIC_SERVICE *Service) {
  for (UINTN Bucket = 0; Bucket < IP4_REASSEMBLY_BUCKETS; ++Bucket) {
    LIST_LINK *Head = &Service->Reassembly[Bucket];
    LIST_LINK *Link = ListFirst(Head);
    while (!ListIsHead(Head, Link)) {
      REASSEMBLY_ENTRY *Entry = EntryOfLink(Link);
      // The link is advanced first, because the entry it lies in may be freed below.
      Link = ListNext(Link);
      if (Entry->Life > 0 && --Entry->Life == 0) {
        Service->Counters.ReassemblyExpired++;
        DropReassemblyEntry(Service, Entry);
      }
    }
  }
}

// Keeps the instance's count and bytes in step with its queue. The size must be the one that was
// added on queueing, so call it before the packet is trimmed or freed. The packet itself stays
// with the caller.
VOID UnlinkReceivedPacket(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet) {
  ListUnlink(&Packet->Link);
  Instance->ReceivedCount--;
  Instance->ReceivedBytes -= Packet->TotalSize;
}

VOID AgeReceivedPackets(IP4_CHILD_INSTANCE *Instance) {
  LIST_LINK *Link = ListFirst(&Instance->Received);
  while (!ListIsHead(&Instance->Received, Link)) {
    PACKET_BUFFER *Packet = PacketOfLink(Link);
    Link = ListNext(Link);
    IP4_PACKET_INFO *Info = Ip4InfoOf(Packet);
    // A life of 0 from the start means no time limit, so such packets stay until a token takes
    // them. One with 1 left is freed on this tick.
    if (Info->Life > 0 && --Info->Life == 0) {
      UnlinkReceivedPacket(Instance, Packet);
      PacketFree(Packet);
    }
  }
}

// The checks run in a fixed order: length and checksum on the header as received, then the swap to
// host order, then addresses, options and fragment fields. On an error the caller frees
// *PacketInOut if it is not null; ReassembleFragment sets it to null when it has taken the
// fragment.
EFI_STATUS PreprocessIp4Packet(IP4_NIC_SERVICE *Service, PACKET_BUFFER **PacketInOut, IP4_HEAD *Head, UINT8 *Options,
                               UINT32 OptionLength, UINT32 Flags) {
  PACKET_BUFFER *Packet = *PacketInOut;
  UINT32 TotalLength = Ip4Swap16(Head->TotalLength);
  UINT32 HeadLength = Ip4HeadLength(Head);
  // Link padding behind the datagram.
  if (TotalLength < Packet->TotalSize && TotalLength >= HeadLength) {
    PacketTrim(Packet, Packet->TotalSize - TotalLength, FALSE);
  }
  if ((Head->HeadLengthVersion >> 4) != 4 || HeadLength < IP4_MIN_HEADER_LENGTH || HeadLength > TotalLength ||
      TotalLength != Packet->TotalSize) {
    Service->Counters.BadHeader++;
    return EFI_INVALID_PARAMETER;
  }
  // Every header checksum is verified; a field of 0 is no excuse.
  if (OnesComplementSum(reinterpret_cast<UINT8 *>(Head), HeadLength) != 0xFFFF) {
    Service->Counters.BadChecksum++;
    return EFI_INVALID_PARAMETER;
  }
  // Done only after the checksum, which covers the header as it was received. From here on the
  // fields are in host order, as the ICMP, IGMP and demultiplexing code expects.
  SwapIp4HeaderOrder(Head);
  Packet->NetworkHeader = Head;

  // A multicast, broadcast or class E source names no host; answering it would reach the whole link.
  if (Head->Src >= 0xE0000000U || SourceIsSubnetBroadcast(Service, Head->Src)) {
    Service->Counters.SpoofedSource++;
    return EFI_INVALID_PARAMETER;
  }

  IP4_PACKET_INFO *Info = Ip4InfoOf(Packet);
  MemoryZero(Info, sizeof(*Info));
  Info->LinkFlag = Flags;
  Info->CastType = HostCastType(Service, Head->Dst, Head->Src);
  // The offset field counts units of 8 bytes. A field of 185 with a total length of 1500 and a
  // 20-byte header gives 1480 to 2960.
  Info->Start = (INTN)(Head->Fragment & IP4_OFFSET_MASK) * 8;
  Info->Length = (INTN)(TotalLength - HeadLength);
  Info->End = Info->Start + Info->Length;
  Info->Status = (INTN)EFI_SUCCESS;
  if (Info->CastType == IP4_CAST_NONE) {
    Service->Counters.NotForUs++;
    return EFI_INVALID_PARAMETER;
  }
  // The offset alone can reach 65528, so a long fragment there would end beyond the largest
  // possible datagram.
  if (Info->End > IP4_MAX_PACKET_SIZE) {
    Service->Counters.BadFragment++;
    return EFI_INVALID_PARAMETER;
  }
  if (OptionLength > 0 && !Ip4OptionsValid(Options, OptionLength, TRUE)) {
    Service->Counters.BadOptions++;
    return EFI_INVALID_PARAMETER;
  }
  // With the header gone, the packet holds just the bytes that Start and End describe, which is
  // what TrimFragment and the reassembly count on. Head stays usable, as the memory is still the
  // packet's.
  PacketTrim(Packet, HeadLength, TRUE);
  BOOLEAN More = (Head->Fragment & IP4_FLAG_MORE_FRAGMENTS) != 0;
  if (!More && Info->Start == 0) return EFI_SUCCESS;

  // A fragment. Empty ones carry nothing to place and are refused with the other malformed ones.
  if ((Head->Fragment & IP4_FLAG_DONT_FRAGMENT) != 0 || (More && Info->Length % 8 != 0) || Info->Length == 0) {
    Service->Counters.BadFragment++;
    return EFI_INVALID_PARAMETER;
  }
  return ReassembleFragment(Service, PacketInOut, Head);
}

// Pairs the oldest queued packet with the next token until either runs out. Everything that can
// fail comes before the packet leaves the queue, so on EFI_OUT_OF_RESOURCES packet and token both
// stay for a later call.
EFI_STATUS DeliverToReceiveTokens(IP4_CHILD_INSTANCE *Instance) {
  while (!ListIsEmpty(&Instance->Received) && Instance->RxTokens.Count > 0) {
    PACKET_BUFFER *Packet = PacketOfLink(ListFirst(&Instance->Received));
    PACKET_BUFFER *Delivered = Packet;
    if (Packet->RefCount > 1 || Packet->Vector->RefCount > 1) {
      // Shared with another delivery: this consumer gets data of its own.
      Delivered = PacketDuplicateWithRoom(Packet, 0);
      if (Delivered == nullptr) return EFI_OUT_OF_RESOURCES;
      Delivered->NetworkHeader = Packet->NetworkHeader;
    }
    // The wrap takes its own copy of the header, so the shared original can go.
    RECEIVE_DATA_WRAP *Wrap = WrapReceivedPacket(Instance, Delivered);
    // The header lies in memory that the original packet holds and may be gone once that is freed,
    // so the duplicate must not keep the pointer.
    if (Delivered != Packet) Delivered->NetworkHeader = nullptr;
    if (Wrap == nullptr) {
      if (Delivered != Packet) PacketFree(Delivered);
      return EFI_OUT_OF_RESOURCES;
    }
    UnlinkReceivedPacket(Instance, Packet);
    ListInit(&Packet->Link);
    if (Delivered != Packet) PacketFree(Packet);
    EFI_STATUS Locked = TryTakeTplLock(&Instance->RecycleLock);
    // On the list before the token is signalled, because the consumer may recycle the data at once
    // and OnReceiveDataRecycled unlinks it from there.
    ListAddHead(&Instance->Delivered, &Wrap->Link);
    if (!EFI_ERROR(Locked)) ReleaseTplLock(&Instance->RecycleLock);
    auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(TokenMapTakeHead(&Instance->RxTokens));
    Token->Status = (EFI_STATUS)Ip4InfoOf(Delivered)->Status;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

// Works in two passes: first the datagram is queued on the instances that accept it, then the
// tokens are served. It consumes the packet whether or not someone took it.
EFI_STATUS DemultiplexIp4Packet(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet, UINT8 *Options,
                                UINT32 OptionLength) {
  IP4_PACKET_INFO *Info = Ip4InfoOf(Packet);
  // The info's cast type is set to each interface's own view while its instances are served, then
  // put back, so one interface does not affect the next.
  INTN OwnCast = Info->CastType;
  UINTN Taken = 0;
  LIST_LINK *Interfaces = &Service->Interfaces;
  for (LIST_LINK *Link = ListFirst(Interfaces); !ListIsHead(Interfaces, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    if (!Interface->Configured) continue;
    INTN Cast;
    if (OwnCast == IP4_CAST_MULTICAST || OwnCast == IP4_CAST_LOCAL_BROADCAST) {
      Cast = OwnCast;
    } else if (Interface->Address == 0) {
      // An interface without an address cannot compare destinations, so what gets this far counts
      // as addressed to it.
      Cast = IP4_CAST_LOCAL_HOST;
    } else {
      Cast = Ip4CastType(Head->Dst, Interface);
      if (Cast == IP4_CAST_NONE && Interface->PromiscRecv) Cast = IP4_CAST_PROMISCUOUS;
    }
    if (Cast == IP4_CAST_NONE) continue;
    Info->CastType = Cast;
    LIST_LINK *Instances = &Interface->Instances;
    for (LIST_LINK *Entry = ListFirst(Instances); !ListIsHead(Instances, Entry); Entry = ListNext(Entry)) {
      IP4_CHILD_INSTANCE *Instance = InstanceOfAddressLink(Entry);
      if (!InstanceAccepts(Instance, Head, Packet, Cast)) continue;
      // Tested before a copy is made, so a full queue costs no memory. It loses the datagram for
      // this instance alone; the others still get theirs.
      if (Instance->ReceivedCount >= IP4_INSTANCE_MAX_QUEUED ||
          Instance->ReceivedBytes + Packet->TotalSize > IP4_INSTANCE_MAX_QUEUED_BYTES) {
        Service->Counters.QueueFull++;
        continue;
      }
      PACKET_BUFFER *Clone;
      if (Instance->ConfigData.RawData) {
        Clone = RawView(Packet, Head);
      } else if (Instance->ReceivedCount >= IP4_INSTANCE_MAX_PINNED) {
        // A long queue would hold on to the NIC's receive buffers, so beyond the limit a packet is
        // copied into its own memory instead of sharing them.
        Clone = DetachedCopy(Packet);
      } else {
        Clone = PacketClone(Packet);
      }
      if (Clone == nullptr) continue;
      UINT32 Timeout = Instance->ConfigData.ReceiveTimeout;
      // The timeout in microseconds is rounded up to whole seconds: 1500000 gives 2, and 1 gives
      // 1. A timeout of 0 stays 0, which AgeReceivedPackets treats as no limit. The sum is taken
      // in 64 bits, so a large timeout does not wrap.
      Ip4InfoOf(Clone)->Life = (INTN)((Timeout + 999999ULL) / 1000000ULL);
      ListAddTail(&Instance->Received, &Clone->Link);
      Instance->ReceivedCount++;
      Instance->ReceivedBytes += Clone->TotalSize;
      ++Taken;
    }
    Info->CastType = OwnCast;
  }
  // Released before the tokens are served, so this reference no longer counts when
  // DeliverToReceiveTokens looks for sharing. Head may go with it and is not used below.
  PacketFree(Packet);
  if (Taken == 0) {
    Service->Counters.NoReceiver++;
    return EFI_NOT_FOUND;
  }
  for (LIST_LINK *Link = ListFirst(Interfaces); !ListIsHead(Interfaces, Link); Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Interface = InterfaceOfLink(Link);
    if (!Interface->Configured) continue;
    LIST_LINK *Instances = &Interface->Instances;
    for (LIST_LINK *Entry = ListFirst(Instances); !ListIsHead(Instances, Entry); Entry = ListNext(Entry)) {
      // A failure is not passed on, since the packet then stays queued and is tried again on a
      // later delivery.
      DeliverToReceiveTokens(InstanceOfAddressLink(Entry));
    }
  }
  return EFI_SUCCESS;
}

// Completes one link receive and posts the next, which keeps reception going. Each way out must
// therefore call StartLinkReceive, except when the service is being destroyed or the receive was
// cancelled.
VOID AcceptIp4Frame(IP4_CHILD_INSTANCE *Instance, PACKET_BUFFER *Packet, EFI_STATUS Status, UINT32 Flags,
                    VOID *Context) {
  auto *Service = static_cast<IP4_NIC_SERVICE *>(Context);
  if (Service->State == Ip4ServiceDestroying) {
    if (Packet != nullptr) PacketFree(Packet);
    return;
  }
  if (EFI_ERROR(Status) || Packet == nullptr) {
    if (Packet != nullptr) PacketFree(Packet);
    // One failed receive must not end reception: post the next one, unless we cancelled this one.
    if (Status == EFI_ABORTED) return;
    Service->Counters.ReceiveErrors++;
    StartLinkReceive(Service->DefaultInterface, Service);
    return;
  }
  Service->Counters.Received++;
  // Runs once; a break from any of the checks leads to the common tail, which frees the packet if
  // it is still ours and posts the next receive.
  do {
    if (Packet->TotalSize < IP4_MIN_HEADER_LENGTH) {
      Service->Counters.Short++;
      break;
    }
    UINT32 WindowIndex = 0;
    auto *Head = reinterpret_cast<IP4_HEAD *>(PacketByteAt(Packet, 0, &WindowIndex));
    UINT32 HeadLength = Ip4HeadLength(Head);
    // The header must lie whole in one window (frames from the link arrive as one block).
    if (HeadLength < IP4_MIN_HEADER_LENGTH || HeadLength > Packet->Windows[WindowIndex].Size) {
      Service->Counters.BadHeader++;
      break;
    }
    UINT8 *Options = reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADER_LENGTH;
    UINT32 OptionLength = HeadLength - IP4_MIN_HEADER_LENGTH;
    if (EFI_ERROR(PreprocessIp4Packet(Service, &Packet, Head, Options, OptionLength, Flags))) break;
    // Packet may now be a reassembled datagram with its header in the first fragment, which need
    // not be the one that just came in. Header and options are therefore looked up again.
    Head = static_cast<IP4_HEAD *>(Packet->NetworkHeader);
    Options = reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADER_LENGTH;
    OptionLength = Ip4HeadLength(Head) - IP4_MIN_HEADER_LENGTH;
    PACKET_BUFFER *Handed = Packet;
    // The handlers consume what they are given; clearing Packet keeps the tail from freeing it a
    // second time.
    Packet = nullptr;
    if (Head->Protocol == IP4_PROTOCOL_ICMP) {
      HandleIcmpInput(Service, Head, Handed);
    } else if (Head->Protocol == IP4_PROTOCOL_IGMP) {
      HandleIgmpInput(Service, Head, Handed);
    } else {
      DemultiplexIp4Packet(Service, Head, Handed, Options, OptionLength);
    }
    RunDeferredCalls();
  } while (FALSE);
  if (Packet != nullptr) PacketFree(Packet);
  // The state is read again, because consumers' events were signalled since the first check and
  // the service may be going down by now.
  if (Service->State != Ip4ServiceDestroying) StartLinkReceive(Service->DefaultInterface, Service);
}
