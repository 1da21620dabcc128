// Platform stand-ins for the boot path: the DXE services table with a scripted Dispatch, the HOB list with
// the boot mode and the previous boot's memory-usage bins, the current usage table, and drivers that report
// their health as a test scripts it. Everything goes away at Shutdown.
#pragma once
#include <functional>
#include <vector>

#include "uefi/Guid/HobList.h"
#include "uefi/Protocol/DriverHealth.h"
#include "uefi/Uefi.h"

namespace host::boot {

// Installs the DXE services table in the configuration table; Dispatch runs the function given (no function:
// EFI_NOT_FOUND, nothing more to dispatch).
EFI_STATUS InstallDxeServices(std::function<EFI_STATUS()> Dispatch = {});
// The HOB list: the phase hand-off record with BootMode, then (when Previous is not empty) a GUID-extension
// record of MemoryTypeInformation with the bins given (end entry of type 15 added).
EFI_STATUS InstallHobList(UINT32 BootMode, const std::vector<MEMORY_TYPE_BIN> &Previous);
// The current memory usage as the MemoryTypeInformation configuration table (end entry added).
EFI_STATUS InstallMemoryUsage(const std::vector<MEMORY_TYPE_BIN> &Current);

struct DriverHealthCall {
  EFI_HANDLE Controller;
  EFI_HANDLE Child;
};
struct DriverHealthFixture {
  EFI_DRIVER_HEALTH_STATUS DriverStatus = EfiDriverHealthStatusHealthy;  // for the driver as a whole
  EFI_HANDLE Controller = nullptr;  // the one controller (no child) it reports on; others answer EFI_UNSUPPORTED
  // Statuses the controller reports, one per GetHealthStatus call; the last one repeats.
  std::vector<EFI_DRIVER_HEALTH_STATUS> ControllerStatuses = {EfiDriverHealthStatusHealthy};
  EFI_STATUS RepairResult = EFI_SUCCESS;
  UINTN RepairProgressSteps = 0;      // progress notifications sent by each Repair
  EFI_HII_HANDLE Messages = nullptr;  // with a handle: one message (string 1 of that list) per report
};
struct DriverHealthRecord {
  std::vector<DriverHealthCall> StatusCalls;  // controller reports asked for
  UINTN Repairs = 0;
};
// A new driver handle with the driver health protocol answering as scripted; Record receives the calls.
EFI_HANDLE AddDriverHealth(const DriverHealthFixture &Fixture, DriverHealthRecord *Record);

}  // namespace host::boot
