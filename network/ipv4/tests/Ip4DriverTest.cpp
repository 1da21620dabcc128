// The Ipv4Stack image on a NIC over the in-memory wire (virtual clock), with a scripted peer that answers
// ARP for 10.0.0.1: binding, echo replies (fragmented both ways), checksum checks, instance transmit with
// fragmentation and receive, re-posted receives, media changes and a leak-free stop.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "network/ipv4/tests/Ip4TestSupport.h"

namespace {

using namespace ip4_test;
using host::network::Frame;

// A locally administered unicast address. Its twelve hex digits also name the driver's stored
// variable, so StoredRecordHoldsWhatIsSet expects "525400123456" and must change with it.
const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// The same address as kPeer in the plain array form that ArpResponder takes; the two must stay
// equal, or datagrams to kPeer would find nobody answering ARP.
const UINT8 kPeerIpBytes[4] = {10, 0, 0, 1};
const Address kPeer = {{10, 0, 0, 1}};
const Address kStation = {{10, 0, 0, 2}};
const Address kMask = {{255, 255, 255, 0}};

// Boots a whole machine for each test, with one NIC on an in-memory wire and the driver image
// loaded. Tests act from two sides: they call the driver's protocols as a client would, and they
// inject or collect raw frames as the network would. Time moves when a test calls Run, so a reply
// is normally looked for after Inject and then Run.
class Ip4DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire = std::make_shared<host::network::MemoryWire>();
    host::MachineConfig Machine;
    // With a virtual clock, waits such as the 400 seconds of the version-1 querier test take no
    // real time and land on exact seconds.
    Machine.Clock = host::ClockMode::Virtual;
    // A leak report becomes a test failure, so a test has to give back what it allocates through
    // boot services, such as the buffer from LocateHandleBuffer.
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = Wire;
    std::memcpy(Nic.Mac, kNicMac, 6);
    Machine.Nics.push_back(Nic);
    Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    // Wire and the driver image must be in the configuration before this call, as the boot is what
    // installs the NIC and starts the driver on it.
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
    ASSERT_EQ(host::network::Nics().size(), 1u);
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    Wire->Peer = host::network::ArpResponder(*Wire, kPeerIpBytes, kPeerMac);
    Service = ServiceOn(NicHandle);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use Service
    // without checking it again. TearDown still runs.
    ASSERT_NE(Service, nullptr) << "the driver did not start on the NIC";
  }
  void TearDown() override { host::Shutdown(); }

  // AdvanceTime counts nanoseconds, so the default of 50 ms becomes 50,000,000. Timers that fall
  // due in the interval belong to what the next TakeSent or status check sees.
  void Run(UINT64 Milliseconds = 50) { host::AdvanceTime(Milliseconds * 1000000ULL); }

  // Wraps the datagram in a unicast frame from the peer's MAC to the NIC. Multicast datagrams need
  // the group's MAC instead and go through InjectTo in the IGMP fixture.
  void Inject(const Bytes &Datagram) {
    Wire->Inject(host::network::EthernetFrame(kNicMac, kPeerMac, host::network::kEtherTypeIpv4, Datagram));
  }

  // IPv4 frames sent since the last call.
  std::vector<Frame> TakeSent() {
    std::vector<Frame> Out;
    for (const Frame &F : Wire->Sent) {
      // ARP traffic is dropped here, so frame counts in the tests do not depend on how many ARP
      // requests went out first.
      if (host::network::EtherTypeOf(F) == host::network::kEtherTypeIpv4) Out.push_back(F);
    }
    // Clears the ARP frames too. A second call therefore returns just what was sent after this
    // one, and tests call it with the result ignored to forget earlier traffic.
    Wire->Sent.clear();
    return Out;
  }

  void Configure() { ASSERT_EQ(SetManualAddress(NicHandle, kStation, kMask), EFI_SUCCESS); }

  // Echo replies among the frames sent, reassembled.
  std::vector<SentDatagram> Replies() {
    std::vector<SentDatagram> Out;
    for (const SentDatagram &D : Reassemble(TakeSent())) {
      // Protocol 1 is ICMP and type 0 an echo reply. Because TakeSent empties the wire, datagrams
      // that are filtered out here are lost to later calls as well.
      if (D.Protocol == 1 && !D.Payload.empty() && D.Payload[0] == 0) Out.push_back(D);
    }
    return Out;
  }

  // Shared with the NIC configuration. Through it the tests read Sent, inject frames, swap the ARP
  // peer and pull the cable with Up.
  std::shared_ptr<host::network::MemoryWire> Wire;
  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HANDLE NicHandle = nullptr;
  // Points at the driver's own record, not a copy. After DisconnectController it is stale and must
  // be fetched again with ServiceOn before the next use; anything still needed from it, such as
  // Image, has to be saved beforehand.
  IP4_NIC_SERVICE *Service = nullptr;
};

TEST_F(Ip4DriverTest, StartsOnTheNicWithItsProtocols) {
  EXPECT_NE(ConfigOn(NicHandle), nullptr);
  // 1500 bytes of Ethernet payload less the 20-byte IPv4 header. The fragment offsets 1480 and
  // 2960 in later tests are multiples of this number.
  EXPECT_EQ(Service->MaxPacketSize, 1480u);
  // The driver is bound but has no address yet; Configure moves the state on to
  // Ip4ServiceConfigured.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceUnstarted);
  // Starting again is refused.
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Returns the handles of all drivers that publish a binding, in a pool buffer the caller owns
  // and frees below.
  ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  for (UINTN I = 0; I < Count; ++I) {
    EFI_DRIVER_BINDING_PROTOCOL *Candidate = nullptr;
    BS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Candidate));
    // The image handle singles out this driver among the bindings found, and the version must
    // match as well. If none fits, Binding stays null and the assertion after the loop stops the
    // test before the call through it.
    if (Candidate != nullptr && Candidate->Version == 0x0A && Candidate->ImageHandle == Service->Image)
      Binding = Candidate;
  }
  BS->FreePool(Handles);
  ASSERT_NE(Binding, nullptr);
  EXPECT_EQ(Binding->Start(Binding, NicHandle, nullptr), EFI_ALREADY_STARTED);

  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  // A size of 0 with a null buffer is a probe: the call fails with EFI_BUFFER_TOO_SMALL and writes
  // the needed size, which the second call then uses. The same two-step pattern recurs for the
  // other items and for the stored variable.
  UINTN Size = 0;
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> Buffer(Size);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(std::u16string(Info->Name), u"eth0");
  EXPECT_EQ(std::memcmp(Info->HwAddress.Addr, kNicMac, 6), 0);
}

TEST_F(Ip4DriverTest, ManualAddressConfiguresTheDefaultInterface) {
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Bad = {{{10, 0, 0, 255}}, {{255, 255, 255, 0}}};
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Bad), &Bad), EFI_INVALID_PARAMETER);
  Configure();
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
  EXPECT_EQ(Service->DefaultInterface->Address, 0x0A000002u);
  UINTN Size = 0;
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);
  // Size merely supplies four readable bytes here. The interface information is read-only, so the
  // refusal depends on the type and not on the data.
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeInterfaceInfo, 4, &Size), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeMaximum, 4, &Size), EFI_UNSUPPORTED);
}

TEST_F(Ip4DriverTest, AnswersEchoRequestsOfEverySize) {
  Configure();
  struct EchoCase {
    // Bytes of echo data; the ICMP header adds 8. Thus 1472 gives 1480, the largest message that
    // fits one frame, 3000 gives 3008 in three pieces, and 8000 gives 8008 in six.
    size_t Size;
    std::vector<int> Order;  // indexes of the inbound fragments, in sending order (empty: unfragmented)
  } Cases[] = {
      {0, {}}, {56, {}}, {1472, {}}, {3000, {0, 1, 2}}, {3000, {2, 1, 0}}, {8000, {5, 0, 3, 1, 4, 2}},
  };
  UINT16 Sequence = 1;
  for (const EchoCase &Case : Cases) {
    // The sequence number also seeds the pattern, so a late reply to an earlier case would not
    // compare equal to this one.
    Bytes Message = EchoRequest(0x77, Sequence, Pattern(Case.Size, (UINT8)Sequence));
    // A separate identification for each case keeps fragments of one datagram from being joined
    // with those of another.
    UINT16 Id = (UINT16)(0x3000 + Sequence);
    if (Case.Order.empty()) {
      Inject(Ipv4(kPeer, kStation, 1, Message, Id));
    } else {
      for (int Index : Case.Order) {
        // The offset is in bytes. For 3000 bytes of data, index 2 starts at 2960 and carries the
        // remaining 3008 - 2960 = 48 bytes, and is the one piece sent without the more-fragments
        // flag. Cases that begin with the last index test a total length that is known before the
        // start of the datagram has arrived.
        size_t Offset = (size_t)Index * 1480;
        size_t Length = std::min<size_t>(1480, Message.size() - Offset);
        Bytes Piece(Message.begin() + Offset, Message.begin() + Offset + Length);
        Inject(Ipv4(kPeer, kStation, 1, Piece, Id, (UINT16)Offset, Offset + Length < Message.size()));
      }
    }
    Run(100);
    std::vector<SentDatagram> Got = Replies();
    ASSERT_EQ(Got.size(), 1u) << "echo of " << Case.Size << " bytes";
    EXPECT_EQ(std::memcmp(Got[0].Dst.B, kPeer.B, 4), 0);
    EXPECT_EQ(std::memcmp(Got[0].Src.B, kStation.B, 4), 0);
    EXPECT_EQ(std::memcmp(Got[0].DestinationMac.data(), kPeerMac, 6), 0);
    Bytes Expected = Message;
    // A reply is the request with type 8 changed to 0; identifier, sequence number and data come
    // back as they were.
    Expected[0] = 0;
    // Summing a message together with its correct checksum gives 0xFFFF, whose complement is 0, so
    // 0 means the checksum holds.
    EXPECT_EQ(Checksum(Got[0].Payload.data(), Got[0].Payload.size()), 0) << "reply checksum";
    // The type differs between request and reply, and with it the checksum. The field was verified
    // above, so it is blanked on both sides before the byte comparison.
    Got[0].Payload[2] = Expected[2] = 0;
    Got[0].Payload[3] = Expected[3] = 0;
    EXPECT_EQ(Got[0].Payload, Expected) << "echo of " << Case.Size << " bytes";
    ++Sequence;
  }
  // Each fragmented request must have left the reassembly table once it was complete.
  EXPECT_EQ(Service->ReassemblyCount, 0u);
}

TEST_F(Ip4DriverTest, BigRepliesLeaveFragmentedAtTheLinkSize) {
  Configure();
  // 3992 bytes of data and the 8-byte ICMP header make 4000, which split into 1480, 1480 and 1040.
  Bytes Message = EchoRequest(1, 1, Pattern(3992));  // 4000 bytes of ICMP
  for (size_t Offset = 0; Offset < Message.size(); Offset += 1480) {
    size_t Length = std::min<size_t>(1480, Message.size() - Offset);
    Inject(Ipv4(kPeer, kStation, 1, Bytes(Message.begin() + Offset, Message.begin() + Offset + Length), 9,
                (UINT16)Offset, Offset + Length < Message.size()));
  }
  Run(100);
  std::vector<Frame> Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 3u);
  // The pieces leave last to first: 4000 - 2960 = 1040 bytes go out before the two full ones.
  const UINT16 Offsets[] = {2960, 1480, 0};
  const size_t Sizes[] = {1040, 1480, 1480};
  for (int I = 0; I < 3; ++I) {
    auto D = Decode(Sent[I]);
    ASSERT_TRUE(D);
    EXPECT_EQ(D->Offset, Offsets[I]);
    EXPECT_EQ(D->Payload.size(), Sizes[I]);
    // The first frame sent is the end of the datagram, so index 0 is the one without the
    // more-fragments flag.
    EXPECT_EQ(D->More, I != 0);
    EXPECT_FALSE(D->DontFragment);
    EXPECT_TRUE(D->ChecksumOk);
    // A receiver joins fragments by their identification, so the three must carry the same one.
    EXPECT_EQ(D->Id, Decode(Sent[0])->Id);
  }
}

