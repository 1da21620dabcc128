// The descriptor back ends: a piped run (plain text out, keys from a stream) and a real terminal through
// a pseudo-terminal (ANSI output, raw mode, escape decoding).
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/console/ScreenStreams.h"
#include "host/console/Utf8.h"

namespace host {
namespace {

// What has arrived on Fd until it stays quiet for QuietMs. Safe on another thread than the one drawing.
std::string ReadArrived(int Fd, int QuietMs) {
  std::string Out;
  pollfd Wait{Fd, POLLIN, 0};
  while (poll(&Wait, 1, QuietMs) > 0) {
    char Buffer[4096];
    ssize_t Count = read(Fd, Buffer, sizeof Buffer);
    if (Count <= 0) break;
    Out.append(Buffer, static_cast<size_t>(Count));
  }
  return Out;
}

// What the screen shows is read only after the output it holds is written (on the drawing thread: the
// held output is not guarded against another).
std::string Drain(int Fd, int QuietMs = 100) {
  FlushHeldOutput();
  return ReadArrived(Fd, QuietMs);
}

void Send(int Fd, const std::string &Bytes) {
  ASSERT_EQ(write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
}

// A small line reader in the manner of the shell's: echoes what it reads, and redraws with colours and
// cursor moves that a plain stream must drop.
void EchoLines(EFI_SYSTEM_TABLE *St) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = St->ConOut;
  for (;;) {
    Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
    Out->OutputString(Out, u"Shell> ");
    Out->SetAttribute(Out, EFI_LIGHTGRAY);
    for (;;) {
      UINTN Index;
      EFI_EVENT Event = St->ConIn->WaitForKey;
      St->BootServices->WaitForEvent(1, &Event, &Index);
      EFI_INPUT_KEY Key;
      if (St->ConIn->ReadKeyStroke(St->ConIn, &Key) != EFI_SUCCESS) continue;
      if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
        Out->OutputString(Out, u"\r\n");
        break;
      }
      CHAR16 Echo[2] = {Key.UnicodeChar, 0};
      Out->SetCursorPosition(Out, static_cast<UINTN>(Out->Mode->CursorColumn),
                             static_cast<UINTN>(Out->Mode->CursorRow));
      Out->OutputString(Out, Echo);
    }
    Out->OutputString(Out, u"\x2500\x2500 done\r\n");
  }
}

TEST(PipedConsole, PipedRunGivesCleanText) {
  int In[2], Out[2];
  ASSERT_EQ(pipe(In), 0);
  ASSERT_EQ(pipe(Out), 0);
  Boot();
  ConsoleConfig Config;
  Config.Screen = ScreenKind::Plain;
  Config.ScreenFd = Out[1];
  Config.Input = KeyInputKind::Stream;
  Config.InputFd = In[0];
  ASSERT_EQ(InstallConsoles(Config), EFI_SUCCESS);
  Send(In[1], "ver\r\nexit\n");
  close(In[1]);
  EFI_SYSTEM_TABLE *St = SystemTable();
  St->ConOut->ClearScreen(St->ConOut);
  RunOutcome Outcome = RunGuarded([&] { EchoLines(St); });
  EXPECT_EQ(Outcome.How, RunEnd::InputExhausted);
  Shutdown();
  close(Out[1]);
  EXPECT_EQ(Drain(Out[0]), "Shell> ver\n── done\nShell> exit\n── done\nShell> ");
  close(In[0]);
  close(Out[0]);
}

TEST(PipedConsole, OutputThatCannotBeWrittenIsADeviceError) {
  int Out[2];
  ASSERT_EQ(pipe(Out), 0);
  close(Out[0]);
  struct sigaction Ignore {
  }, Previous{};
  Ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &Ignore, &Previous);
  TextOutput Console(std::make_unique<PlainScreen>(Out[1]), {{80, 25, true}});
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *P = Console.Protocol();
  // Output is held between calls, so the failed write is reported by the call after it went out.
  P->OutputString(P, u"lost\r\n");
  FlushHeldOutput();
  EXPECT_EQ(P->OutputString(P, u"more"), EFI_DEVICE_ERROR);
  EXPECT_EQ(P->ClearScreen(P), EFI_SUCCESS);  // nothing to write for a plain stream, the failure told once
  sigaction(SIGPIPE, &Previous, nullptr);
  close(Out[1]);
}

