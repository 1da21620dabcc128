// The hex editor's command, key loop, pointer handling and menu actions.
#include "HexEditor.h"

#include "Debug1Strings.h"
#include "EditorFrame.h"
#include "EditorPointer.h"
#include "HexBuffer.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/debug/Debug1Commands.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

// Runs a full-screen hex editor as a shell command: RunHexedit parses the line, prepares console,
// bars and image, loads a file, disk blocks or memory, and stays in RunKeyLoop until exit is
// requested. Each wake-up of the loop handles the pointer, then at most one key, then redraws.
// RouteKey passes a key to a menu action through the control table, or to HandleHexKey for
// movement, function keys and typing. The actions edit the shared gHexImage and report through the
// status bar; gHex keeps the session's own state. Running out of memory on a key ends the session,
// other key errors become a message.
struct HEX_EDITOR {
  UINTN Rows;
  UINTN Columns;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input;
  EDITOR_POINTER Pointer;
  // Console attribute and mode as found at start; RunHexedit puts them back on the way out.
  INT32 SavedAttribute;
  INT32 SavedMode;
  // Forces title, status and data rows to be drawn at the next DrawHexEditor, which clears it. Set
  // it after anything that overwrites the screen or replaces the buffer's source.
  BOOLEAN RedrawScreen;
  BOOLEAN ExitRequested;
  // Pointer selection: the left button's state at the last look, a drag under way, where it began.
  BOOLEAN ButtonDown;
  BOOLEAN Dragging;
  // 1-based byte position where the button went down. It stays fixed during a drag, so the moving
  // end can pass before it and come back.
  UINT64 PressPosition;
  BOOLEAN PointerMoved;
  // The length warning of a disk or memory buffer was shown for the current difference.
  BOOLEAN LengthWarned;
  // Pool memory owned here: Cut replaces it, Paste reads it and FreeEditorParts releases it. A
  // ClipSize of 0 means there is nothing to paste.
  UINT8 *ClipData;
  UINTN ClipSize;
  // What the title and status rows showed at the last redraw.
  HEX_POSITION ShownCursor;
  BOOLEAN ShownModified;
  UINT8 ShownKind;
  UINT64 ShownOffset;
  UINT64 ShownSize;
  const CHAR16 *ShownName;
};

HEX_EDITOR gHex = {};

// The typed text is read afterwards through PromptAnswer, which holds the latest answer; copy it
// before asking again.
EFI_STATUS Ask(const CHAR16 *Prompt, UINTN Limit) { return AskPrompt(Prompt, Limit, gHex.Rows, gHex.Columns); }

CHAR16 AskKey(const CHAR16 *Prompt, const CHAR16 *Allowed) {
  return AskOneKey(Prompt, Allowed, gHex.Rows, gHex.Columns);
}

// A prompt asked again while the answer is empty (or Accept refuses it); EFI_NOT_READY after Esc.
EFI_STATUS AskUntil(const CHAR16 *Prompt, UINTN Limit, BOOLEAN (*Accept)(const CHAR16 *Answer)) {
  for (;;) {
    EFI_STATUS Status = Ask(Prompt, Limit);
    if (EFI_ERROR(Status)) return Status;
    // A refused answer gives no message, the same prompt simply comes back. Callers that pass an
    // Accept function can therefore convert the answer later without checking it again.
    if (PromptAnswer()[0] != 0 && (Accept == nullptr || Accept(PromptAnswer()))) return EFI_SUCCESS;
  }
}

BOOLEAN ReadHexNumber(const CHAR16 *Text, UINT64 *Value) {
  for (const CHAR16 *Walk = Text; *Walk != 0; Walk++) {
    // Checking each character first keeps out signs, blanks and an 0x prefix, whatever the
    // converter would accept. "1F" passes, "0x1F" stops at the x.
    if (!IsHexDigitChar(*Walk)) return FALSE;
  }
  // Empty text passes the loop untouched, so it is refused here.
  return *Text != 0 && !EFI_ERROR(TextToUint64(Text, Value, TRUE, FALSE));
}

BOOLEAN IsHexText(const CHAR16 *Text) {
  UINT64 Value = 0;
  return ReadHexNumber(Text, &Value);
}

BOOLEAN IsNonZeroHexText(const CHAR16 *Text) {
  UINT64 Value = 0;
  return ReadHexNumber(Text, &Value) && Value != 0;
}

// The flag counts only while a file is the source in force; disk and memory buffers are never
// refused on its account.
BOOLEAN IsFileReadOnly() { return gHexImage.SourceKind == HEX_SOURCE_FILE && gHexImage.FileSource.ReadOnly; }

// Edits of a read-only file are refused: it could never be saved.
BOOLEAN RefuseReadOnly() {
  if (!IsFileReadOnly()) return FALSE;
  SetStatusBarText(u"Read Only File Can Not Be Modified");
  return TRUE;
}

UINT64 SourceSize() {
  if (gHexImage.SourceKind == HEX_SOURCE_DISK) {
    // In bytes, to compare with CountHexBufferBytes: 2 blocks of 512 give 1024. The 64-bit
    // BlockCount makes the product 64 bits wide.
    return gHexImage.DiskSource.BlockCount * gHexImage.DiskSource.BlockSize;
  }
  // Reached for any kind but disk, so call this only for disk and memory buffers.
  return gHexImage.MemorySource.Length;
}

// The source in force read again, keeping the marks and the status message.
EFI_STATUS ReloadPrevious() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // Reading the source may set its own status text, so the present message is copied first and put
  // back at the end. Callers can thus set an error message before they reload.
  PoolPtr<CHAR16> Message(WideDuplicate(StatusBarText()));
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (I.SourceKind == HEX_SOURCE_FILE) {
    // The name is copied because the read works on the same image that holds it and may replace
    // that string while it is still needed.
    PoolPtr<CHAR16> Name(WideDuplicate(I.FileSource.Path));
    Status = Name ? ReadFileIntoImage(Name.Get(), TRUE) : EFI_OUT_OF_RESOURCES;
  } else if (I.SourceKind == HEX_SOURCE_DISK) {
    PoolPtr<CHAR16> Name(WideDuplicate(I.DiskSource.Name));
    Status = Name ? ReadDiskIntoImage(Name.Get(), I.DiskSource.FirstBlock, I.DiskSource.BlockCount, TRUE)
                  : EFI_OUT_OF_RESOURCES;
  } else if (I.SourceKind == HEX_SOURCE_MEMORY) {
    Status = ReadMemoryIntoImage(I.MemorySource.Address, I.MemorySource.Length, TRUE);
  }
  if (Message) SetStatusBarText(Message.Get());
  gHex.RedrawScreen = TRUE;
  // The buffer has just been read again at its source's length, so a later difference deserves a
  // new warning.
  gHex.LengthWarned = FALSE;
  return Status;
}

