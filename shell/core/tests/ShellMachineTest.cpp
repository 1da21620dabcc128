// The Shell image end to end on a host machine: scripted keys in, the screen read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/firmware/Machine.h"
#include "host/runtime/Runtime.h"
#include "uefi/Protocol/Shell.h"

namespace {

// What RunShell brings back from one run. All of it is collected before the machine is shut down,
// so a test can inspect it afterwards.
struct ShellRun {
  host::BootResult Result;
  std::string Transcript;  // everything written, CR LF read as LF
  std::string Screen;
  std::string LastError;  // "lasterror" after the run, "<absent>" when it does not exist
};

// Works only while the machine is up, because the value comes from its variable store. Keeps the
// low byte of each little-endian 16-bit character, which is enough for ASCII values: the bytes 30
// 00 78 00 45 00 read back as "0xE".
std::string ReadShellVariable(const std::u16string &Name) {
  std::vector<UINT8> Data;
  if (host::runtime::ReadVariable(Name, gShellVariableGuid, &Data, nullptr) != EFI_SUCCESS) return "<absent>";
  std::string Text;
  // Index + 1 < Data.size() drops an odd last byte and holds for empty data, where Data.size() - 1
  // would wrap around to a huge count.
  for (size_t Index = 0; Index + 1 < Data.size(); Index += 2) Text += static_cast<char>(Data[Index]);
  return Text;
}

// Boots a machine, runs the shell to its end, copies the results and shuts down, so no two runs
// share a boot. The checks are EXPECT because gtest's ASSERT macros need a function that returns
// void.
ShellRun RunShell(const std::u16string &Arguments, const std::string &Keys, host::MachineConfig Config = {}) {
  ShellRun Run;

  EXPECT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  // The keys are queued before the start because BootApplication returns only when the run is
  // over. A script that doesn't leave the shell ends with InputExhausted instead of Normal.
  if (!Keys.empty()) EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
  Run.Result = host::BootApplication(host::ImagePath("Shell"), Arguments);
  Run.Transcript = host::ConsoleGrid()->Transcript();
  Run.Screen = host::ConsoleGrid()->Dump();
  Run.LastError = ReadShellVariable(u"lasterror");
  host::Shutdown();
  return Run;
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". Part must not be empty, or the
// search would never advance.
size_t Count(const std::string &Text, const std::string &Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) Found++;
  return Found;
}

TEST(ShellMachine, BannerAndPromptComeWithoutAStartupScript) {
  ShellRun Run = RunShell(u"-nostartup", "");
  EXPECT_EQ(Run.Result.LoadStatus, EFI_SUCCESS);
  // Without keys and without -exit the shell reaches its prompt and waits for input that never
  // comes, so this is the expected end and not a fault.
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::InputExhausted);
  EXPECT_NE(Run.Transcript.find("UEFI Interactive Shell v2.2\n"), std::string::npos) << Run.Transcript;
  EXPECT_NE(Run.Transcript.find("Vandrel\n"), std::string::npos) << Run.Transcript;
  EXPECT_NE(Run.Transcript.find("UEFI v2.100 ("), std::string::npos) << Run.Transcript;
  EXPECT_NE(Run.Transcript.find("Shell> "), std::string::npos) << Run.Transcript;
  EXPECT_EQ(Run.Transcript.find("Press ESC"), std::string::npos);
}

TEST(ShellMachine, NoVersionLeavesTheBannerOut) {
  ShellRun Run = RunShell(u"-nostartup -noversion", "");
  EXPECT_EQ(Run.Transcript.find("Shell v2.2"), std::string::npos);
  // Also proves that the shell got as far as its prompt; the check above would pass on an empty
  // transcript too.
  EXPECT_NE(Run.Transcript.find("Shell> "), std::string::npos);
}

