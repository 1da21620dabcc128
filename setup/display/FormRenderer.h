// The records the form browser hands the display engine and gets back, the display-engine protocol, and
// the browser's control protocol as the engine uses it.
//
// Ownership: the browser allocates and fills every RENDER_* record; the engine reads them and writes only
// RENDER_USER_INPUT. A buffer the engine puts into RENDER_USER_INPUT (string text, password, ordered-list
// contents) becomes the browser's. Lists are LIST_LINK chains; a node's record begins its link offset
// before the link.
#pragma once
#include "library/lists/Lists.h"
#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/Uefi.h"

struct RENDER_FORM;
struct RENDER_STATEMENT;

// RENDER_ACTION values written by the engine.
typedef UINT32 RENDER_ACTION;
inline constexpr RENDER_ACTION RENDER_ACTION_DISCARD = 0x1;
inline constexpr RENDER_ACTION RENDER_ACTION_DEFAULT = 0x2;
inline constexpr RENDER_ACTION RENDER_ACTION_SUBMIT = 0x4;
inline constexpr RENDER_ACTION RENDER_ACTION_RESET = 0x8;
inline constexpr RENDER_ACTION RENDER_ACTION_EXIT = 0x10;
inline constexpr RENDER_ACTION RENDER_ACTION_HOT_KEY_MASK = 0x1F;
// The second answer of a browser-status prompt ("G", "C" or "Y").
inline constexpr RENDER_ACTION RENDER_ACTION_SECOND_ANSWER = 0x20;
// From RenderForm: the refresh event fired. From AskSaveChanges: the user cancelled.
inline constexpr RENDER_ACTION RENDER_ACTION_REFRESH = 0x10000;
inline constexpr RENDER_ACTION RENDER_ACTION_CANCEL = 0x10000;
// Esc left the form.
inline constexpr RENDER_ACTION RENDER_ACTION_FORM_EXIT = 0x20000;

// Form attribute bits.
inline constexpr UINT32 FORM_ATTRIBUTE_GRAYED = 0x2;
inline constexpr UINT32 FORM_ATTRIBUTE_MODAL = 0x8;
// Statement attribute bits.
inline constexpr UINT32 STATEMENT_ATTRIBUTE_GRAYED = 0x3;
inline constexpr UINT32 STATEMENT_ATTRIBUTE_READ_ONLY = 0x4;

// Browser status codes of RENDER_FORM.BrowserStatus.
inline constexpr UINT32 BROWSER_STATUS_SUBMIT_FAIL = 0x80000001;
inline constexpr UINT32 BROWSER_STATUS_INCONSISTENT_IF = 0x80000002;
inline constexpr UINT32 BROWSER_STATUS_FORM_NOT_FOUND = 0x80000003;
inline constexpr UINT32 BROWSER_STATUS_FORM_SUPPRESSED = 0x80000004;
inline constexpr UINT32 BROWSER_STATUS_PROCESS_ERROR = 0x80000005;
inline constexpr UINT32 BROWSER_STATUS_NO_SUBMIT_IF = 0x80000006;
inline constexpr UINT32 BROWSER_STATUS_WARNING_IF = 0x80000007;
inline constexpr UINT32 BROWSER_STATUS_NO_SUBMIT_IF_FAIL = 0x80000008;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_REQUIRED = 0x80000009;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_FAILED = 0x8000000A;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_SUBMIT = 0x8000000B;

