// The host firmware's own API: what the `firmware` program and the tests use to build a platform,
// configure it, and run images on it. Components never include anything under host/.
//
// Typical use (the firmware program):
//   host::Boot({.Clock = host::ClockMode::Real});
//   ... areas install consoles, variables, file systems ...
//   host::RunOutcome Outcome = host::RunGuarded([&] {
//     EFI_HANDLE Shell;
//     if (host::LoadImageFile("Shell.so", &Shell) == EFI_SUCCESS) {
//       host::SetLoadOptions(Shell, u"-nostartup");
//       host::SystemTable()->BootServices->StartImage(Shell, nullptr, nullptr);
//     }
//   });
//   host::Shutdown();
//
// Nothing here is thread-safe: the platform, like UEFI boot services, runs on one thread.
#pragma once
#include "uefi/Uefi.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class ClockMode {
  Real,     // wall-clock time; Stall sleeps; timers fire when the image is inside a boot-service call
  Virtual,  // tests: Stall and waits advance time at once, timers fire in deadline order
};

// What an image left behind when it was unloaded.
struct LeakReport {
  EFI_HANDLE Image = nullptr;  // the handle it had (no longer valid)
  std::string Name;            // file name it was loaded from, or "image@<address>"
  UINTN Allocations = 0;       // pool and page allocations still outstanding
  UINTN Bytes = 0;
  UINTN OpenEvents = 0;  // events whose notify function lies in the image
  UINTN Interfaces = 0;  // protocol interfaces it installed and never uninstalled
  std::string Text;      // one human-readable paragraph, as printed on stderr
};

struct PlatformConfig {
  ClockMode Clock = ClockMode::Virtual;
  // Called for every image unloaded with something outstanding (after the report is printed on stderr).
  // A test makes leaks fail with: Config.OnLeak = [](const host::LeakReport &R) { ADD_FAILURE() << R.Text; };
  std::function<void(const LeakReport &)> OnLeak;
  // Print leak reports on stderr.
  bool ReportLeaks = true;
};

// ---- Platform lifetime -------------------------------------------------------------------------------

// Discards any previous platform and builds a fresh one: system table, boot services, an empty
// runtime-services table (entries answer EFI_UNSUPPORTED until an area installs them; ResetSystem ends
// the run).
EFI_SYSTEM_TABLE *Boot(const PlatformConfig &Config = {});
// Tears the platform down: runs shutdown hooks, unloads images, frees every allocation. Safe to call twice.
void Shutdown();
bool Booted();

EFI_SYSTEM_TABLE *SystemTable();
// The handle the firmware's own code uses as agent and parent image (it carries a loaded-image protocol).
EFI_HANDLE FirmwareHandle();

// Recomputes a table header's CRC32 after an area changed the table.
void UpdateTableCrc(EFI_TABLE_HEADER *Header);

// Registers a function that runs at every Shutdown (and so at every Boot that replaces a platform), while
// boot services still work, so an area can drop its state. Hooks stay registered across boots: register
// once per process (e.g. on first use). Returns an id for RemoveShutdownHook.
int AddShutdownHook(std::function<void()> Hook);
void RemoveShutdownHook(int Id);

// Output held back between calls (the descriptor consoles) goes out through Flush, which the firmware runs
// before it waits or stalls and when the run ends. Set by the consoles; null for none.
void SetOutputFlush(void (*Flush)());

// The current task priority level.
EFI_TPL CurrentTpl();

// ---- Memory accounting and fault injection ----------------------------------------------------------

// Allocations (pool and pages) currently attributed to an image; nullptr means the firmware's own.
UINTN OutstandingAllocations(EFI_HANDLE Image);
UINTN OutstandingBytes(EFI_HANDLE Image);
// The report made when the image with this (former) handle was unloaded with allocations, events or
// protocol interfaces left;
// empty when it left nothing or is still loaded. Kept until the next Boot.
std::optional<LeakReport> ImageLeaks(EFI_HANDLE Image);
// Every report made since Boot, in order.
const std::vector<LeakReport> &LeakReports();

// The Nth following pool or page allocation (N = 1: the very next one) fails with EFI_OUT_OF_RESOURCES;
// only one fails. With Image set, only that image's allocations are counted. N = 0 cancels.
void FailAllocationAfter(UINTN N, EFI_HANDLE Image = nullptr);
// True once the injected failure has happened (lets a test sweep N until a run completes untouched).
bool AllocationFailureHappened();

// ---- Clock ------------------------------------------------------------------------------------------

