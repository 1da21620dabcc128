// Platform pieces the forms need that the host firmware does not otherwise have yet: a platform
// configuration (PCD) token store, and a graphics output with a list of modes. The PCD install does
// nothing when the platform already has the protocol.
#pragma once
#include <utility>
#include <vector>

#include "uefi/Uefi.h"

namespace host::forms {

EFI_STATUS InstallPcdStandIn();
// The value of a token (0 when never set), and whether it was set since the platform booted.
UINT64 PcdToken(UINTN Token);
bool PcdTokenSet(UINTN Token);
// A graphics output on a new handle with these modes (width, height), current mode 0.
EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes);

}  // namespace host::forms
