// Redirection to variables and NUL, consoles on files, and pipes, run through RunCommandLine by the
// shell engine on a host machine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "shell/core/FileConsole.h"
#include "shell/core/FileOps.h"
#include "shell/core/Mappings.h"
#include "shell/core/Redirection.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"

// The engine runs inside this program, which is no image of its own.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

// Only Slurp adds to this, one entry for each run, so a line with two slurps leaves two entries in
// the order they ran. It outlives a test, so the fixtures clear it in SetUp.
std::vector<std::u16string> gReads;  // what each "slurp" read from its standard input, raw
std::u16string gKeys;                // what "keys" read from ConIn

// Cuts each character to its low byte, so it suits ASCII only: the mark 0xFEFF would come out as
// the single byte 0xFF.
std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// Reads its whole standard input, keeps it, and writes it on to standard output.
COMMAND_STATUS Slurp(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // The input is collected whole before it is decoded, because its width is known only from the
  // first two bytes.
  std::string Bytes;
  for (;;) {
    char Buffer[16] = {};
    // ReadFile gets the room in Size and hands back the count it read, so Size is set again on
    // every pass. The pipe text "hello\r\n" with its mark is 16 bytes: one full buffer, then a
    // pass that returns 0 and ends the loop.
    UINTN Size = sizeof(Buffer);
    if (EFI_ERROR(gShellProtocolRecord.ReadFile(gShellSession.Parameters->StdIn, &Size, Buffer)) || Size == 0) break;
    Bytes.append(Buffer, Size);
  }
  // UCS-2 when it starts with the 0xFEFF mark, else 8-bit text: kept one character per character.
  std::u16string Read;
  // The casts matter where char is signed: 0xFF would then be -1 and never equal 0xFF.
  if (Bytes.size() >= 2 && static_cast<UINT8>(Bytes[0]) == 0xFF && static_cast<UINT8>(Bytes[1]) == 0xFE) {
    // Low byte first: 0x68 0x00 becomes 0x0068. An odd byte at the end has no partner and is
    // dropped.
    for (size_t At = 0; At + 1 < Bytes.size(); At += 2) {
      Read.push_back(static_cast<char16_t>(static_cast<UINT8>(Bytes[At]) | static_cast<UINT8>(Bytes[At + 1]) << 8));
    }
  } else {
    // Widened through UINT8 so that a byte above 0x7F does not turn into 0xFFxx by sign extension.
    for (char Byte : Bytes) Read.push_back(static_cast<UINT8>(Byte));
  }
  // Kept with its mark, so a test can tell a UCS-2 input (mark first) from plain 8-bit text (no
  // mark).
  gReads.push_back(Read);
  // The mark is not passed on: in "slurp | slurp" the second one is expected to read exactly one
  // mark, not two.
  std::u16string Text = Read.substr(!Read.empty() && Read[0] == 0xFEFF ? 1 : 0);
  // WriteFile counts bytes, two for each character: "abc" is 6.
  UINTN Size = Text.size() * 2;
  gShellProtocolRecord.WriteFile(gShellSession.Parameters->StdOut, &Size, Text.data());
  return SHELL_SUCCESS;
}

// Prints through the system table's console with colours and a clear screen, as an image would.
COMMAND_STATUS Painter(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // Uses the table it is given instead of the shell's own print calls, so the output reaches a
  // file only if the redirection has replaced ConOut and StdErr themselves.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = SystemTable->ConOut;
  Out->ClearScreen(Out);
  Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  Out->SetCursorPosition(Out, 10, 5);
  Out->OutputString(Out, const_cast<CHAR16 *>(u"painted\r\n"));
  // A different text on the error console shows which of the two streams ended up in which target.
  SystemTable->StdErr->OutputString(SystemTable->StdErr, const_cast<CHAR16 *>(u"complaint\r\n"));
  return SHELL_SUCCESS;
}

