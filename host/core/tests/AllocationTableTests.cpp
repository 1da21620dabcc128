// The allocation table against a reference map, through growth and deletions inside probe runs.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "host/core/AllocationTable.h"

namespace {

using host::core::Allocation;
using host::core::AllocationTable;

// Applies the same random inserts and erases to AllocationTable and to a std::map and checks that
// both hold the same entries. ExpectSame compares in two directions: each reference entry must be
// found with its size, and a walk over the table must meet known addresses only, in the right
// number.
void ExpectSame(AllocationTable &Table, const std::map<uintptr_t, UINTN> &Reference) {
  ASSERT_EQ(Table.Size(), Reference.size());
  for (auto &[Base, Size] : Reference) {
    Allocation *Found = Table.Find(Base);
    ASSERT_NE(Found, nullptr) << std::hex << Base;
    EXPECT_EQ(Found->Size, Size);
  }
  size_t Visited = 0;
  Table.ForEach([&](uintptr_t Base, const Allocation &A) {
    ++Visited;
    auto It = Reference.find(Base);
    ASSERT_NE(It, Reference.end()) << std::hex << Base;
    EXPECT_EQ(A.Size, It->second);
  });
  EXPECT_EQ(Visited, Reference.size());
}

TEST(AllocationTableTest, MatchesAMapThroughInsertsAndErases) {
  // Addresses 16 bytes apart and in far-apart clusters, so that probe runs form and wrap around.
  std::mt19937_64 Random(23);
  std::map<uintptr_t, UINTN> Reference;
  AllocationTable Table;
  for (int Round = 0; Round < 60000; ++Round) {
    // Four clusters of 5000 slots give 20000 addresses, so 60000 rounds repeat many and turn
    // inserts into erases. The lowest address is 16, which keeps 0 and 8 absent.
    uintptr_t Base = ((Random() % 4) << 40) + 16 * (1 + Random() % 5000);
    if (Reference.count(Base)) {
      Table.Erase(Base);
      Reference.erase(Base);
      EXPECT_EQ(Table.Find(Base), nullptr);
    } else {
      // The round number serves as Size, so a stale entry from an earlier insert shows up as a
      // wrong size.
      Table.Insert(Base, Allocation{static_cast<UINTN>(Round), EfiBootServicesData, nullptr, false, false});
      Reference[Base] = static_cast<UINTN>(Round);
    }
    if (Round % 10000 == 0) ExpectSame(Table, Reference);
  }
  ExpectSame(Table, Reference);
  for (uintptr_t Absent : {uintptr_t(0), uintptr_t(8), uintptr_t(1) << 50}) EXPECT_EQ(Table.Find(Absent), nullptr);
  for (auto &[Base, Size] : Reference) Table.Erase(Base);
  EXPECT_EQ(Table.Size(), 0u);
  Table.Erase(16);  // absent: nothing happens
  EXPECT_EQ(Table.Size(), 0u);
}

}  // namespace
