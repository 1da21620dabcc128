// The display engine's own state and services: the private record behind the two installed interfaces,
// the cached strings of its two string packages, string fetching, and the pop-ups and dialogs that the
// page, the editors and other drivers use.
//
// Ownership: every cached string belongs to the engine (never free one); HelpStringById and
// MessageStringById return new pool strings the caller frees.
#pragma once
#include "setup/display/FormRenderer.h"
#include "uefi/Protocol/HiiPopup.h"
#include "uefi/Uefi.h"

// ---- Private record ----
inline constexpr UINT64 RENDERER_PRIVATE_SIGNATURE = SIGNATURE_32('F', 'D', 'D', 'V');

struct RENDERER_PRIVATE {
  UINT64 Signature;
  EFI_HANDLE Handle;  // null until the interfaces are installed on a new handle
  FORM_RENDERER_PROTOCOL FormRenderer;
  EFI_HII_POPUP_PROTOCOL HiiPopup;
};
extern RENDERER_PRIVATE gRendererPrivate;

// List GUIDs of the two string packages.
inline constexpr EFI_GUID gRendererStringsId = {
    0x99fdc8fd, 0x849b, 0x4eba, {0xad, 0x13, 0xfb, 0x96, 0x99, 0xc9, 0x0a, 0x4d}};
inline constexpr EFI_GUID gRendererMessagesId = {
    0xe38c1029, 0xe38f, 0x45b9, {0x8f, 0x0d, 0xe2, 0xe6, 0x0b, 0xc9, 0xb2, 0x62}};

// Package lists published at start-up (null before, or when the database refused them).
extern EFI_HII_HANDLE gHelpStringsHandle;
extern EFI_HII_HANDLE gMessagesHandle;

// Services located at start-up; a failed lookup leaves the pointer null.
struct RENDERER_SERVICES {
  VOID *DevicePathUtilities;
  VOID *HiiString;
  VOID *HiiDatabase;
  VOID *HiiConfigRouting;
  VOID *HiiFont;
  VOID *HiiImage;
};
extern RENDERER_SERVICES gRendererServices;

// ---- Cached strings (fetched once at start-up, in the best language for PlatformLang) ----
// A string that could not be fetched reads "!"; before start-up and after unload every entry is null.
struct ENGINE_STRINGS {
  // Key-help package.
  const CHAR16 *EnterSelect;           // "<Enter>=Select Entry"
  const CHAR16 *EnterCommit;           // "<Enter>=Complete Entry"
  const CHAR16 *EscapeExitEntry;       // "Esc=Exit Entry"
  const CHAR16 *EscapeExit;            // "Esc=Exit"
  const CHAR16 *AdjustNumber;          // "+/- =Adjust Value"
  const CHAR16 *PlusMoveUp;            // "+ =Move Selection Up"
  const CHAR16 *MinusMoveDown;         // "- =Move Selection Down"
  const CHAR16 *MoveHighlight;         // "=Move Highlight"
  const CHAR16 *DecimalNumericInput;   // "0123456789 are valid inputs"
  const CHAR16 *HexNumericInput;       // "0-9 a-f are valid inputs"
  const CHAR16 *ToggleCheckbox;        // "<Spacebar>Toggle Checkbox"
  const CHAR16 *ConfigurationChanged;  // "Configuration changed"
  const CHAR16 *InputError;            // "!!"
  const CHAR16 *EmptyString;           // ""
  const CHAR16 *YesResponse;           // "Y" (save prompt letter)
  const CHAR16 *NoResponse;            // "N" (save prompt letter)
  const CHAR16 *SaveChangesQuestion;   // "Changes have not saved. Save Changes and exit?"
  const CHAR16 *SaveChangesPrompt;     // "Press 'Y' to save and exit, 'N' to discard and exit, 'ESC' to cancel."
  // Message package.
  const CHAR16 *Exclamation;          // "!"
  const CHAR16 *BrowserError;         // "Browser met some error, return!"
  const CHAR16 *FormNotFound;         // "Form not found, return!"
  const CHAR16 *NoSubmitAllowed;      // "Not allowed to submit, return!"
  const CHAR16 *SaveFailed;           // "Failed to Save"
  const CHAR16 *NoSubmitIfFailed;     // "NO_SUBMIT_IF check fail."
  const CHAR16 *EnterPassword;        // "Please type in your password"
  const CHAR16 *EnterNewPassword;     // "Please type in your new password"
  const CHAR16 *ConfirmNewPassword;   // "Please confirm your new password"
  const CHAR16 *PasswordMismatch;     // "Passwords are not the same"
  const CHAR16 *PasswordIncorrect;    // "Incorrect password"
  const CHAR16 *PressEnter;           // "Press ENTER to continue"
  const CHAR16 *EnterData;            // "Please type in your data"
  const CHAR16 *EmptyMessage;         // ""
  const CHAR16 *NotEnoughCharacters;  // "Please enter enough characters"
  const CHAR16 *ValueMismatch;        // "Question value mismatch with Option value!"
  const CHAR16 *FormSuppressed;       // "Form is suppressed. Nothing is displayed."
  const CHAR16 *ProcessError;         // "Convert string to device path fail. Can't goto the destination."
  const CHAR16 *SaveFailedPrompt;     // "Press D(d) to discard changes for this form, Press G(g) to go to this form"
  const CHAR16 *DiscardLetter;        // "D (d)"
  const CHAR16 *GotoLetter;           // "G (g)"
  const CHAR16 *NoSubmitIfPrompt;     // "Press D(d) to discard changes for this form, Press C(c) to check the error"
  const CHAR16 *CheckLetter;          // "C (c)" (check the error)
  const CHAR16 *DiscardChanges;       // "Discard configuration changes"
  const CHAR16 *LoadDefault;          // "Load default configuration"
  const CHAR16 *LoadDefaultLower;     // "load default configuration"
  const CHAR16 *SaveChanges;          // "Save configuration changes"
  const CHAR16 *SaveChangesLower;     // "save configuration changes"
  const CHAR16 *ResetText;            // "Reset"
  const CHAR16 *ResetTextLower;       // "reset"
  const CHAR16 *ExitText;             // "Exit"
  const CHAR16 *ExitTextLower;        // "exit"
  const CHAR16 *ConfirmPrompt;        // "Press 'Y' to confirm, 'N'/'ESC' to ignore."
  const CHAR16 *YesLetter;            // "Y (y)"
  const CHAR16 *NoLetter;             // "N (n)"
  const CHAR16 *OkLetter;             // "O (o)"
  const CHAR16 *CancelLetter;         // "C (c)" (cancel)
  const CHAR16 *AndText;              // " and "
  const CHAR16 *QuestionMark;         // "?"
  const CHAR16 *ReconnectFailed;      // "Reconnect the controller failed!"
  const CHAR16 *ReconnectConfirm;     // "Reconnect is required, confirm the changes then exit and reconnect"
  const CHAR16 *ReconnectPrompt;      // "Press 'Y' to save, 'N' to discard"
  const CHAR16 *ReconnectRequired;    // "Reconnect is required, exit and reconnect"
  const CHAR16 *PasswordUnsupported;  // "Unsupported! Because no interactieve flag or no ConfigAccess protocol!"
  const CHAR16 *OkButton;             // "[ Ok ]"
  const CHAR16 *CancelButton;         // "[Cancel]"
  const CHAR16 *YesButton;            // "[ Yes ]"
  const CHAR16 *NoButton;             // "[ No ]"
  const CHAR16 *ErrorTitle;           // "ERROR"
  const CHAR16 *WarningTitle;         // "WARNING"
  const CHAR16 *InfoTitle;            // "INFO"
};
extern ENGINE_STRINGS gEngineStrings;

