// The in-memory screen grid.
#include "host/console/ScreenGrid.h"

#include <cstdio>

#include "host/console/Utf8.h"

namespace host {

// Drops the old contents and homes the cursor, but leaves the transcript and the cursor's
// visibility alone.
void ScreenGrid::Resize(UINTN Columns, UINTN Rows) {
  Width = Columns;
  Height = Rows;
  Cells.assign(Width * Height, GridCell{});
  Top = 0;
  CursorX = CursorY = 0;
}

// Top can stay where it is, since all cells become equal and the ring's start no longer matters.
// The cursor does not move.
void ScreenGrid::Clear(INT32 Attribute) {
  for (GridCell &Cell : Cells) Cell = GridCell{u' ', Attribute};
}

void ScreenGrid::PutGlyph(UINTN Column, UINTN Row, CHAR16 Glyph, INT32 Attribute) {
  Cells[Index(Column, Row)] = GridCell{Glyph, Attribute};
}

// The cursor stays put as well. With no rows there is no cell to blank, hence the early return.
void ScreenGrid::ScrollUp(INT32 Attribute) {
  if (Height == 0) return;
  // The old top row becomes the new bottom row, blank in the scroll's colours.
  for (UINTN Column = 0; Column < Width; ++Column) Cells[Top * Width + Column] = GridCell{u' ', Attribute};
  // Advancing Top renumbers every row: with Height 25, Top goes 0, 1, ... 24 and then back to 0.
  Top = Top + 1 == Height ? 0 : Top + 1;
}

void ScreenGrid::MoveCursor(UINTN Column, UINTN Row) {
  CursorX = Column;
  CursorY = Row;
}

std::string ScreenGrid::Row(UINTN RowIndex) const {
  std::string Out;
  for (UINTN Column = 0; Column < Width; ++Column) AppendUtf8(Out, Cell(Column, RowIndex).Char);
  return Out;
}

std::string ScreenGrid::Dump() const {
  std::vector<std::string> Lines;
  for (UINTN RowIndex = 0; RowIndex < Height; ++RowIndex) {
    std::string Line = Row(RowIndex);
    // For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line
    // is erased.
    Line.erase(Line.find_last_not_of(' ') + 1);
    Lines.push_back(std::move(Line));
  }
  while (!Lines.empty() && Lines.back().empty()) Lines.pop_back();
  std::string Out;
  for (const std::string &Line : Lines) Out += Line + "\n";
  return Out;
}

// The first legend entry with a matching attribute wins.
std::string ScreenGrid::AttributeMap(const std::vector<std::pair<INT32, char>> &Legend) const {
  std::string Out;
  for (UINTN RowIndex = 0; RowIndex < Height; ++RowIndex) {
    for (UINTN Column = 0; Column < Width; ++Column) {
      char Mark = '?';
      for (const auto &[Attribute, Char] : Legend) {
        if (Attribute == Cell(Column, RowIndex).Attribute) {
          Mark = Char;
          break;
        }
      }
      Out.push_back(Mark);
    }
    Out.push_back('\n');
  }
  return Out;
}

// One pass builds the legend, then the other overload draws the map with it.
std::string ScreenGrid::AttributeMap() const {
  std::vector<std::pair<INT32, char>> Legend = {{EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), '.'}};
  char Next = 'a';
  for (UINTN RowIndex = 0; RowIndex < Height; ++RowIndex) {
    for (UINTN Column = 0; Column < Width; ++Column) {
      INT32 Attribute = Cell(Column, RowIndex).Attribute;
      bool Known = false;
      for (const auto &Entry : Legend) Known = Known || Entry.first == Attribute;
      // After 'z' no more letters are given out, so further attributes show as '?' and are absent
      // from the legend line.
      if (!Known && Next <= 'z') Legend.emplace_back(Attribute, Next++);
    }
  }
  std::string Out = AttributeMap(Legend) + "legend:";
  for (const auto &[Attribute, Char] : Legend) {
    char Text[8];
    // Light gray on black is attribute 0x07 and prints as " .=07"; it is listed even when no cell
    // has it.
    std::snprintf(Text, sizeof Text, " %c=%02X", Char, static_cast<unsigned>(Attribute));
    Out += Text;
  }
  return Out + "\n";
}

// Drops every CR, not just those before a LF.
std::string ScreenGrid::Transcript() const {
  std::string Out;
  for (CHAR16 Char : Written16) {
    if (Char != CHAR_CARRIAGE_RETURN) AppendUtf8(Out, Char);
  }
  return Out;
}

}  // namespace host
