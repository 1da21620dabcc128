// The Ipv4Stack image on a NIC over a TAP device in a network namespace of its own (real clock), with the
// Linux kernel as the peer: ARP and ping from the kernel (also fragmented), a datagram of ours that the
// kernel receives, media down and up, and malformed frames sent with scapy. These fail, never skip, when
// the namespace, the TAP, ping or scapy are missing. Also: a lease from dnsmasq, and IGMP against a snooping
// bridge that queries, checked with bridge(8) and decoded by tshark.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "network/ipv4/tests/Ip4TestSupport.h"

namespace {

using namespace ip4_test;

// Octets in wire order, ready to be copied into protocol structures. The same addresses appear as
// text in the TAP setup, the ping arguments and the scapy script, so they have to be changed
// together.
const Address kStation = {{10, 9, 0, 2}};
const Address kKernel = {{10, 9, 0, 1}};
const Address kMask = {{255, 255, 255, 0}};

// A file that cannot be opened gives an empty string, which suits its use in failure messages.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Boots the stack inside this process against a TAP in a private namespace. The firmware makes
// progress only while a wait pumps it, so tests must not block in ordinary system calls while they
// expect traffic.
class Ip4TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Ns = host::network::NetNamespace::Create(&Error);
    ASSERT_NE(Ns, nullptr) << Error;
    Tap = Ns->CreateTap("10.9.0.1/24", &Error);
    ASSERT_NE(Tap, nullptr) << Error;
    host::MachineConfig Machine;
    // The peers are real programs and the kernel, whose timeouts run in real time, so the
    // firmware's timers have to keep pace with them.
    Machine.Clock = host::ClockMode::Real;
    // A leak found by the host becomes a failure of the running test instead of just a line of
    // output.
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = Tap;
    // One million nanoseconds: the NIC polls the TAP every millisecond.
    Nic.PollIntervalNs = 1000000;
    Machine.Nics.push_back(Nic);
    Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    // The driver's own record for this NIC. Tests read its counters and state directly, so it is
    // valid only while the driver stays connected.
    Service = ServiceOn(NicHandle);
    ASSERT_NE(Service, nullptr) << "the driver did not start on the NIC";
    ASSERT_EQ(SetManualAddress(NicHandle, kStation, kMask), EFI_SUCCESS);
    // The process id keeps test processes that run at the same time from writing to each other's
    // log.
    Log = "/tmp/ip4tap-peer-" + std::to_string(getpid()) + ".log";
  }
  void TearDown() override {
    // The machine goes down first, while the namespace and the TAP its NIC uses still exist.
    host::Shutdown();
    Ns.reset();
    unlink(Log.c_str());
  }

  // Lets the platform run (timers, background polls) until Done or the time is up.
  bool WaitUntil(const std::function<bool()> &Done, int Milliseconds = 10000) {
    // Returns whether Done became true in time. A predicate that is always false turns the call
    // into a delay during which the firmware still runs.
    return host::network::WaitWhileFirmwareRuns(Done, Milliseconds);
  }

  // Runs a program in the namespace while the platform keeps running; its exit status (-1: timed out).
  int RunPeer(const std::vector<std::string> &Arguments, int Milliseconds = 20000) {
    // A plain blocking wait would starve the stack, and the peer's ping would get no answers.
    // Commands that need nothing from our side go through Ns->Run instead.
    return Ns->RunWhileFirmwareRuns(Arguments, Log, Milliseconds);
  }

  std::unique_ptr<host::network::NetNamespace> Ns;
  std::shared_ptr<host::network::TapWire> Tap;
  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HANDLE NicHandle = nullptr;
  IP4_NIC_SERVICE *Service = nullptr;
  std::string Log;
};

