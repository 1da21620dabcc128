// The console, variable and alias commands run against a small in-memory shell: variables and aliases
// follow the shell's store rules (read-only names, built-in aliases, lowered alias names), output goes
// to a memory file that also reaches the screen grid.
#include <gtest/gtest.h>

#include <map>
#include <list>
#include <string>
#include <vector>

#include "Level2Strings.h"
#include "Level3Strings.h"
#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/commands/level2/Level2Commands.h"
#include "shell/commands/level3/Level3Commands.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "shell/support/tests/FakeShell.h"

namespace {

// Runs shell command handlers directly, without a command line parser, and compares status and
// text. The fixture brings up the host firmware, publishes the message strings and plugs the Fake
// functions into a fake shell protocol, so that variable and alias requests end in the maps below.
// These maps are globals because the protocol entries are plain function pointers with no context
// argument; SetUp resets them for each test. Rows given to RunCases run in order on the same
// state, so a later row may depend on an earlier one.
const EFI_GUID kLevel2Guid = {0xF95A7CCC, 0x4C55, 0x4426, {0xA7, 0xB4, 0xDC, 0x89, 0x61, 0x95, 0x0B, 0xAE}};
const EFI_GUID kLevel3Guid = {0x4344558D, 0x4EF9, 0x4725, {0xB1, 0xE4, 0x33, 0x76, 0xE8, 0xD6, 0x97, 0x4F}};

struct Entry {
  std::u16string Value;
  // Tests read this flag straight from the map, since the output of set does not show it.
  bool Volatile;
};
// An ordered map hands names out sorted, in line with the listing the Set test expects: longername
// before x.
std::map<std::u16string, Entry> gVariables;
// The key is the lowered alias name and the value the command it stands for.
std::map<std::u16string, Entry> gAliases;
// A list never moves its elements when it grows. In a vector, short strings hold their characters
// inline, and growth would leave earlier pointers dangling.
std::list<std::u16string> gParked;  // strings handed out stay valid for the test
bool gInScript = false;

const CHAR16 *Park(const std::u16string &Text) {
  gParked.push_back(Text);
  return gParked.back().c_str();
}

// Folds only A to Z, by adding 32 to the code: "Keep" becomes "keep".
std::u16string Lowered(const CHAR16 *Text) {
  std::u16string Out(Text);
  for (auto &Char : Out) {
    if (Char >= u'A' && Char <= u'Z') Char = static_cast<CHAR16>(Char + 32);
  }
  return Out;
}

// A null name asks for all names, each ended by a zero and the list by one more: "a", "b" gives a
// 0 b 0 0. Lookup is case sensitive, unlike that of aliases.
const CHAR16 *FakeGetEnv(const CHAR16 *Name) {
  if (Name == nullptr) {
    std::u16string All;
    for (const auto &[Key, Value] : gVariables) All += Key + u'\0';
    // Ends the list. With no variables the text is this zero followed by the string's own
    // terminator.
    All += u'\0';
    gParked.push_back(All);
    return gParked.back().data();
  }
  auto Found = gVariables.find(Name);
  // Returns a parked copy, so a caller may keep the pointer while the variable is changed or
  // deleted.
  return Found == gVariables.end() ? nullptr : Park(Found->second.Value);
}

EFI_STATUS FakeSetEnv(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  // lasterror and cwd are read-only to the user; this refusal is behind "set: Unable to set
  // lasterror".
  if (Name == nullptr || *Name == 0 || std::u16string(Name) == u"lasterror" || std::u16string(Name) == u"cwd") {
    return EFI_INVALID_PARAMETER;
  }
  // A null or empty value means delete. erase returns how many entries went, so a second "set -d
  // x" gets EFI_NOT_FOUND and the command ends with 7.
  if (Value == nullptr || *Value == 0) return gVariables.erase(Name) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
  // An overwrite replaces the volatility together with the value.
  gVariables[Name] = {Value, Volatile != FALSE};
  return EFI_SUCCESS;
}

// A null alias asks for all names, each followed by a semicolon, as in "dir;keep;ll;". *Volatile
// is written only when the alias exists.
const CHAR16 *FakeGetAlias(const CHAR16 *Alias, BOOLEAN *Volatile) {
  if (Alias == nullptr) {
    std::u16string All;
    for (const auto &[Key, Value] : gAliases) All += Key + u";";
    return Park(All);
  }
  auto Found = gAliases.find(Lowered(Alias));
  if (Found == gAliases.end()) return nullptr;
  if (Volatile != nullptr) *Volatile = Found->second.Volatile;
  return Park(Found->second.Value);
}

EFI_STATUS FakeSetAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  // With both given, Alias is the name to define and Command what it runs. With Alias null the
  // call is a deletion, and Command holds the name to remove.
  const CHAR16 *Target = Alias != nullptr ? Alias : Command;
  // Built-in names are refused first, in any case and even with Replace set.
  if (Target != nullptr && (Lowered(Target) == u"dir" || Lowered(Target) == u"ls")) return EFI_ACCESS_DENIED;
  if (Command == nullptr || *Command == 0) return EFI_INVALID_PARAMETER;
  std::u16string Key = Lowered(Target);
  // This check also stands before deletion: removing an existing alias succeeds only with Replace
  // set.
  if (gAliases.count(Key) != 0 && !Replace) return EFI_ACCESS_DENIED;
  if (Alias == nullptr) return gAliases.erase(Key) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
  gAliases[Key] = {Command, Volatile != FALSE};
  return EFI_SUCCESS;
}

