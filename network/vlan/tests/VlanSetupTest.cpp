// The VlanSetup image through the host form browser (scripted renderer) over the host's VLAN configuration
// protocol: the binding, the list regenerated on entry, Add and Remove with the controllers they reconnect
// (seen by a recording driver binding), the list's strings reused, and RouteConfig refusing bad stores.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/forms/ConfigText.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/network/Network.h"
#include "host/network/VlanConfig.h"
#include "host/services/Services.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/HiiConfig.h"

namespace {

using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;

// Finds the form's package list in FormHandle, names the form set to the browser in Send, and goes
// into the configuration headers of the RouteConfig test, so the three must agree on it.
const EFI_GUID kFormSet = {0xE2B62474, 0xBFDF, 0x41CC, {0x96, 0xDC, 0x40, 0x8B, 0x1D, 0x5D, 0xB0, 0x40}};
// List rows take consecutive ids from kFirstRow: a full list of 100 rows runs from 3 to 102, well
// below kAdd at 0x1000, so a row id cannot be mistaken for an action.
constexpr EFI_QUESTION_ID kVlanId = 1, kPriority = 2, kFirstRow = 3, kAdd = 0x1000, kRemove = 0x2000, kEnter = 0x3000;
// The package's strings end at 18: the first row's string is the next one made.
constexpr EFI_STRING_ID kFirstRowString = 19;

// Records every controller ConnectController offers to drivers; never starts on any.
std::vector<EFI_HANDLE> gConnected;
// ConnectController asks a binding's Supported before it starts it, so refusing here records the
// controller without ever taking hold of it. It may ask about one controller several times in a
// row; such repeats are folded into one entry, while the order of different controllers is kept.
EFI_STATUS RecordSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  if (gConnected.empty() || gConnected.back() != Controller) gConnected.push_back(Controller);
  return EFI_UNSUPPORTED;
}
EFI_STATUS NeverStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS NeverStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }

