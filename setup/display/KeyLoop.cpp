// RenderForm: the browser message, the page, the highlight and scrolling, and the key loop.
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"
#include "setup/display/Layout.h"

// Shows one form and turns keystrokes into answers for the browser. RenderForm either shows a
// status message, or works out the geometry, builds the item list with an array over it, picks a
// highlight and hands over to RunKeyLoop. That loop draws, waits for a key, then moves the
// highlight and top item or runs an editor; an action, a finished edit, a refresh or an error ends
// it. A scroll position is an item index plus a count of skipped lines. The item list is freed on
// return, so gMemory carries the view to the next call by item identity instead of by pointer or
// index.
BOOLEAN gRepaintRequired = TRUE;
// Set when the refresh event ends a page, so that the next RenderForm restores the remembered
// view. That call clears it once ChooseHighlight has used it.
BOOLEAN gKeepHighlight = FALSE;
// Key passed on to the editor: SCAN_RIGHT for '+', SCAN_LEFT for '-', 0 for a plain selection.
// RunKeyLoop sets gPendingKeyValid just around the ShowOrEditValue call that goes with it.
UINT16 gPendingScanCode = 0;
BOOLEAN gPendingKeyValid = FALSE;
RENDER_USER_INPUT *gUserInput = nullptr;
RENDER_FORM *gCurrentForm = nullptr;

