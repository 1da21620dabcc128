// Route tables: longest-prefix match across chained tables, the lookup cache and its flushing.
#include <gtest/gtest.h>

#include "host/Firmware.h"
#include "library/memory/testing/HostImage.h"
#include "network/ipv4/Ip4Route.h"

namespace {

// Packs the first octet highest, so Ip(10, 0, 0, 9) is 0x0A000009 and a prefix mask is a run of
// ones from the top bit down. The table calls below take addresses and masks in this form, not as
// wire bytes.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return A << 24 | B << 16 | C << 8 | D; }
constexpr UINT32 kHostMask = 0xFFFFFFFFu;
constexpr UINT32 kSource = Ip(10, 0, 0, 9);

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    // Taken after the boot, so that what the host image itself allocates is not counted against
    // the test.
    Before = host::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    // Compared before the shutdown. Each test has to give back its tables and held cache entries
    // by its end, or the count differs here.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << "route records leaked";
    testing_support::ShutdownHostImage();
  }
  // The next hop LookUpRoute gives (0 when it finds nothing); the cache entry is released.
  static UINT32 NextHop(ROUTE_TABLE *Table, UINT32 Dst, UINT32 Mask = Ip(255, 255, 255, 0), BOOLEAN Fallback = FALSE,
                        UINT32 Src = kSource) {
    ROUTE_CACHE_ENTRY *Entry = LookUpRoute(Table, Dst, Src, Mask, Fallback);
    // Zero stands for "nothing found" without clashing with a direct route, because a route with
    // gateway 0 yields the destination itself as the next hop.
    if (Entry == nullptr) return 0;
    // Copied out first, since the release may drop the last reference to the entry.
    UINT32 Hop = Entry->NextHop;
    ReleaseRouteCacheEntry(Entry);
    return Hop;
  }
  // Walks the circular list whose head is the bucket itself. An empty bucket points back to its
  // own head and gives 0. No references are taken, so nothing may change the bucket during the
  // walk.
  static UINTN BucketLength(ROUTE_TABLE *Table, UINTN Bucket) {
    UINTN Count = 0;
    for (LIST_LINK *Link = Table->CacheBuckets[Bucket].Next; Link != &Table->CacheBuckets[Bucket]; Link = Link->Next) {
      ++Count;
    }
    return Count;
  }
  UINTN Before = 0;
};

// The default route is added last and still must lose to the /8 and the /16, which shows that
// prefix length decides before the order of adding.
TEST_F(RouteTest, LongestPrefixWins) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(AddRoute(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Table, 0, 0, Ip(10, 0, 0, 254)), EFI_SUCCESS);
  EXPECT_EQ(Table->TotalNum, 3u);
  struct Case {
    UINT32 Dst, Mask, Expected;
  } Cases[] = {
      {Ip(10, 1, 2, 3), Ip(255, 255, 255, 0), Ip(10, 1, 2, 3)},     // direct /16
      {Ip(10, 2, 0, 1), Ip(255, 255, 255, 0), Ip(10, 0, 0, 1)},     // via the /8 gateway
      {Ip(192, 0, 2, 1), Ip(255, 255, 255, 0), Ip(10, 0, 0, 254)},  // default route
      // A host-route interface tries the destination itself first, whatever the route.
      {Ip(10, 3, 0, 1), kHostMask, Ip(10, 3, 0, 1)},
  };
  // Each row asks for a different destination, so no row is answered from the cache entry of an
  // earlier one.
  for (const Case &C : Cases) EXPECT_EQ(NextHop(Table, C.Dst, C.Mask), C.Expected) << std::hex << C.Dst;
  ReleaseRouteTable(Table);
}

