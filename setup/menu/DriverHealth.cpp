// Driver health: collecting what drivers report, repairing, configuring, reconnecting, resetting.
#include "BootPlatform.h"
#include "FormUpdate.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/FormBrowser.h"

namespace {

// Asks drivers with the driver health protocol how they and their controllers are, and acts on the
// answers. CollectDriverHealthInfo builds an array of records through AddDriverHealthInfo, and
// each array must go back to FreeDriverHealthInfo, which also frees the message lists.
// RunDriverHealthRepair works in two stages on fresh arrays: rounds of repair and configuration
// until nothing asks for either or the limit is reached, then reconnecting controllers or
// resetting the machine. It calls itself again when something changed, since one fix can alter
// what other drivers report.
EFI_DRIVER_HEALTH_PROTOCOL *HealthOf(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &gEfiDriverHealthProtocolGuid, &Interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(Interface);
}

// The record is copied, and its message list then belongs to the array. On failure *Array and
// *Count are unchanged, and the caller still owns that list.
BOOLEAN Append(DRIVER_HEALTH_INFO **Array, UINTN *Count, const DRIVER_HEALTH_INFO &Record) {
  auto *Grown = static_cast<DRIVER_HEALTH_INFO *>(
      PoolResize(*Count * sizeof(DRIVER_HEALTH_INFO), (*Count + 1) * sizeof(DRIVER_HEALTH_INFO), *Array));
  if (Grown == nullptr) return FALSE;
  Grown[*Count] = Record;
  *Array = Grown;
  (*Count)++;
  return TRUE;
}

// Shows the driver's configuration form set: each HII handle in turn until the browser takes one.
VOID SendConfigurationForm(EFI_FORM_BROWSER2_PROTOCOL *Browser) {
  if (Browser == nullptr) return;
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr; Index++) {
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (Browser->SendForm(Browser, &Handles[Index], 1, const_cast<EFI_GUID *>(&gDriverHealthFormSetGuid), 0, nullptr,
                          &Request) == EFI_SUCCESS) {
      break;
    }
  }
  PoolRelease(Handles);
}

}  // namespace

// The status steers the caller's search: EFI_SUCCESS means go one level deeper. With a null
// controller, a healthy driver is recorded and gives EFI_ABORTED, while any other state gives
// EFI_SUCCESS without a record, because the details will come from its controllers.
EFI_STATUS AddDriverHealthInfo(DRIVER_HEALTH_INFO **Array, UINTN *Count, EFI_HANDLE DriverHealthHandle,
                               EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle) {
  EFI_DRIVER_HEALTH_PROTOCOL *Health = HealthOf(DriverHealthHandle);
  if (Health == nullptr) return EFI_UNSUPPORTED;
  DRIVER_HEALTH_INFO Record;
  MemoryZero(&Record, sizeof(Record));
  Record.DriverHealth = Health;
  Record.DriverHealthHandle = DriverHealthHandle;
  Record.ControllerHandle = ControllerHandle;
  Record.ChildHandle = ChildHandle;
  if (ControllerHandle == nullptr) {
    EFI_STATUS Status = Health->GetHealthStatus(Health, nullptr, nullptr, &Record.HealthStatus, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Status;
    if (Record.HealthStatus != EfiDriverHealthStatusHealthy) return EFI_SUCCESS;
    if (!Append(Array, Count, Record)) return EFI_OUT_OF_RESOURCES;
    // A healthy driver is not asked about its controllers.
    return EFI_ABORTED;
  }
  EFI_STATUS Status = Health->GetHealthStatus(Health, ControllerHandle, ChildHandle, &Record.HealthStatus,
                                              &Record.MessageList, &Record.HiiHandle);
  // Drivers answer with an error for handles they do not manage, so most pairs end here without a
  // record.
  if (EFI_ERROR(Status)) return Status;
  if (!Append(Array, Count, Record)) {
    // The record was not stored, so nobody else would free its messages.
    PoolRelease(Record.MessageList);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Tries each handle as a controller and, below each one that answers, each handle as a child. With
// 100 handles, a driver that is not healthy and manages 2 controllers is asked 1 + 100 + 200
// times. Null with a zero count means there is nothing to report.
DRIVER_HEALTH_INFO *CollectDriverHealthInfo(UINTN *Count) {
  *Count = 0;
  UINTN DriverCount = 0;
  EFI_HANDLE *Drivers = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverHealthProtocolGuid, nullptr, &DriverCount, &Drivers) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  UINTN AllCount = 0;
  EFI_HANDLE *All = nullptr;
  // Without the list of handles the drivers are still asked about themselves.
  if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &AllCount, &All) != EFI_SUCCESS) AllCount = 0;
  DRIVER_HEALTH_INFO *Array = nullptr;
  for (UINTN Driver = 0; Driver < DriverCount; Driver++) {
    if (AddDriverHealthInfo(&Array, Count, Drivers[Driver], nullptr, nullptr) != EFI_SUCCESS) continue;
    for (UINTN Controller = 0; Controller < AllCount; Controller++) {
      if (AddDriverHealthInfo(&Array, Count, Drivers[Driver], All[Controller], nullptr) != EFI_SUCCESS) continue;
      for (UINTN Child = 0; Child < AllCount; Child++) {
        // The result is not needed: a child that does not belong to the controller just adds no
        // record.
        AddDriverHealthInfo(&Array, Count, Drivers[Driver], All[Controller], All[Child]);
      }
    }
  }
  PoolRelease(All);
  PoolRelease(Drivers);
  return Array;
}

