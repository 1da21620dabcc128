// The two network forms as a person finds them: MenuApp's device manager drawn by FormDisplay, with
// Ipv4Stack and VlanSetup started on a NIC that has VLAN 5 configured. Under the NIC's MAC entry both
// the IPv4 and the VLAN configuration are listed; under the VLAN's entry the IPv4 configuration of the
// VLAN device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "host/network/VlanConfig.h"
#include "uefi/Protocol/VlanConfig.h"

namespace {

class VlanMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    host::MachineConfig Machine;
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = std::make_shared<host::network::MemoryWire>();
    Machine.Nics.push_back(Nic);
    for (const char *D : {"FormDisplay", "Ipv4Stack", "VlanSetup"}) Machine.Drivers.push_back(host::ImagePath(D));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
    EFI_HANDLE NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    ASSERT_EQ(host::network::InstallVlanConfig(NicHandle), EFI_SUCCESS);
    EFI_VLAN_CONFIG_PROTOCOL *Vlan = nullptr;
    ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiVlanConfigProtocolGuid, reinterpret_cast<VOID **>(&Vlan)),
              EFI_SUCCESS);
    ASSERT_EQ(Vlan->Set(Vlan, 5, 0), EFI_SUCCESS);
    ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(BS->ConnectController(host::network::VlanChild(NicHandle, 5), nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  void TearDown() override {
    if (host::Booted()) host::Shutdown();
  }

  // The screen after MenuApp has read the keys.
  std::string ScreenAfter(const std::string &Keys) {
    host::ConsoleKeys()->PushText(Keys);
    host::BootResult Result = host::BootApplication(host::ImagePath("MenuApp"));
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
    return host::ConsoleGrid()->Dump();
  }
};

TEST_F(VlanMenu, TheNicsMacEntryListsBothFormsAndTheVlansEntryItsIpv4Form) {
  struct Case {
    const char *What;
    const char *Keys;  // from the front page: down to the device manager, then into the network device list
    std::vector<std::string> Shown, NotShown;
  } Cases[] = {
      {"one entry for the NIC and one for its VLAN",
       "{down}{enter}{enter}",
       {"MAC:52:54:00:12:34:56", "MAC:52:54:00:12:34:56\\0005"},
       {}},
      {"the NIC's entry: both forms",
       "{down}{enter}{enter}{enter}",
       {"Network Device MAC:52:54:00:12:34:56", "IPv4 Network Configuration", "VLAN Configuration"},
       {}},
      {"the VLAN form opens from there", "{down}{enter}{enter}{enter}{down}{enter}", {"Enter Configuration Menu"}, {}},
      {"the VLAN's entry: its own IPv4 form only",
       "{down}{enter}{enter}{down}{enter}",
       {"Network Device MAC:52:54:00:12:34:56\\0005", "IPv4 Network Configuration"},
       {"VLAN Configuration"}},
  };
  bool First = true;
  for (const Case &C : Cases) {
    if (!First) {
      host::Shutdown();
      SetUp();
    }
    First = false;
    std::string Screen = ScreenAfter(C.Keys);
    for (const std::string &Line : C.Shown) EXPECT_NE(Screen.find(Line), std::string::npos) << C.What << "\n" << Screen;
    for (const std::string &Line : C.NotShown)
      EXPECT_EQ(Screen.find(Line), std::string::npos) << C.What << "\n" << Screen;
  }
}

}  // namespace
