// The compressor and the platform decoder on 16 MiB of text and of random bytes, beside gzip -6 on the
// same data (compress and decompress, speed and size). Host flavour only; prints the time ratios; run by
// tools/run-benchmarks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/debug/Debug.h"
#include "library/memory/testing/HostImage.h"
#include "shell/debug/Compress.h"
#include "tools/bench/Ratios.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// Each benchmark draws its data from Input, which builds both buffers once from fixed seeds, so
// our code and gzip work on identical bytes and runs can be compared. Our side works on memory
// inside the process, while Gzip starts a shell command on files and reports its own wall time.
// main brings up the host image before the benchmarks run and shuts it down after the ratios are
// printed.
constexpr size_t kSize = 16 << 20;

Bytes MakeText() {
  static const char *kWords[] = {"the",    "firmware", "variable", "boot",  "option", "device", "path",
                                 "memory", "map",      "shell",    "of",    "and",    "a",      "to",
                                 "driver", "handle",   "protocol", "block", "read",   "write",  "table"};
  std::mt19937 Random(1);
  std::string Out;
  while (Out.size() < kSize) {
    Out += kWords[Random() % (sizeof(kWords) / sizeof(kWords[0]))];
    Out += Random() % 11 == 0 ? ".\n" : " ";
  }
  // The last word may overshoot, so the text is cut to the exact length.
  Out.resize(kSize);
  return Bytes(Out.begin(), Out.end());
}

Bytes MakeRandom() {
  std::mt19937 Random(2);
  Bytes Out(kSize);
  for (auto &Byte : Out) Byte = static_cast<uint8_t>(Random());
  return Out;
}

const Bytes &Input(int Kind) {
  // Both buffers are made on the first call, whichever kind is asked for. Callers fetch their
  // input before the timed loop, so this cost stays out of the results.
  static const Bytes Text = MakeText();
  static const Bytes Random = MakeRandom();
  return Kind == 0 ? Text : Random;
}

Bytes Compress(const Bytes &In) {
  UINT64 Size = 0;
  // A null output buffer makes this call report the needed size; the second call fills a buffer of
  // that size.
  CompressBuffer(In.data(), In.size(), nullptr, &Size);
  Bytes Out(Size);
  CompressBuffer(In.data(), In.size(), Out.data(), &Size);
  return Out;
}

void OurCompress(benchmark::State &State) {
  const Bytes &In = Input(static_cast<int>(State.range(0)));
  size_t Packed = 0;
  // The timing covers the sizing call, the allocation and the real compression.
  for (auto _ : State) Packed = Compress(In).size();
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * In.size()));
  State.counters["ratio"] = static_cast<double>(Packed) / static_cast<double>(In.size());
}

void OurDecompress(benchmark::State &State) {
  const Bytes &In = Input(static_cast<int>(State.range(0)));
  // Packing happens ahead of the loop, so just the decoder and the comparison with the input are
  // timed.
  Bytes Packed = Compress(In);
  Bytes Out;
  for (auto _ : State) {
    if (host::debug::DecompressBytes(Packed, Out) != EFI_SUCCESS || Out != In) State.SkipWithError("round trip");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * In.size()));
}

// gzip -6 through the shell, on a file in /tmp; the process start is included (well under 1 ms).
void Gzip(benchmark::State &State, bool Decompress) {
  const Bytes &In = Input(static_cast<int>(State.range(0)));
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char Template[] = "/tmp/compress-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return State.SkipWithError("no scratch folder");
  fs::path Dir(Template);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gzip opens it.
  std::ofstream(Dir / "in", std::ios::binary).write(reinterpret_cast<const char *>(In.data()), In.size());
  std::string Pack = "gzip -6 -c '" + (Dir / "in").string() + "' > '" + (Dir / "in.gz").string() + "'";
  std::string Unpack = "gzip -d -c '" + (Dir / "in.gz").string() + "' > '" + (Dir / "out").string() + "'";
  // One untimed run is needed in both directions: decompression reads in.gz, and the ratio below
  // uses its size.
  if (std::system(Pack.c_str()) != 0) return State.SkipWithError("gzip");
  for (auto _ : State) {
    auto Start = std::chrono::steady_clock::now();
    int Result = std::system((Decompress ? Unpack : Pack).c_str());
    auto End = std::chrono::steady_clock::now();
    if (Result != 0) State.SkipWithError("gzip");
    State.SetIterationTime(std::chrono::duration<double>(End - Start).count());
  }
  // The uncompressed size is counted in both directions, so all speeds share one base.
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * In.size()));
  State.counters["ratio"] = static_cast<double>(fs::file_size(Dir / "in.gz")) / static_cast<double>(In.size());
  fs::remove_all(Dir);
}

void GzipCompress(benchmark::State &State) { Gzip(State, false); }
void GzipDecompress(benchmark::State &State) { Gzip(State, true); }

// Argument 0: text, 1: random bytes.
BENCHMARK(OurCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Manual time makes the library use the value given to SetIterationTime, as the work happens in a
// child process.
BENCHMARK(GzipCompress)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OurDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(GzipDecompress)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  testing_support::BootHostImage();
  int Status = bench::RunAndPrintRatios(argc, argv,
                                        {{"OurCompress", "GzipCompress", 0}, {"OurDecompress", "GzipDecompress", 0}});
  testing_support::ShutdownHostImage();
  return Status;
}