// With the usual 1500-byte MTU, a 3000-byte ping is 3008 bytes of ICMP and travels as fragments of
// 1480, 1480 and 48. Three such requests must add at least three reassemblies, while 56 bytes fit
// in one frame.
TEST_F(Ip4TapTest, TheKernelPingsUs) {
  struct PingCase {
    const char *Size;
    UINT64 ReassembledAtLeast;
  } Cases[] = {{"56", 0}, {"3000", 3}};
  for (const PingCase &Case : Cases) {
    // The counters keep running across both cases, so only the difference belongs to this ping.
    UINT64 Before = Service->Counters.Reassembled;
    int Status = RunPeer({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-s", Case.Size, "10.9.0.2"});
    std::string Output = ReadFile(Log);
    EXPECT_EQ(Status, 0) << "ping -s " << Case.Size << ":\n" << Output;
    // ping already exits with 0 when some of its requests were answered, so the text is checked to
    // make sure that all three were.
    EXPECT_NE(Output.find("3 received"), std::string::npos) << Output;
    EXPECT_GE(Service->Counters.Reassembled - Before, Case.ReassembledAtLeast) << "ping -s " << Case.Size;
  }
  std::string Neighbours;
  Ns->Run("ip neigh show 10.9.0.2", &Neighbours);
  // The kernel can know this MAC only from ARP, so the entry shows that the address resolution
  // worked, not just the echo.
  EXPECT_NE(Neighbours.find("52:54:00:12:34:56"), std::string::npos) << Neighbours;
  // Valid traffic must not be counted as bad. Without this check a stack that drops and recovers
  // through later packets could still look fine.
  EXPECT_EQ(Service->Counters.BadChecksum, 0u);
  EXPECT_EQ(Service->Counters.BadHeader, 0u);
}

TEST_F(Ip4TapTest, TheKernelReceivesOurDatagrams) {
  // Opened through the namespace, since an ordinary socket call would land in the namespace of the
  // test process, where tap0 does not exist.
  int Socket = Ns->Socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_in Bound = {};
  Bound.sin_family = AF_INET;
  Bound.sin_port = htons(9999);
  // The address is already in network byte order and is copied as it is, whereas the port needs
  // htons.
  std::memcpy(&Bound.sin_addr, kKernel.B, 4);
  ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr *>(&Bound), sizeof(Bound)), 0);
  // A blocking recv would halt the firmware that has to send the datagram. Nonblocking, it returns
  // -1 and the wait loop can keep pumping.
  fcntl(Socket, F_SETFL, O_NONBLOCK);

  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = 17;
  // Takes the station address set by the fixture, so the instance needs no address of its own.
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  // 32 bytes go out in one packet. 3000 bytes plus the UDP header have to be fragmented by our
  // stack and put together again by the kernel.
  for (size_t Size : {32u, 3000u}) {
    // A UDP datagram (checksum 0: none) from port 40000 to 9999.
    Bytes Text = Pattern(Size, 3);
    Bytes Udp(8);
    // The header is written by hand in big-endian order: 0x9C40 is 40000 and 0x270F is 9999. The
    // length includes the 8 header bytes, so 3000 bytes of text give 3008, or 0x0BC0.
    Udp[0] = 0x9C;
    Udp[1] = 0x40;
    Udp[2] = 0x27;
    Udp[3] = 0x0F;
    Udp[4] = (UINT8)((8 + Size) >> 8);
    Udp[5] = (UINT8)(8 + Size);
    Udp.insert(Udp.end(), Text.begin(), Text.end());
    EFI_IP4_TRANSMIT_DATA Tx = {};
    std::memcpy(Tx.DestinationAddress.Addr, kKernel.B, 4);
    Tx.TotalDataLength = (UINT32)Udp.size();
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {(UINT32)Udp.size(), Udp.data()};
    EFI_IP4_COMPLETION_TOKEN Token = {};
    ASSERT_EQ(BS->CreateEvent(0, 0, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
    Token.Packet.TxData = &Tx;
    ASSERT_EQ(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
    // Tx, Udp and Token are locals the stack may use until the token completes, so the loop must
    // not move on before then.
    ASSERT_TRUE(WaitUntil([&] { return Token.Status != EFI_NOT_READY; }));
    EXPECT_EQ(Token.Status, EFI_SUCCESS);
    BS->CloseEvent(Token.Event);
    // Larger than any UDP payload, so a datagram of the wrong length shows its real size instead
    // of being cut to fit.
    Bytes Got(65536);
    ssize_t Length = -1;
    // The result of the wait is not needed: if nothing arrives, Length is still -1 and the next
    // assertion fails.
    WaitUntil([&] { return (Length = recv(Socket, Got.data(), Got.size(), 0)) >= 0; });
    ASSERT_EQ(Length, (ssize_t)Size) << "the kernel got no datagram of " << Size << " bytes";
    Got.resize(Size);
    EXPECT_EQ(Got, Text);
  }
  close(Socket);
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
}

TEST_F(Ip4TapTest, MediaDownAndUpIsNoticed) {
  // Starts from a link the driver has already seen as up, so that the next change it notices is
  // really the one made here.
  ASSERT_TRUE(WaitUntil([&] { return Service->MediaPresent; }, 2000));
  ASSERT_EQ(Ns->Run("ip link set tap0 down"), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Service->MediaPresent; }, 3000)) << "link down not noticed";
  ASSERT_EQ(Ns->Run("ip link set tap0 up"), 0);
  EXPECT_TRUE(WaitUntil([&] { return Service->MediaPresent; }, 3000)) << "link up not noticed";
  // Under the static policy the address stays and the station answers again.
  EXPECT_EQ(Service->State, (UINTN)Ip4ServiceConfigured);
  EXPECT_EQ(RunPeer({"ping", "-c", "1", "-W", "2", "10.9.0.2"}), 0) << ReadFile(Log);
}

TEST_F(Ip4TapTest, MalformedFramesAreDropped) {
  // Let the kernel learn our MAC first.
  ASSERT_EQ(RunPeer({"ping", "-c", "1", "-W", "2", "10.9.0.2"}), 0) << ReadFile(Log);
  // Read after the warm-up ping, whose reply also counts.
  UINT64 RepliesBefore = Service->Counters.EchoReplies;
  // The script sends 17 frames. raw_ip edits the bytes after scapy has filled in lengths and
  // checksums, so the change stays inconsistent: a packet of 60 bytes may claim 1000. The offset
  // 8190 means byte 65520, and 64 more bytes pass 65535. In the teardrop pair the first part
  // covers bytes 0 to 48 and the second, at 24, lies inside it.
  const char *Script = R"(
import sys
from scapy.all import Ether, IP, ICMP, IPOption, Raw, sendp, conf
conf.verb = 0
mac = '52:54:00:12:34:56'
def ip(**kw):
    return IP(src='10.9.0.1', dst='10.9.0.2', **kw)
def echo(payload=b'x' * 32, **kw):
    return ICMP(type=8, id=7, seq=1, **kw) / Raw(payload)
frames = []
def raw_ip(pkt, mangle):
    b = bytearray(bytes(pkt))
    mangle(b)
    return Ether(dst=mac, type=0x0800) / Raw(bytes(b))
# bad lengths
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(slice(2, 4), (1000).to_bytes(2, 'big'))))
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(slice(2, 4), (10).to_bytes(2, 'big'))))
# bad checksums
frames.append(Ether(dst=mac) / ip(chksum=0x1234) / echo())
frames.append(Ether(dst=mac) / ip() / echo(chksum=0x1234))
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(slice(22, 24), b'\x00\x00')))
# options
frames.append(Ether(dst=mac) / ip(options=[IPOption(b'\x44\x0c\x05\x00')]) / echo())
frames.append(Ether(dst=mac) / ip(options=[IPOption(b'\x83\x07\x04\x00\x00\x00\x00\x00')]) / echo())
# truncated headers
frames.append(Ether(dst=mac, type=0x0800) / Raw(bytes(ip() / echo())[:12]))
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(0, 0x4F)))
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(0, 0x43)))
frames.append(raw_ip(ip() / echo(), lambda b: b.__setitem__(0, 0x65)))
# fragments: don't-fragment with an offset, odd non-last length, beyond 65,535, teardrop pair
frames.append(Ether(dst=mac) / ip(flags='DF', frag=10, proto=1) / Raw(b'y' * 16))
frames.append(Ether(dst=mac) / ip(flags='MF', frag=0, proto=1) / Raw(b'y' * 1001))
frames.append(Ether(dst=mac) / ip(frag=8190, proto=1) / Raw(b'y' * 64))
frames.append(Ether(dst=mac) / ip(id=99, flags='MF', frag=0, proto=1) / Raw(bytes(echo(b'z' * 40))))
frames.append(Ether(dst=mac) / ip(id=99, frag=3, proto=1) / Raw(b'z' * 8))
# ICMP too short
frames.append(Ether(dst=mac) / ip(proto=1) / Raw(b'\x08\x00'))
sendp(frames, iface='tap0')
print('sent', len(frames), flush=True)
)";
  int Status = RunPeer({"/usr/bin/python3", "-c", Script}, 60000);
  ASSERT_EQ(Status, 0) << "scapy could not send (python3-scapy installed?):\n" << ReadFile(Log);
  // Let the last frames through.
  WaitUntil([] { return false; }, 500);
  EXPECT_EQ(Service->Counters.EchoReplies, RepliesBefore) << "a malformed request was answered";
  // A reference to the live counters, not a copy. These are lower bounds, because one frame can
  // break several rules and which counter it lands in depends on the check that meets it first.
  const IP4_DROP_COUNTERS &C = Service->Counters;
  EXPECT_GE(C.BadHeader + C.Short, 5u);
  EXPECT_GE(C.BadChecksum, 1u);
  EXPECT_GE(C.IcmpDropped, 3u);
  EXPECT_GE(C.BadOptions, 2u);
  // Together the drop counters must reach 16: the 17 frames sent, less the first teardrop
  // fragment, which is only held.
  EXPECT_GE(C.BadFragment, 3u);
  // Every malformed frame but the held half of the teardrop pair was counted as a drop.
  EXPECT_GE(C.Short + C.BadHeader + C.BadChecksum + C.IcmpDropped + C.BadOptions + C.BadFragment + C.Duplicate, 16u);
  // No valid fragmented packet is sent in this test, so any reassembly would mean that a bad
  // fragment had been accepted.
  EXPECT_EQ(Service->Counters.Reassembled, 0u);
  // And the station still answers.
  EXPECT_EQ(RunPeer({"ping", "-c", "1", "-W", "2", "10.9.0.2"}), 0) << ReadFile(Log);
}

