// The screen frame both editors share: the title row, the status row, the prompt row, the menu tables
// reached by function and control keys, and two file-name helpers.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleText.h"
#include "shell/library/CommandLibrary.h"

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

// RunOpenedCommand for an editor: Ctrl-S saves there, so the shell's Ctrl-S output halt is off while it runs.
COMMAND_STATUS RunEditorCommand(const COMMAND_OPENING *Opening, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package));
VOID FreeMainMenu();
EFI_STATUS DispatchFunctionKey(const EFI_INPUT_KEY *Key);
// The control code (1-26, or 0 for a raw NUL) of a key, or EFI_NOT_FOUND when it is no control key.
EFI_STATUS DecodeControlKey(const EFI_KEY_DATA *Key, UINTN *Code);
EFI_STATUS DispatchControlKey(const EFI_KEY_DATA *Key);

// Names
BOOLEAN IsAcceptableFileName(const CHAR16 *Name);
// The first "NewFile<n>.<Extension>" (n from 0) that does not exist in the current directory; the caller
// frees it. Null when every number is taken or on allocation failure.
CHAR16 *MakeUnusedFileName(const CHAR16 *Extension);
typedef VOID *SHELL_FILE_HANDLE;
// Opens a file to edit for reading; EFI_NOT_FOUND only when two looks agree it is not there.
EFI_STATUS OpenForEditing(const CHAR16 *Name, SHELL_FILE_HANDLE *File);
// For a file that is not there: makes it and deletes it again, to prove the name can be written. A file
// that turns out to hold something is left alone (EFI_DEVICE_ERROR); a delete that fails is
// EFI_ACCESS_DENIED.
EFI_STATUS ProveFileCanBeMade(const CHAR16 *Name);
// Names compared without regard to the case of Latin letters; FALSE when either is null.
BOOLEAN SameFileName(const CHAR16 *A, const CHAR16 *B);

// Drawing. Rows and columns given to these are 1-based ("last row" is the screen's row count); text is
// written straight to the console, never through the shell's output stream, so a redirected shell still
// sees the editor on screen and file text needs no escaping.
UINTN InverseAttribute(UINTN Attribute, BOOLEAN TitleRow);
// Writes Length characters at the 0-based console position; characters below 0x20 show as blanks.
VOID PutTextAt(UINTN Column, UINTN Row, const CHAR16 *Text, UINTN Length);
VOID ClearScreenRow(UINTN Row, UINTN Width, UINTN LastRow);
EFI_STATUS DrawTitleBar(const CHAR16 *FileName, UINTN Kind, BOOLEAN ReadOnly, BOOLEAN Modified, UINTN LastColumn,
                        UINTN LastRow, UINT64 Offset, UINT64 Size);
inline constexpr UINT64 STATUS_NO_POSITION = ~static_cast<UINT64>(0);
EFI_STATUS DrawStatusBar(UINTN LastRow, UINTN LastColumn, UINT64 FileRow, UINT64 FileColumn, BOOLEAN InsertMode);

// Prompt
EFI_STATUS SetPromptText(const CHAR16 *Text);
EFI_STATUS SetPromptLimit(UINTN Limit);
VOID BindPromptInput(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input);
// EFI_NOT_READY with an empty answer when Esc ends it.
EFI_STATUS ReadPromptLine(UINTN LastRow, UINTN LastColumn);
const CHAR16 *PromptAnswer();
VOID DrawPromptInput(UINTN LastColumn, UINTN LastRow);
VOID FreePromptBar();

// Asks a prompt on the bottom row; EFI_NOT_READY when the user pressed Esc.
EFI_STATUS AskPrompt(const CHAR16 *Prompt, UINTN Limit, UINTN Rows, UINTN Columns);
// A one-key question asked until the answer is one of Allowed (upper case): that answer, or 0 after Esc.
CHAR16 AskOneKey(const CHAR16 *Prompt, const CHAR16 *Allowed, UINTN Rows, UINTN Columns);
// "File to Save: [name]", cut to 50 characters ending in "...]" when longer; the caller frees it.
CHAR16 *FormatSavePrompt(const CHAR16 *Path);
// The help rows in yellow from screen row 2, until the user presses Ctrl-W.
VOID ShowHelpScreen(const CHAR16 *const *Rows, UINTN Count, UINTN ScreenRows, UINTN Columns,
                    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input);
