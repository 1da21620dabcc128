// Bcfg command set: boot and driver options, and the set's HII string package.
#pragma once
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellBcfgHiiHandle;
extern const SHELL_COMMAND_SET gBcfgCommandSet;

COMMAND_STATUS ExecuteBcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
