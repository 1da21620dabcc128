// SCSI disks over an extended SCSI pass-through (see ScsiDisk.h).
#include "host/scsi/ScsiDisk.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/storage/FatVolume.h"
#include "host/storage/StorageCommon.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DiskIo.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/ExtScsiPassThru.h"

namespace host::scsi {
namespace {

// Marks the protocol structures made here, so that DeviceOf can tell them from others before it
// follows their Owner pointer.
constexpr UINT32 kLunSignature = SIGNATURE_32('H', 'S', 'C', 'D');
// Longer transfers are split into pieces of this size, 2048 blocks of 512 bytes. It also keeps the
// length of a piece within the 32-bit fields of the SCSI request.
constexpr UINT32 kMaxTransfer = 1u << 20;
constexpr UINT64 kTimeout = 30ull * 10000000ull;  // 30 s in 100-ns units

struct Lun;
struct Device;

// The protocols with the way back to their device (the protocol first, so This converts).
struct OwnedBlockIo {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  UINT32 Signature;
  Device *Owner;
};
struct OwnedDiskIo {
  EFI_DISK_IO_PROTOCOL Protocol;
  UINT32 Signature;
  Device *Owner;
};

// One block device: the whole LUN or one of its partitions.
struct Device {
  OwnedBlockIo BlockIo = {};
  EFI_BLOCK_IO_MEDIA Media = {};
  OwnedDiskIo DiskIo = {};
  EFI_HANDLE Handle = nullptr;
  // The handle database is given the address of these bytes, not a copy, so the vector must not
  // change while the device is installed.
  std::vector<UINT8> Path;
  Lun *Owner = nullptr;
  // This is 0 for the whole disk and the start block for a partition. Transfer adds it, so the
  // rest of the code works with block numbers relative to the device.
  UINT64 FirstBlock = 0;
};

struct Lun {
  // Null means disconnected: Command then answers EFI_NO_MEDIA instead of calling a protocol that
  // may be gone.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
  EFI_HANDLE PassThruHandle = nullptr;
  UINT8 Target[TARGET_MAX_BYTES] = {};
  UINT64 LunId = 0;
  std::vector<std::unique_ptr<Device>> Devices;  // [0] the whole disk
};

// One pass-through handle can lead to several LUNs, hence a multimap. The map is allocated once
// and not freed, so no destructor runs at exit while devices may still be in use.
std::multimap<EFI_HANDLE, std::unique_ptr<Lun>> &Luns() {
  static auto *Map = new std::multimap<EFI_HANDLE, std::unique_ptr<Lun>>();
  return *Map;
}

// Returns null for a null pointer or a foreign structure. The null test comes first because the
// signature is read through the pointer.
Device *DeviceOf(EFI_BLOCK_IO_PROTOCOL *This) {
  auto *Owned = reinterpret_cast<OwnedBlockIo *>(This);
  return This != nullptr && Owned->Signature == kLunSignature ? Owned->Owner : nullptr;
}
Device *DeviceOf(EFI_DISK_IO_PROTOCOL *This) {
  auto *Owned = reinterpret_cast<OwnedDiskIo *>(This);
  return This != nullptr && Owned->Signature == kLunSignature ? Owned->Owner : nullptr;
}

// One command; unit attentions are retried. EFI_DEVICE_ERROR for any other bad status.
EFI_STATUS Command(Lun &L, const std::vector<UINT8> &Cdb, UINT8 Direction, VOID *Data, UINT32 Length) {
  if (L.PassThru == nullptr) return EFI_NO_MEDIA;  // disconnected
  for (int Try = 0; Try < 4; ++Try) {
    UINT8 Sense[96] = {};
    // The request takes a writable pointer to the command, so each try gets its own copy. The
    // packet is rebuilt too, because the pass-through writes lengths and status back into it.
    std::vector<UINT8> C = Cdb;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET P = {};
    P.Timeout = kTimeout;
    P.Cdb = C.data();
    P.CdbLength = UINT8(C.size());
    P.DataDirection = Direction;
    if (Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ) {
      P.InDataBuffer = Data;
      P.InTransferLength = Length;
    } else {
      P.OutDataBuffer = Data;
      P.OutTransferLength = Length;
    }
    P.SenseData = Sense;
    P.SenseDataLength = sizeof Sense;
    EFI_STATUS Status = L.PassThru->PassThru(L.PassThru, L.Target, L.LunId, &P, nullptr);
    // There are three levels to check in order: the call itself, the host adapter, then the
    // target. The target status means something only once the first two are good.
    if (EFI_ERROR(Status)) return Status;
    if (P.HostAdapterStatus != 0) return EFI_DEVICE_ERROR;
    if (P.TargetStatus == 0) return EFI_SUCCESS;
    // Status 0x02 is CHECK CONDITION and sense key 6 is UNIT ATTENTION. The key is in the low four
    // bits of byte 2 of fixed-format sense data, so at least three bytes must have come back.
    bool UnitAttention = P.TargetStatus == 0x02 && P.SenseDataLength >= 3 && (Sense[2] & 0x0F) == 0x06;
    if (!UnitAttention) return EFI_DEVICE_ERROR;
  }
  return EFI_DEVICE_ERROR;
}

// Builds a 16-byte read or write command with big-endian fields: the block address in bytes 2 to
// 9, the count in bytes 10 to 13. Address 0x1234 puts 0x12 in byte 8 and 0x34 in byte 9; a count
// of 2048 (0x800) puts 0x08 in byte 12.
std::vector<UINT8> Rw16(UINT8 Op, UINT64 Lba, UINT32 Blocks) {
  std::vector<UINT8> C(16, 0);
  C[0] = Op;
  for (int I = 0; I < 8; I++) C[2 + I] = UINT8(Lba >> (56 - 8 * I));
  for (int I = 0; I < 4; I++) C[10 + I] = UINT8(Blocks >> (24 - 8 * I));
  return C;
}

// Does no range check of its own: callers must pass a size in whole blocks that lies within the
// device. When a later piece fails, the earlier ones have already been transferred.
EFI_STATUS Transfer(Device &D, bool Write, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  UINT32 BlockSize = D.Media.BlockSize;
  UINT8 *At = static_cast<UINT8 *>(Buffer);
  // Turns the device's block number into one of the LUN: block 0 of a partition that starts at
  // 2048 becomes 2048.
  Lba += D.FirstBlock;
  while (Size > 0) {
    UINTN Piece = Size < kMaxTransfer ? Size : kMaxTransfer;
    UINT32 Blocks = UINT32(Piece / BlockSize);
    EFI_STATUS Status =
        Command(*D.Owner, Rw16(Write ? 0x8A : 0x88, Lba, Blocks),
                Write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ, At, UINT32(Piece));
    if (EFI_ERROR(Status)) return Status;
    At += Piece;
    Size -= Piece;
    Lba += Blocks;
  }
  return EFI_SUCCESS;
}

// The media ID is tested first, so a caller with a stale one learns that before anything else. A
// size of 0 succeeds without a look at the block number.
EFI_STATUS CheckBlocks(const Device &D, UINT32 MediaId, EFI_LBA Lba, UINTN Size, const VOID *Buffer) {
  if (MediaId != D.Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size == 0) return EFI_SUCCESS;
  if (Size % D.Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 Blocks = Size / D.Media.BlockSize;
  // Written with subtractions so that a huge block number or size cannot wrap around. With last
  // block 99 and Lba 98, two blocks pass (1 > 1 is false) and three are refused (2 > 1).
  if (Lba > D.Media.LastBlock || Blocks - 1 > D.Media.LastBlock - Lba) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  Device *D = DeviceOf(This);
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckBlocks(*D, MediaId, Lba, Size, Buffer);
  // An empty read ends here, after the checks, so it still reports a changed medium or a null
  // buffer.
  if (EFI_ERROR(Status) || Size == 0) return Status;
  return Transfer(*D, false, Lba, Size, Buffer);
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                              const VOID *Buffer) {
  Device *D = DeviceOf(This);
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  if (D->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = CheckBlocks(*D, MediaId, Lba, Size, Buffer);
  if (EFI_ERROR(Status) || Size == 0) return Status;
  return Transfer(*D, true, Lba, Size, const_cast<VOID *>(Buffer));
}

// Byte access: whole blocks go straight through, the partial ends through a bounce block.
EFI_STATUS DiskAccess(Device &D, bool Write, UINT32 MediaId, UINT64 Offset, UINTN Size, UINT8 *Buffer) {
  if (MediaId != D.Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && D.Media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 B = D.Media.BlockSize;
  UINT64 End = (D.Media.LastBlock + 1) * B;
  // The first test guarantees that End - Offset cannot wrap, so the second compares against what
  // is really left.
  if (Offset > End || Size > End - Offset) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> Bounce(B);
  while (Size > 0) {
    UINT64 Lba = Offset / B;
    UINT32 Within = UINT32(Offset % B);
    // The whole middle part goes in one call, and Transfer splits it as needed. After it less than
    // one block is left, so at most one more round follows.
    if (Within == 0 && Size >= B) {
      UINTN Whole = (Size / B) * B;
      EFI_STATUS Status = Transfer(D, Write, Lba, Whole, Buffer);
      if (EFI_ERROR(Status)) return Status;
      Offset += Whole;
      Buffer += Whole;
      Size -= Whole;
      continue;
    }
    UINTN Piece = B - Within < Size ? B - Within : Size;
    // The block is read even for a write, so that the bytes around the piece keep their contents
    // when it is written back.
    EFI_STATUS Status = Transfer(D, false, Lba, B, Bounce.data());
    if (EFI_ERROR(Status)) return Status;
    if (Write) {
      memcpy(Bounce.data() + Within, Buffer, Piece);
      Status = Transfer(D, true, Lba, B, Bounce.data());
      if (EFI_ERROR(Status)) return Status;
    } else {
      memcpy(Buffer, Bounce.data() + Within, Piece);
    }
    Offset += Piece;
    Buffer += Piece;
    Size -= Piece;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  Device *D = DeviceOf(This);
  return D == nullptr ? EFI_INVALID_PARAMETER
                      : DiskAccess(*D, false, MediaId, Offset, Size, static_cast<UINT8 *>(Buffer));
}
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, const VOID *Buffer) {
  Device *D = DeviceOf(This);
  return D == nullptr ? EFI_INVALID_PARAMETER
                      : DiskAccess(*D, true, MediaId, Offset, Size, static_cast<UINT8 *>(const_cast<VOID *>(Buffer)));
}

// The length is a little-endian 16-bit number in two bytes and covers the header too, so the node
// is copied complete.
void AppendNode(std::vector<UINT8> &Path, const VOID *Node) {
  const auto *N = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
  UINT16 Length = UINT16(N->Length[0] | (N->Length[1] << 8));
  const UINT8 *B = static_cast<const UINT8 *>(Node);
  Path.insert(Path.end(), B, B + Length);
}
// The nodes of Path without its end node.
std::vector<UINT8> PathWithoutEnd(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Out;
  for (const auto *N = Path; N != nullptr && N->Type != END_DEVICE_PATH_TYPE;) {
    UINT16 Length = UINT16(N->Length[0] | (N->Length[1] << 8));
    // A node is at least its 4-byte header. A smaller length would mean a damaged path, and a
    // length of 0 would keep the loop on the same node for ever.
    if (Length < 4) break;
    AppendNode(Out, N);
    N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(N) + Length);
  }
  return Out;
}
void AppendEnd(std::vector<UINT8> &Path) {
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
}

// Fills in the protocols and puts them on a new handle, since D.Handle is null at first. Media and
// Path must be complete before this call, because users can find the device as soon as it returns.
EFI_STATUS Install(Device &D, EFI_HANDLE Parent) {
  D.BlockIo.Protocol.Revision = 0x00010000;
  D.BlockIo.Protocol.Media = &D.Media;
  D.BlockIo.Protocol.Reset = Reset;
  D.BlockIo.Protocol.ReadBlocks = ReadBlocks;
  D.BlockIo.Protocol.WriteBlocks = WriteBlocks;
  D.BlockIo.Protocol.FlushBlocks = Flush;
  D.BlockIo.Signature = kLunSignature;
  D.BlockIo.Owner = &D;
  D.DiskIo.Protocol.Revision = 0x00010000;
  D.DiskIo.Protocol.ReadDisk = ReadDisk;
  D.DiskIo.Protocol.WriteDisk = WriteDisk;
  D.DiskIo.Signature = kLunSignature;
  D.DiskIo.Owner = &D;
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(),
                                                            &gEfiBlockIoProtocolGuid, &D.BlockIo.Protocol,
                                                            &gEfiDiskIoProtocolGuid, &D.DiskIo.Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  (void)Parent;
  return EFI_SUCCESS;
}

// Must pass the same interface pointers that Install registered, as they are matched by address.
// Clearing the handle makes a second call harmless, and a device that was not installed is
// skipped.
void Uninstall(Device &D) {
  if (D.Handle == nullptr) return;
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  Bs->UninstallMultipleProtocolInterfaces(D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(),
                                          &gEfiBlockIoProtocolGuid, &D.BlockIo.Protocol, &gEfiDiskIoProtocolGuid,
                                          &D.DiskIo.Protocol, nullptr);
  D.Handle = nullptr;
}

UINT32 Le32(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

// The four primary MBR entries as partitions; false when block 0 holds no MBR with a usable entry.
bool AddMbrPartitions(Lun &L) {
  Device &Whole = *L.Devices[0];
  std::vector<UINT8> Block(Whole.Media.BlockSize);
  if (EFI_ERROR(Transfer(Whole, false, 0, Block.size(), Block.data()))) return false;
  if (Block[510] != 0x55 || Block[511] != 0xAA) return false;
  // A FAT boot sector also ends in 55 AA: it has a jump and no partition entries of its own.
  if (Block[0] == 0xEB || Block[0] == 0xE9) return false;
  bool Any = false;
  for (UINT32 I = 0; I < 4; ++I) {
    // The table starts at byte 446 and each entry has 16 bytes: the type at offset 4, then the
    // start block at 8 and the block count at 12, both little-endian.
    const UINT8 *E = Block.data() + 446 + 16 * I;
    UINT8 Type = E[4];
    UINT64 Start = Le32(E + 8), Count = Le32(E + 12);
    // Type 0 is an unused entry and 0xEE the protective entry of a GPT disk. The sum is taken in
    // 64 bits, so two 32-bit values cannot overflow it. On a disk with last block 9999, start 2048
    // with count 7952 ends exactly at 10000 and is accepted; one block more is skipped.
    if (Type == 0 || Type == 0xEE || Count == 0 || Start == 0 || Start + Count > Whole.Media.LastBlock + 1) continue;
    auto P = std::make_unique<Device>();
    P->Owner = &L;
    // Block size, media ID and alignment are those of the disk. Only the last block and the
    // partition flag differ.
    P->Media = Whole.Media;
    P->Media.LogicalPartition = TRUE;
    P->Media.LastBlock = Count - 1;
    P->FirstBlock = Start;
    // The partition's path is the disk's path with a hard drive node before the end node, so the
    // end is dropped here and added again after the node.
    P->Path = PathWithoutEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Whole.Path.data()));
    HARDDRIVE_DEVICE_PATH Hd = {};
    Hd.Header.Type = MEDIA_DEVICE_PATH;
    Hd.Header.SubType = MEDIA_HARDDRIVE_DP;
    Hd.Header.Length[0] = sizeof Hd;
    // The number is the place in the table, counted from 1, so it does not shift when an earlier
    // entry is skipped.
    Hd.PartitionNumber = I + 1;
    Hd.PartitionStart = Start;
    Hd.PartitionSize = Count;
    memcpy(Hd.Signature, Block.data() + 440, 4);
    Hd.MBRType = MBR_TYPE_PCAT;
    Hd.SignatureType = SIGNATURE_TYPE_MBR;
    AppendNode(P->Path, &Hd);
    AppendEnd(P->Path);
    // A partition that cannot be installed is dropped and the remaining entries are still tried.
    if (EFI_ERROR(Install(*P, Whole.Handle))) continue;
    L.Devices.push_back(std::move(P));
    host::storage::MountFat(L.Devices.back()->Handle, nullptr, "iSCSI partition");
    Any = true;
  }
  return Any;
}

// Returns null when the LUN is not a usable disk or a step fails, and the half-built Lun is then
// freed. Install comes after the other steps that can fail, so no early return leaves a protocol
// installed that points into freed memory.
std::unique_ptr<Lun> ConnectLun(EFI_HANDLE Handle, EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P, const UINT8 *Target, UINT64 Id) {
  auto L = std::make_unique<Lun>();
  L->PassThru = P;
  L->PassThruHandle = Handle;
  memcpy(L->Target, Target, TARGET_MAX_BYTES);
  L->LunId = Id;
  UINT8 Inquiry[96] = {};
  if (EFI_ERROR(
          Command(*L, {0x12, 0, 0, 0, sizeof Inquiry, 0}, EFI_EXT_SCSI_DATA_DIRECTION_READ, Inquiry, sizeof Inquiry))) {
    return nullptr;
  }
  // The low five bits give the device type and the top three say whether a device is connected. A
  // CD drive (type 5) is refused, and so is 0x7F, the answer for a LUN that does not exist.
  if ((Inquiry[0] & 0x1F) != 0 || (Inquiry[0] >> 5) != 0) return nullptr;  // a connected direct-access device
  UINT8 Capacity[32] = {};
  // READ CAPACITY(16): the SERVICE ACTION IN(16) form, 32 bytes asked for.
  std::vector<UINT8> Cdb(16, 0);
  Cdb[0] = 0x9E;
  Cdb[1] = 0x10;
  Cdb[13] = sizeof Capacity;
  if (EFI_ERROR(Command(*L, Cdb, EFI_EXT_SCSI_DATA_DIRECTION_READ, Capacity, sizeof Capacity))) return nullptr;
  UINT64 LastLba = 0;
  // The answer is big-endian: the last block in bytes 0 to 7, the block size in bytes 8 to 11.
  // Ending bytes 0x27 0x0F give last block 9999, and 00 00 02 00 gives 512.
  for (int I = 0; I < 8; ++I) LastLba = (LastLba << 8) | Capacity[I];
  UINT32 BlockSize = UINT32(Capacity[8]) << 24 | UINT32(Capacity[9]) << 16 | UINT32(Capacity[10]) << 8 | Capacity[11];
  // A power of two has no bit in common with itself less one: 512 & 511 is 0, but 520 & 519 is 512
  // and is refused. The minimum matters to AddMbrPartitions, which reads up to byte 511 of block
  // 0.
  if (BlockSize < 512 || (BlockSize & (BlockSize - 1)) != 0) return nullptr;

  auto Whole = std::make_unique<Device>();
  // The plain pointer stays valid when L is later returned and put in the map, because only the
  // unique_ptr moves and not the Lun.
  Whole->Owner = L.get();
  Whole->Media.MediaId = 1;
  Whole->Media.MediaPresent = TRUE;
  Whole->Media.BlockSize = BlockSize;
  Whole->Media.IoAlign = P->Mode != nullptr ? P->Mode->IoAlign : 0;
  Whole->Media.LastBlock = LastLba;
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  VOID *Parent = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Parent))) return nullptr;
  Whole->Path = PathWithoutEnd(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Parent));
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  if (EFI_ERROR(P->BuildDevicePath(P, L->Target, Id, &Node))) return nullptr;
  AppendNode(Whole->Path, Node);
  // The node was allocated by BuildDevicePath for its caller, and AppendNode has already copied
  // it.
  Bs->FreePool(Node);
  AppendEnd(Whole->Path);
  if (EFI_ERROR(Install(*Whole, Handle))) return nullptr;
  L->Devices.push_back(std::move(Whole));
  // The disk is mounted as a whole only if no partition was installed, so the same blocks are not
  // offered both ways. This must follow the push_back, since AddMbrPartitions reads through
  // Devices[0].
  if (!AddMbrPartitions(*L)) host::storage::MountFat(L->Devices[0]->Handle, nullptr, "iSCSI disk");
  return L;
}

