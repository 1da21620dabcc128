// The command library as a command set meets it: the rows a set's table gives end up registered with
// their handler, help page, package and profile; aliases follow their command; the opening's counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibraryTestStrings.h"
#include "host/console/Console.h"
#include "host/services/Services.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/tests/FakeShell.h"

namespace {

// Drives the command library through real registrations and checks what a command set leaves
// behind. The fixture boots the host image, installs consoles and services and initialises the
// library before each test; teardown takes these down in reverse. Two static sets feed
// RegisterCommandSets, which fills their package handles, and lookups, the ordered walk, profiles
// and aliases are then read back. A second test passes argument vectors through OpenCommand and
// compares result and printed text. The last works on a script record of its own and follows a
// loop variable through changing values.
COMMAND_STATUS RunAlpha(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_SUCCESS; }
COMMAND_STATUS RunBeta(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_SUCCESS; }
COMMAND_STATUS RunGamma(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_SUCCESS; }
// Stands in for rows without a handler. Its address differs from the other handlers, so a lookup
// shows by pointer alone which one was stored.
COMMAND_STATUS RunUnbuilt(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_UNSUPPORTED; }
// Differs from the name ShellCommandsManFile gives, so the help-page check can tell which set a
// command took its page from.
const CHAR16 *OwnManFile() { return u"OwnCommands"; }

// The sets hold the addresses of these two handles. Registration fills them and withdrawal sets
// them back to null, so a test may read them only between the two.
EFI_HII_HANDLE gFirstHandle;
EFI_HII_HANDLE gSecondHandle;

// The "later" row has no handler and must receive the fallback passed to RegisterCommandSets. The
// TRUE and FALSE mix shows that the last-error setting is taken from each row.
const SHELL_COMMAND_ROW kFirstRows[] = {
    {u"alpha", RunAlpha, TRUE, STR_LT_HELP_ALPHA},
    {u"beta", RunBeta, FALSE, 0},
    {u"later", nullptr, TRUE, 0},
};
// The second row is tied to no command of the set, yet its alias has to be registered as well.
const SHELL_ALIAS_ROW kFirstAliases[] = {
    {u"alpha", u"a", u"alpha"},
    {nullptr, u"b", u"beta -x"},
};
const SHELL_COMMAND_SET kFirstSet = {{0x1C3A5E70, 0x9B2D, 0x4F61, {0x8A, 0x11, 0x52, 0x6C, 0x0D, 0x3E, 0x77, 0x90}},
                                     LibraryTestStrings,
                                     &gFirstHandle,
                                     u"One",
                                     nullptr,
                                     OwnManFile,
                                     kFirstRows,
                                     ARRAY_SIZE(kFirstRows),
                                     kFirstAliases,
                                     ARRAY_SIZE(kFirstAliases)};

// "ALPHA" is taken by the first set; the later registration must not replace it.
const SHELL_COMMAND_ROW kSecondRows[] = {
    {u"gamma", RunGamma, TRUE, 0},
    {u"ALPHA", RunGamma, FALSE, 0},
};
// Same string package data as the first set but another GUID and handle, so the two registrations
// stay separate. It has no profile name and no aliases.
const SHELL_COMMAND_SET kSecondSet = {{0x2D4B6F81, 0xAC3E, 0x4072, {0x9B, 0x22, 0x63, 0x7D, 0x1E, 0x4F, 0x88, 0xA1}},
                                      LibraryTestStrings,
                                      &gSecondHandle,
                                      nullptr,
                                      nullptr,
                                      ShellCommandsManFile,
                                      kSecondRows,
                                      ARRAY_SIZE(kSecondRows),
                                      nullptr,
                                      0};

// Order matters: the first set must come first for its "alpha" to be the one already taken when
// "ALPHA" arrives.
const SHELL_COMMAND_SET *const kSets[] = {&kFirstSet, &kSecondSet};

class CommandLibraryTest : public ::testing::Test {
 protected:
  // The image comes first because the later steps run on it. A failed assertion here skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    InitCommandLibrary();
  }
  void TearDown() override {
    // Runs even when the test has withdrawn the sets itself or registered just the first one, so
    // withdrawal has to accept sets that are not registered. It comes before the library and the
    // image go away.
    WithdrawCommandSets(kSets, ARRAY_SIZE(kSets));
    FreeCommandLibrary();
    testing_support::ShutdownHostImage();
  }
};

