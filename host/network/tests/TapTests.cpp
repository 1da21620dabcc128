// The NIC over a TAP device in a namespace of its own, with the Linux kernel as the peer (real clock).
// These fail, never skip, when the namespace or the TAP cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "uefi/Protocol/Dhcp4.h"

namespace host::network {
namespace {

// Drives the firmware's ARP, managed network, media state and DHCP protocols over a TAP link whose
// other end belongs to the Linux kernel. SetUp boots the platform, makes a network namespace, puts
// a TAP with the kernel's address in it and installs the NIC on that TAP. Tests start helper
// processes inside the namespace, with their output in Log, and call WaitUntil so that the
// firmware can run while they wait for an event count or a log line to change. TearDown shuts the
// firmware down before it lets go of the namespace.
const UINT8 kOurMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kOurIp[4] = {10, 77, 0, 2};
const UINT8 kKernelIp[4] = {10, 77, 0, 1};

struct Signals {
  int Count = 0;
};
void Count(EFI_EVENT, VOID *Context) { ++static_cast<Signals *>(Context)->Count; }

// A file that cannot be opened reads as empty text, so a test can poll the log before its process
// has written anything.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformConfig Platform;
    Platform.Clock = ClockMode::Real;
    Boot(Platform);
    BS = SystemTable()->BootServices;
    std::string Error;
    Ns = NetNamespace::Create(&Error);
    ASSERT_NE(Ns, nullptr) << Error;
    Tap = Ns->CreateTap("10.77.0.1/24", &Error);
    ASSERT_NE(Tap, nullptr) << Error;
    NicConfig Config;
    Config.Link = Tap;
    // 1,000,000 ns is a poll every millisecond.
    Config.PollIntervalNs = 1000000;
    N = InstallNic(Config);
    ASSERT_NE(N, nullptr);
    // The process id keeps test processes that run side by side from sharing a log.
    Log = "/tmp/efinet-peer-" + std::to_string(getpid()) + ".log";
  }
  void TearDown() override {
    Shutdown();
    // googletest runs TearDown even when an ASSERT in SetUp failed, so Ns may still be null here;
    // reset accepts that.
    Ns.reset();
    unlink(Log.c_str());
  }

  // Lets the platform run (timers, background polls) until Done or the time is up.
  bool WaitUntil(const std::function<bool()> &Done, int Milliseconds = 8000) {
    return host::network::WaitWhileFirmwareRuns(Done, Milliseconds);
  }

  // The child's handle is not returned, so a test that must destroy its child, as the DHCP one
  // does, has to go through the service binding itself.
  template <typename Protocol>
  Protocol *Child(const EFI_GUID &Binding, const EFI_GUID &Guid) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(BS->HandleProtocol(NicHandle(N), &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, &Handle), EFI_SUCCESS);
    Protocol *P = nullptr;
    EXPECT_EQ(BS->HandleProtocol(Handle, &Guid, reinterpret_cast<VOID **>(&P)), EFI_SUCCESS);
    return P;
  }

  EFI_ARP_PROTOCOL *Station() {
    auto *Arp = Child<EFI_ARP_PROTOCOL>(gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid);
    EFI_ARP_CONFIG_DATA Data{kEtherTypeIpv4, 4, const_cast<UINT8 *>(kOurIp), 0, 0, 0};
    EXPECT_EQ(Arp->Configure(Arp, &Data), EFI_SUCCESS);
    return Arp;
  }

  // A Type of 0 means no EtherType filter in the child; other values let through only frames of
  // that type.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp(UINT16 Type) {
    auto *M = Child<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                  gEfiManagedNetworkProtocolGuid);
    EFI_MANAGED_NETWORK_CONFIG_DATA Data{};
    Data.ProtocolTypeFilter = Type;
    Data.EnableUnicastReceive = Data.EnableMulticastReceive = Data.EnableBroadcastReceive = TRUE;
    EXPECT_EQ(M->Configure(M, &Data), EFI_SUCCESS);
    return M;
  }

  EFI_EVENT Event(Signals *S) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, S, &E), EFI_SUCCESS);
    return E;
  }

  EFI_BOOT_SERVICES *BS = nullptr;
  std::unique_ptr<NetNamespace> Ns;
  std::shared_ptr<TapWire> Tap;
  Nic *N = nullptr;
  std::string Log;
};