namespace {

// ---- Highlight memory ----

// An item named so that it can be found again on a new item list: by question id, or by a copy of its
// opcode bytes and the count of earlier statements with identical bytes.
struct ITEM_IDENTITY {
  BOOLEAN Valid;
  UINT16 QuestionId;
  UINT8 *OpcodeCopy;  // pool, owned here
  UINTN OpcodeIndex;
  // Field of a date or time, 0 to 2; 0 for other items.
  UINTN Part;
};

struct HIGHLIGHT_MEMORY {
  // FALSE until a page has been shown. Valid, Handle, FormSetGuid and FormId are filled in when
  // RenderForm ends, whereas Highlight, Top and Skip are replaced during the key loop after a page
  // is drawn.
  BOOLEAN Valid;
  EFI_HII_HANDLE Handle;
  EFI_GUID FormSetGuid;
  UINT16 FormId;
  ITEM_IDENTITY Highlight;
  ITEM_IDENTITY Top;
  UINTN Skip;
};

HIGHLIGHT_MEMORY gMemory;

// Zeroing after the release leaves no stale pointer and sets Valid to FALSE, so FindIdentity finds
// nothing for a dropped identity.
void DropIdentity(ITEM_IDENTITY *Id) {
  PoolRelease(Id->OpcodeCopy);
  MemoryZero(Id, sizeof(*Id));
}

// The length test matters: a text statement of 8 bytes also has an id at offset 6, but it is its
// second string, not a question id. Short opcodes therefore give 0 and are identified by their
// bytes.
UINT16 QuestionIdOf(const UINT8 *Op) { return OpcodeLength(Op) > 12 ? GetUnaligned16(Op + 6) : 0; }

// ---- The page of one RenderForm call ----

struct PAGE {
  RENDER_FORM *Form;
  RENDER_USER_INPUT *UserInput;
  LIST_LINK ItemList;
  // Pointers into ItemList, which owns the items; just the array itself is released separately.
  SCREEN_MENU_ITEM **Items;  // the list as an array, for the scrolling arithmetic
  INTN Count;
  INTN Top;
  // Lines of the top item that are scrolled off above the first row.
  UINTN Skip;
  INTN Highlight;  // -1: none
  HELP_TEXT_STATE Help;
};

// Gives 0 for the first two parts of a date or time and 1 for the last, so sums over a range of
// items count such a statement once.
UINTN Lines(PAGE &P, INTN Index) { return ItemLineCount(P.Items[Index]); }
bool Selectable(PAGE &P, INTN Index) { return ItemSelectable(P.Items[Index]); }
bool IsDateTime(const SCREEN_MENU_ITEM *Item) {
  UINT8 Code = OpcodeOf(StatementOpcode(Item->Statement));
  return Code == EFI_IFR_DATE_OP || Code == EFI_IFR_TIME_OP;
}
// The parts of one statement are neighbours in the array. For a date at indexes 5 to 7, index 6
// has Part 1, so the first part is 6 - 1 = 5 and the last is 5 + 2 = 7.
INTN FirstPart(PAGE &P, INTN Index) { return Index - static_cast<INTN>(P.Items[Index]->Part); }
INTN LastPart(PAGE &P, INTN Index) { return IsDateTime(P.Items[Index]) ? FirstPart(P, Index) + 2 : Index; }

// The result may own a pool copy, so the caller has to hand it to DropIdentity in the end. An
// index out of range, such as a highlight of -1, gives an identity that is not valid.
ITEM_IDENTITY IdentityOf(PAGE &P, INTN Index) {
  ITEM_IDENTITY Id;
  MemoryZero(&Id, sizeof(Id));
  if (Index < 0 || Index >= P.Count) return Id;
  SCREEN_MENU_ITEM *Item = P.Items[Index];
  const UINT8 *Op = StatementOpcode(Item->Statement);
  Id.Valid = TRUE;
  Id.Part = Item->Part;
  Id.QuestionId = QuestionIdOf(Op);
  if (Id.QuestionId == 0) {
    // If the copy fails the pointer stays null, and FindIdentity then reports no match rather than
    // a wrong item.
    Id.OpcodeCopy = static_cast<UINT8 *>(PoolAllocCopy(OpcodeLength(Op), Op));
    for (INTN Scan = 0; Scan < Index; ++Scan) {
      const UINT8 *Other = StatementOpcode(P.Items[Scan]->Statement);
      // Counting first parts alone makes a statement count once. For the second of two identical
      // text lines this yields OpcodeIndex 1, and FindIdentity passes over one match before it
      // accepts the next.
      if (P.Items[Scan]->Part == 0 && OpcodeLength(Other) == OpcodeLength(Op) &&
          MemoryCompare(Other, Op, OpcodeLength(Op)) == 0 && Scan != FirstPart(P, Index)) {
        ++Id.OpcodeIndex;
      }
    }
  }
  return Id;
}

// Returns the index on the current list, or -1 when the item is gone. The part must match as well,
// so a highlight on the second field of a date comes back to that field.
INTN FindIdentity(PAGE &P, const ITEM_IDENTITY &Id) {
  if (!Id.Valid) return -1;
  UINTN Seen = 0;
  for (INTN Index = 0; Index < P.Count; ++Index) {
    SCREEN_MENU_ITEM *Item = P.Items[Index];
    if (Item->Part != Id.Part) continue;
    const UINT8 *Op = StatementOpcode(Item->Statement);
    if (Id.QuestionId != 0) {
      if (QuestionIdOf(Op) == Id.QuestionId) return Index;
      continue;
    }
    if (Id.OpcodeCopy != nullptr && QuestionIdOf(Op) == 0 && MemoryCompare(Op, Id.OpcodeCopy, OpcodeLength(Op)) == 0 &&
        OpcodeLength(Op) == OpcodeLength(Id.OpcodeCopy)) {
      if (Seen == Id.OpcodeIndex) return Index;
      ++Seen;
    }
  }
  return -1;
}

// Called after a page is drawn, so both the memory and the browser's idea of the current statement
// match the screen when a key arrives. Keys that merely return, such as Enter on an action, depend
// on this having named the statement.
void RememberView(PAGE &P) {
  DropIdentity(&gMemory.Highlight);
  DropIdentity(&gMemory.Top);
  // The old identities were dropped first, since this assignment overwrites their pointers and
  // takes over the new copy.
  gMemory.Highlight = IdentityOf(P, P.Highlight);
  gMemory.Top = IdentityOf(P, P.Top);
  gMemory.Skip = P.Skip;
  if (P.UserInput != nullptr && P.Highlight >= 0) SetUserInputStatement(P.UserInput, P.Items[P.Highlight]->Statement);
}

bool SamePage(RENDER_FORM *Form) {
  return gMemory.Valid && gMemory.Handle == FormHiiHandle(Form) && gMemory.FormId == FormIdOf(Form);
}

// ---- Scrolling ----

struct SEARCH_RESULT {
  INTN Found;   // -1: the end of the list was reached
  UINTN Lines;  // lines of the items passed before it
};

// Visits items from Start in Direction: a selectable item ends the search on it, and so does one whose
// lines would pass Limit; StopShort ends on the item visited before that one instead.
SEARCH_RESULT Search(PAGE &P, INTN Start, INTN Direction, UINTN Limit, bool StopShort) {
  UINTN Passed = 0;
  INTN Previous = -1;
  UINTN PreviousPassed = 0;
  for (INTN Index = Start; Index >= 0 && Index < P.Count; Index += Direction) {
    UINTN ItemLines = Lines(P, Index);
    bool TooFar = Passed + ItemLines > Limit;
    // When even the first item is too tall, StopShort has no earlier one to offer and returns
    // Start itself.
    if (TooFar && StopShort) return Previous < 0 ? SEARCH_RESULT{Start, 0} : SEARCH_RESULT{Previous, PreviousPassed};
    if (Selectable(P, Index) || TooFar) return {Index, Passed};
    Previous = Index;
    PreviousPassed = Passed;
    Passed += ItemLines;
  }
  return {-1, Passed};
}

// The top item and skip count that leave Lines lines above item X.
void WalkBack(PAGE &P, INTN X, UINTN ToCover) {
  for (INTN Index = X - 1; Index >= 0; --Index) {
    UINTN ItemLines = Lines(P, Index);
    // Parts that take no line are passed over, so this branch does not make one of them the top
    // item.
    if (ItemLines >= ToCover && ItemLines > 0) {
      P.Top = Index;
      P.Skip = ItemLines - ToCover;
      return;
    }
    ToCover -= ItemLines;
  }
  // Too few lines above X: the list is shown from its start.
  P.Top = 0;
  P.Skip = 0;
}

// Row of an item's first shown line (the top item is on FirstRow).
UINTN RowOf(PAGE &P, INTN Index) {
  UINTN Row = gScreenGeometry.FirstRow;
  if (Index <= P.Top) return Row;
  Row += Lines(P, P.Top) - P.Skip;
  for (INTN Scan = P.Top + 1; Scan < Index; ++Scan) Row += Lines(P, Scan);
  return Row;
}

// Run after a move because the searches can stop on the last part of a date or time. The
// description is drawn with part 0, so a top item further on would lose it, and Left and Right
// expect to start from the first field.
void PlaceOnFirstParts(PAGE &P) {
  if (P.Highlight >= 0) P.Highlight = FirstPart(P, P.Highlight);
  if (P.Top >= 0 && P.Top < P.Count && P.Items[P.Top]->Part != 0) {
    P.Top = FirstPart(P, P.Top);
  }
}

// H stays highlighted when F is not selectable, H is, and F fits beside it.
void HighlightFound(PAGE &P, INTN H, INTN F, UINTN D) {
  const UINTN RowCount = gScreenGeometry.RowCount;
  if (!Selectable(P, F) && Selectable(P, H) && D + Lines(P, F) + 1 <= RowCount) return;
  P.Highlight = F;
}

// Looks upward for a selectable item within the lines visible above the highlight, or else takes
// the first item that crosses the top edge, so that unselectable text is scrolled into view too.
void MoveUp(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  INTN H = FirstPart(P, P.Highlight);
  UINTN R = RowOf(P, H);
  SEARCH_RESULT S = Search(P, H - 1, -1, R - G.FirstRow, false);
  if (S.Found < 0) {
    // Nothing selectable is left above but the start of the list is hidden: show it and leave the
    // highlight alone. The next Up finds the view at the start and wraps to the end.
    if (P.Top != 0 || P.Skip != 0) {
      P.Top = 0;
      P.Skip = 0;
      return;
    }
    // Covers RowCount - 1 lines above the last item, which puts the first line of that item on the
    // last row.
    WalkBack(P, P.Count - 1, G.RowCount - 1);
    SEARCH_RESULT Last = Search(P, P.Count - 1, -1, G.RowCount - 1, true);
    P.Highlight = Last.Found;
    return;
  }
  INTN F = S.Found;
  // True when F would begin above FirstRow. With FirstRow 5, R 7, 1 line between and F 3 lines
  // tall, F would start on row 3, since 7 < 1 + 5 + 3, so F becomes the top. Adding instead of
  // subtracting avoids unsigned wraparound.
  if (R < S.Lines + G.FirstRow + Lines(P, F)) {
    P.Top = FirstPart(P, F);
    P.Skip = 0;
  }
  HighlightFound(P, H, F, S.Lines);
}

void WrapToStart(PAGE &P) {
  P.Top = 0;
  P.Skip = 0;
  P.Highlight = Search(P, 0, 1, gScreenGeometry.RowCount - 1, true).Found;
}

// Works on last parts, since these carry the line of a date or time. It finds the next item F,
// scrolls just far enough to show its end, then decides whether the highlight follows.
void MoveDown(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  const UINTN DownArrowRow = G.FrameRow - 1;
  INTN Original = LastPart(P, P.Highlight);
  INTN H = Original;
  for (;;) {
    UINTN B = RowOf(P, H) + Lines(P, H);
    // RowOf ignores the skipped lines when H is the top item, so A takes them off again; B - A is
    // the row just below H as shown.
    UINTN A = (H == LastPart(P, P.Top)) ? P.Skip : 0;
    SEARCH_RESULT S;
    if (B - A <= DownArrowRow) {
      // The limit is the number of free rows below H. With LastRow 20, DownArrowRow is 21, and an
      // item ending above row 18 leaves 3 rows: 18, 19 and 20.
      S = Search(P, H + 1, 1, A + DownArrowRow - B, false);
      if (S.Found < 0) {
        WrapToStart(P);
        return;
      }
    } else {
      if (H + 1 >= P.Count) {
        WrapToStart(P);
        return;
      }
      // H itself runs past the screen, so there is no room to search and the following item is
      // taken directly.
      S = {H + 1, 0};
    }
    INTN F = LastPart(P, S.Found);
    // Row on which the last line of F would be drawn if nothing scrolled.
    UINTN E = S.Lines + B + Lines(P, F) - A - 1;
    if (E > G.LastRow) {
      UINTN Move = E - G.LastRow;
      UINTN TopLeft = Lines(P, LastPart(P, P.Top)) - P.Skip;
      // Scrolls by Move lines, first within the top item. With Move 4, 1 line left of the top and
      // then items of 2 and 3 lines, the first two go and the third becomes the top with 1 line
      // skipped.
      if (TopLeft > Move) {
        P.Skip += Move;
      } else {
        Move -= TopLeft;
        P.Top = LastPart(P, P.Top) + 1;
        // Scrolling stops at the first part of F, so an F taller than the screen is shown from its
        // beginning.
        while (P.Top < F && Move >= Lines(P, P.Top) && P.Top != FirstPart(P, F)) {
          Move -= Lines(P, P.Top);
          ++P.Top;
        }
        P.Skip = (P.Top >= FirstPart(P, F)) ? 0 : Move;
        if (P.Top >= FirstPart(P, F)) P.Top = FirstPart(P, F);
      }
    } else if (!Selectable(P, F)) {
      // Not selectable and on screen: keep going from it.
      if (F + 1 >= P.Count) {
        WrapToStart(P);
        return;
      }
      // F lies after H, so H grows on each turn and the loop must end.
      H = F;
      continue;
    }
    HighlightFound(P, Original, F, S.Lines);
    return;
  }
}

// The hidden lines of the top item count toward the page: with 10 rows and Skip 3, 7 more lines
// are taken from the items above. Without a selectable item in the new view, the highlight stays
// as it was.
void PageUp(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  if (P.Skip < G.RowCount) {
    WalkBack(P, P.Top, G.RowCount - P.Skip);
    SEARCH_RESULT S = Search(P, P.Top, 1, G.RowCount - 1, false);
    if (S.Found >= 0) P.Highlight = S.Found;
  } else {
    // The top item alone hides a full page or more, so the view moves up inside it.
    P.Highlight = P.Top;
    P.Skip -= G.RowCount;
  }
}

// Adds up the shown lines until an item does not fit; that item becomes the new top.
void PageDown(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  UINTN Used = 0;
  for (INTN Index = P.Top; Index < P.Count; ++Index) {
    UINTN ItemLines = Lines(P, Index) - (Index == P.Top ? P.Skip : 0);
    if (Used + ItemLines > G.RowCount) {
      if (Index == P.Top) {
        P.Skip += G.RowCount;
      } else {
        P.Top = Index;
        // Lines already seen are skipped: with 10 rows, 8 used and a next item of 5 lines, its
        // first 2 were visible, so the new page starts at its third line.
        P.Skip = G.RowCount - Used;
      }
      P.Highlight = Search(P, P.Top, 1, G.RowCount - 1, true).Found;
      return;
    }
    Used += ItemLines;
  }
  // Everything down to the end fits already, so the view stays and just the highlight goes to the
  // last selectable item.
  P.Highlight = Search(P, P.Count - 1, -1, Used, true).Found;
}

// Initial highlight and top of the screen.
void ChooseHighlight(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  P.Top = 0;
  P.Skip = 0;
  P.Highlight = -1;
  if (P.Count == 0) return;
  auto FitsWithTop = [&](INTN Highlight, INTN Top) {
    if (Top < 0 || Top > Highlight) return false;
    UINTN Used = 0;
    for (INTN Index = Top; Index <= LastPart(P, Highlight); ++Index) Used += Lines(P, Index);
    // If the remembered Skip is larger than the lines now counted, the unsigned difference wraps
    // to a huge number and the old top is rejected.
    return Used - gMemory.Skip <= G.RowCount;
  };
  auto RestoreRemembered = [&](INTN Highlight) {
    P.Highlight = Highlight;
    INTN Top = FindIdentity(P, gMemory.Top);
    if (FitsWithTop(Highlight, Top)) {
      P.Top = Top;
      P.Skip = gMemory.Skip;
    } else {
      // The highlighted item ends on the last row.
      WalkBack(P, LastPart(P, Highlight) + 1, G.RowCount);
    }
  };
  auto MakeVisible = [&](INTN Highlight) {
    P.Highlight = Highlight;
    UINTN Used = 0;
    for (INTN Index = 0; Index <= LastPart(P, Highlight); ++Index) Used += Lines(P, Index);
    if (Used > G.RowCount) WalkBack(P, LastPart(P, Highlight) + 1, G.RowCount);
  };
  if (gKeepHighlight && SamePage(P.Form)) {
    INTN Found = FindIdentity(P, gMemory.Highlight);
    if (Found >= 0) {
      RestoreRemembered(Found);
      // Brings the top back to a first part, which also resets the highlight to part 0; the next
      // line therefore adds the remembered part again.
      PlaceOnFirstParts(P);
      if (P.Highlight >= 0) P.Highlight += static_cast<INTN>(gMemory.Highlight.Part);
      return;
    }
  }
  RENDER_STATEMENT *Named = FormHighlightStatement(P.Form);
  if (Named != nullptr) {
    for (INTN Index = 0; Index < P.Count; ++Index) {
      if (P.Items[Index]->Statement != Named || P.Items[Index]->Part != 0) continue;
      INTN Remembered = SamePage(P.Form) ? FindIdentity(P, gMemory.Highlight) : -1;
      // The named statement is also the remembered one, so its old scroll position and date or
      // time field are kept instead of being placed afresh.
      if (Remembered >= 0 && FirstPart(P, Remembered) == Index) {
        RestoreRemembered(Index);
        P.Highlight = Remembered;
      } else {
        MakeVisible(Index);
      }
      return;
    }
  }
  // The search may end on an unselectable item that is too tall; item 0 is the fallback then.
  SEARCH_RESULT S = Search(P, 0, 1, G.RowCount - 1, false);
  P.Highlight = (S.Found >= 0 && Selectable(P, S.Found)) ? S.Found : 0;
}

// ---- Drawing ----

EFI_STATUS DrawItems(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN ArrowColumn = G.Left + G.DescriptionWidth + G.OptionWidth + 1;
  static const CHAR16 ArrowUp[] = {0x2191, 0};
  static const CHAR16 ArrowDown[] = {0x2193, 0};
  ClearScreenArea(G.Left, G.HelpColumn, G.MenuTop, G.FrameRow, FD_ATTR_MENU);
  if (P.Top > 0 || P.Skip > 0) PrintAtWithAttribute(0, ArrowColumn, G.MenuTop, FD_ATTR_ARROW, ArrowUp);
  UINTN Row = G.FirstRow;
  INTN Index = P.Top;
  bool More = false;
  // Shared by the three parts of a date or time: the description is highlighted for the statement,
  // the digits just for the chosen part.
  INTN HighlightStatement = P.Highlight >= 0 ? FirstPart(P, P.Highlight) : -1;
  for (; Index < P.Count; ++Index) {
    SCREEN_MENU_ITEM *Item = P.Items[Index];
    UINTN Skip = Index == P.Top ? P.Skip : 0;
    UINTN ItemLines = Lines(P, Index);
    if (Row > G.LastRow) {
      More = true;
      break;
    }
    bool Highlighted = Index == P.Highlight && Selectable(P, Index);
    bool StatementHighlighted = FirstPart(P, Index) == HighlightStatement && Selectable(P, HighlightStatement);
    EFI_STATUS Status = DrawMenuItem(Item, Row, Skip, StatementHighlighted, Highlighted);
    if (EFI_ERROR(Status)) return Status;
    // Read again because DrawMenuItem raises the line count when the value took more lines than
    // were measured.
    ItemLines = Lines(P, Index);
    // With LastRow 20, an item of 3 lines from row 19 would end on row 21: 19 + 3 = 22 exceeds 21,
    // so the down arrow is needed.
    if (Row + ItemLines - Skip > G.LastRow + 1) More = true;
    Row += ItemLines - Skip;
  }
  if (More || Index < P.Count) PrintAtWithAttribute(0, ArrowColumn, G.FrameRow - 1, FD_ATTR_ARROW, ArrowDown);
  Out->SetAttribute(Out, FD_ATTR_MENU);
  return EFI_SUCCESS;
}

// ---- Browser status ----

bool StatusOpcodeIs(RENDER_FORM *Form, UINT8 Code) {
  RENDER_STATEMENT *Statement = FormHighlightStatement(Form);
  return Statement != nullptr && OpcodeOf(StatementOpcode(Statement)) == Code;
}

// Reads keys until one of the two letters (first characters of the two texts), either case.
UINTN WaitForLetter(const CHAR16 *Message, const CHAR16 *Prompt, const CHAR16 *First, const CHAR16 *Second) {
  for (;;) {
    EFI_INPUT_KEY Key;
    ShowTextPopup(&Key, u"", Message, Prompt, u"", nullptr);
    CHAR16 Char = Key.UnicodeChar | 0x20;
    if (Char == (First[0] | 0x20)) return 1;
    if (Char == (Second[0] | 0x20)) return 2;
  }
}

// Picks the text from the failed opcode, then from the form's error string, then from a fixed
// message per status. Owned is set in the first case alone, so borrowed texts are not released at
// the end.
void ShowBrowserStatus(RENDER_FORM *Form, RENDER_USER_INPUT *UserInput) {
  UINT32 Status = FormBrowserStatus(Form);
  CHAR16 *Owned = nullptr;
  const CHAR16 *Message = nullptr;
  UINT8 Timeout = 0;
  RENDER_STATEMENT *Failed = FormHighlightStatement(Form);
  bool OwnText = (Status == BROWSER_STATUS_INCONSISTENT_IF && StatusOpcodeIs(Form, EFI_IFR_INCONSISTENT_IF_OP)) ||
                 (Status == BROWSER_STATUS_NO_SUBMIT_IF && StatusOpcodeIs(Form, EFI_IFR_NO_SUBMIT_IF_OP)) ||
                 (Status == BROWSER_STATUS_WARNING_IF && Failed != nullptr);
  if (OwnText) {
    const UINT8 *Op = StatementOpcode(Failed);
    Owned = HelpStringById(GetUnaligned16(Op + 2), FormHiiHandle(Form));
    Message = Owned;
    // Byte 4 of a warning holds its timeout; with 0, or with a shorter opcode, the message waits
    // for Enter like the others.
    if (Status == BROWSER_STATUS_WARNING_IF && OpcodeLength(Op) > 4) Timeout = Op[4];
  } else if (FormErrorString(Form) != nullptr) {
    Message = FormErrorString(Form);
  } else {
    switch (Status) {
      case BROWSER_STATUS_SUBMIT_FAIL:
        Message = gEngineStrings.SaveFailed;
        break;
      case BROWSER_STATUS_FORM_NOT_FOUND:
        Message = gEngineStrings.FormNotFound;
        break;
      case BROWSER_STATUS_FORM_SUPPRESSED:
        Message = gEngineStrings.FormSuppressed;
        break;
      case BROWSER_STATUS_PROCESS_ERROR:
        Message = gEngineStrings.ProcessError;
        break;
      case BROWSER_STATUS_NO_SUBMIT_IF_FAIL:
        Message = gEngineStrings.NoSubmitIfFailed;
        break;
      case BROWSER_STATUS_RECONNECT_REQUIRED:
        Message = gEngineStrings.ReconnectRequired;
        break;
      case BROWSER_STATUS_RECONNECT_FAILED:
        Message = gEngineStrings.ReconnectFailed;
        break;
      case BROWSER_STATUS_RECONNECT_SUBMIT:
        Message = gEngineStrings.ReconnectConfirm;
        break;
      default:
        Message = gEngineStrings.BrowserError;
        break;
    }
  }
  switch (Status) {
    case BROWSER_STATUS_SUBMIT_FAIL: {
      UINTN Letter = WaitForLetter(Message, gEngineStrings.SaveFailedPrompt, gEngineStrings.DiscardLetter,
                                   gEngineStrings.GotoLetter);
      SetUserInputAction(UserInput, Letter == 1 ? RENDER_ACTION_DISCARD : RENDER_ACTION_SECOND_ANSWER);
      break;
    }
    case BROWSER_STATUS_NO_SUBMIT_IF_FAIL: {
      UINTN Letter = WaitForLetter(Message, gEngineStrings.NoSubmitIfPrompt, gEngineStrings.DiscardLetter,
                                   gEngineStrings.CheckLetter);
      SetUserInputAction(UserInput, Letter == 1 ? RENDER_ACTION_DISCARD : RENDER_ACTION_SECOND_ANSWER);
      break;
    }
    case BROWSER_STATUS_RECONNECT_SUBMIT: {
      // The No letter comes first here, so answer 1 again means discard.
      UINTN Letter =
          WaitForLetter(Message, gEngineStrings.ReconnectPrompt, gEngineStrings.NoLetter, gEngineStrings.YesLetter);
      SetUserInputAction(UserInput, Letter == 1 ? RENDER_ACTION_DISCARD : RENDER_ACTION_SECOND_ANSWER);
      break;
    }
    default:
      if (Status == BROWSER_STATUS_WARNING_IF && Timeout > 0) {
        ShowWarningCountdown(Message, Timeout);
        break;
      }
      for (;;) {
        EFI_INPUT_KEY Key;
        ShowTextPopup(&Key, u"", Message, gEngineStrings.PressEnter, u"", nullptr);
        if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
      }
      break;
  }
  PoolRelease(Owned);
}

// ---- Keys ----

struct KEY_OPERATION {
  UINT16 ScanCode;
  SCREEN_OPERATION Operation;
};

// Scan codes missing from this table are looked up among the form's hot keys.
const KEY_OPERATION KEY_OPERATION_TABLE[] = {
    {SCAN_UP, UiUp},     {SCAN_DOWN, UiDown}, {SCAN_PAGE_UP, UiPageUp}, {SCAN_PAGE_DOWN, UiPageDown},
    {SCAN_ESC, UiReset}, {SCAN_LEFT, UiLeft}, {SCAN_RIGHT, UiRight},
};

RENDER_HOT_KEY *FindHotKey(RENDER_FORM *Form, UINT16 ScanCode) {
  LIST_LINK *Head = FormHotKeyList(Form);
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_HOT_KEY *HotKey = HotKeyFromLink(Link);
    if (HotKeyScanCode(HotKey) == ScanCode) return HotKey;
  }
  return nullptr;
}

