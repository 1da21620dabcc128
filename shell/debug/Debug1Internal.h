// Shared by the Debug1 commands of this folder.
#pragma once
#include "Debug1Commands.h"
#include "Debug1Strings.h"
#include "shell/support/MessagePrinter.h"

typedef VOID *SHELL_FILE_HANDLE;

namespace debug1 {

// Prints a message of the set's package at the cursor with the given arguments.
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellDebug1HiiHandle, Values...);
}

// Prints a message and returns Result.
template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

// Reads the whole open file into a new pool buffer (*Data, the caller frees; null for an empty file).
EFI_STATUS ReadWholeFile(SHELL_FILE_HANDLE File, VOID **Data, UINTN *Size);
// Writes Size bytes to a new file beside Target and puts it in Target's place once all is written, so
// an old, longer target never keeps its tail and a failed write leaves it as it was.
EFI_STATUS ReplaceFileContents(const CHAR16 *Target, const VOID *Data, UINTN Size);
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (exactly 36 characters, no text after it).
EFI_STATUS ParseGuidText(const CHAR16 *Text, EFI_GUID *Guid);
// Loads and starts the EFI driver images of an option-ROM file's contents (FileName names them);
// EFI_NOT_FOUND when none started.
EFI_STATUS StartRomImages(UINT8 *Rom, UINTN Size, const CHAR16 *FileName);

}  // namespace debug1
