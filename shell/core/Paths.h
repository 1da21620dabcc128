// Current directory per mapping and the conversions between shell paths (FS0:\dir\file, relative
// names) and device paths.
//
// Ownership: GetCurDir's string is parked with KeepReturnedBuffer (never free it); the conversions
// hand new pool buffers to the caller.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"

// Null Mapping: the value of "cwd". Otherwise Name + CurrentDir of that mapping; null when unknown or
// when there are no mappings.
const CHAR16 *GetCurDir(const CHAR16 *FileSystemMapping);
// FileSystem null: Dir may start with a mapping name (which becomes current) or be relative to the
// current mapping. FileSystem given: Dir is taken below that mapping's root.
EFI_STATUS SetCurDir(const CHAR16 *FileSystem, const CHAR16 *Dir);
// Volume device path + one file-path node. "FS0:" and "FS0:\" give the root; "FS0:a" names the file a.
EFI_DEVICE_PATH_PROTOCOL *GetDevicePathFromFilePath(const CHAR16 *Path);
// The first mapping of the path's volume + its file-path nodes; null when any other node follows.
CHAR16 *GetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