TEST_F(RouteTest, NoRouteFallsBackOnlyForAHostRouteInterface) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(AddRoute(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  struct Case {
    UINT32 Mask;
    BOOLEAN Fallback;
    UINT32 Expected;
  } Cases[] = {
      {Ip(255, 255, 255, 0), FALSE, 0},
      {Ip(255, 255, 255, 0), TRUE, 0},
      {kHostMask, FALSE, 0},
      {kHostMask, TRUE, Ip(192, 0, 2, 1)},
  };
  // The row that succeeds stands last. It leaves a cache entry for the same destination and
  // source, which could otherwise answer the rows meant to fail.
  for (const Case &C : Cases) {
    EXPECT_EQ(NextHop(Table, Ip(192, 0, 2, 1), C.Mask, C.Fallback), C.Expected)
        << std::hex << C.Mask << " fallback " << int(C.Fallback);
  }
  // The fallback entry was cached without a route.
  ROUTE_CACHE_ENTRY *Entry = FindRouteCacheEntry(Table, Ip(192, 0, 2, 1), kSource);
  // A successful find hands out a reference of its own, so it needs a release just as a lookup
  // does.
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->Tag, nullptr);
  ReleaseRouteCacheEntry(Entry);
  ReleaseRouteTable(Table);
}

TEST_F(RouteTest, InstanceRoutesComeFirstWithinAPrefixLength) {
  ROUTE_TABLE *Default = CreateRouteTable();
  ROUTE_TABLE *Instance = CreateRouteTable();
  ASSERT_NE(Default, nullptr);
  ASSERT_NE(Instance, nullptr);
  ASSERT_EQ(AddRoute(Default, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Default, Ip(192, 168, 0, 0), Ip(255, 255, 0, 0), Ip(10, 0, 0, 2)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Instance, 0, 0, Ip(10, 0, 0, 3)), EFI_SUCCESS);
  Instance->Next = Default;
  // The link is set by hand, so the reference it stands for is counted by hand too: Default goes
  // from 1 to 2.
  ++Default->RefCount;
  EXPECT_EQ(NextHop(Instance, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 3));
  // A longer prefix of the chained table still wins.
  EXPECT_EQ(NextHop(Instance, Ip(192, 168, 5, 5)), Ip(10, 0, 0, 2));
  // The default table alone keeps its own answer.
  EXPECT_EQ(NextHop(Default, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 1));
  // Releasing a table does not release the one its Next points to. Default stays at 2 here, drops
  // to 1 with the next call and is freed only by the last one.
  ReleaseRouteTable(Instance);
  ReleaseRouteTable(Default);
  EXPECT_EQ(Default->RefCount, 1) << "the chained table must outlive its holder's release";
  ReleaseRouteTable(Default);
}

TEST_F(RouteTest, AddingKeepsTheCacheDeletingFlushesIt) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(AddRoute(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), Ip(10, 0, 0, 1));
  ASSERT_EQ(AddRoute(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), Ip(10, 0, 0, 1)) << "a cached destination keeps its next hop";
  ASSERT_EQ(DeleteRoute(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), Ip(10, 1, 2, 3));
  EXPECT_EQ(Table->TotalNum, 1u);
  ReleaseRouteTable(Table);
}

TEST_F(RouteTest, DeletingADefaultRouteFlushesTheInstancesCaches) {
  ROUTE_TABLE *Default = CreateRouteTable();
  ROUTE_TABLE *Instance = CreateRouteTable();
  ROUTE_TABLE *Unrelated = CreateRouteTable();
  ASSERT_NE(Default, nullptr);
  ASSERT_NE(Instance, nullptr);
  ASSERT_NE(Unrelated, nullptr);
  ASSERT_EQ(AddRoute(Default, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Default, 0, 0, Ip(10, 0, 0, 2)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Unrelated, 0, 0, Ip(10, 0, 0, 7)), EFI_SUCCESS);
  Instance->Next = Default;
  ++Default->RefCount;
  // The route added last is found first.
  EXPECT_EQ(NextHop(Instance, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 2));
  // Fills the cache of a table outside the chain, so that the check after the deletion can tell a
  // targeted flush from one that empties every cache.
  EXPECT_EQ(NextHop(Unrelated, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 7));
  // A holder keeps its entry across the deletion; the route it names stays readable.
  ROUTE_CACHE_ENTRY *Held = LookUpRoute(Instance, Ip(8, 8, 8, 8), kSource, Ip(255, 255, 255, 0), FALSE);
  ASSERT_NE(Held, nullptr);
  ASSERT_EQ(DeleteRoute(Default, 0, 0, Ip(10, 0, 0, 2)), EFI_SUCCESS);
  const UINTN Bucket = (Ip(8, 8, 8, 8) ^ kSource) % ROUTE_CACHE_BUCKETS;
  ROUTE_CACHE_ENTRY *Stale = FindRouteCacheEntry(Instance, Ip(8, 8, 8, 8), kSource);
  EXPECT_EQ(Stale, nullptr) << "the instance still caches a deleted default route";
  ReleaseRouteCacheEntry(Stale);
  // A find that returns null could merely be skipping a stale entry. Counting the links shows that
  // the entry was really taken out of the list.
  EXPECT_EQ(BucketLength(Instance, Bucket), 0u) << "the stale entry stayed in its bucket";
  EXPECT_EQ(NextHop(Instance, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 1));
  EXPECT_EQ(NextHop(Unrelated, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 7)) << "another table's cache was touched";
  ASSERT_NE(Held->Tag, nullptr);
  // The entry keeps its route record alive after the deletion, so the old gateway can still be
  // read through Tag until the holder releases the entry.
  EXPECT_EQ(Held->Tag->NextHop, Ip(10, 0, 0, 2));
  ReleaseRouteCacheEntry(Held);
  ReleaseRouteTable(Instance);
  // Default is released twice, once for its creation and once for the reference counted when it
  // was chained.
  ReleaseRouteTable(Default);
  ReleaseRouteTable(Default);
  ReleaseRouteTable(Unrelated);
}