// The question of a hot key ("Save configuration changes and exit?"); null when nothing to confirm.
CHAR16 *HotKeyQuestion(UINT32 Action) {
  struct PIECE {
    UINT32 Bit;
    const CHAR16 *First;
    const CHAR16 *Later;
  };
  const PIECE Pieces[] = {
      {RENDER_ACTION_DISCARD, gEngineStrings.DiscardChanges, gEngineStrings.DiscardChanges},
      {RENDER_ACTION_DEFAULT, gEngineStrings.LoadDefault, gEngineStrings.LoadDefaultLower},
      {RENDER_ACTION_SUBMIT, gEngineStrings.SaveChanges, gEngineStrings.SaveChangesLower},
      {RENDER_ACTION_RESET, gEngineStrings.ResetText, gEngineStrings.ResetTextLower},
      {RENDER_ACTION_EXIT, gEngineStrings.ExitText, gEngineStrings.ExitTextLower},
  };
  CHAR16 *Question = nullptr;
  for (const PIECE &Piece : Pieces) {
    if ((Action & Piece.Bit) == 0) continue;
    CHAR16 *Next = Question == nullptr ? AppendFormat(nullptr, u"%s", Piece.First)
                                       : AppendFormat(Question, u"%s%s", gEngineStrings.AndText, Piece.Later);
    PoolRelease(Question);
    Question = Next;
    if (Question == nullptr) return nullptr;
  }
  if (Question == nullptr) return nullptr;
  CHAR16 *Full = AppendFormat(Question, u"%s", gEngineStrings.QuestionMark);
  PoolRelease(Question);
  return Full;
}

