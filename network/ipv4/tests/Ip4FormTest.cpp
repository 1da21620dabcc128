// The IPv4 configuration form of the Ipv4Stack image through the host form browser (scripted renderer):
// where it is published, what it shows for each configuration, the checks of each question with their
// pop-ups, and Save Changes and Exit reaching the configuration protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/ConfigText.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/network/Network.h"
#include "host/services/Services.h"
#include "network/ipv4/tests/Ip4TestSupport.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/HiiConfig.h"

namespace {

using namespace ip4_test;
using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;

// One GUID serves three uses here: it finds the form's package list, picks the form set for the
// browser, and names the store in the configuration headers.
const EFI_GUID kFormSet = {0xF094D059, 0xF249, 0x4F95, {0xBA, 0x78, 0x62, 0x6F, 0x5C, 0x75, 0xBD, 0x1C}};
const EFI_GUID kPathId = {0x42FDB277, 0xE3AD, 0x41A2, {0x96, 0x48, 0x04, 0x40, 0x9F, 0x3D, 0x42, 0x33}};
const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const UINT8 kPeerIpBytes[4] = {10, 0, 0, 1};
// The numbers must match the question IDs in the form, because the rendered page and the scripted
// steps are both keyed by them.
constexpr EFI_QUESTION_ID kConfigured = 0x100, kDhcp = 0x101, kAddress = 0x102, kMask = 0x103, kGateway = 0x104,
                          kDns = 0x105, kSave = 0x106;

// Each test starts on a booted machine whose interface has no address yet. Tests that loop over
// cases shut that machine down and boot another, so no setting or screen text carries over between
// cases.
class Ip4Form : public ::testing::Test {
 protected:
  void SetUp() override { Boot({"Ipv4Stack"}); }
  // The NIC and the driver list have to be in the configuration before BootMachine, which takes
  // them as input. The ASSERT lines leave just this function: gtest skips the test body when SetUp
  // fails, but when a test calls Boot or SetUp itself, its body goes on.
  void Boot(const std::vector<std::string> &Drivers) {
    Wire = std::make_shared<host::network::MemoryWire>();
    host::MachineConfig Machine;
    // A leak is reported as a non-fatal failure, so a test also fails when a driver does not give
    // back what it took.
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = Wire;
    std::memcpy(Nic.Mac, kNicMac, 6);
    Machine.Nics.push_back(Nic);
    for (const std::string &D : Drivers) Machine.Drivers.push_back(host::ImagePath(D));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    Wire->Peer = host::network::ArpResponder(*Wire, kPeerIpBytes, kPeerMac);
    Config = ConfigOn(NicHandle);
    ASSERT_NE(Config, nullptr);
  }
  void TearDown() override { host::Shutdown(); }

  // The handle is looked up on each call rather than stored, since a reboot inside a test would
  // leave a stored one stale.
  EFI_HII_HANDLE FormHandle() { return host::services::HiiPackageListWithGuid(kFormSet); }

  // Runs the whole form session inside one call, so the renderer script and any keys must be
  // queued beforehand. The status tells how the session ended: the tests expect EFI_ABORTED when
  // the script runs out without a save and EFI_SUCCESS after a completed save.
  EFI_STATUS Send() {
    EFI_HII_HANDLE Handle = FormHandle();
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = kFormSet;
    return B->SendForm(B, &Handle, 1, &Guid, 0, nullptr, nullptr);
  }