TEST_F(TapTest, TheKernelResolvesOurStationAndItsDatagramArrives) {
  // Without a station nobody would answer the kernel's ARP request, and the datagram would never
  // leave the kernel.
  Station();
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = Mnp(kEtherTypeIpv4);
  Signals Got;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = Event(&Got);
  // The token is queued before the sender starts, so a receiver is already waiting when the
  // datagram comes in.
  ASSERT_EQ(Ip->Receive(Ip, &Token), EFI_SUCCESS);
  pid_t Sender = Ns->Start({"python3", "-c",
                            "import socket\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "s.sendto(b'hello-from-kernel', ('10.77.0.2', 9999))\n"},
                           Log);
  ASSERT_GT(Sender, 0);
  // The firmware has to run here for two exchanges: first it answers the kernel's ARP request,
  // then it receives the datagram the kernel held back until then.
  ASSERT_TRUE(WaitUntil([&] { return Got.Count > 0; })) << ReadFile(Log);
  EXPECT_EQ(Ns->Wait(Sender, 5000), 0) << ReadFile(Log);
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Token.Packet.RxData;
  EXPECT_EQ(Rx->ProtocolType, kEtherTypeIpv4);
  EXPECT_EQ(std::memcmp(Rx->DestinationAddress, kOurMac, 6), 0);
  EXPECT_EQ(std::memcmp(Rx->SourceAddress, Tap->KernelMac(), 6), 0);
  // PacketData starts after the Ethernet header, so the offsets are those of a 20-byte IPv4
  // header: protocol at 9, source at 12, destination at 16. The UDP header follows at 20 and the
  // text at 28.
  auto *Datagram = static_cast<const UINT8 *>(Rx->PacketData);
  // 28 is 20 bytes of IPv4 plus 8 of UDP header, 17 the length of the text. It is a lower bound,
  // since short Ethernet frames may carry padding.
  ASSERT_GE(Rx->DataLength, 28u + 17u);
  EXPECT_EQ(Datagram[9], 17);  // UDP
  EXPECT_EQ(std::memcmp(Datagram + 12, kKernelIp, 4), 0);
  EXPECT_EQ(std::memcmp(Datagram + 16, kOurIp, 4), 0);
  EXPECT_EQ(std::memcmp(Datagram + 28, "hello-from-kernel", 17), 0);
  // Hands the receive buffer back to the driver; Rx and Datagram must not be read after this.
  BS->SignalEvent(Rx->RecycleEvent);
  EXPECT_GE(NicStats(N).ArpRepliesSent, 1u);
  std::string Neighbours;
  // Looks from the other side: the kernel's neighbour table must hold kOurMac for our address.
  Ns->Run("ip neigh show 10.77.0.2", &Neighbours);
  EXPECT_NE(Neighbours.find("52:54:00:12:34:56"), std::string::npos) << Neighbours;
}

// IPv4 header and UDP datagram by hand (UDP checksum 0: none, as IPv4 allows).
std::vector<UINT8> UdpDatagram(const UINT8 (&Source)[4], const UINT8 (&Destination)[4], UINT16 Port,
                               const std::string &Text) {
  // For the 19 characters of "hello-from-firmware" the total is 47, stored high byte first as
  // 0x00, 0x2F.
  UINT16 Total = static_cast<UINT16>(28 + Text.size());
  std::vector<UINT8> D = {0x45, 0, static_cast<UINT8>(Total >> 8), static_cast<UINT8>(Total), 0x12, 0x34, 0, 0, 64, 17,
                          0,    0};
  D.insert(D.end(), Source, Source + 4);
  D.insert(D.end(), Destination, Destination + 4);
  UINT32 Sum = 0;
  for (size_t Index = 0; Index < 20; Index += 2) Sum += static_cast<UINT32>(D[Index] << 8 | D[Index + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  D[10] = static_cast<UINT8>(~Sum >> 8);
  D[11] = static_cast<UINT8>(~Sum);
  UINT16 UdpLength = static_cast<UINT16>(8 + Text.size());
  // The first two bytes are source port 40000 (0x9C40); port 9998 becomes 0x27, 0x0E, and the
  // length counts the UDP header too, 27 for 19 characters.
  std::vector<UINT8> Udp = {0x9C,
                            0x40,
                            static_cast<UINT8>(Port >> 8),
                            static_cast<UINT8>(Port),
                            static_cast<UINT8>(UdpLength >> 8),
                            static_cast<UINT8>(UdpLength),
                            0,
                            0};
  D.insert(D.end(), Udp.begin(), Udp.end());
  D.insert(D.end(), Text.begin(), Text.end());
  return D;
}

TEST_F(TapTest, WeResolveTheKernelAndItReceivesOurDatagram) {
  EFI_ARP_PROTOCOL *Arp = Station();
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = Mnp(kEtherTypeIpv4);
  Signals Resolved;
  EFI_MAC_ADDRESS KernelMac{};
  // The cache holds no entry for the kernel yet, so the call returns EFI_NOT_READY and sends a
  // request. KernelMac is filled in later, before the event is signalled, and must stay in place
  // until then.
  ASSERT_EQ(Arp->Request(Arp, const_cast<UINT8 *>(kKernelIp), Event(&Resolved), &KernelMac), EFI_NOT_READY);
  ASSERT_TRUE(WaitUntil([&] { return Resolved.Count > 0; }));
  ASSERT_EQ(std::memcmp(KernelMac.Addr, Tap->KernelMac(), 6), 0);

  pid_t Listener = Ns->Start({"python3", "-u", "-c",
                              "import socket\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind(('10.77.0.1', 9998))\n"
                              "s.settimeout(10)\n"
                              "print('ready', flush=True)\n"
                              "d, a = s.recvfrom(100)\n"
                              "print(d.decode(), a[0])\n"},
                             Log);
  ASSERT_GT(Listener, 0);
  // The listener prints "ready" only after bind; a datagram sent earlier would find no socket and
  // be lost.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Log).find("ready") != std::string::npos; })) << ReadFile(Log);

  std::vector<UINT8> Datagram = UdpDatagram(kOurIp, kKernelIp, 9998, "hello-from-firmware");
  // The UEFI structure ends in a table declared with one entry, so its plain size is enough for
  // the single fragment used here. The vector also zeroes the fields that are not set below.
  std::vector<UINT8> Storage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA));
  auto *Tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
  // HeaderLength stays 0, which asks the driver to build the Ethernet header from this address and
  // ProtocolType; the null source address stands for the NIC's own.
  Tx->DestinationAddress = &KernelMac;
  Tx->ProtocolType = kEtherTypeIpv4;
  Tx->DataLength = static_cast<UINT32>(Datagram.size());
  Tx->FragmentCount = 1;
  // The fragment lengths must add up to DataLength. The table only points at Datagram, which
  // therefore has to live until the token completes.
  Tx->FragmentTable[0] = {static_cast<UINT32>(Datagram.size()), Datagram.data()};
  Signals Sent;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = Event(&Sent);
  Token.Packet.TxData = Tx;
  ASSERT_EQ(Ip->Transmit(Ip, &Token), EFI_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Sent.Count > 0; }));
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  // The script exits with 0 only if a datagram came in; its own 10-second timeout raises an error
  // and ends it with another code.
  EXPECT_EQ(Ns->Wait(Listener, 10000), 0) << ReadFile(Log);
  EXPECT_NE(ReadFile(Log).find("hello-from-firmware 10.77.0.2"), std::string::npos) << ReadFile(Log);
}

