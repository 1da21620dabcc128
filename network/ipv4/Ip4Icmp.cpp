// ICMP: echo replies, redirects applied to the route caches, errors and queries passed on to the
// instances. IGMP (version 2, falling back to version 1 while such a querier is heard): the service's
// groups, reports, leaves and the answers to queries.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../common/Ip4Address.h"
#include "../../library/runtime/ImageGlobals.h"

// Deals with the control messages that the input path hands over once the IP header has been
// checked and put in host order. ICMP input sorts by the class table: an echo request is answered
// on the spot, a redirect rewrites cached next hops, and other errors and queries go on to the
// demultiplexer. IGMP state lives in the service's group list and its version 1 querier counter:
// queries arm a group's delay, reports heard from others clear it, and the ageing tick sends what
// has run out. The input handlers own the packet they are given and free it or pass it on.
EFI_IP4_ICMP_TYPE SupportedIcmpTypes[23] = {{0, 0}, {3, 0}, {3, 1}, {3, 2},  {3, 3},  {3, 4},  {3, 5}, {3, 6},
                                            {3, 7}, {3, 8}, {3, 9}, {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
                                            {5, 1}, {5, 2}, {5, 3}, {8, 0},  {11, 0}, {11, 1}, {12, 0}};

// Indexed directly by ICMP type, so a reader must first check the type against sizeof, as
// HandleIcmpInput and InstanceAccepts do. Type 3 yields the error class, type 8 the query class,
// and type 6 is invalid and gets dropped.
const UINT8 IcmpTypeClasses[17] = {ICMP_CLASS_QUERY, ICMP_CLASS_INVALID, ICMP_CLASS_INVALID, ICMP_CLASS_ERROR,
                                   ICMP_CLASS_ERROR, ICMP_CLASS_ERROR,   ICMP_CLASS_INVALID, ICMP_CLASS_INVALID,
                                   ICMP_CLASS_QUERY, ICMP_CLASS_INVALID, ICMP_CLASS_INVALID, ICMP_CLASS_ERROR,
                                   ICMP_CLASS_ERROR, ICMP_CLASS_QUERY,   ICMP_CLASS_INVALID, ICMP_CLASS_QUERY,
                                   ICMP_CLASS_QUERY};

namespace {

constexpr UINT8 kIcmpEchoReply = 0;
constexpr UINT8 kIcmpRedirect = 5;
constexpr UINT8 kIcmpEchoRequest = 8;
constexpr UINT8 kIgmpQuery = 0x11;
constexpr UINT8 kIgmpV1Report = 0x12;
constexpr UINT8 kIgmpV2Report = 0x16;

IGMP_GROUP *GroupOfLink(LIST_LINK *Link) { return BASE_CR(Link, IGMP_GROUP, Link); }

// Answers an echo request with the same identifier, sequence and data. Takes the request.
VOID ReplyToEcho(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Request) {
  PACKET_BUFFER *Reply = PacketDuplicateWithRoom(Request, IP4_HEAD_ROOM);
  // The sender is read before the request is freed, because Head may point into the request's own
  // memory.
  UINT32 Source = Head->Src;
  PacketFree(Request);
  if (Reply == nullptr) {
    Service->Counters.IcmpDropped++;
    return;
  }
  // One block: the message lies contiguously behind the room.
  UINT8 *Message = PacketByteAt(Reply, 0, nullptr);
  Message[0] = kIcmpEchoReply;
  // The checksum field counts as zero while the sum is taken; the old value left in place would
  // spoil the result.
  Message[2] = 0;
  Message[3] = 0;
  UINT16 Checksum = (UINT16)~OnesComplementSum(Message, Reply->TotalSize);
  MemoryCopy(Message + 2, &Checksum, sizeof(Checksum));
  IP4_HEAD Out = {};
  Out.Tos = 0;
  Out.Fragment = 0;
  Out.Ttl = 64;
  Out.Protocol = IP4_PROTOCOL_ICMP;
  Out.Src = 0;
  Out.Dst = Source;
  EFI_STATUS Status = SendIp4Packet(Service, nullptr, Reply, &Out, nullptr, 0, 0, OnSystemPacketSent, nullptr);
  if (EFI_ERROR(Status)) {
    Service->Counters.IcmpDropped++;
    // A failed send leaves the reply with us, so it is freed here. After a successful one it must
    // not be touched again.
    PacketFree(Reply);
    return;
  }
  Service->Counters.EchoReplies++;
}

IP4_CHILD_INSTANCE *InstanceOfAddressLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_CHILD_INSTANCE, AddressLink); }
IP4_LINK_INTERFACE *InterfaceOfLink(LIST_LINK *Link) { return BASE_CR(Link, IP4_LINK_INTERFACE, Link); }

