// The rest of the boot-manager library: driver health before a boot, consoles, connecting every device,
// the hot-key service, and the memory-usage bins kept for the next boot.
#pragma once
#include "LoadOption.h"
#include "uefi/Protocol/DriverHealth.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/Uefi.h"
#include "library/lists/Lists.h"

// ---- Driver health ----
struct DRIVER_HEALTH_INFO {
  EFI_DRIVER_HEALTH_PROTOCOL *DriverHealth;
  EFI_HANDLE DriverHealthHandle;
  EFI_HANDLE ControllerHandle;                 // null for the driver as a whole
  EFI_HANDLE ChildHandle;                      // null when not a child
  EFI_DRIVER_HEALTH_HII_MESSAGE *MessageList;  // owned; may be null
  EFI_HII_HANDLE HiiHandle;
  EFI_DRIVER_HEALTH_STATUS HealthStatus;
};

// Configuration form set a repaired driver may need.
#define DRIVER_HEALTH_FORMSET_GUID                                                 \
  {                                                                                \
    0x4296D9F4, 0xF6FC, 0x4DDE, { 0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0 } \
  }
inline constexpr EFI_GUID gDriverHealthFormSetGuid = DRIVER_HEALTH_FORMSET_GUID;
// Repair and configure rounds before the loop goes on regardless.
inline constexpr UINTN DRIVER_HEALTH_MAX_ROUNDS = 10;

DRIVER_HEALTH_INFO *CollectDriverHealthInfo(UINTN *Count);
EFI_STATUS AddDriverHealthInfo(DRIVER_HEALTH_INFO **Array, UINTN *Count, EFI_HANDLE DriverHealthHandle,
                               EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
EFI_STATUS FreeDriverHealthInfo(DRIVER_HEALTH_INFO *Array, UINTN Count);
VOID PrintDriverHealthMessages(const DRIVER_HEALTH_INFO *Info);
EFI_STATUS OnRepairProgress(UINTN Value, UINTN Limit);
VOID RunDriverHealthRepair(UINTN Depth);

// ---- Consoles and connecting ----
enum CONSOLE_KIND : UINT32 {
  ConsoleConIn,
  ConsoleConOut,
  ConsoleErrOut,
  ConsoleConInDev,
  ConsoleConOutDev,
  ConsoleErrOutDev
};
EFI_STATUS AttachConsoleVariable(UINT32 Kind);
BOOLEAN BindSystemConsoles(const CHAR16 *Name, const EFI_GUID *Protocol, EFI_HANDLE *HandleField,
                           VOID **InterfaceField);
EFI_STATUS AttachStandardConsoles();
EFI_STATUS ConnectEverything();
// A new multi-instance path without the instances that begin like Instance (over the shorter length, end
// nodes left out); null when nothing is left.
EFI_DEVICE_PATH_PROTOCOL *RemoveMatchingInstances(const EFI_DEVICE_PATH_PROTOCOL *Paths,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Instance);

// The instance at *Offset of a multi-instance path of Size bytes, as a new path ended by an end-of-entire
// node; *Offset moves past it. Null at the end or on a malformed path.
EFI_DEVICE_PATH_PROTOCOL *TakeInstance(const UINT8 *Data, UINTN Size, UINTN *Offset);
// Appends Instance to the multi-instance pool buffer *Paths of *Size bytes (which grows; null and 0 to start).
BOOLEAN AppendInstance(UINT8 **Paths, UINTN *Size, const EFI_DEVICE_PATH_PROTOCOL *Instance);

// ---- Hot keys ----
struct HOTKEY_ENTRY {
  LIST_LINK Link;
  EFI_KEY_DATA Keys[3];
  UINTN KeyCount;
  UINTN Position;           // keys matched so far
  BOOLEAN SelectsNoOption;  // a hot key that picks no boot option
  UINT16 BootOption;
};

// The hot-key list (guarded at TPL_NOTIFY) and the number a completed hot key picked.
extern LIST_LINK gHotkeyList;
VOID LockHotkeyList();
VOID UnlockHotkeyList();
EFI_STATUS OnHotkeyStroke(EFI_KEY_DATA *KeyData);
// Called below TPL_NOTIFY: the option a hot key picked, parsed into Record (filled on EFI_SUCCESS); the pick
// is then cleared. EFI_NOT_FOUND while none is picked.
EFI_STATUS TakeHotkeyOption(LOAD_OPTION_RECORD *Record);
// Removes every entry's key notifications from the console input and frees the entries.
VOID StopHotkeyService();

// ---- Memory usage for the next boot ----
// The update of MemoryTypeInformation from the HOB list and the current usage, before an image starts.
VOID UpdateMemoryTypeInformation();