  // Manual holds the address followed by the mask, 4 bytes each, while Gateway and Dns are plain
  // runs of 4-byte addresses. An empty Gateway or Dns is not written at all, which leaves that
  // item as it was. The casts are there because SetData takes a non-const pointer.
  void SetStatic(const std::vector<UINT8> &Manual, const std::vector<UINT8> &Gateway, const std::vector<UINT8> &Dns) {
    ASSERT_EQ(
        Config->SetData(Config, Ip4Config2DataTypeManualAddress, Manual.size(), const_cast<UINT8 *>(Manual.data())),
        EFI_SUCCESS);
    if (!Gateway.empty())
      ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeGateway, Gateway.size(), const_cast<UINT8 *>(Gateway.data())),
                EFI_SUCCESS);
    if (!Dns.empty())
      ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, Dns.size(), const_cast<UINT8 *>(Dns.data())),
                EFI_SUCCESS);
  }

  // Reads an item back as raw bytes. Any failure gives an empty vector, so an item that was never
  // set and one that does not fit in 64 bytes look the same. The buffer has room for 16 addresses,
  // far more than the tests set.
  std::vector<UINT8> Item(EFI_IP4_CONFIG2_DATA_TYPE Type) {
    std::vector<UINT8> Data(64);
    UINTN Size = Data.size();
    EFI_STATUS Status = Config->GetData(Config, Type, &Size, Data.data());
    Data.resize(Status == EFI_SUCCESS ? Size : 0);
    return Data;
  }

  // Searches everything that is on the grid at that moment, so it finds a message as long as
  // nothing has drawn over it.
  bool Screen(const std::string &Needle) { return host::ConsoleGrid()->Dump().find(Needle) != std::string::npos; }

  std::shared_ptr<host::network::MemoryWire> Wire;
  // Both belong to the running machine and are replaced by each Boot. After Shutdown they must not
  // be used until the next Boot has finished.
  EFI_HANDLE NicHandle = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
};

