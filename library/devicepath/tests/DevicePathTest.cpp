/*
 * Checks the device-path helpers against a firmware booted in the test process, mostly by
 * comparing raw bytes and sizes. The fixture boots and shuts down around each test, and booting
 * alone provides no device-path protocols. Tests that need them install the services first, one
 * relies on their absence, and the last installs a recorder in their place. Paths and texts
 * returned by the helpers are pool memory that the tests release, while a path read from a handle
 * still belongs to the test's own vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TextRecorder.h"
#include "host/services/Services.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

class DevicePathHelpers : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }

  // Copies the text so that the pool buffer can be released at once. Null becomes a visible
  // marker, so a failed conversion shows up in a comparison instead of crashing the test.
  std::u16string Take(CHAR16 *Text) {
    if (Text == nullptr) return u"<null>";
    std::u16string Out(Text);
    PoolRelease(Text);
    return Out;
  }
};

// A hardware vendor-less PCI node (device 1, function 0) and the end node.
std::vector<UINT8> PciPath() { return {0x01, 0x01, 0x06, 0x00, 0x00, 0x01, 0x7F, 0xFF, 0x04, 0x00}; }

TEST_F(DevicePathHelpers, ForFileWithoutHandleIsFileNodeThenEnd) {
  ASSERT_EQ(host::services::InstallDevicePathServices(), EFI_SUCCESS);
  const CHAR16 Name[] = u"\\EFI\\BOOT\\X.EFI";
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathForFile(nullptr, Name);
  ASSERT_NE(Path, nullptr);
  auto *Bytes = reinterpret_cast<UINT8 *>(Path);
  EXPECT_EQ(Bytes[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Bytes[1], MEDIA_FILEPATH_DP);
  // The name is 15 characters and a terminator, 32 bytes, so the node's length is 36 and the whole
  // path below is 40 with its end node.
  EXPECT_EQ(GetUnaligned16(Bytes + 2), sizeof Name + 4);
  EXPECT_EQ(0, std::memcmp(Bytes + 4, Name, sizeof Name));
  EFI_DEVICE_PATH_PROTOCOL *End = DevicePathNodeNext(Path);
  EXPECT_TRUE(DevicePathNodeIsEnd(End));
  EXPECT_EQ(DevicePathByteSize(Path), sizeof Name + 8);
  PoolRelease(Path);
}

TEST_F(DevicePathHelpers, ForFileAppendsToTheHandlesPath) {
  ASSERT_EQ(host::services::InstallDevicePathServices(), EFI_SUCCESS);
  std::vector<UINT8> Pci = PciPath();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Pci.data()),
            EFI_SUCCESS);
  // The same pointer comes back, not a copy, so Pci must stay alive and unmoved while the handle
  // is used.
  EXPECT_EQ(DevicePathOfHandle(Handle), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pci.data()));
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathForFile(Handle, u"a.efi");
  ASSERT_NE(Path, nullptr);
  // Only the first 6 bytes are compared, because the join drops the end node of the first path and
  // puts the file node at that offset.
  EXPECT_EQ(0, std::memcmp(Path, Pci.data(), 6));
  EFI_DEVICE_PATH_PROTOCOL *File = DevicePathNodeNext(Path);
  EXPECT_EQ(File->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(File->SubType, MEDIA_FILEPATH_DP);
  EXPECT_TRUE(DevicePathNodeIsEnd(DevicePathNodeNext(File)));
  PoolRelease(Path);
}

TEST_F(DevicePathHelpers, HandleWithoutPathAndNameTooLongForANode) {
  ASSERT_EQ(host::services::InstallDevicePathServices(), EFI_SUCCESS);
  // A handle with no device path: the file node alone.
  static UINT8 Marker;
  const EFI_GUID MarkerGuid = {0x1C0FFEE0, 0x1105, 0x4D3A, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_HANDLE Bare = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Bare, &MarkerGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  EXPECT_EQ(DevicePathOfHandle(Bare), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Alone = DevicePathForFile(Bare, u"x");
  ASSERT_NE(Alone, nullptr);
  // Header, one character with its terminator, and end node: 12 bytes, with nothing in front from
  // the handle.
  EXPECT_EQ(DevicePathByteSize(Alone), 4u + 4u + 4u);
  PoolRelease(Alone);
  // A name of 32767 characters needs a node length over 0xFFFF.
  std::u16string Long(32767, u'a');
  // With the terminator the name takes 32768 * 2 = 65536 bytes, and the header makes it 65540,
  // above the limit of 65535.
  EXPECT_EQ(DevicePathForFile(nullptr, Long.c_str()), nullptr);
  EXPECT_EQ(DevicePathForFile(nullptr, nullptr), nullptr);
  std::u16string JustFits(32763, u'a');  // (32763 + 1) * 2 + 4 = 0xFFFC
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathForFile(nullptr, JustFits.c_str());
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(GetUnaligned16(Path->Length), 0xFFFCu);
  PoolRelease(Path);
}

TEST_F(DevicePathHelpers, NodeNextReadsLengthAtOddAddress) {
  // The alignment guarantees that Buffer + 1 is odd. The Length field then starts at Buffer + 3,
  // where an ordinary 16-bit read would be misaligned.
  alignas(8) UINT8 Buffer[32] = {};
  UINT8 *Node = Buffer + 1;  // the Length field lands at an odd address
  Node[0] = HARDWARE_DEVICE_PATH;
  Node[1] = HW_VENDOR_DP;
  PutUnaligned16(Node + 2, 5);  // header and one data byte
  DevicePathSetEnd(Node + 5);
  auto *First = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  EXPECT_FALSE(DevicePathNodeIsEnd(First));
  EFI_DEVICE_PATH_PROTOCOL *Next = DevicePathNodeNext(First);
  // A length of 5 must lead exactly 5 bytes on, so the next node starts at Buffer + 6.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Next), Node + 5);
  EXPECT_TRUE(DevicePathNodeIsEnd(Next));
  // An end-of-instance node is not the end of the whole path.
  Node[5 + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  EXPECT_FALSE(DevicePathNodeIsEnd(Next));
}

TEST_F(DevicePathHelpers, AsTextIsNullUntilTheProtocolAppears) {
  std::vector<UINT8> Pci = PciPath();
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pci.data());
  // This failure must not be remembered: the same call has to succeed after the services are
  // installed below, with no reset in between.
  EXPECT_EQ(DevicePathAsText(Path, FALSE, FALSE), nullptr);
  EXPECT_EQ(DevicePathJoin(Path, Path), nullptr);  // no utilities protocol either
  ASSERT_EQ(host::services::InstallDevicePathServices(), EFI_SUCCESS);
  std::u16string Text = Take(DevicePathAsText(Path, FALSE, FALSE));
  EXPECT_NE(Text, u"<null>");
  // The check looks only for the node's name, not the full wording. On failure the text is
  // narrowed to plain characters so that it can be printed.
  EXPECT_NE(Text.find(u"Pci"), std::u16string::npos) << std::string(Text.begin(), Text.end());
}

TEST_F(DevicePathHelpers, CloneAndJoinThroughTheUtilities) {
  ASSERT_EQ(host::services::InstallDevicePathServices(), EFI_SUCCESS);
  std::vector<UINT8> Pci = PciPath();
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pci.data());
  EFI_DEVICE_PATH_PROTOCOL *Clone = DevicePathClone(Path);
  ASSERT_NE(Clone, nullptr);
  EXPECT_NE(Clone, Path);
  EXPECT_EQ(0, std::memcmp(Clone, Path, Pci.size()));
  EFI_DEVICE_PATH_PROTOCOL *Joined = DevicePathJoin(Path, Clone);
  ASSERT_NE(Joined, nullptr);
  // Two 6-byte nodes and one end node make 16 bytes. Both inputs carried an end node, but only the
  // last may remain, or a walk would stop after the first half.
  EXPECT_EQ(DevicePathByteSize(Joined), 6u + 6u + 4u);
  PoolRelease(Joined);
  PoolRelease(Clone);
}

TEST_F(DevicePathHelpers, FlagsPassThroughByDefault) {
  using devicepath_testing::TextRecorder;
  EFI_HANDLE Handle = nullptr;
  // The recorder is the only to-text protocol in this boot, so the lookup must find it, and it
  // keeps the flags it was given.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathToTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &TextRecorder::Protocol),
            EFI_SUCCESS);
  std::vector<UINT8> Pci = PciPath();
  // Both flags are TRUE because the image-wide setting could only turn them to FALSE, so a change
  // on the way would be seen. Take releases the text, so the recorder has to return pool memory.
  EXPECT_EQ(Take(DevicePathAsText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pci.data()), TRUE, TRUE)), u"Recorded");
  EXPECT_EQ(TextRecorder::DisplayOnly, TRUE);
  EXPECT_EQ(TextRecorder::AllowShortcuts, TRUE);
}

}  // namespace
