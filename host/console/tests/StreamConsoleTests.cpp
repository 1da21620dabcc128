// The descriptor back ends: a piped run (plain text out, keys from a stream) and a real terminal through
// a pseudo-terminal (ANSI output, raw mode, escape decoding).
#include "host/Firmware.h"
#include "host/console/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace host {
namespace {

std::string Drain(int Fd, int QuietMs = 100) {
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

void Send(int Fd, const std::string &Bytes) { ASSERT_EQ(write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size())); }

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
      Out->SetCursorPosition(Out, static_cast<UINTN>(Out->Mode->CursorColumn), static_cast<UINTN>(Out->Mode->CursorRow));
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

class TerminalConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize Size{};
    Size.ws_col = 120;
    Size.ws_row = 40;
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

}  // namespace
}  // namespace host
