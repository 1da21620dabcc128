// The list chooser of one-of and ordered-list questions, and the key wait every editor uses.
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"
#include "setup/display/Layout.h"

namespace {

// Runs the pop-up list that picks a one-of option or reorders an ordered list, and supplies the
// key wait. ChooseFromList gathers options and texts in a CHOOSER, sizes and centres the box, then
// alternates between DrawChooser and WaitForKey until Enter, Escape or a failed read. A changed
// choice goes into gUserInput with EFI_SUCCESS; Escape, or Enter without a change, returns
// EFI_DEVICE_ERROR and leaves gUserInput alone. Options and Texts run in parallel, so an entry has
// to move in both.
inline constexpr UINTN kChooserAttribute = 0x17;
inline constexpr UINTN kChooserHighlight = 0x3F;

// The Options array is owned here, but the options it points to remain the statement's. Before
// each drawing Highlight lies between First and First + Rows - 1.
struct CHOOSER {
  RENDER_OPTION **Options;  // in the order shown
  CHAR16 **Texts;           // option texts, owned here
  UINTN Count;
  UINTN Left;   // left border column
  UINTN Width;  // columns between the borders
  UINTN Top;    // top border row
  UINTN Rows;   // option rows
  UINTN First;  // first option shown
  UINTN Highlight;
};

void DrawChooser(const CHOOSER &C) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, kChooserAttribute);
  DrawBox(C.Left, C.Left + C.Width + 1, C.Top, C.Top + C.Rows + 1);
  UINTN Middle = C.Left + (C.Width + 2) / 2 + 1;
  if (C.First > 0) {
    static const CHAR16 Up[] = {0x25B2, 0};
    PrintAt(0, Middle, C.Top, Up);
  }
  if (C.First + C.Rows < C.Count) {
    static const CHAR16 Down[] = {0x25BC, 0};
    PrintAt(0, Middle, C.Top + C.Rows + 1, Down);
  }
  UINTN Inner = C.Width > 2 ? C.Width - 2 : 0;  // one blank each side
  CHAR16 *Line = static_cast<CHAR16 *>(PoolAllocZeroed((Inner + 4) * sizeof(CHAR16)));
  if (Line == nullptr) return;
  for (UINTN Row = 0; Row < C.Rows && C.First + Row < C.Count; ++Row) {
    UINTN Index = C.First + Row;
    const CHAR16 *Text = C.Texts[Index];
    UINTN Length = 0;
    if (DisplayWidth(Text) > Inner) {
      // Cut so that "..." ends the text inside the box.
      UINTN Keep = Inner > 3 ? Inner - 3 : 0;
      UINTN Columns = 0;
      for (const CHAR16 *Scan = Text; *Scan != 0 && Columns < Keep; ++Scan) {
        if (*Scan == NARROW_CHAR || *Scan == WIDE_CHAR) continue;
        Line[Length++] = *Scan;
        ++Columns;
      }
      for (UINTN Dot = 0; Dot < 3 && Length < Inner; ++Dot) Line[Length++] = u'.';
      Line[Length] = 0;
    } else {
      WideCopyChecked(Line, Inner + 4, Text);
    }
    // The whole row is cleared in the box colour first, so the blank at each side stays outside
    // the highlight bar.
    PrintAtWithAttribute(C.Width, C.Left + 1, C.Top + 1 + Row, kChooserAttribute, nullptr);
    PrintAtWithAttribute(Inner, C.Left + 2, C.Top + 1 + Row,
                         Index == C.Highlight ? kChooserHighlight : kChooserAttribute, Line);
  }
  PoolRelease(Line);
}

// Also called after a partial setup, which is why the structure and both arrays start zeroed.
void FreeChooser(CHOOSER &C) {
  if (C.Texts != nullptr) {
    for (UINTN Index = 0; Index < C.Count; ++Index) {
      PoolRelease(C.Texts[Index]);
    }
    PoolRelease(C.Texts);
  }
  PoolRelease(C.Options);
}

}  // namespace

EFI_STATUS WaitForKey(EFI_INPUT_KEY *Key) {
  for (;;) {
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
    if (Status != EFI_NOT_READY) return Status;
    // Raising the level and restoring it at once is the way to read the current one.
    EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(Current);
    if (Current > TPL_APPLICATION) {
      // Waiting on an event is refused above TPL_APPLICATION: poll instead.
      gBS->Stall(10000);
      continue;
    }
    UINTN Index = 0;
    // The event can be signalled without a complete keystroke, so the loop reads again instead of
    // assuming that a key is there.
    Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
  }
}

