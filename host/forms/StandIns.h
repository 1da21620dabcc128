// A graphics output for the forms that list its modes, and for the console-mode switch of the menus (the
// host consoles draw text only; there is no frame buffer).
#pragma once
#include <utility>
#include <vector>

#include "uefi/Uefi.h"

namespace host::forms {

// A graphics output with these modes (width, height), current mode 0, on Handle (a console's, as a
// graphics console shares its handle with the text output drawn on it) or on a new handle when null.
EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes, EFI_HANDLE Handle = nullptr);

}  // namespace host::forms
