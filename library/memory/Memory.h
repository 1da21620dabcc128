// Pool allocation, block memory routines, GUID helpers, unaligned little-endian access and register
// accessors. Every image carries its own copy.
//
// Ownership: a routine that returns a newly allocated buffer hands it to its caller, who frees it with
// PoolRelease. All pool memory is boot-services data; there is no other heap.
#pragma once
#include "../../uefi/Uefi.h"

// Pool. Each returns null when the boot service fails.
VOID *PoolAllocBootData(UINTN Size);
VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZeroed(UINTN Size);
// A new buffer holding Size bytes of Source.
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);
// A new zeroed buffer of NewSize bytes takes min(OldSize, NewSize) bytes of OldBuffer, which is then
// freed. On failure the result is null and OldBuffer is left as it was (still owned by the caller):
// every routine that grows a buffer keeps this contract.
VOID *PoolResize(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
// Returns Buffer to the pool; it must have come from the pool. A null Buffer is ignored (the boot
// service itself rejects it), so callers need no guard.
VOID PoolRelease(VOID *Buffer);

// Block routines; each returns its first pointer argument and needs no alignment.
// Overlap in either direction is allowed: the result is as if Source went through a temporary.
VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length);
// Low 8 bits of Value.
VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value);
// Length in bytes, halved to a count of 16-bit units (an odd last byte is left alone).
VOID *MemoryFill16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *MemoryFill32Core(VOID *Buffer, UINTN Count, UINT32 Value);
VOID *MemoryFill64Core(VOID *Buffer, UINTN Count, UINT64 Value);
// Zero fills may use the cache-block zeroing instruction: never point them at device memory.
VOID *MemoryZero(VOID *Buffer, UINTN Length);
// First differing byte of A minus that of B, as unsigned bytes; 0 when equal, Length is 0 or A == B.
INTN MemoryCompare(const VOID *A, const VOID *B, UINTN Length);

// A null B stands for the all-zero GUID.
BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B);
EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source);

// Little-endian values at any address.
UINT16 PutUnaligned16(VOID *Buffer, UINT16 Value);
UINT32 PutUnaligned32(VOID *Buffer, UINT32 Value);
UINT16 GetUnaligned16(const VOID *Buffer);
UINT32 GetUnaligned32(const VOID *Buffer);
UINT64 GetUnaligned64(const VOID *Buffer);

// Memory-mapped registers: loads are followed by a load barrier, stores preceded by a store barrier, so a
// sequence of accesses reaches the device in program order.
UINT8 FencedLoad8(UINTN Address);
UINT16 FencedLoad16(UINTN Address);
UINT32 FencedLoad32(UINTN Address);
UINT64 FencedLoad64(UINTN Address);
UINT8 FencedStore8(UINTN Address, UINT8 Value);
UINT16 FencedStore16(UINTN Address, UINT16 Value);
UINT32 FencedStore32(UINTN Address, UINT32 Value);
UINT64 FencedStore64(UINTN Address, UINT64 Value);
UINT8 MmioGet8(UINTN Address);
UINT16 MmioGet16(UINTN Address);
UINT32 MmioGet32(UINTN Address);
UINT64 MmioGet64(UINTN Address);
UINT8 MmioPut8(UINTN Address, UINT8 Value);
UINT16 MmioPut16(UINTN Address, UINT16 Value);
UINT32 MmioPut32(UINTN Address, UINT32 Value);
UINT64 MmioPut64(UINTN Address, UINT64 Value);
// The processor has no separate I/O port space: always 0.
UINT8 PortGet8(UINTN Port);
UINT16 PortGet16(UINTN Port);
UINT32 PortGet32(UINTN Port);
UINT64 PortGet64(UINTN Port);