TEST_F(Ip4DriverTest, VerifiesEveryChecksum) {
  Configure();
  struct ChecksumCase {
    const char *Name;
    // Changes a valid datagram in place. Bytes 10 and 11 are the IPv4 header checksum; the ICMP
    // message starts at byte 20, so its checksum is at 22 and 23. The cases with a zeroed field
    // show that 0 is not read as "no checksum given".
    void (*Mangle)(Bytes &Datagram);
    bool Answered;
  } Cases[] = {
      {"correct", [](Bytes &) {}, true},
      {"ICMP checksum field 0", [](Bytes &D) { D[22] = D[23] = 0; }, false},
      {"ICMP checksum wrong", [](Bytes &D) { D[23] ^= 0x40; }, false},
      {"IPv4 header checksum field 0", [](Bytes &D) { D[10] = D[11] = 0; }, false},
      {"IPv4 header checksum wrong", [](Bytes &D) { D[11] ^= 0x01; }, false},
  };
  for (const ChecksumCase &Case : Cases) {
    // Built afresh for each case, so one case's damage does not carry into the next.
    Bytes Datagram = Ipv4(kPeer, kStation, 1, EchoRequest(5, 5, Pattern(32)));
    Case.Mangle(Datagram);
    Inject(Datagram);
    Run(100);
    EXPECT_EQ(Replies().size(), Case.Answered ? 1u : 0u) << Case.Name;
  }
  // The two header cases are counted here and the two ICMP cases below. The split shows that a bad
  // header is dropped before the ICMP code sees the datagram.
  EXPECT_EQ(Service->Counters.BadChecksum, 2u);
  EXPECT_EQ(Service->Counters.IcmpDropped, 2u);
}

TEST_F(Ip4DriverTest, ReceptionGoesOnAfterAFailedReceive) {
  Configure();
  // The next allocation of the image is the wrap of the next received frame.
  host::FailAllocationAfter(1, Service->Image);
  Inject(Ipv4(kPeer, kStation, 1, EchoRequest(1, 1, Pattern(8))));
  Run(100);
  // Makes sure the injected failure really struck. Without this the test could pass although no
  // allocation had been refused.
  EXPECT_TRUE(host::AllocationFailureHappened());
  // A count of 0 disarms the failure, so the second echo runs with working allocations.
  host::FailAllocationAfter(0);
  // Empties the wire, so that the count below belongs to the second request alone.
  Replies();
  Inject(Ipv4(kPeer, kStation, 1, EchoRequest(1, 2, Pattern(8))));
  Run(100);
  // A reply here proves that the receive path posted its next receive even though handling the
  // earlier frame failed.
  EXPECT_EQ(Replies().size(), 1u) << "no receive was posted after the failure";
}

// A configured instance of EFI_IP4_PROTOCOL on the NIC.
struct Instance {
  // The child's handle, needed to destroy it through the service binding; Ip4 is the protocol
  // found on it. The struct owns neither, so copies are harmless and the fixture's Made list
  // decides what is destroyed.
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

// Counts how often an event was signalled, so tests can tell one completion from none or two. Its
// address is the event's context and must stay valid while the event can still be signalled.
struct Flag {
  int Signals = 0;
};
void Raise(EFI_EVENT, VOID *Context) { ++static_cast<Flag *>(Context)->Signals; }

// Adds client instances to the driver fixture. Instances, events and outgoing datagrams are
// recorded in the fixture and released by its TearDown, in an order that matters there.
class Ip4InstanceTest : public Ip4DriverTest {
 protected:
  Instance Make(UINT8 Protocol = 17, bool Raw = false) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
              EFI_SUCCESS);
    Instance I;
    // I.Handle starts as null, which asks CreateChild to make a new handle and store it there.
    EXPECT_EQ(Sb->CreateChild(Sb, &I.Handle), EFI_SUCCESS);
    EXPECT_EQ(BS->HandleProtocol(I.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&I.Ip4)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.DefaultProtocol = Protocol;
    std::memcpy(Config.StationAddress.Addr, kStation.B, 4);
    std::memcpy(Config.SubnetMask.Addr, kMask.B, 4);
    Config.TimeToLive = 64;
    Config.RawData = Raw;
    EXPECT_EQ(I.Ip4->Configure(I.Ip4, &Config), EFI_SUCCESS);
    // Registers the child for TearDown. A test that destroys an instance itself must also take it
    // out of this list, or it would be destroyed twice.
    Made.push_back(I);
    return I;
  }
  // Makes an event that counts its signals in F. The event is closed in TearDown, after the
  // instances are gone, so a token aborted by DestroyChild still has a live event.
  EFI_EVENT Event(Flag *F) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Raise, F, &E), EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }
  // A datagram of one fragment with its own completion token; it lives until the test ends.
  struct Outgoing {
    Bytes Payload;
    EFI_IP4_TRANSMIT_DATA Tx = {};
    Flag Done;
    EFI_IP4_COMPLETION_TOKEN Token = {};
  };
  // Builds a token ready for Transmit. The driver works from the pointers in it, so payload,
  // transmit data and token have to stay where they are until completion. Holding each Outgoing by
  // unique_ptr keeps them in place when the vector grows.
  Outgoing &Datagram(const UINT8 *To, Bytes Payload) {
    Outgoing &D = *Datagrams.emplace_back(std::make_unique<Outgoing>());
    D.Payload = std::move(Payload);
    std::memcpy(D.Tx.DestinationAddress.Addr, To, 4);
    D.Tx.TotalDataLength = (UINT32)D.Payload.size();
    D.Tx.FragmentCount = 1;
    // The buffer pointer is taken after the payload was moved into D; taken from the parameter
    // earlier, it would not be tied to the member that lives on.
    D.Tx.FragmentTable[0] = {(UINT32)D.Payload.size(), D.Payload.data()};
    D.Token.Event = Event(&D.Done);
    D.Token.Packet.TxData = &D.Tx;
    return D;
  }
  // Sends 20 bytes to 192.0.2.7, off the link; the destination MAC of the frame that left.
  Bytes SendOffLink(const Instance &I) {
    const UINT8 Far[4] = {192, 0, 2, 7};
    Outgoing &D = Datagram(Far, Pattern(20));
    EXPECT_EQ(I.Ip4->Transmit(I.Ip4, &D.Token), EFI_SUCCESS);
    Run(100);
    EXPECT_EQ(D.Token.Status, EFI_SUCCESS);
    std::vector<Frame> Sent = TakeSent();
    // The first six bytes of an Ethernet frame are the destination MAC. If nothing was sent the
    // result is empty, and the caller's comparison fails instead of reading a missing frame.
    return Sent.empty() ? Bytes{} : Bytes(Sent.back().begin(), Sent.back().begin() + 6);
  }
  void TearDown() override {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    // Children go first, then their events, then the machine. DestroyChild may still complete
    // pending tokens, which needs the events open, and the service binding is gone once the
    // machine is shut down.
    for (Instance &I : Made) EXPECT_EQ(Sb->DestroyChild(Sb, I.Handle), EFI_SUCCESS);
    for (EFI_EVENT E : Events) BS->CloseEvent(E);
    Ip4DriverTest::TearDown();
  }
  std::vector<Instance> Made;
  std::vector<EFI_EVENT> Events;
  // Keeps the payloads and tokens alive beyond the test body, until TearDown has destroyed the
  // instances that may still hold them.
  std::vector<std::unique_ptr<Outgoing>> Datagrams;
};

TEST_F(Ip4InstanceTest, TransmitFragmentsLastToFirst) {
  Instance I = Make();
  // All 4000 bytes are IP payload here, with no ICMP header inside, and they split into 1480, 1480
  // and 1040.
  Bytes Data = Pattern(4000);
  Outgoing &D = Datagram(kPeer.B, Data);
  ASSERT_EQ(I.Ip4->Transmit(I.Ip4, &D.Token), EFI_SUCCESS);
  Run(100);
  // Three frames leave, but the caller's token completes once, for the datagram as a whole.
  EXPECT_EQ(D.Done.Signals, 1);
  EXPECT_EQ(D.Token.Status, EFI_SUCCESS);
  std::vector<Frame> Sent = TakeSent();
  ASSERT_EQ(Sent.size(), 3u);
  const UINT16 Offsets[] = {2960, 1480, 0};
  for (int K = 0; K < 3; ++K) EXPECT_EQ(Decode(Sent[K])->Offset, Offsets[K]);
  // Checking the offsets alone would not show whether the right data went into each piece, so the
  // frames are also put together again and compared.
  auto Whole = Reassemble(Sent);
  ASSERT_EQ(Whole.size(), 1u);
  EXPECT_EQ(Whole[0].Payload, Data);
  EXPECT_EQ(Whole[0].Protocol, 17);
}

