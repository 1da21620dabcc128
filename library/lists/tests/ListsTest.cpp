/*
 * Checks the circular list routines on small lists of lettered nodes, so that a whole list order
 * can be compared as one string such as "abc". Most tests build their list through Fixture, change
 * it with one call, then read the order back through Walk. Returned pointers are compared by
 * address as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/lists/Lists.h"

namespace {

struct Node {
  LIST_LINK Link;
  char Name;
};

// The names seen walking forward, checked against the walk backwards so both link directions agree.
std::string Walk(const LIST_LINK *Head) {
  // Each backward name goes in at the front, so a sound list gives two equal strings; a wrong Prev
  // link shows up even when the Next chain is right.
  std::string Forward, Backward;
  for (LIST_LINK *L = ListFirst(Head); !ListIsHead(Head, L); L = ListNext(L)) Forward += BASE_CR(L, Node, Link)->Name;
  for (LIST_LINK *L = Head->Prev; !ListIsHead(Head, L); L = ListStepBack(Head, L)) {
    Backward.insert(Backward.begin(), BASE_CR(L, Node, Link)->Name);
  }
  EXPECT_EQ(Forward, Backward);
  return Forward;
}

struct Fixture {
  LIST_LINK Head;
  // Count may not exceed 6. The links hold addresses inside this object, so a copied Fixture would
  // still point into the original.
  Node Nodes[6];
  explicit Fixture(int Count) {
    ListInit(&Head);
    for (int I = 0; I < Count; ++I) {
      Nodes[I].Name = static_cast<char>('a' + I);
      ListAddTail(&Head, &Nodes[I].Link);
    }
  }
  LIST_LINK *At(int I) { return &Nodes[I].Link; }
};

TEST(Lists, AddHeadAndTail) {
  LIST_LINK Head;
  EXPECT_EQ(ListInit(&Head), &Head);
  EXPECT_TRUE(ListIsEmpty(&Head));
  EXPECT_EQ(ListFirst(&Head), &Head);
  Node A{{}, 'a'}, B{{}, 'b'}, C{{}, 'c'};
  EXPECT_EQ(ListAddTail(&Head, &B.Link), &Head);
  EXPECT_EQ(ListAddHead(&Head, &A.Link), &Head);
  ListAddTail(&Head, &C.Link);
  EXPECT_EQ(Walk(&Head), "abc");
  EXPECT_FALSE(ListIsEmpty(&Head));
  EXPECT_TRUE(ListIsLast(&Head, &C.Link));
  EXPECT_FALSE(ListIsLast(&Head, &B.Link));
  EXPECT_FALSE(ListIsLast(&Head, &Head));
  EXPECT_EQ(ListStepForward(&Head, &A.Link), &B.Link);
}

TEST(Lists, UnlinkOnlyEntryLeavesEmptyListAndReturnsHead) {
  Fixture F(1);
  EXPECT_EQ(ListUnlink(F.At(0)), &F.Head);
  EXPECT_TRUE(ListIsEmpty(&F.Head));
  EXPECT_EQ(F.Head.Prev, &F.Head);
  // The removed entry's own links are not touched.
  EXPECT_EQ(F.Nodes[0].Link.Next, &F.Head);
}

TEST(Lists, UnlinkMiddleReturnsFollower) {
  Fixture F(3);
  EXPECT_EQ(ListUnlink(F.At(1)), F.At(2));
  EXPECT_EQ(Walk(&F.Head), "ac");
}

// An empty head's Prev is itself, so only the Entry != Head test makes this FALSE.
TEST(Lists, IsLastOfEmptyListHeadIsFalse) {
  LIST_LINK Head;
  ListInit(&Head);
  EXPECT_FALSE(ListIsLast(&Head, &Head));
}

TEST(Lists, SwapEveryPairPlacement) {
  struct Case {
    // First and Second index Nodes: {5, 0, 4} swaps a and e, where the entry after e is the head,
    // so a goes in at the tail.
    int Count, First, Second;
    const char *Expected;
  } Cases[] = {
      {5, 1, 3, "adcbe"},                    // apart
      {5, 3, 1, "adcbe"},                    // apart, reversed arguments
      {5, 1, 2, "acbde"},                    // First just before Second
      {5, 2, 1, "acbde"},                    // Second just before First
      {5, 0, 4, "ebcda"},                    // the two ends
      {5, 4, 0, "ebcda"}, {2, 0, 1, "ba"},   // the whole list
      {2, 1, 0, "ba"},    {3, 2, 2, "abc"},  // the same entry: nothing happens
  };
  for (const Case &C : Cases) {
    Fixture F(C.Count);
    EXPECT_EQ(ListSwap(F.At(C.First), F.At(C.Second)), F.At(C.Second));
    EXPECT_EQ(Walk(&F.Head), C.Expected) << C.First << "," << C.Second;
  }
}

}  // namespace
