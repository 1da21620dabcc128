// Command-line preprocessing and argument splitting, run inside a host image with a variable store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/runtime/Runtime.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandLine.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "library/runtime/ImageGlobals.h"

namespace {

// Checks how typed shell text becomes arguments, and how the registry, map names, break keys and
// start options around it behave. The fixture rebuilds the global session, variable list and
// command library for each test, so stored variables and aliases do not carry over. Most line
// tests pass text through comment removal and substitution, then split it into words and compare
// these with a table. The in-room, packed and caller's-block variants are held to the result of
// the plain routines, so a change to one has to keep them in step. Buffers come from the pool and
// are released by the test that receives them.
COMMAND_STATUS NoOpHandler(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SHELL_SUCCESS; }

// The size counts the terminator that c_str() supplies. The caller owns the block, and it has to
// be a pool block because preprocessing may free it and put another in its place.
CHAR16 *PoolCopy(const std::u16string &Text) {
  return static_cast<CHAR16 *>(PoolAllocCopy((Text.size() + 1) * sizeof(CHAR16), Text.c_str()));
}

// Cuts each UTF-16 unit down to one char, which is enough for the ASCII text in the failure
// messages.
std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

class CommandLineTest : public ::testing::Test {
 protected:
  // The machine and its runtime services come up before any state is built on them. Each test then
  // starts with empty lists and the same four built-in commands.
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    // Zeroing has to come before ListInit: done afterwards, it would wipe the links that make the
    // returned-buffer head a valid empty list.
    MemoryZero(&gShellSession, sizeof(gShellSession));
    ListInit(&gShellSession.ReturnedBuffers);
    ListInit(&gEnvVarList);
    InitCommandLibrary();
    // Tests depend on which names are here: "echo" is known and so resists an alias of its name,
    // while "say" is left out so that its alias takes effect.
    for (const CHAR16 *Name : {u"echo", u"ls", u"help", u"set"}) {
      ASSERT_EQ(AddBuiltinCommand(Name, NoOpHandler, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    }
  }
  // The parked buffers, variables and registry are released while the host image is still up,
  // since the pool they came from goes away with it.
  void TearDown() override {
    RestoreReturnedBuffers(nullptr);
    FreeEnvList(&gEnvVarList);
    FreeCommandLibrary();
    testing_support::ShutdownHostImage();
  }

  // The line as the dispatcher sees it after comment removal and preprocessing.
  std::u16string Preprocess(const std::u16string &Typed) {
    // The address of Line is passed on, so after the call it may point at another block. The code
    // below reads and releases Line itself and keeps no older pointer.
    CHAR16 *Line = PoolCopy(Typed);
    // Comments go before substitution, so a # that arrives inside a variable's value is not taken
    // for the start of one.
    DropComment(Line);
    EXPECT_EQ(PreprocessCommandLine(&Line), EFI_SUCCESS);
    std::u16string Result = Line != nullptr ? std::u16string(Line) : u"<null>";
    PoolRelease(Line);
    // Frees what was parked during this line, as the end of a command line would, so that nothing
    // piles up from case to case.
    RestoreReturnedBuffers(nullptr);
    return Result;
  }

  // Copies the words out before FreeArgv releases them. When the split fails or finds no words,
  // Argc stays 0 and the result is empty, so a caller that must tell the two apart passes Status.
  std::vector<std::u16string> Split(const std::u16string &Line, EFI_STATUS *Status = nullptr) {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    EFI_STATUS Result = SplitCommandLine(Line.c_str(), TRUE, &Argv, &Argc);
    if (Status != nullptr) *Status = Result;
    std::vector<std::u16string> Words;
    for (UINTN Index = 0; Index < Argc; Index++) Words.emplace_back(Argv[Index]);
    FreeArgv(Argv, Argc);
    return Words;
  }
};

struct PreprocessCase {
  std::u16string Typed;
  std::vector<std::u16string> Argv;
};

TEST_F(CommandLineTest, LinesBecomeTheExpectedArgumentVectors) {
  ASSERT_EQ(StoreShellVar(u"x", u"1 2", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVar(u"name", u"world", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreAlias(u"echo aliased", u"say", TRUE), EFI_SUCCESS);
  // A value that names a variable later in the list is substituted again by that variable's turn.
  ASSERT_EQ(StoreShellVar(u"outer", u"<%inner%>", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVar(u"inner", u"in", TRUE), EFI_SUCCESS);
  // Substitution runs before splitting: with x holding "1 2", a bare %x% gives two words and a
  // quoted one gives a single word. An undefined name vanishes, leaving "end" of "%undefined%end",
  // while a lone %, a doubled %% and a name that starts with a digit stay as typed.
  const PreprocessCase Cases[] = {
      {u"echo abc # comment", {u"echo", u"abc"}},
      {u"echo abc ^# x", {u"echo", u"abc", u"#", u"x"}},
      {u"echo %x%", {u"echo", u"1", u"2"}},
      {u"echo \"%x%\"", {u"echo", u"1 2"}},
      {u"echo ^%x^%", {u"echo", u"%x%"}},
      {u"echo %undefined%end", {u"echo", u"end"}},
      {u"echo 100%", {u"echo", u"100%"}},
      {u"echo %1abc%", {u"echo", u"%1abc%"}},
      {u"echo %%", {u"echo", u"%%"}},
      {u"echo hello %name%!", {u"echo", u"hello", u"world!"}},
      {u"echo %outer%", {u"echo", u"<in>"}},
      {u"say more", {u"echo", u"aliased", u"more"}},
      {u"ls -?", {u"help", u"ls", u"-?"}},
      {u"echo a\"b c\"d", {u"echo", u"ab cd"}},
      {u"echo a^\"b", {u"echo", u"a\"b"}},
      {u"  echo   spaced   out  ", {u"echo", u"spaced", u"out"}},
  };
  for (const PreprocessCase &Case : Cases) {
    std::u16string Line = Preprocess(Case.Typed);
    // Works on a copy so that Line still shows the preprocessed text in the failure message.
    CHAR16 *Copy = PoolCopy(Line);
    DropEscapedHashCarets(Copy);
    std::vector<std::u16string> Words = Split(Copy);
    PoolRelease(Copy);
    EXPECT_EQ(Words, Case.Argv) << Narrow(Case.Typed) << " -> " << Narrow(Line);
  }
}

// Substituting within the line's own block, when the result fits its room, gives what substituting into
// new blocks gives; a result past the room, an alias or a help request moves the line and the room follows.
TEST_F(CommandLineTest, SubstitutionInTheLinesOwnBlockMatchesNewBlocks) {
  ASSERT_EQ(StoreShellVar(u"x", u"1 2", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVar(u"long", std::u16string(200, u'L').c_str(), TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVar(u"outer", u"<%inner%>", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreShellVar(u"inner", u"in", TRUE), EFI_SUCCESS);
  ASSERT_EQ(StoreAlias(u"echo aliased", u"say", TRUE), EFI_SUCCESS);
  // The sizes are chosen around the room. Three %x% are as long as their values, so that line
  // keeps its 16 characters. %outer% first grows by two, from 7 characters to the 9 of
  // "<%inner%>", which overruns a spare of 0 but not of 4. %long% needs 205 characters and
  // outgrows even a spare of 100.
  const std::u16string Lines[] = {
      u"echo %x% %x% %x%", u"echo %outer% ^%x%", u"echo %long%", u"say %x%", u"echo %x% -?", u"echo plain",
  };
  for (const std::u16string &Typed : Lines) {
    std::u16string Want = Preprocess(Typed);
    for (UINTN Spare : {UINTN(0), UINTN(4), UINTN(100)}) {
      // Room is counted in characters, terminator included, and not in bytes; the allocation below
      // does the conversion.
      UINTN Room = Typed.size() + 1 + Spare;
      auto *Line = static_cast<CHAR16 *>(PoolAlloc(Room * sizeof(CHAR16)));
      MemoryCopy(Line, Typed.c_str(), (Typed.size() + 1) * sizeof(CHAR16));
      // Receives a block the test has to release; it stays null for lines in which no alias was
      // replaced.
      CHAR16 *Alias = nullptr;
      ASSERT_EQ(PreprocessCommandLineInRoom(&Line, &Room, &Alias), EFI_SUCCESS) << Narrow(Typed);
      EXPECT_EQ(std::u16string(Line), Want) << Narrow(Typed) << " spare " << Spare;
      // Room has to describe the block Line points at now. A value left over from before a move
      // would let a later substitution write past the end.
      EXPECT_GE(Room, WideLength(Line) + 1) << Narrow(Typed) << " spare " << Spare;
      PoolRelease(Alias);
      PoolRelease(Line);
      RestoreReturnedBuffers(nullptr);
    }
  }
}

// The packed form hands built-in commands the same words in one block, which PoolRelease alone frees
// (the leak checker sees any word left behind).
TEST_F(CommandLineTest, PackedSplitGivesTheSameWordsInOneBlock) {
  // Tabs at the ends are trimmed away; one inside a word stays.
  EXPECT_EQ(Split(u"\tset  x\t"), (std::vector<std::u16string>{u"set", u"x"}));
  EXPECT_EQ(Split(u"set a\tb"), (std::vector<std::u16string>{u"set", u"a\tb"}));
  std::u16string Many = u"echo";  // more words than the splitter notes the starts of
  // Adds 40 words to "echo", 41 in all.
  for (int Word = 0; Word < 40; Word++) Many += u" w" + std::u16string(1, static_cast<char16_t>(u'a' + Word % 26));
  const std::u16string Lines[] = {
      u"set -v x 42", u"  for %i run (1 10)  ", u"endfor", u"echo a\"b c\"d ^\"e", u"", u"   ", u"echo \"open", u"x",
      Many,
  };
  for (const std::u16string &Line : Lines) {
    EFI_STATUS Separate = EFI_SUCCESS;
    std::vector<std::u16string> Want = Split(Line, &Separate);
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    // The packed form has to agree on failure too: the line with an open quote must give the same
    // error as the separate form.
    EXPECT_EQ(SplitCommandLinePacked(Line.c_str(), TRUE, &Argv, &Argc), Separate) << Narrow(Line);
    std::vector<std::u16string> Words;
    for (UINTN Index = 0; Index < Argc; Index++) Words.emplace_back(Argv[Index]);
    EXPECT_EQ(Words, Want) << Narrow(Line);
    // A line without words yields a null vector and not an empty block.
    EXPECT_EQ(Argv == nullptr, Want.empty()) << Narrow(Line);
    // One release frees the pointers and the text together, so FreeArgv must not be used on this
    // form.
    PoolRelease(Argv);
  }
}

// Into the caller's block when the words fit there, down to the last byte; in a pool block (which the
// leak checker sees freed) when they do not.
TEST_F(CommandLineTest, SplitIntoACallersBlockOnlyWhenTheWordsFit) {
  // "set -v x 42": four pointers and 12 characters with their terminators take 56 bytes.
  const struct {
    std::u16string Line;
    // Counted in bytes: 4 pointers of 8 and 12 characters of 2 make 56, so 55 is one byte short.
    // The 300-letter word takes 602 bytes for its text alone, well over 256.
    UINTN BlockSize;
    bool InBlock;
  } Cases[] = {
      {u"set -v x 42", 56, true}, {u"set -v x 42", 55, false},
      {u"set -v x 42", 0, false}, {u"echo " + std::u16string(300, u'w'), 256, false},
      {u"  endfor  ", 256, true},
  };
  for (const auto &Case : Cases) {
    std::vector<std::u16string> Want = Split(Case.Line);
    // UINT64 elements give the block the alignment its leading pointers need, and its 512 bytes
    // cover the largest BlockSize in the table.
    UINT64 Block[64];
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    ASSERT_EQ(SplitCommandLineInto(Case.Line.c_str(), TRUE, Block, Case.BlockSize, &Argv, &Argc), EFI_SUCCESS);
    std::vector<std::u16string> Words;
    for (UINTN Index = 0; Index < Argc; Index++) Words.emplace_back(Argv[Index]);
    EXPECT_EQ(Words, Want) << Case.BlockSize;
    EXPECT_EQ(Argv == reinterpret_cast<CHAR16 **>(Block), Case.InBlock) << Case.BlockSize;
    // When the words fitted, Argv points into this stack array and must not reach the pool; any
    // other address is a pool block that the test owns.
    if (Argv != reinterpret_cast<CHAR16 **>(Block)) PoolRelease(Argv);
  }
}

TEST_F(CommandLineTest, AKnownCommandIsNotReplacedByAnAliasOfItsName) {
  // If the alias won, "echo hi" would turn into "ls -l hi" and the built-in command could no
  // longer be reached by its name.
  ASSERT_EQ(StoreAlias(u"ls -l", u"echo", TRUE), EFI_SUCCESS);
  EXPECT_EQ(Preprocess(u"echo hi"), u"echo hi");
}

TEST_F(CommandLineTest, AnUnclosedQuoteYieldsNoArguments) {
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_TRUE(Split(u"echo \"abc", &Status).empty());
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Split(u"\"abc", &Status).empty());
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  // An empty line also gives no words but succeeds, so the status is what tells it from an
  // unclosed quote.
  EXPECT_TRUE(Split(u"", &Status).empty());
  EXPECT_EQ(Status, EFI_SUCCESS);
}

TEST_F(CommandLineTest, TakeNextArgumentKeepsQuotesUnlessAskedToStripThem) {
  // A caret makes the next character ordinary: "a^ b" is one argument, and in "a^"b" the middle
  // quote does not close the string. A caret at the very end is dropped. Blank text and an
  // unclosed quote fail with different codes.
  const struct {
    std::u16string Text;
    BOOLEAN Strip;
    std::u16string Argument;
    EFI_STATUS Status;
  } Cases[] = {
      {u"a\"b\"c rest", TRUE, u"abc", EFI_SUCCESS}, {u"a\"b\"c rest", FALSE, u"a\"b\"c", EFI_SUCCESS},
      {u"\"x y\" z", TRUE, u"x y", EFI_SUCCESS},    {u"a^ b", TRUE, u"a b", EFI_SUCCESS},
      {u"\"open", TRUE, u"", EFI_NOT_FOUND},        {u"   ", TRUE, u"", EFI_INVALID_PARAMETER},
      {u"ab^", TRUE, u"ab", EFI_SUCCESS},           {u"a^\"b c", TRUE, u"a\"b", EFI_SUCCESS},
      {u"^^ x", TRUE, u"^", EFI_SUCCESS},           {u"\"a^\"b\" c", TRUE, u"a\"b", EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    std::u16string Text = Case.Text;
    CHAR16 *Walker = Text.data();
    CHAR16 Buffer[64] = {};
    // The buffer size is passed in bytes, 128 here for 64 characters.
    EXPECT_EQ(TakeNextArgument(&Walker, Buffer, sizeof(Buffer), Case.Strip), Case.Status) << Narrow(Case.Text);
    if (Case.Status == EFI_SUCCESS) EXPECT_EQ(std::u16string(Buffer), Case.Argument) << Narrow(Case.Text);
  }
}

TEST_F(CommandLineTest, PipesAreFoundOnlyOutsideQuotesAndEscapes) {
  // An open quote hides whatever follows it, even if it never closes, but a pipe ahead of the
  // stray quote still counts.
  const struct {
    std::u16string Line;
    bool Pipe;
  } Cases[] = {
      {u"ls | more", true},      {u"echo \"a|b\"", false}, {u"echo a^|b", false},
      {u"echo \"a\" | b", true}, {u"echo \"a | b", false}, {u"echo a | \"b", true},
  };
  for (const auto &Case : Cases) EXPECT_EQ(HasUnquotedPipe(Case.Line.c_str()) != FALSE, Case.Pipe) << Narrow(Case.Line);
}

TEST_F(CommandLineTest, CopyReplacingSkipsEscapedMatchesAndReportsAShortBuffer) {
  CHAR16 Dest[32];
  // With skipping on, the first and last %a% become X, while the escaped one is copied with its
  // caret.
  EXPECT_EQ(CopyReplacing(u"%a% ^%a% %a%", Dest, sizeof(Dest), u"%a%", u"X", TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Dest), u"X ^%a% X");
  EXPECT_EQ(CopyReplacing(u"%a%", Dest, sizeof(Dest), u"%a%", u"X", FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Dest), u"X");
  // Room for three characters and the terminator: the copy stops at "abc", still terminated, and
  // the status reports the shortage.
  CHAR16 Small[4];
  EXPECT_EQ(CopyReplacing(u"abcdef", Small, sizeof(Small), u"z", u"y", TRUE), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(Small), u"abc");
  EXPECT_EQ(CopyReplacing(u"", Dest, sizeof(Dest), u"a", u"b", TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyReplacing(u"abc", Dest, sizeof(Dest), u"", u"b", TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(CommandLineTest, FirstWordsAreClassified) {
  // No mapping is created here, so "fs0:" is recognised by its form alone. A second colon or a
  // space rules a word out, and letter case does not matter for built-in commands.
  const struct {
    std::u16string Word;
    COMMAND_KIND Kind;
  } Cases[] = {
      {u"echo", CommandBuiltin}, {u"ECHO", CommandBuiltin},   {u"fs0:", CommandMapChange},
      {u"a:b:", CommandUnknown}, {u"my fs:", CommandUnknown}, {u"nosuchthing", CommandUnknown},
  };
  for (const auto &Case : Cases) EXPECT_EQ(ClassifyCommandWord(Case.Word.c_str()), Case.Kind) << Narrow(Case.Word);
}

// Lookups are remembered; a word looked up before its command was registered is found afterwards.
TEST_F(CommandLineTest, ACommandRegisteredAfterALookupIsFound) {
  // The failed lookups come first on purpose, so that a miss has been remembered by the time the
  // command is registered; a stale miss would hide the new command.
  EXPECT_EQ(FindBuiltinCommand(u"later"), nullptr);
  EXPECT_FALSE(IsKnownCommand(u"LATER"));
  ASSERT_EQ(AddBuiltinCommand(u"later", NoOpHandler, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
  for (const CHAR16 *Word : {u"later", u"LATER"}) {
    const BUILTIN_COMMAND *Found = FindBuiltinCommand(Word);
    ASSERT_NE(Found, nullptr) << Narrow(Word);
    EXPECT_EQ(std::u16string(Found->Name), u"later");
  }
  EXPECT_EQ(ClassifyCommandWord(u"Later"), CommandBuiltin);
}

TEST_F(CommandLineTest, RegistryRefusesANameTwiceWhateverItsCase) {
  EXPECT_EQ(AddBuiltinCommand(u"Echo", NoOpHandler, nullptr, nullptr, TRUE, nullptr, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(AddBuiltinCommand(u"attrib", NoOpHandler, nullptr, u"Debug1", TRUE, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(AddBuiltinCommand(u"mm", NoOpHandler, nullptr, u"Debug", TRUE, nullptr, 0), EFI_SUCCESS);
  ASSERT_NE(gCommandLibrary.Profiles, nullptr);
  EXPECT_EQ(std::u16string(gCommandLibrary.Profiles), u";Debug1;");
  // The list stays sorted whatever the registration order.
  std::vector<std::u16string> Names;
  for (LIST_LINK *Link = ListFirst(&gCommandLibrary.Commands); !ListIsHead(&gCommandLibrary.Commands, Link);
       Link = ListNext(Link)) {
    // The cast from link to command holds only while the link is the first member of
    // BUILTIN_COMMAND.
    Names.emplace_back(reinterpret_cast<BUILTIN_COMMAND *>(Link)->Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"attrib", u"echo", u"help", u"ls", u"mm", u"set"}));
}

TEST_F(CommandLineTest, DefaultMapNamesCountIndependently) {
  std::vector<std::u16string> Names;
  // File-system and block names draw on separate counters: the block name in third place does not
  // use up a number, so the next file system is still FS2:.
  for (BOOLEAN Block : {FALSE, FALSE, TRUE, FALSE, TRUE}) {
    CHAR16 *Name = NextDefaultMapName(Block);
    ASSERT_NE(Name, nullptr);
    Names.emplace_back(Name);
    PoolRelease(Name);
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"FS0:", u"FS1:", u"BLK0:", u"FS2:", u"BLK1:"}));
}

TEST_F(CommandLineTest, BreakKeysSignalTheBreakOrHaltOutput) {
  // The fixture does not install the shell protocol, so the event that a break signals has to be
  // made here.
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &gShellProtocolRecord.ExecutionBreak), EFI_SUCCESS);
  // Ctrl-C counts with either control key but not with shift held as well. The control character
  // 0x03 breaks even without any shift state.
  const struct {
    CHAR16 Char;
    UINT32 State;
    bool Break;
    bool Halt;
  } Cases[] = {
      {u'c', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, true, false},
      {u'c', EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED, true, false},
      {u'c', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_SHIFT_PRESSED, false, false},
      {u'c', 0, false, false},
      {0x03, 0, true, false},
      {u's', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, false, true},
      {u's', 0, false, false},
      {0x13, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, false, false},
  };
  for (const auto &Case : Cases) {
    // The handler's halt flag would otherwise carry over into the next case.
    gShellSession.OutputHalted = FALSE;
    EFI_KEY_DATA Key = {};
    Key.Key.UnicodeChar = Case.Char;
    Key.KeyState.KeyShiftState = Case.State;
    EXPECT_EQ(OnBreakKey(&Key), EFI_SUCCESS);
    // CheckEvent also clears a signalled event, so each case starts with the break unsignalled.
    EXPECT_EQ(gBS->CheckEvent(gShellProtocolRecord.ExecutionBreak) == EFI_SUCCESS, Case.Break)
        << static_cast<int>(Case.Char) << " " << Case.State;
    EXPECT_EQ(gShellSession.OutputHalted != FALSE, Case.Halt) << static_cast<int>(Case.Char);
  }
  gBS->CloseEvent(gShellProtocolRecord.ExecutionBreak);
  // The record is static and outlives this test, so the closed event must not stay in it. The null
  // also sets up the last check, where a break key without an event is refused.
  gShellProtocolRecord.ExecutionBreak = nullptr;
  EFI_KEY_DATA Key = {};
  Key.Key.UnicodeChar = 0x03;
  EXPECT_EQ(OnBreakKey(&Key), EFI_UNSUPPORTED);
}

TEST_F(CommandLineTest, StartOptionsAreParsedAsTheTableSays) {
  // A word after -delay that is not a number becomes the start file, and the delay stays at 5.
  // Naming a start file also sets START_FLAG_NO_STARTUP, even beside -startup. With -nointerrupt
  // the delay ends up 0 whatever number is given. Words that contain spaces get their quotes back,
  // as they are joined into text again.
  const struct {
    std::vector<std::u16string> Argv;
    EFI_STATUS Status;
    START_FLAG Flags;
    UINTN Delay;
    std::u16string StartFile;
    std::u16string StartFileArgs;
  } Cases[] = {
      {{}, EFI_SUCCESS, 0, 5, u"", u""},
      {{u"Shell.efi", u"-NoStartup"}, EFI_SUCCESS, START_FLAG_NO_STARTUP, 5, u"", u""},
      {{u"Shell.efi", u"-delay", u"2"}, EFI_SUCCESS, START_FLAG_DELAY, 2, u"", u""},
      {{u"Shell.efi", u"-delay", u":3"}, EFI_SUCCESS, START_FLAG_DELAY, 3, u"", u""},
      {{u"Shell.efi", u"-delay", u"go.nsh"}, EFI_SUCCESS, START_FLAG_DELAY | START_FLAG_NO_STARTUP, 5, u"go.nsh", u""},
      {{u"Shell.efi", u"-delay:2"}, EFI_INVALID_PARAMETER, 0, 5, u"", u""},
      {{u"Shell.efi", u"-nointerrupt", u"-delay", u"9"},
       EFI_SUCCESS,
       START_FLAG_NO_INTERRUPT | START_FLAG_DELAY,
       0,
       u"",
       u""},
      {{u"Shell.efi", u"-exit", u"my file.nsh", u"-a", u"b c"},
       EFI_SUCCESS,
       START_FLAG_EXIT | START_FLAG_NO_STARTUP,
       5,
       u"\"my file.nsh\"",
       u"-a \"b c\""},
      {{u"Shell.efi", u"-startup", u"x.nsh"},
       EFI_SUCCESS,
       START_FLAG_STARTUP | START_FLAG_NO_STARTUP,
       5,
       u"x.nsh",
       u""},
  };
  for (const auto &Case : Cases) {
    std::vector<CHAR16 *> Argv;
    // The vector borrows the strings of the case, which outlive the call; only StartFile and
    // StartFileArgs are pool blocks to release.
    for (const std::u16string &Word : Case.Argv) Argv.push_back(const_cast<CHAR16 *>(Word.c_str()));
    START_OPTIONS Start = {};
    EXPECT_EQ(ParseStartOptions(Argv.data(), Argv.size(), &Start), Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Start.Flags, Case.Flags);
      EXPECT_EQ(Start.DelaySeconds, Case.Delay);
      EXPECT_EQ(Start.StartFile != nullptr ? std::u16string(Start.StartFile) : u"", Case.StartFile);
      EXPECT_EQ(Start.StartFileArgs != nullptr ? std::u16string(Start.StartFileArgs) : u"", Case.StartFileArgs);
    }
    // Released after a failed parse as well; Start was zeroed, so a string that was never set is
    // null here.
    PoolRelease(Start.StartFile);
    PoolRelease(Start.StartFileArgs);
  }
}

TEST_F(CommandLineTest, ShellOptWithoutATerminatorStillEndsInOne) {
  const char16_t Text[] = {u'-', u'e', u'x', u'i', u't'};  // no terminating zero
  // sizeof(Text) is 10 bytes, five characters and no terminator, so the builder has to add one
  // itself.
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"ShellOpt"), const_cast<EFI_GUID *>(&gShellVariableGuid),
                             EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Text), const_cast<char16_t *>(Text)),
            EFI_SUCCESS);
  CHAR16 *Line = nullptr;
  ASSERT_EQ(BuildShellCommandLine(nullptr, 0, &Line), EFI_SUCCESS);
  ASSERT_NE(Line, nullptr);
  EXPECT_EQ(std::u16string(Line), u"-exit");
  // Released before the second call, which overwrites Line with a new block.
  PoolRelease(Line);
  // Load options win over the variable's text.
  const std::u16string Options = u"-nomap";
  // The size of the options is in bytes and includes the terminator: 7 characters make 14. The
  // variable is still set, so this shows that its text is neither used nor appended.
  ASSERT_EQ(BuildShellCommandLine(Options.c_str(), static_cast<UINT32>((Options.size() + 1) * sizeof(CHAR16)), &Line),
            EFI_SUCCESS);
  ASSERT_NE(Line, nullptr);
  EXPECT_EQ(std::u16string(Line), u"-nomap");
  PoolRelease(Line);
}

}  // namespace
