// The resolution form end to end on the host: the PlatformSetup image under the form browser, with a
// scripted renderer for the form's contract and with the FormDisplay image on the screen grid for what a
// person sees; PlatformConfig written, and the screen tokens set from it at the next start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/ConfigText.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/forms/StandIns.h"
#include "host/platform/PlatformServices.h"
#include "host/services/Services.h"
#include "uefi/Protocol/HiiConfig.h"
#include "uefi/Protocol/Pcd.h"

namespace {

using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;

// Runs the PlatformSetup driver on an emulated machine and checks its resolution form from the
// stored variable through to the screen tokens. The fixture does the common work: Boot starts the
// drivers, Send opens the form and returns when it closes, and StoredConfig reads back what was
// written. A scripted renderer or key presses at the FormDisplay driver answer the form. The
// variable store is a file that outlives Shutdown, which is how a choice passes from one boot to
// the next.
const EFI_GUID kFormSet = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
const EFI_GUID kPathId = {0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};
constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Order matters: form answers and preselections are indices into this list, so 2 is 1024x600, 5 is
// 1280x720, 7 is 1600x900 and the last valid index is 9.
const std::vector<std::pair<UINT32, UINT32>> kTenModes = {{640, 480},   {800, 600},  {1024, 600},  {1024, 768},
                                                          {1152, 864},  {1280, 720}, {1280, 1024}, {1600, 900},
                                                          {1920, 1080}, {2560, 1440}};

class PlatformSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    host::platform::ResetPcdTokens();  // a power cycle: the tokens start at the platform's defaults
    char Name[] = "/tmp/platform-setup-XXXXXX";
    // mkstemp creates the file only to claim a unique name; it is removed again so that the first
    // boot finds no variable store.
    int Fd = mkstemp(Name);
    close(Fd);
    std::remove(Name);
    Store = Name;
  }
  void TearDown() override {
    // Runs even when a test has already shut its machine down, so a second Shutdown has to be
    // harmless.
    host::Shutdown();
    std::remove(Store.c_str());
  }

  // Boots the machine with the drivers; Stored (when given) is put in PlatformConfig before they start.
  void Boot(std::vector<std::string> Drivers, const std::vector<std::pair<UINT32, UINT32>> &Modes,
            const std::vector<uint8_t> *Stored = nullptr) {
    host::MachineConfig Config;
    Config.VariableStore = Store;
    Config.GraphicsModes = Modes;
    Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    // This extra boot has no drivers, because Config.Drivers is still empty; it only writes the
    // variable. The real boot below opens the same store file, so the drivers find the record as
    // they start.
    if (Stored != nullptr) {
      ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
      ASSERT_EQ(host::SystemTable()->RuntimeServices->SetVariable(
                    const_cast<CHAR16 *>(u"PlatformConfig"), const_cast<EFI_GUID *>(&kFormSet), kAttributes,
                    Stored->size(), const_cast<uint8_t *>(Stored->data())),
                EFI_SUCCESS);
      host::Shutdown();
    }
    for (std::string &D : Drivers) D = host::ImagePath(D);
    Config.Drivers = Drivers;
    ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  }

  EFI_HII_HANDLE FormHandle() { return host::services::HiiPackageListWithGuid(kPathId); }

  // Opens the form set at its first form (form id 0) and waits until the form ends: EFI_ABORTED
  // when no action was chosen, EFI_SUCCESS after commit or discard.
  EFI_STATUS Send(EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_HII_HANDLE Handle = FormHandle();
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = kFormSet;
    return B->SendForm(B, &Handle, 1, &Guid, 0, nullptr, Request);
  }

  std::vector<uint8_t> StoredConfig() {
    std::vector<uint8_t> Data(64);
    UINTN Size = Data.size();
    EFI_STATUS Status = host::SystemTable()->RuntimeServices->GetVariable(
        const_cast<CHAR16 *>(u"PlatformConfig"), const_cast<EFI_GUID *>(&kFormSet), nullptr, &Size, Data.data());
    // An absent variable and one larger than the 64-byte buffer both come back as an empty vector.
    Data.resize(Status == EFI_SUCCESS ? Size : 0);
    return Data;
  }

  std::string Store;
};

// Builds PlatformConfig contents: width in bytes 0 to 3, height in bytes 4 to 7, 0xEE in the rest.
// Size must be at least 4. With Size 6 the height is left out, so bytes 4 and 5 hold filler.
std::vector<uint8_t> Record(UINT32 Width, UINT32 Height, size_t Size = 8) {
  std::vector<uint8_t> Bytes(Size, 0xEE);
  std::memcpy(Bytes.data(), &Width, 4);
  if (Size >= 8) std::memcpy(Bytes.data() + 4, &Height, 4);
  return Bytes;
}