// Boots a machine with one in-memory NIC and the driver under test, and offers helpers that reach
// the form as a browser would and the VLANs through the host's protocol. Tests that need a fresh
// machine per table row call Shutdown and SetUp themselves; TearDown ends the last one.
class VlanSetup : public ::testing::Test {
 protected:
  void SetUp() override { Boot({"VlanSetup"}); }
  void Boot(const std::vector<std::string> &Drivers) {
    host::MachineConfig Machine;
    // A leak found by the host becomes a failure of the running test, so each test also checks
    // that the driver gives back what it took.
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = std::make_shared<host::network::MemoryWire>();
    Machine.Nics.push_back(Nic);
    for (const std::string &D : Drivers) Machine.Drivers.push_back(host::ImagePath(D));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    // The VLAN protocol goes onto the NIC before the connect, so that it is already there when
    // drivers are offered the controller.
    ASSERT_EQ(host::network::InstallVlanConfig(NicHandle), EFI_SUCCESS);
    ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // The recorder is installed after the first connect, so that connect is not recorded. Its
    // version 0x10 also differs from the 0x0A by which the Stop test picks out the driver's own
    // binding.
    Recorder = {RecordSupported, NeverStart, NeverStop, 0x10, nullptr, nullptr};
    // A null handle asks for a new one, which is known only after the install; that is why the
    // recorder's two handle fields are filled in afterwards.
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(BS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Recorder),
              EFI_SUCCESS);
    Recorder.ImageHandle = Recorder.DriverBindingHandle = Handle;
    // The list is a global that outlives a machine, so without this a reboot inside a test would
    // keep handles of the previous one.
    gConnected.clear();
  }
  void TearDown() override { host::Shutdown(); }

  EFI_HII_HANDLE FormHandle() { return host::services::HiiPackageListWithGuid(kFormSet); }

  // Opens the form set at its first form. The scripted tests expect EFI_ABORTED from it even when
  // an Add or Remove worked, so success is judged by the pages and the VLANs, not by this status.
  EFI_STATUS Send() {
    EFI_HII_HANDLE Handle = FormHandle();
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = kFormSet;
    return B->SendForm(B, &Handle, 1, &Guid, 0, nullptr, nullptr);
  }

  EFI_VLAN_CONFIG_PROTOCOL *Vlan() {
    VOID *Interface = nullptr;
    EXPECT_EQ(BS->HandleProtocol(NicHandle, &gEfiVlanConfigProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_VLAN_CONFIG_PROTOCOL *>(Interface);
  }

  // Exporting with a size of zero and no buffer makes the database report the size it needs. The
  // status is dropped because the call is meant to find the buffer too small.
  UINTN PackageSize() {
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    UINTN Size = 0;
    Db->ExportPackageLists(Db, FormHandle(), &Size, nullptr);
    return Size;
  }

  std::u16string String(EFI_STRING_ID Id) {
    CHAR16 Text[128];
    // GetString counts in bytes, so this is 256 rather than 128. A failed lookup gives the same
    // empty text as an empty string would.
    UINTN Size = sizeof Text;
    EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
    if (Strings->GetString(Strings, "en-US", FormHandle(), Id, Text, &Size, nullptr) != EFI_SUCCESS) return u"";
    return Text;
  }

  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HANDLE NicHandle = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL Recorder{};
};

// The questions of a page that are list rows.
std::vector<EFI_QUESTION_ID> Rows(const host::forms::RenderedPage &Page) {
  std::vector<EFI_QUESTION_ID> Out;
  for (EFI_QUESTION_ID Q : Page.Questions) {
    // Accepts ids 3 to 102, which leaves out the two number questions below and the action
    // questions above.
    if (Q >= kFirstRow && Q < kFirstRow + 100) Out.push_back(Q);
  }
  return Out;
}

// The form set opens on form 2, a menu whose one question leads to the list on form 1. With no
// script, exactly one page is drawn.
TEST_F(VlanSetup, PublishesTheFormUnderTheNicsMac) {
  ASSERT_NE(FormHandle(), nullptr);
  EXPECT_EQ(String(3), u"VLAN Configuration (MAC:525400123456)");
  R Renderer;
  EXPECT_EQ(Send(), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), 1u);
  EXPECT_EQ(Renderer.Pages[0].FormId, 2);
  EXPECT_EQ(Renderer.Pages[0].Questions, (std::vector<EFI_QUESTION_ID>{kEnter}));
}

TEST_F(VlanSetup, EnteringListsTheConfiguredVlans) {
  struct Case {
    const char *What;
    std::vector<std::pair<UINT16, UINT8>> Configured;
    size_t Rows;
    std::u16string FirstRow;
  } Cases[] = {
      {"none", {}, 0, u""},
      {"one", {{10, 3}}, 1, u"  VLAN ID:  10, Priority:3"},
      {"two", {{5, 7}, {4094, 0}}, 2, u"  VLAN ID:   5, Priority:7"},
  };
  for (const Case &C : Cases) {
    // Every row of the table gets its own machine, so VLANs of one case cannot show up in the
    // next. Boot also renews BS and NicHandle, which belong to the machine just shut down.
    host::Shutdown();
    SetUp();
    for (const auto &[Id, Priority] : C.Configured) ASSERT_EQ(Vlan()->Set(Vlan(), Id, Priority), EFI_SUCCESS);
    R Renderer;
    Renderer.Then(R::Choose(kEnter));
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    // One page is the menu and the second is the list drawn after kEnter was chosen.
    ASSERT_EQ(Renderer.Pages.size(), 2u) << C.What;
    const host::forms::RenderedPage &Page = Renderer.Pages[1];
    EXPECT_EQ(Page.FormId, 1) << C.What;
    EXPECT_EQ(Rows(Page).size(), C.Rows) << C.What;
    EXPECT_EQ(Page.Numbers.at(kVlanId), 0u) << C.What;
    EXPECT_EQ(Page.Numbers.at(kPriority), 0u) << C.What;
    // The id is padded to four places, so 10 follows two spaces and 5 follows three. The empty
    // case has no first row whose string could be read.
    if (C.Rows > 0) EXPECT_EQ(String(kFirstRowString), C.FirstRow) << C.What;
  }
}

