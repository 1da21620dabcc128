// Cost of one command line (preprocessing and dispatch of echo) beside one echo line of dash, and of
// start-up to the first prompt; prints the ratio. Host flavour only; run by tools/run-benchmarks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/console/Console.h"
#include "shell/core/tests/InProcessShell.h"
#include "tools/bench/Ratios.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

// The engine inside this program; the line goes through the whole road of RunCommandLine, printing
// included (to the in-memory screen).
void EchoLine(benchmark::State &State, const CHAR16 *Line) {
  if (in_process_shell::Start() != EFI_SUCCESS) {
    State.SkipWithError("the shell engine cannot start");
    return;
  }
  StoreShellVar(u"name", u"world", TRUE);
  UINTN Lines = 0;
  for (auto _ : State) {
    RunCommandLine(Line, nullptr);
    RestoreReturnedBuffers(nullptr);
    if (++Lines % 1024 == 0) {
      State.PauseTiming();
      host::ConsoleGrid()->ClearTranscript();
      State.ResumeTiming();
    }
  }
  in_process_shell::Stop();
}

void BM_EchoPlain(benchmark::State &State) { EchoLine(State, u"echo hello world"); }
void BM_EchoWithVariableAndComment(benchmark::State &State) {
  EchoLine(State, u"echo hello \"%name%\" ^%name^% # comment");
}

// dash reading a script of echo lines with its output to /dev/null; the time is per line, so the start of
// the process is spread over many lines as the shell's own start-up is left out of its figure.
void BM_DashEchoLine(benchmark::State &State) {
  constexpr int kLines = 20000;
  char Template[] = "/tmp/shell-echo-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) {
    State.SkipWithError("no scratch directory");
    return;
  }
  std::filesystem::path Script = std::filesystem::path(Template) / "echo.sh";
  {
    std::ofstream Out(Script);
    for (int Index = 0; Index < kLines; ++Index) Out << "echo hello world\n";
  }
  std::string Command = "dash '" + Script.string() + "' > /dev/null";
  for (auto _ : State) {
    auto Begin = std::chrono::steady_clock::now();
    if (std::system(Command.c_str()) != 0) State.SkipWithError("dash failed");
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count() / kLines);
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Template, Ignored);
}

// Load, start and run the Shell image until it waits at its first prompt (the run then ends because no
// key will come); the machine stays up across iterations.
void BM_StartupToFirstPrompt(benchmark::State &State) {
  if (host::BootMachine({}) != EFI_SUCCESS) {
    State.SkipWithError("the machine cannot boot");
    return;
  }
  std::string Shell = host::ImagePath("Shell");
  for (auto _ : State) {
    host::BootResult Result = host::BootApplication(Shell, u"-nostartup");
    if (Result.Outcome.How != host::RunEnd::InputExhausted) {
      State.SkipWithError("the shell did not reach its prompt");
      break;
    }
    State.PauseTiming();
    host::ConsoleGrid()->ClearTranscript();
    State.ResumeTiming();
  }
  host::Shutdown();
}

BENCHMARK(BM_EchoPlain);
BENCHMARK(BM_DashEchoLine)->UseManualTime()->Iterations(5);
BENCHMARK(BM_EchoWithVariableAndComment);
BENCHMARK(BM_StartupToFirstPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  return bench::RunAndPrintRatios(argc, argv, {{"BM_EchoPlain", "BM_DashEchoLine", 3.0}});
}