TEST_F(RouteTest, RoutesOfAFreedTableAreNoLongerUsedThroughOtherCaches) {
  // An instance found a route of another table (as through a chain that was later replaced); when that
  // table goes, the cached answer goes with it.
  ROUTE_TABLE *Old = CreateRouteTable();
  ROUTE_TABLE *Instance = CreateRouteTable();
  ASSERT_NE(Old, nullptr);
  ASSERT_NE(Instance, nullptr);
  ASSERT_EQ(AddRoute(Old, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(AddRoute(Instance, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  Instance->Next = Old;
  ++Old->RefCount;
  EXPECT_EQ(NextHop(Instance, Ip(8, 8, 8, 8)), Ip(10, 0, 0, 1));
  // Unlinked before the releases, because the second of them frees Old and Next would be left
  // pointing at freed memory.
  Instance->Next = nullptr;
  ReleaseRouteTable(Old);
  ReleaseRouteTable(Old);
  EXPECT_EQ(NextHop(Instance, Ip(8, 8, 8, 8)), 0u);
  EXPECT_EQ(NextHop(Instance, Ip(10, 9, 9, 9)), Ip(10, 9, 9, 9));
  ReleaseRouteTable(Instance);
}

TEST_F(RouteTest, DuplicatesAndMissingRoutes) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  const UINT32 Net = Ip(10, 1, 0, 0), Mask = Ip(255, 255, 0, 0);
  struct Step {
    bool Delete;
    UINT32 Dest, NextHop;
    EFI_STATUS Expected;
  } Steps[] = {
      {false, Net, Ip(10, 0, 0, 1), EFI_SUCCESS},
      {false, Net, Ip(10, 0, 0, 1), EFI_ACCESS_DENIED},
      // Another address inside the same network is the same network.
      {false, Ip(10, 1, 7, 7), Ip(10, 0, 0, 1), EFI_ACCESS_DENIED},
      {false, Net, Ip(10, 0, 0, 2), EFI_SUCCESS},
      {true, Net, Ip(10, 0, 0, 3), EFI_NOT_FOUND},
      {true, Ip(10, 2, 0, 0), Ip(10, 0, 0, 1), EFI_NOT_FOUND},
  };
  for (const Step &S : Steps) {
    EFI_STATUS Status =
        S.Delete ? DeleteRoute(Table, S.Dest, Mask, S.NextHop) : AddRoute(Table, S.Dest, Mask, S.NextHop);
    EXPECT_EQ(Status, S.Expected) << (S.Delete ? "delete " : "add ") << std::hex << S.Dest << " via " << S.NextHop;
  }
  EXPECT_EQ(Table->TotalNum, 2u);
  // Two routes of one length: the one added last is found first.
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), Ip(10, 0, 0, 2));
  // Masks that are not prefixes never make a route.
  EXPECT_EQ(AddRoute(Table, Net, Ip(255, 0, 255, 0), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table->TotalNum, 2u);
  ReleaseRouteTable(Table);
}

TEST_F(RouteTest, ABucketShedsTheLeastRecentlyFound) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  // A default route matches every generated destination, so each find leaves an entry in the
  // cache.
  ASSERT_EQ(AddRoute(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  // With source 0, destinations 31 apart share a bucket.
  auto Dst = [](UINT32 Index) { return Ip(20, 0, 0, 0) + Index * ROUTE_CACHE_BUCKETS; };
  auto Find = [&](UINT32 Index) { NextHop(Table, Dst(Index), Ip(255, 255, 255, 0), FALSE, 0); };
  // With source 0 the hash is just the destination modulo the bucket count, and adding multiples
  // of that count keeps the remainder: every Dst(Index) lands in bucket 10.
  const UINTN Bucket = Dst(0) % ROUTE_CACHE_BUCKETS;
  for (UINT32 Index = 0; Index < ROUTE_CACHE_BUCKET_LIMIT; ++Index) Find(Index);
  EXPECT_EQ(BucketLength(Table, Bucket), static_cast<UINTN>(ROUTE_CACHE_BUCKET_LIMIT));
  // Finding the oldest again makes it the most recent; the second oldest goes at the 64th.
  Find(0);
  // One destination more than the bucket may hold. Dst(0) has just been refreshed, so Dst(1) is
  // now the oldest and is the one to be dropped.
  Find(ROUTE_CACHE_BUCKET_LIMIT);
  EXPECT_EQ(BucketLength(Table, Bucket), static_cast<UINTN>(ROUTE_CACHE_BUCKET_LIMIT));
  ROUTE_CACHE_ENTRY *Kept = FindRouteCacheEntry(Table, Dst(0), 0);
  ROUTE_CACHE_ENTRY *Gone = FindRouteCacheEntry(Table, Dst(1), 0);
  EXPECT_NE(Kept, nullptr);
  EXPECT_EQ(Gone, nullptr);
  ReleaseRouteCacheEntry(Kept);
  ReleaseRouteTable(Table);
}

TEST_F(RouteTest, AnEntryOutlivesItsTableWhileHeld) {
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(AddRoute(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ROUTE_CACHE_ENTRY *Held = LookUpRoute(Table, Ip(1, 2, 3, 4), kSource, Ip(255, 255, 255, 0), FALSE);
  ASSERT_NE(Held, nullptr);
  // Gives up the only reference to the table. The held entry and the route behind its Tag must
  // survive until the entry is released below.
  ReleaseRouteTable(Table);
  EXPECT_EQ(Held->NextHop, Ip(10, 0, 0, 1));
  EXPECT_EQ(Held->Tag->NextHop, Ip(10, 0, 0, 1));
  ReleaseRouteCacheEntry(Held);
}

TEST_F(RouteTest, AllocationFailuresLeaveTheTableUsable) {
  // An argument of 1 makes the next allocation fail and 0 switches the failure off again, so every
  // failing call is bracketed by the two.
  host::FailAllocationAfter(1);
  EXPECT_EQ(CreateRouteTable(), nullptr);
  host::FailAllocationAfter(0);
  ROUTE_TABLE *Table = CreateRouteTable();
  ASSERT_NE(Table, nullptr);
  host::FailAllocationAfter(1);
  EXPECT_EQ(AddRoute(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_OUT_OF_RESOURCES);
  host::FailAllocationAfter(0);
  // A failed add must not have counted the route, and the same add has to succeed on the next
  // line.
  EXPECT_EQ(Table->TotalNum, 0u);
  ASSERT_EQ(AddRoute(Table, 0, 0, Ip(10, 0, 0, 1)), EFI_SUCCESS);
  host::FailAllocationAfter(1);
  // The route exists, but a lookup also needs memory for its cache entry, so the result is null.
  // It is called directly because the helper would turn that null into 0.
  EXPECT_EQ(LookUpRoute(Table, Ip(1, 2, 3, 4), kSource, 0xFFFFFF00u, FALSE), nullptr);
  host::FailAllocationAfter(0);
  EXPECT_EQ(NextHop(Table, Ip(1, 2, 3, 4)), Ip(10, 0, 0, 1));
  ReleaseRouteTable(Table);
}

}  // namespace
