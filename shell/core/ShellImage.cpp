// Entry of the Shell image: the whole shell runs inside ShellImageEntry.
#include "library/runtime/ImageGlobals.h"
#include "shell/core/ShellSession.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
