// Page layout: geometry, front-page detection and banners, the frame, menu items, key help, help text
// and the status line.
#include "setup/display/Layout.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"

// Divides the screen into title or banner, menu, help and key-help areas and draws each of them.
// DetectFrontPage and then ComputeGeometry have to run first, because the drawing and
// line-counting functions read the shared gFrontPage and gScreenGeometry. BuildMenuItems flattens
// the form's statement tree into items, whose text is wrapped with the same widths when lines are
// counted and when they are drawn, so scrolling and output agree. Help text is broken into lines
// when the highlight changes and then shown page by page.
SCREEN_GEOMETRY gScreenGeometry;
// Makes the top area three rows taller, replaces the title box with banners and turns off leaving
// by Esc.
BOOLEAN gFrontPage = FALSE;
// String ids by line and alignment; 0 marks an empty place, which DrawFrame skips.
EFI_STRING_ID gBannerData[BANNER_LINES][BANNER_ALIGNMENTS];

namespace {

// EFI_IFR_EXTENSION_OPS_GUID: the extension opcodes of this firmware family (banner, subclass, label).
inline constexpr EFI_GUID kIfrExtensionOpsGuid = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
// FrontPageFormSetId.
inline constexpr EFI_GUID kFrontPageFormSetGuid = {
    0x9E0C30BC, 0x3F06, 0x4BA6, {0x82, 0x88, 0x09, 0x17, 0x9B, 0x85, 0x5D, 0xBE}};

inline constexpr UINT8 kExtendedOpBanner = 1;
inline constexpr UINT8 kExtendedOpSubclass = 4;
inline constexpr UINT16 kSubclassFrontPage = 2;

// Arrow characters printed in front of the "move highlight" text; the second string adds right and
// left for dates and times.
const CHAR16 kMoveUpDown[] = {0x2191, 0x2193, 0};
const CHAR16 kMoveAll[] = {0x2191, 0x2193, 0x2192, 0x2190, 0};

// Scans one statement list (and nested lists) for front-page markers and banners.
void ScanForFrontPage(LIST_LINK *Head, bool OutOfForm) {
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_STATEMENT *Statement = StatementFromLink(Link);
    const UINT8 *Op = StatementOpcode(Statement);
    if (Op == nullptr) continue;
    if (OutOfForm && OpcodeOf(Op) == EFI_IFR_FORM_SET_OP && OpcodeLength(Op) >= 24) {
      // Form-set: GUID at 2, then title, help (2 bytes each), flags at 22, class GUIDs from 23.
      EFI_GUID Guid;
      // Copied out because a GUID inside opcode bytes need not be aligned.
      MemoryCopy(&Guid, Op + 2, sizeof(Guid));
      if (GuidEqual(&Guid, &kFrontPageFormSetGuid)) gFrontPage = TRUE;
      // The low two bits give the number of class GUIDs, 0 to 3. Each needs 16 bytes from offset
      // 23, so one class requires a length of 39; the check below stops at the first that does not
      // fit.
      UINTN ClassCount = Op[22] & 0x3;
      for (UINTN Index = 0; Index < ClassCount; ++Index) {
        if (23 + (Index + 1) * sizeof(EFI_GUID) > OpcodeLength(Op)) break;
        MemoryCopy(&Guid, Op + 23 + Index * sizeof(EFI_GUID), sizeof(Guid));
        if (GuidEqual(&Guid, &kFrontPageFormSetGuid)) gFrontPage = TRUE;
      }
    }
    if (OpcodeOf(Op) == EFI_IFR_GUID_OP && OpcodeLength(Op) >= 19) {
      EFI_GUID Guid;
      MemoryCopy(&Guid, Op + 2, sizeof(Guid));
      if (GuidEqual(&Guid, &kIfrExtensionOpsGuid)) {
        // The extension code follows the 2-byte header and the 16-byte GUID, hence offset 18.
        UINT8 Extended = Op[18];
        if (Extended == kExtendedOpSubclass && OpcodeLength(Op) >= 21 &&
            GetUnaligned16(Op + 19) == kSubclassFrontPage) {
          gFrontPage = TRUE;
        } else if (Extended == kExtendedOpBanner && gFrontPage && OpcodeLength(Op) >= 23) {
          // Banner: title string id, line number (2 bytes), alignment.
          EFI_STRING_ID Title = GetUnaligned16(Op + 19);
          UINT16 Line = GetUnaligned16(Op + 21);
          UINT8 Alignment = OpcodeLength(Op) > 23 ? Op[23] : 0;
          // The indexes come from form data and are checked before they are used. A later banner
          // for the same place replaces the earlier one.
          if (Line < BANNER_LINES && Alignment < BANNER_ALIGNMENTS) gBannerData[Line][Alignment] = Title;
        }
      }
    }
    // Nested statements are scanned after their parent, so a marker there can still enable the
    // banners that follow it.
    ScanForFrontPage(StatementNestedList(Statement), OutOfForm);
  }
}

