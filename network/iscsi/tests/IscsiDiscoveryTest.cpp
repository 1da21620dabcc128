// Discovery against real peers: the host platform's DHCPv4 client on a NIC over a TAP in a namespace of
// the test's own, dnsmasq there as DHCP server (root path in option 17) and DNS server (address=), the
// host DNS4 resolver asking it, and tgt as the target. An attempt that takes everything from DHCP logs
// in; so does one whose root path names the target by host name. Beside a second server that answers
// first with a root path the driver cannot use, that offer is passed over and the good one taken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/dns/Dns.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "host/runtime/Runtime.h"
#include "host/tcp/Tcp.h"
#include "network/iscsi/IscsiAttempt.h"
#include "network/iscsi/tests/fixture/AttemptRecords.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"

namespace {

using iscsi_fixture::TgtTarget;

constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:dhcp";

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::vector<UINT8> DhcpAttempt() {
  ISCSI_ATTEMPT_RECORD A = iscsi_fixture::BaseAttempt("52:54:00:12:34:56", ISCSI_IP_MODE_IP4, 0x01);
  A.InitiatorInfoFromDhcp = 1;
  A.TargetInfoFromDhcp = 1;
  return iscsi_fixture::RecordBytes(A);
}

struct Discovered {
  int Sessions = -1;
  ISCSI_ATTEMPT_RECORD Stored{};
  std::vector<host::dns::Dns4Question> Questions;
  std::string ServerLog, RivalLog;
};

// What a rival server offers: nothing (no rival), a root path, or no root path at all.
struct Rival {
  bool Present = false;
  bool WithRootPath = true;
  std::string RootPath;
};

// One boot: dnsmasq with RootPath, the driver loaded and connected. A rival server, when there is one,
// serves another subnet on the same link and offers at once; the first server waits two seconds before
// its offer, so the rival's always arrives first.
Discovered BootWithRootPath(TgtTarget &Target, const std::string &RootPath, const Rival &Other = {}) {
  Discovered Out;
  std::string Error;
  std::unique_ptr<host::network::NetNamespace> Ns = host::network::NetNamespace::Create(&Error);
  EXPECT_NE(Ns, nullptr) << Error;
  if (Ns == nullptr) return Out;
  std::shared_ptr<host::network::TapWire> Tap = Ns->CreateTap("10.9.0.1/24", &Error);
  EXPECT_NE(Tap, nullptr) << Error;
  if (Tap == nullptr) return Out;
  std::string Log = "/tmp/iscsi-dnsmasq-" + std::to_string(getpid()) + ".log";
  std::string Leases = "/tmp/iscsi-leases-" + std::to_string(getpid());
  unlink(Leases.c_str());
  std::vector<std::string> Arguments = {"dnsmasq",
                                        "--no-daemon",
                                        "--conf-file=/dev/null",
                                        "--no-resolv",
                                        "--no-hosts",
                                        "--interface=tap0",
                                        "--bind-interfaces",
                                        "--dhcp-range=10.9.0.50,10.9.0.60,255.255.255.0,1h",
                                        "--dhcp-option=3,10.9.0.1",
                                        "--dhcp-option=6,10.9.0.1",
                                        "--dhcp-option=17," + RootPath,
                                        "--address=/target.test/127.0.0.1",
                                        "--dhcp-leasefile=" + Leases,
                                        "--pid-file=",
                                        "--user=root",
                                        "--log-dhcp",
                                        "--log-queries"};
  if (Other.Present) Arguments.push_back("--dhcp-reply-delay=2");
  pid_t Server = Ns->Start(Arguments, Log);
  EXPECT_GT(Server, 0);
  std::string RivalLog = Log + ".rival", RivalLeases = Leases + ".rival";
  pid_t RivalServer = -1;
  if (Other.Present) {
    std::string Output;
    EXPECT_EQ(Ns->Run("ip addr add 10.10.0.1/24 dev tap0", &Output), 0) << Output;
    unlink(RivalLeases.c_str());
    std::vector<std::string> Rival = {"dnsmasq",
                                      "--no-daemon",
                                      "--conf-file=/dev/null",
                                      "--port=0",
                                      "--interface=tap0",
                                      "--bind-interfaces",
                                      "--dhcp-range=10.10.0.50,10.10.0.60,255.255.255.0,1h",
                                      "--dhcp-leasefile=" + RivalLeases,
                                      "--pid-file=",
                                      "--user=root",
                                      "--log-dhcp"};
    if (Other.WithRootPath) Rival.push_back("--dhcp-option=17," + Other.RootPath);
    RivalServer = Ns->Start(Rival, RivalLog);
    EXPECT_GT(RivalServer, 0);
  }
  usleep(300000);
  EXPECT_LT(Ns->Wait(Server, 0), 0) << "dnsmasq did not start:\n" << ReadFile(Log);
  if (Other.Present) EXPECT_LT(Ns->Wait(RivalServer, 0), 0) << "dnsmasq did not start:\n" << ReadFile(RivalLog);

  host::MachineConfig Machine;
  Machine.Clock = host::ClockMode::Real;
  host::network::NicConfig Nic;
  Nic.Link = Tap;
  Nic.PollIntervalNs = 1000000;
  Machine.Nics.push_back(Nic);
  EXPECT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
  EFI_HANDLE NicHandle = host::network::NicHandle(host::network::Nics()[0]);
  host::tcp::Tcp4ServiceConfig Tcp;
  Tcp.Controller = NicHandle;
  EXPECT_NE(host::tcp::InstallTcp4Service(Tcp), nullptr);
  host::dns::Dns4ServiceConfig Dns;
  Dns.Controller = NicHandle;
  host::network::NetNamespace *Space = Ns.get();
  Dns.OpenSocket = [Space] { return Space->Socket(AF_INET, SOCK_DGRAM, 0); };
  host::dns::Dns4Service *Resolver = host::dns::InstallDns4Service(Dns);
  EXPECT_NE(Resolver, nullptr);

  EFI_HANDLE Driver = nullptr;
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  EXPECT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Driver), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  std::vector<UINT8> Name(kInitiator, kInitiator + strlen(kInitiator) + 1);
  host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Name);
  host::runtime::WriteVariable(u"Attempt 1", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, DhcpAttempt());
  host::runtime::WriteVariable(u"AttemptOrder", IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, {1});
  host::ConnectAllControllers();

  Out.Sessions = Target.SessionCount();
  std::vector<UINT8> Stored;
  if (host::runtime::ReadVariable(u"Attempt 1", gIscsiInitiatorNameGuid, &Stored) == EFI_SUCCESS &&
      Stored.size() == sizeof Out.Stored) {
    memcpy(&Out.Stored, Stored.data(), sizeof Out.Stored);
  }
  if (Resolver != nullptr) Out.Questions = host::dns::Dns4Questions(Resolver);
  host::Shutdown();
  for (int I = 0; I < 100 && Target.SessionCount() != 0; ++I) usleep(20000);
  Ns->Stop(Server);
  Out.ServerLog = ReadFile(Log);
  unlink(Log.c_str());
  unlink(Leases.c_str());
  if (Other.Present) {
    Ns->Stop(RivalServer);
    Out.RivalLog = ReadFile(RivalLog);
    unlink(RivalLog.c_str());
    unlink(RivalLeases.c_str());
  }
  return Out;
}

