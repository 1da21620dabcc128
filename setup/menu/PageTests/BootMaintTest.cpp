// The boot maintenance manager and its file explorer as a user meets them: MenuApp on the host firmware,
// pages answered by a scripted renderer, and every variable they write read back by the independent
// load-option decoder (setup/menu/tests/decode_load_options.py).
#include "MenuPageHelpers.h"
#include "host/boot/VariableFaults.h"
#include "host/debug/Debug.h"
#include "host/forms/OrderedListStep.h"
#include "setup/menu/tests/LoadOptionDecoder.h"

namespace {

using namespace menu_pages;

using host::boot::VariableCall;
using load_option_decoder::Decoded;
using load_option_decoder::DecodeStore;

const EFI_GUID kMaintPathId = {0x4D0F6C21, 0x93B8, 0x4E0A, {0xB6, 0xE5, 0x2A, 0x9C, 0x17, 0xD3, 0xF4, 0x80}};
constexpr EFI_QUESTION_ID kBootOptions = 0x1014, kDriverOptions = 0x1015, kConsoleOptions = 0x1008;
constexpr EFI_QUESTION_ID kAddBoot = 0x1002, kDeleteBoot = 0x1003, kBootOrder = 0x1004;
constexpr EFI_QUESTION_ID kAddDriver = 0x1005, kAddDriverFile = 0x100E, kDeleteDriver = 0x1006, kDriverOrder = 0x1007;
constexpr EFI_QUESTION_ID kConsoleOut = 0x100A, kConsoleIn = 0x1009;
constexpr EFI_QUESTION_ID kCommit = 0x110B, kBootFromFile = 0x110D, kTimeout = 0x1012, kBootNext = 0x1204;
constexpr EFI_QUESTION_ID kOrderList = 0x153C, kDriverOrderList = 0x16CC;
constexpr EFI_QUESTION_ID kBootDeleteBase = 0x185C, kDriverDeleteBase = 0x18C0;
constexpr EFI_QUESTION_ID kConsoleInBase = 0x140E, kConsoleOutBase = 0x1472;
constexpr EFI_QUESTION_ID kBootDescription = 0x110F, kBootOptionalData = 0x1110, kCommitBoot = 0x1113;
constexpr EFI_QUESTION_ID kDriverDescription = 0x1111, kReconnect = 0x0004, kCommitDriver = 0x1115;
constexpr EFI_QUESTION_ID kNewFolderName = 0x3001, kCreateFolder = 0x3002;

std::u16string DriverOption(UINT16 Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "Driver%04X", Number);
  return std::u16string(Text, Text + std::strlen(Text));
}

// A vendor hardware node standing for a console device (Tag tells them apart), as a whole path.
Bytes ConsolePath(UINT8 Tag) {
  Bytes Body(16, Tag);
  Bytes P = Node(1, 4, Body);
  Bytes E = End();
  P.insert(P.end(), E.begin(), E.end());
  return P;
}
std::string ConsoleText(UINT8 Tag) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "01.04[");
  std::string S = Text;
  for (int I = 0; I < 16; ++I) {
    std::snprintf(Text, sizeof Text, "%02x", Tag);
    S += Text;
  }
  return S + "]";
}
// A handle's own device path, as bytes.
Bytes HandlePath(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (host::SystemTable()->BootServices->HandleProtocol(Handle, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid),
                                                        &Interface) != EFI_SUCCESS)
    return {};
  const auto *At = static_cast<const UINT8 *>(Interface);
  size_t Size = 0;
  while (!(At[Size] == 0x7F && At[Size + 1] == 0xFF)) Size += At[Size + 2] | At[Size + 3] << 8;
  return Bytes(At, At + Size + 4);
}

// Instances of a multi-instance path: each instance's end node becomes end-of-instance but the last.
Bytes Instances(std::initializer_list<Bytes> Paths) {
  Bytes All;
  for (const Bytes &P : Paths) {
    All.insert(All.end(), P.begin(), P.end());
    All[All.size() - 3] = 0x01;
  }
  All[All.size() - 3] = 0xFF;
  return All;
}

// Picks the statement whose prompt reads Text (in the page's own package list).
host::forms::RenderStep ChooseText(const std::u16string &Text) {
  return [Text](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
    for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next) {
      RENDER_STATEMENT *S = StatementFromLink(L);
      EFI_STRING_ID Prompt;
      std::memcpy(&Prompt, S->OpCode + 2, 2);
      CHAR16 Shown[256];
      UINTN Size = sizeof Shown;
      if (Strings->GetString(Strings, "en-US", Form->HiiHandle, Prompt, Shown, &Size, nullptr) == EFI_SUCCESS &&
          Text == reinterpret_cast<const char16_t *>(Shown)) {
        Input->SelectedStatement = S;
        return;
      }
    }
    ADD_FAILURE() << "no statement reads " << std::string(Text.begin(), Text.end());
  };
}

// An ordered list's new entries (32-bit each, the rest of its containers zero).
host::forms::RenderStep SetList(EFI_QUESTION_ID Question, std::vector<UINT32> Entries) {
  std::vector<UINT8> Bytes(Entries.size() * 4);
  if (!Entries.empty()) std::memcpy(Bytes.data(), Entries.data(), Bytes.size());
  return host::forms::SetOrderedList(Question, Bytes);
}

