// The script engine: a script file read into lines and run through the dispatcher. The script stack
// and the loop variables are the command library's.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"
#include "shell/library/CommandLibrary.h"

// Runs the script at ScriptPath. CommandLine is the whole line that named it; Parameters' Argv/Argc
// are replaced by its words for the run and put back afterwards. EFI_INVALID_PARAMETER when the file
// does not exist; the open or split status; EFI_OUT_OF_RESOURCES. Success once the lines ran.
EFI_STATUS InterpretScript(const CHAR16 *ScriptPath, const CHAR16 *CommandLine,
                           EFI_SHELL_PARAMETERS_PROTOCOL *Parameters);
