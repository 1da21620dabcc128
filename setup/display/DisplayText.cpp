// Line breaking and printing of display strings. Strings may switch between narrow (one column) and
// wide (two columns) characters with the 0xFFF0 and 0xFFF1 markers; text starts narrow.
#include "setup/display/FormLayout.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"

namespace {

// Breaks marked-up strings into lines and prints them, keeping a cell copy of the screen to cut
// down console output. Between BeginScreenFrame and EndScreenFrame, PrintAt notes narrow text in
// gCells.Drawn, and the end of the frame sends the cells that differ from gCells.Shown. Wide text,
// or text that does not fit the grid, goes straight to the console and its cells become unknown.
// Frames take effect only after StartScreenCells has got its buffers; until then every print goes
// out directly.
inline constexpr UINTN WIDE_ATTRIBUTE = 0x80;

bool IsBreak(CHAR16 Char) { return Char == u'\r' || Char == u'\n'; }

// The marker in force at Index (the last one before it).
CHAR16 MarkerAt(const CHAR16 *String, UINTN Index) {
  CHAR16 Marker = NARROW_CHAR;
  for (UINTN Scan = 0; Scan < Index && String[Scan] != 0; ++Scan) {
    if (String[Scan] == NARROW_CHAR || String[Scan] == WIDE_CHAR) Marker = String[Scan];
  }
  return Marker;
}

// ---- Screen cells ----

inline constexpr UINT16 UNKNOWN_CELL = 0xFFFF;

struct SCREEN_CELL {
  CHAR16 Char;
  UINT16 Attribute;  // UNKNOWN_CELL: what the cell shows is not known
};

// Outside StartScreenCells the three buffers are either all set or all null, so the other
// functions test just Shown or Frame. Both grids are stored row by row: a cell is at Row * Columns
// + Column.
struct SCREEN_CELLS {
  SCREEN_CELL *Shown;  // what the screen holds
  SCREEN_CELL *Drawn;  // what it holds once the open frame is sent
  CHAR16 *Run;         // one row and a terminating zero
  UINTN Columns;
  UINTN Rows;
  bool Frame;
};
SCREEN_CELLS gCells;

void MarkUnknown(SCREEN_CELL *Cells, UINTN Count) {
  // A console attribute fits in one byte, so a cell marked this way differs from any noted cell
  // and the next noted print over it is sent.
  for (UINTN Index = 0; Index < Count; ++Index) Cells[Index].Attribute = UNKNOWN_CELL;
}

// After a write that went to the screen directly: its cells are no longer known.
void ForgetPrinted(UINTN Column, UINTN Row, UINTN Columns) {
  if (gCells.Shown == nullptr || Row >= gCells.Rows || Column >= gCells.Columns) return;
  if (Columns > gCells.Columns - Column) Columns = gCells.Columns - Column;
  // Both copies are marked. Unknown in Drawn keeps EndScreenFrame from sending older noted text
  // over this direct write; unknown in Shown makes a later noted print count as a change.
  MarkUnknown(gCells.Shown + Row * gCells.Columns + Column, Columns);
  MarkUnknown(gCells.Drawn + Row * gCells.Columns + Column, Columns);
}

// Notes a print in the open frame instead of sending it. Only narrow text is noted; anything else goes
// out at once.
bool NotePrint(UINTN Width, UINTN Column, UINTN Row, const CHAR16 *String, UINTN Attribute, UINTN *Printed) {
  if (!gCells.Frame || (Attribute & WIDE_ATTRIBUTE) != 0) return false;
  UINTN TextColumns = 0;
  if (String != nullptr) {
    for (const CHAR16 *Scan = String; *Scan != 0; ++Scan) {
      // This pass only measures, so a wide marker can still send the whole string down PrintAt's
      // direct path with Drawn untouched.
      if (*Scan == WIDE_CHAR) return false;
      if (*Scan == NARROW_CHAR || IsBreak(*Scan)) continue;
      if (Width != 0 && TextColumns + 1 > Width) break;
      ++TextColumns;
    }
  }
  // Blanks fill the text up to Width: three characters take 5 columns at Width 5, and 3 columns at
  // Width 0.
  UINTN Columns = TextColumns < Width ? Width : TextColumns;
  if (Row >= gCells.Rows || Column >= gCells.Columns || Columns > gCells.Columns - Column) return false;
  SCREEN_CELL *Cell = gCells.Drawn + Row * gCells.Columns + Column;
  UINTN Index = 0;
  if (String != nullptr) {
    for (const CHAR16 *Scan = String; *Scan != 0 && Index < TextColumns; ++Scan) {
      if (*Scan == NARROW_CHAR || IsBreak(*Scan)) continue;
      Cell[Index++] = {*Scan, static_cast<UINT16>(Attribute)};
    }
  }
  for (; Index < Columns; ++Index) Cell[Index] = {u' ', static_cast<UINT16>(Attribute)};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  if (Columns > 0 && Column + Columns == gCells.Columns) {
    // The last column goes out now, so that the cursor ends where the console puts it after that column.
    SCREEN_CELL &Last = Cell[Columns - 1];
    CHAR16 Text[2] = {Last.Char, 0};
    Out->SetCursorPosition(Out, Column + Columns - 1, Row);
    Out->OutputString(Out, Text);
    // Shown now equals Drawn for this cell, so EndScreenFrame does not send it a second time.
    gCells.Shown[Row * gCells.Columns + Column + Columns - 1] = Last;
  } else {
    // The cursor moves as if the text had been sent, so code that reads its position finds it
    // where a direct print leaves it.
    Out->SetCursorPosition(Out, Column + Columns, Row);
  }
  *Printed = Columns;
  return true;
}

}  // namespace