// Value text of an item for drawing (may be null: nothing to show). Caller frees.
EFI_STATUS ItemValueText(SCREEN_MENU_ITEM *Item, CHAR16 **Text, BOOLEAN KeepSilent) {
  *Text = nullptr;
  UINT8 Op = OpcodeOf(StatementOpcode(Item->Statement));
  if (Op == EFI_IFR_TEXT_OP) {
    const UINT8 *Bytes = StatementOpcode(Item->Statement);
    EFI_STRING_ID TextTwo = OpcodeLength(Bytes) >= 8 ? GetUnaligned16(Bytes + 6) : 0;
    if (TextTwo != 0) *Text = HelpStringById(TextTwo, Item->Handle);
    return EFI_SUCCESS;
  }
  if (!Item->IsQuestion || Op == EFI_IFR_PASSWORD_OP) return EFI_SUCCESS;
  return ShowOrEditValue(Item, FALSE, Text, KeepSilent);
}

}  // namespace

VOID ClearBannerData() { MemoryZero(gBannerData, sizeof(gBannerData)); }

// Both results are reset first, since they are globals that would otherwise keep the state of the
// form shown before.
VOID DetectFrontPage(RENDER_FORM *Form) {
  gFrontPage = FALSE;
  ClearBannerData();
  ScanForFrontPage(FormOutOfFormList(Form), true);
  ScanForFrontPage(FormStatementList(Form), false);
}

// Works on a local copy and stores it at the end, so a rejected size leaves the previous geometry
// in place. On 80 by 25 without hot keys or front page: FooterHeight 4, MenuTop 3, FrameRow 20,
// rows 4 to 18 (RowCount 15), description and option 27 wide each, help 23 wide from column 57.
EFI_STATUS ComputeGeometry(RENDER_FORM *Form) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Columns = 0, Rows = 0;
  Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows);
  SCREEN_GEOMETRY G;
  MemoryZero(&G, sizeof(G));
  UINTN HotKeys = 0;
  LIST_LINK *HotKeyHead = FormHotKeyList(Form);
  for (LIST_LINK *Link = ListFirst(HotKeyHead); !ListIsHead(HotKeyHead, Link); Link = ListNext(Link)) ++HotKeys;
  // Four rows, plus one for each full group of three hot keys: 2 hot keys give 4, 3 give 5.
  G.FooterHeight = HotKeys / 3 + 4;
  const EFI_SCREEN_DESCRIPTOR *Screen = FormScreen(Form);
  if (Screen != nullptr) {
    // A caller's area must lie inside the console, be at least 3 columns wide and leave more than
    // 10 rows above the footer. Right and bottom are exclusive bounds.
    if (Screen->RightColumn > Columns || Screen->BottomRow > Rows || Screen->LeftColumn >= Screen->RightColumn ||
        Screen->TopRow >= Screen->BottomRow || Screen->RightColumn - Screen->LeftColumn < 3 ||
        Screen->BottomRow - Screen->TopRow <= G.FooterHeight + 10) {
      return EFI_INVALID_PARAMETER;
    }
    G.Left = Screen->LeftColumn;
    G.Right = Screen->RightColumn;
    G.Top = Screen->TopRow;
    G.Bottom = Screen->BottomRow;
  } else {
    G.Right = Columns;
    G.Bottom = Rows;
    if (G.Bottom < G.FooterHeight + 10 || G.Right < 3) return EFI_INVALID_PARAMETER;
  }
  G.Modal = (FormAttribute(Form) & FORM_ATTRIBUTE_MODAL) != 0;
  // Three rows for the title box, or six for the banners.
  G.MenuTop = G.Top + 3 + (gFrontPage ? 3 : 0);
  G.FrameRow = G.Bottom - G.FooterHeight - 1;
  G.FirstRow = G.MenuTop + 1;
  G.LastRow = G.FrameRow - 2;
  // The comparison prevents unsigned wraparound when the menu area has no room for items.
  G.RowCount = G.LastRow >= G.FirstRow ? G.LastRow - G.FirstRow + 1 : 0;
  G.Width = G.Right - G.Left;
  // The thirds are rounded down and the description takes the remainder, so the columns fill odd
  // widths too: at 80, 80 - 2 * 26 - 1 = 27.
  G.DescriptionWidth = G.Width - 2 * (G.Width / 3) - 1;
  G.OptionWidth = G.Width / 3 + 1;
  G.HelpWidth = G.Width / 3 - 3;
  G.DescriptionColumn = G.Left + 3;
  G.OptionColumn = G.Left + G.DescriptionWidth + 3;
  G.HelpColumn = G.Right - G.HelpWidth;
  // A modal page has no help column; its text is indented by a sixth on both sides. At width 80
  // this gives column 16 and an item width of 80 - 26 - 6 = 48.
  if (G.Modal) {
    G.DescriptionColumn += G.Width / 6;
    G.OptionColumn += G.Width / 6;
    G.ModalItemWidth = G.Width - 2 * (G.Width / 6) - 6;
  }
  gScreenGeometry = G;
  return EFI_SUCCESS;
}