// Reads keys from ConIn until it has none.
COMMAND_STATUS Keys(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gKeys.clear();
  EFI_INPUT_KEY Key = {};
  // The bound keeps a console that never runs out of keys from hanging the test.
  for (int Guard = 0; Guard < 1000; Guard++) {
    UINTN Index = 0;
    // The status is not looked at; the end of the input shows in ReadKeyStroke, which then returns
    // something other than EFI_SUCCESS.
    SystemTable->BootServices->WaitForEvent(1, &SystemTable->ConIn->WaitForKey, &Index);
    if (SystemTable->ConIn->ReadKeyStroke(SystemTable->ConIn, &Key) != EFI_SUCCESS) break;
    EXPECT_EQ(Key.ScanCode, SCAN_NULL);
    gKeys.push_back(Key.UnicodeChar);
  }
  return SHELL_SUCCESS;
}

// Gives each test a fresh in-process shell with the three commands above as builtins. TearDown
// doubles as a check that no line left a redirection in place, so a test can fail there after its
// own body passed.
class RedirectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(in_process_shell::Start(), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"slurp", Slurp, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"painter", Painter, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"keys", Keys, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    gReads.clear();
    // Taken after Start, so these are the consoles that the first line finds. TearDown compares
    // the pointers, which catches a file console left installed.
    ConOut = gST->ConOut;
    ConIn = gST->ConIn;
    StdErr = gST->StdErr;
  }
  void TearDown() override {
    // Every console and stream is back after each line.
    EXPECT_EQ(gST->ConOut, ConOut);
    EXPECT_EQ(gST->ConIn, ConIn);
    EXPECT_EQ(gST->StdErr, StdErr);
    EXPECT_EQ(gShellSession.Parameters->StdOut, &StdOutFileObject);
    EXPECT_EQ(gShellSession.Parameters->StdIn, &StdInFileObject);
    // An entry still on the stack would mean that a pipe was opened and not unwound, also on the
    // failing lines.
    EXPECT_TRUE(ListIsEmpty(&gShellSession.PipeStack));
    // Comes last because the checks above still read the shell's session and system table.
    in_process_shell::Stop();
  }

  // Gives "<absent>" for a variable that does not exist, which keeps it apart from one that exists
  // but is empty.
  std::string Var(const CHAR16 *Name) {
    const CHAR16 *Value = GetEnv(Name);
    return Value != nullptr ? Narrow(Value) : "<absent>";
  }
  // Clears the transcript first, so the text returned belongs to this line alone. Result is the
  // status of RunCommandLine, which can be success although the command failed; PipeFailures reads
  // lasterror for that.
  std::string Run(const CHAR16 *Line, EFI_STATUS *Result = nullptr) {
    host::ConsoleGrid()->ClearTranscript();
    EFI_STATUS Status = RunCommandLine(Line, nullptr);
    if (Result != nullptr) *Result = Status;
    return host::ConsoleGrid()->Transcript();
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = nullptr;
};

TEST_F(RedirectionTest, OutputToVariablesAndNul) {
  struct Case {
    const CHAR16 *Line;
    EFI_STATUS Result;
    std::string Screen;
    const CHAR16 *Variable;
    std::string Value;
  };
  // The order counts, as the cases share their variables: x goes from "hi" to "himore" to
  // "himoreagain" to "fresh", and the later cases expect "fresh" to survive lines that are refused
  // or write elsewhere.
  const Case Cases[] = {
      {u"echo hi >v x", EFI_SUCCESS, "", u"x", "hi"},
      {u"echo more >>v x", EFI_SUCCESS, "", u"x", "himore"},
      {u"echo again 1>>v x", EFI_SUCCESS, "", u"x", "himoreagain"},
      {u"echo fresh >v x", EFI_SUCCESS, "", u"x", "fresh"},
      {u"echo hi 1>v z", EFI_SUCCESS, "", u"z", "hi"},
      {u"echo shown 2>v e", EFI_SUCCESS, "shown\n", u"e", "<absent>"},
      {u"echo gone > NUL", EFI_SUCCESS, "", u"x", "fresh"},
      {u"echo gone > nul", EFI_SUCCESS, "", u"x", "fresh"},
      {u"echo \"a >v b\"", EFI_SUCCESS, "a >v b\n", u"b", "<absent>"},
      {u"echo tail >v", EFI_SUCCESS, "tail >v\n", u"x", "fresh"},
      {u"echo hi >v x >v w", EFI_NOT_FOUND, "Redundant redirection specified.\nCommand Error Status: Not Found\n", u"w",
       "<absent>"},
      {u"echo hi >v x 1>v w", EFI_INVALID_PARAMETER,
       "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n", u"x", "fresh"},
      {u"echo hi >v q <v q", EFI_INVALID_PARAMETER,
       "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n", u"q", "<absent>"},
      {u"echo hi >v keep", EFI_INVALID_PARAMETER, "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n",
       u"keep", "stored"},
      {u"echo hi > \"\"", EFI_INVALID_PARAMETER, "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n",
       u"x", "fresh"},
  };
  // Stored before the loop, and with FALSE where the other tests pass TRUE. The line that
  // redirects to keep must be refused and leave "stored" as it was.
  ASSERT_EQ(StoreShellVar(u"keep", u"stored", FALSE), EFI_SUCCESS);
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Line));
    EFI_STATUS Result = EFI_SUCCESS;
    std::string Screen = Run(C.Line, &Result);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Screen, C.Screen);
    // A variable's last line end is dropped when its file closes.
    EXPECT_EQ(Var(C.Variable), C.Value);
  }
}

