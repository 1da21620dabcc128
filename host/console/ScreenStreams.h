// The two screen devices that write to a file descriptor: a real terminal driven with ANSI/VT100
// sequences, and a plain text stream for piped runs.
#pragma once
#include <string>
#include <vector>

#include "host/console/TextOutput.h"

namespace host {

// Writes all of Data to Fd, riding out interrupted and partial writes. False when the descriptor fails.
bool WriteAll(int Fd, const std::string &Data);

// A screen that writes to a descriptor. What one protocol call draws is held back rather than written at
// once (a write per call made long listings cost a system call per line); it goes out when 64 KiB are
// held, when another such screen draws (so the order across screens stays), and at FlushHeldOutput,
// which the firmware runs whenever it reads keys, waits or stalls, and when the run ends.
class DescriptorScreen : public ScreenDevice {
 public:
  explicit DescriptorScreen(int Fd) : Fd(Fd) {}
  ~DescriptorScreen() override;
  // False when this or an earlier held write failed since the last report.
  bool Flush() override;
  // Writes what is held now.
  bool Push();

 protected:
  int Fd;
  std::string Pending;

 private:
  bool Failed = false;
};

// Writes what any descriptor screen holds.
void FlushHeldOutput();

// A terminal of TerminalColumns x TerminalRows cells. Glyphs past its last column are not drawn. A mode
// with fewer rows than the terminal scrolls only its own rows (a scrolling region); a mode with more rows
// (80x25 on a 24-row terminal) shows the terminal's height of rows around the cursor, redrawn from a
// copy of the screen when the cursor leaves them.
class AnsiScreen final : public DescriptorScreen {
 public:
  AnsiScreen(int Fd, UINTN TerminalColumns, UINTN TerminalRows);
  // The sequence that puts the terminal back as we found it (colours, scrolling region, cursor).
  static const char *RestoreSequence();

  void Resize(UINTN Columns, UINTN Rows) override;
  void Clear(INT32 Attribute) override;
  void PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) override;
  void ScrollUp(INT32 Attribute) override;
  void MoveCursor(UINTN Column, UINTN Row) override;
  void ShowCursor(bool Visible) override;

 private:
  struct Cell {
    CHAR16 Char;
    INT32 Attribute;
  };
  void UseAttribute(INT32 Attribute);
  void GoTo(UINTN Column, UINTN TerminalRow);
  void Draw(UINTN Column, UINTN Row);  // one cell from the copy, at its place on the terminal
  void Redraw(INT32 ClearedWith);      // every shown row from the copy, after a clear in ClearedWith
  bool Shown(UINTN Row) const { return Row >= Top && Row - Top < TermRows; }

  UINTN TermColumns, TermRows;
  UINTN Columns = 0, Rows = 0;
  UINTN Top = 0;  // first mode row on the terminal's first row
  std::vector<Cell> Cells;
  INT32 CurrentAttribute = -1;  // -1: unknown, the next glyph sets it
  bool CursorKnown = false;
  UINTN AtColumn = 0, AtRow = 0;  // terminal position
  int CursorShown = -1;           // -1: unknown
};

// Characters and line ends only: attributes, cursor moves and clears are dropped, so a piped run reads
// as clean text (a CR LF pair comes out as LF).
class PlainScreen final : public DescriptorScreen {
 public:
  explicit PlainScreen(int Fd) : DescriptorScreen(Fd) {}
  void Resize(UINTN, UINTN) override {}
  void Clear(INT32) override {}
  void PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) override;
  void ScrollUp(INT32) override {}
  void LineFeed() override { Pending.push_back('\n'); }
  void MoveCursor(UINTN, UINTN) override {}
  void ShowCursor(bool) override {}
};

}  // namespace host