// The decoded line of a variable with the leading "Name var=7 " taken off.
std::string Body(const std::map<std::string, std::string> &Lines, const std::string &Name) {
  std::string Line = Decoded(Lines, Name);
  size_t At = Line.find(' ', Line.find(' ') + 1);
  return Line == "<absent>" || At == std::string::npos ? Line : Line.substr(At + 1);
}

class BootMaint : public MenuPages {
 protected:
  // The time-out is also written to the platform's token, which outlives a boot of the machine.
  void TearDown() override {
    MenuPages::TearDown();
    host::platform::ResetPcdTokens();
  }
  // Three boot options on the volume (the first legacy when asked) and two driver options.
  void Options(bool FirstLegacy = false) {
    host::platform::ResetPcdTokens();
    SetGlobal(OptionName(1), LoadOption(1, u"One", FirstLegacy ? LegacyPath(2) : FilePath(u"\\app.efi")));
    SetGlobal(OptionName(2), LoadOption(1, u"Two", FilePath(u"\\app.efi")));
    SetGlobal(OptionName(3), LoadOption(1, u"Three", FilePath(u"\\app.efi")));
    SetGlobal(u"BootOrder", Order({1, 2, 3}));
    SetGlobal(DriverOption(1), LoadOption(1, u"Driver one", FilePath(u"\\one.efi")));
    SetGlobal(DriverOption(2), LoadOption(1, u"Driver two", FilePath(u"\\two.efi")));
    SetGlobal(u"DriverOrder", Order({1, 2}));
  }
  // The run: the front page's reference to the manager, then Steps.
  host::BootResult Walk(R &Renderer, const std::vector<host::forms::RenderStep> &Steps) {
    Renderer.Then(ChooseReference(kMaintPathId));
    for (const auto &S : Steps) Renderer.Then(S);
    return Start();
  }
  const host::forms::RenderedPage *PageOf(const R &Renderer, EFI_FORM_ID Form) {
    for (auto It = Renderer.Pages.rbegin(); It != Renderer.Pages.rend(); ++It)
      if (It->FormId == Form) return &*It;
    return nullptr;
  }
};

TEST_F(BootMaint, MainPageOffersTheMenusBootNextAndTheTimeout) {
  struct Case {
    const char *What;
    bool TimeoutVariable;
    UINT64 ShownTimeout;
  } Cases[] = {
      {"Timeout variable", true, 9},
      {"no Timeout: the platform's token", false, 5},
  };
  for (const Case &C : Cases) {
    Boot();
    Options();
    if (C.TimeoutVariable) SetGlobal(u"Timeout", {9, 0});
    SetGlobal(u"BootNext", {2, 0});
    R Renderer;
    Walk(Renderer, {R::Escape(), R::Choose(kContinue)});
    const host::forms::RenderedPage *Main = PageOf(Renderer, 0x1001);
    ASSERT_NE(Main, nullptr) << C.What;
    std::vector<EFI_QUESTION_ID> Expected = {kBootOptions,  kDriverOptions, kConsoleOptions,
                                             kBootFromFile, kBootNext,      kTimeout};
    EXPECT_EQ(Main->Questions, Expected) << C.What;
    // One option per boot option shown (the volume's automatic option among them), then NONE.
    std::vector<UINT64> BootNextOptions = Main->Options.at(kBootNext);
    ASSERT_GE(BootNextOptions.size(), 4u) << C.What;
    EXPECT_EQ(BootNextOptions.back(), 0x10000u) << C.What;
    EXPECT_EQ(Main->Numbers.at(kBootNext), 1u) << C.What << ": Boot0002 is the second";
    EXPECT_EQ(Main->Numbers.at(kTimeout), C.ShownTimeout) << C.What;
    host::Shutdown();
  }
}

