// A graphics output for the forms that list its modes (the host consoles are text only).
#pragma once
#include <utility>
#include <vector>

#include "uefi/Uefi.h"

namespace host::forms {

// A graphics output on a new handle with these modes (width, height), current mode 0.
EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes);

}  // namespace host::forms
