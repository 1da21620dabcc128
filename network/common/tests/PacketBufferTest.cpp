// Packet buffers against hand-made byte arrays: wrapping, head room, claim, trim, copy, checksum,
// sharing and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "host/Firmware.h"
#include "library/memory/testing/HostImage.h"
#include "network/common/PacketBuffer.h"

namespace {

class PacketBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
  // Tests compare this count with an earlier reading rather than with zero, since the booted image
  // may hold allocations of its own.
  static UINTN Live() { return host::OutstandingAllocations(nullptr); }
};

// Caller memory: a run of distinct bytes split into fragments of the given lengths.
struct Fragments {
  // Holds one byte more than the lengths add up to, and Data leaves it off: for {4, 6, 8} there
  // are 19 bytes here and 18 in Data. The vector is thus never empty, even when every length is
  // zero.
  std::vector<UINT8> Bytes;
  // The entries point into Bytes, so Bytes gets its full size before the table is built and must
  // not be resized later. A copy of this struct would still point at the first one's bytes.
  std::vector<DATA_FRAGMENT> Table;
  explicit Fragments(const std::vector<UINT32> &Lengths) {
    Bytes.resize(std::accumulate(Lengths.begin(), Lengths.end(), 0u) + 1);
    // The values run 1, 8, 15 and so on. A step of 7 repeats only after 256 bytes, so in these
    // short runs a byte taken from the wrong place shows up.
    for (size_t Index = 0; Index < Bytes.size(); ++Index) Bytes[Index] = static_cast<UINT8>(Index * 7 + 1);
    UINT32 Offset = 0;
    for (UINT32 Length : Lengths) {
      Table.push_back({Length, Bytes.data() + Offset});
      Offset += Length;
    }
  }
  std::vector<UINT8> Data() const { return {Bytes.begin(), Bytes.end() - 1}; }
};

// Reads the packet through its windows, so comparing the result with Fragments::Data checks the
// order and bounds of all windows at once.
std::vector<UINT8> Contents(const PACKET_BUFFER *Packet) {
  std::vector<UINT8> Out(Packet->TotalSize);
  EXPECT_EQ(PacketCopyFront(Packet, Packet->TotalSize, Out.data()), Packet->TotalSize);
  return Out;
}

int gFreed = 0;
// Context is optional: gFreed counts every call, while a test that passes its own int can tell its
// packet's callback from others.
VOID CountFree(VOID *Context) {
  ++gFreed;
  if (Context != nullptr) ++*static_cast<int *>(Context);
}

