// The line editor: one edited line from the console for the standard-input record.
#include "LineEditor.h"

#include "ShellSession.h"
#include "shell/core/ConsoleLogger.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleText.h"

namespace {

// The state of one ReadStdInLine call.
struct LINE_EDIT {
  // Line, StringLen and CurPos change together: CurPos stays within 0 to StringLen, StringLen
  // stays below MaxChars, and Line[StringLen] is the terminator. The drawing helpers rely on this.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  CHAR16 *Line;  // the caller's buffer, kept terminated
  UINTN StringLen;
  UINTN CurPos;
  UINTN MaxChars;  // characters the buffer (and the screen) can take, terminator included
  UINTN Columns;
  UINTN Rows;
  UINTN StartColumn;  // cursor column at entry
  // Signed because a long line can scroll its own beginning off the top of the screen, which makes
  // the row negative.
  INTN StartRow;      // screen row of the line's first character; moves up when the screen scrolls
  // The history entry recalled last, or the list head while nothing has been recalled in this
  // call.
  LIST_LINK *HistoryAt;
  // Kept from one Tab to the next so that repeated Tabs step through the same matches. Another
  // key, apart from page up and page down, frees it.
  EFI_SHELL_FILE_INFO *Completions;  // list head from FindFiles, or null
  EFI_SHELL_FILE_INFO *Completion;   // the entry shown last
};

// Turns a position in the line into a screen cell, counting from the column where the line began.
// With 80 columns, start column 10 and start row 3, position 75 gives offset 85, that is row 4,
// column 5. Rows outside the screen are held to its first or last row.
VOID PlaceCursor(LINE_EDIT *Edit, UINTN Position) {
  UINTN Offset = Edit->StartColumn + Position;
  INTN Row = Edit->StartRow + static_cast<INTN>(Offset / Edit->Columns);
  if (Row < 0) Row = 0;
  if (Row > static_cast<INTN>(Edit->Rows) - 1) Row = static_cast<INTN>(Edit->Rows) - 1;
  Edit->Out->SetCursorPosition(Edit->Out, Offset % Edit->Columns, static_cast<UINTN>(Row));
}

// Prints the line from From to its end, then Blanks blanks over what a longer text left behind, and
// puts the cursor at CurPos. The console wraps at its width and scrolls at its last row; the start row
// is worked out again from where the cursor ended up.
VOID Redraw(LINE_EDIT *Edit, UINTN From, UINTN Blanks) {
  if (From > Edit->StringLen) From = Edit->StringLen;
  // Counts the characters still to print plus the blanks. When it is zero, only the cursor moves.
  UINTN Count = Edit->StringLen - From + Blanks;
  if (Count != 0) {
    auto *Text = static_cast<CHAR16 *>(PoolAlloc((Count + 1) * sizeof(CHAR16)));
    // Without memory the text is not repainted, but the line itself is already up to date and the
    // cursor is still placed.
    if (Text != nullptr) {
      MemoryCopy(Text, Edit->Line + From, (Edit->StringLen - From) * sizeof(CHAR16));
      for (UINTN Index = Edit->StringLen - From; Index < Count; ++Index) Text[Index] = u' ';
      Text[Count] = 0;
      PlaceCursor(Edit, From);
      Edit->Out->OutputString(Edit->Out, Text);
      PoolRelease(Text);
      UINTN End = Edit->StartColumn + From + Count;
      // Works back from the row the console really reached. With 80 columns, a line starting at
      // column 5 of row 24 on a 25-row screen and 80 characters printed, End is 85. The output
      // scrolled once and left the cursor on row 24, so the start row becomes 24 - 1 = 23.
      Edit->StartRow = static_cast<INTN>(Edit->Out->Mode->CursorRow) - static_cast<INTN>(End / Edit->Columns);
    }
  }
  PlaceCursor(Edit, Edit->CurPos);
}

// Replaces the line from Position on with Text (cut so the line keeps MaxChars - 1 characters).
VOID ReplaceTail(LINE_EDIT *Edit, UINTN Position, const CHAR16 *Text) {
  UINTN OldLen = Edit->StringLen;
  // One place is reserved for the terminator: with MaxChars 10 and Position 4, five characters
  // fit. Position must not exceed StringLen, or the subtraction could wrap.
  UINTN Room = Edit->MaxChars - 1 - Position;
  UINTN Length = WideLengthBounded(Text, Room);
  MemoryCopy(Edit->Line + Position, Text, Length * sizeof(CHAR16));
  Edit->StringLen = Position + Length;
  // Clears the rest of the buffer, which also terminates the line. StringLen is at most MaxChars -
  // 1, so at least one character is zeroed.
  MemoryZero(Edit->Line + Edit->StringLen, (Edit->MaxChars - Edit->StringLen) * sizeof(CHAR16));
  Edit->CurPos = Edit->StringLen;
  // A shorter text leaves old characters on the screen; the difference in length is painted over
  // with blanks.
  Redraw(Edit, Position, OldLen > Edit->StringLen ? OldLen - Edit->StringLen : 0);
}

// The list came from the shell protocol's FindFiles, so it goes back through the same protocol.
// Both pointers are cleared together because Completion points into the list.
VOID FreeCompletions(LINE_EDIT *Edit) {
  if (Edit->Completions != nullptr) {
    EFI_SHELL_PROTOCOL *Shell = gShellSession.ShellRecord;
    if (Shell != nullptr && Shell->FreeFileList != nullptr) Shell->FreeFileList(&Edit->Completions);
  }
  Edit->Completions = nullptr;
  Edit->Completion = nullptr;
}

// Leading blanks are skipped and either case is accepted. Offerable calls this on the current line
// to limit completion to directories.
BOOLEAN LineStartsWithCd(const CHAR16 *Line) {
  while (IsBlank(*Line)) ++Line;
  return (Line[0] == u'c' || Line[0] == u'C') && (Line[1] == u'd' || Line[1] == u'D');
}

// An entry completion may offer: not "." or "..", and a directory when the line is a cd.
BOOLEAN Offerable(const LINE_EDIT *Edit, const EFI_SHELL_FILE_INFO *Entry) {
  const CHAR16 *Name = Entry->FileName;
  if (Name == nullptr || WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0) return FALSE;
  if (LineStartsWithCd(Edit->Line)) {
    // An entry without file information cannot be shown to be a directory and is not offered.
    return Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  }
  return TRUE;
}

// The next offerable entry after From (wrapping round), or null when there is none.
EFI_SHELL_FILE_INFO *NextOfferable(const LINE_EDIT *Edit, EFI_SHELL_FILE_INFO *From) {
  // The list is circular and its head is no entry. With From null the walk starts at the head, so
  // coming back to it means all entries were refused.
  LIST_LINK *Head = &Edit->Completions->Link;
  LIST_LINK *Start = From != nullptr ? &From->Link : Head;
  for (LIST_LINK *Link = ListNext(Start);; Link = ListNext(Link)) {
    if (ListIsHead(Head, Link)) {
      if (Start == Head) return nullptr;  // walked everything
      continue;
    }
    // The cast works because the link is the first member of EFI_SHELL_FILE_INFO.
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    // Tested before the check for the starting entry, so a sole match is offered again on the next
    // Tab.
    if (Offerable(Edit, Entry)) return Entry;
    if (Link == Start) return nullptr;
  }
}

// Finds the start of the word being completed and where the completed name goes.
VOID FindCompletionPoints(const LINE_EDIT *Edit, UINTN *WordStart, UINTN *InsertAt) {
  // A blank starts a new word only outside quotes, which keeps a quoted name with blanks in one
  // piece.
  BOOLEAN Quoted = FALSE;
  UINTN Word = 0;
  for (UINTN Index = 0; Index < Edit->StringLen; ++Index) {
    CHAR16 Char = Edit->Line[Index];
    if (Char == u'"')
      Quoted = !Quoted;
    else if (!Quoted && Char == u' ')
      Word = Index + 1;
  }
  // The name goes behind the last ':' or '\' of the word, so the typed directory stays. For "type
  // fs0:\do" the word starts at 5 and the name at 10, and only "do" is replaced.
  UINTN Insert = Word;
  for (UINTN Index = Word; Index < Edit->StringLen; ++Index) {
    if (Edit->Line[Index] == u':' || Edit->Line[Index] == u'\\') Insert = Index + 1;
  }
  *WordStart = Word;
  *InsertAt = Insert;
}

// The file pattern for the word at WordStart (pool, caller frees), or null.
CHAR16 *BuildCompletionPattern(const LINE_EDIT *Edit, UINTN WordStart) {
  // Builds the full path and appends "*". With the current directory "FS0:\docs", the word "a"
  // becomes "FS0:\docs\a*" and "\a" becomes "FS0:\a*"; a word with a colon already names its file
  // system and is used as typed. ShellRecord must not be null here, which CompleteFileName checks
  // beforehand.
  CHAR16 *Pattern = nullptr;
  UINTN Size = 0;
  const CHAR16 *Word = Edit->Line + WordStart;
  BOOLEAN HasColon = FALSE;
  for (const CHAR16 *Char = Word; *Char != 0; ++Char) HasColon = HasColon || *Char == u':';
  EFI_SHELL_PROTOCOL *Shell = gShellSession.ShellRecord;
  const CHAR16 *CurDir = (!HasColon && Shell->GetCurDir != nullptr) ? Shell->GetCurDir(nullptr) : nullptr;
  bool Whole = true;
  if (CurDir != nullptr) {
    if (Word[0] == u'\\') {
      const CHAR16 *Colon = CurDir;
      while (*Colon != 0 && *Colon != u':') ++Colon;
      // A word starting with '\' counts from the root, so only the part up to and including the
      // colon is taken over. The count passed is never 0, which the other calls here use to append
      // a whole string.
      Whole = *Colon != u':' || GrowAppend(&Pattern, &Size, CurDir, static_cast<UINTN>(Colon - CurDir) + 1) != nullptr;
    } else {
      UINTN Length = WideLength(CurDir);
      Whole = GrowAppend(&Pattern, &Size, CurDir, 0) != nullptr &&
              ((Length > 0 && CurDir[Length - 1] == u'\\') || GrowAppend(&Pattern, &Size, u"\\", 0) != nullptr);
    }
    // An empty directory text leaves no pattern to build on.
    Whole = Whole && Pattern != nullptr;
  }
  // Quotes group the word on the line; they are no part of the file name.
  for (const CHAR16 *Char = Word; Whole && *Char != 0; ++Char) {
    if (*Char != u'"') Whole = GrowAppend(&Pattern, &Size, Char, 1) != nullptr;
  }
  // An earlier failure skips the last append, and the partial pattern is released.
  if (Whole && GrowAppend(&Pattern, &Size, u"*", 0) != nullptr) return Pattern;
  PoolRelease(Pattern);
  return nullptr;
}

// The first Tab searches for matches and keeps the list in Edit; later Tabs skip the search and
// show the next entry. Word start and insertion point are worked out anew each time, because the
// previous name has changed the line.
VOID CompleteFileName(LINE_EDIT *Edit) {
  EFI_SHELL_PROTOCOL *Shell = gShellSession.ShellRecord;
  UINTN WordStart = 0;
  UINTN InsertAt = 0;
  FindCompletionPoints(Edit, &WordStart, &InsertAt);
  if (Edit->Completions == nullptr) {
    if (Shell == nullptr || Shell->FindFiles == nullptr) return;
    CHAR16 *Pattern = BuildCompletionPattern(Edit, WordStart);
    if (Pattern == nullptr) return;
    EFI_SHELL_FILE_INFO *Found = nullptr;
    EFI_STATUS Status = Shell->FindFiles(Pattern, &Found);
    PoolRelease(Pattern);
    if (EFI_ERROR(Status) || Found == nullptr) return;
    Edit->Completions = Found;
    Edit->Completion = nullptr;
  }
  EFI_SHELL_FILE_INFO *Next = NextOfferable(Edit, Edit->Completion);
  if (Next == nullptr) {
    // With nothing to offer the list is dropped, so the next Tab searches again.
    FreeCompletions(Edit);
    return;
  }
  Edit->Completion = Next;
  // A name with blanks is put in quotes so that it stays one word, both for later Tabs and on the
  // command line.
  BOOLEAN HasBlank = FALSE;
  for (const CHAR16 *Char = Next->FileName; *Char != 0; ++Char) HasBlank = HasBlank || *Char == u' ';
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  bool Whole = (!HasBlank || GrowAppend(&Text, &Size, u"\"", 0) != nullptr) &&
               GrowAppend(&Text, &Size, Next->FileName, 0) != nullptr &&
               (!HasBlank || GrowAppend(&Text, &Size, u"\"", 0) != nullptr);
  if (!Whole) {
    PoolRelease(Text);  // out of memory: the key does nothing
    return;
  }
  ReplaceTail(Edit, InsertAt, Text);
  PoolRelease(Text);
}

// Prints the remembered lines oldest first, numbered from 1, below the line being edited. It moves
// the cursor without updating Edit, so the caller ends the read afterwards instead of editing on.
VOID ListHistory(LINE_EDIT *Edit) {
  Edit->Out->OutputString(Edit->Out, u"\r\n");
  LIST_LINK *Head = &gShellSession.History.Lines;
  // Starts from the cursor's row, since the screen may already be partly filled. The prompt comes
  // before the last row is used and counts as one row of the next screenful.
  UINTN Shown = Edit->Out->Mode->CursorRow;
  INT32 Number = 1;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link), ++Number) {
    if (Shown + 1 >= Edit->Rows) {
      PromptForAnswer(PromptEnterContinue, u"%NPress ENTER to continue:%E", nullptr);
      Shown = 1;
    }
    PrintToConsole(u"%2d. %s\n", Number,
                   static_cast<const CHAR16 *>(reinterpret_cast<POOL_BUFFER_NODE *>(Link)->Buffer));
    ++Shown;
  }
}

