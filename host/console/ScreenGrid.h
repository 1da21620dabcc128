// The in-memory screen that tests read back: a character and an attribute per cell, the cursor, and a
// transcript of everything written.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host/console/TextOutput.h"

namespace host {

struct GridCell {
  CHAR16 Char = u' ';
  INT32 Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
};

class ScreenGrid final : public ScreenDevice {
 public:
  UINTN Columns() const { return Width; }
  UINTN Rows() const { return Height; }
  const GridCell &Cell(UINTN Column, UINTN Row) const { return Cells[Index(Column, Row)]; }
  // One screen row as UTF-8, every column included (trailing blanks too).
  std::string Row(UINTN Row) const;
  UINTN CursorColumn() const { return CursorX; }
  UINTN CursorRow() const { return CursorY; }
  bool CursorVisible() const { return Visible; }

  // The whole screen as text: one line per row ending in "\n", trailing blanks of each row and trailing
  // empty rows left out. This is the format of the expected-screen files under tests/.
  std::string Dump() const;
  // The attributes as a map parallel to Dump(): one character per cell, from Legend (attribute to
  // character); attributes not in the legend show as '?'. Every row is there, Columns() characters wide.
  std::string AttributeMap(const std::vector<std::pair<INT32, char>> &Legend) const;
  // The same with a legend made up on the way: '.' for light gray on black, then 'a', 'b', ... in order
  // of first appearance (row by row); a last line "legend: .=07 a=1F ..." lists it.
  std::string AttributeMap() const;

  // Every string given to OutputString, in order, as UTF-8 with CR removed (CR LF reads as LF).
  std::string Transcript() const;
  // The same, exactly as given.
  const std::u16string &RawTranscript() const { return Written16; }
  void ClearTranscript() { Written16.clear(); }

  // ScreenDevice
  void Resize(UINTN Columns, UINTN Rows) override;
  void Clear(INT32 Attribute) override;
  void PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) override;
  void ScrollUp(INT32 Attribute) override;
  void MoveCursor(UINTN Column, UINTN Row) override;
  void ShowCursor(bool Show) override { Visible = Show; }
  void Written(const CHAR16 *String) override { Written16 += String; }

 private:
  // The rows are a ring starting at row Top of Cells, so that a scroll rewrites one row, not all.
  UINTN Index(UINTN Column, UINTN Row) const {
    UINTN Stored = Row + Top;
    if (Stored >= Height) Stored -= Height;
    return Stored * Width + Column;
  }

  UINTN Width = 0;
  UINTN Height = 0;
  UINTN Top = 0;
  std::vector<GridCell> Cells;
  UINTN CursorX = 0;
  UINTN CursorY = 0;
  bool Visible = true;
  std::u16string Written16;
};

}  // namespace host
