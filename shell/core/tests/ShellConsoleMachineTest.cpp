// The Shell image on a host machine: its console logger, consoles on files and redirection, end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/firmware/Machine.h"

namespace {

struct ShellRun {
  host::BootResult Result;
  std::string Transcript;
  std::string Screen;
  std::vector<std::string> Leaks;
};

ShellRun RunShell(const std::u16string &Arguments, const std::string &Keys) {
  ShellRun Run;
  host::MachineConfig Config;
  Config.OnLeak = [&](const host::LeakReport &Report) { Run.Leaks.push_back(Report.Text); };
  EXPECT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  if (!Keys.empty()) EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
  Run.Result = host::BootApplication(host::ImagePath("Shell"), Arguments);
  Run.Transcript = host::ConsoleGrid()->Transcript();
  Run.Screen = host::ConsoleGrid()->Dump();
  host::Shutdown();
  return Run;
}

TEST(ShellConsoleMachine, RedirectedLinesLeaveNothingBehind) {
  const struct {
    const char16_t *Arguments;
    const char *Shown;
    const char *Hidden;
  } Cases[] = {
      {u"-exit -noversion echo secret >v x", nullptr, "secret"},
      {u"-exit -noversion echo secret > NUL", nullptr, "secret"},
      {u"-exit -noversion echo piped | echo shown", "shown", "piped"},
      {u"-exit -noversion date", "01/01/2026", nullptr},
      {u"-exit -noversion timezone -s 05:30", nullptr, "Invalid"},
  };
  for (const auto &Case : Cases) {
    ShellRun Run = RunShell(Case.Arguments, "");
    SCOPED_TRACE(std::string(Case.Arguments, Case.Arguments + std::char_traits<char16_t>::length(Case.Arguments)));
    EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal) << Run.Result.Outcome.Message;
    if (Case.Shown != nullptr) EXPECT_NE(Run.Transcript.find(Case.Shown), std::string::npos) << Run.Transcript;
    if (Case.Hidden != nullptr) EXPECT_EQ(Run.Transcript.find(Case.Hidden), std::string::npos) << Run.Transcript;
    for (const std::string &Leak : Run.Leaks) ADD_FAILURE() << Leak;
  }
}

TEST(ShellConsoleMachine, NoConsoleInNeedsNoKeys) {
  // Without console input there is no prompt loop and the countdown runs out without reading keys.
  ShellRun Run = RunShell(u"-noconsolein -nointerrupt -noversion", "x");
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::Normal) << Run.Result.Outcome.Message;
  EXPECT_EQ(Run.Transcript.find("Shell> "), std::string::npos) << Run.Transcript;
  for (const std::string &Leak : Run.Leaks) ADD_FAILURE() << Leak;
}

TEST(ShellConsoleMachine, PageUpShowsEarlierOutput) {
  // 40 commands with their output, then Page Up at the prompt.
  std::string Keys;
  for (int Line = 0; Line < 40; Line++) Keys += "echo line" + std::to_string(Line) + "{enter}";
  Keys += "{pgup}";
  ShellRun Run = RunShell(u"-nostartup -noversion", Keys);
  EXPECT_EQ(Run.Result.Outcome.How, host::RunEnd::InputExhausted);
  // Half a screen back: the last commands are below the bottom, earlier ones are shown again.
  EXPECT_EQ(Run.Screen.find("line39"), std::string::npos) << Run.Screen;
  EXPECT_NE(Run.Screen.find("line25"), std::string::npos) << Run.Screen;
  for (const std::string &Leak : Run.Leaks) ADD_FAILURE() << Leak;
}

}  // namespace