// One row per variable change: the pages walked and what the decoder then reads.
TEST_F(BootMaint, EachPageWritesItsVariables) {
  struct Case {
    const char *What;
    bool FirstLegacy;
    std::vector<host::forms::RenderStep> Steps;
    std::vector<std::pair<std::string, std::string>> Expected;  // variable -> decoded body (prefix)
  } Cases[] = {
      {"boot next chosen",
       false,
       {R::SetNumber(kBootNext, 2), R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)},
       {{"BootNext", "value=0003"}}},
      {"boot next NONE deletes BootNext",
       false,
       {R::SetNumber(kBootNext, 0x10000), R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)},
       {{"BootNext", "<absent>"}}},
      {"time-out",
       false,
       {R::SetNumber(kTimeout, 7), R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)},
       {{"Timeout", "value=0007"}}},
      {"delete a boot option",
       false,
       {R::Choose(kBootOptions), R::Choose(kDeleteBoot), R::SetNumber(kBootDeleteBase + 1, 1), R::Choose(kCommit)},
       {{"Boot0002", "<absent>"}, {"Boot0001", "attr=0x1 desc=\"One\""}, {"BootOrder", "order=0001,0003"}}},
      // The legacy first option has no box on the page; the box of the third is still its own.
      {"delete past a legacy option",
       true,
       {R::Choose(kBootOptions), R::Choose(kDeleteBoot), R::SetNumber(kBootDeleteBase + 2, 1), R::Choose(kCommit)},
       {{"Boot0003", "<absent>"}, {"Boot0002", "attr=0x1 desc=\"Two\""}, {"BootOrder", "order=0001,0002"}}},
      {"delete the boot-next option",
       false,
       {R::Choose(kBootOptions), R::Choose(kDeleteBoot), R::SetNumber(kBootDeleteBase + 1, 1), R::Choose(kCommit)},
       {{"Boot0002", "<absent>"}, {"BootNext", "<absent>"}}},
      {"boot order: the third first",
       false,
       {R::Choose(kBootOptions), R::Choose(kBootOrder), SetList(kOrderList, {4, 2, 3}), R::Choose(kCommit)},
       {{"BootOrder", "order=0003,0001,0002"}}},
      {"boot order: unknown numbers skipped",
       false,
       {R::Choose(kBootOptions), R::Choose(kBootOrder), SetList(kOrderList, {0x999, 3, 0xFFFFFFFF}),
        R::Choose(kCommit)},
       {{"BootOrder", "order=0002,0001,0003"}}},
      {"delete a driver option",
       false,
       {R::Choose(kDriverOptions), R::Choose(kDeleteDriver), R::SetNumber(kDriverDeleteBase, 1), R::Choose(kCommit)},
       {{"Driver0001", "<absent>"}, {"DriverOrder", "order=0002"}}},
      {"driver order",
       false,
       {R::Choose(kDriverOptions), R::Choose(kDriverOrder), SetList(kDriverOrderList, {3, 2}), R::Choose(kCommit)},
       {{"DriverOrder", "order=0002,0001"}}},
      // The screen's own instance stands for no listed device: it stays, behind the chosen one.
      {"console output: a device chosen",
       false,
       {R::Choose(kConsoleOptions), R::Choose(kConsoleOut), R::SetNumber(kConsoleOutBase, 1), R::Choose(kCommit)},
       {{"ConOut", "paths=" + ConsoleText(0xA2) + "|<screen>"}}},
      {"console input: none chosen is refused",
       false,
       {R::Choose(kConsoleOptions), R::Choose(kConsoleIn), R::SetNumber(kConsoleInBase, 0), R::Choose(kCommit)},
       {{"ConIn", "<keyboard>"}}},
  };
  for (const Case &C : Cases) {
    Boot();
    Options(C.FirstLegacy);
    SetGlobal(u"BootNext", {2, 0});
    // An output device that is not in use, and the keyboard in use. Instances the consoles cannot reach
    // leave the variables when MenuApp connects them, so the ones in use are the host's own.
    Bytes Screen = HandlePath(host::SystemTable()->ConsoleOutHandle);
    Bytes Keyboard = HandlePath(host::SystemTable()->ConsoleInHandle);
    SetGlobal(u"ConOutDev", Instances({ConsolePath(0xA2)}));
    SetGlobal(u"ConOut", Instances({Screen}));
    SetGlobal(u"ConInDev", Instances({Keyboard}));
    SetGlobal(u"ConIn", Instances({Keyboard}));
    auto Before = DecodeStore();
    std::string ScreenText = Body(Before, "ConOut").substr(6), KeyboardText = Body(Before, "ConIn");
    R Renderer;
    Walk(Renderer, C.Steps);
    auto Lines = DecodeStore();
    for (auto [Name, Want] : C.Expected) {
      if (size_t At = Want.find("<screen>"); At != std::string::npos) Want.replace(At, 8, ScreenText);
      if (Want == "<keyboard>") Want = KeyboardText;
      std::string Got = Body(Lines, Name);
      EXPECT_EQ(Got.substr(0, Want.size()), Want) << C.What << ": " << Name << " is " << Got;
    }
    host::Shutdown();
  }
}

// A variable write that fails ends the submission there: what came before stays applied, nothing after
// is done.
TEST_F(BootMaint, FailedWritesStopTheLaterSteps) {
  struct Case {
    const char *What;
    std::u16string Failing;
    std::vector<std::pair<std::string, std::string>> Expected;
  } Cases[] = {
      {"BootNext fails", u"BootNext", {{"BootNext", "value=0002"}, {"Timeout", "<absent>"}}},
      {"Timeout fails", u"Timeout", {{"BootNext", "value=0001"}, {"Timeout", "<absent>"}}},
  };
  for (const Case &C : Cases) {
    Boot();
    Options();
    SetGlobal(u"BootNext", {2, 0});
    R Renderer;
    Walk(Renderer,
         {R::Run([&] { host::boot::FailVariableCall(VariableCall::Set, 1, EFI_DEVICE_ERROR, C.Failing); }),
          R::SetNumber(kBootNext, 0), R::SetNumber(kTimeout, 7), R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)});
    EXPECT_TRUE(host::boot::VariableFailureHappened(VariableCall::Set)) << C.What;
    host::boot::FailVariableCall(VariableCall::Set, 0, EFI_SUCCESS);
    auto Lines = DecodeStore();
    for (const auto &[Name, Want] : C.Expected) EXPECT_EQ(Body(Lines, Name), Want) << C.What << ": " << Name;
    host::Shutdown();
  }
}