BOOLEAN FakeBatchIsActive() { return gInScript; }

// Args holds the command's own name as word 0, just as the handler sees it. Output is the complete
// text, line ends included.
struct Case {
  COMMAND_HANDLER Handler;
  std::vector<std::u16string> Args;
  COMMAND_STATUS Result;
  std::u16string Output;
};

class ConsoleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    // The handlers find their messages through these two global handles, so both lists must be
    // published before a command runs.
    gShellLevel2HiiHandle = HiiPublishPackages(&kLevel2Guid, nullptr, Level2Strings, nullptr);
    gShellLevel3HiiHandle = HiiPublishPackages(&kLevel3Guid, nullptr, Level3Strings, nullptr);
    ASSERT_NE(gShellLevel2HiiHandle, nullptr);
    ASSERT_NE(gShellLevel3HiiHandle, nullptr);
    InitCommandLibrary();
    // The built-in alias exists three times: here in the command library, in gAliases below and in
    // the names FakeSetAlias refuses. A change to one has to be made in the others.
    ASSERT_EQ(AddBuiltinAlias(u"ls", u"dir"), EFI_SUCCESS);
    gVariables.clear();
    gAliases = {{u"dir", {u"ls", true}}};
    gParked.clear();
    gInScript = false;
    Shell = new shell_test::FakeShell();
    // Output also goes to the screen grid, where the echo, cls and ver tests look at cells and
    // rows.
    Shell->Out().ToConsole = true;
    Shell->Protocol().GetEnv = FakeGetEnv;
    Shell->Protocol().SetEnv = FakeSetEnv;
    Shell->Protocol().GetAlias = FakeGetAlias;
    Shell->Protocol().SetAlias = FakeSetAlias;
    Shell->Protocol().BatchIsActive = FakeBatchIsActive;
  }
  void TearDown() override {
    // Undoes SetUp backwards: the fake shell was made last and goes first, and the host image goes
    // last.
    delete Shell;
    FreeCommandLibrary();
    // The package lists belong to the image that is about to shut down, so the handles must not
    // outlive it.
    gShellLevel2HiiHandle = nullptr;
    gShellLevel3HiiHandle = nullptr;
    testing_support::ShutdownHostImage();
  }

  // Runs one command with Args as its words; returns its result, *Output what it wrote.
  COMMAND_STATUS Run(COMMAND_HANDLER Handler, const std::vector<std::u16string> &Args, std::u16string *Output) {
    // Data and position are reset together, so that the text read back is this command's alone.
    Shell->Out().Data.clear();
    Shell->Out().Position = 0;
    Shell->SetArgs(Args);
    COMMAND_STATUS Result = Handler(nullptr, gST);
    *Output = Shell->Out().Text();
    return Result;
  }

  // The rows are one sequence and not independent cases; reordering or removing one can change
  // what later rows should print.
  void RunCases(const std::vector<Case> &Cases) {
    for (const auto &C : Cases) {
      std::string Line;
      for (const auto &Arg : C.Args) Line += std::string(Arg.begin(), Arg.end()) + " ";
      // Attaches the command line to a failure in this pass, since the expectations below do not
      // say which row they belong to.
      SCOPED_TRACE(Line);
      std::u16string Output;
      EXPECT_EQ(Run(C.Handler, C.Args, &Output), C.Result);
      EXPECT_EQ(Output, C.Output);
    }
  }

  shell_test::FakeShell *Shell = nullptr;
};

