// The console logger in front of a grid console: history, page break, output halt, -noconsoleout,
// mode changes and scroll-back.
#include <gtest/gtest.h>

#include <string>

#include "host/console/Console.h"
#include "shell/core/ConsoleLogger.h"
#include "shell/core/tests/InProcessShell.h"

// The engine library carries the image entry stub; this program is no image.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

// Widens byte by byte without decoding, so it suits ASCII text; a UTF-8 sequence would come out as
// several wrong characters.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Reads one history row back as narrow text. It stops at a zero cell or at the row's width, and
// trims trailing blanks so that a row of spaces compares equal to an empty string.
std::string HistoryText(SCREEN_LOG *Log, UINTN Row) {
  std::string Text;
  // A text row takes two cells more than the visible columns, so at 80 columns row 1 starts at
  // cell 82. Using Columns alone as the stride would drift two cells further off with each row.
  const CHAR16 *Cells = Log->Text + Row * (Log->Columns + 2);
  for (UINTN Column = 0; Column < Log->Columns && Cells[Column] != 0; Column++)
    Text += static_cast<char>(Cells[Column]);
  while (!Text.empty() && Text.back() == ' ') Text.pop_back();
  return Text;
}

// Puts the logger in gST->ConOut with the real console beneath it. Tests print through Out, then
// compare what the logger stored in Log with what reached the grid.
class ConsoleLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith({}); }

  // Kept apart from SetUp so that a test can restart the shell on a different machine. A failed
  // ASSERT here returns from this helper, not from the test that called it.
  void StartWith(const host::MachineConfig &Config) {
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    host::ConsoleKeys()->SetEndAtExhaustion(false);
    Real = gST->ConOut;
    // Three screens of history: with 25 rows on the screen that makes 75 rows.
    Log = MakeScreenLog(Real, gST->ConsoleOutHandle, 3);
    ASSERT_NE(Log, nullptr);
    gST->ConOut = &Log->TextOut;
    Out = &Log->TextOut;
    // The clear goes through the logger, so history and screen both start from the top; the
    // transcript is emptied afterwards so that it holds the test's own output.
    Out->ClearScreen(Out);
    host::ConsoleGrid()->ClearTranscript();
  }

  // The session flags are globals that outlive the test object, so they go back to their defaults
  // here.
  void TearDown() override {
    gShellSession.Start.Flags = 0;
    gShellSession.PageBreakOn = FALSE;
    gShellSession.OutputHalted = FALSE;
    // Out points into Log, so the system table has to get the real console back before the log is
    // freed, and both come before the shell stops.
    gST->ConOut = Real;
    FreeScreenLog(Log);
    in_process_shell::Stop();
  }

  EFI_STATUS Print(const std::string &Text) { return Out->OutputString(Out, Wide(Text).c_str()); }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Real = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  SCREEN_LOG *Log = nullptr;
};

TEST_F(ConsoleLoggerTest, KeepsTheLastThreeScreens) {
  ASSERT_EQ(Log->Rows, 25u);
  for (int Line = 0; Line < 100; Line++) ASSERT_EQ(Print("line " + std::to_string(Line) + "\r\n"), EFI_SUCCESS);
  // 75 history rows; the cursor sits on the last, under "line 99"; the oldest 26 lines are gone.
  EXPECT_EQ(Log->HistoryMode.CursorRow, 74);
  EXPECT_EQ(Log->FirstRow, 50u);
  EXPECT_EQ(Log->ShownRow, 50u);
  EXPECT_EQ(HistoryText(Log, 0), "line 26");
  EXPECT_EQ(HistoryText(Log, 73), "line 99");
  EXPECT_EQ(HistoryText(Log, 74), "");
  // The live screen is the history from FirstRow.
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 76");
  EXPECT_EQ(HistoryText(Log, Log->FirstRow), "line 76");
}

