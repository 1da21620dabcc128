// Entry point of the IscsiLink image.
#include "IscsiDriver.h"
#include "library/runtime/ImageGlobals.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeIscsiImage(ImageHandle, SystemTable);
}
