// Driver entry and unload of the display engine, its two string packages and the string cache, and the
// display-engine members that are not the page itself.
#include "setup/display/DisplayEngine.h"

#include "FormDisplayHelpStrings.h"
#include "FormDisplayMessagesStrings.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/FormLayout.h"
#include "uefi/Protocol/LoadedImage.h"

// Starts and stops the display engine: it publishes two string packages, caches their strings, and
// installs the form renderer and pop-up interfaces on one handle. InitializeFormRenderer fills the
// shared state (package handles, gEngineStrings, blank buffer) and UnloadFormRenderer takes it
// down again, interfaces first. The message package has to be published before the hot keys are
// registered, because MessageStringById fetches their help text from it. A string that cannot be
// fetched is replaced by an exclamation mark, so a missing translation does not stop the start.
RENDERER_PRIVATE gRendererPrivate = {
    RENDERER_PRIVATE_SIGNATURE,
    nullptr,
    {RenderForm, ClearDisplay, AskSaveChanges},
    {EFI_HII_POPUP_PROTOCOL_REVISION, CreatePopup},
};

EFI_HII_HANDLE gHelpStringsHandle = nullptr;
EFI_HII_HANDLE gMessagesHandle = nullptr;
RENDERER_SERVICES gRendererServices;
ENGINE_STRINGS gEngineStrings;
CHAR16 *gBlankBuffer = nullptr;

