// The host firmware's runtime services: variables, the real-time clock, ResetSystem and the high monotonic
// count. Install after host::Boot; the state lives until the next Shutdown.
//
//   host::Boot({.Clock = host::ClockMode::Real});
//   host::runtime::Install({.StorePath = "vars.store", .Clock = host::ClockMode::Real});
#pragma once
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/runtime/StoreFile.h"
#include "host/runtime/VariableStore.h"
#include "uefi/Uefi.h"

namespace host::runtime {

struct RuntimeConfig {
  // Non-volatile variables persist in this file, the clock setting and the high monotonic count in
  // StorePath + ".state" beside it. Empty: everything is kept in memory for this boot only.
  std::string StorePath;
  // Capacity in bytes of each store (non-volatile and volatile). A variable takes its name with the
  // terminator, its data and kVariableOverhead.
  UINT64 StoreSize = 64 * 1024;
  // Must match the clock mode given to host::Boot (the platform does not tell). Real: the host's UTC time
  // plus SetTime's offset, which persists with the time zone and daylight fields. Virtual: 2026-01-01
  // 00:00:00 plus the virtual time since Install; SetTime holds until the next boot only.
  ClockMode Clock = ClockMode::Virtual;
};

// Fills the runtime-services table of the booted platform. Fails without installing anything when a store
// file cannot be read (EFI_DEVICE_ERROR) or a damaged one cannot be set aside (EFI_VOLUME_CORRUPTED); a
// damaged file that was set aside is reported on stderr and the boot goes on with an empty store.
EFI_STATUS Install(const RuntimeConfig &Config);
bool Installed();

// ---- For tests ----------------------------------------------------------------------------------------

// Every variable (volatile and not) in the order GetNextVariableName walks them.
std::vector<Variable> SnapshotVariables();
// Through the same rules as GetVariable / SetVariable (a write of no data deletes).
EFI_STATUS ReadVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<UINT8> *Data,
                        UINT32 *Attributes = nullptr);
EFI_STATUS WriteVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                         const std::vector<UINT8> &Data);
// The clock state and high count as they stand (and as they are persisted).
PersistentState CurrentPersistentState();

}  // namespace host::runtime