TEST_F(Ip4Form, IsPublishedOnAChildOfTheNicUnderItsMac) {
  EFI_HII_HANDLE Hii = FormHandle();
  ASSERT_NE(Hii, nullptr);
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Db->GetPackageListHandle(Db, Hii, &Child), EFI_SUCCESS);
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  VOID *Path = nullptr, *NicPath = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(NicHandle, &gEfiDevicePathProtocolGuid, &NicPath), EFI_SUCCESS);
  // The NIC's path, then a vendor node with the form's path GUID.
  size_t NicSize = 0;
  // Bytes 2 and 3 of a node hold its length, low byte first. Adding up the lengths until the end
  // node gives the size of the NIC's path without that end node, which is exactly the prefix the
  // child's path must share.
  for (auto *N = static_cast<UINT8 *>(NicPath); N[0] != END_DEVICE_PATH_TYPE; N += N[2] | N[3] << 8)
    NicSize += N[2] | N[3] << 8;
  auto *Bytes = static_cast<UINT8 *>(Path);
  ASSERT_EQ(std::memcmp(Bytes, NicPath, NicSize), 0);
  EXPECT_EQ(Bytes[NicSize], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Bytes[NicSize + 1], HW_VENDOR_DP);
  // The vendor node is 20 bytes long: a 4-byte node header and the 16-byte GUID. The GUID
  // therefore starts at NicSize + 4 and the end node at NicSize + 20.
  EXPECT_EQ(Bytes[NicSize + 2], 20);
  EXPECT_EQ(std::memcmp(Bytes + NicSize + 4, &kPathId, 16), 0);
  EXPECT_EQ(Bytes[NicSize + 20], END_DEVICE_PATH_TYPE);
  // The form's handle is a child of the NIC.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Openers = nullptr;
  UINTN Count = 0;
  // The parent link is not visible in the handles themselves. It shows as an open of the NIC's
  // service binding, made by child controller, with the form's handle as the controller.
  ASSERT_EQ(BS->OpenProtocolInformation(
                NicHandle, const_cast<EFI_GUID *>(&gEfiManagedNetworkServiceBindingProtocolGuid), &Openers, &Count),
            EFI_SUCCESS);
  bool ByChild = false;
  for (UINTN I = 0; I < Count; ++I)
    ByChild = ByChild || (Openers[I].ControllerHandle == Child &&
                          (Openers[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0);
  // The list was allocated for the caller, who has to free it; otherwise it would remain allocated
  // at shutdown.
  BS->FreePool(Openers);
  EXPECT_TRUE(ByChild);
  // The help names the MAC.
  CHAR16 Help[128];
  // GetString counts in bytes, so the size passed is 256 and not 128 characters.
  UINTN Size = sizeof Help;
  EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
  ASSERT_EQ(Strings->GetString(Strings, "en-US", Hii, 3, Help, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Help), u"Configure network parameters. (MAC:525400123456)");
}

TEST_F(Ip4Form, ShowsTheLiveConfiguration) {
  struct Case {
    const char *What;
    std::vector<UINT8> Manual, Gateway, Dns;
    std::vector<EFI_QUESTION_ID> Questions;
    UINT64 Configured;
    std::u16string Address, Mask, GatewayText, DnsText;
  } Cases[] = {
      {"not configured", {}, {}, {}, {kConfigured, kSave}, 0},
      {"static with gateway and DNS",
       {10, 0, 0, 2, 255, 255, 255, 0},
       {10, 0, 0, 1},
       {10, 0, 0, 53, 10, 0, 0, 54},
       {kConfigured, kDhcp, kAddress, kMask, kGateway, kDns, kSave},
       1,
       u"10.0.0.2",
       u"255.255.255.0",
       u"10.0.0.1",
       u"10.0.0.53 10.0.0.54"},
      {"static without gateway: the strings are empty",
       {10, 0, 0, 2, 255, 255, 255, 0},
       {},
       {},
       {kConfigured, kDhcp, kAddress, kMask, kGateway, kDns, kSave},
       1},
  };
  for (const Case &C : Cases) {
    // The first pass shuts down the machine that the fixture booted; later passes shut down that
    // of the previous case.
    host::Shutdown();  // each case on a fresh machine
    SetUp();
    if (!C.Manual.empty()) SetStatic(C.Manual, C.Gateway, C.Dns);
    // The renderer has no steps, so the form is drawn once, recorded as one page and left without
    // saving.
    R Renderer;
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    ASSERT_EQ(Renderer.Pages.size(), 1u) << C.What;
    const host::forms::RenderedPage &Page = Renderer.Pages[0];
    // The comparison covers order as well as presence. Without a configuration the page must hold
    // just Configured and Save, which proves that the address questions are hidden.
    EXPECT_EQ(Page.Questions, C.Questions) << C.What;
    EXPECT_EQ(Page.Numbers.at(kConfigured), C.Configured) << C.What;
    // The remaining questions are not on the unconfigured page, so looking them up there would
    // fail.
    if (C.Configured == 1) {
      EXPECT_EQ(Page.Numbers.at(kDhcp), 0u) << C.What;
      EXPECT_EQ(Page.Texts.at(kAddress), C.Address) << C.What;
      EXPECT_EQ(Page.Texts.at(kMask), C.Mask) << C.What;
      EXPECT_EQ(Page.Texts.at(kGateway), C.GatewayText) << C.What;
      EXPECT_EQ(Page.Texts.at(kDns), C.DnsText) << C.What;
    }
  }
}

TEST_F(Ip4Form, ChecksEachQuestionAsItIsTyped) {
  struct Case {
    const char *What;
    EFI_QUESTION_ID Question;
    std::u16string Typed;
    const char *Popup;  // null: accepted
  } Cases[] = {
      {"address", kAddress, u"10.0.0.7", nullptr},
      {"address 0.0.0.0", kAddress, u"0.0.0.0", "Invalid IP address!"},
      {"address 255.255.255.255", kAddress, u"255.255.255.255", "Invalid IP address!"},
      {"address with an empty part", kAddress, u"10..0.7", "Invalid IP address!"},
      {"address with a part above 255", kAddress, u"10.0.0.256", "Invalid IP address!"},
      {"mask", kMask, u"255.255.0.0", nullptr},
      {"mask 0.0.0.0", kMask, u"0.0.0.0", nullptr},
      {"mask not contiguous", kMask, u"255.255.0.255", "Invalid Subnet Mask!"},
      {"gateway", kGateway, u"10.0.0.254", nullptr},
      {"gateway 255.255.255.255", kGateway, u"255.255.255.255", "Invalid Gateway!"},
      {"gateway of three parts", kGateway, u"10.0.254", "Invalid Gateway!"},
      {"DNS servers", kDns, u"10.0.0.53 10.0.0.54", nullptr},
      {"DNS server 0.0.0.0", kDns, u"10.0.0.53 0.0.0.0", "Invalid Dns Server!"},
      {"DNS list that does not parse", kDns, u"10.0.0.53 x", "Invalid Dns Server!"},
  };
  for (const Case &C : Cases) {
    host::Shutdown();  // each case on a fresh machine
    SetUp();
    SetStatic({10, 0, 0, 2, 255, 255, 255, 0}, {10, 0, 0, 1}, {});
    // The key is queued ahead because a pop-up appears while Send is still running, when the test
    // can no longer add input.
    host::ConsoleKeys()->PushText(" ");
    R Renderer;
    Renderer.Then(R::SetText(C.Question, C.Typed));
    // The script stops after the typing without choosing Save, so the session ends as aborted
    // whether the text was accepted or refused.
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    if (C.Popup != nullptr) {
      EXPECT_TRUE(Screen(C.Popup)) << C.What << "\n" << host::ConsoleGrid()->Dump();
    } else {
      // All the pop-up texts in the table start with this word, so its absence rules out each of
      // them.
      EXPECT_FALSE(Screen("Invalid")) << C.What << "\n" << host::ConsoleGrid()->Dump();
    }
    // Typing alone applies nothing.
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), (std::vector<UINT8>{10, 0, 0, 2, 255, 255, 255, 0})) << C.What;
  }
}