TEST_F(PacketBufferTest, FromFragmentsCopiesOnlyAStraddlingHeader) {
  struct Case {
    const char *Name;
    std::vector<UINT32> Lengths;
    UINT32 HeadSpace, HeadLength;
    // Expected number of blocks and also of windows, the head block included. With {8, 12, 5} and
    // a 20-byte header the first two fragments are copied whole and only the third is still
    // wrapped, which gives 2.
    UINT32 Blocks;
    BOOLEAN HeadBlock;
    // Bytes of data in each window, head block first. With {8, 12, 5} and a 10-byte header, the
    // head takes 8 + 2 bytes and the second fragment keeps 10, hence {10, 10, 5}. A leading 0 is a
    // head block that offers room but had nothing copied into it.
    std::vector<UINT32> WindowSizes;
  } Cases[] = {
      {"single fragment shorter than the header is not copied", {10}, 0, 20, 1, FALSE, {10}},
      {"no head space, no head length: no head block", {5, 6, 7}, 0, 0, 3, FALSE, {5, 6, 7}},
      {"header ends at a fragment boundary", {8, 12, 5}, 4, 20, 2, TRUE, {20, 5}},
      {"header ends inside a fragment", {8, 12, 5}, 4, 10, 3, TRUE, {10, 10, 5}},
      {"header already whole in the first fragment", {30, 12}, 60, 20, 3, TRUE, {0, 30, 12}},
      {"head space only", {100}, 60, 0, 2, TRUE, {0, 100}},
      {"header longer than all the data", {4, 4}, 0, 20, 1, TRUE, {8}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fragments F(C.Lengths);
    // Splitting a fragment moves the start of its window. This copy of the table lets the test
    // show that the change is made in the packet and not in the caller's entries.
    std::vector<DATA_FRAGMENT> Before = F.Table;
    PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), static_cast<UINT32>(F.Table.size()), C.HeadSpace,
                                                C.HeadLength, CountFree, nullptr);
    ASSERT_NE(Packet, nullptr);
    ASSERT_NE(Packet->Vector, nullptr);
    EXPECT_EQ(Packet->Vector->BlockCount, C.Blocks);
    EXPECT_EQ(Packet->WindowCount, C.Blocks);
    EXPECT_EQ((Packet->Vector->Flags & PACKET_VECTOR_OWNS_HEAD_BLOCK) != 0, C.HeadBlock != FALSE);
    std::vector<UINT32> Sizes;
    for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) Sizes.push_back(Packet->Windows[Index].Size);
    EXPECT_EQ(Sizes, C.WindowSizes);
    EXPECT_EQ(Packet->TotalSize, F.Data().size());
    // The vector's total counts the head space and the packet's does not: 25 data bytes with 4
    // bytes of head space give 29 here and 25 in the line above.
    EXPECT_EQ(Packet->Vector->TotalSize, F.Data().size() + C.HeadSpace);
    EXPECT_EQ(Contents(Packet), F.Data());
    // The head space lies free in front of the copied header.
    if (C.HeadBlock) {
      EXPECT_EQ(Packet->Windows[0].DataStart - Packet->Windows[0].BlockStart, static_cast<ptrdiff_t>(C.HeadSpace));
    }
    // The caller's table is as it was.
    for (size_t Index = 0; Index < Before.size(); ++Index) {
      EXPECT_EQ(F.Table[Index].Length, Before[Index].Length);
      EXPECT_EQ(F.Table[Index].Bytes, Before[Index].Bytes);
    }
    // Wrapped fragments are not copied.
    if (C.Blocks > 1 || !C.HeadBlock) {
      // The last window must end in the caller's own memory. The check is skipped when the head
      // block is the only block, since then all the data was copied.
      EXPECT_EQ(Packet->Windows[C.Blocks - 1].DataEnd, F.Bytes.data() + F.Data().size());
    }
    gFreed = 0;
    PacketFree(Packet);
    // One callback for the whole packet, however many fragments were wrapped.
    EXPECT_EQ(gFreed, 1);
  }
}

TEST_F(PacketBufferTest, FromFragmentsWithNothingAtAllIsRefused) {
  // With neither fragments nor head space there is no block to build a packet on. Head space alone
  // is enough, as ClaimOnAnEmptyPacketUsesWindowZero shows.
  EXPECT_EQ(PacketFromFragments(nullptr, 0, 0, 0, CountFree, nullptr), nullptr);
}

TEST_F(PacketBufferTest, CallerMemoryIsNeverReturnedToThePool) {
  // No free callback: the blocks are still the caller's, only the head block is the vector's.
  UINT8 Stack[32] = {};
  DATA_FRAGMENT Table[2] = {{16, Stack}, {16, Stack + 16}};
  UINTN Before = Live();
  // The 20-byte header straddles the two 16-byte fragments, so a head block is really allocated
  // and there is something for PacketFree to give back.
  PACKET_BUFFER *Packet = PacketFromFragments(Table, 2, 60, 20, nullptr, nullptr);
  ASSERT_NE(Packet, nullptr);
  PacketFree(Packet);
  EXPECT_EQ(Live(), Before);
}