// The store's configuration interface called as a browser might: a boot-next index past the menu is
// refused with Progress on its offset, and the variables are left alone.
TEST_F(BootMaint, RouteRefusesABootNextPastTheMenu) {
  Boot();
  Options();
  std::vector<std::string> Failures;
  R Renderer;
  Renderer.Then(ChooseReference(kMaintPathId)).Then(R::Run([&] {
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    EFI_HII_HANDLE Handles[64];
    UINTN Size = sizeof Handles;
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
    Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, Handles);
    for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); ++I) {
      EFI_GUID Guid;
      EFI_HANDLE Driver = nullptr;
      VOID *Interface = nullptr;
      if (host::services::HiiPackageListGuid(Handles[I], &Guid) &&
          std::memcmp(&Guid, &kMaintPathId, sizeof Guid) == 0 &&
          Db->GetPackageListHandle(Db, Handles[I], &Driver) == EFI_SUCCESS &&
          host::SystemTable()->BootServices->HandleProtocol(
              Driver, const_cast<EFI_GUID *>(&gEfiHiiConfigAccessProtocolGuid), &Interface) == EFI_SUCCESS)
        Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    }
    if (Access == nullptr) {
      Failures.push_back("no interface");
      return;
    }
    EFI_STRING Progress = nullptr, Results = nullptr;
    if (Access->ExtractConfig(Access, nullptr, &Progress, &Results) != EFI_SUCCESS || Results == nullptr) {
      Failures.push_back("extract");
      return;
    }
    std::u16string Whole(reinterpret_cast<const char16_t *>(Results));
    std::u16string Header = Whole.substr(0, Whole.find(u"&OFFSET="));
    struct Row {
      const char *What;
      std::u16string Blocks;
      EFI_STATUS Expected;
      std::u16string ProgressAt;  // what Progress points at
    } Rows[] = {
        {"index past the menu", u"&OFFSET=0004&WIDTH=0004&VALUE=00000063", EFI_INVALID_PARAMETER,
         u"&OFFSET=0004&WIDTH=0004&VALUE=00000063"},
        {"a foreign store", u"", EFI_NOT_FOUND, u"GUID=00"},
    };
    for (const Row &Rw : Rows) {
      std::u16string Text = Rw.Blocks.empty() ? u"GUID=00&NAME=00&PATH=00" : Header + Rw.Blocks;
      EFI_STRING Given = reinterpret_cast<EFI_STRING>(Text.data());
      EFI_STATUS Status = Access->RouteConfig(Access, Given, &Progress);
      std::u16string At = Progress != nullptr ? std::u16string(reinterpret_cast<const char16_t *>(Progress)) : u"";
      if (Status != Rw.Expected || At.substr(0, Rw.ProgressAt.size()) != Rw.ProgressAt) Failures.push_back(Rw.What);
    }
    if (Access->RouteConfig(Access, nullptr, &Progress) != EFI_INVALID_PARAMETER) Failures.push_back("null config");
    if (Access->ExtractConfig(Access, nullptr, nullptr, &Results) != EFI_INVALID_PARAMETER)
      Failures.push_back("null progress");
  }));
  Start();
  EXPECT_EQ(Failures, std::vector<std::string>{});
  EXPECT_EQ(Body(DecodeStore(), "BootNext"), "<absent>");
}

// Add Boot Option: the explorer lists the volume, the user walks \a\b\..\c and picks a file, types the
// description and optional data, commits; the option is appended to BootOrder, once.
TEST_F(BootMaint, AddBootOptionFromAFileChosenInTheExplorer) {
  struct Case {
    const char *What;
    std::u16string Description, Data;
    std::string Expected;
  } Cases[] = {
      {"typed", u"From explorer", u"ab", "attr=0x1 desc=\"From explorer\" path="},
      {"empty description: named by its number", u"", u"", "attr=0x1 desc=\"<name>\" path="},
  };
  for (const Case &C : Cases) {
    fs::create_directories(Dir / "volume" / "a" / "b");
    fs::create_directories(Dir / "volume" / "a" / "c");
    fs::copy_file(Dir / "volume" / "app.efi", Dir / "volume" / "a" / "c" / "pick.efi",
                  fs::copy_options::overwrite_existing);
    Boot();
    Options();
    // No automatic option takes number 0: the volume's is already listed.
    R Renderer;
    std::vector<host::forms::RenderStep> Steps = {R::Choose(kBootOptions), R::Choose(kAddBoot)};
    for (const char16_t *Entry : {u"<a>", u"<b>", u"<..>", u"<c>", u"pick.efi"}) Steps.push_back(ChooseText(Entry));
    Steps.insert(Steps.begin() + 2, [](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
      // The volume entry: the first reference of the explorer's page.
      for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next) {
        RENDER_STATEMENT *S = StatementFromLink(L);
        if (S->OpCode[0] == EFI_IFR_REF_OP) {
          Input->SelectedStatement = S;
          return;
        }
      }
    });
    if (!C.Description.empty()) Steps.push_back(R::SetText(kBootDescription, C.Description));
    if (!C.Data.empty()) Steps.push_back(R::SetText(kBootOptionalData, C.Data));
    Steps.push_back(R::Choose(kCommitBoot));
    // Then the time-out is changed and saved from the main page: the option is not added a second time.
    Steps.push_back(R::Escape());
    Steps.push_back(R::SetNumber(kTimeout, 9));
    Steps.push_back(R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT));
    Walk(Renderer, Steps);
    auto Lines = DecodeStore();
    EXPECT_EQ(Body(Lines, "Timeout"), "value=0009") << C.What;
    size_t Picked = std::count_if(Lines.begin(), Lines.end(),
                                  [](const auto &L) { return L.second.find("pick.efi") != std::string::npos; });
    EXPECT_EQ(Picked, 1u) << C.What;
    std::string Order = Body(Lines, "BootOrder");
    std::string Added = Order.substr(Order.rfind(',') + 1);
    for (char &Ch : Added) Ch = static_cast<char>(std::toupper(Ch));
    Added = "Boot" + Added;
    std::string Want = C.Expected;
    if (size_t At = Want.find("<name>"); At != std::string::npos) Want.replace(At, 6, Added);
    std::string Got = Body(Lines, Added);
    EXPECT_EQ(Got.substr(0, Want.size()), Want) << C.What << ": " << Added << " " << Got;
    EXPECT_NE(Got.find("file(\\a\\c\\pick.efi)"), std::string::npos) << C.What << ": " << Got;
    EXPECT_EQ(Got.substr(std::min(Got.size(), Got.rfind("opt="))), C.Data.empty() ? "opt=-" : "opt=610062000000")
        << C.What;
    host::Shutdown();
  }
}

