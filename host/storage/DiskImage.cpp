// A disk-image file as a block device with block I/O and disk I/O, and each partition of its MBR or GPT as a
// child block device. Writes go straight to the host file (WriteCaching is FALSE), so FlushBlocks only asks the
// host to make them durable.
#include "host/storage/FatVolume.h"
#include "host/storage/StorageCommon.h"

#include "host/Firmware.h"
#include "uefi/Protocol/PartitionInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

using namespace host::storage;

constexpr UINT32 kDiskSignature = SIGNATURE_32('H', 'D', 'S', 'K');

struct Disk;

struct BlockInterface {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  UINT32 Signature;
  Disk *Owner;
};

struct DiskIoInterface {
  EFI_DISK_IO_PROTOCOL Protocol;
  UINT32 Signature;
  Disk *Owner;
};

struct Disk {
  BlockInterface Block;
  DiskIoInterface DiskIo;
  EFI_BLOCK_IO_MEDIA Media;
  std::vector<UINT8> DevicePath;
  EFI_HANDLE Handle = nullptr;
  int Fd = -1;
  bool OwnsFd = false;    // the whole disk owns the descriptor; its partitions share it
  std::string Name;       // the host file, for messages (partitions: with their number)
  UINT64 FirstBlock = 0;  // where a partition starts on the whole disk
  // Partitions only.
  Disk *Parent = nullptr;
  EFI_PARTITION_INFO_PROTOCOL PartitionInfo = {};
  bool SystemPartition = false;
  ~Disk() {
    if (OwnsFd && Fd >= 0) ::close(Fd);
  }
};

UINT32 gNextDiskIndex = 0;

Disk *DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  if (!This) return nullptr;
  auto *Interface = reinterpret_cast<BlockInterface *>(This);
  return Interface->Signature == kDiskSignature ? Interface->Owner : nullptr;
}

Disk *DiskOf(EFI_DISK_IO_PROTOCOL *This) {
  if (!This) return nullptr;
  auto *Interface = reinterpret_cast<DiskIoInterface *>(This);
  return Interface->Signature == kDiskSignature ? Interface->Owner : nullptr;
}

