// CreatePopup of EFI_HII_POPUP_PROTOCOL: a modal box with a style title, a message from any package list
// and one to three buttons.
#include "library/hii/HiiHelpers.h"
#include "library/lists/Lists.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/Editors.h"
#include "setup/display/FormLayout.h"
#include "setup/display/PopupDraw.h"

namespace {

// Shows a modal pop-up box on the text console and, when the caller wants an answer, waits until a
// button is chosen. CreatePopup builds the button list first, then splits the message into lines,
// sizes and draws the box, gives the buttons their places and reads keys. The buttons must be
// placed before they are drawn, because drawing uses the row and column stored in each record.
// Enter reports the highlighted button, while a hot letter answers directly. The button list and
// the message text belong to a single call and are freed before it returns.
inline constexpr UINT32 POPUP_BUTTON_SIGNATURE = SIGNATURE_32('u', 's', 's', 'o');

// One button of one CreatePopup call; the list is freed before the call returns.
struct POPUP_BUTTON {
  // Written when the button is built; ButtonFromLink converts a link without checking it.
  UINT32 Signature;
  LIST_LINK Link;
  // The answer the caller receives when Enter is pressed on this button.
  EFI_HII_POPUP_SELECTION Selection;
  const CHAR16 *Text;  // a cached string
  // Compared with the highlighted index and also used as the subscript into the three button
  // widths.
  UINTN Index;         // from the left, 0-based
  // Row and Column stay zero until CreatePopup knows the size of the box.
  UINTN Row;
  UINTN Column;
  UINTN LastIndex;
};

POPUP_BUTTON *ButtonFromLink(LIST_LINK *Link) { return BASE_CR(Link, POPUP_BUTTON, Link); }

// Each link is taken off before its record is released, because the link lies inside that record.
// The head itself belongs to the caller and ends up empty.
VOID FreeButtons(LIST_LINK *Head) {
  while (!ListIsEmpty(Head)) {
    LIST_LINK *Link = ListFirst(Head);
    ListUnlink(Link);
    PoolRelease(ButtonFromLink(Link));
  }
}

// The buttons of a pop-up type, left to right. EFI_OUT_OF_RESOURCES leaves the list empty.
EFI_STATUS BuildButtons(EFI_HII_POPUP_TYPE Type, LIST_LINK *Head) {
  struct BUTTON_SPEC {
    EFI_HII_POPUP_SELECTION Selection;
    const CHAR16 *Text;
  };
  // Three entries cover the largest type; a further button would also need a larger Widths array
  // in CreatePopup.
  BUTTON_SPEC Specs[3];
  UINTN Count = 0;
  switch (Type) {
    case EfiHiiPopupTypeOk:
      Specs[Count++] = {EfiHiiPopupSelectionOk, gEngineStrings.OkButton};
      break;
    case EfiHiiPopupTypeOkCancel:
      Specs[Count++] = {EfiHiiPopupSelectionOk, gEngineStrings.OkButton};
      Specs[Count++] = {EfiHiiPopupSelectionCancel, gEngineStrings.CancelButton};
      break;
    case EfiHiiPopupTypeYesNo:
      Specs[Count++] = {EfiHiiPopupSelectionYes, gEngineStrings.YesButton};
      Specs[Count++] = {EfiHiiPopupSelectionNo, gEngineStrings.NoButton};
      break;
    // Yes, No and Cancel: CreatePopup rejects types above EfiHiiPopupTypeYesNoCancel before
    // calling, so no other value gets here from it.
    default:
      Specs[Count++] = {EfiHiiPopupSelectionYes, gEngineStrings.YesButton};
      Specs[Count++] = {EfiHiiPopupSelectionNo, gEngineStrings.NoButton};
      Specs[Count++] = {EfiHiiPopupSelectionCancel, gEngineStrings.CancelButton};
      break;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    auto *Button = static_cast<POPUP_BUTTON *>(PoolAllocZeroed(sizeof(POPUP_BUTTON)));
    if (Button == nullptr) {
      // Gives back the buttons already added, so a caller that sees the error has only its own
      // resources to release.
      FreeButtons(Head);
      return EFI_OUT_OF_RESOURCES;
    }
    Button->Signature = POPUP_BUTTON_SIGNATURE;
    Button->Selection = Specs[Index].Selection;
    // A missing string becomes an empty one, so measuring and printing never see a null text.
    Button->Text = Specs[Index].Text != nullptr ? Specs[Index].Text : u"";
    Button->Index = Index;
    Button->LastIndex = Count - 1;
    ListAddTail(Head, &Button->Link);
  }
  return EFI_SUCCESS;
}

// Splits Text in place at CR, LF, CR LF or LF CR (each break becomes a terminating zero). Starts gets
// the first MaxLines lines; the result is the number of lines.
UINTN SplitLinesInPlace(CHAR16 *Text, CHAR16 **Starts, UINTN MaxLines) {
  UINTN Count = 0;
  CHAR16 *Start = Text;
  for (CHAR16 *Scan = Text;; ++Scan) {
    // The terminating zero ends a line just as a break does, so the last line needs no extra code.
    // An empty text counts as one empty line, and a text ending in a break has an empty last line.
    if (*Scan != 0 && *Scan != u'\r' && *Scan != u'\n') continue;
    // Lines past MaxLines are still split and counted but not stored, so the result can exceed the
    // number of valid entries in Starts.
    if (Count < MaxLines) Starts[Count] = Start;
    ++Count;
    if (*Scan == 0) break;
    // Must be worked out before the character is overwritten. Only two different break characters
    // form a pair: CR LF is one break, while LF LF is two and leaves an empty line between them.
    bool Pair = (Scan[1] == u'\r' || Scan[1] == u'\n') && Scan[1] != Scan[0];
    *Scan = 0;
    if (Pair) *++Scan = 0;
    Start = Scan + 1;
  }
  return Count;
}

// Display columns of the leading characters of Line that fit in Limit columns.
UINTN FittingColumns(const CHAR16 *Line, UINTN Limit) {
  UINTN Columns = 0;
  bool Wide = false;
  for (; *Line != 0; ++Line) {
    // Markers take no column themselves; they set the width of the characters that follow, and a
    // line starts narrow.
    if (*Line == NARROW_CHAR || *Line == WIDE_CHAR) {
      Wide = *Line == WIDE_CHAR;
      continue;
    }
    UINTN Step = Wide ? 2 : 1;
    // A wide character is never halved: with a limit of 5, wide characters stop at 4 columns.
    if (Columns + Step > Limit) break;
    Columns += Step;
  }
  return Columns;
}

VOID DrawButtons(LIST_LINK *Head, UINTN Selected) {
  // Every button is redrawn on each call, so the one that was highlighted before goes back to the
  // normal attribute.
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    POPUP_BUTTON *Button = ButtonFromLink(Link);
    UINTN Attribute = Button->Index == Selected ? POPUP_FIELD_ATTRIBUTE : POPUP_ATTRIBUTE;
    PrintAtWithAttribute(0, Button->Column, Button->Row, Attribute, Button->Text);
  }
}