TEST_F(Ip4Form, SaveAppliesThroughTheConfigurationProtocol) {
  // Used as the starting configuration and again as the expected result of the refused save.
  const std::vector<UINT8> Before = {10, 0, 0, 2, 255, 255, 255, 0};
  struct Case {
    const char *What;
    std::u16string Address, Mask, Gateway, Dns;
    const char *Popup;
    std::vector<UINT8> Manual, GatewayItem, DnsItem;  // after the save
  } Cases[] = {
      {"new address, gateway and no DNS",
       u"192.168.1.10",
       u"255.255.255.0",
       u"192.168.1.1",
       u"",
       nullptr,
       {192, 168, 1, 10, 255, 255, 255, 0},
       {192, 168, 1, 1},
       {}},
      {"with DNS servers",
       u"192.168.1.10",
       u"255.255.255.0",
       u"192.168.1.1",
       u"192.168.1.8 192.168.1.9",
       nullptr,
       {192, 168, 1, 10, 255, 255, 255, 0},
       {192, 168, 1, 1},
       {192, 168, 1, 8, 192, 168, 1, 9}},
      {"gateway outside the subnet: nothing applied",
       u"192.168.1.10",
       u"255.255.255.0",
       u"192.168.2.1",
       u"",
       "Invalid Gateway!",
       Before,
       {10, 0, 0, 1},
       {}},
  };
  for (const Case &C : Cases) {
    host::Shutdown();  // each case on a fresh machine
    SetUp();
    SetStatic(Before, {10, 0, 0, 1}, {});
    host::ConsoleKeys()->PushText(" ");
    R Renderer;
    // Save comes last because it works on the texts typed before it. The mask goes in before the
    // gateway, as the address and mask together decide which gateways fit.
    Renderer.Then(R::SetText(kAddress, C.Address))
        .Then(R::SetText(kMask, C.Mask))
        .Then(R::SetText(kGateway, C.Gateway))
        .Then(R::SetText(kDns, C.Dns))
        .Then(R::Choose(kSave));
    EFI_STATUS Sent = Send();
    if (C.Popup == nullptr) {
      EXPECT_EQ(Sent, EFI_SUCCESS) << C.What << ": the save exits the form";
      EXPECT_FALSE(Screen("Invalid")) << C.What << "\n" << host::ConsoleGrid()->Dump();
    } else {
      EXPECT_TRUE(Screen(C.Popup)) << C.What << "\n" << host::ConsoleGrid()->Dump();
    }
    // All three items are read back in the refused case too. The new address was acceptable by
    // itself, so finding the old one shows that the save does not apply some items and then stop.
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), C.Manual) << C.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeGateway), C.GatewayItem) << C.What;
    EXPECT_EQ(Item(Ip4Config2DataTypeDnsServer), C.DnsItem) << C.What;
  }
}

