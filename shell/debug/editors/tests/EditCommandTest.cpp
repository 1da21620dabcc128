// "edit" run from the shell's command line with scripted keys on the screen grid; the screen rows and the
// file left on the host volume are compared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/console/Console.h"
#include "host/storage/Storage.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::ReadHostFile;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

std::string Ucs2(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    Out += C;
    Out += '\0';
  }
  return Out;
}

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

class EditCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/edit-command-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    Config.Volumes = {Dir.string()};
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    Run("fs0:");
  }
  void TearDown() override {
    in_process_shell::Stop();
    std::error_code Ignored;
    fs::permissions(Dir / "a.txt", fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(Dir, Ignored);
  }
  // Runs a line with the keys queued; returns what it wrote to the screen.
  std::string Run(const std::string &Line, const std::string &Keys = "") {
    if (!Keys.empty()) EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
    size_t Before = host::ConsoleGrid()->Transcript().size();
    std::u16string Text = Widen(Line);
    EFI_STATUS Status = EFI_SUCCESS;
    RunCommandLine(Text.c_str(), &Status);
    const CHAR16 *Value = GetEnv(u"lasterror");
    LastError = Value != nullptr ? Narrow(Value) : "";
    return host::ConsoleGrid()->Transcript().substr(Before);
  }

  host::MachineConfig Config;
  fs::path Dir;
  std::string LastError;
};

TEST_F(EditCommandTest, TypesSavesAndExitsANewFile) {
  Run("edit new.txt", "hello{enter}world{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "new.txt"), "\xFF\xFE" + Ucs2("hello\r\nworld"));
  EXPECT_EQ(LastError, "0x0");
}

TEST_F(EditCommandTest, EditingKeysOnAnAsciiFile) {
  WriteHostFile(Dir / "a.txt", "one\ntwo\nthree\n");
  // Down, End, type; Home on line 3 and Backspace joins it to line 2; Delete at the end of line 1 joins
  // line 2 to it; Insert then overwrite.
  Run("edit a.txt", "{down}{end}!{down}{home}{bs}{up}{end}{del}{home}{ins}ON{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "ONetwo!three\n");
}

TEST_F(EditCommandTest, SplitKeepsEachLineEnd) {
  WriteHostFile(Dir / "a.txt", "abcd\r\nxy");
  Run("edit a.txt", "{right}{right}{enter}{down}{end}{enter}z{ctrl-s}{enter}{ctrl-q}");
  // "ab" keeps CR LF; "cd" (new, no end of its own) takes CR LF; the typed last line follows "xy".
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "ab\r\ncd\r\nxy\r\nz");
}

TEST_F(EditCommandTest, ReadOnlyFileRefusesEdits) {
  WriteHostFile(Dir / "a.txt", "fixed\n");
  fs::permissions(Dir / "a.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  Run("edit a.txt", "x{tab}{del}{ctrl-t}{ctrl-k}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "fixed\n");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Read Only File Can Not Be Modified"));
}

TEST_F(EditCommandTest, ExitAsksAndNoLeavesTheFile) {
  WriteHostFile(Dir / "a.txt", "keep\n");
  std::string Shown = Run("edit a.txt", "zzz{ctrl-q}n");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "keep\n");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "File modified. Save (Yes/No/Cancel) ? "));
}

TEST_F(EditCommandTest, ExitCancelStaysThenYesSaves) {
  WriteHostFile(Dir / "a.txt", "keep\n");
  Run("edit a.txt", "A{ctrl-q}c{ctrl-q}q{ctrl-q}y");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "Akeep\n");
}

