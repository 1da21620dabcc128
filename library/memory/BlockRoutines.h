// Private to the memory family and the aarch64 compiler-support routines (memcpy and friends call these
// same bodies, so they must never be turned back into calls to memcpy/memset: hence no_builtin).
// Unaligned 16-byte and scalar accesses go through may_alias types the compiler turns into single loads
// and stores (q registers on aarch64).
#pragma once
#include "../../uefi/Base.h"

#define NO_BUILTIN __attribute__((no_builtin))

namespace memory_detail {

typedef UINT64 Block16 __attribute__((vector_size(16), aligned(1), may_alias));
typedef UINT64 Word64 __attribute__((aligned(1), may_alias));
typedef UINT32 Word32 __attribute__((aligned(1), may_alias));
typedef UINT16 Word16 __attribute__((aligned(1), may_alias));

inline Block16 Load16(const UINT8 *P) { return *reinterpret_cast<const Block16 *>(P); }
inline void Store16(UINT8 *P, Block16 V) { *reinterpret_cast<Block16 *>(P) = V; }
inline UINT64 Load8(const UINT8 *P) { return *reinterpret_cast<const Word64 *>(P); }
inline void Store8(UINT8 *P, UINT64 V) { *reinterpret_cast<Word64 *>(P) = V; }
inline UINT32 Load4(const UINT8 *P) { return *reinterpret_cast<const Word32 *>(P); }
inline void Store4(UINT8 *P, UINT32 V) { *reinterpret_cast<Word32 *>(P) = V; }
inline UINT16 Load2(const UINT8 *P) { return *reinterpret_cast<const Word16 *>(P); }
inline void Store2(UINT8 *P, UINT16 V) { *reinterpret_cast<Word16 *>(P) = V; }

// ---- copy: short copies load everything before the first store; long copies load the unaligned head
// and tail up front, move 64-byte blocks in the safe direction, and store head and tail last.

NO_BUILTIN inline void CopyShort(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (Length <= 16) {
    if (Length >= 8) {
      UINT64 A = Load8(From), B = Load8(From + Length - 8);
      Store8(To, A);
      Store8(To + Length - 8, B);
    } else if (Length >= 4) {
      UINT32 A = Load4(From), B = Load4(From + Length - 4);
      Store4(To, A);
      Store4(To + Length - 4, B);
    } else if (Length >= 2) {
      UINT16 A = Load2(From), B = Load2(From + Length - 2);
      Store2(To, A);
      Store2(To + Length - 2, B);
    } else {
      *To = *From;
    }
    return;
  }
  if (Length <= 32) {
    Block16 A = Load16(From), B = Load16(From + Length - 16);
    Store16(To, A);
    Store16(To + Length - 16, B);
    return;
  }
  if (Length <= 64) {
    Block16 A = Load16(From), B = Load16(From + 16);
    Block16 C = Load16(From + Length - 32), D = Load16(From + Length - 16);
    Store16(To, A);
    Store16(To + 16, B);
    Store16(To + Length - 32, C);
    Store16(To + Length - 16, D);
    return;
  }
  // 65 to 96 bytes: the first and the last 48.
  Block16 A = Load16(From), B = Load16(From + 16), C = Load16(From + 32);
  Block16 D = Load16(From + Length - 48), E = Load16(From + Length - 32), F = Load16(From + Length - 16);
  Store16(To, A);
  Store16(To + 16, B);
  Store16(To + 32, C);
  Store16(To + Length - 48, D);
  Store16(To + Length - 32, E);
  Store16(To + Length - 16, F);
}

NO_BUILTIN inline void CopyForward(UINT8 *To, const UINT8 *From, UINTN Length) {
  Block16 Head = Load16(From);
  Block16 T0 = Load16(From + Length - 64), T1 = Load16(From + Length - 48);
  Block16 T2 = Load16(From + Length - 32), T3 = Load16(From + Length - 16);
  // First block at the first 16-byte boundary after the start of the destination; Head covers the gap.
  UINTN Offset = 16 - (reinterpret_cast<UINTN>(To) & 15);
  while (Length - Offset > 64) {
    Block16 A = Load16(From + Offset), B = Load16(From + Offset + 16);
    Block16 C = Load16(From + Offset + 32), D = Load16(From + Offset + 48);
    Store16(To + Offset, A);
    Store16(To + Offset + 16, B);
    Store16(To + Offset + 32, C);
    Store16(To + Offset + 48, D);
    Offset += 64;
  }
  Store16(To + Length - 64, T0);
  Store16(To + Length - 48, T1);
  Store16(To + Length - 32, T2);
  Store16(To + Length - 16, T3);
  Store16(To, Head);
}

NO_BUILTIN inline void CopyBackward(UINT8 *To, const UINT8 *From, UINTN Length) {
  Block16 Tail = Load16(From + Length - 16);
  Block16 H0 = Load16(From), H1 = Load16(From + 16), H2 = Load16(From + 32), H3 = Load16(From + 48);
  // Blocks end at the last 16-byte boundary of the destination; Tail covers what lies beyond it.
  UINTN End = Length - (reinterpret_cast<UINTN>(To + Length) & 15);
  while (End > 64) {
    End -= 64;
    Block16 A = Load16(From + End), B = Load16(From + End + 16);
    Block16 C = Load16(From + End + 32), D = Load16(From + End + 48);
    Store16(To + End + 48, D);
    Store16(To + End + 32, C);
    Store16(To + End + 16, B);
    Store16(To + End, A);
  }
  Store16(To, H0);
  Store16(To + 16, H1);
  Store16(To + 32, H2);
  Store16(To + 48, H3);
  Store16(To + Length - 16, Tail);
}

// Any overlap: as if Source went through a temporary.
NO_BUILTIN inline void CopyBlock(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (Length == 0 || To == From) return;
  if (Length <= 96) {
    CopyShort(To, From, Length);
  } else if (To > From && To < From + Length) {
    CopyBackward(To, From, Length);
  } else {
    CopyForward(To, From, Length);
  }
}

// ---- fill: the value is replicated into a 16-byte pattern; up to 16 bytes overlapping scalar stores, up to
// 96 overlapping 16-byte stores, more 64-byte blocks from a 16-byte boundary; large zero fills use the
// cache-block zeroing instruction where the processor allows it.

#if defined(__aarch64__)
// Size of the block that DC ZVA clears, or 0 when the instruction is prohibited (DCZID_EL0.DZP).
inline UINTN ZeroBlockSize() {
  UINT64 Id;
  __asm__ volatile("mrs %0, dczid_el0" : "=r"(Id));
  if ((Id & 0x10) != 0) return 0;
  return static_cast<UINTN>(4) << (Id & 0xF);
}

NO_BUILTIN inline void ZeroByCacheBlocks(UINT8 *To, UINTN Length) {
  Block16 Zero = {0, 0};
  // Unaligned first and last 64 bytes by stores; whole 64-byte blocks in between by DC ZVA.
  Store16(To, Zero);
  Store16(To + 16, Zero);
  Store16(To + 32, Zero);
  Store16(To + 48, Zero);
  UINT8 *Block = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(To) + 64) & ~static_cast<UINTN>(63));
  UINT8 *End = To + Length - 64;
  for (; Block < End; Block += 64) __asm__ volatile("dc zva, %0" : : "r"(Block) : "memory");
  Store16(End, Zero);
  Store16(End + 16, Zero);
  Store16(End + 32, Zero);
  Store16(End + 48, Zero);
}
#endif

