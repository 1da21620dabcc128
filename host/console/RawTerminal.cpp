// Terminal raw mode with a restore that also runs on signals.
#include "host/console/RawTerminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/console/ScreenStreams.h"

namespace host {
namespace {

// Plain globals: the signal handler reads them.
volatile sig_atomic_t gRawActive = 0;
int gRawFd = -1;
int gDrawFd = -1;
termios gSaved;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE};
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];
bool gHandlersInstalled = false;

// Async-signal-safe: only tcsetattr and write.
void RestoreNow() {
  if (!gRawActive) return;
  gRawActive = 0;
  tcsetattr(gRawFd, TCSAFLUSH, &gSaved);
  if (gDrawFd >= 0) {
    const char *Sequence = AnsiScreen::RestoreSequence();
    ssize_t Ignored = write(gDrawFd, Sequence, strlen(Sequence));
    Ignored = write(gDrawFd, "\r\n", 2);
    (void)Ignored;
  }
}

void OnSignal(int Signal) {
  RestoreNow();
  for (size_t I = 0; I < sizeof kSignals / sizeof kSignals[0]; ++I) {
    if (kSignals[I] == Signal) sigaction(Signal, &gPrevious[I], nullptr);
  }
  raise(Signal);
}

void InstallHandlers() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  std::atexit(RestoreNow);
  for (size_t I = 0; I < sizeof kSignals / sizeof kSignals[0]; ++I) {
    // A signal the process ignores (nohup, SIGPIPE in some harnesses) stays ignored: it ends nothing.
    if (sigaction(kSignals[I], nullptr, &gPrevious[I]) != 0 || gPrevious[I].sa_handler == SIG_IGN) continue;
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    sigaction(kSignals[I], &Action, nullptr);
  }
}

}  // namespace

bool EnterRawMode(int Fd, int OutputFd) {
  if (gRawActive) RestoreNow();
  termios Settings;
  if (!isatty(Fd) || tcgetattr(Fd, &Settings) != 0) return false;
  gSaved = Settings;
  Settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // Enter stays CR, Ctrl-S and Ctrl-Q reach the image instead of pausing the terminal.
  Settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | BRKINT | ISTRIP | INPCK);
  Settings.c_cflag |= CS8;
  Settings.c_cc[VMIN] = 1;
  Settings.c_cc[VTIME] = 0;
  gRawFd = Fd;
  gDrawFd = OutputFd;
  InstallHandlers();
  if (tcsetattr(Fd, TCSAFLUSH, &Settings) != 0) return false;
  gRawActive = 1;
  return true;
}

void RestoreTerminal() { RestoreNow(); }

}  // namespace host
