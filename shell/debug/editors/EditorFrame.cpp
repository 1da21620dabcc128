// The editors' screen frame: title, status message, menu dispatch and file-name checks.
#include "EditorFrame.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// Draws the frame around a full-screen text editor and handles its function keys, control keys,
// prompts and file names. State lives in globals that own pool copies, replaced by the setters and
// released by the Free functions. A message stored by SetStatusBarText appears at the next
// DrawStatusBar, which does nothing unless MessageChanged or NeedsRedraw is set. A prompt borrows
// the status row: AskPrompt sets text and limit, reads the line and requests a redraw.
// BindPromptInput has to supply the keyboard first.
EDITOR_STATUS_BAR gStatusBar = {};

namespace {

CHAR16 *gTitle = nullptr;
MAIN_MENU_ITEM *gMenuItems = nullptr;
UINTN gMenuCount = 0;
// Borrowed from the caller of LoadMainMenu, unlike the menu items, which are copied; the table has
// to stay alive while keys are dispatched.
const MENU_ACTION *gControlTable = nullptr;

constexpr UINTN kTitleNameWidth = 20;
constexpr UINT32 kControlBits = EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED;

}  // namespace

// Null clears the title and counts as success. The old title is released before the copy is made,
// so running out of memory leaves no title.
EFI_STATUS SetTitleText(const CHAR16 *Title) {
  PoolRelease(gTitle);
  gTitle = Title != nullptr ? WideDuplicate(Title) : nullptr;
  return Title != nullptr && gTitle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

VOID FreeTitleBar() {
  PoolRelease(gTitle);
  gTitle = nullptr;
}

// The caller owns the returned text and releases it; null means memory ran out. The text grows in
// steps: AppendFormat gives a new string, then the old one is released.
CHAR16 *FormatTitleDetails(const CHAR16 *FileName, UINTN Kind, BOOLEAN ReadOnly, BOOLEAN Modified, UINT64 Offset,
                           UINT64 Size) {
  CHAR16 *Text = AppendFormat(nullptr, u"");
  if (Text == nullptr || FileName == nullptr) return Text;
  const CHAR16 *Leaf = FileName;
  for (const CHAR16 *Walk = FileName; *Walk != 0; Walk++) {
    // The name shown is what follows the last backslash: "fs0:\dir\a.txt" becomes "a.txt".
    if (*Walk == u'\\') Leaf = Walk + 1;
  }
  CHAR16 *Next = nullptr;
  UINTN LeafLength = WideLength(Leaf);
  if (LeafLength > kTitleNameWidth) {
    // Both branches fill 23 columns, so what follows does not shift. A long name gives 17
    // characters, three dots and three blanks; a 5-character name gives 5, three blanks and 15 of
    // padding.
    CHAR16 Cut[18];
    WideCopyNChecked(Cut, ARRAY_SIZE(Cut), Leaf, 17);
    Next = AppendFormat(Text, u"%s...   ", Cut);
  } else {
    // The name, three blanks, then blanks up to the name's width.
    CHAR16 Padding[kTitleNameWidth + 1];
    UINTN Blanks = kTitleNameWidth - LeafLength;
    MemoryFill16(Padding, Blanks * sizeof(CHAR16), u' ');
    Padding[Blanks] = 0;
    Next = AppendFormat(Text, u"%s   %s", Leaf, Padding);
  }
  PoolRelease(Text);
  Text = Next;
  if (Text == nullptr) return nullptr;
  const CHAR16 *KindText = nullptr;
  if (Kind == TITLE_KIND_ASCII) KindText = u"     ASCII     ";
  if (Kind == TITLE_KIND_UNICODE) KindText = u"     UNICODE   ";
  if (KindText != nullptr) {
    // The blanks are as wide as the read-only mark, which keeps "Modified" in the same column
    // either way.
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
  // The flag is set even if the copy fails; the bar is then drawn with the empty text that
  // StatusBarText gives for null.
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
  // With no message pending, this makes the next DrawStatusBar paint an empty bar.
  gStatusBar.NeedsRedraw = TRUE;
}

VOID FreeStatusBar() {
  PoolRelease(gStatusBar.Message);
  gStatusBar.Message = nullptr;
}

COMMAND_STATUS RunEditorCommand(const COMMAND_OPENING *Opening, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package)) {
  // Output halting is off while the body owns the screen, and is turned on again whatever status
  // the body returns.
  SetOutputHaltEnabled(FALSE);
  COMMAND_STATUS Result = RunOpenedCommand(Opening, Body);
  SetOutputHaltEnabled(TRUE);
  return Result;
}

EFI_STATUS LoadMainMenu(const MAIN_MENU_ITEM *Items, const MENU_ACTION *ControlTable) {
  FreeMainMenu();
  gControlTable = ControlTable;
  UINTN Count = 0;
  // An entry ends the table only when all three fields are empty, so an item with a name but no
  // function still takes up a key.
  while (Items[Count].NameToken != 0 || Items[Count].FunctionKeyToken != 0 || Items[Count].Function != nullptr) {
    Count++;
  }
  // The copy includes the terminating entry, although gMenuCount leaves it out.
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
  // F1 is index 0, so F3 gives 2. A scan code below SCAN_F1 wraps to a huge unsigned index, and
  // the test below refuses it by the scan code itself.
  UINTN Index = static_cast<UINTN>(Key->ScanCode) - SCAN_F1;
  if (Key->ScanCode < SCAN_F1 || Index >= gMenuCount || gMenuItems[Index].Function == nullptr) {
    return SetStatusBarText(u"Unknown Command");
  }
  return gMenuItems[Index].Function();
}

// Turns both ways a console can report a control key into one number, 1 for Ctrl-A to 26 for
// Ctrl-Z. Ctrl-S may come as the letter with a control bit in the shift state, or as character 19
// with no modifier; both give 19.
EFI_STATUS DecodeControlKey(const EFI_KEY_DATA *Key, UINTN *Code) {
  UINT32 Shift = Key->KeyState.KeyShiftState;
  CHAR16 Char = Key->Key.UnicodeChar;
  if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && Shift != EFI_SHIFT_STATE_VALID) {
    // Control has to be down and nothing else: Ctrl with Shift or Alt is not a match.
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
  // A key without a character, such as an arrow, has Char 0 and succeeds with code 0. Enter
  // arrives as 13, the same code as Ctrl-M.
  if (Char > 26) return EFI_NOT_FOUND;
  *Code = Char;
  return EFI_SUCCESS;
}

EFI_STATUS DispatchControlKey(const EFI_KEY_DATA *Key) {
  UINTN Code = 0;
  if (EFI_ERROR(DecodeControlKey(Key, &Code))) return EFI_NOT_FOUND;
  // Code runs from 0 to 26, so the table needs 27 entries, with null where a code has no action.
  if (gControlTable == nullptr || gControlTable[Code] == nullptr) return EFI_NOT_FOUND;
  gControlTable[Code]();
  // Success says that the key had an action, not that the action succeeded.
  return EFI_SUCCESS;
}

BOOLEAN SameFileName(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  for (; *A != 0 && *B != 0; A++, B++) {
    if (UpcaseLatinChar(*A) != UpcaseLatinChar(*B)) return FALSE;
  }
  // The loop stops at the shorter end, so this is true only if both ended together: "a.tx" and
  // "a.txt" leave 0 against "t".
  return *A == *B;
}

// Returns the first free name from NewFile0 up to NewFile65535, which the caller releases. Null
// means either no memory or no free number.
CHAR16 *MakeUnusedFileName(const CHAR16 *Extension) {
  for (UINT32 Counter = 0; Counter < 0x10000; Counter++) {
    CHAR16 *Name = AppendFormat(nullptr, u"NewFile%u.%s", Counter, Extension);
    if (Name == nullptr) return nullptr;
    SHELL_FILE_HANDLE Probe = nullptr;
    EFI_STATUS Found = OpenNamedFile(Name, &Probe, EFI_FILE_MODE_READ, 0);
    // Only "not found" proves a name free; any other error, such as denied access, counts as taken
    // and the next number is tried.
    if (Found == EFI_NOT_FOUND) return Name;
    if (!EFI_ERROR(Found)) ClientCloseFile(&Probe);
    PoolRelease(Name);
  }
  return nullptr;
}

EFI_STATUS OpenForEditing(const CHAR16 *Name, SHELL_FILE_HANDLE *File) {
  EFI_STATUS Status = OpenNamedFile(Name, File, EFI_FILE_MODE_READ, 0);
  // A look can miss a file that is there (a lookup that ran out of memory answers "not found"); a file
  // taken for missing is later probed and deleted, so a second look must agree.
  if (Status == EFI_NOT_FOUND) Status = OpenNamedFile(Name, File, EFI_FILE_MODE_READ, 0);
  return Status;
}

// Tests a name by creating the file and deleting it again, so success leaves nothing on the disk.
EFI_STATUS ProveFileCanBeMade(const CHAR16 *Name) {
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status =
      gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_INFO *Info = ClientGetFileInfo(File);
  // The create flag also opens a file that exists, so the size and the directory bit decide
  // whether this one counts as new. Missing file information counts as not new.
  BOOLEAN Fresh = Info != nullptr && Info->FileSize == 0 && (Info->Attribute & EFI_FILE_DIRECTORY) == 0;
  PoolRelease(Info);
  if (!Fresh) {
    // Something is there after all: never delete what the user has.
    ClientCloseFile(&File);
    return EFI_DEVICE_ERROR;
  }
  Status = ClientDeleteFile(&File);
  // A failed delete comes back as a warning, which EFI_ERROR does not catch, so it is turned into
  // a real error.
  if (Status == EFI_WARN_DELETE_FAILURE) return EFI_ACCESS_DENIED;
  return Status;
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
    // The length limit applies to the last part alone. "fs0:\" leaves an empty last part and is
    // refused.
    if (Char == u'\\' || Char == u':') Leaf = Walk + 1;
  }
  UINTN LeafLength = WideLength(Leaf);
  return LeafLength >= 1 && LeafLength <= 255;
}