TEST_F(ConsoleCommandsTest, Set) {
  // A name is right-aligned in eight columns, so x gets seven blanks, while longername, with ten
  // characters, pushes its line wider. Asking for an undefined variable still returns 0, but
  // deleting one returns 7.
  RunCases({
      {RunSetCommand, {u"set", u"-v", u"x", u"1"}, 0, u""},
      {RunSetCommand, {u"set", u"x"}, 0, u"       x = 1\r\n"},
      {RunSetCommand, {u"set", u"longername", u"two words"}, 0, u""},
      {RunSetCommand, {u"set"}, 0, u"longername = two words\r\n       x = 1\r\n"},
      {RunSetCommand, {u"set", u"-d", u"x"}, 0, u""},
      {RunSetCommand, {u"set", u"x"}, 0, u"set: Environment Variable 'x' not defined.\r\n"},
      {RunSetCommand, {u"set", u"-d", u"x"}, 7, u"set: Environment Variable 'x' could not be deleted.\r\n"},
      {RunSetCommand, {u"set", u"-d"}, 2, u"set: Missing argument for flag - '-d'\r\n"},
      {RunSetCommand, {u"set", u"-d", u"x", u"y"}, 2, u"set: Too many arguments.\r\n"},
      {RunSetCommand, {u"set", u"a", u"b", u"c"}, 2, u"set: Too many arguments.\r\n"},
      {RunSetCommand, {u"set", u"lasterror", u"5"}, 2, u"set: Unable to set lasterror\r\n"},
      {RunSetCommand, {u"set", u"-z"}, 2, u"set: Unknown flag - '-z'\r\n"},
  });
  EXPECT_TRUE(gVariables.at(u"longername").Volatile == false);
}

// Compares the stored flag of a variable set with -v and one set without it.
TEST_F(ConsoleCommandsTest, SetVolatility) {
  std::u16string Output;
  Run(RunSetCommand, {u"set", u"-v", u"a", u"1"}, &Output);
  Run(RunSetCommand, {u"set", u"b", u"2"}, &Output);
  EXPECT_TRUE(gVariables.at(u"a").Volatile);
  EXPECT_FALSE(gVariables.at(u"b").Volatile);
}

