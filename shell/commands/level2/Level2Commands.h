// Level2 command set: the handlers built here and the set's HII string package.
//
// The registry publishes the package array Level2Strings (generated Level2Strings.h) under the set's
// package-list GUID and stores the handle in gShellLevel2HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"

typedef UINT32 COMMAND_STATUS;

extern EFI_HII_HANDLE gShellLevel2HiiHandle;

// set [-v] [name [value]] | set -d name
COMMAND_STATUS RunSetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
