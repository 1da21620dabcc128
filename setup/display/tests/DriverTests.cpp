// The driver's start-up and unload: both interfaces on one handle, the two hot keys registered with the
// browser's control protocol when there is one, the string packages in the platform language, and an
// unload that leaves nothing behind, or is refused while the interfaces cannot be removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "library/hii/HiiHelpers.h"
#include "FormDisplayMessagesStrings.h"
#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/FormLayout.h"
#include "setup/display/tests/fixture/FormFixture.h"

namespace {

using namespace display_test;

struct RECORDED_HOT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
  UINT32 Action;
  UINT16 DefaultId;
  std::u16string Help;
};
std::vector<RECORDED_HOT_KEY> gRecorded;
const CHAR16 *gLastHelpPointer = nullptr;

EFI_STATUS RecordHotKey(EFI_INPUT_KEY *Key, UINT32 Action, UINT16 DefaultId, CHAR16 *Help) {
  gRecorded.push_back({Key->ScanCode, Key->UnicodeChar, Action, DefaultId, Help != nullptr ? Help : u"<null>"});
  gLastHelpPointer = Help;
  return EFI_SUCCESS;
}

FORM_BROWSER_CONTROL_PROTOCOL MakeControl() {
  FORM_BROWSER_CONTROL_PROTOCOL Control{};
  Control.AddHotKey = RecordHotKey;
  return Control;
}

VOID *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return gBS->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS ? Interface : nullptr;
}

class DisplayDriver : public ::testing::Test {
 protected:
  void SetUp() override { gRecorded.clear(); }
  void TearDown() override { EndSession(); }
};

TEST_F(DisplayDriver, EntryInstallsBothInterfacesOnOneNewHandle) {
  BeginSession();
  auto *Renderer = static_cast<FORM_RENDERER_PROTOCOL *>(Locate(gFormRendererProtocolGuid));
  auto *Popup = static_cast<EFI_HII_POPUP_PROTOCOL *>(Locate(gEfiHiiPopupProtocolGuid));
  ASSERT_NE(Renderer, nullptr);
  ASSERT_NE(Popup, nullptr);
  EXPECT_EQ(Popup->Revision, 1u);
  EXPECT_EQ(Renderer->RenderForm, RenderForm);
  EXPECT_EQ(Renderer->ClearDisplay, ClearDisplay);
  EXPECT_EQ(Renderer->AskSaveChanges, AskSaveChanges);
  EXPECT_EQ(Popup->CreatePopup, CreatePopup);
  EXPECT_EQ(gRendererPrivate.Signature, SIGNATURE_32('F', 'D', 'D', 'V'));
  ASSERT_NE(gRendererPrivate.Handle, nullptr);
  EXPECT_NE(gRendererPrivate.Handle, gImageHandle);
  VOID *OnHandle = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(gRendererPrivate.Handle, &gEfiHiiPopupProtocolGuid, &OnHandle), EFI_SUCCESS);
  EXPECT_EQ(OnHandle, Popup);
  // Without the browser's control protocol nothing is registered, and the entry still succeeds.
  EXPECT_TRUE(gRecorded.empty());
  EXPECT_NE(gBlankBuffer, nullptr);
  EXPECT_EQ(WideLength(gBlankBuffer), BLANK_BUFFER_LENGTH);
}