TEST_F(Ip4InstanceTest, TransmitChecks) {
  Instance I = Make();
  Bytes Data = Pattern(100);
  Flag Done;
  // One event serves all cases below. That works because a refused Transmit leaves no token
  // behind; otherwise a later case would meet EFI_ACCESS_DENIED instead of its expected status.
  EFI_EVENT Shared = Event(&Done);
  struct TransmitCase {
    const char *Name;
    UINT32 Total;
    // The length claimed for the single fragment. The 65,536-byte case claims far more than the
    // 100 bytes Data holds, so the driver has to refuse it by its lengths before touching the
    // data.
    UINT32 FragmentLength;
    EFI_STATUS Expected;
  } Cases[] = {
      {"lengths add up to less than the total", 100, 60, EFI_INVALID_PARAMETER},
      {"65,536 bytes", 65536, 65536, EFI_BAD_BUFFER_SIZE},
      {"no data", 0, 0, EFI_INVALID_PARAMETER},
  };
  for (const TransmitCase &Case : Cases) {
    EFI_IP4_TRANSMIT_DATA Tx = {};
    std::memcpy(Tx.DestinationAddress.Addr, kPeer.B, 4);
    Tx.TotalDataLength = Case.Total;
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {Case.FragmentLength, Data.data()};
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Shared;
    Token.Packet.TxData = &Tx;
    EXPECT_EQ(I.Ip4->Transmit(I.Ip4, &Token), Case.Expected) << Case.Name;
  }
  // A second token with the same event as a pending one.
  EFI_IP4_TRANSMIT_DATA Tx = {};
  std::memcpy(Tx.DestinationAddress.Addr, kPeer.B, 4);
  Tx.TotalDataLength = 100;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {100, Data.data()};
  EFI_IP4_COMPLETION_TOKEN First = {}, Second = {};
  // Tokens count as duplicates by their event. First is still held when Second arrives, since Run
  // has not been called in between, and so the second call is denied.
  First.Event = Second.Event = Shared;
  First.Packet.TxData = Second.Packet.TxData = &Tx;
  ASSERT_EQ(I.Ip4->Transmit(I.Ip4, &First), EFI_SUCCESS);
  EXPECT_EQ(I.Ip4->Transmit(I.Ip4, &Second), EFI_ACCESS_DENIED);
  Run(100);
  EXPECT_EQ(First.Status, EFI_SUCCESS);
  // Second was refused, so there is nothing to cancel under it. A null token means cancel
  // everything, and that succeeds even now that First has completed and nothing is left.
  EXPECT_EQ(I.Ip4->Cancel(I.Ip4, &Second), EFI_NOT_FOUND);
  EXPECT_EQ(I.Ip4->Cancel(I.Ip4, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4InstanceTest, TwoInstancesEachGetTheirOwnCopy) {
  Instance A = Make(), B = Make();
  Flag GotA, GotB;
  EFI_IP4_COMPLETION_TOKEN TokenA = {}, TokenB = {};
  // Both receives are posted before the datagram arrives, so each instance has a token waiting
  // when it is delivered.
  TokenA.Event = Event(&GotA);
  TokenB.Event = Event(&GotB);
  ASSERT_EQ(A.Ip4->Receive(A.Ip4, &TokenA), EFI_SUCCESS);
  ASSERT_EQ(B.Ip4->Receive(B.Ip4, &TokenB), EFI_SUCCESS);
  Bytes Payload = Pattern(300);
  Inject(Ipv4(kPeer, kStation, 17, Payload));
  Run(50);
  ASSERT_EQ(GotA.Signals, 1);
  ASSERT_EQ(GotB.Signals, 1);
  ASSERT_EQ(TokenA.Status, EFI_SUCCESS);
  ASSERT_EQ(TokenB.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA *RxA = TokenA.Packet.RxData, *RxB = TokenB.Packet.RxData;
  ASSERT_EQ(RxA->DataLength, 300u);
  ASSERT_EQ(RxB->DataLength, 300u);
  // Different buffers and headers show that the instances do not share storage: a client may
  // change or recycle its data without affecting the other.
  EXPECT_NE(RxA->FragmentTable[0].FragmentBuffer, RxB->FragmentTable[0].FragmentBuffer);
  EXPECT_NE(RxA->Header, RxB->Header);
  EXPECT_EQ(RxA->HeaderLength, 20u);
  EXPECT_EQ(std::memcmp(RxA->Header->SourceAddress.Addr, kPeer.B, 4), 0);
  // A's data is handed back before B's is read. If the two shared a lifetime, the bytes copied
  // from B next could be gone or overwritten.
  BS->SignalEvent(RxA->RecycleSignal);
  Bytes Seen(static_cast<UINT8 *>(RxB->FragmentTable[0].FragmentBuffer),
             static_cast<UINT8 *>(RxB->FragmentTable[0].FragmentBuffer) + RxB->FragmentTable[0].FragmentLength);
  EXPECT_EQ(Seen, Payload);
  BS->SignalEvent(RxB->RecycleSignal);
  // A datagram of another protocol reaches neither.
  Inject(Ipv4(kPeer, kStation, 6, Payload));
  Run(50);
  // Both instances listen for protocol 17, so the datagram of protocol 6 finds no receiver and is
  // counted once.
  EXPECT_EQ(Service->Counters.NoReceiver, 1u);
}

TEST_F(Ip4InstanceTest, RawInstancesSeeTheHeaderOthersDoNot) {
  // The raw instance is visited first, so a header it was given would show in the other's data.
  Instance Raw = Make(17, true), Plain = Make();
  Flag GotRaw, GotPlain;
  EFI_IP4_COMPLETION_TOKEN TokenRaw = {}, TokenPlain = {};
  TokenRaw.Event = Event(&GotRaw);
  TokenPlain.Event = Event(&GotPlain);
  ASSERT_EQ(Raw.Ip4->Receive(Raw.Ip4, &TokenRaw), EFI_SUCCESS);
  ASSERT_EQ(Plain.Ip4->Receive(Plain.Ip4, &TokenPlain), EFI_SUCCESS);
  Bytes Payload = Pattern(64);
  Bytes Datagram = Ipv4(kPeer, kStation, 17, Payload);
  Inject(Datagram);
  Run(50);
  ASSERT_EQ(GotRaw.Signals, 1);
  ASSERT_EQ(GotPlain.Signals, 1);
  // Joins the fragments into one byte string, so the comparison does not depend on how many pieces
  // the driver hands out.
  auto Flatten = [](const EFI_IP4_RECEIVE_DATA *Rx) {
    Bytes Out;
    for (UINT32 K = 0; K < Rx->FragmentCount; ++K) {
      auto *P = static_cast<const UINT8 *>(Rx->FragmentTable[K].FragmentBuffer);
      Out.insert(Out.end(), P, P + Rx->FragmentTable[K].FragmentLength);
    }
    return Out;
  };
  EXPECT_EQ(Flatten(TokenRaw.Packet.RxData), Datagram) << "raw data is the datagram in network order";
  // A raw instance gets the 20 header bytes as part of its data, with no separate header, hence 0.
  // The plain instance has the same header beside its data and reports 20.
  EXPECT_EQ(TokenRaw.Packet.RxData->HeaderLength, 0u);
  EXPECT_EQ(Flatten(TokenPlain.Packet.RxData), Payload);
  EXPECT_EQ(TokenPlain.Packet.RxData->HeaderLength, 20u);
  // Received data belongs to the driver. Signalling the recycle event gives it back, and has to
  // come after the last use of the buffers.
  BS->SignalEvent(TokenRaw.Packet.RxData->RecycleSignal);
  BS->SignalEvent(TokenPlain.Packet.RxData->RecycleSignal);
}

TEST_F(Ip4DriverTest, StoredRecordHoldsWhatIsSet) {
  EFI_RUNTIME_SERVICES *RT = host::SystemTable()->RuntimeServices;
  // The variable that holds the settings is named by the MAC in hex, without separators, so each
  // NIC has a record of its own.
  std::u16string Name(reinterpret_cast<const char16_t *>(Service->MacString));
  EXPECT_EQ(Name, u"525400123456");
  // Probes the variable for its size, reads it and checks its checksum. The size follows from the
  // format: 4 bytes of header and 12 for each entry, plus the data. A lone 4-byte policy gives 4 +
  // 12 + 4 = 20.
  auto StoredSize = [&] {
    UINTN Size = 0;
    EXPECT_EQ(RT->GetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> Body(Size);
    EXPECT_EQ(RT->GetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Body.data()),
              EFI_SUCCESS);
    EXPECT_EQ(Checksum(Body.data(), Body.size()), 0) << "the record's checksum";
    return Size;
  };
  // At start: the static policy alone.
  EXPECT_EQ(StoredSize(), 20u);
  Configure();
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EFI_IPv4_ADDRESS Gateway = {{10, 0, 0, 1}};
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns[2] = {{{10, 0, 0, 53}}, {{10, 0, 0, 54}}};
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, sizeof(Dns), Dns), EFI_SUCCESS);
  // Four entries now: 4 + 4 x 12 = 52 bytes of header and table, then 4 for the policy, 8 for
  // address and mask, 4 for the gateway and 8 for two DNS servers, 76 in all.
  EXPECT_EQ(StoredSize(), 76u);
  UINTN Size = 0;
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  // A gateway that is the subnet's broadcast address is refused, and so is a repeated one.
  EFI_IPv4_ADDRESS Broadcast = {{10, 0, 0, 255}};
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Broadcast), &Broadcast), EFI_INVALID_PARAMETER);
  EFI_IPv4_ADDRESS Twice[2] = {{{10, 0, 0, 1}}, {{10, 0, 0, 1}}};
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Twice), Twice), EFI_INVALID_PARAMETER);
  // A refused list leaves the old gateway's default route in place.
  LIST_LINK *Defaults = &Service->DefaultRouteTable->RouteLists[0];
  // The list is circular, and an empty one has a head that points to itself. The check must come
  // first, as the next line treats the neighbour as a route entry.
  ASSERT_NE(Defaults->Next, Defaults);
  // BASE_CR steps back from the link to the route that contains it. The next hop is in host order:
  // 0x0A000001 is 10.0.0.1.
  EXPECT_EQ(BASE_CR(Defaults->Next, ROUTE_ENTRY, Link)->NextHop, 0x0A000001u);
  // A record with a wrong checksum is deleted and the defaults written back at the next start.
  std::vector<UINT8> Broken(20, 0x5A);
  // Written straight to the variable, behind the running driver's back. It takes effect when the
  // driver reads its record at the next start.
  ASSERT_EQ(RT->SetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Broken.size(), Broken.data()),
            EFI_SUCCESS);
  // Stopping is done through the managed-network child that the driver opened; connecting the NIC
  // again below starts a new service.
  ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  Service = ServiceOn(NicHandle);
  ASSERT_NE(Service, nullptr);
  // The manual address set earlier is gone with the damaged record. Had the driver replayed any of
  // it, the state would be Ip4ServiceConfigured.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceUnstarted);
  EXPECT_EQ(StoredSize(), 20u);
}

TEST_F(Ip4DriverTest, InterfaceNamesTakeTheLowestFreeIndex) {
  // Reads the interface name of the driver on the given NIC. "(none)" stands for a NIC without the
  // configuration protocol, so such a failure shows as a readable mismatch.
  auto NameOf = [&](EFI_HANDLE Nic) {
    EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(Nic);
    if (Config == nullptr) return std::u16string(u"(none)");
    UINTN Size = 0;
    Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
    std::vector<UINT8> Buffer(Size);
    Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data());
    return std::u16string(reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data())->Name);
  };
  // Plugs in another NIC with a wire of its own and connects drivers to it. The last MAC byte
  // keeps the added NICs apart, and with them their stored records.
  auto AddNic = [&](UINT8 Last) {
    host::network::NicConfig Nic;
    Nic.Link = std::make_shared<host::network::MemoryWire>();
    Nic.Mac[5] = Last;
    EFI_HANDLE Handle = host::network::NicHandle(host::network::InstallNic(Nic));
    EXPECT_EQ(BS->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    return Handle;
  };
  EFI_HANDLE Second = AddNic(0x60);
  EXPECT_EQ(NameOf(NicHandle), u"eth0");
  EXPECT_EQ(NameOf(Second), u"eth1");
  // Frees index 0 while the second NIC still holds index 1. The third NIC must then get eth0; a
  // plain running counter would have given eth2.
  ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  EFI_HANDLE Third = AddNic(0x61);
  EXPECT_EQ(NameOf(Third), u"eth0");
}

TEST_F(Ip4DriverTest, AFailedStartLeavesNothingBehind) {
  // Saved before the disconnect, because Service is no longer valid afterwards and the loop needs
  // the image handle throughout.
  EFI_HANDLE Image = Service->Image;
  ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ServiceOn(NicHandle), nullptr);
  UINTN Failures = 0;
  // Each pass makes the Nth allocation of the start fail, so N walks the failure through the start
  // sequence one allocation at a time. The loop ends at the first N beyond the last allocation,
  // where the start succeeds untouched.
  for (UINTN N = 1; N < 500; ++N) {
    UINTN Before = host::OutstandingAllocations(Image);
    host::FailAllocationAfter(N, Image);
    // The status is ignored on purpose: whether a service now exists on the NIC decides how the
    // pass is judged.
    BS->ConnectController(NicHandle, nullptr, nullptr, TRUE);
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    if (ServiceOn(NicHandle) != nullptr) {
      if (!Failed) break;
      // Started although an allocation failed (one that may fail): stop and go on.
      ASSERT_EQ(BS->DisconnectController(ServiceOn(NicHandle)->MnpChild, nullptr, nullptr), EFI_SUCCESS);
      // Such a pass is not counted as a failed start, and the leak checks below do not apply to
      // it. The driver has been stopped, so the next pass begins from the same state.
      continue;
    }
    ++Failures;
    // Compared with the count taken in this same pass, so that memory the image holds while
    // stopped does not matter.
    EXPECT_EQ(host::OutstandingAllocations(Image), Before) << "allocation " << N << " failed and Start leaked";
    EXPECT_EQ(host::network::MnpChildCount(host::network::Nics()[0]), 0u) << "allocation " << N;
    EXPECT_EQ(host::network::ArpChildCount(host::network::Nics()[0]), 0u) << "allocation " << N;
  }
  // Guards against a loop that ended early without having tested the failure paths.
  EXPECT_GT(Failures, 3u);
  Service = ServiceOn(NicHandle);
  // Also catches a loop that ran out at 500 without reaching a clean start.
  ASSERT_NE(Service, nullptr);
}

TEST_F(Ip4InstanceTest, ComponentNamesDescribeTheDriverAndItsInstances) {
  EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Service->Image, &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&Names)),
            EFI_SUCCESS);
  CHAR16 *Name = nullptr;
  ASSERT_EQ(Names->GetDriverName(Names, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IP4 Network Service Driver");
  // Only the language changes between the two calls, so the refusal is about "fr" and not about
  // the arguments.
  EXPECT_EQ(Names->GetDriverName(Names, "fr", &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(Names->GetControllerName(Names, NicHandle, nullptr, "en", &Name), EFI_UNSUPPORTED);
  Instance I = Make();
  // The controller is the managed-network child, since that is what the driver manages, with the
  // instance's handle as the child. Passing the NIC itself is refused, as the call above shows.
  ASSERT_EQ(Names->GetControllerName(Names, Service->MnpChild, I.Handle, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IPv4 (SrcIP=10.0.0.2)");
  // A null configuration resets the instance. The name is asked for again because it describes the
  // state at the time of the call and not the one at creation.
  ASSERT_EQ(I.Ip4->Configure(I.Ip4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Names->GetControllerName(Names, Service->MnpChild, I.Handle, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IPv4 (Not started)");
  // A handle that is not one of ours.
  EXPECT_EQ(Names->GetControllerName(Names, Service->MnpChild, NicHandle, "en", &Name), EFI_UNSUPPORTED);
}

TEST_F(Ip4DriverTest, StopDestroysTheInstancesFirst) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  // Created by hand and left alive on purpose: this fixture has no list of instances, and the
  // driver's stop has to destroy it.
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 1u);
  ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  VOID *Ip4 = nullptr;
  // Any error will do; what matters is that the instance's protocol can no longer be reached
  // through the handle.
  EXPECT_NE(BS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, &Ip4), EFI_SUCCESS);
  EXPECT_EQ(ServiceOn(NicHandle), nullptr);
}

TEST_F(Ip4InstanceTest, ANewGatewayIsUsedAtOnce) {
  const UINT8 kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
  const UINT8 kOtherIp[4] = {10, 0, 0, 3};
  Wire->Peer = host::network::ArpResponder(*Wire, kPeerIpBytes, kPeerMac,
                                           host::network::ArpResponder(*Wire, kOtherIp, kOtherMac));
  Configure();
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EFI_IPv4_ADDRESS Gateway = {{10, 0, 0, 1}};
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway), EFI_SUCCESS);
  // An instance on the default address: its lookups go through the default table and are cached in its own.
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  Instance I;
  // Not built with Make, which would give the instance an address and a subnet of its own. Here it
  // must use the service's default address to depend on the default route table.
  ASSERT_EQ(Sb->CreateChild(Sb, &I.Handle), EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(I.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&I.Ip4)), EFI_SUCCESS);
  // Recorded straight after creation, so that TearDown destroys the child even if an assertion
  // below ends the test.
  Made.push_back(I);
  EFI_IP4_CONFIG_DATA Data = {};
  Data.DefaultProtocol = 17;
  Data.UseDefaultAddress = TRUE;
  Data.TimeToLive = 64;
  ASSERT_EQ(I.Ip4->Configure(I.Ip4, &Data), EFI_SUCCESS);
  // Besides checking the first gateway, this send fills the route cache. Without it the second
  // send would prove nothing about stale entries.
  EXPECT_EQ(SendOffLink(I), Bytes(kPeerMac, kPeerMac + 6));
  EFI_IPv4_ADDRESS Other = {{10, 0, 0, 3}};
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Other), &Other), EFI_SUCCESS);
  // The instance's cached next hop went with the old route.
  EXPECT_EQ(SendOffLink(I), Bytes(kOtherMac, kOtherMac + 6));
}

