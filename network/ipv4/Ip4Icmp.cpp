// ICMP: echo replies, errors and queries passed on to the instances. IGMP: the service's groups (the
// all-systems join) and the input checks; reports and queries are the IGMP half still to come.
#include "Ip4Driver.h"

#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"

EFI_IP4_ICMP_TYPE SupportedIcmpTypes[23] = {{0, 0}, {3, 0}, {3, 1}, {3, 2},  {3, 3},  {3, 4},  {3, 5}, {3, 6},
                                            {3, 7}, {3, 8}, {3, 9}, {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
                                            {5, 1}, {5, 2}, {5, 3}, {8, 0},  {11, 0}, {11, 1}, {12, 0}};

const UINT8 IcmpTypeClasses[17] = {ICMP_CLASS_QUERY, ICMP_CLASS_INVALID, ICMP_CLASS_INVALID, ICMP_CLASS_ERROR,
                                   ICMP_CLASS_ERROR, ICMP_CLASS_ERROR,   ICMP_CLASS_INVALID, ICMP_CLASS_INVALID,
                                   ICMP_CLASS_QUERY, ICMP_CLASS_INVALID, ICMP_CLASS_INVALID, ICMP_CLASS_ERROR,
                                   ICMP_CLASS_ERROR, ICMP_CLASS_QUERY,   ICMP_CLASS_INVALID, ICMP_CLASS_QUERY,
                                   ICMP_CLASS_QUERY};

namespace {

constexpr UINT8 kIcmpEchoReply = 0;
constexpr UINT8 kIcmpRedirect = 5;
constexpr UINT8 kIcmpEchoRequest = 8;

IGMP_GROUP *GroupOfLink(LIST_LINK *Link) { return BASE_CR(Link, IGMP_GROUP, Link); }

// Answers an echo request with the same identifier, sequence and data. Takes the request.
VOID ReplyToEcho(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Request) {
  PACKET_BUFFER *Reply = PacketDuplicateWithRoom(Request, IP4_HEAD_ROOM);
  UINT32 Source = Head->Src;
  PacketFree(Request);
  if (Reply == nullptr) {
    Service->Counters.IcmpDropped++;
    return;
  }
  // One block: the message lies contiguously behind the room.
  UINT8 *Message = PacketByteAt(Reply, 0, nullptr);
  Message[0] = kIcmpEchoReply;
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
    PacketFree(Reply);
    return;
  }
  Service->Counters.EchoReplies++;
}

}  // namespace

EFI_STATUS HandleIcmpInput(IP4_NIC_SERVICE *Service, IP4_HEAD *Head, PACKET_BUFFER *Packet) {
  UINT8 Fixed[8] = {};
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
      if (Packet->TotalSize < 28 || Type == kIcmpRedirect) {
        // Redirects are applied to route caches only (not passed on); that half is not here yet.
        Service->Counters.IcmpDropped++;
        PacketFree(Packet);
        return EFI_INVALID_PARAMETER;
      }
      Ip4InfoOf(Packet)->Status = (INTN)EFI_ICMP_ERROR;
      return DemultiplexIp4Packet(Service, Head, Packet, nullptr, 0);
    case ICMP_CLASS_QUERY:
      if (Have < 8) break;
      if (Type == kIcmpEchoRequest) {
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
  // Checked and consumed; queries and other hosts' reports change no timers until reports are sent.
  PacketFree(Packet);
  return EFI_SUCCESS;
}

IGMP_GROUP *FindIgmpGroup(IP4_NIC_SERVICE *Service, UINT32 Address) {
  if (Service->Groups.Next == nullptr) return nullptr;
  for (LIST_LINK *Link = ListFirst(&Service->Groups); !ListIsHead(&Service->Groups, Link); Link = ListNext(Link)) {
    IGMP_GROUP *Group = GroupOfLink(Link);
    if (Group->Address == Address) return Group;
  }
  return nullptr;
}

VOID AgeIgmpTimers(IP4_NIC_SERVICE *Service) {
  if (Service->V1QuerierSeconds > 0) Service->V1QuerierSeconds--;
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
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    PoolRelease(Group);
    return Status;
  }
  ListAddHead(&Service->Groups, &Group->Link);
  return EFI_SUCCESS;
}

VOID FreeIgmpGroups(IP4_NIC_SERVICE *Service) {
  if (Service->Groups.Next == nullptr) return;
  while (!ListIsEmpty(&Service->Groups)) {
    IGMP_GROUP *Group = GroupOfLink(ListFirst(&Service->Groups));
    ListUnlink(&Group->Link);
    PoolRelease(Group);
  }
}
