// RenderForm on a 300-statement form on the host screen grid: one full redraw (ClearDisplay first, then
// Esc leaves the page) and one cursor move (a page already drawn, then Down). Also counts the screen cells
// written for one cursor move that does not scroll, against its goal. Run by tools/run-benchmarks.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/console/Console.h"

#include "host/Firmware.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/FormLayout.h"
#include "setup/display/tests/fixture/FormFixture.h"

using namespace display_test;

namespace {

// A form as large pages have them: subtitles every 20 rows, the rest a mix of the common questions.
void FillForm(FormBuilder &B, int Count = 300) {
  B.Title(u"Three hundred statements");
  for (int Index = 0; Index < Count; ++Index) {
    std::u16string Name = u"Setting " + std::u16string(1, static_cast<char16_t>(u'A' + Index % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'0' + Index % 10));
    switch (Index % 5) {
      case 0:
        B.Subtitle(Name);
        break;
      case 1:
        B.Checkbox(Name, u"Turns the setting on or off.", Index % 2 == 0);
        break;
      case 2:
        B.Numeric(Name, u"A number of seconds.", 0x10, 0, 1000, 1, Index);
        break;
      case 3:
        B.OneOf(Name, u"One of three modes.", {{u"Off", 0}, {u"On", 1}, {u"Auto", 2}}, 1);
        break;
      default:
        B.Text(Name, u"Read-only information.", u"Value");
        break;
    }
  }
}

void BM_FullRedraw(benchmark::State &State) {
  BeginSession();
  {
    FormBuilder B;
    FillForm(B, static_cast<int>(State.range(0)));
    for (auto _ : State) {
      ClearDisplay();
      RENDER_USER_INPUT Input = FreshUserInput();
      PushKeys("{esc}");
      RenderForm(B.Form(), &Input);
    }
  }
  EndSession();
}
// 300 is the case that matters; 30 shows what the page costs apart from the length of the form.
BENCHMARK(BM_FullRedraw)->Arg(300)->Arg(30)->Unit(benchmark::kMicrosecond);

// Each iteration: RenderForm with the page already on screen, one Down, then Esc; the redraw without a
// move is subtracted by BM_SameFormNoMove below.
void BM_CursorMove(benchmark::State &State) {
  BeginSession();
  {
    FormBuilder B;
    FillForm(B);
    RENDER_USER_INPUT First = FreshUserInput();
    PushKeys("{esc}");
    RenderForm(B.Form(), &First);
    for (auto _ : State) {
      RENDER_USER_INPUT Input = FreshUserInput();
      PushKeys("{down}{esc}");
      RenderForm(B.Form(), &Input);
    }
  }
  EndSession();
}
BENCHMARK(BM_CursorMove)->Unit(benchmark::kMicrosecond);

void BM_SameFormNoMove(benchmark::State &State) {
  BeginSession();
  {
    FormBuilder B;
    FillForm(B);
    RENDER_USER_INPUT First = FreshUserInput();
    PushKeys("{esc}");
    RenderForm(B.Form(), &First);
    for (auto _ : State) {
      RENDER_USER_INPUT Input = FreshUserInput();
      PushKeys("{esc}");
      RenderForm(B.Form(), &Input);
    }
  }
  EndSession();
}
BENCHMARK(BM_SameFormNoMove)->Unit(benchmark::kMicrosecond);

// Cells written since the last count: every character handed to the screen but line ends.
UINTN CellsWritten() {
  host::ScreenGrid *Grid = host::ConsoleGrid();
  if (Grid == nullptr) return 0;
  UINTN Cells = 0;
  for (char16_t C : Grid->RawTranscript()) Cells += C != u'\r' && C != u'\n';
  Grid->ClearTranscript();
  return Cells;
}

// The page drawn, then one call with no move and one with ten moves down (none scrolls: the first rows
// of the form hold more than ten selectable statements); the difference over ten is one move.
double CellsPerMove() {
  double PerMove = -1;
  BeginSession();
  {
    FormBuilder B;
    FillForm(B);
    RENDER_USER_INPUT First = FreshUserInput();
    PushKeys("{esc}");
    RenderForm(B.Form(), &First);
    CellsWritten();
    RENDER_USER_INPUT Still = FreshUserInput();
    PushKeys("{esc}");
    RenderForm(B.Form(), &Still);
    UINTN NoMove = CellsWritten();
    RENDER_USER_INPUT Moves = FreshUserInput();
    PushKeys("{down}{down}{down}{down}{down}{down}{down}{down}{down}{down}{esc}");
    RenderForm(B.Form(), &Moves);
    UINTN TenMoves = CellsWritten();
    PerMove = (static_cast<double>(TenMoves) - static_cast<double>(NoMove)) / 10;
  }
  EndSession();
  return PerMove;
}

// Many downs in one call: the cost of one move alone.
void BM_TenMovesInOneCall(benchmark::State &State) {
  BeginSession();
  {
    FormBuilder B;
    FillForm(B);
    for (auto _ : State) {
      RENDER_USER_INPUT Input = FreshUserInput();
      PushKeys("{down}{down}{down}{down}{down}{down}{down}{down}{down}{down}{esc}");
      RenderForm(B.Form(), &Input);
    }
  }
  EndSession();
}
BENCHMARK(BM_TenMovesInOneCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double Cells = CellsPerMove();
  if (Cells < 0) return 1;
  std::printf("\nscreen cells written per cursor move: %.0f  goal <= 160  %s\n", Cells,
              Cells <= 160 ? "met" : "NOT MET");
  return 0;
}
