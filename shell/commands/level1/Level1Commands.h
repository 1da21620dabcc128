// Level1 command set: the script-control commands (for, endfor, if, else, endif, goto, shift, exit,
// stall) and the set's HII string package.
//
// RegisterCommandSets publishes the package array Level1Strings (generated Level1Strings.h) under the set's
// package-list GUID and stores the handle in gShellLevel1HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellLevel1HiiHandle;
extern const SHELL_COMMAND_SET gLevel1CommandSet;

COMMAND_STATUS RunForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunEndForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunElseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunEndIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunGotoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunShiftCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunExitCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunStallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
