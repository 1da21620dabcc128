// The file, directory, mapping and volume commands end to end: the shell engine inside the test program,
// host directories (and disk images) as volumes, command lines run as the prompt runs them, the screen
// transcript and the files on the host read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/storage/Storage.h"
#include "shell/commands/level2/FileCommands.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"

// Does nothing and reports success: the tests drive the engine through in_process_shell::Start and
// RunLine, so this entry point has no work.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::ReadHostFile;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

// Returns a new, uniquely named directory under /tmp, or an empty path if it cannot be made. SetUp
// asserts on the empty path before it writes anything, because First / "a.txt" would otherwise be
// a relative name in the working directory.
fs::path MakeScratch(const char *Name) {
  std::string Template = std::string("/tmp/") + Name + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer that ends in a zero byte.
  std::vector<char> Buffer(Template.begin(), Template.end());
  Buffer.push_back(0);
  if (mkdtemp(Buffer.data()) == nullptr) return {};
  return fs::path(Buffer.data());
}

// Gives the owner all permissions back before deleting, because tests take write permission away
// with MakeReadOnly or attrib. Errors go to Ignored so that a cleanup problem does not become a
// test failure. An empty path gives an end iterator and nothing to remove, so this also works
// after a SetUp that failed early; GoogleTest calls TearDown even then.
void RemoveScratch(const fs::path &Dir) {
  std::error_code Ignored;
  for (auto &Entry : fs::recursive_directory_iterator(Dir, Ignored))
    fs::permissions(Entry.path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
  fs::remove_all(Dir, Ignored);
}

// Clears the three write bits and leaves the rest, so mode 0644 becomes 0444. This works on the
// host file directly, without the shell's attrib, and so checks that the volume presents host
// permissions as a read-only attribute.
void MakeReadOnly(const fs::path &Path) {
  fs::permissions(Path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

using Outcome = in_process_shell::LineOutcome;

// Gives each test its own pair of host directories and its own run of the engine. Derived fixtures
// change the set-up through Populate, which runs before the engine starts, and AddExtraVolumes,
// which runs once it is up but has no mappings yet.
class FileCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the files and Config must be ready before Start, and extra volumes must be
  // added after Start but before BuildStartupMappings, or they would have no fsN: name when the
  // test begins.
  void SetUp() override {
    First = MakeScratch("shell-files-a");
    Second = MakeScratch("shell-files-b");
    ASSERT_FALSE(First.empty());
    ASSERT_FALSE(Second.empty());
    Populate();
    // First comes up as fs0: and Second as fs1:, which the command lines in the tests rely on. A
    // disk in Config.Disks shifts both by one, see DiskImageTest.
    Config.Volumes = {First.string(), Second.string()};
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    AddExtraVolumes();
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    // Makes the root of fs0: the current directory, so a plain name such as a.txt in a command
    // line means First / "a.txt".
    Run("fs0:");
  }
  // Stops the engine before deleting the directories it serves as volumes. The stop is
  // unconditional, so a test that has already called StopShell must start the engine again before
  // it ends.
  void TearDown() override {
    StopShell();
    RemoveScratch(First);
    RemoveScratch(Second);
  }
  // The sizes are part of the expectations: 6 + 12 + 2 bytes in three files give the "3 File(s)"
  // and "20 bytes" that LsLayoutColoursAndSummary looks for. Another file in the root of First
  // would change that summary. Overrides call this version first and then add to it.
  virtual void Populate() {
    WriteHostFile(First / "a.txt", "alpha\n");
    WriteHostFile(First / "b.txt", "bravo bravo\n");
    WriteHostFile(First / "tool.efi", "MZ");
    WriteHostFile(First / "dir" / "inner.txt", "inner\n");
    WriteHostFile(First / "dir" / "sub" / "deep.nsh", "echo deep\n");
  }
  // Volumes added here follow the two standard ones, so the first becomes fs2:.
  virtual void AddExtraVolumes() {}
  // The handle numbers live as long as the shell, not past the machine.
  void StopShell() {
    FreeHandleIndex();
    in_process_shell::Stop();
  }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  // Kept as a member because a test that stops the engine restarts it from the same settings, and
  // because an override of Populate may add disks before Start reads it.
  host::MachineConfig Config;
  fs::path First;
  fs::path Second;
};

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

// One command line and what it must produce. The result is compared as text, "0x0" being success.
// Result and messages are checked separately because one does not imply the other: "touch
// nosuch.txt" reports the missing file and still ends with "0x0".
struct LineCase {
  const char *Line;
  const char *LastError;
  std::vector<const char *> Shown;     // each must appear in the output
  std::vector<const char *> NotShown;  // none may appear
};

// Each row runs as a test of its own with a fresh engine and fresh directories, so no row sees
// what another one changed and their order is free.
class CommandTable : public FileCommandsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandTable, ResultAndMessages) {
  const LineCase &Case = GetParam();
  Outcome Out = Run(Case.Line);
  // The checks use EXPECT, not ASSERT, so a failing row reports its wrong result and every wrong
  // message in one run.
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  for (const char *Part : Case.Shown) {
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
  }
  for (const char *Part : Case.NotShown) {
    EXPECT_FALSE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
  }
}

// These rows pin the exact wording and result of messages, mostly for bad arguments. No keys are
// queued, so a row must not depend on an answer to a question. Some rows also fix when a check
// happens: "cp *.txt a.txt" expands to a.txt and b.txt, which needs a directory as target, and the
// absent "Copying" shows that the refusal comes before the first file is handled.
INSTANTIATE_TEST_SUITE_P(
    Messages, CommandTable,
    ::testing::Values(
        LineCase{"ls nosuch.txt", "0xE", {"ls: File Not Found - 'FS0:\\'"}, {"Directory of"}},
        LineCase{"ls -ax", "0x2", {"ls: Invalid argument - '-ax'"}, {}},
        LineCase{"ls -z", "0x2", {"ls: Unknown flag - '-z'"}, {}},
        LineCase{"ls a b", "0x2", {"ls: Too many arguments."}, {}},
        LineCase{"ls *.efi", "0x0", {"tool.efi", "1 File(s)"}, {"a.txt"}},
        LineCase{"ls -r *.nsh", "0x0", {"Directory of: FS0:\\dir\\sub\\", "deep.nsh"}, {"tool.efi"}},
        LineCase{"ls -sfo a.txt",
                 "0x0",
                 {"ShellCommand,\"ls\"\n", "VolumeInfo,\"\",\"", "FileInfo,\"FS0:\\a.txt\",\"6\","},
                 {"Directory of", "File(s)"}},
        LineCase{"cd fs1:\\x", "0x0", {"cd: No mapping found."}, {}},
        LineCase{"cd a.txt", "0xE", {"cd: 'FS0:\\a.txt' is not a directory."}, {}},
        LineCase{"cd a b", "0x2", {"cd: Too many arguments."}, {}},
        LineCase{"cd -x", "0x2", {"cd: Unknown flag - '-x'", "FS0:\n"}, {}},
        LineCase{"mkdir", "0x2", {"mkdir: Too few arguments."}, {}},
        LineCase{"mkdir dir new", "0x2", {"Directory 'dir' already exists."}, {}},
        LineCase{"cp", "0x2", {"cp: Too few arguments."}, {}},
        LineCase{"cp nosuch.txt x.txt", "0xE", {"cp: File not found - 'nosuch.txt'"}, {}},
        LineCase{"cp dir x", "0x2", {"cp: Copying a directory requires -r."}, {}},
        LineCase{"cp *.txt a.txt", "0x2", {"cp: 'FS0:\\a.txt' is not a directory."}, {"Copying"}},
        LineCase{
            "cp a.txt fs1:\\nodir\\b.txt", "0x7", {"cp: The specified path does not exist - 'fs1:\\nodir\\b.txt'"}, {}},
        LineCase{"cp -r dir dir\\sub", "0x2", {"cp: The source and destination are the same."}, {}},
        LineCase{"cp -r dir\\sub dir", "0x2", {"cp: The destination is a parent of the source."}, {}},
        LineCase{"mv", "0x2", {"mv: Too few arguments."}, {}},
        LineCase{"mv dir dir\\sub", "0x2", {"Cannot move a directory into itself or its subdirectory."}, {}},
        LineCase{"mv nosuch.txt a.txt", "0xE", {"mv: File not found - 'nosuch.txt'"}, {}},
        LineCase{"rm", "0x2", {"rm: Too few arguments."}, {}},
        LineCase{"rm fs0:\\", "0x2", {"Delete error.  Invalid target 'fs0:\\'"}, {}},
        LineCase{"map -d fs0: -r", "0x2", {"map: Parameters conflict."}, {}},
        LineCase{"map -d fs0", "0x2", {"map: Cannot find mapped device - 'fs0'"}, {}},
        LineCase{"map nosuch", "0x0", {"map: Cannot find mapped device - 'nosuch'"}, {"FS0:"}},
        LineCase{"map -t xy", "0x2", {"map: Invalid argument - 'xy'"}, {}},
        LineCase{"map us_b fs0:", "0x2", {"map: Invalid argument - 'us_b'"}, {}},
        LineCase{"map usb1 fs0", "0x2", {"map: Invalid argument - 'fs0'"}, {}},
        LineCase{"map a b c", "0x2", {"map: Too many arguments."}, {}},
        LineCase{"attrib +r -r a.txt", "0x2", {"attrib: Parameters conflict."}, {}},
        LineCase{"attrib nosuch.txt", "0xE", {"attrib: Cannot open file - 'nosuch.txt'"}, {}},
        LineCase{"attrib +r", "0x2", {"attrib: Too few arguments."}, {}},
        LineCase{"vol -n ABCDEFGHIJKL", "0x2", {"vol: Bad value - 'ABCDEFGHIJKL' for flag - '-n'"}, {}},
        LineCase{"vol -n a:b", "0x2", {"vol: Invalid argument - 'a:b'"}, {}},
        LineCase{"vol -d -n x", "0x2", {"vol: Flags conflict with - '-d' and '-n'"}, {}},
        LineCase{"vol a b", "0x2", {"vol: Too many arguments."}, {}},
        LineCase{"vol nosuch:", "0xF", {"vol: Cannot open file - 'nosuch:\\'"}, {}},
        LineCase{"touch", "0x2", {"touch: Too few arguments"}, {}},
        LineCase{"touch nosuch.txt", "0x0", {"touch: File not found - 'nosuch.txt'"}, {}},
        LineCase{"type", "0x2", {"type: Too few arguments"}, {}},
        LineCase{"type -a -u x", "0x2", {"type: Invalid argument - '-a & -u'"}, {}},
        LineCase{"type dir", "0xE", {"type: 'dir' is a directory"}, {}},
        LineCase{"type nosuch.txt", "0x0", {"type: File not found - 'nosuch.txt'"}, {}}));

// ---- ls ----

EFI_TIME Stamp(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, INT16 TimeZone) {
  // Fields without a parameter, such as Second and Daylight, stay zero.
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour;
  Time.Minute = Minute;
  Time.TimeZone = TimeZone;
  return Time;
}

// An EFI_TIME zone is the number of minutes to add to local time to get UTC, so the shift is the
// stamp's zone minus the wanted zone. For a stamp in zone 0 shown in zone 60 that is -60 minutes,
// and 00:00 on 1 March becomes 23:00 on the last day of February. The years 2000 and 2100 cover
// both sides of the century rule for leap years.
TEST(ConvertToLocalTime, MonthYearAndLeapDayEdges) {
  struct Case {
    // Stamp and Local are the input; the remaining fields are the expected date and time.
    EFI_TIME Stamp;
    INT16 Local;
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute;
  } Cases[] = {
      // 00:00 on 1 March, an hour behind the clock's zone, falls on the leap day in 2024 only.
      {Stamp(2024, 3, 1, 0, 0, 0), 60, 2024, 2, 29, 23, 0},
      {Stamp(2023, 3, 1, 0, 0, 0), 60, 2023, 2, 28, 23, 0},
      {Stamp(2100, 3, 1, 0, 0, 0), 60, 2100, 2, 28, 23, 0},
      {Stamp(2000, 3, 1, 0, 0, 0), 60, 2000, 2, 29, 23, 0},
      // 23:30 on 31 December an hour ahead goes into the next year.
      {Stamp(2023, 12, 31, 23, 30, 60), 0, 2024, 1, 1, 0, 30},
      {Stamp(2024, 1, 1, 0, 15, 0), 30, 2023, 12, 31, 23, 45},
      {Stamp(2024, 2, 28, 23, 0, 0), -120, 2024, 2, 29, 1, 0},
      {Stamp(2024, 4, 30, 22, 0, -60), -240, 2024, 5, 1, 1, 0},
      // The same zone, or an unspecified clock zone, changes nothing.
      {Stamp(2024, 6, 15, 12, 34, 60), 60, 2024, 6, 15, 12, 34},
      {Stamp(2024, 6, 15, 12, 34, 60), EFI_UNSPECIFIED_TIMEZONE, 2024, 6, 15, 12, 34},
  };
  for (auto &Case : Cases) {
    // The conversion works in place, so each case converts a copy and the original stays available
    // for the zone check below.
    EFI_TIME Time = Case.Stamp;
    level2::ConvertToLocalTime(&Time, Case.Local);
    EXPECT_EQ(Time.Year, Case.Year);
    EXPECT_EQ(Time.Month, Case.Month);
    EXPECT_EQ(Time.Day, Case.Day);
    EXPECT_EQ(Time.Hour, Case.Hour);
    EXPECT_EQ(Time.Minute, Case.Minute);
    // The zone field keeps the stamp's own zone although the date and time are now in the local
    // one. A converted stamp is therefore for display only: passing it through again would shift
    // it a second time.
    EXPECT_EQ(Time.TimeZone, Case.Stamp.TimeZone);
  }
}

// Matches whole line endings with their padding, so a change of column width fails here even if
// the numbers are right.
TEST_F(FileCommandsTest, LsLayoutColoursAndSummary) {
  Outcome Out = Run("ls");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "Directory of: FS0:\\\n")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "                  6  a.txt\n")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, " <DIR>             0  dir\n")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "          3 File(s)          20 bytes\n          1 Dir(s)\n")) << Out.Output;
  // Sizes carry thousands separators.
  WriteHostFile(First / "big.bin", std::string(1234567, 'x'));
  // The file was written on the host while the shell was running; ls must read the directory anew
  // to find it.
  Out = Run("ls big.bin");
  EXPECT_TRUE(Has(Out.Output, "  1,234,567  big.bin\n")) << Out.Output;
}

