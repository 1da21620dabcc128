// Entry point of the Ipv4Stack image.
#include "Ip4Driver.h"
#include "library/runtime/ImageGlobals.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeIp4Image(ImageHandle, SystemTable);
}
