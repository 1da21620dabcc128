// The simple text output protocol: control characters, wrapping, scrolling, modes and the Mode record.
#include "host/console/TextOutput.h"

namespace host {
namespace {

// Turns text output calls into drawing on a ScreenDevice. A caller's This leads through OwnerOf to
// a TextOutput, whose methods check the arguments, update ModeRecord and tell the device what to
// draw. Callers read the same ModeRecord through the protocol's Mode pointer, and the positions
// given to the device come from it. SetMode must have accepted a mode before anything is drawn:
// until then Mode is -1, and OutputString, ClearScreen and SetCursorPosition refuse.
constexpr INT32 kDefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);

// Valid only for the pointer that Protocol() hands out: a copy of the protocol record alone has no
// Owner stored behind it.
TextOutput *OwnerOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return This ? reinterpret_cast<TextOutputInterface *>(This)->Owner : nullptr;
}

EFI_STATUS OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->Reset(ExtendedVerification) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->OutputString(String) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->TestString(String) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->QueryMode(ModeNumber, Columns, Rows) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->SetMode(ModeNumber) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->SetAttribute(Attribute) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->ClearScreen() : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->SetCursorPosition(Column, Row) : EFI_INVALID_PARAMETER;
}
EFI_STATUS OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextOutput *Out = OwnerOf(This);
  return Out ? Out->EnableCursor(Visible) : EFI_INVALID_PARAMETER;
}

}  // namespace

// Judges one CHAR16 at a time, so a surrogate pair counts as two unprintable units and neither
// moves the cursor.
bool IsPrintableGlyph(CHAR16 Char) {
  if (Char < 0x20 || Char == 0x7F) return false;
  if (Char >= 0x80 && Char <= 0x9F) return false;      // C1 controls
  if (Char >= 0xD800 && Char <= 0xDFFF) return false;  // a lone surrogate is no character
  return Char != 0xFFFE && Char != 0xFFFF;
}

TextOutput::TextOutput(std::unique_ptr<ScreenDevice> Device, std::vector<TextModeSize> ModeList, UINTN InitialMode)
    : Screen(std::move(Device)), Modes(std::move(ModeList)) {
  // The interface keeps pointers to ModeRecord and to this object, so a TextOutput must stay at
  // one address while its protocol is in use.
  Interface.Protocol = {OutReset,        OutOutputString, OutTestString,        OutQueryMode,    OutSetMode,
                        OutSetAttribute, OutClearScreen,  OutSetCursorPosition, OutEnableCursor, &ModeRecord};
  Interface.Owner = this;
  ModeRecord.MaxMode = static_cast<INT32>(Modes.size());
  ModeRecord.Mode = -1;
  ModeRecord.Attribute = kDefaultAttribute;
  ModeRecord.CursorVisible = TRUE;
  Screen->ShowCursor(true);
  // An InitialMode that is not listed, is marked unusable or cannot be flushed falls back to mode
  // 0.
  if (SetMode(InitialMode) != EFI_SUCCESS) SetMode(0);
}

// The attribute goes back first, so that the clear inside SetMode fills the screen with the
// default colours.
EFI_STATUS TextOutput::Reset(BOOLEAN ExtendedVerification) {
  ModeRecord.Attribute = kDefaultAttribute;
  EFI_STATUS Status = SetMode(0);
  if (Status != EFI_SUCCESS) return Status;
  return EnableCursor(TRUE);
}

// Keeps CursorRow below Rows: with 25 rows, row 23 moves on to 24, while at row 24 the picture
// scrolls and the cursor stays on 24. The column is left to the caller.
void TextOutput::NextRow() {
  if (static_cast<UINTN>(ModeRecord.CursorRow) + 1 < Rows) {
    ModeRecord.CursorRow++;
  } else {
    Screen->ScrollUp(ModeRecord.Attribute);
  }
}

