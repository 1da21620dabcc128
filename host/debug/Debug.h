// Host stand-ins for the platform interfaces the shell's debug commands use: the decompress protocol.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Decompress.h"

#include <cstdint>
#include <vector>

namespace host::debug {

// EFI_DECOMPRESS_PROTOCOL on a new handle of the current platform (call after host::Boot).
EFI_STATUS InstallDecompress();
// The interface itself.
EFI_DECOMPRESS_PROTOCOL *Decompress();
// GetInfo and Decompress on a whole buffer, for tests and host tools.
EFI_STATUS DecompressBytes(const std::vector<uint8_t> &Source, std::vector<uint8_t> &Out);

}  // namespace host::debug
