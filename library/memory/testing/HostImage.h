// Test support (host only, for any library test): runs library code as if inside an image started by the host firmware.
#pragma once
#include "uefi/Uefi.h"

namespace testing_support {

// Boots a fresh host platform and points gST/gBS/gRT/gImageHandle at it, as the entry stub would.
EFI_SYSTEM_TABLE *BootHostImage();
// Clears the image globals and shuts the platform down.
void ShutdownHostImage();

}  // namespace testing_support