// Count must be the one returned with the array, as each record's messages are freed before the
// array itself.
EFI_STATUS FreeDriverHealthInfo(DRIVER_HEALTH_INFO *Array, UINTN Count) {
  if (Array == nullptr) return EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) PoolRelease(Array[Index].MessageList);
  PoolRelease(Array);
  return EFI_SUCCESS;
}

// A message list ends at the entry whose HII handle is null. If that is the first entry, nothing
// is printed, not even the controller's name.
VOID PrintDriverHealthMessages(const DRIVER_HEALTH_INFO *Info) {
  if (Info == nullptr || Info->MessageList == nullptr || Info->MessageList[0].HiiHandle == nullptr) return;
  CHAR16 *Name = ControllerDisplayName(Info->DriverHealthHandle, Info->ControllerHandle, Info->ChildHandle);
  PrintToConsole(u"Controller: %s\n", Name != nullptr ? static_cast<const CHAR16 *>(Name) : u"");
  PoolRelease(Name);
  for (const EFI_DRIVER_HEALTH_HII_MESSAGE *Message = Info->MessageList; Message->HiiHandle != nullptr; Message++) {
    CHAR16 *Text = HiiFetchString(Message->HiiHandle, Message->StringId, nullptr);
    if (Text != nullptr) PrintToConsole(u"  %s\n", static_cast<const CHAR16 *>(Text));
    PoolRelease(Text);
  }
}

// Handed to a driver's Repair function, which calls it as work proceeds. The values are narrowed
// to 32 bits to fit the %d format.
EFI_STATUS OnRepairProgress(UINTN Value, UINTN Limit) {
  PrintToConsole(u"[BDS]RepairNotify: %d/%d\n", static_cast<UINT32>(Value), static_cast<UINT32>(Limit));
  return EFI_SUCCESS;
}

VOID RunDriverHealthRepair(UINTN Depth) {
  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
  BOOLEAN Repaired = FALSE;
  BOOLEAN Configure = FALSE;
  BOOLEAN AnyRepaired = FALSE;
  // A driver that keeps asking for repair or configuration gets a bounded number of rounds; the boot
  // then goes on.
  for (UINTN Round = 0; Round < DRIVER_HEALTH_MAX_ROUNDS; Round++) {
    // Both flags describe one round only; a round that leaves them FALSE ends the loop.
    Repaired = FALSE;
    Configure = FALSE;
    UINTN Count = 0;
    DRIVER_HEALTH_INFO *Info = CollectDriverHealthInfo(&Count);
    for (UINTN Index = 0; Index < Count; Index++) {
      DRIVER_HEALTH_INFO &Record = Info[Index];
      if (Record.HealthStatus == EfiDriverHealthStatusConfigurationRequired) Configure = TRUE;
      if (Record.HealthStatus != EfiDriverHealthStatusRepairRequired) continue;
      PrintDriverHealthMessages(&Record);
      // Set whether or not the repair succeeds, so that another round reads the new state.
      Repaired = TRUE;
      EFI_STATUS Status = Record.DriverHealth->Repair(Record.DriverHealth, Record.ControllerHandle, Record.ChildHandle,
                                                      OnRepairProgress);
      // The record still holds the state from before the repair, so the driver is asked again in
      // case it now needs configuration. Once some driver has asked for that, the query could
      // change nothing and is skipped.
      if (!EFI_ERROR(Status) && !Configure) {
        EFI_DRIVER_HEALTH_STATUS After = EfiDriverHealthStatusHealthy;
        if (Record.DriverHealth->GetHealthStatus(Record.DriverHealth, Record.ControllerHandle, Record.ChildHandle,
                                                 &After, nullptr, nullptr) == EFI_SUCCESS &&
            After == EfiDriverHealthStatusConfigurationRequired) {
          Configure = TRUE;
        }
      }
    }
    AnyRepaired |= Repaired;
    // The form is shown once per round, however many drivers asked for it.
    if (Configure) SendConfigurationForm(Browser);
    FreeDriverHealthInfo(Info, Count);
    if (!Repaired && !Configure) break;
  }

  BOOLEAN Reboot = FALSE;
  BOOLEAN Changed = AnyRepaired;
  UINTN Count = 0;
  // The states are collected again because the rounds above may have changed them.
  DRIVER_HEALTH_INFO *Info = CollectDriverHealthInfo(&Count);
  for (UINTN Index = 0; Index < Count; Index++) {
    DRIVER_HEALTH_INFO &Record = Info[Index];
    PrintDriverHealthMessages(&Record);
    if (Record.HealthStatus == EfiDriverHealthStatusReconnectRequired) {
      // Reconnecting needs the drivers to let go of the controller first. If they refuse, only a
      // reset can start them afresh.
      if (!EFI_ERROR(gBS->DisconnectController(Record.ControllerHandle, nullptr, nullptr))) {
        gBS->ConnectController(Record.ControllerHandle, nullptr, nullptr, TRUE);
        Changed = TRUE;
      } else {
        Reboot = TRUE;
      }
    } else if (Record.HealthStatus == EfiDriverHealthStatusRebootRequired) {
      Reboot = TRUE;
    }
  }
  FreeDriverHealthInfo(Info, Count);
  // Depth limits the recursion for drivers that ask for a reconnect each time: starting from 0,
  // the call at depth 10 is the last, which makes eleven runs at most.
  if (Changed && Depth <= 9) RunDriverHealthRepair(Depth + 1);
  // The reset waits until the nested runs are done, so repairs still outstanding are tried before
  // the machine restarts.
  if (Reboot) gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}
