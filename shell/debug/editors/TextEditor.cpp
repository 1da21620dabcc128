// The text editor's command, key loop and menu actions.
#include "TextEditor.h"

#include "Debug1Strings.h"
#include "EditorFrame.h"
#include "EditorPointer.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/debug/Debug1Commands.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

// Runs a full-screen text editor on the UEFI console: waits for a key or pointer event, applies it
// to the lines in gFileBuffer, then repaints what changed. RunEdit sets up the screen, bars, menu
// and file, RunKeyLoop turns keys into menu actions, cursor moves or edits, and teardown restores
// the console mode and colours. Cursor, view origin and screen position are tied together by
// MoveTextCursor, so code here moves the cursor through it rather than writing those fields. Edits
// raise redraw flags and DrawTextEditor compares the buffer with the Shown fields to decide what
// to paint. Rows and columns count from 1, with the title on screen row 1 and text on rows 2 to
// Rows - 1.
struct TEXT_EDITOR {
  UINTN Rows;
  UINTN Columns;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input;
  EDITOR_POINTER Pointer;
  // Set by HandlePointer and cleared by DrawTextEditor once the pointer cell has been painted.
  BOOLEAN PointerMoved;
  // Console colours and mode on entry, which RunEdit puts back before it returns.
  INT32 SavedAttribute;
  INT32 SavedMode;
  // Forces the title, status bar and text to be painted whatever the Shown fields say, for use
  // after something else has covered the screen.
  BOOLEAN RedrawScreen;
  BOOLEAN ExitRequested;
  // The cut line, owned by the editor. A cut moves the unlinked line here and frees the earlier
  // one; a paste copies it, so one cut can be pasted repeatedly.
  TEXT_EDIT_LINE *Clipboard;
  // What the screen showed at the last redraw.
  TEXT_POSITION ShownCursor;
  // A difference from ViewOrigin means the view has scrolled, which makes DrawFileBuffer repaint
  // the whole text area.
  TEXT_POSITION ShownOrigin;
  BOOLEAN ShownInsert;
  BOOLEAN ShownModified;
  BOOLEAN ShownReadOnly;
  UINT8 ShownEncoding;
};

TEXT_EDITOR gEditor = {};

// Steps back from the embedded link to its line. The list head is not inside a line, so it must be
// tested for with ListIsHead before calling this.
TEXT_EDIT_LINE *LineOf(LIST_LINK *Link) { return BASE_CR(Link, TEXT_EDIT_LINE, Entry); }

// The list is circular, so reaching its head is what marks the end; callers get null there instead
// of a bogus line.
TEXT_EDIT_LINE *NextLine(TEXT_EDIT_LINE *Line) {
  LIST_LINK *Next = ListNext(&Line->Entry);
  return ListIsHead(gFileBuffer.LineList, Next) ? nullptr : LineOf(Next);
}

TEXT_EDIT_LINE *PreviousLine(TEXT_EDIT_LINE *Line) {
  LIST_LINK *Previous = Line->Entry.Prev;
  return ListIsHead(gFileBuffer.LineList, Previous) ? nullptr : LineOf(Previous);
}

// Walks from the start of the list counting from 1, so row 0 and rows past the end give null. The
// cost grows with the row number.
TEXT_EDIT_LINE *LineAtRow(UINT64 Row) {
  UINT64 Index = 1;
  for (LIST_LINK *Link = ListFirst(gFileBuffer.LineList); !ListIsHead(gFileBuffer.LineList, Link);
       Link = ListNext(Link), Index++) {
    if (Index == Row) return LineOf(Link);
  }
  return nullptr;
}

// Does not touch the list, so a line that is still linked has to be unlinked first.
VOID FreeLine(TEXT_EDIT_LINE *Line) {
  if (Line == nullptr) return;
  PoolRelease(Line->Text);
  PoolRelease(Line);
}

// Pass FALSE only when the change is confined to the line that will be active at the next redraw,
// because RedrawLine repaints ActiveLine alone. Splits, joins, cuts and pastes shift other rows
// and pass TRUE.
VOID MarkChanged(BOOLEAN AllLines) {
  gFileBuffer.Modified = TRUE;
  if (AllLines) {
    gFileBuffer.RedrawAll = TRUE;
  } else {
    gFileBuffer.RedrawLine = TRUE;
  }
}

// Returns TRUE when the edit must be dropped, with the message already on the status bar. Editing
// paths call it before they touch any line.
BOOLEAN RefuseReadOnly() {
  if (!gFileBuffer.ReadOnly) return FALSE;
  SetStatusBarText(u"Read Only File Can Not Be Modified");
  return TRUE;
}

// Paints one full screen row: the part of the line right of the view's left edge, cut to the
// screen width, then blanks over whatever was there before. A null Line gives an empty row, which
// is how rows below the end of the file are cleared.
VOID DrawTextLine(TEXT_EDIT_LINE *Line, UINTN Row) {
  UINTN Width = gEditor.Columns;
  UINT64 From = gFileBuffer.ViewOrigin.Column - 1;
  UINTN Shown = 0;
  if (Line != nullptr && From < Line->Length) {
    Shown = Line->Length - static_cast<UINTN>(From);
    if (Shown > Width) Shown = Width;
    PutTextAt(0, Row - 1, Line->Text + From, Shown);
  }
  CHAR16 Blanks[64];
  MemoryFill16(Blanks, sizeof(Blanks), u' ');
  // Blanks go out in pieces of at most 64. With 80 columns and 10 characters shown, the loop
  // writes 64 blanks and then 6.
  while (Shown < Width) {
    UINTN Count = Width - Shown < ARRAY_SIZE(Blanks) ? Width - Shown : ARRAY_SIZE(Blanks);
    PutTextAt(Shown, Row - 1, Blanks, Count);
    Shown += Count;
  }
}

// ScreenPos counts from 1 while the console counts from 0, hence the subtraction.
VOID PlaceTextCursor() {
  gST->ConOut->SetCursorPosition(gST->ConOut, static_cast<UINTN>(gFileBuffer.ScreenPos.Column - 1),
                                 static_cast<UINTN>(gFileBuffer.ScreenPos.Row - 1));
}

