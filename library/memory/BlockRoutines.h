// Private to the memory family and the aarch64 compiler-support routines (memcpy and friends call these
// same bodies, so they must never be turned back into calls to memcpy/memset: hence no_builtin).
//
// The copy and fill bodies are templates over the vector width in bytes. They are always inlined, so the
// instructions come from the function they land in: 16-byte q registers on aarch64 (paired into ldp/stp),
// and on x86-64 hosts whatever the entry point in MemoryBlocks.cpp was compiled for (SSE2 or AVX2, chosen
// once at run time; the AVX-512 bodies there take the same bands in assembly). Vectors are moved only
// through the macros below and never passed to or returned from a function, whose calling convention
// would then depend on the target.
#pragma once
#include "../../uefi/Base.h"

#define NO_BUILTIN __attribute__((no_builtin))
#define BLOCK_INLINE __attribute__((always_inline)) inline

namespace memory_detail {

// Unaligned accesses through may_alias types: one load or store each.
template <UINTN Width>
struct Vector {
  typedef UINT64 Type __attribute__((vector_size(Width), aligned(1), may_alias));
};
typedef Vector<16>::Type Block16;
typedef UINT64 Word64 __attribute__((aligned(1), may_alias));
typedef UINT32 Word32 __attribute__((aligned(1), may_alias));
typedef UINT16 Word16 __attribute__((aligned(1), may_alias));

#define MEMORY_LOAD(Type, Pointer) (*reinterpret_cast<const Type *>(Pointer))
#define MEMORY_STORE(Type, Pointer, Value) (*reinterpret_cast<Type *>(Pointer) = (Value))

inline UINT64 Load8(const UINT8 *P) { return MEMORY_LOAD(Word64, P); }
inline void Store8(UINT8 *P, UINT64 V) { MEMORY_STORE(Word64, P, V); }
inline UINT32 Load4(const UINT8 *P) { return MEMORY_LOAD(Word32, P); }
inline void Store4(UINT8 *P, UINT32 V) { MEMORY_STORE(Word32, P, V); }
inline UINT16 Load2(const UINT8 *P) { return MEMORY_LOAD(Word16, P); }
inline void Store2(UINT8 *P, UINT16 V) { MEMORY_STORE(Word16, P, V); }

// Copies and fills of at least this many bytes (more than a last-level cache holds) skip the cache on their
// stores: what they write would not stay in it anyway, and reading the destination lines in first only
// costs bandwidth.
constexpr UINTN kStreamingStores = static_cast<UINTN>(32) << 20;

#if defined(__x86_64__)
// From about twice this (source and destination outgrow the first-level cache) the processor's own string
// move beats any vector loop on x86-64 processors with wide vectors; it takes no overlap.
constexpr UINTN kStringMove = 20 * 1024;

BLOCK_INLINE void StringMove(UINT8 *To, const UINT8 *From, UINTN Length) {
  __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
}

// The same for fills of one repeated byte, from where the vector loop's stores start missing the
// second-level cache up to where streaming stores take over.
constexpr UINTN kStringStore = 256 * 1024;

BLOCK_INLINE void StringStore(UINT8 *To, UINT8 Value, UINTN Length) {
  __asm__ volatile("rep stosb" : "+D"(To), "+c"(Length) : "a"(Value) : "memory");
}
#endif

// ---- copy. Up to eight vectors every source byte is loaded before the first store, so any overlap is
// safe. Longer copies load the unaligned head and tail up front, move four aligned vectors per step in the
// safe direction and store head and tail last.

// 1 to 16 bytes: two overlapping scalar accesses.
NO_BUILTIN BLOCK_INLINE void CopyScalar(UINT8 *To, const UINT8 *From, UINTN Length) {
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
}

// The first Count and the last Count vectors; Count * Width <= Length <= 2 * Count * Width.
template <UINTN Width, unsigned Count>
NO_BUILTIN BLOCK_INLINE void CopyEnds(UINT8 *To, const UINT8 *From, UINTN Length) {
  using V = typename Vector<Width>::Type;
  V Head[Count], Tail[Count];
  for (unsigned I = 0; I < Count; ++I) {
    Head[I] = MEMORY_LOAD(V, From + I * Width);
    Tail[I] = MEMORY_LOAD(V, From + Length - (Count - I) * Width);
  }
  for (unsigned I = 0; I < Count; ++I) MEMORY_STORE(V, To + I * Width, Head[I]);
  for (unsigned I = 0; I < Count; ++I) MEMORY_STORE(V, To + Length - (Count - I) * Width, Tail[I]);
}

// Fewer than Width bytes: halves the width until the length fits.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void CopyBelow(UINT8 *To, const UINT8 *From, UINTN Length) {
  if constexpr (Width == 16) {
    if (Length != 0) CopyScalar(To, From, Length);
  } else if (Length >= Width / 2) {
    CopyEnds<Width / 2, 1>(To, From, Length);
  } else {
    CopyBelow<Width / 2>(To, From, Length);
  }
}

// More than 8 * Width bytes, destination below the source or apart from it.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void CopyForward(UINT8 *To, const UINT8 *From, UINTN Length) {
  using V = typename Vector<Width>::Type;
