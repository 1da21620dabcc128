#include "host/boot/BootDevices.h"

#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DiskInfo.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/NvmExpressPassThru.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace host::boot {
namespace {

// One fixture: its interfaces (each the first member of a holder that leads back here) and its data.
struct Device {
  // Null until the first protocol is installed and again after removal. The record itself stays in
  // the list, so a null handle marks a device that is not present.
  EFI_HANDLE Handle = nullptr;
  // The bytes of this vector are the installed device-path interface, so it must not be resized or
  // reassigned after Install.
  Bytes Path;
  // What was really installed, in order; RemoveBootDevice walks it backwards, also to undo an
  // Install that failed halfway.
  std::vector<std::pair<const EFI_GUID *, void *>> Installed;

  struct UsbHolder {
    EFI_USB_IO_PROTOCOL Protocol;
    Device *Owner;
  } Usb{};
  UsbDeviceFixture UsbData;

  struct DiskInfoHolder {
    EFI_DISK_INFO_PROTOCOL Protocol;
    Device *Owner;
  } DiskInfo{};
  DiskInfoFixture DiskInfoData;

  struct NvmeHolder {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL Protocol;
    Device *Owner;
  } Nvme{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE NvmeMode{};
  NvmeControllerFixture NvmeData;

  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem{};
  struct LoadFileHolder {
    EFI_LOAD_FILE_PROTOCOL Protocol;
    Device *Owner;
  } LoadFile{};
  Bytes LoadFileData;
  // Changes two things in LoadFromFixture: the status of a size query, and whether the delivered
  // bytes are registered as a RAM disk.
  bool DeliversDiskImage = false;

  struct FvHolder {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    Device *Owner;
  } Fv{};
  std::vector<FirmwareVolumeFile> FvFiles;
};

struct RamDiskService {
  EFI_RAM_DISK_PROTOCOL Protocol{};
  std::function<void(EFI_HANDLE, const Bytes &)> OnRegister;
  // Borrowed from the caller of InstallRamDiskService and may be null. It has to outlive the
  // platform, since Register and Unregister write through it until the shutdown hook clears it.
  RamDiskCounts *Counts = nullptr;
  EFI_HANDLE Handle = nullptr;
};
RamDiskService gRamDisks;

// The list holds pointers so that a Device keeps its address when the vector grows; installed
// interfaces and the Owner links depend on that. First use registers the shutdown hook, once per
// process because hooks survive a reboot of the platform.
std::vector<std::unique_ptr<Device>> &Devices() {
  static std::vector<std::unique_ptr<Device>> List;
  static bool HookAdded = false;
  if (!HookAdded) {
    HookAdded = true;
    host::AddShutdownHook([] {
      Devices().clear();
      gRamDisks.OnRegister = {};
      gRamDisks.Counts = nullptr;
    });
  }
  return List;
}

// Works because Protocol is the first member of a standard-layout holder, so both share one
// address. HOLDER must be the type that really contains This; the cast cannot check it.
template <typename HOLDER>
Device *OwnerOf(void *This) {
  return reinterpret_cast<HOLDER *>(This)->Owner;
}

EFI_STATUS UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  Device *D = OwnerOf<Device::UsbHolder>(This);
  if (D->UsbData.FailDeviceDescriptor) return EFI_DEVICE_ERROR;
  *Descriptor = D->UsbData.Device;
  return EFI_SUCCESS;
}

EFI_STATUS UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  *Descriptor = OwnerOf<Device::UsbHolder>(This)->UsbData.Interface;
  return EFI_SUCCESS;
}

EFI_STATUS UsbString(EFI_USB_IO_PROTOCOL *This, UINT16 Language, UINT8 Index, CHAR16 **String) {
  Device *D = OwnerOf<Device::UsbHolder>(This);
  auto Found = D->UsbData.Strings.find(Index);
  // Strings exist in US English (0x0409) only. Index 0 is refused even if the fixture has such an
  // entry, because in USB it stands for the language list and not for a string.
  if (Language != 0x0409 || Index == 0 || Found == D->UsbData.Strings.end()) return EFI_NOT_FOUND;
  // Counts bytes with the terminating zero: a string of 4 characters takes (4 + 1) * 2 = 10. The
  // buffer comes from pool and the caller frees it.
  size_t Bytes = (Found->second.size() + 1) * sizeof(CHAR16);
  VOID *Buffer = nullptr;
  if (host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, Bytes, &Buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Buffer, Found->second.c_str(), Bytes);
  *String = static_cast<CHAR16 *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS UsbLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
  Device *D = OwnerOf<Device::UsbHolder>(This);
  *Table = D->UsbData.Languages.data();
  *Size = static_cast<UINT16>(D->UsbData.Languages.size() * sizeof(UINT16));
  return EFI_SUCCESS;
}