// a.txt is hidden, b.txt is hidden and system. A plain ls leaves both out and -a brings them back.
// Letters after -a select entries that have at least those attributes: -ah matches both files,
// -ash only b.txt.
TEST_F(FileCommandsTest, LsFiltersByAttributes) {
  ASSERT_EQ(Run("attrib +h a.txt").LastError, "0x0");
  ASSERT_EQ(Run("attrib +s +h b.txt").LastError, "0x0");
  Outcome Plain = Run("ls");
  EXPECT_FALSE(Has(Plain.Output, "a.txt"));
  EXPECT_FALSE(Has(Plain.Output, "b.txt"));
  Outcome All = Run("ls -a");
  EXPECT_TRUE(Has(All.Output, "a.txt"));
  EXPECT_TRUE(Has(All.Output, "b.txt"));
  Outcome Hidden = Run("ls -ah");
  EXPECT_TRUE(Has(Hidden.Output, "a.txt"));
  EXPECT_TRUE(Has(Hidden.Output, "b.txt"));
  EXPECT_FALSE(Has(Hidden.Output, "tool.efi"));
  Outcome System = Run("ls -ash");
  EXPECT_TRUE(Has(System.Output, "b.txt"));
  EXPECT_FALSE(Has(System.Output, "a.txt"));
  // Only hidden files: no header, but the summary with zero counts.
  Outcome Only = Run("ls *.txt");
  EXPECT_EQ(Only.LastError, "0xE");
  EXPECT_FALSE(Has(Only.Output, "Directory of"));
  EXPECT_TRUE(Has(Only.Output, "          0 File(s)           0 bytes\n")) << Only.Output;
}

