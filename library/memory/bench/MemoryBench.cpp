// MemoryCopy and the fills against the C library, over sizes from a screen line to a large packet run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "library/memory/Memory.h"

namespace {

void Sizes(benchmark::internal::Benchmark *B) {
  for (long Size : {16, 64, 96, 256, 1500, 4096, 65536}) B->Arg(Size);
}

void BM_MemoryCopy(benchmark::State &State) {
  std::vector<UINT8> From(State.range(0) + 64, 1), To(State.range(0) + 64);
  for (auto _ : State) {
    MemoryCopy(To.data() + 1, From.data() + 3, State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_memcpy(benchmark::State &State) {
  std::vector<UINT8> From(State.range(0) + 64, 1), To(State.range(0) + 64);
  for (auto _ : State) {
    std::memcpy(To.data() + 1, From.data() + 3, State.range(0));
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
  std::vector<UINT8> To(State.range(0) + 64);
  for (auto _ : State) {
    MemoryFill(To.data() + 1, State.range(0), 0x5A);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_MemoryZero(benchmark::State &State) {
  std::vector<UINT8> To(State.range(0) + 64);
  for (auto _ : State) {
    MemoryZero(To.data() + 1, State.range(0));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(State.iterations() * State.range(0));
}

void BM_memset(benchmark::State &State) {
  std::vector<UINT8> To(State.range(0) + 64);
  for (auto _ : State) {
    std::memset(To.data() + 1, 0x5A, State.range(0));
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

}  // namespace