TEST(PipedConsole, PipedKeysArriveOneAtATime) {
  int In[2];
  ASSERT_EQ(pipe(In), 0);
  Boot();
  ConsoleConfig Config;
  Config.Input = KeyInputKind::Stream;
  Config.InputFd = In[0];
  ASSERT_EQ(InstallConsoles(Config), EFI_SUCCESS);
  // A Ctrl-C further down the input must not fire while the line before it is still unread.
  Send(In[1], "a\x03");
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
  EFI_SYSTEM_TABLE *St = SystemTable();
  ASSERT_EQ(St->BootServices->HandleProtocol(St->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                             reinterpret_cast<VOID **>(&InEx)),
            EFI_SUCCESS);
  EXPECT_EQ(St->BootServices->CheckEvent(InEx->WaitForKeyEx), EFI_SUCCESS);
  EXPECT_EQ(ConsoleInput()->QueuedKeys(), 1u);
  EFI_KEY_DATA Key;
  ASSERT_EQ(InEx->ReadKeyStrokeEx(InEx, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.Key.UnicodeChar, u'a');
  ASSERT_EQ(InEx->ReadKeyStrokeEx(InEx, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.Key.UnicodeChar, u'c');
  EXPECT_EQ(Key.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  EXPECT_FALSE(ConsoleInput()->InputExhausted());
  close(In[1]);
  EXPECT_TRUE(ConsoleInput()->InputExhausted());
  Shutdown();
  close(In[0]);
}

// A key typed while a wait sleeps ends the wait when it comes, not at the next deadline; at end of input the
// descriptor (readable for ever) is no longer watched, so a later wait sleeps instead of spinning.
TEST(PipedConsole, RealClockWaitWakesForAKeyAndSleepsAfterEndOfInput) {
  int In[2];
  ASSERT_EQ(pipe(In), 0);
  EFI_BOOT_SERVICES *Bs = Boot({.Clock = ClockMode::Real})->BootServices;
  ConsoleConfig Config;
  Config.Input = KeyInputKind::Stream;
  Config.InputFd = In[0];
  ASSERT_EQ(InstallConsoles(Config), EFI_SUCCESS);
  EFI_SYSTEM_TABLE *St = SystemTable();
  EFI_EVENT Fallback;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Fallback), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Fallback, TimerRelative, 5000000), EFI_SUCCESS);  // 500 ms
  // The key comes from outside the firmware, 10 ms into the wait; no timer of ours runs before the fallback.
  std::thread Typist([&] {
    timespec Pause{0, 10000000};
    nanosleep(&Pause, nullptr);
    Send(In[1], "k");
  });
  // The fallback first: were the key found only when the wait next woke by itself, both would be ready.
  EFI_EVENT List[2] = {Fallback, St->ConIn->WaitForKey};
  UINTN Index = 0;
  EXPECT_EQ(Bs->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  Typist.join();
  EXPECT_EQ(Index, 1u);
  EFI_INPUT_KEY Key;
  ASSERT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'k');

  close(In[1]);
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_NOT_READY);  // reads the end of input
  timespec Before{}, After{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Before);
  ASSERT_EQ(Bs->Stall(200000), EFI_SUCCESS);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &After);
  double CpuMs = (After.tv_sec - Before.tv_sec) * 1e3 + (After.tv_nsec - Before.tv_nsec) / 1e6;
  EXPECT_LT(CpuMs, 100.0) << "a 200 ms stall kept the processor busy";
  Bs->CloseEvent(Fallback);
  Shutdown();
  close(In[0]);
}

class TerminalConsole : public ::testing::Test {
 protected:
  void SetUp() override { Open(120, 40); }
  void Open(unsigned short Columns, unsigned short Rows) {
    winsize Size{};
    Size.ws_col = Columns;
    Size.ws_row = Rows;
    ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, &Size), 0);
    Boot();
    ConsoleConfig Config;
    Config.Screen = ScreenKind::Terminal;
    Config.ScreenFd = Slave;
    Config.Input = KeyInputKind::Terminal;
    Config.InputFd = Slave;
    ASSERT_EQ(InstallConsoles(Config), EFI_SUCCESS);
    St = SystemTable();
    ASSERT_EQ(St->BootServices->HandleProtocol(St->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                                               reinterpret_cast<VOID **>(&InEx)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    Shutdown();
    close(Master);
    close(Slave);
  }
  int Master = -1, Slave = -1;
  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
};