TEST_F(Ip4Form, SavingUnconfiguredAppliesNothingAndExits) {
  // Nothing has been configured since boot, so Save is chosen with Configured still 0. The form
  // must then exit normally without asking for an address.
  R Renderer;
  Renderer.Then(R::Choose(kSave));
  EXPECT_EQ(Send(), EFI_SUCCESS);
  EXPECT_TRUE(Item(Ip4Config2DataTypeManualAddress).empty());
}

}  // namespace

namespace {

// The 608-byte store as a test writes it: Configured, DhcpEnabled, then the four texts.
std::vector<UINT8> StoreBytes(UINT8 Configured, UINT8 Dhcp, const std::u16string &Address, const std::u16string &Mask,
                              const std::u16string &Gateway) {
  // Starting from zeros supplies the string terminators and leaves the DNS text empty.
  std::vector<UINT8> Block(608, 0);
  Block[0] = Configured;
  Block[1] = Dhcp;
  // Each text field is 32 bytes, or 16 characters: 2 to 33, 34 to 65 and 66 to 97. The longest
  // dotted address has 15 characters, which leaves room for the terminator; a longer text would
  // run into the next field.
  const std::pair<size_t, const std::u16string *> Fields[] = {{2, &Address}, {34, &Mask}, {66, &Gateway}};
  for (const auto &[Offset, Text] : Fields) std::memcpy(&Block[Offset], Text->data(), Text->size() * 2);
  return Block;
}

// Calls the form's config access protocol directly, without the browser, so the driver's own
// checks are what refuses a bad store.
TEST_F(Ip4Form, ConfigAccessAnswersOnlyItsStoreAndRefusesBadBlocks) {
  SetStatic({10, 0, 0, 2, 255, 255, 255, 0}, {10, 0, 0, 1}, {});
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Db->GetPackageListHandle(Db, FormHandle(), &Child), EFI_SUCCESS);
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  VOID *Interface = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiHiiConfigAccessProtocolGuid, &Interface), EFI_SUCCESS);
  auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  // The two headers share the form set GUID and differ in the store name, so a refusal of the
  // second one has to come from comparing names.
  const std::u16string Own = host::forms::ConfigHeader(kFormSet, u"IP4_CONFIG2_IFR_NVDATA", nullptr);
  const std::u16string Other = host::forms::ConfigHeader(kFormSet, u"OtherStore", nullptr);

  // Extract: the whole store without a request, under the child's header.
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  auto Blocks = host::forms::ReadConfigBlocks(Results);
  // The result string was allocated by the driver and is the caller's to free, once it has been
  // decoded.
  BS->FreePool(Results);
  ASSERT_TRUE(Blocks);
  ASSERT_EQ(Blocks->size(), 1u);
  // The whole block is compared, so the bytes behind each terminator and the empty DNS text must
  // be zero as well.
  EXPECT_EQ((*Blocks)[0].Bytes, StoreBytes(1, 0, u"10.0.0.2", u"255.255.255.0", u"10.0.0.1"));
  std::u16string OtherRequest = host::forms::BlockRequest(Other, 0, 2);
  EXPECT_EQ(Access->ExtractConfig(Access, OtherRequest.data(), &Progress, &Results), EFI_NOT_FOUND);
  // Progress pointing at the start of the request means that no part of it was processed.
  EXPECT_EQ(Progress, OtherRequest.data());

  std::vector<UINT8> Good = StoreBytes(1, 0, u"10.0.0.9", u"255.255.255.0", u"10.0.0.1");
  std::vector<UINT8> OffSubnet = StoreBytes(1, 0, u"10.0.0.9", u"255.255.255.0", u"10.0.1.1");
  // In the block past the store, offset 0260 is hexadecimal for 608, the first byte after the end.
  // The block before it covers 600 to 607 and is in range, so one bad block must refuse the whole
  // string.
  struct Case {
    const char *What;
    std::u16string Config;
    EFI_STATUS Result;
    std::vector<UINT8> Manual;  // after the call
  } Cases[] = {
      {"another store",
       Other + u"&" + host::forms::BlockText(Good.data(), 0, 608),
       EFI_NOT_FOUND,
       {10, 0, 0, 2, 255, 255, 255, 0}},
      {"a block past the store",
       Own + u"&" + host::forms::BlockText(Good.data(), 600, 8) + u"&OFFSET=0260&WIDTH=0004&VALUE=00000000",
       EFI_INVALID_PARAMETER,
       {10, 0, 0, 2, 255, 255, 255, 0}},
      {"a store with only Configured set",
       Own + u"&OFFSET=0000&WIDTH=0004&VALUE=01",
       EFI_INVALID_PARAMETER,
       {10, 0, 0, 2, 255, 255, 255, 0}},
      {"a gateway outside the subnet",
       Own + u"&" + host::forms::BlockText(OffSubnet.data(), 0, 608),
       EFI_INVALID_PARAMETER,
       {10, 0, 0, 2, 255, 255, 255, 0}},
      {"a good store",
       Own + u"&" + host::forms::BlockText(Good.data(), 0, 608),
       EFI_SUCCESS,
       {10, 0, 0, 9, 255, 255, 255, 0}},
  };
  for (Case &C : Cases) {
    host::ConsoleKeys()->PushText(" ");
    Progress = nullptr;
    EFI_STATUS Status = Access->RouteConfig(Access, C.Config.data(), &Progress);
    // For a refused store the test accepts any error status, and also requires that Progress was
    // set.
    if (C.Result == EFI_SUCCESS) {
      EXPECT_EQ(Status, EFI_SUCCESS) << C.What;
    } else {
      EXPECT_TRUE(EFI_ERROR(Status)) << C.What;
      EXPECT_NE(Progress, nullptr) << C.What;
    }
    EXPECT_EQ(Item(Ip4Config2DataTypeManualAddress), C.Manual) << C.What;
  }
}

// What a person sees: the form drawn by FormDisplay on the screen grid.
TEST_F(Ip4Form, FormDisplayShowsTheStaticConfiguration) {
  // The fixture has already booted a machine without FormDisplay, so it is shut down before one
  // with both drivers is started.
  host::Shutdown();
  Boot({"FormDisplay", "Ipv4Stack"});
  SetStatic({10, 0, 0, 2, 255, 255, 255, 0}, {10, 0, 0, 1}, {10, 0, 0, 53});
  // No keys: the page stays on the screen when the run ends waiting for one.
  host::RunOutcome Run = host::RunGuarded([&] { Send(); });
  // Send does not return here. The guarded run ends when the form asks for a key and none is left,
  // and that is the expected outcome.
  EXPECT_EQ(Run.How, host::RunEnd::InputExhausted) << Run.Message;
  std::string Shown = host::ConsoleGrid()->Dump();
  for (const char *Line : {"Configured", "Enable DHCP", "Local IP Address", "10.0.0.2", "255.255.255.0",
                           "Local Gateway", "10.0.0.53", "Save Changes and Exit"})
    EXPECT_NE(Shown.find(Line), std::string::npos) << Line << "\n" << Shown;
}

}  // namespace
