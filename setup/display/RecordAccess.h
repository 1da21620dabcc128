// Short readers and writers over the browser's RENDER_* records, so that the layout and editors read as
// prose.
#pragma once
#include "setup/display/DisplayEngine.h"
#include "setup/display/FormRenderer.h"
#include "FormDisplayMessagesStrings.h"

// Gives callers a named reader for the fields they need from a form, statement or hot key record,
// and three setters that fill in the user input handed back to the browser. The list readers
// return the address of the list head inside the record, so changes made through it change the
// record itself and the pointer lives no longer than the record. None of the readers tests its
// record pointer; only the setters accept null.
inline LIST_LINK *FormStatementList(RENDER_FORM *Form) { return &Form->StatementList; }
inline LIST_LINK *FormOutOfFormList(RENDER_FORM *Form) { return &Form->OutOfFormStatementList; }
inline LIST_LINK *FormHotKeyList(RENDER_FORM *Form) { return &Form->HotKeyList; }
inline const EFI_SCREEN_DESCRIPTOR *FormScreen(RENDER_FORM *Form) { return Form->ScreenDimensions; }
inline UINT32 FormAttribute(RENDER_FORM *Form) { return Form->Attribute; }
inline EFI_HII_HANDLE FormHiiHandle(RENDER_FORM *Form) { return Form->HiiHandle; }
inline EFI_STRING_ID FormTitleId(RENDER_FORM *Form) { return Form->FormTitle; }
inline BOOLEAN FormSettingsChanged(RENDER_FORM *Form) { return Form->SettingChangedFlag; }
inline UINT16 FormIdOf(RENDER_FORM *Form) { return Form->FormId; }
inline const EFI_GUID *FormSetGuidOf(RENDER_FORM *Form) { return &Form->FormSetGuid; }
inline RENDER_STATEMENT *FormHighlightStatement(RENDER_FORM *Form) { return Form->HighlightedStatement; }
inline EFI_EVENT FormRefreshEvent(RENDER_FORM *Form) { return Form->FormRefreshEvent; }
inline UINT32 FormBrowserStatus(RENDER_FORM *Form) { return Form->BrowserStatus; }
inline const CHAR16 *FormErrorString(RENDER_FORM *Form) { return Form->ErrorString; }

inline const UINT8 *StatementOpcodeBytes(const RENDER_STATEMENT *Statement) { return Statement->OpCode; }
inline LIST_LINK *StatementNestedList(RENDER_STATEMENT *Statement) { return &Statement->NestedStatementList; }
inline UINT32 StatementAttribute(RENDER_STATEMENT *Statement) { return Statement->Attribute; }
// Views the value as raw bytes in memory order: on a little-endian machine a 16-bit 0x0102 reads
// as 02, 01. The pointer leads into the statement, it is not a copy.
inline const UINT8 *StatementValueBytes(RENDER_STATEMENT *Statement) {
  return reinterpret_cast<const UINT8 *>(&Statement->CurrentValue.Value);
}

// A record without key data reads as scan code 0, as does a key that has only a character.
inline UINT16 HotKeyScanCode(RENDER_HOT_KEY *HotKey) {
  return HotKey->KeyData != nullptr ? HotKey->KeyData->ScanCode : 0;
}
inline UINT32 HotKeyAction(RENDER_HOT_KEY *HotKey) { return HotKey->Action; }
inline UINT16 HotKeyDefaultId(RENDER_HOT_KEY *HotKey) { return HotKey->DefaultId; }
inline const CHAR16 *HotKeyHelp(RENDER_HOT_KEY *HotKey) { return HotKey->HelpString; }

// A null user input turns this and the two setters below into no-ops.
inline VOID SetUserInputStatement(RENDER_USER_INPUT *Input, RENDER_STATEMENT *Statement) {
  if (Input != nullptr) Input->SelectedStatement = Statement;
}
inline VOID SetUserInputAction(RENDER_USER_INPUT *Input, UINT32 Action) {
  if (Input != nullptr) Input->Action = Action;
}
inline VOID SetUserInputDefaultId(RENDER_USER_INPUT *Input, UINT16 DefaultId) {
  if (Input != nullptr) Input->DefaultId = DefaultId;
}