TEST_F(Ip4InstanceTest, AHostRouteInterfaceFallsBackToItsGateway) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  Instance I;
  ASSERT_EQ(Sb->CreateChild(Sb, &I.Handle), EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(I.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&I.Ip4)), EFI_SUCCESS);
  Made.push_back(I);
  EFI_IP4_CONFIG_DATA Data = {};
  Data.DefaultProtocol = 17;
  Data.StationAddress = {{10, 0, 0, 2}};
  Data.SubnetMask = {{255, 255, 255, 255}};
  Data.TimeToLive = 64;
  ASSERT_EQ(I.Ip4->Configure(I.Ip4, &Data), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}}, Gateway = {{10, 0, 0, 1}};
  // A zero destination with a zero mask is the default route. The second argument says whether to
  // delete, so FALSE adds.
  ASSERT_EQ(I.Ip4->Routes(I.Ip4, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS);
  const UINT8 Far[4] = {192, 0, 2, 7};
  Outgoing &D = Datagram(Far, Pattern(20));
  ASSERT_EQ(I.Ip4->Transmit(I.Ip4, &D.Token), EFI_SUCCESS);
  // The destination itself is asked first and never answers; then the gateway is.
  Run(10000);
  EXPECT_EQ(D.Done.Signals, 1);
  EXPECT_EQ(D.Token.Status, EFI_SUCCESS);
  std::vector<Frame> Sent = TakeSent();
  // ARP requests are left out by TakeSent, so the single frame is the datagram itself, sent once
  // although two next hops were tried.
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Bytes(Sent[0].begin(), Sent[0].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
}

TEST_F(Ip4InstanceTest, IcmpErrorsReachTheInstanceOfTheEmbeddedProtocol) {
  Instance I = Make();
  EFI_IP4_CONFIG_DATA Data = {};
  EFI_IP4_MODE_DATA Mode = {};
  ASSERT_EQ(I.Ip4->GetModeData(I.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.RouteCount, 1u);
  // Starts from the configuration in force, so that AcceptIcmpErrors is the one member that
  // differs in the Configure call below.
  Data = Mode.ConfigData;
  Data.AcceptIcmpErrors = TRUE;
  // Only filters change: allowed while configured.
  ASSERT_EQ(I.Ip4->Configure(I.Ip4, &Data), EFI_SUCCESS);
  Flag Got;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  Token.Event = Event(&Got);
  ASSERT_EQ(I.Ip4->Receive(I.Ip4, &Token), EFI_SUCCESS);
  // Port unreachable for a UDP datagram of ours: 8 bytes of ICMP, the offending header and 8 bytes of it.
  Bytes Offending = Ipv4(kStation, kPeer, 17, Pattern(8));
  // Type 3, code 3 is port unreachable. The embedded header names protocol 17, and that is what
  // leads the error to this instance, although the outer datagram is protocol 1.
  Bytes Message = {3, 3, 0, 0, 0, 0, 0, 0};
  Message.insert(Message.end(), Offending.begin(), Offending.end());
  // Computed while the checksum bytes are still 0, then stored high byte first.
  UINT16 Sum = Checksum(Message.data(), Message.size());
  Message[2] = (UINT8)(Sum >> 8);
  Message[3] = (UINT8)Sum;
  Inject(Ipv4(kPeer, kStation, 1, Message));
  Run(50);
  ASSERT_EQ(Got.Signals, 1);
  EXPECT_EQ(Token.Status, EFI_ICMP_ERROR);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  // The client gets the whole ICMP message, 8 + 20 + 8 = 36 bytes, and not just the embedded
  // datagram.
  EXPECT_EQ(Token.Packet.RxData->DataLength, Message.size());
  // Even with an error status the token carries received data, and the client still has to give it
  // back.
  BS->SignalEvent(Token.Packet.RxData->RecycleSignal);
  // A new station address while configured is refused.
  Data.StationAddress = {{10, 0, 0, 9}};
  EXPECT_EQ(I.Ip4->Configure(I.Ip4, &Data), EFI_ALREADY_STARTED);
}

TEST_F(Ip4DriverTest, MediaChangesAreNoticed) {
  Configure();
  // Gives the driver time to look at the link before the first check. Each later change gets the
  // same 600 ms.
  Run(600);
  EXPECT_TRUE(Service->MediaPresent);
  Wire->Up = false;
  Run(600);
  EXPECT_FALSE(Service->MediaPresent);
  Wire->Up = true;
  Run(600);
  EXPECT_TRUE(Service->MediaPresent);
  // Under the static policy nothing is restarted: the address stays.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
}

TEST_F(Ip4DriverTest, StopsAndLeavesNothingBehind) {
  Configure();
  Inject(Ipv4(kPeer, kStation, 1, EchoRequest(1, 1, Pattern(8))));
  // An incomplete datagram is held when the driver stops.
  Inject(Ipv4(kPeer, kStation, 1, Pattern(64), 77, 0, true));
  Run(100);
  // Confirms that the fragment is really being held, so that the stop below has a reassembly to
  // release.
  EXPECT_EQ(Service->ReassemblyCount, 1u);
  // As when the managed-network driver leaves: its child, which the driver opened, is disconnected.
  EXPECT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOn(NicHandle), nullptr);
  EXPECT_EQ(ConfigOn(NicHandle), nullptr);
  // Nothing may stay behind in the layers below either: no managed-network or ARP child, and no
  // receive buffer still lent to the driver.
  EXPECT_EQ(host::network::MnpChildCount(host::network::Nics()[0]), 0u);
  EXPECT_EQ(host::network::ArpChildCount(host::network::Nics()[0]), 0u);
  EXPECT_EQ(host::network::ReceiveBuffersInUse(host::network::Nics()[0]), 0u);
  // And starts again, taking its stored address back.
  EXPECT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  Service = ServiceOn(NicHandle);
  ASSERT_NE(Service, nullptr);
  // No one calls Configure after the restart. The address comes from the record that the first
  // Configure stored.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
  Inject(Ipv4(kPeer, kStation, 1, EchoRequest(1, 2, Pattern(8))));
  Run(100);
  Replies();
}

// ---- IGMP -----------------------------------------------------------------------------------------------

Bytes IgmpMessage(UINT8 Type, UINT8 MaxResponse, const Address &Group) {
  // The eight bytes of an IGMP message: type, maximum response time, checksum and group. The types
  // used here are 0x11 for a query, 0x12 and 0x16 for version 1 and 2 reports, and 0x17 for a
  // leave.
  Bytes Out = {Type, MaxResponse, 0, 0, Group.B[0], Group.B[1], Group.B[2], Group.B[3]};
  UINT16 Sum = Checksum(Out.data(), Out.size());
  Out[2] = (UINT8)(Sum >> 8);
  Out[3] = (UINT8)Sum;
  return Out;
}

// One message as the tests compare it. Group comes from the message and Dst from the IPv4 header;
// they agree for a report but differ for a leave, which names its group and goes to all routers.
struct IgmpSeen {
  UINT8 Type;
  Address Group;
  Address Dst;
};

// Plays the part of a multicast router and of other hosts. The members are public because a case's
// lambda calls them through an Ip4IgmpTest reference, which protected access would not allow from
// the test class derived from it.
class Ip4IgmpTest : public Ip4InstanceTest {
 public:
  void InjectTo(const Address &Dst, const Bytes &Datagram) {
    UINT8 Mac[6] = {0x01, 0x00, 0x5E, (UINT8)(Dst.B[1] & 0x7F), Dst.B[2], Dst.B[3]};
    Wire->Inject(host::network::EthernetFrame(Mac, kPeerMac, host::network::kEtherTypeIpv4, Datagram));
  }
  // IGMP messages sent since the last call; each is checked as a router would.
  std::vector<IgmpSeen> TakeIgmp() {
    std::vector<IgmpSeen> Out;
    for (const Frame &F : TakeSent()) {
      auto D = Decode(F);
      // Protocol 2 is IGMP; other datagrams are taken off the wire but passed over.
      if (!D || D->Protocol != 2) continue;
      EXPECT_EQ(D->Ttl, 1);
      EXPECT_TRUE(D->ChecksumOk);
      // The router alert option, which asks routers to look at the datagram although it is not
      // addressed to them. With a time to live of 1 it also stays on the local link.
      EXPECT_EQ(D->Options, (Bytes{0x94, 0x04, 0x00, 0x00}));
      EXPECT_EQ(D->Payload.size(), 8u);
      // The expectation above does not stop the loop, so this keeps the reads below inside the
      // payload.
      if (D->Payload.size() < 8) continue;
      EXPECT_EQ(Checksum(D->Payload.data(), 8), 0);
      UINT8 Mac[6] = {0x01, 0x00, 0x5E, (UINT8)(D->Dst.B[1] & 0x7F), D->Dst.B[2], D->Dst.B[3]};
      EXPECT_EQ(D->DestinationMac, Bytes(Mac, Mac + 6));
      IgmpSeen Seen = {D->Payload[0], {{D->Payload[4], D->Payload[5], D->Payload[6], D->Payload[7]}}, D->Dst};
      Out.push_back(Seen);
    }
    return Out;
  }
  // Joins the group, or leaves it when the last argument is FALSE, and returns the status so that
  // repeated calls can be checked too.
  EFI_STATUS Join(Instance &I, const Address &Group, BOOLEAN Join = TRUE) {
    EFI_IPv4_ADDRESS G;
    std::memcpy(G.Addr, Group.B, 4);
    return I.Ip4->Groups(I.Ip4, Join, &G);
  }
  // Reads the multicast addresses that the layer below lets through at this moment, sorted so that
  // tests need not know the order in which they were added.
  std::vector<Bytes> MnpFilter() {
    EFI_SIMPLE_NETWORK_MODE Mode = {};
    EXPECT_EQ(Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode), EFI_SUCCESS);
    std::vector<Bytes> Out;
    for (UINT32 K = 0; K < Mode.MCastFilterCount; ++K)
      Out.emplace_back(Mode.MCastFilter[K].Addr, Mode.MCastFilter[K].Addr + 6);
    std::sort(Out.begin(), Out.end());
    return Out;
  }
};

const Address kGroup = {{239, 1, 1, 1}};
const Address kAllSystems = {{224, 0, 0, 1}};
const Address kAllRouters = {{224, 0, 0, 2}};
const Address kAnyGroup = {{0, 0, 0, 0}};

bool Same(const Address &A, const Address &B) { return std::memcmp(A.B, B.B, 4) == 0; }

