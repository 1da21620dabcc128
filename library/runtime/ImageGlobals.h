// Pointers every image keeps to the firmware that started it; set once by the entry stub.
#pragma once
#include "../../uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Each deliverable defines its own main; the stub calls it after storing the pointers above.
EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