// ---- DHCP from dnsmasq ------------------------------------------------------------------------------

std::vector<UINT8> GetItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status) {
  // The usual two calls: a size of 0 makes the first one report the space needed, and the second
  // fills a buffer of that size. Any status other than EFI_BUFFER_TOO_SMALL is left in Status with
  // an empty result.
  UINTN Size = 0;
  *Status = Config->GetData(Config, Type, &Size, nullptr);
  if (*Status != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<UINT8> Out(Size);
  *Status = Config->GetData(Config, Type, &Size, Out.data());
  return Out;
}

TEST_F(Ip4TapTest, LeasesFromDnsmasqAndReplaysAtTheNextStart) {
  std::string Leases = "/tmp/ip4tap-leases-" + std::to_string(getpid());
  // Removes a leftover lease file of the same name, so the server starts without remembered
  // leases.
  unlink(Leases.c_str());
  // The empty configuration file keeps the machine's own dnsmasq settings out, and port 0 turns
  // its DNS service off. Without daemon mode it remains the process started here, which can be
  // waited for and stopped. Options 3 and 6 are the router and the DNS servers checked below.
  pid_t Server = Ns->Start(
      {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=tap0", "--bind-interfaces",
       "--dhcp-range=10.9.0.50,10.9.0.60,255.255.255.0,1h", "--dhcp-option=3,10.9.0.1",
       "--dhcp-option=6,10.9.0.53,10.9.0.54", "--dhcp-leasefile=" + Leases, "--pid-file=", "--user=root", "--log-dhcp"},
      Log);
  ASSERT_GT(Server, 0);
  // Give it a moment to bind; a missing dnsmasq ends at once.
  WaitUntil([] { return false; }, 300);
  // A wait of zero milliseconds only asks whether the process has ended; a negative result means
  // it is still running.
  ASSERT_LT(Ns->Wait(Server, 0), 0) << "dnsmasq did not start (dnsmasq-base installed?):\n" << ReadFile(Log);

  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  // The fixture has set a static address. The range check below, 50 to 60 in the last octet,
  // distinguishes a lease from that 10.9.0.2.
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return Service->State == Ip4ServiceConfigured; }, 15000)) << "no lease; dnsmasq said:\n"
                                                                                        << ReadFile(Log);

  // Captures Config by reference, so the second call reads through the protocol fetched after the
  // restart. A failed ASSERT leaves only the lambda, and Leased then keeps its zeros.
  auto CheckLease = [&](UINT8 *Leased) {
    EFI_STATUS Status;
    std::vector<UINT8> Info = GetItem(Config, Ip4Config2DataTypeInterfaceInfo, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    // A view into Info, which therefore has to stay alive while the address and the route table
    // are read.
    auto *I = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data());
    EXPECT_EQ(I->StationAddress.Addr[0], 10);
    EXPECT_EQ(I->StationAddress.Addr[1], 9);
    EXPECT_EQ(I->StationAddress.Addr[2], 0);
    EXPECT_GE(I->StationAddress.Addr[3], 50);
    EXPECT_LE(I->StationAddress.Addr[3], 60);
    EXPECT_EQ(std::vector<UINT8>(I->SubnetMask.Addr, I->SubnetMask.Addr + 4), (std::vector<UINT8>{255, 255, 255, 0}));
    bool Router = false;
    for (UINT32 K = 0; K < I->RouteTableSize; ++K) {
      const EFI_IP4_ROUTE_TABLE &R = I->RouteTable[K];
      // The first octet is enough for the mask: a prefix mask that starts with 0 is 0 as a whole,
      // which makes this the default route.
      if (R.SubnetMask.Addr[0] == 0 && R.SubnetAddress.Addr[0] == 0 &&
          std::vector<UINT8>(R.GatewayAddress.Addr, R.GatewayAddress.Addr + 4) == std::vector<UINT8>{10, 9, 0, 1}) {
        Router = true;
      }
    }
    EXPECT_TRUE(Router) << "no default route via the lease's router";
    std::vector<UINT8> Dns = GetItem(Config, Ip4Config2DataTypeDnsServer, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Dns, (std::vector<UINT8>{10, 9, 0, 53, 10, 9, 0, 54}));
    std::memcpy(Leased, I->StationAddress.Addr, 4);
  };
  UINT8 Leased[4] = {};
  CheckLease(Leased);
  // Sixteen bytes hold the longest dotted address, 15 characters, and the terminator.
  char Text[16];
  snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Leased[0], Leased[1], Leased[2], Leased[3]);
  EXPECT_EQ(RunPeer({"ping", "-c", "2", "-i", "0.2", "-W", "2", Text}), 0) << "the kernel cannot reach the lease";
  EXPECT_EQ(host::network::Dhcp4ChildCount(host::network::Nics()[0]), 0u) << "the client stays after the lease";

  // The stored record holds the policy alone (what DHCP learned is not stored); at the next start it is
  // replayed and a lease is taken again.
  ASSERT_EQ(BS->DisconnectController(Service->MnpChild, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  Service = ServiceOn(NicHandle);
  ASSERT_NE(Service, nullptr);
  Config = ConfigOn(NicHandle);
  // Preset to the other policy, so a call that succeeds without writing anything fails the
  // comparison.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Policy);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy), EFI_SUCCESS);
  EXPECT_EQ(Policy, Ip4Config2PolicyDhcp);
  ASSERT_TRUE(WaitUntil([&] { return Service->State == Ip4ServiceConfigured; }, 15000))
      << "no lease after the restart; dnsmasq said:\n"
      << ReadFile(Log);
  UINT8 Again[4] = {};
  CheckLease(Again);
  EXPECT_EQ(std::memcmp(Again, Leased, 4), 0) << "dnsmasq gives the same client the same address";
  Ns->Stop(Server);
  unlink(Leases.c_str());
}

// ---- IGMP against the kernel's bridge as querier ------------------------------------------------------

TEST_F(Ip4TapTest, TheBridgeQuerierSeesOurGroupsComeAndGo) {
  // tap0 becomes a port of a snooping bridge that queries (IGMP version 2) every two seconds.
  std::string Out;
  // The bridge takes these intervals in hundredths of a second: 200 is two seconds and 100 is one.
  // The address moves from tap0 to br0 because the kernel talks IP through the bridge once tap0 is
  // a port of it.
  ASSERT_EQ(Ns->Run("ip link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 2 "
                    "mcast_startup_query_interval 100 mcast_query_interval 200 mcast_query_response_interval 100 "
                    "&& ip addr flush dev tap0 && ip link set tap0 master br0 && ip addr add 10.9.0.1/24 dev br0 "
                    "&& ip link set br0 up",
                    &Out),
            0)
      << Out;
  std::string Capture = "/tmp/ip4tap-igmp-" + std::to_string(getpid()) + ".pcap";
  // The appearance of this file is the sign that tshark has started, so an old one must not be
  // there.
  unlink(Capture.c_str());
  // Started before the groups are joined, so the unsolicited reports are captured as well. Its
  // messages go to a log of their own.
  pid_t Shark = Ns->Start({"tshark", "-q", "-i", "tap0", "-f", "igmp", "-w", Capture}, Log + ".tshark");
  ASSERT_GT(Shark, 0);
  ASSERT_TRUE(WaitUntil([&] { return access(Capture.c_str(), F_OK) == 0; }, 10000)) << "tshark did not start:\n"
                                                                                    << ReadFile(Log + ".tshark");
  WaitUntil([] { return false; }, 500);

  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS First = {{239, 1, 2, 3}}, Second = {{239, 4, 5, 6}};
  // TRUE joins the group and FALSE, further down, leaves it. The instance must be configured
  // before either.
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &First), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &Second), EFI_SUCCESS);

  auto Mdb = [&] {
    std::string Text;
    Ns->Run("bridge mdb show dev br0", &Text);
    return Text;
  };
  // The unsolicited reports put both groups in the table; they stay there only while queries are
  // answered, so look again after several query rounds past the membership interval's start.
  ASSERT_TRUE(WaitUntil([&] { return Mdb().find("239.4.5.6") != std::string::npos; }, 5000)) << Mdb();
  // Twelve seconds cover about six query rounds, which also supplies the answers counted later in
  // the capture.
  WaitUntil([] { return false; }, 12000);
  // One snapshot for both checks, so they describe the same moment.
  std::string Table = Mdb();
  EXPECT_NE(Table.find("port tap0 grp 239.1.2.3"), std::string::npos) << Table;
  EXPECT_NE(Table.find("port tap0 grp 239.4.5.6"), std::string::npos) << Table;

  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, &First), EFI_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return Mdb().find("239.1.2.3") == std::string::npos; }, 8000))
      << "still listed after the leave:\n"
      << Mdb();
  // Leaving one group must not take the other with it.
  EXPECT_NE(Mdb().find("239.4.5.6"), std::string::npos) << Mdb();
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  // Gives the leave sent by the destroyed instance time to reach the wire and the capture before
  // tshark is stopped.
  WaitUntil([] { return false; }, 1000);
  Ns->Stop(Shark);

  // tshark decodes what went over the wire: every IGMP message of ours.
  std::string Decoded;
  // Prints one line per packet with six fields separated by bars. Warnings are discarded so that
  // they do not mix with the fields.
  ASSERT_EQ(Ns->Run("tshark -r " + Capture +
                        " -T fields -E 'separator=|' -e frame.time_relative -e ip.src -e ip.ttl -e ip.opt.type "
                        "-e igmp.type -e igmp.maddr 2>/dev/null",
                    &Decoded),
            0)
      << Decoded;
  std::istringstream Lines(Decoded);
  std::string Line;
  int OurReports = 0, OurLeaves = 0, Queries = 0, ReportsAfterAQuery = 0;
  // Negative means that no query has been seen yet. Zero would not do, since it is the relative
  // time of the first frame.
  double FirstQuery = -1;
  while (std::getline(Lines, Line)) {
    std::vector<std::string> F;
    std::stringstream Fields(Line);
    // An empty field between two bars is kept as an empty string, so the later fields hold their
    // positions.
    for (std::string Item; std::getline(Fields, Item, '|');) F.push_back(Item);
    if (F.size() < 6) continue;
    double Time = std::atof(F[0].c_str());
    // Only packets from our station are held to the rules for reports and leaves; the bridge's
    // queries are merely counted.
    if (F[1] == "10.9.0.2") {
      EXPECT_EQ(F[2], "1") << Line;
      EXPECT_NE(F[3].find("148"), std::string::npos) << "no router alert: " << Line;
      // The type is accepted in hex or in decimal: 0x16 is 22, 0x17 is 23 and 0x11 is 17.
      if (F[4] == "0x16" || F[4] == "22") {
        ++OurReports;
        // Reports sent on joining come without a query, so only those later than the first query
        // can count as answers.
        if (FirstQuery >= 0 && Time > FirstQuery) ++ReportsAfterAQuery;
      } else if (F[4] == "0x17" || F[4] == "23") {
        // First the group left by hand, then the other as the instance goes.
        EXPECT_EQ(F[5], OurLeaves == 0 ? "239.1.2.3" : "239.4.5.6") << Line;
        ++OurLeaves;
      } else {
        ADD_FAILURE() << "unexpected IGMP of ours: " << Line;
      }
      EXPECT_NE(F[5], "224.0.0.1") << "the all-systems group was reported: " << Line;
    } else if (F[4] == "0x11" || F[4] == "17") {
      ++Queries;
      if (FirstQuery < 0) FirstQuery = Time;
    }
  }
  EXPECT_GE(Queries, 2) << Decoded;
  // Two groups, each reported at least twice.
  EXPECT_GE(OurReports, 4) << Decoded;
  EXPECT_GE(ReportsAfterAQuery, 2) << "general queries were not answered:\n" << Decoded;
  // One leave comes from the explicit call and one from destroying the child that was still in the
  // second group.
  EXPECT_EQ(OurLeaves, 2) << Decoded;
  unlink(Capture.c_str());
  unlink((Log + ".tshark").c_str());
}