// Appends a copy of the line at the tail, so the list runs from oldest to newest. Empty lines are
// not kept.
VOID RememberLine(const LINE_EDIT *Edit) {
  if (Edit->StringLen == 0) return;
  COMMAND_HISTORY *History = &gShellSession.History;
  auto *Node = static_cast<POOL_BUFFER_NODE *>(PoolAlloc(sizeof(POOL_BUFFER_NODE)));
  // The copy includes the terminator and is needed because Line is the caller's buffer. Both
  // allocations come before the trimming below, so running out of memory costs no old entry.
  VOID *Copy = PoolAllocCopy((Edit->StringLen + 1) * sizeof(CHAR16), Edit->Line);
  if (Node == nullptr || Copy == nullptr) {  // the line still goes to the caller, just not kept
    PoolRelease(Node);
    PoolRelease(Copy);
    return;
  }
  UINTN Count = 0;
  for (LIST_LINK *Link = ListFirst(&History->Lines); !ListIsHead(&History->Lines, Link); Link = ListNext(Link)) ++Count;
  // Makes room first, so the list holds at most SHELL_HISTORY_MAX lines once the new one is added.
  // The text and its node are separate pool blocks, and the text must go first because the node
  // holds its pointer.
  while (Count >= SHELL_HISTORY_MAX) {
    LIST_LINK *Oldest = ListFirst(&History->Lines);
    ListUnlink(Oldest);
    PoolRelease(reinterpret_cast<POOL_BUFFER_NODE *>(Oldest)->Buffer);
    PoolRelease(Oldest);
    --Count;
  }
  Node->Buffer = Copy;
  ListAddTail(&History->Lines, &Node->Link);
}