TEST_F(ConsoleCommandsTest, Alias) {
  // A star marks a volatile alias, and mark and name fill twelve columns together: "*", nine
  // blanks, "ll". The quotes around "ls -a" are gone once it is stored. Deleting an unknown alias
  // gives 14, while showing one gives 2.
  RunCases({
      {RunAliasCommand, {u"alias", u"-v", u"ll", u"\"ls -a\""}, 0, u""},
      {RunAliasCommand, {u"alias", u"ll"}, 0, u"*         ll:ls -a\r\n"},
      {RunAliasCommand, {u"alias", u"Keep", u"echo kept"}, 0, u""},
      {RunAliasCommand, {u"alias"}, 0, u"         dir:ls\r\n        keep:echo kept\r\n*         ll:ls -a\r\n"},
      {RunAliasCommand, {u"alias", u"keep", u"other"}, 15, u"alias: Access denied.\r\n"},
      {RunAliasCommand, {u"alias", u"dir", u"ls2"}, 15, u"alias: Access denied.\r\n"},
      {RunAliasCommand, {u"alias", u"-d", u"ll"}, 0, u""},
      {RunAliasCommand, {u"alias", u"-d", u"ll"}, 14, u"alias: 'll' does not exist.\r\n"},
      {RunAliasCommand, {u"alias", u"ll"}, 2, u"alias: Invalid argument - 'll'\r\n"},
      {RunAliasCommand, {u"alias", u"-d"}, 2, u"alias: Too few arguments\r\n"},
      {RunAliasCommand, {u"alias", u"-d", u"x", u"y"}, 2, u"alias: Too many arguments\r\n"},
      {RunAliasCommand, {u"alias", u"-d", u"x", u"-v"}, 2, u"alias: Too many arguments\r\n"},
      {RunAliasCommand, {u"alias", u"-v", u"a"}, 2, u"alias: Too few arguments\r\n"},
      {RunAliasCommand, {u"alias", u"-v", u"a", u"b", u"c"}, 2, u"alias: Too many arguments\r\n"},
      {RunAliasCommand, {u"alias", u"a", u"b", u"c"}, 2, u"alias: Too many arguments\r\n"},
      {RunAliasCommand, {u"alias", u"-x"}, 2, u"alias: Unknown flag - '-x'\r\n"},
  });
  // Found under the lowered name, although the command was given "Keep".
  EXPECT_FALSE(gAliases.at(u"keep").Volatile);
}

TEST_F(ConsoleCommandsTest, Echo) {
  // Words starting with a dash are not all flags: "-5" is printed, "-x" is refused. After -off
  // further words are dropped. The echo state carries over from row to row.
  RunCases({
      {RunEchoCommand, {u"echo", u"a", u"b"}, 0, u"a b\r\n"},
      {RunEchoCommand, {u"echo", u"-5"}, 0, u"-5\r\n"},
      {RunEchoCommand, {u"echo"}, 0, u"Echo is on.\r\n"},
      {RunEchoCommand, {u"echo", u"-off", u"ignored"}, 0, u""},
      {RunEchoCommand, {u"echo"}, 0, u"Echo is off.\r\n"},
      {RunEchoCommand, {u"echo", u"-on"}, 0, u""},
      {RunEchoCommand, {u"echo", u"-x"}, 2, u"echo: Unknown flag - '-x'\r\n"},
  });
  // The -on row restored the state, and the refused flag after it changed nothing.
  EXPECT_TRUE(gCommandLibrary.EchoOn);
}

TEST_F(ConsoleCommandsTest, EchoMarkersColourTheText) {
  // Clears the screen so that the text lands in row 0 and its cells can be addressed.
  gST->ConOut->ClearScreen(gST->ConOut);
  std::u16string Output;
  EXPECT_EQ(Run(RunEchoCommand, {u"echo", u"%H", u"hi"}, &Output), 0u);
  EXPECT_EQ(Output, u" hi\r\n");
  // %H itself prints nothing, but the blank that separates the words remains, so "hi" starts in
  // column 1.
  EXPECT_EQ(host::ConsoleGrid()->Cell(1, 0).Attribute, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK));
  // The colour ends with the command; otherwise later output would stay white.
  EXPECT_EQ(gST->ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
}