// The platform clock in nanoseconds since Boot (virtual or real).
UINT64 NowNanoseconds();
// The host's monotonic clock in nanoseconds, whatever the platform clock: for timing waits on host
// descriptors.
UINT64 HostNanoseconds();
// Virtual clock only: moves time forward, firing every timer due on the way in deadline order.
void AdvanceTime(UINT64 Nanoseconds);
// Real clock: while Fd is watched, a wait (Stall, WaitForEvent, a timer's sleep) ends as soon as Fd becomes
// ready (readable, writable or both, as asked) and Event is signalled, so input is handled at once instead
// of at the next timer. A wait event (EVT_NOTIFY_WAIT) is not signalled: its notify function runs, as
// CheckEvent would run it, and decides. Watching again replaces the event and readiness; the virtual
// clock ignores both.
//
// kWatchPaced is for input that comes at a steady pace, such as a peer pinging us: waking from sleep for
// each arrival costs a good part of its round trip on an idle or virtual machine. The waits learn the gaps
// between arrivals and look at the descriptor without sleeping from a little before the next one is due
// until a little after the longest recent gap (at most kPacedWindowNs); a window that passes with nothing
// ends the pace, so a quiet descriptor is waited for asleep.
inline constexpr unsigned kWatchReadable = 1;
inline constexpr unsigned kWatchWritable = 2;
inline constexpr unsigned kWatchPaced = 4;
inline constexpr UINT64 kPacedWindowNs = 1000000;

// The shortest and the longest of recent gaps: each follows a gap beyond it at once, and one on its other
// side an eighth of the way. Zero until the first gap.
struct RecentGaps {
  UINT64 Short = 0, Long = 0;
  void Note(UINT64 Gap) {
    Short = Short == 0 || Gap < Short ? Gap : Short + (Gap - Short) / 8;
    Long = Gap > Long ? Gap : Long - (Long - Gap) / 8;
  }
  void Forget() { Short = Long = 0; }
};
void WatchDescriptor(int Fd, EFI_EVENT Event, unsigned Readiness = kWatchReadable);
void UnwatchDescriptor(int Fd);

// ---- How a run ends ---------------------------------------------------------------------------------

enum class RunEnd {
  Normal,          // the guarded function returned
  Reset,           // ResetSystem was called
  InputExhausted,  // an image waited for input that can never come
  Deadlock,        // virtual clock: a wait that nothing can ever satisfy
  Watchdog,        // the watchdog timer expired
};

struct RunOutcome {
  RunEnd How = RunEnd::Normal;
  EFI_RESET_TYPE ResetType = EfiResetCold;  // Reset only
  EFI_STATUS ResetStatus = EFI_SUCCESS;     // Reset only
  std::vector<UINT8> ResetData;             // Reset only: the ResetData bytes as given
  UINT64 WatchdogCode = 0;                  // Watchdog only
  std::string Message;                      // what happened, in words (also printed on stderr)
};

// Ends the run: control returns from the innermost RunGuarded with this outcome. Outside RunGuarded the
// message is printed and the process exits (status 0 for a reset with EFI_SUCCESS, 1 otherwise).
// Frames between RunGuarded and here are abandoned (no destructors run), like a reset on real hardware.
[[noreturn]] void EndRun(RunOutcome Outcome);
// Runs Fn and reports how the run ended. Fn should hold no heap-owning locals across image calls.
RunOutcome RunGuarded(const std::function<void()> &Fn);

// The console marks its key-wait events: when WaitForEvent waits only on marked events and every one of
// them reports its input exhausted, the run ends with RunEnd::InputExhausted instead of hanging.
void MarkInputEvent(EFI_EVENT Event, std::function<bool()> Exhausted);

// ---- Images -----------------------------------------------------------------------------------------

// Reads an image file from the host and loads it with LoadImage (its FilePath is a file-path node with
// the file's name). Parent defaults to FirmwareHandle().
EFI_STATUS LoadImageFile(const std::string &Path, EFI_HANDLE *Image, EFI_HANDLE Parent = nullptr);
// Gives a loaded (not yet started) image its LoadOptions; the firmware owns the copy and frees it at unload.
EFI_STATUS SetLoadOptions(EFI_HANDLE Image, const void *Data, UINT32 Size);
// UCS-2 text with its terminating zero, as a boot manager passes a command line.
EFI_STATUS SetLoadOptions(EFI_HANDLE Image, const std::u16string &Text);
// True while the handle names a loaded image.
bool IsImage(EFI_HANDLE Handle);
// The image whose code contains Address, or nullptr for firmware code.
EFI_HANDLE ImageAt(const void *Address);

// ---- Monotonic counter ------------------------------------------------------------------------------

// Advances the high 32 bits of the monotonic count and returns them (for GetNextHighMonotonicCount).
UINT32 NextHighMonotonicCount();

}  // namespace host