TEST(ShellMachine, ExitRunsTheStartFileAndReturnsWithoutAPrompt) {
  // The words after -exit form the command line to run. The quotes group "big world" into one
  // argument and are gone from the output.
  ShellRun Run = RunShell(u"-exit echo hello \"big world\" again", "");
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal) << Run.Result.Outcome.Message;
  EXPECT_EQ(Run.Result.ExitStatus, EFI_SUCCESS);
  EXPECT_NE(Run.Transcript.find("hello big world again"), std::string::npos) << Run.Transcript;
  EXPECT_EQ(Run.Transcript.find("Shell> "), std::string::npos);
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal);
}

// Boots by hand instead of through RunShell, because "cwd" has to be looked up after the shell has
// returned but before the machine goes down.
TEST(ShellMachine, AReturningShellLeavesNothingBehind) {
  std::vector<host::LeakReport> Leaks;
  host::MachineConfig Config;
  Config.OnLeak = [&](const host::LeakReport &Report) { Leaks.push_back(Report); };
  EXPECT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  host::BootResult Result = host::BootApplication(host::ImagePath("Shell"), u"-exit -noversion echo done");
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal);
  EXPECT_EQ(Result.ExitStatus, EFI_SUCCESS);
  EXPECT_EQ(ReadShellVariable(u"cwd"), "<absent>");
  host::Shutdown();
  // Looked at after Shutdown so that a report made while shutting down counts as well. Each leak
  // becomes a failure with its own text.
  for (const host::LeakReport &Report : Leaks) ADD_FAILURE() << Report.Text;
}

TEST(ShellMachine, ANestedShellKeepsItsOwnVariablesAndReturnsToItsParent) {
  // The Shell image itself, found on a volume as an application like any other.
  std::filesystem::path Volume = std::filesystem::temp_directory_path() / ("nested-shell-" + std::to_string(getpid()));
  std::filesystem::create_directories(Volume);
  std::filesystem::copy_file(host::ImagePath("Shell"), Volume / "Shell.efi",
                             std::filesystem::copy_options::overwrite_existing);
  host::MachineConfig Config;
  Config.Volumes.push_back(Volume.string());
  std::vector<host::LeakReport> Leaks;
  Config.OnLeak = [&](const host::LeakReport &Report) { Leaks.push_back(Report); };
  // The first Shell.efi line starts the nested shell, so "inner" is set there and the first exit
  // leaves it. The outer shell then prints "out 1 []", since %inner% expands to nothing, and the
  // second exit ends the whole run with Normal.
  ShellRun Run = RunShell(u"-nostartup -noversion",
                          "set -v outer 1\rfs0:\rShell.efi -nostartup -noversion -nomap\rset -v inner 2\r"
                          "echo in %outer% %inner%\rexit\recho out %outer% [%inner%]\rexit\r",
                          Config);
  // RunShell has already shut the machine down, so nothing has the volume in use when it is
  // deleted.
  std::filesystem::remove_all(Volume);
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal) << Run.Result.Outcome.Message << Run.Transcript;
  // The nested shell sees its parent's variables; what it sets goes away with it.
  EXPECT_NE(Run.Transcript.find("in 1 2"), std::string::npos) << Run.Transcript;
  EXPECT_NE(Run.Transcript.find("out 1 []"), std::string::npos) << Run.Transcript;
  for (const host::LeakReport &Report : Leaks) ADD_FAILURE() << Report.Text;
}

TEST(ShellMachine, ExitReturnsTheStartFilesFailure) {
  ShellRun Run = RunShell(u"-exit -noversion pci 0", "");
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal) << Run.Result.Outcome.Message;
  // With -exit the status of the command becomes the status of the image. The same "pci 0" typed
  // at a prompt shows up as "0x2" in lasterror.
  EXPECT_EQ(Run.Result.ExitStatus, EFI_INVALID_PARAMETER);
  EXPECT_NE(Run.Transcript.find("pci: Too few arguments."), std::string::npos) << Run.Transcript;
}