#if defined(__x86_64__)
  if constexpr (Width >= 32) {
    if (Length >= kStringMove && (To >= From + Length || To + Length <= From)) {
      StringMove(To, From, Length);
      return;
    }
  }
#endif
  V Head = MEMORY_LOAD(V, From);
  V Tail[4];
  for (unsigned I = 0; I < 4; ++I) Tail[I] = MEMORY_LOAD(V, From + Length - (4 - I) * Width);
  // Blocks start at the first Width boundary after the start of the destination; Head covers the gap.
  UINTN Offset = Width - (reinterpret_cast<UINTN>(To) & (Width - 1));
  if (Length >= kStreamingStores) {
    // In pairs of vectors, so that aarch64 gets its streaming store pair; aligned, so nothing splits them.
    typedef typename Vector<2 * Width>::Type Pair;
    typedef UINT64 AlignedPair __attribute__((vector_size(2 * Width), aligned(Width)));
    for (; Length - Offset > 4 * Width; Offset += 4 * Width) {
      Pair Block[2];
      for (unsigned I = 0; I < 2; ++I) Block[I] = MEMORY_LOAD(Pair, From + Offset + I * 2 * Width);
      for (unsigned I = 0; I < 2; ++I) {
        __builtin_nontemporal_store(static_cast<AlignedPair>(Block[I]),
                                    reinterpret_cast<AlignedPair *>(To + Offset + I * 2 * Width));
      }
    }
#if defined(__x86_64__)
    // Streaming stores are weakly ordered: make them visible before anything stored after the copy.
    __builtin_ia32_sfence();
#endif
  } else {
    for (; Length - Offset > 4 * Width; Offset += 4 * Width) {
      V Block[4];
      for (unsigned I = 0; I < 4; ++I) Block[I] = MEMORY_LOAD(V, From + Offset + I * Width);
      for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(V, To + Offset + I * Width, Block[I]);
    }
  }
  for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(V, To + Length - (4 - I) * Width, Tail[I]);
  MEMORY_STORE(V, To, Head);
}

// More than 8 * Width bytes, destination inside (From, From + Length).
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void CopyBackward(UINT8 *To, const UINT8 *From, UINTN Length) {
  using V = typename Vector<Width>::Type;
  V Tail = MEMORY_LOAD(V, From + Length - Width);
  V Head[4];
  for (unsigned I = 0; I < 4; ++I) Head[I] = MEMORY_LOAD(V, From + I * Width);
  // Blocks end at the last Width boundary of the destination; Tail covers what lies beyond it.
  UINTN End = Length - (reinterpret_cast<UINTN>(To + Length) & (Width - 1));
  while (End > 4 * Width) {
    End -= 4 * Width;
    V Block[4];
    for (unsigned I = 0; I < 4; ++I) Block[I] = MEMORY_LOAD(V, From + End + I * Width);
    for (unsigned I = 4; I-- > 0;) MEMORY_STORE(V, To + End + I * Width, Block[I]);
  }
  for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(V, To + I * Width, Head[I]);
  MEMORY_STORE(V, To + Length - Width, Tail);
}

// Any length; any overlap: as if Source went through a temporary; nothing is done for a length of 0 or
// equal pointers. The bands are laid out so that lengths from one to eight vectors fall through.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void CopyAny(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (To == From) return;
  if (__builtin_expect(Length < Width, 0)) {
    CopyBelow<Width>(To, From, Length);
  } else if (Length <= 2 * Width) {
    CopyEnds<Width, 1>(To, From, Length);
  } else if (Length <= 8 * Width) {
    if (Length <= 4 * Width) {
      CopyEnds<Width, 2>(To, From, Length);
    } else {
      CopyEnds<Width, 4>(To, From, Length);
    }
  } else if (To > From && To < From + Length) {
    CopyBackward<Width>(To, From, Length);
  } else {
    CopyForward<Width>(To, From, Length);
  }
}

// The portable body (16-byte vectors), the one the aarch64 images use.
NO_BUILTIN BLOCK_INLINE void CopyBlock(UINT8 *To, const UINT8 *From, UINTN Length) { CopyAny<16>(To, From, Length); }

// ---- fill: the value is replicated into a vector pattern; up to 16 bytes overlapping scalar stores, up
// to 8 vectors overlapping vector stores, more four aligned vectors per step; large zero fills use the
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
  for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(Block16, To + I * 16, Zero);
  UINT8 *Block = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(To) + 64) & ~static_cast<UINTN>(63));
  UINT8 *End = To + Length - 64;
  for (; Block < End; Block += 64) __asm__ volatile("dc zva, %0" : : "r"(Block) : "memory");
  for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(Block16, End + I * 16, Zero);
}
#endif

// 1 to 16 bytes; Length is a multiple of the element size.
NO_BUILTIN BLOCK_INLINE void FillScalar(UINT8 *To, UINTN Length, UINT64 Pattern) {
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
}

