// Little-endian values at any address, byte by byte.
#include "Memory.h"

// Wider values are split into or joined from halves, low half first, down to single bytes, so
// neither the buffer's alignment nor the processor's byte order matters.
UINT16 PutUnaligned16(VOID *Buffer, UINT16 Value) {
  auto *To = static_cast<UINT8 *>(Buffer);
  To[0] = static_cast<UINT8>(Value);
  To[1] = static_cast<UINT8>(Value >> 8);
  return Value;
}

UINT32 PutUnaligned32(VOID *Buffer, UINT32 Value) {
  auto *To = static_cast<UINT8 *>(Buffer);
  PutUnaligned16(To, static_cast<UINT16>(Value));
  // 0x11223344 ends up as 44 33 22 11.
  PutUnaligned16(To + 2, static_cast<UINT16>(Value >> 16));
  return Value;
}

UINT16 GetUnaligned16(const VOID *Buffer) {
  auto *From = static_cast<const UINT8 *>(Buffer);
  return static_cast<UINT16>(From[0] | (From[1] << 8));
}

UINT32 GetUnaligned32(const VOID *Buffer) {
  auto *From = static_cast<const UINT8 *>(Buffer);
  return GetUnaligned16(From) | (static_cast<UINT32>(GetUnaligned16(From + 2)) << 16);
}

UINT64 GetUnaligned64(const VOID *Buffer) {
  auto *From = static_cast<const UINT8 *>(Buffer);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return GetUnaligned32(From) | (static_cast<UINT64>(GetUnaligned32(From + 4)) << 32);
}
