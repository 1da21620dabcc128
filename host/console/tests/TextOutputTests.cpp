// Text output semantics on the in-memory grid: control characters, wrapping, scrolling, attributes,
// modes and the cursor.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/console/ScreenGrid.h"
#include "host/console/TextOutput.h"

namespace host {
namespace {

// A console with one small mode (10 x 4) so wrap and scroll cases stay readable, plus 80 x 25.
struct SmallConsole {
  // Borrowed pointer: the device belongs to Out, so Grid may be used only as long as Out lives.
  ScreenGrid *Grid;
  std::unique_ptr<TextOutput> Out;
  explicit SmallConsole(std::vector<TextModeSize> Modes = {{10, 4, true}, {80, 25, true}}) {
    auto Device = std::make_unique<ScreenGrid>();
    // The raw pointer has to be taken before the move below, since Device is null afterwards.
    Grid = Device.get();
    Out = std::make_unique<TextOutput>(std::move(Device), std::move(Modes));
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *P() { return Out->Protocol(); }
};

// One string written to a fresh console, with the screen, cursor and status it must leave. Screen
// has the form Dump() returns: blanks at the end of a row and empty rows at the bottom are left
// out, while empty rows above text stay as bare newlines. Column and Row count from zero.
struct WriteCase {
  const char *Name;
  const char16_t *Text;
  const char *Screen;
  int Column, Row;
  EFI_STATUS Status = EFI_SUCCESS;
};

class OutputStringTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(OutputStringTest, DrawsAndMovesCursorLikeAConsole) {
  const WriteCase &Case = GetParam();
  SmallConsole C;
  EXPECT_EQ(C.P()->OutputString(C.P(), reinterpret_cast<const CHAR16 *>(Case.Text)), Case.Status);
  EXPECT_EQ(C.Grid->Dump(), Case.Screen);
  EXPECT_EQ(C.P()->Mode->CursorColumn, Case.Column);
  EXPECT_EQ(C.P()->Mode->CursorRow, Case.Row);
  // The cursor is kept twice, in the protocol's Mode record and on the device, and the two must
  // agree after every write.
  EXPECT_EQ(C.Grid->CursorColumn(), static_cast<UINTN>(Case.Column));
  EXPECT_EQ(C.Grid->CursorRow(), static_cast<UINTN>(Case.Row));
}

// Wrapping is immediate: on 10 columns the tenth glyph already puts the cursor at column 0 of the
// next row. So in BottomRightCellScrolls three line ends reach row 3, X fills column 9, the wrap
// scrolls the text up to row 2 and the cursor ends at 0,3. Nine lines on four rows scroll five
// times, more than the height. A skipped glyph takes no cell and only turns the status into a
// warning; the text after it is still drawn. Literals are split after \x01 and \xD800 because a
// following c or b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Grid, OutputStringTest,
    ::testing::Values(WriteCase{"Plain", u"abc", "abc\n", 3, 0}, WriteCase{"CrLf", u"ab\r\ncd", "ab\ncd\n", 2, 1},
                      WriteCase{"LfKeepsColumn", u"ab\ncd", "ab\n  cd\n", 4, 1},
                      WriteCase{"CrReturnsToMargin", u"abc\rX", "Xbc\n", 1, 0},
                      WriteCase{"BackspaceMovesWithoutErasing", u"abc\b\bX", "aXc\n", 2, 0},
                      WriteCase{"BackspaceStopsAtMargin", u"\b\bX", "X\n", 1, 0},
                      WriteCase{"BackspaceDoesNotGoUpARow", u"a\r\n\bX", "a\nX\n", 1, 1},
                      WriteCase{"WrapsPastLastColumn", u"0123456789AB", "0123456789\nAB\n", 2, 1},
                      WriteCase{"LastColumnWrapsAtOnce", u"0123456789", "0123456789\n", 0, 1},
                      WriteCase{"LfAtBottomScrolls", u"1\r\n2\r\n3\r\n4\r\n5", "2\n3\n4\n5\n", 1, 3},
                      WriteCase{"LfAtBottomScrollsKeepingColumn", u"1\r\n2\r\n3\r\n45\n6", "2\n3\n45\n  6\n", 3, 3},
                      WriteCase{"ScrollsPastTheHeightKeepRowOrder", u"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9",
                                "6\n7\n8\n9\n", 1, 3},
                      WriteCase{"BottomRightCellScrolls", u"\r\n\r\n\r\n012345678X", "\n\n012345678X\n", 0, 3},
                      WriteCase{"LongLineScrollsThrough", u"aaaaaaaaaabbbbbbbbbbccccccccccddddddddddee",
                                "bbbbbbbbbb\ncccccccccc\ndddddddddd\nee\n", 2, 3},
                      WriteCase{"UnknownGlyphsSkipped",
                                u"a\tb\x01"
                                u"c",
                                "abc\n", 3, 0, EFI_WARN_UNKNOWN_GLYPH},
                      WriteCase{"LoneSurrogateSkipped",
                                u"a\xD800"
                                u"b",
                                "ab\n", 2, 0, EFI_WARN_UNKNOWN_GLYPH},
                      WriteCase{"BoxDrawingAndArrows", u"\x250C\x2500\x2510\x2191\x2588", "┌─┐↑█\n", 5, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(TextOutput, NullStringIsRejected) {
  SmallConsole C;
  EXPECT_EQ(C.P()->OutputString(C.P(), nullptr), EFI_INVALID_PARAMETER);
  // A null protocol pointer is refused in the same way as a null string.
  EXPECT_EQ(C.P()->OutputString(nullptr, u"x"), EFI_INVALID_PARAMETER);
}

TEST(TextOutput, AttributesFollowTheTextAndTheClear) {
  SmallConsole C;
  EXPECT_EQ(C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
  C.P()->OutputString(C.P(), u"hi");
  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
  C.P()->OutputString(C.P(), u"x");
  // Black is 0 in the background bits, so yellow on black equals the bare foreground value.
  EXPECT_EQ(C.P()->Mode->Attribute, EFI_YELLOW);
  // Without a symbol map, letters are handed out as new attributes are met and explained in the
  // legend. 1F is white (F) on blue (1); cells not written since the start keep 07.
  EXPECT_EQ(C.Grid->AttributeMap(), "aab.......\n..........\n..........\n..........\nlegend: .=07 a=1F b=0E\n");
  // Bits above the background are not an attribute.
  EXPECT_EQ(C.P()->SetAttribute(C.P(), 0x80), EFI_UNSUPPORTED);
  // A refused attribute leaves the current one in force.
  EXPECT_EQ(C.P()->Mode->Attribute, EFI_YELLOW);

  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY));
  EXPECT_EQ(C.P()->ClearScreen(C.P()), EFI_SUCCESS);
  // The clear paints every cell with the current attribute, here black on light gray, 0x70. With
  // symbols given by the caller the map has no legend line.
  EXPECT_EQ(C.Grid->AttributeMap({{0x70, '#'}}), "##########\n##########\n##########\n##########\n");
  EXPECT_EQ(C.P()->Mode->CursorColumn, 0);
  EXPECT_EQ(C.P()->Mode->CursorRow, 0);
}

TEST(TextOutput, ScrolledInRowTakesTheCurrentAttribute) {
  SmallConsole C;
  // Three line ends only bring the cursor to row 3. The single line feed further down is what
  // scrolls, after the attribute has changed.
  C.P()->OutputString(C.P(), u"\r\n\r\n\r\n");
  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_WHITE, EFI_RED));
  C.P()->OutputString(C.P(), u"\n");
  EXPECT_EQ(C.Grid->AttributeMap({{0x07, '.'}, {0x4F, 'r'}}), "..........\n..........\n..........\nrrrrrrrrrr\n");
}

// The attribute legend is made in row order, whichever row the screen scrolled in last.
TEST(TextOutput, LegendFollowsTheRowsAfterAScroll) {
  SmallConsole C;
  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  C.P()->OutputString(C.P(), u"a\r\n");
  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
  C.P()->OutputString(C.P(), u"b\r\nc\r\nd\r\n");
  C.P()->SetAttribute(C.P(), EFI_TEXT_ATTR(EFI_RED, EFI_BLACK));
  C.P()->OutputString(C.P(), u"e");
  EXPECT_EQ(C.Grid->Dump(), "b\nc\nd\ne\n");
  // The fourth line end scrolls the 1F cell away and brings in a row of 0E, on which e is then
  // drawn in 04. Reading from the top row, 0E is met first and becomes a; starting from the row
  // scrolled in last would have given a to 04.
  EXPECT_EQ(C.Grid->AttributeMap(), "a.........\na.........\na.........\nbaaaaaaaaa\nlegend: .=07 a=0E b=04\n");
}

TEST(TextOutput, StandardModesAndUnsupportedOnes) {
  // The unsupported mode in the middle keeps its number and counts towards MaxMode, so 100 x 31
  // stays mode 2. Mode 3 is the first number past the end.
  SmallConsole C({{80, 25, true}, {80, 50, false}, {100, 31, true}});
  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(C.P()->Mode->MaxMode, 3);
  EXPECT_EQ(C.P()->QueryMode(C.P(), 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Rows, 25u);
  EXPECT_EQ(C.P()->QueryMode(C.P(), 1, &Columns, &Rows), EFI_UNSUPPORTED);
  EXPECT_EQ(C.P()->QueryMode(C.P(), 3, &Columns, &Rows), EFI_UNSUPPORTED);
  EXPECT_EQ(C.P()->QueryMode(C.P(), 0, nullptr, &Rows), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.P()->SetMode(C.P(), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(C.P()->SetMode(C.P(), 3), EFI_UNSUPPORTED);
  EXPECT_EQ(C.P()->Mode->Mode, 0);

  C.P()->OutputString(C.P(), u"old text");
  EXPECT_EQ(C.P()->SetMode(C.P(), 2), EFI_SUCCESS);
  EXPECT_EQ(C.P()->Mode->Mode, 2);
  EXPECT_EQ(C.Grid->Columns(), 100u);
  EXPECT_EQ(C.Grid->Rows(), 31u);
  EXPECT_EQ(C.Grid->Dump(), "");
  EXPECT_EQ(C.P()->Mode->CursorColumn, 0);
  EXPECT_EQ(C.P()->Mode->CursorRow, 0);
  // Wrapping follows the new width.
  C.P()->OutputString(C.P(), std::u16string(101, u'w').c_str());
  // Of 101 glyphs, 100 fill row 0 and the last lands in column 0 of row 1.
  EXPECT_EQ(C.P()->Mode->CursorColumn, 1);
  EXPECT_EQ(C.P()->Mode->CursorRow, 1);
}

TEST(TextOutput, CursorPositionMustLieInsideTheMode) {
  SmallConsole C;
  struct Case {
    UINTN Column, Row;
    EFI_STATUS Status;
  };
  // The last valid cell, the origin, the first value outside on each axis, and an all-ones column,
  // which would pass a plain upper-bound check as -1 if narrowed to a signed type first.
  for (Case K : {Case{9, 3, EFI_SUCCESS}, Case{0, 0, EFI_SUCCESS}, Case{10, 0, EFI_UNSUPPORTED},
                 Case{0, 4, EFI_UNSUPPORTED}, Case{~UINTN{0}, 0, EFI_UNSUPPORTED}}) {
    // Each case starts from 5,2, so that a refused position shows as a cursor that has not moved.
    C.P()->SetCursorPosition(C.P(), 5, 2);
    EXPECT_EQ(C.P()->SetCursorPosition(C.P(), K.Column, K.Row), K.Status) << K.Column << "," << K.Row;
    UINTN WantColumn = K.Status == EFI_SUCCESS ? K.Column : 5, WantRow = K.Status == EFI_SUCCESS ? K.Row : 2;
    EXPECT_EQ(static_cast<UINTN>(C.P()->Mode->CursorColumn), WantColumn);
    EXPECT_EQ(static_cast<UINTN>(C.P()->Mode->CursorRow), WantRow);
    EXPECT_EQ(C.Grid->CursorColumn(), WantColumn);
  }
  C.P()->SetCursorPosition(C.P(), 8, 1);
  C.P()->OutputString(C.P(), u"xyz");
  EXPECT_EQ(C.Grid->Dump(), "\n        xy\nz\n");
}

TEST(TextOutput, EnableCursorKeepsModeRecordCurrent) {
  SmallConsole C;
  EXPECT_EQ(C.P()->Mode->CursorVisible, TRUE);
  EXPECT_EQ(C.P()->EnableCursor(C.P(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(C.P()->Mode->CursorVisible, FALSE);
  EXPECT_FALSE(C.Grid->CursorVisible());
  EXPECT_EQ(C.P()->EnableCursor(C.P(), TRUE), EFI_SUCCESS);
  EXPECT_TRUE(C.Grid->CursorVisible());
}

TEST(TextOutput, TestStringAcceptsOnlyWhatCanBeShown) {
  SmallConsole C;
  // Carriage return, line feed and backspace pass along with the box glyphs. Tab and a lone
  // surrogate, which OutputString skips with a warning, are refused here.
  EXPECT_EQ(C.P()->TestString(C.P(), u"plain \x2554\x2550\x2557 text\r\n\b"), EFI_SUCCESS);
  EXPECT_EQ(C.P()->TestString(C.P(), u"tab\there"), EFI_UNSUPPORTED);
  EXPECT_EQ(C.P()->TestString(C.P(), u"\xDC00"), EFI_UNSUPPORTED);
  EXPECT_EQ(C.Grid->Dump(), "");  // nothing drawn
}

TEST(TextOutput, ResetRestoresModeZeroAndDefaultColours) {
  SmallConsole C;
  // Mode, attribute, cursor visibility and text are all moved off their defaults first; otherwise
  // the checks after Reset would prove nothing.
  C.P()->SetMode(C.P(), 1);
  C.P()->SetAttribute(C.P(), 0x1F);
  C.P()->EnableCursor(C.P(), FALSE);
  C.P()->OutputString(C.P(), u"text");
  EXPECT_EQ(C.P()->Reset(C.P(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(C.P()->Mode->Mode, 0);
  EXPECT_EQ(C.P()->Mode->Attribute, 0x07);
  EXPECT_EQ(C.P()->Mode->CursorVisible, TRUE);
  EXPECT_EQ(C.Grid->Dump(), "");
  EXPECT_EQ(C.Grid->Columns(), 10u);
}

TEST(TextOutput, TranscriptKeepsEverythingInOrder) {
  SmallConsole C;
  C.P()->OutputString(C.P(), u"first line that wraps\r\n");
  C.P()->ClearScreen(C.P());
  C.P()->OutputString(C.P(), u"second\r\n");
  // The 21 characters wrap twice on 10 columns, yet the transcript gains no line break from it and
  // the clear removes nothing. Carriage returns are dropped here and kept in the raw form.
  EXPECT_EQ(C.Grid->Transcript(), "first line that wraps\nsecond\n");
  EXPECT_EQ(C.Grid->RawTranscript(), u"first line that wraps\r\nsecond\r\n");
}

// A file that can't be opened fails the test with its path, but the function still returns, with
// an empty string, so the caller's comparison runs as well.
std::string ReadExpected(const std::string &Name) {
  std::string Path = std::string(CONSOLE_TEST_SCREENS) + "/" + Name;
  std::ifstream File(Path);
  EXPECT_TRUE(File.good()) << Path;
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// A framed dialog as the display engine and the editors draw them: positioned, coloured runs, with
// the bottom-right cell left alone so that nothing scrolls.
TEST(TextOutput, FramedDialogMatchesExpectedScreen) {
  SmallConsole C({{40, 8, true}});
  auto *P = C.P();
  P->SetAttribute(P, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  P->SetCursorPosition(P, 4, 1);
  P->OutputString(P, u"\x2554\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2557");
  P->SetCursorPosition(P, 4, 2);
  P->OutputString(P, u"\x2551");
  P->SetAttribute(P, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // Ten cells, columns 5 to 14, follow on from the bar at column 4, so the closing bar lands in
  // column 15 under the corner.
  P->OutputString(P, u"  Hello!  ");
  P->SetAttribute(P, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  P->OutputString(P, u"\x2551");
  P->SetCursorPosition(P, 4, 3);
  P->OutputString(P, u"\x255A\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x2550\x255D");
  P->SetAttribute(P, EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY));
  P->SetCursorPosition(P, 0, 7);
  // 39 blanks on 40 columns stop at column 38; a fortieth would wrap on the last row and scroll
  // the dialog up.
  P->OutputString(P, std::u16string(39, u' ').c_str());
  P->SetCursorPosition(P, 1, 7);
  P->OutputString(P, u"F1=Help \x2191\x2193=Move");
  EXPECT_EQ(C.Grid->Dump(), ReadExpected("framed-dialog.txt"));
  EXPECT_EQ(C.Grid->AttributeMap({{0x07, '.'}, {0x1F, 'w'}, {0x1E, 'y'}, {0x70, 'k'}}),
            ReadExpected("framed-dialog.attr"));
  // The cell left out of the bar still has its initial blank and attribute.
  EXPECT_EQ(C.Grid->Cell(39, 7).Char, u' ');
  EXPECT_EQ(C.Grid->Cell(39, 7).Attribute, 0x07);
}

}  // namespace
}  // namespace host
