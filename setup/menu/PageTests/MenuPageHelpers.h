// What the menu page tests share: the host machine with MenuApp's images, load-option bodies written here
// from the UEFI layout, global variables, and the front page's references found while it is shown.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/firmware/Machine.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/platform/PlatformServices.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Pcd.h"

namespace menu_pages {

namespace fs = std::filesystem;
using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;
using Bytes = std::vector<UINT8>;

const EFI_GUID kBootManagerPathId = {0x1DDDBE15, 0x481D, 0x4D2B, {0x82, 0x77, 0xB1, 0x91, 0xEA, 0xF6, 0x65, 0x25}};
const EFI_GUID kDeviceManagerPathId = {0x102579A0, 0x3686, 0x466E, {0xAC, 0xD8, 0x80, 0xC0, 0x87, 0x04, 0x4F, 0x4A}};
const EFI_GUID kProbeGuid = {0x6C2F0D5E, 0x2B7A, 0x4E1D, {0x9A, 0x51, 0x0B, 0x07, 0x7A, 0x11, 0x22, 0x33}};
constexpr UINT32 kGlobalAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// These fixed ids stay below 0x2000, where the ids returned by ReferenceTo begin, so the two
// ranges cannot overlap.
constexpr EFI_QUESTION_ID kContinue = 0x1000, kReset = 0x1001, kLanguage = 0x1002;

inline std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// An EFI_LOAD_OPTION body, written here from the UEFI layout.
inline Bytes LoadOption(UINT32 Attributes, const std::u16string &Description, const Bytes &Path) {
  // The six header bytes are the 32-bit attributes and then the path length in bytes, low byte
  // first. A 4-byte path gives 04 00. The length is needed because the path follows a description
  // of variable size that is ended only by a 16-bit zero.
  Bytes B(6);
  std::memcpy(B.data(), &Attributes, 4);
  B[4] = static_cast<UINT8>(Path.size());
  B[5] = static_cast<UINT8>(Path.size() >> 8);
  for (char16_t C : Description) B.push_back(static_cast<UINT8>(C)), B.push_back(static_cast<UINT8>(C >> 8));
  B.push_back(0);
  B.push_back(0);
  B.insert(B.end(), Path.begin(), Path.end());
  return B;
}
// The length field counts the four header bytes as well as the body, so a 6-byte body is stored as
// 10. The high length byte is fixed at 0, which limits Body to 251 bytes.
inline Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Body) {
  Bytes B = {Type, SubType, static_cast<UINT8>(Body.size() + 4), 0};
  B.insert(B.end(), Body.begin(), Body.end());
  return B;
}
inline Bytes End() { return {0x7F, 0xFF, 4, 0}; }
// Builds a complete path: one file path node holding the zero-terminated UTF-16 name, then the end
// node. For u"A" the body is 41 00 00 00, the node is 8 bytes and the whole path 12.
inline Bytes FilePath(const std::u16string &Name) {
  Bytes Body;
  for (char16_t C : Name) Body.push_back(static_cast<UINT8>(C)), Body.push_back(static_cast<UINT8>(C >> 8));
  Body.push_back(0);
  Body.push_back(0);
  Bytes P = Node(4, 4, Body);
  Bytes E = End();
  P.insert(P.end(), E.begin(), E.end());
  return P;
}
// A legacy (BBS) path of the device type.
inline Bytes LegacyPath(UINT16 Type) {
  // The body is the device type, a zero status flag and the one-letter description "X" with its
  // terminator.
  Bytes P = Node(5, 1, {static_cast<UINT8>(Type), static_cast<UINT8>(Type >> 8), 0, 0, 'X', 0});
  Bytes E = End();
  P.insert(P.end(), E.begin(), E.end());
  return P;
}

inline Bytes Ascii(const std::string &Text) {
  Bytes B(Text.begin(), Text.end());
  B.push_back(0);
  return B;
}

