// Debug1 command set: memory, devices, variables and the editors, and the set's HII string package.
#pragma once
#include "shell/library/CommandLibrary.h"

// Declares what the command set shares with the rest of the shell: its string package handle, its
// command table and the command entry points. The handle starts out null and is passed to
// StartBuiltinCommand by the commands that use it, so it has to be set before they run.
extern EFI_HII_HANDLE gShellDebug1HiiHandle;
// A const object is private to its source file by default in C++; this extern lets other files
// link to it.
extern const SHELL_COMMAND_SET gDebug1CommandSet;

// Shares one body with the decompress command; only a flag differs.
COMMAND_STATUS RunEfiCompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunEfiDecompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunDmpStoreCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunSetVarCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunCompCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunSetSizeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunDblkCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunModeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunSerModeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunMemMapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunDmemCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunMmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunLoadPciRomCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS ExecutePciCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