TEST_F(BootMaint, AddDriverOptionHonoursTheReconnectBox) {
  struct Case {
    const char *What;
    bool Reconnect;
    std::string Attributes;
  } Cases[] = {{"reconnect set", true, "attr=0x3"}, {"reconnect cleared", false, "attr=0x1"}};
  for (const Case &C : Cases) {
    Boot();
    Options();
    R Renderer;
    std::vector<host::forms::RenderStep> Steps = {R::Choose(kDriverOptions), R::Choose(kAddDriver),
                                                  R::Choose(kAddDriverFile)};
    Steps.push_back([](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
      for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next)
        if (StatementFromLink(L)->OpCode[0] == EFI_IFR_REF_OP) {
          Input->SelectedStatement = StatementFromLink(L);
          return;
        }
    });
    Steps.push_back(ChooseText(u"app.efi"));
    Steps.push_back(R::SetText(kDriverDescription, u"New driver"));
    if (!C.Reconnect) Steps.push_back(R::SetNumber(kReconnect, 0));
    Steps.push_back(R::Choose(kCommitDriver));
    Walk(Renderer, Steps);
    auto Lines = DecodeStore();
    EXPECT_EQ(Body(Lines, "DriverOrder"), "order=0001,0002,0000") << C.What;
    EXPECT_EQ(Body(Lines, "Driver0000"),
              C.Attributes + " desc=\"New driver\" path=" +
                  Body(Lines, "Driver0000").substr(Body(Lines, "Driver0000").find("path=") + 5))
        << C.What;
    EXPECT_NE(Body(Lines, "Driver0000").find("file(\\app.efi)"), std::string::npos) << C.What;
    host::Shutdown();
  }
}

// Boot From File starts the chosen image without writing an option for it.
TEST_F(BootMaint, BootFromFileStartsTheImage) {
  Boot();
  Options();
  R Renderer;
  std::map<std::string, std::string> Before;
  std::string Probe;
  Walk(Renderer, {R::Run([&] { Before = DecodeStore(); }), R::Choose(kBootFromFile),
                  [](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
                    for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next)
                      if (StatementFromLink(L)->OpCode[0] == EFI_IFR_REF_OP) {
                        Input->SelectedStatement = StatementFromLink(L);
                        return;
                      }
                  },
                  ChooseText(u"app.efi"), R::Run([&] { Probe = ProbeRecord(); })});
  EXPECT_NE(Probe, "<not started>");
  auto After = DecodeStore();
  EXPECT_EQ(Body(After, "BootOrder"), Body(Before, "BootOrder"));
}

