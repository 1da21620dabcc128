// Boot-device fixtures of the host firmware: handles carrying a device path and the protocols that
// describe or load from a device (USB I/O, disk information, NVMe pass-thru, block I/O, load file), with
// the data a test chooses. Each Add... installs on a new handle of the booted platform and returns it (null
// when the protocols could not be installed); the fixtures go away at Shutdown or with RemoveBootDevice.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/UsbIo.h"

namespace host::boot {

using Bytes = std::vector<UINT8>;

struct UsbDeviceFixture {
  Bytes Path;  // device path, end node included
  EFI_USB_DEVICE_DESCRIPTOR Device{};
  EFI_USB_INTERFACE_DESCRIPTOR Interface{};
  std::map<UINT8, std::u16string> Strings;  // string descriptors (English) by index; others fail
  std::vector<UINT16> Languages = {0x0409};
  bool FailDeviceDescriptor = false;
  bool BlockIo = false;  // a mass-storage device: block I/O (removable) on the same handle
};
EFI_HANDLE AddUsbDevice(const UsbDeviceFixture &Fixture);

struct DiskInfoFixture {
  Bytes Path;
  EFI_GUID Interface{};
  Bytes Identify;  // ATA identify data (512 bytes); empty: Identify fails
  Bytes Inquiry;   // SCSI inquiry data; empty: Inquiry fails
};
EFI_HANDLE AddDiskInfoDevice(const DiskInfoFixture &Fixture);

struct NvmeCommandRecord {
  UINT8 Opcode = 0;
  UINT32 NamespaceId = 0;
  UINT32 Cdw10 = 0;
  UINT64 Timeout = 0;
  UINT32 TransferLength = 0;
  UINT8 QueueType = 0xFF;
};
struct NvmeControllerFixture {
  Bytes Path;      // the controller's device path
  Bytes Identify;  // controller identify data (4096 bytes); empty: every command fails
  std::vector<NvmeCommandRecord> *Commands = nullptr;  // receives each command sent, when set
};
// The controller handle, with the pass-thru protocol.
EFI_HANDLE AddNvmeController(const NvmeControllerFixture &Fixture);
// A plain handle with a device path and, when asked, block I/O (medium flags as given) and a simple file
// system that opens nothing (for handles that only need to carry the protocol).
struct PlainDeviceFixture {
  Bytes Path;
  bool BlockIo = false;
  bool Removable = false;
  bool LogicalPartition = false;
  bool FileSystem = false;
  bool LoadFile = false;
  Bytes LoadFileData;  // what LoadFile delivers (size query, then the bytes); empty: EFI_NOT_FOUND
  // LoadFileData is a disk image: the size query answers EFI_WARN_FILE_SYSTEM and the load registers the
  // buffer as a RAM disk (InstallRamDiskService), as a network boot driver does.
  bool DeliversDiskImage = false;
};
EFI_HANDLE AddPlainDevice(const PlainDeviceFixture &Fixture);
// A firmware volume (firmware-volume 2 protocol) holding files by name: a file with a PE32 section gives it
// to ReadSection; ReadFile gives every file whole. A file with a user-interface name gives it (UCS-2, with
// its terminator) as its user-interface section.
struct FirmwareVolumeFile {
  EFI_GUID Name;
  Bytes Data;
  bool Pe32Section = true;
  std::u16string UiName;
};
EFI_HANDLE AddFirmwareVolume(const Bytes &Path, const std::vector<FirmwareVolumeFile> &Files);
// Uninstalls every protocol a fixture put on the handle (the handle then disappears).
EFI_STATUS RemoveBootDevice(EFI_HANDLE Handle);

// The RAM-disk protocol: Register puts a block device (path: the parent's, then a RAM-disk node) on a new
// handle and runs OnRegister with it (a test may add a file system below it); Unregister removes it.
struct RamDiskCounts {
  UINTN Registered = 0;
  UINTN Unregistered = 0;
};
EFI_STATUS InstallRamDiskService(std::function<void(EFI_HANDLE Disk, const Bytes &Path)> OnRegister = {},
                                 RamDiskCounts *Counts = nullptr);

// Device-path building for tests: nodes are appended to Path; End closes it.
Bytes &AppendNode(Bytes &Path, UINT8 Type, UINT8 SubType, const Bytes &Data = {});
Bytes &AppendFileNode(Bytes &Path, const std::u16string &Name);
Bytes &AppendEnd(Bytes &Path);

}  // namespace host::boot
