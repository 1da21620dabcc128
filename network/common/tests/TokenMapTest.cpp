// Token maps: batches of recycled items, reuse order, walks that remove, allocation failures.
#include <gtest/gtest.h>

#include <vector>

#include "host/Firmware.h"
#include "library/memory/testing/HostImage.h"
#include "network/common/TokenMap.h"

namespace {

// Gives each test an empty token map on a booted host image, then checks that cleaning the map
// brings the allocation count back to where it started. The helpers read the Used and Recycled
// lists directly, so the tests can check item order and reuse as well as return values.
class TokenMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    // Taken after the boot, so the image's own allocations do not count as leaks, and before the
    // map is set up.
    Before = host::OutstandingAllocations(nullptr);
    TokenMapInit(&Map);
  }
  void TearDown() override {
    // Must come before the count is compared: recycled items still hold memory even when the map
    // has nothing in use.
    TokenMapClean(&Map);
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << "items leaked";
    testing_support::ShutdownHostImage();
  }
  static UINTN Length(const LIST_LINK *Head) {
    UINTN Count = 0;
    for (const LIST_LINK *Link = Head->Next; Link != Head; Link = Link->Next) ++Count;
    return Count;
  }
  std::vector<VOID *> Keys() const {
    std::vector<VOID *> Out;
    for (const LIST_LINK *Link = Map.Used.Next; Link != &Map.Used; Link = Link->Next) {
      Out.push_back(BASE_CR(Link, TOKEN_MAP_ITEM, Link)->Key);
    }
    return Out;
  }
  // Distinct non-null values that are compared but never dereferenced: Key(2) is 0x1010. Null is
  // kept out because TokenMapTakeHead returns it for an empty map.
  static VOID *Key(UINTN N) { return reinterpret_cast<VOID *>(0x1000 + N * 8); }
  TOKEN_MAP Map;
  UINTN Before = 0;
};

