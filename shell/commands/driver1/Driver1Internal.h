// Shared by the Driver1 commands of this folder.
#pragma once
#include "Driver1Commands.h"
#include "Driver1Strings.h"
#include "shell/support/MessagePrinter.h"

namespace driver1 {

// Prints a message of the set's package at the cursor (Language null: the current language).
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellDriver1HiiHandle, Values...);
}
template <typename... Args>
VOID SayIn(const CHAR8 *Language, EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, Language, Message, gShellDriver1HiiHandle, Values...);
}

template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

// A handle number typed in hexadecimal; null when the text is no number or names no live handle.
EFI_HANDLE HandleFromText(const CHAR16 *Text);
// TRUE when the handle carries the protocol.
BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID &Protocol);
// The status mapping of unload and drvdiag (and disconnect): security violation, invalid parameter,
// success, anything else not found.
COMMAND_STATUS MapStatus(EFI_STATUS Status);
// The value of "-l" converted to 8 bits (pool, caller frees), or null.
CHAR8 *LanguageOption(const CHAR16 *Value);
// Counts of handles related by role (0 when the look-up fails).
UINTN CountRelated(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN Mask);
UINTN CountChildren(EFI_HANDLE Controller);

}  // namespace driver1
