// Entry point of the FormDisplay driver image.
#include "library/runtime/ImageGlobals.h"
#include "setup/display/DisplayEngine.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeFormRenderer(ImageHandle, SystemTable);
}
