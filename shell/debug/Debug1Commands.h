// Debug1 command set: the handlers built here and the set's HII string package.
//
// The registry publishes the package array Debug1Strings (generated Debug1Strings.h) and stores the
// handle in gShellDebug1HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"

typedef UINT32 COMMAND_STATUS;

extern EFI_HII_HANDLE gShellDebug1HiiHandle;

COMMAND_STATUS RunEfiCompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunEfiDecompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunDmpStoreCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