TEST_F(ConsoleLoggerTest, ALongLineTakesTwoRowsAndKeepsItsColours) {
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
  // At 80 columns, 85 characters fill row 0 and leave five in row 1, with the cursor at column 5.
  ASSERT_EQ(Print(std::string(85, 'x')), EFI_SUCCESS);
  EXPECT_EQ(HistoryText(Log, 0), std::string(80, 'x'));
  EXPECT_EQ(HistoryText(Log, 1), std::string(5, 'x'));
  EXPECT_EQ(Log->HistoryMode.CursorRow, 1);
  EXPECT_EQ(Log->HistoryMode.CursorColumn, 5);
  // Attributes use a stride of Columns without the two extra cells of the text rows. Index 80 + 4
  // = 84 is the last x of the second row.
  EXPECT_EQ(Log->Attrs[1 * Log->Columns + 4], EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
}

TEST_F(ConsoleLoggerTest, PageBreakAsksAfterEachScreenful) {
  struct Case {
    const char *Keys;
    int Lines;
    EFI_STATUS Result;
    size_t Prompts;
    BOOLEAN EnabledAfter;
  };
  // A page is 24 rows here, so 30 lines reach one prompt and 60 lines reach two. A Quit in either
  // case of the letter ends the print with a device error.
  const Case Cases[] = {
      {"{enter}", 30, EFI_SUCCESS, 1, TRUE},
      {"x{enter}", 60, EFI_SUCCESS, 2, TRUE},
      {"q", 30, EFI_DEVICE_ERROR, 1, FALSE},
      {"Q", 30, EFI_DEVICE_ERROR, 1, FALSE},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Keys);
    Out->ClearScreen(Out);
    host::ConsoleGrid()->ClearTranscript();
    // The Quit cases leave the log disabled, so without this call the case after one would fail
    // before it showed a row.
    ScreenLogNewCommand(Log);
    gBS->CheckEvent(gShellProtocolRecord.ExecutionBreak);  // clear an earlier break
    gShellSession.PageBreakOn = TRUE;
    // The keys are queued first because the prompt reads them while Print is still running.
    ASSERT_TRUE(host::ConsoleKeys()->PushText(C.Keys));
    std::string Text;
    // The rows go out in one OutputString call, so the page break has to stop in the middle of a
    // string.
    for (int Line = 0; Line < C.Lines; Line++) Text += "row " + std::to_string(Line) + "\r\n";
    EXPECT_EQ(Print(Text), C.Result);
    std::string Shown = host::ConsoleGrid()->Transcript();
    size_t Prompts = 0;
    for (size_t At = Shown.find("Press ENTER to continue or 'Q' break:"); At != std::string::npos;
         At = Shown.find("Press ENTER", At + 1)) {
      Prompts++;
    }
    EXPECT_EQ(Prompts, C.Prompts) << Shown;
    // The prompt comes after 24 rows.
    size_t Prompt = Shown.find("Press ENTER");
    // Searching backwards from the prompt shows that row 23, the 24th row, was written before it.
    // Row 24 may appear only when the user went on.
    EXPECT_NE(Shown.rfind("row 23\n", Prompt), std::string::npos);
    EXPECT_EQ(Shown.find("row 24\n") != std::string::npos, C.Result == EFI_SUCCESS);
    EXPECT_EQ(Log->Enabled, C.EnabledAfter);
    EXPECT_TRUE(gShellSession.PageBreakOn);
    // CheckEvent succeeds on a signalled event and resets it, so this both tests that Quit raised
    // the break and clears it.
    EXPECT_EQ(gBS->CheckEvent(gShellProtocolRecord.ExecutionBreak) == EFI_SUCCESS, C.EnabledAfter == FALSE);
    // The console driver's own cursor record is left to the driver.
    EXPECT_EQ(static_cast<UINTN>(Real->Mode->CursorRow), host::ConsoleGrid()->CursorRow());
    EXPECT_EQ(static_cast<UINTN>(Real->Mode->CursorColumn), host::ConsoleGrid()->CursorColumn());
  }
  // After a Quit every further output fails until the next command line.
  EXPECT_EQ(Print("more"), EFI_DEVICE_ERROR);
  ScreenLogNewCommand(Log);
  gShellSession.PageBreakOn = FALSE;
  EXPECT_EQ(Print("more"), EFI_SUCCESS);
}

