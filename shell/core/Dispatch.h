// Running one command line: preprocessing, classification, built-in and image start, "lasterror",
// the exit request, and the shell protocol's Execute.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"

// Runs CommandLine. *CommandStatus (optional) receives the command's own status. The result is the
// line's status: failures of the line itself (not a failing built-in).
EFI_STATUS RunCommandLine(const CHAR16 *CommandLine, EFI_STATUS *CommandStatus);
// Runs one side of a pipe: text that RunCommandLine substituted already. Only its first word's alias is
// taken (never an alias whose text is running), so a side is never expanded twice.
EFI_STATUS RunPipeSide(const CHAR16 *Side, EFI_STATUS *CommandStatus);
// How many lines run inside one another now; at kShellMaxNesting a further one is refused.
UINTN ShellNestingDepth();

// Loads the image at DevicePath with *ParentImageHandle as parent and starts it with CommandLine as
// its load options and a shell-parameters record of its own. *ImageStatus (optional) receives what the
// image returned. Environment (optional): name=value strings the variable set holds while it runs.
EFI_STATUS StartImageWithParameters(EFI_HANDLE *ParentImageHandle, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    const CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *ImageStatus);

// EFI_SHELL_PROTOCOL.Execute.
EFI_STATUS Execute(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *StatusCode);

// Stores "0x%Lx" of the status's low 32 bits as the volatile variable "lasterror".
VOID RecordLastError(EFI_STATUS Status);

// for, endfor, if, else, endif, goto (case-insensitive).
BOOLEAN IsScriptKeyword(const CHAR16 *Word);