TEST_F(PacketBufferTest, AllocatedBlockFillsAndThenRefusesMore) {
  PACKET_BUFFER *Packet = PacketAlloc(64);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Packet->TotalSize, 0u);
  // Nothing in front of the data until data is claimed.
  EXPECT_EQ(PacketClaimSpace(Packet, 1, TRUE), nullptr);
  // The data of a new packet starts at the beginning of its block, so the first claim at the end
  // returns the block's first byte and can take all 64.
  UINT8 *Claimed = PacketClaimSpace(Packet, 64, FALSE);
  EXPECT_EQ(Claimed, Packet->Vector->Blocks[0].Bytes);
  EXPECT_EQ(Packet->TotalSize, 64u);
  EXPECT_EQ(PacketClaimSpace(Packet, 1, FALSE), nullptr);
  EXPECT_EQ(PacketClaimSpace(Packet, 1, TRUE), nullptr);
  // The refused claims must not have changed the size.
  EXPECT_EQ(Packet->TotalSize, 64u);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, HeadRoomIsFoundPastEmptyFragments) {
  // A caller's first fragments of no bytes (a raw sender whose header was taken off) lie between the head
  // block and the data: the header still goes in the head block, in front of the data.
  UINT8 Data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  UINT8 Empty[1] = {};
  DATA_FRAGMENT Table[3] = {{0, Empty}, {0, Empty}, {10, Data}};
  // The windows are head block, empty, empty, data. The claim at the front has to pass over the
  // two empty ones to reach the room.
  PACKET_BUFFER *Packet = PacketFromFragments(Table, 3, 60, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  UINT8 *Header = PacketClaimSpace(Packet, 20, TRUE);
  ASSERT_NE(Header, nullptr);
  // The empty head window sits at the end of its block, and headers grow downwards from there, so
  // the 20 bytes are the last ones of the block.
  EXPECT_EQ(Header, Packet->Windows[0].BlockEnd - 20);
  EXPECT_EQ(Packet->TotalSize, 30u);
  std::memset(Header, 0xEE, 20);
  UINT8 Out[30] = {};
  EXPECT_EQ(PacketCopyFront(Packet, 30, Out), 30u);
  EXPECT_EQ(Out[19], 0xEE);
  EXPECT_EQ(Out[20], 1);
  EXPECT_EQ(Out[29], 10);
  // More than the head block holds is refused, whatever lies between.
  EXPECT_EQ(PacketClaimSpace(Packet, 41, TRUE), nullptr);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, ClaimOnAnEmptyPacketUsesWindowZero) {
  // Head space and no data: the room is in front of the empty window.
  PACKET_BUFFER *Packet = PacketFromFragments(nullptr, 0, 60, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  // The empty window lies at the end of the block, behind the whole head space, so there is no
  // room to grow towards the end.
  EXPECT_EQ(PacketClaimSpace(Packet, 1, FALSE), nullptr);
  UINT8 *Header = PacketClaimSpace(Packet, 20, TRUE);
  // 60 bytes of head space less the 20 claimed leaves the header at offset 40.
  EXPECT_EQ(Header, Packet->Windows[0].BlockStart + 40);
  EXPECT_EQ(Packet->TotalSize, 20u);
  PacketFree(Packet);

  Packet = PacketAlloc(16);
  ASSERT_NE(Packet, nullptr);
  // PacketAlloc puts its empty window at the start of the block instead, so here the room lies
  // behind the data.
  EXPECT_EQ(PacketClaimSpace(Packet, 4, FALSE), Packet->Windows[0].BlockStart);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, ClaimStepsIntoAFreeNeighbouringWindow) {
  Fragments F({10, 10});
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 2, 60, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  // Front: the first data window has no room, the free head block in front of it does.
  UINT8 *Header = PacketClaimSpace(Packet, 60, TRUE);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Header, Packet->Windows[0].BlockStart);
  // The claimed header covers offsets 0 to 59, and the caller's first byte follows at 60.
  EXPECT_EQ(PacketByteAt(Packet, 60, nullptr), F.Bytes.data());
  EXPECT_EQ(PacketClaimSpace(Packet, 1, TRUE), nullptr);
  // End: empty the last window, then claim again; the bytes come back from the last window's block.
  EXPECT_EQ(PacketTrim(Packet, 10, FALSE), 10u);
  UINT8 *Tail = PacketClaimSpace(Packet, 10, FALSE);
  EXPECT_EQ(Tail, F.Bytes.data() + 10);
  // 60 bytes of header, 10 of the first fragment and 10 claimed back.
  EXPECT_EQ(Packet->TotalSize, 80u);
  EXPECT_EQ(PacketClaimSpace(Packet, 1, FALSE), nullptr);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, TrimAcrossWindows) {
  struct Case {
    const char *Name;
    UINT32 Length;
    BOOLEAN FromHead;
    UINT32 Removed;
    std::vector<UINT32> WindowSizes;
    // Not looked at when everything was removed, as no first byte is left.
    UINT32 FirstByteOffset;  // index into the original data of the packet's first byte
  } Cases[] = {
      {"nothing", 0, TRUE, 0, {4, 6, 8}, 0},
      {"front, inside the first window", 3, TRUE, 3, {1, 6, 8}, 3},
      {"front, across two windows", 7, TRUE, 7, {0, 3, 8}, 7},
      {"end, across two windows", 10, FALSE, 10, {4, 4, 0}, 0},
      {"more than there is, from the front", 100, TRUE, 18, {0, 0, 0}, 0},
      {"more than there is, from the end", 100, FALSE, 18, {0, 0, 0}, 0},
  };
  // Taking 7 from the front uses up the 4 bytes of the first window and 3 of the second, leaving
  // {0, 3, 8}. Taking 10 from the end uses up the last 8 and 2 of the second, leaving {4, 4, 0}.
  // Emptied windows stay in the table with size 0.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fragments F({4, 6, 8});
    PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 3, 0, 0, CountFree, nullptr);
    ASSERT_NE(Packet, nullptr);
    EXPECT_EQ(PacketTrim(Packet, C.Length, C.FromHead), C.Removed);
    // Removed is capped at the 18 bytes present, so a request for 100 leaves zero and the total
    // cannot wrap below it.
    EXPECT_EQ(Packet->TotalSize, 18 - C.Removed);
    std::vector<UINT32> Sizes;
    for (UINT32 Index = 0; Index < Packet->WindowCount; ++Index) {
      const BLOCK_WINDOW &W = Packet->Windows[Index];
      Sizes.push_back(W.Size);
      // Size and the two data pointers describe the same span, and a trim has to move them
      // together.
      EXPECT_EQ(W.DataEnd - W.DataStart, static_cast<ptrdiff_t>(W.Size));
    }
    EXPECT_EQ(Sizes, C.WindowSizes);
    if (Packet->TotalSize > 0) {
      EXPECT_EQ(*PacketByteAt(Packet, 0, nullptr), F.Bytes[C.FirstByteOffset]);
    }
    // The offset just past the last byte is already outside, also when the packet is empty.
    EXPECT_EQ(PacketByteAt(Packet, Packet->TotalSize, nullptr), nullptr);
    PacketFree(Packet);
  }
}