TEST_F(PlatformSetup, StoredChoiceIsShownAndSetsTheScreenTokens) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Stored;  // empty: no PlatformConfig
    std::u16string Shown;
    UINT64 Preselected;
    UINT32 Width, Height;  // the tokens after the start (800 x 600: left at the defaults)
  } Cases[] = {
      {"nothing stored", {}, u"Unset", 0, 800, 600},
      {"6 bytes", Record(1280, 720, 6), u"Unset", 0, 800, 600},
      {"8 bytes", Record(1280, 720), u"1280x720", 5, 1280, 720},
      {"12 bytes: the first 8", Record(1600, 900, 12), u"1600x900", 7, 1600, 900},
      {"a resolution no mode has", Record(1024, 769), u"1024x769", 0, 1024, 769},
  };
  for (const Case &C : Cases) {
    host::platform::ResetPcdTokens();
    Boot({"PlatformSetup"}, kTenModes, C.Stored.empty() ? nullptr : &C.Stored);
    // Checked before the form is opened: the driver has to set the tokens while starting, not when
    // the form is shown.
    EXPECT_EQ(host::platform::PcdValue32(ScreenWidthPcdToken), C.Width) << C.What;
    EXPECT_EQ(host::platform::PcdValue32(ScreenHeightPcdToken), C.Height) << C.What;
    R Renderer;
    EXPECT_EQ(Send(), EFI_ABORTED) << C.What;
    ASSERT_EQ(Renderer.Pages.size(), 1u) << C.What;
    const host::forms::RenderedPage &Page = Renderer.Pages[0];
    // Question 1 is the text of the current choice, 2 the list of modes, 3 commit and 4 discard.
    EXPECT_EQ(Page.Questions, (std::vector<EFI_QUESTION_ID>{1, 2, 3, 4})) << C.What;
    EXPECT_EQ(Page.Texts.at(1), C.Shown) << C.What;
    // 1024x769 is shown and applied as stored although no mode matches it; only the preselection
    // falls back to index 0.
    EXPECT_EQ(Page.Numbers.at(2), C.Preselected) << C.What;
    EXPECT_EQ(Page.Options.at(2).size(), kTenModes.size()) << C.What;
    host::Shutdown();
  }
}

TEST_F(PlatformSetup, CommitWritesTheChosenModeAndDiscardWritesNothing) {
  struct Case {
    const char *What;
    EFI_QUESTION_ID Action;
    std::vector<uint8_t> Stored;
  } Cases[] = {{"discard", 4, {}}, {"commit", 3, Record(1024, 600)}};  // one variable store for both
  // Discard has to run first: after a commit the shared variable would hold 1024x600 and the check
  // for an empty one would fail.
  for (const Case &C : Cases) {
    Boot({"PlatformSetup"}, kTenModes);
    R Renderer;
    // Index 2 is 1024x600 in kTenModes. Both actions end the form with EFI_SUCCESS, so only the
    // variable tells them apart.
    Renderer.Then(R::SetNumber(2, 2)).Then(R::Choose(C.Action));
    EXPECT_EQ(Send(), EFI_SUCCESS) << C.What;
    EXPECT_EQ(StoredConfig(), C.Stored) << C.What;
    host::Shutdown();
  }
}