// Length is a multiple of the element size; Pattern holds the element repeated from byte 0.
NO_BUILTIN inline void FillPattern(UINT8 *To, UINTN Length, UINT64 Pattern) {
  if (Length == 0) return;
  if (Length <= 16) {
    if (Length >= 8) {
      Store8(To, Pattern);
      Store8(To + Length - 8, Pattern);
    } else if (Length >= 4) {
      Store4(To, static_cast<UINT32>(Pattern));
      Store4(To + Length - 4, static_cast<UINT32>(Pattern));
    } else if (Length >= 2) {
      Store2(To, static_cast<UINT16>(Pattern));
      Store2(To + Length - 2, static_cast<UINT16>(Pattern));
    } else {
      *To = static_cast<UINT8>(Pattern);
    }
    return;
  }
  Block16 Value = {Pattern, Pattern};
  if (Length <= 96) {
    for (UINTN Offset = 0; Offset + 16 < Length; Offset += 16) Store16(To + Offset, Value);
    Store16(To + Length - 16, Value);
    return;
  }
#if defined(__aarch64__)
  if (Pattern == 0 && Length >= 256 && ZeroBlockSize() == 64) {
    ZeroByCacheBlocks(To, Length);
    return;
  }
#endif
  Store16(To, Value);
  UINTN Offset = 16 - (reinterpret_cast<UINTN>(To) & 15);
  // The aligned stores start Offset bytes in: rotate the pattern so each element keeps its phase.
  UINTN Shift = (Offset & 7) * 8;
  UINT64 Rotated = Shift == 0 ? Pattern : (Pattern >> Shift) | (Pattern << (64 - Shift));
  Block16 Aligned = {Rotated, Rotated};
  while (Length - Offset > 64) {
    Store16(To + Offset, Aligned);
    Store16(To + Offset + 16, Aligned);
    Store16(To + Offset + 32, Aligned);
    Store16(To + Offset + 48, Aligned);
    Offset += 64;
  }
  // The last 64 bytes end on an element boundary, so the unrotated pattern fits them.
  Store16(To + Length - 64, Value);
  Store16(To + Length - 48, Value);
  Store16(To + Length - 32, Value);
  Store16(To + Length - 16, Value);
}