TEST_F(TerminalConsole, RawModeDecodesWhatTheTerminalSendsAndIsRestored) {
  termios Raw{};
  ASSERT_EQ(tcgetattr(Slave, &Raw), 0);
  EXPECT_FALSE(Raw.c_lflag & ECHO);
  EXPECT_FALSE(Raw.c_lflag & ICANON);
  EXPECT_FALSE(Raw.c_lflag & ISIG);  // Ctrl-C is a key, not a signal

  Send(Master, "\x1b[A\x03\xc3\xa9\x7f\r\x1b[6~\x1bOP\x1b");
  struct Expect {
    UINT16 Scan;
    CHAR16 Char;
    UINT32 Shift;
  };
  const Expect Keys[] = {{SCAN_UP, 0, 0},
                         {SCAN_NULL, u'c', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED},
                         {SCAN_NULL, 0xE9, 0},
                         {SCAN_NULL, CHAR_BACKSPACE, 0},
                         {SCAN_NULL, CHAR_CARRIAGE_RETURN, 0},
                         {SCAN_PAGE_DOWN, 0, 0},
                         {SCAN_F1, 0, 0},
                         {SCAN_ESC, 0, 0}};
  for (const Expect &K : Keys) {
    EFI_KEY_DATA Key{};
    EFI_STATUS Status = EFI_NOT_READY;
    for (int Try = 0; Try < 200 && Status == EFI_NOT_READY; ++Try) {
      Status = InEx->ReadKeyStrokeEx(InEx, &Key);
      if (Status == EFI_NOT_READY) usleep(5000);
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Key.Key.ScanCode, K.Scan);
    EXPECT_EQ(Key.Key.UnicodeChar, K.Char);
    EXPECT_EQ(Key.KeyState.KeyShiftState, K.Shift);
  }

  Drain(Master);
  RemoveConsoles();
  termios Restored{};
  ASSERT_EQ(tcgetattr(Slave, &Restored), 0);
  EXPECT_TRUE(Restored.c_lflag & ECHO);
  EXPECT_TRUE(Restored.c_lflag & ICANON);
  EXPECT_TRUE(Restored.c_lflag & ISIG);
  std::string Tail = Drain(Master);
  EXPECT_NE(Tail.find("\x1b[0m"), std::string::npos);
  EXPECT_NE(Tail.find("\x1b[?25h"), std::string::npos);
}

TEST_F(TerminalConsole, DrawsWithAnsiSequencesAndUtf8) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = St->ConOut;
  // 80x50 does not fit a 40-row terminal; the terminal's own 120x40 is offered as one more mode.
  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(Out->Mode->MaxMode, 4);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  ASSERT_EQ(Out->QueryMode(Out, 3, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 120u);
  EXPECT_EQ(Rows, 40u);
  std::string Start = Drain(Master);
  EXPECT_NE(Start.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(Start.find("\x1b[1;25r"), std::string::npos);  // mode 0 scrolls only its 25 rows

  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  Out->SetCursorPosition(Out, 2, 3);
  Out->OutputString(Out, u"A\x2500");
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_RED, EFI_LIGHTGRAY));
  Out->OutputString(Out, u"b");
  Out->EnableCursor(Out, FALSE);
  EXPECT_EQ(Drain(Master), "\x1b[4;3H\x1b[0;93;44mA\xe2\x94\x80\x1b[4;5H\x1b[0;31;47mb\x1b[?25l");

  // Scrolling the last row of the mode: a line feed at the bottom of the scrolling region.
  Out->SetCursorPosition(Out, 0, 24);
  Out->OutputString(Out, u"\n");
  std::string Scroll = Drain(Master);
  EXPECT_NE(Scroll.find("\x1b[25;1H"), std::string::npos);
  EXPECT_NE(Scroll.find('\n'), std::string::npos);
  EXPECT_EQ(Out->Mode->CursorRow, 24);

  ASSERT_EQ(Out->SetMode(Out, 3), EFI_SUCCESS);
  std::string Big = Drain(Master);
  EXPECT_NE(Big.find("\x1b[r"), std::string::npos);  // the whole terminal scrolls in its own size
}

class SmallTerminalConsole : public TerminalConsole {
 protected:
  void SetUp() override { Open(80, 24); }
};

