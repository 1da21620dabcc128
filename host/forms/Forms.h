// The host firmware's form browser: EFI_FORM_BROWSER2_PROTOCOL (SendForm, BrowserCallback) and the
// browser's control protocol, installed on one new handle. The browser reads the form set's IFR from the
// HII database, keeps every question's value per session in edit and saved buffers of its variable
// stores, talks to the form set's EFI_HII_CONFIG_ACCESS_PROTOCOL (through the configuration routing
// protocol when the platform has one) and draws every page through the display engine's
// FORM_RENDERER_PROTOCOL.
//
// Typical use (a test):
//   host::forms::InstallFormBrowser();
//   ... start FormDisplay, or install a ScriptedRenderer ...
//   host::forms::ClearTrace();
//   Browser->SendForm(Browser, &Handle, 1, &FormSetGuid, 0, nullptr, &Request);
//   EXPECT_EQ(host::forms::Trace(), (std::vector<std::string>{"ExtractConfig ...", ...}));
#pragma once
#include <string>
#include <vector>

#include "setup/display/FormRenderer.h"
#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Protocol/HiiConfig.h"

namespace host::forms {

// Installs both protocols on a new handle of the current platform (call after the HII services).
EFI_STATUS InstallFormBrowser();
EFI_FORM_BROWSER2_PROTOCOL *FormBrowser();
FORM_BROWSER_CONTROL_PROTOCOL *BrowserControl();

// Every call the browser made or answered since the last ClearTrace, one line each, e.g.
// "SendForm depth 1", "ExtractConfig <request>", "Callback FORM_OPEN 3", "RenderForm form 1",
// "RouteConfig <configuration>", "AskSaveChanges", "Reread".
const std::vector<std::string> &Trace();
void ClearTrace();
// Calls of a control-protocol slot the browser does not implement (1-based slot number).
UINTN ControlStubCalls(unsigned Slot);

// Nesting depth of SendForm (0 when no form is shown).
UINTN SessionDepth();

// The deepest nesting SendForm accepts.
inline constexpr UINTN kMaxSessionDepth = 8;

}  // namespace host::forms