// Shared answer for inquiry and identify data. A fixture without the data acts like a disk that
// fails the command, while a short buffer gets the needed size back so that the caller can retry.
EFI_STATUS CopyOut(const Bytes &Data, VOID *Buffer, UINT32 *Size) {
  if (Data.empty()) return EFI_DEVICE_ERROR;
  if (*Size < Data.size()) {
    *Size = static_cast<UINT32>(Data.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Data.data(), Data.size());
  *Size = static_cast<UINT32>(Data.size());
  return EFI_SUCCESS;
}

EFI_STATUS DiskInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  return CopyOut(OwnerOf<Device::DiskInfoHolder>(This)->DiskInfoData.Inquiry, Data, Size);
}
EFI_STATUS DiskIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  return CopyOut(OwnerOf<Device::DiskInfoHolder>(This)->DiskInfoData.Identify, Data, Size);
}
EFI_STATUS DiskSense(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS DiskWhichIde(EFI_DISK_INFO_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

EFI_STATUS NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId,
                        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
  Device *D = OwnerOf<Device::NvmeHolder>(This);
  if (Packet == nullptr || Packet->NvmeCmd == nullptr) return EFI_INVALID_PARAMETER;
  // The command is recorded before it is judged, so a test also sees the commands that are refused
  // below. Only a packet without a command goes unrecorded.
  NvmeCommandRecord Record;
  // The opcode is the low byte of command dword 0; the flags and the command identifier above it
  // are dropped.
  Record.Opcode = static_cast<UINT8>(Packet->NvmeCmd->Cdw0 & 0xFF);
  Record.NamespaceId = NamespaceId;
  Record.Cdw10 = Packet->NvmeCmd->Cdw10;
  Record.Timeout = Packet->CommandTimeout;
  Record.TransferLength = Packet->TransferLength;
  Record.QueueType = Packet->QueueType;
  if (D->NvmeData.Commands != nullptr) D->NvmeData.Commands->push_back(Record);
  // Only the controller identify is answered.
  if (D->NvmeData.Identify.empty() || Record.Opcode != 6 || Record.Cdw10 != 1 || Packet->TransferLength < 4096) {
    return EFI_DEVICE_ERROR;
  }
  // Identify data shorter than 4096 bytes fills only the start of the buffer and leaves the rest
  // as the caller had it. Longer data is cut at 4096.
  std::memcpy(Packet->TransferBuffer, D->NvmeData.Identify.data(), std::min<size_t>(4096, D->NvmeData.Identify.size()));
  return EFI_SUCCESS;
}
EFI_STATUS NvmeNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32 *) { return EFI_NOT_FOUND; }
EFI_STATUS NvmeBuildPath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, UINT32, EFI_DEVICE_PATH_PROTOCOL **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS NvmeGetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS BlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA, UINTN Size, VOID *Buffer) {
  std::memset(Buffer, 0, Size);
  return EFI_SUCCESS;
}
EFI_STATUS BlockWrite(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, const VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS BlockFlush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
// Lets a handle carry the file system protocol, so that code looking for it finds the device,
// while opening the volume fails.
EFI_STATUS NoVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **) { return EFI_UNSUPPORTED; }
EFI_STATUS LoadFromFixture(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *Size,
                           VOID *Buffer) {
  Device *D = OwnerOf<Device::LoadFileHolder>(This);
  const Bytes &Data = D->LoadFileData;
  if (Data.empty()) return EFI_NOT_FOUND;
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  // The usual two-call pattern: a call with no buffer or a short one only learns the size, and the
  // second call gets the data.
  if (Buffer == nullptr || *Size < Data.size()) {
    *Size = Data.size();
    // For a disk image the size query answers with a warning code, which EFI_ERROR does not count
    // as an error. A caller has to compare the status itself to learn that it must still allocate
    // a buffer.
    return D->DeliversDiskImage ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Data.data(), Data.size());
  *Size = Data.size();
  if (!D->DeliversDiskImage) return EFI_SUCCESS;
  VOID *Interface = nullptr;
  // The data is already in the caller's buffer here, so the outcome of the RAM disk steps does not
  // change the status of the load.
  if (host::SystemTable()->BootServices->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
    return EFI_SUCCESS;  // delivered, but nothing makes a disk of it
  }
  auto *RamDisk = static_cast<EFI_RAM_DISK_PROTOCOL *>(Interface);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // The disk is described by the address of the caller's buffer and gets this device's path as
  // parent, so the new path starts with the loader's own nodes.
  RamDisk->Register(reinterpret_cast<UINTN>(Buffer), Data.size(), &gEfiVirtualDiskGuid,
                    reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(D->Path.data()), &Path);
  // Register returns a pool copy of the new path, which is not needed here. Path stays null if
  // registration was refused.
  if (Path != nullptr) host::SystemTable()->BootServices->FreePool(Path);
  return EFI_SUCCESS;
}