// The attribute letters come out in the listing's own order: "+r +a +h" on the command line reads
// back as "ahr".
TEST_F(FileCommandsTest, LsSfoRecordsEveryEntryWithItsAttributes) {
  ASSERT_EQ(Run("attrib +r +a +h a.txt").LastError, "0x0");
  Outcome Out = Run("ls -a -sfo");
  // rfind with position 0 can match only at the very start, so comparing with 0 is a test for a
  // prefix. The same form is used throughout these tests.
  EXPECT_EQ(Out.Output.rfind("ShellCommand,\"ls\"\nVolumeInfo,", 0), 0u) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "FileInfo,\"FS0:\\a.txt\",\"6\",")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "\"ahr\",")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "FileInfo,\"FS0:\\dir\",\"0\",\"0\",\"d\",")) << Out.Output;
}

// ---- cd and mkdir ----

// ls -r: a directory's own entries, then each subdirectory in list order, depth first, each once; the
// pattern filters what is shown in every directory but not where the walk goes.
TEST_F(FileCommandsTest, LsRecursiveWalksDepthFirstInListOrder) {
  // Together with the standard tree, dir now holds alpha, inner.txt, sub and zulu: a file sorts
  // between the directories, alpha has a level below it, and zulu is empty.
  WriteHostFile(First / "dir" / "alpha" / "x.txt", "x\n");
  WriteHostFile(First / "dir" / "alpha" / "inner" / "y.nsh", "echo y\n");
  fs::create_directories(First / "dir" / "zulu");
  struct Row {
    const char *Line;
    std::vector<std::string> Headers;
    std::vector<std::string> Names;  // every listed name, in order
  };
  // In the first row alpha\inner comes before sub, which shows the walk going down before it moves
  // on, and the empty zulu still has a header because "." and ".." are listed. In the second row
  // directories without a match print no header, yet the walk passes through alpha to reach y.nsh.
  // In the third row only the directory alpha fits both -ad and a*.
  const Row Rows[] = {
      {"ls -r dir",
       {"FS0:\\dir\\", "FS0:\\dir\\alpha\\", "FS0:\\dir\\alpha\\inner\\", "FS0:\\dir\\sub\\", "FS0:\\dir\\zulu\\"},
       {".", "..", "alpha", "inner.txt", "sub", "zulu", ".", "..", "inner", "x.txt", ".", "..", "y.nsh", ".", "..",
        "deep.nsh", ".", ".."}},
      {"ls -r dir\\*.nsh", {"FS0:\\dir\\alpha\\inner\\", "FS0:\\dir\\sub\\"}, {"y.nsh", "deep.nsh"}},
      {"ls -r -ad dir\\a*", {"FS0:\\dir\\"}, {"alpha"}},
  };
  for (const Row &Case : Rows) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Case.Line << "\n" << Out.Output;
    std::vector<std::string> Headers;
    std::vector<std::string> Names;
    std::istringstream Lines(Out.Output);
    for (std::string Line; std::getline(Lines, Line);) {
      // Picks two kinds of line out of the screen text. A header starts with the 14 characters of
      // "Directory of: ", and the rest is the path. An entry is recognised by the slashes of its
      // date at offsets 2 and 5, as in 02/29/2024, so the summary lines are passed over.
      if (Line.rfind("Directory of: ", 0) == 0) {
        Headers.push_back(Line.substr(14));
      } else if (Line.size() > 39 && Line[2] == '/' && Line[5] == '/') {
        Names.push_back(Line.substr(39));  // after the stamp, the size and two blanks
      }
    }
    EXPECT_EQ(Headers, Case.Headers) << Case.Line << "\n" << Out.Output;
    EXPECT_EQ(Names, Case.Names) << Case.Line << "\n" << Out.Output;
  }
}

// cd without an argument prints the current directory, which is used here to read back each move.
// The mapping name is printed in capitals however it was typed, and the root appears as "FS0:"
// with no backslash.
TEST_F(FileCommandsTest, CdMovesWithinTheCurrentMapping) {
  EXPECT_EQ(Run("cd dir\\sub").LastError, "0x0");
  EXPECT_EQ(Run("cd").Output, "FS0:\\dir\\sub\n");
  EXPECT_EQ(Run("cd ..").LastError, "0x0");
  EXPECT_EQ(Run("cd").Output, "FS0:\\dir\n");
  EXPECT_EQ(Run("cd \\").LastError, "0x0");
  EXPECT_EQ(Run("cd").Output, "FS0:\n");
  // The current directory is the root at this point, so fs0:dir without a backslash leads to
  // FS0:\dir.
  EXPECT_EQ(Run("cd fs0:dir").LastError, "0x0");
  EXPECT_EQ(Run("cd").Output, "FS0:\\dir\n");
  EXPECT_EQ(Run("cd FS0:\\dir\\sub").LastError, "0x0");
  EXPECT_EQ(Run("cd").Output, "FS0:\\dir\\sub\n");
  // The environment variable must follow the same moves as the text cd prints.
  EXPECT_EQ(Narrow(GetEnv(u"cwd")), "FS0:\\dir\\sub");
}

TEST_F(FileCommandsTest, MkdirMakesEveryMissingParent) {
  Outcome Out = Run("mkdir a1\\b1\\c1 other");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(fs::is_directory(First / "a1" / "b1" / "c1"));
  EXPECT_TRUE(fs::is_directory(First / "other"));
  // other exists by now and makes the command fail, but the arguments after it are still handled:
  // fresh is created and the result is "0x2" all the same.
  Out = Run("mkdir other fresh");
  EXPECT_EQ(Out.LastError, "0x2");
  EXPECT_TRUE(fs::is_directory(First / "fresh"));
}

// ---- cp ----

TEST_F(FileCommandsTest, CpAsksBeforeOverwriting) {
  // Answers are queued before the line runs, because Run returns only when the command has
  // finished and there is no later moment to type them.
  host::ConsoleKeys()->PushText("n");
  Outcome No = Run("cp a.txt b.txt");
  // Answering no is not an error: the file is skipped, and the command ends with "- [ok]" and
  // "0x0".
  EXPECT_EQ(No.LastError, "0x0");
  EXPECT_TRUE(Has(No.Output, "Destination file already exists.  Overwrite?")) << No.Output;
  EXPECT_TRUE(Has(No.Output, "- [ok]"));
  EXPECT_EQ(ReadHostFile(First / "b.txt"), "bravo bravo\n");

  // Unlike "n", the answer "c" ends the command and shows in the result.
  host::ConsoleKeys()->PushText("c");
  EXPECT_EQ(Run("cp a.txt b.txt").LastError, "0x15");
  EXPECT_EQ(ReadHostFile(First / "b.txt"), "bravo bravo\n");

  // "All" answers for every later file of the same command.
  ASSERT_EQ(Run("mkdir out").LastError, "0x0");
  WriteHostFile(First / "out" / "a.txt", "old a");
  WriteHostFile(First / "out" / "b.txt", "old b");
  // Only one key is queued although both files already exist in out, so the second one has to be
  // replaced on the strength of the first answer.
  host::ConsoleKeys()->PushText("a");
  Outcome All = Run("cp a.txt b.txt out");
  EXPECT_EQ(All.LastError, "0x0") << All.Output;
  EXPECT_EQ(ReadHostFile(First / "out" / "a.txt"), "alpha\n");
  EXPECT_EQ(ReadHostFile(First / "out" / "b.txt"), "bravo bravo\n");
  EXPECT_TRUE(fs::exists(First / "out" / "a.txt"));
  // Exactly two entries means that no temporary file of the replacement was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(First / "out"), fs::directory_iterator()), 2);
}

