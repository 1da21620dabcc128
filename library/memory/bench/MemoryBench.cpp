// MemoryCopy and the fills against the C library, over sizes from a screen line to 64 MiB, with aligned
// buffers (second argument 0) and misaligned ones (1: destination offset 1, source offset 3); prints each
// ratio. Run by tools/run-benchmarks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "library/memory/Memory.h"
#include "tools/bench/Ratios.h"

namespace {

void Sizes(benchmark::internal::Benchmark *B) {
  for (long Size : {16L, 64L, 96L, 256L, 1500L, 4096L, 65536L, 1L << 20, 64L << 20}) {
    for (long Misaligned : {0, 1}) B->Args({Size, Misaligned});
  }
}

// Offsets into the buffers: 0 or, misaligned, 1 for the destination and 3 for the source.
size_t To(const benchmark::State &State) { return State.range(1) ? 1 : 0; }
size_t From(const benchmark::State &State) { return State.range(1) ? 3 : 0; }

void BM_MemoryCopy(benchmark::State &State) {
  std::vector<UINT8> Source(State.range(0) + 64, 1), Target(State.range(0) + 64);
  for (auto _ : State) {
    MemoryCopy(Target.data() + To(State), Source.data() + From(State), State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_memcpy(benchmark::State &State) {
  std::vector<UINT8> Source(State.range(0) + 64, 1), Target(State.range(0) + 64);
  for (auto _ : State) {
    std::memcpy(Target.data() + To(State), Source.data() + From(State), State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_MemoryCopyOverlap(benchmark::State &State) {
  std::vector<UINT8> Bytes(State.range(0) + 64, 1);
  for (auto _ : State) {
    MemoryCopy(Bytes.data() + 8, Bytes.data(), State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_memmoveOverlap(benchmark::State &State) {
  std::vector<UINT8> Bytes(State.range(0) + 64, 1);
  for (auto _ : State) {
    std::memmove(Bytes.data() + 8, Bytes.data(), State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_MemoryFill(benchmark::State &State) {
  std::vector<UINT8> Target(State.range(0) + 64);
  for (auto _ : State) {
    MemoryFill(Target.data() + To(State), State.range(0), 0x5A);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_MemoryZero(benchmark::State &State) {
  std::vector<UINT8> Target(State.range(0) + 64);
  for (auto _ : State) {
    MemoryZero(Target.data() + To(State), State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_memset(benchmark::State &State) {
  std::vector<UINT8> Target(State.range(0) + 64);
  for (auto _ : State) {
    std::memset(Target.data() + To(State), 0x5A, State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

// MemoryZero's peer: the same stores as memset's, of zero (some processors store zeros at their own rate).
void BM_memsetZero(benchmark::State &State) {
  std::vector<UINT8> Target(State.range(0) + 64);
  for (auto _ : State) {
    std::memset(Target.data() + To(State), 0, State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

BENCHMARK(BM_MemoryCopy)->Apply(Sizes);
BENCHMARK(BM_memcpy)->Apply(Sizes);
BENCHMARK(BM_MemoryCopyOverlap)->Apply(Sizes);
BENCHMARK(BM_memmoveOverlap)->Apply(Sizes);
BENCHMARK(BM_MemoryFill)->Apply(Sizes);
BENCHMARK(BM_MemoryZero)->Apply(Sizes);
BENCHMARK(BM_memset)->Apply(Sizes);
BENCHMARK(BM_memsetZero)->Apply(Sizes);

}  // namespace

int main(int argc, char **argv) {
  // The machine is shared: by default each figure is the median of nine repetitions, ours and the peer's
  // interleaved in random order so that a busy spell does not fall on one side only. Flags given on the
  // command line come later and win.
  static char Repetitions[] = "--benchmark_repetitions=9";
  static char Interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char AggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  static char MinTime[] = "--benchmark_min_time=0.1";
  std::vector<char *> Args = {argv[0], Repetitions, Interleaving, AggregatesOnly, MinTime};
  Args.insert(Args.end(), argv + 1, argv + argc);
  int Count = static_cast<int>(Args.size());
  Args.push_back(nullptr);
  return bench::RunAndPrintRatios(Count, Args.data(),
                                  {{"BM_MemoryCopy", "BM_memcpy", 1.1},
                                   {"BM_MemoryCopyOverlap", "BM_memmoveOverlap", 1.1},
                                   {"BM_MemoryFill", "BM_memset", 1.1},
                                   {"BM_MemoryZero", "BM_memsetZero", 1.1}});
}