TEST_F(CommandLibraryTest, EachSetsRowsAreRegisteredWithTheirSetsPackageAndProfile) {
  RegisterCommandSets(gImageHandle, kSets, ARRAY_SIZE(kSets), RunUnbuilt);
  ASSERT_NE(gFirstHandle, nullptr);
  ASSERT_NE(gSecondHandle, nullptr);

  struct Row {
    const CHAR16 *Lookup;
    COMMAND_HANDLER Handler;
    BOOLEAN AffectsLastError;
    EFI_HII_HANDLE *Package;
    EFI_STRING_ID HelpStringId;
    const CHAR16 *ManFile;
  };
  // "Alpha" and "GAMMA" are spelled unlike their rows to show that lookup ignores case. Finding
  // RunAlpha with TRUE also proves that the second set's "ALPHA" row, RunGamma with FALSE, did not
  // win.
  const Row kRows[] = {
      {u"Alpha", RunAlpha, TRUE, &gFirstHandle, STR_LT_HELP_ALPHA, u"OwnCommands"},
      {u"beta", RunBeta, FALSE, &gFirstHandle, 0, u"OwnCommands"},
      {u"later", RunUnbuilt, TRUE, &gFirstHandle, 0, u"OwnCommands"},
      {u"GAMMA", RunGamma, TRUE, &gSecondHandle, 0, u"ShellCommands"},
  };
  for (const Row &Expected : kRows) {
    SCOPED_TRACE(std::string(Expected.Lookup, Expected.Lookup + std::u16string(Expected.Lookup).size()));
    const BUILTIN_COMMAND *Command = FindBuiltinCommand(Expected.Lookup);
    ASSERT_NE(Command, nullptr);
    EXPECT_EQ(Command->Handler, Expected.Handler);
    EXPECT_EQ(Command->AffectsLastError, Expected.AffectsLastError);
    EXPECT_EQ(Command->HiiHandle, *Expected.Package);
    EXPECT_EQ(Command->HelpStringId, Expected.HelpStringId);
    EXPECT_EQ(std::u16string(Command->ManFileNameFn()), Expected.ManFile);
  }

  std::vector<std::u16string> Names;
  // The walk gives names in alphabetical order, not in order of registration: "later" belongs to
  // the first set but follows "gamma". Four names from five rows confirm that the duplicate was
  // dropped.
  for (const BUILTIN_COMMAND *Command = FirstBuiltinCommand(); Command != nullptr;
       Command = NextBuiltinCommand(Command)) {
    Names.push_back(Command->Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"alpha", u"beta", u"gamma", u"later"}));
  // One entry per profile however many commands name it; a set without one adds nothing.
  ASSERT_NE(gCommandLibrary.Profiles, nullptr);
  EXPECT_EQ(std::u16string(gCommandLibrary.Profiles), u";One;");

  // Both sides of an alias count as alias names, the short form and the text it stands for.
  for (const CHAR16 *Name : {u"a", u"alpha", u"b", u"beta -x"}) EXPECT_TRUE(IsBuiltinAliasName(Name));
  EXPECT_FALSE(IsBuiltinAliasName(u"gamma"));

  WithdrawCommandSets(kSets, ARRAY_SIZE(kSets));
  EXPECT_EQ(gFirstHandle, nullptr);
  EXPECT_EQ(gSecondHandle, nullptr);
}