// The directory keeps its own name under the target, giving fs1:\dir. With -q the closing "- [ok]"
// is the whole output, with no line for each file.
TEST_F(FileCommandsTest, CpQuietCopiesTreesAcrossVolumes) {
  Outcome Out = Run("cp -r -q dir fs1:\\");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(Out.Output, "- [ok]\n");
  EXPECT_EQ(ReadHostFile(Second / "dir" / "inner.txt"), "inner\n");
  EXPECT_EQ(ReadHostFile(Second / "dir" / "sub" / "deep.nsh"), "echo deep\n");
  EXPECT_EQ(ReadHostFile(First / "dir" / "inner.txt"), "inner\n");
}

// The read-only state comes from the host's permission bits, and the content check shows that the
// target was not truncated before the refusal.
TEST_F(FileCommandsTest, CpRefusesAReadOnlyTargetAndLeavesItAlone) {
  WriteHostFile(Second / "locked.txt", "keep me");
  MakeReadOnly(Second / "locked.txt");
  Outcome Out = Run("cp a.txt fs1:\\locked.txt");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "cp: The destination is read-only."));
  EXPECT_EQ(ReadHostFile(Second / "locked.txt"), "keep me");
}

// The target differs from the source in case and in being a full path, while the host may treat
// A.TXT as another name. The command must still see one file; otherwise it would replace the
// source with itself.
TEST_F(FileCommandsTest, CpOntoItselfChangesNothing) {
  Outcome Out = Run("cp a.txt fs0:\\A.TXT");
  EXPECT_EQ(Out.LastError, "0x2") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "cp: The source and destination are the same."));
  EXPECT_EQ(ReadHostFile(First / "a.txt"), "alpha\n");
}

// A volume with little room: the copy must fail before the old target is touched, and leave no file behind.
class FullVolumeTest : public FileCommandsTest {
 protected:
  // Third is limited to 6000 bytes and starts with a 3000-byte target, so 3000 remain and the 5000
  // bytes of big.bin do not fit. Overwriting in place would end at 5000 bytes, within the limit,
  // but the old target has to stay until the new data is complete, so the copy needs room for
  // both.
  void Populate() override {
    FileCommandsTest::Populate();
    Third = MakeScratch("shell-files-c");
    WriteHostFile(First / "big.bin", std::string(5000, 'B'));
    WriteHostFile(Third / "target.bin", std::string(3000, 'T'));
  }
  void AddExtraVolumes() override {
    host::HostVolumeOptions Options;
    // The limit counts what is already on the volume, not just what is added.
    Options.SpaceLimit = 6000;
    ASSERT_NE(host::AddHostVolume(Third.string(), Options), nullptr);
  }
  // The engine stops in the base class first, so Third is deleted only once it is no longer served
  // as a volume.
  void TearDown() override {
    FileCommandsTest::TearDown();
    RemoveScratch(Third);
  }
  // Entries a user sees (the volume's attribute file left out).
  size_t EntriesOfThird() {
    size_t Count = 0;
    // Adds one for each name that does not start with ".fatattrs"; the comparison yields 0 or 1.
    for (auto &Entry : fs::directory_iterator(Third)) {
      Count += Entry.path().filename().string().rfind(".fatattrs", 0) != 0;
    }
    return Count;
  }
  fs::path Third;
};

TEST_F(FullVolumeTest, CopyThatDoesNotFitKeepsTheOldTarget) {
  host::ConsoleKeys()->PushText("y");
  Outcome Out = Run("cp big.bin fs2:\\target.bin");
  EXPECT_EQ(Out.LastError, "0xB") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "cp: Copy failure: insufficient capacity on destination media.")) << Out.Output;
  EXPECT_EQ(ReadHostFile(Third / "target.bin"), std::string(3000, 'T'));
  // One entry is the old target alone, so the failed copy has removed any temporary file.
  EXPECT_EQ(EntriesOfThird(), 1u);

  Out = Run("cp big.bin fs2:\\new.bin");
  EXPECT_EQ(Out.LastError, "0xB") << Out.Output;
  EXPECT_FALSE(fs::exists(Third / "new.bin"));
  EXPECT_EQ(EntriesOfThird(), 1u);

  // A cross-volume move that does not fit leaves the source where it was.
  Out = Run("mv big.bin fs2:\\");
  // Only failure is required here, not a particular code. What matters is that the source is
  // deleted after a complete copy and not before.
  EXPECT_NE(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ReadHostFile(First / "big.bin"), std::string(5000, 'B'));
  EXPECT_EQ(EntriesOfThird(), 1u);

  // What fits replaces the old target completely.
  host::ConsoleKeys()->PushText("y");
  // The 6 bytes of a.txt fit beside the old 3000. ReadHostFile is compared as a whole, so leftover
  // T's after the new text would be noticed.
  Out = Run("cp a.txt fs2:\\target.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ReadHostFile(Third / "target.bin"), "alpha\n");
  EXPECT_EQ(EntriesOfThird(), 1u);
}

// A volume whose SetInfo answers success and changes nothing, as the real firmware we boot on does: cp
// and mv still work, by copying, and every file a user had stays whole; attrib says it failed.
class NoRenameVolumeTest : public FileCommandsTest {
 protected:
  void Populate() override {
    FileCommandsTest::Populate();
    Third = MakeScratch("shell-files-norename");
    WriteHostFile(Third / "old.txt", "old target\n");
    WriteHostFile(Third / "keep.txt", "keep me\n");
  }
  void AddExtraVolumes() override {
    host::HostVolumeOptions Options;
    // Renaming a file goes through SetInfo as well, so on this volume a command cannot finish a
    // copy or a move by renaming and has to notice that nothing happened.
    Options.IgnoreFileInfoChanges = true;
    ASSERT_NE(host::AddHostVolume(Third.string(), Options), nullptr);
  }
  void TearDown() override {
    FileCommandsTest::TearDown();
    RemoveScratch(Third);
  }
  // A set, because the host returns directory entries in no fixed order. The volume's own
  // attribute file is left out.
  std::set<std::string> Names() {
    std::set<std::string> Out;
    for (auto &Entry : fs::directory_iterator(Third)) {
      std::string Name = Entry.path().filename().string();
      if (Name.rfind(".fatattrs", 0) != 0) Out.insert(Name);
    }
    return Out;
  }
  fs::path Third;
};