TEST_F(DisplayDriver, RegistersF10ThenF9WithTheBrowser) {
  BeginSession({.StartEngine = false});
  FORM_BROWSER_CONTROL_PROTOCOL Control = MakeControl();
  EFI_HANDLE Browser = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Browser, &gFormBrowserControlProtocolGuid, EFI_NATIVE_INTERFACE, &Control),
            EFI_SUCCESS);
  UINTN Before = host::OutstandingAllocations(nullptr);
  ASSERT_EQ(InitializeFormRenderer(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(gRecorded.size(), 2u);
  EXPECT_EQ(gRecorded[0].ScanCode, SCAN_F10);
  EXPECT_EQ(gRecorded[0].UnicodeChar, 0);
  EXPECT_EQ(gRecorded[0].Action, RENDER_ACTION_SUBMIT);
  EXPECT_EQ(gRecorded[0].DefaultId, 0);
  EXPECT_EQ(gRecorded[0].Help, u"F10=Save");
  EXPECT_EQ(gRecorded[1].ScanCode, SCAN_F9);
  EXPECT_EQ(gRecorded[1].Action, RENDER_ACTION_DEFAULT);
  EXPECT_EQ(gRecorded[1].Help, u"F9=Reset to Defaults");
  ASSERT_EQ(UnloadFormRenderer(gImageHandle), EFI_SUCCESS);
  // The help texts were freed after each call (the browser keeps copies): nothing is left over.
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
}

TEST_F(DisplayDriver, FrenchPlatformLanguageSelectsFrenchStrings) {
  FORM_BROWSER_CONTROL_PROTOCOL Control = MakeControl();
  BeginSession({.PlatformLang = "fr-FR", .StartEngine = false});
  EFI_HANDLE Browser = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Browser, &gFormBrowserControlProtocolGuid, EFI_NATIVE_INTERFACE, &Control),
            EFI_SUCCESS);
  ASSERT_EQ(InitializeFormRenderer(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(gRecorded.size(), 2u);
  EXPECT_EQ(gRecorded[0].Help, u"F10=Enregistrer");
  EXPECT_EQ(gRecorded[1].Help, u"F9=Valeurs par défaut");
  EXPECT_EQ(std::u16string(gEngineStrings.EscapeExit), u"Échap=Quitter");
  EXPECT_EQ(std::u16string(gEngineStrings.PressEnter), u"Appuyez sur ENTRÉE pour continuer");
  EXPECT_EQ(std::u16string(gEngineStrings.YesButton), u"[ Oui ]");
  ASSERT_EQ(UnloadFormRenderer(gImageHandle), EFI_SUCCESS);
}

TEST_F(DisplayDriver, StringFetchFallsBackToExclamation) {
  BeginSession();
  FormBuilder Form;
  EFI_STRING_ID Known = Form.Str(u"Known prompt");
  struct Case {
    const char *What;
    CHAR16 *Text;
    const char16_t *Expected;
  } Cases[] = {
      {"help, known id", HelpStringById(Known, Form.Handle()), u"Known prompt"},
      {"help, missing id", HelpStringById(0x7777, Form.Handle()), u"!"},
      {"help, null handle", HelpStringById(Known, nullptr), u"!"},
      {"message, default package", MessageStringById(STRING_TOKEN_MORE_DOWN), u"More (D/d)"},
      {"message, missing id", MessageStringById(0x7777), u"!"},
  };
  for (Case &C : Cases) {
    ASSERT_NE(C.Text, nullptr) << C.What;
    EXPECT_EQ(std::u16string(C.Text), C.Expected) << C.What;
    PoolRelease(C.Text);
  }
}

TEST_F(DisplayDriver, ClearDisplayClearsAndAsksForAFullRedraw) {
  BeginSession();
  gST->ConOut->SetAttribute(gST->ConOut, 0x1F);
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(u"left over"));
  gRepaintRequired = FALSE;
  ClearDisplay();
  EXPECT_TRUE(gRepaintRequired);
  EXPECT_EQ(host::ConsoleGrid()->Dump(), "");
  EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x07);
  EXPECT_EQ(host::ConsoleGrid()->Cell(0, 0).Attribute, 0x07);
}