TEST_F(PacketBufferTest, ByteAtNamesTheWindow) {
  // The empty fragment shares its address with the one after it, so the pointer alone could not
  // tell the two apart. Offset 4 must name window 2, not the empty window 1.
  Fragments F({4, 0, 6});
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 3, 0, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  struct Case {
    UINT32 Offset, Window;
  } Cases[] = {{0, 0}, {3, 0}, {4, 2}, {9, 2}};
  for (const Case &C : Cases) {
    // No packet here has a window 99, so an index that was never written fails the check.
    UINT32 Window = 99;
    EXPECT_EQ(PacketByteAt(Packet, C.Offset, &Window), F.Bytes.data() + C.Offset) << C.Offset;
    EXPECT_EQ(Window, C.Window) << C.Offset;
  }
  EXPECT_EQ(PacketByteAt(Packet, 10, nullptr), nullptr);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, ToFragmentsSkipsEmptyWindowsAndChecksRoom) {
  Fragments F({4, 0, 6});
  // The windows are an empty head block, 4 bytes, an empty one and 6 bytes. Only the two with data
  // need an entry in the output.
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 3, 60, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  DATA_FRAGMENT Out[4] = {};
  UINT32 Count = 1;
  EXPECT_EQ(PacketToFragments(Packet, Out, &Count), EFI_BUFFER_TOO_SMALL);
  // Count goes in as the room in Out. On a refusal it keeps that value and does not report the
  // number needed.
  EXPECT_EQ(Count, 1u);
  // On success Count comes back as the number of entries filled, so it has to be set again before
  // each call.
  Count = 4;
  ASSERT_EQ(PacketToFragments(Packet, Out, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Out[0].Length, 4u);
  // The output points into the caller's memory; no bytes are copied.
  EXPECT_EQ(Out[0].Bytes, F.Bytes.data());
  EXPECT_EQ(Out[1].Length, 6u);
  EXPECT_EQ(Out[1].Bytes, F.Bytes.data() + 4);
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, CopyFrontStopsAtTheRequestedLength) {
  Fragments F({3, 5, 2});
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 3, 0, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  // The lengths cover nothing, part of a window, an exact window end, a step across windows, the
  // whole packet and more than it holds.
  for (UINT32 Length : {0u, 1u, 3u, 4u, 10u, 50u}) {
    std::vector<UINT8> Out(64, 0xEE);
    UINT32 Expected = Length < 10 ? Length : 10;
    EXPECT_EQ(PacketCopyFront(Packet, Length, Out.data()), Expected);
    EXPECT_EQ(0, std::memcmp(Out.data(), F.Bytes.data(), Expected));
    // The fill value 0xEE acts as a guard. The source bytes up to this index are at most 71, so
    // one byte copied too many cannot pass for it.
    EXPECT_EQ(Out[Expected], 0xEE) << "wrote past the copy, length " << Length;
  }
  PacketFree(Packet);
}

TEST_F(PacketBufferTest, DuplicateKeepsHeadRoomAndScratch) {
  Fragments F({7, 9});
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 2, 0, 0, CountFree, nullptr);
  ASSERT_NE(Packet, nullptr);
  std::memset(Packet->ProtocolScratch, 0x5A, PACKET_SCRATCH_SIZE);
  PACKET_BUFFER *Copy = PacketDuplicateWithRoom(Packet, 60);
  ASSERT_NE(Copy, nullptr);
  // The two source windows of 7 and 9 bytes become one run of 16.
  EXPECT_EQ(Copy->WindowCount, 1u);
  EXPECT_EQ(Contents(Copy), F.Data());
  EXPECT_EQ(Copy->ProtocolScratch[PACKET_SCRATCH_SIZE - 1], 0x5A);
  // The bytes are a copy in the duplicate's own block, which is why it can still be used and freed
  // after the original.
  EXPECT_NE(Copy->Windows[0].DataStart, F.Bytes.data());
  // The room is in front, none behind.
  EXPECT_EQ(PacketClaimSpace(Copy, 1, FALSE), nullptr);
  // Exactly the 60 bytes asked for can be claimed; the next single byte is refused.
  EXPECT_NE(PacketClaimSpace(Copy, 60, TRUE), nullptr);
  EXPECT_EQ(PacketClaimSpace(Copy, 1, TRUE), nullptr);
  gFreed = 0;
  PacketFree(Packet);
  EXPECT_EQ(gFreed, 1);
  PacketFree(Copy);
}