TEST(ShellMachine, UnknownOptionsEndTheShell) {
  // "-delay:2" is refused because the number is joined to the option; "-delay 2" and "-delay :3"
  // are accepted in the countdown test.
  for (const std::u16string &Arguments : {std::u16string(u"-bogus"), std::u16string(u"-delay:2")}) {
    ShellRun Run = RunShell(Arguments, "");
    EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal);
    EXPECT_EQ(Run.Result.ExitStatus, EFI_INVALID_PARAMETER);
    std::string Option(Arguments.begin(), Arguments.end());
    EXPECT_NE(Run.Transcript.find("The argument '" + Option + "' is incorrect."), std::string::npos) << Run.Transcript;
    EXPECT_EQ(Run.Transcript.find("Shell> "), std::string::npos);
  }
}

TEST(ShellMachine, CountdownRunsItsSecondsAndAKeyCutsItShort) {
  // One line is printed per second, five by default. A key that is already queued stops the
  // countdown after its first line, whether it is ESC or another key, and -nointerrupt shows no
  // line at all.
  const struct {
    std::u16string Arguments;
    std::string Keys;
    size_t Lines;  // countdown lines shown
  } Cases[] = {
      {u"", "", 5},  {u"-delay 2", "", 2}, {u"-delay :3", "", 3}, {u"-nointerrupt", "", 0},
      {u"", "x", 1}, {u"", "{esc}", 1},
  };
  for (const auto &Case : Cases) {
    ShellRun Run = RunShell(Case.Arguments, Case.Keys);
    EXPECT_EQ(Count(Run.Transcript, "to skip startup.nsh or any other key to continue."), Case.Lines)
        << std::string(Case.Arguments.begin(), Case.Arguments.end()) << "\n"
        << Run.Transcript;
    EXPECT_NE(Run.Transcript.find("Shell> "), std::string::npos);
  }
}

TEST(ShellMachine, LastErrorFollowsEachKindOfFailure) {
  const struct {
    std::string Keys;
    std::string Shown;      // expected in the transcript
    std::string LastError;  // after the line
  } Cases[] = {
      {"nosuch\r", "'nosuch' is not recognized as an internal or external command", "0xE"},
      {"pci 0\r", "pci: Too few arguments.", "0x2"},
      {"nosuch\recho fine\r", "fine", "0xE"},  // echo leaves "lasterror" alone
      {"ver\r", "UEFI Interactive Shell", "0x0"},
      {"endif\r", "Command Error Status: Aborted", "<absent>"},
  };
  for (const auto &Case : Cases) {
    // Each case boots its own machine, so no lasterror is carried over. That is why "endif" can
    // expect "<absent>".
    ShellRun Run = RunShell(u"-nostartup -noversion -nomap", Case.Keys);
    EXPECT_NE(Run.Transcript.find(Case.Shown), std::string::npos) << Case.Keys << "\n" << Run.Transcript;
    EXPECT_EQ(Run.LastError, Case.LastError) << Case.Keys;
    // A failing built-in or unknown word is no failure of the line.
    if (Case.Keys != "endif\r") EXPECT_EQ(Run.Transcript.find("Command Error Status"), std::string::npos) << Case.Keys;
  }
}

TEST(ShellMachine, VariablesAndAliasesAreSubstitutedOnTheLine) {
  // ^% stands for a plain percent sign and an unknown variable expands to nothing, so the third
  // line prints "hello %greeting% x". The alias puts "echo said" in place of "say" and keeps the
  // argument, giving "said hello".
  ShellRun Run = RunShell(u"-nostartup -noversion",
                          "set -v greeting hello\r"
                          "alias -v say \"echo said\"\r"
                          "echo %greeting% ^%greeting^% %nosuch%x\r"
                          "say %greeting%\r"
                          "echo %lasterror%\r");
  EXPECT_NE(Run.Transcript.find("hello %greeting% x\n"), std::string::npos) << Run.Transcript;
  EXPECT_NE(Run.Transcript.find("said hello\n"), std::string::npos) << Run.Transcript;
}

