// Installers of the single services, called by InstallPlatformServices.
#pragma once
#include "host/platform/PlatformServices.h"

namespace host::platform {
EFI_STATUS InstallPcd(const PcdDefaults &Defaults);
EFI_STATUS InstallVariableLock();
EFI_STATUS InstallBootLogo();
}  // namespace host::platform