// Moves the history position to Link and replaces the whole line with its text. An entry longer
// than this call's limit is cut by ReplaceTail; the stored entry is left alone.
VOID Recall(LINE_EDIT *Edit, LIST_LINK *Link) {
  Edit->HistoryAt = Link;
  ReplaceTail(Edit, 0, static_cast<const CHAR16 *>(reinterpret_cast<POOL_BUFFER_NODE *>(Link)->Buffer));
}

// Insert mode shifts the rest of the line right, while overwrite mode replaces the character at
// the cursor and lengthens the line only at its end. The mode lives in the session, so it carries
// over to later lines.
VOID InsertCharacter(LINE_EDIT *Edit, CHAR16 Char) {
  BOOLEAN InsertOn = gShellSession.History.InsertOn;
  // A full line takes no more characters, but overwriting in its middle is still allowed because
  // that does not lengthen it.
  if (Edit->StringLen >= Edit->MaxChars - 1 && (InsertOn || Edit->CurPos == Edit->StringLen)) return;
  if (InsertOn) {
    // Source and target overlap by all but one character, so this relies on MemoryCopy handling
    // overlap. The old terminator is not moved; it is written again below.
    MemoryCopy(Edit->Line + Edit->CurPos + 1, Edit->Line + Edit->CurPos,
               (Edit->StringLen - Edit->CurPos) * sizeof(CHAR16));
    ++Edit->StringLen;
  } else if (Edit->CurPos == Edit->StringLen) {
    ++Edit->StringLen;
  }
  Edit->Line[Edit->CurPos] = Char;
  Edit->Line[Edit->StringLen] = 0;
  ++Edit->CurPos;
  // The cursor has already advanced, so drawing starts one position back to include the new
  // character.
  Redraw(Edit, Edit->CurPos - 1, 0);
}

