// The host machine's serial ports and the terminals on them, as a platform with 16550 UARTs offers them:
//
//   controller  Serial(Uid)                                  (an ACPI node, HID PNP0501)
//   serial I/O  Serial(Uid)/Uart(115200,8,N,1)               made by the host serial driver
//   terminal    Serial(Uid)/Uart(115200,8,N,1)/VenPcAnsi()   made by the host terminal driver
//
// Connecting a controller makes its serial I/O child and the terminal on it (simple text input, input-ex
// and output over a grid of its own). A remaining path names what to make: a UART node sets the line's
// attributes, a terminal vendor node (PC-ANSI, VT100, VT100+, VT-UTF8, TTY) the terminal's type; without
// one the port keeps its settings and the terminal is PC-ANSI. A later connect with another UART node or
// type changes the existing child (and its device path) instead of making a second one.
//
//   host::InstallConsoles({});
//   host::InstallSerialPorts({{.Uid = 0}, {.Uid = 1}});
//   host::ConnectSerialConsoles();   // as a boot manager connects the console variables
//   host::WriteConsoleVariables();   // ConIn/ConOut/ErrOut (when absent) and the three *Dev variables
#pragma once
#include <vector>

#include "host/console/KeySources.h"
#include "host/console/ScreenGrid.h"
#include "uefi/Protocol/SerialIo.h"
#include "uefi/Uefi.h"

namespace host {

struct SerialPortSpec {
  UINT32 Uid = 0;
  UINT64 BaudRate = 115200;
  UINT8 DataBits = 8;
  EFI_PARITY_TYPE Parity = NoParity;
  EFI_STOP_BITS_TYPE StopBits = OneStopBit;
};

// The two drivers (once per boot) and one controller handle per port. Needs a booted platform; the ports
// go at Shutdown. EFI_INVALID_PARAMETER for two ports with one UID.
EFI_STATUS InstallSerialPorts(const std::vector<SerialPortSpec> &Ports);

// Connects every port as the console variables ask: the first instance of ConIn, ConOut or ErrOut that
// begins with the port's controller path decides the line settings and terminal type; a port named in
// none is connected with its own settings and a PC-ANSI terminal.
EFI_STATUS ConnectSerialConsoles();

// ConInDev, ConOutDev, ErrOutDev (volatile): the host's console devices, then every terminal that exists.
// ConIn, ConOut, ErrOut (non-volatile), only when absent: the host's console, then the terminal of the
// first port. Call after InstallConsoles; again whenever terminals come or go (the terminal driver does).
EFI_STATUS WriteConsoleVariables();

// The handles of a port by UID: its controller, its serial I/O child and its terminal (null when absent).
EFI_HANDLE SerialControllerHandle(UINT32 Uid);
EFI_HANDLE SerialIoHandle(UINT32 Uid);
EFI_HANDLE TerminalHandle(UINT32 Uid);
// What the terminal on that port shows, and the keys typed on it (null without a terminal).
ScreenGrid *TerminalGrid(UINT32 Uid);
KeyScript *TerminalKeys(UINT32 Uid);
// The index of the terminal's type (0 PC-ANSI ... 4 TTY), -1 without a terminal.
int TerminalTypeIndex(UINT32 Uid);

// Device-path bytes (end node included) for tests and fixtures: the controller, and a terminal path of
// that UID, line settings and type index.
std::vector<UINT8> SerialControllerPath(UINT32 Uid);
std::vector<UINT8> TerminalPath(const SerialPortSpec &Line, UINTN TypeIndex);

}  // namespace host