// A question value (40 bytes).
struct RENDER_VALUE {
  UINT8 Type;     // IFR value type
  UINT8 *Buffer;  // ordered-list contents, string text, password
  UINT16 BufferLen;
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(OFFSET_OF(RENDER_VALUE, Type) == 0);
static_assert(OFFSET_OF(RENDER_VALUE, Buffer) == 8);
static_assert(OFFSET_OF(RENDER_VALUE, BufferLen) == 16);
static_assert(OFFSET_OF(RENDER_VALUE, Value) == 18);
static_assert(sizeof(RENDER_VALUE) == 40);

// Checks or changes a password: Password null resets the check, an empty text asks whether one is set.
typedef EFI_STATUS (*RENDER_PASSWORD_CHECK)(RENDER_FORM *Form, RENDER_STATEMENT *Statement, CHAR16 *Password);

struct RENDER_STATEMENT {
  UINT8 NotRead0[16];
  LIST_LINK Link;  // in the form's statement list or a parent's nested list
  UINT8 *OpCode;   // the statement's IFR opcode bytes
  RENDER_VALUE CurrentValue;
  UINT8 NotRead1[8];
  LIST_LINK NestedStatementList;
  LIST_LINK OptionList;  // RENDER_OPTION nodes, in display order
  UINT32 Attribute;      // STATEMENT_ATTRIBUTE_*
  UINT8 NotRead2[12];
  RENDER_PASSWORD_CHECK PasswordCheck;
};
static_assert(OFFSET_OF(RENDER_STATEMENT, Link) == 16);
static_assert(OFFSET_OF(RENDER_STATEMENT, OpCode) == 32);
static_assert(OFFSET_OF(RENDER_STATEMENT, CurrentValue) == 40);
static_assert(OFFSET_OF(RENDER_STATEMENT, NestedStatementList) == 88);
static_assert(OFFSET_OF(RENDER_STATEMENT, OptionList) == 104);
static_assert(OFFSET_OF(RENDER_STATEMENT, Attribute) == 120);
static_assert(OFFSET_OF(RENDER_STATEMENT, PasswordCheck) == 136);
static_assert(sizeof(RENDER_STATEMENT) == 144);

struct RENDER_OPTION {
  UINT8 NotRead0[8];
  LIST_LINK Link;
  EFI_IFR_ONE_OF_OPTION *OptionOpCode;
};
static_assert(OFFSET_OF(RENDER_OPTION, Link) == 8);
static_assert(OFFSET_OF(RENDER_OPTION, OptionOpCode) == 24);

struct RENDER_HOT_KEY {
  UINT8 NotRead0[8];
  LIST_LINK Link;
  EFI_INPUT_KEY *KeyData;  // only ScanCode is compared
  RENDER_ACTION Action;
  UINT16 DefaultId;
  CHAR16 *HelpString;
};
static_assert(OFFSET_OF(RENDER_HOT_KEY, Link) == 8);
static_assert(OFFSET_OF(RENDER_HOT_KEY, KeyData) == 24);
static_assert(OFFSET_OF(RENDER_HOT_KEY, Action) == 32);
static_assert(OFFSET_OF(RENDER_HOT_KEY, DefaultId) == 36);
static_assert(OFFSET_OF(RENDER_HOT_KEY, HelpString) == 40);

struct RENDER_FORM {
  UINT8 NotRead0[16];
  LIST_LINK StatementList;                  // RENDER_STATEMENT nodes in display order
  LIST_LINK OutOfFormStatementList;         // form-set statements outside the form
  EFI_SCREEN_DESCRIPTOR *ScreenDimensions;  // null: the whole console
  EFI_GUID FormSetGuid;
  EFI_HII_HANDLE HiiHandle;
  UINT16 FormId;
  EFI_STRING_ID FormTitle;
  UINT32 Attribute;  // FORM_ATTRIBUTE_*
  BOOLEAN SettingChangedFlag;
  RENDER_STATEMENT *HighlightedStatement;
  EFI_EVENT FormRefreshEvent;
  LIST_LINK HotKeyList;  // RENDER_HOT_KEY nodes
  UINT32 NotRead1;
  UINT32 BrowserStatus;  // 0 or BROWSER_STATUS_*
  CHAR16 *ErrorString;
};
static_assert(OFFSET_OF(RENDER_FORM, StatementList) == 16);
static_assert(OFFSET_OF(RENDER_FORM, OutOfFormStatementList) == 32);
static_assert(OFFSET_OF(RENDER_FORM, ScreenDimensions) == 48);
static_assert(OFFSET_OF(RENDER_FORM, FormSetGuid) == 56);
static_assert(OFFSET_OF(RENDER_FORM, HiiHandle) == 72);
static_assert(OFFSET_OF(RENDER_FORM, FormId) == 80);
static_assert(OFFSET_OF(RENDER_FORM, FormTitle) == 82);
static_assert(OFFSET_OF(RENDER_FORM, Attribute) == 84);
static_assert(OFFSET_OF(RENDER_FORM, SettingChangedFlag) == 88);
static_assert(OFFSET_OF(RENDER_FORM, HighlightedStatement) == 96);
static_assert(OFFSET_OF(RENDER_FORM, FormRefreshEvent) == 104);
static_assert(OFFSET_OF(RENDER_FORM, HotKeyList) == 112);
static_assert(OFFSET_OF(RENDER_FORM, BrowserStatus) == 132);
static_assert(OFFSET_OF(RENDER_FORM, ErrorString) == 136);

struct RENDER_USER_INPUT {
  RENDER_STATEMENT *SelectedStatement;
  RENDER_VALUE InputValue;
  RENDER_ACTION Action;
  UINT16 DefaultId;
};
static_assert(OFFSET_OF(RENDER_USER_INPUT, SelectedStatement) == 0);
static_assert(OFFSET_OF(RENDER_USER_INPUT, InputValue) == 8);
static_assert(OFFSET_OF(RENDER_USER_INPUT, Action) == 48);
static_assert(OFFSET_OF(RENDER_USER_INPUT, DefaultId) == 52);

// Records from their links.
inline RENDER_STATEMENT *StatementFromLink(LIST_LINK *Link) { return BASE_CR(Link, RENDER_STATEMENT, Link); }
inline RENDER_OPTION *OptionFromLink(LIST_LINK *Link) { return BASE_CR(Link, RENDER_OPTION, Link); }
inline RENDER_HOT_KEY *HotKeyFromLink(LIST_LINK *Link) { return BASE_CR(Link, RENDER_HOT_KEY, Link); }

// ---- The display-engine protocol ----
#define FORM_RENDERER_PROTOCOL_GUID                                                \
  {                                                                                \
    0x9bbe29e9, 0xfda1, 0x41ec, { 0xad, 0x52, 0x45, 0x22, 0x13, 0x74, 0x2d, 0x2e } \
  }

struct FORM_RENDERER_PROTOCOL {
  // Shows one page and returns what the user did in UserInput.
  EFI_STATUS (*RenderForm)(RENDER_FORM *Form, RENDER_USER_INPUT *UserInput);
  // Clears the screen; the next RenderForm redraws everything.
  VOID (*ClearDisplay)();
  // Asks "Save Changes and exit?": RENDER_ACTION_DISCARD, RENDER_ACTION_SUBMIT or RENDER_ACTION_CANCEL.
  UINTN (*AskSaveChanges)();
};

inline constexpr EFI_GUID gFormRendererProtocolGuid = FORM_RENDERER_PROTOCOL_GUID;

// ---- The form browser's control protocol (installed by the browser) ----
#define FORM_BROWSER_CONTROL_PROTOCOL_GUID                                         \
  {                                                                                \
    0xa770c357, 0xb693, 0x4e6d, { 0xa6, 0xcf, 0xd2, 0x1c, 0x72, 0x8e, 0x55, 0x0b } \
  }

typedef VOID (*FORM_BROWSER_CONTROL_NOT_USED)();

struct FORM_BROWSER_CONTROL_PROTOCOL {
  FORM_BROWSER_CONTROL_NOT_USED Member1;
  FORM_BROWSER_CONTROL_NOT_USED Member2;
  // Registers a hot key that the browser lists in the RENDER_HOT_KEY records of every form it shows.
  // The browser keeps its own copy of HelpString.
  EFI_STATUS (*AddHotKey)(EFI_INPUT_KEY *KeyData, UINT32 Action, UINT16 DefaultId, CHAR16 *HelpString);
  FORM_BROWSER_CONTROL_NOT_USED Member4;
  FORM_BROWSER_CONTROL_NOT_USED Member5;
  FORM_BROWSER_CONTROL_NOT_USED Member6;
  FORM_BROWSER_CONTROL_NOT_USED Member7;
  FORM_BROWSER_CONTROL_NOT_USED Member8;
  FORM_BROWSER_CONTROL_NOT_USED Member9;
  FORM_BROWSER_CONTROL_NOT_USED Member10;
  // TRUE when a changed setting needs a reset before booting.
  BOOLEAN (*QueryResetNeeded)();
};
static_assert(OFFSET_OF(FORM_BROWSER_CONTROL_PROTOCOL, AddHotKey) == 16);
static_assert(OFFSET_OF(FORM_BROWSER_CONTROL_PROTOCOL, QueryResetNeeded) == 80);

inline constexpr EFI_GUID gFormBrowserControlProtocolGuid = FORM_BROWSER_CONTROL_PROTOCOL_GUID;