TEST_F(Ip4IgmpTest, JoinReportsAndLeaves) {
  // Every case joins 239.1.1.1 at second 0, then runs its events; reports are read second by second.
  struct Case {
    const char *Name;
    std::function<void(Ip4IgmpTest &)> Before;  // before the join
    int OtherReportAt;                          // second of another host's report; -1: none
    // Seconds at which a report is found on the wire. Alone, the host reports at the join and
    // again ten seconds later; a report by another host at second 4 makes the second one needless.
    std::vector<int> ReportSeconds;
    UINT8 ReportType;
    // Whether leaving sends a message. It does not when another host reported last, as that host
    // is still a member, nor in version-1 mode, which has no leave message.
    bool LeaveSent;
  } Cases[] = {
      {"alone", nullptr, -1, {0, 10}, 0x16, true},
      {"another host reports", nullptr, 4, {0}, 0x16, false},
      {"version-1 querier",
       [](Ip4IgmpTest &T) { T.InjectTo(kAllSystems, Ipv4(kPeer, kAllSystems, 2, IgmpMessage(0x11, 0, kAnyGroup))); },
       -1,
       {0, 10},
       0x12,
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Instance I = Make();
    if (C.Before) {
      C.Before(*this);
      Run(50);
    }
    // Drops what was sent before the join, so that second 0 holds the join's own report.
    TakeSent();
    ASSERT_EQ(Join(I, kGroup), EFI_SUCCESS);
    // The second join is refused and must not cause another report, which would show up as an
    // extra entry in Seconds.
    EXPECT_EQ(Join(I, kGroup), EFI_ALREADY_STARTED);
    std::vector<int> Seconds;
    // Each round reads the wire before time moves on. Frames sent by the join itself count as
    // second 0, and what is sent while Run takes the clock from second 9 to 10 counts as 10.
    for (int Second = 0; Second <= 15; ++Second) {
      if (Second == C.OtherReportAt) {
        InjectTo(kGroup, Ipv4({{10, 0, 0, 3}}, kGroup, 2, IgmpMessage(0x16, 0, kGroup)));
      }
      for (const IgmpSeen &Seen : TakeIgmp()) {
        EXPECT_EQ(Seen.Type, C.ReportType);
        EXPECT_TRUE(Same(Seen.Group, kGroup));
        EXPECT_TRUE(Same(Seen.Dst, kGroup));
        Seconds.push_back(Second);
      }
      Run(1000);
    }
    EXPECT_EQ(Seconds, C.ReportSeconds);
    ASSERT_EQ(Join(I, kGroup, FALSE), EFI_SUCCESS);
    EXPECT_EQ(Join(I, kGroup, FALSE), EFI_NOT_FOUND);
    // Read without advancing the clock, so a leave message has to go out within the call.
    std::vector<IgmpSeen> After = TakeIgmp();
    if (C.LeaveSent) {
      ASSERT_EQ(After.size(), 1u);
      EXPECT_EQ(After[0].Type, 0x17);
      EXPECT_TRUE(Same(After[0].Group, kGroup));
      EXPECT_TRUE(Same(After[0].Dst, kAllRouters));
    } else {
      EXPECT_TRUE(After.empty());
    }
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    EXPECT_EQ(Sb->DestroyChild(Sb, I.Handle), EFI_SUCCESS);
    // The instance is already destroyed, and TearDown must not try again.
    Made.clear();
    // The version-1 mode of one case must not leak into the next.
    Service->V1QuerierSeconds = 0;
  }
}

TEST_F(Ip4IgmpTest, QueriesScheduleReportsButNeverForAllSystems) {
  Instance I = Make();
  const Address kSecond = {{239, 2, 2, 2}};
  ASSERT_EQ(Join(I, kGroup), EFI_SUCCESS);
  ASSERT_EQ(Join(I, kSecond), EFI_SUCCESS);
  // Eleven seconds take both groups past their second report at ten seconds, so what is seen later
  // is an answer to a query.
  Run(11000);  // the unsolicited reports are done
  TakeSent();
  struct Case {
    const char *Name;
    Address Dst;
    Address Queried;
    UINT8 MaxResponse;  // tenths of a second
    int DueSecond;      // when the reports come; they come for Expected only
    // Compared with a sorted copy of what was received, so the order in which the two groups
    // report does not matter, while a missing or doubled report does.
    std::vector<std::array<UINT8, 4>> Expected;
  } Cases[] = {
      {"general, 0.5 s", kAllSystems, kAnyGroup, 5, 1, {{239, 1, 1, 1}, {239, 2, 2, 2}}},
      {"general, 3 s", kAllSystems, kAnyGroup, 30, 3, {{239, 1, 1, 1}, {239, 2, 2, 2}}},
      {"one group", kSecond, kSecond, 20, 2, {{239, 2, 2, 2}}},
      {"all-systems query", kAllSystems, kAllSystems, 20, -1, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    InjectTo(C.Dst, Ipv4(kPeer, C.Dst, 2, IgmpMessage(0x11, C.MaxResponse, C.Queried)));
    std::vector<std::array<UINT8, 4>> Got;
    int Second = -1;
    // Here time moves first, so a report seen in the first round came within second 1. A maximum
    // response of 5 tenths is thus due in second 1, 30 in second 3 and 20 in second 2.
    for (int S = 0; S <= 5; ++S) {
      Run(1000);
      for (const IgmpSeen &Seen : TakeIgmp()) {
        EXPECT_EQ(Seen.Type, 0x16);
        EXPECT_FALSE(Same(Seen.Group, kAllSystems));
        Got.push_back({Seen.Group.B[0], Seen.Group.B[1], Seen.Group.B[2], Seen.Group.B[3]});
        // Stays at -1 if nothing comes, which is what the all-systems case expects. With several
        // reports it keeps the time of the last one.
        Second = S + 1;
      }
    }
    std::sort(Got.begin(), Got.end());
    EXPECT_EQ(Got, C.Expected);
    EXPECT_EQ(Second, C.DueSecond);
  }
  // A broken checksum changes nothing.
  Bytes Bad = IgmpMessage(0x11, 10, kAnyGroup);
  // One flipped bit is enough to make the checksum wrong, while the rest is still a valid general
  // query with a one-second limit.
  Bad[2] ^= 1;
  InjectTo(kAllSystems, Ipv4(kPeer, kAllSystems, 2, Bad));
  Run(3000);
  EXPECT_TRUE(TakeIgmp().empty());
}

TEST_F(Ip4IgmpTest, VersionOneModeEndsAfterFourHundredSeconds) {
  Instance I = Make();
  // A maximum response time of 0 marks the query as version 1. The instance has joined nothing
  // yet, so the query changes the mode without drawing a report.
  InjectTo(kAllSystems, Ipv4(kPeer, kAllSystems, 2, IgmpMessage(0x11, 0, kAnyGroup)));
  // At 399 seconds the mode must still hold, so the join is reported with type 0x12. Two more
  // seconds pass the 400-second limit, and the leave goes out as version 2.
  Run(399000);
  ASSERT_EQ(Join(I, kGroup), EFI_SUCCESS);
  std::vector<IgmpSeen> First = TakeIgmp();
  ASSERT_EQ(First.size(), 1u);
  EXPECT_EQ(First[0].Type, 0x12);
  Run(2000);
  ASSERT_EQ(Join(I, kGroup, FALSE), EFI_SUCCESS);
  std::vector<IgmpSeen> Leave = TakeIgmp();
  ASSERT_EQ(Leave.size(), 1u);
  EXPECT_EQ(Leave[0].Type, 0x17);
}

TEST_F(Ip4IgmpTest, GroupsSharingAMacKeepItUntilBothLeave) {
  Instance A = Make();
  Instance B = Make();
  // Both groups map to 01:00:5E:01:01:01, because 129 & 0x7F is 1. The second differs from the
  // first just in a bit that the MAC cannot carry.
  const Address kFirst = {{224, 1, 1, 1}}, kSecond = {{224, 129, 1, 1}};
  const Bytes kShared = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x01};
  const Bytes kAllSystemsMac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  ASSERT_EQ(Join(A, kFirst), EFI_SUCCESS);
  ASSERT_EQ(Join(B, kSecond), EFI_SUCCESS);
  ASSERT_EQ(Join(B, kFirst), EFI_SUCCESS);
  // Three memberships in two groups need one filter entry, beside the one for the all-systems
  // group, which no test step asked for.
  EXPECT_EQ(MnpFilter(), (std::vector<Bytes>{kAllSystemsMac, kShared}));
  ASSERT_EQ(Join(A, kFirst, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Join(B, kFirst, FALSE), EFI_SUCCESS);
  // The first group has lost both members, but the second still needs the same MAC. Removing the
  // entry with the first group would cut off the other.
  EXPECT_EQ(MnpFilter(), (std::vector<Bytes>{kAllSystemsMac, kShared}));
  // Leave-all.
  ASSERT_EQ(B.Ip4->Groups(B.Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(MnpFilter(), (std::vector<Bytes>{kAllSystemsMac}));
  // Two leaves, one per group, both to all-routers.
  int Leaves = 0;
  // A's leaving the first group sends nothing, as B is still in it. One leave follows when B
  // leaves that group, and one for the second group in the leave-all.
  for (const IgmpSeen &Seen : TakeIgmp()) Leaves += Seen.Type == 0x17 && Same(Seen.Dst, kAllRouters);
  EXPECT_EQ(Leaves, 2);
}

// ---- ICMP -----------------------------------------------------------------------------------------------

TEST_F(Ip4DriverTest, EchoRequestsFromSourcesThatNameNoHostGetNoReply) {
  Configure();
  struct Case {
    Address Src;
    bool Answered;
  } Cases[] = {
      {{{10, 0, 0, 1}}, true},   {{{255, 255, 255, 255}}, false}, {{{10, 0, 0, 255}}, false},
      {{{224, 0, 0, 5}}, false}, {{{239, 255, 0, 1}}, false},     {{{240, 0, 0, 1}}, false},
      {{{0, 0, 0, 0}}, false},
  };
  UINT16 Sequence = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message() << (int)C.Src.B[0] << "." << (int)C.Src.B[1] << "." << (int)C.Src.B[2] << "."
                                      << (int)C.Src.B[3]);
    // The sequence number rises with each case, so the requests are not identical datagrams.
    Inject(Ipv4(C.Src, kStation, 1, EchoRequest(9, ++Sequence, Pattern(16))));
    Run(100);
    std::vector<SentDatagram> Got = Replies();
    EXPECT_EQ(Got.size(), C.Answered ? 1u : 0u);
    for (const SentDatagram &D : Got) EXPECT_TRUE(Same(D.Dst, C.Src));
    // A broadcast or multicast destination MAC on a reply is the fault this guards against.
    for (const SentDatagram &D : Got) EXPECT_EQ(D.DestinationMac[0] & 1, 0);
  }
}

TEST_F(Ip4InstanceTest, RedirectsChangeOnlyRoutesThroughTheirSender) {
  const UINT8 kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
  const UINT8 kOtherIp[4] = {10, 0, 0, 3};
  const UINT8 kThirdMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
  const UINT8 kThirdIp[4] = {10, 0, 0, 4};
  // Three routers answer ARP with different MACs, so a refused redirect fails the test whether the
  // driver moves to the new gateway or to the sender.
  Wire->Peer = host::network::ArpResponder(
      *Wire, kPeerIpBytes, kPeerMac,
      host::network::ArpResponder(*Wire, kOtherIp, kOtherMac, host::network::ArpResponder(*Wire, kThirdIp, kThirdMac)));
  struct Case {
    const char *Name;
    Address Sender;      // source of the redirect
    Address NewGateway;  // bytes 4 to 7
    Address OriginalSrc;
    bool Applied;
  } Cases[] = {
      {"from the router in use", kPeer, {{10, 0, 0, 3}}, kStation, true},
      {"from another host", {{10, 0, 0, 4}}, {{10, 0, 0, 3}}, kStation, false},
      {"gateway off the subnet", kPeer, {{192, 0, 2, 1}}, kStation, false},
      {"gateway is the subnet broadcast", kPeer, {{10, 0, 0, 255}}, kStation, false},
      {"about a datagram not ours", kPeer, {{10, 0, 0, 3}}, {{10, 0, 0, 9}}, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh instance for each case starts without cached routes, so the redirect applied in the
    // first case does not affect the following ones.
    Instance I = Make();
    EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}}, Gateway = {{10, 0, 0, 1}};
    ASSERT_EQ(I.Ip4->Routes(I.Ip4, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS);
    EXPECT_EQ(SendOffLink(I), Bytes(kPeerMac, kPeerMac + 6));
    // The datagram the redirect claims to be about. Its destination matches the traffic just sent,
    // and its source must be this station for the redirect to count.
    Bytes Offending = Ipv4(C.OriginalSrc, {{192, 0, 2, 7}}, 17, Pattern(8));
    // Type 5 is a redirect and code 1 means for one host; the new gateway follows the checksum.
    Bytes Message = {5, 1, 0, 0, C.NewGateway.B[0], C.NewGateway.B[1], C.NewGateway.B[2], C.NewGateway.B[3]};
    Message.insert(Message.end(), Offending.begin(), Offending.end());
    UINT16 Sum = Checksum(Message.data(), Message.size());
    Message[2] = (UINT8)(Sum >> 8);
    Message[3] = (UINT8)Sum;
    Inject(Ipv4(C.Sender, kStation, 1, Message));
    Run(50);
    EXPECT_EQ(SendOffLink(I), C.Applied ? Bytes(kOtherMac, kOtherMac + 6) : Bytes(kPeerMac, kPeerMac + 6));
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    EXPECT_EQ(Sb->DestroyChild(Sb, I.Handle), EFI_SUCCESS);
    Made.clear();
  }
}

// ---- What one instance may hold --------------------------------------------------------------------------

TEST_F(Ip4InstanceTest, AnInstanceThatNeverReadsCannotStarveTheNic) {
  Configure();
  Instance Idle = Make(17);
  host::network::Nic *N = host::network::Nics()[0];
  // 200 more than one instance may queue, so the number of drops is known exactly.
  const int kSent = IP4_INSTANCE_MAX_QUEUED + 200;
  for (int K = 0; K < kSent; ++K) {
    // Identification and pattern both follow from K, so a datagram read back later can be matched
    // to the one sent. The UINT8 seed wraps after 256, which the identification does not.
    Inject(Ipv4(kPeer, kStation, 17, Pattern(40, (UINT8)K), (UINT16)(0x5000 + K)));
    // Time moves on after each sixteen frames, so the driver takes them in small groups instead of
    // facing the whole burst at once.
    if (K % 16 == 15) Run(5);
  }
  Run(100);
  // It holds no more NIC buffers than its share; the rest it holds as copies, up to its bound.
  EXPECT_LE(host::network::ReceiveBuffersInUse(N), (UINTN)IP4_INSTANCE_MAX_PINNED);
  // The bound drops the newest arrivals, 200 of them, and leaves the oldest in the queue, which
  // the reads below depend on.
  EXPECT_EQ(Service->Counters.QueueFull, (UINT64)(kSent - IP4_INSTANCE_MAX_QUEUED));
  // The station still receives: echo requests are answered.
  Inject(Ipv4(kPeer, kStation, 1, EchoRequest(3, 3, Pattern(8))));
  Run(100);
  EXPECT_EQ(Replies().size(), 1u);
  // A reader now gets the oldest datagrams, the copied ones whole, header included.
  for (int K : {0, 1, IP4_INSTANCE_MAX_PINNED + 3}) {
    Flag Got;
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Event(&Got);
    while (true) {
      // With a datagram already queued, Receive completes the token within the call, so the signal
      // is checked without running the clock.
      ASSERT_EQ(Idle.Ip4->Receive(Idle.Ip4, &Token), EFI_SUCCESS);
      ASSERT_EQ(Got.Signals, 1);
      EFI_IP4_RECEIVE_DATA *Rx = Token.Packet.RxData;
      ASSERT_NE(Rx, nullptr);
      // The header is in network byte order, so the two bytes are swapped before comparing.
      UINT16 Id = (UINT16)(Rx->Header->Identification >> 8 | Rx->Header->Identification << 8);
      // The data is copied and the source compared before the recycle signal, as the buffer goes
      // back to the driver with it.
      Bytes Data(static_cast<UINT8 *>(Rx->FragmentTable[0].FragmentBuffer),
                 static_cast<UINT8 *>(Rx->FragmentTable[0].FragmentBuffer) + Rx->DataLength);
      bool FromPeer = std::memcmp(Rx->Header->SourceAddress.Addr, kPeer.B, 4) == 0;
      BS->SignalEvent(Rx->RecycleSignal);
      Got.Signals = 0;
      // Each pass takes one datagram off the queue, so the earlier ones are skipped until the
      // wanted one comes. This works because the values of K ascend. The last of them lies beyond
      // the share held in NIC buffers and so reads a copied datagram.
      if (Id < 0x5000 + K) continue;
      EXPECT_EQ(Id, 0x5000 + K);
      EXPECT_EQ(Data, Pattern(40, (UINT8)K));
      EXPECT_TRUE(FromPeer);
      break;
    }
  }
}

// ---- The configuration protocol: gateways, rebuilds and the stored record --------------------------------

// A stored record as the format describes it: entries in the given order, data packed backwards from the
// end, and the checksum that makes the whole sum to 0xFFFF.
struct StoredEntry {
  // In the records built here 1 is the policy, 2 the manual address, 3 the gateways and 4 the DNS
  // servers.
  UINT32 Type;
  Bytes Data;
};
// Lays out a record with its checksum left at 0, so that a test can damage it before sealing it.
// Entry K sits at 4 + 12 * K and holds a data offset, a length and a type.
Bytes StoredRecord(const std::vector<StoredEntry> &Entries) {
  size_t Size = 4;
  for (const StoredEntry &E : Entries) Size += 12 + E.Data.size();
  Bytes Out(Size);
  size_t End = Size;
  for (size_t K = 0; K < Entries.size(); ++K) {
    // End moves down from the end of the record. For a policy of 4 bytes and a manual address of
    // 8, the size is 4 + 24 + 12 = 40, so the policy lands at 36 and the address at 28, right
    // behind the table.
    End -= Entries[K].Data.size();
    std::copy(Entries[K].Data.begin(), Entries[K].Data.end(), Out.begin() + End);
    UINT8 *Entry = &Out[4 + 12 * K];
    // The offset is written low byte first, while length and type are copied as they stand in
    // memory, which matches on a little-endian host.
    Entry[0] = (UINT8)End;
    Entry[1] = (UINT8)(End >> 8);
    UINT32 Length = (UINT32)Entries[K].Data.size();
    std::memcpy(Entry + 4, &Length, 4);
    std::memcpy(Entry + 8, &Entries[K].Type, 4);
  }
  // Only the low byte of the count is written; the few entries used here fit in it.
  Out[2] = (UINT8)Entries.size();
  return Out;
}
// Sets the checksum field (little-endian in memory, as the sum is taken over the bytes as stored).
void SealStoredRecord(Bytes &Record) {
  // The old value must not enter the sum. The record needs at least two bytes here.
  Record[0] = Record[1] = 0;
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Record.size(); I += 2) Sum += (UINT32)Record[I] << 8 | Record[I + 1];
  // An odd last byte counts as the high half of a word whose low half is 0.
  if (Record.size() & 1) Sum += (UINT32)Record.back() << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  // Storing the complement brings the total to 0xFFFF. For the default record of 20 bytes the
  // words add up to 0x1600, so the field is 0xE9FF, stored as E9 FF.
  UINT16 Field = (UINT16)~Sum;
  Record[0] = (UINT8)(Field >> 8);
  Record[1] = (UINT8)Field;
}

// Adds access to the stored record from outside the driver. A test can plant a record with Store,
// have it read with Restart, and compare what the driver then keeps.
class Ip4ConfigTest : public Ip4DriverTest {
 protected:
  Bytes Stored() {
    EFI_RUNTIME_SERVICES *RT = host::SystemTable()->RuntimeServices;
    UINTN Size = 0;
    // Any answer other than "buffer too small" to a probe of size 0 means there is nothing to
    // read, and the empty result then differs from any expected record.
    if (RT->GetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    Bytes Body(Size);
    EXPECT_EQ(RT->GetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Body.data()),
              EFI_SUCCESS);
    return Body;
  }
  // Replaces the variable without telling the driver, which notices at its next start. The name
  // comes from the running service, so Store has to be called before the disconnect in Restart.
  void Store(const Bytes &Record) {
    EFI_RUNTIME_SERVICES *RT = host::SystemTable()->RuntimeServices;
    ASSERT_EQ(RT->SetVariable(Service->MacString, &gEfiIp4Config2ProtocolGuid,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Record.size(),
                              const_cast<UINT8 *>(Record.data())),
              EFI_SUCCESS);
  }
  void Restart() {
    ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // The restart creates a new service record; the old pointer must not be used again.
    Service = ServiceOn(NicHandle);
    ASSERT_NE(Service, nullptr);
  }
};

// The static policy is the value 0 in four bytes.
const Bytes kStatic = {0, 0, 0, 0};
// Address first, then mask, as they lie in the manual address structure.
const Bytes kManual = {10, 0, 0, 2, 255, 255, 255, 0};
const Bytes kGatewayBytes = {10, 0, 0, 1};
const Bytes kDnsBytes = {10, 0, 0, 53, 10, 0, 0, 54};

TEST_F(Ip4ConfigTest, StoredRecordGoldenBytes) {
  Configure();
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, 4, const_cast<UINT8 *>(kGatewayBytes.data())),
            EFI_SUCCESS);
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, 8, const_cast<UINT8 *>(kDnsBytes.data())),
            EFI_SUCCESS);
  // Written out byte by byte, so that a change to the stored format is noticed even if
  // StoredRecord were changed along with it. The table ends at 4 + 4 x 12 = 52, which is where the
  // last item's data begins.
  Bytes Expected = {
      0,  0, 4, 0,                                  // checksum (below), 4 entries
      72, 0, 0, 0,  4,   0,   0,   0,  1, 0, 0, 0,  // policy: 4 bytes at 72
      64, 0, 0, 0,  8,   0,   0,   0,  2, 0, 0, 0,  // manual address: 8 at 64
      60, 0, 0, 0,  4,   0,   0,   0,  3, 0, 0, 0,  // gateway: 4 at 60
      52, 0, 0, 0,  8,   0,   0,   0,  4, 0, 0, 0,  // DNS: 8 at 52
      10, 0, 0, 53, 10,  0,   0,   54,              // DNS data
      10, 0, 0, 1,                                  // gateway data
      10, 0, 0, 2,  255, 255, 255, 0,               // manual address data
      0,  0, 0, 0,                                  // static policy
  };
  SealStoredRecord(Expected);
  EXPECT_EQ(Stored(), Expected);
  // Ties the helper to the golden bytes, so that the damaged records built with it in the next
  // test have the right layout otherwise.
  EXPECT_EQ(Expected, [] {
    Bytes Built = StoredRecord({{1, kStatic}, {2, kManual}, {3, kGatewayBytes}, {4, kDnsBytes}});
    SealStoredRecord(Built);
    return Built;
  }());
  // And it replays at the next start.
  Restart();
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
  EXPECT_EQ(Service->DefaultInterface->Address, 0x0A000002u);
  // Replaying the record must leave it byte for byte as it was.
  EXPECT_EQ(Stored(), Expected);
}

