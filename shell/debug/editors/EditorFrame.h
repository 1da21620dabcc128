// The screen frame both editors share: the title row, the status row, the prompt row, the menu tables
// reached by function and control keys, and two file-name helpers.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleText.h"

// Editor documents the title bar knows.
inline constexpr UINTN TITLE_KIND_ASCII = 1;
inline constexpr UINTN TITLE_KIND_UNICODE = 2;
inline constexpr UINTN TITLE_KIND_DISK = 3;
inline constexpr UINTN TITLE_KIND_MEMORY = 4;

typedef EFI_STATUS (*MENU_ACTION)();

struct MAIN_MENU_ITEM {
  UINT16 NameToken;
  UINT16 FunctionKeyToken;
  MENU_ACTION Function;
};

// Slot n serves Ctrl plus the n-th letter; slot 0 is never filled.
inline constexpr UINTN CTRL_KEY_SLOTS = 27;
typedef MENU_ACTION CTRL_KEY_TABLE[CTRL_KEY_SLOTS];

struct EDITOR_STATUS_BAR {
  CHAR16 *Message;
  BOOLEAN MessageChanged;
  BOOLEAN NeedsRedraw;
};
extern EDITOR_STATUS_BAR gStatusBar;

// Title
EFI_STATUS SetTitleText(const CHAR16 *Title);
VOID FreeTitleBar();
// The text the title row shows after the title for a document (no attribute work): the file name part,
// the kind part and the modified mark. The caller frees it.
CHAR16 *FormatTitleDetails(const CHAR16 *FileName, UINTN Kind, BOOLEAN ReadOnly, BOOLEAN Modified, UINT64 Offset,
                           UINT64 Size);

// Status
EFI_STATUS SetStatusBarText(const CHAR16 *Text);
// The message on the bar; never null (empty when there is none).
const CHAR16 *StatusBarText();
VOID ResetStatusBar();
VOID FreeStatusBar();

// Menu
EFI_STATUS LoadMainMenu(const MAIN_MENU_ITEM *Items, const MENU_ACTION *ControlTable);
VOID FreeMainMenu();
EFI_STATUS DispatchFunctionKey(const EFI_INPUT_KEY *Key);
// The control code (1-26, or 0 for a raw NUL) of a key, or EFI_NOT_FOUND when it is no control key.
EFI_STATUS DecodeControlKey(const EFI_KEY_DATA *Key, UINTN *Code);
EFI_STATUS DispatchControlKey(const EFI_KEY_DATA *Key);

// Names
BOOLEAN IsAcceptableFileName(const CHAR16 *Name);
