// Entry of the Shell image: the whole shell runs inside ShellImageEntry.
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/core/ShellSession.h"

// Commands print long listings in one call: the console print buffer is larger than the library's default.
extern const UINTN gPrintToConsoleChars = 8000;

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