// Adding through the form is checked in three places: the host's VLAN table, the controllers
// offered to drivers, and the page redrawn afterwards. The second case shows that an existing id
// is updated in place and its neighbour left alone.
TEST_F(VlanSetup, AddSetsTheVlanAndReconnectsItsDevice) {
  struct Case {
    const char *What;
    std::map<UINT16, UINT8> Before;
    UINT16 Id;
    UINT8 Priority;
    std::map<UINT16, UINT8> After;
  } Cases[] = {
      {"a new VLAN", {}, 5, 7, {{5, 7}}},
      {"a new priority for an existing VLAN", {{5, 1}, {6, 2}}, 5, 4, {{5, 4}, {6, 2}}},
      {"VLAN 0", {}, 0, 0, {{0, 0}}},
  };
  for (const Case &C : Cases) {
    host::Shutdown();
    SetUp();
    for (const auto &[Id, Priority] : C.Before) ASSERT_EQ(Vlan()->Set(Vlan(), Id, Priority), EFI_SUCCESS);
    R Renderer;
    Renderer.Then(R::Choose(kEnter))
        .Then(R::SetNumber(kVlanId, C.Id))
        .Then(R::SetNumber(kPriority, C.Priority))
        .Then(R::Choose(kAdd));
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    EXPECT_EQ(host::network::VlansOf(NicHandle), C.After) << C.What;
    EFI_HANDLE Child = host::network::VlanChild(NicHandle, C.Id);
    ASSERT_NE(Child, nullptr) << C.What;
    // Exactly one entry is expected, so the VLANs set directly beforehand must not have caused a
    // connect either.
    EXPECT_EQ(gConnected, std::vector<EFI_HANDLE>{Child}) << C.What << ": the VLAN device, not the NIC";
    const host::forms::RenderedPage &Last = Renderer.Pages.back();
    EXPECT_EQ(Rows(Last).size(), C.After.size()) << C.What;
    EXPECT_EQ(Last.Numbers.at(kVlanId), 0u) << C.What << ": reset after the add";
    EXPECT_EQ(Last.Numbers.at(kPriority), 0u) << C.What;
  }
}

// Three VLANs are configured each time. A connect is expected only when the last one goes; while
// some remain, no controller may be offered to drivers.
TEST_F(VlanSetup, RemoveTakesTheMarkedVlansAndReconnectsTheNicWhenNoneIsLeft) {
  struct Case {
    const char *What;
    std::vector<EFI_QUESTION_ID> Marked;
    std::map<UINT16, UINT8> After;
    std::vector<EFI_HANDLE> Connected;  // the first controller connected; null stands for the NIC
  } Cases[] = {
      {"nothing marked", {}, {{5, 1}, {10, 2}, {20, 3}}, {}},
      {"the second", {kFirstRow + 1}, {{5, 1}, {20, 3}}, {}},
      {"all", {kFirstRow, kFirstRow + 1, kFirstRow + 2}, {}, {nullptr}},
  };
  for (const Case &C : Cases) {
    host::Shutdown();
    SetUp();
    for (auto [Id, Priority] : std::map<UINT16, UINT8>{{5, 1}, {10, 2}, {20, 3}})
      ASSERT_EQ(Vlan()->Set(Vlan(), Id, Priority), EFI_SUCCESS);
    R Renderer;
    Renderer.Then(R::Choose(kEnter));
    // Rows follow the order of the VLANs, so kFirstRow + 1, question 4, marks VLAN 10 out of 5, 10
    // and 20.
    for (EFI_QUESTION_ID Q : C.Marked) Renderer.Then(R::SetNumber(Q, 1));
    Renderer.Then(R::Choose(kRemove));
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    EXPECT_EQ(host::network::VlansOf(NicHandle), C.After) << C.What;
    std::vector<EFI_HANDLE> Expected;
    // NicHandle changes with each boot, while the table is built before the loop, so the NIC is
    // filled in only here.
    for (EFI_HANDLE H : C.Connected) Expected.push_back(H == nullptr ? NicHandle : H);
    // A recursive connect of the NIC goes on to its children (the form's handle): only the first counts.
    if (gConnected.size() > 1) gConnected.resize(1);
    EXPECT_EQ(gConnected, Expected) << C.What;
    const host::forms::RenderedPage &Last = Renderer.Pages.back();
    EXPECT_EQ(Rows(Last).size(), C.After.size()) << C.What;
    // After VLAN 10 is removed, VLAN 20 moves from question 5 up to question 4, the one that was
    // marked. A mark left there would select the wrong VLAN for the next Remove.
    for (EFI_QUESTION_ID Q : Rows(Last)) EXPECT_EQ(Last.Numbers.at(Q), 0u) << C.What << ": marks cleared";
  }
}