TEST_F(TapTest, MediaFollowsTheLinkGoingDownAndUp) {
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = Mnp(kEtherTypeIpv4);
  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiAdapterInformationProtocolGuid, reinterpret_cast<VOID **>(&Aip)),
            EFI_SUCCESS);
  // Asks for the media state in two ways, through the managed network child's mode data and
  // through adapter information, so each link change is checked in both. The adapter block comes
  // from pool and belongs to the caller, hence the FreePool.
  auto Media = [&](EFI_STATUS *AdapterState) {
    EFI_SIMPLE_NETWORK_MODE Mode{};
    EXPECT_EQ(Ip->GetModeData(Ip, nullptr, &Mode), EFI_SUCCESS);
    VOID *Block = nullptr;
    UINTN Size = 0;
    EXPECT_EQ(Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &Size), EFI_SUCCESS);
    *AdapterState = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
    BS->FreePool(Block);
    return Mode.MediaPresent != 0;
  };
  EFI_STATUS State = EFI_SUCCESS;
  EXPECT_TRUE(Media(&State));
  EXPECT_EQ(State, EFI_SUCCESS);
  ASSERT_EQ(Ns->Run("ip link set tap0 down"), 0);
  EXPECT_FALSE(Media(&State));
  EXPECT_EQ(State, EFI_NO_MEDIA);
  ASSERT_EQ(Ns->Run("ip link set tap0 up"), 0);
  // Loss of the link must show in the very next query, while its return may take up to 3 seconds.
  // State keeps what the last poll wrote, which the next check reads.
  EXPECT_TRUE(WaitUntil([&] { return Media(&State); }, 3000));
  EXPECT_EQ(State, EFI_SUCCESS);
}

