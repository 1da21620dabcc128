// cp of 1 MiB, 64 MiB and 1 GiB files, ls of 1,000- to 100,000-entry directories, ls -r of trees 50, 100 and
// 200 levels deep and type of a 4 MiB text file through the shell engine on a host volume, beside coreutils
// cp, ls, ls -lR and cat on the same files; prints each ratio. Host flavour only; run by tools/run-benchmarks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "tools/bench/Ratios.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;

// Three sizes, so growth shows: a linear ls keeps the same ratio to coreutils at each.
constexpr int kListingSizes[] = {1000, 5000, 20000, 100000};
// File sizes for cp, in MiB.
constexpr int kCopySizes[] = {1, 64, 1024};

// Depths of the ls -r trees: one directory and one file at each level.
constexpr int kTreeDepths[] = {50, 100, 200};

std::string BigName(int MiB) { return "big" + std::to_string(MiB) + ".bin"; }

struct Fixture {
  fs::path Dir;
  Fixture() {
    char Template[] = "/tmp/shell-file-bench-XXXXXX";
    if (mkdtemp(Template) != nullptr) Dir = Template;
    std::string Block(1 << 20, 'x');
    for (int MiB : kCopySizes) {
      std::ofstream Big(Dir / BigName(MiB), std::ios::binary);
      for (int Index = 0; Index < MiB; ++Index) Big << Block;
    }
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

void BM_ShellCp(benchmark::State &State) {
  if (!StartShell(State)) return;
  std::string Narrow = "cp -q " + BigName(static_cast<int>(State.range(0))) + " copy.bin";
  std::u16string Line(Narrow.begin(), Narrow.end());
  for (auto _ : State) {
    RunCommandLine(reinterpret_cast<const CHAR16 *>(Line.c_str()), nullptr);
    State.PauseTiming();
    RestoreReturnedBuffers(nullptr);
    fs::remove(Files().Dir / "copy.bin");
    host::ConsoleGrid()->ClearTranscript();
    State.ResumeTiming();
  }
  State.SetBytesProcessed(State.iterations() * (State.range(0) << 20));
  in_process_shell::Stop();
}

void BM_CoreutilsCp(benchmark::State &State) {
  std::string Command = "cp '" + (Files().Dir / BigName(static_cast<int>(State.range(0)))).string() + "' '" +
                        (Files().Dir / "copy.bin").string() + "'";
  for (auto _ : State) {
    if (std::system(Command.c_str()) != 0) State.SkipWithError("cp failed");
    State.PauseTiming();
    fs::remove(Files().Dir / "copy.bin");
    State.ResumeTiming();
  }
  State.SetBytesProcessed(State.iterations() * (State.range(0) << 20));
}

// ls and ls -r against coreutils: one round runs ours once and the peer once, which of the two goes first
// alternating from round to round, so that both see the same load on the shared machine; each side's
// rounds are then reported as its repetitions, and the ratio compares their medians.
struct LsRounds {
  std::vector<double> Ours, Peer;  // seconds, one per round
  bool Failed = false;
};

// Rounds by the size of the job: the small ones swing more and cost little.
int RoundsFor(int Size) { return Size <= 1000 ? 21 : Size <= 5000 ? 15 : Size <= 20000 ? 11 : 7; }

double SecondsOf(const std::function<void()> &Run) {
  auto Start = std::chrono::steady_clock::now();
  Run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Rounds of Shell (a command line) against Peer (a host command line), measured once per pair of benchmarks.
LsRounds &MeasureRounds(const std::string &Shell, const std::string &Peer, int Count) {
  static std::map<std::string, LsRounds> Measured;
  auto Found = Measured.find(Shell);
  if (Found != Measured.end()) return Found->second;
  LsRounds &Rounds = Measured[Shell];
  host::MachineConfig Config;
  Config.Volumes = {Files().Dir.string()};
  if (in_process_shell::Start(Config) != EFI_SUCCESS || EFI_ERROR(BuildStartupMappings())) {
    Rounds.Failed = true;
    return Rounds;
  }
  RunCommandLine(u"fs0:", nullptr);
  std::u16string Line(Shell.begin(), Shell.end());
  auto RunOurs = [&] {
    double Seconds = SecondsOf([&] { RunCommandLine(reinterpret_cast<const CHAR16 *>(Line.c_str()), nullptr); });
    RestoreReturnedBuffers(nullptr);
    host::ConsoleGrid()->ClearTranscript();
    return Seconds;
  };
  auto RunPeer = [&] {
    int Status = 0;
    double Seconds = SecondsOf([&] { Status = std::system(Peer.c_str()); });
    if (Status != 0) Rounds.Failed = true;
    return Seconds;
  };
  // A warm-up round, not counted: the first listing of a directory fills the host's caches for both sides.
  RunOurs();
  RunPeer();
  for (int Round = 0; !Rounds.Failed && Round < Count; ++Round) {
    if (Round % 2 == 0) {
      Rounds.Ours.push_back(RunOurs());
      Rounds.Peer.push_back(RunPeer());
    } else {
      Rounds.Peer.push_back(RunPeer());
      Rounds.Ours.push_back(RunOurs());
    }
  }
  in_process_shell::Stop();
  return Rounds;
}

// Reports the measured rounds of one side, one per repetition.
void ReportRounds(benchmark::State &State, const std::vector<double> &Seconds, bool Failed) {
  static std::map<const std::vector<double> *, size_t> Next;
  size_t &Index = Next[&Seconds];
  if (Failed || Index >= Seconds.size()) {
    State.SkipWithError(Failed ? "ls failed" : "fewer rounds than repetitions");
    return;
  }
  for (auto _ : State) State.SetIterationTime(Seconds[Index]);
  ++Index;
}

std::string LsLine(int Count) { return "ls many" + std::to_string(Count); }
std::string LsPeer(int Count) {
  return "ls -l '" + (Files().Dir / ("many" + std::to_string(Count))).string() + "' > /dev/null";
}
std::string LsTreeLine(int Depth) { return "ls -r deep" + std::to_string(Depth) + " > nul"; }
std::string LsTreePeer(int Depth) {
  return "ls -lR '" + (Files().Dir / ("deep" + std::to_string(Depth))).string() + "' > /dev/null";
}

void BM_ShellLs(benchmark::State &State) {
  int Count = static_cast<int>(State.range(0));
  LsRounds &Rounds = MeasureRounds(LsLine(Count), LsPeer(Count), RoundsFor(Count));
  ReportRounds(State, Rounds.Ours, Rounds.Failed);
}

void BM_CoreutilsLs(benchmark::State &State) {
  int Count = static_cast<int>(State.range(0));
  LsRounds &Rounds = MeasureRounds(LsLine(Count), LsPeer(Count), RoundsFor(Count));
  ReportRounds(State, Rounds.Peer, Rounds.Failed);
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
  int Depth = static_cast<int>(State.range(0));
  LsRounds &Rounds = MeasureRounds(LsTreeLine(Depth), LsTreePeer(Depth), RoundsFor(1000));
  ReportRounds(State, Rounds.Ours, Rounds.Failed);
}

void BM_CoreutilsLsRecursive(benchmark::State &State) {
  int Depth = static_cast<int>(State.range(0));
  LsRounds &Rounds = MeasureRounds(LsTreeLine(Depth), LsTreePeer(Depth), RoundsFor(1000));
  ReportRounds(State, Rounds.Peer, Rounds.Failed);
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

}  // namespace

int main(int argc, char **argv) {
  // Ours and the peer one after the other at each size, so that both see the same load on the machine.
  // A copy warms up first and runs for two seconds: on a host whose memory is full of cached files, the
  // first copy of a size pays for reclaiming pages that the next copy (of either side) then reuses.
  for (int MiB : kCopySizes) {
    benchmark::RegisterBenchmark("BM_ShellCp", BM_ShellCp)
        ->Arg(MiB)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(1.0)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("BM_CoreutilsCp", BM_CoreutilsCp)
        ->Arg(MiB)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(1.0)
        ->MinTime(2.0);
  }
  // The ls pairs report their interleaved rounds (see MeasureRounds), one a repetition; the medians are
  // compared.
  auto Rounds = [](benchmark::internal::Benchmark *Pair, int Count) {
    Pair->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(Count)->ReportAggregatesOnly(true);
  };
  for (int Count : kListingSizes) {
    Rounds(benchmark::RegisterBenchmark("BM_ShellLs", BM_ShellLs)->Arg(Count), RoundsFor(Count));
    Rounds(benchmark::RegisterBenchmark("BM_CoreutilsLs", BM_CoreutilsLs)->Arg(Count), RoundsFor(Count));
  }
  for (int Depth : kTreeDepths) {
    Rounds(benchmark::RegisterBenchmark("BM_ShellLsRecursive", BM_ShellLsRecursive)->Arg(Depth), RoundsFor(1000));
    Rounds(benchmark::RegisterBenchmark("BM_CoreutilsLsRecursive", BM_CoreutilsLsRecursive)->Arg(Depth),
           RoundsFor(1000));
  }
  // type to nul (0) and to the screen (1); cat does the same work for both.
  for (int Screen : {0, 1}) {
    benchmark::RegisterBenchmark("BM_ShellType", BM_ShellType)->Arg(Screen)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CoreutilsCat", BM_CoreutilsCat)->Arg(Screen)->Unit(benchmark::kMillisecond);
  }
  return bench::RunAndPrintRatios(argc, argv,
                                  {{"BM_ShellCp", "BM_CoreutilsCp", 1.5},
                                   {"BM_ShellLs", "BM_CoreutilsLs", 2.0},
                                   {"BM_ShellLsRecursive", "BM_CoreutilsLsRecursive", 0},
                                   {"BM_ShellType", "BM_CoreutilsCat", 0}});
}
