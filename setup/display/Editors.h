// Question values of the display engine: the value text shown beside each statement and the editors
// that produce a new value in the browser's RENDER_USER_INPUT.
//
// Ownership: display texts are new pool strings the caller frees; buffers handed to the user input
// (string text, password, ordered-list contents) become the browser's.
#pragma once
#include "setup/display/FormLayout.h"
#include "setup/display/FormRenderer.h"

// The user input of the running RenderForm (editors write their result here).
extern RENDER_USER_INPUT *gUserInput;
// The form of the running RenderForm.
extern RENDER_FORM *gCurrentForm;

// Value width in bytes by IFR value type (0 for types without a fixed width).
UINTN ValueTypeWidth(UINT8 Type);
// The value as a number: types 0 and 4 one byte, 1 two, 2 four, 5 the three low bytes, others eight.
UINT64 QuestionValueAsNumber(const RENDER_VALUE *Value);

// *Result < 0, 0, > 0 as A is below, equal to or above B. EFI_INVALID_PARAMETER, EFI_NOT_FOUND,
// EFI_UNSUPPORTED as the rules for each type say. HiiHandle is the form's package list.
EFI_STATUS CompareQuestionValues(const RENDER_VALUE *A, const RENDER_VALUE *B, INTN *Result, EFI_HII_HANDLE HiiHandle);
// First option of the statement whose value equals Value, or null.
RENDER_OPTION *FindOptionByValue(RENDER_STATEMENT *Statement, const RENDER_VALUE *Value, EFI_HII_HANDLE HiiHandle);

// Select FALSE: *Text gets the new display text (null for a password). Select TRUE: runs the editor.
// KeepSilent: a one-of value that matches no option shows the first option without the pop-up.
EFI_STATUS ShowOrEditValue(SCREEN_MENU_ITEM *Item, BOOLEAN Select, CHAR16 **Text, BOOLEAN KeepSilent);

EFI_STATUS EditNumberDateTime(SCREEN_MENU_ITEM *Item);
// Edits Text (a pool buffer of at least maximum + 1 characters, owned by the caller) in a dialog.
EFI_STATUS EditTextField(SCREEN_MENU_ITEM *Item, const CHAR16 *Prompt, CHAR16 *Text);
EFI_STATUS ChooseFromList(SCREEN_MENU_ITEM *Item);
// The string and password editors (results in gUserInput).
EFI_STATUS EditString(SCREEN_MENU_ITEM *Item);
EFI_STATUS EditPassword(SCREEN_MENU_ITEM *Item);
// "%ld", "-%ld" or "%lx" of a numeric value by the opcode's size and display flags; EFI_UNSUPPORTED for
// another display setting.
EFI_STATUS FormatNumericText(const UINT8 *Op, UINT64 Raw, CHAR16 *Buffer, UINTN BufferBytes);
// Options and ordered-list buffers.
VOID OptionValue(const RENDER_OPTION *Option, RENDER_VALUE *Value);
RENDER_OPTION *FirstOption(RENDER_STATEMENT *Statement);
UINT8 MaxContainers(const UINT8 *Op);
UINT64 ListElement(const UINT8 *Buffer, UINTN BufferLength, UINT8 Type, UINTN Index);
VOID SetListElement(UINT8 *Buffer, UINTN BufferLength, UINT8 Type, UINTN Index, UINT64 Value);
// The option whose value, read as a number, equals Value; null when none does.
RENDER_OPTION *OptionByNumber(RENDER_STATEMENT *Statement, UINT64 Value);
// Reads one key, waiting on the console's key event while none is ready (polls at TPL_CALLBACK or above).
EFI_STATUS WaitForKey(EFI_INPUT_KEY *Key);
