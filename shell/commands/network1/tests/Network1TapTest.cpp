// ping and ifconfig in the shell engine of the test program against the Linux kernel over a TAP in a
// network namespace of the test's own (real clock): pings of every kind to the kernel, a break that ends
// one, and ifconfig taking and renewing a lease from dnsmasq. These fail, never skip, when the namespace,
// the TAP or dnsmasq are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "host/console/Console.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"
#include "uefi/Protocol/Ip4Config2.h"

// Shell lines run inside the test process against a real peer. SetUp builds the namespace, then
// the TAP in it, then starts the engine with that TAP behind a NIC. Run returns a line's output
// and LastError, while Station reads the address straight from the configuration protocol, so that
// ifconfig's effect is checked apart from what it prints. The stack starts without an address, so
// the tests configure eth0 first. Helper programs share one log, which the lease test reads to
// learn what the server did.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using in_process_shell::Narrow;
using in_process_shell::Widen;

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

// A file that cannot be opened gives an empty string, so a log that does not exist yet simply
// holds no matches.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

using Outcome = in_process_shell::LineOutcome;

// Timer notification that raises the engine's break event while a command is still running.
VOID SignalBreak(EFI_EVENT, VOID *) { gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak); }

class Network1TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Ns = host::network::NetNamespace::Create(&Error);
    ASSERT_NE(Ns, nullptr) << Error;
    Tap = Ns->CreateTap("10.9.0.1/24", &Error);
    ASSERT_NE(Tap, nullptr) << Error;
    host::MachineConfig Config;
    // The kernel and dnsmasq live in real time, so a virtual clock could run through time-outs
    // before they had answered.
    Config.Clock = host::ClockMode::Real;
    host::network::NicConfig Nic;
    Nic.Link = Tap;
    // One millisecond between polls, small against the limit of 500 that PingsTheKernel sets for a
    // round trip.
    Nic.PollIntervalNs = 1000000;
    Config.Nics.push_back(Nic);
    Config.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    Log = "/tmp/network1-tap-" + std::to_string(getpid()) + ".log";
  }
  // gtest comes here even when an ASSERT in SetUp failed. The namespace goes after the engine,
  // whose NIC is linked to a TAP in it.
  void TearDown() override {
    FreeHandleIndex();
    in_process_shell::Stop();
    Ns.reset();
    unlink(Log.c_str());
  }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  // A plain sleep would stall the stack, which runs in this same process and needs its polls and
  // timers to make progress.
  bool WaitUntil(const std::function<bool()> &Done, int Milliseconds) {
    return host::network::WaitWhileFirmwareRuns(Done, Milliseconds);
  }

  // The station address of eth0, as text ("0.0.0.0" when none).
  std::string Station() {
    VOID *Found = nullptr;
    // The status is not read: Found starts as null, so a handle without the protocol ends in the
    // null check below.
    gBS->HandleProtocol(host::network::NicHandle(host::network::Nics()[0]),
                        const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), &Found);
    auto *Config = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Found);
    // Size 0 with no buffer makes GetData report the length it needs. Interface info carries a
    // route table, so its length varies and sizeof would not do.
    UINTN Size = 0;
    if (Config == nullptr ||
        Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return "0.0.0.0";
    }
    std::vector<UINT8> Buffer(Size);
    Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data());
    const UINT8 *A = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data())->StationAddress.Addr;
    return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." + std::to_string(A[3]);
  }

  // Runs a program in the namespace while the platform keeps running; its exit status (-1: timed out).
  int RunPeer(const std::vector<std::string> &Arguments, int Milliseconds = 20000) {
    // The kernel's ping gets its reply from the stack in this process, so blocking here would make
    // it fail.
    return Ns->RunWhileFirmwareRuns(Arguments, Log, Milliseconds);
  }

  std::unique_ptr<host::network::NetNamespace> Ns;
  std::shared_ptr<host::network::TapWire> Tap;
  std::string Log;
};

TEST_F(Network1TapTest, PingsTheKernel) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.9.0.2 255.255.255.0 10.9.0.1").LastError, "0x0");
  // Shown holds texts that must all occur, in any order. 3000 data bytes exceed a 1500-byte MTU,
  // hence the fragments.
  struct Case {
    const char *Line;
    std::vector<const char *> Shown;
  } Cases[] = {
      {"ping -n 3 10.9.0.1",
       {"Ping 10.9.0.1 16 data bytes.", "16 bytes from 10.9.0.1 : icmp_seq=3 ttl=0 time",
        "3 packets transmitted, 3 received, 0% packet loss", "Rtt(round trip time) min="}},
      // Fragmented both ways.
      {"ping -n 2 -l 3000 10.9.0.1",
       {"Ping 10.9.0.1 3000 data bytes.", "3000 bytes from 10.9.0.1 : icmp_seq=2",
        "2 packets transmitted, 2 received, 0% packet loss"}},
      {"ping -n 2 -s 10.9.0.2 10.9.0.1", {"2 packets transmitted, 2 received, 0% packet loss"}},
  };
  for (const Case &C : Cases) {
    Outcome Out = Run(C.Line);
    EXPECT_EQ(Out.LastError, "0x0") << C.Line << "\n" << Out.Output;
    for (const char *Part : C.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << C.Line << ": " << Part << "\n" << Out.Output;
    // Round trips over a local TAP take a few milliseconds on the platform's clock, not seconds.
    std::smatch Match;
    // "max=12~" gives 12. The slowest round trip bounds the others, so one number is enough.
    std::regex Rtt("max=([0-9]+)~");
    ASSERT_TRUE(std::regex_search(Out.Output, Match, Rtt)) << Out.Output;
    EXPECT_LT(std::atoi(Match[1].str().c_str()), 500) << Out.Output;
  }
}

