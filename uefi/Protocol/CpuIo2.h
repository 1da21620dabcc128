// CPU I/O 2 protocol (Platform Initialization Specification, DXE CIS): memory and I/O cycles.
#pragma once
#include "../Base.h"

// Describes the service that performs processor memory and I/O port cycles. Mem and Io share one
// pair of function types, so the member chosen selects the address space, while Width sets the
// size and stepping of each access.
#define EFI_CPU_IO2_PROTOCOL_GUID                                                  \
  {                                                                                \
    0xAD61F191, 0xAE5F, 0x4C0E, { 0xB9, 0xFA, 0xE8, 0x69, 0xD2, 0x88, 0xC6, 0x4F } \
  }

// Values run in groups of four, so the low two bits give the size: FifoUint16 is 5, 5 & 3 is 1,
// and 1 << 1 is 2 bytes. Fifo keeps the address fixed; Fill keeps the buffer fixed.
enum EFI_CPU_IO_PROTOCOL_WIDTH : UINT32 {
  EfiCpuIoWidthUint8 = 0,
  EfiCpuIoWidthUint16,
  EfiCpuIoWidthUint32,
  EfiCpuIoWidthUint64,
  EfiCpuIoWidthFifoUint8,
  EfiCpuIoWidthFifoUint16,
  EfiCpuIoWidthFifoUint32,
  EfiCpuIoWidthFifoUint64,
  EfiCpuIoWidthFillUint8,
  EfiCpuIoWidthFillUint16,
  EfiCpuIoWidthFillUint32,
  EfiCpuIoWidthFillUint64,
  EfiCpuIoWidthMaximum
};

struct EFI_CPU_IO2_PROTOCOL;

struct EFI_CPU_IO_PROTOCOL_ACCESS {
  EFI_STATUS (*Read)
  (EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);
  EFI_STATUS (*Write)
  (EFI_CPU_IO2_PROTOCOL *This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);
};

struct EFI_CPU_IO2_PROTOCOL {
  EFI_CPU_IO_PROTOCOL_ACCESS Mem;
  EFI_CPU_IO_PROTOCOL_ACCESS Io;
};

inline constexpr EFI_GUID gEfiCpuIo2ProtocolGuid = EFI_CPU_IO2_PROTOCOL_GUID;