// Null when no button has this index; the key loop keeps its index below the button count and so
// uses the result unchecked.
POPUP_BUTTON *ButtonAt(LIST_LINK *Head, UINTN Index) {
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    if (ButtonFromLink(Link)->Index == Index) return ButtonFromLink(Link);
  }
  return nullptr;
}

// The selection a hot letter stands for in this pop-up type, or -1.
INTN LetterSelection(EFI_HII_POPUP_TYPE Type, const EFI_INPUT_KEY *Key) {
  // A letter counts only if the type shows its button: the No letter in an OK box yields -1. Zero
  // cannot mean "none", since it is itself a valid selection.
  bool YesNo = Type == EfiHiiPopupTypeYesNo || Type == EfiHiiPopupTypeYesNoCancel;
  bool Ok = Type == EfiHiiPopupTypeOk || Type == EfiHiiPopupTypeOkCancel;
  bool Cancel = Type == EfiHiiPopupTypeOkCancel || Type == EfiHiiPopupTypeYesNoCancel;
  if (YesNo && KeyMatchesLetter(Key, gEngineStrings.YesLetter)) return EfiHiiPopupSelectionYes;
  if (YesNo && KeyMatchesLetter(Key, gEngineStrings.NoLetter)) return EfiHiiPopupSelectionNo;
  if (Ok && KeyMatchesLetter(Key, gEngineStrings.OkLetter)) return EfiHiiPopupSelectionOk;
  if (Cancel && KeyMatchesLetter(Key, gEngineStrings.CancelLetter)) return EfiHiiPopupSelectionCancel;
  return -1;
}

}  // namespace