const FirmwareVolumeFile *FindFvFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
  Device *D = reinterpret_cast<const Device::FvHolder *>(This)->Owner;
  // The first match wins, so a second file with the same GUID is never reached. The pointer
  // returned leads into FvFiles and holds as long as the Device does.
  for (const FirmwareVolumeFile &File : D->FvFiles) {
    if (std::memcmp(&File.Name, Name, sizeof(EFI_GUID)) == 0) return &File;
  }
  return nullptr;
}

EFI_STATUS CopyToPool(const Bytes &Data, VOID **Buffer, UINTN *Size) {
  // The caller must set its buffer pointer to null before the call; any other value is taken as a
  // buffer of its own.
  if (*Buffer != nullptr) return EFI_UNSUPPORTED;  // only the allocating form is offered
  // The extra byte keeps the request above zero for an empty file. It is not counted in Size.
  if (host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, Data.size() + 1, Buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(*Buffer, Data.data(), Data.size());
  *Size = Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer, UINTN *Size,
                      UINT8 *Type, UINT32 *Attributes, UINT32 *Authentication) {
  const FirmwareVolumeFile *File = FindFvFile(This, Name);
  if (File == nullptr) return EFI_NOT_FOUND;
  // These optional outputs are set before the copy, so they hold values even when CopyToPool then
  // fails.
  if (Type != nullptr) *Type = 0x09;  // application
  if (Attributes != nullptr) *Attributes = 0;
  if (Authentication != nullptr) *Authentication = 0;
  return CopyToPool(File->Data, Buffer, Size);
}

EFI_STATUS FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, UINT8 Type, UINTN Instance,
                         VOID **Buffer, UINTN *Size, UINT32 *Authentication) {
  const FirmwareVolumeFile *File = FindFvFile(This, Name);
  // A file has at most one section of each type here, so any instance but 0 is not found.
  if (File == nullptr || Instance != 0) return EFI_NOT_FOUND;
  if (Authentication != nullptr) *Authentication = 0;
  if (Type == EFI_SECTION_USER_INTERFACE && !File->UiName.empty()) {
    const auto *Text = reinterpret_cast<const UINT8 *>(File->UiName.c_str());
    // The section data is the name with its terminating zero: 5 characters give (5 + 1) * 2 = 12
    // bytes.
    return CopyToPool(Bytes(Text, Text + (File->UiName.size() + 1) * sizeof(char16_t)), Buffer, Size);
  }
  // A file without the Pe32Section flag can still be read whole through FvReadFile; only the
  // section read fails, so a caller's fallback from one to the other can be tested.
  if (!File->Pe32Section || Type != EFI_SECTION_PE32) return EFI_NOT_FOUND;
  return CopyToPool(File->Data, Buffer, Size);
}

