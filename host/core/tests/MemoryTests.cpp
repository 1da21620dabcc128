// Pool and page allocation, the memory map, accounting and fault injection.
#include <cstdint>
#include <functional>
#include <vector>

#include "CoreFixture.h"

namespace {

TEST_F(CoreTest, PoolOfEveryValidTypeIsAlignedAndFreed) {
  for (UINT32 Type = 0; Type < EfiMaxMemoryType; ++Type) {
    // These types describe free or special regions in the memory map and may not be requested by a
    // caller.
    bool Valid = Type != EfiConventionalMemory && Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType;
    VOID *Block = nullptr;
    // 13 is not a multiple of 8, so the alignment check below cannot pass just because the size
    // was even.
    EFI_STATUS Status = Bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(Type), 13, &Block);
    if (!Valid) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << "type " << Type;
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << "type " << Type;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Block) % 8, 0u);
    EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
  }
  VOID *Oem = nullptr;
  // Values with the top bit set lie outside the standard types but are still accepted.
  ASSERT_EQ(Bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001), 4, &Oem), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Oem), EFI_SUCCESS);
}

TEST_F(CoreTest, PoolErrorsAreReportedNotCrashed) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 32, &Block), EFI_SUCCESS);
  int OnStack = 0;
  struct Case {
    VOID *Pointer;
    EFI_STATUS Expected;
  } Cases[] = {
      {nullptr, EFI_INVALID_PARAMETER},
      {&OnStack, EFI_INVALID_PARAMETER},
      {static_cast<UINT8 *>(Block) + 8, EFI_INVALID_PARAMETER},  // inside a block, not its start
      {Block, EFI_SUCCESS},
      {Block, EFI_INVALID_PARAMETER},  // twice
  };
  // The cases run in table order on one block. The bad pointers come first, so the later
  // successful free also shows that they did not disturb it, and the last entry needs that free to
  // have happened.
  for (const Case &C : Cases) EXPECT_EQ(Bs->FreePool(C.Pointer), C.Expected);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // A request for 2 to the power of 40 bytes, or 1 TiB, must be refused with a status.
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 1ULL << 40, &Block), EFI_OUT_OF_RESOURCES);
  // A zero-byte request succeeds and gives a pointer that has to be freed like any other.
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 0, &Block), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
}

TEST_F(CoreTest, PagesAreAlignedAndFreedOnlyWithTheirCount) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address % EFI_PAGE_SIZE, 0u);
  // Writes the last byte of the third page, which shows that the whole run is usable memory.
  reinterpret_cast<UINT8 *>(Address)[3 * EFI_PAGE_SIZE - 1] = 1;
  // Pages and pool are kept apart, so a page address is not accepted as a pool block even though
  // it is a valid allocation.
  EXPECT_EQ(Bs->FreePool(reinterpret_cast<VOID *>(Address)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePages(Address + 1, 3), EFI_INVALID_PARAMETER);
  // The right start with the wrong count is invalid, while an address inside the run is not found.
  // Neither releases anything, so the exact free after them still succeeds.
  EXPECT_EQ(Bs->FreePages(Address, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePages(Address + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(Address, 3), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePages(Address, 3), EFI_NOT_FOUND);

  // The address is both input and output: it goes in as the highest address allowed and comes back
  // as the start of the page.
  EFI_PHYSICAL_ADDRESS Low = 0xFFFFFFFF;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Low), EFI_SUCCESS);
  EXPECT_LE(Low, 0xFFFFFFFFu);
  EXPECT_EQ(Bs->FreePages(Low, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &Address), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, MemoryMapReportsSizeThenPlausibleDescriptors) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // A size of 0 makes the call report the space it needs, along with the descriptor size used
  // below.
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  ASSERT_GE(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  ASSERT_EQ(Size % DescriptorSize, 0u);
  // A copy, so that Size still holds the needed value. With enough space claimed but no buffer,
  // the error changes from too small to invalid parameter.
  UINTN Small = Size;
  EXPECT_EQ(Bs->GetMemoryMap(&Small, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);
  std::vector<UINT8> Map(Size);
  ASSERT_EQ(
      Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  EXPECT_EQ(Version, static_cast<UINT32>(EFI_MEMORY_DESCRIPTOR_VERSION));
  UINT64 Next = 0;
  bool SawFree = false;
  // The step is the reported descriptor size and not sizeof, because the firmware may use larger
  // entries than the structure.
  for (UINTN Offset = 0; Offset < Size; Offset += DescriptorSize) {
    auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data() + Offset);
    // Next is 0 on the first pass, when there is no earlier region to compare with. After that
    // each region must start where the previous one ended; one at 0x1000 with 2 pages must be
    // followed by one at 0x3000.
    if (Next != 0) EXPECT_EQ(D->PhysicalStart, Next) << "regions are contiguous and ordered";
    Next = D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE;
    SawFree |= D->Type == EfiConventionalMemory;
  }
  EXPECT_TRUE(SawFree);
  VOID *Block;
  ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 10, &Block), EFI_SUCCESS);
  UINTN NewKey = 0;
  // The allocation may split a region and lengthen the map, so the buffer is doubled before it is
  // read again.
  Size = Map.size() * 2;
  Map.resize(Size);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &NewKey, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  EXPECT_NE(NewKey, Key) << "an allocation changes the map key";
  Bs->FreePool(Block);
}