TEST_F(RedirectionTest, InputFromAVariable) {
  ASSERT_EQ(StoreShellVar(u"src", u"abc", TRUE), EFI_SUCCESS);
  EXPECT_EQ(Run(u"slurp <v src"), "abc");
  ASSERT_EQ(gReads.size(), 1u);
  // The variable holds just "abc"; the mark is added on the way in, so slurp reads 8 bytes. The
  // literal is in two parts because "a" is a hex digit and would be taken into the \x escape.
  EXPECT_EQ(gReads[0], std::u16string(u"\xFEFF") + u"abc");
  // An absent variable holds no data to read.
  EXPECT_EQ(Run(u"slurp <v nothing"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  // Still one entry: the failed redirection stopped the line before slurp ran.
  EXPECT_EQ(gReads.size(), 1u);
}

TEST_F(RedirectionTest, ConsolesOnTheTargetGetOnlyText) {
  // Nothing reaches the screen, since both consoles go to variables. Clearing, colours and cursor
  // moves leave no trace in the values.
  EXPECT_EQ(Run(u"painter >v out 2>v err"), "");
  EXPECT_EQ(Var(u"out"), "painted");
  EXPECT_EQ(Var(u"err"), "complaint");
}

TEST_F(RedirectionTest, KeysFromAVariableComeOneCharacterAtATime) {
  ASSERT_EQ(StoreShellVar(u"typed", u"xy", TRUE), EFI_SUCCESS);
  Run(u"keys <v typed");
  // The mark arrives as a key of its own ahead of the text, so two characters give three keys.
  EXPECT_EQ(gKeys, std::u16string(u"\xFEFF") + u"xy");
}

TEST_F(RedirectionTest, PipesCarryTheLeftSidesOutput) {
  struct Case {
    const CHAR16 *Line;
    std::string Screen;
    std::vector<std::u16string> Reads;
  };
  // Plain "|" hands over UCS-2 with a mark, "|a" 8-bit text without one. A quoted or "^"-escaped
  // bar is text and starts no pipe. The "a" after the mark is written \x61, because a bare "a"
  // would be read as another digit of \xFEFF.
  const Case Cases[] = {
      {u"echo hello | slurp", "hello\n", {u"\xFEFFhello\r\n"}},
      {u"echo hello |a slurp", "hello\n", {u"hello\r\n"}},
      {u"echo one | slurp | slurp", "one\n", {u"\xFEFFone\r\n", u"\xFEFFone\r\n"}},
      {u"echo \"a|b\" | slurp", "a|b\n", {u"\xFEFF\x61|b\r\n"}},
      {u"echo a^|b | slurp", "a|b\n", {u"\xFEFF\x61|b\r\n"}},
      {u"echo left | echo right", "right\n", {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Line));
    // Cleared for each case because the whole list is compared; the last case has no slurp and
    // must leave it empty.
    gReads.clear();
    EFI_STATUS Result = EFI_DEVICE_ERROR;
    EXPECT_EQ(Run(C.Line, &Result), C.Screen);
    EXPECT_EQ(Result, EFI_SUCCESS);
    EXPECT_EQ(gReads, C.Reads);
  }
}

TEST_F(RedirectionTest, PipeFailures) {
  struct Case {
    const CHAR16 *Line;
    EFI_STATUS Result;
    std::string Screen;
    // What the command itself reported, apart from the status of the line: "echo left | nosuch"
    // returns EFI_SUCCESS but leaves 0xE, which is 14, the "not found" code.
    std::string LastError;
  };
  const Case Cases[] = {
      {u"nosuch | echo right", EFI_NOT_FOUND,
       "'nosuch' is not recognized as an internal or external command, operable program, or script file.\n", "0xE"},
      // The last command is checked only when it runs, after the left side.
      {u"echo left | nosuch", EFI_SUCCESS,
       "'nosuch' is not recognized as an internal or external command, operable program, or script file.\n", "0xE"},
      {u"echo left |", EFI_OUT_OF_RESOURCES, "Invalid use of pipe (|).\n", "0x0"},
      {u"echo left |a", EFI_INVALID_PARAMETER, "Invalid use of pipe (|).\n", "0x0"},
      {u"echo left >v x | slurp", EFI_INVALID_PARAMETER,
       "Unable to redirect file.\nCommand Error Status: Invalid Parameter\nInvalid use of pipe (|).\n", "0x0"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Line));
    // Reset for each case, so the "0x0" expected from a malformed pipe proves that the line did
    // not touch it, rather than showing the previous case's "0xE".
    StoreShellVar(u"lasterror", u"0x0", TRUE);
    EFI_STATUS Result = EFI_SUCCESS;
    EXPECT_EQ(Run(C.Line, &Result), C.Screen);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Var(u"lasterror"), C.LastError);
  }
  // No right side ran in the one case that pipes into slurp.
  EXPECT_TRUE(gReads.empty());
}

