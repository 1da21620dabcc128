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
// The full path of a firmware-volume file: a path that reaches a firmware volume, copied, or a memory-mapped
// path re-rooted on the firmware volume this image came from, then on every other one. Null when none fits.
EFI_DEVICE_PATH_PROTOCOL *FindFvFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A copy of Path cut after its RAM-disk node, or null when it has none.
EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Unregisters the RAM disk the path's RAM-disk node names and frees its pages.
VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *RamDiskPath);
// Connects the controllers along Path; *Handle (may be null) receives the last handle reached.
EFI_STATUS ConnectDevicePathNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle);
// Connects every USB host controller (PCI class 0C/03) with the USB class or WWID node as remaining path.
// EFI_INVALID_PARAMETER for another node; EFI_NOT_FOUND when no connection succeeded.
EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *UsbNode);
// TRUE when a hard-drive node of Path names the same partition as Node (start and size not compared).
BOOLEAN MatchPartitionNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node);

// The cache of full partition paths found for partition short forms (most recently useful first).
#define HDDP_VARIABLE_GUID                                                         \
  {                                                                                \
    0xFAB7E9E1, 0x39DD, 0x4F2B, { 0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE } \
  }
inline constexpr EFI_GUID gHddpVariableGuid = HDDP_VARIABLE_GUID;
inline constexpr UINTN HDDP_MAX_INSTANCES = 12;
// Puts Path in front of the cache (*Cache, a pool multi-instance path or null, is replaced): when the cache
// holds Path itself, every instance that begins like it goes first; the cache keeps 12 instances.
VOID RememberPartitionPath(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *Path);
// TRUE for a well-formed multi-instance path of Size bytes: nodes of at least 4 bytes inside the data,
// file-path nodes ending in a NUL character, and a 4-byte end node closing the data.
BOOLEAN MultiInstancePathIsWellFormed(const UINT8 *Data, UINTN Size);

// TRUE when Bytes hold a PE/COFF EFI application by their headers: MZ, an in-bounds PE header, a PE32 or
// PE32+ optional header, subsystem 10. In host builds a 64-bit ELF shared object passes too: the host's
// LoadImage reads its kind, and BootLoadOption refuses one that did not load as an application.
BOOLEAN IsBootableImage(const UINT8 *Bytes, UINTN Size);
// The PE/COFF part of the check alone (the same in every build).
BOOLEAN IsPeApplicationImage(const UINT8 *Bytes, UINTN Size);