namespace {

// HII protocols the engine looks up but draws nothing with (UEFI 2.10, 34.2, 35.1, 35.2).
inline constexpr EFI_GUID kHiiConfigRoutingGuid = {
    0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};
inline constexpr EFI_GUID kHiiFontGuid = {0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};
inline constexpr EFI_GUID kHiiImageGuid = {
    0x31a6406a, 0x6bdf, 0x4e46, {0xb2, 0xa2, 0xeb, 0xaa, 0x89, 0xc4, 0x09, 0x20}};

// Shown when a string cannot be fetched and not even the package's "!" is to be had.
const CHAR16 kBuiltInExclamation[] = u"!";

// Ties a cache field to its string id. The field is a pointer to member, so one loop can fill or
// release gEngineStrings from a table.
struct CACHED_STRING {
  const CHAR16 *ENGINE_STRINGS::*Field;
  EFI_STRING_ID Id;
};

// A field of ENGINE_STRINGS without a row in one of the two tables stays null. The table also
// decides the package: these ids are fetched from the key-help list.
const CACHED_STRING kHelpStrings[] = {
    {&ENGINE_STRINGS::EnterSelect, STRING_TOKEN_ENTER_SELECT},
    {&ENGINE_STRINGS::EnterCommit, STRING_TOKEN_ENTER_COMMIT},
    {&ENGINE_STRINGS::EscapeExitEntry, STRING_TOKEN_ESCAPE_EXIT_ENTRY},
    {&ENGINE_STRINGS::EscapeExit, STRING_TOKEN_ESCAPE_EXIT},
    {&ENGINE_STRINGS::AdjustNumber, STRING_TOKEN_ADJUST_NUMBER},
    {&ENGINE_STRINGS::PlusMoveUp, STRING_TOKEN_PLUS_MOVE_UP},
    {&ENGINE_STRINGS::MinusMoveDown, STRING_TOKEN_MINUS_MOVE_DOWN},
    {&ENGINE_STRINGS::MoveHighlight, STRING_TOKEN_MOVE_HIGHLIGHT},
    {&ENGINE_STRINGS::DecimalNumericInput, STRING_TOKEN_DECIMAL_INPUT},
    {&ENGINE_STRINGS::HexNumericInput, STRING_TOKEN_HEX_INPUT},
    {&ENGINE_STRINGS::ToggleCheckbox, STRING_TOKEN_TOGGLE_CHECKBOX},
    {&ENGINE_STRINGS::ConfigurationChanged, STRING_TOKEN_CONFIGURATION_CHANGED},
    {&ENGINE_STRINGS::InputError, STRING_TOKEN_INPUT_ERROR},
    {&ENGINE_STRINGS::EmptyString, STRING_TOKEN_EMPTY},
    {&ENGINE_STRINGS::YesResponse, STRING_TOKEN_YES_RESPONSE},
    {&ENGINE_STRINGS::NoResponse, STRING_TOKEN_NO_RESPONSE},
    {&ENGINE_STRINGS::SaveChangesQuestion, STRING_TOKEN_SAVE_CHANGES_QUESTION},
    {&ENGINE_STRINGS::SaveChangesPrompt, STRING_TOKEN_SAVE_CHANGES_PROMPT},
};

// Every message but the hot-key helps, the help-paging markers and the date/time note, which are
// fetched when needed.
const CACHED_STRING kMessageStrings[] = {
    {&ENGINE_STRINGS::Exclamation, STRING_TOKEN_EXCLAMATION},
    {&ENGINE_STRINGS::BrowserError, STRING_TOKEN_BROWSER_ERROR},
    {&ENGINE_STRINGS::FormNotFound, STRING_TOKEN_FORM_NOT_FOUND},
    {&ENGINE_STRINGS::NoSubmitAllowed, STRING_TOKEN_NO_SUBMIT_ALLOWED},
    {&ENGINE_STRINGS::SaveFailed, STRING_TOKEN_SAVE_FAILED},
    {&ENGINE_STRINGS::NoSubmitIfFailed, STRING_TOKEN_NO_SUBMIT_IF_FAILED},
    {&ENGINE_STRINGS::EnterPassword, STRING_TOKEN_ENTER_PASSWORD},
    {&ENGINE_STRINGS::EnterNewPassword, STRING_TOKEN_ENTER_NEW_PASSWORD},
    {&ENGINE_STRINGS::ConfirmNewPassword, STRING_TOKEN_CONFIRM_NEW_PASSWORD},
    {&ENGINE_STRINGS::PasswordMismatch, STRING_TOKEN_PASSWORD_MISMATCH},
    {&ENGINE_STRINGS::PasswordIncorrect, STRING_TOKEN_PASSWORD_INCORRECT},
    {&ENGINE_STRINGS::PressEnter, STRING_TOKEN_PRESS_ENTER},
    {&ENGINE_STRINGS::EnterData, STRING_TOKEN_ENTER_DATA},
    {&ENGINE_STRINGS::EmptyMessage, STRING_TOKEN_EMPTY_MESSAGE},
    {&ENGINE_STRINGS::NotEnoughCharacters, STRING_TOKEN_NOT_ENOUGH_CHARACTERS},
    {&ENGINE_STRINGS::ValueMismatch, STRING_TOKEN_VALUE_MISMATCH},
    {&ENGINE_STRINGS::FormSuppressed, STRING_TOKEN_FORM_SUPPRESSED},
    {&ENGINE_STRINGS::ProcessError, STRING_TOKEN_PROCESS_ERROR},
    {&ENGINE_STRINGS::SaveFailedPrompt, STRING_TOKEN_SAVE_FAILED_PROMPT},
    {&ENGINE_STRINGS::DiscardLetter, STRING_TOKEN_DISCARD_LETTER},
    {&ENGINE_STRINGS::GotoLetter, STRING_TOKEN_GOTO_LETTER},
    {&ENGINE_STRINGS::NoSubmitIfPrompt, STRING_TOKEN_NO_SUBMIT_IF_PROMPT},
    {&ENGINE_STRINGS::CheckLetter, STRING_TOKEN_CHECK_LETTER},
    {&ENGINE_STRINGS::DiscardChanges, STRING_TOKEN_DISCARD_CHANGES},
    {&ENGINE_STRINGS::LoadDefault, STRING_TOKEN_LOAD_DEFAULT},
    {&ENGINE_STRINGS::LoadDefaultLower, STRING_TOKEN_LOAD_DEFAULT_LOWER},
    {&ENGINE_STRINGS::SaveChanges, STRING_TOKEN_SAVE_CHANGES},
    {&ENGINE_STRINGS::SaveChangesLower, STRING_TOKEN_SAVE_CHANGES_LOWER},
    {&ENGINE_STRINGS::ResetText, STRING_TOKEN_RESET},
    {&ENGINE_STRINGS::ResetTextLower, STRING_TOKEN_RESET_LOWER},
    {&ENGINE_STRINGS::ExitText, STRING_TOKEN_EXIT},
    {&ENGINE_STRINGS::ExitTextLower, STRING_TOKEN_EXIT_LOWER},
    {&ENGINE_STRINGS::ConfirmPrompt, STRING_TOKEN_CONFIRM_PROMPT},
    {&ENGINE_STRINGS::YesLetter, STRING_TOKEN_YES_LETTER},
    {&ENGINE_STRINGS::NoLetter, STRING_TOKEN_NO_LETTER},
    {&ENGINE_STRINGS::OkLetter, STRING_TOKEN_OK_LETTER},
    {&ENGINE_STRINGS::CancelLetter, STRING_TOKEN_CANCEL_LETTER},
    {&ENGINE_STRINGS::AndText, STRING_TOKEN_AND},
    {&ENGINE_STRINGS::QuestionMark, STRING_TOKEN_QUESTION_MARK},
    {&ENGINE_STRINGS::ReconnectFailed, STRING_TOKEN_RECONNECT_FAILED},
    {&ENGINE_STRINGS::ReconnectConfirm, STRING_TOKEN_RECONNECT_CONFIRM},
    {&ENGINE_STRINGS::ReconnectPrompt, STRING_TOKEN_RECONNECT_PROMPT},
    {&ENGINE_STRINGS::ReconnectRequired, STRING_TOKEN_RECONNECT_REQUIRED},
    {&ENGINE_STRINGS::PasswordUnsupported, STRING_TOKEN_PASSWORD_UNSUPPORTED},
    {&ENGINE_STRINGS::OkButton, STRING_TOKEN_OK_BUTTON},
    {&ENGINE_STRINGS::CancelButton, STRING_TOKEN_CANCEL_BUTTON},
    {&ENGINE_STRINGS::YesButton, STRING_TOKEN_YES_BUTTON},
    {&ENGINE_STRINGS::NoButton, STRING_TOKEN_NO_BUTTON},
    {&ENGINE_STRINGS::ErrorTitle, STRING_TOKEN_ERROR_TITLE},
    {&ENGINE_STRINGS::WarningTitle, STRING_TOKEN_WARNING_TITLE},
    {&ENGINE_STRINGS::InfoTitle, STRING_TOKEN_INFO_TITLE},
};

CHAR16 *CopyOf(const CHAR16 *Text) { return static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Text), Text)); }