TEST_F(ConsoleCommandsTest, Pause) {
  std::u16string Output;
  // Outside a script the command is refused with 3, before its arguments matter.
  EXPECT_EQ(Run(RunPauseCommand, {u"pause"}, &Output), 3u);
  EXPECT_EQ(Output, u"The command 'pause' is not allowed outside of a script\r\n");
  gInScript = true;
  EXPECT_EQ(Run(RunPauseCommand, {u"pause", u"x"}, &Output), 2u);
  EXPECT_EQ(Output, u"pause: Too many arguments\r\n");

  // The key has to be queued before the call, because pause waits for one.
  ASSERT_TRUE(host::ConsoleKeys()->PushText("x"));
  EXPECT_EQ(Run(RunPauseCommand, {u"pause"}, &Output), 0u);
  EXPECT_EQ(Output, u"Enter 'q' to quit, any other key to continue:\r\nx\r\n");
  EXPECT_FALSE(gCommandLibrary.Exit.Requested);

  ASSERT_TRUE(host::ConsoleKeys()->PushText("Q"));
  // An upper-case Q quits as well, with status 21 for aborted. With -q the prompt is left out and
  // only the key is echoed.
  EXPECT_EQ(Run(RunPauseCommand, {u"pause", u"-q"}, &Output), 21u);
  EXPECT_EQ(Output, u"Q\r\n");
  EXPECT_TRUE(gCommandLibrary.Exit.Requested);
  // Quitting ends the script but not the shell around it.
  EXPECT_TRUE(gCommandLibrary.Exit.ScriptOnly);
  EXPECT_EQ(gCommandLibrary.Exit.ExitCode, 0u);
}

