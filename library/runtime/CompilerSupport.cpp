// What the compiler emits calls to in a freestanding PE image: block memory routines and the stack probe.
// The host build takes these from the C library so that the sanitizers still see every access.
#include "../../uefi/Base.h"
#include "../memory/BlockRoutines.h"

extern "C" {

// The same tuned bodies as MemoryCopy, MemoryFill and MemoryCompare (shared inline code, so the runtime
// needs no link-time dependency on the memory library); they are marked no_builtin, so clang cannot turn
// them back into calls to the very functions defined here.
NO_BUILTIN void *memcpy(void *Destination, const void *Source, UINTN Length) {
  memory_detail::CopyBlock(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
  return Destination;
}

NO_BUILTIN void *memmove(void *Destination, const void *Source, UINTN Length) {
  memory_detail::CopyBlock(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
  return Destination;
}

NO_BUILTIN void *memset(void *Buffer, int Value, UINTN Length) {
  memory_detail::FillPattern(static_cast<UINT8 *>(Buffer), Length, static_cast<UINT8>(Value) * 0x0101010101010101ULL);
  return Buffer;
}

NO_BUILTIN int memcmp(const void *A, const void *B, UINTN Length) {
  return static_cast<int>(memory_detail::CompareBlock(A, B, Length));
}

// Frames over 4 KiB call this with the frame size / 16 in x15; touch each page from the top down so that
// a guard page, where the firmware has one, is hit in order. Only x16 and x17 may be clobbered.
__asm__(
    ".globl __chkstk\n"
    "__chkstk:\n"
    "  lsl x16, x15, #4\n"
    "  mov x17, sp\n"
    "1:\n"
    "  sub x17, x17, #4096\n"
    "  subs x16, x16, #4096\n"
    "  ldr xzr, [x17]\n"
    "  b.gt 1b\n"
    "  ret\n");

// A function-local static with a destructor registers it here; images never exit through a C runtime.
int atexit(void (*)(void)) { return 0; }
}
