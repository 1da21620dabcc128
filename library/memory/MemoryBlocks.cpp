// Block copy, fill and compare: thin entry points over the shared bodies in BlockRoutines.h.
//
// On aarch64 the bodies run with 16-byte vectors. An x86-64 host has no wider vectors in its baseline
// instruction set, so there copies and fills longer than 64 bytes go to a body compiled for SSE2, AVX2 or
// AVX-512, the widest the processor and its operating system allow (asked once, on the first such call).
#include "BlockRoutines.h"
#include "Memory.h"

using namespace memory_detail;

#if defined(__x86_64__)
namespace {

void Cpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]) {
  __asm__("cpuid"
          : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
          : "a"(Leaf), "c"(Subleaf));
}

UINT8 AskVectorWidth() {
  UINT32 Basic[4], Extended[4];
  Cpuid(0, 0, Basic);
  if (Basic[0] < 7) return 16;
  Cpuid(1, 0, Basic);
  // OSXSAVE and AVX, then which register states the operating system saves (XCR0).
  if ((Basic[2] & (1u << 27)) == 0 || (Basic[2] & (1u << 28)) == 0) return 16;
  UINT32 Low, High;
  __asm__("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
  Cpuid(7, 0, Extended);
  bool Avx2 = (Low & 0x6) == 0x6 && (Extended[1] & (1u << 5)) != 0;
  bool Avx512 = Avx2 && (Low & 0xE6) == 0xE6 && (Extended[1] & (1u << 16)) != 0;
  return Avx512 ? 64 : Avx2 ? 32 : 16;
}

}  // namespace

// Longer than 64 bytes, each compiled for its own instruction set. Each returns To.
namespace memory_detail {

#define WIDE_BODIES(Name, Target, Width)                                                                              \
  __attribute__((target(Target), noinline)) NO_BUILTIN VOID *Copy##Name(UINT8 *To, const UINT8 *From, UINTN Length) { \
    __builtin_assume(Length > 64);                                                                                    \
    CopyAny<Width>(To, From, Length);                                                                                 \
    return To;                                                                                                        \
  }                                                                                                                   \
  __attribute__((target(Target), noinline)) NO_BUILTIN VOID *Fill##Name(UINT8 *To, UINTN Length, UINT64 Pattern) {    \
    __builtin_assume(Length > 64);                                                                                    \
    FillAny<Width>(To, Length, Pattern);                                                                              \
    return To;                                                                                                        \
  }
WIDE_BODIES(Avx512, "avx512f", 64)
WIDE_BODIES(Avx2, "avx2", 32)
WIDE_BODIES(Sse2, "sse2", 16)
#undef WIDE_BODIES

}  // namespace memory_detail

namespace {

typedef VOID *(*CopyRoutine)(UINT8 *To, const UINT8 *From, UINTN Length);
typedef VOID *(*FillRoutine)(UINT8 *To, UINTN Length, UINT64 Pattern);

VOID *CopyFirst(UINT8 *To, const UINT8 *From, UINTN Length);
VOID *FillFirst(UINT8 *To, UINTN Length, UINT64 Pattern);

// The bodies for this processor, reached by one indirect jump, as a call through a shared library's table
// would be. Until the first call asks the processor, they point at the askers. Every asker finds the same
// answer, so a race between two is harmless.
CopyRoutine gCopy = CopyFirst;
FillRoutine gFill = FillFirst;

VOID *CopyFirst(UINT8 *To, const UINT8 *From, UINTN Length) {
  UINT8 Width = AskVectorWidth();
  CopyRoutine Body = Width == 64 ? CopyAvx512 : Width == 32 ? CopyAvx2 : CopySse2;
  __atomic_store_n(&gCopy, Body, __ATOMIC_RELAXED);
  return Body(To, From, Length);
}

VOID *FillFirst(UINT8 *To, UINTN Length, UINT64 Pattern) {
  UINT8 Width = AskVectorWidth();
  FillRoutine Body = Width == 64 ? FillAvx512 : Width == 32 ? FillAvx2 : FillSse2;
  __atomic_store_n(&gFill, Body, __ATOMIC_RELAXED);
  return Body(To, Length, Pattern);
}

}  // namespace

// Up to 64 bytes in general and 16-byte registers, without a jump: the jump costs short calls more than
// the wider registers would save them.
NO_BUILTIN static BLOCK_INLINE VOID *Copy(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (__builtin_expect(Length > 64, 0)) return __atomic_load_n(&gCopy, __ATOMIC_RELAXED)(To, From, Length);
  if (Length > 32) {
    if (To != From) CopyEnds<32, 1>(To, From, Length);
  } else if (To != From) {
    CopyBelow<32>(To, From, Length);
  }
  return To;
}

NO_BUILTIN static BLOCK_INLINE VOID *Fill(UINT8 *To, UINTN Length, UINT64 Pattern) {
  if (__builtin_expect(Length > 64, 0)) return __atomic_load_n(&gFill, __ATOMIC_RELAXED)(To, Length, Pattern);
  if (Length > 32) {
    FillEnds<32, 1>(To, Length, Pattern);
  } else {
    FillBelow<32>(To, Length, Pattern);
  }
  return To;
}
#else
NO_BUILTIN static BLOCK_INLINE VOID *Copy(UINT8 *To, const UINT8 *From, UINTN Length) {
  CopyBlock(To, From, Length);
  return To;
}
NO_BUILTIN static BLOCK_INLINE VOID *Fill(UINT8 *To, UINTN Length, UINT64 Pattern) {
  FillPattern(To, Length, Pattern);
  return To;
}
#endif

NO_BUILTIN VOID *MemoryCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  return Copy(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
}

NO_BUILTIN VOID *MemoryFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  return Fill(static_cast<UINT8 *>(Buffer), Length, Value * 0x0101010101010101ULL);
}

NO_BUILTIN VOID *MemoryFill16(VOID *Buffer, UINTN Length, UINT16 Value) {
  return Fill(static_cast<UINT8 *>(Buffer), Length & ~static_cast<UINTN>(1), Value * 0x0001000100010001ULL);
}

NO_BUILTIN VOID *MemoryFill32Core(VOID *Buffer, UINTN Count, UINT32 Value) {
  return Fill(static_cast<UINT8 *>(Buffer), Count * 4, Value * 0x0000000100000001ULL);
}

NO_BUILTIN VOID *MemoryFill64Core(VOID *Buffer, UINTN Count, UINT64 Value) {
  return Fill(static_cast<UINT8 *>(Buffer), Count * 8, Value);
}

NO_BUILTIN VOID *MemoryZero(VOID *Buffer, UINTN Length) { return Fill(static_cast<UINT8 *>(Buffer), Length, 0); }

NO_BUILTIN INTN MemoryCompare(const VOID *A, const VOID *B, UINTN Length) { return CompareBlock(A, B, Length); }
