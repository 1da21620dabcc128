// ANSI terminal and plain-stream screen devices.
#include "host/console/ScreenStreams.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/console/Utf8.h"

namespace host {
namespace {

// UEFI colour numbers (blue = 1, red = 4) to ANSI ones (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr size_t kHeldLimit = 64 * 1024;

// The one screen holding output: one at a time, so that output to two descriptors keeps its order.
DescriptorScreen *gHolder = nullptr;

}  // namespace

bool WriteAll(int Fd, const std::string &Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t Count = write(Fd, Data.data() + Done, Data.size() - Done);
    if (Count > 0) {
      Done += static_cast<size_t>(Count);
    } else if (Count < 0 && errno == EINTR) {
      continue;
    } else if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd Wait{Fd, POLLOUT, 0};
      poll(&Wait, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

DescriptorScreen::~DescriptorScreen() { Push(); }

bool DescriptorScreen::Flush() {
  if (!Pending.empty()) {
    if (gHolder != nullptr && gHolder != this) gHolder->Push();
    gHolder = this;
    if (Pending.size() >= kHeldLimit) Push();
  }
  bool Reported = !Failed;
  Failed = false;
  return Reported;
}

bool DescriptorScreen::Push() {
  if (gHolder == this) gHolder = nullptr;
  if (Pending.empty()) return true;
  bool Written = WriteAll(Fd, Pending);
  Pending.clear();
  if (!Written) Failed = true;
  return Written;
}

void FlushHeldOutput() {
  if (gHolder != nullptr) gHolder->Push();
}

AnsiScreen::AnsiScreen(int Fd, UINTN TerminalColumns, UINTN TerminalRows)
    : DescriptorScreen(Fd),
      TermColumns(TerminalColumns ? TerminalColumns : 80),
      TermRows(TerminalRows ? TerminalRows : 25) {}

// Resetting the scrolling region homes the cursor on some terminals: save and restore it around that.
const char *AnsiScreen::RestoreSequence() {
  return "\x1b[0m\x1b"
         "7\x1b[r\x1b"
         "8\x1b[?25h";
}

void AnsiScreen::UseAttribute(INT32 Attribute) {
  if (Attribute == CurrentAttribute) return;
  CurrentAttribute = Attribute;
  int Foreground = Attribute & 0x0F;
  int Background = (Attribute >> 4) & 0x07;
  int ForegroundCode = Foreground < 8 ? 30 + kAnsiColour[Foreground] : 90 + kAnsiColour[Foreground - 8];
  char Text[24];
  std::snprintf(Text, sizeof Text, "\x1b[0;%d;%dm", ForegroundCode, 40 + kAnsiColour[Background]);
  Pending += Text;
}

void AnsiScreen::GoTo(UINTN Column, UINTN TerminalRow) {
  if (CursorKnown && Column == AtColumn && TerminalRow == AtRow) return;
  char Text[32];
  std::snprintf(Text, sizeof Text, "\x1b[%llu;%lluH", static_cast<unsigned long long>(TerminalRow + 1),
                static_cast<unsigned long long>(Column + 1));
  Pending += Text;
  CursorKnown = true;
  AtColumn = Column;
  AtRow = TerminalRow;
}

void AnsiScreen::Resize(UINTN NewColumns, UINTN NewRows) {
  Columns = NewColumns;
  Rows = NewRows;
  Top = 0;
  Cells.assign(Columns * Rows, Cell{u' ', 0x07});
  if (Rows < TermRows) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "\x1b[1;%llur", static_cast<unsigned long long>(Rows));
    Pending += Text;
  } else {
    Pending += "\x1b[r";
  }
  CursorKnown = false;  // setting the region homes the cursor on some terminals, not on others
}

void AnsiScreen::Clear(INT32 Attribute) {
  for (Cell &C : Cells) C = Cell{u' ', Attribute};
  Top = 0;
  UseAttribute(Attribute);
  Pending += "\x1b[H\x1b[2J";
  CursorKnown = true;
  AtColumn = AtRow = 0;
}

void AnsiScreen::Draw(UINTN Column, UINTN Row) {
  if (Column >= TermColumns || !Shown(Row)) return;
  const Cell &C = Cells[Row * Columns + Column];
  GoTo(Column, Row - Top);
  UseAttribute(C.Attribute);
  AppendUtf8(Pending, C.Char);
  // Past the last column the terminal's own wrap rules apply, and a wide or ambiguous character may take
  // two cells: position the next glyph explicitly in both cases.
  if (C.Char < 0x80 && Column + 1 < TermColumns) {
    AtColumn = Column + 1;
  } else {
    CursorKnown = false;
  }
}

void AnsiScreen::Redraw(INT32 ClearedWith) {
  for (UINTN Row = Top; Row < Rows && Shown(Row); ++Row) {
    for (UINTN Column = 0; Column < Columns; ++Column) {
      const Cell &C = Cells[Row * Columns + Column];
      if (C.Char != u' ' || C.Attribute != ClearedWith) Draw(Column, Row);  // the clear drew blanks already
    }
  }
}

void AnsiScreen::PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) {
  Cells[Row * Columns + Column] = Cell{Glyph, Attribute};
  Draw(Column, Row);
}

void AnsiScreen::ScrollUp(INT32 Attribute) {
  Cells.erase(Cells.begin(), Cells.begin() + static_cast<std::ptrdiff_t>(Columns));
  Cells.insert(Cells.end(), Columns, Cell{u' ', Attribute});
  // A line feed on the bottom row of the scrolling region scrolls it; the new row takes the colours.
  UseAttribute(Attribute);
  GoTo(0, (Rows < TermRows ? Rows : TermRows) - 1);
  Pending += "\n";
  CursorKnown = false;
  // Taller than the terminal with the bottom row not shown: the cursor sits on that row now, so the
  // call ends in MoveCursor redrawing the shown rows around it.
}

void AnsiScreen::MoveCursor(UINTN Column, UINTN Row) {
  if (!Shown(Row)) {
    Top = Row < Top ? Row : Row - TermRows + 1;
    INT32 Background = Cells[Row * Columns].Attribute;
    UseAttribute(Background);
    Pending += "\x1b[2J";
    Redraw(Background);
  }
  GoTo(Column < TermColumns ? Column : TermColumns - 1, Row - Top);
}

void AnsiScreen::ShowCursor(bool Visible) {
  if (CursorShown == static_cast<int>(Visible)) return;
  CursorShown = Visible;
  Pending += Visible ? "\x1b[?25h" : "\x1b[?25l";
}

void PlainScreen::PutGlyph(UINTN, UINTN, CHAR16 Glyph, INT32) { AppendUtf8(Pending, Glyph); }

}  // namespace host
