// The smbiosview command of the Debug1 set.
#pragma once
#include "shell/library/CommandLibrary.h"

COMMAND_STATUS RunSmbiosViewCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