TEST_F(PacketBufferTest, SharedVectorIsFreedOnceByTheLastHolder) {
  Fragments F({12, 12});
  int Calls = 0;
  PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 2, 60, 20, CountFree, &Calls);
  ASSERT_NE(Packet, nullptr);
  Packet->NetworkHeader = Packet->Windows[0].DataStart;
  PACKET_BUFFER *Clone = PacketClone(Packet);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Clone->Vector, Packet->Vector);
  EXPECT_EQ(Packet->Vector->RefCount, 2);
  // The header pointer is carried over as it stands. It stays valid because both packets look at
  // the same blocks.
  EXPECT_EQ(Clone->NetworkHeader, Packet->NetworkHeader);
  EXPECT_EQ(Contents(Clone), F.Data());
  // A clone's windows are its own: trimming it leaves the original's view alone.
  PacketTrim(Clone, 5, TRUE);
  EXPECT_EQ(Packet->TotalSize, 24u);
  // An extra reference on the buffer record itself.
  ++Packet->RefCount;
  // The packet record has two references, so this call drops one and the next gives up its hold on
  // the vector. The clone's hold remains, and Calls stays 0.
  PacketFree(Packet);
  PacketFree(Packet);
  EXPECT_EQ(Calls, 0);
  // The blocks are still there for the clone.
  EXPECT_EQ(*PacketByteAt(Clone, 0, nullptr), F.Bytes[5]);
  // The last hold on the vector goes here, and only now does the caller get its memory back.
  PacketFree(Clone);
  EXPECT_EQ(Calls, 1);
}

TEST_F(PacketBufferTest, NothingLeaksWhenAnAllocationFails) {
  Fragments F({8, 12, 5});
  // Read after the fragments are built, so that only the packet's own allocations can change the
  // count.
  UINTN Before = Live();
  PACKET_BUFFER *Probe = PacketAlloc(4);
  ASSERT_GT(Live(), Before) << "the pool count must see this library's allocations";
  PacketFree(Probe);
  // Each round makes a later allocation fail, until a round ends without a failure. By then every
  // allocation of the wrap has failed once, and the loop needs no fixed number.
  for (UINTN Failing = 1;; ++Failing) {
    host::FailAllocationAfter(Failing);
    gFreed = 0;
    PACKET_BUFFER *Packet = PacketFromFragments(F.Table.data(), 3, 60, 10, CountFree, nullptr);
    // Read before the failure is switched off, and before anything else can allocate.
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    if (!Failed) {
      ASSERT_NE(Packet, nullptr);
      PacketFree(Packet);
      break;
    }
    EXPECT_EQ(Packet, nullptr) << "allocation " << Failing;
    // A failed wrap never claims the caller's memory.
    EXPECT_EQ(gFreed, 0);
    EXPECT_EQ(Live(), Before) << "allocation " << Failing;
  }
  // Here the failure can hit PacketAlloc itself or the duplicate made from it, so the original
  // must be freed correctly in both cases.
  for (UINTN Failing = 1; Failing <= 3; ++Failing) {
    host::FailAllocationAfter(Failing);
    PACKET_BUFFER *Packet = PacketAlloc(100);
    PACKET_BUFFER *Copy = Packet != nullptr ? PacketDuplicateWithRoom(Packet, 8) : nullptr;
    host::FailAllocationAfter(0);
    // Copy is null after a failure, and Packet may be too, so this clean-up depends on PacketFree
    // accepting null.
    PacketFree(Copy);
    PacketFree(Packet);
    EXPECT_EQ(Live(), Before) << "allocation " << Failing;
  }
}

