// ping and ifconfig end to end: the shell engine inside the test program, the Ipv4Stack image on a NIC over
// the in-memory wire (virtual clock) and a scripted peer at 10.0.0.1 that answers ARP and, as each case
// says, echo requests: at once, late, with the wrong size, or never.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/network/Network.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"
#include "uefi/Protocol/Ip4Config2.h"

// Commands run in this process, and frames that the stack sends reach the wire's Peer, where
// ArpResponder deals with ARP and Echo with echo requests. Echo answers as Mode says and calls
// OnRequest first, which lets a test act in the middle of a command although Run returns only at
// its end. Mode and OnRequest must therefore be set before Run. Results are judged by output and
// LastError, by the count of requests, or by reading the protocol that ConfigOf finds. Lines
// within one test share one engine, so later ones build on the configuration that earlier ones
// left.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using host::network::Frame;
using in_process_shell::Narrow;
using in_process_shell::Widen;

// The listing in IfconfigLines spells this address out as text, so the two must change together.
const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const UINT8 kPeerIp[4] = {10, 0, 0, 1};

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. For 45
// 00 FF FF the sum is 0x144FF, folded 0x4500, and the result 0xBAFF. An odd last byte counts as
// the high half of a word, so 01 adds 0x0100. The checksum field itself must be zero before the
// call.
UINT16 Checksum(const UINT8 *Data, size_t Length) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Data[I] << 8 | Data[I + 1];
  if (Length & 1) Sum += (UINT32)Data[Length - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)~Sum;
}

// Late builds a full reply but parks it in Held, where it stays until a test injects it.
enum class Answer { AtOnce, Late, WrongSize, Never };

using Outcome = in_process_shell::LineOutcome;

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }
// Matches may overlap, because the search resumes one character on: a run of dashes one longer
// than Part counts twice.
size_t CountOf(const std::string &Text, const std::string &Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Count;
  return Count;
}

