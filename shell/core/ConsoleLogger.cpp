// The console logger in front of the firmware's console output.
#include "shell/core/ConsoleLogger.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"

#include "ShellStrings.h"

namespace {

// Steps back from the protocol embedded in a SCREEN_LOG to the record around it. The arithmetic
// holds only for the address of a record's own TextOut member, which is what callers of the
// installed protocol pass as This.
SCREEN_LOG *FromTextOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<SCREEN_LOG *>(reinterpret_cast<UINT8 *>(This) - __builtin_offsetof(SCREEN_LOG, TextOut));
}

bool NoConsoleOut() { return (gShellSession.Start.Flags & START_FLAG_NO_CONSOLE_OUT) != 0; }

UINTN HistoryRows(const SCREEN_LOG *Log) { return Log->ScreensKept * Log->Rows; }

// Text rows are two characters wider than the screen, attribute rows are not, so the two histories
// need different strides. With 80 columns, row 3 starts at character 246 in Text and at entry 240
// in Attrs.
CHAR16 *TextRow(SCREEN_LOG *Log, UINTN Row) { return Log->Text + Row * (Log->Columns + 2); }
INT32 *AttrRow(SCREEN_LOG *Log, UINTN Row) { return Log->Attrs + Row * Log->Columns; }

// Blanks with the attribute from Column to the end of the row.
void BlankRow(SCREEN_LOG *Log, UINTN Row, UINTN Column, INT32 Attribute) {
  CHAR16 *Text = TextRow(Log, Row);
  INT32 *Attrs = AttrRow(Log, Row);
  for (UINTN Index = Column; Index < Log->Columns; Index++) {
    Text[Index] = u' ';
    Attrs[Index] = Attribute;
  }
}

// The history's line feed: down one row, scrolling the live screen or, on the last row, the history.
void HistoryLineFeed(SCREEN_LOG *Log) {
  // With 3 screens of 25 rows the last history row is 74. Until the cursor gets there the live
  // screen slides down through the buffer; after that the contents move up instead.
  UINTN Last = HistoryRows(Log) - 1;
  UINTN Row = static_cast<UINTN>(Log->HistoryMode.CursorRow);
  if (Row < Last) {
    // The cursor is on the bottom row of the live screen, so the window moves with it. ShownRow
    // moves by the same step, which keeps its distance from FirstRow and the rule that it never
    // passes FirstRow.
    if (Row == Log->FirstRow + Log->Rows - 1) {
      Log->FirstRow++;
      Log->ShownRow++;
    }
    Log->HistoryMode.CursorRow++;
    return;
  }
  UINTN RowChars = Log->Columns + 2;
  // The oldest row is dropped by moving all later rows up by one. The cursor, FirstRow and
  // ShownRow keep their values because the buffer moved beneath them.
  MemoryCopy(Log->Text, Log->Text + RowChars, Last * RowChars * sizeof(CHAR16));
  MemoryCopy(Log->Attrs, Log->Attrs + Log->Columns, Last * Log->Columns * sizeof(INT32));
  // Zeroing covers the two extra characters of the row, which BlankRow does not touch.
  MemoryZero(TextRow(Log, Last), RowChars * sizeof(CHAR16));
  BlankRow(Log, Last, 0, Log->HistoryMode.Attribute);
}

// The history is written only after the real console took the text, so a failed write leaves no
// trace in the scroll-back.
EFI_STATUS WriteAndRecord(const CHAR16 *Text, SCREEN_LOG *Log) {
  EFI_STATUS Status = Log->PriorTextOut->OutputString(Log->PriorTextOut, Text);
  if (EFI_ERROR(Status)) return Status;
  AppendToScreenHistory(Text, Log);
  return EFI_SUCCESS;
}

