// The pool owner frees exactly once whatever path the buffer takes; the guard runs once unless dismissed.
#include <gtest/gtest.h>

#include <vector>

#include "library/memory/Scoped.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

std::vector<VOID *> gFreed;
EFI_STATUS (*gRealFreePool)(VOID *Buffer);
EFI_STATUS RecordingFreePool(VOID *Buffer) {
  gFreed.push_back(Buffer);
  return gRealFreePool(Buffer);
}

class Scoped : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    gRealFreePool = gBS->FreePool;
    gBS->FreePool = RecordingFreePool;
    gFreed.clear();
  }
  void TearDown() override {
    gBS->FreePool = gRealFreePool;
    testing_support::ShutdownHostImage();
  }
};

TEST_F(Scoped, PoolPtrFreesOnceAlongEveryPath) {
  VOID *A = PoolAlloc(8);
  VOID *B = PoolAlloc(8);
  VOID *C = PoolAlloc(8);
  VOID *Kept = PoolAlloc(8);
  {
    PoolPtr<VOID> First(A);
    PoolPtr<VOID> Second(static_cast<PoolPtr<VOID> &&>(First));  // moved: First holds nothing
    EXPECT_FALSE(First);
    EXPECT_EQ(Second.Get(), A);
    Second.Reset(B);  // A freed now
    EXPECT_EQ(gFreed, std::vector<VOID *>{A});
    PoolPtr<VOID> Third(C);
    Third = static_cast<PoolPtr<VOID> &&>(Second);  // C freed, Third takes B
    EXPECT_EQ(gFreed, (std::vector<VOID *>{A, C}));
    PoolPtr<VOID> Handed(Kept);
    EXPECT_EQ(Handed.Release(), Kept);
    PoolPtr<VOID> Empty;
  }
  // B once at the end of the scope; the released and the empty owner free nothing.
  EXPECT_EQ(gFreed, (std::vector<VOID *>{A, C, B}));
  PoolRelease(Kept);
}

TEST_F(Scoped, GuardRunsOnceUnlessDismissed) {
  int Runs = 0;
  {
    auto Guard = OnScopeExit([&] { ++Runs; });
    EXPECT_EQ(Runs, 0);
  }
  EXPECT_EQ(Runs, 1);
  {
    auto Guard = OnScopeExit([&] { ++Runs; });
    Guard.Dismiss();
  }
  EXPECT_EQ(Runs, 1);
}

}  // namespace
