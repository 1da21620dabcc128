// VLANs over a NIC on the in-memory wire: the service bindings on the VLAN's child handle, 802.1Q tags
// on what it sends (id, priority), frames from the wire sorted by their tag, ARP per VLAN, and removal.
#include <gtest/gtest.h>

#include <cstring>

#include "host/network/VlanConfig.h"
#include "host/network/tests/NetFixture.h"
#include "uefi/Protocol/Dhcp4.h"
#include "uefi/Protocol/VlanConfig.h"

namespace host::network::testing {
namespace {

// An 802.1Q tag inserted after the addresses of an untagged frame.
Frame Tagged(Frame F, UINT16 Tci) {
  // The tag is 0x8100 followed by the 16-bit tag control field, high byte first: a Tci of 0x4005
  // gives 81 00 40 05.
  const UINT8 Tag[4] = {0x81, 0x00, static_cast<UINT8>(Tci >> 8), static_cast<UINT8>(Tci)};
  // Offset 12 is just past the two six-byte MAC addresses, so the frame's own EtherType moves from
  // 12 to 16. F must hold at least those 12 bytes.
  F.insert(F.begin() + 12, Tag, Tag + 4);
  return F;
}

// A Length of 16 keeps the addresses and the tag (12 + 4) but loses the EtherType behind it.
Frame Cut(Frame F, size_t Length) {
  F.resize(Length);
  return F;
}

// The tag of a frame from the wire: -1 when untagged.
int TciOf(const Frame &F) { return F.size() >= 18 && F[12] == 0x81 && F[13] == 0x00 ? F[14] << 8 | F[15] : -1; }

// Fixture with one NIC that has the VLAN protocol installed. Tests create VLANs through Vlans,
// then open MNP or ARP children on either the VLAN's handle or the NIC's own, using the same
// helpers for both.
class VlanTest : public NetTest {
 protected:
  void SetUp() override {
    // The base set-up and the NIC come first, because the VLAN protocol is installed on the NIC's
    // handle. A failed ASSERT in SetUp keeps the test body from running with Vlans still null.
    NetTest::SetUp();
    MakeNic();
    ASSERT_EQ(InstallVlanConfig(NicHandle(N)), EFI_SUCCESS);
    ASSERT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiVlanConfigProtocolGuid, reinterpret_cast<VOID **>(&Vlans)),
              EFI_SUCCESS);
  }

