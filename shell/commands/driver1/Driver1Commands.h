// Driver1 command set: connect, disconnect, reconnect, devices, drivers, devtree, dh, openinfo, unload,
// drvdiag and drvcfg, and the set's HII string package (generated Driver1Strings.h).
//
// RegisterCommandSets publishes the package array Driver1Strings under the set's package-list GUID and
// stores the handle in gShellDriver1HiiHandle before any handler runs.
#pragma once
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellDriver1HiiHandle;
extern const SHELL_COMMAND_SET gDriver1CommandSet;

COMMAND_STATUS ExecuteConnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDisconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDevicesCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDriversCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDevtreeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDhCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteOpeninfoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteUnloadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDrvdiagCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecuteDrvcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Connects the devices named by one console variable (multi-instance device path under the global
// variable GUID). Success when one instance was connected, EFI_NOT_FOUND when none was, EFI_UNSUPPORTED
// for a variable without instances, the read error otherwise.
EFI_STATUS ConnectConsoleDevices(const CHAR16 *VariableName);
