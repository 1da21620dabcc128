// Driver1 command set: the driver model, and the set's HII string package.
#pragma once
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellDriver1HiiHandle;
extern const SHELL_COMMAND_SET gDriver1CommandSet;