// Covers the rows above the menu and from FrameRow down, leaving the menu area alone. The status
// line comes last because the boxes and clears stop short of the bottom row.
VOID DrawFrame(RENDER_FORM *Form) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (gFrontPage) {
    ClearScreenArea(G.Left, G.Right, G.Top, G.Top + 6, FD_ATTR_HELP);
    for (UINTN Line = 0; Line < BANNER_LINES; ++Line) {
      for (UINTN Align = 0; Align < BANNER_ALIGNMENTS; ++Align) {
        if (gBannerData[Line][Align] == 0) continue;
        CHAR16 *Text = HelpStringById(gBannerData[Line][Align], FormHiiHandle(Form));
        // The three alignments start at the left edge, at one third and at two thirds of the
        // width.
        UINTN Column = Align == 0 ? G.Left + 1 : (Align == 1 ? G.Left + G.Width / 3 : G.Left + 2 * G.Width / 3);
        PrintAtWithAttribute(0, Column, G.Top + Line, FD_ATTR_HELP, Text);
        PoolRelease(Text);
      }
    }
    ClearScreenArea(G.Left, G.Right, G.FrameRow, G.Bottom - 1, FD_ATTR_CLEAR);
  } else {
    Out->SetAttribute(Out, FD_ATTR_FRAME);
    DrawBox(G.Left, G.Right - 1, G.Top, G.Top + 2);
    CHAR16 *Title = HelpStringById(FormTitleId(Form), FormHiiHandle(Form));
    UINTN TitleLength = DisplayWidth(Title);
    // Centres the title: on columns 0 to 80 a title of 9 cells starts at (80 - 10) / 2 = 35. A
    // title too long for that starts just inside the left border, where the subtraction would
    // otherwise wrap.
    UINTN Column = (G.Left + G.Right) > TitleLength + 1 ? (G.Left + G.Right - (TitleLength + 1)) / 2 : G.Left + 1;
    if (Column < G.Left + 1) Column = G.Left + 1;
    // Blanks the part left of the title, so an older title there disappears.
    PrintAt(Column - G.Left - 1, G.Left + 1, G.Top + 1, nullptr);
    // Padded to the right border, and cut there when the title is too long for the box.
    if (G.Right > Column + 1) PrintAt(G.Right - 1 - Column, Column, G.Top + 1, Title);
    PoolRelease(Title);
    DrawBox(G.Left, G.Right - 1, G.FrameRow, G.Bottom - 2);
  }
  DrawStatusLine(Form);
}

// Right and Bottom are inclusive. The inside is filled with blanks, so contents must be drawn
// after the box. The colour is whatever the caller has set, and without memory nothing is drawn.
VOID DrawBox(UINTN Left, UINTN Right, UINTN Top, UINTN Bottom) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Inner = Right - Left - 1;
  // Room for two edges and the terminating zero besides the inner cells.
  CHAR16 *Line = static_cast<CHAR16 *>(PoolAlloc((Inner + 3) * sizeof(CHAR16)));
  if (Line == nullptr) return;
  for (UINTN Row = Top; Row <= Bottom; ++Row) {
    CHAR16 Edge = BOXDRAW_VERTICAL, Fill = u' ', EdgeRight = BOXDRAW_VERTICAL;
    if (Row == Top) {
      Edge = BOXDRAW_DOWN_RIGHT;
      Fill = BOXDRAW_HORIZONTAL;
      EdgeRight = BOXDRAW_DOWN_LEFT;
    } else if (Row == Bottom) {
      Edge = BOXDRAW_UP_RIGHT;
      Fill = BOXDRAW_HORIZONTAL;
      EdgeRight = BOXDRAW_UP_LEFT;
    }
    Line[0] = Edge;
    for (UINTN Index = 0; Index < Inner; ++Index) Line[1 + Index] = Fill;
    Line[Inner + 1] = EdgeRight;
    Line[Inner + 2] = 0;
    Out->SetCursorPosition(Out, Left, Row);
    Out->OutputString(Out, Line);
  }
  PoolRelease(Line);
}

VOID DrawStatusLine(RENDER_FORM *Form) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  const CHAR16 *Changed = gEngineStrings.ConfigurationChanged;
  UINTN Width = DisplayWidth(Changed);
  UINTN Column = G.Left + 2 * (G.Width / 3);
  // The bottom-right cell is never written: it would scroll the console.
  if (Column + Width >= G.Right) Width = G.Right > Column + 1 ? G.Right - Column - 1 : 0;
  if (Width == 0) return;
  if (FormSettingsChanged(Form)) {
    PrintAtWithAttribute(Width, Column, G.Bottom - 1, FD_ATTR_CHANGED, Changed);
  } else {
    // The same width is printed as blanks, so the mark vanishes once nothing is changed.
    PrintAtWithAttribute(Width, Column, G.Bottom - 1, FD_ATTR_CLEAR, nullptr);
  }
}

// The marker sits in the middle third of the bottom row, left of the "changed" text. The current
// attribute is read first and put back, so a caller in the middle of drawing keeps its colour.
VOID ShowInputError(BOOLEAN Show) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Attribute = static_cast<UINTN>(Out->Mode->Attribute);
  const CHAR16 *Marker = gEngineStrings.InputError;
  UINTN Width = DisplayWidth(Marker);
  if (Show) {
    PrintAtWithAttribute(Width, G.Left + G.Width / 3, G.Bottom - 1, FD_ATTR_ERROR, Marker);
  } else {
    PrintAtWithAttribute(Width, G.Left + G.Width / 3, G.Bottom - 1, FD_ATTR_CLEAR, nullptr);
  }
  Out->SetAttribute(Out, Attribute);
}

// ---- Key help ----

