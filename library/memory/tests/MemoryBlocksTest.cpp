// Block routines against libc (memmove/memcmp/memset) and the fixed cases that pin the contract.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "library/memory/Memory.h"

namespace {

constexpr size_t kArena = 1024 + 256;

std::vector<UINT8> RandomBytes(std::mt19937 &Random, size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (auto &Byte : Bytes) Byte = static_cast<UINT8>(Random());
  return Bytes;
}

// Lengths that hit every band edge of the copy and fill bodies, then random ones.
std::vector<size_t> InterestingLengths(std::mt19937 &Random) {
  std::vector<size_t> Lengths = {0,  1,  2,  3,   4,   7,   8,   9,   15,  16,  17,  31,  32,  33,  63,   64,  65,
                                 95, 96, 97, 127, 128, 129, 191, 192, 255, 256, 257, 319, 320, 511, 1000, 1024};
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
