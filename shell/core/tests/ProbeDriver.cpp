// Test boot-service driver: the shell must refuse to start it as a command.
#include "library/runtime/ImageGlobals.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
