// Storage of the host firmware: host directories as FAT-like volumes and disk-image files as block devices.
//
// Handles and device paths (each device gets a handle of its own):
//   host directory volume  VenHw(HostVolumeGuid, <UINT32 volume index>)
//                          protocols: device path, simple file system
//   disk image             VenHw(HostDiskGuid, <UINT32 disk index>)
//                          protocols: device path, block I/O (revision 3), disk I/O
//   partition of an image  VenHw(HostDiskGuid, <UINT32 disk index>)/HD(<number>, MBR|GPT, <signature>, ...)
//                          protocols: device path, block I/O (LogicalPartition TRUE), disk I/O, partition
//                          information, and the EFI system partition type GUID (no interface) on an ESP
// Partitions come from a GPT (behind a protective MBR; the backup header when the primary is damaged) or from
// the four primary entries of an MBR (extended partitions are not followed). An MBR partition's number is its
// entry (1-4), a GPT partition's its entry index + 1. Each partition is opened BY_CHILD_CONTROLLER on the whole
// disk's block I/O by the firmware handle, so it shows as the disk's child.
// A partition (or a whole disk without a partition table) that holds FAT12, FAT16 or FAT32 also gets a simple
// file system on its handle, read and written through its disk I/O (host/storage/FatVolume.h).
// The vendor nodes are hardware nodes (type 1, subtype 4) whose vendor data is the little-endian index, counted
// from 0 per kind in the order the devices are added, so the shell's key paths stay apart and stay stable.
//
// A host volume behaves as a FAT volume: names are case-insensitive and case-preserving, "." and ".." exist in
// subdirectories but not in the root, the root's name is empty. The READ_ONLY attribute of a file is the host's
// owner write permission; every other attribute (and READ_ONLY of a directory, and a create time set by SetInfo)
// lives in a hidden file ".fatattrs" in the volume's root, as is the volume label once SetInfo changed it. That
// file never appears in listings and cannot be opened through the volume.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DiskIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

#include <string>

namespace host {

#define HOST_VOLUME_DEVICE_PATH_GUID                                               \
  {                                                                                \
    0x73C3562E, 0x7E87, 0x4B92, { 0xB3, 0x77, 0x6B, 0xFB, 0xC9, 0x6A, 0xF0, 0xCB } \
  }
#define HOST_DISK_DEVICE_PATH_GUID                                                 \
  {                                                                                \
    0x3F580B9C, 0x54E5, 0x47DA, { 0xAF, 0x5D, 0xFB, 0x32, 0x58, 0x0F, 0x11, 0xB4 } \
  }
inline constexpr EFI_GUID gHostVolumeDevicePathGuid = HOST_VOLUME_DEVICE_PATH_GUID;
inline constexpr EFI_GUID gHostDiskDevicePathGuid = HOST_DISK_DEVICE_PATH_GUID;

#pragma pack(push, 1)
// The device path node of a host volume or a disk image.
struct HOST_STORAGE_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;  // HARDWARE_DEVICE_PATH / HW_VENDOR_DP with one of the GUIDs above
  UINT32 Index;
};
#pragma pack(pop)

struct HostVolumeOptions {
  bool ReadOnly = false;  // every change answers EFI_WRITE_PROTECTED
  std::u16string Label;   // label until SetInfo stores one in the volume
  // Zone of the stamps in EFI_FILE_INFO: EFI_UNSPECIFIED_TIMEZONE gives the host's local time; another value
  // (minutes, local time = UTC - TimeZone) gives that zone's time, stamped with it.
  INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  // Fault injection for a full volume. 0: the host's own space. Otherwise the volume holds at most this many
  // bytes of file data: VolumeSize is the limit, FreeSpace what the files leave of it, and a write that would
  // pass it is cut short (the bytes that fit are written) with EFI_VOLUME_FULL.
  UINT64 SpaceLimit = 0;
  // Fault injection for firmware whose SetInfo of file information answers EFI_SUCCESS and changes nothing
  // (no rename, no resize, no attribute change).
  bool IgnoreFileInfoChanges = false;
};

struct DiskImageOptions {
  bool ReadOnly = false;  // opened read-only on the host; writes answer EFI_WRITE_PROTECTED
  UINT32 BlockSize = 512;
  UINT32 IoAlign = 0;  // buffers must be aligned to this when it is above 1 (real firmware wants 512)
};

// Publishes a host directory as a volume on a new handle. Returns null when the directory cannot be used
// (missing, not a directory, or the protocols could not be installed). The platform must be booted; the
// volume goes away at Shutdown.
EFI_HANDLE AddHostVolume(const std::string &Directory, const HostVolumeOptions &Options = {});

// Publishes a disk-image file as a block device on a new handle; the last partial block, if any, is not part
// of the device. Returns null when the file cannot be opened, is smaller than a block, or BlockSize is not a
// power of two of at least 512.
EFI_HANDLE AddDiskImage(const std::string &Path, const DiskImageOptions &Options = {});

}  // namespace host