TEST_F(NoRenameVolumeTest, CpAndMvWorkByCopying) {
  // The cases share one volume and build on each other: the third moves the new.txt that the first
  // created, and the fourth moves the result onto keep.txt. They cannot be reordered or run alone.
  struct Case {
    const char *Line;
    const char *Keys;     // answers typed to the questions
    const char *Name;     // the file the line makes or replaces on fs2:
    const char *Content;  // what it holds afterwards
    std::set<std::string> After;
  };
  const Case Cases[] = {
      {"cp -q a.txt fs2:\\new.txt", "", "new.txt", "alpha\n", {"keep.txt", "new.txt", "old.txt"}},
      {"cp -q b.txt fs2:\\old.txt", "", "old.txt", "bravo bravo\n", {"keep.txt", "new.txt", "old.txt"}},
      {"mv fs2:\\new.txt fs2:\\moved.txt", "", "moved.txt", "alpha\n", {"keep.txt", "moved.txt", "old.txt"}},
      {"mv fs2:\\moved.txt fs2:\\keep.txt", "y", "keep.txt", "alpha\n", {"keep.txt", "old.txt"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Line);
    // Only the last case needs an answer. The copies use -q, and the first move has a target name
    // that is still free.
    host::ConsoleKeys()->PushText(C.Keys);
    Outcome Out = Run(C.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
    EXPECT_EQ(ReadHostFile(Third / C.Name), C.Content);
    // Comparing all names, not just the target, shows that a moved source is gone and that no
    // temporary or set-aside file remains.
    EXPECT_EQ(Names(), C.After);
  }
}

TEST_F(NoRenameVolumeTest, AnAttributeChangeTheFirmwareIgnoresIsAFailure) {
  // SetInfo reports success here, so attrib can only find out by looking at the attributes again
  // after the change.
  Outcome Out = Run("attrib +r fs2:\\keep.txt");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  // The same change on an ordinary volume succeeds, so the failure above comes from the volume and
  // not from the command line.
  Out = Run("attrib +r a.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
}

// What a copy cut short between its steps leaves: the next copy to that target puts it right first and
// does not fail because of it, however often it happened.
TEST_F(FileCommandsTest, CpRecoversWhatAnInterruptedCopyLeft) {
  // The cases follow the steps of a replacement: the new data goes to t.txt.partial-copy, the old
  // target is renamed to t.txt.previous-copy, the new file takes the name t.txt, and the old one
  // is deleted. Each case sets up the files as they stand after a stop at one of these points.
  struct Case {
    const char *Name;
    std::vector<std::pair<const char *, const char *>> Left;  // files on fs0: before the copy
  };
  const Case Cases[] = {
      {"unfinished new copy", {{"t.txt", "old\n"}, {"t.txt.partial-copy", "half"}}},
      {"old target moved aside", {{"t.txt.previous-copy", "old\n"}, {"t.txt.partial-copy", "alpha\n"}}},
      {"aside copy not yet deleted", {{"t.txt", "new\n"}, {"t.txt.previous-copy", "old\n"}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (auto &[Name, Content] : C.Left) WriteHostFile(First / Name, Content);
    // The leftovers are written once, so the first round does the recovery. The next two copy over
    // the target it produced and show that recovery leaves nothing that disturbs a later copy.
    for (int Round = 0; Round < 3; Round++) {
      Outcome Out = Run("cp -q a.txt t.txt");
      EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
      EXPECT_EQ(ReadHostFile(First / "t.txt"), "alpha\n");
      EXPECT_FALSE(fs::exists(First / "t.txt.partial-copy"));
      EXPECT_FALSE(fs::exists(First / "t.txt.previous-copy"));
    }
    // The second case describes a moment when t.txt does not exist, so the target of the case
    // before it must go.
    fs::remove(First / "t.txt");
  }
}

TEST_F(FileCommandsTest, CpAndTypeReadReadOnlySources) {
  MakeReadOnly(First / "a.txt");
  Outcome Out = Run("cp a.txt copy.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ReadHostFile(First / "copy.txt"), "alpha\n");
  // type ends its output with a newline of its own, in addition to the one in the file.
  EXPECT_EQ(Run("type a.txt").Output, "alpha\n\n");
}

// No answer is queued. Inside a script cp replaces the file without the question it asks at the
// prompt, and drops the "Copying" line, but still prints "- [ok]".
TEST_F(FileCommandsTest, CpInsideAScriptOverwritesSilently) {
  WriteHostFile(First / "copy.nsh", "cp a.txt b.txt\r\n");
  Outcome Out = Run("copy.nsh");
  EXPECT_EQ(ReadHostFile(First / "b.txt"), "alpha\n") << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "Overwrite?")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "Copying")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "- [ok]")) << Out.Output;
}

TEST_F(FileCommandsTest, MapNamesNewDevicesAndHandles) {
  fs::path Extra = MakeScratch("shell-files-extra");
  // The volume arrives after SetUp has built the mappings, so it has no name until map -u runs.
  // That update must leave the existing names and the current directory as they were.
  ASSERT_NE(host::AddHostVolume(Extra.string()), nullptr);
  EXPECT_EQ(GetDevicePathFromMap(u"FS2:"), nullptr);
  Outcome Out = Run("map -u");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_NE(GetDevicePathFromMap(u"FS2:"), nullptr) << Out.Output;
  EXPECT_NE(GetDevicePathFromMap(u"FS0:"), nullptr);
  EXPECT_EQ(Run("cd").Output, "FS0:\n");

  // A handle number names the device.
  const EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromMap(u"FS1:");
  ASSERT_NE(Path, nullptr);
  // LocateDevicePath moves the pointer it is given past the part of the path it matched. It gets a
  // copy so that Path stays at the start; the path's own bytes are not changed, which makes the
  // const_cast acceptable.
  EFI_DEVICE_PATH_PROTOCOL *Walk = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Walk, &Handle), EFI_SUCCESS);
  char Number[20];
  // The number is written in hexadecimal, the form in which the map command reads a handle.
  std::snprintf(Number, sizeof Number, "%x", static_cast<unsigned>(IndexFromHandle(Handle)));
  Out = Run(std::string("map second ") + Number);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "second:")) << Out.Output;
  EXPECT_NE(GetDevicePathFromMap(u"second:"), nullptr);
  // The engine must let go of Extra before the directory is deleted. Extra is not in Config, so
  // the restart below brings up only the two standard volumes.
  StopShell();
  RemoveScratch(Extra);
  ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);  // for TearDown
}

// ---- mv ----

TEST_F(FileCommandsTest, MvRenamesAndMovesIntoDirectories) {
  Outcome Out = Run("mv a.txt renamed.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Moving FS0:\\a.txt -> FS0:\\renamed.txt"));
  EXPECT_FALSE(fs::exists(First / "a.txt"));
  EXPECT_EQ(ReadHostFile(First / "renamed.txt"), "alpha\n");

  // The target is an existing directory, so the file moves into it and keeps its name. The first
  // move named something that did not exist and was a plain rename.
  Out = Run("mv renamed.txt \\dir");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "-> FS0:\\dir\\renamed.txt")) << Out.Output;
  EXPECT_EQ(ReadHostFile(First / "dir" / "renamed.txt"), "alpha\n");

  // A rename cannot cross volumes, so here the data must arrive on fs1: and the source must then
  // disappear from fs0:.
  Out = Run("mv fs0:\\b.txt fs1:\\");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "- [ok]"));
  EXPECT_FALSE(fs::exists(First / "b.txt"));
  EXPECT_EQ(ReadHostFile(Second / "b.txt"), "bravo bravo\n");
}

TEST_F(FileCommandsTest, MvOntoAnExistingFileAsksAndReplaces) {
  host::ConsoleKeys()->PushText("n");
  // Declining leaves both files as they were and still counts as success, the same as with cp.
  EXPECT_EQ(Run("mv a.txt b.txt").LastError, "0x0");
  EXPECT_EQ(ReadHostFile(First / "b.txt"), "bravo bravo\n");
  EXPECT_TRUE(fs::exists(First / "a.txt"));
  host::ConsoleKeys()->PushText("y");
  Outcome Out = Run("mv a.txt b.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ReadHostFile(First / "b.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(First / "a.txt"));
}

TEST_F(FileCommandsTest, MvRefusesTheCurrentDirectoryAndReadOnlyFiles) {
  ASSERT_EQ(Run("cd dir").LastError, "0x0");
  // The directory is named by its full path while it is also the current one; moving it would
  // leave the shell in a directory that no longer exists.
  Outcome Out = Run("mv fs0:\\dir fs0:\\moved");
  EXPECT_EQ(Out.LastError, "0x2");
  EXPECT_TRUE(Has(Out.Output, "Cannot move current working directory or its subdirectory.")) << Out.Output;
  // Back to the root first, as a.txt in the next command is looked up in the current directory.
  ASSERT_EQ(Run("cd \\").LastError, "0x0");
  MakeReadOnly(First / "a.txt");
  Out = Run("mv a.txt c.txt");
  // mv answers "0x2" for a read-only file, where rm answers "0xF"; see RmKeepsReadOnlyFiles.
  EXPECT_EQ(Out.LastError, "0x2");
  EXPECT_TRUE(Has(Out.Output, "Cannot move to or from a read-only file or directory 'FS0:\\a.txt'")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "a.txt"));
}

// ---- rm ----