TEST(IscsiDiscovery, TargetFromTheRootPathOfTheLease) {
  std::string Error;
  std::unique_ptr<TgtTarget> Target = TgtTarget::Start({}, &Error);
  ASSERT_NE(Target, nullptr) << Error;
  const std::string Port = std::to_string(Target->Config().Port);
  const std::string Name = Target->Config().TargetName;
  const std::string Good = "iscsi:127.0.0.1::" + Port + ":1:" + Name;
  struct Row {
    const char *What;
    std::string RootPath;
    bool ByName;
    Rival First;
  };
  std::vector<Row> Rows = {
      {"an address", Good, false, {}},
      {"a host name resolved by DNS", "iscsi:target.test::" + Port + ":1:" + Name, true, {}},
      // Offers that come first but cannot be used: each is passed over, the later good one is taken.
      {"beside an offer whose port is out of range",
       Good,
       false,
       {true, true, "iscsi:127.0.0.2::" + std::to_string(65536 + Target->Config().Port) + ":7:" + Name}},
      {"beside an offer that is not an iSCSI root path", Good, false, {true, true, "nfs:127.0.0.2:/export"}},
      {"beside an offer with a protocol other than TCP", Good, false, {true, true, "iscsi:127.0.0.2:17::7:" + Name}},
      {"beside an offer without a root path", Good, false, {true, false, ""}},
  };
  for (const Row &R : Rows) {
    Discovered D = BootWithRootPath(*Target, R.RootPath, R.First);
    if (R.First.Present) {
      // The rival made its offer and was never asked for its address.
      EXPECT_NE(D.RivalLog.find("DHCPOFFER"), std::string::npos) << R.What << "\n" << D.RivalLog;
      EXPECT_EQ(D.RivalLog.find("DHCPACK"), std::string::npos) << R.What << "\n" << D.RivalLog;
      EXPECT_NE(D.ServerLog.find("DHCPACK"), std::string::npos) << R.What << "\n" << D.ServerLog;
    }
    EXPECT_EQ(D.Sessions, 1) << R.What << "\n" << D.ServerLog;
    const ISCSI_ATTEMPT_RECORD &A = D.Stored;
    EXPECT_EQ(A.DhcpSucceeded, 1) << R.What;
    EXPECT_EQ(A.LocalIp.v4.Addr[0], 10) << R.What;
    EXPECT_EQ(A.LocalIp.v4.Addr[1], 9) << R.What;
    EXPECT_GE(A.LocalIp.v4.Addr[3], 50) << R.What;
    EXPECT_EQ(A.SubnetMask.Addr[2], 255) << R.What;
    EXPECT_EQ(A.Gateway.v4.Addr[3], 1) << R.What;
    EXPECT_EQ(A.PrimaryDns.v4.Addr[3], 1) << R.What;
    EXPECT_EQ(A.DhcpServer.v4.Addr[3], 1) << R.What;
    EXPECT_EQ(std::string(A.TargetName), Name) << R.What;
    EXPECT_EQ(A.TargetPort, Target->Config().Port) << R.What;
    EXPECT_EQ(A.BootLun[1], 1) << R.What;
    EXPECT_EQ(A.TargetIsUrl, R.ByName ? 1 : 0) << R.What;
    if (R.ByName) {
      EXPECT_EQ(std::string(A.TargetUrl), "target.test");
      // Asked of the server the lease named, not of a list the NIC's configuration never had.
      ASSERT_FALSE(D.Questions.empty());
      EXPECT_EQ(D.Questions[0].Name, "target.test");
      EXPECT_EQ(D.Questions[0].Server, "10.9.0.1");
    } else {
      EXPECT_TRUE(D.Questions.empty());
    }
    EXPECT_EQ(A.TargetIp.v4.Addr[0], 127) << R.What;
  }
}

