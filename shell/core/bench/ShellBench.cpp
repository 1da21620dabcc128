// Cost of one command line (preprocessing and dispatch of echo) and of start-up to the first prompt.
// Host flavour only; figures in Results.txt.
#include <benchmark/benchmark.h>

#include "host/console/Console.h"
#include "shell/core/tests/InProcessShell.h"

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
BENCHMARK(BM_EchoWithVariableAndComment);
BENCHMARK(BM_StartupToFirstPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
