// A graphics output for the forms that list its modes, and for the console-mode switch of the menus (the
// host consoles draw text only; there is no frame buffer).
#pragma once
#include <utility>
#include <vector>

#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Uefi.h"

namespace host::forms {

// A graphics output with these modes (width, height), current mode 0, on a new handle or on Handle (the
// console output's, say); *Installed (may be null) receives the interface.
EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes, EFI_HANDLE Handle = nullptr,
                                 EFI_GRAPHICS_OUTPUT_PROTOCOL **Installed = nullptr);

}  // namespace host::forms
