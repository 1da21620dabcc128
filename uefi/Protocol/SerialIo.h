// Serial I/O protocol (UEFI Specification, console support chapter).
#pragma once
#include "../Base.h"

// Declares the interface to a serial port: line settings, control signals and blocking byte
// transfers. SetAttributes changes the line, and Mode shows the settings in force.
#define EFI_SERIAL_IO_PROTOCOL_GUID                                                \
  {                                                                                \
    0xBB25CF6F, 0xF1D4, 0x11D2, { 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD } \
  }

enum EFI_PARITY_TYPE : UINT32 {
  DefaultParity = 0,
  NoParity = 1,
  EvenParity = 2,
  OddParity = 3,
  MarkParity = 4,
  SpaceParity = 5,
};

// The values are codes and not bit counts: 2 means one and a half stop bits, 3 means two.
enum EFI_STOP_BITS_TYPE : UINT32 {
  DefaultStopBits = 0,
  OneStopBit = 1,
  OneFiveStopBits = 2,
  TwoStopBits = 3,
};

struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;
  UINT32 StopBits;
};

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS (*Reset)(EFI_SERIAL_IO_PROTOCOL *This);
  // Zero for BaudRate, ReceiveFifoDepth, Timeout or DataBits selects the device's default. Timeout
  // is in microseconds.
  EFI_STATUS (*SetAttributes)
  (EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout, EFI_PARITY_TYPE Parity,
   UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits);
  EFI_STATUS (*SetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
  EFI_STATUS (*GetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
  EFI_STATUS (*Write)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  // *BufferSize is in and out; after a timeout it holds the number of bytes that did arrive.
  EFI_STATUS (*Read)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  SERIAL_IO_MODE *Mode;
  // Check Revision before reading this, as an older table ends at Mode.
  const EFI_GUID *DeviceTypeGuid;  // revision 1.1 and later
};

inline constexpr EFI_GUID gEfiSerialIoProtocolGuid = EFI_SERIAL_IO_PROTOCOL_GUID;