TEST_F(Ip4ConfigTest, RecordsThatDoNotCheckOutAreDroppedWhole) {
  // What the driver writes back after it drops a record: the static policy alone.
  const Bytes kDefaults = [] {
    Bytes Built = StoredRecord({{1, kStatic}});
    SealStoredRecord(Built);
    return Built;
  }();
  // Takes the record by value and returns a changed copy, so kGood stays as it is for the other
  // cases.
  auto Poke = [](Bytes Record, size_t At, std::initializer_list<UINT8> Values) {
    std::copy(Values.begin(), Values.end(), Record.begin() + At);
    return Record;
  };
  // A 40-byte record: count at 2, then the second entry with its offset at 16, length at 20 and
  // type at 24, its data at 28 and the policy at 36. The offsets poked below refer to this layout:
  // 20 points into the table, and 36 leaves 4 bytes for an item of 8.
  const Bytes kGood = StoredRecord({{1, kStatic}, {2, kManual}});
  struct Case {
    const char *Name;
    Bytes Record;
    // Damaged layouts are sealed, so that their checksum holds and the check named in the case has
    // to refuse them. The two bytes FF FF need no seal, as they already sum to 0xFFFF and can fail
    // by their length alone.
    bool Seal;
    bool Kept;  // replayed: the manual address is configured
  } Cases[] = {
      {"a good record", kGood, true, true},
      {"wrong checksum", kGood, false, false},
      {"too short for its header", {0xFF, 0xFF}, false, false},
      {"table longer than the record", Poke(kGood, 2, {200}), true, false},
      {"data inside the table", Poke(kGood, 16, {20, 0}), true, false},
      {"data past the end", Poke(kGood, 16, {36, 0}), true, false},
      {"size wraps past the end", Poke(kGood, 20, {0xFF, 0xFF, 0xFF, 0xFF}), true, false},
      {"unknown type", Poke(kGood, 24, {9}), true, false},
      {"interface information", Poke(kGood, 24, {0}), true, false},
      {"a type twice", Poke(kGood, 24, {1}), true, false},
      {"policy of two bytes", StoredRecord({{1, {0, 0}}}), true, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Record = C.Record;
    if (C.Seal) SealStoredRecord(Record);
    Store(Record);
    Restart();
    // The address in the bad records is itself usable, so an unstarted service shows that nothing
    // of the record was applied, not even its good entries.
    EXPECT_EQ(Service->State, C.Kept ? (UINTN)Ip4ServiceConfigured : (UINTN)Ip4ServiceUnstarted);
    if (!C.Kept) EXPECT_EQ(Stored(), kDefaults);
  }
}

TEST_F(Ip4ConfigTest, GatewaysMustBeReachable) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  // Converts the list to protocol addresses and passes it as one item, four bytes for each
  // gateway.
  auto Set = [&](std::vector<Address> List) {
    std::vector<EFI_IPv4_ADDRESS> Raw(List.size());
    for (size_t K = 0; K < List.size(); ++K) std::memcpy(Raw[K].Addr, List[K].B, 4);
    return Config->SetData(Config, Ip4Config2DataTypeGateway, Raw.size() * 4, Raw.data());
  };
  // Before any address there is no subnet to check against.
  EXPECT_EQ(Set({{{192, 0, 2, 1}}}), EFI_SUCCESS);
  Configure();
  // Replaces the off-subnet gateway accepted before there was an address, and gives the refused
  // lists below a known state to leave alone.
  ASSERT_EQ(Set({kPeer}), EFI_SUCCESS);
  struct Case {
    const char *Name;
    std::vector<Address> List;
    EFI_STATUS Expected;
  } Cases[] = {
      {"off the subnet", {{{192, 0, 2, 1}}}, EFI_INVALID_PARAMETER},
      {"second one off the subnet", {{{10, 0, 0, 3}}, {{192, 0, 2, 1}}}, EFI_INVALID_PARAMETER},
      {"the station itself", {kStation}, EFI_INVALID_PARAMETER},
      {"the subnet broadcast", {{{10, 0, 0, 255}}}, EFI_INVALID_PARAMETER},
      {"repeated", {{{10, 0, 0, 3}}, {{10, 0, 0, 3}}}, EFI_INVALID_PARAMETER},
      {"two on the subnet", {{{10, 0, 0, 3}}, {{10, 0, 0, 4}}}, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINTN Size = 0;
    Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, nullptr);
    // The list as it stands before the attempt, read back from the driver and not assumed.
    Bytes Before(Size);
    Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, Before.data());
    UINT32 DefaultRoutes = 0;
    LIST_LINK *Defaults = &Service->DefaultRouteTable->RouteLists[0];
    // Walks the circular list until it is back at the head. List 0 holds the routes with a mask of
    // length 0, the default routes.
    for (LIST_LINK *L = Defaults->Next; L != Defaults; L = L->Next) ++DefaultRoutes;
    EXPECT_EQ(Set(C.List), C.Expected);
    // The accepted list is the last case, so no later one depends on the old gateway.
    if (C.Expected == EFI_SUCCESS) continue;
    // Refused: the old list and its default routes stay.
    Bytes After(Size);
    EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, After.data()), EFI_SUCCESS);
    EXPECT_EQ(After, Before);
    UINT32 Now = 0;
    for (LIST_LINK *L = Defaults->Next; L != Defaults; L = L->Next) ++Now;
    EXPECT_EQ(Now, DefaultRoutes);
  }
}

