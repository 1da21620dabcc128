// Shared by the Level3 commands of this folder.
#pragma once
#include "Level3Commands.h"
#include "Level3Strings.h"
#include "shell/support/MessagePrinter.h"

namespace level3 {

// Prints a message of the set's package at the cursor with the given arguments.
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel3HiiHandle, Values...);
}

// Prints a message naming the command and returns Result.
template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

}  // namespace level3
