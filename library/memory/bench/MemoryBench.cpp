// MemoryCopy, MemoryFill and MemoryZero against the C library's memcpy, memmove and memset, over sizes
// from a screen line to 64 MiB, with aligned buffers (last argument 0) and misaligned ones (1: destination
// offset 1, source offset 3); prints each ratio beside its goal. Run by tools/run-benchmarks.
//
// The machine is shared and its load changes from one second to the next, so ours and the peer are
// measured in pairs: each round times a batch of ours and a batch of the peer's on the same buffers, one
// straight after the other, taking turns at going first; the figure is the median of the rounds' ratios.
// A state of the machine can last longer than a case's rounds and favour one side, so the rounds go
// through all the cases in turn: each case's rounds are spread over the whole run.
// Usage: memory_bench [--rounds N] [name filter, e.g. MemoryFill/96/]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/memory/Memory.h"

namespace {

constexpr double kGoal = 1.1;
constexpr double kBatchSeconds = 0.004;
constexpr UINTN kPage = 4096;

// Keeps the compiler from knowing a value, so that it neither folds a call for a known size nor drops a
// call whose result it believes unused.
template <typename T>
T Opaque(T Value) {
  __asm__ volatile("" : "+r"(Value));
  return Value;
}
void Clobber() { __asm__ volatile("" : : : "memory"); }

enum Kind { kCopy, kCopyOverlap, kFill, kZero };

struct Operation {
  Kind What;
  const char *Ours;
  const char *Peer;
};

const Operation kOperations[] = {
    {kCopy, "MemoryCopy", "memcpy"},
    {kCopyOverlap, "MemoryCopyOverlap", "memmove"},
    {kFill, "MemoryFill", "memset"},
    {kZero, "MemoryZero", "memset(0)"},
};

const UINTN kSizes[] = {16, 64, 96, 256, 1500, 4096, 65536, 1u << 20, 64u << 20};

// One case's buffers, page-aligned and shared by ours and the peer, so that both meet the same cache-line
// and page offsets. Overlapping copies move the bytes 8 up within one buffer (misaligned: from offset 3
// to offset 12).
struct Case {
  Kind What;
  UINTN Size;
  UINT8 *To;
  const UINT8 *From;
};

// One loop per routine, so that neither side's loop carries the other's code or a choice between them.
template <Kind What, bool Ours>
double TimeBatch(const Case &C, UINTN Count) {
  UINT8 *To = C.To;
  const UINT8 *From = C.From;
  UINTN Size = C.Size;
  auto Start = std::chrono::steady_clock::now();
  for (UINTN I = 0; I < Count; ++I) {
    UINT8 *T = Opaque(To);
    const UINT8 *F = Opaque(From);
    UINTN N = Opaque(Size);
    if constexpr (What == kCopy) {
      Ours ? MemoryCopy(T, F, N) : std::memcpy(T, F, N);
    } else if constexpr (What == kCopyOverlap) {
      Ours ? MemoryCopy(T, F, N) : std::memmove(T, F, N);
    } else if constexpr (What == kFill) {
      Ours ? MemoryFill(T, N, 0x5A) : std::memset(T, 0x5A, N);
    } else {
      Ours ? MemoryZero(T, N) : std::memset(T, 0, N);
    }
    Clobber();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() / Count;
}

typedef double (*Timer)(const Case &C, UINTN Count);

template <Kind What>
constexpr Timer kTimers[2] = {TimeBatch<What, false>, TimeBatch<What, true>};

double Median(std::vector<double> Values, double Quantile = 0.5) {
  std::sort(Values.begin(), Values.end());
  return Values[static_cast<UINTN>(Quantile * (Values.size() - 1) + 0.5)];
}

struct Result {
  double Ours, Peer;        // seconds per call, medians over the rounds
  double Ratio, Low, High;  // median ratio and its quartiles
};

// One case and its rounds so far.
struct Measurement {
  std::string Name;
  const Operation *Op;
  Case C;
  UINT8 *Target, *Source;
  Timer OurBatch = nullptr, PeerBatch = nullptr;
  UINTN Count = 0;  // calls per batch
  std::vector<double> Ours, Peer, Ratios;
};

// Warms the buffers and the code, then sizes the batches on the slower of the two, timed over enough
// calls that the clock's own cost does not count.
void Prepare(Measurement &M) {
  const Timer *Timers = M.C.What == kCopy          ? kTimers<kCopy>
                        : M.C.What == kCopyOverlap ? kTimers<kCopyOverlap>
                        : M.C.What == kFill        ? kTimers<kFill>
                                                   : kTimers<kZero>;
  M.PeerBatch = Timers[0];
  M.OurBatch = Timers[1];
  UINTN Count = 1;
  for (;;) {
    double Each = std::max(M.OurBatch(M.C, Count), M.PeerBatch(M.C, Count));
    if (Each * Count >= kBatchSeconds / 8) {
      M.Count = std::max<UINTN>(1, static_cast<UINTN>(kBatchSeconds / Each));
      return;
    }
    Count *= 4;
  }
}

// Each batch after an untimed call: the case before this one left the caches and TLB to its own buffers,
// which would otherwise cost the first batch of a large case and not the second.
void RunRound(Measurement &M, int Round) {
  auto Warmed = [&M](Timer Batch) {
    Batch(M.C, 1);
    return Batch(M.C, M.Count);
  };
  double A, B;
  if (Round % 2 == 0) {
    A = Warmed(M.OurBatch);
    B = Warmed(M.PeerBatch);
  } else {
    B = Warmed(M.PeerBatch);
    A = Warmed(M.OurBatch);
  }
  M.Ours.push_back(A);
  M.Peer.push_back(B);
  M.Ratios.push_back(A / B);
}

Result Summary(const Measurement &M) {
  return {Median(M.Ours), Median(M.Peer), Median(M.Ratios), Median(M.Ratios, 0.25), Median(M.Ratios, 0.75)};
}

std::string Time(double Seconds) {
  char Text[32];
  if (Seconds < 1e-6) {
    std::snprintf(Text, sizeof Text, "%.2f ns", Seconds * 1e9);
  } else if (Seconds < 1e-3) {
    std::snprintf(Text, sizeof Text, "%.2f us", Seconds * 1e6);
  } else {
    std::snprintf(Text, sizeof Text, "%.2f ms", Seconds * 1e3);
  }
  return Text;
}

}  // namespace

int main(int argc, char **argv) {
  int Rounds = 31;
  const char *Filter = "";
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--rounds") == 0 && I + 1 < argc) {
      Rounds = std::max(1, std::atoi(argv[++I]));
    } else {
      Filter = argv[I];
    }
  }
  double Load[3] = {0, 0, 0};
  if (getloadavg(Load, 3) < 0) Load[0] = Load[1] = Load[2] = 0;
  std::printf("paired rounds per case: %d, batches of about %.0f ms; load average %.2f %.2f %.2f\n", Rounds,
              kBatchSeconds * 1e3, Load[0], Load[1], Load[2]);
  std::printf("ratio (ours / peer, median of the rounds' ratios, quartiles in brackets; above 1 is slower)\n");
  std::vector<Measurement> Cases;
  for (const Operation &Op : kOperations) {
    for (UINTN Size : kSizes) {
      for (int Misaligned = 0; Misaligned < 2; ++Misaligned) {
        std::string Name = std::string(Op.Ours) + "/" + std::to_string(Size) + "/" + std::to_string(Misaligned);
        if (Name.find(Filter) == std::string::npos) continue;
        UINTN Span = Size + 2 * kPage;
        auto *Target = static_cast<UINT8 *>(std::aligned_alloc(kPage, Span));
        auto *Source = static_cast<UINT8 *>(std::aligned_alloc(kPage, Span));
        if (Target == nullptr || Source == nullptr) {
          std::printf("  %-28s no memory\n", Name.c_str());
          return 1;
        }
        std::memset(Target, 0, Span);
        std::memset(Source, 1, Span);
        Case C{Op.What, Size, Target + (Misaligned ? 1 : 0), Source + (Misaligned ? 3 : 0)};
        if (Op.What == kCopyOverlap) {
          C.From = Target + (Misaligned ? 3 : 0);
          C.To = Target + (Misaligned ? 12 : 8);
        }
        Cases.push_back({Name, &Op, C, Target, Source});
        Prepare(Cases.back());
      }
    }
  }
  for (int Round = 0; Round < Rounds; ++Round) {
    for (Measurement &M : Cases) RunRound(M, Round);
  }
  int Met = 0, Total = 0;
  for (Measurement &M : Cases) {
    Result R = Summary(M);
    bool Good = R.Ratio <= kGoal;
    Met += Good;
    ++Total;
    std::printf("  %-28s %5.2f (%.2f-%.2f)  ours %-10s %-9s %-10s goal <= %.2f  %s\n", M.Name.c_str(), R.Ratio, R.Low,
                R.High, Time(R.Ours).c_str(), M.Op->Peer, Time(R.Peer).c_str(), kGoal, Good ? "met" : "NOT MET");
    std::free(M.Target);
    std::free(M.Source);
  }
  std::printf("%d of %d cases within %.2fx\n", Met, Total, kGoal);
  return 0;
}