TEST_F(VlanSetup, ListShowsTheFirstHundredAndReusesItsStrings) {
  // The remainder keeps priorities within 0 to 7: VLAN 100 gets 4, as 100 is 12 times 8 plus 4.
  for (UINT16 Id = 1; Id <= 120; ++Id) ASSERT_EQ(Vlan()->Set(Vlan(), Id, Id % 8), EFI_SUCCESS);
  UINTN Sizes[3];
  // The first entry has already made the 100 row strings when its size is taken, so equal sizes on
  // the second and third show that the strings are rewritten and not added again.
  for (UINTN &Size : Sizes) {
    R Renderer;
    Renderer.Then(R::Choose(kEnter));
    EXPECT_EQ(Send(), EFI_ABORTED);
    ASSERT_EQ(Renderer.Pages.size(), 2u);
    std::vector<EFI_QUESTION_ID> Shown = Rows(Renderer.Pages[1]);
    ASSERT_EQ(Shown.size(), 100u);
    EXPECT_EQ(Shown.front(), kFirstRow);
    EXPECT_EQ(Shown.back(), kFirstRow + 99);
    Size = PackageSize();
  }
  EXPECT_EQ(Sizes[1], Sizes[0]) << "the package grows at every entry";
  EXPECT_EQ(Sizes[2], Sizes[0]);
  EXPECT_EQ(String(kFirstRowString), u"  VLAN ID:   1, Priority:1");
  // String 118 belongs to the hundredth row; VLANs 101 to 120 are configured but get no row.
  EXPECT_EQ(String(kFirstRowString + 99), u"  VLAN ID: 100, Priority:4");
}

TEST_F(VlanSetup, RouteConfigRefusesBadStoresAndStoresNothing) {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HANDLE Child = nullptr;
  // The handle that published the package list is also the one that carries the form's
  // configuration access protocol.
  ASSERT_EQ(Db->GetPackageListHandle(Db, FormHandle(), &Child), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiHiiConfigAccessProtocolGuid, &Interface), EFI_SUCCESS);
  auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  const std::u16string Own = host::forms::ConfigHeader(kFormSet, u"VlanNvData", nullptr);
  std::vector<UINT8> Block(104, 0);
  // Builds a whole store with the id in bytes 0 and 1, low byte first, and the priority in byte 2:
  // 4094 is 0x0FFE and becomes FE 0F.
  auto With = [&](UINT16 Id, UINT8 Priority) {
    std::vector<UINT8> B = Block;
    B[0] = (UINT8)Id;
    B[1] = (UINT8)(Id >> 8);
    B[2] = Priority;
    return Own + u"&" + host::forms::BlockText(B.data(), 0, 104);
  };
  struct Case {
    const char *What;
    std::u16string Config;
    EFI_STATUS Result;
  } Cases[] = {
      {"a good store", With(4094, 7), EFI_SUCCESS},
      {"VLAN id 4095", With(4095, 0), EFI_INVALID_PARAMETER},
      {"priority 8", With(1, 8), EFI_INVALID_PARAMETER},
      {"a 101st mark", Own + u"&OFFSET=0067&WIDTH=0002&VALUE=0101", EFI_INVALID_PARAMETER},
      {"another store", host::forms::ConfigHeader(kFormSet, u"Other", nullptr) + u"&OFFSET=0&WIDTH=1&VALUE=00",
       EFI_NOT_FOUND},
  };
  for (Case &C : Cases) {
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Access->RouteConfig(Access, C.Config.data(), &Progress);
    // In the table this status stands for any error; the exact code is compared only for the other
    // results.
    if (C.Result == EFI_INVALID_PARAMETER) {
      EXPECT_TRUE(EFI_ERROR(Status)) << C.What;
    } else {
      EXPECT_EQ(Status, C.Result) << C.What;
    }
    EXPECT_NE(Progress, nullptr) << C.What;
    if (Status == EFI_SUCCESS) EXPECT_EQ(*Progress, 0) << C.What << ": progress at the end";
    // This holds for the good store too: routing a configuration does not create a VLAN, which
    // takes the Add action.
    EXPECT_TRUE(host::network::VlansOf(NicHandle).empty()) << C.What;
  }
  // Extract always gives an all-zero store.
  ASSERT_EQ(Vlan()->Set(Vlan(), 9, 2), EFI_SUCCESS);
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  auto Blocks = host::forms::ReadConfigBlocks(Results);
  // The result text is pool memory owned by the caller; it is freed once parsed, or the leak check
  // would fail the test.
  BS->FreePool(Results);
  ASSERT_TRUE(Blocks);
  ASSERT_EQ(Blocks->size(), 1u);
  EXPECT_EQ((*Blocks)[0].Bytes, Block);
}