TEST_F(CoreTest, FirmwareAllocationsAreCountedAsTheFirmwares) {
  // Counts are compared with a starting value because the firmware may already hold allocations of
  // its own. For the same reason the byte total below is checked only as a minimum.
  UINTN Before = host::OutstandingAllocations(nullptr);
  VOID *Block;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 40, &Block), EFI_SUCCESS);
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Before + 1);
  EXPECT_GE(host::OutstandingBytes(nullptr), 40u);
  Bs->FreePool(Block);
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
}

// Pool and page requests take turns, so the test also shows that both use one counter. With N = 2,
// the page request at index 1 fails and the four others succeed, including those after it: the
// failure happens once.
TEST_F(CoreTest, FailAllocationAfterFailsExactlyTheNthAllocation) {
  for (UINTN N = 1; N <= 4; ++N) {
    host::FailAllocationAfter(N);
    std::vector<EFI_STATUS> Results;
    std::vector<VOID *> Blocks;
    for (int Index = 0; Index < 5; ++Index) {
      VOID *Block = nullptr;
      EFI_STATUS Status;
      if (Index % 2 == 0) {
        Status = Bs->AllocatePool(EfiBootServicesData, 16, &Block);
      } else {
        EFI_PHYSICAL_ADDRESS Pages = 0;
        Status = Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Pages);
        // Released at once, so later requests in the loop do not depend on how much memory is
        // left.
        if (Status == EFI_SUCCESS) Bs->FreePages(Pages, 1);
      }
      Results.push_back(Status);
      if (Block != nullptr) Bs->FreePool(Block);
    }
    for (UINTN Index = 0; Index < Results.size(); ++Index) {
      EXPECT_EQ(Results[Index], Index + 1 == N ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "N=" << N << " i=" << Index;
    }
    EXPECT_TRUE(host::AllocationFailureHappened());
  }
  // Zero switches the injection off and also clears the record that a failure happened.
  host::FailAllocationAfter(0);
  EXPECT_FALSE(host::AllocationFailureHappened());
}

TEST_F(CoreTest, FailAllocationForAnotherImageLeavesTheFirmwareAlone) {
  // Its address serves only as an image handle that matches no caller; the variable is never read.
  int Tag;
  host::FailAllocationAfter(1, &Tag);
  VOID *Block;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Block), EFI_SUCCESS);
  Bs->FreePool(Block);
  EXPECT_FALSE(host::AllocationFailureHappened());
}

}  // namespace

namespace {

TEST_F(CoreTest, ServicesThatAllocateForTheCallerReportInjectedFailures) {
  EFI_HANDLE Handle = host::FirmwareHandle();
  struct Case {
    const char *What;
    // Wrapping each call in a function without arguments lets one table hold services with
    // different parameters.
    std::function<EFI_STATUS()> Call;
  } Cases[] = {
      {"LocateHandleBuffer",
       [&] {
         UINTN Count;
         EFI_HANDLE *Buffer;
         return Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer);
       }},
      {"ProtocolsPerHandle",
       [&] {
         EFI_GUID **Guids;
         UINTN Count;
         return Bs->ProtocolsPerHandle(Handle, &Guids, &Count);
       }},
      {"OpenProtocolInformation",
       [&] {
         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries;
         UINTN Count;
         return Bs->OpenProtocolInformation(Handle, &gEfiLoadedImageProtocolGuid, &Entries, &Count);
       }},
  };
  for (const Case &C : Cases) {
    UINTN Before = host::OutstandingAllocations(nullptr);
    // Armed again for each case, because one failure uses it up. Each service must return the
    // error and leave the count as it was, so nothing is kept from a call that failed.
    host::FailAllocationAfter(1);
    EXPECT_EQ(C.Call(), EFI_OUT_OF_RESOURCES) << C.What;
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << C.What;
  }
}

}  // namespace