TEST_F(TapTest, FramesOfOtherEtherTypesNeverReachTheChildren) {
  // This child takes every EtherType, so a frame that does not arrive was dropped below it and not
  // by its own filter.
  EFI_MANAGED_NETWORK_PROTOCOL *All = Mnp(0);
  Signals First, Second;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN A{}, B{};
  A.Event = Event(&First);
  B.Event = Event(&Second);
  ASSERT_EQ(All->Receive(All, &A), EFI_SUCCESS);
  // Two tokens are pending for two frames: if the IPv6 one got through as well, both would
  // complete. One completion, with the IPv4 type, shows that it did not.
  ASSERT_EQ(All->Receive(All, &B), EFI_SUCCESS);
  // The kernel side writes an IPv6 frame, then an IPv4 one, straight onto the link.
  pid_t Writer = Ns->Start({"python3", "-c",
                            "import socket\n"
                            "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n"
                            "s.bind(('tap0', 0))\n"
                            "mine = s.getsockname()[4]\n"
                            "us = bytes([0x52, 0x54, 0, 0x12, 0x34, 0x56])\n"
                            "s.send(us + mine + b'\\x86\\xdd' + bytes(40))\n"
                            "s.send(us + mine + b'\\x08\\x00' + bytes([0x45]) + bytes(19))\n"},
                           Log);
  ASSERT_GT(Writer, 0);
  EXPECT_EQ(Ns->Wait(Writer, 5000), 0) << ReadFile(Log);
  ASSERT_TRUE(WaitUntil([&] { return First.Count > 0; }));
  // The result is ignored on purpose: this only gives a second frame 300 ms to turn up before the
  // count is checked to be still zero.
  WaitUntil([&] { return Second.Count > 0; }, 300);
  EXPECT_EQ(A.Packet.RxData->ProtocolType, kEtherTypeIpv4);
  EXPECT_EQ(Second.Count, 0);
  // A lower bound, because the kernel may send IPv6 frames of its own, such as neighbour
  // discovery.
  EXPECT_GE(Tap->Filtered, 1u);
  BS->SignalEvent(A.Packet.RxData->RecycleEvent);
}

// ---- The DHCPv4 client's callback, against dnsmasq ----------------------------------------------------

// Every event the client reports, and the answers to give (per event, in turn; none left: EFI_SUCCESS).
struct Dhcp4Script {
  std::vector<EFI_DHCP4_EVENT> Events;
  std::map<EFI_DHCP4_EVENT, std::vector<EFI_STATUS>> Answers;
};
// Records the event first, then takes the next answer listed for it. With {Offer:
// {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}} the first two offers are refused and a third would get
// EFI_SUCCESS. The client acts on the status: EFI_SUCCESS goes on, EFI_ABORTED ends the exchange,
// and EFI_NOT_READY depends on the event.
EFI_STATUS Answer(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *,
                  EFI_DHCP4_PACKET **) {
  auto *S = static_cast<Dhcp4Script *>(Context);
  S->Events.push_back(Event);
  std::vector<EFI_STATUS> &Left = S->Answers[Event];
  if (Left.empty()) return EFI_SUCCESS;
  EFI_STATUS Status = Left.front();
  Left.erase(Left.begin());
  return Status;
}