// The explorer on a host directory: 200 rebuilds that keep every entry's question inside its range (and
// each entry still leads where it says), a name of 30 characters refused by the callback itself, and a
// folder created from the page in the directory shown.
TEST_F(BootMaint, ExplorerCreatesFoldersRefusesLongNamesAndSurvivesRebuilds) {
  fs::create_directories(Dir / "volume" / "d");
  Boot();
  Options();
  EFI_STATUS LongName = EFI_SUCCESS;
  std::vector<EFI_QUESTION_ID> LastIds;
  R Renderer;
  auto FirstRef = [](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next)
      if (StatementFromLink(L)->OpCode[0] == EFI_IFR_REF_OP) {
        Input->SelectedStatement = StatementFromLink(L);
        return;
      }
  };
  std::vector<host::forms::RenderStep> Steps = {R::Choose(kBootOptions), R::Choose(kAddBoot), FirstRef,
                                                ChooseText(u"<d>")};
  // Into "." 200 times: each time the page is built anew; then up to the root, where the folder is made.
  for (int I = 0; I < 200; ++I) Steps.push_back(ChooseText(u"<.>"));
  Steps.push_back(ChooseText(u"<..>"));
  Steps.push_back([&](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    for (LIST_LINK *L = Form->StatementList.Next; L != &Form->StatementList; L = L->Next) {
      const UINT8 *Op = StatementFromLink(L)->OpCode;
      if (Op[0] != EFI_IFR_REF_OP && Op[0] != EFI_IFR_ACTION_OP) continue;
      EFI_QUESTION_ID Id;
      std::memcpy(&Id, Op + 6, 2);
      LastIds.push_back(Id);
    }
    // A name longer than the page allows, handed to the callback directly.
    EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
    EFI_HANDLE Driver = nullptr;
    VOID *Interface = nullptr;
    Db->GetPackageListHandle(Db, Form->HiiHandle, &Driver);
    host::SystemTable()->BootServices->HandleProtocol(Driver, const_cast<EFI_GUID *>(&gEfiHiiConfigAccessProtocolGuid),
                                                      &Interface);
    auto *Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
    EFI_STRING_ID Id = 0;
    Strings->NewString(Strings, Form->HiiHandle, &Id, "en-US", nullptr, u"abcdefghijklmnopqrstuvwxyz0123", nullptr);
    EFI_IFR_TYPE_VALUE Value = {};
    Value.string = Id;
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    LongName =
        Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, kNewFolderName, EFI_IFR_TYPE_STRING, &Value, &Request);
    ChooseText(u"***NEW FOLDER***")(Form, Input);
  });
  Steps.push_back(R::SetText(kNewFolderName, u"made"));
  Steps.push_back(R::Choose(kCreateFolder));
  Walk(Renderer, Steps);
  EXPECT_EQ(LongName, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fs::is_directory(Dir / "volume" / "made"));
  ASSERT_FALSE(LastIds.empty());
  for (EFI_QUESTION_ID Id : LastIds) {
    bool NewEntry = Id >= 0x5000 && Id < 0x7000;
    bool Entry = (Id & 0x8000) != 0;
    EXPECT_TRUE(NewEntry || Entry) << std::hex << Id;
  }
}

// What a person sees: the manager's main page drawn by FormDisplay.
TEST_F(BootMaint, MainPageOnTheScreen) {
  Boot({"FormDisplay"});
  Options();
  host::ConsoleKeys()->PushText("{down}{down}{down}{enter}");
  host::BootResult Result = Start();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << Result.Outcome.Message;
  std::string Screen = host::ConsoleGrid()->Dump();
  if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
  for (const char *Line : {"Boot Maintenance Manager", "Boot Options", "Driver Options", "Console Options",
                           "Boot From File", "Boot Next Value", "Auto Boot Time-out"})
    EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
}

// The attribute of the first cell of Text on the screen, or -1 when it is not shown.
INT32 AttributeOf(const std::string &Text) {
  host::ScreenGrid *Grid = host::ConsoleGrid();
  for (UINTN Row = 0; Row < Grid->Rows(); ++Row) {
    size_t At = Grid->Row(Row).find(Text);
    if (At != std::string::npos) return Grid->Cell(At, Row).Attribute;
  }
  return -1;
}