// The save question of Exit and the Open actions: TRUE to go on (saved, or not wanted), FALSE to stop.
EFI_STATUS AskToSave(BOOLEAN *GoOn) {
  *GoOn = TRUE;
  // An unmodified buffer needs no question: GoOn is already TRUE and the caller proceeds.
  if (!gHexImage.Modified) return EFI_SUCCESS;
  CHAR16 Answer = AskKey(u"Buffer modified. Save (Yes/No/Cancel) ? ", u"YNC");
  if (Answer == u'Y') {
    EFI_STATUS Status = SaveBufferImage(gHexImage.FileSource.Path);
    if (EFI_ERROR(Status)) {
      *GoOn = FALSE;
      // Edits would be lost if the caller went on after a failed save, so GoOn is cleared along
      // with the error.
      return Status;
    }
    gHex.RedrawScreen = TRUE;
    return EFI_SUCCESS;
  }
  // Anything but Y and N counts as Cancel. The caller then stops with a success status, so no
  // error message appears.
  if (Answer != u'N') *GoOn = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuGoToOffset() {
  EFI_STATUS Status = AskUntil(u"Go To Offset: ", 8, nullptr);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  UINT64 Offset = 0;
  // Offsets are 0-based and must name an existing byte. With 32 bytes in the buffer 1F is the last
  // one accepted, and an empty buffer accepts none.
  if (!ReadHexNumber(PromptAnswer(), &Offset) || Offset >= CountHexBufferBytes()) {
    return SetStatusBarText(u"Invalid Offset");
  }
  // Offset 1F gives row 31 / 16 + 1 = 2 and byte 15 + 1 = 16, since the cursor counts both from 1.
  MoveHexCursor(Offset / HEX_ROW_BYTES + 1, (Offset & 0xF) + 1, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuSaveBuffer() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  if (I.SourceKind == HEX_SOURCE_DISK || I.SourceKind == HEX_SOURCE_MEMORY) {
    // Disk and memory buffers have no other name to be saved under, so without edits there is
    // nothing to write. A file goes on to the prompt even when unmodified, because it may be saved
    // under a new name.
    if (!I.Modified) return EFI_SUCCESS;
    CHAR16 Answer = AskKey(u"Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ? ", u"YNC");
    if (Answer != u'Y') return EFI_SUCCESS;
    EFI_STATUS Status = SaveBufferImage(nullptr);
    if (EFI_ERROR(Status)) {
      SetStatusBarText(u"BufferSave: Problems Writing");
      return Status;
    }
    return EFI_SUCCESS;
  }
  PoolPtr<CHAR16> Prompt(FormatSavePrompt(I.FileSource.Path));
  if (!Prompt) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Ask(Prompt.Get(), 100);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // An empty answer means the present file name. The copy also keeps the name apart from the
  // prompt, which AskKey may use again below.
  PoolPtr<CHAR16> Name(WideDuplicate(PromptAnswer()[0] != 0 ? PromptAnswer() : I.FileSource.Path));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  if (!IsAcceptableFileName(Name.Get())) return SetStatusBarText(u"Invalid File Name");
  if (SameFileName(Name.Get(), I.FileSource.Path)) {
    // A read-only file can still be saved under another name; only writing it back onto itself is
    // stopped here.
    if (I.FileSource.ReadOnly) return SetStatusBarText(u"Access Denied");
  } else {
    SHELL_FILE_HANDLE File = nullptr;
    // Opening for reading is the test for an existing file: when it fails, the name is taken as
    // new and no overwrite question is asked.
    if (!EFI_ERROR(OpenNamedFile(Name.Get(), &File, EFI_FILE_MODE_READ, 0))) {
      EFI_FILE_INFO *Info = ClientGetFileInfo(File);
      ClientCloseFile(&File);
      // Without file information the attribute can't be checked, so the file is treated as
      // read-only.
      BOOLEAN ReadOnly = Info == nullptr || (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
      PoolRelease(Info);
      if (ReadOnly) return SetStatusBarText(u"Access Denied");
      if (AskKey(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC") != u'Y') return EFI_SUCCESS;
    }
  }
  Status = SaveBufferImage(Name.Get());
  // Kept apart from other failures because RunKeyLoop ends the editor on this status, while
  // EFI_LOAD_ERROR leaves it running with a message.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  return EFI_ERROR(Status) ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

EFI_STATUS HexMenuExit() {
  BOOLEAN GoOn = TRUE;
  EFI_STATUS Status = AskToSave(&GoOn);
  // A failed save (a read-only file among them) keeps the editor open with the edits.
  if (GoOn) gHex.ExitRequested = TRUE;
  return Status;
}

EFI_STATUS HexMenuSelectStart() {
  UINT64 Position = HexCursorPosition();
  // The place after the last byte can't start a block, and a start may not lie past an end already
  // set. With MarkEnd at 20, position 21 is refused and 20 makes a one-byte block.
  if (HexCursorAtEnd() || (gHexImage.MarkEnd != 0 && gHexImage.MarkEnd < Position)) {
    return SetStatusBarText(u"Invalid Block Start");
  }
  gHexImage.MarkStart = Position;
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuSelectEnd() {
  UINT64 Position = HexCursorPosition();
  if (HexCursorAtEnd()) {
    SetStatusBarText(u"Invalid Block End");
    return EFI_LOAD_ERROR;
  }
  // The marks may be set in either order: a MarkStart of 0 means unset, and then any end on a real
  // byte is taken.
  if (gHexImage.MarkStart != 0 && Position < gHexImage.MarkStart) return SetStatusBarText(u"Invalid Block End");
  gHexImage.MarkEnd = Position;
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuCut() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  if (I.MarkStart == 0 || I.MarkEnd == 0) return SetStatusBarText(u"No Block is Selected");
  if (RefuseReadOnly()) return EFI_SUCCESS;
  // Both marks are inclusive: 17 to 20 is 4 bytes, deleted from 0-based position 16.
  UINT64 Count = I.MarkEnd - I.MarkStart + 1;
  if (Count > static_cast<UINTN>(-1) / 2) return EFI_OUT_OF_RESOURCES;
  // The new clip is a separate block until the deletion succeeds, so a failed cut leaves the old
  // clip and the marks as they were.
  PoolPtr<UINT8> Clip(static_cast<UINT8 *>(PoolAlloc(static_cast<UINTN>(Count))));
  if (!Clip) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = DeleteHexBytes(I.MarkStart - 1, Count, Clip.Get());
  if (EFI_ERROR(Status)) return Status;
  PoolRelease(gHex.ClipData);
  gHex.ClipData = Clip.Release();
  gHex.ClipSize = static_cast<UINTN>(Count);
  // The marks name positions of bytes that are now gone; left set, they would select whatever
  // moved into their place.
  I.MarkStart = 0;
  I.MarkEnd = 0;
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuPaste() {
  if (gHex.ClipSize == 0) return SetStatusBarText(u"Nothing to Paste");
  if (RefuseReadOnly()) return EFI_SUCCESS;
  // The 1-based cursor position less 1 is the 0-based place to insert before. At the end of the
  // buffer it equals the byte count, so the clip is appended. The clip stays for further pastes.
  return InsertHexBytes(HexCursorPosition() - 1, gHex.ClipData, gHex.ClipSize);
}

EFI_STATUS HexMenuOpenFile() {
  BOOLEAN GoOn = TRUE;
  EFI_STATUS Status = AskToSave(&GoOn);
  if (!GoOn) return Status;
  Status = AskUntil(u"File Name to Open: ", 100, nullptr);
  // Esc here rereads the old source, which drops any edits the user declined to save. Only running
  // out of memory in the reread is passed on.
  if (Status == EFI_NOT_READY) return ReloadPrevious() == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (!IsAcceptableFileName(PromptAnswer())) {
    if (ReloadPrevious() == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
    // Set after the reload, which would otherwise put the earlier message back over it.
    return SetStatusBarText(u"Invalid File Name");
  }
  PoolPtr<CHAR16> Name(WideDuplicate(PromptAnswer()));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  gHex.RedrawScreen = TRUE;
  gHex.LengthWarned = FALSE;
  if (EFI_ERROR(ReadFileIntoImage(Name.Get(), FALSE))) {
    // The failed read may have left the image without its old contents, so the previous source is
    // read again. Any message the read set survives the reload.
    ReloadPrevious();
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuOpenDisk() {
  BOOLEAN GoOn = TRUE;
  EFI_STATUS Status = AskToSave(&GoOn);
  if (!GoOn) return Status;
  Status = AskUntil(u"Block Device to Open: ", 100, nullptr);
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // The next two prompts overwrite the answer, so the device name is copied before they are shown.
  PoolPtr<CHAR16> Name(WideDuplicate(PromptAnswer()));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  UINT64 First = 0;
  UINT64 Count = 0;
  // Up to 16 hex digits cover a 64-bit block number. The count below is limited to 8 digits and
  // may not be zero.
  Status = AskUntil(u"First Block No.: ", 16, IsHexText);
  if (!EFI_ERROR(Status)) {
    ReadHexNumber(PromptAnswer(), &First);
    Status = AskUntil(u"Number of Blocks: ", 8, IsNonZeroHexText);
  }
  // Serves Esc at either number prompt. Nothing has been read yet, so the present buffer stays,
  // with its edits.
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  ReadHexNumber(PromptAnswer(), &Count);
  gHex.RedrawScreen = TRUE;
  gHex.LengthWarned = FALSE;
  if (EFI_ERROR(ReadDiskIntoImage(Name.Get(), First, Count, FALSE))) {
    ReloadPrevious();
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuOpenMemory() {
  BOOLEAN GoOn = TRUE;
  EFI_STATUS Status = AskToSave(&GoOn);
  if (!GoOn) return Status;
  UINT64 Offset = 0;
  UINT64 Size = 0;
  Status = AskUntil(u"Starting Offset: ", 8, IsHexText);
  if (!EFI_ERROR(Status)) {
    ReadHexNumber(PromptAnswer(), &Offset);
    Status = AskUntil(u"Buffer Size: ", 8, IsNonZeroHexText);
  }
  if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  ReadHexNumber(PromptAnswer(), &Size);
  // The last byte must lie below 4 GB. Offset FFFFFFFF with size 1 ends at FFFFFFFF and passes,
  // size 2 is refused. Both numbers have at most 8 digits, so the 64-bit sum can't wrap.
  if (Offset + Size - 1 > 0xFFFFFFFFULL) {
    SetStatusBarText(u"Invalid parameter");
    return EFI_LOAD_ERROR;
  }
  gHex.RedrawScreen = TRUE;
  gHex.LengthWarned = FALSE;
  if (EFI_ERROR(ReadMemoryIntoImage(Offset, Size, FALSE))) {
    // Set before the reload on purpose: ReloadPrevious saves the current message and restores it.
    SetStatusBarText(u"Read Device Error!");
    ReloadPrevious();
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HexMenuHelp() {
  static const CHAR16 *const kRows[] = {
      u"Help",
      u"",
      u"Control Key  Function Key  Command",
      u"-----------  ------------  ----------------------",
      u"Ctrl-G       F1            Go To Offset",
      u"Ctrl-S       F2            Save Buffer",
      u"Ctrl-Q       F3            Exit",
      u"Ctrl-T       F4            Select Start",
      u"Ctrl-D       F5            Select End",
      u"Ctrl-X       F6            Cut",
      u"Ctrl-V       F7            Paste",
      u"Ctrl-O       F8            Open File",
      u"Ctrl-I       F9            Open Disk",
      u"Ctrl-M       F10           Open Memory",
      u"",
      u"Use Ctrl-W to exit this help",
      u"",
      u"",
      u"",
      u"",
      u"",
      u"",
      u"------------------------------------------------------",
  };
  ShowHelpScreen(kRows, ARRAY_SIZE(kRows), gHex.Rows, gHex.Columns, gHex.Input);
  // The help covers the editor's screen, so bars and data rows must be drawn again after it
  // closes.
  gHex.RedrawScreen = TRUE;
  gHexImage.RedrawAll = TRUE;
  return EFI_SUCCESS;
}

// The entries follow the F1 to F10 order of the help text; the zero entry closes the table.
const MAIN_MENU_ITEM kMenu[] = {
    {1, 1, HexMenuGoToOffset}, {2, 2, HexMenuSaveBuffer},   {3, 3, HexMenuExit},  {4, 4, HexMenuSelectStart},
    {5, 5, HexMenuSelectEnd},  {6, 6, HexMenuCut},          {7, 7, HexMenuPaste}, {8, 8, HexMenuOpenFile},
    {9, 9, HexMenuOpenDisk},   {10, 10, HexMenuOpenMemory}, {0, 0, nullptr}};

// Indexed by control code. FillControlTable must run before LoadMainMenu is given the table.
MENU_ACTION kControl[CTRL_KEY_SLOTS] = {};

VOID FillControlTable() {
  // A letter less '@' is its control code: 'G' is 0x47, '@' is 0x40, so Ctrl-G lands in slot 7. By
  // the same sum Ctrl-I is 9 and Ctrl-M is 13, the codes of Tab and Enter, which is why
  // IsRawEditingKey exists.
  kControl['G' - '@'] = HexMenuGoToOffset;
  kControl['S' - '@'] = HexMenuSaveBuffer;
  kControl['Q' - '@'] = HexMenuExit;
  kControl['T' - '@'] = HexMenuSelectStart;
  kControl['D' - '@'] = HexMenuSelectEnd;
  kControl['X' - '@'] = HexMenuCut;
  kControl['V' - '@'] = HexMenuPaste;
  kControl['O' - '@'] = HexMenuOpenFile;
  kControl['I' - '@'] = HexMenuOpenDisk;
  kControl['M' - '@'] = HexMenuOpenMemory;
  kControl['E' - '@'] = HexMenuHelp;
}

// Backspace, Tab, Line Feed and Enter are control keys only when the shift state says Ctrl was held:
// typed on their own they are the editing keys of the same codes.
BOOLEAN IsRawEditingKey(const EFI_KEY_DATA &Key) {
  CHAR16 Char = Key.Key.UnicodeChar;
  if (Key.Key.ScanCode != SCAN_NULL || (Char != 0x08 && Char != 0x09 && Char != 0x0A && Char != 0x0D)) return FALSE;
  UINT32 Shift = Key.KeyState.KeyShiftState;
  // When the console reports no valid shift state, Ctrl-I and Tab look the same and both count as
  // the plain key. Open Disk and Open Memory are then reached by F9 and F10.
  return (Shift & EFI_SHIFT_STATE_VALID) == 0 || (Shift & (EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED)) == 0;
}

HEX_EDIT_ROW *Active() { return gHexImage.ActiveRow; }

BOOLEAN IsLastRow() { return NextHexRow(Active()) == nullptr; }

EFI_STATUS TypeDigit(UINT8 Digit) {
  if (RefuseReadOnly()) return EFI_SUCCESS;
  HEX_BUFFER_IMAGE &I = gHexImage;
  HEX_EDIT_ROW *Row = Active();
  UINT64 Byte = I.CursorPos.Column;
  I.Modified = TRUE;
  I.RedrawRow = TRUE;
  if (HexCursorAtEnd()) {
    // At the end a first digit creates a new byte holding just that digit. The cursor stays on it
    // at the low digit, so typing A then 5 gives 0A, then A5.
    Row->Bytes[Row->Used++] = Digit;
    // A row that fills up is followed by an empty one, the place to type next.
    if (Row->Used == HEX_ROW_BYTES && AppendHexRow() == nullptr) return EFI_OUT_OF_RESOURCES;
    MoveHexCursor(I.CursorPos.Row, Byte, FALSE);
    return EFI_SUCCESS;
  }
  // The new digit enters from the right and the cast drops the oldest one. Typing A and 5 over 3C
  // gives CA, then A5, so the old value is gone after both digits.
  Row->Bytes[Byte - 1] = static_cast<UINT8>(Row->Bytes[Byte - 1] * 16 + Digit);
  if (I.OnHighNibble) {
    MoveHexCursor(I.CursorPos.Row, Byte, FALSE);
  } else if (Byte < HEX_ROW_BYTES) {
    MoveHexCursor(I.CursorPos.Row, Byte + 1, TRUE);
  } else {
    // The cursor is about to move to the next row, which must exist even when this is the last
    // one.
    if (IsLastRow() && AppendHexRow() == nullptr) return EFI_OUT_OF_RESOURCES;
    MoveHexCursor(I.CursorPos.Row + 1, 1, TRUE);
  }
  return EFI_SUCCESS;
}

// To a row, keeping the byte (after the last used one when the row is shorter).
VOID MoveToRow(UINT64 Row, BOOLEAN KeepDigit) {
  // StepHexRows counts from the cursor's row, hence the signed difference; going up gives a
  // negative count.
  HEX_EDIT_ROW *Target = StepHexRows(static_cast<INT64>(Row) - static_cast<INT64>(gHexImage.CursorPos.Row));
  if (Target == nullptr) return;
  UINT64 Byte = gHexImage.CursorPos.Column;
  BOOLEAN High = KeepDigit ? gHexImage.OnHighNibble : TRUE;
  // From byte 12 to a last row with 5 used bytes the cursor lands on 6, the place to type next.
  // That place holds no byte yet, so it starts at the high digit.
  if (Byte > Target->Used) {
    Byte = Target->Used + 1;
    High = TRUE;
  }
  MoveHexCursor(Row, Byte, High);
}

EFI_STATUS HandleHexCharacter(CHAR16 Char) {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // Plain Tab, Line Feed and Enter do nothing here; their Ctrl forms were already dispatched by
  // RouteKey.
  if (Char == 0 || Char == 0x09 || Char == 0x0A || Char == 0x0D) return EFI_SUCCESS;
  if (Char == 0x08) {
    if (I.CursorPos.Row == 1 && I.CursorPos.Column == 1) return EFI_SUCCESS;
    if (RefuseReadOnly()) return EFI_SUCCESS;
    // The cursor position is 1-based, so less 1 is the byte under it and less 2 the one before. At
    // row 2, byte 1 the position is 17 and offset 15, the last byte of row 1, is removed.
    return DeleteHexBytes(HexCursorPosition() - 2, 1, nullptr);
  }
  if (IsHexDigitChar(Char)) return TypeDigit(static_cast<UINT8>(HexDigitCharValue(Char)));
  // Other printable characters are ignored without a message, since a mistyped letter is no
  // command.
  if (Char >= 0x20 && Char <= 0x7F) return EFI_SUCCESS;
  return SetStatusBarText(u"Unknown Command");
}

EFI_STATUS HandleHexKey(const EFI_INPUT_KEY &Key) {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // Data is shown on screen rows 2 to Rows - 1, so a page is Rows - 2: 23 on a 25-row screen.
  // RunHexedit refuses fewer than 4 rows, which keeps this above zero.
  UINT64 Page = gHex.Rows - 2;
  UINT64 Row = I.CursorPos.Row;
  UINT64 Byte = I.CursorPos.Column;
  switch (Key.ScanCode) {
    case SCAN_NULL:
      return HandleHexCharacter(Key.UnicodeChar);
    case SCAN_UP:
      // A row above another is always full, so the byte needs no adjusting. Going down can reach
      // the shorter last row and uses MoveToRow instead.
      if (Row > 1) MoveHexCursor(Row - 1, Byte, I.OnHighNibble);
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (!IsLastRow()) MoveToRow(Row + 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      if (HexCursorAtEnd()) return EFI_SUCCESS;
      if (Byte < HEX_ROW_BYTES) {
        // On the last row this may step onto the place after the last byte, where HexCursorAtEnd
        // then stops further moves.
        MoveHexCursor(Row, Byte + 1, TRUE);
      } else if (!IsLastRow()) {
        MoveHexCursor(Row + 1, 1, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_LEFT:
      if (Byte > 1) {
        MoveHexCursor(Row, Byte - 1, TRUE);
      } else if (Row > 1) {
        MoveHexCursor(Row - 1, HEX_ROW_BYTES, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_HOME:
      MoveHexCursor(Row, 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_END:
      // A full row has no place after its last byte, so End stops on the low digit of byte 16. A
      // shorter row ends at Used + 1, ready for typing.
      if (Active()->Used == HEX_ROW_BYTES) {
        MoveHexCursor(Row, HEX_ROW_BYTES, FALSE);
      } else {
        MoveHexCursor(Row, Active()->Used + 1, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_DELETE:
      if (HexCursorAtEnd()) return EFI_SUCCESS;
      if (RefuseReadOnly()) return EFI_SUCCESS;
      return DeleteHexBytes(HexCursorPosition() - 1, 1, nullptr);
    case SCAN_PAGE_UP:
      // With a page of 23, row 30 goes to row 7 and row 10 goes to row 1. The comparison also
      // keeps the unsigned subtraction from wrapping.
      MoveHexCursor(Row > Page ? Row - Page : 1, Byte, I.OnHighNibble);
      return EFI_SUCCESS;
    case SCAN_PAGE_DOWN:
      // Clamped to the last row, which may be shorter than the one left.
      MoveToRow(Row + Page <= I.RowCount ? Row + Page : I.RowCount, TRUE);
      return EFI_SUCCESS;
    default:
      if (Key.ScanCode >= SCAN_F1 && Key.ScanCode <= SCAN_F12) return DispatchFunctionKey(&Key);
      return SetStatusBarText(u"Unknown Command");
  }
}

// The cursor onto the byte under the pointer.
VOID FollowPointer(BOOLEAN Dragging) {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // The first data row is screen row 2: with TopRow 5, screen row 4 shows buffer row 7. Below the
  // data the last row is taken.
  UINT64 Row = I.TopRow + I.PointerPos.Row - 2;
  if (Row > I.RowCount) Row = I.RowCount;
  UINTN Byte = 0;
  BOOLEAN High = TRUE;
  if (!HexColumnToByte(I.PointerPos.Column, &Byte, &High)) {
    // On a blank: the byte to its right.
    UINTN Left = 0;
    BOOLEAN Ignored = FALSE;
    // Looking one cell to the left finds the byte before the blank, and the next one is taken. If
    // that cell is blank as well, the pointer is in the gap between the two halves of the row, so
    // byte 9 is taken.
    Byte = HexColumnToByte(I.PointerPos.Column - 1, &Left, &Ignored) ? Left + 1 : 9;
    High = TRUE;
  }
  HEX_EDIT_ROW *Target = StepHexRows(static_cast<INT64>(Row) - static_cast<INT64>(I.CursorPos.Row));
  if (Target == nullptr) return;
  if (Byte > Target->Used) {
    // A click past the data goes to the place to type next. A drag must end on a real byte,
    // because it sets the selection's end.
    if (!Dragging) {
      Byte = Target->Used + 1;
      High = TRUE;
    } else if (Target->Used != 0) {
      Byte = Target->Used;
      High = FALSE;
    } else if (Row > 1) {
      // An empty last row has nothing to select, so the drag ends on the last byte of the row
      // above, which is full.
      Row--;
      Byte = HEX_ROW_BYTES;
      High = FALSE;
    } else {
      Byte = 1;
      High = TRUE;
    }
  }
  MoveHexCursor(Row, Byte, High);
}

VOID HandlePointer() {
  EDITOR_POINTER &P = gHex.Pointer;
  EFI_SIMPLE_POINTER_STATE State = {};
  // GetState fails when nothing changed since the last call, so wake-ups caused by a key usually
  // end here.
  if (!P.InUse || EFI_ERROR(P.Device->GetState(P.Device, &State))) return;
  HEX_BUFFER_IMAGE &I = gHexImage;
  const EFI_SIMPLE_POINTER_MODE *Mode = P.Device->Mode;
  // The accumulators are kept in gHex.Pointer between calls, so movement too small for a whole
  // cell can add up.
  INT64 StepsX = ScalePointerSteps(&P.AccumulatedX, State.RelativeMovementX, Mode->ResolutionX, gHex.Columns);
  INT64 StepsY = ScalePointerSteps(&P.AccumulatedY, State.RelativeMovementY, Mode->ResolutionY, gHex.Rows);
  UINT64 LastRow = gHex.Rows - 1;
  // Keeps the pointer on the data area: the digit columns 10 to 57 and the screen rows between
  // title and status bar.
  I.PointerPos.Column = ClampPointerCell(I.PointerPos.Column, StepsX, 10, 57);
  I.PointerPos.Row = ClampPointerCell(I.PointerPos.Row, StepsY, 2, LastRow);
  BOOLEAN Moved = StepsX != 0 || StepsY != 0;
  gHex.PointerMoved = TRUE;
  if (State.LeftButton) {
    if (!gHex.ButtonDown) {
      FollowPointer(FALSE);
      // A press moves the cursor and records the anchor but leaves existing marks alone; they
      // change once the pointer moves with the button held.
      gHex.PressPosition = HexCursorPosition();
      gHex.Dragging = FALSE;
    } else if (Moved) {
      gHex.Dragging = TRUE;
      FollowPointer(TRUE);
      UINT64 Position = HexCursorPosition();
      I.MarkStart = gHex.PressPosition;
      // Dragging back before the anchor leaves the end unset for the moment. Returning past the
      // anchor sets it again.
      I.MarkEnd = Position >= I.MarkStart ? Position : 0;
    }
  } else if (gHex.ButtonDown && gHex.Dragging) {
    UINT64 Position = HexCursorPosition();
    if (Position >= I.MarkStart) {
      I.MarkEnd = Position;
    } else {
      I.MarkStart = 0;
      I.MarkEnd = 0;
    }
    if (CountHexBufferBytes() == 0) I.MarkStart = 0;
    gHex.Dragging = FALSE;
  }
  // Stored last, since the branches above compare the new button state with the previous one to
  // tell press, drag and release apart.
  gHex.ButtonDown = State.LeftButton;
}

// The digit cell under the pointer, drawn in the opposite of the attribute it has.
VOID DrawPointerCell() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  if (!gHex.Pointer.InUse) return;
  UINT64 Row = I.TopRow + I.PointerPos.Row - 2;
  HEX_EDIT_ROW *Target = StepHexRows(static_cast<INT64>(Row) - static_cast<INT64>(I.CursorPos.Row));
  CHAR16 Text[80];
  FormatHexRow(Target, Row, Text, ARRAY_SIZE(Text));
  UINTN Column = static_cast<UINTN>(I.PointerPos.Column - 1);
  // A short row's text may end before the pointer's column; there is then no character to draw.
  if (Column >= WideLength(Text)) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Normal = static_cast<UINTN>(Out->Mode->Attribute);
  BOOLEAN Selected = IsInHexSelection(I.PointerPos.Row, I.PointerPos.Column);
  // A selected cell is already shown inverted, so the normal attribute is what makes the pointer
  // visible on it.
  Out->SetAttribute(Out, Selected ? Normal : InverseAttribute(Normal, FALSE));
  PutTextAt(Column, static_cast<UINTN>(I.PointerPos.Row - 1), Text + Column, 1);
  Out->SetAttribute(Out, Normal);
}

VOID DrawHexEditor() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  gBS->Stall(50);
  const CHAR16 *Name = nullptr;
  UINT64 Offset = 0;
  UINT64 Size = 0;
  if (I.SourceKind == HEX_SOURCE_FILE) Name = I.FileSource.Path;
  if (I.SourceKind == HEX_SOURCE_DISK) {
    Name = I.DiskSource.Name;
    Offset = I.DiskSource.FirstBlock;
    Size = I.DiskSource.BlockCount;
  }
  if (I.SourceKind == HEX_SOURCE_MEMORY) {
    Offset = I.MemorySource.Address;
    Size = I.MemorySource.Length;
  }
  // The title is drawn again only when something it shows has changed, which avoids flicker on
  // plain cursor moves.
  if (gHex.RedrawScreen || I.Modified != gHex.ShownModified || I.SourceKind != gHex.ShownKind ||
      Offset != gHex.ShownOffset || Size != gHex.ShownSize || Name != gHex.ShownName) {
    DrawTitleBar(Name, I.SourceKind, IsFileReadOnly(), I.Modified, gHex.Columns, gHex.Rows, Offset, Size);
  }
  if (gHex.RedrawScreen || I.CursorPos.Row != gHex.ShownCursor.Row || I.CursorPos.Column != gHex.ShownCursor.Column ||
      gStatusBar.NeedsRedraw || gStatusBar.MessageChanged) {
    gStatusBar.NeedsRedraw = TRUE;
    DrawStatusBar(gHex.Rows, gHex.Columns, STATUS_NO_POSITION, STATUS_NO_POSITION, FALSE);
  }
  // Redrawing the data rows erases the inverted cell left at the pointer's old place.
  if (gHex.RedrawScreen || gHex.PointerMoved) I.RedrawAll = TRUE;
  DrawBufferImage();
  if (gHex.PointerMoved) {
    DrawPointerCell();
    // Drawing the pointer cell moves the console cursor, so it is put back on the byte being
    // edited.
    PlaceHexCursor();
  }
  // Recorded after drawing, so the next call compares with what is really on the screen.
  gHex.ShownCursor = I.CursorPos;
  gHex.ShownModified = I.Modified;
  gHex.ShownKind = I.SourceKind;
  gHex.ShownOffset = Offset;
  gHex.ShownSize = Size;
  gHex.ShownName = Name;
  gHex.RedrawScreen = FALSE;
  gHex.PointerMoved = FALSE;
}

EFI_STATUS RouteKey(const EFI_KEY_DATA &Key) {
  if (!IsRawEditingKey(Key)) {
    EFI_STATUS Status = DispatchControlKey(&Key);
    // EFI_NOT_FOUND means the key is no control command and goes on to the editing keys. Any other
    // status is the result of the action that ran.
    if (Status != EFI_NOT_FOUND) return Status;
  }
  UINT32 Shift = Key.KeyState.KeyShiftState;
  // The valid bit alone means that no modifier was reported. With any further bit set, the key is
  // refused instead of being taken as plain typing or movement.
  if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && Shift != EFI_SHIFT_STATE_VALID) {
    return SetStatusBarText(u"Unknown Command");
  }
  // The scan codes up to Page Down include SCAN_NULL, so ordinary characters pass here too.
  if (Key.Key.ScanCode <= SCAN_PAGE_DOWN || (Key.Key.ScanCode >= SCAN_F1 && Key.Key.ScanCode <= SCAN_F12)) {
    return HandleHexKey(Key.Key);
  }
  return SetStatusBarText(u"Unknown Command");
}

EFI_STATUS RunKeyLoop() {
  while (!gHex.ExitRequested) {
    // Waiting (rather than polling) lets the firmware idle between keys and pointer events.
    EFI_EVENT Events[2];
    UINTN Count = EditorWaitEvents(gHex.Input->WaitForKeyEx, &gHex.Pointer, Events);
    UINTN Index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(Count, Events, &Index))) return EFI_ABORTED;
    // Called on each wake-up, whichever event fired; without pointer news it returns at once.
    // Running before the key lets a key act on the new cursor place.
    HandlePointer();
    EFI_KEY_DATA Key = {};
    if (!EFI_ERROR(gHex.Input->ReadKeyStrokeEx(gHex.Input, &Key))) {
      gStatusBar.NeedsRedraw = TRUE;
      EFI_STATUS Status = RouteKey(Key);
      if (Status == EFI_OUT_OF_RESOURCES) return Status;
      // An action that already explained its failure keeps its own message; this text fills in
      // when the bar is empty.
      if (EFI_ERROR(Status) && StatusBarText()[0] == 0) SetStatusBarText(u"Disk Error. Try Again");
    }
    UINT8 Kind = gHexImage.SourceKind;
    if (Kind == HEX_SOURCE_DISK || Kind == HEX_SOURCE_MEMORY) {
      // Compared on each turn, since typing, Cut and Paste can each change the length. Cutting 1
      // byte of a 512-byte block warns once; bringing the length back to 512 arms the warning
      // again.
      if (CountHexBufferBytes() == SourceSize()) {
        gHex.LengthWarned = FALSE;
      } else if (!gHex.LengthWarned) {
        SetStatusBarText(u"Disk/Mem Buffer Length should not be changed");
        gHex.LengthWarned = TRUE;
      }
    }
    DrawHexEditor();
  }
  return EFI_SUCCESS;
}

enum HEX_START_KIND { START_FILE, START_DISK, START_MEMORY };

// Name is the file or the device, and null for a file asks RunHexedit to make up an unused name.
// Offset and Size are first block and block count for a disk, address and byte count for memory.
struct HEX_START {
  HEX_START_KIND Kind;
  const CHAR16 *Name;
  UINT64 Offset;
  UINT64 Size;
};

BOOLEAN ReadCommandNumber(const CHAR16 *Text, UINT64 *Value) {
  // A missing argument arrives as null and is refused before the text is looked at.
  return Text != nullptr && IsNumberText(Text, FALSE) && !EFI_ERROR(TextToUint64(Text, Value, FALSE, FALSE));
}

// A message of the set's package naming the command (and an argument when given).
COMMAND_STATUS Say(EFI_STRING_ID Message, COMMAND_STATUS Result, const CHAR16 *Argument = nullptr) {
  if (Argument != nullptr) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellDebug1HiiHandle, u"hexedit", Argument);
  } else {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellDebug1HiiHandle, u"hexedit");
  }
  return Result;
}

// Reads the command line into Start; SHELL_SUCCESS to run the editor, else the status to return.
COMMAND_STATUS ParseHexeditLine(ARG_PACKAGE *Package, HEX_START *Start, BOOLEAN *Run) {
  *Run = FALSE;
  UINTN Words = CountPositionalArgs(Package);  // with the command's name
  if (HasArgFlag(Package, u"-d")) {
    // Four words are the command, the device, the first block and the number of blocks. The
    // options are plain flags, so their values are counted as positional words.
    if (Words < 4) return Say(STR_D1_TOO_FEW, SHELL_INVALID_PARAMETER);
    if (Words > 4) return Say(STR_D1_TOO_MANY, SHELL_INVALID_PARAMETER);
    Start->Kind = START_DISK;
    Start->Name = GetPositionalArg(Package, 1);
    if (!ReadCommandNumber(GetPositionalArg(Package, 2), &Start->Offset) ||
        !ReadCommandNumber(GetPositionalArg(Package, 3), &Start->Size)) {
      return Say(STR_D1_MISSING_VALUE, SHELL_INVALID_PARAMETER, u"-d");
    }
  } else if (HasArgFlag(Package, u"-f") || (!HasArgFlag(Package, u"-m") && Words > 1)) {
    if (Words < 2) return Say(STR_D1_TOO_FEW, SHELL_INVALID_PARAMETER);
    if (Words > 2) return Say(STR_D1_TOO_MANY, SHELL_INVALID_PARAMETER);
    Start->Kind = START_FILE;
    Start->Name = GetPositionalArg(Package, 1);
    if (!IsAcceptableFileName(Start->Name)) return Say(STR_D1_INVALID_ARG, SHELL_INVALID_PARAMETER, Start->Name);
  } else if (HasArgFlag(Package, u"-m")) {
    if (Words < 3) return Say(STR_D1_TOO_FEW, SHELL_INVALID_PARAMETER);
    if (Words > 3) return Say(STR_D1_TOO_MANY, SHELL_INVALID_PARAMETER);
    Start->Kind = START_MEMORY;
    if (!ReadCommandNumber(GetPositionalArg(Package, 1), &Start->Offset) ||
        !ReadCommandNumber(GetPositionalArg(Package, 2), &Start->Size)) {
      return Say(STR_D1_MISSING_VALUE, SHELL_INVALID_PARAMETER, u"-m");
    }
  } else {
    Start->Kind = START_FILE;
    Start->Name = nullptr;
    // Without a name the editor makes one up, which needs a current directory to put the file in.
    if (ClientGetCurDir(nullptr) == nullptr) return Say(STR_HEXEDIT_NO_CURDIR, SHELL_NOT_FOUND);
  }
  if (Start->Kind == START_FILE && ClientGetCurDir(nullptr) == nullptr) {
    return Say(STR_HEXEDIT_NO_CURDIR, SHELL_INVALID_PARAMETER);
  }
  *Run = TRUE;
  return SHELL_SUCCESS;
}

VOID FreeEditorParts() {
  FreeTitleBar();
  FreeStatusBar();
  FreePromptBar();
  FreeMainMenu();
  FreeHexImage();
  PoolRelease(gHex.ClipData);
  // Cleared so that no later use in this session's state can reach the released clip.
  gHex.ClipData = nullptr;
  gHex.ClipSize = 0;
}

COMMAND_STATUS RunHexedit(ARG_PACKAGE *Package) {
  HEX_START Start = {};
  BOOLEAN Run = FALSE;
  COMMAND_STATUS Result = ParseHexeditLine(Package, &Start, &Run);
  // Syntax errors end here, before the screen is touched, so their messages stay readable.
  if (!Run) return Result;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // gHex outlives a single run of the command. Zeroing it drops the exit request and the shown
  // values of an earlier session, which would otherwise end the key loop at once.
  MemoryZero(&gHex, sizeof(gHex));
  gHex.SavedAttribute = Out->Mode->Attribute;
  gHex.SavedMode = Out->Mode->Mode;
  UINTN Columns = 80;
  UINTN Rows = 25;
  EFI_STATUS Status = EFI_SUCCESS;
  const CHAR16 *InitFailure = nullptr;
  BOOLEAN Ready = FALSE;
  // The editor needs room for title, status bar and at least two data rows, and extended input,
  // because the shift state is what tells Ctrl-M from Enter.
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows)) || Rows < 4 ||
      Columns < 24 ||
      EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                    reinterpret_cast<VOID **>(&gHex.Input)))) {
    // No console to edit on: end as after any start-up failure, without a component message.
  } else {
    gHex.Columns = Columns;
    gHex.Rows = Rows;
    LocateEditorPointer(&gHex.Pointer);
    FillControlTable();
    EFI_CPU_IO2_PROTOCOL *CpuIo = nullptr;
    if (EFI_ERROR(SetTitleText(u"UEFI HEXEDIT"))) {
      InitFailure = u"MainEditor init failed on TitleBar init";
    } else if (EFI_ERROR(LoadMainMenu(kMenu, kControl))) {
      InitFailure = u"MainEditor init failed on MainMenu init";
    } else {
      ResetStatusBar();
      BindPromptInput(gHex.Input);
      if (EFI_ERROR(InitHexImage(Rows, Columns))) {
        InitFailure = u"MainEditor init failed on BufferImage init";
      } else {
        // Firmware without CPU I/O 2 (the boot firmware we run on has none) still edits files and disks;
        // only memory is then out of reach.
        if (EFI_ERROR(gBS->LocateProtocol(&gEfiCpuIo2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&CpuIo)))) {
          CpuIo = nullptr;
        }
        // Assigned after InitHexImage, which sets the image up as empty. A null pointer here
        // stands for no memory access.
        gHexImage.MemorySource.CpuIo = CpuIo;
        Ready = TRUE;
      }
    }
  }
  if (!Ready) {
    Out->ClearScreen(Out);
    Out->EnableCursor(Out, TRUE);
    if (InitFailure != nullptr) PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s\r\n", InitFailure);
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_HEXEDIT_INIT_FAILED, gShellDebug1HiiHandle);
    Status = EFI_LOAD_ERROR;
    ResetStatusBar();
    FreeStatusBar();
  } else {
    Out->ClearScreen(Out);
    Out->EnableCursor(Out, TRUE);
    gHex.RedrawScreen = TRUE;
    if (Start.Kind == START_MEMORY) {
      Status = ReadMemoryIntoImage(Start.Offset, Start.Size, FALSE);
    } else if (Start.Kind == START_DISK) {
      Status = ReadDiskIntoImage(Start.Name, Start.Offset, Start.Size, FALSE);
    } else {
      // Lives to the end of this block, long enough for the read that uses it. It stays null when
      // a name was given.
      PoolPtr<CHAR16> Generated(Start.Name == nullptr ? MakeUnusedFileName(u"bin") : nullptr);
      if (Start.Name == nullptr && !Generated) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Status = ReadFileIntoImage(Start.Name != nullptr ? Start.Name : Generated.Get(), FALSE);
      }
    }
    if (!EFI_ERROR(Status)) {
      // The first draw comes before the loop, which waits for an event before it draws anything.
      DrawHexEditor();
      Status = RunKeyLoop();
    }
  }

  // FreeEditorParts releases the status message, so a copy is made first for printing on the
  // restored screen. It is not tried after running out of memory.
  PoolPtr<CHAR16> Kept(Status != EFI_OUT_OF_RESOURCES && gStatusBar.Message != nullptr && gStatusBar.Message[0] != 0
                           ? AppendFormat(nullptr, u"%s\r\n", gStatusBar.Message)
                           : nullptr);
  FreeEditorParts();
  // The mode is set only when it differs. Attribute and clearing come after it, so the screen is
  // cleared in the caller's colours.
  if (Out->Mode->Mode != gHex.SavedMode) Out->SetMode(Out, static_cast<UINTN>(gHex.SavedMode));
  Out->SetAttribute(Out, static_cast<UINTN>(gHex.SavedAttribute));
  Out->ClearScreen(Out);
  if (Status == EFI_OUT_OF_RESOURCES) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_D1_NO_MEMORY, gShellDebug1HiiHandle, u"hexedit");
    return SHELL_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    // Printed after the clearing above, which would have wiped it. The last status message says
    // more than the general error, which is used when there was none.
    if (Kept) {
      PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s", Kept.Get());
    } else {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_HEXEDIT_UNKNOWN_ERROR, gShellDebug1HiiHandle);
    }
    return SHELL_UNSUPPORTED;
  }
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS ExecuteHexeditCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The three options are declared as flags without values, which leaves names and numbers as
  // positional words for ParseHexeditLine to count.
  static const ARG_OPTION kOptions[] = {
      {u"-f", ArgKindFlag}, {u"-d", ArgKindFlag}, {u"-m", ArgKindFlag}, {nullptr, ArgKindEnd}};
  static const COMMAND_OPENING kOpening = {u"hexedit", kOptions, FALSE, &gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, 0,
                                           0,          0,        0};
  return RunEditorCommand(&kOpening, RunHexedit);
}