// Drives the console object directly, without a command line, and uses no fixture, so it starts
// and stops the shell itself.
TEST(FileConsoleIn, EightBitInputGivesTheMarkOnceThenTheTextThenTheEnd) {
  ASSERT_EQ(in_process_shell::Start(), EFI_SUCCESS);
  struct Case {
    std::string Bytes;
    std::u16string Keys;
  };
  // Empty input still yields the mark, then the end.
  const Case Cases[] = {{"ab", u"\xFEFF\x61\x62"}, {"", u"\xFEFF"}};
  for (const Case &C : Cases) {
    MEMORY_FILE *Memory = CreateMemoryFile(FALSE);
    ASSERT_NE(Memory, nullptr);
    // The memory file is written two bytes for each character, so "ab" goes in as 4 bytes.
    std::u16string Wide(C.Bytes.begin(), C.Bytes.end());
    UINTN Size = Wide.size() * 2;
    ASSERT_EQ(Memory->Interface.Write(&Memory->Interface, &Size, Wide.data()), EFI_SUCCESS);
    // The write left the position at the end; without going back, the console would find nothing
    // to read.
    ASSERT_EQ(Memory->Interface.SetPosition(&Memory->Interface, 0), EFI_SUCCESS);
    WRAPPED_FILE *Wrapped = WrapFileForShell(&Memory->Interface);
    ASSERT_NE(Wrapped, nullptr);
    // A global switch, set before the console is made and put back once it is dropped, so it does
    // not reach code that runs later.
    gFileConsoleInIsAscii = TRUE;
    EFI_HANDLE Handle = nullptr;
    FILE_CONSOLE_IN *Console = MakeFileConsoleIn(&Wrapped->Interface, &Handle);
    ASSERT_NE(Console, nullptr);
    std::u16string Keys;
    EFI_INPUT_KEY Key = {};
    // At most three keys are expected, so ten passes are enough and an endless source still stops.
    for (int Guard = 0; Guard < 10 && Console->TextIn.ReadKeyStroke(&Console->TextIn, &Key) == EFI_SUCCESS; Guard++) {
      Keys.push_back(Key.UnicodeChar);
    }
    EXPECT_EQ(Keys, C.Keys);
    // The end must be lasting: the loop has already met it once, and a further read may not start
    // over with a second mark.
    EXPECT_EQ(Console->TextIn.ReadKeyStroke(&Console->TextIn, &Key), EFI_NOT_READY);
    // The console reads through the wrapped file, so it goes first and the file is closed after
    // it.
    EXPECT_EQ(DropFileConsoleIn(Console), EFI_SUCCESS);
    gFileConsoleInIsAscii = FALSE;
    Wrapped->Interface.Close(&Wrapped->Interface);
  }
  in_process_shell::Stop();
}

}  // namespace