TEST_F(TapTest, Dhcp4CallbackSeesEachStepAndItsAnswersCount) {
  std::string Leases = "/tmp/efinet-leases-" + std::to_string(getpid());
  // A lease file left by an earlier process with the same id would give the server old leases.
  unlink(Leases.c_str());
  // The empty configuration file shuts out the machine's own settings, port 0 turns DNS off, and
  // no-ping drops the probe that would delay offers. The last check of this test needs log-dhcp's
  // place in Log beside the server's messages.
  pid_t Server = Ns->Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=tap0",
                            "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h", "--no-ping",
                            "--dhcp-leasefile=" + Leases, "--pid-file=", "--user=root", "--log-dhcp"},
                           Log);
  ASSERT_GT(Server, 0);
  usleep(300000);
  // A startup error ends dnsmasq within the pause above; a negative result from a wait of zero is
  // taken as still running.
  ASSERT_LT(Ns->Wait(Server, 0), 0) << "dnsmasq did not start (dnsmasq-base installed?):\n" << ReadFile(Log);

  constexpr EFI_DHCP4_EVENT Discover = Dhcp4SendDiscover, Offer = Dhcp4RcvdOffer, Select = Dhcp4SelectOffer,
                            Request = Dhcp4SendRequest, Ack = Dhcp4RcvdAck, Bound = Dhcp4BoundCompleted,
                            Decline = Dhcp4SendDecline, Fail = Dhcp4Fail, Lost = Dhcp4AddressLost;
  // One script of answers with the outcome of Start and the exact order of events it must lead to.
  // Events without an entry in Answers are answered with EFI_SUCCESS.
  struct Case {
    const char *What;
    std::map<EFI_DHCP4_EVENT, std::vector<EFI_STATUS>> Answers;
    EFI_STATUS Result;
    std::vector<EFI_DHCP4_EVENT> Events;  // Release of a lease adds AddressLost
  } Cases[] = {
      {"every step goes on", {}, EFI_SUCCESS, {Discover, Offer, Select, Request, Ack, Bound, Lost}},
      {"aborted before the discover goes out", {{Discover, {EFI_ABORTED}}}, EFI_ABORTED, {Discover, Fail}},
      {"aborted at the offer", {{Offer, {EFI_ABORTED}}}, EFI_ABORTED, {Discover, Offer, Fail}},
      {"an offer kept to the end of the try, refused there, the next try's taken",
       {{Offer, {EFI_NOT_READY}}, {Select, {EFI_NOT_READY}}},
       EFI_SUCCESS,
       {Discover, Offer, Select, Discover, Offer, Select, Request, Ack, Bound, Lost}},
      {"offers refused at once until the tries run out",
       {{Offer, {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}}},
       EFI_TIMEOUT,
       {Discover, Offer, Discover, Offer}},
      {"an acknowledgement declined, discovery starts over",
       {{Ack, {EFI_NOT_READY}}},
       EFI_SUCCESS,
       {Discover, Offer, Select, Request, Ack, Decline, Discover, Offer, Select, Request, Ack, Bound, Lost}},
  };
  // Each case gets a new child and script, but all share one server, so its lease state carries
  // over from case to case.
  for (const Case &C : Cases) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    ASSERT_EQ(BS->HandleProtocol(NicHandle(N), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
              EFI_SUCCESS);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Sb->CreateChild(Sb, &Handle), EFI_SUCCESS);
    EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
    ASSERT_EQ(BS->HandleProtocol(Handle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp)), EFI_SUCCESS);
    Dhcp4Script Script;
    Script.Answers = C.Answers;
    // One timeout in seconds per try, so the array must have DiscoverTryCount entries. In the case
    // that refuses each offer, both tries run out and Start returns EFI_TIMEOUT after two Discover
    // and Offer pairs.
    UINT32 Timeouts[2] = {2, 2};
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.DiscoverTryCount = 2;
    Config.DiscoverTimeout = Timeouts;
    Config.Dhcp4Callback = Answer;
    // Script lives for one pass of the loop only; the child is reset and destroyed before the pass
    // ends, so the callback cannot run with a stale context.
    Config.CallbackContext = &Script;
    ASSERT_EQ(Dhcp->Configure(Dhcp, &Config), EFI_SUCCESS) << C.What;
    // With a null completion event Start blocks until the client is bound or has given up, so the
    // mode can be read right after it.
    EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), C.Result) << C.What;
    EFI_DHCP4_MODE_DATA Mode{};
    ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
    EXPECT_EQ(Mode.State, C.Result == EFI_SUCCESS ? Dhcp4Bound : Dhcp4Init) << C.What;
    if (C.Result == EFI_SUCCESS) {
      EXPECT_EQ(Mode.ClientAddress.Addr[2], 0) << C.What;
      EXPECT_GE(Mode.ClientAddress.Addr[3], 50) << C.What;
      EXPECT_EQ(Dhcp->Release(Dhcp), EFI_SUCCESS) << C.What;
    }
    // Compared after Release, since the lists of the successful cases end in the AddressLost event
    // that Release causes.
    EXPECT_EQ(Script.Events, C.Events) << C.What;
    Dhcp->Stop(Dhcp);
    Dhcp->Configure(Dhcp, nullptr);
    ASSERT_EQ(Sb->DestroyChild(Sb, Handle), EFI_SUCCESS);
  }
  Ns->Stop(Server);
  std::string Said = ReadFile(Log);
  // Only the last case refuses an acknowledgement, so this line in the server's log shows that its
  // decline really went out on the wire.
  EXPECT_NE(Said.find("DHCPDECLINE"), std::string::npos) << "the declined address was given back:\n" << Said;
  unlink(Leases.c_str());
}

}  // namespace
}  // namespace host::network