// ---- The firmware program with --tap, as a person runs it ---------------------------------------------

TEST(FirmwareProgramTap, AttachesANicToATapAndTheShellPingsOverIt) {
  // The firmware runs as a separate program here, so this test boots no machine and does without
  // the fixture.
  std::string Error;
  auto Ns = host::network::NetNamespace::Create(&Error);
  ASSERT_NE(Ns, nullptr) << Error;
  std::string Out;
  // The TAP is created and brought up beforehand, and the program attaches to it by name.
  ASSERT_EQ(Ns->Run("ip tuntap add dev fwtap0 mode tap && ip addr add 10.77.0.1/24 dev fwtap0 && "
                    "ip link set fwtap0 up",
                    &Out),
            0)
      << Out;
  // A writable array, because mkdtemp replaces the X characters in place.
  char Template[] = "/tmp/fwtap-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  std::string Dir = Template;
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the firmware reads it. The final reset ends the program; without it the wait below
  // would run out.
  std::ofstream(Dir + "/startup.nsh") << "ifconfig -s eth0 static 10.77.0.2 255.255.255.0 10.77.0.1\r\n"
                                         "ping -n 2 10.77.0.1\r\nreset\r\n";
  std::string Log = Dir + "/firmware.log";
  std::string Program = std::string(EFI_BUILD_DIR) + "/host/firmware/firmware";
  // The image directory is passed through the environment, and the temporary directory becomes the
  // volume on which the Shell finds startup.nsh. A delay of 0 skips the countdown before that
  // script.
  pid_t Pid = Ns->Start({"env", "EFI_IMAGE_DIR=" + std::string(EFI_BUILD_DIR) + "/images", Program, "--volume", Dir,
                         "--tap", "fwtap0", "Shell", "-delay", "0"},
                        Log);
  ASSERT_GT(Pid, 0);
  // Nothing in this process has to be pumped, so an ordinary wait is enough.
  int Status = Ns->Wait(Pid, 30000);
  // A negative status means the time ran out. The program is stopped before its log is read and
  // the directory removed.
  if (Status < 0) Ns->Stop(Pid);
  std::string Text = ReadFile(Log);
  EXPECT_EQ(Status, 0) << Text;
  // The exit status alone does not tell whether the ping worked, so the Shell's own summary is
  // checked too.
  EXPECT_NE(Text.find("2 packets transmitted, 2 received, 0% packet loss"), std::string::npos) << Text;
  std::filesystem::remove_all(Dir);
}

}  // namespace