// Forgets the buffers without releasing them and without sending an open frame, unlike
// StopScreenCells.
VOID DropScreenCells() { MemoryZero(&gCells, sizeof(gCells)); }

VOID StartScreenCells() {
  StopScreenCells();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Columns = 0, Rows = 0;
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows)) || Columns == 0 || Rows == 0)
    return;
  gCells.Shown = static_cast<SCREEN_CELL *>(PoolAlloc(Columns * Rows * sizeof(SCREEN_CELL)));
  gCells.Drawn = static_cast<SCREEN_CELL *>(PoolAlloc(Columns * Rows * sizeof(SCREEN_CELL)));
  gCells.Run = static_cast<CHAR16 *>(PoolAlloc((Columns + 1) * sizeof(CHAR16)));
  gCells.Columns = Columns;
  gCells.Rows = Rows;
  if (gCells.Shown == nullptr || gCells.Drawn == nullptr || gCells.Run == nullptr) {
    StopScreenCells();
    return;
  }
  // What the console shows is not known yet, so no cell may pass as unchanged until it has been
  // printed once.
  ForgetScreenCells();
}

VOID StopScreenCells() {
  // An open frame is sent first, while the buffers it needs still exist.
  EndScreenFrame();
  PoolRelease(gCells.Shown);
  PoolRelease(gCells.Drawn);
  PoolRelease(gCells.Run);
  MemoryZero(&gCells, sizeof(gCells));
}

VOID ForgetScreenCells() {
  if (gCells.Shown == nullptr) return;
  MarkUnknown(gCells.Shown, gCells.Columns * gCells.Rows);
  MarkUnknown(gCells.Drawn, gCells.Columns * gCells.Rows);
}

VOID BeginScreenFrame() {
  // Frames do not nest: a second begin is ignored, and the first end sends what was noted and
  // closes the frame.
  if (gCells.Shown == nullptr || gCells.Frame) return;
  // Starting from a copy of Shown makes cells that the frame never prints compare equal at its
  // end.
  MemoryCopy(gCells.Drawn, gCells.Shown, gCells.Columns * gCells.Rows * sizeof(SCREEN_CELL));
  gCells.Frame = true;
}