// Moves Size bytes between the host file at Offset and Buffer; the range has been checked already.
EFI_STATUS Transfer(Disk &D, bool Write, UINT64 Offset, UINTN Size, VOID *Buffer) {
  Offset += D.FirstBlock * D.Media.BlockSize;
  UINTN Done = 0;
  while (Done < Size) {
    UINT8 *At = static_cast<UINT8 *>(Buffer) + Done;
    ssize_t N = Write ? ::pwrite(D.Fd, At, Size - Done, off_t(Offset + Done))
                      : ::pread(D.Fd, At, Size - Done, off_t(Offset + Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return EFI_DEVICE_ERROR;
    Done += UINTN(N);
  }
  return EFI_SUCCESS;
}

// The checks ReadBlocks and WriteBlocks share, in the order the callers can rely on.
EFI_STATUS CheckBlockRequest(const Disk &D, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer,
                             bool Write) {
  const EFI_BLOCK_IO_MEDIA &M = D.Media;
  if (!Buffer) return EFI_INVALID_PARAMETER;
  if (!M.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && M.ReadOnly) return EFI_WRITE_PROTECTED;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (BufferSize % M.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 Blocks = BufferSize / M.BlockSize;
  if (Lba > M.LastBlock || Blocks > M.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  if (M.IoAlign > 1 && (reinterpret_cast<UINTN>(Buffer) % M.IoAlign) != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return DiskOf(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  Disk *D = DiskOf(This);
  if (!D) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckBlockRequest(*D, MediaId, Lba, BufferSize, Buffer, false);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  return Transfer(*D, false, Lba * D->Media.BlockSize, BufferSize, Buffer);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              const VOID *Buffer) {
  Disk *D = DiskOf(This);
  if (!D) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckBlockRequest(*D, MediaId, Lba, BufferSize, Buffer, true);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  return Transfer(*D, true, Lba * D->Media.BlockSize, BufferSize, const_cast<VOID *>(Buffer));
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Disk *D = DiskOf(This);
  if (!D) return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent) return EFI_NO_MEDIA;
  if (D->Media.ReadOnly) return EFI_SUCCESS;
  return ::fsync(D->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Disk I/O works on any byte range inside the media; the host file needs no block alignment.
EFI_STATUS CheckDiskRequest(const Disk &D, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, const VOID *Buffer,
                            bool Write) {
  const EFI_BLOCK_IO_MEDIA &M = D.Media;
  if (!Buffer && BufferSize) return EFI_INVALID_PARAMETER;
  if (!M.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && M.ReadOnly) return EFI_WRITE_PROTECTED;
  UINT64 MediaBytes = (M.LastBlock + 1) * M.BlockSize;
  if (Offset > MediaBytes || BufferSize > MediaBytes - Offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer) {
  Disk *D = DiskOf(This);
  if (!D) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckDiskRequest(*D, MediaId, Offset, BufferSize, Buffer, false);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  return Transfer(*D, false, Offset, BufferSize, Buffer);
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                            const VOID *Buffer) {
  Disk *D = DiskOf(This);
  if (!D) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckDiskRequest(*D, MediaId, Offset, BufferSize, Buffer, true);
  if (EFI_ERROR(Status) || BufferSize == 0) return Status;
  return Transfer(*D, true, Offset, BufferSize, const_cast<VOID *>(Buffer));
}

void DestroyDisk(Disk *D) {
  D->Block.Signature = 0;
  D->DiskIo.Signature = 0;
  delete D;
}

// The block I/O and disk I/O records of D, for a device of Blocks blocks.
void InitialiseDevice(Disk &D, UINT32 BlockSize, UINT32 IoAlign, bool ReadOnly, UINT64 Blocks, bool Partition) {
  D.Media = {};
  D.Media.MediaId = 1;
  D.Media.RemovableMedia = FALSE;
  D.Media.MediaPresent = TRUE;
  D.Media.LogicalPartition = Partition ? TRUE : FALSE;
  D.Media.ReadOnly = ReadOnly ? TRUE : FALSE;
  D.Media.WriteCaching = FALSE;
  D.Media.BlockSize = BlockSize;
  D.Media.IoAlign = IoAlign;
  D.Media.LastBlock = Blocks - 1;
  D.Media.LowestAlignedLba = 0;
  D.Media.LogicalBlocksPerPhysicalBlock = 1;
  D.Media.OptimalTransferLengthGranularity = 0;
  D.Block.Protocol = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &D.Media, BlockReset, ReadBlocks, WriteBlocks, FlushBlocks};
  D.Block.Signature = kDiskSignature;
  D.Block.Owner = &D;
  D.DiskIo.Protocol = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
  D.DiskIo.Signature = kDiskSignature;
  D.DiskIo.Owner = &D;
}

EFI_STATUS InstallDevice(Disk &D) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_STATUS Status;
  if (!D.Parent) {
    return Bs->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, D.DevicePath.data(),
                                                 &gEfiBlockIoProtocolGuid, &D.Block.Protocol, &gEfiDiskIoProtocolGuid,
                                                 &D.DiskIo.Protocol, nullptr);
  }
  Status = Bs->InstallMultipleProtocolInterfaces(
      &D.Handle, &gEfiDevicePathProtocolGuid, D.DevicePath.data(), &gEfiBlockIoProtocolGuid, &D.Block.Protocol,
      &gEfiDiskIoProtocolGuid, &D.DiskIo.Protocol, &gEfiPartitionInfoProtocolGuid, &D.PartitionInfo, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The EFI system partition is marked with its type GUID as a protocol without an interface.
  if (D.SystemPartition)
    Bs->InstallProtocolInterface(&D.Handle, &gEfiPartTypeSystemPartGuid, EFI_NATIVE_INTERFACE, nullptr);
  // The partition is a child of the whole disk, as a partition driver would make it.
  VOID *Interface = nullptr;
  Bs->OpenProtocol(D.Parent->Handle, &gEfiBlockIoProtocolGuid, &Interface, host::FirmwareHandle(), D.Handle,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

void UninstallDevice(Disk &D) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  if (!Bs || !D.Handle) return;
  if (D.Parent) {
    Bs->CloseProtocol(D.Parent->Handle, &gEfiBlockIoProtocolGuid, host::FirmwareHandle(), D.Handle);
    if (D.SystemPartition) Bs->UninstallProtocolInterface(D.Handle, &gEfiPartTypeSystemPartGuid, nullptr);
    Bs->UninstallMultipleProtocolInterfaces(
        D.Handle, &gEfiDevicePathProtocolGuid, D.DevicePath.data(), &gEfiBlockIoProtocolGuid, &D.Block.Protocol,
        &gEfiDiskIoProtocolGuid, &D.DiskIo.Protocol, &gEfiPartitionInfoProtocolGuid, &D.PartitionInfo, nullptr);
  } else {
    Bs->UninstallMultipleProtocolInterfaces(D.Handle, &gEfiDevicePathProtocolGuid, D.DevicePath.data(),
                                            &gEfiBlockIoProtocolGuid, &D.Block.Protocol, &gEfiDiskIoProtocolGuid,
                                            &D.DiskIo.Protocol, nullptr);
  }
}

void Keep(Disk *D) {
  storage::KeepUntilShutdown([D] { UninstallDevice(*D); }, [D] { DestroyDisk(D); });
}

// --- partitions ----------------------------------------------------------------------------------------------

UINT32 Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= static_cast<const UINT8 *>(Data)[I];
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

UINT32 Le32(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

struct FoundPartition {
  UINT32 Number;
  UINT64 Start, Blocks;
  HARDDRIVE_DEVICE_PATH Node;
  EFI_PARTITION_INFO_PROTOCOL Info;
  bool System;
};

// Tells the user why (part of) a disk image is not used.
void Report(const Disk &D, const std::string &What) {
  std::fprintf(stderr, "firmware: %s: %s\n", D.Name.c_str(), What.c_str());
}

// Reads Blocks blocks at Lba; the range is checked against the disk before anything is allocated.
bool ReadWhole(Disk &D, UINT64 Lba, UINT64 Blocks, std::vector<UINT8> &Out) {
  if (Lba > D.Media.LastBlock || Blocks > D.Media.LastBlock - Lba + 1) return false;
  Out.assign(UINTN(Blocks) * D.Media.BlockSize, 0);
  return Transfer(D, false, Lba * D.Media.BlockSize, Out.size(), Out.data()) == EFI_SUCCESS;
}

HARDDRIVE_DEVICE_PATH HardDriveNode(UINT32 Number, UINT64 Start, UINT64 Blocks) {
  HARDDRIVE_DEVICE_PATH Node = {};
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_HARDDRIVE_DP;
  Node.Header.Length[0] = sizeof(HARDDRIVE_DEVICE_PATH);
  Node.PartitionNumber = Number;
  Node.PartitionStart = Start;
  Node.PartitionSize = Blocks;
  return Node;
}

// A GPT header at Lba that is whole and whose entry array checks out; fills Entries. Why tells what is wrong
// with a header that is there but cannot be used.
bool ReadGpt(Disk &D, UINT64 Lba, EFI_PARTITION_TABLE_HEADER &Header, std::vector<UINT8> &Entries, std::string &Why) {
  std::vector<UINT8> Block;
  if (!ReadWhole(D, Lba, 1, Block)) return false;
  std::memcpy(&Header, Block.data(), sizeof Header);
  if (Header.Header.Signature != EFI_PTAB_HEADER_ID || Header.Header.HeaderSize < 92 ||
      Header.Header.HeaderSize > D.Media.BlockSize || Header.MyLBA != Lba)
    return false;
  UINT32 Stored = Header.Header.CRC32;
  std::memset(Block.data() + OFFSET_OF(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  if (Crc32(Block.data(), Header.Header.HeaderSize) != Stored) {
    Why = "its GPT header is damaged";
    return false;
  }
  // Entries are 128 bytes times a power of two; more than 1024 of them or above 4 KiB each is no real table.
  UINT32 EntrySize = Header.SizeOfPartitionEntry;
  if (EntrySize < sizeof(EFI_PARTITION_ENTRY) || EntrySize > 4096 || (EntrySize & (EntrySize - 1)) ||
      Header.NumberOfPartitionEntries == 0 || Header.NumberOfPartitionEntries > 1024) {
    Why = "its GPT claims an entry array no real table has";
    return false;
  }
  UINT64 Bytes = UINT64(Header.NumberOfPartitionEntries) * EntrySize;
  UINT64 Blocks = (Bytes + D.Media.BlockSize - 1) / D.Media.BlockSize;
  if (!ReadWhole(D, Header.PartitionEntryLBA, Blocks, Entries)) {
    Why = "its GPT entry array lies outside the disk";
    return false;
  }
  if (Crc32(Entries.data(), Bytes) != Header.PartitionEntryArrayCRC32) {
    Why = "its GPT entry array is damaged";
    return false;
  }
  return true;
}

std::vector<FoundPartition> FindGptPartitions(Disk &D) {
  std::vector<FoundPartition> Found;
  EFI_PARTITION_TABLE_HEADER Header;
  std::vector<UINT8> Entries;
  std::string Primary, Backup;
  if (!ReadGpt(D, 1, Header, Entries, Primary) && !ReadGpt(D, D.Media.LastBlock, Header, Entries, Backup)) {
    Report(D, (Primary.empty() ? Backup.empty() ? std::string("its GPT header is missing") : Backup : Primary) +
                  "; its partitions are not used");
    return Found;
  }
  for (UINT32 I = 0; I < Header.NumberOfPartitionEntries; ++I) {
    EFI_PARTITION_ENTRY Entry;
    std::memcpy(&Entry, Entries.data() + UINT64(I) * Header.SizeOfPartitionEntry, sizeof Entry);
    if (!std::memcmp(&Entry.PartitionTypeGUID, &gEfiPartTypeUnusedGuid, sizeof(EFI_GUID))) continue;
    if (Entry.StartingLBA < Header.FirstUsableLBA || Entry.EndingLBA > Header.LastUsableLBA ||
        Entry.EndingLBA < Entry.StartingLBA || Entry.EndingLBA > D.Media.LastBlock) {
      Report(D, "GPT entry " + std::to_string(I + 1) + " lies outside the usable blocks; not used");
      continue;
    }
    FoundPartition P = {};
    P.Number = I + 1;
    P.Start = Entry.StartingLBA;
    P.Blocks = Entry.EndingLBA - Entry.StartingLBA + 1;
    P.Node = HardDriveNode(P.Number, P.Start, P.Blocks);
    std::memcpy(P.Node.Signature, &Entry.UniquePartitionGUID, sizeof(EFI_GUID));
    P.Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    P.Node.SignatureType = SIGNATURE_TYPE_GUID;
    P.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    P.Info.Type = PARTITION_TYPE_GPT;
    P.Info.Info.Gpt = Entry;
    P.System = !std::memcmp(&Entry.PartitionTypeGUID, &gEfiPartTypeSystemPartGuid, sizeof(EFI_GUID));
    P.Info.System = P.System ? 1 : 0;
    Found.push_back(P);
  }
  return Found;
}

// Primary MBR partitions; a protective MBR sends the search to the GPT. Extended partitions are not followed.
std::vector<FoundPartition> FindPartitions(Disk &D) {
  std::vector<FoundPartition> Found;
  std::vector<UINT8> Block;
  if (!ReadWhole(D, 0, 1, Block)) return Found;
  MASTER_BOOT_RECORD Mbr;
  std::memcpy(&Mbr, Block.data(), sizeof Mbr);
  if (Mbr.Signature != MBR_SIGNATURE) return Found;
  // A FAT boot sector carries the same signature; its boot code is no partition table.
  const UINT8 *B = Block.data();
  bool Jump = (B[0] == 0xEB && B[2] == 0x90) || B[0] == 0xE9;
  if (Jump && (!std::memcmp(B + 54, "FAT", 3) || !std::memcmp(B + 82, "FAT", 3))) return Found;
  for (const MBR_PARTITION_RECORD &R : Mbr.Partition)
    if (R.OSIndicator == PMBR_GPT_PARTITION) return FindGptPartitions(D);
  for (UINT32 I = 0; I < MAX_MBR_PARTITIONS; ++I) {
    const MBR_PARTITION_RECORD &R = Mbr.Partition[I];
    UINT64 Start = Le32(R.StartingLBA), Blocks = Le32(R.SizeInLBA);
    if (R.OSIndicator == 0 || R.OSIndicator == EXTENDED_DOS_PARTITION || R.OSIndicator == EXTENDED_WINDOWS_PARTITION ||
        Blocks == 0 || Start == 0)
      continue;
    if (Start > D.Media.LastBlock || Blocks > D.Media.LastBlock - Start + 1) {
      Report(D, "MBR partition " + std::to_string(I + 1) + " lies outside the disk; not used");
      continue;
    }
    FoundPartition P = {};
    P.Number = I + 1;
    P.Start = Start;
    P.Blocks = Blocks;
    P.Node = HardDriveNode(P.Number, Start, Blocks);
    std::memcpy(P.Node.Signature, Mbr.UniqueMbrSignature, sizeof Mbr.UniqueMbrSignature);
    P.Node.MBRType = MBR_TYPE_PCAT;
    P.Node.SignatureType = SIGNATURE_TYPE_MBR;
    P.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    P.Info.Type = PARTITION_TYPE_MBR;
    P.Info.Info.Mbr = R;
    P.System = R.OSIndicator == EFI_PARTITION;
    P.Info.System = P.System ? 1 : 0;
    Found.push_back(P);
  }
  return Found;
}

// Mounts the FAT file system of D when it has one, and says so when it looks like FAT but cannot be used.
void Mount(Disk &D) {
  std::string Why;
  if (MountFat(D.Handle, &Why, D.Name) == EFI_UNSUPPORTED && !Why.empty()) Report(D, Why + "; not mounted");
}

// Publishes the partitions of Whole, each with its FAT file system when it has one; false when there are none.
bool AddPartitions(Disk &Whole) {
  std::vector<FoundPartition> Found = FindPartitions(Whole);
  // Writes through one of two overlapping partitions would destroy the other: neither is used.
  std::vector<bool> Overlaps(Found.size(), false);
  for (size_t I = 0; I < Found.size(); ++I)
    for (size_t J = I + 1; J < Found.size(); ++J)
      if (Found[I].Start < Found[J].Start + Found[J].Blocks && Found[J].Start < Found[I].Start + Found[I].Blocks) {
        Overlaps[I] = Overlaps[J] = true;
        Report(Whole, "partitions " + std::to_string(Found[I].Number) + " and " + std::to_string(Found[J].Number) +
                          " overlap; neither is used");
      }
  for (size_t Index = 0; Index < Found.size(); ++Index) {
    if (Overlaps[Index]) continue;
    const FoundPartition &P = Found[Index];
    auto Child = std::make_unique<Disk>();
    Child->Fd = Whole.Fd;
    Child->Parent = &Whole;
    Child->FirstBlock = P.Start;
    InitialiseDevice(*Child, Whole.Media.BlockSize, Whole.Media.IoAlign, Whole.Media.ReadOnly, P.Blocks, true);
    Child->PartitionInfo = P.Info;
    Child->Name = Whole.Name + " partition " + std::to_string(P.Number);
    Child->SystemPartition = P.System;
    // The whole disk's path without its end node, the hard-drive node, then the end node.
    size_t Head = Whole.DevicePath.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    Child->DevicePath.assign(Whole.DevicePath.begin(), Whole.DevicePath.begin() + Head);
    const UINT8 *Node = reinterpret_cast<const UINT8 *>(&P.Node);
    Child->DevicePath.insert(Child->DevicePath.end(), Node, Node + sizeof P.Node);
    Child->DevicePath.insert(Child->DevicePath.end(), Whole.DevicePath.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL),
                             Whole.DevicePath.end());
    if (EFI_ERROR(InstallDevice(*Child))) continue;
    Disk *Kept = Child.release();
    Keep(Kept);
    Mount(*Kept);
  }
  return !Found.empty();
}

}  // namespace

EFI_HANDLE AddDiskImage(const std::string &Path, const DiskImageOptions &Options) {
  if (!BootServices()) return nullptr;
  UINT32 BlockSize = Options.BlockSize;
  if (BlockSize < 512 || (BlockSize & (BlockSize - 1)) != 0) return nullptr;
  if (Options.IoAlign > 1 && (Options.IoAlign & (Options.IoAlign - 1)) != 0) return nullptr;
  int Fd = ::open(Path.c_str(), (Options.ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (Fd < 0) return nullptr;
  struct stat St;
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || UINT64(St.st_size) < BlockSize) {
    ::close(Fd);
    return nullptr;
  }
  auto D = std::make_unique<Disk>();
  D->Fd = Fd;
  D->OwnsFd = true;
  D->Name = Path;
  InitialiseDevice(*D, BlockSize, Options.IoAlign, Options.ReadOnly, UINT64(St.st_size) / BlockSize, false);
  STORAGE_DEVICE_PATH Whole;
  BuildDevicePath(Whole, gHostDiskDevicePathGuid, gNextDiskIndex);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Whole);
  D->DevicePath.assign(Bytes, Bytes + sizeof Whole);
  if (EFI_ERROR(InstallDevice(*D))) return nullptr;  // the record closes its descriptor
  ++gNextDiskIndex;
  Disk *Kept = D.release();
  storage::KeepUntilShutdown(
      [Kept] {
        UninstallDevice(*Kept);
        gNextDiskIndex = 0;
      },
      [Kept] { DestroyDisk(Kept); });
  // A disk without partitions may hold a file system of its own, like a floppy.
  if (!AddPartitions(*Kept)) Mount(*Kept);
  return Kept->Handle;
}

}  // namespace host
