// The platform's PCD tokens across a simulated reset, variable locks once enforced, and the boot-logo calls.
#include <gtest/gtest.h>

#include <cstring>

#include "host/Firmware.h"
#include "host/platform/PlatformServices.h"
#include "host/runtime/Runtime.h"
#include "uefi/Protocol/BootLogo.h"
#include "uefi/Protocol/VariableLock.h"

namespace host::platform {
namespace {

template <typename T>
T *Locate(const EFI_GUID &Guid) {
  void *Interface = nullptr;
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
  // lookup the test goes on with whatever pointer is left.
  EXPECT_EQ(host::SystemTable()->BootServices->LocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  return static_cast<T *>(Interface);
}

// Token values outlive Shutdown, so the fixture resets them before and after each test; otherwise
// a width set by one test would show up in the next.
class PlatformServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPcdTokens();
    BootAgain();
  }
  void TearDown() override {
    host::Shutdown();
    ResetPcdTokens();
  }
  // A reset: the platform goes and comes back in the same machine.
  void BootAgain() {
    // The caller must have shut down any earlier boot. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    host::Boot();
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    ASSERT_EQ(InstallPlatformServices(), EFI_SUCCESS);
    // Looked up again at each boot, as the protocol database belongs to the boot that has ended.
    Pcd = Locate<PCD_PROTOCOL>(gPcdProtocolGuid);
  }
  PCD_PROTOCOL *Pcd = nullptr;
};

TEST_F(PlatformServicesTest, TokensHaveTheirSizesAndDefaults) {
  struct Case {
    UINTN Token;
    UINTN Size;
    UINT64 Default;
  } Cases[] = {
      {ScreenHeightPcdToken, 4, 600}, {TestKeyBannerPcdToken, 1, 0},
      {ScreenWidthPcdToken, 4, 800},  {SetupVerticalResolutionPcdToken, 4, 600},
      {BootTimeoutPcdToken, 4, 5},    {SetupHorizontalResolutionPcdToken, 4, 800},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Token);
    EXPECT_EQ(Pcd->GetSize(C.Token), C.Size);
    EXPECT_EQ(C.Size == 4 ? Pcd->Get32(C.Token) : Pcd->GetBool(C.Token), C.Default);
    EXPECT_EQ(Pcd->Get32Ex(&kPlatformTokenSpaceGuid, C.Token), C.Size == 4 ? C.Default : 0);
  }
  // No token has the number 99: a read answers 0 and has no way to report the error, while a write
  // does report it.
  EXPECT_EQ(Pcd->Get32(99), 0u);
  EXPECT_EQ(Pcd->Set32(99, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd->Set32(TestKeyBannerPcdToken, 1), EFI_INVALID_PARAMETER) << "a boolean is not 32 bits";
  EXPECT_EQ(Pcd->Set8(ScreenWidthPcdToken, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->Get16(ScreenWidthPcdToken), 0) << "read of the wrong size";
  // The token number exists, but not in this token space, so the write must not reach the
  // platform's token.
  const EFI_GUID Other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(Pcd->Set32Ex(&Other, ScreenWidthPcdToken, 1), EFI_NOT_FOUND);
  // The refused Set8 and Set32Ex calls above must have left the value untouched.
  EXPECT_EQ(Pcd->Get32(ScreenWidthPcdToken), 800u);
}

TEST_F(PlatformServicesTest, TokensSurviveAResetUntilAPowerCycle) {
  // All three values differ from the defaults (800, 600, FALSE), so finding them after the reset
  // shows that the defaults passed to the second install were ignored.
  ASSERT_EQ(Pcd->Set32(ScreenWidthPcdToken, 1024), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set32(ScreenHeightPcdToken, 768), EFI_SUCCESS);
  ASSERT_EQ(Pcd->SetBool(TestKeyBannerPcdToken, TRUE), EFI_SUCCESS);
  host::Shutdown();
  BootAgain();
  EXPECT_EQ(Pcd->Get32(ScreenWidthPcdToken), 1024u);
  EXPECT_EQ(Pcd->Get32(ScreenHeightPcdToken), 768u);
  EXPECT_TRUE(Pcd->GetBool(TestKeyBannerPcdToken));
  // The helper outside the protocol must see the same store.
  EXPECT_EQ(PcdValue32(ScreenWidthPcdToken), 1024u);
  // This time the tokens are reset between Shutdown and the boot, which makes it a power cycle:
  // the next install fills in the defaults again.
  host::Shutdown();
  ResetPcdTokens();
  BootAgain();
  EXPECT_EQ(Pcd->Get32(ScreenWidthPcdToken), 800u);
  EXPECT_FALSE(PcdValueBool(TestKeyBannerPcdToken));
}

// At namespace scope because the callback is a plain function with no context argument. The test
// clears it before use.
std::vector<std::pair<UINTN, UINT32>> gSeen;
VOID RecordSet(const EFI_GUID *, UINTN Token, VOID *Data, UINTN Size) {
  UINT32 Value = 0;
  // Copies at most four bytes into a zeroed value, so a token smaller than 32 bits neither
  // overreads its data nor leaves stray bytes.
  std::memcpy(&Value, Data, Size < 4 ? Size : 4);
  gSeen.push_back({Token, Value});
}

TEST_F(PlatformServicesTest, CallbacksAndTokenWalk) {
  gSeen.clear();
  ASSERT_EQ(Pcd->CallbackOnSet(nullptr, BootTimeoutPcdToken, RecordSet), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set32(BootTimeoutPcdToken, 9), EFI_SUCCESS);
  // Another token without a callback, set to the same value; a callback fired by mistake would add
  // a second entry.
  ASSERT_EQ(Pcd->Set32(ScreenWidthPcdToken, 9), EFI_SUCCESS);
  ASSERT_EQ(Pcd->CancelCallback(nullptr, BootTimeoutPcdToken, RecordSet), EFI_SUCCESS);
  ASSERT_EQ(Pcd->Set32(BootTimeoutPcdToken, 10), EFI_SUCCESS);
  // Exactly one entry: the write of 9 to the watched token. The write of 10 came after the cancel
  // and must not appear.
  EXPECT_EQ(gSeen, (std::vector<std::pair<UINTN, UINT32>>{{BootTimeoutPcdToken, 9}}));
  EXPECT_EQ(Pcd->CancelCallback(nullptr, BootTimeoutPcdToken, RecordSet), EFI_NOT_FOUND);

  std::vector<UINTN> Walk;
  // Token 0 starts the walk. Each call replaces Token with the next one, and the first status
  // other than success ends the loop.
  for (UINTN Token = 0; Pcd->GetNextToken(nullptr, &Token) == EFI_SUCCESS;) Walk.push_back(Token);
  EXPECT_EQ(Walk, (std::vector<UINTN>{7, 11, 14, 21, 22, 23}));
}

TEST_F(PlatformServicesTest, LockedVariablesRefuseWritesOnceLocksTakeEffect) {
  auto *Lock = Locate<VARIABLE_LOCK_PROTOCOL>(gVariableLockProtocolGuid);
  EFI_RUNTIME_SERVICES *Rt = host::SystemTable()->RuntimeServices;
  const UINT8 Data[2] = {1, 2};
  const UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(Lock->RequestToLock(Lock, u"PlatformRecovery0000", &gEfiGlobalVariableGuid), EFI_SUCCESS);
  // A refused request must not be recorded, so the count below stays at 1.
  EXPECT_EQ(Lock->RequestToLock(Lock, nullptr, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LockRequests().size(), 1u);
  // Before the locks take effect the platform itself may still write.
  EXPECT_EQ(Rt->SetVariable(u"PlatformRecovery0000", &gEfiGlobalVariableGuid, Attributes, 2, Data), EFI_SUCCESS);
  ASSERT_EQ(EnforceVariableLocks(), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"PlatformRecovery0000", &gEfiGlobalVariableGuid, Attributes, 2, Data),
            EFI_WRITE_PROTECTED);
  // Differs from the locked name only in its last digit, which shows that whole names are
  // compared.
  EXPECT_EQ(Rt->SetVariable(u"PlatformRecovery0001", &gEfiGlobalVariableGuid, Attributes, 2, Data), EFI_SUCCESS);
  EXPECT_EQ(Lock->RequestToLock(Lock, u"Boot0000", &gEfiGlobalVariableGuid), EFI_ACCESS_DENIED);
  host::Shutdown();
  BootAgain();
  EXPECT_TRUE(LockRequests().empty()) << "locks belong to one boot";
}

TEST_F(PlatformServicesTest, BootLogoCallsAreRecorded) {
  auto *Logo = Locate<BOOT_LOGO_PROTOCOL>(gBootLogoProtocolGuid);
  ASSERT_EQ(Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0), EFI_SUCCESS);  // clears the logo
  UINT32 Pixel = 0;
  // An image and its size must come together: a size without an image and an image of zero width
  // are both refused.
  EXPECT_EQ(Logo->SetBootLogo(Logo, nullptr, 0, 0, 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Logo->SetBootLogo(Logo, &Pixel, 0, 0, 0, 1), EFI_INVALID_PARAMETER);
  // Only the accepted clearing call is recorded. ASSERT, because the next line indexes the first
  // element.
  ASSERT_EQ(BootLogoCalls().size(), 1u);
  EXPECT_EQ(BootLogoCalls()[0].Image, nullptr);
}

}  // namespace
}  // namespace host::platform
