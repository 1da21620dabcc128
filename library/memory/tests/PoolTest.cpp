// Pool routines on the host firmware's boot services.
#include <gtest/gtest.h>

#include <cstring>

#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(Pool, AllocZeroedAndCopy) {
  auto *Zeroed = static_cast<UINT8 *>(PoolAllocZeroed(100));
  ASSERT_NE(Zeroed, nullptr);
  for (int Index = 0; Index < 100; ++Index) EXPECT_EQ(Zeroed[Index], 0);
  const char Text[] = "boot services data";
  auto *Copy = static_cast<char *>(PoolAllocCopy(sizeof Text, Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);
  PoolRelease(Copy);
  PoolRelease(Zeroed);
}

TEST_F(Pool, ResizeKeepsPrefixAndZeroesGrowth) {
  struct Case {
    UINTN OldSize, NewSize;
    const UINT8 Expected[8];
  } Cases[] = {
      {8, 4, {1, 2, 3, 4}},
      {4, 8, {1, 2, 3, 4, 0, 0, 0, 0}},
      {8, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case &C : Cases) {
    const UINT8 Start[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VOID *Old = PoolAllocCopy(C.OldSize, Start);
    ASSERT_NE(Old, nullptr);
    auto *New = static_cast<UINT8 *>(PoolResize(C.OldSize, C.NewSize, Old));
    ASSERT_NE(New, nullptr);
    EXPECT_EQ(0, std::memcmp(New, C.Expected, C.NewSize)) << C.OldSize << " -> " << C.NewSize;
    PoolRelease(New);
  }
  // Without an old buffer only the zeroed one comes back.
  auto *Fresh = static_cast<UINT8 *>(PoolResize(0, 3, nullptr));
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(Fresh[0] | Fresh[1] | Fresh[2], 0);
  PoolRelease(Fresh);
}

// A boot service that fails: the pool routines return null and keep the caller's buffer.
EFI_STATUS FailingAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **) { return EFI_OUT_OF_RESOURCES; }

TEST_F(Pool, FailureIsNullAndResizeKeepsOldBuffer) {
  VOID *Old = PoolAllocZeroed(16);
  ASSERT_NE(Old, nullptr);
  auto Saved = gBS->AllocatePool;
  gBS->AllocatePool = FailingAllocatePool;
  EXPECT_EQ(PoolAlloc(8), nullptr);
  EXPECT_EQ(PoolAllocZeroed(8), nullptr);
  EXPECT_EQ(PoolAllocCopy(8, "12345678"), nullptr);
  EXPECT_EQ(PoolResize(16, 32, Old), nullptr);
  gBS->AllocatePool = Saved;
  // Still ours and still valid.
  MemoryFill(Old, 16, 0xAB);
  PoolRelease(Old);
}

int gFreePoolCalls = 0;
EFI_STATUS CountingFreePool(VOID *) {
  ++gFreePoolCalls;
  return EFI_INVALID_PARAMETER;
}

// Firmware rejects a null FreePool; the library's release must not pass one on.
TEST_F(Pool, ReleaseOfNullNeverReachesTheBootService) {
  auto Saved = gBS->FreePool;
  gBS->FreePool = CountingFreePool;
  gFreePoolCalls = 0;
  PoolRelease(nullptr);
  gBS->FreePool = Saved;
  EXPECT_EQ(gFreePoolCalls, 0);
}

}  // namespace