TEST_F(Ip4ConfigTest, ARebuildThatCannotAllocateIsReportedAndChangesNothing) {
  Configure();
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  struct Case {
    const char *Name;
    // Performs the change under test and returns its status. The second case runs after the first
    // has failed, so it also relies on the first having changed nothing.
    std::function<EFI_STATUS()> Change;
  } Cases[] = {
      {"policy to DHCP",
       [&] {
         EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
         return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
       }},
      {"manual address cleared", [&] { return Config->SetData(Config, Ip4Config2DataTypeManualAddress, 0, nullptr); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::FailAllocationAfter(1, Service->Image);
    EFI_STATUS Status = C.Change();
    // Disarmed before the checks, which need working allocations for the echo and its reply.
    host::FailAllocationAfter(0);
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // Still addressed and answering, and the items say so.
    EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
    UINTN Size = sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS);
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
    EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, &Manual), EFI_SUCCESS);
    // Starts at a value that is no real policy, so a GetData that wrote nothing would not pass for
    // static.
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
    Size = sizeof(Policy);
    EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_SUCCESS);
    EXPECT_EQ(Policy, Ip4Config2PolicyStatic);
    Inject(Ipv4(kPeer, kStation, 1, EchoRequest(5, 5, Pattern(8))));
    Run(100);
    EXPECT_EQ(Replies().size(), 1u);
  }
}

TEST_F(Ip4ConfigTest, DhcpWithoutAServerRetriesThenLeavesTheServiceUnaddressed) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp), EFI_SUCCESS);
  // Started means that the service is looking for an address but has none, in contrast to
  // Ip4ServiceConfigured.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceStarted);
  std::vector<int> Seconds;
  // Reads before it runs the clock, so a discover sent within SetData counts as second 0. Eighty
  // seconds leave ample time after the fourth at second 28 for the client to give up.
  for (int Second = 0; Second < 80; ++Second) {
    for (const Frame &F : TakeSent()) {
      auto D = Decode(F);
      // UDP from port 68 to 67, broadcast, a BOOTP request with the DHCP cookie.
      if (!D || D->Protocol != 17 || D->Payload.size() < 8 + 240) continue;
      // The low bytes of the UDP ports, at 1 for the source and 3 for the destination. The UDP
      // header takes 8 bytes, so the BOOTP message starts at 8 and its cookie at 8 + 236.
      EXPECT_EQ(D->Payload[1], 68);
      EXPECT_EQ(D->Payload[3], 67);
      EXPECT_TRUE(Same(D->Dst, {{255, 255, 255, 255}}));
      EXPECT_EQ(D->Payload[8], 1);
      EXPECT_EQ(Bytes(D->Payload.begin() + 8 + 236, D->Payload.begin() + 8 + 240), (Bytes{99, 130, 83, 99}));
      Seconds.push_back(Second);
    }
    Run(1000);
  }
  // Four discovers, 4, 8 and 16 seconds apart; then the client gives up and goes.
  EXPECT_EQ(Seconds, (std::vector<int>{0, 4, 12, 28}));
  EXPECT_EQ(host::network::Dhcp4ChildCount(host::network::Nics()[0]), 0u);
  // Giving up does not change the state: the policy is still DHCP and there is still no address.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceStarted);
  UINTN Size = 0;
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);
  // Switching back to static stops nothing that is left and leaves a clean service.
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Static), &Static), EFI_SUCCESS);
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceUnstarted);
}

TEST_F(Ip4InstanceTest, RawTransmitsCheckTheHeaderTheyCarry) {
  Instance Raw = Make(17, true);
  Bytes Datagram = Ipv4(kStation, kPeer, 17, Pattern(32));
  // Byte 6 holds the flags, and 0x40 is don't fragment.
  Datagram[6] = 0x40;  // don't fragment, as raw datagrams must be
  Datagram[10] = Datagram[11] = 0;
  // Returns a copy of the good datagram with one byte replaced, so that each refused case differs
  // from the accepted one in a single respect.
  auto Changed = [&](size_t At, UINT8 Value) {
    Bytes B = Datagram;
    B[At] = Value;
    return B;
  };
  struct Case {
    const char *Name;
    Bytes Bytes_;
    // Splits the same datagram at different places. With 20 the cut falls behind the header, with
    // 24 inside the data and with 12 inside the header, which is refused because the header must
    // lie whole in the first fragment.
    UINT32 FirstLength;  // of the first fragment; the rest in a second
    EFI_STATUS Expected;
  } Cases[] = {
      {"whole header first", Datagram, 20, EFI_SUCCESS},
      {"header and some data first", Datagram, 24, EFI_SUCCESS},
      {"header shorter than 20", Datagram, 12, EFI_INVALID_PARAMETER},
      // A header length of 24 (one word of options) in a first fragment of 20 bytes.
      {"header longer than its fragment", Changed(0, 0x46), 20, EFI_INVALID_PARAMETER},
      {"header length below 20", Changed(0, 0x44), 20, EFI_INVALID_PARAMETER},
      {"fragmentable", Changed(6, 0), 20, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Copy = C.Bytes_;
    EFI_IP4_TRANSMIT_DATA Tx = {};
    std::memcpy(Tx.DestinationAddress.Addr, kPeer.B, 4);
    Tx.TotalDataLength = (UINT32)Copy.size();
    Tx.FragmentCount = 2;
    Tx.FragmentTable[0] = {C.FirstLength, Copy.data()};
    // Room for a second fragment record follows the first in a larger buffer.
    std::vector<UINT8> Storage(sizeof(EFI_IP4_TRANSMIT_DATA) + sizeof(EFI_IP4_FRAGMENT_DATA));
    // The structure declares one fragment record at its end, so a second one needs the extra room
    // and is reached by indexing past the first.
    auto *Two = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Storage.data());
    *Two = Tx;
    Two->FragmentTable[1] = {(UINT32)Copy.size() - C.FirstLength, Copy.data() + C.FirstLength};
    Flag Done;
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Event(&Done);
    Token.Packet.TxData = Two;
    EXPECT_EQ(Raw.Ip4->Transmit(Raw.Ip4, &Token), C.Expected);
    // Lets an accepted datagram complete while its token, flag and buffers, which are local to
    // this pass, still exist.
    Run(100);
    // The caller's fragment table is as it was given.
    EXPECT_EQ(Two->FragmentTable[0].FragmentLength, C.FirstLength);
    // A driver that strips the header from the first fragment for its own use has to do so in its
    // own copy; the caller may send the same table again.
    EXPECT_EQ(Two->FragmentTable[0].FragmentBuffer, Copy.data());
  }
}

TEST_F(Ip4ConfigTest, ConfigurationMembersReturnCodes) {
  EFI_IP4_CONFIG2_PROTOCOL *C = ConfigOn(NicHandle);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Event),
            EFI_SUCCESS);
  UINT8 Buffer[64] = {};
  UINTN Size = 0, Four = 4;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic, Bad = (EFI_IP4_CONFIG2_POLICY)7;
  struct Case {
    const char *Name;
    // The calls run in table order and share their state: registering twice, or unregistering
    // after that, gives the expected codes only in this order.
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  } Cases[] = {
      {"SetData null this", [&] { return C->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &Policy); },
       EFI_INVALID_PARAMETER},
      {"SetData data without size", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 0, &Policy); },
       EFI_INVALID_PARAMETER},
      {"SetData size without data", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 4, nullptr); },
       EFI_INVALID_PARAMETER},
      {"SetData unknown type", [&] { return C->SetData(C, (EFI_IP4_CONFIG2_DATA_TYPE)5, 4, &Policy); },
       EFI_UNSUPPORTED},
      {"SetData interface info", [&] { return C->SetData(C, Ip4Config2DataTypeInterfaceInfo, 4, &Policy); },
       EFI_WRITE_PROTECTED},
      {"SetData policy of 2 bytes", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 2, &Policy); },
       EFI_BAD_BUFFER_SIZE},
      {"SetData policy 7", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 4, &Bad); }, EFI_INVALID_PARAMETER},
      {"SetData same policy", [&] { return C->SetData(C, Ip4Config2DataTypePolicy, 4, &Policy); }, EFI_SUCCESS},
      {"SetData manual of 6 bytes", [&] { return C->SetData(C, Ip4Config2DataTypeManualAddress, 6, Buffer); },
       EFI_BAD_BUFFER_SIZE},
      {"SetData gateway of 3 bytes", [&] { return C->SetData(C, Ip4Config2DataTypeGateway, 3, Buffer); },
       EFI_BAD_BUFFER_SIZE},
      {"SetData DNS of 5 bytes", [&] { return C->SetData(C, Ip4Config2DataTypeDnsServer, 5, Buffer); },
       EFI_BAD_BUFFER_SIZE},
      {"SetData DNS 0.0.0.0", [&] { return C->SetData(C, Ip4Config2DataTypeDnsServer, 4, Buffer); },
       EFI_INVALID_PARAMETER},
      {"GetData null size", [&] { return C->GetData(C, Ip4Config2DataTypePolicy, nullptr, Buffer); },
       EFI_INVALID_PARAMETER},
      {"GetData size without data", [&] { return C->GetData(C, Ip4Config2DataTypePolicy, &Four, nullptr); },
       EFI_INVALID_PARAMETER},
      {"GetData unknown type", [&] { return C->GetData(C, (EFI_IP4_CONFIG2_DATA_TYPE)5, &Size, nullptr); },
       EFI_NOT_FOUND},
      {"GetData unset gateway", [&] { return C->GetData(C, Ip4Config2DataTypeGateway, &Size, nullptr); },
       EFI_NOT_FOUND},
      {"GetData policy probe",
       [&] {
         // Set back to 0 in case an earlier call changed it, so that this is a true probe.
         Size = 0;
         return C->GetData(C, Ip4Config2DataTypePolicy, &Size, nullptr);
       },
       EFI_BUFFER_TOO_SMALL},
      {"Register null event", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypePolicy, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Register unknown type", [&] { return C->RegisterDataNotify(C, (EFI_IP4_CONFIG2_DATA_TYPE)5, Event); },
       EFI_UNSUPPORTED},
      {"Register", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypePolicy, Event); }, EFI_SUCCESS},
      {"Register again", [&] { return C->RegisterDataNotify(C, Ip4Config2DataTypePolicy, Event); }, EFI_ACCESS_DENIED},
      {"Unregister unknown type", [&] { return C->UnregisterDataNotify(C, (EFI_IP4_CONFIG2_DATA_TYPE)5, Event); },
       EFI_NOT_FOUND},
      {"Unregister", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypePolicy, Event); }, EFI_SUCCESS},
      {"Unregister again", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypePolicy, Event); }, EFI_NOT_FOUND},
      {"Unregister null event", [&] { return C->UnregisterDataNotify(C, Ip4Config2DataTypePolicy, nullptr); },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &K : Cases) EXPECT_EQ(K.Call(), K.Expected) << K.Name;
  // The policy probe left the needed size here, and the cases after it do not touch the variable.
  EXPECT_EQ(Size, 4u);
  // Under DHCP the address items are not the caller's.
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  ASSERT_EQ(C->SetData(C, Ip4Config2DataTypePolicy, 4, &Dhcp), EFI_SUCCESS);
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    // Eight bytes are a valid size for the three items, as address and mask or as two addresses,
    // so the refusal is due to the policy and not to the length.
    UINT8 Address[8] = {10, 0, 0, 2, 255, 255, 255, 0};
    EXPECT_EQ(C->SetData(C, Type, 8, Address), EFI_WRITE_PROTECTED) << Type;
  }
  BS->CloseEvent(Event);
}