// TRUE when the hot key's action should go to the browser.
bool ConfirmHotKey(RENDER_HOT_KEY *HotKey) {
  UINT32 Action = HotKeyAction(HotKey);
  // An action with none of the low five bits set is passed on unasked. For the others a null
  // question, as after a failed allocation, counts as a refusal.
  if ((Action & 0x1F) == 0) return true;
  CHAR16 *Question = HotKeyQuestion(Action);
  if (Question == nullptr) return false;
  bool Confirmed = false;
  for (;;) {
    EFI_INPUT_KEY Key;
    ShowTextPopup(&Key, u"", Question, gEngineStrings.ConfirmPrompt, u"", nullptr);
    CHAR16 Char = Key.UnicodeChar | 0x20;
    // Keys without a character have UnicodeChar 0, which the folding would turn into a blank, so 0
    // is excluded before comparing.
    if (Key.UnicodeChar != 0 && Char == (gEngineStrings.YesLetter[0] | 0x20)) {
      Confirmed = true;
      break;
    }
    if (Key.ScanCode == SCAN_ESC || (Key.UnicodeChar != 0 && Char == (gEngineStrings.NoLetter[0] | 0x20))) break;
  }
  PoolRelease(Question);
  return Confirmed;
}

// Waits for a key or the refresh event.
EFI_STATUS ReadPageKey(RENDER_FORM *Form, EFI_INPUT_KEY *Key, bool *Refreshed) {
  *Refreshed = false;
  EFI_EVENT Refresh = FormRefreshEvent(Form);
  for (;;) {
    // Read before waiting, so a key that is already queued is taken at once. After a wake-up by
    // the keyboard the loop reads again, since the event does not guarantee a complete keystroke.
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
    if (Status == EFI_SUCCESS) return Status;
    if (Status != EFI_NOT_READY) return Status;
    if (Refresh == nullptr) return WaitForKey(Key);
    EFI_EVENT Events[2] = {gST->ConIn->WaitForKey, Refresh};
    UINTN Index = 0;
    Status = gBS->WaitForEvent(2, Events, &Index);
    if (EFI_ERROR(Status)) return Status;
    if (Index == 1) {
      *Refreshed = true;
      return EFI_SUCCESS;
    }
  }
}