class Network1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire = std::make_shared<host::network::MemoryWire>();
    host::network::NicConfig Nic;
    Nic.Link = Wire;
    // Echo addresses its replies to kNicMac, so the NIC has to carry exactly that address.
    std::memcpy(Nic.Mac, kNicMac, 6);
    Config.Nics.push_back(Nic);
    // Further NICs must be in Config before Start reads it. They come after the first one, which
    // therefore stays eth0.
    AddNics();
    Config.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    // Attached once the engine runs, so frames sent during the start do not reach Echo. The lambda
    // goes through the fixture, so a change of Mode or OnRequest takes effect with the next frame.
    Wire->Peer = host::network::ArpResponder(*Wire, kPeerIp, kPeerMac, [this](const Frame &F) { Echo(F); });
  }
  void TearDown() override {
    // The handle index is released while the engine it belongs to is still up.
    FreeHandleIndex();
    in_process_shell::Stop();
  }
  // Hook for fixtures that need more than one NIC.
  virtual void AddNics() {}

  // The peer's answer to an echo request for it.
  void Echo(const Frame &F) {
    // 14 bytes of Ethernet header, 20 of IPv4 and 8 of ICMP are the least that an echo request
    // takes; shorter frames lack the fields read below.
    if (host::network::EtherTypeOf(F) != host::network::kEtherTypeIpv4 || F.size() < 14 + 28) return;
    const UINT8 *Ip = F.data() + 14;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Total comes from the
    // packet and not from the frame's size, since a short Ethernet frame may end in padding.
    size_t HeadLength = (Ip[0] & 0xF) * 4, Total = (size_t)Ip[2] << 8 | Ip[3];
    // Protocol 1 is ICMP, offset 16 holds the destination address, and ICMP type 8 is an echo
    // request.
    if (Ip[9] != 1 || std::memcmp(Ip + 16, kPeerIp, 4) != 0 || Ip[HeadLength] != 8) return;
    // Counted before Mode is looked at, so unanswered requests count too. OnRequest gets numbers
    // from 1 and runs before the reply exists, which means that a break raised there comes ahead
    // of the reply.
    ++Requests;
    if (OnRequest) OnRequest(Requests);
    if (Mode == Answer::Never) return;
    // Starting from a copy sends identifier, sequence number and data back unchanged, which ping
    // needs to match the reply to its request.
    std::vector<UINT8> Reply(Ip, Ip + Total);
    // Both addresses are read from the request, so they can be swapped without a temporary.
    std::memcpy(&Reply[12], Ip + 16, 4);
    std::memcpy(&Reply[16], Ip + 12, 4);
    // Only data is cut. Length and checksums are worked out afterwards from the new size, so the
    // packet stays valid and it is its size alone that ping can object to.
    if (Mode == Answer::WrongSize) Reply.resize(Reply.size() - 4);
    Reply[2] = (UINT8)(Reply.size() >> 8);
    Reply[3] = (UINT8)Reply.size();
    // The old checksum would spoil the new sum. This one covers the IP header only.
    Reply[10] = Reply[11] = 0;
    UINT16 Sum = Checksum(Reply.data(), HeadLength);
    Reply[10] = (UINT8)(Sum >> 8);
    Reply[11] = (UINT8)Sum;
    UINT8 *Icmp = &Reply[HeadLength];
    // Type 0 is an echo reply. The ICMP checksum covers header and data, so it comes after the
    // type change and the cut.
    Icmp[0] = 0;
    Icmp[2] = Icmp[3] = 0;
    Sum = Checksum(Icmp, Reply.size() - HeadLength);
    Icmp[2] = (UINT8)(Sum >> 8);
    Icmp[3] = (UINT8)Sum;
    Frame Out = host::network::EthernetFrame(kNicMac, kPeerMac, host::network::kEtherTypeIpv4, Reply);
    if (Mode == Answer::Late) {
      // Kept in the order of the requests: Held[0] answers request 1.
      Held.push_back(Out);
    } else {
      Wire->Inject(Out);
    }
  }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  // Index follows the order in Config.Nics, so 0 is eth0. The result is null when the handle does
  // not carry the protocol.
  EFI_IP4_CONFIG2_PROTOCOL *ConfigOf(size_t Index = 0) {
    EFI_HANDLE Nic = host::network::NicHandle(host::network::Nics()[Index]);
    VOID *Config = nullptr;
    gBS->HandleProtocol(Nic, const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), &Config);
    return static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config);
  }

  host::MachineConfig Config;
  std::shared_ptr<host::network::MemoryWire> Wire;
  Answer Mode = Answer::AtOnce;
  int Requests = 0;
  // Empty unless a test sets it, which is why Echo tests it before the call.
  std::function<void(int)> OnRequest;
  std::vector<Frame> Held;
};

// One command line with its expected LastError. All of Shown must occur in the output, in any
// order, and none of NotShown; with both empty only LastError is checked.
struct LineCase {
  const char *Line;
  const char *LastError;
  std::vector<const char *> Shown;
  std::vector<const char *> NotShown;
};

// Uses EXPECT and not ASSERT, so one failing line does not hide the results of those after it.
void Check(const LineCase &Case, const Outcome &Out) {
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  for (const char *Part : Case.Shown)
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
  for (const char *Part : Case.NotShown) {
    EXPECT_FALSE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
  }
}

// ---- ifconfig -------------------------------------------------------------------------------------------