TEST_F(FileCommandsTest, RmAsksBeforeASubtreeAndDeletesNothingOnNo) {
  host::ConsoleKeys()->PushText("n");
  Outcome Out = Run("rm dir");
  // Refusing the question gives rm a result of its own, "0x15", unlike the "0x0" of a declined cp
  // or mv.
  EXPECT_EQ(Out.LastError, "0x15") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Remove Subtree 'FS0:\\dir' [y/n]?")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "dir" / "sub" / "deep.nsh"));

  Out = Run("rm -q dir");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // With -q there is no question and no output at all when the deletion succeeds.
  EXPECT_EQ(Out.Output, "");
  EXPECT_FALSE(fs::exists(First / "dir"));
}

TEST_F(FileCommandsTest, RmOfADirectoryWithOnlyADotFileStillAsks) {
  // Only "." and ".." may be ignored when rm decides whether a directory is empty. A check for a
  // leading dot alone would take cfg for empty and delete it without asking.
  WriteHostFile(First / "cfg" / ".profile", "x");
  host::ConsoleKeys()->PushText("n");
  Outcome Out = Run("rm cfg");
  EXPECT_TRUE(Has(Out.Output, "Remove Subtree")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "cfg" / ".profile"));
}

TEST_F(FileCommandsTest, RmFindsEveryPathBeforeDeletingAny) {
  // a.txt comes first and could be deleted, yet it must survive: the missing second name has to be
  // found before any deletion begins.
  Outcome Out = Run("rm a.txt nosuch.txt");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_TRUE(Has(Out.Output, "rm: File not found - 'nosuch.txt'"));
  EXPECT_TRUE(fs::exists(First / "a.txt"));
  Out = Run("rm a.txt b.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Deleting 'FS0:\\a.txt'\nDelete successful.\n")) << Out.Output;
  EXPECT_FALSE(fs::exists(First / "a.txt"));
  EXPECT_FALSE(fs::exists(First / "b.txt"));
}

TEST_F(FileCommandsTest, RmRefusesTheCurrentDirectoryAndReadOnlyFiles) {
  // The current directory is one level below the one being deleted, so comparing the two for
  // equality is not enough; rm also has to refuse a parent.
  ASSERT_EQ(Run("cd dir\\sub").LastError, "0x0");
  Outcome Out = Run("rm fs0:\\dir");
  EXPECT_EQ(Out.LastError, "0x2");
  EXPECT_TRUE(Has(Out.Output, "Delete error.  Invalid target 'FS0:\\dir'")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "dir"));
}

// A case-sensitive host folder may hold several spellings of one name: a plain name means the one spelt
// exactly so, and with no such one the command cannot tell them apart and touches none.
TEST_F(FileCommandsTest, RmOfOneOfSeveralSpellingsTakesTheExactOne) {
  // Each file holds its own spelling as content. This needs a case-sensitive host file system,
  // where the three names are three files.
  for (const char *Name : {"Same.txt", "SAME.txt", "same.TXT"}) WriteHostFile(First / Name, Name);
  Outcome Out = Run("rm -q Same.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_FALSE(fs::exists(First / "Same.txt"));
  EXPECT_TRUE(fs::exists(First / "SAME.txt"));
  EXPECT_TRUE(fs::exists(First / "same.TXT"));
  // The two remaining files match only when case is ignored. With no exact spelling to prefer, the
  // name counts as not found.
  Out = Run("rm -q same.txt");
  EXPECT_EQ(Out.LastError, "0xE") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "rm: File not found - 'same.txt'")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "SAME.txt"));
  EXPECT_TRUE(fs::exists(First / "same.TXT"));
  // A wildcard still reaches them (the file list keeps one of names that differ only in case).
  Out = Run("rm -q sa*.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // Demands only that not both are left, because the list may hold just one of them and rm then
  // deletes only that one.
  EXPECT_FALSE(fs::exists(First / "SAME.txt") && fs::exists(First / "same.TXT"));
}

TEST_F(FileCommandsTest, RmRefusesTheCurrentDirectoryHoweverItIsNamed) {
  ASSERT_EQ(Run("cd dir\\sub").LastError, "0x0");
  // Covers a parent, another case, a path from the root, a relative path through the parent and a
  // trailing backslash. From dir\sub, "..\sub" leads back to the current directory, so the
  // comparison has to use resolved paths and not the text typed. With -q the refusal must hold
  // without a question to fall back on.
  for (const char *Line :
       {"rm -q fs0:\\dir", "rm -q FS0:\\DIR\\SUB", "rm -q \\dir\\sub", "rm -q ..\\sub", "rm -q fs0:\\dir\\sub\\"}) {
    SCOPED_TRACE(Line);
    Outcome Out = Run(Line);
    EXPECT_EQ(Out.LastError, "0x2") << Out.Output;
    EXPECT_TRUE(Has(Out.Output, "Delete error.  Invalid target")) << Out.Output;
    EXPECT_TRUE(fs::exists(First / "dir" / "sub" / "deep.nsh"));
  }
}

TEST_F(FileCommandsTest, RmKeepsReadOnlyFiles) {
  // The two halves make a file read-only in different ways, first through host permissions and
  // then through attrib. Both must lead to the same result, with or without -q.
  MakeReadOnly(First / "a.txt");
  Outcome Out = Run("rm a.txt");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  EXPECT_TRUE(fs::exists(First / "a.txt"));
  ASSERT_EQ(Run("attrib +r b.txt").LastError, "0x0");
  Out = Run("rm -q b.txt");
  EXPECT_EQ(Out.LastError, "0xF") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Delete error.  Couldn't open file: Access Denied")) << Out.Output;
  EXPECT_TRUE(fs::exists(First / "b.txt"));
}

// ---- map ----

TEST_F(FileCommandsTest, MapShowsDefinesAndDeletesNames) {
  Outcome Out = Run("map");
  EXPECT_TRUE(Has(Out.Output, "Mapping table\n      FS0: Alias(s):")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "          VenHw(")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "Handle:"));
  EXPECT_TRUE(Has(Run("map -v").Output, "         Handle:      ["));
  // Naming a mapping switches -v back to the short form, unless -r is given too, as the next line
  // shows.
  EXPECT_FALSE(Has(Run("map -v fs0:").Output, "Handle:"));
  EXPECT_TRUE(Has(Run("map -r -v fs0:").Output, "Handle:"));

  Out = Run("map usb1 fs0:");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "usb1:")) << Out.Output;
  EXPECT_NE(GetDevicePathFromMap(u"usb1:"), nullptr);
  // Deleting needs the colon, and the table above has "map -d fs0" failing without it. Looking a
  // name up is more lenient: "map -sfo fs1" below finds FS1:.
  Out = Run("map -d usb1:");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(GetDevicePathFromMap(u"usb1:"), nullptr);

  Out = Run("map -sfo fs1");
  EXPECT_EQ(Out.Output.rfind("ShellCommand,\"map\"\nMappings,\"FS1:\",\"VenHw(", 0), 0u) << Out.Output;
}

TEST_F(FileCommandsTest, MapRebuildsDeletedNames) {
  // Takes away a name the startup mappings had given, so that its return below can only come from
  // map -r.
  ASSERT_EQ(Run("map -d fs1:").LastError, "0x0");
  EXPECT_EQ(GetDevicePathFromMap(u"FS1:"), nullptr);
  Outcome Out = Run("map -r");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_NE(GetDevicePathFromMap(u"FS1:"), nullptr);
  // The current directory survives the rebuild.
  EXPECT_EQ(Run("cd").Output, "FS0:\n");
}

// ---- attrib, vol, touch, type ----

TEST_F(FileCommandsTest, AttribShowsAndChangesAttributes) {
  // The letters stand in a five-column field with a fixed place for each: D is first, A second and
  // R fifth. Archive with read-only is therefore " A  R", and with read-only removed the last
  // column turns blank while the name stays in place.
  ASSERT_EQ(Run("attrib +r +a a.txt").LastError, "0x0");
  Outcome Out = Run("attrib a.txt");
  EXPECT_EQ(Out.Output, "Attrib:  A  R a.txt\n");
  // Removing read-only alone is written too.
  ASSERT_EQ(Run("attrib -r a.txt").LastError, "0x0");
  EXPECT_EQ(Run("attrib a.txt").Output, "Attrib:  A    a.txt\n");
  // Without arguments attrib lists the entries of the current directory.
  EXPECT_TRUE(Has(Run("attrib").Output, "Attrib: D     dir\n"));
}

