// Block copy, fill and compare: thin entry points over the shared bodies in BlockRoutines.h.
#include "BlockRoutines.h"
#include "Memory.h"

using namespace memory_detail;

NO_BUILTIN VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  CopyBlock(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
  return Destination;
}

NO_BUILTIN VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  FillPattern(static_cast<UINT8 *>(Buffer), Length, Value * 0x0101010101010101ULL);
  return Buffer;
}

NO_BUILTIN VOID *MemoryFill16(VOID *Buffer, UINTN Length, UINT16 Value) {
  FillPattern(static_cast<UINT8 *>(Buffer), Length & ~static_cast<UINTN>(1), Value * 0x0001000100010001ULL);
  return Buffer;
}

NO_BUILTIN VOID *MemoryFill32Core(VOID *Buffer, UINTN Count, UINT32 Value) {
  FillPattern(static_cast<UINT8 *>(Buffer), Count * 4, Value * 0x0000000100000001ULL);
  return Buffer;
}

NO_BUILTIN VOID *MemoryFill64Core(VOID *Buffer, UINTN Count, UINT64 Value) {
  FillPattern(static_cast<UINT8 *>(Buffer), Count * 8, Value);
  return Buffer;
}

NO_BUILTIN VOID *MemoryZero(VOID *Buffer, UINTN Length) {
  FillPattern(static_cast<UINT8 *>(Buffer), Length, 0);
  return Buffer;
}

NO_BUILTIN INTN MemoryCompare(const VOID *A, const VOID *B, UINTN Length) { return CompareBlock(A, B, Length); }