// The explorer as a person reads it: the volume (no label on a host directory), then its root with the
// entries to create a file and a folder, directories before files, the highlighted one in its colours.
TEST_F(BootMaint, ExplorerOnTheScreen) {
  fs::create_directories(Dir / "volume" / "sub");
  struct Case {
    const char *What;
    const char *Keys;
    std::vector<std::string> Shown, Absent;
    std::string Highlighted;
  } Cases[] = {
      {"the volumes",
       "{down}{down}{down}{enter}{enter}{down}{enter}",
       {"File Explorer", "NO VOLUME LABEL,", "[VenHw("},
       {},
       ""},
      {"the volume's root",
       "{down}{down}{down}{enter}{enter}{down}{enter}{enter}",
       {"***NEW FILE***", "***NEW FOLDER***", "<sub>", "app.efi"},
       {"notes.txt"},
       "***NEW FILE***"},
  };
  for (const Case &C : Cases) {
    std::ofstream(Dir / "volume" / "notes.txt") << "not an image";
    Boot({"FormDisplay"});
    Options();
    host::ConsoleKeys()->PushText(C.Keys);
    host::BootResult Result = Start();
    EXPECT_EQ(Result.Outcome.How, host::RunEnd::InputExhausted) << C.What << Result.Outcome.Message;
    std::string Screen = host::ConsoleGrid()->Dump();
    if (std::getenv("EFI_SHOW_SCREEN") != nullptr) std::fprintf(stderr, "%s\n", Screen.c_str());
    for (const std::string &Line : C.Shown) EXPECT_NE(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
    for (const std::string &Line : C.Absent) EXPECT_EQ(Screen.find(Line), std::string::npos) << Line << "\n" << Screen;
    if (C.Highlighted.size() > 0)
      EXPECT_LT(Screen.find("<sub>"), Screen.find("app.efi")) << C.What << ": directories first";
    if (!C.Highlighted.empty())
      EXPECT_NE(AttributeOf(C.Highlighted), AttributeOf("app.efi")) << C.What << ": the highlighted entry stands out";
    host::Shutdown();
  }
}

// What the delete and order pages list: at most 100 entries, no hidden or inactive option, one entry for
// a run of legacy options of one device type.
TEST_F(BootMaint, DeleteAndOrderPagesListWhatTheyMay) {
  struct Option {
    UINT16 Number;
    UINT32 Attributes;
    Bytes Path;
  };
  auto Many = [] {
    std::vector<Option> All;
    for (UINT16 N = 1; N <= 120; ++N) All.push_back({N, 1, FilePath(u"\\app.efi")});
    return All;
  };
  struct Case {
    const char *What;
    std::vector<Option> Options;
    size_t Boxes;               // delete checkboxes
    std::vector<UINT64> Order;  // the order list's first entries (number + 1)
    size_t OrderEntries;
  } Cases[] = {
      {"120 options", Many(), 100, {2, 3, 4}, 100},
      {"hidden and inactive",
       {{1, 1, FilePath(u"\\app.efi")},
        {2, 9, FilePath(u"\\app.efi")},
        {3, 0, FilePath(u"\\app.efi")},
        {4, 1, FilePath(u"\\app.efi")}},
       3,
       {2, 5},
       3},
      {"a run of one legacy type",
       {{1, 1, LegacyPath(2)}, {2, 1, FilePath(u"\\app.efi")}, {3, 1, LegacyPath(2)}, {4, 1, LegacyPath(3)}},
       2,
       {2, 3, 5},
       4},
  };
  for (const Case &C : Cases) {
    Boot();
    std::vector<UINT16> Numbers;
    for (const Option &O : C.Options) {
      SetGlobal(OptionName(O.Number), LoadOption(O.Attributes, u"Option", O.Path));
      Numbers.push_back(O.Number);
    }
    Bytes OrderBytes;
    for (UINT16 N : Numbers)
      OrderBytes.push_back(static_cast<UINT8>(N)), OrderBytes.push_back(static_cast<UINT8>(N >> 8));
    SetGlobal(u"BootOrder", OrderBytes);
    R Renderer;
    std::vector<UINT64> Entries;
    // The ordered list's value as the page holds it: its entries up to the first 0.
    auto ReadList = [&Entries](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
      RENDER_STATEMENT *S = host::forms::FindRenderedQuestion(Form, kOrderList);
      for (UINTN At = 0; S != nullptr && At + 4 <= S->CurrentValue.BufferLen; At += 4) {
        UINT32 Entry;
        std::memcpy(&Entry, S->CurrentValue.Buffer + At, 4);
        if (Entry == 0) break;
        Entries.push_back(Entry);
      }
      R::Escape()(Form, Input);
    };
    Walk(Renderer, {R::Choose(kBootOptions), R::Choose(kDeleteBoot), R::Escape(), R::Choose(kBootOrder), ReadList});
    const host::forms::RenderedPage *Delete = PageOf(Renderer, 0x1003);
    ASSERT_NE(Delete, nullptr) << C.What;
    size_t Boxes = std::count_if(Delete->Questions.begin(), Delete->Questions.end(),
                                 [](EFI_QUESTION_ID Q) { return Q >= kBootDeleteBase && Q < kBootDeleteBase + 100; });
    // The volume's automatic option is listed after the fixture's (not when 100 are already there).
    EXPECT_TRUE(Boxes == C.Boxes || Boxes == C.Boxes + 1) << C.What << ": " << Boxes;
    EXPECT_TRUE(Entries.size() == C.OrderEntries || Entries.size() == C.OrderEntries + 1)
        << C.What << ": " << Entries.size();
    ASSERT_GE(Entries.size(), C.Order.size()) << C.What;
    EXPECT_EQ(std::vector<UINT64>(Entries.begin(), Entries.begin() + C.Order.size()), C.Order) << C.What;
    host::Shutdown();
  }
}

// Two UARTs of the board (installed UID 1 first); the one of UID 0 is a VT-UTF8 terminal in all three
// console variables. The pages show it in use and of that type, listed by UID; a changed baud rate is
// written into every console variable's instance of it.
TEST_F(BootMaint, SerialTerminalsInTheConsolePagesAndTheirAttributes) {
  Boot();
  Options();
  EFI_HANDLE Second = host::debug::InstallSerialPort({.Uart = true, .Uid = 1});
  EFI_HANDLE First = host::debug::InstallSerialPort({.Uart = true, .Uid = 0});
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  Bytes Port = HandlePath(First);
  Port.resize(Port.size() - 4);
  const Bytes VtUtf8 = {0xd6, 0xa0, 0x15, 0xad, 0xec, 0x8b, 0xcf, 0x4a, 0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88};
  Bytes Terminal = Port;
  Bytes Vendor = Node(3, 10, VtUtf8);
  Terminal.insert(Terminal.end(), Vendor.begin(), Vendor.end());
  Bytes E = End();
  Terminal.insert(Terminal.end(), E.begin(), E.end());
  // What a terminal driver makes of the port: a child whose path ends in the terminal's vendor node, so
  // that connecting the consoles reaches the terminal instances.
  static Bytes ChildPath;
  ChildPath = Terminal;
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(host::SystemTable()->BootServices->InstallProtocolInterface(
                &Child, const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid), EFI_NATIVE_INTERFACE, ChildPath.data()),
            EFI_SUCCESS);
  Bytes Screen = HandlePath(host::SystemTable()->ConsoleOutHandle);
  Bytes Keyboard = HandlePath(host::SystemTable()->ConsoleInHandle);
  SetGlobal(u"ConOutDev", Instances({ConsolePath(0xA2)}));
  SetGlobal(u"ConOut", Instances({Screen, Terminal}));
  SetGlobal(u"ConInDev", Instances({Keyboard}));
  SetGlobal(u"ConIn", Instances({Keyboard, Terminal}));
  SetGlobal(u"ErrOut", Instances({Terminal}));
  std::vector<std::u16string> ComEntries;
  R Renderer;
  Walk(Renderer,
       {R::Choose(kConsoleOptions), R::Choose(kConsoleOut), R::Escape(), R::Choose(0x1017),
        [&](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
          EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
          for (EFI_QUESTION_ID Q : {0x5000, 0x5001}) {
            RENDER_STATEMENT *S = host::forms::FindRenderedQuestion(Form, Q);
            if (S == nullptr) continue;
            EFI_STRING_ID Prompt;
            std::memcpy(&Prompt, S->OpCode + 2, 2);
            CHAR16 Text[256];
            UINTN Size = sizeof Text;
            if (Strings->GetString(Strings, "en-US", Form->HiiHandle, Prompt, Text, &Size, nullptr) == EFI_SUCCESS)
              ComEntries.push_back(reinterpret_cast<const char16_t *>(Text));
          }
          R::Choose(0x5000)(Form, Input);
        },
        R::SetNumber(0x19EC, 1), R::Choose(kCommit)});
  const host::forms::RenderedPage *Output = PageOf(Renderer, 0x100A);
  ASSERT_NE(Output, nullptr);
  EXPECT_EQ(Output->Numbers.at(kConsoleOutBase + 0), 0u) << "the device not in use";
  EXPECT_EQ(Output->Numbers.at(kConsoleOutBase + 1), 1u) << "the terminal in ConOut";
  EXPECT_EQ(Output->Numbers.count(kConsoleOutBase + 2), 1u) << "the second port is listed too";
  ASSERT_EQ(ComEntries.size(), 2u);
  EXPECT_NE(ComEntries[0].find(u"Uart"), std::u16string::npos);
  EXPECT_LT(ComEntries[0], ComEntries[1]) << "by UID";
  const host::forms::RenderedPage *Attributes = PageOf(Renderer, 0x1018);
  ASSERT_NE(Attributes, nullptr);
  EXPECT_EQ(Attributes->Numbers.at(0x1B7C), 3u) << "VT_UTF8";
  EXPECT_EQ(Attributes->Numbers.at(0x1A50), 3u) << "8 data bits";
  EXPECT_EQ(Attributes->Options.at(0x19EC).size(), 19u) << "baud rates";
  // The port's ACPI and UART nodes, 57600 baud now, and the VT-UTF8 node, in each variable.
  const std::string Written =
      "02.01[d041010500000000];03.0e[0000000000e1000000000000080101];03.0a[d6a015adec8bcf4aa073d01de77e2d88]";
  auto Lines = DecodeStore();
  for (const char *Name : {"ConOut", "ConIn", "ErrOut"})
    EXPECT_NE(Body(Lines, Name).find(Written), std::string::npos) << Name << ": " << Body(Lines, Name);
  EXPECT_NE(Body(Lines, "ConOut").find("|"), std::string::npos) << "the screen stays";
}

