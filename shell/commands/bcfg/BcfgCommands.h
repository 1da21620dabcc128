// bcfg, the boot-option editor: its handler and its HII string package.
//
// The registry publishes the package array BcfgStrings (generated BcfgStrings.h) under the package-list
// GUID 5F5F605D-1583-4A2D-A6B2-EB12DAB4A2B6 and stores the handle in gShellBcfgHiiHandle before the
// handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"

typedef UINT32 COMMAND_STATUS;

extern EFI_HII_HANDLE gShellBcfgHiiHandle;

COMMAND_STATUS ExecuteBcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The man-file name bcfg is registered with.
const CHAR16 *GetManFileForBcfg();