TEST_F(VlanSetup, StopRefusesChildrenOtherThanTheForm) {
  EFI_HANDLE Handles[8];
  UINTN Size = sizeof Handles;
  ASSERT_EQ(BS->LocateHandle(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Size, Handles), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  for (UINTN I = 0; I < Size / sizeof(EFI_HANDLE); ++I) {
    EFI_DRIVER_BINDING_PROTOCOL *Candidate = nullptr;
    BS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Candidate));
    // Among the installed bindings, the driver's is recognised by its version; the recorder, with
    // 0x10, is passed over.
    if (Candidate != nullptr && Candidate->Version == 0x0A) Binding = Candidate;
  }
  ASSERT_NE(Binding, nullptr);
  // Any two handles that are not the driver's form will do, and binding handles are at hand.
  EFI_HANDLE Two[2] = {Handles[0], Handles[1]};
  EXPECT_EQ(Binding->Stop(Binding, NicHandle, 2, Two), EFI_DEVICE_ERROR);
  EXPECT_EQ(Binding->Start(Binding, NicHandle, nullptr), EFI_ALREADY_STARTED);
  // A whole disconnect takes the form away; a connect brings it back with the VLANs still there.
  ASSERT_EQ(Vlan()->Set(Vlan(), 7, 1), EFI_SUCCESS);
  EXPECT_EQ(BS->DisconnectController(NicHandle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FormHandle(), nullptr);
  EXPECT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_NE(FormHandle(), nullptr);
  // The VLAN survives because the host's protocol on the NIC holds it, not the driver that was
  // disconnected.
  EXPECT_EQ(host::network::VlansOf(NicHandle), (std::map<UINT16, UINT8>{{7, 1}}));
}

// What a person sees: the menu entered with Enter on FormDisplay, the list drawn on the screen grid.
TEST_F(VlanSetup, FormDisplayShowsTheListAfterEnteringTheMenu) {
  // SetUp has booted without FormDisplay, so the machine is started again with it as the browser.
  host::Shutdown();
  Boot({"FormDisplay", "VlanSetup"});
  ASSERT_EQ(Vlan()->Set(Vlan(), 10, 3), EFI_SUCCESS);
  host::ConsoleKeys()->PushText("{enter}");
  // One key is queued. Once the menu is entered the browser waits for another, and the guarded run
  // ends as InputExhausted with the list still on the grid.
  host::RunOutcome Run = host::RunGuarded([&] { Send(); });
  EXPECT_EQ(Run.How, host::RunEnd::InputExhausted) << Run.Message;
  std::string Shown = host::ConsoleGrid()->Dump();
  for (const char *Line : {"Create new VLAN", "VLAN ID", "Priority", "Add VLAN", "Configured VLAN List",
                           "VLAN ID:  10, Priority:3", "Remove VLAN"})
    EXPECT_NE(Shown.find(Line), std::string::npos) << Line << "\n" << Shown;
}

}  // namespace
