// Raw mode for the terminal the console reads: no echo, no line editing, no signals from Ctrl-C. The
// previous settings come back at exit, at RestoreTerminal, and on the usual termination signals.
#pragma once

namespace host {

// Puts Fd into raw mode. OutputFd (or -1) is the terminal the console draws on; its colours, scrolling
// region and cursor are reset at restore. False when Fd is not a terminal.
bool EnterRawMode(int Fd, int OutputFd);
void RestoreTerminal();

}  // namespace host
