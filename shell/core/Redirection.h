// Redirection of a command's standard streams (to files, shell variables and NUL, Unicode or 8-bit,
// appending or not) and pipes between commands. Redirection changes both the shell-parameters record's
// StdIn/StdOut/StdErr and the system table's consoles (through file consoles), so that code printing
// to the console directly is redirected too.
#pragma once
#include "uefi/Uefi.h"
#include "shell/core/FileConsole.h"

// The file consoles one command line's redirection put into the system table.
struct REDIRECTION_CONSOLES {
  FILE_CONSOLE_OUT *ConOut;
  FILE_CONSOLE_OUT *StdErr;
  FILE_CONSOLE_IN *ConIn;
  BOOLEAN Redundant;  // the failure was an operator given twice
};

// Finds the operators of Line, cuts Line at the earliest one, opens the targets and makes them the
// shell parameters' streams and the system table's consoles. On failure Consoles->Redundant tells an
// operator given twice (EFI_NOT_FOUND) from any other refusal or failure. Streams already changed stay changed for the
// caller to put back (closing what differs, as after every command) and Consoles to drop with DropRedirectionConsoles.
EFI_STATUS SetupRedirection(CHAR16 *Line, REDIRECTION_CONSOLES *Consoles);
// Removes the file consoles (the system table must already point elsewhere).
VOID DropRedirectionConsoles(REDIRECTION_CONSOLES *Consoles);

// The position of the first "|" outside double quotes and not escaped by "^", or null.
const CHAR16 *FindPipe(const CHAR16 *Line);
// Runs Left | Right of Line (which holds a pipe) with PipeIn as the left side's input (null: none).
EFI_STATUS RunPipeline(const CHAR16 *Line, SHELL_FILE_HANDLE PipeIn);
// The whole pipe step of a command line: checks each left-hand command, then runs the pipeline. Prints
// the line's messages; the result ends the line.
EFI_STATUS RunPipedLine(const CHAR16 *Line);