namespace {

CHAR16 *gPrompt = nullptr;
CHAR16 *gAnswer = nullptr;
// Counts characters without the terminator; the buffer has one more.
UINTN gAnswerLimit = 0;
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *gPromptInput = nullptr;

VOID PutString(UINTN Column, UINTN Row, const CHAR16 *Text) { PutTextAt(Column, Row, Text, WideLength(Text)); }

BOOLEAN HasText(const CHAR16 *Text, const CHAR16 *Part) { return Text != nullptr && WideFind(Text, Part) != nullptr; }

}  // namespace

// Swaps text and background colours. White on blue, 0x1F, becomes 0x71, blue on light gray: a
// background has three colour bits, so the brightness bit of the text colour is dropped.
UINTN InverseAttribute(UINTN Attribute, BOOLEAN TitleRow) {
  UINTN Foreground = (Attribute & 0x07) << 4;
  UINTN Background = (Attribute >> 4) & (TitleRow ? 0x0F : 0x07);
  return (Foreground | Background) & 0x7F;
}

VOID PutTextAt(UINTN Column, UINTN Row, const CHAR16 *Text, UINTN Length) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetCursorPosition(Out, Column, Row);
  // OutputString needs a terminator and Text may be cut short by Length, so the text goes out in
  // terminated pieces of up to 128 characters.
  CHAR16 Piece[129];
  while (Length != 0) {
    UINTN Count = Length < 128 ? Length : 128;
    // Control characters become blanks, since a tab or line end would move the cursor off the
    // planned cells.
    for (UINTN Index = 0; Index < Count; Index++) Piece[Index] = Text[Index] < 0x20 ? u' ' : Text[Index];
    Piece[Count] = 0;
    Out->OutputString(Out, Piece);
    Text += Count;
    Length -= Count;
  }
}

