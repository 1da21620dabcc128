// A script loop of 10^4, 10^5 and about 10^6 passes run by the shell engine, against the same loop run by dash;
// prints each ratio, so that growth shows. Host flavour only; run by tools/run-benchmarks.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration Elapsed) { return std::chrono::duration<double>(Elapsed).count(); }

// The loop body sets a variable to the counter, so that each pass does one substitution and one
// command besides the loop's own two lines.
std::string Script(long Passes) {
  return "@echo -off\nfor %i run (1 " + std::to_string(Passes) + ")\n  set -v x %i\nendfor\n";
}
std::string Dash(long Passes) {
  return "i=1; while [ $i -le " + std::to_string(Passes) + " ]; do x=$i; i=$((i+1)); done";
}

double RunShellLoop(const fs::path &Volume, long Passes) {
  host::MachineConfig Config;
  Config.Volumes = {Volume.string()};
  if (in_process_shell::Start(Config) != EFI_SUCCESS || BuildStartupMappings() != EFI_SUCCESS) return -1;
  RunCommandLine(u"fs0:", nullptr);
  auto Begin = std::chrono::steady_clock::now();
  RunCommandLine(u"loop.nsh", nullptr);
  double Elapsed = Seconds(std::chrono::steady_clock::now() - Begin);
  const CHAR16 *Last = GetEnv(u"x");
  std::string Want = std::to_string(Passes);
  bool Finished = Last != nullptr && std::u16string(Last) == std::u16string(Want.begin(), Want.end());
  RestoreReturnedBuffers(nullptr);
  in_process_shell::Stop();
  return Finished ? Elapsed : -1;
}

double RunDashLoop(long Passes) {
  auto Begin = std::chrono::steady_clock::now();
  std::string Command = "dash -c '" + Dash(Passes) + "'";
  if (std::system(Command.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - Begin);
}

}  // namespace

// With arguments, only those pass counts, in that order (for a profiler run).
int main(int argc, char **argv) {
  char Template[] = "/tmp/shell-loop-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  fs::path Volume = Template;
  int Failed = 0;
  std::printf("passes     shell engine   dash       ratio (goal <= 2)\n");
  // for takes operands of at most six characters: 999,999 stands for a million.
  std::vector<long> Counts = {10000L, 100000L, 999999L};
  if (argc > 1) {
    Counts.clear();
    for (int Index = 1; Index < argc; ++Index) Counts.push_back(std::strtol(argv[Index], nullptr, 10));
  }
  for (long Passes : Counts) {
    { std::ofstream(Volume / "loop.nsh", std::ios::binary) << Script(Passes); }
    double Shell = RunShellLoop(Volume, Passes);
    double Peer = RunDashLoop(Passes);
    if (Shell < 0 || Peer <= 0) {
      std::fprintf(stderr, "a loop of %ld passes did not run to its end\n", Passes);
      Failed = 1;
      continue;
    }
    std::printf("%-10ld %8.3f s   %8.3f s %7.2f  %s\n", Passes, Shell, Peer, Shell / Peer,
                Shell / Peer <= 2 ? "met" : "NOT MET");
  }
  std::error_code Ignored;
  fs::remove_all(Volume, Ignored);
  return Failed;
}
