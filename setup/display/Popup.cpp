// The engine's framed boxes: the text pop-up of every message and question, the input dialog frame of
// the string and password editors, the save prompt and the warning countdown. Keys are read with
// WaitForKey, which polls where waiting is refused (a pop-up shown from a notify function).
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/Editors.h"
#include "setup/display/FormLayout.h"
#include "setup/display/PopupDraw.h"

// Draws centred boxes over the current page with the UEFI text console and, where asked, waits for
// the key that answers them. Callers hand over lines of text; the box is sized and placed from the
// page geometry, or from the console mode when there is none, and every text row goes through the
// same line painter. The dialog frame differs in that it returns without reading a key and leaves
// its position in gDialogFrame. The countdown redraws a pop-up from a timer notify function while
// its own loop watches the keyboard.
DIALOG_FRAME gDialogFrame;

namespace {

// One second in 100 ns units.
inline constexpr UINT64 kOneSecond = 10000000;
// How long to sleep between polls where waiting is refused.
inline constexpr UINTN kPollMicroseconds = 10000;

}  // namespace

// RightColumn and BottomRow are exclusive. Attribute stays set on return and the cursor ends at
// the top left corner; DrawBoxLine relies on the former to print its text in the colour just
// cleared.
VOID ClearScreenArea(UINTN LeftColumn, UINTN RightColumn, UINTN TopRow, UINTN BottomRow, UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, Attribute);
  if (RightColumn > LeftColumn) {
    for (UINTN Row = TopRow; Row < BottomRow; ++Row) PrintAt(RightColumn - LeftColumn, LeftColumn, Row, u"");
  }
  Out->SetCursorPosition(Out, LeftColumn, TopRow);
}

// A zero Right or Bottom means that no page geometry has been computed, so the whole console is
// taken instead. Right and Bottom are exclusive in that case: an 80 by 25 console gives 0 to 80
// and 0 to 25.
VOID GetPopupArea(POPUP_AREA *Area) {
  if (gScreenGeometry.Right != 0 && gScreenGeometry.Bottom != 0) {
    Area->Left = gScreenGeometry.Left;
    Area->Right = gScreenGeometry.Right;
    Area->Top = gScreenGeometry.Top;
    Area->Bottom = gScreenGeometry.Bottom;
    return;
  }
  UINTN Columns = 80;
  UINTN Rows = 25;
  gST->ConOut->QueryMode(gST->ConOut, static_cast<UINTN>(gST->ConOut->Mode->Mode), &Columns, &Rows);
  Area->Left = 0;
  Area->Right = Columns;
  Area->Top = 0;
  Area->Bottom = Rows;
}

// Right is inclusive: with Left 10 and Right 14, First lands on column 10, Fill on 11 to 13 and
// Last on 14. The cursor is placed only once and then advances with the output. The current
// attribute is used, so callers set it first.
VOID DrawBorderRow(UINTN Left, UINTN Right, UINTN Row, CHAR16 First, CHAR16 Fill, CHAR16 Last) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  CHAR16 Cell[2] = {First, 0};
  Out->SetCursorPosition(Out, Left, Row);
  Out->OutputString(Out, Cell);
  Cell[0] = Fill;
  for (UINTN Column = Left + 1; Column < Right; ++Column) Out->OutputString(Out, Cell);
  Cell[0] = Last;
  Out->OutputString(Out, Cell);
}

// A leading space is a marker, not text: it is skipped and switches the row to the field
// attribute. Text is centred between the borders and cut to the inner width. With Left 10 and
// Right 21 the inner width is 10, so a text 4 wide starts at column 11 + 3 = 14.
VOID DrawBoxLine(UINTN Left, UINTN Right, UINTN Row, const CHAR16 *Line) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Inner = Right - Left - 1;
  bool Field = Line != nullptr && Line[0] == u' ';
  const CHAR16 *Text = Field ? Line + 1 : Line;
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  PrintAt(0, Left, Row, u"\x2502");
  PrintAt(0, Right, Row, u"\x2502");
  UINTN Attribute = Field ? POPUP_FIELD_ATTRIBUTE : POPUP_ATTRIBUTE;
  ClearScreenArea(Left + 1, Right, Row, Row + 1, Attribute);
  UINTN Width = DisplayWidth(Text);
  if (Width > Inner) Width = Inner;
  if (Width != 0) PrintAt(Width, Left + 1 + (Inner - Width) / 2, Row, Text);
}

