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
WIDE_BODIES(Avx2, "avx2", 32)
WIDE_BODIES(Sse2, "sse2", 16)
#undef WIDE_BODIES

// The AVX-512 bodies do what CopyAny<64> and FillAny<64> do, but keep their vectors in zmm16-zmm31. Those
// registers leave the upper halves of ymm0-ymm15 clean, so the bodies return without the vzeroupper that
// compiled code holding zmm0-zmm15 needs (a cycle, a tenth of a 96-byte call). The compiler offers no way
// to keep it off the low registers, hence assembly: each band loads and stores within one statement, and
// the C++ around it stays scalar.

__attribute__((target("avx512f"), noinline)) NO_BUILTIN VOID *CopyAvx512(UINT8 *To, const UINT8 *From, UINTN Length) {
  if (To == From) return To;
  if (Length <= 128) {
    __asm__ volatile(
        "vmovdqu64 (%[From]), %%zmm16\n"
        "vmovdqu64 -64(%[From],%[Length]), %%zmm17\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        "vmovdqu64 %%zmm17, -64(%[To],%[Length])\n"
        :
        : [To] "r"(To), [From] "r"(From), [Length] "r"(Length)
        : "zmm16", "zmm17", "memory");
  } else if (Length <= 256) {
    __asm__ volatile(
        "vmovdqu64 (%[From]), %%zmm16\n"
        "vmovdqu64 64(%[From]), %%zmm17\n"
        "vmovdqu64 -128(%[From],%[Length]), %%zmm18\n"
        "vmovdqu64 -64(%[From],%[Length]), %%zmm19\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        "vmovdqu64 %%zmm17, 64(%[To])\n"
        "vmovdqu64 %%zmm18, -128(%[To],%[Length])\n"
        "vmovdqu64 %%zmm19, -64(%[To],%[Length])\n"
        :
        : [To] "r"(To), [From] "r"(From), [Length] "r"(Length)
        : "zmm16", "zmm17", "zmm18", "zmm19", "memory");
  } else if (Length <= 512) {
    __asm__ volatile(
        "vmovdqu64 (%[From]), %%zmm16\n"
        "vmovdqu64 64(%[From]), %%zmm17\n"
        "vmovdqu64 128(%[From]), %%zmm18\n"
        "vmovdqu64 192(%[From]), %%zmm19\n"
        "vmovdqu64 -256(%[From],%[Length]), %%zmm20\n"
        "vmovdqu64 -192(%[From],%[Length]), %%zmm21\n"
        "vmovdqu64 -128(%[From],%[Length]), %%zmm22\n"
        "vmovdqu64 -64(%[From],%[Length]), %%zmm23\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        "vmovdqu64 %%zmm17, 64(%[To])\n"
        "vmovdqu64 %%zmm18, 128(%[To])\n"
        "vmovdqu64 %%zmm19, 192(%[To])\n"
        "vmovdqu64 %%zmm20, -256(%[To],%[Length])\n"
        "vmovdqu64 %%zmm21, -192(%[To],%[Length])\n"
        "vmovdqu64 %%zmm22, -128(%[To],%[Length])\n"
        "vmovdqu64 %%zmm23, -64(%[To],%[Length])\n"
        :
        : [To] "r"(To), [From] "r"(From), [Length] "r"(Length)
        : "zmm16", "zmm17", "zmm18", "zmm19", "zmm20", "zmm21", "zmm22", "zmm23", "memory");
  } else if (reinterpret_cast<UINTN>(To) - reinterpret_cast<UINTN>(From) < Length) {
    // Destination inside (From, From + Length): backwards, in blocks of four that end at the last 64-byte
    // boundary of the destination; the last vector and the first four are loaded up front and stored last.
    // More than 512 bytes, so the loop runs at least once.
    UINTN End = Length - (reinterpret_cast<UINTN>(To + Length) & 63);
    __asm__ volatile(
        "vmovdqu64 -64(%[From],%[Length]), %%zmm16\n"
        "vmovdqu64 (%[From]), %%zmm17\n"
        "vmovdqu64 64(%[From]), %%zmm18\n"
        "vmovdqu64 128(%[From]), %%zmm19\n"
        "vmovdqu64 192(%[From]), %%zmm20\n"
        "1:\n"
        "sub $256, %[End]\n"
        "vmovdqu64 (%[From],%[End]), %%zmm21\n"
        "vmovdqu64 64(%[From],%[End]), %%zmm22\n"
        "vmovdqu64 128(%[From],%[End]), %%zmm23\n"
        "vmovdqu64 192(%[From],%[End]), %%zmm24\n"
        "vmovdqa64 %%zmm24, 192(%[To],%[End])\n"
        "vmovdqa64 %%zmm23, 128(%[To],%[End])\n"
        "vmovdqa64 %%zmm22, 64(%[To],%[End])\n"
        "vmovdqa64 %%zmm21, (%[To],%[End])\n"
        "cmp $256, %[End]\n"
        "ja 1b\n"
        "vmovdqu64 %%zmm17, (%[To])\n"
        "vmovdqu64 %%zmm18, 64(%[To])\n"
        "vmovdqu64 %%zmm19, 128(%[To])\n"
        "vmovdqu64 %%zmm20, 192(%[To])\n"
        "vmovdqu64 %%zmm16, -64(%[To],%[Length])\n"
        : [End] "+r"(End)
        : [To] "r"(To), [From] "r"(From), [Length] "r"(Length)
        : "zmm16", "zmm17", "zmm18", "zmm19", "zmm20", "zmm21", "zmm22", "zmm23", "zmm24", "cc", "memory");
  } else if (Length >= kStringMove && reinterpret_cast<UINTN>(From) - reinterpret_cast<UINTN>(To) >= Length) {
    // Apart (the destination is not inside the source, so it lies wholly below or above it).
    StringMove(To, From, Length);
  } else {
    // Forwards, in blocks of four that start at the first 64-byte boundary after the start of the
    // destination; the first vector and the last four are loaded up front and stored last. The loop runs
    // at least once.
    UINTN Offset = 64 - (reinterpret_cast<UINTN>(To) & 63);
// clang-format off
#define COPY_FORWARD(Store, Fence)                                                                  \
  __asm__ volatile(                                                                                 \
      "vmovdqu64 (%[From]), %%zmm16\n"                                                              \
      "vmovdqu64 -256(%[From],%[Length]), %%zmm17\n"                                                \
      "vmovdqu64 -192(%[From],%[Length]), %%zmm18\n"                                                \
      "vmovdqu64 -128(%[From],%[Length]), %%zmm19\n"                                                \
      "vmovdqu64 -64(%[From],%[Length]), %%zmm20\n"                                                 \
      "1:\n"                                                                                        \
      "vmovdqu64 (%[From],%[Offset]), %%zmm21\n"                                                    \
      "vmovdqu64 64(%[From],%[Offset]), %%zmm22\n"                                                  \
      "vmovdqu64 128(%[From],%[Offset]), %%zmm23\n"                                                 \
      "vmovdqu64 192(%[From],%[Offset]), %%zmm24\n"                                                 \
      Store " %%zmm21, (%[To],%[Offset])\n"                                                         \
      Store " %%zmm22, 64(%[To],%[Offset])\n"                                                       \
      Store " %%zmm23, 128(%[To],%[Offset])\n"                                                      \
      Store " %%zmm24, 192(%[To],%[Offset])\n"                                                      \
      "add $256, %[Offset]\n"                                                                       \
      "cmp %[Limit], %[Offset]\n"                                                                   \
      "jb 1b\n"                                                                                     \
      Fence                                                                                         \
      "vmovdqu64 %%zmm17, -256(%[To],%[Length])\n"                                                  \
      "vmovdqu64 %%zmm18, -192(%[To],%[Length])\n"                                                  \
      "vmovdqu64 %%zmm19, -128(%[To],%[Length])\n"                                                  \
      "vmovdqu64 %%zmm20, -64(%[To],%[Length])\n"                                                   \
      "vmovdqu64 %%zmm16, (%[To])\n"                                                                \
      : [Offset] "+r"(Offset)                                                                       \
      : [To] "r"(To), [From] "r"(From), [Length] "r"(Length), [Limit] "r"(Length - 256)             \
      : "zmm16", "zmm17", "zmm18", "zmm19", "zmm20", "zmm21", "zmm22", "zmm23", "zmm24", "cc", "memory")
    // clang-format on
    if (Length >= kStreamingStores) {
      // Streaming stores are weakly ordered: the fence makes them visible before anything stored after.
      COPY_FORWARD("vmovntdq", "sfence\n");
    } else {
      COPY_FORWARD("vmovdqa64", "");
    }
#undef COPY_FORWARD
  }
  return To;
}