TEST_F(Network1Test, IfconfigLines) {
  const LineCase Cases[] = {
      {"ifconfig", "0x2", {"Flags lack. Please type 'ifConfig -?' for help info."}, {}},
      {"ifconfig -l -r", "0x2", {"ifconfig: Parameters conflict."}, {}},
      {"ifconfig -x", "0x2", {"ifconfig: Invalid argument - '-x'"}, {}},
      {"ifconfig -c eth0", "0x2", {"The option '-c' is unsupported now."}, {}},
      {"ifconfig -s", "0x2", {"Lack interface name."}, {}},
      {"ifconfig -s eth0", "0x2", {"Lack interface config option."}, {}},
      {"ifconfig -l eth9", "0x2", {"Invalid interface name."}, {"name         :"}},
      {"ifconfig -r eth9", "0x2", {"Invalid interface name."}, {}},
      {"ifconfig -s eth9 dhcp", "0x2", {"Invalid interface name."}, {}},
      {"ifconfig -s eth0 static 192.0.2.5 255.255.255.0 192.0.2.0",
       "0x2",
       {"Invalid gateway address: '192.0.2.0'"},
       {}},
      {"ifconfig -s eth0 static 192.0.2.5 255.255.255.0 192.0.2.255",
       "0x2",
       {"Invalid gateway address: '192.0.2.255'"},
       {}},
      {"ifconfig -s eth0 static 192.0.2.5 255.255.255.0", "0x2", {"Lack interface config option."}, {}},
      {"ifconfig -s eth0 static 192.0.2.300 255.255.255.0 192.0.2.1",
       "0x2",
       {"Invalid ipv4 address: '192.0.2.300'"},
       {}},
      {"ifconfig -s eth0 static 192.0.2.5 255.255.255.0 192.0.2.1", "0x0", {}, {"Failed"}},
      // Runs of blanks separate like one.
      {"ifconfig -s eth0  static   192.0.2.6  255.255.255.0   192.0.2.1", "0x0", {}, {"Unknown", "Lack"}},
      {"ifconfig -s eth0 dns 192.0.2.8 192.0.2.9", "0x0", {}, {}},
      {"ifconfig -s eth0 dns 192.0.2.8 192.0.2", "0x2", {"Invalid ipv4 address: '192.0.2'"}, {}},
      {"ifconfig -s eth0 bogus dns 192.0.2.8", "0x0", {"Unknown commands. Bad command bogus is skipped."}, {}},
      {"ifconfig -s eth0 permanent", "0x0", {"The option 'PERMANENT' is unsupported now."}, {}},
      {"ifconfig -l eth0",
       "0x0",
       {"name         : eth0", "Media State  : Media present", "policy       : static",
        "mac addr     : 52:54:00:12:34:56", "ipv4 address : 192.0.2.6", "subnet mask  : 255.255.255.0",
        "default gateway: 192.0.2.1", "Routes (2 entries):", "Entry[0]", "Subnet : 192.0.2.0", "Netmask: 255.255.255.0",
        "Gateway: 0.0.0.0", "Entry[1]", "Gateway: 192.0.2.1", "DNS server   : ", "     192.0.2.8"},
       {"192.0.2.9"}},
      {"ifconfig -s eth0 dhcp static 192.0.2.5 255.255.255.0 192.0.2.1",
       "0x0",
       {"Conflict commands. Bad command static is skipped.", "Unknown commands. Bad command 192.0.2.5 is skipped.",
        "Unknown commands. Bad command 255.255.255.0 is skipped.",
        "Unknown commands. Bad command 192.0.2.1 is skipped."},
       {}},
      {"ifconfig -l", "0x0", {"policy       : dhcp", "ipv4 address : 0.0.0.0"}, {}},
      {"ifconfig -s eth0 dns 192.0.2.8 192.0.2.9", "0xF", {"ifconfig: Access denied."}, {}},
      {"ifconfig -s eth0 dhcp dhcp", "0x0", {"Duplicate commands. Bad command dhcp is skipped."}, {}},
  };
  for (const LineCase &Case : Cases) Check(Case, Run(Case.Line));
}

// Reads the settings back through the protocol, so that a mistake shared by ifconfig's setting and
// listing could not go unseen.
TEST_F(Network1Test, IfconfigStaticReachesTheConfigurationProtocol) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOf();
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
  UINTN Size = sizeof(Manual);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, &Manual), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Manual.Address.Addr, Manual.Address.Addr + 4), (std::vector<UINT8>{10, 0, 0, 2}));
  EFI_IPv4_ADDRESS Gateway = {};
  // GetData takes the buffer's capacity in Size and may change it, so it is set anew before a
  // read.
  Size = sizeof(Gateway);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, &Gateway), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(Gateway.Addr, Gateway.Addr + 4), (std::vector<UINT8>{10, 0, 0, 1}));
  // A gateway the protocol refuses (off the subnet) fails the command and keeps the old one.
  Outcome Out = Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.1.0.1");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Failed to set address.")) << Out.Output;
  Size = sizeof(Gateway);
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, &Gateway), EFI_SUCCESS);
  EXPECT_EQ(Gateway.Addr[1], 0);
}