// Builds a device path for the memory range and adds a block device under it. The contents at Base
// are not used: the disk reads as zeros like the other block devices here, and only its address
// range appears in the path.
EFI_STATUS RamDiskRegister(UINT64 Base, UINT64 Size, const EFI_GUID *Type, const EFI_DEVICE_PATH_PROTOCOL *Parent,
                           EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (Size == 0 || Type == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  Bytes Path;
  if (Parent != nullptr) {
    const auto *P = reinterpret_cast<const UINT8 *>(Parent);
    size_t At = 0;
    while (!(P[At] == 0x7F && P[At + 1] == 0xFF)) At += P[At + 2] | P[At + 3] << 8;
    Path.assign(P, P + At);
  }
  // The node data is 8 bytes of start address, 8 of end address, 16 of type GUID and 2 more bytes
  // that stay zero.
  Bytes Node(34, 0);
  // The end address is inclusive: Base 0x100000 with Size 0x1000 ends at 0x100FFF. Size 0 was
  // refused above, so the subtraction cannot go below Base.
  UINT64 End = Base + Size - 1;
  std::memcpy(Node.data(), &Base, 8);
  std::memcpy(Node.data() + 8, &End, 8);
  std::memcpy(Node.data() + 16, Type, 16);
  // With the 4-byte headers the RAM disk node takes 38 bytes and the end node 4, so a disk without
  // a parent has a path of 42 bytes.
  AppendEnd(AppendNode(Path, 4, 9, Node));
  PlainDeviceFixture Disk;
  Disk.Path = Path;
  Disk.BlockIo = true;
  EFI_HANDLE Handle = AddPlainDevice(Disk);
  if (Handle == nullptr) return EFI_OUT_OF_RESOURCES;
  VOID *Copy = nullptr;
  if (host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, Path.size(), &Copy) == EFI_SUCCESS) {
    std::memcpy(Copy, Path.data(), Path.size());
  }
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
  if (gRamDisks.Counts != nullptr) gRamDisks.Counts->Registered++;
  // Runs last, when the handle, the caller's path and the count are in place, so the callback may
  // already use the new disk.
  if (gRamDisks.OnRegister) gRamDisks.OnRegister(Handle, Path);
  return EFI_SUCCESS;
}

EFI_STATUS RamDiskUnregister(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  const auto *P = reinterpret_cast<const UINT8 *>(DevicePath);
  for (auto &D : Devices()) {
    // Removed devices keep their old path in the list. Skipping null handles stops a second
    // Unregister of the same path from matching a disk that is gone.
    if (D->Handle == nullptr || D->Path.size() < 4) continue;
    size_t Size = 0;
    while (!(P[Size] == 0x7F && P[Size + 1] == 0xFF)) Size += P[Size + 2] | P[Size + 3] << 8;
    // Adds the end node, which the stored path includes too. Comparing the full size first means a
    // path that is only a prefix of another does not match.
    Size += 4;
    if (Size != D->Path.size() || std::memcmp(P, D->Path.data(), Size) != 0) continue;
    if (gRamDisks.Counts != nullptr) gRamDisks.Counts->Unregistered++;
    return RemoveBootDevice(D->Handle);
  }
  return EFI_NOT_FOUND;
}

// A medium of 128 blocks of zeros that refuses writes.
void SetUpBlockIo(Device *D, bool Removable, bool LogicalPartition) {
  D->Media.MediaId = 1;
  D->Media.RemovableMedia = Removable;
  D->Media.MediaPresent = TRUE;
  D->Media.LogicalPartition = LogicalPartition;
  D->Media.BlockSize = 512;
  // This is the index of the last block, not a count: 128 blocks of 512 bytes make 65536 bytes.
  D->Media.LastBlock = 127;
  D->BlockIo.Revision = 0x00010000;
  D->BlockIo.Media = &D->Media;
  D->BlockIo.Reset = BlockReset;
  D->BlockIo.ReadBlocks = BlockRead;
  D->BlockIo.WriteBlocks = BlockWrite;
  D->BlockIo.FlushBlocks = BlockFlush;
}

// Sets every Owner link, whichever protocols will be used, before an interface can be installed
// and called. The record joins the list here, before Install, because RemoveBootDevice finds a
// device only through the list.
Device *NewDevice(const Bytes &Path) {
  auto Owned = std::make_unique<Device>();
  Device *D = Owned.get();
  D->Path = Path;
  D->Usb.Owner = D;
  D->DiskInfo.Owner = D;
  D->Nvme.Owner = D;
  D->LoadFile.Owner = D;
  D->Fv.Owner = D;
  Devices().push_back(std::move(Owned));
  return D;
}