TEST_F(EditCommandTest, CutAndPasteLines) {
  WriteHostFile(Dir / "a.txt", "1\n2\n3");
  Run("edit a.txt", "{ctrl-k}{down}{ctrl-u}{ctrl-u}{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "2\n1\n1\n3");
}

TEST_F(EditCommandTest, GoToLineAndFileType) {
  WriteHostFile(Dir / "a.txt", "a\nb\nc\n");
  Run("edit a.txt", "{ctrl-g}3{enter}C{ctrl-g}9{enter}{f10}{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "\xFF\xFE" + Ucs2("a\nb\nCc\n"));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "No Such Line"));
}

TEST_F(EditCommandTest, StatusRowShowsPositionAndMode) {
  WriteHostFile(Dir / "a.txt", "abc\n");
  // The screen is cleared at exit: the transcript holds what the rows showed.
  Run("edit a.txt", "{right}{f11}{ctrl-q}");
  std::string Transcript = host::ConsoleGrid()->Transcript();
  EXPECT_TRUE(Has(Transcript, "UEFI EDIT a.txt"));
  EXPECT_TRUE(Has(Transcript, "2 Lines Read"));
  EXPECT_TRUE(Has(Transcript, " 1,2"));
  EXPECT_TRUE(Has(Transcript, "|INS|   Help: Ctrl-E"));
  EXPECT_TRUE(Has(Transcript, "Unknown Command"));
}

TEST_F(EditCommandTest, CommandLineErrors) {
  std::string Shown = Run("edit a b");
  EXPECT_TRUE(Has(Shown, "edit: Too many arguments.")) << Shown;
  EXPECT_EQ(LastError, "0x2");
  Shown = Run("edit -x");
  EXPECT_TRUE(Has(Shown, "edit: Unknown flag - '-x'")) << Shown;
  EXPECT_EQ(LastError, "0x2");
}

TEST_F(EditCommandTest, DirectoryIsRefusedAfterTheScreenIsRestored) {
  fs::create_directory(Dir / "sub");
  std::string Shown = Run("edit sub");
  EXPECT_TRUE(Has(Shown, "edit: Directory Can Not Be Edited")) << Shown;
  EXPECT_EQ(LastError, "0x0");
}

}  // namespace

namespace {

struct ReplaceCase {
  const char *Name;
  const char *Before;
  const char *Keys;
  const char *After;
};

// Each starts at line 1, column 1 with the search and replacement typed at the prompts.
const ReplaceCase kReplaceCases[] = {
    {"YesThenStop", "ab ab\nab\n", "{ctrl-r}ab{enter}X{enter}yn", "X ab\nab\n"},
    {"NoThenYes", "ab ab\nab\n", "{ctrl-r}ab{enter}X{enter}nyyn", "ab X\nab\n"},
    {"All", "ab ab\nxab\n", "{ctrl-r}ab{enter}XYZ{enter}a", "XYZ XYZ\nxXYZ\n"},
    {"AllAfterCursor", "ab\nab ab\n", "{down}{ctrl-r}ab{enter}{enter}a", "ab\n \n"},
    {"LongerReplacementSkipped", "aa\n", "{ctrl-r}a{enter}aa{enter}yyyn", "aaaa\n"},
    {"Cancel", "ab\n", "{ctrl-r}ab{enter}X{enter}c", "ab\n"},
    {"NotFound", "ab\n", "{ctrl-r}zz{enter}X{enter}", "ab\n"},
    {"SearchThenType", "one two two\n", "{ctrl-f}two{enter}n{right}!", "one t!wo two\n"},
    {"SearchNextToLast", "one two two\n", "{ctrl-f}two{enter}yn{right}!", "one two t!wo\n"},
};

class ReplaceTable : public EditCommandTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceTable, ChangesTheFileAsChosen) {
  const ReplaceCase &Case = GetParam();
  WriteHostFile(Dir / "a.txt", Case.Before);
  Run("edit a.txt", std::string(Case.Keys) + "{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), Case.After);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceTable, ::testing::ValuesIn(kReplaceCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EditCommandTest, ReplaceAllLeavesAReadOnlyFile) {
  WriteHostFile(Dir / "a.txt", "ab ab\n");
  fs::permissions(Dir / "a.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  Run("edit a.txt", "{ctrl-r}ab{enter}X{enter}a{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "ab ab\n");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Read Only File Can Not Be Modified"));
}

}  // namespace

namespace {

TEST_F(EditCommandTest, HelpClosesOnlyOnCtrlW) {
  WriteHostFile(Dir / "a.txt", "abc\n");
  Run("edit a.txt", "{ctrl-e}{esc}q{ctrl-w}Z{ctrl-s}{enter}{ctrl-q}");
  // Esc and q went to the help screen; only Z reached the file.
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "Zabc\n");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Use Ctrl-W to exit this help"));
}

TEST_F(EditCommandTest, OpenFileSwitchesAndAFailedOpenKeepsTheCurrentOne) {
  WriteHostFile(Dir / "a.txt", "first\n");
  WriteHostFile(Dir / "b.txt", "second\n");
  fs::create_directory(Dir / "sub");
  // The directory is refused and a.txt stays; its change is dropped at the next open's question.
  Run("edit a.txt", "{ctrl-o}sub{enter}1{ctrl-o}nb.txt{enter}2{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "a.txt"), "first\n");
  EXPECT_EQ(ReadHostFile(Dir / "b.txt"), "2second\n");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Directory Can Not Be Edited"));
}

}  // namespace

namespace {

// Each allocation of an edit-and-save session failed in turn: the session ends cleanly and the file is
// the old one or the edited one, never gone (a lookup that fails must not pass for a missing file).
TEST_F(EditCommandTest, FailedAllocationsLeaveAWholeFile) {
  bool Untouched = false;
  for (UINTN Nth = 1; Nth < 3000 && !Untouched; ++Nth) {
    for (const auto &Entry : fs::directory_iterator(Dir)) fs::remove_all(Entry.path());
    WriteHostFile(Dir / "a.txt", "ab\n");
    host::ConsoleKeys()->Clear();
    ASSERT_TRUE(host::ConsoleKeys()->PushText("x{ctrl-s}{enter}{ctrl-q}y{ctrl-q}n{ctrl-q}n"));
    host::FailAllocationAfter(Nth);
    host::RunOutcome Outcome = host::RunGuarded([] {
      EFI_STATUS Status = EFI_SUCCESS;
      RunCommandLine(u"edit a.txt", &Status);
    });
    Untouched = !host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    EXPECT_NE(Outcome.How, host::RunEnd::Deadlock) << Nth;
    std::string Left = ReadHostFile(Dir / "a.txt");
    // A save prompt that could not be shown leaves Enter to split the line.
    EXPECT_TRUE(Left == "ab\n" || Left == "xab\n" || Left == "x\nab\n") << Nth << ": " << Left;
    if (Untouched) EXPECT_EQ(Left, "xab\n");
  }
  EXPECT_TRUE(Untouched);
}

}  // namespace