TEST(ShellMachine, NonVolatileVariablesAndAliasesSurviveARestart) {
  std::string Store = (std::filesystem::temp_directory_path() / ("shell-a-store-" + std::to_string(getpid()))).string();
  // A leftover file with the same process id would hand its variables to the first run.
  std::remove(Store.c_str());
  host::MachineConfig Config;
  Config.VariableStore = Store;
  // The result is ignored; this run is there to fill the store. "set" and "alias" without -v are
  // non-volatile and reach the file, while "gone" is set with -v and must be lost.
  RunShell(u"-nostartup -noversion", "set kept across\ralias hi \"echo hi there\"\rset -v gone soon\r", Config);
  ShellRun Second = RunShell(u"-nostartup -noversion", "echo [%kept%] [%gone%]\rhi\r", Config);
  std::remove(Store.c_str());
  EXPECT_NE(Second.Transcript.find("[across] []\n"), std::string::npos) << Second.Transcript;
  EXPECT_NE(Second.Transcript.find("hi there\n"), std::string::npos) << Second.Transcript;
}

TEST(ShellMachine, CtrlCAtThePromptLeavesTheShellRunning) {
  ShellRun Run = RunShell(u"-nostartup -noversion", "{ctrl-c}echo after\r");
  EXPECT_NE(Run.Transcript.find("after\n"), std::string::npos) << Run.Transcript;
}

}  // namespace

namespace {

// Every allocation of a whole -exit run fails once in turn: the shell must end without crashing and,
// whatever step failed, leave nothing of its own behind.
// Every allocation of a run is failed in turn; the sweep is cut into shards that CTest runs side by side,
// shard K failing allocations K+1, K+1+kSweepShards, ...
constexpr UINTN kSweepShards = 6;
// The parameter is the shard number K. Shard 0 fails allocations 1, 7, 13 and so on, shard 5 fails
// 6, 12, 18, so together they cover each number once.
class AllocationSweep : public ::testing::TestWithParam<UINTN> {};

TEST_P(AllocationSweep, AFailedAllocationAnywhereEndsTheShellCleanly) {
  std::vector<host::LeakReport> Leaks;
  host::MachineConfig Config;
  Config.OnLeak = [&](const host::LeakReport &Report) { Leaks.push_back(Report); };
  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  // The bound only stops a sweep that never gets through; the normal way out is the break at the
  // end of the loop.
  for (UINTN Nth = GetParam() + 1; Nth < 5000; Nth += kSweepShards) {
    EFI_HANDLE Image = nullptr;
    // A UEFI application is unloaded when it returns, so each round needs a freshly loaded image
    // and handle.
    ASSERT_EQ(host::LoadImageFile(host::ImagePath("Shell"), &Image), EFI_SUCCESS);
    ASSERT_EQ(host::SetLoadOptions(Image, std::u16string(u"Shell.efi -exit -noversion echo done")), EFI_SUCCESS);
    host::ConsoleGrid()->ClearTranscript();
    // Armed after the image and its options are in place, so the count starts with the shell's own
    // run.
    host::FailAllocationAfter(Nth, Image);
    host::RunOutcome Outcome =
        host::RunGuarded([&] { host::SystemTable()->BootServices->StartImage(Image, nullptr, nullptr); });
    // Asked before the failure is switched off, so that the answer belongs to this run.
    bool Happened = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    EXPECT_EQ(Outcome.How, host::RunEnd::Normal) << "allocation " << Nth << ": " << Outcome.Message << "\n"
                                                 << host::ConsoleGrid()->Transcript();
    for (const host::LeakReport &Report : Leaks) ADD_FAILURE() << "allocation " << Nth << ": " << Report.Text;
    // Emptied in each round so that a leak is reported against the allocation number that caused
    // it.
    Leaks.clear();
    // If allocation Nth was never reached, a higher number would not be reached either, so this
    // shard is done. A failed check also ends it, which keeps one defect from being reported
    // hundreds of times.
    if (!Happened || HasFailure()) break;
  }
  host::Shutdown();
}

// Range leaves out its end, giving 0 to 5. The count must equal the step of the loop above, or
// numbers would be skipped or tested twice.
INSTANTIATE_TEST_SUITE_P(ShellMachine, AllocationSweep, ::testing::Range<UINTN>(0, kSweepShards));

}  // namespace