// After an editor or a pop-up: the frame and the menu area are drawn again under the items.
void RedrawAfterEditor(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  // Must come first: with the old cell record, cells believed unchanged would not be sent again
  // and remains of the pop-up would stay.
  ForgetScreenCells();  // the editor or pop-up drew on its own
  ShowInputError(FALSE);
  if (G.Modal) {
    ClearScreenArea(G.Left, G.Right, G.Top, G.Bottom - 1, 0x00);
  } else {
    DrawFrame(P.Form);
  }
  ClearScreenArea(G.Left, G.Right, G.MenuTop, G.FrameRow, FD_ATTR_MENU);
}

// The key loop; returns when the page is left. *Result is RenderForm's status.
EFI_STATUS RunKeyLoop(PAGE &P) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  RENDER_FORM *Form = P.Form;
  bool Repaint = true;
  // Each pass draws the whole page but sends only the cells that changed: a cursor move costs two rows.
  StartScreenCells();
  auto StopCells = OnScopeExit([] { StopScreenCells(); });
  for (;;) {
    BeginScreenFrame();
    if (Repaint) {
      EFI_STATUS Status = DrawItems(P);
      if (EFI_ERROR(Status)) {
        gRepaintRequired = TRUE;  // a pop-up may stand over the page
        return gKeepHighlight ? EFI_SUCCESS : Status;
      }
      Repaint = false;
    }
    // Valid until the highlight moves; moves leave the inner loop, so it is looked up again before
    // the next key.
    SCREEN_MENU_ITEM *Current = P.Highlight >= 0 ? P.Items[P.Highlight] : nullptr;
    bool CurrentSelectable = Current != nullptr && ItemSelectable(Current);
    RENDER_STATEMENT *Statement = CurrentSelectable ? Current->Statement : nullptr;
    DrawKeyHelp(Form, Statement, FALSE);
    PrepareHelpText(&P.Help, CurrentSelectable ? Current : nullptr);
    DrawHelpText(&P.Help);
    EndScreenFrame();
    RememberView(P);

    for (;;) {
      EFI_INPUT_KEY Key;
      bool Refreshed = false;
      EFI_STATUS Status = ReadPageKey(Form, &Key, &Refreshed);
      if (EFI_ERROR(Status)) return Status;
      if (Refreshed) {
        gKeepHighlight = TRUE;
        SetUserInputAction(P.UserInput, RENDER_ACTION_REFRESH);
        return EFI_SUCCESS;
      }
      SCREEN_OPERATION Operation = UiNone;
      bool Usable = CurrentSelectable && !Current->ReadOnly;
      CHAR16 Char = Key.UnicodeChar;
      if (Key.ScanCode == SCAN_NULL) {
        // Help pages are turned without leaving the inner loop, because a redraw calls
        // PrepareHelpText, which goes back to page 0. These letters are swallowed even when there
        // is a single page.
        if ((Char == u'D' || Char == u'd' || Char == u'U' || Char == u'u')) {
          UINTN Pages = HelpPageCount(&P.Help);
          if (Pages > 1) {
            bool Next = Char == u'D' || Char == u'd';
            if (Next && P.Help.Page + 1 < Pages) ++P.Help.Page;
            if (!Next && P.Help.Page > 0) --P.Help.Page;
            DrawHelpText(&P.Help);
          }
          continue;
        }
        if (Char == u'^') {
          Operation = UiUp;
        } else if (Char == u'V' || Char == u'v') {
          Operation = UiDown;
        } else if (Char == u' ' && Usable && OpcodeOf(StatementOpcode(Current->Statement)) == EFI_IFR_CHECKBOX_OP) {
          Operation = UiSelect;
        } else if ((Char == u'+' || Char == u'-') && Usable) {
          const UINT8 *Op = StatementOpcode(Current->Statement);
          UINT8 Code = OpcodeOf(Op);
          // A numeric with step 0 cannot be adjusted by '+' and '-', so the key is ignored.
          if (Code == EFI_IFR_DATE_OP || Code == EFI_IFR_TIME_OP ||
              (Code == EFI_IFR_NUMERIC_OP && NumericStep(Op) != 0)) {
            gPendingScanCode = Char == u'+' ? SCAN_RIGHT : SCAN_LEFT;
            gPendingKeyValid = TRUE;
            DrawKeyHelp(Form, Current->Statement, TRUE);
            CHAR16 *Unused = nullptr;
            Status = ShowOrEditValue(Current, TRUE, &Unused, FALSE);
            gPendingKeyValid = FALSE;
            // A successful edit goes back to the browser; after an error the page is restored and
            // the loop goes on.
            if (!EFI_ERROR(Status)) {
              gRepaintRequired = TRUE;  // the editor drew over the page
              return EFI_SUCCESS;
            }
            RedrawAfterEditor(P);
            Repaint = true;
            break;
          }
          continue;
        } else if (Char == CHAR_CARRIAGE_RETURN && Usable) {
          Operation = UiSelect;
        } else {
          Operation = UiNone;
        }
      } else {
        bool Mapped = false;
        for (const KEY_OPERATION &Entry : KEY_OPERATION_TABLE) {
          if (Entry.ScanCode == Key.ScanCode) {
            Operation = Entry.Operation;
            Mapped = true;
            break;
          }
        }
        // A modal page knows neither hot keys nor leaving by Esc.
        if (G.Modal && (!Mapped || Operation == UiReset)) continue;
        if (!Mapped) {
          RENDER_HOT_KEY *HotKey = FindHotKey(Form, Key.ScanCode);
          if (HotKey == nullptr) {
            Operation = UiNone;
          } else {
            if (!ConfirmHotKey(HotKey)) {
              RedrawAfterEditor(P);
              Repaint = true;
              break;
            }
            UINT32 Action = HotKeyAction(HotKey);
            if ((Action & RENDER_ACTION_HOT_KEY_MASK) != 0) gRepaintRequired = TRUE;
            SetUserInputAction(P.UserInput, Action);
            if ((Action & RENDER_ACTION_DEFAULT) != 0) SetUserInputDefaultId(P.UserInput, HotKeyDefaultId(HotKey));
            return EFI_SUCCESS;
          }
        }
      }
      // With no items there is nothing to index, and the move handlers do not check for that, so
      // just Esc gets through.
      if (P.Count == 0 && Operation != UiReset) {
        Repaint = true;
        break;
      }
      switch (Operation) {
        case UiSelect: {
          if (Current == nullptr) break;
          UINT8 Code = OpcodeOf(StatementOpcode(Current->Statement));
          if (Code == EFI_IFR_TEXT_OP) break;
          // These have no value to edit; the browser acts on the statement recorded by
          // RememberView.
          if (Code == EFI_IFR_ACTION_OP || Code == EFI_IFR_RESET_BUTTON_OP || Code == EFI_IFR_REF_OP)
            return EFI_SUCCESS;
          gPendingScanCode = 0;
          gPendingKeyValid = TRUE;
          DrawKeyHelp(Form, Current->Statement, TRUE);
          CHAR16 *Unused = nullptr;
          Status = ShowOrEditValue(Current, TRUE, &Unused, FALSE);
          gPendingKeyValid = FALSE;
          if (!EFI_ERROR(Status)) {
            gRepaintRequired = TRUE;  // the editor drew over the page
            return EFI_SUCCESS;
          }
          RedrawAfterEditor(P);
          break;
        }
        case UiReset:
          // The front page cannot be left with Esc.
          if (gFrontPage) break;
          SetUserInputAction(P.UserInput, RENDER_ACTION_FORM_EXIT);
          return EFI_SUCCESS;
        case UiLeft:
          // The part test keeps the highlight inside the statement; item neighbours beyond it are
          // reached with Up and Down.
          if (Current != nullptr && IsDateTime(Current) && Current->Part > 0) --P.Highlight;
          break;
        case UiRight:
          if (Current != nullptr && IsDateTime(Current) && Current->Part < 2) ++P.Highlight;
          break;
        case UiUp:
          if (P.Highlight >= 0) MoveUp(P);
          PlaceOnFirstParts(P);
          break;
        case UiDown:
          if (P.Highlight >= 0) MoveDown(P);
          PlaceOnFirstParts(P);
          break;
        case UiPageUp:
          PageUp(P);
          PlaceOnFirstParts(P);
          break;
        case UiPageDown:
          PageDown(P);
          PlaceOnFirstParts(P);
          break;
        default:
          break;
      }
      Repaint = true;
      break;
    }
  }
}

}  // namespace

