/*
 * Drives the ARP protocol of a NIC over an in-memory wire and checks what it sends, what it
 * remembers and when it signals. A test sets Config if it needs to, calls MakeNic, configures an
 * ARP child, and then plays the peer by injecting frames or installing a responder. Injected
 * frames have no effect until PollNic or the passing of simulated time lets the NIC take them, so
 * the checks before and after a poll differ on purpose. Request answers at once from the cache, or
 * returns EFI_NOT_READY and signals the caller's event later.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/network/tests/NetFixture.h"

namespace host::network::testing {
namespace {

const UINT8 kStation[4] = {10, 0, 0, 2};
const UINT8 kPeerIp[4] = {10, 0, 0, 1};
// No scripted peer answers for this address, so a resolution for it stays open until it is
// cancelled or runs out of retries.
const UINT8 kSilentIp[4] = {10, 0, 0, 77};
const UINT8 kZeroMac[6] = {};

class ArpTest : public NetTest {
 protected:
  // Creates a child and gives it an IPv4 station address. The three zeros, for entry timeout,
  // retry count and retry timeout, leave those values to the implementation. The cast is needed
  // because the configuration takes a pointer that is not const.
  EFI_ARP_PROTOCOL *ConfiguredArp(const UINT8 (&Station)[4] = kStation) {
    EFI_ARP_PROTOCOL *Arp = CreateArp();
    EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(Station), 0, 0, 0};
    EXPECT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
    return Arp;
  }
  // ARP frames the NIC sent, in order.
  std::vector<Frame> ArpSent() const {
    std::vector<Frame> Out;
    for (const Frame &F : Wire->Sent) {
      if (EtherTypeOf(F) == kEtherTypeArp) Out.push_back(F);
    }
    return Out;
  }
};

TEST_F(ArpTest, RequestResolvesAsynchronouslyAndThenHitsTheCache) {
  MakeNic();
  // The peer must be in place before Request, because the request goes out during that call and
  // the responder answers on the spot.
  Wire->Peer = ArpResponder(*Wire, kPeerIp, kPeerMac);
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  SignalCounter *Resolved = Counter();
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), Resolved->Event, &Mac), EFI_NOT_READY);
  // The request on the wire: broadcast, who-has 10.0.0.1 tell 10.0.0.2.
  ASSERT_EQ(ArpSent().size(), 1u);
  EXPECT_EQ(ArpSent()[0], ArpFrame(1, kNicMac, kStation, kZeroMac, kPeerIp));
  // The reply is already on the wire but not yet taken by the NIC, so nothing is signalled before
  // the poll.
  EXPECT_EQ(Resolved->Count, 0);
  PollNic(N);
  EXPECT_EQ(Resolved->Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac, 6), 0);
  EFI_MAC_ADDRESS Again{};
  // No event is needed for a cached address: the result is written to the buffer before the call
  // returns.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Again), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Again.Addr, kPeerMac, 6), 0);
  // Still one frame in total, which proves that the second lookup did not go out on the wire.
  EXPECT_EQ(ArpSent().size(), 1u);
}

TEST_F(ArpTest, ARequestWithoutEventStartsTheResolutionAndLaterWaitersJoinIt) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  EFI_MAC_ADDRESS First{}, Second{};
  // Without an event the caller has no way to be told, but the resolution starts all the same and
  // the second caller below joins it.
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &First), EFI_NOT_READY);
  SignalCounter *Resolved = Counter();
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), Resolved->Event, &Second), EFI_NOT_READY);
  EXPECT_EQ(ArpSent().size(), 1u);  // one resolution, one request
  // The reply is injected by hand, since this test installs no responder and needs both waiters in
  // place first.
  Wire->Inject(ArpFrame(2, kPeerMac, kPeerIp, kNicMac, kStation));
  PollNic(N);
  EXPECT_EQ(Resolved->Count, 1);
  EXPECT_EQ(std::memcmp(Second.Addr, kPeerMac, 6), 0);
  EXPECT_EQ(std::memcmp(First.Addr, kZeroMac, 6), 0);  // nobody asked to be told
}

TEST_F(ArpTest, UnansweredRequestsAreRetriedThenFailWithTheBufferUntouched) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = CreateArp();
  // Two retries one second apart.
  EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(kStation), 0, 2, 10000000};
  ASSERT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
  SignalCounter *Resolved = Counter();
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kSilentIp), Resolved->Event, &Mac), EFI_NOT_READY);
  // AdvanceTime counts nanoseconds. At 1.5 s the retry due at 1 s has gone out: two frames with
  // the first request.
  AdvanceTime(1500000000ULL);
  EXPECT_EQ(ArpSent().size(), 2u);
  EXPECT_EQ(Resolved->Count, 0);
  // At 2.5 s the second and last retry has gone out at 2 s, yet the waiter must still get its full
  // second for an answer.
  AdvanceTime(1000000000ULL);
  EXPECT_EQ(ArpSent().size(), 3u);
  EXPECT_EQ(Resolved->Count, 0);
  // At 3.5 s the wait after the last retry, over at 3 s, has ended: the event fires without a
  // fourth frame. The event is the same one as on success, so a caller tells failure by its
  // address buffer still being zero.
  AdvanceTime(1000000000ULL);
  EXPECT_EQ(Resolved->Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kZeroMac, 6), 0);
  EXPECT_EQ(NicStats(N).ArpResolutionsFailed, 1u);
  EXPECT_EQ(ArpSent().size(), 3u);
}

TEST_F(ArpTest, RequestsForAStationAddressAreAnsweredAndTheAskerLearnt) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  Wire->Inject(ArpFrame(1, kPeerMac, kPeerIp, kZeroMac, kStation));
  Wire->Inject(ArpFrame(1, kOtherMac, kSilentIp, kZeroMac, kSilentIp));  // for somebody else
  PollNic(N);
  ASSERT_EQ(ArpSent().size(), 1u);
  // The answer reverses the roles: our station becomes the sender, and the frame goes to the asker
  // alone rather than to broadcast.
  EXPECT_EQ(ArpSent()[0], ArpFrame(2, kNicMac, kStation, kPeerMac, kPeerIp));
  EXPECT_EQ(NicStats(N).ArpRepliesSent, 1u);
  EFI_MAC_ADDRESS Mac{};
  // EFI_SUCCESS without an event shows that the asker's address was taken from its own request,
  // with no resolution of ours.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac, 6), 0);
  // The bystander talked to someone else: not learnt.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kSilentIp), nullptr, &Mac), EFI_NOT_READY);
  // An unconfigured child's old address is no longer answered.
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  Wire->Inject(ArpFrame(1, kPeerMac, kPeerIp, kZeroMac, kStation));
  PollNic(N);
  EXPECT_EQ(NicStats(N).ArpRepliesSent, 1u);
}

TEST_F(ArpTest, BroadcastAndMulticastNeedNoResolution) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  EFI_MAC_ADDRESS Mac{};
  const UINT8 AllOnes[4] = {255, 255, 255, 255}, Group[4] = {239, 129, 2, 3};
  // A null target address stands for broadcast.
  EXPECT_EQ(Arp->Request(Arp, nullptr, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, kBroadcastMac, 6), 0);
  // Cleared so that the next comparison cannot pass on the bytes left by the previous call.
  std::memset(&Mac, 0, sizeof Mac);
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(AllOnes), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, kBroadcastMac, 6), 0);
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(Group), nullptr, &Mac), EFI_SUCCESS);
  const UINT8 GroupMac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  EXPECT_EQ(std::memcmp(Mac.Addr, GroupMac, 6), 0);
  EXPECT_TRUE(ArpSent().empty());
}

// One row of the configuration table; Name becomes the suffix of the test's name, so it must be
// unique and made of letters and digits.
struct ConfigCase {
  const char *Name;
  UINT16 Type;
  UINT8 Length;
  bool WithAddress;
  EFI_STATUS Expected;
};

class ArpConfigTest : public ArpTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ArpConfigTest, ChecksTheConfiguration) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = CreateArp();
  const ConfigCase &C = GetParam();
  // WithAddress decides between the station address and a null pointer; the remaining fields stay
  // zero so that they cannot be the reason for a refusal.
  EFI_ARP_CONFIG_DATA Data{C.Type, C.Length, C.WithAddress ? const_cast<UINT8 *>(kStation) : nullptr, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Data), C.Expected);
}

// The first row is valid and each later row changes one thing in it, so a refusal can be traced to
// the type, the length or the missing address.
INSTANTIATE_TEST_SUITE_P(Table, ArpConfigTest,
                         ::testing::Values(ConfigCase{"Ipv4", kEtherTypeIpv4, 4, true, EFI_SUCCESS},
                                           ConfigCase{"OtherType", kEtherTypeIpv6, 4, true, EFI_INVALID_PARAMETER},
                                           ConfigCase{"WrongLength", kEtherTypeIpv4, 16, true, EFI_INVALID_PARAMETER},
                                           ConfigCase{"NoAddress", kEtherTypeIpv4, 4, false, EFI_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<ConfigCase> &Info) { return std::string(Info.param.Name); });

TEST_F(ArpTest, ReconfiguringWithAnotherAddressIsRefusedUntilReset) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  const UINT8 Other[4] = {10, 0, 0, 3};
  EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(Other), 0, 0, 0};
  // A configured child keeps its address; a null configuration has to reset it before another
  // address is accepted.
  EXPECT_EQ(Arp->Configure(Arp, &Data), EFI_ACCESS_DENIED);
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  // After a reset the child refuses lookups with EFI_NOT_STARTED and does not begin a resolution.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_NOT_STARTED);
}

TEST_F(ArpTest, CancelSignalsTheWaiterOnceAndResetCancelsTheRest) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  SignalCounter *A = Counter();
  SignalCounter *B = Counter();
  EFI_MAC_ADDRESS MacA{}, MacB{};
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), A->Event, &MacA), EFI_NOT_READY);
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kSilentIp), B->Event, &MacB), EFI_NOT_READY);
  // A cancel that names neither a target nor an event is refused, and both requests stay pending.
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Arp->Cancel(Arp, const_cast<UINT8 *>(kPeerIp), A->Event), EFI_SUCCESS);
  EXPECT_EQ(A->Count, 1);
  // The first cancel removed the waiter, so the same pair is no longer found and the event is not
  // signalled again.
  EXPECT_EQ(Arp->Cancel(Arp, const_cast<UINT8 *>(kPeerIp), A->Event), EFI_NOT_FOUND);
  // The answer arrives after the cancel: the buffer stays untouched, but the cache learns it.
  Wire->Inject(ArpFrame(2, kPeerMac, kPeerIp, kNicMac, kStation));
  PollNic(N);
  EXPECT_EQ(A->Count, 1);
  EXPECT_EQ(std::memcmp(MacA.Addr, kZeroMac, 6), 0);
  // Served from the cache: the cancel took away the waiter, not the NIC's readiness to learn from
  // the reply.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &MacA), EFI_SUCCESS);
  // The request for the other address has been untouched so far; the reset that follows signals
  // it.
  EXPECT_EQ(B->Count, 0);
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(B->Count, 1);
}

TEST_F(ArpTest, StaticEntriesDenialsFindDeleteAndFlush) {
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  EXPECT_EQ(Arp->Add(Arp, FALSE, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  // A timeout of 0 makes the entry permanent. The last argument forbids overwriting, which is why
  // the second Add for the same address is denied.
  ASSERT_EQ(Arp->Add(Arp, FALSE, const_cast<UINT8 *>(kPeerIp), const_cast<UINT8 *>(kPeerMac), 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Add(Arp, FALSE, const_cast<UINT8 *>(kPeerIp), const_cast<UINT8 *>(kOtherMac), 0, FALSE),
            EFI_ACCESS_DENIED);
  // A deny entry needs no hardware address; it makes later lookups of that address fail with
  // EFI_ACCESS_DENIED.
  ASSERT_EQ(Arp->Add(Arp, TRUE, const_cast<UINT8 *>(kSilentIp), nullptr, 0, FALSE), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kSilentIp), nullptr, &Mac), EFI_ACCESS_DENIED);
  // A static entry is not overwritten by what the wire claims.
  Wire->Inject(ArpFrame(1, kOtherMac, kPeerIp, kZeroMac, kStation));
  PollNic(N);
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac, 6), 0);

  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  ASSERT_EQ(Arp->Find(Arp, TRUE, const_cast<UINT8 *>(kPeerIp), &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // The 10 bytes after the structure are the 4-byte protocol address and the 6-byte hardware
  // address, in that order, as the two comparisons below check.
  EXPECT_EQ(Length, sizeof(EFI_ARP_FIND_DATA) + 10);
  EXPECT_TRUE(Entries->StaticFlag);
  EXPECT_FALSE(Entries->DenyFlag);
  auto *Bytes = reinterpret_cast<UINT8 *>(Entries);
  EXPECT_EQ(std::memcmp(Bytes + sizeof(EFI_ARP_FIND_DATA), kPeerIp, 4), 0);
  EXPECT_EQ(std::memcmp(Bytes + sizeof(EFI_ARP_FIND_DATA) + 4, kPeerMac, 6), 0);
  // Find returns the entries in pool memory that the caller must free.
  BS->FreePool(Entries);
  // A null address matches everything, and a null entry pointer asks for just the counts: here one
  // static entry and one deny entry.
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  // FALSE as the first argument searches by hardware address. No entry has this one, as neither
  // the refused Add nor the injected claim was stored.
  EXPECT_EQ(Arp->Find(Arp, FALSE, const_cast<UINT8 *>(kOtherMac), &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);

  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_FOUND);  // only static entries
  ASSERT_EQ(Arp->Delete(Arp, TRUE, const_cast<UINT8 *>(kSilentIp)), EFI_SUCCESS);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, const_cast<UINT8 *>(kSilentIp)), EFI_NOT_FOUND);
  // A null address deletes whatever is left, static entries included, which Flush would not touch.
  ASSERT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, LearntEntriesExpire) {
  // Must be set before MakeNic creates the NIC from Config. The unit is 100 ns, while AdvanceTime
  // below counts nanoseconds.
  Config.ArpEntryTimeout = 20000000;  // 2 s
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  Wire->Inject(ArpFrame(1, kPeerMac, kPeerIp, kZeroMac, kStation));
  PollNic(N);
  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_SUCCESS);
  AdvanceTime(3000000000ULL);
  // Three seconds are past the two-second lifetime, so the lookup misses and starts a new
  // resolution.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_NOT_READY);
}

TEST_F(ArpTest, AFloodOfSendersCannotGrowTheCacheWithoutEnd) {
  Config.ArpCacheLimit = 64;
  MakeNic();
  EFI_ARP_PROTOCOL *Arp = ConfiguredArp();
  // This static entry counts towards the limit of 64, so it leaves room for 63 learnt ones.
  ASSERT_EQ(Arp->Add(Arp, FALSE, const_cast<UINT8 *>(kPeerIp), const_cast<UINT8 *>(kPeerMac), 0, FALSE), EFI_SUCCESS);
  // Requests for our station from 1000 senders: each would be learned.
  for (int K = 0; K < 1000; ++K) {
    // The counter is spread over two bytes to give 1000 distinct senders: K = 999 gives
    // 10.1.3.231.
    const UINT8 Ip[4] = {10, 1, (UINT8)(K >> 8), (UINT8)K};
    const UINT8 Mac[6] = {0x02, 0x11, 0x22, 0x33, (UINT8)(K >> 8), (UINT8)K};
    Wire->Inject(ArpFrame(1, Mac, Ip, kZeroMac, kStation));
    // Polling after every eighth frame keeps the wire short; 999 % 8 is 7, so the last batch is
    // polled inside the loop too. Moving the clock by 1 ms per batch gives the batches distinct
    // ages, so that it is clear which entries are oldest.
    if (K % 8 == 7) {
      PollNic(N);
      AdvanceTime(1000000ULL);  // each learned a little later than the one before
    }
  }
  PollNic(N);
  UINT32 Length = 0, Count = 0;
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  // One static entry plus the 63 learnt ones that survived.
  EXPECT_EQ(Count, 64u);
  EFI_MAC_ADDRESS Mac{};
  // The entry added by hand stays, the latest sender is known, the earliest went.
  EXPECT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), nullptr, &Mac), EFI_SUCCESS);
  const UINT8 Latest[4] = {10, 1, 999 >> 8, 999 & 0xFF}, Earliest[4] = {10, 1, 0, 0};
  EXPECT_EQ(Arp->Find(Arp, TRUE, const_cast<UINT8 *>(Latest), &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, const_cast<UINT8 *>(Earliest), &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, StoppingTheArpServiceRemovesChildrenAndBinding) {
  MakeNic();
  EFI_HANDLE Child = nullptr;
  EFI_ARP_PROTOCOL *Arp = CreateArp(&Child);
  SignalCounter *Waiter = Counter();
  EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(kStation), 0, 0, 0};
  ASSERT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac{};
  // Left unresolved on purpose, so that the stop finds a waiter it has to release.
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kPeerIp), Waiter->Event, &Mac), EFI_NOT_READY);
  ASSERT_EQ(StopArpService(N), EFI_SUCCESS);
  EXPECT_EQ(Waiter->Count, 1);
  EXPECT_EQ(ArpChildCount(N), 0u);
  VOID *Interface = nullptr;
  // Any error will do here; what matters is that neither the binding on the NIC handle nor the
  // protocol on the child handle can still be found.
  EXPECT_NE(BS->HandleProtocol(NicHandle(N), &gEfiArpServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_NE(BS->HandleProtocol(Child, &gEfiArpProtocolGuid, &Interface), EFI_SUCCESS);
}

}  // namespace
}  // namespace host::network::testing
