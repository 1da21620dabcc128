// Runs the registered benchmarks and then prints, for each pair of ours and its peer, the ratio of their
// wall-clock times per iteration (above 1: ours is slower) beside the goal. Pairs match by the arguments
// after the name: "BM_Ours/4096" goes with "BM_Peer/4096". With repetitions the medians are compared.
#pragma once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct RatioPair {
  std::string Ours;  // benchmark name without its arguments
  std::string Peer;
  double Goal;  // the ratio not to exceed; 0 for a pair shown for comparison only
};

class RatioCollector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the results files are plain text.
  RatioCollector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.error_occurred || R.iterations == 0) continue;
      bool Median = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
      if (R.run_type == Run::RT_Aggregate && !Median) continue;
      std::string Name = R.run_name.function_name + (R.run_name.args.empty() ? "" : "/" + R.run_name.args);
      double Seconds = R.real_accumulated_time / static_cast<double>(R.iterations);
      if (Median) {
        Seconds = R.GetAdjustedRealTime() / UnitsPerSecond(R.time_unit);
        Medians[Name] = Seconds;
      } else if (!Medians.count(Name)) {
        Last[Name] = Seconds;
      }
    }
  }
  double Find(const std::string &Name) const {
    auto It = Medians.find(Name);
    if (It != Medians.end()) return It->second;
    It = Last.find(Name);
    return It != Last.end() ? It->second : -1;
  }
  // Every benchmark once: its median where it was repeated, else its last run.
  std::map<std::string, double> All() const {
    std::map<std::string, double> Figures = Last;
    for (const auto &[Name, Seconds] : Medians) Figures[Name] = Seconds;
    return Figures;
  }

 private:
  static double UnitsPerSecond(benchmark::TimeUnit Unit) {
    switch (Unit) {
      case benchmark::kNanosecond:
        return 1e9;
      case benchmark::kMicrosecond:
        return 1e6;
      case benchmark::kMillisecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> Medians, Last;
};

// Returns non-zero when a pair could not be measured (a goal missed is reported, not an error).
inline int RunAndPrintRatios(int argc, char **argv, const std::vector<RatioPair> &Pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioCollector Collector;
  benchmark::RunSpecifiedBenchmarks(&Collector);
  benchmark::Shutdown();
  int Missing = 0;
  std::printf("\nratio (ours / peer, wall clock per iteration; above 1 is slower)\n");
  for (const RatioPair &Pair : Pairs) {
    for (const auto &[Name, Seconds] : Collector.All()) {
      if (Name != Pair.Ours && Name.rfind(Pair.Ours + "/", 0) != 0) continue;
      std::string Args = Name.substr(Pair.Ours.size());
      double Peer = Collector.Find(Pair.Peer + Args);
      if (Peer <= 0) {
        std::printf("  %-44s no peer figure (%s%s)\n", Name.c_str(), Pair.Peer.c_str(), Args.c_str());
        ++Missing;
        continue;
      }
      double Ratio = Seconds / Peer;
      if (Pair.Goal <= 0) {
        std::printf("  %-44s %7.2f\n", Name.c_str(), Ratio);
      } else {
        std::printf("  %-44s %7.2f  goal <= %.2f  %s\n", Name.c_str(), Ratio, Pair.Goal,
                    Ratio <= Pair.Goal ? "met" : "NOT MET");
      }
    }
  }
  return Missing == 0 ? 0 : 1;
}

}  // namespace bench
