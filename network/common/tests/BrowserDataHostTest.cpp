// The form helpers' browser data against the host form browser and configuration routing: a publisher's
// callback reads the browser's values (always with its header), turns them into its block with ConfigToBlock,
// changes them and hands them back with and without a header, as the network and menu forms do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "host/forms/tests/BrowserFixture.h"
#include "host/services/Services.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/FormHelpers.h"

namespace {

using namespace forms_test;
using R = host::forms::ScriptedRenderer;

// Sends one form through the whole exchange: the scripted renderer chooses question 3, the browser
// calls the publisher, and the callback reads the current values, converts them to a block and
// hands back two changed bytes, which the next page must show. The host services, browser and
// consoles have to be installed before the form is sent. UseFormVarStore gets the same GUID and
// name as the form set's store, because the helpers take neither as an argument.
const EFI_GUID kSet = {0x2d4c6e80, 0x5555, 0x4c2a, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x63}};

TEST(BrowserDataHost, CallbackReadsChangesAndHandsBackTheStore) {
  testing_support::BootHostImage();
  ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  ASSERT_EQ(host::forms::InstallFormBrowser(), EFI_SUCCESS);
  ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
  UseFormVarStore(&kSet, u"Data");

  Publisher P(kSet, u"Data", 16);
  Ifr F;
  F.FormSet(kSet, 1).VarStore(1, kSet, "Data", 16).Form(1, 2);
  F.Numeric(1, 1, 0, 3, 0, 0, 0, 255, 1).Numeric(2, 1, 1, 3, 0, 0, 0, 255, 1).Action(3, 4, EFI_IFR_FLAG_CALLBACK);
  F.End().End();
  // Different starting values keep the bytes apart: byte 0 backs question 1 and byte 1 backs
  // question 2.
  P.Write(0, 1, 5);
  P.Write(1, 1, 6);
  P.Publish(F.Package());

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = host::services::ConfigRouting();
  std::u16string Retrieved, Header;
  UINT8 Block[16] = {};
  P.OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Id, UINT8, EFI_IFR_TYPE_VALUE *,
                     EFI_BROWSER_ACTION_REQUEST *) -> EFI_STATUS {
    // Other actions and questions are declined, so the exchange runs just for the chosen question.
    if (Action != EFI_BROWSER_ACTION_CHANGED || Id != 3) return EFI_UNSUPPORTED;
    CHAR16 *Own = BuildConfigHeader(nullptr);
    Header = Own;
    PoolRelease(Own);
    CHAR16 *Text = AccessBrowserData(nullptr);
    if (Text == nullptr) return EFI_DEVICE_ERROR;
    Retrieved = Text;
    UINTN Size = sizeof Block;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Routing->ConfigToBlock(Routing, Text, Block, &Size, &Progress);
    PoolRelease(Text);
    if (EFI_ERROR(Status)) return Status;
    // Back with a header: the first byte doubled.
    Block[0] = (UINT8)(Block[0] * 2);
    // Asks for byte 0 alone, so the response carries the doubled value, 5 * 2 = 10, and question 2
    // is left to the next hand-back.
    std::u16string Request = Header + u"&OFFSET=0&WIDTH=1";
    EFI_STRING Response = nullptr;
    Status = Routing->BlockToConfig(Routing, const_cast<CHAR16 *>(Request.c_str()), Block, sizeof Block, &Response,
                                    &Progress);
    if (EFI_ERROR(Status)) return Status;
    // AccessBrowserData returns the pointer it was given, so Handed may only be compared with null
    // once Response is freed.
    CHAR16 *Handed = AccessBrowserData(Response);
    gBS->FreePool(Response);
    if (Handed == nullptr) return EFI_DEVICE_ERROR;
    // And without one: the second byte set.
    if (AccessBrowserData(u"OFFSET=1&WIDTH=1&VALUE=2a") == nullptr) return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
  };
  R Renderer;
  Renderer.Then(R::Choose(3));
  EFI_FORM_BROWSER2_PROTOCOL *Browser = host::forms::FormBrowser();
  EFI_GUID Guid = kSet;
  EXPECT_EQ(Browser->SendForm(Browser, &P.Hii, 1, &Guid, 0, nullptr, nullptr), EFI_ABORTED) << "the script ran out";
  ASSERT_FALSE(Header.empty());
  EXPECT_EQ(Retrieved.substr(0, Header.size()), Header) << "the browser's text comes with the store's header";
  // The callback doubled byte 0 of Block but not byte 1, which therefore still shows the value
  // read from the browser.
  EXPECT_EQ(Block[1], 6);
  // Page 0 was drawn before the choice, page 1 after the callback; 0x2a is 42.
  ASSERT_GE(Renderer.Pages.size(), 2u);
  EXPECT_EQ(Renderer.Pages[1].Numbers[1], 10u) << "handed back with a header";
  EXPECT_EQ(Renderer.Pages[1].Numbers[2], 42u) << "handed back without one";
  testing_support::ShutdownHostImage();
}

}  // namespace
