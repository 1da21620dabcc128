// Driver health protocol (UEFI Specification 2.10, section 10.10).
#pragma once
#include "../SystemTable.h"
#include "Hii.h"

// Lets a caller ask a driver how healthy the devices it manages are and have it repair them. The
// caller reads a status and optional messages through GetHealthStatus, calls Repair when the
// status asks for it, then queries again for the outcome.
#define EFI_DRIVER_HEALTH_PROTOCOL_GUID                                            \
  {                                                                                \
    0x2A534210, 0x9280, 0x41D8, { 0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27 } \
  }

enum EFI_DRIVER_HEALTH_STATUS : UINT32 {
  EfiDriverHealthStatusHealthy = 0,
  EfiDriverHealthStatusRepairRequired = 1,
  EfiDriverHealthStatusConfigurationRequired = 2,
  EfiDriverHealthStatusFailed = 3,
  EfiDriverHealthStatusReconnectRequired = 4,
  EfiDriverHealthStatusRebootRequired = 5,
};

// A list ends with an entry whose HiiHandle is null.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
  // StringId is looked up among the strings registered under this handle, so the two belong
  // together.
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
};

// Value runs from 0 to Limit, so 30 with a Limit of 100 is 30 percent. A Limit of 0 means the
// extent is unknown, so test it before dividing.
typedef EFI_STATUS (*EFI_DRIVER_HEALTH_REPAIR_NOTIFY)(UINTN Value, UINTN Limit);

struct EFI_DRIVER_HEALTH_PROTOCOL {
  // *MessageList (may be null) receives a pool list the caller frees.
  EFI_STATUS(*GetHealthStatus)
  (EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
   EFI_DRIVER_HEALTH_STATUS *HealthStatus, EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList, EFI_HII_HANDLE *FormHiiHandle);
  EFI_STATUS(*Repair)
  (EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
   EFI_DRIVER_HEALTH_REPAIR_NOTIFY ProgressNotification);
};

inline constexpr EFI_GUID gEfiDriverHealthProtocolGuid = EFI_DRIVER_HEALTH_PROTOCOL_GUID;
