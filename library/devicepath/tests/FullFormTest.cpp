// An image that converts every device path to its full text (DisplayOnly and AllowShortcuts FALSE).
#include <gtest/gtest.h>

#include <vector>

#include "TextRecorder.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

// A const at namespace scope has internal linkage in C++, so extern is what lets other files link
// to this definition.
extern const BOOLEAN gDevicePathTextFullForm = TRUE;

namespace {

TEST(DevicePathFullForm, CallerFlagsAreOverridden) {
  using devicepath_testing::TextRecorder;
  testing_support::BootHostImage();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathToTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &TextRecorder::Protocol),
            EFI_SUCCESS);
  // A path holding only its end node: type 0x7F, subtype 0xFF, little-endian length 4.
  std::vector<UINT8> End = {0x7F, 0xFF, 0x04, 0x00};
  CHAR16 *Text = DevicePathAsText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(End.data()), TRUE, TRUE);
  ASSERT_NE(Text, nullptr);
  PoolRelease(Text);
  // The recorder starts both flags at 2 and the caller passed TRUE, so FALSE must have reached
  // Convert.
  EXPECT_EQ(TextRecorder::DisplayOnly, FALSE);
  EXPECT_EQ(TextRecorder::AllowShortcuts, FALSE);
  testing_support::ShutdownHostImage();
}

}  // namespace