class Network1TwoNicsTest : public Network1Test {
 protected:
  void AddNics() override {
    host::network::NicConfig Second;
    // The last byte, 0x60 against 0x56 in kNicMac, keeps the two NICs' addresses apart.
    Second.Mac[5] = 0x60;
    auto Down = std::make_shared<host::network::MemoryWire>();
    // Set before the engine starts, so this NIC has no media from the beginning.
    Down->Up = false;
    Second.Link = Down;
    Config.Nics.push_back(Second);
  }
};

TEST_F(Network1TwoNicsTest, IfconfigListsEveryNicBetweenSeparators) {
  Outcome Out = Run("ifconfig -l");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "name         : eth0")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "name         : eth1")) << Out.Output;
  // Two NICs give three separators: one before, one between and one after.
  EXPECT_EQ(CountOf(Out.Output, "-----------------------------------------------------------------"), 3u);
  // The second NIC's wire is down.
  EXPECT_TRUE(Has(Out.Output, "Media disconnected")) << Out.Output;
  Out = Run("ifconfig -l eth1");
  // Naming an interface limits the listing to it, so eth0 must not appear.
  EXPECT_EQ(CountOf(Out.Output, "name         :"), 1u) << Out.Output;
}

// ---- ping -----------------------------------------------------------------------------------------------

TEST_F(Network1Test, PingArgumentsAndInterfaces) {
  const LineCase Before[] = {
      {"ping", "0x2", {"ping: Too few arguments."}, {}},
      {"ping 10.0.0.1 10.0.0.3", "0x2", {"ping: Too many arguments."}, {}},
      {"ping -n 0 192.0.2.1", "0x2", {"ping: Invalid argument - '0'"}, {}},
      {"ping -n 10001 192.0.2.1", "0x2", {"ping: Invalid argument - '10001'"}, {}},
      {"ping -l 15 192.0.2.1", "0x2", {"ping: Invalid argument - '15'"}, {}},
      {"ping -l 32769 192.0.2.1", "0x2", {"ping: Invalid argument - '32769'"}, {}},
      {"ping 192.0.2", "0x2", {"ping: Invalid argument - '192.0.2'"}, {}},
      {"ping -s 10.0.0 10.0.0.1", "0x2", {"ping: Invalid argument - '10.0.0'"}, {}},
      {"ping -x 10.0.0.1", "0x2", {"ping: Invalid argument - '-x'"}, {}},
      {"ping 169.254.7.7", "0xF", {"Ping: Require source interface option"}, {}},
      // Nothing is configured yet.
      {"ping 10.0.0.1", "0xF", {"ping: No configured interfaces were found."}, {"Ping 10.0.0.1"}},
      {"ping -_ip6 fe80::1", "0xF", {"ping: No configured interfaces were found."}, {}},
  };
  // Has to run before the ifconfig line below, because the last rows expect that no interface is
  // configured.
  for (const LineCase &Case : Before) Check(Case, Run(Case.Line));
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  const LineCase After[] = {
      {"ping -s 10.0.0.9 10.0.0.1", "0xF", {"ping: No configured interfaces were found."}, {}},
      {"ping -n 2 -s 10.0.0.2 10.0.0.1",
       "0x0",
       {"Ping 10.0.0.1 16 data bytes.", "16 bytes from 10.0.0.1 : icmp_seq=1 ttl=0 time", "icmp_seq=2",
        "2 packets transmitted, 2 received, 0% packet loss", "Rtt(round trip time) min="},
       {"timeout"}},
  };
  for (const LineCase &Case : After) Check(Case, Run(Case.Line));
}