namespace {

struct KEY_HELP_COLUMNS {
  UINTN Column[3];
  UINTN Width[3];
};

// At width 80 the cells start at columns 2, 26 and 52 and are 24, 26 and 27 wide; the last one
// leaves the right border free.
KEY_HELP_COLUMNS KeyHelpColumns() {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  KEY_HELP_COLUMNS C;
  C.Column[0] = G.Left + 2;
  C.Width[0] = G.Width / 3 - 2;
  C.Column[1] = G.Left + G.Width / 3;
  C.Width[1] = G.Width / 3;
  C.Column[2] = G.Left + 2 * (G.Width / 3);
  C.Width[2] = G.Right - 1 - C.Column[2];
  return C;
}

// Prints Prefix (may be null) followed by Text in one key-help cell.
void KeyHelpCell(const KEY_HELP_COLUMNS &C, UINTN Index, UINTN Row, const CHAR16 *Prefix, const CHAR16 *Text) {
  UINTN Used = 0;
  if (C.Width[Index] == 0) return;  // a width of 0 would mean "unbounded" to PrintAt
  if (Prefix != nullptr) {
    Used = DisplayWidth(Prefix);
    if (Used > C.Width[Index]) Used = C.Width[Index];
    PrintAt(Used, C.Column[Index], Row, Prefix);
  }
  // The text gets what the prefix left over, so both together stay within the cell. A prefix that
  // fills the cell suppresses the text, which also avoids the width of 0.
  if (Used < C.Width[Index]) PrintAt(C.Width[Index] - Used, C.Column[Index] + Used, Row, Text);
}

// Prints Text from the start of column Index to the right border: for a text whose row has nothing to
// its right, so that it is not cut at its own column.
void KeyHelpSpan(const KEY_HELP_COLUMNS &C, UINTN Index, UINTN Row, const CHAR16 *Text) {
  UINTN End = C.Column[2] + C.Width[2];
  if (End > C.Column[Index]) PrintAt(End - C.Column[Index], C.Column[Index], Row, Text);
}

}  // namespace

// Blanks the rows first, so help for the statement highlighted before does not remain. Statement
// null means nothing usable is highlighted, and just the hot keys and Esc are shown.
VOID DrawKeyHelp(RENDER_FORM *Form, RENDER_STATEMENT *Statement, BOOLEAN Editing) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  if (G.Modal) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  KEY_HELP_COLUMNS C = KeyHelpColumns();
  UINTN KeyRow1 = G.FrameRow + 1;
  UINTN KeyRow2 = G.Bottom - 3;
  Out->SetAttribute(Out, FD_ATTR_KEY_HELP);
  for (UINTN Row = KeyRow1; Row <= KeyRow2; ++Row) {
    for (UINTN Index = 0; Index < 3; ++Index) KeyHelpCell(C, Index, Row, nullptr, nullptr);
  }
  // Hot keys fill the rows above key row 2, three a row from the right; hidden while an editor runs.
  UINTN HotIndex = 0;
  LIST_LINK *HotKeyHead = FormHotKeyList(Form);
  for (LIST_LINK *Link = ListFirst(HotKeyHead); !ListIsHead(HotKeyHead, Link) && !Editing;
       Link = ListNext(Link), ++HotIndex) {
    // Hot key 0 goes to the right cell of row Bottom - 4, hot key 2 to the left cell, and hot key
    // 3 starts the row above on the right again.
    UINTN Row = G.Bottom - (HotIndex / 3) - 4;
    if (Row < KeyRow1) break;
    KeyHelpCell(C, 2 - HotIndex % 3, Row, nullptr, HotKeyHelp(HotKeyFromLink(Link)));
  }
  const CHAR16 *Exit = gFrontPage ? nullptr : gEngineStrings.EscapeExit;
  if (Statement == nullptr) {
    KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
    return;
  }
  const UINT8 *Op = StatementOpcode(Statement);
  UINT8 Code = OpcodeOf(Op);
  // Codes from 0x24 up get no help line, not even the Esc text.
  if (Code >= 0x24) return;
  switch (Code) {
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP:
      if (Editing) break;
      KeyHelpCell(C, 0, KeyRow2, kMoveUpDown, gEngineStrings.MoveHighlight);
      KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
      break;
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_RESET_BUTTON_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_STRING_OP:
      if (Editing) {
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterCommit);
        KeyHelpCell(C, 2, KeyRow2, nullptr, Code == EFI_IFR_REF_OP ? nullptr : gEngineStrings.EscapeExitEntry);
      } else {
        KeyHelpCell(C, 0, KeyRow2, kMoveUpDown, gEngineStrings.MoveHighlight);
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterSelect);
        KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
      }
      break;
    case EFI_IFR_CHECKBOX_OP:
      if (Editing) break;
      KeyHelpCell(C, 0, KeyRow2, kMoveUpDown, gEngineStrings.MoveHighlight);
      KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.ToggleCheckbox);
      KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
      break;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      if (Editing) {
        KeyHelpCell(C, 0, KeyRow2, kMoveUpDown, gEngineStrings.MoveHighlight);
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterCommit);
        KeyHelpCell(C, 2, KeyRow2, nullptr, gEngineStrings.EscapeExitEntry);
        if (Code == EFI_IFR_ORDERED_LIST_OP) {
          KeyHelpCell(C, 0, KeyRow1, nullptr, gEngineStrings.PlusMoveUp);
          KeyHelpCell(C, 2, KeyRow1, nullptr, gEngineStrings.MinusMoveDown);
        }
      } else {
        KeyHelpCell(C, 0, KeyRow2, kMoveUpDown, gEngineStrings.MoveHighlight);
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterSelect);
        KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
      }
      break;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP: {
      bool Numeric = Code == EFI_IFR_NUMERIC_OP;
      if (Editing) {
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterCommit);
        KeyHelpCell(C, 2, KeyRow2, nullptr, gEngineStrings.EscapeExitEntry);
        // The display bits of the numeric flags, mask 0x30, have the value 0x20 for hexadecimal
        // input.
        bool Hex = Numeric && OpcodeLength(Op) > 13 && (Op[13] & 0x30) == 0x20;
        // Column 3 of key row 1 is free while a number is typed (the hot keys are erased).
        KeyHelpSpan(C, 1, KeyRow1, Hex ? gEngineStrings.HexNumericInput : gEngineStrings.DecimalNumericInput);
      } else {
        KeyHelpCell(C, 0, KeyRow2, Numeric ? kMoveUpDown : kMoveAll, gEngineStrings.MoveHighlight);
        KeyHelpCell(C, 1, KeyRow2, nullptr, gEngineStrings.EnterSelect);
        KeyHelpCell(C, 2, KeyRow2, nullptr, Exit);
        // Matches RunKeyLoop, which ignores '+' and '-' on a numeric with step 0.
        if (!Numeric || NumericStep(Op) != 0) KeyHelpCell(C, 0, KeyRow1, nullptr, gEngineStrings.AdjustNumber);
      }
      break;
    }
    default:
      break;
  }
}