VOID ResetHighlightMemory() {
  DropIdentity(&gMemory.Highlight);
  DropIdentity(&gMemory.Top);
  MemoryZero(&gMemory, sizeof(gMemory));
}

// With a pending browser status just the message is shown, and the page has to wait for another
// call. Otherwise the steps build on each other: front-page detection decides the height of the
// top area, geometry decides how text wraps, and both are needed before items are placed.
EFI_STATUS EFIAPI RenderForm(RENDER_FORM *Form, RENDER_USER_INPUT *UserInput) {
  if (Form == nullptr) return EFI_INVALID_PARAMETER;
  DropScreenCells();  // normally already stopped; left over only when a run was cut short
  gCurrentForm = Form;
  gUserInput = UserInput;
  if (FormBrowserStatus(Form) != 0) {
    ShowBrowserStatus(Form, UserInput);
    gRepaintRequired = TRUE;
    return EFI_SUCCESS;
  }
  DetectFrontPage(Form);
  EFI_STATUS Status = ComputeGeometry(Form);
  if (EFI_ERROR(Status)) {
    gCurrentForm = nullptr;
    return Status;
  }
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->EnableCursor(Out, FALSE);
  bool NewFormSet =
      !gMemory.Valid || gMemory.Handle != FormHiiHandle(Form) || !GuidEqual(&gMemory.FormSetGuid, FormSetGuidOf(Form));
  bool Cleared = false;
  // A modal page is cleared on each call, since DrawFrame is not run for it and would not cover
  // what was there.
  if (gRepaintRequired || G.Modal) {
    if (FormScreen(Form) == nullptr) {
      Out->SetAttribute(Out, 0x00);
      Out->ClearScreen(Out);
    } else {
      // The bottom-right cell of the console is never written: it would scroll the screen.
      ClearScreenArea(G.Left, G.Right, G.Top, G.Bottom - 1, 0x00);
      ClearScreenArea(G.Left, G.Right - 1, G.Bottom - 1, G.Bottom, 0x00);
    }
    gRepaintRequired = FALSE;
    Cleared = true;
  }
  if (!G.Modal) DrawFrame(Form);

  PAGE P;
  MemoryZero(&P, sizeof(P));
  P.Form = Form;
  P.UserInput = UserInput;
  bool Shown = false;
  Status = BuildMenuItems(Form, &P.ItemList);
  if (!EFI_ERROR(Status)) {
    for (LIST_LINK *Link = ListFirst(&P.ItemList); !ListIsHead(&P.ItemList, Link); Link = ListNext(Link)) ++P.Count;
    // One extra entry, so an empty page does not ask for an allocation of 0 bytes that could look
    // like a failure.
    P.Items = static_cast<SCREEN_MENU_ITEM **>(PoolAllocZeroed((P.Count + 1) * sizeof(SCREEN_MENU_ITEM *)));
    if (P.Items == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    INTN Index = 0;
    for (LIST_LINK *Link = ListFirst(&P.ItemList); !ListIsHead(&P.ItemList, Link); Link = ListNext(Link)) {
      P.Items[Index++] = BASE_CR(Link, SCREEN_MENU_ITEM, Link);
    }
    // The menu area is cleared for a new form set, and after a full clear, so that no black shows through.
    if (NewFormSet || Cleared) ClearScreenArea(G.Left, G.Right, G.MenuTop, G.FrameRow, FD_ATTR_MENU);
    ChooseHighlight(P);
    gKeepHighlight = FALSE;
    Shown = true;
    Status = RunKeyLoop(P);
  }
  Out->SetAttribute(Out, FD_ATTR_CLEAR);
  FreeHelpLines(&P.Help);
  if (Shown) {
    gMemory.Valid = TRUE;
    gMemory.Handle = FormHiiHandle(Form);
    GuidCopy(&gMemory.FormSetGuid, FormSetGuidOf(Form));
    gMemory.FormId = FormIdOf(Form);
  } else {
    // The remembered view belongs to the page shown before; it must not be taken for this one's.
    ResetHighlightMemory();
  }
  // BuildMenuItems initialises the list before anything can fail, so a partly built list is
  // released here too. gMemory holds copies and does not point into it.
  FreeMenuItems(&P.ItemList);
  PoolRelease(P.Items);
  gCurrentForm = nullptr;
  return Status;
}
