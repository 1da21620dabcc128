// "hexedit": the full-screen editor of the bytes of a file, of disk blocks or of memory.
#pragma once
#include "shell/library/CommandLibrary.h"

COMMAND_STATUS ExecuteHexeditCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