TEST_F(FileCommandsTest, VolSetsAndClearsTheLabel) {
  Outcome Out = Run("vol fs0: -n NEWLABEL");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(Out.Output.rfind("Volume NEWLABEL (rw)\n", 0), 0u) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, " bytes in each allocation unit\n"));
  // Without an argument vol describes the current volume, here fs0:.
  EXPECT_EQ(Run("vol").Output.rfind("Volume NEWLABEL (rw)\n", 0), 0u);
  // The two blanks are the empty label between its separators.
  EXPECT_EQ(Run("vol -d").Output.rfind("Volume  (rw)\n", 0), 0u);
}

TEST_F(FileCommandsTest, TouchUpdatesTreesAndStopsAtReadOnlyFiles) {
  // Moves the stamp two days back so that any change by touch is visible, whatever time the
  // virtual clock shows.
  auto Old = fs::last_write_time(First / "dir" / "inner.txt") - std::chrono::hours(48);
  fs::last_write_time(First / "dir" / "inner.txt", Old);
  Outcome Out = Run("touch -r dir");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // The firmware clock (the test machine's virtual one) gives the new stamp.
  EXPECT_NE(fs::last_write_time(First / "dir" / "inner.txt"), Old);
  EFI_TIME Now = {};
  ASSERT_EQ(gRT->GetTime(&Now, nullptr), EFI_SUCCESS);
  char Expected[40];
  // The -sfo listing writes the date as day.month.year and ends the record with it, hence the
  // newline in the expected text.
  std::snprintf(Expected, sizeof Expected, "\"%02d.%02d.%04d\"\n", Now.Day, Now.Month, Now.Year);
  EXPECT_TRUE(Has(Run("ls -sfo dir\\inner.txt").Output, Expected));

  MakeReadOnly(First / "dir" / "inner.txt");
  Out = Run("touch -r dir");
  // The message gives the full path of the file that stopped the walk, although the command named
  // only dir.
  EXPECT_TRUE(Has(Out.Output, "touch: Cannot open file - 'FS0:\\dir\\inner.txt'")) << Out.Output;
  EXPECT_NE(Out.LastError, "0x0");
}

TEST_F(FileCommandsTest, TypePrintsEightBitAndUcs2Text) {
  // Covers three conversions at once: the tab comes out as a dot, CR LF as a single newline, and
  // the end gets a newline although the file has none.
  WriteHostFile(First / "lf.txt", "one\ttwo\nthree\r\nfour");
  Outcome Out = Run("type lf.txt");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_EQ(Out.Output, "one.two\nthree\nfour\n");
  // FF FE marks little-endian 16-bit text and lets type choose the format itself. The lengths are
  // given explicitly because a plain literal would end at its first zero byte.
  std::string Wide = std::string("\xFF\xFE", 2) + std::string("h\0i\0\n\0", 6);
  WriteHostFile(First / "wide.txt", Wide);
  EXPECT_EQ(Run("type wide.txt").Output, "hi\n\n");
  // -u reads byte pairs as one character each.
  WriteHostFile(First / "pairs.txt", std::string("A\0B\0", 4));
  EXPECT_EQ(Run("type -u pairs.txt").Output, "AB\n");
  // The file's text is shown as it is: percent signs and carets are no colour markers.
  WriteHostFile(First / "marks.txt", "100% %H bold ^% %N end");
  EXPECT_EQ(Run("type marks.txt").Output, "100% %H bold ^% %N end\n");
}

// ---- a FAT disk image made and checked with mtools ----

std::string HostShell(const std::string &Command) {
  // Runs a host command and returns what it prints, with errors merged in, so comparing with ""
  // checks that a tool had nothing to say. A failure appends "<exit N>", which callers search for
  // when a tool normally prints something. N is the raw status from pclose, so an exit code of 1
  // appears as 256 on Linux.
  std::string Out;
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return "<no shell>";
  char Buffer[512];
  while (size_t Got = fread(Buffer, 1, sizeof Buffer, Pipe)) Out.append(Buffer, Got);
  int Status = pclose(Pipe);
  if (Status != 0) Out += "\n<exit " + std::to_string(Status) + ">";
  return Out;
}

// fs0: and fs1: as before, and a 2 MiB MBR disk whose one partition (from 1 MiB) holds FAT12 with a file
// the test then tries to replace with one that does not fit.
class DiskImageTest : public FileCommandsTest {
 protected:
  void Populate() override {
    FileCommandsTest::Populate();
    // Tells mtools to skip its checks of the disk geometry. It must be set before the first tool
    // runs, since child processes inherit it.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    Image = (Second / "disk.img").string();
    // The @@1M suffix makes mtools start 1 MiB into the file, where the partition begins. The
    // quotes are for the host's shell, as the string is pasted into command lines.
    Part = "'" + Image + "@@1M'";
    std::string Mbr(512, '\0');
    // Stores a number with its lowest byte first, as the partition table requires; 2048 becomes 00
    // 08 00 00.
    auto Put32 = [&](size_t At, UINT32 Value) {
      for (int Index = 0; Index < 4; ++Index) Mbr[At + Index] = static_cast<char>(Value >> (8 * Index));
    };
    // The first partition entry starts at byte 446, with the type at +4, the first sector at +8
    // and the sector count at +12. With 512-byte sectors, 2048 is 1 MiB both for the start and for
    // the length, which matches the @@1M above.
    Mbr[446 + 4] = static_cast<char>(0x0C);
    Put32(446 + 8, 2048);
    Put32(446 + 12, 2048);
    Mbr[510] = static_cast<char>(0x55);
    // The last two bytes of the sector are the signature that marks it as a valid boot record.
    Mbr[511] = static_cast<char>(0xAA);
    WriteHostFile(Image, Mbr);
    // Grows the file from one sector to 4096 sectors, or 2 MiB, filled with zeros. This has to
    // precede mformat, which needs the partition's space to exist.
    fs::resize_file(Image, 4096 * 512);
    ASSERT_EQ(HostShell("mformat -i " + Part + " -v FIXTURE ::"), "");
    WriteHostFile(Second / "old.txt", "old target\n");
    ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + (Second / "old.txt").string() + "' ::/old.txt"), "");
    // Twice the size of the whole partition, so it cannot fit whatever else is stored there.
    WriteHostFile(First / "huge.bin", std::string(2 * 1024 * 1024, 'H'));
    // Populate runs before Start, so the disk is part of the machine from the beginning and again
    // after a restart from Config.
    Config.Disks = {Image};
  }
  std::string Image;
  std::string Part;
};