// Takes out the character at Position and redraws from there.
VOID RemoveCharacter(LINE_EDIT *Edit, UINTN Position) {
  // Position must be below StringLen. The count includes the terminator: removing position 1 of
  // "abc" moves 'c' and the terminator, two units.
  MemoryCopy(Edit->Line + Position, Edit->Line + Position + 1, (Edit->StringLen - Position) * sizeof(CHAR16));
  --Edit->StringLen;
  Edit->Line[Edit->StringLen] = 0;
  // The line is one shorter, so one blank wipes its old last character. CurPos is the caller's to
  // set: backspace lowers it first, delete leaves it.
  Redraw(Edit, Position, 1);
}

}  // namespace

// Runs the key loop until Enter, F7 or a read error. Keys change Edit through the helpers above,
// which write straight into the caller's buffer. On return *BufferSize is the line's length in
// bytes without the terminator, and no line end is added to the text.
EFI_STATUS ReadStdInLine(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Four bytes are one character and the terminator, the least the editor can work with.
  if (*BufferSize < 4) {
    *BufferSize = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  if (Out == nullptr || In == nullptr) return EFI_UNSUPPORTED;
  // The list is set up on first use; a null Next marks it as not yet initialised.
  // FreeCommandHistory relies on the same mark.
  if (gShellSession.History.Lines.Next == nullptr) ListInit(&gShellSession.History.Lines);

  LINE_EDIT Edit = {};
  Edit.Out = Out;
  Edit.Line = static_cast<CHAR16 *>(Buffer);
  Edit.StartColumn = static_cast<UINTN>(Out->Mode->CursorColumn);
  Edit.StartRow = Out->Mode->CursorRow;
  // Falls back to 80 by 25 when the mode is unknown or too small: zero columns would divide by
  // zero in PlaceCursor, and fewer than two rows would leave no room for text.
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Edit.Columns, &Edit.Rows)) ||
      Edit.Columns == 0 || Edit.Rows < 2) {
    Edit.Columns = 80;
    Edit.Rows = 25;
  }
  // The line may fill all rows but one, less the columns in front of it. With 80 by 25 and start
  // column 10 that is 24 * 80 - 10 = 1910 characters, and the smaller of this and the caller's
  // buffer applies.
  UINTN ScreenRoom = (Edit.Rows - 1) * Edit.Columns;
  ScreenRoom = ScreenRoom > Edit.StartColumn ? ScreenRoom - Edit.StartColumn : 1;
  Edit.MaxChars = *BufferSize / sizeof(CHAR16) < ScreenRoom ? *BufferSize / sizeof(CHAR16) : ScreenRoom;
  // Still within the buffer, which holds at least two characters after the size check at the top.
  if (Edit.MaxChars < 2) Edit.MaxChars = 2;
  Edit.HistoryAt = &gShellSession.History.Lines;
  MemoryZero(Edit.Line, Edit.MaxChars * sizeof(CHAR16));

  LIST_LINK *HistoryHead = &gShellSession.History.Lines;
  EFI_STATUS Status = EFI_SUCCESS;
  for (BOOLEAN Done = FALSE; !Done;) {
    EFI_INPUT_KEY Key = {};
    UINTN Index = 0;
    gBS->WaitForEvent(1, &In->WaitForKey, &Index);
    Status = In->ReadKeyStroke(In, &Key);
    // The event can fire without a key to deliver, so the wait simply starts again.
    if (Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status)) {
      // A failed read hands back an empty line together with the error, and the line is not added
      // to the history.
      MemoryZero(Edit.Line, Edit.MaxChars * sizeof(CHAR16));
      Edit.StringLen = 0;
      break;
    }
    BOOLEAN Scrolling = Key.ScanCode == SCAN_PAGE_UP || Key.ScanCode == SCAN_PAGE_DOWN;
    // Other keys may change the line or the cursor, which would make the old matches stale. Tab
    // keeps the list for cycling, and the paging keys only move the view.
    if (!Scrolling && (Key.UnicodeChar != CHAR_TAB || Key.ScanCode != SCAN_NULL)) FreeCompletions(&Edit);
    // Any other key after scrolling back brings the live screen back first.
    if (!Scrolling) ScreenLogShowLive(gShellSession.Logger);

    if (Key.ScanCode != SCAN_NULL) {
      switch (Key.ScanCode) {
        // New lines are added at the tail, so the head's Prev is the newest line. Stepping up
        // stops at the oldest, whose Prev is the head.
        case SCAN_UP:
          if (!ListIsEmpty(HistoryHead) && !ListIsHead(HistoryHead, Edit.HistoryAt->Prev))
            Recall(&Edit, Edit.HistoryAt->Prev);
          break;
        case SCAN_DOWN:
          if (!ListIsEmpty(HistoryHead) && !ListIsHead(HistoryHead, Edit.HistoryAt->Next))
            Recall(&Edit, Edit.HistoryAt->Next);
          break;
        case SCAN_RIGHT:
          if (Edit.CurPos < Edit.StringLen) ++Edit.CurPos;
          PlaceCursor(&Edit, Edit.CurPos);
          break;
        case SCAN_LEFT:
          if (Edit.CurPos > 0) --Edit.CurPos;
          PlaceCursor(&Edit, Edit.CurPos);
          break;
        case SCAN_HOME:
          Edit.CurPos = 0;
          PlaceCursor(&Edit, 0);
          break;
        case SCAN_END:
          Edit.CurPos = Edit.StringLen;
          PlaceCursor(&Edit, Edit.CurPos);
          break;
        case SCAN_INSERT:
          gShellSession.History.InsertOn = !gShellSession.History.InsertOn;
          break;
        case SCAN_DELETE:
          if (Edit.CurPos < Edit.StringLen) RemoveCharacter(&Edit, Edit.CurPos);
          break;
        // The listing has scrolled over the edited line, so the read ends with success and a
        // length of 0. This early return leaks no completions, as they were freed when the key
        // arrived, and it bypasses the history.
        case SCAN_F7:
          ListHistory(&Edit);
          MemoryZero(Edit.Line, Edit.MaxChars * sizeof(CHAR16));
          Edit.StringLen = 0;
          *BufferSize = 0;
          return EFI_SUCCESS;
        case SCAN_ESC: {
          // The old length is saved before clearing, because Redraw needs it to blank out what was
          // on the screen.
          UINTN OldLen = Edit.StringLen;
          MemoryZero(Edit.Line, Edit.MaxChars * sizeof(CHAR16));
          Edit.StringLen = 0;
          Edit.CurPos = 0;
          Redraw(&Edit, 0, OldLen);
          break;
        }
        case SCAN_PAGE_UP:
          ScreenLogScroll(gShellSession.Logger, TRUE);
          break;
        case SCAN_PAGE_DOWN:
          ScreenLogScroll(gShellSession.Logger, FALSE);
          break;
        default:
          break;
      }
      // Keys with a scan code are fully handled above and insert no character.
      continue;
    }

    CHAR16 Char = Key.UnicodeChar;
    if (Char == CHAR_CARRIAGE_RETURN) {
      // Enter can come with the cursor in mid-line; moving to the end first keeps the output that
      // follows from overwriting the line's tail.
      PlaceCursor(&Edit, Edit.StringLen);
      Out->OutputString(Out, u"\r\n");
      Done = TRUE;
    } else if (Char == CHAR_BACKSPACE) {
      if (Edit.CurPos > 0) {
        --Edit.CurPos;
        RemoveCharacter(&Edit, Edit.CurPos);
      }
    } else if (Char == CHAR_TAB) {
      CompleteFileName(&Edit);
    } else if (Char >= 0x20) {
      InsertCharacter(&Edit, Char);
    }
  }
  FreeCompletions(&Edit);
  // Lines are remembered only after a completed read. The completion list is freed either way,
  // since a read error leaves the loop before the per-key clean-up.
  if (!EFI_ERROR(Status)) RememberLine(&Edit);
  *BufferSize = Edit.StringLen * sizeof(CHAR16);
  return Status;
}

// Releases each remembered text and then its node, leaving an empty but usable list. A list that
// was never initialised is left alone, because walking it would follow a null link.
VOID FreeCommandHistory() {
  LIST_LINK *Head = &gShellSession.History.Lines;
  if (Head->Next == nullptr) return;
  while (!ListIsEmpty(Head)) {
    LIST_LINK *Link = ListFirst(Head);
    ListUnlink(Link);
    PoolRelease(reinterpret_cast<POOL_BUFFER_NODE *>(Link)->Buffer);
    PoolRelease(Link);
  }
}
