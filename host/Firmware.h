// The host firmware's own API: what the `firmware` program and the tests use to build a platform,
// configure it, and run images on it. Components never include anything under host/.
#pragma once
#include "uefi/Uefi.h"

namespace host {

enum class ClockMode {
  Real,     // wall-clock time; Stall sleeps
  Virtual,  // tests: Stall and waits advance time at once, timers fire in deadline order
};

struct PlatformConfig {
  ClockMode Clock = ClockMode::Virtual;
};

// Discards any previous platform and builds a fresh one: system table, boot services, an empty
// runtime-services table (entries answer EFI_UNSUPPORTED until an area installs them).
EFI_SYSTEM_TABLE *Boot(const PlatformConfig &Config = {});
// Tears the platform down: unloads images, runs shutdown hooks, frees everything.
void Shutdown();

EFI_SYSTEM_TABLE *SystemTable();
// The handle the firmware's own code uses as agent and parent image.
EFI_HANDLE FirmwareHandle();

// Recomputes a table header's CRC32 after an area changed the table.
void UpdateTableCrc(EFI_TABLE_HEADER *Header);

}  // namespace host