// Sizes the box to its widest line, leaving out the field marker just as DrawBoxLine does. With a
// null Key it draws and returns at once, which lets a notify function use it. Attribute and cursor
// visibility are put back, but the box stays on the screen.
VOID ShowTextPopupLines(EFI_INPUT_KEY *Key, const CHAR16 *const *Lines, UINTN LineCount) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  INT32 SavedAttribute = Out->Mode->Attribute;
  BOOLEAN SavedVisible = Out->Mode->CursorVisible;
  Out->EnableCursor(Out, FALSE);

  POPUP_AREA Area;
  GetPopupArea(&Area);
  UINTN Columns = Area.Right - Area.Left;
  UINTN Widest = 0;
  for (UINTN Index = 0; Index < LineCount; ++Index) {
    const CHAR16 *Line = Lines[Index];
    UINTN Width = Line == nullptr ? 0 : DisplayWidth(Line[0] == u' ' ? Line + 1 : Line);
    if (Width > Widest) Widest = Width;
  }
  // Keeps the unsigned Columns - 2 from wrapping on a very narrow area.
  if (Columns < 2) Columns = 2;
  if (Widest > Columns - 2) Widest = Columns - 2;

  // The 2 stands for the side borders: 80 columns and a widest line of 20 give Left 29 and Right
  // 50.
  UINTN Left = Area.Left + (Columns - Widest - 2) / 2;
  UINTN Right = Left + Widest + 1;
  // Top border: Top + (Bottom - 2 - Top - n) / 2 - 1, kept on screen.
  INTN Span = static_cast<INTN>(Area.Bottom) - 2 - static_cast<INTN>(Area.Top) - static_cast<INTN>(LineCount);
  // Signed arithmetic, because Span goes negative when the lines outnumber the rows. Rows 0 to 25
  // with 4 lines give Span 19 and top row 8; 30 lines give -4, which the next check raises to the
  // area's top.
  INTN TopRow = static_cast<INTN>(Area.Top) + Span / 2 - 1;
  if (TopRow < static_cast<INTN>(Area.Top)) TopRow = static_cast<INTN>(Area.Top);
  UINTN Top = static_cast<UINTN>(TopRow);

  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, Top, 0x250C, 0x2500, 0x2510);
  for (UINTN Index = 0; Index < LineCount; ++Index) DrawBoxLine(Left, Right, Top + 1 + Index, Lines[Index]);
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, Top + 1 + LineCount, 0x2514, 0x2500, 0x2518);

  if (Key != nullptr && EFI_ERROR(WaitForKey(Key))) {
    // An unreadable console answers as Esc would, so that no question is taken as confirmed.
    Key->ScanCode = SCAN_ESC;
    Key->UnicodeChar = 0;
  }
  Out->SetAttribute(Out, static_cast<UINTN>(SavedAttribute));
  Out->EnableCursor(Out, SavedVisible);
}

// The list must end with a null pointer, and a null string earlier in it ends it there. Lines past
// the array's size are read but dropped.
VOID ShowTextPopup(EFI_INPUT_KEY *Key, ...) {
  // Up to a screenful of lines; more would not fit anyway.
  const CHAR16 *Lines[64];
  UINTN Count = 0;
  VA_LIST Args;
  VA_START(Args, Key);
  for (;;) {
    const CHAR16 *Line = VA_ARG(Args, const CHAR16 *);
    if (Line == nullptr) break;
    if (Count < ARRAY_SIZE(Lines)) Lines[Count++] = Line;
  }
  VA_END(Args);
  ShowTextPopupLines(Key, Lines, Count);
}

// Width is the inner width, without borders. LineCount says how many strings follow, so no null
// terminator is needed. Unlike the pop-up, it leaves the attribute changed.
VOID DrawDialogFrame(UINTN Width, UINTN LineCount, ...) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  POPUP_AREA Area;
  GetPopupArea(&Area);
  UINTN PageWidth = Area.Right - Area.Left;
  if (PageWidth < 2) PageWidth = 2;
  if (Width > PageWidth - 2) Width = PageWidth - 2;
  UINTN Left = Area.Left + (PageWidth - Width - 2) / 2;
  UINTN Right = Left + Width + 1;
  // First line at MenuTop + (FrameRow - MenuTop - 6) / 2, the top border one row above.
  INTN Gap = static_cast<INTN>(gScreenGeometry.FrameRow) - static_cast<INTN>(gScreenGeometry.MenuTop) - 6;
  // With MenuTop 4 and FrameRow 20 the gap is 10 and the first line goes on row 9, its border on
  // row 8. A negative gap counts as zero.
  INTN FirstRow = static_cast<INTN>(gScreenGeometry.MenuTop) + (Gap > 0 ? Gap / 2 : 0);
  // Leaves room for the top border, which is drawn on First - 1.
  if (FirstRow < static_cast<INTN>(Area.Top) + 1) FirstRow = static_cast<INTN>(Area.Top) + 1;
  UINTN First = static_cast<UINTN>(FirstRow);

  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, First - 1, 0x250C, 0x2500, 0x2510);
  VA_LIST Args;
  VA_START(Args, LineCount);
  for (UINTN Index = 0; Index < LineCount; ++Index) {
    const CHAR16 *Line = VA_ARG(Args, const CHAR16 *);
    DrawBoxLine(Left, Right, First + Index, Line);
  }
  VA_END(Args);
  Out->SetAttribute(Out, POPUP_ATTRIBUTE);
  DrawBorderRow(Left, Right, First + LineCount, 0x2514, 0x2500, 0x2518);

  // Records the box as drawn, after Width was clamped, so these values can differ from what the
  // caller asked for.
  gDialogFrame.Left = Left;
  gDialogFrame.Right = Right;
  gDialogFrame.FirstRow = First;
  gDialogFrame.LineCount = LineCount;
}

