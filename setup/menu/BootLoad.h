// Expanding a load option's device path into full paths that can be loaded, and booting an option.
//
// Ownership: every path returned is a new pool path the caller frees.
#pragma once
#include "LoadOption.h"
#include "uefi/Uefi.h"

// The default boot file of a removable or whole-disk medium.
inline constexpr const CHAR16 *kDefaultBootFileName = u"\\EFI\\BOOT\\BOOTAA64.EFI";

// Boots Option: the outcome is Option->BootStatus (and ExitData/ExitDataSize from the image, replacing
// any earlier exit data, which is freed). BootCurrent exists only while the image runs.
VOID BootLoadOption(LOAD_OPTION_RECORD *Option);

// The next full path for the option's path after Previous (null: the first); null when there is none.
EFI_DEVICE_PATH_PROTOCOL *NextBootDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous);
// The next path of the default boot file on a file system of the medium.
EFI_DEVICE_PATH_PROTOCOL *ExpandMediaPath(const EFI_DEVICE_PATH_PROTOCOL *Medium,
                                          const EFI_DEVICE_PATH_PROTOCOL *Previous);
// A path to boot through a load-file handle: its own path when LoadFile answers with a size.
EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFilePath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FilePath);
// Connects the controllers along Path; *Handle (may be null) receives the last handle reached.
EFI_STATUS ConnectDevicePathNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle);
// TRUE when a hard-drive node of Path names the same partition as Node (start and size not compared).
BOOLEAN MatchPartitionNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);

// TRUE when Bytes hold a PE/COFF EFI application by their headers: MZ, an in-bounds PE header, a PE32 or
// PE32+ optional header, subsystem 10. In host builds a 64-bit ELF shared object passes too: the host's
// LoadImage reads its kind, and BootLoadOption refuses one that did not load as an application.
BOOLEAN IsBootableImage(const UINT8 *Bytes, UINTN Size);
// The PE/COFF part of the check alone (the same in every build).
BOOLEAN IsPeApplicationImage(const UINT8 *Bytes, UINTN Size);
