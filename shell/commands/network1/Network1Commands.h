// Network1 command set: ping and ifconfig, and the set's HII string package.
//
// The registry publishes the package array Network1Strings (generated Network1Strings.h) under the
// set's package-list GUID and stores the handle in gShellNetwork1HiiHandle before any handler runs.
#pragma once
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellNetwork1HiiHandle;
extern const SHELL_COMMAND_SET gNetwork1CommandSet;

COMMAND_STATUS RunPingCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunIfconfigCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