// Ctrl-S: hold the output until a key other than Ctrl-S arrives.
void WaitWhileHalted() {
  if (!gShellSession.OutputHalted) return;
  // If halting has been switched off meanwhile, a pending halt is dropped, since it should no
  // longer hold output.
  if (!OutputHaltEnabled()) {
    gShellSession.OutputHalted = FALSE;
    return;
  }
  VOID *Interface = nullptr;
  // The shift state is needed to recognise Ctrl-S, and only the extended input protocol reports
  // it. Without that protocol the output goes on instead of waiting.
  if (EFI_ERROR(gBS->OpenProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface, gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return;
  }
  auto *InputEx = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
  while (gShellSession.OutputHalted) {
    // The flag is cleared before the wait, so whatever key arrives releases the output unless it
    // is Ctrl-S, which sets the flag again below. A failed read therefore also ends the halt.
    gShellSession.OutputHalted = FALSE;
    UINTN Index = 0;
    gBS->WaitForEvent(1, &InputEx->WaitForKeyEx, &Index);
    EFI_KEY_DATA Key = {};
    if (EFI_ERROR(InputEx->ReadKeyStrokeEx(InputEx, &Key))) break;
    UINT32 State = Key.KeyState.KeyShiftState;
    // The state is compared as a whole: exactly one Ctrl key and no other modifier. Ctrl together
    // with Shift does not match and so releases the output.
    bool Ctrl = State == (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED) ||
                State == (EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED);
    if (Key.Key.UnicodeChar == u's' && Key.Key.ScanCode == SCAN_NULL && Ctrl) gShellSession.OutputHalted = TRUE;
  }
}

// The page-break question. EFI_SUCCESS to go on; EFI_DEVICE_ERROR after Quit or without an answer.
EFI_STATUS AskToContinue(SCREEN_LOG *Log) {
  // The question is itself printed through the console. Page break is off while it is asked, so
  // that its text is not counted and cannot raise another question.
  gShellSession.PageBreakOn = FALSE;
  VOID *Answer = nullptr;
  EFI_STATUS Status = PromptWithHiiString(PromptQuitContinue, STR_SHELL_PAGE_BREAK, gShellSession.HiiHandle, &Answer);
  gShellSession.PageBreakOn = TRUE;
  // The answer is copied out before its buffer is released; afterwards the pointer is only
  // compared with null.
  UINT32 Choice = Answer != nullptr ? *static_cast<UINT32 *>(Answer) : static_cast<UINT32>(AnswerNone);
  PoolRelease(Answer);
  if (EFI_ERROR(Status) || Answer == nullptr) return EFI_DEVICE_ERROR;
  if (Choice == AnswerQuit) {
    // Quit does two things: the logger refuses further output until ScreenLogNewCommand, and the
    // execution break event tells the running command to stop.
    Log->Enabled = FALSE;
    if (gShellProtocolRecord.ExecutionBreak != nullptr) gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak);
    return EFI_DEVICE_ERROR;
  }
  Log->RowCounter = 0;
  return EFI_SUCCESS;
}

// Output with page break on. The column is counted here, from the history's cursor, and never written
// into the real console's mode record (which belongs to the console driver).
EFI_STATUS WritePaged(const CHAR16 *String, SCREEN_LOG *Log) {
  // A writable copy is needed because the text is cut into rows by placing temporary terminators
  // in it.
  CHAR16 *Copy = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(String), String));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Column = static_cast<UINTN>(Log->HistoryMode.CursorColumn);
  CHAR16 *Start = Copy;
  EFI_STATUS Status = EFI_SUCCESS;
  for (CHAR16 *At = Copy; *At != 0 && !EFI_ERROR(Status); At++) {
    bool RowDone = false;
    // A line feed completes a row but leaves the column as it is; only a carriage return takes it
    // back to 0.
    if (*At == u'\n') {
      RowDone = true;
    } else if (*At == u'\r') {
      Column = 0;
    } else if (*At == 0x08) {
      if (Column > 0) Column--;
    } else {
      Column++;
      if (Column + 1 >= Log->Columns) RowDone = true;
    }
    if (RowDone) {
      // The row from Start up to and including this character is written by ending the string just
      // behind it. The overwritten character is put back at once, since it begins the next row or
      // is the real terminator.
      CHAR16 Next = At[1];
      At[1] = 0;
      Status = WriteAndRecord(Start, Log);
      At[1] = Next;
      Start = At + 1;
      Log->RowCounter++;
      if (*At != u'\n') Column = 0;
    }
    // The question comes one row before the screen is full, which leaves a row for the prompt: on
    // 25 rows, after 24 rows written. A refusal becomes Status, which ends the loop and drops the
    // rest of the text.
    if (!EFI_ERROR(Status) && Log->RowCounter + 1 == Log->Rows) Status = AskToContinue(Log);
  }
  // Text after the last completed row is still unwritten here, such as a prompt without a line
  // feed.
  if (!EFI_ERROR(Status) && *Start != 0) Status = WriteAndRecord(Start, Log);
  PoolRelease(Copy);
  return Status;
}

