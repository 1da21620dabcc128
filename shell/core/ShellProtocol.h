// The shell protocol record the shell installs, its installation over other shells, and the small
// members that belong to no other area.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"

// The static record (lives as long as the image).
extern EFI_SHELL_PROTOCOL gShellProtocolRecord;

// Creates ExecutionBreak and installs the record: over every installed shell protocol (remembered in
// the session's DisplacedShells), else on ImageHandle.
EFI_STATUS InstallShellProtocol(EFI_HANDLE ImageHandle);
// Puts displaced shells back, or uninstalls the record from the image handle.
VOID RestoreDisplacedShells(EFI_SHELL_PROTOCOL *ShellRecord);

BOOLEAN IsRootShell();
VOID EnablePageBreak();
VOID DisablePageBreak();
BOOLEAN GetPageBreak();
BOOLEAN BatchIsActive();
EFI_STATUS FreeFileList(EFI_SHELL_FILE_INFO **FileList);
EFI_STATUS RemoveDupInFileList(EFI_SHELL_FILE_INFO **FileList);
VOID FreeShellFileInfo(EFI_SHELL_FILE_INFO *Info);
EFI_SHELL_FILE_INFO *CopyShellFileInfo(EFI_SHELL_FILE_INFO *Source, BOOLEAN KeepHandle);