VOID ClearScreenRow(UINTN Row, UINTN Width, UINTN LastRow) {
  // Rows count from 1 here and from 0 on the console, hence the Row - 1 below; 0 is taken as the
  // first row.
  if (Row == 0) Row = 1;
  // Writing the last cell of the last row would scroll the console.
  if (Row == LastRow && Width != 0) Width--;
  // This buffer has no terminator, which PutTextAt allows because it is given the length.
  CHAR16 Blanks[199];
  MemoryFill16(Blanks, sizeof(Blanks), u' ');
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetCursorPosition(Out, 0, Row - 1);
  for (UINTN Done = 0; Done < Width;) {
    UINTN Count = Width - Done < ARRAY_SIZE(Blanks) ? Width - Done : ARRAY_SIZE(Blanks);
    PutTextAt(Done, Row - 1, Blanks, Count);
    Done += Count;
  }
}

EFI_STATUS DrawTitleBar(const CHAR16 *FileName, UINTN Kind, BOOLEAN ReadOnly, BOOLEAN Modified, UINTN LastColumn,
                        UINTN LastRow, UINT64 Offset, UINT64 Size) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Saved = static_cast<UINTN>(Out->Mode->Attribute);
  Out->SetAttribute(Out, InverseAttribute(Saved, TRUE));
  ClearScreenRow(1, LastColumn, LastRow);
  UINTN Column = 0;
  if (gTitle != nullptr) {
    PutString(0, 0, gTitle);
    Column = WideLength(gTitle);
    PutString(Column++, 0, u" ");
  }
  CHAR16 *Details = FormatTitleDetails(FileName, Kind, ReadOnly, Modified, Offset, Size);
  if (Details != nullptr) {
    UINTN Length = WideLength(Details);
    // Details are cut at the right edge: starting at column 30 of 80, at most 50 characters are
    // drawn. A title that already fills the row leaves none.
    if (Column + Length > LastColumn) Length = Column < LastColumn ? LastColumn - Column : 0;
    PutTextAt(Column, 0, Details, Length);
  }
  PoolRelease(Details);
  Out->SetAttribute(Out, Saved);
  return EFI_SUCCESS;
}

