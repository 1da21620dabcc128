// cp of a 64 MiB file, ls of 1,000-, 5,000- and 20,000-entry directories, ls -r of trees 50, 100 and 200
// levels deep and type of a 4 MiB text file through the shell engine on a host volume, beside coreutils cp,
// ls, ls -lR and cat on the same files. Host flavour only; figures in Results.txt.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

// Three sizes, so growth shows: a linear ls keeps the same ratio to coreutils at each.
constexpr int kListingSizes[] = {1000, 5000, 20000};
// Depths of the ls -r trees: one directory and one file at each level.
constexpr int kTreeDepths[] = {50, 100, 200};

struct Fixture {
  fs::path Dir;
  Fixture() {
    char Template[] = "/tmp/shell-file-bench-XXXXXX";
    if (mkdtemp(Template) != nullptr) Dir = Template;
    std::ofstream Big(Dir / "big.bin", std::ios::binary);
    std::string Block(1 << 20, 'x');
    for (int Index = 0; Index < 64; ++Index) Big << Block;
    for (int Count : kListingSizes) {
      fs::path Many = Dir / ("many" + std::to_string(Count));
      fs::create_directories(Many);
      for (int Index = 0; Index < Count; ++Index) {
        std::ofstream(Many / ("file" + std::to_string(Index) + ".txt")) << Index;
      }
    }
    for (int Depth : kTreeDepths) {
      fs::path Level = Dir / ("deep" + std::to_string(Depth));
      for (int Index = 0; Index < Depth; ++Index) {
        fs::create_directories(Level);
        std::ofstream(Level / "f.txt") << Index;
        Level /= "d";
      }
    }
    std::ofstream Text(Dir / "text.txt", std::ios::binary);
    std::string Line(79, 'y');
    Line += '\n';
    for (int Index = 0; Index < (4 << 20) / 80; ++Index) Text << Line;
  }
  ~Fixture() {
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }
};

Fixture &Files() {
  static Fixture Shared;
  return Shared;
}

bool StartShell(benchmark::State &State) {
  host::MachineConfig Config;
  Config.Volumes = {Files().Dir.string()};
  if (in_process_shell::Start(Config) != EFI_SUCCESS || EFI_ERROR(BuildStartupMappings())) {
    State.SkipWithError("the shell engine cannot start");
    return false;
  }
  RunCommandLine(u"fs0:", nullptr);
  return true;
}

void BM_ShellCp64MiB(benchmark::State &State) {
  if (!StartShell(State)) return;
  for (auto _ : State) {
    RunCommandLine(u"cp -q big.bin copy.bin", nullptr);
    State.PauseTiming();
    RestoreReturnedBuffers(nullptr);
    fs::remove(Files().Dir / "copy.bin");
    host::ConsoleGrid()->ClearTranscript();
    State.ResumeTiming();
  }
  State.SetBytesProcessed(State.iterations() * (64LL << 20));
  in_process_shell::Stop();
}

void BM_CoreutilsCp64MiB(benchmark::State &State) {
  std::string Command = "cp '" + (Files().Dir / "big.bin").string() + "' '" + (Files().Dir / "copy.bin").string() + "'";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("cp failed");
    State.PauseTiming();
    fs::remove(Files().Dir / "copy.bin");
    State.ResumeTiming();
  }
  State.SetBytesProcessed(State.iterations() * (64LL << 20));
}

void BM_ShellLs(benchmark::State &State) {
  if (!StartShell(State)) return;
  std::string Narrow = "ls many" + std::to_string(State.range(0));
  std::u16string Line(Narrow.begin(), Narrow.end());
  for (auto _ : State) {
    RunCommandLine(reinterpret_cast<const CHAR16 *>(Line.c_str()), nullptr);
    State.PauseTiming();
    RestoreReturnedBuffers(nullptr);
    host::ConsoleGrid()->ClearTranscript();
    State.ResumeTiming();
  }
  in_process_shell::Stop();
}

void BM_CoreutilsLs(benchmark::State &State) {
  std::string Command =
      "ls -l '" + (Files().Dir / ("many" + std::to_string(State.range(0)))).string() + "' > /dev/null";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("ls failed");
  }
}

void RunTimed(benchmark::State &State, const std::string &Narrow) {
  std::u16string Line(Narrow.begin(), Narrow.end());
  for (auto _ : State) {
    RunCommandLine(reinterpret_cast<const CHAR16 *>(Line.c_str()), nullptr);
    State.PauseTiming();
    RestoreReturnedBuffers(nullptr);
    host::ConsoleGrid()->ClearTranscript();
    State.ResumeTiming();
  }
}

void BM_ShellLsRecursive(benchmark::State &State) {
  if (!StartShell(State)) return;
  RunTimed(State, "ls -r deep" + std::to_string(State.range(0)) + " > nul");
  in_process_shell::Stop();
}

void BM_CoreutilsLsRecursive(benchmark::State &State) {
  std::string Command =
      "ls -lR '" + (Files().Dir / ("deep" + std::to_string(State.range(0)))).string() + "' > /dev/null";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("ls failed");
  }
}

// type of 4 MiB of 80-character lines: to nul (the file reading and conversion), and to the screen.
void BM_ShellType(benchmark::State &State) {
  if (!StartShell(State)) return;
  RunTimed(State, State.range(0) ? "type text.txt" : "type text.txt > nul");
  State.SetBytesProcessed(State.iterations() * (4LL << 20));
  in_process_shell::Stop();
}

void BM_CoreutilsCat(benchmark::State &State) {
  std::string Command = "cat '" + (Files().Dir / "text.txt").string() + "' > /dev/null";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("cat failed");
  }
  State.SetBytesProcessed(State.iterations() * (4LL << 20));
}

BENCHMARK(BM_ShellCp64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsCp64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellLs)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsLs)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellLsRecursive)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsLsRecursive)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellType)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsCat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