// Keeps the fetched pool strings themselves, without a second copy. Old pointers are overwritten,
// so a table that is already cached has to go through ReleaseStrings first.
template <UINTN N>
VOID CacheStrings(const CACHED_STRING (&Table)[N], EFI_HII_HANDLE Handle) {
  for (const CACHED_STRING &Entry : Table) {
    const CHAR16 *Text = HiiFetchString(Handle, Entry.Id, nullptr);
    gEngineStrings.*Entry.Field = Text != nullptr ? Text : kBuiltInExclamation;
  }
}

template <UINTN N>
VOID ReleaseStrings(const CACHED_STRING (&Table)[N]) {
  for (const CACHED_STRING &Entry : Table) {
    const CHAR16 *Text = gEngineStrings.*Entry.Field;
    // Compares addresses, not text: an exclamation mark fetched from a package is pool memory and
    // is freed, while the built-in constant must not reach PoolRelease.
    if (Text != nullptr && Text != kBuiltInExclamation) PoolRelease(const_cast<CHAR16 *>(Text));
    gEngineStrings.*Entry.Field = nullptr;
  }
}

// Registers one hot key with the browser; the help text is the browser's to copy.
VOID AddOneHotKey(FORM_BROWSER_CONTROL_PROTOCOL *Control, UINT16 ScanCode, RENDER_ACTION Action, EFI_STRING_ID HelpId) {
  EFI_INPUT_KEY Key = {ScanCode, 0};
  CHAR16 *Help = MessageStringById(HelpId);
  Control->AddHotKey(&Key, Action, 0, Help);
  PoolRelease(Help);
}

}  // namespace