// ---- Files on a host volume ----

namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are on the host, past the shell, so marks and "\r\n" can be compared
// exactly. A file that cannot be opened gives an empty string.
std::string ReadHostFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Builds the expected bytes of a Unicode file: "hi" becomes FF FE 68 00 69 00. The high byte is
// fixed at zero, so the text must be ASCII.
std::string Ucs2(const std::string &Text, bool Mark = true) {
  std::string Out = Mark ? std::string("\xFF\xFE", 2) : std::string();
  for (char Char : Text) {
    Out += Char;
    Out += '\0';
  }
  return Out;
}

// Runs lines against a real folder on the host that the shell sees as FS0:, so results can be
// checked from outside the shell.
class FileRedirectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char Template[] = "/tmp/shell-redirect-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    fs::create_directories(Dir / "vol0");
    host::MachineConfig Config;
    Config.Volumes = {(Dir / "vol0").string()};
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"slurp", Slurp, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"painter", Painter, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    // The mappings come first: FS0: in the next step is a name they create. The current directory
    // then lets the tests use bare file names.
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    ASSERT_EQ(gShellProtocolRecord.SetCurDir(nullptr, u"FS0:\\"), EFI_SUCCESS);
    gReads.clear();
  }
  void TearDown() override {
    // The shell's own lists are released while it is still running; the host folder goes only
    // after Stop.
    FreeMappings();
    FreeOpenFileList();
    FreeHandleIndex();
    RestoreReturnedBuffers(nullptr);
    StoreShellVar(u"cwd", nullptr, TRUE);
    in_process_shell::Stop();
    // With an error code remove_all does not throw, and a failed cleanup does not fail the test.
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }
  std::string Run(const CHAR16 *Line) {
    host::ConsoleGrid()->ClearTranscript();
    RunCommandLine(Line, nullptr);
    return host::ConsoleGrid()->Transcript();
  }
  std::string File(const char *Name) { return ReadHostFile(Dir / "vol0" / Name); }

  fs::path Dir;
};