VOID EndScreenFrame() {
  if (!gCells.Frame) return;
  gCells.Frame = false;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // The runs below move the cursor and may change the attribute, so the state left by the frame's
  // last print is put back afterwards.
  INT32 SavedColumn = Out->Mode->CursorColumn;
  INT32 SavedRow = Out->Mode->CursorRow;
  INT32 SavedAttribute = Out->Mode->Attribute;
  bool Sent = false;
  for (UINTN Row = 0; Row < gCells.Rows; ++Row) {
    SCREEN_CELL *Drawn = gCells.Drawn + Row * gCells.Columns;
    SCREEN_CELL *Shown = gCells.Shown + Row * gCells.Columns;
    auto Changed = [&](UINTN Column) {
      return Drawn[Column].Attribute != UNKNOWN_CELL &&
             (Drawn[Column].Char != Shown[Column].Char || Drawn[Column].Attribute != Shown[Column].Attribute);
    };
    UINTN Column = 0;
    while (Column < gCells.Columns) {
      if (!Changed(Column)) {
        Shown[Column] = Drawn[Column];
        ++Column;
        continue;
      }
      // One run of changed cells in one attribute.
      UINTN Start = Column;
      UINT16 Attribute = Drawn[Column].Attribute;
      UINTN Length = 0;
      // If columns 5 to 7 changed in one attribute and column 8 in another, two runs go out: 5 to
      // 7, then 8. A run stays within one row, which is what Run has room for.
      while (Column < gCells.Columns && Changed(Column) && Drawn[Column].Attribute == Attribute) {
        gCells.Run[Length++] = Drawn[Column].Char;
        Shown[Column] = Drawn[Column];
        ++Column;
      }
      gCells.Run[Length] = 0;
      if (static_cast<UINTN>(Out->Mode->Attribute) != Attribute) Out->SetAttribute(Out, Attribute);
      Out->SetCursorPosition(Out, Start, Row);
      Out->OutputString(Out, gCells.Run);
      Sent = true;
    }
  }
  if (Sent) {
    Out->SetAttribute(Out, static_cast<UINTN>(SavedAttribute));
    Out->SetCursorPosition(Out, static_cast<UINTN>(SavedColumn), static_cast<UINTN>(SavedRow));
  }
}

// Markers take no column: one narrow character, a wide marker and two more characters give 1 + 2 +
// 2 = 5. A line break would count as a character, so the text should be a single line.
UINTN DisplayWidth(const CHAR16 *String) {
  if (String == nullptr) return 0;
  UINTN Columns = 0;
  bool Wide = false;
  for (; *String != 0; ++String) {
    if (*String == NARROW_CHAR || *String == WIDE_CHAR) {
      Wide = *String == WIDE_CHAR;
      continue;
    }
    Columns += Wide ? 2 : 1;
  }
  return Columns;
}

// Start with *Index at 0 and call until null, which means the end of the text or a failed
// allocation. Each piece is a new pool string for the caller to release, led by the marker in
// force so that it prints correctly by itself.
CHAR16 *NextDisplayLine(const CHAR16 *String, UINTN Width, UINTN *Index) {
  if (String == nullptr || Index == nullptr || String[*Index] == 0) return nullptr;
  UINTN Start = *Index;
  // A narrow marker right before a break stands for an empty piece: skip both.
  if (String[Start] == NARROW_CHAR && IsBreak(String[Start + 1])) {
    Start += 2;
    if (IsBreak(String[Start]) && String[Start] != String[Start - 1]) ++Start;
    if (String[Start] == 0) {
      *Index = Start;
      return nullptr;
    }
  }
  CHAR16 Marker = MarkerAt(String, Start);
  bool Wide = Marker == WIDE_CHAR;
  UINTN Columns = 0;
  UINTN End = Start;
  UINTN Next = Start;
  UINTN LastBlank = 0;
  bool HaveBlank = false;
  for (UINTN Scan = Start;; ++Scan) {
    CHAR16 Char = String[Scan];
    if (Char == 0) {
      End = Next = Scan;
      break;
    }
    if (IsBreak(Char)) {
      End = Scan;
      Next = Scan + 1;
      // A carriage return and a line feed in either order make one break; two equal characters
      // make two, with an empty line between them.
      if (IsBreak(String[Next]) && String[Next] != Char) ++Next;
      break;
    }
    if (Char == NARROW_CHAR || Char == WIDE_CHAR) {
      Wide = Char == WIDE_CHAR;
      continue;
    }
    UINTN CharColumns = Wide ? 2 : 1;
    if (Columns + CharColumns > Width) {
      if (HaveBlank) {
        // The blank itself is dropped. "ab cdef" at width 5 overflows at "e", so the line is "ab"
        // and the next one starts at "c".
        End = LastBlank;
        Next = LastBlank + 1;
      } else {
        // Always make progress, even at a width narrower than one character.
        End = Next = (Scan == Start) ? Scan + 1 : Scan;
      }
      break;
    }
    if (Char == u' ') {
      LastBlank = Scan;
      HaveBlank = true;
    }
    Columns += CharColumns;
  }
  UINTN Length = End - Start;
  CHAR16 *Line = static_cast<CHAR16 *>(PoolAlloc((Length + 2) * sizeof(CHAR16)));
  if (Line == nullptr) return nullptr;
  Line[0] = Marker;
  MemoryCopy(Line + 1, String + Start, Length * sizeof(CHAR16));
  Line[Length + 1] = 0;
  *Index = Next;
  return Line;
}