// The console output mode page: the console's text modes, the setup text mode (80 x 25) chosen; the
// choice holds for this manager only, so the question asks for no reset (which would lose it).
TEST_F(BootMaint, ConsoleModePageListsTheTextModes) {
  Boot();
  Options();
  UINT8 Flags = 0xFF;
  R Renderer;
  Walk(Renderer, {R::Choose(kConsoleOptions), R::Choose(0x1021), [&](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
                    RENDER_STATEMENT *S = host::forms::FindRenderedQuestion(Form, 0x1C64);
                    if (S != nullptr) Flags = S->OpCode[12];
                    R::Escape()(Form, Input);
                  }});
  const host::forms::RenderedPage *Mode = PageOf(Renderer, 0x1021);
  ASSERT_NE(Mode, nullptr);
  ASSERT_TRUE(Mode->Options.count(0x1C64));
  EXPECT_FALSE(Mode->Options.at(0x1C64).empty());
  EXPECT_EQ(Mode->Numbers.at(0x1C64), 0u) << "80 x 25 is mode 0";
  EXPECT_EQ(Flags & 0x10, 0) << "no reset required";
}

// The time-out shown is the Timeout variable's; saved, it goes to the variable and to the platform's token
// that the page falls back on.
TEST_F(BootMaint, TimeoutIsWrittenToTheVariableAndTheToken) {
  Boot();
  Options();
  SetGlobal(u"Timeout", {3, 0});
  R Renderer;
  Walk(Renderer, {R::SetNumber(kTimeout, 12), R::Press(RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT)});
  auto Main = std::find_if(Renderer.Pages.begin(), Renderer.Pages.end(),
                           [](const host::forms::RenderedPage &P) { return P.FormId == 0x1001; });
  ASSERT_NE(Main, Renderer.Pages.end());
  EXPECT_EQ(Main->Numbers.at(kTimeout), 3u) << "as first shown";
  EXPECT_EQ(Body(DecodeStore(), "Timeout"), "value=000c");
  PCD_PROTOCOL *Pcd = nullptr;
  ASSERT_EQ(host::SystemTable()->BootServices->LocateProtocol(const_cast<EFI_GUID *>(&gPcdProtocolGuid), nullptr,
                                                              reinterpret_cast<VOID **>(&Pcd)),
            EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(BootTimeoutPcdToken), 12u);
}

}  // namespace