UINT32 ReadBig32(const UINT8 *Bytes) {
  // The casts come before the shifts, so a first byte of 128 or more does not land in the sign bit
  // of an int. The bytes 192, 168, 1, 1 give 0xC0A80101.
  return (UINT32)Bytes[0] << 24 | (UINT32)Bytes[1] << 16 | (UINT32)Bytes[2] << 8 | Bytes[3];
}

// Points the cached routes of the interface's instances for the redirected datagram at the new gateway,
// but only where they still go through the router that sent the redirect: anyone else could be
// steering our traffic.
VOID ApplyRedirect(IP4_NIC_SERVICE *Service, UINT32 Sender, PACKET_BUFFER *Packet) {
  // 28 bytes are the 8 of the ICMP header and the 20 of the smallest IP header quoted behind it. A
  // shorter message changes nothing.
  UINT8 Message[28];
  if (PacketCopyFront(Packet, sizeof(Message), Message) != sizeof(Message)) return;
  UINT32 Gateway = ReadBig32(Message + 4);
  // The quoted IP header starts at byte 8 and has its source at offset 12 and its destination at
  // 16, so these are message bytes 20 and 24.
  UINT32 Src = ReadBig32(Message + 8 + 12);
  UINT32 Dst = ReadBig32(Message + 8 + 16);
  IP4_LINK_INTERFACE *Interface = nullptr;
  for (LIST_LINK *Link = ListFirst(&Service->Interfaces); !ListIsHead(&Service->Interfaces, Link);
       Link = ListNext(Link)) {
    IP4_LINK_INTERFACE *Candidate = InterfaceOfLink(Link);
    // The quoted datagram must have come from one of our own addresses. An interface without an
    // address is passed over, so a quoted source of 0 matches nothing.
    if (Candidate->Configured && Candidate->Address != 0 && Candidate->Address == Src) {
      Interface = Candidate;
      break;
    }
  }
  if (Interface == nullptr) return;
  UINT32 Mask = Interface->SubnetMask;
  if ((Gateway & Mask) != (Interface->Address & Mask) || !Ip4IsUnicastOnSubnet(Gateway, Mask) ||
      Gateway == Interface->Address) {
    return;
  }
  LIST_LINK *Instances = &Interface->Instances;
  for (LIST_LINK *Link = ListFirst(Instances); !ListIsHead(Instances, Link); Link = ListNext(Link)) {
    IP4_CHILD_INSTANCE *Instance = InstanceOfAddressLink(Link);
    if (Instance->RouteTable == nullptr) continue;
    ROUTE_CACHE_ENTRY *Entry = FindRouteCacheEntry(Instance->RouteTable, Dst, Src);
    if (Entry == nullptr) continue;
    if (Entry->NextHop == Sender) {
      Entry->NextHop = Gateway;
      Service->Counters.RedirectsApplied++;
    }
    // The entry found is given back whether or not it was changed; the paths that skip this have
    // no entry to release.
    ReleaseRouteCacheEntry(Entry);
  }
}

}  // namespace