// The first and last Count vectors; Count * Width <= Length <= 2 * Count * Width. Every store starts at
// a multiple of the element size (Length is one, Width a multiple of 8), so the unrotated pattern fits.
// The tail goes first, so that no two bands end in the same stores (the long fill ends in its tail): the
// compiler would otherwise share those and send each band there by one more jump.
template <UINTN Width, unsigned Count>
NO_BUILTIN BLOCK_INLINE void FillEnds(UINT8 *To, UINTN Length, UINT64 Pattern) {
  using V = typename Vector<Width>::Type;
  V Value = (V){} + Pattern;
  for (unsigned I = 0; I < Count; ++I) MEMORY_STORE(V, To + Length - (Count - I) * Width, Value);
  for (unsigned I = 0; I < Count; ++I) MEMORY_STORE(V, To + I * Width, Value);
}

// Fewer than Width bytes: halves the width until the length fits.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void FillBelow(UINT8 *To, UINTN Length, UINT64 Pattern) {
  if constexpr (Width == 16) {
    if (Length != 0) FillScalar(To, Length, Pattern);
  } else if (Length >= Width / 2) {
    FillEnds<Width / 2, 1>(To, Length, Pattern);
  } else {
    FillBelow<Width / 2>(To, Length, Pattern);
  }
}

// More than 8 * Width bytes.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void FillLong(UINT8 *To, UINTN Length, UINT64 Pattern) {
  using V = typename Vector<Width>::Type;
#if defined(__x86_64__)
  if constexpr (Width >= 32) {
    if (Length >= kStringStore && Length < kStreamingStores && Pattern == (Pattern & 0xFF) * 0x0101010101010101ULL) {
      StringStore(To, static_cast<UINT8>(Pattern), Length);
      return;
    }
  }
#endif
  V Value = (V){} + Pattern;
  MEMORY_STORE(V, To, Value);
  UINTN Offset = Width - (reinterpret_cast<UINTN>(To) & (Width - 1));
  // The aligned stores start Offset bytes in: rotate the pattern so each element keeps its phase.
  UINTN Shift = (Offset & 7) * 8;
  UINT64 Rotated = Shift == 0 ? Pattern : (Pattern >> Shift) | (Pattern << (64 - Shift));
  V Aligned = (V){} + Rotated;
  if (Length >= kStreamingStores) {
    typedef UINT64 AlignedPair __attribute__((vector_size(2 * Width), aligned(Width)));
    AlignedPair Streamed = (AlignedPair){} + Rotated;
    for (; Length - Offset > 4 * Width; Offset += 4 * Width) {
      for (unsigned I = 0; I < 2; ++I) {
        __builtin_nontemporal_store(Streamed, reinterpret_cast<AlignedPair *>(To + Offset + I * 2 * Width));
      }
    }
#if defined(__x86_64__)
    __builtin_ia32_sfence();
#endif
  } else {
    for (; Length - Offset > 4 * Width; Offset += 4 * Width) {
      for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(V, To + Offset + I * Width, Aligned);
    }
  }
  // The last four vectors start on an element boundary, so the unrotated pattern fits them.
  for (unsigned I = 0; I < 4; ++I) MEMORY_STORE(V, To + Length - (4 - I) * Width, Value);
}

// Length is a multiple of the element size; Pattern holds the element repeated from byte 0.
template <UINTN Width>
NO_BUILTIN BLOCK_INLINE void FillAny(UINT8 *To, UINTN Length, UINT64 Pattern) {
  if (__builtin_expect(Length < Width, 0)) {
    FillBelow<Width>(To, Length, Pattern);
  } else if (Length <= 2 * Width) {
    FillEnds<Width, 1>(To, Length, Pattern);
  } else if (Length <= 4 * Width) {
    FillEnds<Width, 2>(To, Length, Pattern);
  } else if (Length <= 8 * Width) {
    FillEnds<Width, 4>(To, Length, Pattern);
  } else {
#if defined(__aarch64__)
    if (Pattern == 0 && Length >= 256 && ZeroBlockSize() == 64) {
      ZeroByCacheBlocks(To, Length);
      return;
    }
#endif
    FillLong<Width>(To, Length, Pattern);
  }
}

// The portable body (16-byte vectors, cache-block zeroing on aarch64), the one the aarch64 images use.
NO_BUILTIN BLOCK_INLINE void FillPattern(UINT8 *To, UINTN Length, UINT64 Pattern) { FillAny<16>(To, Length, Pattern); }

#if defined(__x86_64__)
// The bodies compiled for each x86-64 instruction set (MemoryBlocks.cpp), for more than 64 bytes (the
// entry points do shorter ones themselves); the entry points take the widest the processor allows, the
// tests run each one it can. Each returns To.
VOID *CopySse2(UINT8 *To, const UINT8 *From, UINTN Length);
VOID *CopyAvx2(UINT8 *To, const UINT8 *From, UINTN Length);
VOID *CopyAvx512(UINT8 *To, const UINT8 *From, UINTN Length);
VOID *FillSse2(UINT8 *To, UINTN Length, UINT64 Pattern);
VOID *FillAvx2(UINT8 *To, UINTN Length, UINT64 Pattern);
VOID *FillAvx512(UINT8 *To, UINTN Length, UINT64 Pattern);
#endif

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