// More than 512 bytes: the first vector unaligned, then aligned blocks of four from the first 64-byte
// boundary, then the last four vectors unaligned. The aligned stores start Offset bytes in: their pattern
// is rotated so that each element keeps its phase. The loop runs at least once.
// clang-format off
#define FILL_LONG(Store, Fence)                                                                     \
  do {                                                                                              \
    UINTN Offset = 64 - (reinterpret_cast<UINTN>(To) & 63);                                         \
    UINT64 Rotated = __builtin_rotateright64(Pattern, (Offset & 7) * 8);                            \
    __asm__ volatile(                                                                               \
        "vpbroadcastq %[Pattern], %%zmm16\n"                                                        \
        "vpbroadcastq %[Rotated], %%zmm17\n"                                                        \
        "vmovdqu64 %%zmm16, (%[To])\n"                                                              \
        "1:\n"                                                                                      \
        Store " %%zmm17, (%[To],%[Offset])\n"                                                       \
        Store " %%zmm17, 64(%[To],%[Offset])\n"                                                     \
        Store " %%zmm17, 128(%[To],%[Offset])\n"                                                    \
        Store " %%zmm17, 192(%[To],%[Offset])\n"                                                    \
        "add $256, %[Offset]\n"                                                                     \
        "cmp %[Limit], %[Offset]\n"                                                                 \
        "jb 1b\n"                                                                                   \
        Fence                                                                                       \
        "vmovdqu64 %%zmm16, -256(%[To],%[Length])\n"                                                \
        "vmovdqu64 %%zmm16, -192(%[To],%[Length])\n"                                                \
        "vmovdqu64 %%zmm16, -128(%[To],%[Length])\n"                                                \
        "vmovdqu64 %%zmm16, -64(%[To],%[Length])\n"                                                 \
        : [Offset] "+r"(Offset)                                                                     \
        : [To] "r"(To), [Length] "r"(Length), [Limit] "r"(Length - 256), [Pattern] "r"(Pattern),    \
          [Rotated] "r"(Rotated)                                                                    \
        : "zmm16", "zmm17", "cc", "memory");                                                        \
  } while (0)