  // Set both creates a VLAN and changes the priority of an existing one. The checks are EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  EFI_HANDLE AddVlan(UINT16 Id, UINT8 Priority) {
    EXPECT_EQ(Vlans->Set(Vlans, Id, Priority), EFI_SUCCESS);
    EFI_HANDLE Child = VlanChild(NicHandle(N), Id);
    EXPECT_NE(Child, nullptr);
    return Child;
  }

  // Gets the service binding from the controller, lets it create a child and opens the wanted
  // protocol on that child. The result is null when a step fails, so callers check it. *Child must
  // be null on entry: CreateChild would otherwise add the protocol to the handle it is given.
  template <typename Protocol>
  Protocol *ChildOn(EFI_HANDLE Controller, const EFI_GUID &Binding, const EFI_GUID &Guid, EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(BS->HandleProtocol(Controller, &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    if (Sb == nullptr) return nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    Protocol *P = nullptr;
    EXPECT_EQ(BS->HandleProtocol(*Child, &Guid, reinterpret_cast<VOID **>(&P)), EFI_SUCCESS);
    return P;
  }

  // A configured MNP child for IPv4 on the controller, with one receive token posted.
  struct Listener {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    EFI_HANDLE Child = nullptr;
    // The token is queued by address and filled in when a frame arrives, so a Listener must stay
    // in place for as long as its receive is pending.
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
    SignalCounter *Signals = nullptr;
  };
  // Listen returns void so that it can use ASSERT; a failure leaves this helper and marks the test
  // as failed, but does not by itself stop the caller.
  void Listen(EFI_HANDLE Controller, Listener &L) {
    L.Mnp = ChildOn<EFI_MANAGED_NETWORK_PROTOCOL>(Controller, gEfiManagedNetworkServiceBindingProtocolGuid,
                                                  gEfiManagedNetworkProtocolGuid, &L.Child);
    ASSERT_NE(L.Mnp, nullptr);
    EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
    ASSERT_EQ(L.Mnp->Configure(L.Mnp, &Data), EFI_SUCCESS);
    L.Signals = Counter();
    // The event has to be in the token before Receive queues it, since its signal is what the
    // tests count.
    L.Token.Event = L.Signals->Event;
    ASSERT_EQ(L.Mnp->Receive(L.Mnp, &L.Token), EFI_SUCCESS);
  }

  // Sends Length bytes of IPv4 to the peer through the MNP child; the token's status after the poll.
  EFI_STATUS Send(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Length) {
    std::vector<UINT8> Payload(Length, 0x45);
    EFI_MAC_ADDRESS To{};
    std::memcpy(To.Addr, kPeerMac, 6);
    // HeaderLength stays 0, which tells MNP to build the Ethernet header itself from the
    // destination and protocol type. The null source address selects the station's own.
    EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
    Tx.DestinationAddress = &To;
    Tx.DataLength = Length;
    Tx.ProtocolType = kEtherTypeIpv4;
    Tx.FragmentCount = 1;
    // One fragment holds the whole payload, so its length has to equal DataLength.
    Tx.FragmentTable[0] = {Length, Payload.data()};
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
    Token.Event = Counter()->Event;
    Token.Packet.TxData = &Tx;
    EFI_STATUS Status = Mnp->Transmit(Mnp, &Token);
    // A refused transmit never queues the token, so its status is returned directly; the 1501-byte
    // send ends here.
    if (EFI_ERROR(Status)) return Status;
    // The payload, Tx and Token are locals, so the transmit has to complete in this poll, before
    // they go out of scope.
    PollNic(N);
    return Token.Status;
  }

  EFI_VLAN_CONFIG_PROTOCOL *Vlans = nullptr;
};

TEST_F(VlanTest, TheChildCarriesTheNicsServiceBindingsUntilRemoved) {
  EFI_HANDLE Child = AddVlan(5, 3);
  const EFI_GUID *Expected[] = {&gEfiDevicePathProtocolGuid, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                &gEfiArpServiceBindingProtocolGuid, &gEfiDhcp4ServiceBindingProtocolGuid};
  for (const EFI_GUID *Guid : Expected) {
    VOID *Interface = nullptr;
    EXPECT_EQ(BS->HandleProtocol(Child, Guid, &Interface), EFI_SUCCESS);
  }
  // The parent keeps its own, untagged.
  VOID *Interface = nullptr;
  EXPECT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  ASSERT_EQ(Vlans->Remove(Vlans, 5), EFI_SUCCESS);
  EXPECT_EQ(VlanNic(N, 5), nullptr);
  // Child is now only an old handle value; the lookup has to fail on it rather than find a
  // leftover binding.
  EXPECT_NE(BS->HandleProtocol(Child, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
}

TEST_F(VlanTest, FramesLeaveTaggedWithIdAndPriority) {
  struct Case {
    const char *What;
    UINT16 Id;
    UINT8 Priority;
    UINT8 LaterPriority;  // Set again on the same id before sending
    // Expected tag control field, priority << 13 | id. Priority 7 on id 5 is 0xE000 | 0x005 =
    // 0xE005; priority 6 on id 10 is 0xC000 | 0x00A = 0xC00A.
    UINT16 Tci;
  } Cases[] = {
      {"id 5, priority 0", 5, 0, 0, 0x0005},
      {"id 5, priority 7", 5, 7, 7, 0xE005},
      {"the highest id", 4094, 3, 3, 0x6FFE},
      {"Set on an existing id changes the priority", 10, 1, 6, 0xC00A},
  };
  for (const Case &C : Cases) {
    EFI_HANDLE Child = AddVlan(C.Id, C.Priority);
    if (C.LaterPriority != C.Priority) ASSERT_EQ(Vlans->Set(Vlans, C.Id, C.LaterPriority), EFI_SUCCESS);
    Listener L;
    Listen(Child, L);
    // Drops the frames of earlier cases, so that the size check below counts this send alone.
    Wire->Sent.clear();
    ASSERT_EQ(Send(L.Mnp, 20), EFI_SUCCESS) << C.What;
    ASSERT_EQ(Wire->Sent.size(), 1u) << C.What;
    const Frame &F = Wire->Sent[0];
    // Header, tag and payload make 38 bytes: the frame is not padded to Ethernet's minimum length.
    ASSERT_EQ(F.size(), 14u + 4 + 20) << C.What;
    EXPECT_EQ(std::memcmp(F.data(), kPeerMac, 6), 0) << C.What;
    EXPECT_EQ(std::memcmp(F.data() + 6, kNicMac, 6), 0) << C.What;
    EXPECT_EQ(TciOf(F), C.Tci) << C.What;
    EXPECT_EQ(F[16] << 8 | F[17], kEtherTypeIpv4) << C.What;
    // Each case tears down what it built, from the MNP child to the VLAN. The first two cases
    // share id 5, so the second must find it free for its Set to create a new VLAN.
    ASSERT_EQ(L.Mnp->Configure(L.Mnp, nullptr), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    BS->HandleProtocol(Child, &gEfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    ASSERT_EQ(Sb->DestroyChild(Sb, L.Child), EFI_SUCCESS);
    ASSERT_EQ(Vlans->Remove(Vlans, C.Id), EFI_SUCCESS) << C.What;
  }
}

TEST_F(VlanTest, AWholePacketFitsBesideTheTag) {
  Listener L;
  Listen(AddVlan(5, 0), L);
  // The limit of 1500 applies to the payload: 14 + 4 + 1500 = 1518 bytes on the wire. One byte
  // more is refused by Transmit itself.
  EXPECT_EQ(Send(L.Mnp, 1500), EFI_SUCCESS);
  ASSERT_EQ(Wire->Sent.size(), 1u);
  EXPECT_EQ(Wire->Sent[0].size(), 1518u);
  EXPECT_EQ(Send(L.Mnp, 1501), EFI_INVALID_PARAMETER);
  // An untagged frame still may not carry the tag's four bytes more.
  Listener Plain;
  Listen(NicHandle(N), Plain);
  EXPECT_EQ(Send(Plain.Mnp, 1500), EFI_SUCCESS);
  EXPECT_EQ(Wire->Sent.back().size(), 1514u);
}

TEST_F(VlanTest, FramesFromTheWireGoToTheVlanOfTheirTag) {
  Listener Parent, Five, Six;
  Listen(NicHandle(N), Parent);
  Listen(AddVlan(5, 0), Five);
  Listen(AddVlan(6, 0), Six);
  Frame Plain = Ipv4Frame(kNicMac, {0x45, 1, 2, 3});
  // The low 12 bits of the tag choose the receiver: 0xF006 & 0x0FFF is 6, and 0xA000 & 0x0FFF is
  // 0, which names no VLAN and so belongs to the NIC.
  struct Case {
    const char *What;
    Frame F;
    Listener *Receiver;  // null: nobody
  } Cases[] = {
      {"untagged to the NIC", Plain, &Parent},
      {"id 5 to VLAN 5", Tagged(Plain, 5), &Five},
      {"priority and DEI bits do not change the id", Tagged(Plain, 0xF006), &Six},
      {"priority-tagged (id 0) to the NIC", Tagged(Plain, 0xA000), &Parent},
      {"an id without a VLAN to nobody", Tagged(Plain, 7), nullptr},
      {"a tag cut short to nobody", Cut(Tagged(Plain, 5), 16), nullptr},
  };
  for (const Case &C : Cases) {
    // Counts grow over the whole table, so each case compares against a snapshot taken before its
    // frame.
    int Before[3] = {Parent.Signals->Count, Five.Signals->Count, Six.Signals->Count};
    UINT64 Unclaimed = NicStats(N).DroppedUnclaimed;
    Wire->Inject(C.F);
    PollNic(N);
    Listener *All[3] = {&Parent, &Five, &Six};
    for (int Index = 0; Index < 3; ++Index) {
      Listener *L = All[Index];
      // Checking all three listeners catches a frame delivered twice or to the wrong one, not just
      // a missing one.
      EXPECT_EQ(L->Signals->Count - Before[Index], L == C.Receiver ? 1 : 0) << C.What << ", listener " << Index;
      // The second condition avoids reading RxData when the expected frame did not arrive.
      if (L != C.Receiver || L->Signals->Count == Before[Index]) continue;
      // The consumer sees a plain Ethernet frame.
      EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = L->Token.Packet.RxData;
      ASSERT_NE(Rx, nullptr);
      EXPECT_EQ(Rx->ProtocolType, kEtherTypeIpv4) << C.What;
      EXPECT_EQ(Rx->HeaderLength, 14u) << C.What;
      EXPECT_EQ(Rx->DataLength, 4u) << C.What;
      EXPECT_EQ(static_cast<UINT8 *>(Rx->PacketData)[1], 1) << C.What;
      EXPECT_EQ(std::memcmp(Rx->SourceAddress, kPeerMac, 6), 0) << C.What;
      // Signalling the recycle event gives the buffer back to MNP. A token serves one receive, so
      // it is posted again for the next case.
      BS->SignalEvent(Rx->RecycleEvent);
      ASSERT_EQ(L->Mnp->Receive(L->Mnp, &L->Token), EFI_SUCCESS);
    }
    if (C.Receiver == nullptr) EXPECT_EQ(NicStats(N).DroppedUnclaimed, Unclaimed + 1) << C.What;
  }
}

TEST_F(VlanTest, ArpRunsPerVlan) {
  const UINT8 Station[4] = {10, 5, 0, 2}, PeerIp[4] = {10, 5, 0, 1}, Zero[6] = {};
  // The peer answers only tagged requests of VLAN 5, with a reply tagged the same.
  Wire->Peer = [this, &PeerIp](const Frame &F) {
    // For an untagged frame TciOf gives -1, which masks to 0xFFF and not 5. The tag test also
    // comes first because it guarantees the 18 bytes that the EtherType read needs.
    if ((TciOf(F) & 0x0FFF) != 5 || (F[16] << 8 | F[17]) != kEtherTypeArp) return;
    Frame Inner(F);
    // With the tag erased, the ARP packet starts at offset 14 as in a plain frame.
    Inner.erase(Inner.begin() + 12, Inner.begin() + 16);
    // Within the ARP packet, byte 7 is the low byte of the operation (1 is a request) and byte 24
    // starts the target's IP address.
    if (Inner[14 + 7] != 1 || std::memcmp(Inner.data() + 14 + 24, PeerIp, 4) != 0) return;
    UINT8 AskerIp[4];
    // The sender's IP address follows 8 fixed bytes and the 6-byte sender MAC, hence 14 within the
    // packet.
    std::memcpy(AskerIp, Inner.data() + 14 + 14, 4);
    Wire->Inject(Tagged(ArpFrame(2, kPeerMac, PeerIp, kNicMac, AskerIp), 5));
  };
  EFI_HANDLE Child = AddVlan(5, 2), ArpHandle = nullptr, ParentArpHandle = nullptr;
  auto *Arp = ChildOn<EFI_ARP_PROTOCOL>(Child, gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, &ArpHandle);
  auto *ParentArp =
      ChildOn<EFI_ARP_PROTOCOL>(NicHandle(N), gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, &ParentArpHandle);
  ASSERT_NE(Arp, nullptr);
  ASSERT_NE(ParentArp, nullptr);
  // The three zeros leave the entry timeout, retry count and retry timeout to the driver's
  // defaults.
  EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(Station), 0, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
  ASSERT_EQ(ParentArp->Configure(ParentArp, &Data), EFI_SUCCESS);

  SignalCounter *Resolved = Counter();
  EFI_MAC_ADDRESS Mac{};
  // Nothing is cached yet, so the request goes out and EFI_NOT_READY promises a later signal; Mac
  // is written only then and must stay alive until the poll.
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(PeerIp), Resolved->Event, &Mac), EFI_NOT_READY);
  ASSERT_EQ(Wire->Sent.size(), 1u);
  // The tag has priority 2 and id 5: 0x4000 | 0x005 = 0x4005.
  EXPECT_EQ(Wire->Sent[0], Tagged(ArpFrame(1, kNicMac, Station, Zero, PeerIp), 0x4005));
  PollNic(N);
  EXPECT_EQ(Resolved->Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac, 6), 0);
  // The NIC's own cache learnt nothing: another broadcast domain.
  UINT32 Length = 0, Count = 0;
  EXPECT_EQ(ParentArp->Find(ParentArp, TRUE, const_cast<UINT8 *>(PeerIp), &Length, &Count, nullptr, FALSE),
            EFI_NOT_FOUND);

  // A request for the station on VLAN 5 is answered on VLAN 5 only, though the NIC has the same address.
  Wire->Sent.clear();
  const UINT8 AskerIp[4] = {10, 5, 0, 9};
  Wire->Inject(Tagged(ArpFrame(1, kOtherMac, AskerIp, Zero, Station), 5));
  PollNic(N);
  // Exactly one frame shows that the NIC's ARP child, configured with the same station address,
  // stayed silent.
  ASSERT_EQ(Wire->Sent.size(), 1u);
  EXPECT_EQ(Wire->Sent[0], Tagged(ArpFrame(2, kNicMac, Station, kOtherMac, AskerIp), 0x4005));
}

TEST_F(VlanTest, RemoveTakesTheChildrenAlongButNotAFrameStillHeld) {
  EFI_HANDLE Child = AddVlan(5, 0), ArpHandle = nullptr;
  // V stays usable after the refused Remove below, but not after the one that succeeds.
  Nic *V = VlanNic(N, 5);
  ASSERT_NE(V, nullptr);
  Listener L;
  Listen(Child, L);
  // An ARP child must exist, or its count of 0 after Remove would prove nothing.
  ASSERT_NE(ChildOn<EFI_ARP_PROTOCOL>(Child, gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid, &ArpHandle),
            nullptr);
  Wire->Inject(Tagged(Ipv4Frame(kNicMac), 5));
  PollNic(N);
  ASSERT_EQ(L.Signals->Count, 1);
  // The consumer still holds the frame: its buffer must stay valid, so the VLAN stays too.
  EXPECT_EQ(Vlans->Remove(Vlans, 5), EFI_ACCESS_DENIED);
  EXPECT_EQ(VlansOf(NicHandle(N)).count(5), 1u);
  // The refused Remove is not without effect: the MNP and ARP children are already gone while the
  // VLAN itself remains.
  EXPECT_EQ(MnpChildCount(V), 0u);
  EXPECT_EQ(ArpChildCount(V), 0u);
  VOID *Interface = nullptr;
  EXPECT_NE(BS->HandleProtocol(L.Child, &gEfiManagedNetworkProtocolGuid, &Interface), EFI_SUCCESS);
  // RxData is still readable although its MNP child is gone. Recycling it ends the last hold,
  // which lets the second Remove succeed.
  BS->SignalEvent(L.Token.Packet.RxData->RecycleEvent);
  EXPECT_EQ(Vlans->Remove(Vlans, 5), EFI_SUCCESS);
  EXPECT_TRUE(VlansOf(NicHandle(N)).empty());
}

}  // namespace
}  // namespace host::network::testing