TEST_F(ConsoleLoggerTest, CtrlSHoldsOutputUntilAnotherKey) {
  constexpr UINT32 Ctrl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
  // The halt flag is set by hand below. Ctrl-S must not release the output: if it did, the x would
  // still be pending after the print.
  host::ConsoleKeys()->PushKey(SCAN_NULL, u's', Ctrl);
  host::ConsoleKeys()->PushKey(SCAN_NULL, u'x');
  gShellSession.OutputHalted = TRUE;
  EXPECT_EQ(Print("after"), EFI_SUCCESS);
  EXPECT_EQ(host::ConsoleKeys()->Pending(), 0u);  // both keys were taken while halted
  EXPECT_FALSE(gShellSession.OutputHalted);
  EXPECT_EQ(host::ConsoleGrid()->Transcript(), "after");
}

TEST_F(ConsoleLoggerTest, NoConsoleOutRefusesOutput) {
  gShellSession.Start.Flags = START_FLAG_NO_CONSOLE_OUT;
  EXPECT_EQ(Print("hidden"), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->ClearScreen(Out), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetCursorPosition(Out, 1, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(host::ConsoleGrid()->Transcript(), "");
}

TEST_F(ConsoleLoggerTest, ALargerModeEmptiesAndResizesTheHistory) {
  // The same order as in TearDown: restore the console, free the log, stop the shell. StartWith
  // then builds a new log, which TearDown frees.
  gST->ConOut = Real;
  FreeScreenLog(Log);
  in_process_shell::Stop();
  host::MachineConfig Config;
  Config.Console.ExtraColumns = 120;
  Config.Console.ExtraRows = 40;
  StartWith(Config);
  ASSERT_EQ(Print("before\r\n"), EFI_SUCCESS);
  // Mode numbers run from 0 to MaxMode - 1, and the extra 120 by 40 mode is expected to be the
  // last.
  UINTN Mode = static_cast<UINTN>(Out->Mode->MaxMode - 1);
  ASSERT_EQ(Out->SetMode(Out, Mode), EFI_SUCCESS);
  EXPECT_EQ(Log->Columns, 120u);
  EXPECT_EQ(Log->Rows, 40u);
  // Text takes 120 + 2 cells a row, 40 rows, 3 screens and 2 bytes a cell, 29280 bytes. Attributes
  // take 120 cells a row at 4 bytes each, 57600 bytes.
  EXPECT_EQ(Log->TextSize, 122u * 40 * 3 * 2);
  EXPECT_EQ(Log->AttrsSize, 120u * 40 * 3 * 4);
  EXPECT_EQ(HistoryText(Log, 0), "");
  EXPECT_EQ(Log->FirstRow, 0u);
}

TEST_F(ConsoleLoggerTest, ScrollBackRedrawsEarlierRowsAndComesBack) {
  for (int Line = 0; Line < 60; Line++) ASSERT_EQ(Print("line " + std::to_string(Line) + "\r\n"), EFI_SUCCESS);
  // After 60 lines the cursor is on row 60, the bottom of a 25-row screen, so the screen starts at
  // 60 - 24 = 36.
  ASSERT_EQ(Log->FirstRow, 36u);
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 36");
  // One step moves 12 rows, about half a screen: 36, then 24, then 12. FirstRow marks the live
  // screen while ShownRow follows the view.
  ScreenLogScroll(Log, TRUE);
  ScreenLogScroll(Log, TRUE);
  EXPECT_EQ(Log->ShownRow, 12u);
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 12");
  ScreenLogScroll(Log, FALSE);
  EXPECT_EQ(Log->ShownRow, 24u);
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 24");
  ScreenLogShowLive(Log);
  EXPECT_EQ(Log->ShownRow, 36u);
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 36");
  // Returning to the live screen also puts the cursor back: history row 60 less the first row 36
  // is screen row 24.
  EXPECT_EQ(host::ConsoleGrid()->CursorRow(), 24u);
  EXPECT_EQ(host::ConsoleGrid()->CursorColumn(), 0u);
  // Nothing further back than the history.
  for (int Press = 0; Press < 5; Press++) ScreenLogScroll(Log, TRUE);
  EXPECT_EQ(Log->ShownRow, 0u);
  EXPECT_EQ(host::ConsoleGrid()->Row(0).substr(0, 7), "line 0 ");
}

}  // namespace