TEST_F(Network1Test, PingAgainstTheScriptedPeer) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  // Lost replies are a result and not an error: all three cases end with LastError 0x0. A reply of
  // the wrong size is reported just like none at all.
  struct Case {
    const char *Name;
    Answer Mode;
    const char *Line;
    std::vector<const char *> Shown;
    std::vector<const char *> NotShown;
  } Cases[] = {
      {"at once",
       Answer::AtOnce,
       "ping -n 4 -l 100 10.0.0.1",
       {"Ping 10.0.0.1 100 data bytes.", "100 bytes from 10.0.0.1 : icmp_seq=4 ttl=0 time",
        "4 packets transmitted, 4 received, 0% packet loss", "Rtt(round trip time)"},
       {"timeout"}},
      {"never",
       Answer::Never,
       "ping -n 2 10.0.0.1",
       {"Echo request sequence 1 timeout.", "Echo request sequence 2 timeout.",
        "2 packets transmitted, 0 received, 100% packet loss"},
       {"Rtt(", "bytes from"}},
      {"of the wrong size",
       Answer::WrongSize,
       "ping -n 2 10.0.0.1",
       {"Echo request sequence 1 timeout.", "2 packets transmitted, 0 received, 100% packet loss"},
       {"bytes from"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Mode = C.Mode;
    // The fixture's counter runs on across commands, so it starts afresh for each case.
    Requests = 0;
    Outcome Out = Run(C.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
    for (const char *Part : C.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
    for (const char *Part : C.NotShown) EXPECT_FALSE(Has(Out.Output, Part)) << Part << "\n" << Out.Output;
  }
}

TEST_F(Network1Test, PingRepliesAfterTheTimeOutDoNotCount) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  Mode = Answer::Late;
  // The replies to the first two requests go out with the seventh and eighth, six seconds after their
  // requests, when those have timed out.
  OnRequest = [this](int Count) {
    // Request 7 releases Held[0] and request 8 Held[1]. The test for 7 comes first because a
    // smaller Count would make the index negative. The current reply is not in Held yet, so at
    // request 7 it has six entries.
    if (Count >= 7 && Held.size() > (size_t)(Count - 7)) Wire->Inject(Held[Count - 7]);
  };
  // Eight requests keep ping running while the late replies arrive; with fewer than seven none
  // would be injected.
  Outcome Out = Run("ping -n 8 10.0.0.1");
  EXPECT_TRUE(Has(Out.Output, "Echo request sequence 1 timeout.")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "8 packets transmitted, 0 received, 100% packet loss")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "bytes from")) << Out.Output;
}

TEST_F(Network1Test, BreakEndsThePingWithWhatWasSent) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  // The break is tied to the third request and not to a time, so the number sent is exact and
  // needs no tolerance.
  OnRequest = [](int Count) {
    if (Count == 3) gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak);
  };
  Outcome Out = Run("ping -n 100 10.0.0.1");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "3 packets transmitted")) << Out.Output;
  // Counted at the peer: no further request left after the break, whatever the summary says.
  EXPECT_EQ(Requests, 3);
}

TEST_F(Network1Test, HelpPages) {
  // Both ways to the help text are tried, the help command and the -? flag.
  const LineCase Cases[] = {
      {"help ping",
       "0x0",
       {"Ping the target host with an IPv4 stack.", "PING [-n count] [-l size] [-s SourceIp] TargetIp"},
       {}},
      {"ping -?", "0x0", {"-n       - Number of echo requests"}, {}},
      {"help ifconfig", "0x0", {"IFCONFIG [-r [Name]] [-l [Name]]", "ifconfig -s eth0 dhcp"}, {}},
      {"ifconfig -?", "0x0", {"-s          - Sets the configuration of the named interface."}, {}},
  };
  for (const LineCase &Case : Cases) Check(Case, Run(Case.Line));
}

TEST_F(Network1Test, PingWithoutARouteSaysSo) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.0.0.2 255.255.255.0 10.0.0.1").LastError, "0x0");
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOf();
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, 0, nullptr), EFI_SUCCESS);
  Outcome Out = Run("ping -n 2 192.0.2.1");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "There are no sources in 192.0.2.1's multicast domain.")) << Out.Output;
  // Ping gives up before it sends anything, so there is no summary.
  EXPECT_FALSE(Has(Out.Output, "packets transmitted")) << Out.Output;
}

}  // namespace