// Puts the device path and the given protocols on one handle. The handle starts as null, so the
// first install creates it and the later ones add to it. Returns null if any install fails.
EFI_HANDLE Install(Device *D, std::vector<std::pair<const EFI_GUID *, void *>> Protocols) {
  // The device path goes first, so it is there before any other protocol of the device, and it is
  // the last to be removed.
  Protocols.insert(Protocols.begin(), {&gEfiDevicePathProtocolGuid, D->Path.data()});
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  for (const auto &[Guid, Interface] : Protocols) {
    if (BS->InstallProtocolInterface(&D->Handle, Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS) {
      // Takes off whatever was installed so far. Installed grows only after a success, so the
      // failed protocol is not uninstalled. If the very first one failed, the handle is still null
      // and there is nothing to undo.
      RemoveBootDevice(D->Handle);
      return nullptr;
    }
    D->Installed.push_back({Guid, Interface});
  }
  return D->Handle;
}

}  // namespace

EFI_HANDLE AddUsbDevice(const UsbDeviceFixture &Fixture) {
  Device *D = NewDevice(Fixture.Path);
  D->UsbData = Fixture;
  // Just the four descriptor calls are filled in; the other members, such as the transfers, stay
  // null and must not be called on this device.
  EFI_USB_IO_PROTOCOL &P = D->Usb.Protocol;
  P.UsbGetDeviceDescriptor = UsbDeviceDescriptor;
  P.UsbGetInterfaceDescriptor = UsbInterfaceDescriptor;
  P.UsbGetStringDescriptor = UsbString;
  P.UsbGetSupportedLanguages = UsbLanguages;
  std::vector<std::pair<const EFI_GUID *, void *>> Protocols = {{&gEfiUsbIoProtocolGuid, &P}};
  if (Fixture.BlockIo) {
    // A USB disk is reported as removable and as a whole disk, not a partition.
    SetUpBlockIo(D, true, false);
    Protocols.push_back({&gEfiBlockIoProtocolGuid, &D->BlockIo});
  }
  return Install(D, Protocols);
}

EFI_HANDLE AddDiskInfoDevice(const DiskInfoFixture &Fixture) {
  Device *D = NewDevice(Fixture.Path);
  D->DiskInfoData = Fixture;
  EFI_DISK_INFO_PROTOCOL &P = D->DiskInfo.Protocol;
  P.Interface = Fixture.Interface;
  P.Inquiry = DiskInquiry;
  P.Identify = DiskIdentify;
  P.SenseData = DiskSense;
  P.WhichIde = DiskWhichIde;
  return Install(D, {{&gEfiDiskInfoProtocolGuid, &P}});
}

EFI_HANDLE AddNvmeController(const NvmeControllerFixture &Fixture) {
  Device *D = NewDevice(Fixture.Path);
  // The fixture is copied, but its Commands pointer still leads to the caller's list, which must
  // live as long as commands can be sent.
  D->NvmeData = Fixture;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL &P = D->Nvme.Protocol;
  // The mode structure is left all zero, yet the pointer is set so that a driver can read through
  // it.
  P.Mode = &D->NvmeMode;
  P.PassThru = NvmePassThru;
  P.GetNextNamespace = NvmeNextNamespace;
  P.BuildDevicePath = NvmeBuildPath;
  P.GetNamespace = NvmeGetNamespace;
  return Install(D, {{&gEfiNvmExpressPassThruProtocolGuid, &P}});
}

// Each flag adds one protocol; with none set, the handle carries a device path and nothing else.
EFI_HANDLE AddPlainDevice(const PlainDeviceFixture &Fixture) {
  Device *D = NewDevice(Fixture.Path);
  std::vector<std::pair<const EFI_GUID *, void *>> Protocols;
  if (Fixture.BlockIo) {
    SetUpBlockIo(D, Fixture.Removable, Fixture.LogicalPartition);
    Protocols.push_back({&gEfiBlockIoProtocolGuid, &D->BlockIo});
  }
  if (Fixture.FileSystem) {
    D->FileSystem.Revision = 0x00010000;
    D->FileSystem.OpenVolume = NoVolume;
    Protocols.push_back({&gEfiSimpleFileSystemProtocolGuid, &D->FileSystem});
  }
  if (Fixture.LoadFile) {
    D->LoadFile.Protocol.LoadFile = LoadFromFixture;
    D->LoadFileData = Fixture.LoadFileData;
    D->DeliversDiskImage = Fixture.DeliversDiskImage;
    Protocols.push_back({&gEfiLoadFileProtocolGuid, &D->LoadFile.Protocol});
  }
  return Install(D, Protocols);
}