// 1000 blanks and a terminating zero, for padding printed fields (null before start-up).
inline constexpr UINTN BLANK_BUFFER_LENGTH = 1000;
extern CHAR16 *gBlankBuffer;

// True when Key's character is the hot letter of LetterText (its first character), either case.
BOOLEAN KeyMatchesLetter(const EFI_INPUT_KEY *Key, const CHAR16 *LetterText);

// ---- String fetching ----
// String Id of HiiHandle in the best language for PlatformLang; a new copy of "!" when the fetch fails.
// The caller frees the result.
CHAR16 *HelpStringById(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle);
// The same, defaulting to the message package; a failed fetch gives a copy of the package's "!".
CHAR16 *MessageStringById(EFI_STRING_ID Id, EFI_HII_HANDLE HiiHandle = nullptr);

// ---- Driver entry and unload, the display-engine members other than RenderForm ----
EFI_STATUS InitializeFormRenderer(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Uninstalls both interfaces first; refuses the unload (and keeps everything) when that fails.
EFI_STATUS UnloadFormRenderer(EFI_HANDLE ImageHandle);
VOID ClearDisplay();
UINTN AskSaveChanges();

// ---- Pop-ups and dialogs ----
inline constexpr UINTN POPUP_ATTRIBUTE = 0x17;  // light gray on blue
inline constexpr UINTN POPUP_FIELD_ATTRIBUTE = 0x07;

// EFI_HII_POPUP_PROTOCOL.CreatePopup.
EFI_STATUS CreatePopup(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType,
                       EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);
// A box of centred lines: the arguments after Key are strings ending with a null pointer; a line that
// begins with a blank is drawn as an input field. With Key non-null it waits for one key and returns it
// (Esc when the console cannot be read).
VOID ShowTextPopup(EFI_INPUT_KEY *Key, ...);
// The same with the lines in an array.
VOID ShowTextPopupLines(EFI_INPUT_KEY *Key, const CHAR16 *const *Lines, UINTN LineCount);
// The frame under the string and password editors: LineCount lines (empty, prompt, input field, empty).
VOID DrawDialogFrame(UINTN Width, UINTN LineCount, ...);
// Blanks in Attribute over the rectangle (RightColumn and BottomRow excluded); the cursor is left at its
// top left.
VOID ClearScreenArea(UINTN LeftColumn, UINTN RightColumn, UINTN TopRow, UINTN BottomRow, UINTN Attribute);
// The warning with a timeout: a countdown pop-up of Seconds seconds that Enter ends early.
VOID ShowWarningCountdown(const CHAR16 *Message, UINT8 Seconds);

// The countdown context and notify functions (on a 1 s periodic timer at TPL_CALLBACK).
struct WARNING_COUNTDOWN {
  EFI_EVENT WaitEvent;
  EFI_EVENT TimerEvent;  // null once the countdown has closed it
  UINT8 *Remaining;
  const CHAR16 *Message;
};
VOID OnWarningTick(EFI_EVENT Event, VOID *Context);
VOID IgnoreEvent(EFI_EVENT Event, VOID *Context);