// A failed write is a fatal failure that returns from this helper only; the calling test keeps
// running unless it checks for it.
inline void SetGlobal(const std::u16string &Name, const Bytes &Data) {
  ASSERT_EQ(host::runtime::WriteVariable(Name, gEfiGlobalVariableGuid, kGlobalAttributes, Data), EFI_SUCCESS);
}
// A failed read gives an empty result, so callers can compare with {} to test that a variable is
// absent.
inline Bytes Global(const std::u16string &Name) {
  Bytes Data;
  if (host::runtime::ReadVariable(Name, gEfiGlobalVariableGuid, &Data) != EFI_SUCCESS) Data.clear();
  return Data;
}
// Packs the numbers as consecutive little-endian 16-bit values: {1, 0x10} becomes 01 00 10 00.
inline Bytes Order(std::initializer_list<UINT16> Numbers) {
  Bytes B;
  for (UINT16 N : Numbers) B.push_back(static_cast<UINT8>(N)), B.push_back(static_cast<UINT8>(N >> 8));
  return B;
}
// The number is four uppercase hex digits, so 0x1A gives Boot001A.
inline std::u16string OptionName(UINT16 Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "Boot%04X", Number);
  return std::u16string(Text, Text + std::strlen(Text));
}

// The front page's question for the package list with that GUID (0x2000 + its database index), or 0.
inline EFI_QUESTION_ID ReferenceTo(const EFI_GUID &ListGuid) {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HII_HANDLE Handles[64];
  // Size is in bytes both ways: the buffer's capacity going in, the space used coming out. More
  // than 64 package lists make the call fail, and the result is then 0.
  UINTN Size = sizeof Handles;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles) != EFI_SUCCESS) return 0;
  for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
    EFI_GUID Guid;
    if (host::services::HiiPackageListGuid(Handles[I], &Guid) && std::memcmp(&Guid, &ListGuid, sizeof Guid) == 0)
      return static_cast<EFI_QUESTION_ID>(0x2000 + I);
  }
  return 0;
}

// Chooses the front page's reference to the package list (found while the page is shown).
inline host::forms::RenderStep ChooseReference(const EFI_GUID &ListGuid) {
  // The lookup waits until the step runs, because the index depends on the package lists present
  // then. The lambda keeps a reference, so the GUID must outlive the step, as the namespace
  // constants do.
  return [&ListGuid](RENDER_FORM *Form, RENDER_USER_INPUT *Input) { R::Choose(ReferenceTo(ListGuid))(Form, Input); };
}

// Reading consumes the record: it is deleted after a successful read, so a second call returns
// "<not started>" unless it has been written again.
inline std::string ProbeRecord() {
  Bytes Data;
  if (host::runtime::ReadVariable(u"BootProbeRecord", kProbeGuid, &Data) != EFI_SUCCESS || Data.size() < 3)
    return "<not started>";
  char Text[32];
  // The first two bytes form a little-endian number; 02 00 prints as current=0002.
  std::snprintf(Text, sizeof Text, "current=%04x", Data[0] | Data[1] << 8);
  host::runtime::WriteVariable(u"BootProbeRecord", kProbeGuid, 0, {});
  return Text;
}

// Fixture that gives each test its own temporary volume. SetUp only fills in Config, so a test can
// still change it before calling Boot, and Start then runs the menu application.
class MenuPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char Template[] = "/tmp/menu-pages-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    fs::create_directories(Dir / "volume");
    std::ofstream(Dir / "volume" / "app.efi", std::ios::binary) << ReadFile(host::ImagePath("MenuBootProbe"));
    Config.Volumes = {(Dir / "volume").string()};
    // A leak reported by the host fails the running test without stopping it.
    Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
  }
  void TearDown() override {
    // The machine goes down before its volume directory is deleted. The check covers tests that
    // never booted or have already shut down.
    if (host::Booted()) host::Shutdown();
    fs::remove_all(Dir);
  }
  void Boot(std::vector<std::string> Drivers = {}) {
    // Drivers is a by-value copy, so the image names can be turned into paths in place.
    for (std::string &D : Drivers) D = host::ImagePath(D);
    Config.Drivers = Drivers;
    ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  }
  host::BootResult Start() { return host::BootApplication(host::ImagePath("MenuApp")); }

  host::MachineConfig Config;
  fs::path Dir;
};

}  // namespace menu_pages