TEST_F(FileRedirectionTest, WritesUnicodeAndEightBitFiles) {
  EXPECT_EQ(Run(u"echo hi > a.txt"), "");
  // 10 bytes: the mark and four characters. The append below adds 12 more without a second mark,
  // while a single ">" starts the file again.
  EXPECT_EQ(File("a.txt"), Ucs2("hi\r\n"));
  EXPECT_EQ(Run(u"echo more >> a.txt"), "");
  EXPECT_EQ(File("a.txt"), Ucs2("hi\r\nmore\r\n"));
  EXPECT_EQ(Run(u"echo new > a.txt"), "");
  EXPECT_EQ(File("a.txt"), Ucs2("new\r\n"));

  EXPECT_EQ(Run(u"echo hi >a b.txt"), "");
  EXPECT_EQ(File("b.txt"), "hi\r\n");
  EXPECT_EQ(Run(u"echo more >>a b.txt"), "");
  EXPECT_EQ(File("b.txt"), "hi\r\nmore\r\n");
  // The width of an existing file must match the operator.
  EXPECT_EQ(Run(u"echo x >> b.txt"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  EXPECT_EQ(Run(u"echo x >>a a.txt"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  // The refused append must leave the content as it was.
  EXPECT_EQ(File("b.txt"), "hi\r\nmore\r\n");

  // An empty file takes either width; a Unicode append gives it the mark.
  std::ofstream(Dir / "vol0" / "empty.txt", std::ios::binary).flush();
  EXPECT_EQ(Run(u"echo e >> empty.txt"), "");
  EXPECT_EQ(File("empty.txt"), Ucs2("e\r\n"));

  EXPECT_EQ(Run(u"echo quiet > NUL"), "");
  EXPECT_FALSE(fs::exists(Dir / "vol0" / "NUL"));
  // Repeating the same operator and naming one stream by two operators are refused with different
  // messages. The line with C.TXT shows that target names are compared without regard to case.
  EXPECT_EQ(Run(u"echo hi > c.txt > d.txt"), "Redundant redirection specified.\nCommand Error Status: Not Found\n");
  EXPECT_EQ(Run(u"echo hi > c.txt 1> d.txt"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  EXPECT_EQ(Run(u"echo hi > c.txt 2> C.TXT"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  // None of the three refused lines may leave c.txt behind.
  EXPECT_FALSE(fs::exists(Dir / "vol0" / "c.txt"));
  EXPECT_EQ(Run(u"echo \"quoted > e.txt\""), "quoted > e.txt\n");
  EXPECT_FALSE(fs::exists(Dir / "vol0" / "e.txt"));
}

TEST_F(FileRedirectionTest, ADirectoryIsNeverReplacedByOutput) {
  fs::create_directories(Dir / "vol0" / "empty");
  // Both kinds are needed: a plain file delete can remove an empty directory but not one with
  // content, so only the empty one could vanish unnoticed.
  fs::create_directories(Dir / "vol0" / "full");
  std::ofstream(Dir / "vol0" / "full" / "kept.txt", std::ios::binary) << "kept";
  const std::string Refused = "Unable to redirect file.\nCommand Error Status: Access Denied\n";
  for (const CHAR16 *Line : {u"echo x > empty", u"echo x >a empty", u"echo x >> empty", u"echo x 2> full",
                             u"echo x >>a full", u"echo x > fs0:\\full"}) {
    SCOPED_TRACE(Narrow(Line));
    std::string Target = Narrow(Line).find("empty") != std::string::npos ? "empty" : "full";
    // The message quotes the target as it was typed, so the case with a volume prefix expects
    // "fs0:\full" and not "full".
    EXPECT_EQ(Run(Line), "'" + (Narrow(Line).find("fs0:") != std::string::npos ? "fs0:\\full" : Target) +
                             "' is a directory: output cannot be redirected to it.\n" + Refused);
    EXPECT_TRUE(fs::is_directory(Dir / "vol0" / Target));
  }
  EXPECT_EQ(File("full/kept.txt"), "kept");
}

TEST_F(FileRedirectionTest, ConsoleOutputAndErrorReachTheirFilesAsText) {
  // Each stream has its own width: output as UCS-2, errors as 8-bit text.
  EXPECT_EQ(Run(u"painter > out.txt 2>a err.txt"), "");
  EXPECT_EQ(File("out.txt"), Ucs2("painted\r\n"));
  EXPECT_EQ(File("err.txt"), "complaint\r\n");
  // Only the error stream is redirected, so "painted" stays on the screen. Appending to a file
  // that does not exist creates it, mark included.
  EXPECT_EQ(Run(u"painter 2>> err2.txt"), "painted\n");
  EXPECT_EQ(File("err2.txt"), Ucs2("complaint\r\n"));
}

TEST_F(FileRedirectionTest, ReadsUnicodeAndEightBitFiles) {
  std::ofstream(Dir / "vol0" / "u.txt", std::ios::binary) << Ucs2("wide");
  std::ofstream(Dir / "vol0" / "n.txt", std::ios::binary) << "narrow";
  EXPECT_EQ(Run(u"slurp < u.txt"), "wide");
  EXPECT_EQ(Run(u"slurp <a n.txt"), "narrow");
  ASSERT_EQ(gReads.size(), 2u);
  EXPECT_EQ(gReads[0], u"\xFEFFwide");
  // The file has 6 plain bytes, yet slurp receives UCS-2 with a mark, just as from a Unicode file.
  EXPECT_EQ(gReads[1], u"\xFEFFnarrow");
  EXPECT_EQ(Run(u"slurp < missing.txt"), "Unable to redirect file.\nCommand Error Status: Not Found\n");
  // Input and output may not be the same file.
  EXPECT_EQ(Run(u"slurp < u.txt > U.TXT"), "Unable to redirect file.\nCommand Error Status: Invalid Parameter\n");
  // Proves that the line was refused before its output side could empty the file it was to read.
  EXPECT_EQ(File("u.txt"), Ucs2("wide"));
}

}  // namespace
