// Lines that would expand or recurse without end: pipes, aliases and scripts that feed themselves, and
// substitutions that multiply. Each runs in the in-process shell on a host volume and must end with its
// own message, leaving the shell usable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "shell/core/Mappings.h"
#include "shell/core/Script.h"
#include "shell/core/tests/InProcessShell.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

const std::string kTooDeep =
    "Commands are nested too deeply (more than 64 pipes, aliases and scripts inside one another).\n";

class NestingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Scratch.Made());
    ASSERT_EQ(in_process_shell::StartOnFolder(Volume), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(ActiveScript(), nullptr);
    EXPECT_EQ(ShellNestingDepth(), 0u);
    in_process_shell::Stop();
  }

  std::string Run(const std::string &Line, EFI_STATUS *Status = nullptr) {
    in_process_shell::LineOutcome Out = in_process_shell::RunLine(Line);
    if (Status != nullptr) *Status = Out.Status;
    return Out.Output;
  }

  std::string Var(const CHAR16 *Name) {
    const CHAR16 *Value = GetEnv(Name);
    std::string Out = Value != nullptr ? Narrow(Value) : "<absent>";
    RestoreReturnedBuffers(nullptr);
    return Out;
  }

  in_process_shell::ScratchFolder Scratch{"shell-nesting"};
  const fs::path &Volume = Scratch.Path();
};

struct LineCase {
  const char *Name;
  std::vector<std::string> Setup;  // lines run first, output not checked
  std::string Line;
  std::string Expected;  // the whole transcript of Line
};

class LineTable : public NestingTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTable, EndsWithItsOwnOutput) {
  const LineCase &Case = GetParam();
  for (const std::string &Setup : Case.Setup) Run(Setup);
  EXPECT_EQ(Run(Case.Line), Case.Expected) << Case.Name;
  // The shell still works afterwards.
  EXPECT_EQ(Run("echo ok"), "ok\n") << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, LineTable,
    ::testing::Values(
        // Once substituted, "^%" stays a literal percent on both sides of the pipe.
        LineCase{
            "PipeRightSideIsNotSubstitutedAgain", {"set va \"echo | echo 1^% ^^% ^%va^%\""}, "%va%", "1% % %va%\n"},
        LineCase{
            "PipeLeftSideIsNotSubstitutedAgain", {"set va \"echo 1^% ^^% ^%va^% | echo\""}, "%va%", "Echo is on.\n"},
        LineCase{"AliasCallingItselfThroughAPipe",
                 {"alias x \"echo hi | x\""},
                 "x",
                 "'x' is not recognized as an internal or external command, operable program, or script file.\n"},
        LineCase{"AliasOfAnotherAliasOnAPipeSide",
                 {"alias sayit \"echo said\"", "alias relay \"echo in | sayit\""},
                 "relay",
                 "said\n"},
        LineCase{"PipeSideKeepsItsOwnAliasOnce", {"alias pr \"echo piped\""}, "echo x | pr", "piped\n"}),
    [](const ::testing::TestParamInfo<LineCase> &Info) { return std::string(Info.param.Name); });

TEST_F(NestingTest, AVariableSetThroughAPipeKeepsTheLiteralText) {
  Run("set path2 value-of-path2");
  Run("set y ^%path2^% | echo");
  EXPECT_EQ(Var(u"y"), "%path2%");
  Run("set z ^%path2^%");
  EXPECT_EQ(Var(u"z"), "%path2%");
}

TEST_F(NestingTest, AScriptCallingItselfStopsAtTheNestingLimit) {
  WriteHostFile(Volume / "self.nsh", "@echo -off\nself.nsh\n");
  std::string Out = Run("self.nsh");
  EXPECT_NE(Out.find(kTooDeep), std::string::npos) << Out.substr(0, 400);
  // Said once, at the deepest level only.
  EXPECT_EQ(Out.find(kTooDeep), Out.rfind(kTooDeep));
}

TEST_F(NestingTest, TooManyPipesOnOneLineRunNothing) {
  std::string Line = "echo start";
  for (int I = 0; I < 2000; I++) Line += " | echo x";
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Run(Line, &Status), kTooDeep);
  EXPECT_EQ(Status, EFI_ABORTED);
  // Below the limit a long pipe still works.
  Line = "echo start";
  for (int I = 0; I < 20; I++) Line += " | echo x";
  EXPECT_EQ(Run(Line), "x\n");
}

TEST_F(NestingTest, AnExpansionThatMultipliesStopsWithAMessage) {
  // Variables are substituted in the order they were made: each refers twice to the next one, so every
  // pass doubles the line.
  for (int I = 0; I < 25; I++) {
    std::string Next = "^%v" + std::to_string(I + 1) + "^%";
    Run("set v" + std::to_string(I) + " " + Next + Next);
  }
  Run("set v25 0123456789");
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Out = Run("echo %v0%", &Status);
  EXPECT_EQ(Out, "The command line is too long after substitution (more than 65536 characters).\n");
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  // A few doublings are fine.
  EXPECT_EQ(Run("echo %v23%"), "0123456789012345678901234567890123456789\n");
}

}  // namespace
