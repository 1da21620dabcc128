// What MenuApp does to the platform around its pages: the console modes it switches between the setup
// and the boot resolution, the simple-font package it publishes while it runs, and the serial terminals
// its consoles find. MenuApp runs on the host firmware under the host form browser; the glyphs are read
// back through the HII database and decoded here from the package layout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/SerialTerminals.h"
#include "host/firmware/Machine.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/platform/PlatformServices.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/SerialIo.h"

namespace {

using host::forms::ScriptedRenderer;
using R = ScriptedRenderer;
using Bytes = std::vector<UINT8>;
constexpr EFI_QUESTION_ID kContinue = 0x1000;
constexpr UINTN kScreenHeightToken = 7, kScreenWidthToken = 14, kSetupVerticalToken = 21, kSetupHorizontalToken = 23;
const EFI_GUID kFontListGuid = {0x78941450, 0x90AB, 0x4FB1, {0xB7, 0x5F, 0x58, 0x92, 0x14, 0xE2, 0x4A, 0x0C}};

EFI_BOOT_SERVICES *Bs() { return host::SystemTable()->BootServices; }

PCD_PROTOCOL *Pcd() {
  VOID *Interface = nullptr;
  Bs()->LocateProtocol(const_cast<EFI_GUID *>(&gPcdProtocolGuid), nullptr, &Interface);
  return static_cast<PCD_PROTOCOL *>(Interface);
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGop() {
  VOID *Interface = nullptr;
  if (Bs()->HandleProtocol(host::SystemTable()->ConsoleOutHandle,
                           const_cast<EFI_GUID *>(&gEfiGraphicsOutputProtocolGuid), &Interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
}

// "WxH#mode text CxR screen WxH": the console's graphics mode, its text mode and the two screen tokens.
std::string ConsoleState() {
  std::string State;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGop();
  State += Gop == nullptr
               ? "none"
               : std::to_string(Gop->Mode->Info->HorizontalResolution) + "x" +
                     std::to_string(Gop->Mode->Info->VerticalResolution) + "#" + std::to_string(Gop->Mode->Mode);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = host::SystemTable()->ConOut;
  UINTN Columns = 0, Rows = 0;
  Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows);
  State += " text " + std::to_string(Columns) + "x" + std::to_string(Rows);
  State += " screen " + std::to_string(host::platform::PcdValue32(kScreenWidthToken)) + "x" +
           std::to_string(host::platform::PcdValue32(kScreenHeightToken));
  return State;
}

class MenuPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
  }
  void TearDown() override {
    if (host::Booted()) host::Shutdown();
    host::platform::ResetPcdTokens();
  }
  host::BootResult Start() { return host::BootApplication(host::ImagePath("MenuApp")); }
  host::MachineConfig Config;
};

// The setup resolution while the pages are shown, the resolution and text mode found at start after.
TEST_F(MenuPlatform, ConsoleModeSwitchesBetweenSetupAndBootResolution) {
  using Modes = std::vector<std::pair<UINT32, UINT32>>;
  const Modes kFour = {{800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
  struct Case {
    const char *What;
    Modes Graphics;
    UINT32 BootMode;  // graphics mode current at start
    UINTN TextMode;   // 0 80x25, 1 80x50, 2 100x31
    std::pair<UINT32, UINT32> Setup;
    std::string During, After;
  };
  const Case Cases[] = {
      {"another resolution: the graphics mode and the screen tokens change, and come back",
       kFour,
       0,
       0,
       {1024, 768},
       "1024x768#1 text 80x25 screen 1024x768",
       "800x600#0 text 80x25 screen 800x600"},
      {"the boot resolution already: only the text mode goes to 80x25 and back",
       kFour,
       1,
       2,
       {1024, 768},
       "1024x768#1 text 80x25 screen 1x1",
       "1024x768#1 text 100x31 screen 1x1"},
      {"the first mode of that resolution is taken",
       {{640, 480}, {1920, 1080}, {1920, 1080}},
       0,
       0,
       {1920, 1080},
       "1920x1080#1 text 80x25 screen 1920x1080",
       "640x480#0 text 80x25 screen 640x480"},
      {"no graphics mode of the setup resolution: nothing changes",
       kFour,
       0,
       2,
       {1600, 900},
       "800x600#0 text 100x31 screen 1x1",
       "800x600#0 text 100x31 screen 1x1"},
      {"no graphics output on the console: nothing changes",
       {},
       0,
       2,
       {1024, 768},
       "none text 100x31 screen 1x1",
       "none text 100x31 screen 1x1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Config.GraphicsModes = C.Graphics;
    Config.Console.InitialMode = C.TextMode;
    ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
    if (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGop()) ASSERT_EQ(Gop->SetMode(Gop, C.BootMode), EFI_SUCCESS);
    ASSERT_NE(Pcd(), nullptr);
    // Tokens that no switch writes keep this mark.
    Pcd()->Set32(kScreenWidthToken, 1);
    Pcd()->Set32(kScreenHeightToken, 1);
    Pcd()->Set32(kSetupHorizontalToken, C.Setup.first);
    Pcd()->Set32(kSetupVerticalToken, C.Setup.second);
    std::string During;
    R Renderer;
    Renderer.Then(R::Run([&] { During = ConsoleState(); })).Then(R::Choose(kContinue));
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
    EXPECT_EQ(During, C.During);
    EXPECT_EQ(ConsoleState(), C.After);
    host::Shutdown();
    host::platform::ResetPcdTokens();
  }
}

struct Glyph {
  UINT16 Weight;
  UINT8 Attributes;
  Bytes Rows;
};
struct SimpleFont {
  UINT32 Length = 0;
  UINT16 Narrow = 0, Wide = 0;
  std::vector<Glyph> Glyphs;
  bool TailIsZero = false;
};

// The simple-fonts packages of an exported package list, from the UEFI layout: list header (GUID, UINT32
// length), packages (24-bit length, type), a simple-fonts package's two glyph counts, then 22-byte narrow
// glyphs (weight, attributes, 19 rows).
std::vector<SimpleFont> FontsOf(const Bytes &List) {
  std::vector<SimpleFont> Fonts;
  for (size_t At = 20; At + 4 <= List.size();) {
    UINT32 Length = List[At] | List[At + 1] << 8 | List[At + 2] << 16;
    UINT8 Type = List[At + 3];
    if (Length < 4 || At + Length > List.size() || Type == 0xDF) break;
    if (Type == 0x07 && Length >= 8) {
      SimpleFont F;
      F.Length = Length;
      F.Narrow = static_cast<UINT16>(List[At + 4] | List[At + 5] << 8);
      F.Wide = static_cast<UINT16>(List[At + 6] | List[At + 7] << 8);
      size_t Glyphs = At + 8;
      for (UINT16 N = 0; N < F.Narrow && Glyphs + 22 * (N + 1) <= At + Length; ++N) {
        const UINT8 *G = &List[Glyphs + 22 * N];
        F.Glyphs.push_back({static_cast<UINT16>(G[0] | G[1] << 8), G[2], Bytes(G + 3, G + 22)});
      }
      size_t Tail = Glyphs + 22 * F.Narrow + 44 * F.Wide;
      F.TailIsZero = Tail <= At + Length;
      for (size_t I = Tail; F.TailIsZero && I < At + Length; ++I) F.TailIsZero = List[I] == 0;
      Fonts.push_back(F);
    }
    At += Length;
  }
  return Fonts;
}

// Every list holding a simple-fonts package, exported through the HII database.
std::vector<Bytes> FontLists() {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  std::vector<Bytes> Lists;
  EFI_HII_HANDLE Handles[16];
  UINTN Size = sizeof Handles;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_SIMPLE_FONTS, nullptr, &Size, Handles) != EFI_SUCCESS) return Lists;
  for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
    UINTN ListSize = 0;
    if (Db->ExportPackageLists(Db, Handles[I], &ListSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    Bytes List(ListSize);
    if (Db->ExportPackageLists(Db, Handles[I], &ListSize,
                               reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())) == EFI_SUCCESS)
      Lists.push_back(List);
  }
  return Lists;
}

TEST_F(MenuPlatform, SimpleFontPackageIsPublishedWhileTheMenusRun) {
  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  std::vector<Bytes> Lists;
  R Renderer;
  Renderer.Then(R::Run([&] { Lists = FontLists(); })).Then(R::Choose(kContinue));
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  ASSERT_EQ(Lists.size(), 1u);
  EXPECT_EQ(std::memcmp(Lists[0].data(), &kFontListGuid, sizeof kFontListGuid), 0);
  std::vector<SimpleFont> Fonts = FontsOf(Lists[0]);
  ASSERT_EQ(Fonts.size(), 1u);
  const SimpleFont &F = Fonts[0];
  EXPECT_EQ(F.Length, 3484u);
  EXPECT_EQ(F.Narrow, 8u);
  EXPECT_EQ(F.Wide, 0u);
  EXPECT_TRUE(F.TailIsZero);
  ASSERT_EQ(F.Glyphs.size(), 8u);
  for (UINT16 N = 0; N < 7; ++N) {
    SCOPED_TRACE(N);
    EXPECT_EQ(F.Glyphs[N].Weight, 0x05D0 + N);
    EXPECT_EQ(F.Glyphs[N].Attributes, 0u);
    size_t Lit = 0;
    for (UINT8 Row : F.Glyphs[N].Rows) Lit += Row != 0;
    EXPECT_GT(Lit, 4u) << "a letter is drawn";
    for (UINT16 Other = 0; Other < N; ++Other) EXPECT_NE(F.Glyphs[N].Rows, F.Glyphs[Other].Rows);
  }
  EXPECT_EQ(F.Glyphs[7].Weight, 0u);
  EXPECT_EQ(F.Glyphs[7].Rows, Bytes(19, 0));
  // Removed with the rest when MenuApp returns.
  EXPECT_TRUE(FontLists().empty());
}

// The serial terminals the console variables name are connected by the platform and kept by MenuApp's own
// connecting of the consoles; a line and type chosen in the variables hold at the next boot.
TEST_F(MenuPlatform, SerialTerminalsOfTheConsoleVariablesSurviveTheMenusAndAReboot) {
  namespace fs = std::filesystem;
  char Template[] = "/tmp/menu-serial-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  Config.VariableStore = (Dir / "variables.store").string();
  Config.SerialPorts = {{.Uid = 0}, {.Uid = 1}};
  auto ConOut = [] {
    Bytes Data;
    host::runtime::ReadVariable(u"ConOut", gEfiGlobalVariableGuid, &Data);
    return Data;
  };
  auto RunMenus = [&] {
    R Renderer;
    Renderer.Then(R::Choose(kContinue));
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message;
  };

  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  const Bytes Written = ConOut();
  const Bytes Port0 = host::TerminalPath({.Uid = 0}, 0);
  ASSERT_GE(Written.size(), Port0.size());
  EXPECT_TRUE(std::equal(Port0.begin(), Port0.end(), Written.end() - static_cast<long>(Port0.size())));
  RunMenus();
  EXPECT_EQ(ConOut(), Written) << "the terminal was reachable and stays";
  EXPECT_NE(host::TerminalHandle(0), nullptr);
  EXPECT_NE(host::TerminalHandle(1), nullptr);

  // Port 1 at 9600 baud with a VT100 terminal, as the boot maintenance pages write it.
  const Bytes Port1 = host::TerminalPath({.Uid = 1, .BaudRate = 9600}, 1);
  ASSERT_EQ(host::runtime::WriteVariable(u"ConOut", gEfiGlobalVariableGuid, 7, Port1), EFI_SUCCESS);
  host::Shutdown();
  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  EXPECT_EQ(host::TerminalTypeIndex(1), 1);
  EXPECT_EQ(host::TerminalTypeIndex(0), 0);
  VOID *Io = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(host::SerialIoHandle(1), const_cast<EFI_GUID *>(&gEfiSerialIoProtocolGuid), &Io),
            EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_SERIAL_IO_PROTOCOL *>(Io)->Mode->BaudRate, 9600u);
  RunMenus();
  EXPECT_EQ(ConOut(), Port1);
  host::Shutdown();
  fs::remove_all(Dir);
}

}  // namespace