EFI_STATUS RemoveBootDevice(EFI_HANDLE Handle) {
  for (auto &D : Devices()) {
    // Removed records all have a null handle, so a null argument would match one of them without
    // the second test.
    if (D->Handle != Handle || Handle == nullptr) continue;
    EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
    // Drivers that took the device let go first, as when a device is unplugged.
    BS->DisconnectController(Handle, nullptr, nullptr);
    EFI_STATUS Status = EFI_SUCCESS;
    for (auto It = D->Installed.rbegin(); It != D->Installed.rend(); ++It) {
      EFI_STATUS One = BS->UninstallProtocolInterface(Handle, It->first, It->second);
      // A failure does not stop the loop: the remaining protocols are still taken off, and the
      // last failure is what the caller gets.
      if (One != EFI_SUCCESS) Status = One;
    }
    D->Installed.clear();
    // The record is not erased, so interface pointers that someone still holds lead to live memory
    // until Shutdown.
    D->Handle = nullptr;
    return Status;
  }
  return EFI_NOT_FOUND;
}

EFI_HANDLE AddFirmwareVolume(const Bytes &Path, const std::vector<FirmwareVolumeFile> &Files) {
  Device *D = NewDevice(Path);
  D->FvFiles = Files;
  // The two read functions are the whole offer; the other members of the protocol stay null.
  D->Fv.Protocol.ReadFile = FvReadFile;
  D->Fv.Protocol.ReadSection = FvReadSection;
  return Install(D, {{&gEfiFirmwareVolume2ProtocolGuid, &D->Fv.Protocol}});
}

EFI_STATUS InstallRamDiskService(std::function<void(EFI_HANDLE, const Bytes &)> OnRegister, RamDiskCounts *Counts) {
  gRamDisks.Protocol.Register = RamDiskRegister;
  gRamDisks.Protocol.Unregister = RamDiskUnregister;
  gRamDisks.OnRegister = std::move(OnRegister);
  gRamDisks.Counts = Counts;
  // The old value may be a handle of an earlier platform. Null makes the boot services create a
  // new one.
  gRamDisks.Handle = nullptr;
  return host::SystemTable()->BootServices->InstallProtocolInterface(&gRamDisks.Handle, &gEfiRamDiskProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &gRamDisks.Protocol);
}

// The length field counts the 4-byte header and is stored low byte first: 300 bytes of data give
// 304 = 0x0130, written as 0x30, 0x01. Data may hold at most 65531 bytes, or the 16-bit length
// wraps. Returning Path lets calls be nested, as RamDiskRegister does.
Bytes &AppendNode(Bytes &Path, UINT8 Type, UINT8 SubType, const Bytes &Data) {
  size_t Length = Data.size() + 4;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<UINT8>(Length));
  Path.push_back(static_cast<UINT8>(Length >> 8));
  Path.insert(Path.end(), Data.begin(), Data.end());
  return Path;
}

// Each character is written low byte first and a 16-bit zero ends the name, so a name of 3
// characters gives 8 bytes of data and a node of 12.
Bytes &AppendFileNode(Bytes &Path, const std::u16string &Name) {
  Bytes Data;
  for (char16_t C : Name) {
    Data.push_back(static_cast<UINT8>(C));
    Data.push_back(static_cast<UINT8>(C >> 8));
  }
  Data.push_back(0);
  Data.push_back(0);
  return AppendNode(Path, 4, 4, Data);
}

// Appends the four bytes 7F FF 04 00. Code here that walks a path stops only at this node, so each
// finished path needs it, once and last.
Bytes &AppendEnd(Bytes &Path) { return AppendNode(Path, 0x7F, 0xFF); }

}  // namespace host::boot