TEST_F(Network1TapTest, BreakEndsAPing) {
  ASSERT_EQ(Run("ifconfig -s eth0 static 10.9.0.2 255.255.255.0 10.9.0.1").LastError, "0x0");
  EFI_EVENT Timer = nullptr;
  // Run returns only when ping has ended, so the break has to be armed beforehand.
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalBreak, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 25000000), EFI_SUCCESS);  // 2.5 s, as Ctrl-C would
  Outcome Out = Run("ping -n 100 10.9.0.1");
  gBS->CloseEvent(Timer);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Out.Output, Match, std::regex("([0-9]+) packets transmitted, ([0-9]+) received")))
      << Out.Output;
  int Sent = std::atoi(Match[1].str().c_str());
  // Requests go out a second apart, at about 0, 1 and 2 s, so a break at 2.5 s leaves 3 sent. One
  // either way is allowed because the clock is real.
  EXPECT_GE(Sent, 2) << Out.Output;
  EXPECT_LE(Sent, 4) << Out.Output;
}

TEST_F(Network1TapTest, IfconfigLeasesAndRenewsFromDnsmasq) {
  std::string Leases = "/tmp/network1-leases-" + std::to_string(getpid());
  unlink(Leases.c_str());
  // --no-daemon keeps the server in the process that Start returned, and --port=0 turns DNS off.
  // DHCP options 3 and 6 hand out the gateway and DNS server that the listing below must show.
  pid_t Server =
      Ns->Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=tap0", "--bind-interfaces",
                 "--dhcp-range=10.9.0.50,10.9.0.60,255.255.255.0,1h", "--dhcp-option=3,10.9.0.1",
                 "--dhcp-option=6,10.9.0.53", "--dhcp-leasefile=" + Leases, "--pid-file=", "--user=root", "--log-dhcp"},
                Log);
  ASSERT_GT(Server, 0);
  // The condition never holds, so this is a 300 ms pause in which a server that cannot start has
  // time to exit.
  WaitUntil([] { return false; }, 300);
  // Waiting 0 ms only polls; a negative result means that the server is still running.
  ASSERT_LT(Ns->Wait(Server, 0), 0) << "dnsmasq did not start (dnsmasq-base installed?):\n" << ReadFile(Log);

  ASSERT_EQ(Run("ifconfig -s eth0 dhcp").LastError, "0x0");
  ASSERT_TRUE(WaitUntil([&] { return Station() != "0.0.0.0"; }, 15000)) << ReadFile(Log);
  std::string Leased = Station();
  Outcome Out = Run("ifconfig -l eth0");
  EXPECT_TRUE(Has(Out.Output, "policy       : dhcp")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "ipv4 address : " + Leased)) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "default gateway: 10.9.0.1")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "     10.9.0.53")) << Out.Output;
  EXPECT_EQ(RunPeer({"ping", "-c", "1", "-W", "2", Leased}), 0) << "the kernel cannot reach " << Leased;

  // Renewing names the interface: it goes static and back, and asks the server again.
  size_t Acks = 0;
  // The baseline before renewing. Searching on from At + 1 steps past the match just counted.
  for (size_t At = ReadFile(Log).find("DHCPACK"); At != std::string::npos; At = ReadFile(Log).find("DHCPACK", At + 1)) {
    ++Acks;
  }
  Out = Run("ifconfig -r eth0");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  ASSERT_TRUE(WaitUntil([&] { return Station() != "0.0.0.0"; }, 15000)) << ReadFile(Log);
  // The server still holds the lease for this client, so it offers the same address again.
  EXPECT_EQ(Station(), Leased);
  size_t AcksAfter = 0;
  std::string Text = ReadFile(Log);
  for (size_t At = Text.find("DHCPACK"); At != std::string::npos; At = Text.find("DHCPACK", At + 1)) ++AcksAfter;
  // An unchanged address alone could mean that nothing happened; a further DHCPACK shows that the
  // server was asked.
  EXPECT_GT(AcksAfter, Acks) << Text;
  // A name that matches nothing is refused.
  EXPECT_EQ(Run("ifconfig -r eth7").LastError, "0x2");
  // The server stops first, so that it cannot write the lease file again after the unlink.
  Ns->Stop(Server);
  unlink(Leases.c_str());
}

}  // namespace
