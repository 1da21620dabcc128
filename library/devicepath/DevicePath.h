// Device-path helpers: node-level walking done here; joining, duplicating and measuring by the
// firmware's device-path utilities protocol; text by its device-path-to-text protocol.
// Every path or text returned is a new pool buffer owned by the caller (free with PoolRelease), except
// DevicePathOfHandle's. Failures are null results; nothing prints.
//
// Link-time setting (define it in one source file of the image to change it):
//   extern const BOOLEAN gDevicePathTextFullForm;  // TRUE: DevicePathAsText always converts with
//                                                   // DisplayOnly FALSE and AllowShortcuts FALSE, whatever
//                                                   // the caller asks (MenuApp). Default FALSE: per call.
#pragma once
#include "../../uefi/Uefi.h"

extern const BOOLEAN gDevicePathTextFullForm;

// Text of the whole path; null when the to-text protocol is absent (looked for again on the next call)
// or the conversion fails.
CHAR16 *DevicePathAsText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
// The handle's own device-path interface (not a copy: do not free); null when it has none.
EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle);
// Second appended to First (either may be null).
EFI_DEVICE_PATH_PROTOCOL *DevicePathJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *DevicePathClone(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Bytes including the end node (0 when the utilities protocol is absent).
UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// TRUE for the end-of-whole-path node (type 0x7F, subtype 0xFF).
BOOLEAN DevicePathNodeIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node);
// The node after Node (its Length may lie at any address).
EFI_DEVICE_PATH_PROTOCOL *DevicePathNodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node);
// Writes the 4-byte end node at Position.
VOID DevicePathSetEnd(VOID *Position);
// The handle's device path (none when Handle is null or has none) followed by one file-path node for
// FileName; null when the name does not fit a node or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Handle, const CHAR16 *FileName);

// Drops the protocols located so far, for host tests that boot a new platform in the same process.
VOID DevicePathForgetProtocols();