EFI_STATUS DrawStatusBar(UINTN LastRow, UINTN LastColumn, UINT64 FileRow, UINT64 FileColumn, BOOLEAN InsertMode) {
  // A fresh message is drawn as it is. If just a redraw was asked for, the old message is emptied
  // first; if neither flag is set, the screen is left alone.
  if (!gStatusBar.MessageChanged) {
    if (!gStatusBar.NeedsRedraw) return EFI_SUCCESS;
    // A message stays only until the next key or prompt.
    SetStatusBarText(u"");
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Saved = static_cast<UINTN>(Out->Mode->Attribute);
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, InverseAttribute(Saved, FALSE));
  ClearScreenRow(LastRow, LastColumn, LastRow);
  // One missing coordinate is enough to leave out the position.
  CHAR16 *Line = FileRow == STATUS_NO_POSITION || FileColumn == STATUS_NO_POSITION
                     ? AppendFormat(nullptr, u"  %s", StatusBarText())
                     : AppendFormat(nullptr, u" %lu,%lu       %s", FileRow, FileColumn, StatusBarText());
  if (Line != nullptr) {
    UINTN Length = WideLength(Line);
    // The last cell of the row stays unwritten here as well. The subtraction is unsigned, so
    // LastColumn has to be at least 1.
    if (Length > LastColumn - 1) Length = LastColumn - 1;
    PutTextAt(0, LastRow - 1, Line, Length);
  }
  PoolRelease(Line);
  if (LastColumn > 21) {
    CHAR16 Right[24];
    FormatWideToBuffer(Right, sizeof(Right), u"|%s|   Help: Ctrl-E", InsertMode ? u"INS" : u"OVR");
    // The text is 20 characters long, so on 80 columns it covers 59 to 78. Drawn after the
    // message, it overwrites the tail of a long one.
    PutString(LastColumn - 21, LastRow - 1, Right);
  }
  Out->SetAttribute(Out, Saved);
  Out->EnableCursor(Out, TRUE);
  gStatusBar.MessageChanged = FALSE;
  gStatusBar.NeedsRedraw = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS SetPromptText(const CHAR16 *Text) {
  PoolRelease(gPrompt);
  gPrompt = WideDuplicate(Text);
  return gPrompt == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Setting the limit also discards the previous answer, as the new buffer starts zeroed.
EFI_STATUS SetPromptLimit(UINTN Limit) {
  PoolRelease(gAnswer);
  gAnswerLimit = Limit;
  gAnswer = static_cast<CHAR16 *>(PoolAllocZeroed((Limit + 1) * sizeof(CHAR16)));
  return gAnswer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

VOID BindPromptInput(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input) { gPromptInput = Input; }

const CHAR16 *PromptAnswer() { return gAnswer != nullptr ? gAnswer : u""; }

VOID DrawPromptInput(UINTN LastColumn, UINTN LastRow) {
  UINTN PromptLength = WideLength(gPrompt != nullptr ? gPrompt : u"");
  UINTN Length = WideLength(PromptAnswer());
  UINTN Room = LastColumn > PromptLength + 1 ? LastColumn - PromptLength - 1 : 0;
  const CHAR16 *Shown = PromptAnswer();
  if (Length > Room) {
    // When the answer is too long for the row, its end is shown so that typing stays visible. With
    // 80 columns and a 20-character prompt there is room for 59, so an answer of 70 is drawn from
    // its 12th character.
    Shown += Length - Room;
    Length = Room;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->EnableCursor(Out, FALSE);
  PutTextAt(PromptLength, LastRow - 1, Shown, Length);
  // Blanks wipe what a longer answer left behind, stopping short of the last cell.
  for (UINTN Column = PromptLength + Length; Column + 1 < LastColumn; Column++) PutString(Column, LastRow - 1, u" ");
  Out->EnableCursor(Out, TRUE);
  Out->SetCursorPosition(Out, PromptLength + Length, LastRow - 1);
}

// Returns success when Enter, or the single key of a Yes/No prompt, ends the input. Escape and a
// missing or failing keyboard both give EFI_NOT_READY.
EFI_STATUS ReadPromptLine(UINTN LastRow, UINTN LastColumn) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (gAnswer == nullptr && EFI_ERROR(SetPromptLimit(gAnswerLimit))) return EFI_OUT_OF_RESOURCES;
  UINTN Saved = static_cast<UINTN>(Out->Mode->Attribute);
  UINTN CursorColumn = static_cast<UINTN>(Out->Mode->CursorColumn);
  UINTN CursorRow = static_cast<UINTN>(Out->Mode->CursorRow);
  Out->SetAttribute(Out, InverseAttribute(Saved, FALSE));
  ClearScreenRow(LastRow, LastColumn, LastRow);
  if (gPrompt != nullptr) PutString(0, LastRow - 1, gPrompt);
  // The wording of the prompt selects the mode: with "Yes/No" in it, the first accepted character
  // ends the input without Enter and is not echoed.
  BOOLEAN OneKey = HasText(gPrompt, u"Yes/No");
  if (OneKey) {
    Out->SetCursorPosition(Out, CursorColumn, CursorRow);
    Out->SetAttribute(Out, Saved);
  }
  UINTN Length = 0;
  gAnswer[0] = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  for (;;) {
    UINTN Index = 0;
    if (gPromptInput == nullptr || EFI_ERROR(gBS->WaitForEvent(1, &gPromptInput->WaitForKeyEx, &Index))) {
      Result = EFI_NOT_READY;
      break;
    }
    EFI_KEY_DATA Key = {};
    if (EFI_ERROR(gPromptInput->ReadKeyStrokeEx(gPromptInput, &Key))) continue;
    UINT32 Shift = Key.KeyState.KeyShiftState;
    // Any reported modifier drops the key, so a capital letter has to arrive as the capital
    // character with no shift bit set.
    if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && Shift != EFI_SHIFT_STATE_VALID) continue;
    CHAR16 Char = Key.Key.UnicodeChar;
    if (Key.Key.ScanCode == SCAN_ESC) {
      // Escape empties the answer, so PromptAnswer does not return half-typed text after a cancel.
      Length = 0;
      Result = EFI_NOT_READY;
      break;
    }
    if (Char == 0x0D || Char == 0x0A) break;
    if (Char == 0x08) {
      if (Length != 0) gAnswer[--Length] = 0;
      if (!OneKey) DrawPromptInput(LastColumn, LastRow);
      continue;
    }
    // Once the limit is reached further characters are ignored, while Backspace, Enter and Escape
    // still work.
    if (Key.Key.ScanCode != 0 || Char < 0x20 || Char > 0x7F || Length >= gAnswerLimit) continue;
    gAnswer[Length++] = Char;
    gAnswer[Length] = 0;
    if (OneKey) break;
    DrawPromptInput(LastColumn, LastRow);
  }
  gAnswer[Length] = 0;
  // Every way out of the loop passes here, so the cursor and colours return to where the editor
  // had them.
  Out->SetCursorPosition(Out, CursorColumn, CursorRow);
  Out->SetAttribute(Out, Saved);
  return Result;
}

VOID FreePromptBar() {
  PoolRelease(gPrompt);
  PoolRelease(gAnswer);
  gPrompt = nullptr;
  gAnswer = nullptr;
  // A later ReadPromptLine without a new limit would get a buffer with no room for characters.
  gAnswerLimit = 0;
}

EFI_STATUS AskPrompt(const CHAR16 *Prompt, UINTN Limit, UINTN Rows, UINTN Columns) {
  EFI_STATUS Status = SetPromptText(Prompt);
  if (!EFI_ERROR(Status)) Status = SetPromptLimit(Limit);
  if (EFI_ERROR(Status)) return Status;
  Status = ReadPromptLine(Rows, Columns);
  // The prompt has overwritten the status row, so a redraw is due even after a cancel.
  gStatusBar.NeedsRedraw = TRUE;
  return Status;
}

// Asks until an allowed key is given; 0 means the prompt was cancelled or failed. Allowed has to
// hold capitals, because the answer is raised to upper case before the comparison. Enter alone
// gives an empty answer, which matches nothing, so the question is put again.
CHAR16 AskOneKey(const CHAR16 *Prompt, const CHAR16 *Allowed, UINTN Rows, UINTN Columns) {
  for (;;) {
    EFI_STATUS Status = AskPrompt(Prompt, 1, Rows, Columns);
    if (EFI_ERROR(Status)) return 0;
    CHAR16 Answer = UpcaseLatinChar(PromptAnswer()[0]);
    for (const CHAR16 *Walk = Allowed; *Walk != 0; Walk++) {
      if (*Walk == Answer) return Answer;
    }
  }
}

CHAR16 *FormatSavePrompt(const CHAR16 *Path) {
  CHAR16 *Prompt = AppendFormat(nullptr, u"File to Save: [%s]", Path != nullptr ? Path : u"");
  // The fixed text takes 16 characters, so a path of up to 34 is shown whole. A longer one keeps
  // its first 31, followed by "...]", which makes exactly 50.
  if (Prompt != nullptr && WideLength(Prompt) > 50) {
    Prompt[46] = u'.';
    Prompt[47] = u'.';
    Prompt[48] = u'.';
    Prompt[49] = u']';
    Prompt[50] = 0;
  }
  return Prompt;
}

// Returns on Ctrl-W or when waiting for a key fails. Only the colours are restored; the help text
// stays until the caller repaints.
VOID ShowHelpScreen(const CHAR16 *const *Rows, UINTN Count, UINTN ScreenRows, UINTN Columns,
                    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Saved = static_cast<UINTN>(Out->Mode->Attribute);
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, (Saved >> 4) & 0x07));
  // The first and last screen rows are spared: with 25 rows at most 23 lines are shown, between
  // title and status bar.
  for (UINTN Index = 0; Index < Count && Index + 2 < ScreenRows; Index++) {
    ClearScreenRow(Index + 2, Columns, ScreenRows);
    UINTN Length = WideLength(Rows[Index]);
    PutTextAt(0, Index + 1, Rows[Index], Length < Columns ? Length : Columns);
  }
  Out->SetAttribute(Out, Saved);
  for (;;) {
    UINTN Index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(1, &Input->WaitForKeyEx, &Index))) break;
    EFI_KEY_DATA Key = {};
    if (EFI_ERROR(Input->ReadKeyStrokeEx(Input, &Key))) continue;
    UINTN Code = 0;
    // 'W' - '@' is 23, the number DecodeControlKey gives for Ctrl-W; other keys are read and
    // dropped.
    if (!EFI_ERROR(DecodeControlKey(&Key, &Code)) && Code == 'W' - '@') break;
  }
}
