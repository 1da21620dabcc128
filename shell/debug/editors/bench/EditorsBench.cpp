// Both editors on a 16 MiB file through the shell engine on a host volume (grid screen, scripted keys):
// load, change one byte, save, exit; and a full-screen redraw per key (Page Down through the file).
// Each load-and-save is set beside coreutils cp of the same file, as a ratio. Medians of five runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 16u << 20;
constexpr int kRuns = 5;
constexpr int kPageKeys = 2000;

double Seconds(const std::function<void()> &Step) {
  auto Start = std::chrono::steady_clock::now();
  Step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

double MedianOf(const std::function<void()> &Step, const std::function<void()> &Reset = nullptr) {
  std::vector<double> Times;
  for (int Run = 0; Run < kRuns; Run++) {
    Times.push_back(Seconds(Step));
    if (Reset) Reset();
  }
  return Median(Times);
}

void RunLine(const std::string &Line, const std::string &Keys) {
  host::ConsoleKeys()->PushText(Keys);
  std::u16string Text(Line.begin(), Line.end());
  RunCommandLine(reinterpret_cast<const CHAR16 *>(Text.c_str()), nullptr);
  RestoreReturnedBuffers(nullptr);
  host::ConsoleGrid()->ClearTranscript();
}

}  // namespace

int main() {
  char Template[] = "/tmp/editors-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  fs::path Dir = Template;
  {
    std::ofstream Binary(Dir / "big.bin", std::ios::binary);
    std::string Bytes(kSize, '\0');
    for (size_t Index = 0; Index < kSize; Index++) Bytes[Index] = static_cast<char>(Index * 7 + Index / 251);
    Binary << Bytes;
    // Text of 64-character lines ending in CR LF.
    std::ofstream Text(Dir / "big.txt", std::ios::binary);
    std::string Line(62, 'x');
    Line += "\r\n";
    for (size_t Done = 0; Done < kSize; Done += Line.size()) Text << Line;
  }
  host::MachineConfig Config;
  Config.Volumes = {Dir.string()};
  if (in_process_shell::Start(Config) != EFI_SUCCESS || EFI_ERROR(BuildStartupMappings())) {
    std::fprintf(stderr, "the shell engine cannot start\n");
    return 1;
  }
  RunCommandLine(u"fs0:", nullptr);

  std::string Cp = "cp '" + (Dir / "big.bin").string() + "' '" + (Dir / "copy.bin").string() + "'";
  double CpTime = MedianOf([&] {
    if (std::system(Cp.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  });
  // Type a digit (a change, so the save writes), save under the same name, exit.
  double HexTime = MedianOf([] { RunLine("hexedit big.bin", "5{ctrl-s}{enter}{ctrl-q}"); });
  double EditTime = MedianOf([] { RunLine("edit big.txt", "5{ctrl-s}{enter}{ctrl-q}"); });

  // A redraw per key: Page Down scrolls the whole data area each time; the load is measured apart.
  std::string Pages;
  for (int Key = 0; Key < kPageKeys; Key++) Pages += "{pgdn}";
  double HexOpen = MedianOf([] { RunLine("hexedit big.bin", "{ctrl-q}"); });
  double HexPaging = MedianOf([&] { RunLine("hexedit big.bin", Pages + "{ctrl-q}"); });
  double EditOpen = MedianOf([] { RunLine("edit big.txt", "{ctrl-q}"); });
  double EditPaging = MedianOf([&] { RunLine("edit big.txt", Pages + "{ctrl-q}"); });
  in_process_shell::Stop();
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);

  std::printf("16 MiB file, host flavour; medians of %d runs\n", kRuns);
  std::printf("%-34s %10s %10s %12s\n", "step", "editor", "cp", "editor / cp");
  std::printf("%-34s %8.1f ms %8.1f ms %10.1f x\n", "hexedit: load, change, save, exit", HexTime * 1e3, CpTime * 1e3,
              HexTime / CpTime);
  std::printf("%-34s %8.1f ms %8.1f ms %10.1f x\n", "edit: load, change, save, exit", EditTime * 1e3, CpTime * 1e3,
              EditTime / CpTime);
  std::printf("%-34s %8.1f us\n", "hexedit: redraw per key (Page Down)", (HexPaging - HexOpen) / kPageKeys * 1e6);
  std::printf("%-34s %8.1f us\n", "edit: redraw per key (Page Down)", (EditPaging - EditOpen) / kPageKeys * 1e6);
  return 0;
}
