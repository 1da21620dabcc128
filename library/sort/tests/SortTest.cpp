/*
 * Checks both sorts against the standard library's results and the compare callbacks against fixed
 * orderings. The plain tests sort arrays of integers or records with small callbacks; one of these
 * also records stack addresses and counts its calls in globals, which a test resets before each
 * sort it measures. The fixture tests boot a host image first, because string and device-path
 * compares look up firmware protocols through gBS. Which protocols a test installs decides the
 * path taken: collation, the Latin fallback, or no path text at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/services/Services.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"

namespace {

INTN CompareInts(const VOID *A, const VOID *B) {
  // Comparing instead of subtracting keeps the sign right for values far apart, where X - Y could
  // overflow.
  int X = *static_cast<const int *>(A), Y = *static_cast<const int *>(B);
  return X < Y ? -1 : X > Y ? 1 : 0;
}

// A wide element, to show every byte of an element moves with it.
struct Record {
  UINT32 Key;
  // With the 4-byte key this makes 25 bytes, padded to 28, so the element is neither a power of
  // two nor the size of a machine word.
  UINT8 Payload[21];
};

INTN CompareRecords(const VOID *A, const VOID *B) {
  // The keys are unsigned, so a difference would wrap instead of going negative. The payload takes
  // no part in the order.
  UINT32 X = static_cast<const Record *>(A)->Key, Y = static_cast<const Record *>(B)->Key;
  return X < Y ? -1 : X > Y ? 1 : 0;
}

TEST(QuickSortElements, MatchesStdSortOnRandomArrays) {
  // The fixed seed gives the same arrays on each run, so a failing trial can be repeated.
  std::mt19937 Random(1104);
  for (int Trial = 0; Trial < 300; ++Trial) {
    // Count runs from 0 to 199, so empty and one-element arrays can come up too.
    size_t Count = Random() % 200;
    std::vector<int> Values(Count);
    // Few distinct values half of the time, so ties are common.
    for (int &V : Values) V = static_cast<int>(Random() % (Trial % 2 ? 5 : 100000)) - 50;
    std::vector<int> Expected = Values;
    // Equal integers cannot be told apart, so std::sort is a valid reference although neither sort
    // is stable.
    std::sort(Expected.begin(), Expected.end());
    int Swap;
    QuickSortElements(Values.data(), Count, sizeof(int), CompareInts, &Swap);
    ASSERT_EQ(Values, Expected);
  }
}

TEST(QuickSortElements, WideElementsKeepTheirPayload) {
  std::mt19937 Random(3);
  std::vector<Record> Records(64);
  for (Record &R : Records) {
    // Keys stay within 0 to 15, so one fits in a payload byte and the check below can compare
    // bytes with the key. 64 records over 16 keys also force ties.
    R.Key = Random() % 16;
    std::memset(R.Payload, static_cast<int>(R.Key), sizeof R.Payload);
  }
  Record Swap;
  QuickSortElements(Records.data(), Records.size(), sizeof(Record), CompareRecords, &Swap);
  for (size_t Index = 0; Index < Records.size(); ++Index) {
    if (Index > 0) ASSERT_LE(Records[Index - 1].Key, Records[Index].Key);
    // A swap that moved only part of an element would leave bytes of another key here.
    for (UINT8 Byte : Records[Index].Payload) ASSERT_EQ(Byte, Records[Index].Key);
  }
}

// Counts 0 and 1 never enter the partition loop, and a zero element size returns before it. The
// array starts in descending order, so a sort that did run would change both ends.
TEST(QuickSortElements, NothingHappensForTinyCountsOrZeroSize) {
  int Values[3] = {3, 2, 1};
  int Swap;
  QuickSortElements(Values, 1, sizeof(int), CompareInts, &Swap);
  QuickSortElements(Values, 0, sizeof(int), CompareInts, &Swap);
  QuickSortElements(Values, 3, 0, CompareInts, &Swap);
  EXPECT_EQ(Values[0], 3);
  EXPECT_EQ(Values[2], 1);
}

// Stack depth seen by the compare callback, measured by the address of a local.
UINTN gHighest = 0, gLowest = ~static_cast<UINTN>(0);
// Calls made since the last reset; both the quick sort and the merge sort tests read it.
UINTN gCompares = 0;

INTN CompareIntsMeasuringDepth(const VOID *A, const VOID *B) {
  // The local's address stands for the stack position of this call. Deeper recursion moves it, and
  // the distance between the two extremes measures the depth reached.
  volatile int Local = 0;
  auto Here = reinterpret_cast<UINTN>(&Local);
  gHighest = std::max(gHighest, Here);
  gLowest = std::min(gLowest, Here);
  ++gCompares;
  return CompareInts(A, B);
}

TEST(QuickSortElements, SortedAndEqualInputStayShallow) {
  // Sorted input (directory listings) and all-equal input each put every element but the pivot on one
  // side; recursing on that side would take one frame per element.
  const size_t Count = 3000;
  std::vector<int> Sorted(Count), Equal(Count, 7), Reversed(Count);
  for (size_t Index = 0; Index < Count; ++Index) {
    Sorted[Index] = static_cast<int>(Index);
    // Runs from 3000 down to 1, so each value is distinct and the order is strictly falling.
    Reversed[Index] = static_cast<int>(Count - Index);
  }
  for (std::vector<int> *Values : {&Sorted, &Equal, &Reversed}) {
    std::vector<int> Expected = *Values;
    std::sort(Expected.begin(), Expected.end());
    // The extremes start reversed, so the first compare sets both. Without a reset for each input,
    // the range of an earlier sort would carry over.
    gHighest = 0;
    gLowest = ~static_cast<UINTN>(0);
    gCompares = 0;
    int Swap;
    QuickSortElements(Values->data(), Count, sizeof(int), CompareIntsMeasuringDepth, &Swap);
    EXPECT_EQ(*Values, Expected);
    // A few frames at most: log2(3000) is 12; a frame per element would be hundreds of kilobytes.
    EXPECT_LT(gHighest - gLowest, 16u * 1024u);
    // Proves that the depth was measured: had the callback never run, 0 minus the largest UINTN
    // would wrap to 1 and pass the limit above.
    EXPECT_GT(gCompares, 0u);
  }
}

INTN CompareKeysOnly(const VOID *A, const VOID *B) {
  // Dividing drops the position: 5007 and 5012 both give key 5 and compare equal.
  int X = *static_cast<const int *>(A) / 1000, Y = *static_cast<const int *>(B) / 1000;
  return X < Y ? -1 : X > Y ? 1 : 0;
}

TEST(MergeSortElements, MatchesStableSortAndKeepsTiesInOrder) {
  // Values are key * 1000 + original position; the compare sees only the key, so a stable sort must
  // leave the positions of equal keys rising. Sizes cover odd runs and the copy back from the scratch.
  std::mt19937 Random(77);
  // The number of passes decides where the result ends up. 3 elements take widths 1 and 2 and
  // finish in the array; 5 take widths 1, 2 and 4 and finish in the scratch, so they need the copy
  // back.
  for (size_t Count : {0u, 1u, 2u, 3u, 5u, 8u, 17u, 64u, 333u, 1000u}) {
    // One key makes all elements tie, three give long runs of ties, and 1000 leave few.
    for (int Distinct : {1, 3, 1000}) {
      std::vector<int> Values(Count);
      for (size_t Index = 0; Index < Count; ++Index) {
        Values[Index] = static_cast<int>(Random() % Distinct) * 1000 + static_cast<int>(Index);
      }
      std::vector<int> Expected = Values;
      std::stable_sort(Expected.begin(), Expected.end(), [](int X, int Y) { return CompareKeysOnly(&X, &Y) < 0; });
      // The spare element keeps data() non-null for a Count of 0, so that case is turned away by
      // its count and not by a missing scratch.
      std::vector<int> Scratch(Count + 1);
      MergeSortElements(Values.data(), Count, sizeof(int), CompareKeysOnly, Scratch.data());
      ASSERT_EQ(Values, Expected) << Count << " elements, " << Distinct << " keys";
    }
  }
}

TEST(MergeSortElements, SortedAndReversedInputTakeCountLogCountCompares) {
  // A power of two gives full runs in each pass: widths 1 to 2048 make 12 passes, and a pass needs
  // fewer than Count compares because each compare places one element.
  const size_t Count = 4096;
  std::vector<int> Sorted(Count), Reversed(Count);
  for (size_t Index = 0; Index < Count; ++Index) {
    Sorted[Index] = static_cast<int>(Index);
    Reversed[Index] = static_cast<int>(Count - Index);
  }
  for (std::vector<int> *Values : {&Sorted, &Reversed}) {
    std::vector<int> Expected = *Values, Scratch(Count);
    std::sort(Expected.begin(), Expected.end());
    gCompares = 0;
    MergeSortElements(Values->data(), Count, sizeof(int), CompareIntsMeasuringDepth, Scratch.data());
    EXPECT_EQ(*Values, Expected);
    EXPECT_LE(gCompares, Count * 12);  // log2(4096); a quadratic sort would make millions
  }
}

// Boots a fresh image for each test, so the protocols one test installs are not counted on by the
// next.
class SortOnHost : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(SortOnHost, CompareStringsNoCaseWithAndWithoutCollation) {
  struct Case {
    const char16_t *A, *B;
    int Sign;
  } Cases[] = {
      {u"abc", u"ABC", 0}, {u"Apple", u"banana", -1}, {u"zeta", u"Alpha", 1}, {u"", u"a", -1}, {u"ab", u"a", 1},
  };
  // First with no collation protocol at all (the Latin fallback), then with the firmware's.
  for (bool WithCollation : {false, true}) {
    // The order of the two rounds matters. A failed lookup is not remembered, so the second round
    // finds the new protocol; a found one is kept, and the fallback could then no longer be
    // reached.
    if (WithCollation) ASSERT_EQ(host::services::InstallUnicodeCollation(), EFI_SUCCESS);
    for (const Case &C : Cases) {
      const CHAR16 *A = C.A, *B = C.B;
      // The callback expects pointers to array elements, here the addresses of the string pointers
      // themselves.
      INTN Result = CompareStringsNoCase(&A, &B);
      // Only the sign is compared, since the size of the result is not fixed: the fallback returns
      // a character difference, such as 66 for "ab" against "a".
      EXPECT_EQ((Result > 0) - (Result < 0), C.Sign)
          << std::string(C.A, C.A + std::char_traits<char16_t>::length(C.A)) << (WithCollation ? " collation" : "");
    }
  }
}

// A file-path device path for Name.
std::vector<UINT8> FilePath(const std::u16string &Name) {
  // Includes the terminator: "b.efi" takes 12 bytes, which makes a node of 16 and a path of 20
  // with its end node.
  size_t NameBytes = (Name.size() + 1) * 2;
  std::vector<UINT8> Path(4 + NameBytes + 4, 0);
  Path[0] = MEDIA_DEVICE_PATH;
  Path[1] = MEDIA_FILEPATH_DP;
  // The node's length field counts its own 4-byte header as well as the name.
  PutUnaligned16(Path.data() + 2, static_cast<UINT16>(NameBytes + 4));
  std::memcpy(Path.data() + 4, Name.c_str(), NameBytes);
  UINT8 *End = Path.data() + 4 + NameBytes;
  // The end node that closes the whole path. Its length is 4, and the high byte keeps the 0 the
  // vector was filled with.
  End[0] = 0x7F;
  End[1] = 0xFF;
  End[2] = 4;
  return Path;
}

TEST_F(SortOnHost, DevicePathListPutsNullFirstThenTextOrderIgnoringCase) {
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  std::vector<std::vector<UINT8>> Storage = {FilePath(u"b.efi"), FilePath(u"C.efi"), FilePath(u"A.efi"),
                                             FilePath(u"a2.efi")};
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Paths;
  // These pointers lead into the buffers held by Storage, so it must stay alive and unchanged
  // until the last check.
  for (auto &P : Storage) Paths.push_back(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(P.data()));
  // One null goes in the middle and one at the end, so both have to travel to reach the front.
  Paths.insert(Paths.begin() + 2, nullptr);
  Paths.push_back(nullptr);
  SortDevicePathList(Paths.data(), Paths.size());
  ASSERT_EQ(Paths.size(), 6u);
  EXPECT_EQ(Paths[0], nullptr);
  EXPECT_EQ(Paths[1], nullptr);
  auto Of = [&](size_t Index) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Storage[Index].data()); };
  EXPECT_EQ(Paths[2], Of(2));  // A.efi
  EXPECT_EQ(Paths[3], Of(3));  // a2.efi
  EXPECT_EQ(Paths[4], Of(0));  // b.efi
  EXPECT_EQ(Paths[5], Of(1));  // C.efi
}

TEST_F(SortOnHost, DevicePathListStaysAsItWasWithoutSwapMemory) {
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  std::vector<UINT8> B = FilePath(u"b"), A = FilePath(u"a");
  EFI_DEVICE_PATH_PROTOCOL *Paths[2] = {reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data()),
                                        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(A.data())};
  // Makes the swap buffer's allocation fail, the first one the sort asks for.
  host::FailAllocationAfter(1);
  SortDevicePathList(Paths, 2);
  // Without this check, the unchanged order below could not be put down to the failed allocation.
  EXPECT_TRUE(host::AllocationFailureHappened());
  EXPECT_EQ(Paths[0], reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data()));
  // Lifts the failure; the same array now sorts, which shows that it was out of order before.
  host::FailAllocationAfter(0);
  SortDevicePathList(Paths, 2);
  EXPECT_EQ(Paths[0], reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(A.data()));
}

TEST_F(SortOnHost, PathsWithoutTextSortFirst) {
  // No to-text protocol: neither text can be made, so A sorts first whatever the paths are.
  std::vector<UINT8> B = FilePath(u"b"), A = FilePath(u"a");
  EFI_DEVICE_PATH_PROTOCOL *First = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data());
  EFI_DEVICE_PATH_PROTOCOL *Second = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(A.data());
  EFI_DEVICE_PATH_PROTOCOL *Null = nullptr;
  EXPECT_EQ(CompareDevicePathsByText(&First, &Second), -1);
  // Null paths are settled before any text is requested, so these three results do not depend on
  // the to-text protocol.
  EXPECT_EQ(CompareDevicePathsByText(&Null, &Null), 0);
  EXPECT_EQ(CompareDevicePathsByText(&Null, &First), -1);
  EXPECT_EQ(CompareDevicePathsByText(&First, &Null), 1);
}

}  // namespace
