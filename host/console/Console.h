// The host firmware's consoles: one console-in handle (simple text input and input-ex) and one or two
// console-out handles (simple text output), each with a vendor device path of its own, set into the
// system table as ConIn, ConOut and StdErr.
//
// Typical use:
//   host::Boot();
//   host::InstallConsoles(host::ConsoleConfigForProcess());  // the firmware program
//   host::InstallConsoles({});                                // a test: grid screen, key script
//   host::ConsoleKeys()->PushText("ver{enter}");
//   ... run an image ...
//   EXPECT_EQ(host::ConsoleGrid()->Dump(), ExpectedScreen);
#pragma once
#include "host/console/KeySources.h"
#include "host/console/ScreenGrid.h"
#include "host/console/TextInput.h"
#include "host/console/TextOutput.h"
#include "uefi/Uefi.h"

namespace host {

enum class ScreenKind {
  Grid,      // in memory, for tests
  Terminal,  // a real terminal, ANSI/VT100 sequences and UTF-8
  Plain,     // characters and line ends only
};

enum class KeyInputKind {
  Script,    // keys pushed by a test (ConsoleKeys())
  Terminal,  // a terminal put into raw mode
  Stream,    // bytes from a pipe or a file; its end ends the run when an image waits for a key
};

struct ConsoleConfig {
  ScreenKind Screen = ScreenKind::Grid;
  int ScreenFd = 1;  // Terminal and Plain
  KeyInputKind Input = KeyInputKind::Script;
  int InputFd = 0;  // Terminal and Stream
  // Script: end the run when an image waits for a key after the last one.
  bool EndAtExhaustion = true;
  // Poll the key source this often, so that key notifications (Ctrl-C) run while nobody reads keys.
  // 0: keys arrive only when an image reads or waits for one (tests on the virtual clock).
  UINT32 PollIntervalMs = 0;
  // StdErr on a console of its own; otherwise it is the ConOut console.
  bool SeparateStdErr = false;
  ScreenKind StdErrScreen = ScreenKind::Plain;
  int StdErrFd = 2;
  // Mode set at start.
  UINTN InitialMode = 0;
  // Grid and Plain: one more mode after 100x31 (both 0: none). Terminal: the terminal's own size is that
  // mode when it is larger than 100x31.
  UINTN ExtraColumns = 0;
  UINTN ExtraRows = 0;
  // Terminal: the size to assume when the descriptor cannot tell (0: ask the terminal).
  UINTN TerminalColumns = 0;
  UINTN TerminalRows = 0;
};

// What the firmware program uses: a terminal on both sides when standard input and output are terminals;
// otherwise keys from standard input as a stream (or a raw terminal) and plain text on standard output.
ConsoleConfig ConsoleConfigForProcess();

// Creates the consoles and puts them into the system table (CRC recomputed). Replaces consoles installed
// earlier. Needs a booted platform.
EFI_STATUS InstallConsoles(const ConsoleConfig &Config = {});
// Uninstalls the consoles, clears the system-table entries that still point at them and puts the terminal
// back. Also runs at Shutdown. The accessors below keep answering for the removed consoles (a test reads
// the screen after Shutdown) until the next InstallConsoles.
void RemoveConsoles();

// The ConOut screen when it is a grid, else null.
ScreenGrid *ConsoleGrid();
// The StdErr screen when it is a grid of its own (SeparateStdErr with ScreenKind::Grid), else null.
ScreenGrid *StdErrGrid();
// The key script when the input is scripted, else null.
KeyScript *ConsoleKeys();
// The console objects themselves (null before InstallConsoles).
TextOutput *ConsoleOutput();
TextInput *ConsoleInput();

// Vendor GUIDs of the consoles' device-path nodes.
inline constexpr EFI_GUID gHostConsoleInGuid = {
    0x6F1A3C52, 0x8E0D, 0x4B7A, {0x9C, 0x41, 0x2D, 0x5E, 0x77, 0x10, 0xA3, 0x01}};
inline constexpr EFI_GUID gHostConsoleOutGuid = {
    0x6F1A3C52, 0x8E0D, 0x4B7A, {0x9C, 0x41, 0x2D, 0x5E, 0x77, 0x10, 0xA3, 0x02}};
inline constexpr EFI_GUID gHostStdErrGuid = {
    0x6F1A3C52, 0x8E0D, 0x4B7A, {0x9C, 0x41, 0x2D, 0x5E, 0x77, 0x10, 0xA3, 0x03}};

}  // namespace host