// A null handle skips the fetch and goes straight to the fallback. The fallback is copied to the
// pool, so the caller can free the result without asking which one it got.
CHAR16 *HelpStringById(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle) {
  CHAR16 *Text = HiiHandle != nullptr ? HiiFetchString(HiiHandle, Id, nullptr) : nullptr;
  return Text != nullptr ? Text : CopyOf(kBuiltInExclamation);
}

CHAR16 *MessageStringById(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle) {
  // The default is read on each call: before the package is published and after it is withdrawn
  // gMessagesHandle is null, and the fallback is used.
  if (HiiHandle == nullptr) HiiHandle = gMessagesHandle;
  CHAR16 *Text = HiiHandle != nullptr ? HiiFetchString(HiiHandle, Id, nullptr) : nullptr;
  if (Text != nullptr) return Text;
  // The cached mark is itself null until the message strings are cached and again after an unload,
  // hence the second fallback.
  const CHAR16 *Fallback = gEngineStrings.Exclamation != nullptr ? gEngineStrings.Exclamation : kBuiltInExclamation;
  return CopyOf(Fallback);
}

BOOLEAN KeyMatchesLetter(const EFI_INPUT_KEY *Key, const CHAR16 *LetterText) {
  // Keys such as the arrows carry no character. Without the zero tests, 0 | 0x20 would give 0x20,
  // the code of a blank, and an arrow would match a label that begins with one.
  if (Key == nullptr || LetterText == nullptr || Key->UnicodeChar == 0 || LetterText[0] == 0) return FALSE;
  // Setting bit 0x20 folds ASCII case: Y is 0x59 and y is 0x79, and both give 0x79. The fold is
  // exact for letters only, so a label has to begin with one.
  return (Key->UnicodeChar | 0x20) == (LetterText[0] | 0x20);
}

VOID ClearDisplay() {
  // ClearScreen fills the screen with the current background colour, so the attribute has to be
  // set first.
  gST->ConOut->SetAttribute(gST->ConOut, FD_ATTR_CLEAR);
  gST->ConOut->ClearScreen(gST->ConOut);
  gRepaintRequired = TRUE;
}

