// The editors' screen frame: title, status message, menu dispatch and file-name checks.
#include "EditorFrame.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"

EDITOR_STATUS_BAR gStatusBar = {};

namespace {

CHAR16 *gTitle = nullptr;
MAIN_MENU_ITEM *gMenuItems = nullptr;
UINTN gMenuCount = 0;
const MENU_ACTION *gControlTable = nullptr;

constexpr UINTN kTitleNameWidth = 20;
constexpr UINT32 kControlBits = EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED;

}  // namespace

EFI_STATUS SetTitleText(const CHAR16 *Title) {
  PoolRelease(gTitle);
  gTitle = Title != nullptr ? WideDuplicate(Title) : nullptr;
  return Title != nullptr && gTitle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

VOID FreeTitleBar() {
  PoolRelease(gTitle);
  gTitle = nullptr;
}

CHAR16 *FormatTitleDetails(const CHAR16 *FileName, UINTN Kind, BOOLEAN ReadOnly, BOOLEAN Modified, UINT64 Offset,
                           UINT64 Size) {
  CHAR16 *Text = AppendFormat(nullptr, u"");
  if (Text == nullptr || FileName == nullptr) return Text;
  const CHAR16 *Leaf = FileName;
  for (const CHAR16 *Walk = FileName; *Walk != 0; Walk++) {
    if (*Walk == u'\\') Leaf = Walk + 1;
  }
  CHAR16 *Next = nullptr;
  UINTN LeafLength = WideLength(Leaf);
  if (LeafLength > kTitleNameWidth) {
    CHAR16 Cut[18];
    WideCopyNChecked(Cut, ARRAY_SIZE(Cut), Leaf, 17);
    Next = AppendFormat(Text, u"%s...   ", Cut);
  } else {
    Next = AppendFormat(Text, u"%s   ", Leaf);
    for (UINTN Pad = LeafLength; Next != nullptr && Pad < kTitleNameWidth; Pad++) {
      CHAR16 *Padded = AppendFormat(Next, u" ");
      PoolRelease(Next);
      Next = Padded;
    }
  }
  PoolRelease(Text);
  Text = Next;
  if (Text == nullptr) return nullptr;
  const CHAR16 *KindText = nullptr;
  if (Kind == TITLE_KIND_ASCII) KindText = u"     ASCII     ";
  if (Kind == TITLE_KIND_UNICODE) KindText = u"     UNICODE   ";
  if (KindText != nullptr) {
    Next = AppendFormat(Text, u"%s%s", KindText, ReadOnly ? u"ReadOnly   " : u"           ");
  } else if (Kind == TITLE_KIND_DISK || Kind == TITLE_KIND_MEMORY) {
    Next = AppendFormat(Text, u"Offset %lX | Size %lX", Offset, Size);
  } else {
    Next = AppendFormat(Text, u"");
  }
  PoolRelease(Text);
  Text = Next;
  if (Text != nullptr && Modified) {
    Next = AppendFormat(Text, u"Modified");
    PoolRelease(Text);
    Text = Next;
  }
  return Text;
}

EFI_STATUS SetStatusBarText(const CHAR16 *Text) {
  gStatusBar.MessageChanged = TRUE;
  PoolRelease(gStatusBar.Message);
  gStatusBar.Message = WideDuplicate(Text != nullptr ? Text : u"");
  return gStatusBar.Message == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

const CHAR16 *StatusBarText() { return gStatusBar.Message != nullptr ? gStatusBar.Message : u""; }

VOID ResetStatusBar() {
  PoolRelease(gStatusBar.Message);
  gStatusBar.Message = nullptr;
  gStatusBar.MessageChanged = FALSE;
  gStatusBar.NeedsRedraw = TRUE;
}

VOID FreeStatusBar() {
  PoolRelease(gStatusBar.Message);
  gStatusBar.Message = nullptr;
}

EFI_STATUS LoadMainMenu(const MAIN_MENU_ITEM *Items, const MENU_ACTION *ControlTable) {
  FreeMainMenu();
  gControlTable = ControlTable;
  UINTN Count = 0;
  while (Items[Count].NameToken != 0 || Items[Count].FunctionKeyToken != 0 || Items[Count].Function != nullptr) {
    Count++;
  }
  gMenuItems = static_cast<MAIN_MENU_ITEM *>(PoolAllocCopy((Count + 1) * sizeof(MAIN_MENU_ITEM), Items));
  if (gMenuItems == nullptr) return EFI_OUT_OF_RESOURCES;
  gMenuCount = Count;
  return EFI_SUCCESS;
}

VOID FreeMainMenu() {
  PoolRelease(gMenuItems);
  gMenuItems = nullptr;
  gMenuCount = 0;
}

EFI_STATUS DispatchFunctionKey(const EFI_INPUT_KEY *Key) {
  UINTN Index = static_cast<UINTN>(Key->ScanCode) - SCAN_F1;
  if (Key->ScanCode < SCAN_F1 || Index >= gMenuCount || gMenuItems[Index].Function == nullptr) {
    return SetStatusBarText(u"Unknown Command");
  }
  return gMenuItems[Index].Function();
}

EFI_STATUS DecodeControlKey(const EFI_KEY_DATA *Key, UINTN *Code) {
  UINT32 Shift = Key->KeyState.KeyShiftState;
  CHAR16 Char = Key->Key.UnicodeChar;
  if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && Shift != EFI_SHIFT_STATE_VALID) {
    if ((Shift & kControlBits) == 0 || (Shift & ~(EFI_SHIFT_STATE_VALID | kControlBits)) != 0) return EFI_NOT_FOUND;
    if (Char >= u'a' && Char <= u'z') {
      *Code = Char - u'a' + 1;
    } else if (Char >= u'A' && Char <= u'Z') {
      *Code = Char - u'A' + 1;
    } else {
      return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
  }
  if (Char > 26) return EFI_NOT_FOUND;
  *Code = Char;
  return EFI_SUCCESS;
}

EFI_STATUS DispatchControlKey(const EFI_KEY_DATA *Key) {
  UINTN Code = 0;
  if (EFI_ERROR(DecodeControlKey(Key, &Code))) return EFI_NOT_FOUND;
  if (gControlTable == nullptr || gControlTable[Code] == nullptr) return EFI_NOT_FOUND;
  gControlTable[Code]();
  return EFI_SUCCESS;
}

BOOLEAN IsAcceptableFileName(const CHAR16 *Name) {
  if (Name == nullptr || *Name == 0) return FALSE;
  const CHAR16 *Leaf = Name;
  for (const CHAR16 *Walk = Name; *Walk != 0; Walk++) {
    CHAR16 Char = *Walk;
    if (Char < 0x20 || Char == u'"' || Char == u'*' || Char == u'/' || Char == u'<' || Char == u'>' || Char == u'?' ||
        Char == u'|') {
      return FALSE;
    }
    if (Char == u'\\' || Char == u':') Leaf = Walk + 1;
  }
  UINTN LeafLength = WideLength(Leaf);
  return LeafLength >= 1 && LeafLength <= 255;
}
