// The IPv4 form end to end over a TAP in a network namespace of its own (real clock), the Linux kernel as
// the peer: an address saved in the form answers the kernel's pings, and the DHCP check box gets a lease
// from dnsmasq. These fail, never skip, when the namespace, the TAP, ping or dnsmasq are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "host/services/Services.h"
#include "network/ipv4/tests/Ip4TestSupport.h"

namespace {

using namespace ip4_test;
using R = host::forms::ScriptedRenderer;

const EFI_GUID kFormSet = {0xF094D059, 0xF249, 0x4F95, {0xBA, 0x78, 0x62, 0x6F, 0x5C, 0x75, 0xBD, 0x1C}};
constexpr EFI_QUESTION_ID kDhcp = 0x101, kAddress = 0x102, kSave = 0x106;

class Ip4FormTap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Ns = host::network::NetNamespace::Create(&Error);
    ASSERT_NE(Ns, nullptr) << Error;
    Tap = Ns->CreateTap("10.9.0.1/24", &Error);
    ASSERT_NE(Tap, nullptr) << Error;
    host::MachineConfig Machine;
    Machine.Clock = host::ClockMode::Real;
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = Tap;
    Nic.PollIntervalNs = 1000000;
    Machine.Nics.push_back(Nic);
    Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    Service = ServiceOn(NicHandle);
    ASSERT_NE(Service, nullptr);
    // The form fills the address strings only on a configured NIC with a gateway.
    ASSERT_EQ(SetManualAddress(NicHandle, {{10, 9, 0, 2}}, {{255, 255, 255, 0}}), EFI_SUCCESS);
    EFI_IPv4_ADDRESS Gateway = {{10, 9, 0, 1}};
    EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(NicHandle);
    ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof Gateway, &Gateway), EFI_SUCCESS);
    // A pop-up would wait for a key: it gets one, and the test sees what was (not) applied.
    host::ConsoleKeys()->PushText("  ");
    Log = "/tmp/ip4formtap-" + std::to_string(getpid()) + ".log";
  }
  void TearDown() override {
    host::Shutdown();
    Ns.reset();
    unlink(Log.c_str());
  }

  std::string ReadLog() {
    std::ifstream In(Log);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }

  bool WaitUntil(const std::function<bool()> &Done, int Milliseconds) {
    return host::network::WaitWhileFirmwareRuns(Done, Milliseconds);
  }

  int RunPeer(const std::vector<std::string> &Arguments, int Milliseconds = 20000) {
    return Ns->RunWhileFirmwareRuns(Arguments, Log, Milliseconds);
  }

  EFI_STATUS Send() {
    EFI_HII_HANDLE Form = host::services::HiiPackageListWithGuid(kFormSet);
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = kFormSet;
    return B->SendForm(B, &Form, 1, &Guid, 0, nullptr, nullptr);
  }

  std::unique_ptr<host::network::NetNamespace> Ns;
  std::shared_ptr<host::network::TapWire> Tap;
  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HANDLE NicHandle = nullptr;
  IP4_NIC_SERVICE *Service = nullptr;
  std::string Log;
};

TEST_F(Ip4FormTap, TheKernelPingsTheSavedAddress) {
  R Renderer;
  Renderer.Then(R::SetText(kAddress, u"10.9.0.7")).Then(R::Choose(kSave));
  ASSERT_EQ(Send(), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultInterface->Address, 0x0A090007u);
  int Status = RunPeer({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.9.0.7"});
  EXPECT_EQ(Status, 0) << ReadLog();
  EXPECT_NE(ReadLog().find("2 received"), std::string::npos) << ReadLog();
}

TEST_F(Ip4FormTap, TheDhcpCheckBoxGetsALeaseFromDnsmasq) {
  std::string Leases = "/tmp/ip4formtap-leases-" + std::to_string(getpid());
  unlink(Leases.c_str());
  pid_t Server = Ns->Start(
      {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=tap0", "--bind-interfaces",
       "--dhcp-range=10.9.0.50,10.9.0.60,255.255.255.0,1h", "--dhcp-leasefile=" + Leases, "--pid-file=", "--user=root"},
      Log);
  ASSERT_GT(Server, 0);
  WaitUntil([] { return false; }, 300);
  ASSERT_LT(Ns->Wait(Server, 0), 0) << "dnsmasq did not start:\n" << ReadLog();
  R Renderer;
  Renderer.Then(R::SetNumber(kDhcp, 1)).Then(R::Choose(kSave));
  ASSERT_EQ(Send(), EFI_SUCCESS);
  EXPECT_TRUE(WaitUntil(
      [&] {
        UINT32 A = Service->DefaultInterface != nullptr ? Service->DefaultInterface->Address : 0;
        return Service->State == Ip4ServiceConfigured && A >= 0x0A090032u && A <= 0x0A09003Cu;
      },
      15000))
      << "no lease; dnsmasq said:\n"
      << ReadLog();
  Ns->Stop(Server);
  unlink(Leases.c_str());
}

}  // namespace
