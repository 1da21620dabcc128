/*
 * Exercises the managed network protocol on a NIC attached to an in-memory wire: receiving,
 * filtering, queuing, transmitting, cancelling and tearing down. A test sets Config first where it
 * needs limits, calls MakeNic, creates and configures a child, and posts tokens whose events count
 * their signals. Frames cross between wire and child at a poll, either an explicit one or the
 * background poll driven by simulated time, and tokens complete there and not inside Receive or
 * Transmit. A delivered frame occupies a receive buffer until its recycle event is signalled, so
 * the tests track the buffers in use to find leaks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/network/tests/NetFixture.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::network::testing {
namespace {

class ManagedNetworkTest : public NetTest {};

// The token must stay at one address while it is posted, since the network holds a pointer to it
// until it completes.
struct Receiver {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  SignalCounter *Signals = nullptr;
};

// Posts a receive token with its own counting event.
Receiver *Post(NetTest &T, EFI_MANAGED_NETWORK_PROTOCOL *Mnp, std::vector<std::unique_ptr<Receiver>> &Keep,
               SignalCounter *Signals) {
  // Keep owns each Receiver through a pointer, so the tokens do not move when the vector grows.
  Keep.push_back(std::make_unique<Receiver>());
  Receiver *R = Keep.back().get();
  R->Signals = Signals;
  R->Token.Event = Signals->Event;
  EXPECT_EQ(Mnp->Receive(Mnp, &R->Token), EFI_SUCCESS);
  return R;
}

TEST_F(ManagedNetworkTest, NicHandleCarriesTheWholeStack) {
  MakeNic();
  const EFI_GUID *Expected[] = {&gEfiSimpleNetworkProtocolGuid, &gEfiDevicePathProtocolGuid,
                                &gEfiAdapterInformationProtocolGuid, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                &gEfiArpServiceBindingProtocolGuid};
  for (const EFI_GUID *Guid : Expected) {
    VOID *Interface = nullptr;
    EXPECT_EQ(BS->HandleProtocol(NicHandle(N), Guid, &Interface), EFI_SUCCESS);
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)),
            EFI_SUCCESS);
  // The path starts with the MAC address node itself, so the first node can be checked without
  // walking the path.
  EXPECT_EQ(Path->Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Path->SubType, MSG_MAC_ADDR_DP);
  EXPECT_EQ(std::memcmp(reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Path)->MacAddress.Addr, kNicMac, 6), 0);
}

TEST_F(ManagedNetworkTest, GetModeDataBeforeConfigureReportsNotStartedWithTheSnpMode) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_MANAGED_NETWORK_CONFIG_DATA Data{};
  // The error concerns the child's configuration alone: the adapter mode is filled in regardless,
  // as the next checks show.
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Data, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(std::memcmp(Mode.CurrentAddress.Addr, kNicMac, 6), 0);
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_TRUE(Mode.MediaPresent);
  EFI_MANAGED_NETWORK_CONFIG_DATA Want = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Want), EFI_SUCCESS);
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Data, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Data.ProtocolTypeFilter, kEtherTypeIpv4);
  // The mode is read afresh on each call, so the pulled link shows up without a new configuration.
  Wire->Up = false;
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  EXPECT_EQ(Mnp->GetModeData(nullptr, nullptr, &Mode), EFI_INVALID_PARAMETER);
}

TEST_F(ManagedNetworkTest, EachMatchingChildGetsItsOwnCopy) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = CreateMnp();
  EFI_MANAGED_NETWORK_PROTOCOL *All = CreateMnp();
  // A type filter of 0 accepts frames of any EtherType.
  EFI_MANAGED_NETWORK_CONFIG_DATA IpConfig = MnpConfig(kEtherTypeIpv4), AllConfig = MnpConfig(0);
  ASSERT_EQ(Ip->Configure(Ip, &IpConfig), EFI_SUCCESS);
  ASSERT_EQ(All->Configure(All, &AllConfig), EFI_SUCCESS);
  std::vector<std::unique_ptr<Receiver>> Keep;
  SignalCounter *IpSignals = Counter();
  Receiver *IpReceiver = Post(*this, Ip, Keep, IpSignals);
  std::vector<Receiver *> AllReceivers;
  // One token takes one frame, so this child needs three tokens for the three frames below.
  for (int Index = 0; Index < 3; ++Index) AllReceivers.push_back(Post(*this, All, Keep, Counter()));

  Wire->Inject(Ipv4Frame(kNicMac, {0x45, 1, 2, 3}));
  Wire->Inject(EthernetFrame(kNicMac, kPeerMac, 0x1234, {9, 9}));
  const UINT8 PeerIp[4] = {10, 0, 0, 9}, AskedIp[4] = {10, 0, 0, 1};
  // A request is sent to broadcast, so this frame also checks the broadcast flag.
  Wire->Inject(ArpFrame(1, kPeerMac, PeerIp, kBroadcastMac, AskedIp));
  PollNic(N);

  // Of the three frames, one is IPv4, so the filtered child completes a single token.
  EXPECT_EQ(IpSignals->Count, 1);
  ASSERT_EQ(IpReceiver->Token.Status, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = IpReceiver->Token.Packet.RxData;
  ASSERT_NE(Rx, nullptr);
  EXPECT_EQ(Rx->ProtocolType, kEtherTypeIpv4);
  EXPECT_EQ(Rx->HeaderLength, 14u);
  EXPECT_EQ(Rx->DataLength, 4u);
  // 14 header bytes plus 4 payload bytes; DataLength above leaves the header out.
  EXPECT_EQ(Rx->PacketLength, 18u);
  EXPECT_EQ(std::memcmp(Rx->SourceAddress, kPeerMac, 6), 0);
  EXPECT_EQ(std::memcmp(Rx->DestinationAddress, kNicMac, 6), 0);
  EXPECT_FALSE(Rx->BroadcastFlag);
  EXPECT_EQ(static_cast<UINT8 *>(Rx->PacketData)[1], 1);

  UINT16 Types[3] = {};
  for (int Index = 0; Index < 3; ++Index) {
    ASSERT_EQ(AllReceivers[Index]->Signals->Count, 1) << Index;
    Types[Index] = AllReceivers[Index]->Token.Packet.RxData->ProtocolType;
  }
  // Tokens complete in the order they were posted and frames in the order they arrived, so token 0
  // holds the IPv4 frame, token 1 the 0x1234 frame and token 2 the ARP frame.
  EXPECT_EQ(Types[0], kEtherTypeIpv4);
  EXPECT_EQ(Types[1], 0x1234);
  EXPECT_EQ(Types[2], kEtherTypeArp);
  EXPECT_TRUE(AllReceivers[2]->Token.Packet.RxData->BroadcastFlag);

  // The copies are separate: scribbling on one leaves the other alone.
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Other = AllReceivers[0]->Token.Packet.RxData;
  EXPECT_NE(Other->PacketData, Rx->PacketData);
  static_cast<UINT8 *>(Rx->PacketData)[1] = 0x77;
  EXPECT_EQ(static_cast<UINT8 *>(Other->PacketData)[1], 1);

  // One buffer for the IPv4 child and three for the other: a copy per child takes a buffer of its
  // own.
  EXPECT_EQ(ReceiveBuffersInUse(N), 4u);
  for (auto &R : Keep) BS->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
}

// One row of the filter table: a destination, the child's receive switches, and whether the frame
// must arrive. PromiscuousFlag is compared just when it does.
struct ClassCase {
  const char *Name;
  const UINT8 *Destination;
  bool JoinGroup;
  bool Unicast, Multicast, Broadcast, Promiscuous;
  bool Delivered;
  bool PromiscuousFlag;
};

constexpr UINT8 kGroupMac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};

class ReceiveClassTest : public NetTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ReceiveClassTest, FiltersByDestinationAndConfiguration) {
  const ClassCase &C = GetParam();
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  Data.EnableUnicastReceive = C.Unicast;
  Data.EnableMulticastReceive = C.Multicast;
  Data.EnableBroadcastReceive = C.Broadcast;
  Data.EnablePromiscuousReceive = C.Promiscuous;
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  // Joining is a separate step from enabling multicast: the table has a row with multicast on and
  // no join, which must not deliver.
  if (C.JoinGroup) {
    EFI_MAC_ADDRESS Group{};
    std::memcpy(Group.Addr, kGroupMac, 6);
    ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  }
  std::vector<std::unique_ptr<Receiver>> Keep;
  SignalCounter *Signals = Counter();
  Receiver *R = Post(*this, Mnp, Keep, Signals);
  // The row holds a bare pointer, so the six bytes are copied to an array whose size the frame
  // builder can see.
  UINT8 Destination[6];
  std::memcpy(Destination, C.Destination, 6);
  Wire->Inject(Ipv4Frame(Destination));
  PollNic(N);
  EXPECT_EQ(Signals->Count, C.Delivered ? 1 : 0);
  if (C.Delivered && Signals->Count == 1) {
    // The flag is expected when promiscuous mode alone let the frame through, not for a frame that
    // the other switches accept.
    EXPECT_EQ(R->Token.Packet.RxData->PromiscuousFlag, C.PromiscuousFlag);
    BS->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
  }
}

// The four switches stand in the order unicast, multicast, broadcast, promiscuous, followed by
// delivered and the expected flag. Rows such as UnicastOff and BroadcastOff leave other classes
// enabled, so that one class cannot let in frames of another.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveClassTest,
    ::testing::Values(ClassCase{"UnicastToUs", kNicMac, false, true, false, false, false, true, false},
                      ClassCase{"UnicastOff", kNicMac, false, false, true, true, false, false, false},
                      ClassCase{"UnicastToOther", kOtherMac, false, true, true, true, false, false, false},
                      ClassCase{"PromiscuousTakesOther", kOtherMac, false, true, true, true, true, true, true},
                      ClassCase{"Broadcast", kBroadcastMac, false, false, false, true, false, true, false},
                      ClassCase{"BroadcastOff", kBroadcastMac, false, true, true, false, false, false, false},
                      ClassCase{"JoinedGroup", kGroupMac, true, false, true, false, false, true, false},
                      ClassCase{"GroupNotJoined", kGroupMac, false, true, true, true, false, false, false},
                      ClassCase{"PromiscuousTakesGroup", kGroupMac, false, false, true, false, true, true, true}),
    [](const ::testing::TestParamInfo<ClassCase> &Info) { return std::string(Info.param.Name); });

TEST_F(ManagedNetworkTest, ReceiveBuffersAreBoundedAndComeBackWhenRecycled) {
  // Must be set before MakeNic; it caps the frames held by consumers and queues together.
  Config.ReceiveBuffers = 4;
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  std::vector<std::unique_ptr<Receiver>> Keep;
  std::vector<Receiver *> Receivers;
  // Seven tokens for six frames, so that the buffers run out and not the tokens.
  for (int Index = 0; Index < 7; ++Index) Receivers.push_back(Post(*this, Mnp, Keep, Counter()));
  for (UINT8 Index = 0; Index < 6; ++Index) Wire->Inject(Ipv4Frame(kNicMac, {0x45, Index}));
  PollNic(N);
  int Delivered = 0;
  for (Receiver *R : Receivers) Delivered += R->Signals->Count;
  // Frames 0 to 3 take the four buffers; frames 4 and 5 find none and are dropped, not kept for
  // later.
  EXPECT_EQ(Delivered, 4);
  EXPECT_EQ(NicStats(N).DroppedNoBuffer, 2u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 4u);
  // Frames 0..3 arrived in order; the consumer gives one back and the next frame finds room.
  EXPECT_EQ(static_cast<UINT8 *>(Receivers[3]->Token.Packet.RxData->PacketData)[1], 3);
  BS->SignalEvent(Receivers[0]->Token.Packet.RxData->RecycleEvent);
  BS->SignalEvent(Receivers[0]->Token.Packet.RxData->RecycleEvent);  // twice: no double return
  EXPECT_EQ(ReceiveBuffersInUse(N), 3u);
  Wire->Inject(Ipv4Frame(kNicMac, {0x45, 9}));
  PollNic(N);
  // A dropped frame uses up no token, so the new frame completes the fifth token, the next one
  // waiting.
  ASSERT_EQ(Receivers[4]->Signals->Count, 1);
  EXPECT_EQ(static_cast<UINT8 *>(Receivers[4]->Token.Packet.RxData->PacketData)[1], 9);
  for (int Index = 1; Index <= 4; ++Index) BS->SignalEvent(Receivers[Index]->Token.Packet.RxData->RecycleEvent);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
}

TEST_F(ManagedNetworkTest, AFullChildQueueDropsItsOldestFrame) {
  // With no token posted, delivered frames wait in the child's queue, here limited to two.
  Config.ChildQueueLimit = 2;
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  for (UINT8 Index = 1; Index <= 3; ++Index) Wire->Inject(Ipv4Frame(kNicMac, {0x45, Index}));
  PollNic(N);
  EXPECT_EQ(NicStats(N).DroppedQueueFull, 1u);
  // Of frames 1, 2 and 3 the first was dropped to let the third in, and its buffer was given back
  // as well.
  EXPECT_EQ(ReceiveBuffersInUse(N), 2u);
  std::vector<std::unique_ptr<Receiver>> Keep;
  Receiver *First = Post(*this, Mnp, Keep, Counter());
  Receiver *Second = Post(*this, Mnp, Keep, Counter());
  // Posting a token never completes it inside Receive; the poll does.
  EXPECT_EQ(First->Signals->Count, 0);
  PollNic(N);
  ASSERT_EQ(First->Signals->Count, 1);
  ASSERT_EQ(Second->Signals->Count, 1);
  // Frame 1 is gone, so the first token gets frame 2 and the second gets frame 3.
  EXPECT_EQ(static_cast<UINT8 *>(First->Token.Packet.RxData->PacketData)[1], 2);
  EXPECT_EQ(static_cast<UINT8 *>(Second->Token.Packet.RxData->PacketData)[1], 3);
  BS->SignalEvent(First->Token.Packet.RxData->RecycleEvent);
  BS->SignalEvent(Second->Token.Packet.RxData->RecycleEvent);
}

TEST_F(ManagedNetworkTest, QueuedFramesAgeOutAndBackgroundPollingDeliversThem) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  // This timeout counts microseconds, unlike AdvanceTime, which counts nanoseconds.
  Data.ReceivedQueueTimeoutValue = 50000;  // 50 ms
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  Wire->Inject(Ipv4Frame(kNicMac));
  AdvanceTime(20000000);  // the 10 ms background poll takes the frame
  EXPECT_EQ(Wire->Waiting(), 0u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 1u);
  // A further 100 ms is well past the 50 ms a frame may wait, so it is dropped and its buffer
  // returned even though no receive was ever posted.
  AdvanceTime(100000000);
  EXPECT_EQ(NicStats(N).DroppedTimeout, 1u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
  std::vector<std::unique_ptr<Receiver>> Keep;
  Receiver *R = Post(*this, Mnp, Keep, Counter());
  Wire->Inject(Ipv4Frame(kNicMac));
  AdvanceTime(20000000);
  // No PollNic was called: the background poll alone completed the token.
  ASSERT_EQ(R->Signals->Count, 1);
  BS->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
}

TEST_F(ManagedNetworkTest, WithoutBackgroundPollingOnlyPollMovesFrames) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  // Turns off the timer poll that the test before this one relies on.
  Data.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  std::vector<std::unique_ptr<Receiver>> Keep;
  Receiver *R = Post(*this, Mnp, Keep, Counter());
  Wire->Inject(Ipv4Frame(kNicMac));
  AdvanceTime(100000000);
  // 100 ms would have covered about ten background polls, yet the frame has not been delivered.
  EXPECT_EQ(R->Signals->Count, 0);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(R->Signals->Count, 1);
  BS->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
  // EFI_NOT_READY tells the caller that this poll found nothing to do.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);
}

// Tx points into Storage, and the transmit data points at Destination and Source, so a prepared
// Sender must not be copied or moved.
struct Sender {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = nullptr;
  std::vector<UINT8> Storage;
  EFI_MAC_ADDRESS Destination{}, Source{};
};

// Transmit data with room for Count fragments.
void Prepare(Sender &S, UINT16 Count) {
  // The structure already includes one table entry, so Count more is enough for Count fragments.
  // Zero filling leaves HeaderLength 0 and SourceAddress null, which the tests then change as
  // needed.
  S.Storage.assign(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) + Count * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA), 0);
  S.Tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(S.Storage.data());
  S.Token.Packet.TxData = S.Tx;
}

TEST_F(ManagedNetworkTest, TransmitBuildsTheMediaHeaderAndCompletesAtThePoll) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  UINT8 Head[3] = {0x45, 0x00, 0x01}, Tail[2] = {0xAA, 0xBB};
  Sender S;
  Prepare(S, 2);
  std::memcpy(S.Destination.Addr, kPeerMac, 6);
  S.Tx->DestinationAddress = &S.Destination;
  S.Tx->ProtocolType = kEtherTypeIpv4;
  // Must equal the sum of the fragment lengths, 3 + 2.
  S.Tx->DataLength = 5;
  S.Tx->FragmentCount = 2;
  S.Tx->FragmentTable[0] = {3, Head};
  S.Tx->FragmentTable[1] = {2, Tail};
  SignalCounter *Done = Counter();
  S.Token.Event = Done->Event;
  ASSERT_EQ(Mnp->Transmit(Mnp, &S.Token), EFI_SUCCESS);
  // The token is still pending, although its frame is already on the wire; it can be used again
  // once the poll has completed it.
  EXPECT_EQ(Mnp->Transmit(Mnp, &S.Token), EFI_ACCESS_DENIED);
  ASSERT_EQ(Wire->Sent.size(), 1u);
  Frame Expected = EthernetFrame(kPeerMac, kNicMac, kEtherTypeIpv4, {0x45, 0x00, 0x01, 0xAA, 0xBB});
  // Both fragments are joined behind a header built with the NIC's own MAC as the source.
  EXPECT_EQ(Wire->Sent[0], Expected);
  EXPECT_EQ(Done->Count, 0);  // not inside Transmit
  PollNic(N);
  EXPECT_EQ(Done->Count, 1);
  EXPECT_EQ(S.Token.Status, EFI_SUCCESS);

  // A caller-built header goes out as it stands; a source override is honoured.
  Sender Raw;
  Prepare(Raw, 1);
  Frame Own = EthernetFrame(kBroadcastMac, kOtherMac, 0x0806, {1, 2});
  // A HeaderLength other than 0 says that the first bytes of the fragments are the media header.
  // DataLength counts the payload alone, so the single fragment is 14 + 2 = 16 bytes long.
  Raw.Tx->HeaderLength = 14;
  Raw.Tx->DataLength = 2;
  Raw.Tx->FragmentCount = 1;
  Raw.Tx->FragmentTable[0] = {static_cast<UINT32>(Own.size()), Own.data()};
  Raw.Token.Event = Counter()->Event;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Raw.Token), EFI_SUCCESS);
  // The source stays the other station's MAC: the network does not rewrite a header the caller
  // supplies.
  EXPECT_EQ(Wire->Sent.back(), Own);
  Sender Spoof;
  Prepare(Spoof, 1);
  std::memcpy(Spoof.Destination.Addr, kPeerMac, 6);
  std::memcpy(Spoof.Source.Addr, kOtherMac, 6);
  Spoof.Tx->DestinationAddress = &Spoof.Destination;
  // With HeaderLength 0 and a source address given, the built header carries that address in place
  // of the NIC's own.
  Spoof.Tx->SourceAddress = &Spoof.Source;
  Spoof.Tx->ProtocolType = 0x88B5;
  Spoof.Tx->DataLength = 2;
  Spoof.Tx->FragmentCount = 1;
  Spoof.Tx->FragmentTable[0] = {2, Tail};
  Spoof.Token.Event = Counter()->Event;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Spoof.Token), EFI_SUCCESS);
  EXPECT_EQ(Wire->Sent.back(), EthernetFrame(kPeerMac, kOtherMac, 0x88B5, {0xAA, 0xBB}));
  PollNic(N);
}

// One row of the table of transmit checks; Break receives a valid request and spoils one thing in
// it.
struct TxCase {
  const char *Name;
  void (*Break)(Sender &S);
  EFI_STATUS Expected;
};

class TransmitCheckTest : public NetTest, public ::testing::WithParamInterface<TxCase> {};

// Large enough for the longest case, where the second fragment starts at offset 4 and is 1497
// bytes long, ending at 1501.
UINT8 gPayload[1600];

TEST_P(TransmitCheckTest, RejectsBadTokens) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  Sender S;
  Prepare(S, 2);
  std::memcpy(S.Destination.Addr, kPeerMac, 6);
  S.Tx->DestinationAddress = &S.Destination;
  S.Tx->ProtocolType = kEtherTypeIpv4;
  // The valid starting point: fragments of 4 and 6 bytes that add up to 10.
  S.Tx->DataLength = 10;
  S.Tx->FragmentCount = 2;
  S.Tx->FragmentTable[0] = {4, gPayload};
  S.Tx->FragmentTable[1] = {6, gPayload + 4};
  S.Token.Event = Counter()->Event;
  // Runs after the request is complete, so whatever Transmit refuses is due to this change.
  GetParam().Break(S);
  EXPECT_EQ(Mnp->Transmit(Mnp, &S.Token), GetParam().Expected);
  // A refused token must also leave the wire untouched, not just return an error.
  EXPECT_EQ(Wire->Sent.size(), GetParam().Expected == EFI_SUCCESS ? 1u : 0u);
  PollNic(N);
}

// The first row changes nothing and proves that the shared starting point is accepted; without it
// the refusals below would say little.
INSTANTIATE_TEST_SUITE_P(
    Table, TransmitCheckTest,
    ::testing::Values(TxCase{"Valid", [](Sender &) {}, EFI_SUCCESS},
                      TxCase{"NoEvent", [](Sender &S) { S.Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
                      TxCase{"NoTxData", [](Sender &S) { S.Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
                      TxCase{"NoFragments", [](Sender &S) { S.Tx->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
                      TxCase{"EmptyFragment", [](Sender &S) { S.Tx->FragmentTable[1].FragmentLength = 0; },
                             EFI_INVALID_PARAMETER},
                      TxCase{"NullFragment", [](Sender &S) { S.Tx->FragmentTable[0].FragmentBuffer = nullptr; },
                             EFI_INVALID_PARAMETER},
                      TxCase{"LengthsDisagree", [](Sender &S) { S.Tx->DataLength = 11; }, EFI_INVALID_PARAMETER},
                      TxCase{"HeaderAndDestination", [](Sender &S) { S.Tx->HeaderLength = 14; }, EFI_INVALID_PARAMETER},
                      TxCase{"NeitherHeaderNorDestination", [](Sender &S) { S.Tx->DestinationAddress = nullptr; },
                             EFI_INVALID_PARAMETER},
                      TxCase{"AboveMtu",
                             [](Sender &S) {
                               // 4 + 1497 = 1501, so the lengths agree and the size above the
                               // 1500-byte limit is the one reason to refuse.
                               S.Tx->DataLength = 1501;
                               S.Tx->FragmentTable[1].FragmentLength = 1497;
                             },
                             EFI_INVALID_PARAMETER},
                      TxCase{"ExactlyMtu",
                             [](Sender &S) {
                               // 4 + 1496 = 1500, exactly the limit, which counts the payload
                               // without the 14-byte header.
                               S.Tx->DataLength = 1500;
                               S.Tx->FragmentTable[1].FragmentLength = 1496;
                             },
                             EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<TxCase> &Info) { return std::string(Info.param.Name); });

TEST_F(ManagedNetworkTest, TransmitWithoutMediaCompletesWithNoMedia) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  // The link goes down after Configure, so it is the transmission that meets the missing media.
  Wire->Up = false;
  Sender S;
  Prepare(S, 1);
  std::memcpy(S.Destination.Addr, kPeerMac, 6);
  S.Tx->DestinationAddress = &S.Destination;
  S.Tx->DataLength = 4;
  S.Tx->FragmentCount = 1;
  S.Tx->FragmentTable[0] = {4, gPayload};
  SignalCounter *Done = Counter();
  S.Token.Event = Done->Event;
  // The call itself succeeds; the failure arrives later in the token's status, so a caller that
  // checks just this result would miss it.
  ASSERT_EQ(Mnp->Transmit(Mnp, &S.Token), EFI_SUCCESS);
  PollNic(N);
  EXPECT_EQ(Done->Count, 1);
  EXPECT_EQ(S.Token.Status, EFI_NO_MEDIA);
  EXPECT_TRUE(Wire->Sent.empty());
}

TEST_F(ManagedNetworkTest, UnconfiguredChildRefusesWork) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = Counter()->Event;
  EFI_MAC_ADDRESS Group{};
  // The low bit of the first byte marks a group address, so Groups gets a valid argument and can
  // refuse only for want of a configuration.
  Group.Addr[0] = 1;
  EFI_IP_ADDRESS Ip{};
  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Mnp->Receive(Mnp, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_STARTED);
  // Resetting a child that was never configured is allowed and changes nothing.
  EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  // Receive timestamps are not supported, and Configure says so instead of ignoring the request.
  EFI_MANAGED_NETWORK_CONFIG_DATA Stamps = MnpConfig(0);
  Stamps.EnableReceiveTimestamps = TRUE;
  EXPECT_EQ(Mnp->Configure(Mnp, &Stamps), EFI_UNSUPPORTED);
}

TEST_F(ManagedNetworkTest, GroupsFollowTheJoinsAndReachTheAdapterFilter) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *A = CreateMnp();
  EFI_MANAGED_NETWORK_PROTOCOL *B = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(A->Configure(A, &Data), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Data), EFI_SUCCESS);
  EFI_IP_ADDRESS Ip{};
  const UINT8 Group1[4] = {224, 1, 1, 1}, Group2[4] = {224, 129, 1, 1}, Unicast[4] = {10, 0, 0, 1};
  EFI_MAC_ADDRESS Mac1{}, Mac2{};
  std::memcpy(Ip.v4.Addr, Group1, 4);
  ASSERT_EQ(A->McastIpToMac(A, FALSE, &Ip, &Mac1), EFI_SUCCESS);
  std::memcpy(Ip.v4.Addr, Group2, 4);
  ASSERT_EQ(A->McastIpToMac(A, FALSE, &Ip, &Mac2), EFI_SUCCESS);
  const UINT8 Expected[6] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01};
  EXPECT_EQ(std::memcmp(Mac1.Addr, Expected, 6), 0);
  // The second byte 129 (0x81) loses its top bit in the mapping and becomes 1, the same as in
  // 224.1.1.1. A child that joins one of these groups thus also receives frames for the other.
  EXPECT_EQ(std::memcmp(Mac2.Addr, Expected, 6), 0);  // 23 bits: the two groups share a MAC
  std::memcpy(Ip.v4.Addr, Unicast, 4);
  EXPECT_EQ(A->McastIpToMac(A, FALSE, &Ip, &Mac1), EFI_INVALID_PARAMETER);

  EFI_MAC_ADDRESS NotGroup{};
  std::memcpy(NotGroup.Addr, kPeerMac, 6);
  EXPECT_EQ(A->Groups(A, TRUE, &NotGroup), EFI_INVALID_PARAMETER);
  // Joining needs an address, whereas leaving with a null address, as B does below, drops all the
  // child's groups.
  EXPECT_EQ(A->Groups(A, TRUE, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(A->Groups(A, TRUE, &Mac2), EFI_SUCCESS);
  EXPECT_EQ(A->Groups(A, TRUE, &Mac2), EFI_ALREADY_STARTED);
  ASSERT_EQ(B->Groups(B, TRUE, &Mac2), EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_MODE *Mode = NicSimpleNetwork(N)->Mode;
  // Two children have joined the same MAC, but the adapter filter lists it once. Mode points at
  // the live structure, so the later checks see its changes.
  ASSERT_EQ(Mode->MCastFilterCount, 1u);
  EXPECT_EQ(std::memcmp(Mode->MCastFilter[0].Addr, Expected, 6), 0);
  EXPECT_NE(Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0u);
  ASSERT_EQ(A->Groups(A, FALSE, &Mac2), EFI_SUCCESS);
  EXPECT_EQ(A->Groups(A, FALSE, &Mac2), EFI_NOT_FOUND);
  // The entry may leave the filter when the last child that joined it leaves, not before.
  EXPECT_EQ(Mode->MCastFilterCount, 1u);  // B still holds it
  ASSERT_EQ(B->Groups(B, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode->MCastFilterCount, 0u);
}

TEST_F(ManagedNetworkTest, CancelAndResetAbortTokensAtOnce) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  std::vector<std::unique_ptr<Receiver>> Keep;
  Receiver *A = Post(*this, Mnp, Keep, Counter());
  Receiver *B = Post(*this, Mnp, Keep, Counter());
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN SameEvent{};
  // A different token with the same event: the signal could not tell the two apart, so the second
  // is refused.
  SameEvent.Event = A->Token.Event;
  EXPECT_EQ(Mnp->Receive(Mnp, &SameEvent), EFI_ACCESS_DENIED);
  ASSERT_EQ(Mnp->Cancel(Mnp, &A->Token), EFI_SUCCESS);
  EXPECT_EQ(A->Signals->Count, 1);
  // The status and the null RxData let a consumer tell an aborted token from a delivered frame;
  // there is nothing to recycle.
  EXPECT_EQ(A->Token.Status, EFI_ABORTED);
  EXPECT_EQ(A->Token.Packet.RxData, nullptr);
  // A completed token is no longer posted, so it cannot be cancelled a second time.
  EXPECT_EQ(Mnp->Cancel(Mnp, &A->Token), EFI_NOT_FOUND);
  EXPECT_EQ(B->Signals->Count, 0);
  // Two frames for the one token left: B takes the first and the second stays in the queue.
  Wire->Inject(Ipv4Frame(kNicMac));
  Wire->Inject(Ipv4Frame(kNicMac));
  PollNic(N);
  ASSERT_EQ(B->Signals->Count, 1);
  BS->SignalEvent(B->Token.Packet.RxData->RecycleEvent);
  // Receive does not complete the token even with a frame waiting, so C is still pending when the
  // reset comes.
  Receiver *C = Post(*this, Mnp, Keep, Counter());
  EXPECT_EQ(ReceiveBuffersInUse(N), 1u);  // the second frame waits in the queue
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C->Signals->Count, 1);
  EXPECT_EQ(C->Token.Status, EFI_ABORTED);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
  // The reset aborts C and also discards the waiting frame, which is counted here and gives its
  // buffer back.
  EXPECT_EQ(NicStats(N).DroppedOnReset, 1u);
}

// A completion notify that, like a network driver's, only queues the real work as a deferred call.
struct DeferredWork {
  int Ran = 0;
  EFI_TPL SeenTpl = 0;
};
void DoWork(VOID *Context) {
  auto *W = static_cast<DeferredWork *>(Context);
  ++W->Ran;
  W->SeenTpl = CurrentTpl();
}
void QueueWork(EFI_EVENT, VOID *Context) { DeferredCall()->QueueCall(TPL_CALLBACK, DoWork, Context); }

TEST_F(ManagedNetworkTest, ThePollDispatchesDeferredCallsAfterSignalling) {
  MakeNic();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  DeferredWork Work;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  // The notify runs at TPL_NOTIFY while the work it queues is meant for TPL_CALLBACK; the level
  // seen below proves that the work did not run inside the notify.
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueWork, &Work, &Token.Event), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  Wire->Inject(Ipv4Frame(kNicMac));
  PollNic(N);
  // A single PollNic signalled the token and ran the queued call. The test never dispatches
  // itself, so a driver need not either.
  EXPECT_EQ(Work.Ran, 1);
  EXPECT_EQ(Work.SeenTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  BS->SignalEvent(Token.Packet.RxData->RecycleEvent);
  BS->CloseEvent(Token.Event);
}

TEST_F(ManagedNetworkTest, DestroyChildUninstallsAndReleasesItsFrames) {
  MakeNic();
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = CreateMnp(&Child);
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(Mnp->Configure(Mnp, &Data), EFI_SUCCESS);
  // No token is posted, so the frame stays in the child's queue and holds a buffer that
  // DestroyChild has to release.
  Wire->Inject(Ipv4Frame(kNicMac));
  PollNic(N);
  EXPECT_EQ(ReceiveBuffersInUse(N), 1u);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(
      BS->HandleProtocol(NicHandle(N), &gEfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
      EFI_SUCCESS);
  EXPECT_EQ(Sb->DestroyChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  // The NIC's own handle exists but is not a child of this binding, which is a different error
  // from a null handle.
  EXPECT_EQ(Sb->DestroyChild(Sb, NicHandle(N)), EFI_UNSUPPORTED);
  ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  EXPECT_EQ(MnpChildCount(N), 0u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
  // After the first destroy the handle is no longer a child, so a second call fails like one with
  // a foreign handle.
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_UNSUPPORTED);
  EXPECT_EQ(Sb->CreateChild(Sb, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host::network::testing

namespace host::network::testing {
namespace {

// The pattern of a network driver: the completion notify queues a deferred call, which consumes the frame,
// recycles it and posts the token again. One poll must move every waiting frame without nesting handlers.
struct Relay {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  int Frames = 0;
  int Depth = 0, MaxDepth = 0;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  // When set, the first delivered frame makes RelayWork destroy this child instead of posting the
  // token again; it is cleared afterwards.
  EFI_HANDLE DestroyAfterFirst = nullptr;
};

void RelayWork(VOID *Context) {
  auto *R = static_cast<Relay *>(Context);
  // Depth counts the calls of RelayWork now on the stack; a Receive or recycle that ran the next
  // call directly would raise MaxDepth to 2.
  R->MaxDepth = std::max(R->MaxDepth, ++R->Depth);
  // An aborted token carries no frame, so it is neither recycled nor posted again.
  if (R->Token.Status == EFI_SUCCESS) {
    ++R->Frames;
    // Recycled before Receive or DestroyChild, so the buffer is free for the next frame and is not
    // left held by a child that is gone.
    SystemTable()->BootServices->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
    if (R->DestroyAfterFirst != nullptr) {
      EXPECT_EQ(R->Binding->DestroyChild(R->Binding, R->DestroyAfterFirst), EFI_SUCCESS);
      R->DestroyAfterFirst = nullptr;
    } else {
      EXPECT_EQ(R->Mnp->Receive(R->Mnp, &R->Token), EFI_SUCCESS);
    }
  }
  --R->Depth;
}
void RelayNotify(EFI_EVENT, VOID *Context) { DeferredCall()->QueueCall(TPL_CALLBACK, RelayWork, Context); }

TEST_F(ManagedNetworkTest, ADriverThatRepostsFromItsDeferredCallDrainsThePollIteratively) {
  // Far fewer buffers than the 200 frames, so the poll has to let the driver recycle as it goes.
  // Taking all frames from the wire first would use up the buffers and count drops.
  Config.ReceiveBuffers = 8;
  MakeNic();
  Relay R;
  R.Mnp = CreateMnp();
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(R.Mnp->Configure(R.Mnp, &Data), EFI_SUCCESS);
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RelayNotify, &R, &R.Token.Event), EFI_SUCCESS);
  ASSERT_EQ(R.Mnp->Receive(R.Mnp, &R.Token), EFI_SUCCESS);
  for (int Index = 0; Index < 200; ++Index) Wire->Inject(Ipv4Frame(kNicMac));
  PollNic(N);
  // One poll delivered all 200 frames through a single token, each post being served before the
  // poll returned.
  EXPECT_EQ(R.Frames, 200);
  // The repeats ran one after another rather than nested, so stack use does not grow with the
  // number of frames.
  EXPECT_EQ(R.MaxDepth, 1);
  EXPECT_EQ(NicStats(N).DroppedNoBuffer, 0u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
  BS->CloseEvent(R.Token.Event);
}

TEST_F(ManagedNetworkTest, AChildDestroyedByItsOwnHandlerDuringThePollIsSafe) {
  MakeNic();
  Relay R;
  EFI_HANDLE Child = nullptr;
  R.Mnp = CreateMnp(&Child);
  ASSERT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiManagedNetworkServiceBindingProtocolGuid,
                               reinterpret_cast<VOID **>(&R.Binding)),
            EFI_SUCCESS);
  // The child is destroyed from a deferred call that PollNic itself dispatches, so the poll must
  // cope with the child vanishing while it works.
  R.DestroyAfterFirst = Child;
  EFI_MANAGED_NETWORK_CONFIG_DATA Data = MnpConfig(kEtherTypeIpv4);
  ASSERT_EQ(R.Mnp->Configure(R.Mnp, &Data), EFI_SUCCESS);
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RelayNotify, &R, &R.Token.Event), EFI_SUCCESS);
  ASSERT_EQ(R.Mnp->Receive(R.Mnp, &R.Token), EFI_SUCCESS);
  // Two more frames than the child will live to see, so the poll still has traffic to handle after
  // the child is destroyed.
  for (int Index = 0; Index < 3; ++Index) Wire->Inject(Ipv4Frame(kNicMac));
  PollNic(N);
  // The token is not posted again after the destroy, and the other two frames must neither be
  // delivered nor leave a buffer in use.
  EXPECT_EQ(R.Frames, 1);
  EXPECT_EQ(MnpChildCount(N), 0u);
  EXPECT_EQ(ReceiveBuffersInUse(N), 0u);
  // The event was created by the test, so destroying the child does not close it.
  BS->CloseEvent(R.Token.Event);
}

}  // namespace
}  // namespace host::network::testing