// ---- Items ----

const UINT8 *StatementOpcode(const RENDER_STATEMENT *Statement) { return StatementOpcodeBytes(Statement); }

// Minimum, maximum and step follow the flags at offset 14, each 1, 2, 4 or 8 bytes wide by the low
// two flag bits. For 2 bytes they lie at 14, 16 and 18, so the length must be 20. A short opcode
// gives 0, which callers treat as "no step".
UINT64 NumericStep(const UINT8 *Op) {
  if (OpcodeLength(Op) < 14) return 0;
  switch (Op[13] & 0x3) {
    case 0:
      return OpcodeLength(Op) > 16 ? Op[16] : 0;
    case 1:
      return OpcodeLength(Op) >= 20 ? GetUnaligned16(Op + 18) : 0;
    case 2:
      return OpcodeLength(Op) >= 26 ? GetUnaligned32(Op + 22) : 0;
    default:
      return OpcodeLength(Op) >= 38 ? GetUnaligned64(Op + 30) : 0;
  }
}

// Statements whose value is fetched through ShowOrEditValue. References, actions and reset buttons
// are left out although they can be selected.
BOOLEAN IsQuestionOpcode(UINT8 Code) {
  switch (Code) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {

// The item is linked just when it is complete, so FreeMenuItems does not meet a half-built one. It
// owns its description but borrows the statement.
EFI_STATUS AddItem(LIST_LINK *Items, RENDER_FORM *Form, RENDER_STATEMENT *Statement, UINT16 Entry, UINTN Part,
                   bool Nested) {
  SCREEN_MENU_ITEM *Item = static_cast<SCREEN_MENU_ITEM *>(PoolAllocZeroed(sizeof(SCREEN_MENU_ITEM)));
  if (Item == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT8 *Op = StatementOpcode(Statement);
  Item->Signature = SCREEN_MENU_ITEM_SIGNATURE;
  Item->Handle = FormHiiHandle(Form);
  Item->Statement = Statement;
  Item->EntryNumber = Entry;
  Item->Part = Part;
  Item->Nested = Nested;
  UINT32 Attribute = StatementAttribute(Statement);
  // Either the statement or the whole form can gray an item. Grayed items cannot be highlighted,
  // while read-only ones can but do not open an editor.
  Item->Grayed = (Attribute & 0x3) != 0 || (FormAttribute(Form) & FORM_ATTRIBUTE_GRAYED) != 0;
  Item->ReadOnly = (Attribute & 0x4) != 0;
  Item->IsQuestion = IsQuestionOpcode(OpcodeOf(Op));
  EFI_STRING_ID Prompt = OpcodeLength(Op) >= 4 ? GetUnaligned16(Op + 2) : 0;
  Item->Description = HelpStringById(Prompt, Item->Handle);
  if (Item->Description == nullptr) {
    PoolRelease(Item);
    return EFI_OUT_OF_RESOURCES;
  }
  ListAddTail(Items, &Item->Link);
  return EFI_SUCCESS;
}

// Adds a statement before its nested ones, so the list follows the order on screen. Entry counts
// statements, not items: a text, a date and a numeric get 1, then 2 three times, then 3.
EFI_STATUS AddStatements(LIST_LINK *Items, RENDER_FORM *Form, LIST_LINK *Head, UINT16 *Entry, bool Nested) {
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_STATEMENT *Statement = StatementFromLink(Link);
    const UINT8 *Op = StatementOpcode(Statement);
    // A GUID opcode is skipped together with the statements nested in it.
    if (Op == nullptr || OpcodeOf(Op) == EFI_IFR_GUID_OP) continue;
    ++*Entry;
    UINTN Parts = (OpcodeOf(Op) == EFI_IFR_DATE_OP || OpcodeOf(Op) == EFI_IFR_TIME_OP) ? 3 : 1;
    for (UINTN Part = 0; Part < Parts; ++Part) {
      EFI_STATUS Status = AddItem(Items, Form, Statement, *Entry, Part, Nested);
      // Items added so far stay on the list; RenderForm frees them after the error.
      if (EFI_ERROR(Status)) return Status;
    }
    EFI_STATUS Status = AddStatements(Items, Form, StatementNestedList(Statement), Entry, true);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The list is initialised before the first allocation, so it can be passed to FreeMenuItems even
// when this fails.
EFI_STATUS BuildMenuItems(RENDER_FORM *Form, LIST_LINK *Items) {
  ListInit(Items);
  UINT16 Entry = 0;
  return AddStatements(Items, Form, FormStatementList(Form), &Entry, false);
}

VOID FreeMenuItems(LIST_LINK *Items) {
  while (!ListIsEmpty(Items)) {
    LIST_LINK *Link = ListFirst(Items);
    // Unlinked before the release, since the link is part of the memory being freed.
    ListUnlink(Link);
    SCREEN_MENU_ITEM *Item = BASE_CR(Link, SCREEN_MENU_ITEM, Link);
    PoolRelease(Item->Description);
    PoolRelease(Item);
  }
}

// Used for counting and for drawing, so both break lines at the same place. At width 80 a
// statement without a value may use 27 + 27 - 2 = 52 cells, one with a value 26.
UINTN ItemDescriptionWidth(const SCREEN_MENU_ITEM *Item) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  UINTN Width;
  if (G.Modal) {
    Width = G.ModalItemWidth;
  } else {
    const UINT8 *Op = StatementOpcode(Item->Statement);
    UINT8 Code = OpcodeOf(Op);
    bool FreeValueColumn = Code == EFI_IFR_SUBTITLE_OP || Code == EFI_IFR_REF_OP || Code == EFI_IFR_PASSWORD_OP ||
                           Code == EFI_IFR_ACTION_OP || Code == EFI_IFR_RESET_BUTTON_OP ||
                           (Code == EFI_IFR_TEXT_OP && (OpcodeLength(Op) < 8 || GetUnaligned16(Op + 6) == 0));
    Width = FreeValueColumn ? G.DescriptionWidth + G.OptionWidth - 2 : G.DescriptionWidth - 1;
  }
  // Nested items are drawn two columns further right, so they lose two cells of width.
  if (Item->Nested && Width > 2) Width -= 2;
  return Width;
}

// The taller of description and value decides. A date or time takes one row, charged to its last
// part, so the first two parts leave the row unchanged and all three are drawn side by side.
UINTN ItemLineCount(SCREEN_MENU_ITEM *Item) {
  const UINT8 *Op = StatementOpcode(Item->Statement);
  if (OpcodeOf(Op) == EFI_IFR_DATE_OP || OpcodeOf(Op) == EFI_IFR_TIME_OP) return Item->Part == 2 ? 1 : 0;
  // 0 means not counted yet. The count stays valid because widths are fixed while a page is shown
  // and the items are rebuilt for the next one.
  if (Item->LineCount == 0) {
    UINTN Lines = CountDisplayLines(Item->Description, ItemDescriptionWidth(Item));
    CHAR16 *Value = nullptr;
    if (!EFI_ERROR(ItemValueText(Item, &Value, TRUE)) && Value != nullptr) {
      UINTN ValueLines = CountDisplayLines(Value, gScreenGeometry.OptionWidth - 1);
      if (ValueLines > Lines) Lines = ValueLines;
    }
    PoolRelease(Value);
    Item->LineCount = Lines;
  }
  return Item->LineCount;
}

// An item with no visible text at all cannot be highlighted. When the description is empty, the
// value text is fetched on each call, since this result is not kept. A plain text can be selected,
// which lets its help be read.
BOOLEAN ItemSelectable(SCREEN_MENU_ITEM *Item) {
  const UINT8 *Op = StatementOpcode(Item->Statement);
  if (OpcodeOf(Op) == EFI_IFR_SUBTITLE_OP || Item->Grayed) return FALSE;
  if (Item->Description != nullptr && Item->Description[0] != 0) return TRUE;
  CHAR16 *Value = nullptr;
  BOOLEAN Selectable = !EFI_ERROR(ItemValueText(Item, &Value, TRUE)) && Value != nullptr && Value[0] != 0;
  PoolRelease(Value);
  return Selectable;
}

// SkipLines hides that many lines at the top of the item, and lines below LastRow are left out, so
// a tall item can be cut at both ends. Row is the screen row of the first line still shown.
EFI_STATUS DrawMenuItem(SCREEN_MENU_ITEM *Item, UINTN Row, UINTN SkipLines, BOOLEAN StatementHighlighted,
                        BOOLEAN PartHighlighted) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  const UINT8 *Op = StatementOpcode(Item->Statement);
  UINT8 Code = OpcodeOf(Op);
  bool DateTime = Code == EFI_IFR_DATE_OP || Code == EFI_IFR_TIME_OP;
  UINTN Normal = Item->Grayed ? FD_ATTR_GRAYED : (Code == EFI_IFR_SUBTITLE_OP ? FD_ATTR_SUBTITLE : FD_ATTR_MENU);
  UINTN DescriptionAttribute = StatementHighlighted && !Item->Grayed ? FD_ATTR_HIGHLIGHT : Normal;
  UINTN Column = G.DescriptionColumn + (Item->Nested ? 2 : 0);
  Item->Row = Row;
  Item->DescriptionColumn = Column;
  Item->ValueColumn = G.OptionColumn;
  UINTN DescriptionWidth = ItemDescriptionWidth(Item);

  // Description, once per statement (a date or time draws it with its first part).
  if (!DateTime || Item->Part == 0) {
    UINTN Index = 0, Line = 0;
    for (;;) {
      CHAR16 *Text = NextDisplayLine(Item->Description, DescriptionWidth, &Index);
      if (Text == nullptr) break;
      if (Line >= SkipLines && Row + Line - SkipLines <= G.LastRow) {
        UINTN LineRow = Row + Line - SkipLines;
        if (Line == 0 && Code == EFI_IFR_REF_OP && Column >= 2) {
          static const CHAR16 Pointer[] = {0x25BA, 0};
          PrintAtWithAttribute(0, Column - 2, LineRow, Normal, Pointer);
        }
        PrintAtWithAttribute(DescriptionWidth, Column, LineRow, DescriptionAttribute, Text);
      }
      PoolRelease(Text);
      ++Line;
    }
  }

  CHAR16 *Value = nullptr;
  EFI_STATUS Status = ItemValueText(Item, &Value, FALSE);
  if (EFI_ERROR(Status)) return Status;
  if (Value == nullptr) return EFI_SUCCESS;
  if (DateTime) {
    // Leading blanks of a part's text give its column offset.
    UINTN Offset = 0;
    while (Value[Offset] == u' ') ++Offset;
    UINT8 Suppress = OpcodeLength(Op) > 14 ? Op[14] : 0;
    UINT8 PartBit = Code == EFI_IFR_DATE_OP ? (Item->Part == 0 ? 0x02 : (Item->Part == 1 ? 0x04 : 0x01))
                                            : static_cast<UINT8>(1u << Item->Part);
    if ((Suppress & PartBit) != 0) {
      for (CHAR16 *Scan = Value + Offset; *Scan != 0; ++Scan) {
        if (*Scan >= u'0' && *Scan <= u'9') *Scan = u' ';
      }
    }
    // Only the digits are highlighted; the brackets and separators keep the normal attribute.
    if (SkipLines == 0 && Row <= G.LastRow) {
      UINTN ValueColumn = G.OptionColumn + Offset;
      for (CHAR16 *Scan = Value + Offset; *Scan != 0; ++Scan, ++ValueColumn) {
        CHAR16 One[2] = {*Scan, 0};
        // A question mark or blank counts as a digit, so a field without a number can still show
        // the highlight.
        bool Digit = (*Scan >= u'0' && *Scan <= u'9') || *Scan == u'?' || *Scan == u' ';
        PrintAtWithAttribute(1, ValueColumn, Row,
                             PartHighlighted && Digit && !Item->Grayed ? FD_ATTR_HIGHLIGHT : Normal, One);
      }
    }
  } else {
    UINTN Index = 0, Line = 0;
    for (;;) {
      CHAR16 *Text = NextDisplayLine(Value, G.OptionWidth - 1, &Index);
      if (Text == nullptr) break;
      if (Line >= SkipLines && Row + Line - SkipLines <= G.LastRow) {
        PrintAtWithAttribute(G.OptionWidth - 1, G.OptionColumn, Row + Line - SkipLines, Normal, Text);
      }
      PoolRelease(Text);
      ++Line;
    }
    // Keeps the count from being too small when the value drawn is longer than the one measured;
    // DrawItems reads it again to place the next item.
    if (Line > Item->LineCount && Line > 0) Item->LineCount = Line;
  }
  PoolRelease(Value);
  return EFI_SUCCESS;
}

// ---- Help text ----

namespace {

// Lines of Text broken at Width, as an array of pool strings (freed with FreeHelpLines).
CHAR16 **BreakHelpText(const CHAR16 *Text, UINTN Width, UINTN *Count) {
  UINTN Total = CountDisplayLines(Text, Width);
  CHAR16 **Lines = static_cast<CHAR16 **>(PoolAllocZeroed((Total + 1) * sizeof(CHAR16 *)));
  *Count = 0;
  if (Lines == nullptr) return nullptr;
  UINTN Index = 0;
  while (*Count < Total) {
    CHAR16 *Line = NextDisplayLine(Text, Width, &Index);
    if (Line == nullptr) break;
    Lines[(*Count)++] = Line;
  }
  return Lines;
}

}  // namespace

// Leaves an empty state on page 0, so a repeated call finds nothing to free.
VOID FreeHelpLines(HELP_TEXT_STATE *Help) {
  if (Help->Lines != nullptr) {
    for (UINTN Index = 0; Index < Help->LineCount; ++Index) PoolRelease(Help->Lines[Index]);
    PoolRelease(Help->Lines);
  }
  Help->Lines = nullptr;
  Help->LineCount = 0;
  Help->Page = 0;
}

// A marker row costs a line at the bottom of the first page and at the top of the last, and both
// on the pages between. With 15 rows, up to 15 lines need 1 page, 16 to 28 need 2, and 29 give 1 +
// (15 + 12) / 13 = 3.
UINTN HelpPageCount(const HELP_TEXT_STATE *Help) {
  UINTN RowCount = gScreenGeometry.RowCount;
  UINTN Lines = Help->LineCount;
  // Fewer than 3 rows leave no line between two markers and could make the divisor below 0, so
  // paging is given up.
  if (Lines <= RowCount || RowCount < 3) return 1;
  if (Lines <= 2 * (RowCount - 1)) return 2;
  UINTN Rest = Lines - RowCount + 1;
  return 1 + (Rest + (RowCount - 2) - 1) / (RowCount - 2);
}

// Drops the old lines before anything else, so an item without help leaves the state empty and
// DrawHelpText then blanks the area.
VOID PrepareHelpText(HELP_TEXT_STATE *Help, SCREEN_MENU_ITEM *Item) {
  FreeHelpLines(Help);
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  CHAR16 *Text = nullptr;
  if (Item != nullptr) {
    const UINT8 *Op = StatementOpcode(Item->Statement);
    EFI_STRING_ID HelpId = OpcodeLength(Op) >= 6 ? GetUnaligned16(Op + 4) : 0;
    bool Unreadable = false;
    const UINT8 *ValueBytes = StatementValueBytes(Item->Statement);
    // A byte of 0xFF in the value, at offset 2 for a date and 0 for a time, means it could not be
    // read. The failure message is then appended to the help, even for an item that is not
    // selectable.
    if (OpcodeOf(Op) == EFI_IFR_DATE_OP && ValueBytes[2] == 0xFF) Unreadable = true;
    if (OpcodeOf(Op) == EFI_IFR_TIME_OP && ValueBytes[0] == 0xFF) Unreadable = true;
    if (Unreadable) {
      CHAR16 *Fail = MessageStringById(STRING_TOKEN_GET_DATE_TIME_FAIL);
      CHAR16 *Base = HelpId != 0 ? HelpStringById(HelpId, Item->Handle) : nullptr;
      Text = AppendFormat(Base, u"%s", Fail);
      PoolRelease(Base);
      PoolRelease(Fail);
    } else if (ItemSelectable(Item) && HelpId != 0) {
      Text = HelpStringById(HelpId, Item->Handle);
    }
  }
  if (Text != nullptr && Text[0] != 0 && G.HelpWidth > 1)
    Help->Lines = BreakHelpText(Text, G.HelpWidth - 1, &Help->LineCount);
  PoolRelease(Text);
}

VOID DrawHelpText(HELP_TEXT_STATE *Help) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  if (G.Modal) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Row = G.FirstRow;
  UINTN RowCount = G.RowCount;
  UINTN Pages = HelpPageCount(Help);
  UINTN First = 0, Shown = Help->LineCount;
  bool Up = false, Down = false;
  if (Pages > 1) {
    // Each marker takes one row here (the markers fit the help width).
    if (Help->Page == 0) {
      Shown = RowCount - 1;
      Down = true;
    } else {
      Up = true;
      Down = Help->Page + 1 < Pages;
      First = Help->Page * (RowCount - 2) + 1;
      // The last page has no lower marker and can show one line more.
      Shown = RowCount - 1 - (Down ? 1 : 0);
    }
  }
  if (Up) {
    CHAR16 *Marker = MessageStringById(STRING_TOKEN_MORE_UP);
    UINTN Width = DisplayWidth(Marker);
    ClearScreenArea(G.HelpColumn, G.Right, Row, Row + 1, FD_ATTR_HELP);
    PrintAtWithAttribute(0, G.Right - 2 - Width, Row, FD_ATTR_MORE, Marker);
    PoolRelease(Marker);
    ++Row;
  }
  Out->SetAttribute(Out, FD_ATTR_HELP);
  for (UINTN Index = First; Index < Help->LineCount && Index < First + Shown && Row <= G.LastRow; ++Index, ++Row) {
    PrintAtWithAttribute(G.HelpWidth, G.HelpColumn, Row, FD_ATTR_HELP, Help->Lines[Index]);
  }
  // Blanks the rows under the text, so a longer help text shown before does not remain; the last
  // row is left to the marker when there is one.
  UINTN DownRow = Down ? G.LastRow : G.LastRow + 1;
  for (; Row < DownRow; ++Row) PrintAtWithAttribute(G.HelpWidth, G.HelpColumn, Row, FD_ATTR_HELP, nullptr);
  if (Down) {
    CHAR16 *Marker = MessageStringById(STRING_TOKEN_MORE_DOWN);
    UINTN Width = DisplayWidth(Marker);
    PrintAtWithAttribute(G.HelpWidth, G.HelpColumn, G.LastRow, FD_ATTR_HELP, nullptr);
    PrintAtWithAttribute(0, G.Right - 2 - Width, G.LastRow, FD_ATTR_MORE, Marker);
    PoolRelease(Marker);
  }
  Out->SetAttribute(Out, FD_ATTR_MENU);
  Out->SetCursorPosition(Out, G.Right - 1, G.LastRow);
}
