// Level2 command set: the handlers built here and the set's HII string package.
//
// RegisterCommandSets publishes the package array Level2Strings (generated Level2Strings.h) under the set's
// package-list GUID and stores the handle in gShellLevel2HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellLevel2HiiHandle;
extern const SHELL_COMMAND_SET gLevel2CommandSet;

// set [-v] [name [value]] | set -d name
COMMAND_STATUS RunSetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// date [-sfo] [mm/dd/yyyy]
COMMAND_STATUS RunDateCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// time [-d [daylight]] [-tz zone] [hh:mm[:ss]]
COMMAND_STATUS RunTimeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// timezone [-l] [-f] [-s [-]hh:mm | -s _local]
COMMAND_STATUS RunTimeZoneCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// TRUE for an optional "-" (AllowMinus only), a digit, then digits and Separator, with between
// MinSeparators and MaxSeparators separators.
BOOLEAN IsValidTimeText(const CHAR16 *Text, CHAR16 Separator, UINTN MinSeparators, UINTN MaxSeparators,
                        BOOLEAN AllowMinus);

// Files, directories, mappings and volumes.
COMMAND_STATUS RunLsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunCdCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunMkdirCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunCpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunMvCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunRmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunMapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunAttribCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunVolCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// load [-nc] file... / reset [-w [data]] [-s [data]] [-c [data]] [-fwui] / parse [file] table column
// [-i instance] [-s command-instance]
COMMAND_STATUS RunLoadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunResetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunParseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
