// Scripts in the Shell image on a host machine: startup.nsh (and ESC in the countdown), exit at the prompt,
// and nothing left behind when the shell returns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/firmware/Machine.h"

namespace {

namespace fs = std::filesystem;

// What is left of a run once the machine is gone; everything is copied out, so the checks can
// follow the shutdown.
struct ShellRun {
  host::BootResult Result;
  std::string Transcript;
  std::vector<std::string> Leaks;
};

// Boots a machine whose one volume holds the given startup.nsh, runs the Shell image to its end
// and shuts the machine down again.
ShellRun RunShell(const std::string &Startup, const std::u16string &Arguments, const std::string &Keys) {
  char Template[] = "/tmp/shell-script-machine-XXXXXX";
  EXPECT_NE(mkdtemp(Template), nullptr);
  fs::path Dir = Template;
  std::ofstream(Dir / "startup.nsh", std::ios::binary) << Startup;
  // Prints 1, two, 3: the loop counts from 1 to 3 and only 2 takes the first branch.
  std::ofstream(Dir / "count.nsh", std::ios::binary)
      << "@echo -off\nfor %i run (1 3)\n  if %i == 2 then\n    echo two\n  else\n    echo %i\n  endif\nendfor\n";

  ShellRun Out;
  host::MachineConfig Config;
  Config.Volumes = {Dir.string()};
  // Holds a reference to Out, which therefore has to live until Shutdown has returned.
  Config.OnLeak = [&](const host::LeakReport &Report) { Out.Leaks.push_back(Report.Text); };
  EXPECT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  // Queued before the shell starts, because BootApplication returns only when the run is over.
  if (!Keys.empty()) EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
  Out.Result = host::BootApplication(host::ImagePath("Shell"), Arguments);
  // Read before Shutdown, while the console still exists.
  Out.Transcript = host::ConsoleGrid()->Transcript();
  host::Shutdown();
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);
  return Out;
}

TEST(ScriptMachine, StartupScriptRunsThenExitAtThePromptEndsTheShell) {
  // The keys wait in the queue while the startup script runs and are read at the prompt that
  // follows it.
  ShellRun Out = RunShell("@echo -off\ncount.nsh\necho startup done\n", u"-nointerrupt", "exit 3{enter}");
  EXPECT_EQ(Out.Result.Outcome.How, host::RunEnd::Normal) << Out.Result.Outcome.Message;
  EXPECT_EQ(Out.Result.ExitStatus, 3u);
  EXPECT_NE(Out.Transcript.find("1\ntwo\n3\nstartup done\n"), std::string::npos) << Out.Transcript;
  for (const std::string &Leak : Out.Leaks) ADD_FAILURE() << Leak;
}

TEST(ScriptMachine, EscapeSkipsTheStartupScript) {
  // Escape ends the countdown and the remaining keys reach the prompt.
  ShellRun Out = RunShell("echo should not run\n", u"-delay 2", "{esc}exit{enter}");
  EXPECT_EQ(Out.Result.Outcome.How, host::RunEnd::Normal) << Out.Result.Outcome.Message;
  EXPECT_EQ(Out.Transcript.find("should not run"), std::string::npos) << Out.Transcript;
}

TEST(ScriptMachine, ExitInsideTheStartupScriptEndsTheShellWithItsCode) {
  // Without keys, only the exit in the script can end the run normally, and no prompt may appear.
  ShellRun Out = RunShell("@echo -off\necho before\nexit 0x21\necho after\n", u"-nointerrupt", "");
  EXPECT_EQ(Out.Result.Outcome.How, host::RunEnd::Normal) << Out.Result.Outcome.Message;
  EXPECT_EQ(Out.Result.ExitStatus, 0x21u);
  EXPECT_NE(Out.Transcript.find("before\n"), std::string::npos);
  EXPECT_EQ(Out.Transcript.find("after"), std::string::npos);
  EXPECT_EQ(Out.Transcript.find("Shell> "), std::string::npos);
  for (const std::string &Leak : Out.Leaks) ADD_FAILURE() << Leak;
}

}  // namespace
