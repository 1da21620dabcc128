// PCI root bridge I/O protocol (UEFI Specification, PCI bus support chapter) and the ACPI address-space
// descriptors its Configuration member returns.
#pragma once
#include "../Base.h"

// Declares the interface to one PCI root bridge: register access, DMA mapping and the address
// ranges the bridge decodes. Mem, Io and Pci share one access signature, with Width and Count
// setting the size of a transfer. DMA follows a fixed order: allocate a buffer, map it, run the
// transfer, unmap, then free. Configuration returns a packed list of ACPI descriptors that a
// caller walks up to the end tag.
#define EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID                                       \
  {                                                                                \
    0x2F707EBB, 0x4A1A, 0x11D4, { 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

// The low two bits give the unit size, 1 << (Width & 3) bytes: EfiPciWidthFifoUint32 is 6, so 1 <<
// 2 = 4. Fifo widths keep the device address fixed while the buffer advances; Fill widths repeat
// one buffer value over advancing addresses.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8 = 0,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_STATUS (*Read)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
   VOID *Buffer);
  EFI_STATUS (*Write)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
   VOID *Buffer);
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  // Reads until (value & Mask) == Value or until Delay, in units of 100 ns, runs out; *Result
  // holds the last value read.
  EFI_STATUS (*PollMem)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
   UINT64 Value, UINT64 Delay, UINT64 *Result);
  EFI_STATUS (*PollIo)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINT64 Mask,
   UINT64 Value, UINT64 Delay, UINT64 *Result);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  // Address packs bus, device, function and register into bytes 3 to 0: bus 1, device 2, function
  // 0, register 0x10 is 0x01020010.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_STATUS (*CopyMem)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 DestAddress,
   UINT64 SrcAddress, UINTN Count);
  // *NumberOfBytes may come back smaller than requested, so a long transfer may need several
  // mappings. Keep *Mapping for Unmap.
  EFI_STATUS (*Map)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT32 Operation, VOID *HostAddress, UINTN *NumberOfBytes,
   EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS (*Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID *Mapping);
  EFI_STATUS (*AllocateBuffer)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT32 Type, UINT32 MemoryType, UINTN Pages, VOID **HostAddress,
   UINT64 Attributes);
  EFI_STATUS (*FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS (*Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
  EFI_STATUS (*GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports, UINT64 *Attributes);
  EFI_STATUS (*SetAttributes)
  (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes, UINT64 *ResourceBase, UINT64 *ResourceLength);
  EFI_STATUS (*Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources);
  UINT32 SegmentNumber;
};

// ACPI QWORD address-space descriptor and the end tag that closes a list of them.
#define ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR 0x8A
#define ACPI_END_TAG_DESCRIPTOR 0x79
#define ACPI_ADDRESS_SPACE_TYPE_MEM 0x00
#define ACPI_ADDRESS_SPACE_TYPE_IO 0x01
#define ACPI_ADDRESS_SPACE_TYPE_BUS 0x02

#pragma pack(push, 1)
// Packing puts Len at offset 1 and the first 64-bit field at offset 6. Len leaves out the 3 bytes
// before its own end: 46 - 3 = 43, so the next descriptor is at Len + 3.
struct EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;
  UINT16 Len;
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};
struct EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;
  UINT8 Checksum;
};
#pragma pack(pop)

inline constexpr EFI_GUID gEfiPciRootBridgeIoProtocolGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
