// Shared by the Debug1 commands of this folder.
#pragma once
#include "Debug1Commands.h"
#include "Debug1Strings.h"
#include "shell/support/MessagePrinter.h"

typedef VOID *SHELL_FILE_HANDLE;

namespace debug1 {

inline constexpr COMMAND_STATUS kInvalidParameter = 2;
inline constexpr COMMAND_STATUS kUnsupported = 3;
inline constexpr COMMAND_STATUS kDeviceError = 7;
inline constexpr COMMAND_STATUS kOutOfResources = 9;
inline constexpr COMMAND_STATUS kVolumeCorrupted = 10;
inline constexpr COMMAND_STATUS kVolumeFull = 11;
inline constexpr COMMAND_STATUS kNotFound = 14;
inline constexpr COMMAND_STATUS kAccessDenied = 15;
inline constexpr COMMAND_STATUS kAborted = 21;
inline constexpr COMMAND_STATUS kSecurityViolation = 26;
inline constexpr COMMAND_STATUS kNotEqual = 27;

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

}  // namespace debug1
