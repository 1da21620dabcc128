// FormatIntoBuffer through its front ends against the C library's snprintf on typical firmware texts.
// Built in the host flavour only; run by tools/run-benchmarks, which keeps its output with the ratios.
#include "library/print/Print.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "tools/bench/Ratios.h"

#pragma clang diagnostic ignored "-Wformat-security"

namespace {

void OursPlainText(benchmark::State &State) {
  CHAR8 Buffer[256];
  for (auto _ : State) {
    benchmark::DoNotOptimize(FormatAsciiToBuffer(Buffer, sizeof(Buffer), "Shell> directory listing line\n"));
  }
}
void LibcPlainText(benchmark::State &State) {
  char Buffer[256];
  const char *Format = "Shell> directory listing line\r\n";
  for (auto _ : State) {
    benchmark::DoNotOptimize(Format);  // keeps the compiler from folding the call into a copy
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), Format));
  }
}

void OursIntegers(benchmark::State &State) {
  CHAR8 Buffer[256];
  INT32 Small = -12345;
  UINT64 Large = 0x123456789ABCDEFULL;
  for (auto _ : State) {
    benchmark::DoNotOptimize(
        FormatAsciiToBuffer(Buffer, sizeof(Buffer), "%d %08X %lx %-10u|", Small, 0xBEEFu, Large, 77u));
  }
}
void LibcIntegers(benchmark::State &State) {
  char Buffer[256];
  int Small = -12345;
  unsigned long long Large = 0x123456789ABCDEFULL;
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%d %08X %llX %-10u|", Small, 0xBEEFu, Large, 77u));
  }
}

void OursWideStrings(benchmark::State &State) {
  CHAR16 Buffer[256];
  for (auto _ : State) {
    benchmark::DoNotOptimize(
        FormatWideToBuffer(Buffer, sizeof(Buffer), u"%-20s %s\n", u"FS0:\\EFI\\BOOT", u"BOOTAA64.EFI"));
  }
}
void LibcNarrowStrings(benchmark::State &State) {
  char Buffer[256];
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%-20s %s\r\n", "FS0:\\EFI\\BOOT", "BOOTAA64.EFI"));
  }
}

void OursGuid(benchmark::State &State) {
  CHAR8 Buffer[64];
  EFI_GUID Guid = {0x0123ABCD, 0x4567, 0x89EF, {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF, 0x01, 0x02}};
  for (auto _ : State) benchmark::DoNotOptimize(FormatAsciiToBuffer(Buffer, sizeof(Buffer), "%g", &Guid));
}
void LibcGuid(benchmark::State &State) {
  char Buffer[64];
  EFI_GUID Guid = {0x0123ABCD, 0x4567, 0x89EF, {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF, 0x01, 0x02}};
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                           Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                                           Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                                           Guid.Data4[7]));
  }
}

BENCHMARK(OursPlainText);
BENCHMARK(LibcPlainText);
BENCHMARK(OursIntegers);
BENCHMARK(LibcIntegers);
BENCHMARK(OursWideStrings);
BENCHMARK(LibcNarrowStrings);
BENCHMARK(OursGuid);
BENCHMARK(LibcGuid);

}  // namespace

int main(int argc, char **argv) {
  // The machine is shared: by default each figure is the median of nine repetitions, ours and the peer's
  // interleaved in random order so that a busy spell does not fall on one side only. Flags given on the
  // command line come later and win.
  static char Repetitions[] = "--benchmark_repetitions=9";
  static char Interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char AggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  static char MinTime[] = "--benchmark_min_time=0.2";
  std::vector<char *> Args = {argv[0], Repetitions, Interleaving, AggregatesOnly, MinTime};
  Args.insert(Args.end(), argv + 1, argv + argc);
  int Count = static_cast<int>(Args.size());
  Args.push_back(nullptr);
  return bench::RunAndPrintRatios(Count, Args.data(),
                                  {{"OursPlainText", "LibcPlainText", 1.25},
                                   {"OursIntegers", "LibcIntegers", 1.1},
                                   {"OursWideStrings", "LibcNarrowStrings", 0},
                                   {"OursGuid", "LibcGuid", 0}});
}