// Only probes: the pass-through is opened as Start would open it, which fails if a driver already
// holds it, and is closed again at once. The status of that open is returned unchanged, so the
// caller can tell "already started" from "unsupported".
EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, nullptr, This->DriverBindingHandle,
                                       Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  Status = Bs->OpenProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, &Interface, This->DriverBindingHandle,
                            Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Bs->CloseProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Declared ahead because the binding below needs their addresses, while their bodies need
// ConnectScsiDisks, which is defined later outside this unnamed namespace.
EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *);
EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children, EFI_HANDLE *);

EFI_DRIVER_BINDING_PROTOCOL ScsiDiskBinding = {DriverSupported, DriverStart, DriverStop, 0x10, nullptr, nullptr};

}  // namespace

// Returns one handle for each usable LUN, that of the whole disk; partitions are not listed. An
// empty result can mean a missing protocol or no usable disk.
std::vector<EFI_HANDLE> ConnectScsiDisks(EFI_HANDLE PassThruHandle) {
  std::vector<EFI_HANDLE> Made;
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(PassThruHandle, &gEfiExtScsiPassThruProtocolGuid, &Interface))) return Made;
  auto *P = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL *>(Interface);
  UINT8 Target[TARGET_MAX_BYTES];
  // A target of all 0xFF bytes asks GetNextTargetLun for the first LUN. After that each call
  // continues from the target and LUN it left here, so they must not be changed inside the loop.
  memset(Target, 0xFF, sizeof Target);
  UINT8 *T = Target;
  UINT64 Id = 0;
  while (P->GetNextTargetLun(P, &T, &Id) == EFI_SUCCESS) {
    auto L = ConnectLun(PassThruHandle, P, Target, Id);
    if (L == nullptr) continue;
    // The handle has to be read before the next line moves L into the map.
    Made.push_back(L->Devices[0]->Handle);
    Luns().emplace(PassThruHandle, std::move(L));
  }
  return Made;
}