TEST_F(PlatformSetup, AnswersOnlyRequestsForItsOwnStore) {
  Boot({"PlatformSetup"}, kTenModes);
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(Db->GetPackageListHandle(Db, FormHandle(), &Driver), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(host::SystemTable()->BootServices->HandleProtocol(Driver, &gEfiHiiConfigAccessProtocolGuid, &Interface),
            EFI_SUCCESS);
  auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
  std::u16string Own = host::forms::ConfigHeader(kFormSet, u"MainFormState", nullptr);
  std::u16string Other = host::forms::ConfigHeader(kFormSet, u"OtherState", nullptr);
  struct Case {
    const char *What;
    std::u16string Request;
    EFI_STATUS Extract;
    EFI_STATUS Route;
  } Cases[] = {
      {"its own store", Own + u"&OFFSET=0020&WIDTH=0004", EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {"another store's name", Other + u"&OFFSET=0020&WIDTH=0004", EFI_NOT_FOUND, EFI_NOT_FOUND},
      {"another GUID", host::forms::ConfigHeader(kPathId, u"MainFormState", nullptr) + u"&OFFSET=0&WIDTH=4",
       EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    std::u16string Text = C.Request;
    EFI_STRING Progress = nullptr, Results = nullptr;
    EXPECT_EQ(Access->ExtractConfig(Access, Text.data(), &Progress, &Results), C.Extract) << C.What;
    if (Results != nullptr) {
      // Offset 0x20 with width 4 is the mode index, 0 here because nothing is stored.
      EXPECT_EQ(std::u16string(Results), Own + u"&OFFSET=0020&WIDTH=0004&VALUE=00000000") << C.What;
      host::SystemTable()->BootServices->FreePool(Results);
    }
    // A mode index past the list (10 modes) is refused; nothing is written.
    std::u16string Config = Text + u"&VALUE=0000000a";
    EXPECT_EQ(Access->RouteConfig(Access, Config.data(), &Progress), C.Route) << C.What;
    // Progress at the start of the string says that no element was accepted, for a bad value as
    // well as for a foreign header.
    EXPECT_EQ(Progress, Config.data()) << C.What;
  }
  EXPECT_TRUE(StoredConfig().empty());
  // Without a request: the whole store under the driver's own header.
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  std::u16string Whole(Results);
  host::SystemTable()->BootServices->FreePool(Results);
  EXPECT_EQ(Whole.rfind(Own + u"01041400dfc5dcd907405e4390988970935504b27fff0400&OFFSET=", 0), 0u);
  // Widths are hexadecimal: 0x24 is 36 bytes, which is the offset of the index, 0x20, plus its own
  // 4 bytes.
  EXPECT_NE(Whole.find(u"&WIDTH=24&VALUE="), std::u16string::npos) << std::string(Whole.begin(), Whole.end());
}

TEST_F(PlatformSetup, ListWaitsForAGraphicsOutput) {
  Boot({"PlatformSetup"}, {});
  {
    R Renderer;
    EXPECT_EQ(Send(), EFI_ABORTED);
    ASSERT_EQ(Renderer.Pages.size(), 1u);
    EXPECT_EQ(Renderer.Pages[0].Questions, (std::vector<EFI_QUESTION_ID>{1, 3, 4}));
  }
  // An output without modes is passed over; the next one completes the form.
  ASSERT_EQ(host::forms::InstallGraphicsOutput({}), EFI_SUCCESS);
  ASSERT_EQ(host::forms::InstallGraphicsOutput({{800, 600}, {1024, 768}}), EFI_SUCCESS);
  R Renderer;
  EXPECT_EQ(Send(), EFI_ABORTED);
  ASSERT_EQ(Renderer.Pages.size(), 1u);
  EXPECT_EQ(Renderer.Pages[0].Questions, (std::vector<EFI_QUESTION_ID>{1, 2, 3, 4}));
  // Two options show that the list came from the second output, although the form had already been
  // opened once without a list.
  EXPECT_EQ(Renderer.Pages[0].Options.at(2), (std::vector<UINT64>{0, 1}));
}

// What a person does: the form through FormDisplay on the screen, a resolution chosen, committed; after a
// reset the driver sets the screen tokens from the stored choice and the form shows it.
TEST_F(PlatformSetup, ChosenOnTheScreenAndAppliedAfterAReset) {
  Boot({"FormDisplay", "PlatformSetup"}, {{800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}});
  EXPECT_EQ(host::platform::PcdValue32(ScreenWidthPcdToken), 800u);
  // One step down from question 1 is the list, which opens on index 0; two more reach index 2,
  // 1280x720, and Enter takes it. The last step down reaches commit.
  host::ConsoleKeys()->PushText("{down}{enter}{down}{down}{enter}{down}{enter}");
  // A start value other than success, so a run that ends before Send returns fails the check
  // below.
  EFI_STATUS Status = EFI_NOT_READY;
  host::RunOutcome Run = host::RunGuarded([&] { Status = Send(); });
  EXPECT_EQ(Run.How, host::RunEnd::Normal) << Run.Message;
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(StoredConfig(), Record(1280, 720));
  host::Shutdown();

  // No record is passed in; the resolution has to come from the variable that the form wrote to
  // the store file.
  Boot({"FormDisplay", "PlatformSetup"}, {{800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}});
  EXPECT_EQ(host::platform::PcdValue32(ScreenWidthPcdToken), 1280u);
  EXPECT_EQ(host::platform::PcdValue32(ScreenHeightPcdToken), 720u);
  // No keys: the page stays on the screen when the run ends waiting for one.
  Run = host::RunGuarded([&] { Send(); });
  EXPECT_EQ(Run.How, host::RunEnd::InputExhausted) << Run.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
  for (const char *Line : {"Zelk Settings", "Preferred Resolution at    1280x720", "Change Preferred",
                           "Commit Changes and Exit", "Discard Changes and Exit", "F10=Save"})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
}

}  // namespace