// Unload: the interfaces go first; if they cannot, the unload is refused and the engine keeps working.
TEST_F(DisplayDriver, UnloadRefusedWhileAnInterfaceIsHeld) {
  BeginSession();
  EFI_HANDLE Handle = gRendererPrivate.Handle;
  VOID *Held = nullptr;
  // Held by a driver that cannot be disconnected (the firmware's own handle has no driver binding).
  ASSERT_EQ(gBS->OpenProtocol(Handle, &gFormRendererProtocolGuid, &Held, host::FirmwareHandle(), Handle,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // UninstallMultipleProtocolInterfaces reports any failure as EFI_INVALID_PARAMETER.
  EXPECT_EQ(UnloadFormRenderer(gImageHandle), EFI_INVALID_PARAMETER);
  EXPECT_NE(Locate(gFormRendererProtocolGuid), nullptr);
  EXPECT_NE(Locate(gEfiHiiPopupProtocolGuid), nullptr);
  EXPECT_NE(gEngineStrings.PressEnter, nullptr);
  EXPECT_NE(gMessagesHandle, nullptr);
  ASSERT_EQ(gBS->CloseProtocol(Handle, &gFormRendererProtocolGuid, host::FirmwareHandle(), Handle), EFI_SUCCESS);
  // EndSession unloads for real now.
}

// Start-up failures are not reported: with any one allocation failing the entry still succeeds, the
// engine stays usable, and the unload still frees what was made.
TEST_F(DisplayDriver, StartUpSurvivesAnyFailedAllocation) {
  for (UINTN Nth = 1; Nth < 400; ++Nth) {
    BeginSession({.StartEngine = false});
    UINTN Before = host::OutstandingAllocations(nullptr);
    host::FailAllocationAfter(Nth);
    ASSERT_EQ(InitializeFormRenderer(gImageHandle, gST), EFI_SUCCESS) << Nth;
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    // Whatever was cached, every string reads as text.
    ASSERT_NE(gEngineStrings.PressEnter, nullptr) << Nth;
    ASSERT_NE(gEngineStrings.MoveHighlight, nullptr) << Nth;
    ASSERT_EQ(UnloadFormRenderer(gImageHandle), EFI_SUCCESS) << Nth;
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << Nth;
    EndSession();
    if (!Failed) return;
  }
  FAIL() << "start-up makes more allocations than the sweep covers";
}

// The image as the firmware runs it: started, found by its protocols, unloaded without leftovers.
TEST(DisplayImage, LoadStartUnloadLeavesNothing) {
  host::MachineConfig Config;
  std::vector<host::LeakReport> Leaks;
  Config.OnLeak = [&](const host::LeakReport &Report) { Leaks.push_back(Report); };
  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(host::LoadImageFile(host::ImagePath("FormDisplay"), &Image), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  VOID *Renderer = nullptr;
  VOID *Popup = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gFormRendererProtocolGuid, nullptr, &Renderer), EFI_SUCCESS);
  ASSERT_EQ(Bs->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Popup), EFI_SUCCESS);
  EXPECT_EQ(
      host::ImageAt(reinterpret_cast<const void *>(reinterpret_cast<FORM_RENDERER_PROTOCOL *>(Renderer)->RenderForm)),
      Image);

  // While a driver holds the interface the image refuses to go, and its code stays mapped.
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &gFormRendererProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
  VOID *Held = nullptr;
  ASSERT_EQ(Bs->OpenProtocol(Handle, &gFormRendererProtocolGuid, &Held, host::FirmwareHandle(), Handle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(Bs->UnloadImage(Image)));
  EXPECT_TRUE(host::IsImage(Image));
  VOID *Again = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Again), EFI_SUCCESS);
  ASSERT_EQ(Bs->CloseProtocol(Handle, &gFormRendererProtocolGuid, host::FirmwareHandle(), Handle), EFI_SUCCESS);

  ASSERT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateProtocol(&gFormRendererProtocolGuid, nullptr, &Renderer), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Popup), EFI_NOT_FOUND);
  for (const host::LeakReport &Report : Leaks) ADD_FAILURE() << Report.Text;
  host::Shutdown();
}

}  // namespace