EFI_STATUS EFIAPI LogReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  SCREEN_LOG *Log = FromTextOut(This);
  EFI_STATUS Status = Log->PriorTextOut->Reset(Log->PriorTextOut, ExtendedVerification);
  if (EFI_ERROR(Status)) return Status;
  // Only an extended reset returns the live screen to the top of the history. In both cases the
  // recorded text is discarded, because the buffers are allocated anew.
  if (ExtendedVerification) {
    Log->FirstRow = 0;
    Log->ShownRow = 0;
  }
  return ScreenLogResetBuffers(Log);
}

EFI_STATUS EFIAPI LogOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  SCREEN_LOG *Log = FromTextOut(This);
  // The order of the checks matters: suppressed output returns before it could wait on a halt, and
  // Enabled is read after the wait.
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  WaitWhileHalted();
  if (!Log->Enabled) return EFI_DEVICE_ERROR;
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  // Paging depends on the geometry and cursor of the history, so without a history the text is
  // passed on in one piece.
  if (!gShellSession.PageBreakOn || Log->Text == nullptr) return WriteAndRecord(String, Log);
  return WritePaged(String, Log);
}

EFI_STATUS EFIAPI LogTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  SCREEN_LOG *Log = FromTextOut(This);
  return Log->PriorTextOut->TestString(Log->PriorTextOut, String);
}

EFI_STATUS EFIAPI LogQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  SCREEN_LOG *Log = FromTextOut(This);
  return Log->PriorTextOut->QueryMode(Log->PriorTextOut, ModeNumber, Columns, Rows);
}

EFI_STATUS EFIAPI LogClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);

EFI_STATUS EFIAPI LogSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  SCREEN_LOG *Log = FromTextOut(This);
  EFI_STATUS Status = Log->PriorTextOut->SetMode(Log->PriorTextOut, ModeNumber);
  if (EFI_ERROR(Status)) return Status;
  // The mode pointer is taken again from the real console, so that callers reading TextOut.Mode
  // see the record that console uses now.
  Log->TextOut.Mode = Log->PriorTextOut->Mode;
  // The old window positions mean nothing in the new geometry, so they are reset before the
  // buffers are sized and the cursor row is derived from FirstRow.
  Log->FirstRow = 0;
  Log->ShownRow = 0;
  Status = ScreenLogResetBuffers(Log);
  if (EFI_ERROR(Status)) return Status;
  return LogClearScreen(This);
}

EFI_STATUS EFIAPI LogSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  SCREEN_LOG *Log = FromTextOut(This);
  EFI_STATUS Status = Log->PriorTextOut->SetAttribute(Log->PriorTextOut, Attribute);
  // Later characters are recorded with this attribute, so it follows the console only when the
  // console accepted the change.
  if (!EFI_ERROR(Status)) Log->HistoryMode.Attribute = static_cast<INT32>(Attribute);
  return Status;
}