TEST_F(TokenMapTest, ItemsComeInBatchesOf64) {
  for (UINTN Index = 0; Index < 64; ++Index) ASSERT_EQ(TokenMapInsertTail(&Map, Key(Index), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Length(&Map.Recycled), 0u);
  UINTN AfterOneBatch = host::OutstandingAllocations(nullptr);
  ASSERT_EQ(TokenMapInsertTail(&Map, Key(64), nullptr), EFI_SUCCESS);
  // The 65th insert finds no recycled item, allocates 64 more and uses one of them, which leaves
  // 63.
  EXPECT_EQ(Length(&Map.Recycled), 63u);
  EXPECT_EQ(host::OutstandingAllocations(nullptr), AfterOneBatch + 64);
  EXPECT_EQ(Map.Count, 65u);
  EXPECT_EQ(Keys().back(), Key(64));
}

TEST_F(TokenMapTest, TheMostRecentlyRemovedItemIsReusedFirst) {
  for (UINTN Index = 0; Index < 3; ++Index) ASSERT_EQ(TokenMapInsertTail(&Map, Key(Index), nullptr), EFI_SUCCESS);
  TOKEN_MAP_ITEM *First = TokenMapFindKey(&Map, Key(0));
  TOKEN_MAP_ITEM *Second = TokenMapFindKey(&Map, Key(1));
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  TokenMapRemoveItem(&Map, First);
  // Second is removed last, so it lies in front of First and of the 61 unused items of the batch
  // when the next insert picks one.
  TokenMapRemoveItem(&Map, Second);
  EXPECT_EQ(Map.Count, 1u);
  EXPECT_EQ(TokenMapFindKey(&Map, Key(0)), nullptr);
  ASSERT_EQ(TokenMapInsertTail(&Map, Key(7), Key(8)), EFI_SUCCESS);
  TOKEN_MAP_ITEM *Reused = TokenMapFindKey(&Map, Key(7));
  EXPECT_EQ(Reused, Second);
  EXPECT_EQ(Reused->Value, Key(8));
  EXPECT_EQ(Keys(), (std::vector<VOID *>{Key(2), Key(7)}));
}

TEST_F(TokenMapTest, TakeHeadInInsertionOrder) {
  EXPECT_EQ(TokenMapTakeHead(&Map), nullptr);
  for (UINTN Index = 0; Index < 3; ++Index) ASSERT_EQ(TokenMapInsertTail(&Map, Key(Index), nullptr), EFI_SUCCESS);
  for (UINTN Index = 0; Index < 3; ++Index) EXPECT_EQ(TokenMapTakeHead(&Map), Key(Index));
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_EQ(TokenMapTakeHead(&Map), nullptr);
}

struct Walk {
  std::vector<VOID *> Seen;
  VOID *RemoveKey = nullptr;  // removed when visited; every item when null and RemoveAll is set
  bool RemoveAll = false;
  VOID *StopAt = nullptr;
};

// Records the key before deciding anything, so the item that stops the walk counts as seen but is
// not removed. A null StopAt or RemoveKey matches nothing here, as Key gives no null.
EFI_STATUS Visit(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *W = static_cast<Walk *>(Context);
  W->Seen.push_back(Item->Key);
  if (Item->Key == W->StopAt) return EFI_ABORTED;
  if (W->RemoveAll || Item->Key == W->RemoveKey) TokenMapRemoveItem(Map, Item);
  return EFI_SUCCESS;
}

TEST_F(TokenMapTest, WalksToleratesRemovingTheVisitedItem) {
  struct Case {
    const char *Name;
    Walk W;
    EFI_STATUS Result;
    std::vector<UINTN> Seen, Left;
  } Cases[] = {
      {"remove the middle one", {{}, Key(2), false, nullptr}, EFI_SUCCESS, {0, 1, 2, 3, 4}, {0, 1, 3, 4}},
      {"remove every one", {{}, nullptr, true, nullptr}, EFI_SUCCESS, {0, 1, 2, 3, 4}, {}},
      {"stop at the first error", {{}, nullptr, false, Key(1)}, EFI_ABORTED, {0, 1}, {0, 1, 2, 3, 4}},
  };
  for (Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TokenMapInit(&Map);
    for (UINTN Index = 0; Index < 5; ++Index) ASSERT_EQ(TokenMapInsertTail(&Map, Key(Index), nullptr), EFI_SUCCESS);
    EXPECT_EQ(TokenMapForEach(&Map, Visit, &C.W), C.Result);
    std::vector<VOID *> Seen, Left;
    for (UINTN N : C.Seen) Seen.push_back(Key(N));
    for (UINTN N : C.Left) Left.push_back(Key(N));
    EXPECT_EQ(C.W.Seen, Seen);
    EXPECT_EQ(Keys(), Left);
    EXPECT_EQ(Map.Count, C.Left.size());
    TokenMapClean(&Map);
  }
  Walk Empty;
  // The map was cleaned at the end of the last case and is not set up again: a cleaned map can
  // still be walked, visits nothing and succeeds.
  EXPECT_EQ(TokenMapForEach(&Map, Visit, &Empty), EFI_SUCCESS);
  EXPECT_TRUE(Empty.Seen.empty());
}

TEST_F(TokenMapTest, AShortBatchIsKeptAndOnlyNoItemAtAllFails) {
  // The argument picks which allocation fails. With 1 the very first one does, so there is no item
  // to use and the insert has to report it.
  host::FailAllocationAfter(1);
  EXPECT_EQ(TokenMapInsertTail(&Map, Key(0), nullptr), EFI_OUT_OF_RESOURCES);
  host::FailAllocationAfter(0);
  EXPECT_EQ(Map.Count, 0u);
  // The tenth allocation of the batch fails: nine items, one used and eight kept.
  host::FailAllocationAfter(10);
  EXPECT_EQ(TokenMapInsertTail(&Map, Key(1), nullptr), EFI_SUCCESS);
  host::FailAllocationAfter(0);
  EXPECT_EQ(Length(&Map.Recycled), 8u);
  EXPECT_EQ(Keys(), (std::vector<VOID *>{Key(1)}));
}

}  // namespace
