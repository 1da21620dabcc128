// Disk I/O and disk I/O 2 protocols (UEFI Specification 2.10, sections 13.7 and 13.8).
#pragma once
#include "../SystemTable.h"

// Declares byte-granular disk access on top of block devices, in a blocking form and in a form
// that can complete through an event. Offsets and sizes need not be multiples of the block size.
#define EFI_DISK_IO_PROTOCOL_GUID                                                  \
  {                                                                                \
    0xCE345171, 0xBA0B, 0x11D2, { 0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define EFI_DISK_IO2_PROTOCOL_GUID                                                 \
  {                                                                                \
    0x151C8EAE, 0x7F2C, 0x472C, { 0x9E, 0x54, 0x98, 0x28, 0x19, 0x4F, 0x6A, 0x88 } \
  }

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000
#define EFI_DISK_IO2_PROTOCOL_REVISION 0x00020000

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  // Offset is in bytes from the start of the medium. A MediaId that no longer matches the present
  // medium gives EFI_MEDIA_CHANGED, which keeps stale requests off a swapped disk.
  EFI_STATUS (*ReadDisk)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(*WriteDisk)
  (EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, const VOID *Buffer);
};

// Must stay valid until Event is signalled; only then does TransactionStatus hold the result. A
// null Event makes the request blocking.
struct EFI_DISK_IO2_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};

struct EFI_DISK_IO2_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (*Cancel)(EFI_DISK_IO2_PROTOCOL *This);
  EFI_STATUS(*ReadDiskEx)
  (EFI_DISK_IO2_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, EFI_DISK_IO2_TOKEN *Token, UINTN BufferSize,
   VOID *Buffer);
  EFI_STATUS(*WriteDiskEx)
  (EFI_DISK_IO2_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, EFI_DISK_IO2_TOKEN *Token, UINTN BufferSize,
   const VOID *Buffer);
  EFI_STATUS (*FlushDiskEx)(EFI_DISK_IO2_PROTOCOL *This, EFI_DISK_IO2_TOKEN *Token);
};

inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = EFI_DISK_IO_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDiskIo2ProtocolGuid = EFI_DISK_IO2_PROTOCOL_GUID;