// With a null UserSelection the box is drawn and the call returns without waiting for a key.
// Styles other than warning and error get the information title.
EFI_STATUS CreatePopup(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType,
                       EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection) {
  // The unsigned cast lets one comparison reject negative values as well.
  if (static_cast<UINT32>(PopupType) > EfiHiiPopupTypeYesNoCancel || HiiHandle == nullptr || Message == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The text is split in place: the string is ours.
  CHAR16 *Text = HiiFetchString(HiiHandle, Message, nullptr);
  if (Text == nullptr) return EFI_INVALID_PARAMETER;

  LIST_LINK Buttons;
  ListInit(&Buttons);
  if (BuildButtons(PopupType, &Buttons) != EFI_SUCCESS) {
    PoolRelease(Text);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // Console state is saved before the first change, to be put back at the end.
  INT32 SavedAttribute = Out->Mode->Attribute;
  INT32 SavedColumn = Out->Mode->CursorColumn;
  INT32 SavedRow = Out->Mode->CursorRow;
  BOOLEAN SavedVisible = Out->Mode->CursorVisible;
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);

  UINTN Columns = 80;
  UINTN Rows = 25;
  Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows);

  // Lines and the widest of them.
  CHAR16 *Starts[128];
  UINTN TotalLines = SplitLinesInPlace(Text, Starts, ARRAY_SIZE(Starts));
  // Starts holds at most 128 lines, so only this many entries may be read.
  UINTN Kept = TotalLines < ARRAY_SIZE(Starts) ? TotalLines : ARRAY_SIZE(Starts);
  UINTN Widest = 0;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    UINTN Width = DisplayWidth(Starts[Index]);
    if (Width > Widest) Widest = Width;
  }

  // Width of the button row.
  UINTN ButtonWidth = 0;
  UINTN ButtonCount = 0;
  for (LIST_LINK *Link = ListFirst(&Buttons); !ListIsHead(&Buttons, Link); Link = ListNext(Link)) {
    ButtonWidth += DisplayWidth(ButtonFromLink(Link)->Text);
    ++ButtonCount;
  }
  // Spare columns for the gaps around and between the buttons, so that they do not touch.
  ButtonWidth += ButtonCount == 1 ? 4 : ButtonCount == 2 ? 6 : 8;

  UINTN BoxWidth = Widest > ButtonWidth ? Widest : ButtonWidth;
  // Leaves a column for each side border: on 80 columns the inside is at most 78 and the borders
  // fall on columns 0 and 79.
  if (Columns >= 2 && BoxWidth > Columns - 2) BoxWidth = Columns - 2;
  UINTN LineCount = TotalLines;
  // The box needs six rows besides the message: two borders, title, rule, a row for the "......"
  // mark and the button row. On 25 rows at most 18 lines are shown, giving Top 0 and Bottom 23.
  UINTN MaxLines = Rows > 7 ? Rows - 7 : 1;
  if (LineCount > MaxLines) LineCount = MaxLines;
  if (LineCount > Kept) LineCount = Kept;

  UINTN Left = Columns > BoxWidth + 2 ? (Columns - BoxWidth - 2) / 2 : 0;
  UINTN Right = Left + BoxWidth + 1;
  UINTN Top = Rows > LineCount + 7 ? (Rows - LineCount - 7) / 2 : 0;
  UINTN Bottom = Top + LineCount + 5;

  // Frame, title and rule.
  DrawBorderRow(Left, Right, Top, 0x250C, 0x2500, 0x2510);
  const CHAR16 *Title = PopupStyle == EfiHiiPopupStyleWarning ? gEngineStrings.WarningTitle
                        : PopupStyle == EfiHiiPopupStyleError ? gEngineStrings.ErrorTitle
                                                              : gEngineStrings.InfoTitle;
  DrawBoxLine(Left, Right, Top + 1, Title != nullptr && Title[0] == u' ' ? Title + 1 : Title);
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, Top + 2, 0x2502, 0x2500, 0x2502);
  // Blanks the inside down to the button row; it has to come before the message and buttons, which
  // are printed over it.
  for (UINTN Row = Top + 3; Row < Bottom; ++Row) DrawBoxLine(Left, Right, Row, u"");

  // Message lines, centred; too wide ones end in "...".
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  for (UINTN Index = 0; Index < LineCount; ++Index) {
    const CHAR16 *Line = Starts[Index];
    UINTN Width = DisplayWidth(Line);
    bool Cut = Width > BoxWidth;
    // Keeps three columns for the dots. With a box width of 78 the text gets 75 columns, or 74 if
    // all its characters are wide.
    UINTN Shown = Cut ? FittingColumns(Line, BoxWidth > 3 ? BoxWidth - 3 : 0) : Width;
    UINTN Total = Cut ? Shown + 3 : Shown;
    UINTN Column = Left + 1 + (BoxWidth - Total) / 2;
    // Skipped at zero, because PrintAt takes a width of 0 as "no padding", not as an empty field.
    if (Shown != 0) PrintAt(Shown, Column, Top + 3 + Index, Line);
    if (Cut) PrintAt(0, Column + Shown, Top + 3 + Index, u"...");
  }
  // Goes on row Bottom - 2, which is otherwise blank, when the message has more lines than are
  // shown.
  if (TotalLines > LineCount) DrawBoxLine(Left, Right, Top + 3 + LineCount, u"......");
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, Bottom, 0x2514, 0x2500, 0x2518);

  // Button places on row Bottom - 1.
  UINTN Span = Right + 1 - Left;
  UINTN Widths[3] = {0, 0, 0};
  for (LIST_LINK *Link = ListFirst(&Buttons); !ListIsHead(&Buttons, Link); Link = ListNext(Link)) {
    Widths[ButtonFromLink(Link)->Index] = DisplayWidth(ButtonFromLink(Link)->Text);
  }
  UINTN Used = Widths[0] + Widths[1] + Widths[2];
  UINTN Gap = Span > Used ? Span - Used : 0;
  for (LIST_LINK *Link = ListFirst(&Buttons); !ListIsHead(&Buttons, Link); Link = ListNext(Link)) {
    POPUP_BUTTON *Button = ButtonFromLink(Link);
    Button->Row = Bottom - 1;
    UINTN Width = Widths[Button->Index];
    if (ButtonCount == 1) {
      Button->Column = Left + (Span - Width) / 2;
    } else if (ButtonCount == 2) {
      // Shares the free columns equally. With a span of 22 and widths 4 and 6 the gap is 12, so
      // the buttons start at Left + 4 and Left + 12, with 4 blanks before, between and after them.
      Button->Column = Button->Index == 0 ? Left + Gap / 3 : Right + 1 - Gap / 3 - Width;
    } else if (Button->Index == 0) {
      Button->Column = Left + Gap / 4;
    } else if (Button->Index == 1) {
      // The middle button is centred in the box itself, whatever the widths of its neighbours.
      Button->Column = Left + (Span - Width) / 2;
    } else {
      Button->Column = Right + 1 - Gap / 4 - Width;
    }
  }

  UINTN Selected = 0;
  DrawButtons(&Buttons, Selected);
  EFI_STATUS Result = EFI_SUCCESS;
  if (UserSelection != nullptr) {
    for (;;) {
      EFI_INPUT_KEY Key;
      // A console that cannot be read leaves nothing chosen: the caller must not take it as an answer.
      EFI_STATUS Status = WaitForKey(&Key);
      if (EFI_ERROR(Status)) {
        Result = Status;
        break;
      }
      if (Key.ScanCode == SCAN_RIGHT) {
        // Wraps around at both ends; with a single button the index stays 0.
        Selected = Selected == ButtonCount - 1 ? 0 : Selected + 1;
      } else if (Key.ScanCode == SCAN_LEFT) {
        Selected = Selected == 0 ? ButtonCount - 1 : Selected - 1;
      } else if (Key.ScanCode == SCAN_NULL && Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
        *UserSelection = ButtonAt(&Buttons, Selected)->Selection;
        break;
      } else if (Key.ScanCode == SCAN_NULL) {
        INTN Choice = LetterSelection(PopupType, &Key);
        if (Choice >= 0) {
          *UserSelection = static_cast<EFI_HII_POPUP_SELECTION>(Choice);
          break;
        }
        continue;
      } else {
        continue;
      }
      // Reached only after an arrow key; ignored keys continue the loop and answers leave it.
      DrawButtons(&Buttons, Selected);
    }
  }

  // A failed key read also comes through here, so the console state and both allocations are
  // handled the same way as after an answer.
  Out->EnableCursor(Out, SavedVisible);
  Out->SetCursorPosition(Out, static_cast<UINTN>(SavedColumn), static_cast<UINTN>(SavedRow));
  Out->SetAttribute(Out, static_cast<UINTN>(SavedAttribute));
  FreeButtons(&Buttons);
  PoolRelease(Text);
  return Result;
}