// Ends every call that draws: the device learns where the cursor rests and sends what it buffered.
EFI_STATUS TextOutput::PlaceCursor() {
  Screen->MoveCursor(static_cast<UINTN>(ModeRecord.CursorColumn), static_cast<UINTN>(ModeRecord.CursorRow));
  return Screen->Flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// A linefeed keeps the column, so after "ab" and a bare linefeed the next character lands in
// column 2. A line that exactly fills the width has already wrapped, so a carriage return and
// linefeed after it leave an empty row.
EFI_STATUS TextOutput::OutputString(const CHAR16 *String) {
  if (!String) return EFI_INVALID_PARAMETER;
  if (ModeRecord.Mode < 0) return EFI_DEVICE_ERROR;
  Screen->Written(String);
  EFI_STATUS Status = EFI_SUCCESS;
  for (const CHAR16 *Char = String; *Char; ++Char) {
    switch (*Char) {
      case CHAR_CARRIAGE_RETURN:
        ModeRecord.CursorColumn = 0;
        break;
      case CHAR_LINEFEED:
        NextRow();
        Screen->LineFeed();
        break;
      case CHAR_BACKSPACE:
        // Backspace only moves the cursor, and never past the left margin.
        if (ModeRecord.CursorColumn > 0) ModeRecord.CursorColumn--;
        break;
      default:
        if (!IsPrintableGlyph(*Char)) {
          // The character is skipped and the rest of the string still drawn; the warning is kept
          // for the end.
          Status = EFI_WARN_UNKNOWN_GLYPH;
          break;
        }
        Screen->PutGlyph(static_cast<UINTN>(ModeRecord.CursorColumn), static_cast<UINTN>(ModeRecord.CursorRow), *Char,
                         ModeRecord.Attribute);
        // The cursor wraps as soon as the last column is written, so writing the bottom-right cell
        // scrolls the screen.
        if (static_cast<UINTN>(++ModeRecord.CursorColumn) >= Columns) {
          ModeRecord.CursorColumn = 0;
          NextRow();
        }
        break;
    }
  }
  // A failed flush outranks the glyph warning.
  EFI_STATUS Placed = PlaceCursor();
  return Placed == EFI_SUCCESS ? Status : Placed;
}

// Accepts just the characters OutputString takes without a warning, and touches neither screen nor
// cursor.
EFI_STATUS TextOutput::TestString(const CHAR16 *String) {
  if (!String) return EFI_INVALID_PARAMETER;
  for (const CHAR16 *Char = String; *Char; ++Char) {
    bool Control = *Char == CHAR_CARRIAGE_RETURN || *Char == CHAR_LINEFEED || *Char == CHAR_BACKSPACE;
    if (!Control && !IsPrintableGlyph(*Char)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::QueryMode(UINTN ModeNumber, UINTN *ColumnsOut, UINTN *RowsOut) {
  if (!ColumnsOut || !RowsOut) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= Modes.size() || !Modes[ModeNumber].Usable) return EFI_UNSUPPORTED;
  *ColumnsOut = Modes[ModeNumber].Columns;
  *RowsOut = Modes[ModeNumber].Rows;
  return EFI_SUCCESS;
}

// A refused number leaves the old mode and screen as they were. Mode and size are stored before
// ClearScreen, which refuses while Mode is negative, and the device is resized before it is
// cleared.
EFI_STATUS TextOutput::SetMode(UINTN ModeNumber) {
  if (ModeNumber >= Modes.size() || !Modes[ModeNumber].Usable) return EFI_UNSUPPORTED;
  Columns = Modes[ModeNumber].Columns;
  Rows = Modes[ModeNumber].Rows;
  ModeRecord.Mode = static_cast<INT32>(ModeNumber);
  Screen->Resize(Columns, Rows);
  return ClearScreen();
}

// Affects later drawing only. 0x1F passes because 0x1F | 0x7F is still 0x7F; 0x9F gives 0xFF and
// is refused.
EFI_STATUS TextOutput::SetAttribute(UINTN Attribute) {
  // Bits 0-3 are the foreground, 4-6 the background; nothing else is defined.
  if ((Attribute | 0x7F) != 0x7F) return EFI_UNSUPPORTED;
  ModeRecord.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS TextOutput::ClearScreen() {
  if (ModeRecord.Mode < 0) return EFI_DEVICE_ERROR;
  Screen->Clear(ModeRecord.Attribute);
  ModeRecord.CursorColumn = 0;
  ModeRecord.CursorRow = 0;
  return PlaceCursor();
}

// Positions outside the mode are refused, not clamped: at 80 by 25 the last valid pair is column
// 79, row 24.
EFI_STATUS TextOutput::SetCursorPosition(UINTN Column, UINTN Row) {
  if (ModeRecord.Mode < 0 || Column >= Columns || Row >= Rows) return EFI_UNSUPPORTED;
  ModeRecord.CursorColumn = static_cast<INT32>(Column);
  ModeRecord.CursorRow = static_cast<INT32>(Row);
  return PlaceCursor();
}

EFI_STATUS TextOutput::EnableCursor(BOOLEAN Visible) {
  ModeRecord.CursorVisible = Visible ? TRUE : FALSE;
  Screen->ShowCursor(Visible != FALSE);
  return Screen->Flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace host
