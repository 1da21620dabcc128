// Pool allocation on the boot services: boot-services data only, no header or tracking of our own.
#include "../runtime/ImageGlobals.h"
#include "Memory.h"

// Allocations all pass through this function, which turns any status other than success into
// nullptr; the variants below then zero or fill the buffer, and PoolRelease hands it back.
VOID *PoolAllocBootData(UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) return nullptr;
  return Buffer;
}

VOID *PoolAlloc(UINTN Size) { return PoolAllocBootData(Size); }

VOID *PoolAllocZeroed(UINTN Size) {
  VOID *Buffer = PoolAllocBootData(Size);
  if (Buffer != nullptr) MemoryZero(Buffer, Size);
  return Buffer;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAllocBootData(Size);
  if (Buffer != nullptr) MemoryCopy(Buffer, Source, Size);
  return Buffer;
}

VOID *PoolResize(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  // Zeroed first, so growing from 16 to 64 bytes leaves the last 48 zero. If this fails, the old
  // buffer is untouched and still the caller's.
  VOID *Buffer = PoolAllocZeroed(NewSize);
  if (Buffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    MemoryCopy(Buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    PoolRelease(OldBuffer);
  }
  return Buffer;
}

VOID PoolRelease(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}