// 80x25 on a 24-row terminal: the terminal follows the cursor instead of losing the last row.
TEST_F(SmallTerminalConsole, ShowsTheRowsAroundTheCursor) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = St->ConOut;
  Out->OutputString(Out, u"top\r\n");
  Drain(Master);
  Out->SetCursorPosition(Out, 0, 24);
  Out->OutputString(Out, u"bottom");
  std::string Bytes = Drain(Master);
  // Row 24 of the mode is drawn on the terminal's last row; the copy brings back every other row, one up.
  EXPECT_EQ(Bytes.find("\x1b[25;"), std::string::npos);
  EXPECT_NE(Bytes.find("\x1b[24;1Hbottom"), std::string::npos) << Bytes;
  EXPECT_EQ(Bytes.find("top"), std::string::npos);  // row 0 is above the terminal now
  Out->SetCursorPosition(Out, 0, 0);
  Bytes = Drain(Master);
  EXPECT_NE(Bytes.find("top"), std::string::npos);
  EXPECT_EQ(Bytes.find("bottom"), std::string::npos);
}

// Just enough of a VT100/xterm screen to replay what the terminal back end sends: printing with the
// pending wrap at the last column, CR, LF in a scrolling region, cursor position, erase display, SGR
// colours, scrolling region, cursor save and restore.
class MiniTerminal {
 public:
  MiniTerminal(int Columns, int Rows) : W(Columns), H(Rows), Bottom(Rows - 1), Cells(Columns * Rows) {}
  void Feed(const std::string &Bytes) {
    for (size_t I = 0; I < Bytes.size(); ++I) {
      unsigned char C = static_cast<unsigned char>(Bytes[I]);
      if (C == 0x1b && I + 1 < Bytes.size() && Bytes[I + 1] == '[') {
        size_t End = I + 2;
        while (End < Bytes.size() && (Bytes[End] < 0x40 || Bytes[End] > 0x7e)) ++End;
        Csi(Bytes.substr(I + 2, End - I - 2), Bytes[End]);
        I = End;
      } else if (C == 0x1b && I + 1 < Bytes.size() && (Bytes[I + 1] == '7' || Bytes[I + 1] == '8')) {
        if (Bytes[I + 1] == '7')
          SavedX = X, SavedY = Y;
        else
          X = SavedX, Y = SavedY;
        ++I;
      } else if (C == '\r') {
        X = 0, Wrap = false;
      } else if (C == '\n') {
        LineFeed();
      } else if (C >= 0x20) {
        char32_t Code = C;
        int More = C >= 0xe0 ? 2 : C >= 0xc0 ? 1 : 0;
        if (More) Code = C & (More == 2 ? 0x0f : 0x1f);
        for (; More > 0; --More) Code = (Code << 6) | (static_cast<unsigned char>(Bytes[++I]) & 0x3f);
        Print(static_cast<char16_t>(Code));
      }
    }
  }
  std::u16string Row(int Y) const {
    std::u16string Out;
    for (int X = 0; X < W; ++X) Out.push_back(Cells[Y * W + X].Char);
    return Out;
  }
  INT32 AttributeAt(int X, int Y) const { return Cells[Y * W + X].Attribute; }

 private:
  struct Cell {
    char16_t Char = u' ';
    INT32 Attribute = 0x07;
  };
  void Print(char16_t Char) {
    if (Wrap) X = 0, LineFeed();
    Cells[Y * W + X] = {Char, Attribute};
    if (X == W - 1)
      Wrap = true;
    else
      ++X;
  }
  void LineFeed() {
    Wrap = false;
    if (Y == Bottom) {
      for (int Row = Top; Row < Bottom; ++Row)
        for (int Col = 0; Col < W; ++Col) Cells[Row * W + Col] = Cells[(Row + 1) * W + Col];
      for (int Col = 0; Col < W; ++Col) Cells[Bottom * W + Col] = {u' ', Attribute};
    } else if (Y < H - 1) {
      ++Y;
    }
  }
  void Csi(const std::string &Params, char Final) {
    int P[3] = {0, 0, 0}, N = 0;
    for (char C : Params) {
      if (C == ';')
        ++N;
      else if (C >= '0' && C <= '9' && N < 3)
        P[N] = P[N] * 10 + (C - '0');
    }
    Wrap = false;
    if (Final == 'H') {
      Y = std::min(std::max(P[0], 1), H) - 1, X = std::min(std::max(P[1], 1), W) - 1;
    } else if (Final == 'J') {
      for (Cell &C : Cells) C = {u' ', Attribute};
    } else if (Final == 'r') {
      // "ESC [ t ; b r" sets the region, "ESC [ r" resets it; either homes the cursor.
      Top = Params.empty() ? 0 : P[0] - 1, Bottom = Params.empty() ? H - 1 : P[1] - 1;
      X = Y = 0;
    } else if (Final == 'm') {
      static const int Uefi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
      int Fg = P[1] >= 90 ? Uefi[P[1] - 90] + 8 : Uefi[P[1] - 30];
      Attribute = EFI_TEXT_ATTR(Fg, Uefi[P[2] - 40]);
    }
  }
  int W, H, X = 0, Y = 0, Top = 0, Bottom, SavedX = 0, SavedY = 0;
  bool Wrap = false;
  INT32 Attribute = 0x07;
  std::vector<Cell> Cells;
};