TEST_F(ConsoleCommandsTest, Cls) {
  // Starts from a colour other than the default, so that a foreground that is kept can be told
  // from one that is reset.
  gST->ConOut->SetAttribute(gST->ConOut, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
  // The first SFO number is the whole attribute, foreground + 16 * background, here 14 + 0.
  // Backgrounds go from 0 to 7, so 8 and 12 are refused; foregrounds go up to 15, so 16 is
  // refused.
  RunCases({
      {RunClsCommand, {u"cls", u"-sfo"}, 0, u"ShellCommand,\"cls\"\r\nConOutAttribInfo,\"14\",\"14\",\"0\"\r\n"},
      {RunClsCommand, {u"cls", u"-sfo", u"1"}, 2, u"cls: Too many arguments\r\n"},
      {RunClsCommand, {u"cls", u"8"}, 2, u"cls: Invalid argument - '8'\r\n"},
      {RunClsCommand, {u"cls", u"12"}, 2, u"cls: Invalid argument - '12'\r\n"},
      {RunClsCommand, {u"cls", u"1", u"16"}, 2, u"cls: Invalid argument - '16'\r\n"},
      {RunClsCommand, {u"cls", u"1", u"a"}, 2, u"cls: Invalid argument - 'a'\r\n"},
      {RunClsCommand, {u"cls", u"1", u"2", u"3"}, 2, u"cls: Too many arguments\r\n"},
  });
  EXPECT_EQ(gST->ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));  // no failure changed it

  std::u16string Output;
  EXPECT_EQ(Run(RunClsCommand, {u"cls", u"1"}, &Output), 0u);
  // One argument sets the background alone: yellow 14 stays and blue adds 16, giving 30.
  EXPECT_EQ(gST->ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(host::ConsoleGrid()->Dump(), "");
  // Blank cells take the new colour too, so the whole screen changes and not just later text.
  EXPECT_EQ(host::ConsoleGrid()->Cell(5, 5).Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  EXPECT_EQ(Run(RunClsCommand, {u"cls", u"4", u"15"}, &Output), 0u);
  EXPECT_EQ(gST->ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_WHITE, EFI_RED));
  // A leading zero is accepted; "07" is read as 7.
  EXPECT_EQ(Run(RunClsCommand, {u"cls", u"0", u"07"}, &Output), 0u);
  EXPECT_EQ(gST->ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
}

TEST_F(ConsoleCommandsTest, Ver) {
  const std::u16string Full = u"UEFI Interactive Shell v2.2\r\nVandrel\r\nUEFI v2.100 (Host Firmware, 0x00010000)\r\n";
  // -_pa adds its line after whatever else happens, even after the message about conflicting
  // flags.
  RunCases({
      {RunVerCommand, {u"ver"}, 0, Full},
      {RunVerCommand, {u"ver", u"-terse"}, 0, u"UEFI Interactive Shell v2.2\r\n"},
      {RunVerCommand, {u"ver", u"-s"}, 0, u"2.2\r\n"},
      {RunVerCommand, {u"ver", u"-s", u"-t"}, 2, u"ver: Flags conflict with - '-t or -terse' and '-s'\r\n"},
      {RunVerCommand, {u"ver", u"-_pa"}, 0, Full + u"64\r\n"},
      {RunVerCommand,
       {u"ver", u"-s", u"-terse", u"-_pa"},
       2,
       u"ver: Flags conflict with - '-t or -terse' and '-s'\r\n64\r\n"},
      {RunVerCommand, {u"ver", u"x"}, 2, u"ver: Too many arguments\r\n"},
  });
}

TEST_F(ConsoleCommandsTest, VerStartsAtColumnZero) {
  gST->ConOut->ClearScreen(gST->ConOut);
  // Leaves the cursor in the middle of a row. The version must appear at the start of that same
  // row, so the command goes back to column 0 without a line feed.
  gST->ConOut->SetCursorPosition(gST->ConOut, 7, 2);
  std::u16string Output;
  Run(RunVerCommand, {u"ver", u"-s"}, &Output);
  EXPECT_EQ(host::ConsoleGrid()->Row(2).substr(0, 4), "2.2 ");
}

TEST_F(ConsoleCommandsTest, GetMtc) {
  std::u16string First;
  std::u16string Second;
  ASSERT_EQ(Run(RunGetMtcCommand, {u"getmtc"}, &First), 0u);
  ASSERT_EQ(Run(RunGetMtcCommand, {u"getmtc"}, &Second), 0u);
  // Sixteen digits plus carriage return and line feed.
  ASSERT_EQ(First.size(), 18u);
  EXPECT_LT(First, Second);  // sixteen digits each: text order is number order
  std::u16string Output;
  EXPECT_EQ(Run(RunGetMtcCommand, {u"getmtc", u"1"}, &Output), 2u);
  EXPECT_EQ(Output, u"getmtc: Too many arguments\r\n");
}

TEST_F(ConsoleCommandsTest, CollationFollowsPlatformLangAndFallsBackWithoutIt) {
  // No PlatformLang: nothing is bound and the compares fold Latin letters themselves.
  EXPECT_EQ(BindCommandCollation(), EFI_UNSUPPORTED);
  EXPECT_EQ(gCommandLibrary.Collation, nullptr);
  EXPECT_EQ(CommandStriColl(u"DIR", u"dir"), 0);
  // Shows that letter case is folded: compared by raw code, a (0x61) would come after A (0x41) and
  // the result would be positive.
  EXPECT_LT(CommandStriColl(u"abc", u"ABD"), 0);
  EXPECT_TRUE(IsBuiltinAliasName(u"DiR"));
  EXPECT_TRUE(IsBuiltinAliasName(u"LS"));
  EXPECT_FALSE(IsBuiltinAliasName(u"cat"));

  // From here on PlatformLang can be written; the checks above had to run before it existed.
  ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  const UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // The value is an ASCII language tag with its terminating zero.
  ASSERT_EQ(
      host::runtime::WriteVariable(u"PlatformLang", gEfiGlobalVariableGuid, Attributes, {'f', 'r', '-', 'F', 'R', 0}),
      EFI_SUCCESS);
  EXPECT_EQ(BindCommandCollation(), EFI_UNSUPPORTED);  // the only instance speaks "en"
  ASSERT_EQ(
      host::runtime::WriteVariable(u"PlatformLang", gEfiGlobalVariableGuid, Attributes, {'e', 'n', '-', 'U', 'S', 0}),
      EFI_SUCCESS);
  // "en-US" is matched by the instance for "en", so the region part does not prevent binding.
  EXPECT_EQ(BindCommandCollation(), EFI_SUCCESS);
  EXPECT_EQ(gCommandLibrary.Collation, host::services::UnicodeCollation());
  // The same comparison as in the fallback above now goes through the bound instance and must
  // agree with it.
  EXPECT_EQ(CommandStriColl(u"Echo", u"ECHO"), 0);
}

}  // namespace