// A real IPv4 header (checksum 0xB861) as it lies on the wire.
const UINT8 kHeader[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                           0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};

TEST_F(PacketBufferTest, ChecksumCanBeStoredAsItStands) {
  // A header that includes its right checksum sums to all ones, which is how a receiver checks it.
  EXPECT_EQ(OnesComplementSum(kHeader, 20), 0xFFFF);
  UINT8 Zeroed[20];
  std::memcpy(Zeroed, kHeader, 20);
  // The field has to be zero while the sum is formed, or the old checksum would count in the new
  // one.
  Zeroed[10] = Zeroed[11] = 0;
  UINT16 Field = static_cast<UINT16>(~OnesComplementSum(Zeroed, 20));
  // The sum is taken over words as they lie in memory, so its complement is stored without
  // swapping and still gives 0xB8, 0x61 on the wire.
  std::memcpy(Zeroed + 10, &Field, 2);
  EXPECT_EQ(Zeroed[10], 0xB8);
  EXPECT_EQ(Zeroed[11], 0x61);
  // An odd trailing byte is the low-order byte of a word in memory order.
  const UINT8 Odd[3] = {0x01, 0x02, 0x03};
  // The words are 0x0201 and 0x0003, the last byte being filled up with a zero high byte: 0x0204.
  EXPECT_EQ(OnesComplementSum(Odd, 3), 0x0201 + 0x0003);
  // Carries fold back.
  const UINT8 Carry[4] = {0xFF, 0xFF, 0x02, 0x00};
  // 0xFFFF + 0x0002 is 0x10001; adding the carry to the low half gives 0x0002.
  EXPECT_EQ(OnesComplementSum(Carry, 4), 0x0002);
  EXPECT_EQ(OnesComplementSum(Odd, 0), 0);
  EXPECT_EQ(ReverseBytes16(0x1234), 0x3412);
}

TEST_F(PacketBufferTest, PacketChecksumMatchesTheContiguousBytes) {
  // The odd length makes the last byte a half word, so the splits also exercise that case at the
  // end of the packet.
  std::vector<UINT8> Bytes(41);
  for (size_t Index = 0; Index < Bytes.size(); ++Index) Bytes[Index] = static_cast<UINT8>(0xF3 - Index * 13);
  UINT16 Expected = OnesComplementSum(Bytes.data(), 41);
  // After {1, 40} the second window starts at an odd offset: its first byte is the high half of a
  // word, although a sum over that window alone takes it as the low half. The packet sum has to
  // allow for this. An empty window, as in {2, 0, 39}, must not change which half comes next.
  const std::vector<std::vector<UINT32>> Splits = {
      {41}, {1, 40}, {3, 5, 33}, {2, 0, 39}, {7, 7, 7, 7, 13}, {20, 1, 1, 19}, {40, 1},
  };
  for (const auto &Split : Splits) {
    std::vector<DATA_FRAGMENT> Table;
    UINT32 Offset = 0;
    for (UINT32 Length : Split) {
      Table.push_back({Length, Bytes.data() + Offset});
      Offset += Length;
    }
    // Without head space or header length no head block is made, so the windows are exactly the
    // pieces of the split.
    PACKET_BUFFER *Packet =
        PacketFromFragments(Table.data(), static_cast<UINT32>(Table.size()), 0, 0, CountFree, nullptr);
    ASSERT_NE(Packet, nullptr);
    EXPECT_EQ(PacketOnesComplementSum(Packet), Expected) << "first window " << Split[0];
    PacketFree(Packet);
  }
}

}  // namespace