TEST_F(CommandLibraryTest, OpeningChecksFlagsThenCounts) {
  const ARG_OPTION kOptions[] = {{u"-x", ArgKindFlag}, {nullptr, ArgKindEnd}};
  // The limits 2 and 3 include the command name but not flags: "t one" has two positional items
  // and passes, and "t -x one two" has three out of four words and passes too.
  const COMMAND_OPENING kOpening = {u"t", kOptions, FALSE,          &gFirstHandle,  STR_LT_UNKNOWN_FLAG,
                                    2,    3,        STR_LT_TOO_FEW, STR_LT_TOO_MANY};
  // A count of 1 registers the first set alone. That is enough, as the opening takes its messages
  // from that set's package, and it must happen before any case prints.
  RegisterCommandSets(gImageHandle, kSets, 1, RunUnbuilt);
  shell_test::FakeShell Shell;
  struct Case {
    std::vector<std::u16string> Words;
    BOOLEAN Opens;
    COMMAND_STATUS Result;
    std::u16string Output;
  };
  const Case kCases[] = {
      {{u"t", u"one"}, TRUE, 0, u""},
      {{u"t", u"-x", u"one", u"two"}, TRUE, 0, u""},
      {{u"t"}, FALSE, SHELL_INVALID_PARAMETER, u"t: Too few arguments\r\n"},
      {{u"t", u"-x"}, FALSE, SHELL_INVALID_PARAMETER, u"t: Too few arguments\r\n"},
      {{u"t", u"1", u"2", u"3"}, FALSE, SHELL_INVALID_PARAMETER, u"t: Too many arguments\r\n"},
      // An unknown flag is reported before the counts are looked at.
      {{u"t", u"-y"}, FALSE, SHELL_INVALID_PARAMETER, u"t: Unknown flag - '-y'\r\n"},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Words.size());
    // Each case compares the whole output, so the text of the previous case and the write position
    // have to go first.
    Shell.Out().Data.clear();
    Shell.Out().Position = 0;
    Shell.SetArgs(C.Words);
    ARG_PACKAGE *Package = nullptr;
    COMMAND_STATUS Result = 0;
    EXPECT_EQ(OpenCommand(&kOpening, &Package, &Result), C.Opens);
    if (C.Opens) {
      EXPECT_NE(Package, nullptr);
    } else {
      // A refused opening must hand back no package, so a command that returns early has nothing
      // to free.
      EXPECT_EQ(Package, nullptr);
      EXPECT_EQ(Result, C.Result);
    }
    EXPECT_EQ(Shell.Out().Text(), C.Output);
    FreeArgPackage(Package);
  }
}

}  // namespace

// A loop variable set in turn to longer, shorter and equal values holds exactly the last one.
TEST_F(CommandLibraryTest, LoopVariableHoldsExactlyItsLastValue) {
  SCRIPT_RECORD Script = {};
  ListInit(&Script.Lines);
  ListInit(&Script.LoopVars);
  // Walks the list itself instead of using a library lookup. The cast needs the link to be the
  // variable's first member, and "<unset>" keeps a missing variable apart from one with an empty
  // value.
  auto ValueOf = [&](const CHAR16 *Name) -> std::u16string {
    for (LIST_LINK *Link = ListFirst(&Script.LoopVars); !ListIsHead(&Script.LoopVars, Link); Link = ListNext(Link)) {
      auto *Variable = reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(Link);
      if (std::u16string(Variable->Name) == Name) return Variable->Value;
    }
    return u"<unset>";
  };
  // The order covers shrinking, emptying, growing from empty, regrowing after a short value,
  // growing by one character and setting the same text twice. A leftover tail or a missing
  // terminator would show in the comparison.
  const CHAR16 *const Values[] = {u"10", u"9", u"", u"abcdef", u"x", u"abcdef", u"abcdefg", u"abcdefg"};
  for (const CHAR16 *Value : Values) {
    ASSERT_EQ(SetLoopVariable(&Script, u"%i", Value), EFI_SUCCESS);
    EXPECT_EQ(ValueOf(u"%i"), Value);
  }
  // A second variable must get an entry of its own and leave the first one's value alone.
  ASSERT_EQ(SetLoopVariable(&Script, u"%j", u"other"), EFI_SUCCESS);
  EXPECT_EQ(ValueOf(u"%i"), u"abcdefg");
  EXPECT_EQ(ValueOf(u"%j"), u"other");
  EXPECT_TRUE(RemoveLoopVariable(&Script, u"%i"));
  EXPECT_TRUE(RemoveLoopVariable(&Script, u"%j"));
  EXPECT_EQ(ValueOf(u"%i"), u"<unset>");
}