EFI_STATUS EFIAPI LogClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  SCREEN_LOG *Log = FromTextOut(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Log->PriorTextOut->ClearScreen(Log->PriorTextOut);
  if (EFI_ERROR(Status) || Log->Text == nullptr) return Status;
  INT32 Attribute =
      Log->PriorTextOut->Mode != nullptr ? Log->PriorTextOut->Mode->Attribute : Log->HistoryMode.Attribute;
  // Only the live screen and the rows below it are blanked. Rows above FirstRow stay, so text from
  // before the clear can still be scrolled back to.
  for (UINTN Row = Log->FirstRow; Row < HistoryRows(Log); Row++) BlankRow(Log, Row, 0, Attribute);
  Log->HistoryMode.CursorColumn = 0;
  Log->HistoryMode.CursorRow = static_cast<INT32>(Log->FirstRow);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  SCREEN_LOG *Log = FromTextOut(This);
  if (NoConsoleOut()) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Log->PriorTextOut->SetCursorPosition(Log->PriorTextOut, Column, Row);
  if (EFI_ERROR(Status) || Log->Text == nullptr) return Status;
  // The real console accepted it, so it lies on the screen; clamp anyway, the history is ours to guard.
  if (Column >= Log->Columns) Column = Log->Columns - 1;
  if (Row >= Log->Rows) Row = Log->Rows - 1;
  Log->HistoryMode.CursorColumn = static_cast<INT32>(Column);
  // Callers count rows from the top of the screen, the history from its own start. With FirstRow
  // 30, screen row 5 becomes history row 35.
  Log->HistoryMode.CursorRow = static_cast<INT32>(Log->FirstRow + Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  SCREEN_LOG *Log = FromTextOut(This);
  EFI_STATUS Status = Log->PriorTextOut->EnableCursor(Log->PriorTextOut, Visible);
  // Remembered so that ScreenLogRedraw can bring the cursor back after hiding it.
  if (!EFI_ERROR(Status)) Log->HistoryMode.CursorVisible = Visible;
  return Status;
}

}  // namespace

SCREEN_LOG *MakeScreenLog(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior, EFI_HANDLE PriorHandle, UINTN ScreensKept) {
  if (Prior == nullptr || ScreensKept == 0) return nullptr;
  auto *Log = static_cast<SCREEN_LOG *>(PoolAllocZeroed(sizeof(SCREEN_LOG)));
  if (Log == nullptr) return nullptr;
  Log->Signature = SCREEN_LOG_SIGNATURE;
  // The mode record is shared with the real console, not copied, so callers see the cursor and
  // attribute the console driver maintains.
  Log->TextOut = {LogReset,        LogOutputString, LogTestString,        LogQueryMode,    LogSetMode,
                  LogSetAttribute, LogClearScreen,  LogSetCursorPosition, LogEnableCursor, Prior->Mode};
  Log->PriorTextOut = Prior;
  Log->PriorTextOutHandle = PriorHandle;
  Log->ScreensKept = ScreensKept;
  Log->Enabled = TRUE;
  // PriorTextOut and ScreensKept must be set by now, since the buffers are sized from them.
  if (EFI_ERROR(ScreenLogResetBuffers(Log))) {
    PoolRelease(Log);
    return nullptr;
  }
  return Log;
}

VOID FreeScreenLog(SCREEN_LOG *Log) {
  if (Log == nullptr) return;
  PoolRelease(Log->Text);
  PoolRelease(Log->Attrs);
  PoolRelease(Log);
}