// Picks the cheapest repaint that is still right: just the cursor when nothing changed, the active
// line when only RedrawLine is set, otherwise each text row from ViewOrigin down. Scrolling is
// found by comparing with ShownOrigin, so cursor moves need not raise a flag.
EFI_STATUS DrawFileBuffer() {
  BOOLEAN Scrolled = gFileBuffer.ViewOrigin.Row != gEditor.ShownOrigin.Row ||
                     gFileBuffer.ViewOrigin.Column != gEditor.ShownOrigin.Column;
  if (!gEditor.RedrawScreen && !gFileBuffer.RedrawAll && !gFileBuffer.RedrawLine && !Scrolled) {
    PlaceTextCursor();
    return EFI_SUCCESS;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // The cursor is hidden while rows are written so that it does not jump about, and each way out
  // from here shows it again.
  Out->EnableCursor(Out, FALSE);
  if (!gEditor.RedrawScreen && !gFileBuffer.RedrawAll && !Scrolled) {
    DrawTextLine(gFileBuffer.ActiveLine, static_cast<UINTN>(gFileBuffer.ScreenPos.Row));
  } else {
    TEXT_EDIT_LINE *Line = LineAtRow(gFileBuffer.ViewOrigin.Row);
    if (Line == nullptr) {
      Out->EnableCursor(Out, TRUE);
      return EFI_LOAD_ERROR;
    }
    // Row 1 belongs to the title bar and the last row to the status bar. On 25 rows this paints
    // rows 2 to 24, which is 23 lines of text.
    for (UINTN Row = 2; Row < gEditor.Rows; Row++) {
      DrawTextLine(Line, Row);
      if (Line != nullptr) Line = NextLine(Line);
    }
  }
  PlaceTextCursor();
  gFileBuffer.RedrawAll = FALSE;
  gFileBuffer.RedrawLine = FALSE;
  Out->EnableCursor(Out, TRUE);
  return EFI_SUCCESS;
}

// The cell under the pointer in the inverse attribute.
VOID DrawPointerCell() {
  if (!gEditor.Pointer.InUse) return;
  TEXT_FILE_BUFFER &B = gFileBuffer;
  UINT64 Row = B.ViewOrigin.Row + B.PointerPos.Row - 2;
  UINT64 Column = B.ViewOrigin.Column + B.PointerPos.Column - 2;  // 0-based in the line
  TEXT_EDIT_LINE *Line = LineAtRow(Row);
  // Past the end of a line or of the file there is no character, so a blank is shown inverted
  // instead.
  CHAR16 Cell = Line != nullptr && Column < Line->Length ? Line->Text[Column] : u' ';
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Normal = static_cast<UINTN>(Out->Mode->Attribute);
  Out->SetAttribute(Out, InverseAttribute(Normal, FALSE));
  PutTextAt(static_cast<UINTN>(B.PointerPos.Column - 1), static_cast<UINTN>(B.PointerPos.Row - 1), &Cell, 1);
  Out->SetAttribute(Out, Normal);
  // Writing the cell moved the console cursor, so it is put back at the text position.
  PlaceTextCursor();
}

// Repaints in the order title, status bar, text, pointer cell, and then records what is now on the
// screen. The recording has to come last, since the tests above it and in DrawFileBuffer compare
// against the previous redraw.
VOID DrawTextEditor() {
  TEXT_FILE_BUFFER &B = gFileBuffer;
  if (gEditor.RedrawScreen || B.Modified != gEditor.ShownModified || B.ReadOnly != gEditor.ShownReadOnly ||
      B.Encoding != gEditor.ShownEncoding || B.RedrawAll) {
    DrawTitleBar(B.Path, B.Encoding == TEXT_ENCODING_ASCII ? TITLE_KIND_ASCII : TITLE_KIND_UNICODE, B.ReadOnly,
                 B.Modified, gEditor.Columns, gEditor.Rows, 0, 0);
  }
  if (gEditor.RedrawScreen || B.CursorPos.Row != gEditor.ShownCursor.Row ||
      B.CursorPos.Column != gEditor.ShownCursor.Column || B.InsertMode != gEditor.ShownInsert ||
      gStatusBar.NeedsRedraw || gStatusBar.MessageChanged) {
    gStatusBar.NeedsRedraw = TRUE;
    DrawStatusBar(gEditor.Rows, gEditor.Columns, B.CursorPos.Row, B.CursorPos.Column, B.InsertMode);
  }
  // A full text repaint wipes the inverted cell at the pointer's old position. The flag is raised
  // after the title test, so moving the pointer does not by itself repaint the title bar.
  if (gEditor.PointerMoved) B.RedrawAll = TRUE;
  DrawFileBuffer();
  if (gEditor.PointerMoved) DrawPointerCell();
  gEditor.PointerMoved = FALSE;
  gEditor.ShownCursor = B.CursorPos;
  gEditor.ShownOrigin = B.ViewOrigin;
  gEditor.ShownInsert = B.InsertMode;
  gEditor.ShownModified = B.Modified;
  gEditor.ShownReadOnly = B.ReadOnly;
  gEditor.ShownEncoding = B.Encoding;
  gEditor.RedrawScreen = FALSE;
}

EFI_STATUS Ask(const CHAR16 *Prompt, UINTN Limit) { return AskPrompt(Prompt, Limit, gEditor.Rows, gEditor.Columns); }

CHAR16 AskKey(const CHAR16 *Prompt, const CHAR16 *Allowed) {
  return AskOneKey(Prompt, Allowed, gEditor.Rows, gEditor.Columns);
}

// A cancelled prompt (EFI_NOT_READY) or an empty answer leaves the cursor where it is and counts
// as success. Other menu actions here treat a cancelled prompt the same way.
EFI_STATUS EditMenuGoToLine() {
  EFI_STATUS Status = Ask(u"Go To Line: ", 6);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (PromptAnswer()[0] == 0) return EFI_SUCCESS;
  UINT64 Row = 0;
  // The number is parsed a second time with a different flag if the first try fails. When both
  // fail, Row is set to 0 so that the range check below rejects it, whatever the parser left
  // behind.
  if (EFI_ERROR(TextToUint64(PromptAnswer(), &Row, FALSE, FALSE)) &&
      EFI_ERROR(TextToUint64(PromptAnswer(), &Row, TRUE, FALSE))) {
    Row = 0;
  }
  if (Row < 1 || Row > gFileBuffer.LineCount) return SetStatusBarText(u"No Such Line");
  MoveTextCursor(Row, 1);
  return EFI_SUCCESS;
}

// Modified is set first so that StoreFileBuffer sees a changed buffer even when the user saves
// without having edited anything.
EFI_STATUS SaveUnderName(const CHAR16 *Name) {
  gFileBuffer.Modified = TRUE;
  return StoreFileBuffer(Name);
}

// Saves under the name typed, or under the current path when the answer is empty. A name equal to
// the current path is stored at once; another name is first opened for reading to learn whether it
// exists, and an existing file needs a Yes before it is overwritten. A read-only buffer can still
// be saved under a different name.
EFI_STATUS EditMenuSaveFile() {
  CHAR16 *Prompt = FormatSavePrompt(gFileBuffer.Path);
  if (Prompt == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Ask(Prompt, 100);
  PoolRelease(Prompt);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // The name is copied because the overwrite question further down uses the prompt again, and the
  // name is still needed after it.
  CHAR16 *Name = WideDuplicate(PromptAnswer()[0] != 0 ? PromptAnswer() : gFileBuffer.Path);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!IsAcceptableFileName(Name)) {
    PoolRelease(Name);
    return SetStatusBarText(u"Invalid File Name");
  }
  // Equal lengths are checked first so the loop can index both strings up to the end of Name.
  // Letter case is ignored, so "A.TXT" and "a.txt" count as the same file and skip the overwrite
  // question.
  BOOLEAN Own = gFileBuffer.Path != nullptr && WideLength(Name) == WideLength(gFileBuffer.Path);
  for (UINTN Index = 0; Own && Name[Index] != 0; Index++) {
    Own = UpcaseLatinChar(Name[Index]) == UpcaseLatinChar(gFileBuffer.Path[Index]);
  }
  if (Own) {
    PoolRelease(Name);
    if (gFileBuffer.ReadOnly) return SetStatusBarText(u"Access Denied");
    return SaveUnderName(gFileBuffer.Path);
  }
  SHELL_FILE_HANDLE File = nullptr;
  Status = OpenNamedFile(Name, &File, EFI_FILE_MODE_READ, 0);
  // Not found is the good case here: the name is free and the buffer is stored without a question.
  if (Status == EFI_NOT_FOUND) {
    Status = SaveUnderName(Name);
  } else if (EFI_ERROR(Status)) {
    Status = SetStatusBarText(u"Open Failed");
  } else {
    EFI_FILE_INFO *Info = ClientGetFileInfo(File);
    ClientCloseFile(&File);
    if (Info == nullptr) {
      Status = SetStatusBarText(u"Access Denied");
    } else if ((Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
      Status = SetStatusBarText(u"Access Denied - Read Only");
    } else {
      CHAR16 Answer = AskKey(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC");
      Status = Answer == u'Y' ? SaveUnderName(Name) : EFI_SUCCESS;
    }
    PoolRelease(Info);
  }
  PoolRelease(Name);
  return Status;
}

// Only sets ExitRequested; RunKeyLoop leaves when it next tests the flag. Yes stores first, No
// drops the edits, and Cancel or a cancelled question (0) keeps the editor open.
EFI_STATUS EditMenuExit() {
  if (!gFileBuffer.Modified) {
    gEditor.ExitRequested = TRUE;
    return EFI_SUCCESS;
  }
  CHAR16 Answer = AskKey(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC");
  if (Answer == u'Y') {
    // A save that fails (a read-only file among them) keeps the editor open with the edits.
    EFI_STATUS Status = StoreFileBuffer(gFileBuffer.Path);
    if (EFI_ERROR(Status)) return Status;
    gEditor.ExitRequested = TRUE;
  } else if (Answer == u'N') {
    gEditor.ExitRequested = TRUE;
  }
  return EFI_SUCCESS;
}

// Moves the active line out of the list and into the clipboard without copying its text. The
// following line takes over its row, so the cursor's row number stays the same and its column
// returns to 1.
EFI_STATUS EditMenuCutLine() {
  if (RefuseReadOnly()) {
    // A refused cut also empties the clipboard, so a later paste reports that there is nothing to
    // paste.
    FreeLine(gEditor.Clipboard);
    gEditor.Clipboard = nullptr;
    return EFI_SUCCESS;
  }
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  BOOLEAN Last = NextLine(Line) == nullptr;
  if (Last && Line->Length == 0) return SetStatusBarText(u"Nothing to Cut");
  // Cutting the last line needs a successor for the cursor to land on, so a line is appended
  // first. An empty last line is refused above, which stops repeated cuts from cycling through
  // fresh empty lines.
  if (Last && AppendTextLine() == nullptr) return EFI_OUT_OF_RESOURCES;
  TEXT_EDIT_LINE *Next = NextLine(Line);
  if (gFileBuffer.FirstLine == Line) gFileBuffer.FirstLine = Next;
  ListUnlink(&Line->Entry);
  FreeLine(gEditor.Clipboard);
  gEditor.Clipboard = Line;
  gFileBuffer.LineCount--;
  // ActiveLine has to be replaced before MoveTextCursor, which walks from it. The row is
  // unchanged, so that call takes no steps and stays on Next.
  gFileBuffer.ActiveLine = Next;
  MoveTextCursor(gFileBuffer.CursorPos.Row, 1);
  gFileBuffer.ActiveLine = Next;
  MarkChanged(TRUE);
  return EFI_SUCCESS;
}

// Inserts a copy of the clipboard line above the active one and makes it the active line. It takes
// over the cursor's row, and the old line moves down by one.
EFI_STATUS EditMenuPasteLine() {
  if (gEditor.Clipboard == nullptr) return SetStatusBarText(u"No Line to Paste");
  if (RefuseReadOnly()) return EFI_SUCCESS;
  auto *Copy = static_cast<TEXT_EDIT_LINE *>(PoolAllocZeroed(sizeof(TEXT_EDIT_LINE)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Copy->Tag = TEXT_EDIT_LINE_TAG;
  // The copy is not linked until its text buffer exists, so a failure here can free it and leave
  // the list as it was.
  if (EFI_ERROR(GrowTextLine(Copy, gEditor.Clipboard->Length))) {
    PoolRelease(Copy);
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(Copy->Text, gEditor.Clipboard->Text, gEditor.Clipboard->Length * sizeof(CHAR16));
  Copy->Length = gEditor.Clipboard->Length;
  Copy->EndKind = gEditor.Clipboard->EndKind;
  TEXT_EDIT_LINE *Current = gFileBuffer.ActiveLine;
  // Insert before the current line.
  ListAddTail(&Current->Entry, &Copy->Entry);
  if (gFileBuffer.FirstLine == Current) gFileBuffer.FirstLine = Copy;
  gFileBuffer.LineCount++;
  gFileBuffer.ActiveLine = Copy;
  MoveTextCursor(gFileBuffer.CursorPos.Row, 1);
  gFileBuffer.ActiveLine = Copy;
  MarkChanged(TRUE);
  return EFI_SUCCESS;
}

// Lines are held as CHAR16 whatever the encoding, so changing the type flips the flag and converts
// no text. It counts as a modification because the stored file would differ.
EFI_STATUS EditMenuFileType() {
  if (RefuseReadOnly()) return EFI_SUCCESS;
  gFileBuffer.Encoding = gFileBuffer.Encoding == TEXT_ENCODING_UNICODE ? TEXT_ENCODING_ASCII : TEXT_ENCODING_UNICODE;
  gFileBuffer.Modified = TRUE;
  return EFI_SUCCESS;
}

// Where Text next occurs, by length (lines may hold U+0000): from character Offset of the cursor line's
// remainder on, then each following line from its start. Moves the cursor there.
EFI_STATUS FindTextForward(const CHAR16 *Text, UINT64 Offset) {
  UINTN TextLength = WideLength(Text);
  UINT64 Row = gFileBuffer.CursorPos.Row;
  // Column counts from 1 and text indexes from 0. With the cursor at column 3 and Offset 1 the
  // search starts at index 3, one past the cursor. Later lines start at 0, and the search does not
  // wrap to the top.
  UINT64 From = gFileBuffer.CursorPos.Column - 1 + Offset;
  for (TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine; Line != nullptr; Line = NextLine(Line), Row++, From = 0) {
    // Adding the lengths, rather than subtracting TextLength from the line length, avoids unsigned
    // underflow when the line is shorter than the text.
    for (UINT64 At = From; At + TextLength <= Line->Length; At++) {
      if (MemoryCompare(Line->Text + At, Text, TextLength * sizeof(CHAR16)) == 0) {
        MoveTextCursor(Row, At + 1);
        gFileBuffer.RedrawAll = TRUE;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// Replaces Length characters at the cursor with With.
EFI_STATUS ReplaceAtCursor(UINTN Length, const CHAR16 *With) {
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  UINTN At = static_cast<UINTN>(gFileBuffer.CursorPos.Column - 1);
  UINTN WithLength = WideLength(With);
  UINTN NewLength = Line->Length - Length + WithLength;
  if (EFI_ERROR(GrowTextLine(Line, NewLength))) return EFI_OUT_OF_RESOURCES;
  // The tail moves before With is written, or a longer replacement would overwrite it. Replacing
  // "X" in "abcXdef" by "YZ" moves "def" from index 4 to 5, then writes "YZ" at 3, giving
  // "abcYZdef" with length 8.
  MemoryCopy(Line->Text + At + WithLength, Line->Text + At + Length, (Line->Length - At - Length) * sizeof(CHAR16));
  MemoryCopy(Line->Text + At, With, WithLength * sizeof(CHAR16));
  Line->Length = NewLength;
  Line->Text[NewLength] = 0;
  gFileBuffer.Modified = TRUE;
  gFileBuffer.RedrawLine = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EditMenuSearch() {
  EFI_STATUS Status = Ask(u"Enter Search String: ", 40);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (PromptAnswer()[0] == 0) return EFI_SUCCESS;
  // Find Next reuses the prompt, so the search text needs its own copy for as long as the loop
  // runs.
  CHAR16 *Text = WideDuplicate(PromptAnswer());
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT64 Offset = 0;
  for (;;) {
    if (EFI_ERROR(FindTextForward(Text, Offset))) {
      Status = SetStatusBarText(u"Search String Not Found");
      break;
    }
    // The match is painted before the question so the user can see where it is.
    DrawTextEditor();
    if (AskKey(u"Find Next (Yes/No) ?", u"YN") != u'Y') break;
    // The first search may match at the cursor itself; later ones start one character on.
    // Overlapping matches are therefore found: "aa" occurs twice in "aaa".
    Offset = 1;
  }
  PoolRelease(Text);
  return Status;
}

// Asks for both strings, then steps through matches forward from the cursor. Yes replaces one, No
// skips it, All replaces the rest without further questions, and Cancel stops. Replacements
// already made stay.
EFI_STATUS EditMenuSearchReplace() {
  EFI_STATUS Status = EFI_SUCCESS;
  do {
    Status = Ask(u"Enter Search String: ", 40);
  } while (Status == EFI_SUCCESS && PromptAnswer()[0] == 0);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  CHAR16 *Search = WideDuplicate(PromptAnswer());
  if (Search == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Ask(u"Replace With: ", 40);
  CHAR16 *With = Status == EFI_SUCCESS ? WideDuplicate(PromptAnswer()) : nullptr;
  if (Status == EFI_NOT_READY || (Status == EFI_SUCCESS && With == nullptr)) {
    PoolRelease(Search);
    return Status == EFI_NOT_READY ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  UINTN SearchLength = WideLength(Search);
  UINTN WithLength = WideLength(With);
  UINT64 Offset = 0;
  while (!EFI_ERROR(Status)) {
    if (EFI_ERROR(FindTextForward(Search, Offset))) {
      Status = SetStatusBarText(u"Search String Not Found");
      break;
    }
    DrawTextEditor();
    CHAR16 Answer = AskKey(u"Replace (Yes/No/All/Cancel) ?", u"YNAC");
    if (Answer == u'C' || Answer == 0) break;
    if (Answer == u'Y' || Answer == u'A') {
      // A read-only file is never changed, not even by Replace All.
      if (RefuseReadOnly()) break;
    }
    if (Answer == u'A') {
      do {
        Status = ReplaceAtCursor(SearchLength, With);
        if (EFI_ERROR(Status)) break;
        // Moving past the inserted text keeps it from being searched again. Otherwise replacing
        // "a" by "aa" would never finish.
        MoveTextCursor(gFileBuffer.CursorPos.Row, gFileBuffer.CursorPos.Column + WithLength);
      } while (!EFI_ERROR(FindTextForward(Search, 0)));
      gFileBuffer.RedrawAll = TRUE;
      break;
    }
    // Skips the whole match after a No, so overlapping matches are not offered: in "aaa",
    // declining the first "aa" ends the search. A Yes below picks its own offset.
    Offset = SearchLength;
    if (Answer == u'Y') {
      Status = ReplaceAtCursor(SearchLength, With);
      if (EFI_ERROR(Status)) break;
      // The cursor still stands at the start of the replacement, so the next search begins after
      // the inserted text rather than inside it.
      Offset = WithLength != 0 ? WithLength : 1;
      DrawTextEditor();
    }
    if (AskKey(u"Find Next (Yes/No) ?", u"YN") != u'Y') break;
  }
  PoolRelease(Search);
  PoolRelease(With);
  return Status;
}

// Loads from its own copy of the path, so the name stays valid whatever the load does to
// gFileBuffer.Path.
EFI_STATUS ReloadCurrentFile() {
  CHAR16 *Name = WideDuplicate(gFileBuffer.Path);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = LoadFileBuffer(Name, TRUE);
  PoolRelease(Name);
  return Status;
}

// Offers to save pending edits, then loads the named file. If the name is unacceptable or the load
// fails, the current file is loaded again so the editor still has a buffer to show. A failed save
// stops before the prompt and keeps the edits.
EFI_STATUS EditMenuOpenFile() {
  EFI_STATUS Status = EFI_SUCCESS;
  if (gFileBuffer.Modified) {
    CHAR16 Answer = AskKey(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC");
    if (Answer == u'C' || Answer == 0) return EFI_SUCCESS;
    if (Answer == u'Y') {
      Status = StoreFileBuffer(gFileBuffer.Path);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  do {
    Status = Ask(u"File Name to Open: ", 100);
  } while (Status == EFI_SUCCESS && PromptAnswer()[0] == 0);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  gEditor.RedrawScreen = TRUE;
  if (!IsAcceptableFileName(PromptAnswer())) {
    Status = ReloadCurrentFile();
    if (Status == EFI_OUT_OF_RESOURCES) return Status;
    return SetStatusBarText(u"Invalid File Name");
  }
  CHAR16 *Name = WideDuplicate(PromptAnswer());
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = LoadFileBuffer(Name, FALSE);
  PoolRelease(Name);
  if (EFI_ERROR(Status)) {
    // The load's own message stays on the bar.
    CHAR16 *Message = WideDuplicate(StatusBarText());
    EFI_STATUS Reloaded = ReloadCurrentFile();
    if (Message != nullptr) SetStatusBarText(Message);
    PoolRelease(Message);
    // Running out of memory must be passed on, since it ends the key loop. Other reload results
    // give way to EFI_LOAD_ERROR, and the restored message tells the user what happened.
    return Reloaded == EFI_OUT_OF_RESOURCES ? Reloaded : EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EditMenuHelp() {
  static const CHAR16 *const kRows[] = {
      u"Help",
      u"",
      u"Control Key  Function Key  Command",
      u"-----------  ------------  ----------------------",
      u"Ctrl-G       F1            Go To Line",
      u"Ctrl-S       F2            Save File",
      u"Ctrl-Q       F3            Exit",
      u"Ctrl-F       F4            Search",
      u"Ctrl-R       F5            Search/Replace",
      u"Ctrl-K       F6            Cut Line",
      u"Ctrl-U       F7            Paste Line",
      u"Ctrl-O       F8            Open File",
      u"Ctrl-T       F9            File Type",
      u"",
      u"Use Ctrl-W to exit this help",
      u"",
      u"",
      u"",
      u"",
      u"",
      u"",
      u"",
      u"------------------------------------------------------",
  };
  ShowHelpScreen(kRows, ARRAY_SIZE(kRows), gEditor.Rows, gEditor.Columns, gEditor.Input);
  // The help text has covered the screen, so the next redraw has to repaint everything.
  gEditor.RedrawScreen = TRUE;
  return EFI_SUCCESS;
}

// No count is passed to LoadMainMenu, so the last row with its null action marks the end and must
// stay last. EditMenuFileType appears twice so that two entries lead to it.
const MAIN_MENU_ITEM kMenu[] = {{1, 1, EditMenuGoToLine},
                                {2, 2, EditMenuSaveFile},
                                {3, 3, EditMenuExit},
                                {4, 4, EditMenuSearch},
                                {5, 5, EditMenuSearchReplace},
                                {6, 6, EditMenuCutLine},
                                {7, 7, EditMenuPasteLine},
                                {8, 8, EditMenuOpenFile},
                                {9, 9, EditMenuFileType},
                                {9, 11, EditMenuFileType},
                                {0, 0, nullptr}};

MENU_ACTION kControl[CTRL_KEY_SLOTS] = {};

// A letter minus '@' is its control code: 'G' - '@' is 7, which is Ctrl-G. Slots not filled here
// stay null. RunEdit calls this before handing the table to LoadMainMenu.
VOID FillControlTable() {
  kControl['G' - '@'] = EditMenuGoToLine;
  kControl['S' - '@'] = EditMenuSaveFile;
  kControl['Q' - '@'] = EditMenuExit;
  kControl['F' - '@'] = EditMenuSearch;
  kControl['R' - '@'] = EditMenuSearchReplace;
  kControl['K' - '@'] = EditMenuCutLine;
  kControl['U' - '@'] = EditMenuPasteLine;
  kControl['T' - '@'] = EditMenuFileType;
  kControl['O' - '@'] = EditMenuOpenFile;
  kControl['E' - '@'] = EditMenuHelp;
}

VOID CursorRight() {
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  // The cursor may stand one past the last character, so a line of length 3 has columns 1 to 4.
  // From that last column it goes to the start of the next line, if there is one.
  if (gFileBuffer.CursorPos.Column <= Line->Length) {
    MoveTextCursor(gFileBuffer.CursorPos.Row, gFileBuffer.CursorPos.Column + 1);
  } else if (NextLine(Line) != nullptr) {
    MoveTextCursor(gFileBuffer.CursorPos.Row + 1, 1);
  }
}

VOID CursorLeft() {
  if (gFileBuffer.CursorPos.Column > 1) {
    MoveTextCursor(gFileBuffer.CursorPos.Row, gFileBuffer.CursorPos.Column - 1);
  } else if (TEXT_EDIT_LINE *Previous = PreviousLine(gFileBuffer.ActiveLine)) {
    MoveTextCursor(gFileBuffer.CursorPos.Row - 1, Previous->Length + 1);
  }
}

// Keeps the column where the target line is long enough and otherwise stops just after its last
// character. From column 20 to a line of 5 characters the cursor lands on column 6. A row that
// does not exist leaves it unmoved.
VOID MoveToRow(UINT64 Row) {
  TEXT_EDIT_LINE *Target = LineAtRow(Row);
  if (Target == nullptr) return;
  UINT64 Column = gFileBuffer.CursorPos.Column;
  if (Column > Target->Length + 1) Column = Target->Length + 1;
  MoveTextCursor(Row, Column);
}

// Joins the line after Line to it.
EFI_STATUS JoinWithNext(TEXT_EDIT_LINE *Line) {
  TEXT_EDIT_LINE *Next = NextLine(Line);
  if (Next == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = JoinTextLines(Line, Next);
  if (EFI_ERROR(Status)) return Status;
  // The joined line ends as the second one did.
  Line->EndKind = Next->EndKind;
  ListUnlink(&Next->Entry);
  FreeLine(Next);
  gFileBuffer.LineCount--;
  MarkChanged(TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS InsertCharacter(CHAR16 Char) {
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  UINTN At = static_cast<UINTN>(gFileBuffer.CursorPos.Column - 1);
  // In overwrite mode there is nothing to replace at the end of a line, so typing there inserts as
  // well.
  BOOLEAN Insert = gFileBuffer.InsertMode || At >= Line->Length;
  if (Insert) {
    // Growing by 8 spares an allocation on each keystroke. If growth fails, the character is
    // dropped and the editor carries on, because returning EFI_OUT_OF_RESOURCES would end the key
    // loop.
    if (Line->Length + 1 > Line->Capacity && EFI_ERROR(GrowTextLine(Line, Line->Length + 8))) return EFI_SUCCESS;
    // Runs from the end down so each character is moved before its slot is overwritten. Inserting
    // X at column 2 of "abc" shifts c, then b, and gives "aXbc".
    for (UINTN Index = Line->Length; Index > At; Index--) Line->Text[Index] = Line->Text[Index - 1];
    Line->Length++;
    Line->Text[Line->Length] = 0;
  }
  Line->Text[At] = Char;
  MarkChanged(FALSE);
  MoveTextCursor(gFileBuffer.CursorPos.Row, gFileBuffer.CursorPos.Column + 1);
  return EFI_SUCCESS;
}

// Text from the cursor on moves to a new line placed right after this one. At column 1 the old
// line becomes empty, and at the end of the line the new one is empty.
EFI_STATUS SplitLine() {
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  UINTN At = static_cast<UINTN>(gFileBuffer.CursorPos.Column - 1);
  auto *New = static_cast<TEXT_EDIT_LINE *>(PoolAllocZeroed(sizeof(TEXT_EDIT_LINE)));
  if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  New->Tag = TEXT_EDIT_LINE_TAG;
  // Line is not shortened until the new buffer exists, so a failed allocation loses no text.
  if (EFI_ERROR(GrowTextLine(New, Line->Length - At))) {
    PoolRelease(New);
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(New->Text, Line->Text + At, (Line->Length - At) * sizeof(CHAR16));
  New->Length = Line->Length - At;
  Line->Length = At;
  Line->Text[At] = 0;
  ListAddHead(&Line->Entry, &New->Entry);
  gFileBuffer.LineCount++;
  MarkChanged(TRUE);
  // The new line has to be linked by now, because MoveTextCursor follows the list one step to make
  // it active.
  MoveTextCursor(gFileBuffer.CursorPos.Row + 1, 1);
  return EFI_SUCCESS;
}

EFI_STATUS HandleCharacter(CHAR16 Char) {
  if (RefuseReadOnly()) return EFI_SUCCESS;
  if (Char == 0 || Char == 0x09) return EFI_SUCCESS;
  TEXT_EDIT_LINE *Line = gFileBuffer.ActiveLine;
  if (Char == 0x08) {
    if (gFileBuffer.CursorPos.Column > 1) {
      // Character positions are passed counting from 1. With the cursor at column 4, Backspace
      // removes character 3 and the cursor moves to column 3.
      DeleteTextChar(Line, static_cast<UINTN>(gFileBuffer.CursorPos.Column - 1));
      MarkChanged(FALSE);
      MoveTextCursor(gFileBuffer.CursorPos.Row, gFileBuffer.CursorPos.Column - 1);
    } else if (TEXT_EDIT_LINE *Previous = PreviousLine(Line)) {
      UINT64 Column = Previous->Length + 1;
      // The cursor leaves Line before the join, which frees it; otherwise ActiveLine would dangle.
      // Column is taken before the join too, so the cursor ends up at the seam between the two
      // texts.
      MoveTextCursor(gFileBuffer.CursorPos.Row - 1, Column);
      return JoinWithNext(Previous);
    }
    return EFI_SUCCESS;
  }
  if (Char == 0x0A || Char == 0x0D) return SplitLine();
  if (Char >= 0x20 && Char <= 0x7F) return InsertCharacter(Char);
  return SetStatusBarText(u"Unknown Command");
}

EFI_STATUS HandleScanCode(const EFI_INPUT_KEY &Key) {
  TEXT_FILE_BUFFER &B = gFileBuffer;
  // The number of text rows, 23 on a 25-row screen. RunEdit refuses screens with fewer than 4
  // rows, so this is at least 2.
  UINT64 Page = gEditor.Rows - 2;
  switch (Key.ScanCode) {
    case SCAN_NULL:
      return HandleCharacter(Key.UnicodeChar);
    case SCAN_UP:
      if (B.CursorPos.Row > 1) MoveToRow(B.CursorPos.Row - 1);
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (B.CursorPos.Row < B.LineCount) MoveToRow(B.CursorPos.Row + 1);
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      CursorRight();
      return EFI_SUCCESS;
    case SCAN_LEFT:
      CursorLeft();
      return EFI_SUCCESS;
    case SCAN_HOME:
      MoveTextCursor(B.CursorPos.Row, 1);
      return EFI_SUCCESS;
    case SCAN_END:
      MoveTextCursor(B.CursorPos.Row, B.ActiveLine->Length + 1);
      return EFI_SUCCESS;
    case SCAN_INSERT:
      B.InsertMode = !B.InsertMode;
      return EFI_SUCCESS;
    case SCAN_DELETE:
      if (RefuseReadOnly()) return EFI_SUCCESS;
      // On a character, Delete removes it and the cursor stays. Past the last one it joins the
      // next line instead, which needs no cursor move because the active line survives.
      if (B.CursorPos.Column <= B.ActiveLine->Length) {
        DeleteTextChar(B.ActiveLine, static_cast<UINTN>(B.CursorPos.Column));
        MarkChanged(FALSE);
        return EFI_SUCCESS;
      }
      return JoinWithNext(B.ActiveLine);
    case SCAN_PAGE_UP:
      // Testing before subtracting keeps the unsigned row from wrapping. With Page 23, row 30 goes
      // to 7 and row 23 goes to 1.
      MoveToRow(B.CursorPos.Row > Page ? B.CursorPos.Row - Page : 1);
      return EFI_SUCCESS;
    case SCAN_PAGE_DOWN:
      MoveToRow(B.CursorPos.Row + Page <= B.LineCount ? B.CursorPos.Row + Page : B.LineCount);
      return EFI_SUCCESS;
    default:
      // F1 to F12 have consecutive scan codes, so one range covers them.
      if (Key.ScanCode >= SCAN_F1 && Key.ScanCode <= SCAN_F1 + 11) return DispatchFunctionKey(&Key);
      return SetStatusBarText(u"Unknown Command");
  }
}

// Turns relative device movement into cell steps and, with the left button down, moves the text
// cursor to the pointed cell. GetState fails when nothing has changed since the last call, so
// calling this on key events does no harm.
VOID HandlePointer() {
  EDITOR_POINTER &P = gEditor.Pointer;
  EFI_SIMPLE_POINTER_STATE State = {};
  if (!P.InUse || EFI_ERROR(P.Device->GetState(P.Device, &State))) return;
  TEXT_FILE_BUFFER &B = gFileBuffer;
  const EFI_SIMPLE_POINTER_MODE *Mode = P.Device->Mode;
  // The accumulators stay in gEditor between calls, so movement too small for a whole cell can be
  // carried into the next event.
  INT64 StepsX = ScalePointerSteps(&P.AccumulatedX, State.RelativeMovementX, Mode->ResolutionX, gEditor.Columns);
  INT64 StepsY = ScalePointerSteps(&P.AccumulatedY, State.RelativeMovementY, Mode->ResolutionY, gEditor.Rows);
  B.PointerPos.Column = ClampPointerCell(B.PointerPos.Column, StepsX, 1, gEditor.Columns);
  // The range 2 to Rows - 1 keeps the pointer off the title and status bars.
  B.PointerPos.Row = ClampPointerCell(B.PointerPos.Row, StepsY, 2, gEditor.Rows - 1);
  gEditor.PointerMoved = TRUE;
  if (!State.LeftButton) return;
  UINT64 Row = ClampPointerCell(
      B.CursorPos.Row, static_cast<INT64>(B.PointerPos.Row) - static_cast<INT64>(B.ScreenPos.Row), 1, B.LineCount);
  TEXT_EDIT_LINE *Line = LineAtRow(Row);
  if (Line == nullptr) return;
  UINT64 Column = ClampPointerCell(B.CursorPos.Column,
                                   static_cast<INT64>(B.PointerPos.Column) - static_cast<INT64>(B.ScreenPos.Column), 1,
                                   Line->Length + 1);
  MoveTextCursor(Row, Column);
  // Clamping or scrolling may have put the cursor somewhere other than the clicked cell, so the
  // pointer is placed on it again.
  B.PointerPos = B.ScreenPos;
}

EFI_STATUS RunKeyLoop() {
  EFI_STATUS Status = EFI_SUCCESS;
  while (!gEditor.ExitRequested) {
    // Waiting (rather than polling) lets the firmware idle between keys and pointer events.
    EFI_EVENT Events[2];
    UINTN Count = EditorWaitEvents(gEditor.Input->WaitForKeyEx, &gEditor.Pointer, Events);
    UINTN Index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(Count, Events, &Index))) return EFI_ABORTED;
    HandlePointer();
    EFI_KEY_DATA Key = {};
    // No key waiting means a pointer event woke the loop, so the redraw is enough and no command
    // runs.
    if (EFI_ERROR(gEditor.Input->ReadKeyStrokeEx(gEditor.Input, &Key))) {
      DrawTextEditor();
      continue;
    }
    gStatusBar.NeedsRedraw = TRUE;
    // Control keys are tried first. EFI_NOT_FOUND means the key is not one, and it then goes on as
    // a character or scan code.
    Status = DispatchControlKey(&Key);
    if (Status == EFI_NOT_FOUND) {
      UINT32 Shift = Key.KeyState.KeyShiftState;
      // Refuses keys that arrive with a reported shift, control, alt or logo state. The valid bit
      // alone means no modifier is held.
      if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && Shift != EFI_SHIFT_STATE_VALID) {
        Status = SetStatusBarText(u"Unknown Command");
      } else {
        Status = HandleScanCode(Key.Key);
      }
    }
    // Lack of memory is the one command result that ends the editor. Other errors stay on the
    // status bar, with a general message if the command left none, and the user can go on editing.
    if (Status == EFI_OUT_OF_RESOURCES) return Status;
    if (EFI_ERROR(Status) && StatusBarText()[0] == 0) SetStatusBarText(u"Disk Error. Try Again");
    DrawTextEditor();
  }
  return EFI_SUCCESS;
}

// Reports a failed start on a cleared screen, with Message as an extra line above the general text
// when it is not null. The command itself still returns SHELL_SUCCESS.
COMMAND_STATUS Fail(const CHAR16 *Message) {
  gST->ConOut->ClearScreen(gST->ConOut);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  if (Message != nullptr) PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s\r\n", Message);
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_EDIT_INIT_FAILED, gShellDebug1HiiHandle);
  return SHELL_SUCCESS;
}

// With no current directory, the first usable entry of the "path" list that names a mapping gives one:
// its mapping and root ("fs0:\\efi\\tools" gives "fs0:\\"). No usable entry leaves it unset.
VOID SetCurrentDirectoryFromPath() {
  if (gClientShell == nullptr || ClientGetCurDir(nullptr) != nullptr) return;
  const CHAR16 *List = ClientGetEnv(u"path");
  if (List == nullptr) return;
  CHAR16 *Copy = WideDuplicate(List);
  if (Copy == nullptr) return;
  CHAR16 *Entry = Copy;
  while (Entry != nullptr && *Entry != 0) {
    CHAR16 *End = Entry;
    while (*End != 0 && *End != u';') End++;
    // The start of the next entry is noted before the separator is overwritten by the terminator.
    // Doing this in place is why the list is copied first.
    CHAR16 *Next = *End == u';' ? End + 1 : nullptr;
    *End = 0;
    CHAR16 *Colon = Entry;
    while (*Colon != 0 && *Colon != u':') Colon++;
    if (*Colon == u':' && Colon != Entry) {
      CHAR16 Directory[64];
      // Counts the colon but not the rest of the entry. "fs0:" gives 4, and the size test below
      // leaves room for the backslash and the terminator.
      UINTN Length = static_cast<UINTN>(Colon - Entry) + 1;
      if (Length + 2 <= ARRAY_SIZE(Directory) &&
          !EFI_ERROR(WideCopyNChecked(Directory, ARRAY_SIZE(Directory), Entry, Length)) &&
          !EFI_ERROR(WideAppendChecked(Directory, ARRAY_SIZE(Directory), u"\\")) &&
          !EFI_ERROR(gClientShell->SetCurDir(nullptr, Directory))) {
        break;
      }
    }
    Entry = Next;
  }
  PoolRelease(Copy);
}

// Sets up the console, bars, menu and buffer in that order, undoing the finished steps if a later
// one fails. It then loads a file, runs the key loop and tears everything down. Start-up, load and
// editing problems are reported in text, and the return value is SHELL_SUCCESS throughout.
COMMAND_STATUS RunEdit(ARG_PACKAGE *Package) {
  SetCurrentDirectoryFromPath();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // The state is a global, so values from an earlier run, such as ExitRequested, must be cleared
  // before use.
  MemoryZero(&gEditor, sizeof(gEditor));
  gEditor.SavedAttribute = Out->Mode->Attribute;
  gEditor.SavedMode = Out->Mode->Mode;
  UINTN Columns = 80;
  UINTN Rows = 25;
  // The layout needs at least 4 rows and 24 columns. Later unsigned arithmetic such as Rows - 2
  // relies on this check.
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows)) || Rows < 4 ||
      Columns < 24) {
    return Fail(nullptr);
  }
  gEditor.Columns = Columns;
  gEditor.Rows = Rows;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                    reinterpret_cast<VOID **>(&gEditor.Input)))) {
    return Fail(nullptr);
  }
  LocateEditorPointer(&gEditor.Pointer);
  FillControlTable();
  if (EFI_ERROR(SetTitleText(u"UEFI EDIT"))) return Fail(u"MainEditor init failed on TitleBar init");
  if (EFI_ERROR(LoadMainMenu(kMenu, kControl))) {
    FreeTitleBar();
    return Fail(u"MainEditor init was not successful on MainMenu init");
  }
  ResetStatusBar();
  BindPromptInput(gEditor.Input);
  EFI_STATUS Status = InitFileBuffer();
  // The buffer gets an unused .txt name first, so running without a file argument still has a path
  // to load and save under. A name on the command line replaces it below.
  CHAR16 *Generated = EFI_ERROR(Status) ? nullptr : MakeUnusedFileName(u"txt");
  if (!EFI_ERROR(Status)) Status = Generated != nullptr ? SetTextFileName(Generated) : EFI_OUT_OF_RESOURCES;
  PoolRelease(Generated);
  if (EFI_ERROR(Status)) {
    FreeFileBuffer();
    FreeMainMenu();
    FreeTitleBar();
    return Fail(u"MainEditor init was not successful on FileBuffer init");
  }
  Out->ClearScreen(Out);
  Out->EnableCursor(Out, TRUE);
  gEditor.RedrawScreen = TRUE;

  const CHAR16 *Name = GetPositionalArg(Package, 1);
  if (Name != nullptr) SetTextFileName(Name);
  Status = LoadFileBuffer(gFileBuffer.Path, FALSE);
  if (!EFI_ERROR(Status)) {
    DrawTextEditor();
    Status = RunKeyLoop();
  }

  // The message is copied before the status bar is freed, since it is printed only after the
  // screen has been restored. When memory has run out no copy is tried, as a fixed message is used
  // then.
  CHAR16 *Kept = Status != EFI_OUT_OF_RESOURCES ? WideDuplicate(StatusBarText()) : nullptr;
  FreeTitleBar();
  FreeStatusBar();
  FreePromptBar();
  FreeMainMenu();
  FreeFileBuffer();
  FreeLine(gEditor.Clipboard);
  gEditor.Clipboard = nullptr;
  if (Out->Mode->Mode != gEditor.SavedMode) Out->SetMode(Out, static_cast<UINTN>(gEditor.SavedMode));
  // Set before the clear, because ClearScreen fills the screen with the current attribute.
  Out->SetAttribute(Out, static_cast<UINTN>(gEditor.SavedAttribute));
  Out->ClearScreen(Out);
  if (Status == EFI_OUT_OF_RESOURCES) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_EDIT_NO_MEMORY, gShellDebug1HiiHandle, u"edit");
  } else if (EFI_ERROR(Status)) {
    if (Kept != nullptr && Kept[0] != 0) {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_EDIT_MESSAGE, gShellDebug1HiiHandle, Kept);
    } else {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_EDIT_UNKNOWN_ERROR, gShellDebug1HiiHandle);
    }
  }
  PoolRelease(Kept);
  return SHELL_SUCCESS;
}

}  // namespace

// Moves the cursor to a line and column and scrolls as little as needed to keep it visible. It
// first picks the new screen cell, then derives ViewOrigin from it, and finally walks ActiveLine
// to the new row. The caller must pass a row that exists; past either end of the list ActiveLine
// becomes null.
TEXT_EDIT_LINE *MoveTextCursor(UINT64 NewRow, UINT64 NewColumn) {
  TEXT_FILE_BUFFER &B = gFileBuffer;
  UINT64 Rows = gEditor.Rows;
  UINT64 Columns = gEditor.Columns;
  UINT64 OldRow = B.CursorPos.Row;
  if (NewRow < B.ViewOrigin.Row) {
    if (NewRow + 1 < B.ScreenPos.Row) B.ScreenPos.Row = NewRow + 1;
  } else if (NewRow <= B.ViewOrigin.Row + Rows - 3) {
    B.ScreenPos.Row = B.ScreenPos.Row + NewRow - OldRow;
  }
  if (NewColumn > B.ViewOrigin.Column + Columns - 1) {
    // Beyond the right edge the cursor sits in the last screen column. With 80 columns, moving to
    // column 81 makes column 2 the first one shown.
    B.ScreenPos.Column = Columns;
  } else if (NewColumn < B.ViewOrigin.Column) {
    if (NewColumn < B.ScreenPos.Column) B.ScreenPos.Column = NewColumn;
  } else {
    B.ScreenPos.Column = B.ScreenPos.Column + NewColumn - B.CursorPos.Column;
  }
  B.CursorPos.Row = NewRow;
  B.CursorPos.Column = NewColumn;
  // These two lines keep the link between text and screen: line equals origin plus screen row
  // minus 2, and column equals origin plus screen column minus 1.
  B.ViewOrigin.Row = NewRow - B.ScreenPos.Row + 2;
  B.ViewOrigin.Column = NewColumn - B.ScreenPos.Column + 1;
  TEXT_EDIT_LINE *Line = B.ActiveLine;
  // Just one of the two loops runs, depending on the direction, and neither does when the row is
  // unchanged. Callers that swap ActiveLine themselves rely on that.
  for (UINT64 Step = OldRow; Line != nullptr && Step < NewRow; Step++) Line = NextLine(Line);
  for (UINT64 Step = NewRow; Line != nullptr && Step < OldRow; Step++) Line = PreviousLine(Line);
  B.ActiveLine = Line;
  return Line;
}

// Both entry parameters are ignored. The opening table describes the command with an empty option
// list, and RunEditorCommand is given RunEdit to carry it out.
COMMAND_STATUS ExecuteEditCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  static const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};
  static const COMMAND_OPENING kOpening = {u"edit", kNoOptions, FALSE, &gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG,
                                           0,       2,          0,     STR_D1_TOO_MANY};
  return RunEditorCommand(&kOpening, RunEdit);
}