// clang-format on

// From the string store threshold up: kept out of FillAvx512, whose registers the string store would
// move.
__attribute__((target("avx512f"), noinline)) NO_BUILTIN static VOID *FillAvx512Huge(UINT8 *To, UINTN Length,
                                                                                    UINT64 Pattern) {
  if (Length >= kStreamingStores) {
    // Streaming stores are weakly ordered: the fence makes them visible before anything stored after.
    FILL_LONG("vmovntdq", "sfence\n");
  } else if (Pattern == (Pattern & 0xFF) * 0x0101010101010101ULL) {
    StringStore(To, static_cast<UINT8>(Pattern), Length);
  } else {
    FILL_LONG("vmovdqa64", "");
  }
  return To;
}

// Laid out so that up to 128 bytes takes no branch and longer ones as few as they can: a taken branch
// costs about as much as a vector store here. As in FillEnds, each band stores its tail first.
__attribute__((target("avx512f"), noinline)) NO_BUILTIN VOID *FillAvx512(UINT8 *To, UINTN Length, UINT64 Pattern) {
  if (__builtin_expect(Length <= 128, 1)) {
    __asm__ volatile(
        "vpbroadcastq %[Pattern], %%zmm16\n"
        "vmovdqu64 %%zmm16, -64(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        :
        : [To] "r"(To), [Length] "r"(Length), [Pattern] "r"(Pattern)
        : "zmm16", "memory");
  } else if (__builtin_expect(Length <= 256, 1)) {
    __asm__ volatile(
        "vpbroadcastq %[Pattern], %%zmm16\n"
        "vmovdqu64 %%zmm16, -128(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, -64(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        "vmovdqu64 %%zmm16, 64(%[To])\n"
        :
        : [To] "r"(To), [Length] "r"(Length), [Pattern] "r"(Pattern)
        : "zmm16", "memory");
  } else if (__builtin_expect(Length > 512, 1)) {
    if (__builtin_expect(Length >= kStringStore, 0)) {
      [[clang::musttail]] return FillAvx512Huge(To, Length, Pattern);
    }
    FILL_LONG("vmovdqa64", "");
  } else {
    __asm__ volatile(
        "vpbroadcastq %[Pattern], %%zmm16\n"
        "vmovdqu64 %%zmm16, -256(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, -192(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, -128(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, -64(%[To],%[Length])\n"
        "vmovdqu64 %%zmm16, (%[To])\n"
        "vmovdqu64 %%zmm16, 64(%[To])\n"
        "vmovdqu64 %%zmm16, 128(%[To])\n"
        "vmovdqu64 %%zmm16, 192(%[To])\n"
        :
        : [To] "r"(To), [Length] "r"(Length), [Pattern] "r"(Pattern)
        : "zmm16", "memory");
  }
  return To;
}
#undef FILL_LONG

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
// the wider registers would save them. Copies keep that path straight; fills go straight to the jump
// instead, since a taken branch before it costs a 96-byte fill more than one before the short stores
// costs those (several fills of 96 to 256 bytes missed by a tenth, none shorter did).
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
  if (__builtin_expect(Length > 64, 1)) return __atomic_load_n(&gFill, __ATOMIC_RELAXED)(To, Length, Pattern);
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