EFI_STATUS ScreenLogResetBuffers(SCREEN_LOG *Log) {
  // Both buffers go first, and the pointers are nulled so that a failure below leaves a logger
  // without history. The other functions test Text for null and then only pass output on.
  PoolRelease(Log->Text);
  PoolRelease(Log->Attrs);
  Log->Text = nullptr;
  Log->Attrs = nullptr;
  Log->TextSize = 0;
  Log->AttrsSize = 0;
  SIMPLE_TEXT_OUTPUT_MODE *Mode = Log->PriorTextOut->Mode;
  UINTN Columns = 0, Rows = 0;
  if (Mode == nullptr ||
      EFI_ERROR(Log->PriorTextOut->QueryMode(Log->PriorTextOut, static_cast<UINTN>(Mode->Mode), &Columns, &Rows)) ||
      Columns == 0 || Rows == 0) {
    return EFI_DEVICE_ERROR;
  }
  Log->Columns = Columns;
  Log->Rows = Rows;
  // For 80 x 25 and 3 screens this is 82 * 25 * 3 * 2 = 12300 bytes of text, and 80 * 25 * 3 * 4 =
  // 24000 bytes of attributes below.
  Log->TextSize = (Columns + 2) * Rows * Log->ScreensKept * sizeof(CHAR16);
  Log->AttrsSize = Columns * Rows * Log->ScreensKept * sizeof(INT32);
  Log->Text = static_cast<CHAR16 *>(PoolAllocZeroed(Log->TextSize));
  Log->Attrs = static_cast<INT32 *>(PoolAllocZeroed(Log->AttrsSize));
  // The histories are kept as a pair: if one allocation fails the other is given up too, so a
  // non-null Text implies a non-null Attrs.
  if (Log->Text == nullptr || Log->Attrs == nullptr) {
    PoolRelease(Log->Text);
    PoolRelease(Log->Attrs);
    Log->Text = nullptr;
    Log->Attrs = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // A whole live screen must fit behind FirstRow. With 75 history rows and a 25-row screen, a
  // FirstRow of 60 is pulled back to 50.
  if (Log->FirstRow + Rows > HistoryRows(Log)) Log->FirstRow = HistoryRows(Log) - Rows;
  if (Log->ShownRow > Log->FirstRow) Log->ShownRow = Log->FirstRow;
  // This is a copy, so moving the history's cursor does not alter the console driver's record.
  Log->HistoryMode = *Mode;
  // The history counts rows from its own start: the screen row sits FirstRow rows down.
  UINTN Row = Log->FirstRow + static_cast<UINTN>(Mode->CursorRow < 0 ? 0 : Mode->CursorRow);
  if (Row >= HistoryRows(Log)) Row = HistoryRows(Log) - 1;
  Log->HistoryMode.CursorRow = static_cast<INT32>(Row);
  // AppendToScreenHistory indexes the row with this column unchecked, so it has to start within
  // the width.
  if (Mode->CursorColumn < 0 || static_cast<UINTN>(Mode->CursorColumn) >= Columns) Log->HistoryMode.CursorColumn = 0;
  return EFI_SUCCESS;
}

VOID AppendToScreenHistory(const CHAR16 *Text, SCREEN_LOG *Log) {
  if (Text == nullptr || Log->Text == nullptr) return;
  for (const CHAR16 *At = Text; *At != 0; At++) {
    switch (*At) {
      case u'\n':
        // The column stays where it is; text that wants a new line from the left sends a carriage
        // return too.
        HistoryLineFeed(Log);
        break;
      case u'\r':
        Log->HistoryMode.CursorColumn = 0;
        break;
      case 0x08:
        // A backspace only moves the cursor, stops at the left edge and erases nothing; the next
        // character overwrites the cell.
        if (Log->HistoryMode.CursorColumn > 0) Log->HistoryMode.CursorColumn--;
        break;
      default: {
        UINTN Row = static_cast<UINTN>(Log->HistoryMode.CursorRow);
        UINTN Column = static_cast<UINTN>(Log->HistoryMode.CursorColumn);
        TextRow(Log, Row)[Column] = *At;
        AttrRow(Log, Row)[Column] = Log->HistoryMode.Attribute;
        // Filling the last cell wraps at once: with 80 columns, a character at column 79 leaves
        // the cursor at column 0 of the next row.
        if (++Column >= Log->Columns) {
          Log->HistoryMode.CursorColumn = 0;
          HistoryLineFeed(Log);
        } else {
          Log->HistoryMode.CursorColumn = static_cast<INT32>(Column);
        }
        break;
      }
    }
  }
}

EFI_STATUS ScreenLogRedraw(SCREEN_LOG *Log) {
  if (Log->Text == nullptr) return EFI_NOT_READY;
  // Drawing goes straight to the real console. Through the logger's own protocol the redrawn text
  // would be recorded a second time.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Log->PriorTextOut;
  INT32 PriorAttribute = Out->Mode != nullptr ? Out->Mode->Attribute : Log->HistoryMode.Attribute;
  auto *Run = static_cast<CHAR16 *>(PoolAllocZeroed((Log->Columns + 1) * sizeof(CHAR16)));
  if (Run == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Result = EFI_SUCCESS;
  // Drawing continues after an error, and the last error seen is the one returned.
  auto Note = [&Result](EFI_STATUS Status) {
    if (EFI_ERROR(Status)) Result = Status;
  };
  Out->EnableCursor(Out, FALSE);
  for (UINTN Screen = 0; Screen < Log->Rows; Screen++) {
    UINTN Row = Log->ShownRow + Screen;
    if (Row >= HistoryRows(Log)) break;
    const CHAR16 *Text = TextRow(Log, Row);
    const INT32 *Attrs = AttrRow(Log, Row);
    // The last cell of the screen is left alone: writing it would scroll the real console.
    UINTN Width = Screen + 1 == Log->Rows ? Log->Columns - 1 : Log->Columns;
    UINTN Column = 0;
    while (Column < Width) {
      // Cells never written are skipped, not drawn as blanks. The scrolling callers clear the real
      // screen first so that nothing old shows through.
      if (Text[Column] == 0) {
        Column++;
        continue;
      }
      // Neighbouring cells of equal attribute are gathered into one string, which needs one
      // attribute change and one cursor move per run instead of per cell.
      UINTN Start = Column;
      UINTN Length = 0;
      while (Column < Width && Text[Column] != 0 && Attrs[Column] == Attrs[Start]) Run[Length++] = Text[Column++];
      Run[Length] = 0;
      Note(Out->SetAttribute(Out, static_cast<UINTN>(Attrs[Start])));
      Note(Out->SetCursorPosition(Out, Start, Screen));
      Note(Out->OutputString(Out, Run));
    }
  }
  PoolRelease(Run);
  // Only the live screen gets its cursor back. A history cursor at row 35 with FirstRow 30 goes to
  // screen row 5. While scrolled back the cursor stays hidden and just the attribute is restored.
  if (Log->ShownRow == Log->FirstRow) {
    Note(Out->SetAttribute(Out, static_cast<UINTN>(Log->HistoryMode.Attribute)));
    Note(Out->SetCursorPosition(Out, static_cast<UINTN>(Log->HistoryMode.CursorColumn),
                                static_cast<UINTN>(Log->HistoryMode.CursorRow) - Log->FirstRow));
    Note(Out->EnableCursor(Out, Log->HistoryMode.CursorVisible));
  } else {
    Note(Out->SetAttribute(Out, static_cast<UINTN>(PriorAttribute)));
  }
  return Result;
}

VOID ScreenLogScroll(SCREEN_LOG *Log, BOOLEAN Back) {
  if (Log == nullptr || Log->Text == nullptr) return;
  // Going back is limited by the rows above the shown screen, going forward by the distance to the
  // live one. On 25 rows a step is 12, so from ShownRow 30 repeated Page Up gives 18, 6 and 0.
  UINTN Room = Back ? Log->ShownRow : Log->FirstRow - Log->ShownRow;
  UINTN Amount = Room < Log->Rows / 2 ? Room : Log->Rows / 2;
  if (Amount == 0) return;
  // The clear must come before the redraw, which leaves unwritten cells untouched.
  Log->PriorTextOut->ClearScreen(Log->PriorTextOut);
  Log->ShownRow = Back ? Log->ShownRow - Amount : Log->ShownRow + Amount;
  ScreenLogRedraw(Log);
}

VOID ScreenLogShowLive(SCREEN_LOG *Log) {
  if (Log == nullptr || Log->Text == nullptr || Log->ShownRow == Log->FirstRow) return;
  Log->PriorTextOut->ClearScreen(Log->PriorTextOut);
  Log->ShownRow = Log->FirstRow;
  ScreenLogRedraw(Log);
}

// Undoes the effect of a page-break Quit, which would otherwise keep refusing output.
VOID ScreenLogNewCommand(SCREEN_LOG *Log) {
  if (Log == nullptr) return;
  Log->Enabled = TRUE;
  Log->RowCounter = 0;
}