EFI_STATUS ChooseFromList(SCREEN_MENU_ITEM *Item) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  RENDER_STATEMENT *Statement = Item->Statement;
  const UINT8 *Op = StatementOpcode(Statement);
  bool Ordered = OpcodeOf(Op) == EFI_IFR_ORDERED_LIST_OP;
  if (gUserInput == nullptr) return EFI_INVALID_PARAMETER;
  CHOOSER C;
  MemoryZero(&C, sizeof(C));
  LIST_LINK *Head = &Statement->OptionList;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) ++C.Count;
  if (C.Count == 0) return EFI_DEVICE_ERROR;
  C.Options = static_cast<RENDER_OPTION **>(PoolAllocZeroed(C.Count * sizeof(RENDER_OPTION *)));
  C.Texts = static_cast<CHAR16 **>(PoolAllocZeroed(C.Count * sizeof(CHAR16 *)));
  if (C.Options == nullptr || C.Texts == nullptr) {
    FreeChooser(C);
    return EFI_OUT_OF_RESOURCES;
  }
  RENDER_VALUE FirstValue;
  // The first option's type is used to read and write all elements of an ordered list.
  OptionValue(FirstOption(Statement), &FirstValue);
  const RENDER_VALUE &Current = Statement->CurrentValue;
  UINTN Placed = 0;
  if (Ordered) {
    // The buffer's order first, then any option the buffer does not list.
    for (UINTN Index = 0; Index < MaxContainers(Op) && Placed < C.Count; ++Index) {
      UINT64 Element = ListElement(Current.Buffer, Current.BufferLen, FirstValue.Type, Index);
      // A zero element ends the stored list. With options 1, 2, 3 and a buffer of 3, 1, 0 the
      // order shown is 3, 1, 2. Repeated elements and those without an option are passed over.
      if (Element == 0) break;
      RENDER_OPTION *Option = OptionByNumber(Statement, Element);
      bool Seen = false;
      for (UINTN Check = 0; Check < Placed; ++Check) Seen = Seen || C.Options[Check] == Option;
      if (Option != nullptr && !Seen) C.Options[Placed++] = Option;
    }
  }
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_OPTION *Option = OptionFromLink(Link);
    bool Seen = false;
    // A one-of question gets here with Placed at 0 and so keeps the statement's own order.
    for (UINTN Check = 0; Check < Placed; ++Check) Seen = Seen || C.Options[Check] == Option;
    if (!Seen) C.Options[Placed++] = Option;
  }
  UINTN Widest = 0;
  for (UINTN Index = 0; Index < C.Count; ++Index) {
    const UINT8 *OptionOp = reinterpret_cast<const UINT8 *>(C.Options[Index]->OptionOpCode);
    C.Texts[Index] = HelpStringById(GetUnaligned16(OptionOp + 2), Item->Handle);
    if (C.Texts[Index] == nullptr) {
      FreeChooser(C);
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN Width = DisplayWidth(C.Texts[Index]);
    if (Width > Widest) Widest = Width;
  }
  if (!Ordered) {
    // When no option matches, Highlight stays at 0 and the list opens on its first entry.
    RENDER_OPTION *Selected = FindOptionByValue(Statement, &Current, Item->Handle);
    for (UINTN Index = 0; Index < C.Count; ++Index) {
      if (C.Options[Index] == Selected) C.Highlight = Index;
    }
  }
  // A widest text of 10 columns gives a box of 15: two borders, one blank at each side and 11
  // columns for the text.
  UINTN BoxWidth = Widest + 5;
  if (BoxWidth > G.Width - 2) BoxWidth = G.Width - 2;
  C.Width = BoxWidth - 2;
  C.Left = G.Left + (G.Width - BoxWidth) / 2;
  UINTN Available = G.RowCount;  // the borders stand on the arrow rows
  if (C.Count >= Available) {
    C.Rows = Available;
    C.Top = G.MenuTop;
  } else {
    C.Rows = C.Count;
    // With 4 options and 10 rows the top border stands at FirstRow + 2 and the first option at
    // FirstRow + 3.
    C.Top = G.FirstRow + (Available - C.Count) / 2 - 1;
  }
  // Highlight 12 with 10 rows gives First 3, which puts the current option on the last row.
  if (C.Highlight >= C.Rows) C.First = C.Highlight - C.Rows + 1;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN SavedAttribute = static_cast<UINTN>(Out->Mode->Attribute);
  EFI_STATUS Result = EFI_DEVICE_ERROR;
  for (;;) {
    DrawChooser(C);
    EFI_INPUT_KEY Key;
    if (EFI_ERROR(WaitForKey(&Key))) break;
    if (Key.ScanCode == SCAN_ESC) break;
    if (Key.ScanCode == SCAN_UP || Key.ScanCode == SCAN_DOWN) {
      if (Key.ScanCode == SCAN_UP && C.Highlight > 0) --C.Highlight;
      if (Key.ScanCode == SCAN_DOWN && C.Highlight + 1 < C.Count) ++C.Highlight;
    } else if (Ordered && (Key.UnicodeChar == u'+' || Key.UnicodeChar == u'-')) {
      // At either end Other stays equal to Highlight and the swap changes nothing. Otherwise the
      // highlight follows the moved option.
      UINTN Other = C.Highlight;
      if (Key.UnicodeChar == u'+' && C.Highlight > 0) Other = C.Highlight - 1;
      if (Key.UnicodeChar == u'-' && C.Highlight + 1 < C.Count) Other = C.Highlight + 1;
      RENDER_OPTION *Option = C.Options[Other];
      C.Options[Other] = C.Options[C.Highlight];
      C.Options[C.Highlight] = Option;
      CHAR16 *Text = C.Texts[Other];
      C.Texts[Other] = C.Texts[C.Highlight];
      C.Texts[C.Highlight] = Text;
      C.Highlight = Other;
    } else if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      if (!Ordered) {
        RENDER_VALUE Chosen;
        OptionValue(C.Options[C.Highlight], &Chosen);
        INTN Compared = 1;
        // A failed comparison counts as a change, so the choice is still stored.
        if (!EFI_ERROR(CompareQuestionValues(&Chosen, &Current, &Compared, Item->Handle)) && Compared == 0) break;
        SetUserInputStatement(gUserInput, Statement);
        MemoryCopy(&gUserInput->InputValue, &Current, sizeof(RENDER_VALUE));
        gUserInput->InputValue.Type = Chosen.Type;
        gUserInput->InputValue.Value = Chosen.Value;
        Result = EFI_SUCCESS;
        break;
      }
      // The new buffer has the length of the current one. Elements after the last option stay
      // zero, which is the end mark when the list is next opened.
      UINTN Length = Current.BufferLen;
      UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Length == 0 ? 1 : Length));
      if (Buffer == nullptr) {
        Result = EFI_OUT_OF_RESOURCES;
        break;
      }
      for (UINTN Index = 0; Index < C.Count && Index < MaxContainers(Op); ++Index) {
        RENDER_VALUE Value;
        OptionValue(C.Options[Index], &Value);
        SetListElement(Buffer, Length, FirstValue.Type, Index, QuestionValueAsNumber(&Value));
      }
      // An unchanged order is not reported, so the buffer stays ours and is released here.
      if (Current.Buffer != nullptr && MemoryCompare(Buffer, Current.Buffer, Length) == 0) {
        PoolRelease(Buffer);
        break;
      }
      SetUserInputStatement(gUserInput, Statement);
      MemoryCopy(&gUserInput->InputValue, &Current, sizeof(RENDER_VALUE));
      // This must follow the copy above, which would put the current buffer's pointer back. From
      // here on the buffer belongs to the user input and is not released here.
      gUserInput->InputValue.Buffer = Buffer;
      gUserInput->InputValue.BufferLen = static_cast<UINT16>(Length);
      Result = EFI_SUCCESS;
      break;
    }
    if (C.Highlight < C.First) C.First = C.Highlight;
    // Scrolls just far enough to bring the highlight back into view.
    if (C.Highlight >= C.First + C.Rows) C.First = C.Highlight - C.Rows + 1;
  }
  FreeChooser(C);
  Out->SetAttribute(Out, SavedAttribute);
  return Result;
}
