// A script loop of 100,000 iterations run by the shell engine, against the same loop run by dash.
// Host flavour only; run by hand, the figures go to ScriptLoopResults.txt.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/console/Console.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration Elapsed) { return std::chrono::duration<double>(Elapsed).count(); }

// The loop body sets a variable to the counter, so that each pass does one substitution and one
// command besides the loop's own two lines.
constexpr const char *kScript = "@echo -off\nfor %i run (1 100000)\n  set -v x %i\nendfor\n";
constexpr const char *kDash = "i=1; while [ $i -le 100000 ]; do x=$i; i=$((i+1)); done";

double RunShellLoop(const fs::path &Volume) {
  host::MachineConfig Config;
  Config.Volumes = {Volume.string()};
  if (in_process_shell::Start(Config) != EFI_SUCCESS || BuildStartupMappings() != EFI_SUCCESS) return -1;
  RunCommandLine(u"fs0:", nullptr);
  auto Begin = std::chrono::steady_clock::now();
  RunCommandLine(u"loop.nsh", nullptr);
  double Elapsed = Seconds(std::chrono::steady_clock::now() - Begin);
  const CHAR16 *Last = GetEnv(u"x");
  bool Finished = Last != nullptr && std::u16string(Last) == u"100000";
  RestoreReturnedBuffers(nullptr);
  in_process_shell::Stop();
  return Finished ? Elapsed : -1;
}

double RunDashLoop() {
  auto Begin = std::chrono::steady_clock::now();
  std::string Command = std::string("dash -c '") + kDash + "'";
  if (std::system(Command.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - Begin);
}

}  // namespace

int main() {
  char Template[] = "/tmp/shell-loop-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  fs::path Volume = Template;
  std::ofstream(Volume / "loop.nsh", std::ios::binary) << kScript;
  double Shell = RunShellLoop(Volume);
  double Dash = RunDashLoop();
  std::error_code Ignored;
  fs::remove_all(Volume, Ignored);
  if (Shell < 0 || Dash <= 0) {
    std::fprintf(stderr, "a loop did not run to its end\n");
    return 1;
  }
  std::printf("shell script loop: %.3f s\ndash loop:         %.3f s\nratio:             %.1f\n", Shell, Dash,
              Shell / Dash);
  return 0;
}
