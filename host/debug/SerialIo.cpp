// Host serial ports: Serial I/O protocol instances whose settings a test chooses to accept, refuse
// (EFI_INVALID_PARAMETER, as a UART that cannot do them) or fail on (EFI_DEVICE_ERROR, a dead device).
// Every SetAttributes call is recorded.
#include "host/debug/Debug.h"

#include "host/Firmware.h"

#include <memory>

namespace host::debug {
namespace {

// Emulates serial ports whose answers are set by configuration. InstallSerialPort fills the mode,
// publishes the protocol and, for a board UART, adds a device path to the same handle. The
// callbacks cast the interface pointer back to the port. SetAttributes records a request before
// judging it and changes the mode only on success. No data is carried: writes succeed and reads
// time out.
struct SerialPort {
  EFI_SERIAL_IO_PROTOCOL Protocol;  // first: the interface pointer leads back to the port
  SERIAL_IO_MODE Mode;
  SerialPortConfig Config;
  std::vector<SerialSetting> Calls;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Path;  // the device path of a board UART
};

// The firmware holds pointers to each port's Protocol, Mode and Path, so ports stay at fixed heap
// addresses while the vector grows.
std::vector<std::unique_ptr<SerialPort>> gPorts;
int gHook = -1;

SerialPort *PortOf(EFI_SERIAL_IO_PROTOCOL *This) { return reinterpret_cast<SerialPort *>(This); }

EFI_STATUS EFIAPI Reset(EFI_SERIAL_IO_PROTOCOL *This) {
  return PortOf(This)->Config.Failing ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                EFI_PARITY_TYPE Parity, UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits) {
  SerialPort *Port = PortOf(This);
  SerialSetting Setting{
      BaudRate, ReceiveFifoDepth, Timeout, static_cast<UINT32>(Parity), DataBits, static_cast<UINT32>(StopBits)};
  // Recorded ahead of both failure tests, so refused and failed requests show up in SerialCalls
  // too.
  Port->Calls.push_back(Setting);
  if (Port->Config.Failing) return EFI_DEVICE_ERROR;
  // Refuses is optional; when it is empty, every setting is accepted. Failing is tested first and
  // wins.
  if (Port->Config.Refuses && Port->Config.Refuses(Setting)) return EFI_INVALID_PARAMETER;
  // Callers see these values through Protocol.Mode, which points at this structure. They are
  // stored as given, with no default put in place of a zero.
  Port->Mode.BaudRate = BaudRate;
  Port->Mode.ReceiveFifoDepth = ReceiveFifoDepth;
  Port->Mode.Timeout = Timeout;
  Port->Mode.Parity = Parity;
  Port->Mode.DataBits = DataBits;
  Port->Mode.StopBits = StopBits;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI GetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32 *Control) {
  if (Control == nullptr) return EFI_INVALID_PARAMETER;
  *Control = 0;
  return EFI_SUCCESS;
}
// Leaves the size untouched, which tells the caller that all bytes were sent.
EFI_STATUS EFIAPI Write(EFI_SERIAL_IO_PROTOCOL *, UINTN *, VOID *) { return EFI_SUCCESS; }
// Behaves like an idle line: zero bytes received and a timeout.
EFI_STATUS EFIAPI Read(EFI_SERIAL_IO_PROTOCOL *, UINTN *Size, VOID *) {
  if (Size != nullptr) *Size = 0;
  return EFI_TIMEOUT;
}

}  // namespace

EFI_HANDLE InstallSerialPort(const SerialPortConfig &Config) {
  if (gHook < 0) gHook = AddShutdownHook([] { gPorts.clear(); });
  auto Port = std::make_unique<SerialPort>();
  Port->Config = Config;
  // Filled by position: control mask, timeout in microseconds (1000000 is one second), baud rate,
  // FIFO depth, data bits, parity, stop bits.
  Port->Mode = {0, 1000000, Config.BaudRate, 16, Config.DataBits, Config.Parity, Config.StopBits};
  Port->Protocol = {0x00010000, Reset, SetAttributes, SetControl, GetControl, Write, Read, &Port->Mode, nullptr};
  EFI_HANDLE Handle = nullptr;
  if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiSerialIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                                            &Port->Protocol) != EFI_SUCCESS) {
    return nullptr;
  }
  if (Config.Uart) {
    // ACPI node (HID PNP0501, UID), UART node (reserved, baud rate, data bits, parity, stop bits), end.
    std::vector<UINT8> &P = Port->Path;
    // The node length 12 covers a 4-byte header, the 4-byte HID and the 4-byte UID appended next,
    // low byte first.
    P = {2, 1, 12, 0, 0xD0, 0x41, 0x01, 0x05};
    for (int Shift = 0; Shift < 32; Shift += 8) P.push_back(static_cast<UINT8>(Config.Uid >> Shift));
    // Length 19 is the 4-byte header, 4 reserved bytes, 8 of baud rate and one each for data bits,
    // parity and stop bits.
    P.insert(P.end(), {3, 14, 19, 0, 0, 0, 0, 0});
    for (int Shift = 0; Shift < 64; Shift += 8) P.push_back(static_cast<UINT8>(Config.BaudRate >> Shift));
    P.insert(P.end(), {static_cast<UINT8>(Config.DataBits), static_cast<UINT8>(Config.Parity),
                       static_cast<UINT8>(Config.StopBits), 0x7F, 0xFF, 4, 0});
    // Handle now holds the value from the first installation, so both protocols end up on one
    // handle. P is a member of the port and must not grow after this call.
    if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid,
                                                              EFI_NATIVE_INTERFACE, P.data()) != EFI_SUCCESS)
      return nullptr;
  }
  Port->Handle = Handle;
  gPorts.push_back(std::move(Port));
  return Handle;
}

// An unknown handle yields a shared empty list, so the result is a valid reference either way.
const std::vector<SerialSetting> &SerialCalls(EFI_HANDLE Port) {
  static const std::vector<SerialSetting> kNone;
  for (const auto &Each : gPorts) {
    if (Each->Handle == Port) return Each->Calls;
  }
  return kNone;
}

}  // namespace host::debug
