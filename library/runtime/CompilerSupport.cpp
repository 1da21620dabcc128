// What the compiler emits calls to in a freestanding PE image: block memory routines and the stack probe.
// The host build takes these from the C library so that the sanitizers still see every access.
#include "../../uefi/Base.h"

extern "C" {

// Byte loops only: clang would otherwise recognise the idiom and call the very function being defined.
__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  while (Length-- != 0) *To++ = *From++;
  return Destination;
}

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    while (Length-- != 0) *To++ = *From++;
  } else if (To > From) {
    while (Length-- != 0) To[Length] = From[Length];
  }
  return Destination;
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, UINTN Length) {
  auto *To = static_cast<volatile UINT8 *>(Buffer);
  while (Length-- != 0) *To++ = static_cast<UINT8>(Value);
  return Buffer;
}

__attribute__((no_builtin)) int memcmp(const void *A, const void *B, UINTN Length) {
  auto *Left = static_cast<const UINT8 *>(A);
  auto *Right = static_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) return static_cast<int>(Left[Index]) - static_cast<int>(Right[Index]);
  }
  return 0;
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