TEST_F(DiskImageTest, CommandsSeeThePartitionAndLeaveItConsistent) {
  // The disk's path sorts first, so its partition is fs0:; the host directories follow.
  Run("fs1:");
  Outcome Map = Run("map");
  EXPECT_TRUE(Has(Map.Output, "      FS0: Alias(s):HD0b:;BLK1:\n          VenHw(")) << Map.Output;
  EXPECT_TRUE(Has(Map.Output, "HD(1,MBR,")) << Map.Output;
  EXPECT_TRUE(Has(Run("map -v fs0:").Output, "FS0:"));
  EXPECT_TRUE(Has(Run("map -r -v").Output, "Media Type:  HardDisk"));

  Outcome Vol = Run("vol fs0:");
  EXPECT_EQ(Vol.Output.rfind("Volume FIXTURE (rw)\n", 0), 0u) << Vol.Output;

  host::ConsoleKeys()->PushText("y");
  Outcome Full = Run("cp huge.bin fs0:\\old.txt");
  EXPECT_EQ(Full.LastError, "0xB") << Full.Output;
  host::ConsoleKeys()->PushText("y");
  Outcome Copy = Run("cp a.txt fs0:\\new.txt");
  EXPECT_EQ(Copy.LastError, "0x0") << Copy.Output;
  EXPECT_EQ(Run("mkdir fs0:\\tree\\leaf").LastError, "0x0");
  EXPECT_EQ(Run("cp -q b.txt fs0:\\tree\\leaf").LastError, "0x0");
  EXPECT_EQ(Run("mv fs0:\\new.txt fs0:\\moved.txt").LastError, "0x0");

  // The engine must have finished with the image before the host tools read it.
  StopShell();
  // The host tools now judge the disk independently of the shell: the old target survived the
  // failed copy, and the later copies and the move arrived.
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/old.txt"), "old target\n");
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/moved.txt"), "alpha\n");
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/tree/leaf/b.txt"), "bravo bravo\n");
  std::string Listing = HostShell("mdir -i " + Part + " -b ::/");
  // ".part" would also match the ".partial-copy" name that cp uses while it writes.
  EXPECT_EQ(Listing.find(".part"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("new.txt"), std::string::npos) << Listing;
  // Skipping one block of 1 MiB cuts the partition out into a file of its own, because fsck.fat
  // expects the file system to start at the first byte.
  ASSERT_EQ(HostShell("dd status=none bs=1M skip=1 if='" + Image + "' of='" + Image + ".part1'"), "");
  // With -n fsck.fat only reports and changes nothing. It exits with an error when it finds
  // damage, and HostShell turns that into "<exit".
  std::string Check = HostShell("fsck.fat -n '" + Image + ".part1'");
  EXPECT_EQ(Check.find("<exit"), std::string::npos) << Check;
  ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);  // for TearDown
}

// The volume has room for the data but not for the directory entry of the temporary file as well: the
// free-space check passes and the write comes up short. The copy must fail and leave the old target.
class ShortWriteTest : public DiskImageTest {
 protected:
  void Populate() override {
    DiskImageTest::Populate();
    ASSERT_EQ(HostShell("mmd -i " + Part + " ::/SUB"), "");
    // "." and ".." and fourteen short names fill the subdirectory's one 512-byte cluster.
    WriteHostFile(Second / "empty", "");
    // Directory entries are 32 bytes, so a 512-byte cluster holds 16: "." and "..", these thirteen
    // files and OLD.BIN. The names are short enough to need one entry each, so any further name
    // makes the directory grow by a cluster.
    for (int Index = 1; Index <= 13; ++Index) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "F%02d", Index);
      ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + (Second / "empty").string() + "' ::/SUB/" + Name), "");
    }
    WriteHostFile(Second / "old", "old data\n");
    ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + (Second / "old").string() + "' ::/SUB/OLD.BIN"), "");
    // Leave exactly two free clusters: what the new data needs, none for the directory to grow.
    std::string Listing = HostShell("mdir -i " + Part + " ::/");
    // mdir ends with a line giving the free bytes. The loop below walks from the start of that
    // line to the text and keeps only digits, so grouping characters in the number do not matter.
    size_t At = Listing.find(" bytes free");
    ASSERT_NE(At, std::string::npos) << Listing;
    size_t Start = Listing.rfind('\n', At) + 1;
    std::string Digits;
    for (size_t Index = Start; Index < At; ++Index) {
      if (Listing[Index] >= '0' && Listing[Index] <= '9') Digits += Listing[Index];
    }
    long long Free = std::stoll(Digits);
    ASSERT_GT(Free, 1024);
    // Filling all but 1024 bytes leaves two clusters of 512. This must be the last write to the
    // image, as anything later would change the free count. The root directory of a FAT12 volume
    // has a fixed size, so FILLER's own entry takes no cluster.
    WriteHostFile(Second / "filler", std::string(static_cast<size_t>(Free - 1024), 'f'));
    ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + (Second / "filler").string() + "' ::/FILLER"), "");
    // The 1024 bytes match the free space exactly and pass the check made beforehand. The
    // temporary file's entry then takes one of the two clusters, and just 512 bytes are left for
    // the data.
    WriteHostFile(First / "new.bin", std::string(1024, 'n'));
  }
};

TEST_F(ShortWriteTest, AShortWriteFailsTheCopyAndKeepsTheOldTarget) {
  Run("fs1:");
  host::ConsoleKeys()->PushText("y");
  Outcome Out = Run("cp new.bin fs0:\\SUB\\OLD.BIN");
  EXPECT_NE(Out.LastError, "0x0") << Out.Output;
  // The message names the target the user typed and not the temporary file that was being written.
  EXPECT_TRUE(Has(Out.Output, "cp: writing 'FS0:\\SUB\\OLD.BIN': IO Error")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "- [ok]")) << Out.Output;
  StopShell();
  // Read from the image by mtype, so it shows what is on the disk and not what the shell believes
  // is there.
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/SUB/OLD.BIN"), "old data\n");
  std::string Listing = HostShell("mdir -i " + Part + " -b ::/SUB");
  EXPECT_EQ(Listing.find(".part"), std::string::npos) << Listing;
  ASSERT_EQ(HostShell("dd status=none bs=1M skip=1 if='" + Image + "' of='" + Image + ".part1'"), "");
  std::string Check = HostShell("fsck.fat -n '" + Image + ".part1'");
  EXPECT_EQ(Check.find("<exit"), std::string::npos) << Check;
  ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);  // for TearDown
}

// Stamps of a volume that keeps UTC, shown in the zone of the firmware clock.
class ClockZoneTest : public FileCommandsTest {
 protected:
  void Populate() override {
    FileCommandsTest::Populate();
    Utc = MakeScratch("shell-files-utc");
    WriteHostFile(Utc / "leap.txt", "x");
    // 00:30 UTC on 1 March 2024.
    struct timespec Times[2] = {{1709253000, 0}, {1709253000, 0}};
    // Sets both access and modification time to the same fixed moment, so the expected text does
    // not depend on when the test runs.
    utimensat(AT_FDCWD, (Utc / "leap.txt").c_str(), Times, 0);
  }
  void AddExtraVolumes() override {
    host::HostVolumeOptions Options;
    // Declares that this volume's stamps are in UTC, which gives ls a known zone to convert from.
    Options.TimeZone = 0;
    ASSERT_NE(host::AddHostVolume(Utc.string(), Options), nullptr);
  }
  void TearDown() override {
    FileCommandsTest::TearDown();
    RemoveScratch(Utc);
  }
  fs::path Utc;
};

TEST_F(ClockZoneTest, LsShowsStampsInTheClockZone) {
  // Before the clock's zone is changed, the stamp appears with the time that was stored.
  Outcome Stored = Run("ls -sfo fs2:\\leap.txt");
  EXPECT_TRUE(Has(Stored.Output, "\"00:30:00\",\"01.03.2024\"\n")) << Stored.Output;
  // A clock an hour behind UTC (local = UTC - 60 minutes) moves the stamp back onto the leap day.
  EFI_TIME Now = {};
  // Reads the clock first so that the SetTime below changes the zone and keeps the date and time
  // as they are.
  ASSERT_EQ(gRT->GetTime(&Now, nullptr), EFI_SUCCESS);
  Now.TimeZone = 60;
  ASSERT_EQ(gRT->SetTime(&Now), EFI_SUCCESS);
  Outcome Shifted = Run("ls -sfo fs2:\\leap.txt");
  // 00:30 on 1 March less 60 minutes is 23:30 on 29 February, so the hour, the day and the month
  // all change.
  EXPECT_TRUE(Has(Shifted.Output, "\"23:30:00\",\"29.02.2024\"\n")) << Shifted.Output;
  // The plain listing must apply the same shift, though it writes the date as month/day/year where
  // -sfo uses day.month.year.
  Outcome Listed = Run("ls fs2:\\leap.txt");
  EXPECT_TRUE(Has(Listed.Output, "02/29/2024  23:30")) << Listed.Output;
}
}  // namespace