// Any key other than Esc or the two answer letters draws the question again. A failed key read
// arrives as Esc and therefore cancels, so the loop cannot spin on a dead console.
UINTN AskSaveChanges() {
  EFI_INPUT_KEY Key;
  // A key still pending from the page must not answer the question.
  gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  for (;;) {
    ShowTextPopup(&Key, gEngineStrings.EmptyString, gEngineStrings.SaveChangesQuestion,
                  gEngineStrings.SaveChangesPrompt, gEngineStrings.EmptyString, nullptr);
    if (Key.ScanCode == SCAN_ESC) return RENDER_ACTION_CANCEL;
    if (KeyMatchesLetter(&Key, gEngineStrings.NoResponse)) return RENDER_ACTION_DISCARD;
    if (KeyMatchesLetter(&Key, gEngineStrings.YesResponse)) return RENDER_ACTION_SUBMIT;
  }
}

// An EVT_NOTIFY_WAIT event must have a notify function. Doing nothing here leaves the event
// unsignalled until OnWarningTick signals it.
VOID IgnoreEvent(EFI_EVENT Event, VOID *Context) {}

// Shows the remaining count, then lowers it, so a start value of 3 shows 3, 2 and 1 and the fourth
// call ends the wait. The null Key matters: this runs as a notify function and must not block for
// input.
VOID OnWarningTick(EFI_EVENT Event, VOID *Context) {
  auto *Countdown = static_cast<WARNING_COUNTDOWN *>(Context);
  if (*Countdown->Remaining != 0) {
    CHAR16 Count[8];
    FormatWideToBuffer(Count, sizeof(Count), u"%d", static_cast<INT32>(*Countdown->Remaining));
    ShowTextPopup(nullptr, gEngineStrings.EmptyString, Countdown->Message, gEngineStrings.PressEnter,
                  gEngineStrings.EmptyString, Count, nullptr);
    --*Countdown->Remaining;
    return;
  }
  gBS->CloseEvent(Countdown->TimerEvent);
  // Tells ShowWarningCountdown that the timer event is gone, so it neither arms nor closes it
  // again.
  Countdown->TimerEvent = nullptr;
  gBS->SignalEvent(Countdown->WaitEvent);
}

// Returns when Enter is pressed or the count runs out. The timer's context is on this stack frame,
// so the timer event must be closed before returning.
VOID ShowWarningCountdown(const CHAR16 *Message, UINT8 Seconds) {
  UINT8 Remaining = Seconds;
  WARNING_COUNTDOWN Countdown = {nullptr, nullptr, &Remaining, Message};
  if (gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, IgnoreEvent, nullptr, &Countdown.WaitEvent) != EFI_SUCCESS) {
    return;
  }
  if (gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnWarningTick, &Countdown, &Countdown.TimerEvent) !=
      EFI_SUCCESS) {
    gBS->CloseEvent(Countdown.WaitEvent);
    return;
  }
  // Triggers the first tick by hand, so the box does not wait a second to appear. With Seconds 0
  // that tick already closes the timer event, hence the null check before arming it.
  gBS->SignalEvent(Countdown.TimerEvent);
  if (Countdown.TimerEvent != nullptr) gBS->SetTimer(Countdown.TimerEvent, TimerPeriodic, kOneSecond);

  for (;;) {
    EFI_INPUT_KEY Key;
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (Status == EFI_SUCCESS) {
      if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
      // Reads on until the keyboard is empty before waiting again; keys other than Enter are
      // dropped.
      continue;
    }
    EFI_EVENT Events[2] = {gST->ConIn->WaitForKey, Countdown.WaitEvent};
    UINTN Index = 0;
    Status = gBS->WaitForEvent(2, Events, &Index);
    // Index 1 is the countdown's end; index 0 is a key, which the next pass reads.
    if (Status == EFI_SUCCESS && Index == 1) break;
    if (EFI_ERROR(Status)) {
      // Waiting refused (above TPL_APPLICATION): poll the wait event instead.
      if (gBS->CheckEvent(Countdown.WaitEvent) == EFI_SUCCESS) break;
      // The next pass reads the keyboard again, so Enter still works while polling.
      gBS->Stall(kPollMicroseconds);
    }
  }
  gBS->CloseEvent(Countdown.WaitEvent);
  if (Countdown.TimerEvent != nullptr) gBS->CloseEvent(Countdown.TimerEvent);
}