void DisconnectScsiDisks(EFI_HANDLE PassThruHandle) {
  // The range stays valid through both loops, because they change what the entries point to and
  // not the map itself. A handle without disks gives an empty range, and nothing happens.
  auto Range = Luns().equal_range(PassThruHandle);
  for (auto It = Range.first; It != Range.second; ++It) {
    // Partitions first, the whole disk last.
    for (auto D = It->second->Devices.rbegin(); D != It->second->Devices.rend(); ++D) Uninstall(**D);
  }
  // A file system mounted on a device stays until Shutdown and still holds its disk I/O: the devices are
  // kept (answering EFI_NO_MEDIA), never freed under it.
  static auto *Retired = new std::vector<std::unique_ptr<Lun>>();
  // Moving the unique_ptr leaves each Lun and its devices at the same address, so pointers held
  // elsewhere still work. The map entries are empty afterwards and are erased last, since the loop
  // still needs them.
  for (auto It = Range.first; It != Range.second; ++It) {
    It->second->PassThru = nullptr;
    Retired->push_back(std::move(It->second));
  }
  Luns().erase(Range.first, Range.second);
}

namespace {

// On success the pass-through stays open for this driver until DriverStop closes it, which is what
// makes DriverSupported refuse the controller meanwhile.
EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, &Interface,
                                       This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // Without any disk the open is undone, so the controller is not held by a driver that does
  // nothing with it.
  if (ConnectScsiDisks(Controller).empty()) {
    Bs->CloseProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children, EFI_HANDLE *) {
  // The disks are no children in the handle database's sense: they all go with the controller.
  if (Children > 0) return EFI_SUCCESS;
  DisconnectScsiDisks(Controller);
  return host::storage::BootServices()->CloseProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid,
                                                      This->DriverBindingHandle, Controller);
}

}  // namespace

EFI_STATUS InstallScsiDiskDriver() {
  EFI_BOOT_SERVICES *Bs = host::storage::BootServices();
  if (Bs == nullptr) return EFI_NOT_READY;
  EFI_HANDLE Handle = nullptr;
  ScsiDiskBinding.ImageHandle = nullptr;
  ScsiDiskBinding.DriverBindingHandle = nullptr;
  EFI_STATUS Status =
      Bs->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &ScsiDiskBinding);
  if (EFI_ERROR(Status)) return Status;
  ScsiDiskBinding.ImageHandle = Handle;
  ScsiDiskBinding.DriverBindingHandle = Handle;
  return EFI_SUCCESS;
}

}  // namespace host::scsi
