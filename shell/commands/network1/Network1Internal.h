// Shared by the Network1 commands of this folder.
#pragma once
#include "Network1Commands.h"
#include "Network1Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"

namespace network1 {

// Prints a message of the set's package at the cursor with the given arguments.
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellNetwork1HiiHandle, Values...);
}

// Prints a message and returns Result.
template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

}  // namespace network1
