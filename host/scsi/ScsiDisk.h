// The host firmware's SCSI disk driver: over an extended SCSI pass-through it finds each target's LUNs,
// asks INQUIRY and READ CAPACITY, and publishes a direct-access LUN as a block device (block I/O and disk
// I/O on a child of the pass-through's handle, device path = the pass-through's path and the node its
// BuildDevicePath gives). The partitions of an MBR (the four primary entries) get children of their own;
// a partition (or a disk without a partition table) holding FAT gets a simple file system
// (host/storage/FatVolume.h).
//
// Reads and writes are READ(16) / WRITE(16) in pieces of at most 1 MiB. A unit attention is retried; any
// other check condition is a device error.
//
// In the driver model the same work is a driver binding the platform installs: Supported takes a handle
// with a pass-through and a device path that no driver holds yet, Start opens the pass-through BY_DRIVER
// and connects its LUNs, Stop takes them away (also when the pass-through is uninstalled under it).
#pragma once
#include <vector>

#include "uefi/Uefi.h"

namespace host::scsi {

// Connects every LUN of the pass-through on PassThruHandle. The handles of the whole disks made (their
// partitions are children of them); empty when none could be read. The devices go at Shutdown or with
// DisconnectScsiDisks.
std::vector<EFI_HANDLE> ConnectScsiDisks(EFI_HANDLE PassThruHandle);
// Takes the block devices of PassThruHandle out of the handle database again (before the pass-through
// goes). A file system mounted on one stays until Shutdown and answers errors from then on.
void DisconnectScsiDisks(EFI_HANDLE PassThruHandle);

// Installs the driver binding on a handle of its own (at each boot of the platform; it goes at Shutdown).
EFI_STATUS InstallScsiDiskDriver();

}  // namespace host::scsi
