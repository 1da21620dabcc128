// Text consoles on shell files: for the time of a redirected command (or under -noconsolein) these
// stand in the system table's ConOut/StdErr and ConIn, so code that prints or reads keys directly
// is redirected too. Colours and cursor moves never reach the file.
//
// Each console is installed on a new handle of its own. The file belongs to the caller, who closes it
// after dropping the console.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleText.h"

struct FILE_CONSOLE_OUT {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOut;  // Mode: a private copy of the replaced console's record
  SHELL_FILE_HANDLE File;
  EFI_HANDLE Handle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior;
};
static_assert(sizeof(FILE_CONSOLE_OUT) == 104);

struct FILE_CONSOLE_IN {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL TextIn;
  SHELL_FILE_HANDLE File;
  EFI_HANDLE Handle;
  UINT64 RemainingBytes;
};
static_assert(sizeof(FILE_CONSOLE_IN) == 48);

// Set while standard input is redirected from an 8-bit file ("<a"): one byte of the file per key.
extern BOOLEAN gFileConsoleInIsAscii;

// Null for a null File or Handle pointer, no memory or a failed installation; *Handle receives the new
// handle. Prior (may be null) answers QueryMode and lends its mode record.
FILE_CONSOLE_OUT *MakeFileConsoleOut(SHELL_FILE_HANDLE File, EFI_HANDLE *Handle,
                                     EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior);
// Uninstalls and frees; EFI_INVALID_PARAMETER for null.
EFI_STATUS DropFileConsoleOut(FILE_CONSOLE_OUT *Record);

FILE_CONSOLE_IN *MakeFileConsoleIn(SHELL_FILE_HANDLE File, EFI_HANDLE *Handle);
EFI_STATUS DropFileConsoleIn(FILE_CONSOLE_IN *Record);