// Consumes the packet on each path: it is freed here or given to ReplyToEcho or
// DemultiplexIp4Packet, which free it themselves. The caller must not use it afterwards, whatever
// the status.
EFI_STATUS HandleIcmpInput(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet) {
  UINT8 Fixed[8] = {};
  // An empty or short packet leaves zeros in the rest of Fixed, so Type is defined even then; the
  // length test below rejects it before the class matters.
  UINT32 Have = PacketCopyFront(Packet, sizeof(Fixed), Fixed);
  UINT8 Type = Fixed[0];
  // The checksum is verified whatever the field holds.
  if (Have < 4 || Type >= sizeof(IcmpTypeClasses) || PacketOnesComplementSum(Packet) != 0xFFFF) {
    Service->Counters.IcmpDropped++;
    PacketFree(Packet);
    return EFI_INVALID_PARAMETER;
  }
  switch (IcmpTypeClasses[Type]) {
    case ICMP_CLASS_ERROR:
      // Room for the ICMP header and a quoted IP header, 8 + 20 bytes. Leaving the switch by break
      // leads to the common drop at the end.
      if (Packet->TotalSize < 28) break;
      if (Type == kIcmpRedirect) {
        // Applied to the route caches only, never passed on.
        ApplyRedirect(Service, Head->Src, Packet);
        PacketFree(Packet);
        return EFI_SUCCESS;
      }
      // DeliverToReceiveTokens takes the token's status from this field, which is how a consumer
      // tells an ICMP error from ordinary data.
      Ip4InfoOf(Packet)->Status = (INTN)EFI_ICMP_ERROR;
      return DemultiplexIp4Packet(Service, Head, Packet, nullptr, 0);
    case ICMP_CLASS_QUERY:
      if (Have < 8) break;
      if (Type == kIcmpEchoRequest) {
        // No source to answer: a reply would go to the whole link.
        if (Head->Src == 0) break;
        ReplyToEcho(Service, Head, Packet);
        return EFI_SUCCESS;
      }
      return DemultiplexIp4Packet(Service, Head, Packet, nullptr, 0);
    default:
      break;
  }
  Service->Counters.IcmpDropped++;
  PacketFree(Packet);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS HandleIgmpInput(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet) {
  UINT8 Message[8] = {};
  UINT32 Have = PacketCopyFront(Packet, sizeof(Message), Message);
  BOOLEAN Valid = Have == sizeof(Message) && PacketOnesComplementSum(Packet) == 0xFFFF;
  // All that is needed now sits in Message, so the packet can go before the outcome is known, and
  // no later path has to free it.
  PacketFree(Packet);
  if (!Valid) {
    Service->Counters.IgmpDropped++;
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Address = (UINT32)Message[4] << 24 | (UINT32)Message[5] << 16 | (UINT32)Message[6] << 8 | Message[7];
  switch (Message[0]) {
    case kIgmpQuery: {
      UINT32 Tenths = Message[1];
      // A response time of 0 marks a version 1 querier. It starts the period in which
      // SendIgmpReport uses version 1 and stands for 100 tenths, that is 10 seconds.
      if (Tenths == 0) {
        Service->V1QuerierSeconds = IGMP_V1_QUERIER_SECONDS;
        Tenths = 100;
      }
      if (Address == IP4_ALL_SYSTEMS_GROUP) break;
      INTN Delay = (INTN)(Tenths / 10);
      // A delay of 0 would mean that no report is pending. 100 tenths give 10, 25 give 2, and 5
      // would give 0 and is raised to 1.
      if (Delay < 1) Delay = 1;
      for (LIST_LINK *Link = ListFirst(&Service->Groups); !ListIsHead(&Service->Groups, Link); Link = ListNext(Link)) {
        IGMP_GROUP *Group = GroupOfLink(Link);
        // The all-systems group is never reported.
        if (Group->Address == IP4_ALL_SYSTEMS_GROUP) continue;
        // Address 0 is the general query and concerns the whole list; otherwise just the named
        // group is armed.
        if (Address != 0 && Group->Address != Address) continue;
        // A pending report is brought forward but not put back: with 3 left a query allowing 10
        // changes nothing, with 8 left a query allowing 5 sets 5.
        if (Group->DelayTime > 0 && Group->DelayTime <= Delay) continue;
        Group->DelayTime = Delay;
      }
      break;
    }
    case kIgmpV1Report:
    case kIgmpV2Report: {
      IGMP_GROUP *Group = FindIgmpGroup(Service, Address);
      // Another member has answered for the group, so our pending report is cancelled. One report
      // per group is enough for the router.
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->ReportByUs = FALSE;
      }
      break;
    }
    default:
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SendIgmpMessage(IP4_NIC_SERVICE *Service, UINT32 Destination, UINT8 Type, UINT32 Group) {
  PACKET_BUFFER *Packet = PacketAlloc(IP4_HEAD_ROOM + 8);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  // Claiming the room and trimming it off the front again leaves it free ahead of the data. The 8
  // bytes claimed next lie behind it, so headers can be put in front without a copy.
  PacketClaimSpace(Packet, IP4_HEAD_ROOM, FALSE);
  PacketTrim(Packet, IP4_HEAD_ROOM, TRUE);
  UINT8 *Message = PacketClaimSpace(Packet, 8, FALSE);
  Message[0] = Type;
  Message[1] = 0;
  Message[2] = 0;
  Message[3] = 0;
  Message[4] = (UINT8)(Group >> 24);
  Message[5] = (UINT8)(Group >> 16);
  Message[6] = (UINT8)(Group >> 8);
  Message[7] = (UINT8)Group;
  UINT16 Checksum = (UINT16)~OnesComplementSum(Message, 8);
  MemoryCopy(Message + 2, &Checksum, sizeof(Checksum));
  IP4_HEAD Head = {};
  Head.Tos = 0;
  // A time to live of 1 keeps the message on this link; routers do not forward it.
  Head.Ttl = 1;
  Head.Protocol = IP4_PROTOCOL_IGMP;
  Head.Src = 0;
  Head.Dst = Destination;
  static const UINT8 RouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
  EFI_STATUS Status =
      SendIp4Packet(Service, nullptr, Packet, &Head, RouterAlert, sizeof(RouterAlert), 0, OnSystemPacketSent, nullptr);
  if (EFI_ERROR(Status)) {
    PacketFree(Packet);
    return Status;
  }
  Service->Counters.IgmpSent++;
  return EFI_SUCCESS;
}

// Reports are addressed to the group itself, so its other members hear them and can cancel their
// own.
EFI_STATUS SendIgmpReport(IP4_NIC_SERVICE *Service, IGMP_GROUP *Group) {
  UINT8 Type = Service->V1QuerierSeconds > 0 ? kIgmpV1Report : kIgmpV2Report;
  return SendIgmpMessage(Service, Group->Address, Type, Group->Address);
}

IGMP_GROUP *FindIgmpGroup(IP4_NIC_SERVICE *Service, UINT32 Address) {
  // A null Next means the list head was never initialised, and walking it would follow a null
  // pointer. It counts as an empty list.
  if (Service->Groups.Next == nullptr) return nullptr;
  for (LIST_LINK *Link = ListFirst(&Service->Groups); !ListIsHead(&Service->Groups, Link); Link = ListNext(Link)) {
    IGMP_GROUP *Group = GroupOfLink(Link);
    if (Group->Address == Address) return Group;
  }
  return nullptr;
}

VOID AgeIgmpTimers(IP4_NIC_SERVICE *Service) {
  // Lowered before the reports go out, so a counter reaching 0 on this tick already selects
  // version 2 for them.
  if (Service->V1QuerierSeconds > 0) Service->V1QuerierSeconds--;
  if (Service->Groups.Next == nullptr) return;
  for (LIST_LINK *Link = ListFirst(&Service->Groups); !ListIsHead(&Service->Groups, Link); Link = ListNext(Link)) {
    IGMP_GROUP *Group = GroupOfLink(Link);
    // A delay of 2 becomes 1 on the first tick and 0 on the second, which sends. A group already
    // at 0 has nothing pending and is left alone.
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      SendIgmpReport(Service, Group);
      Group->ReportByUs = TRUE;
    }
  }
}

EFI_STATUS JoinAllSystemsGroup(IP4_NIC_SERVICE *Service) {
  auto *Group = static_cast<IGMP_GROUP *>(PoolAllocZeroed(sizeof(IGMP_GROUP)));
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  Group->RefCount = 1;
  Group->Address = IP4_ALL_SYSTEMS_GROUP;
  Group->DelayTime = 0;
  Group->ReportByUs = FALSE;
  EFI_STATUS Status = MulticastToMac(Service->Mnp, Group->Address, &Group->Mac);
  if (!EFI_ERROR(Status)) Status = Service->Mnp->Groups(Service->Mnp, TRUE, &Group->Mac);
  // EFI_ALREADY_STARTED means the receive filter already holds the address, so the group is kept
  // as if just joined.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    PoolRelease(Group);
    return Status;
  }
  ListAddHead(&Service->Groups, &Group->Link);
  return EFI_SUCCESS;
}

// Releases the list's memory whatever the reference counts say; it sends no leave message and does
// not touch the receive filter.
VOID FreeIgmpGroups(IP4_NIC_SERVICE *Service) {
  if (Service->Groups.Next == nullptr) return;
  while (!ListIsEmpty(&Service->Groups)) {
    IGMP_GROUP *Group = GroupOfLink(ListFirst(&Service->Groups));
    ListUnlink(&Group->Link);
    PoolRelease(Group);
  }
}
