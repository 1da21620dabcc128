// A small front end for the host firmware until the menu application shows the device manager: lists the
// platform-setup form sets in the HII database, shows the one chosen through the form browser, and resets
// the machine on request (or when the browser says a reset is needed), so that a choice made in a form
// can be seen applied at the next start.
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/display/FormRenderer.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Protocol/Pcd.h"

namespace {

// One digit key chooses a form, so the list ends at 9.
constexpr UINTN kMaxForms = 9;

struct FORM_ENTRY {
  EFI_HII_HANDLE Handle;
  EFI_GUID FormSet;
  // From pool and possibly null; ImageMain releases it after the menu loop.
  CHAR16 *Title;
};

// Reads before waiting, so a key already pending is taken at once. It reads again after each wait,
// because the event alone does not guarantee a readable key.
EFI_INPUT_KEY WaitKey() {
  EFI_INPUT_KEY Key = {};
  for (;;) {
    if (gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) == EFI_SUCCESS) return Key;
    UINTN Index = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
  }
}

// Fills Forms, which must have room for kMaxForms entries, and returns the number used. Package
// lists without a form set of the platform-setup class take up no entry.
UINTN CollectForms(FORM_ENTRY *Forms) {
  UINTN Count = 0;
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr && Count < kMaxForms; ++Index) {
    EFI_STRING_ID Title = 0, Help = 0;
    EFI_GUID Guid;
    if (!FindClassFormSet(Handles[Index], &gEfiHiiPlatformSetupFormsetGuid, &Title, &Help, &Guid)) continue;
    Forms[Count].Handle = Handles[Index];
    Forms[Count].FormSet = Guid;
    Forms[Count].Title = HiiFetchString(Handles[Index], Title, nullptr);
    ++Count;
  }
  // Only the array is released; the handles in it were copied and stay valid.
  if (Handles != nullptr) PoolRelease(Handles);
  return Count;
}

VOID ResetMachine() {
  PrintToConsole(u"Resetting the machine.\r\n");
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
  // May be null; only the form browser is required, so this is tested before use.
  auto *Control = static_cast<FORM_BROWSER_CONTROL_PROTOCOL *>(LocateProtocolOrNull(&gFormBrowserControlProtocolGuid));
  if (Browser == nullptr) {
    PrintToConsole(u"No form browser.\r\n");
    return EFI_NOT_FOUND;
  }
  FORM_ENTRY Forms[kMaxForms];
  // Collected once, so form sets published while the launcher runs do not appear.
  UINTN Count = CollectForms(Forms);
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    // Light gray on black, set before clearing so that the whole screen takes it, whatever colors
    // the last form left.
    gST->ConOut->SetAttribute(gST->ConOut, 0x07);
    gST->ConOut->ClearScreen(gST->ConOut);
    PrintToConsole(u"Form launcher\r\n\r\n");
    PrintToConsole(u"Screen tokens at this start: %u x %u\r\n\r\n", GetPcd32ByToken(ScreenWidthPcdToken),
                   GetPcd32ByToken(ScreenHeightPcdToken));
    if (Count == 0) PrintToConsole(u"  No platform-setup forms are published.\r\n");
    for (UINTN Index = 0; Index < Count; ++Index)
      PrintToConsole(u"  %u. %s\r\n", (UINT32)(Index + 1), Forms[Index].Title != nullptr ? Forms[Index].Title : u"?");
    PrintToConsole(u"\r\n  R. Reset the machine\r\n  Q. Quit\r\n\r\nChoice: ");
    EFI_INPUT_KEY Key = WaitKey();
    PrintToConsole(u"\r\n");
    // Setting bit 0x20 folds upper case to lower: R is 0x52 and becomes 0x72, r. A key without a
    // character gives 0x20, which matches neither letter; Escape is known by its scan code.
    CHAR16 Letter = Key.UnicodeChar | 0x20;
    if (Letter == u'q' || Key.ScanCode == SCAN_ESC) break;
    if (Letter == u'r') {
      ResetMachine();
      break;
    }
    // With three forms only 1 to 3 pass, and with none no key does, which keeps the index below
    // within the filled entries. Other keys redraw the menu.
    if (Key.UnicodeChar < u'1' || Key.UnicodeChar >= u'1' + Count) continue;
    FORM_ENTRY &Chosen = Forms[Key.UnicodeChar - u'1'];
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // Form id 0 opens the form set at its first form. The status of the last form shown becomes
    // the launcher's own result.
    Status = Browser->SendForm(Browser, &Chosen.Handle, 1, &Chosen.FormSet, 0, nullptr, &Request);
    if (Request == EFI_BROWSER_ACTION_REQUEST_RESET || (Control != nullptr && Control->QueryResetNeeded())) {
      ResetMachine();
      break;
    }
  }
  // Each way out of the loop comes through here, a reset that returned included.
  for (UINTN Index = 0; Index < Count; ++Index)
    if (Forms[Index].Title != nullptr) PoolRelease(Forms[Index].Title);
  gST->ConOut->ClearScreen(gST->ConOut);
  return Status;
}
