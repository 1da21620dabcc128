// Network1 command set: ping and ifconfig, and the set's HII string package.
//
// The registry publishes the package array Network1Strings (generated Network1Strings.h) under the
// set's package-list GUID and stores the handle in gNetwork1HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"

typedef UINT32 COMMAND_STATUS;

extern EFI_HII_HANDLE gNetwork1HiiHandle;

COMMAND_STATUS RunPingCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunIfconfigCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