TEST_F(Ip4ConfigTest, MediaReturningUnderDhcpAsksAgain) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp), EFI_SUCCESS);
  // The last discover goes out at second 28, so 70 seconds are enough for the client to end, which
  // the next line confirms.
  Run(70000);  // the client gave up
  ASSERT_EQ(host::network::Dhcp4ChildCount(host::network::Nics()[0]), 0u);
  auto Discovers = [&] {
    int Count = 0;
    for (const Frame &F : TakeSent()) {
      auto D = Decode(F);
      // Byte 3 is the low byte of the UDP destination port, 67 for a DHCP server. A payload under
      // 8 bytes has no complete UDP header and is skipped before the port is read.
      if (D && D->Protocol == 17 && D->Payload.size() >= 8 && D->Payload[3] == 67) ++Count;
    }
    return Count;
  };
  // Throws away the discovers of the first attempt, so the counts below start from zero.
  Discovers();
  Wire->Up = false;
  Run(1000);
  EXPECT_EQ(Discovers(), 0);
  Wire->Up = true;
  Run(1000);
  // One second is shorter than the four-second gap before a repeat, so exactly one discover shows
  // that a new client was started once.
  EXPECT_EQ(Discovers(), 1) << "no DISCOVER after the media came back";
  EXPECT_EQ(host::network::Dhcp4ChildCount(host::network::Nics()[0]), 1u);
}

TEST_F(Ip4InstanceTest, InstanceMembersReturnCodes) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  // Created but left unconfigured, for the calls that must answer EFI_NOT_STARTED.
  Instance Idle;
  ASSERT_EQ(Sb->CreateChild(Sb, &Idle.Handle), EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(Idle.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Idle.Ip4)), EFI_SUCCESS);
  Made.push_back(Idle);
  Instance I = Make();
  Flag F;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  Token.Event = Event(&F);
  EFI_IP4_COMPLETION_TOKEN NoEvent = {};
  EFI_IPv4_ADDRESS Group = {{239, 9, 9, 9}}, Unicast = {{10, 0, 0, 9}};
  EFI_IPv4_ADDRESS Any = {{0, 0, 0, 0}}, Net = {{192, 0, 2, 0}}, Mask = {{255, 255, 255, 0}};
  EFI_IPv4_ADDRESS Holed = {{255, 0, 255, 0}}, Near = {{10, 0, 0, 1}}, Far = {{10, 1, 0, 1}};
  EFI_IPv4_ADDRESS Broadcast = {{10, 0, 0, 255}};
  struct Case {
    const char *Name;
    // Run in table order, with later cases building on earlier ones: a join before the repeated
    // join, a route before its deletion, and a posted receive before its cancellation.
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  } Cases[] = {
      {"GetModeData null this", [&] { return I.Ip4->GetModeData(nullptr, nullptr, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Groups null this", [&] { return I.Ip4->Groups(nullptr, TRUE, &Group); }, EFI_INVALID_PARAMETER},
      {"Groups join without group", [&] { return I.Ip4->Groups(I.Ip4, TRUE, nullptr); }, EFI_INVALID_PARAMETER},
      {"Groups unicast", [&] { return I.Ip4->Groups(I.Ip4, TRUE, &Unicast); }, EFI_INVALID_PARAMETER},
      {"Groups unconfigured", [&] { return Idle.Ip4->Groups(Idle.Ip4, TRUE, &Group); }, EFI_NOT_STARTED},
      {"Groups leave unknown", [&] { return I.Ip4->Groups(I.Ip4, FALSE, &Group); }, EFI_NOT_FOUND},
      {"Groups join", [&] { return I.Ip4->Groups(I.Ip4, TRUE, &Group); }, EFI_SUCCESS},
      {"Groups join again", [&] { return I.Ip4->Groups(I.Ip4, TRUE, &Group); }, EFI_ALREADY_STARTED},
      {"Groups leave all", [&] { return I.Ip4->Groups(I.Ip4, FALSE, nullptr); }, EFI_SUCCESS},
      {"Routes null gateway", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Mask, nullptr); }, EFI_INVALID_PARAMETER},
      {"Routes unconfigured", [&] { return Idle.Ip4->Routes(Idle.Ip4, FALSE, &Net, &Mask, &Near); }, EFI_NOT_STARTED},
      {"Routes holed mask", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Holed, &Near); }, EFI_INVALID_PARAMETER},
      {"Routes gateway off the subnet", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Mask, &Far); },
       EFI_INVALID_PARAMETER},
      {"Routes gateway the broadcast", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Mask, &Broadcast); },
       EFI_INVALID_PARAMETER},
      {"Routes add", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Mask, &Near); }, EFI_SUCCESS},
      {"Routes add again", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Net, &Mask, &Near); }, EFI_ACCESS_DENIED},
      {"Routes delete", [&] { return I.Ip4->Routes(I.Ip4, TRUE, &Net, &Mask, &Near); }, EFI_SUCCESS},
      {"Routes delete again", [&] { return I.Ip4->Routes(I.Ip4, TRUE, &Net, &Mask, &Near); }, EFI_NOT_FOUND},
      {"Routes default", [&] { return I.Ip4->Routes(I.Ip4, FALSE, &Any, &Any, &Near); }, EFI_SUCCESS},
      {"Receive null token", [&] { return I.Ip4->Receive(I.Ip4, nullptr); }, EFI_INVALID_PARAMETER},
      {"Receive without event", [&] { return I.Ip4->Receive(I.Ip4, &NoEvent); }, EFI_INVALID_PARAMETER},
      {"Receive unconfigured", [&] { return Idle.Ip4->Receive(Idle.Ip4, &Token); }, EFI_NOT_STARTED},
      {"Receive", [&] { return I.Ip4->Receive(I.Ip4, &Token); }, EFI_SUCCESS},
      {"Receive the same token", [&] { return I.Ip4->Receive(I.Ip4, &Token); }, EFI_ACCESS_DENIED},
      {"Cancel unconfigured", [&] { return Idle.Ip4->Cancel(Idle.Ip4, nullptr); }, EFI_NOT_STARTED},
      {"Cancel the token", [&] { return I.Ip4->Cancel(I.Ip4, &Token); }, EFI_SUCCESS},
      {"Cancel it again", [&] { return I.Ip4->Cancel(I.Ip4, &Token); }, EFI_NOT_FOUND},
      {"Poll null this", [&] { return I.Ip4->Poll(nullptr); }, EFI_INVALID_PARAMETER},
      {"Poll unconfigured", [&] { return Idle.Ip4->Poll(Idle.Ip4); }, EFI_NOT_STARTED},
      {"Transmit unconfigured", [&] { return Idle.Ip4->Transmit(Idle.Ip4, &Token); }, EFI_NOT_STARTED},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Call(), C.Expected) << C.Name;
  // Also shows that the refused calls with the same token signalled nothing.
  EXPECT_EQ(F.Signals, 1);  // the cancelled receive
  EXPECT_EQ(Token.Status, EFI_ABORTED);
}

TEST_F(Ip4InstanceTest, TokensAndWaitingDatagramsAgeOnTheSecondTick) {
  Configure();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  struct Case {
    const char *Name;
    // Counted in whole ticks of a second, rounded up: 1 microsecond lasts one tick, 2,500,000 last
    // three, and 0 means no limit.
    UINT32 Timeout;  // microseconds, for both directions
    int GoneAfter;   // seconds; -1: never within the run
    bool TokenToo;   // the transmit ages before the unanswered ARP ends it (after two seconds)
  } Cases[] = {
      {"1 us lives a second", 1, 1, true}, {"2.5 s lives three", 2500000, 3, false}, {"0 never ages", 0, -1, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Instance I;
    ASSERT_EQ(Sb->CreateChild(Sb, &I.Handle), EFI_SUCCESS);
    ASSERT_EQ(BS->HandleProtocol(I.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&I.Ip4)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Data = {};
    Data.DefaultProtocol = 17;
    Data.UseDefaultAddress = TRUE;
    Data.TimeToLive = 64;
    Data.TransmitTimeout = C.Timeout;
    Data.ReceiveTimeout = C.Timeout;
    ASSERT_EQ(I.Ip4->Configure(I.Ip4, &Data), EFI_SUCCESS);
    // A datagram to a neighbour that never answers ARP waits; so does one received with no token.
    const UINT8 Silent[4] = {10, 0, 0, 77};
    Outgoing &D = Datagram(Silent, Pattern(20));
    ASSERT_EQ(I.Ip4->Transmit(I.Ip4, &D.Token), EFI_SUCCESS);
    // Start at a tick, so that "after N seconds" counts whole ticks.
    UINT64 Now = host::NowNanoseconds();
    // Runs to 10 ms past the next whole second. With the clock at 12.300 s this is 700 + 10 ms, so
    // the datagram injected next arrives just after a tick and sees full seconds from then on.
    Run((1000000000ULL - Now % 1000000000ULL) / 1000000ULL + 10);
    Inject(Ipv4(kPeer, kStation, 17, Pattern(8)));
    Run(20);
    // Steps from the protocol back to the driver's own instance record, because a queued datagram
    // cannot be seen from the client side without receiving it.
    auto *Record = BASE_CR(I.Ip4, IP4_CHILD_INSTANCE, Ip4);
    ASSERT_EQ(Record->ReceivedCount, 1u);
    // -1 means not seen to go, which is also the value expected for a timeout of 0.
    int TokenGone = -1, DatagramGone = -1;
    // Four seconds cover the longest limit of three ticks with one to spare, so an item that
    // should go cannot be mistaken for one that stays.
    for (int Second = 1; Second <= 4; ++Second) {
      Run(1000);
      if (TokenGone < 0 && D.Done.Signals == 1) TokenGone = Second;
      if (DatagramGone < 0 && Record->ReceivedCount == 0) DatagramGone = Second;
    }
    EXPECT_EQ(DatagramGone, C.GoneAfter);
    if (C.TokenToo) {
      EXPECT_EQ(TokenGone, C.GoneAfter);
      EXPECT_EQ(D.Token.Status, EFI_ABORTED);
    }
    // These instances are not in Made, so each is destroyed here. The outgoing datagram stays in
    // the fixture and outlives its instance.
    EXPECT_EQ(Sb->DestroyChild(Sb, I.Handle), EFI_SUCCESS);
  }
}

}  // namespace
