// FAT file systems on the host firmware's block devices.
#pragma once
#include "uefi/Uefi.h"

#include <string>

namespace host::storage {

// Installs a simple file system on Device (which carries block I/O and disk I/O) when it holds a FAT12, FAT16
// or FAT32 file system; EFI_UNSUPPORTED otherwise. The file system goes away at Shutdown. When the device
// looks like FAT but its sizes do not fit the medium (or each other), *Refusal (optional) says why. Name
// names the device in the message that reports a damaged allocation table (once per volume, on stderr).
EFI_STATUS MountFat(EFI_HANDLE Device, std::string *Refusal = nullptr, const std::string &Name = {});

}  // namespace host::storage