// Uses the same breaking as the output so that both agree. Null or empty text counts as one line,
// and a failed allocation ends the count early.
UINTN CountDisplayLines(const CHAR16 *String, UINTN Width) {
  UINTN Lines = 0;
  UINTN Index = 0;
  for (;;) {
    CHAR16 *Line = NextDisplayLine(String, Width, &Index);
    if (Line == nullptr) break;
    PoolRelease(Line);
    ++Lines;
  }
  return Lines == 0 ? 1 : Lines;
}

// Width 0 prints the text uncut and unpadded; any other Width is filled exactly. The result is the
// number of columns used.
UINTN PrintAt(UINTN Width, UINTN Column, UINTN Row, const CHAR16 *String) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Noted = 0;
  if (NotePrint(Width, Column, Row, String, static_cast<UINTN>(Out->Mode->Attribute), &Noted)) return Noted;
  UINTN Attribute = static_cast<UINTN>(Out->Mode->Attribute) & 0x7F;
  Out->SetCursorPosition(Out, Column, Row);
  // One run of characters of the same width at a time; each run goes out in its own call.
  CHAR16 Run[128];
  UINTN RunLength = 0;
  bool Wide = false;
  UINTN Columns = 0;
  auto Flush = [&]() {
    if (RunLength == 0) return;
    Run[RunLength] = 0;
    if (Wide) Out->SetAttribute(Out, Attribute | WIDE_ATTRIBUTE);
    Out->OutputString(Out, Run);
    if (Wide) Out->SetAttribute(Out, Attribute);
    RunLength = 0;
  };
  if (String != nullptr) {
    for (const CHAR16 *Scan = String; *Scan != 0; ++Scan) {
      if (*Scan == NARROW_CHAR || *Scan == WIDE_CHAR) {
        bool NowWide = *Scan == WIDE_CHAR;
        // The pending run goes out before Wide changes, because Flush takes the attribute from it.
        if (NowWide != Wide) Flush();
        Wide = NowWide;
        continue;
      }
      if (IsBreak(*Scan)) continue;
      UINTN CharColumns = Wide ? 2 : 1;
      // A wide character that would cross the limit is left out: at Width 5 two of them take 4
      // columns and a blank fills the fifth.
      if (Width != 0 && Columns + CharColumns > Width) break;
      if (RunLength + 1 >= sizeof(Run) / sizeof(Run[0])) Flush();
      Run[RunLength++] = *Scan;
      Columns += CharColumns;
    }
  }
  Flush();
  Wide = false;
  while (Columns < Width) {
    if (RunLength + 1 >= sizeof(Run) / sizeof(Run[0])) Flush();
    Run[RunLength++] = u' ';
    ++Columns;
  }
  Flush();
  ForgetPrinted(Column, Row, Columns);
  return Columns;
}

UINTN PrintAtWithAttribute(UINTN Width, UINTN Column, UINTN Row, UINTN Attribute, const CHAR16 *String) {
  // PrintAt takes its attribute from the console mode, so this has to come first. The attribute
  // stays in force after the return.
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
  return PrintAt(Width, Column, Row, String);
}