// ---- compare: 8 bytes at a time when both pointers share their alignment within 8 bytes, else bytes.

inline INTN FirstDifference(UINT64 Left, UINT64 Right) {
  UINT64 Diff = Left ^ Right;
  unsigned Shift = static_cast<unsigned>(__builtin_ctzll(Diff)) & ~7u;
  return static_cast<INTN>((Left >> Shift) & 0xFF) - static_cast<INTN>((Right >> Shift) & 0xFF);
}

NO_BUILTIN inline INTN CompareBlock(const VOID *A, const VOID *B, UINTN Length) {
  auto *Left = static_cast<const UINT8 *>(A);
  auto *Right = static_cast<const UINT8 *>(B);
  if (Length == 0 || Left == Right) return 0;
  const UINT8 *End = Left + Length;
  UINTN Misalign = reinterpret_cast<UINTN>(Left) & 7;
  if (Misalign == (reinterpret_cast<UINTN>(Right) & 7)) {
    // Only whole aligned words that end inside the range are read, so nothing past the end is touched;
    // the first word starts before the range and its leading bytes are masked off.
    const UINT8 *WordLeft = Left - Misalign;
    const UINT8 *WordRight = Right - Misalign;
    if (WordLeft + 8 <= End) {
      UINT64 Mask = ~0ULL << (Misalign * 8);
      UINT64 L = Load8(WordLeft) & Mask, R = Load8(WordRight) & Mask;
      if (L != R) return FirstDifference(L, R);
      WordLeft += 8;
      WordRight += 8;
      for (; WordLeft + 8 <= End; WordLeft += 8, WordRight += 8) {
        L = *reinterpret_cast<const UINT64 *>(WordLeft);
        R = *reinterpret_cast<const UINT64 *>(WordRight);
        if (L != R) return FirstDifference(L, R);
      }
      Left = WordLeft;
      Right = WordRight;
    }
  }
  for (; Left < End; ++Left, ++Right) {
    if (*Left != *Right) return static_cast<INTN>(*Left) - static_cast<INTN>(*Right);
  }
  return 0;
}

}  // namespace memory_detail
