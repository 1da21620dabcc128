// Block routines against libc (memmove/memcmp/memset), against byte-by-byte references for every length,
// alignment and overlap that reaches a distinct path of each body, and the fixed cases that pin the contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "library/memory/BlockRoutines.h"
#include "library/memory/Memory.h"

namespace {

constexpr size_t kArena = 1024 + 256;

std::vector<UINT8> RandomBytes(std::mt19937 &Random, size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
  return Bytes;
}

// Lengths that hit every band edge of the copy and fill bodies (up to eight 64-byte vectors), then random
// ones.
std::vector<size_t> InterestingLengths(std::mt19937 &Random) {
  std::vector<size_t> Lengths = {0,   1,   2,   3,   4,   7,   8,   9,   15,  16,  17,   31,  32,
                                 33,  63,  64,  65,  95,  96,  97,  127, 128, 129, 191,  192, 255,
                                 256, 257, 319, 320, 383, 384, 385, 511, 512, 513, 1000, 1024};
  for (int I = 0; I < 200; ++I) Lengths.push_back(Random() % 1024);
  return Lengths;
}

TEST(MemoryCopy, MatchesMemmoveOverRandomOverlaps) {
  std::mt19937 Random(1103);
  for (size_t Length : InterestingLengths(Random)) {
    for (int Trial = 0; Trial < 12; ++Trial) {
      std::vector<UINT8> Ours = RandomBytes(Random, kArena);
      std::vector<UINT8> Theirs = Ours;
      size_t Room = kArena - Length;
      // Mostly overlapping placements (within 100 bytes of each other), some anywhere.
      size_t From = Random() % (Room + 1);
      size_t To;
      if (Trial % 3 == 0) {
        To = Random() % (Room + 1);
      } else {
        long Delta = static_cast<long>(Random() % 201) - 100;
        long Candidate = static_cast<long>(From) + Delta;
        To = static_cast<size_t>(std::clamp(Candidate, 0L, static_cast<long>(Room)));
      }
      VOID *Result = MemoryCopy(Ours.data() + To, Ours.data() + From, Length);
      std::memmove(Theirs.data() + To, Theirs.data() + From, Length);
      ASSERT_EQ(Result, Ours.data() + To);
      ASSERT_EQ(Ours, Theirs) << "length " << Length << " from " << From << " to " << To;
    }
  }
}

TEST(MemoryCopy, OneByteShiftOfThousandBytesIsLikeCopyThroughTemporary) {
  std::mt19937 Random(7);
  for (int Direction : {+1, -1}) {
    std::vector<UINT8> Bytes = RandomBytes(Random, 1001);
    std::vector<UINT8> Expected = Bytes;
    UINT8 *Source = Bytes.data() + (Direction > 0 ? 0 : 1);
    UINT8 *Destination = Source + Direction;
    std::vector<UINT8> Temporary(Source, Source + 1000);
    std::copy(Temporary.begin(), Temporary.end(), Expected.begin() + (Destination - Bytes.data()));
    MemoryCopy(Destination, Source, 1000);
    EXPECT_EQ(Bytes, Expected);
  }
}

TEST(MemoryCopy, ZeroLengthAndSamePointerTouchNothing) {
  UINT8 Byte = 0x5A;
  // A zero length may come with pointers that must not be dereferenced.
  EXPECT_EQ(MemoryCopy(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(MemoryCopy(&Byte, &Byte, 1), &Byte);
  EXPECT_EQ(Byte, 0x5A);
}

// Every copy body this processor can run: the public entry point, the portable 16-byte body the aarch64
// images use, and on x86-64 the bodies compiled for wider vectors (the entry point takes only the widest).
struct CopyBody {
  const char *Name;
  VOID *(*Copy)(VOID *To, const VOID *From, UINTN Length);
  UINTN Shortest;  // the x86 wide bodies take only what the entry point leaves them
};

std::vector<CopyBody> CopyBodies() {
  std::vector<CopyBody> Bodies = {
      {"MemoryCopy", MemoryCopy, 0},
      {"16-byte body",
       [](VOID *To, const VOID *From, UINTN Length) -> VOID * {
         memory_detail::CopyBlock(static_cast<UINT8 *>(To), static_cast<const UINT8 *>(From), Length);
         return To;
       },
       0},
  };
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    Bodies.push_back({"AVX2 body",
                      [](VOID *To, const VOID *From, UINTN Length) {
                        return memory_detail::CopyAvx2(static_cast<UINT8 *>(To), static_cast<const UINT8 *>(From),
                                                       Length);
                      },
                      65});
  }
  if (__builtin_cpu_supports("avx512f")) {
    Bodies.push_back({"AVX-512 body",
                      [](VOID *To, const VOID *From, UINTN Length) {
                        return memory_detail::CopyAvx512(static_cast<UINT8 *>(To), static_cast<const UINT8 *>(From),
                                                         Length);
                      },
                      65});
  }
#endif
  return Bodies;
}

// Random bytes eight at a time, for arenas of many megabytes.
std::vector<UINT8> ManyRandomBytes(std::mt19937 &Random, size_t Size) {
  std::mt19937_64 Wide(Random());
  std::vector<UINT8> Bytes(Size);
  for (size_t At = 0; At < Size; At += 8) {
    UINT64 Word = Wide();
    std::memcpy(Bytes.data() + At, &Word, std::min<size_t>(8, Size - At));
  }
  return Bytes;
}

// Copies Length bytes from From to To inside a copy of Original and checks the whole arena against a copy
// made through a temporary: every byte outside the destination (the guards around it) must be unchanged.
::testing::AssertionResult CheckCopy(const CopyBody &Body, const std::vector<UINT8> &Original, size_t To, size_t From,
                                     size_t Length) {
  if (Length < Body.Shortest) return ::testing::AssertionSuccess();
  std::vector<UINT8> Arena = Original, Expected = Original;
  for (size_t I = 0; I < Length; ++I) Expected[To + I] = Original[From + I];
  VOID *Result = Body.Copy(Arena.data() + To, Arena.data() + From, Length);
  if (Result == Arena.data() + To && Arena == Expected) return ::testing::AssertionSuccess();
  size_t First = 0;
  while (First < Arena.size() && Arena[First] == Expected[First]) ++First;
  return ::testing::AssertionFailure() << Body.Name << ": length " << Length << " from " << From << " to " << To
                                       << (Result != Arena.data() + To ? ", wrong result" : "")
                                       << ", first wrong byte at " << First;
}

TEST(MemoryCopy, EveryLengthToThreeHundredAtEveryAlignmentLeavesGuards) {
  // Source and destination 16-byte aligned plus 0..15 each, 64 guard bytes around each region; the
  // destination lies above the source or below it.
  constexpr size_t kGuard = 64, kMax = 300, kHalf = kGuard + 16 + kMax + kGuard;
  std::mt19937 Random(2301);
  const std::vector<UINT8> Original = RandomBytes(Random, 2 * kHalf);
  for (const CopyBody &Body : CopyBodies()) {
    for (size_t Length = 0; Length <= kMax; ++Length) {
      for (size_t SourceAlign = 0; SourceAlign < 16; ++SourceAlign) {
        for (size_t TargetAlign = 0; TargetAlign < 16; ++TargetAlign) {
          bool Up = (Length + SourceAlign + TargetAlign) % 2 == 0;
          size_t From = (Up ? 0 : kHalf) + kGuard + SourceAlign;
          size_t To = (Up ? kHalf : 0) + kGuard + TargetAlign;
          ASSERT_TRUE(CheckCopy(Body, Original, To, From, Length));
        }
      }
    }
  }
}

TEST(MemoryCopy, EveryLengthToThreeHundredOverlappingEitherWay) {
  // Distances around the register, vector and block sizes of the copy bodies.
  const size_t Deltas[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 255, 256, 299};
  constexpr size_t kGuard = 64, kMax = 300;
  std::mt19937 Random(2302);
  const std::vector<UINT8> Original = RandomBytes(Random, kGuard + 16 + 300 + kMax + kGuard);
  for (const CopyBody &Body : CopyBodies()) {
    for (size_t Length = 1; Length <= kMax; ++Length) {
      for (size_t Delta : Deltas) {
        if (Delta >= Length) continue;  // apart: the test above
        for (size_t Align = 0; Align < 16; ++Align) {
          size_t Low = kGuard + Align, High = Low + Delta;
          ASSERT_TRUE(CheckCopy(Body, Original, High, Low, Length));  // destination above: backwards
          ASSERT_TRUE(CheckCopy(Body, Original, Low, High, Length));  // destination below: forwards
        }
      }
    }
  }
}

// Lengths from just past the last unrolled band (eight 64-byte vectors) across the edges of the block
// loops' step counts, where a body's loop bound, its aligned start or end and its unaligned head and tail
// meet.
const size_t kLoopEdgeLengths[] = {513, 514, 575, 576, 577, 639, 640, 641, 767, 768, 769, 1023, 1024, 1025, 1279, 1281};

TEST(MemoryCopy, AcrossTheBlockLoopEdgesAtEveryDestinationAlignment) {
  // Every destination offset within a 64-byte line, the source at another offset, apart either way and
  // overlapping either way at distances around one vector and one block of four.
  const size_t Deltas[] = {1, 63, 64, 65, 255, 256, 257};
  constexpr size_t kGuard = 64, kMax = 1281, kHalf = kGuard + 64 + kMax + kGuard;
  std::mt19937 Random(2305);
  const std::vector<UINT8> Original = RandomBytes(Random, 2 * kHalf + 300);
  for (const CopyBody &Body : CopyBodies()) {
    for (size_t Length : kLoopEdgeLengths) {
      for (size_t Align = 0; Align < 64; ++Align) {
        size_t SourceAlign = (Align * 7 + 3) % 64;
        ASSERT_TRUE(CheckCopy(Body, Original, kHalf + kGuard + Align, kGuard + SourceAlign, Length));
        ASSERT_TRUE(CheckCopy(Body, Original, kGuard + Align, kHalf + kGuard + SourceAlign, Length));
        for (size_t Delta : Deltas) {
          size_t Low = kGuard + Align, High = Low + Delta;
          ASSERT_TRUE(CheckCopy(Body, Original, High, Low, Length));  // destination above: backwards
          ASSERT_TRUE(CheckCopy(Body, Original, Low, High, Length));  // destination below: forwards
        }
      }
    }
  }
}

TEST(MemoryCopy, LongCopiesAroundEveryStrategyThreshold) {
  // Lengths around the switches between the vector loops, the x86 string move (from 20 KiB, disjoint
  // regions only) and the streaming stores (from 32 MiB), each apart and overlapping both ways.
  struct Case {
    size_t Length;
    size_t TargetAlign, SourceAlign;
  } Cases[] = {
      {1000, 0, 0},
      {4096 + 7, 1, 3},
      {20 * 1024 - 1, 0, 0},
      {20 * 1024, 15, 0},
      {20 * 1024 + 33, 0, 15},
      {65536 + 3, 7, 9},
      {256 * 1024 + 5, 1, 3},
      {1 << 20, 0, 0},
      {(32u << 20) - 1, 3, 1},
      {(32u << 20) + 17, 1, 3},
  };
  std::mt19937 Random(2303);
  constexpr size_t kGuard = 64;
  for (const Case &C : Cases) {
    size_t Half = kGuard + 16 + C.Length + kGuard;
    const std::vector<UINT8> Original = ManyRandomBytes(Random, 2 * Half + 4096);
    for (const CopyBody &Body : CopyBodies()) {
      // The big ones through the entry point only: the bodies behind it are the same above a few KiB.
      if (C.Length > (1 << 20) && Body.Copy != MemoryCopy) continue;
      ASSERT_TRUE(CheckCopy(Body, Original, Half + kGuard + C.TargetAlign, kGuard + C.SourceAlign, C.Length));
      ASSERT_TRUE(CheckCopy(Body, Original, kGuard + C.TargetAlign, Half + kGuard + C.SourceAlign, C.Length));
      for (size_t Delta : {size_t{1}, size_t{64}, size_t{4095}}) {
        if (C.Length > (1 << 20) && Delta != 64) continue;
        size_t Low = kGuard + C.SourceAlign, High = Low + Delta;
        ASSERT_TRUE(CheckCopy(Body, Original, High, Low, C.Length));
        ASSERT_TRUE(CheckCopy(Body, Original, Low, High, C.Length));
      }
    }
  }
}

TEST(MemoryCompare, MatchesMemcmpSignAndIsUnsignedByteDifference) {
  std::mt19937 Random(42);
  std::vector<UINT8> Left = RandomBytes(Random, kArena);
  for (size_t Length : InterestingLengths(Random)) {
    for (int Trial = 0; Trial < 8; ++Trial) {
      size_t A = Random() % (kArena - Length + 1);
      // Same alignment within 8 bytes half of the time, so both bodies run.
      size_t B = (Trial % 2 == 0) ? (A & ~7ul) + (Random() % 2) * 8 : Random() % (kArena - Length + 1);
      if (B + Length > kArena) B = A;
      std::vector<UINT8> Right = Left;
      if (Length > 0 && Trial > 0) {
        // Copy A's range to B, then make at most one byte differ.
        std::memmove(Right.data() + B, Left.data() + A, Length);
        if (Trial % 4 != 1) Right[B + Random() % Length] = static_cast<UINT8>(Random());
      }
      INTN Ours = MemoryCompare(Left.data() + A, Right.data() + B, Length);
      int Theirs = std::memcmp(Left.data() + A, Right.data() + B, Length);
      ASSERT_EQ(Ours > 0, Theirs > 0) << Length;
      ASSERT_EQ(Ours < 0, Theirs < 0) << Length;
      if (Ours != 0) {
        size_t First = 0;
        while (Left[A + First] == Right[B + First]) ++First;
        ASSERT_EQ(Ours, static_cast<INTN>(Left[A + First]) - static_cast<INTN>(Right[B + First]));
      }
    }
  }
}

TEST(MemoryCompare, FixedCases) {
  alignas(8) UINT8 High[16] = {0x80};
  alignas(8) UINT8 Low[16] = {0x01};
  struct Case {
    const UINT8 *A;
    const UINT8 *B;
    UINTN Length;
    INTN Expected;
  } Cases[] = {
      {High, Low, 1, 0x7F},                           // unsigned bytes: 0x80 sorts after 0x01
      {Low, High, 1, -0x7F},      {High, Low, 0, 0},  // nothing compared
      {High, High, 16, 0},                            // same pointer
      {High + 1, Low + 1, 15, 0},
  };
  for (const Case &C : Cases) EXPECT_EQ(MemoryCompare(C.A, C.B, C.Length), C.Expected);
  // A difference in the masked-off bytes before an aligned start must not count.
  alignas(8) UINT8 X[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  alignas(8) UINT8 Y[24] = {9, 9, 9, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(MemoryCompare(X + 3, Y + 3, 21), 0);
}

// Reference fill: element of Size bytes repeated, a partial last element left alone.
std::vector<UINT8> ReferenceFill(std::vector<UINT8> Bytes, size_t Offset, size_t Length, UINT64 Value, size_t Size) {
  for (size_t Index = 0; Index + Size <= Length; Index += Size) {
    for (size_t Byte = 0; Byte < Size; ++Byte) Bytes[Offset + Index + Byte] = static_cast<UINT8>(Value >> (8 * Byte));
  }
  return Bytes;
}

TEST(MemoryFill, EveryWidthMatchesReferenceAtEveryOffset) {
  std::mt19937 Random(5);
  for (size_t Length : InterestingLengths(Random)) {
    for (size_t Offset = 0; Offset < 16; ++Offset) {
      for (size_t Size : {1, 2, 4, 8}) {
        std::vector<UINT8> Bytes = RandomBytes(Random, kArena);
        UINT64 Value = (Offset % 4 == 0) ? 0 : (static_cast<UINT64>(Random()) << 32 | Random());
        size_t Bytelength = Length - Length % Size;
        std::vector<UINT8> Expected = ReferenceFill(Bytes, Offset, Size == 2 ? Length : Bytelength, Value, Size);
        UINT8 *At = Bytes.data() + Offset;
        VOID *Result = nullptr;
        switch (Size) {
          case 1:
            Result = MemoryFill(At, Length, static_cast<UINT8>(Value));
            break;
          case 2:
            Result = MemoryFill16(At, Length, static_cast<UINT16>(Value));
            break;
          case 4:
            Result = MemoryFill32Core(At, Length / 4, static_cast<UINT32>(Value));
            break;
          case 8:
            Result = MemoryFill64Core(At, Length / 8, Value);
            break;
        }
        ASSERT_EQ(Result, At);
        ASSERT_EQ(Bytes, Expected) << "size " << Size << " length " << Length << " offset " << Offset;
      }
    }
  }
}

// Every fill body this processor can run, as for the copies. A null Fill stands for the public routines.
struct FillBody {
  const char *Name;
  VOID *(*Fill)(UINT8 *To, UINTN Length, UINT64 Pattern);
  UINTN Shortest;
};

std::vector<FillBody> FillBodies() {
  std::vector<FillBody> Bodies = {
      {"public fill routines", nullptr, 0},
      {"16-byte body",
       [](UINT8 *To, UINTN Length, UINT64 Pattern) -> VOID * {
         memory_detail::FillPattern(To, Length, Pattern);
         return To;
       },
       0},
  };
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) Bodies.push_back({"AVX2 body", memory_detail::FillAvx2, 65});
  if (__builtin_cpu_supports("avx512f")) Bodies.push_back({"AVX-512 body", memory_detail::FillAvx512, 65});
#endif
  return Bodies;
}

// Fills with elements of Size bytes the way callers do (Length in bytes, halved or divided to a count
// where the routine takes one); a body is given the whole elements in bytes and the replicated pattern.
VOID *FillBySize(const FillBody &Body, size_t Size, UINT8 *At, size_t Length, UINT64 Value) {
  if (Body.Fill != nullptr) {
    UINT64 Mask = Size == 8 ? ~0ull : (1ull << (8 * Size)) - 1, Pattern = 0;
    for (size_t Shift = 0; Shift < 64; Shift += 8 * Size) Pattern |= (Value & Mask) << Shift;
    return Body.Fill(At, Length - Length % Size, Pattern);
  }
  switch (Size) {
    case 1:
      return MemoryFill(At, Length, static_cast<UINT8>(Value));
    case 2:
      return MemoryFill16(At, Length, static_cast<UINT16>(Value));
    case 4:
      return MemoryFill32Core(At, Length / 4, static_cast<UINT32>(Value));
    default:
      return MemoryFill64Core(At, Length / 8, Value);
  }
}

TEST(MemoryFill, EveryLengthToThreeHundredEveryOffsetAndWidthLeavesGuards) {
  constexpr size_t kGuard = 64, kMax = 300;
  std::mt19937 Random(2304);
  const std::vector<UINT8> Original = RandomBytes(Random, 2 * kGuard + 16 + kMax);
  // Element patterns with distinct bytes (a rotation fault shows), one repeated byte, and zero.
  const UINT64 Values[] = {0x0807060504030201ull, 0x5A5A5A5A5A5A5A5Aull, 0};
  for (const FillBody &Body : FillBodies()) {
    for (size_t Length = 0; Length <= kMax; ++Length) {
      for (size_t Offset = 0; Offset < 16; ++Offset) {
        for (size_t Size : {1, 2, 4, 8}) {
          if (Length < Body.Shortest) continue;
          UINT64 Value = Values[(Length + Offset + Size) % 3];
          std::vector<UINT8> Bytes = Original;
          size_t Whole = Size == 2 ? Length : Length - Length % Size;
          std::vector<UINT8> Expected = ReferenceFill(Bytes, kGuard + Offset, Whole, Value, Size);
          UINT8 *At = Bytes.data() + kGuard + Offset;
          ASSERT_EQ(FillBySize(Body, Size, At, Length, Value), At) << Body.Name;
          ASSERT_TRUE(Bytes == Expected) << Body.Name << ": size " << Size << " length " << Length << " offset "
                                         << Offset;
        }
      }
    }
  }
}

TEST(MemoryFill, AcrossTheBlockLoopEdgesAtEveryOffsetAndWidth) {
  // Every start offset within a 64-byte line: the aligned blocks' rotated pattern must keep each
  // element's phase whatever the offset, and the unaligned ends must meet them.
  constexpr size_t kGuard = 64;
  std::mt19937 Random(2306);
  const std::vector<UINT8> Original = RandomBytes(Random, 2 * kGuard + 64 + 1281);
  const UINT64 Values[] = {0x0807060504030201ull, 0x5A5A5A5A5A5A5A5Aull, 0};
  for (const FillBody &Body : FillBodies()) {
    for (size_t Length : kLoopEdgeLengths) {
      for (size_t Offset = 0; Offset < 64; ++Offset) {
        for (size_t Size : {1, 2, 4, 8}) {
          UINT64 Value = Values[(Length + Offset + Size) % 3];
          std::vector<UINT8> Bytes = Original;
          size_t Whole = Size == 2 ? Length : Length - Length % Size;
          std::vector<UINT8> Expected = ReferenceFill(Bytes, kGuard + Offset, Whole, Value, Size);
          UINT8 *At = Bytes.data() + kGuard + Offset;
          ASSERT_EQ(FillBySize(Body, Size, At, Length, Value), At) << Body.Name;
          ASSERT_TRUE(Bytes == Expected) << Body.Name << ": size " << Size << " length " << Length << " offset "
                                         << Offset;
        }
      }
    }
  }
}

TEST(MemoryFill, LongFillsAroundEveryStrategyThreshold) {
  // The x86 string store takes one repeated byte from 256 KiB; streaming stores start at 32 MiB, where a
  // pattern of distinct bytes must still keep its phase after the destination is aligned.
  const size_t Lengths[] = {1000, 4096 + 3, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 7, (1 << 20) + 1, (32u << 20) + 3};
  const UINT64 Values[] = {0x0807060504030201ull, 0x4242424242424242ull, 0};
  constexpr size_t kGuard = 64;
  for (const FillBody &Body : FillBodies()) {
    for (size_t Length : Lengths) {
      // The biggest through the public routines only, and few of them, to keep the run short.
      if (Length > (1 << 20) && Body.Fill != nullptr) continue;
      for (size_t Offset : {0, 1, 7, 63}) {
        for (size_t Size : {1, 2, 4, 8}) {
          for (UINT64 Value : Values) {
            if (Length > (1 << 20) && (Offset > 1 || Value != Values[0])) continue;
            std::vector<UINT8> Bytes(2 * kGuard + 64 + Length, 0xEE);
            size_t Whole = Size == 2 ? Length : Length - Length % Size;
            std::vector<UINT8> Expected = ReferenceFill(Bytes, kGuard + Offset, Whole, Value, Size);
            UINT8 *At = Bytes.data() + kGuard + Offset;
            ASSERT_EQ(FillBySize(Body, Size, At, Length, Value), At) << Body.Name;
            ASSERT_TRUE(Bytes == Expected) << Body.Name << ": size " << Size << " length " << Length << " offset "
                                           << Offset << " value " << std::hex << Value;
          }
        }
      }
    }
  }
  for (size_t Length : Lengths) {
    std::vector<UINT8> Bytes(2 * kGuard + Length, 0xEE);
    std::vector<UINT8> Expected = Bytes;
    std::fill(Expected.begin() + kGuard + 1, Expected.begin() + kGuard + 1 + Length - 1, 0);
    ASSERT_EQ(MemoryZero(Bytes.data() + kGuard + 1, Length - 1), Bytes.data() + kGuard + 1);
    ASSERT_TRUE(Bytes == Expected) << "zero length " << Length - 1;
  }
}

TEST(MemoryFill, Fill16OfOddLengthLeavesLastByte) {
  UINT8 Bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  MemoryFill16(Bytes, 5, 0x1234);
  const UINT8 Expected[6] = {0x34, 0x12, 0x34, 0x12, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(Bytes, Expected, 6));
}

TEST(MemoryFill, ZeroMatchesMemsetOnLargeUnalignedBuffers) {
  std::mt19937 Random(9);
  for (size_t Length : {256, 257, 300, 1000, 4096 + 13}) {
    for (size_t Offset : {0, 1, 15, 63}) {
      std::vector<UINT8> Ours = RandomBytes(Random, Length + 128);
      std::vector<UINT8> Theirs = Ours;
      MemoryZero(Ours.data() + Offset, Length);
      std::memset(Theirs.data() + Offset, 0, Length);
      ASSERT_EQ(Ours, Theirs);
    }
  }
}

TEST(Guid, EqualAndCopy) {
  const EFI_GUID A = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  EFI_GUID B = A;
  const EFI_GUID Zero = {};
  EXPECT_TRUE(GuidEqual(&A, &B));
  B.Data4[7] ^= 1;
  EXPECT_FALSE(GuidEqual(&A, &B));
  B.Data4[7] ^= 1;
  B.Data1 ^= 0x80000000;
  EXPECT_FALSE(GuidEqual(&A, &B));
  // A null second GUID stands for the all-zero GUID.
  EXPECT_FALSE(GuidEqual(&A, nullptr));
  EXPECT_TRUE(GuidEqual(&Zero, nullptr));
  // Table GUIDs are often only 4-byte aligned.
  alignas(8) UINT8 Raw[20] = {};
  auto *Unaligned = reinterpret_cast<EFI_GUID *>(Raw + 4);
  EXPECT_EQ(GuidCopy(Unaligned, &A), Unaligned);
  EXPECT_TRUE(GuidEqual(Unaligned, &A));
  EXPECT_EQ(0, std::memcmp(Raw + 4, &A, 16));
}

TEST(Unaligned, LittleEndianAtOddAddresses) {
  UINT8 Bytes[12] = {};
  EXPECT_EQ(PutUnaligned16(Bytes + 1, 0xBEEF), 0xBEEF);
  EXPECT_EQ(PutUnaligned32(Bytes + 3, 0x12345678u), 0x12345678u);
  const UINT8 Expected[8] = {0x00, 0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12, 0x00};
  EXPECT_EQ(0, std::memcmp(Bytes, Expected, 8));
  EXPECT_EQ(GetUnaligned16(Bytes + 1), 0xBEEF);
  EXPECT_EQ(GetUnaligned32(Bytes + 3), 0x12345678u);
  const UINT8 Wide[9] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(GetUnaligned64(Wide + 1), 0x0807060504030201ull);
}

TEST(Registers, MmioRoundTripAndNoPortSpace) {
  alignas(8) UINT64 Register = 0;
  auto Address = reinterpret_cast<UINTN>(&Register);
  EXPECT_EQ(MmioPut64(Address, 0x1122334455667788ull), 0x1122334455667788ull);
  EXPECT_EQ(MmioGet64(Address), 0x1122334455667788ull);
  EXPECT_EQ(MmioPut32(Address, 0xCAFEF00Du), 0xCAFEF00Du);
  EXPECT_EQ(MmioGet32(Address), 0xCAFEF00Du);
  EXPECT_EQ(MmioPut16(Address, 0xABCD), 0xABCD);
  EXPECT_EQ(MmioGet16(Address), 0xABCD);
  EXPECT_EQ(MmioPut8(Address, 0x5A), 0x5A);
  EXPECT_EQ(MmioGet8(Address), 0x5A);
  for (UINTN Port : {0ul, 0x60ul, 0xCF8ul, 0xFFFFul}) {
    EXPECT_EQ(PortGet8(Port), 0);
    EXPECT_EQ(PortGet16(Port), 0);
    EXPECT_EQ(PortGet32(Port), 0u);
    EXPECT_EQ(PortGet64(Port), 0u);
  }
}

}  // namespace
