// The package-list files of drvcfg -o and -i: the bytes ExportPackageLists produces, one or more package
// lists, each a header (GUID, 32-bit length covering the header) followed by packages (24-bit length
// including the header, 8-bit type) and an end package. Files come from outside, so every length is
// checked against what remains before anything is read through it.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Hii.h"

// Called for each device-path package: the package list it belongs to (whole, checked) and its path.
typedef EFI_STATUS (*PACKAGE_LIST_VISIT)(const EFI_HII_PACKAGE_LIST_HEADER *List, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                         VOID *Context);

// EFI_SUCCESS when the whole file is consistent: every list length at least a header and an end package
// and within the data, every package length at least a package header and within its list, an end
// package in every list, every device-path package a chain of whole nodes ending in an end node.
// EFI_VOLUME_CORRUPTED otherwise. Nothing is visited unless the whole file is consistent; a visit that
// fails ends the walk with its status.
EFI_STATUS WalkPackageListFile(const UINT8 *Data, UINTN Size, PACKAGE_LIST_VISIT Visit, VOID *Context);
