// Level3 command set: the handlers built here and the set's HII string package.
//
// RegisterCommandSets publishes the package array Level3Strings (generated Level3Strings.h) under the set's
// package-list GUID and stores the handle in gShellLevel3HiiHandle before any handler runs.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellLevel3HiiHandle;
extern const SHELL_COMMAND_SET gLevel3CommandSet;

COMMAND_STATUS RunAliasCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunEchoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunPauseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunClsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunVerCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunGetMtcCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunTouchCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunTypeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
COMMAND_STATUS RunHelpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Prints the help text of Command for Sections (null: all) through the shell protocol's GetHelpText,
// trailing line ends and blanks cut: with Verbose as one line "name - text" (the command list), else
// the text alone. EFI_NOT_FOUND when there is no text; GetHelpText's error otherwise.
EFI_STATUS PrintCommandSummary(const CHAR16 *Command, const CHAR16 *Sections, BOOLEAN Verbose);
// Inserts Name into a pool buffer of NUL-separated names kept in collation order; *BufferSize is its
// byte size. An empty or null Name is ignored. The buffer is the caller's to free.
EFI_STATUS InsertSortedName(CHAR16 **Buffer, UINTN *BufferSize, const CHAR16 *Name);