// The same calls on the terminal and on a grid: the terminal must end up showing what the grid holds.
void DrawSomething(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Out->ClearScreen(Out);
  for (int Line = 0; Line < 30; ++Line) {
    Out->SetAttribute(Out, static_cast<UINTN>(EFI_TEXT_ATTR(Line % 16, (Line / 3) % 8)));
    std::u16string Text = u"line " + std::u16string(1, static_cast<char16_t>(u'A' + Line)) + u" \x2502 ";
    Text += std::u16string(static_cast<size_t>(Line * 7 % 90), static_cast<char16_t>(u'a' + Line % 26));
    Text += u"\b\bXY\r\n";
    Out->OutputString(Out, Text.c_str());
  }
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  Out->SetCursorPosition(Out, 70, 20);
  Out->OutputString(Out, u"wraps past the edge");
  Out->SetCursorPosition(Out, 5, 24);
  Out->OutputString(Out, u"last row\x2191");
}

struct ReplayCase {
  const char *Name;
  unsigned short Columns, Rows;
  UINTN FirstShownRow;  // mode row on the terminal's first row at the end
};

class TerminalReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(TerminalReplayTest, TerminalShowsWhatTheGridHolds) {
  const ReplayCase &Case = GetParam();
  int Master, Slave;
  winsize Size{};
  Size.ws_col = Case.Columns;
  Size.ws_row = Case.Rows;
  ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, &Size), 0);
  termios Settings;
  tcgetattr(Slave, &Settings);
  Settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes exactly as written
  tcsetattr(Slave, TCSANOW, &Settings);

  auto Grid = std::make_unique<ScreenGrid>();
  ScreenGrid *Expected = Grid.get();
  TextOutput Reference(std::move(Grid), {{80, 25, true}});
  TextOutput Terminal(std::make_unique<AnsiScreen>(Slave, Case.Columns, Case.Rows), {{80, 25, true}});
  MiniTerminal Screen(Case.Columns, Case.Rows);
  // Read while drawing, so that a full pseudo-terminal buffer never blocks the writer.
  std::string Sent;
  std::atomic<bool> Done{false};
  std::thread Reader([&] {
    while (!Done) Sent += ReadArrived(Master, 20);
  });
  DrawSomething(Reference.Protocol());
  DrawSomething(Terminal.Protocol());
  Done = true;
  Reader.join();
  Sent += Drain(Master);
  Screen.Feed(Sent);

  for (UINTN Row = 0; Row < Case.Rows && Row + Case.FirstShownRow < 25; ++Row) {
    UINTN ModeRow = Row + Case.FirstShownRow;
    std::u16string Want;
    for (UINTN Column = 0; Column < 80; ++Column) Want.push_back(Expected->Cell(Column, ModeRow).Char);
    EXPECT_EQ(ToUtf8(Screen.Row(static_cast<int>(Row)).substr(0, 80)), ToUtf8(Want)) << "terminal row " << Row;
    for (UINTN Column = 0; Column < 80; ++Column) {
      ASSERT_EQ(Screen.AttributeAt(static_cast<int>(Column), static_cast<int>(Row)),
                Expected->Cell(Column, ModeRow).Attribute)
          << "column " << Column << " terminal row " << Row;
    }
  }
  close(Master);
  close(Slave);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalReplayTest,
                         ::testing::Values(ReplayCase{"LargerTerminal", 120, 40, 0},
                                           ReplayCase{"ExactTerminal", 80, 25, 0},
                                           ReplayCase{"ShorterTerminal", 80, 24, 1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace host