EFI_STATUS InitializeFormRenderer(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The entry stub has stored the system table, boot services and runtime services.
  DropScreenCells();
  gRendererServices.DevicePathUtilities = LocateProtocolOrNull(&gEfiDevicePathUtilitiesProtocolGuid);
  gRendererServices.HiiString = LocateProtocolOrNull(&gEfiHiiStringProtocolGuid);
  gRendererServices.HiiDatabase = LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid);
  gRendererServices.HiiConfigRouting = LocateProtocolOrNull(&kHiiConfigRoutingGuid);
  gRendererServices.HiiFont = LocateProtocolOrNull(&kHiiFontGuid);
  gRendererServices.HiiImage = LocateProtocolOrNull(&kHiiImageGuid);

  gHelpStringsHandle = HiiPublishPackages(&gRendererStringsId, ImageHandle, FormDisplayHelpStrings, nullptr);
  CacheStrings(kHelpStrings, gHelpStringsHandle);

  // One extra CHAR16 holds the terminating zero: 1001 characters, 2002 bytes. When the allocation
  // fails the pointer stays null and start-up goes on.
  gBlankBuffer = static_cast<CHAR16 *>(PoolAlloc((BLANK_BUFFER_LENGTH + 1) * sizeof(CHAR16)));
  if (gBlankBuffer != nullptr) {
    for (UINTN Index = 0; Index < BLANK_BUFFER_LENGTH; ++Index) gBlankBuffer[Index] = u' ';
    gBlankBuffer[BLANK_BUFFER_LENGTH] = 0;
  }

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage)) ==
          EFI_SUCCESS &&
      LoadedImage != nullptr) {
    // Boot services can unload a started driver only through this hook; without it UnloadImage
    // answers EFI_UNSUPPORTED.
    LoadedImage->Unload = UnloadFormRenderer;
  }

  // Comes before the interfaces are installed: once they are, other drivers can call into the
  // engine, and MessageStringById needs this handle by then.
  gMessagesHandle = HiiPublishPackages(&gRendererMessagesId, ImageHandle, FormDisplayMessagesStrings, nullptr);

  // The handle is still null, so this install creates one and stores it in the record; the next
  // install then adds the pop-up interface to that same handle.
  gBS->InstallProtocolInterface(&gRendererPrivate.Handle, &gFormRendererProtocolGuid, EFI_NATIVE_INTERFACE,
                                &gRendererPrivate.FormRenderer);
  gBS->InstallProtocolInterface(&gRendererPrivate.Handle, &gEfiHiiPopupProtocolGuid, EFI_NATIVE_INTERFACE,
                                &gRendererPrivate.HiiPopup);

  CacheStrings(kMessageStrings, gMessagesHandle);
  ResetHighlightMemory();

  auto *Control = static_cast<FORM_BROWSER_CONTROL_PROTOCOL *>(LocateProtocolOrNull(&gFormBrowserControlProtocolGuid));
  // Hot keys are optional. If the browser's control protocol is not there yet, the engine still
  // starts with success, but nothing here registers F9 and F10 later.
  if (Control == nullptr || Control->AddHotKey == nullptr) return EFI_SUCCESS;
  AddOneHotKey(Control, SCAN_F10, RENDER_ACTION_SUBMIT, STRING_TOKEN_F10_HELP);
  AddOneHotKey(Control, SCAN_F9, RENDER_ACTION_DEFAULT, STRING_TOKEN_F9_HELP);
  return EFI_SUCCESS;
}

// The uninstall is the one step whose failure stops the unload, so it comes before any string or
// package is touched. A null handle skips it, and a repeated call then finds nothing left to undo.
EFI_STATUS UnloadFormRenderer(EFI_HANDLE ImageHandle) {
  // The interfaces point into this image: they must be gone before its code and strings are.
  if (gRendererPrivate.Handle != nullptr) {
    // The call is all or nothing: if one interface cannot be removed, boot services put back those
    // already removed, so the early return leaves both installed and their strings intact.
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        gRendererPrivate.Handle, &gFormRendererProtocolGuid, &gRendererPrivate.FormRenderer, &gEfiHiiPopupProtocolGuid,
        &gRendererPrivate.HiiPopup, nullptr);
    if (EFI_ERROR(Status)) return Status;
    gRendererPrivate.Handle = nullptr;
  }
  if (gMessagesHandle != nullptr) HiiWithdrawPackages(gMessagesHandle);
  gMessagesHandle = nullptr;
  // The cached strings are pool memory of their own, so withdrawing the package does not free
  // them.
  ReleaseStrings(kMessageStrings);
  ResetHighlightMemory();
  if (gHelpStringsHandle != nullptr) HiiWithdrawPackages(gHelpStringsHandle);
  gHelpStringsHandle = nullptr;
  ReleaseStrings(kHelpStrings);
  PoolRelease(gBlankBuffer);
  // Null again, as before start-up, so the freed buffer is neither used nor released a second
  // time.
  gBlankBuffer = nullptr;
  return EFI_SUCCESS;
}
