// Network1 command set: the network, and the set's HII string package.
#pragma once
#include "shell/library/CommandLibrary.h"

extern EFI_HII_HANDLE gShellNetwork1HiiHandle;
extern const SHELL_COMMAND_SET gNetwork1CommandSet;