// A NIC whose link is down: the attempt's discovery says so on the console, once, and the attempt keeps
// nothing of a lease.
TEST(IscsiDiscovery, AnAttemptWhoseNicHasNoMediaSaysSo) {
  host::MachineConfig Machine;
  Machine.Nics.push_back(host::network::NicConfig{});  // no wire: the link is always down
  ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
  host::tcp::Tcp4ServiceConfig Tcp;
  Tcp.Controller = host::network::NicHandle(host::network::Nics()[0]);
  ASSERT_NE(host::tcp::InstallTcp4Service(Tcp), nullptr);
  host::dns::Dns4ServiceConfig Dns;  // a target from DHCP needs a resolver on the NIC
  Dns.Controller = Tcp.Controller;
  ASSERT_NE(host::dns::InstallDns4Service(Dns), nullptr);
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Driver), EFI_SUCCESS);
  ASSERT_EQ(host::SystemTable()->BootServices->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  std::vector<UINT8> Name(kInitiator, kInitiator + strlen(kInitiator) + 1);
  host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Name);
  host::runtime::WriteVariable(u"Attempt 1", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, DhcpAttempt());
  host::runtime::WriteVariable(u"AttemptOrder", IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, {1});
  host::ConnectAllControllers();

  std::string Shown = host::ConsoleGrid()->Dump();
  const std::string Line = "Error: Could not detect network connection.";
  size_t First = Shown.find(Line);
  EXPECT_NE(First, std::string::npos) << Shown;
  if (First != std::string::npos) EXPECT_EQ(Shown.find(Line, First + 1), std::string::npos) << "once\n" << Shown;
  std::vector<UINT8> Stored;
  ASSERT_EQ(host::runtime::ReadVariable(u"Attempt 1", gIscsiInitiatorNameGuid, &Stored), EFI_SUCCESS);
  ISCSI_ATTEMPT_RECORD A;
  ASSERT_EQ(Stored.size(), sizeof A);
  memcpy(&A, Stored.data(), sizeof A);
  EXPECT_EQ(A.DhcpSucceeded, 0);
  EXPECT_EQ(A.LocalIp.v4.Addr[0], 0);
  host::Shutdown();
}

}  // namespace
