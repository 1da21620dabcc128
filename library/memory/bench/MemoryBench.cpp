// MemoryCopy, MemoryFill and MemoryZero against the C library's memcpy, memmove and memset, over sizes
// from a screen line to 64 MiB, with aligned buffers (last argument 0) and misaligned ones (1: destination
// offset 1, source offset 3); prints each ratio beside its goal. Run by tools/run-benchmarks.
//
// The machine is shared and its load changes from one second to the next, so ours and the peer are
// measured in pairs: each round times a batch of ours and a batch of the peer's on the same buffers, one
// straight after the other, taking turns at going first; the figure is the median of the rounds' ratios.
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

Result Measure(const Case &C, int Rounds) {
  const Timer *Timers = C.What == kCopy          ? kTimers<kCopy>
                        : C.What == kCopyOverlap ? kTimers<kCopyOverlap>
                        : C.What == kFill        ? kTimers<kFill>
                                                 : kTimers<kZero>;
  Timer PeerBatch = Timers[0], OurBatch = Timers[1];
  // Warm the buffers and the code, then size the batches on the slower of the two, timed over enough
  // calls that the clock's own cost does not count.
  UINTN Count = 1;
  for (;;) {
    double Each = std::max(OurBatch(C, Count), PeerBatch(C, Count));
    if (Each * Count >= kBatchSeconds / 8) {
      Count = std::max<UINTN>(1, static_cast<UINTN>(kBatchSeconds / Each));
      break;
    }
    Count *= 4;
  }
  std::vector<double> Ours, Peer, Ratios;
  for (int Round = 0; Round < Rounds; ++Round) {
    double A, B;
    if (Round % 2 == 0) {
      A = OurBatch(C, Count);
      B = PeerBatch(C, Count);
    } else {
      B = PeerBatch(C, Count);
      A = OurBatch(C, Count);
    }
    Ours.push_back(A);
    Peer.push_back(B);
    Ratios.push_back(A / B);
  }
  return {Median(Ours), Median(Peer), Median(Ratios), Median(Ratios, 0.25), Median(Ratios, 0.75)};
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
  int Met = 0, Total = 0;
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
        Result R = Measure(C, Rounds);
        std::free(Target);
        std::free(Source);
        bool Good = R.Ratio <= kGoal;
        Met += Good;
        ++Total;
        std::printf("  %-28s %5.2f (%.2f-%.2f)  ours %-10s %-9s %-10s goal <= %.2f  %s\n", Name.c_str(), R.Ratio, R.Low,
                    R.High, Time(R.Ours).c_str(), Op.Peer, Time(R.Peer).c_str(), kGoal, Good ? "met" : "NOT MET");
        std::fflush(stdout);
      }
    }
  }
  std::printf("%d of %d cases within %.2fx\n", Met, Total, kGoal);
  return 0;
}
