// The command sets of the Shell image and the answer of a command that is not in this build. The
// registry itself is the command library's (shell/library/CommandLibrary.h).
#pragma once
#include "uefi/Uefi.h"
#include "shell/library/CommandLibrary.h"

// Publishes the command sets' string packages under their GUIDs with ImageHandle and registers their
// commands and built-in aliases; lends the command library the engine's mapping operations. A set
// whose package cannot be published registers nothing.
VOID RegisterBuiltinCommands(EFI_HANDLE ImageHandle);
// Withdraws the packages RegisterBuiltinCommands published.
VOID WithdrawCommandSetPackages();

// Handler of every command whose implementation is not in this build: prints a message naming the
// command and returns SHELL_UNSUPPORTED.
COMMAND_STATUS RunUnbuiltCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN IsUnbuiltCommand(const BUILTIN_COMMAND *Command);
