// Entry point of the VlanSetup image.
#include "VlanDriver.h"
#include "library/runtime/ImageGlobals.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeVlanImage(ImageHandle, SystemTable);
}
