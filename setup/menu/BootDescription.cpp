// Boot-device descriptions and the automatic boot options.
#include "BootDescription.h"

#include "LoadOption.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DiskInfo.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/NvmExpressPassThru.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// The menu application's own file in the firmware volume.
constexpr EFI_GUID kMenuApplicationFileGuid = {
    0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

constexpr UINT16 kUsbEnglish = 0x0409;
// Sizes both the identify buffer and the transfer length in DescribeNvmeDevice, so the two cannot
// drift apart.
constexpr UINTN kNvmeIdentifySize = 4096;
constexpr UINT64 kNvmeIdentifyTimeout = 50000000;  // 5 s in 100 ns units
constexpr UINT8 kNvmeAdminIdentify = 6;
// Room for 36 characters, which the longest text fills exactly: "HTTPv6 (MAC:" is 12, the address
// 12, " VLAN" 5, a five-digit number 5, ")" 1 and the terminator 1.
constexpr UINTN kNetworkTextBytes = 72;

// Null stands for every failure, so callers use this both to fetch an interface and just to test
// that the handle has one.
VOID *ProtocolOf(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &Guid, &Interface) != EFI_SUCCESS) return nullptr;
  return Interface;
}

// Literals and stack buffers go through here because the describers' callers release whatever they
// get.
CHAR16 *CopyWide(const CHAR16 *Text) { return static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Text), Text)); }

// The length counts the node's 4-byte header, so data starts at byte 4 and the minimum lengths
// tested below are 4 plus the data needed.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return GetUnaligned16(Node->Length); }

// Bytes as characters, one each, stopping at a NUL; with Swap the two bytes of each 16-bit word are taken in
// swapped order (ATA strings). Returns the position after the last character written.
CHAR16 *PutBytes(CHAR16 *To, const UINT8 *From, UINTN Count, BOOLEAN Swap, BOOLEAN *Ended) {
  // A call that starts with *Ended set writes nothing. A caller joining two fields chooses by
  // resetting the flag whether a NUL in the first also suppresses the second.
  for (UINTN Index = 0; Index < Count && !*Ended; Index++) {
    // Index ^ 1 reads bytes 1, 0, 3, 2 and so on, so stored "badc" comes out as "abcd". Count must
    // be even with Swap, or the last read falls one byte past the field.
    UINT8 Byte = From[Swap ? (Index ^ 1) : Index];
    if (Byte == 0) {
      *Ended = TRUE;
      break;
    }
    *To++ = Byte;
  }
  // No terminator is written; the caller appends a blank or another field here and then ends the
  // string itself.
  return To;
}

// A handle without block I/O counts as not removable.
BOOLEAN MediumIsRemovable(EFI_HANDLE Handle) {
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Handle, gEfiBlockIoProtocolGuid));
  return BlockIo != nullptr && BlockIo->Media->RemovableMedia;
}

}  // namespace

// The write position never passes the read position, so one buffer is enough. A trailing run also
// shrinks to one blank rather than vanishing: "  AB   C  " becomes "AB C ". Null passes through,
// which lets callers wrap an allocation that may have failed.
CHAR16 *CollapseSpaces(CHAR16 *String) {
  if (String == nullptr) return nullptr;
  CHAR16 *To = String;
  BOOLEAN LastBlank = TRUE;  // drops leading blanks
  for (const CHAR16 *From = String; *From != 0; From++) {
    if (*From == u' ') {
      if (LastBlank) continue;
      LastBlank = TRUE;
    } else {
      LastBlank = FALSE;
    }
    *To++ = *From;
  }
  *To = 0;
  return String;
}

// Joins manufacturer, product and serial number, leaving out those the device does not supply.
// With no text at all the result is null, and DescribeBootDevice moves on to the next describer.
CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle) {
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(ProtocolOf(Handle, gEfiUsbIoProtocolGuid));
  if (UsbIo == nullptr) return nullptr;
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device) != EFI_SUCCESS) return nullptr;
  const UINT8 Indexes[3] = {Device.StrManufacturer, Device.StrProduct, Device.StrSerialNumber};
  CHAR16 *Parts[3] = {nullptr, nullptr, nullptr};
  UINTN Length = 0;
  for (UINTN Which = 0; Which < 3; Which++) {
    // A failed request is forced back to null, because the append and release loops below judge
    // each part by its pointer alone.
    if (UsbIo->UsbGetStringDescriptor(UsbIo, kUsbEnglish, Indexes[Which], &Parts[Which]) != EFI_SUCCESS) {
      Parts[Which] = nullptr;
    }
    if (Parts[Which] != nullptr) Length += WideLength(Parts[Which]);
  }
  CHAR16 *Text = nullptr;
  if (Length != 0) {
    // Two separating blanks and the terminator.
    UINTN Chars = Length + 3;
    Text = static_cast<CHAR16 *>(PoolAllocZeroed(Chars * sizeof(CHAR16)));
    // The allocation is tested in the loop condition instead of returning early, so the parts are
    // still released below.
    for (UINTN Which = 0; Text != nullptr && Which < 3; Which++) {
      // The blank goes in even when a part is missing, and CollapseSpaces tidies up: no
      // manufacturer, "Disk" and "12" give " Disk 12", then "Disk 12".
      if (Which != 0) WideAppendChecked(Text, Chars, u" ");
      if (Parts[Which] != nullptr) WideAppendChecked(Text, Chars, Parts[Which]);
    }
    CollapseSpaces(Text);
  }
  for (CHAR16 *Part : Parts) PoolRelease(Part);
  return Text;
}

// The interface GUID tells which layout the device's data has: ATA identify data, SCSI inquiry
// data, or SD/eMMC, where only the device path is consulted.
CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle) {
  auto *DiskInfo = static_cast<EFI_DISK_INFO_PROTOCOL *>(ProtocolOf(Handle, gEfiDiskInfoProtocolGuid));
  if (DiskInfo == nullptr) return nullptr;
  if (GuidEqual(&DiskInfo->Interface, &gEfiDiskInfoAhciInterfaceGuid) ||
      GuidEqual(&DiskInfo->Interface, &gEfiDiskInfoIdeInterfaceGuid)) {
    alignas(8) UINT8 Identify[512];
    UINT32 Size = sizeof(Identify);
    // Zeroed first so that bytes the device does not fill read as NUL and end the text.
    MemoryZero(Identify, sizeof(Identify));
    if (DiskInfo->Identify(DiskInfo, Identify, &Size) != EFI_SUCCESS) return nullptr;
    // Model number 40, blank 1, serial number 20, terminator 1.
    CHAR16 Text[62];
    BOOLEAN Ended = FALSE;
    CHAR16 *At = PutBytes(Text, Identify + 54, 40, TRUE, &Ended);
    // Ended is carried over from the model number, so a NUL there leaves the serial number out as
    // well. The SCSI and NVMe code resets it between fields.
    if (!Ended) {
      *At++ = u' ';
      At = PutBytes(At, Identify + 20, 20, TRUE, &Ended);
    }
    *At = 0;
    return CollapseSpaces(CopyWide(Text));
  }
  if (GuidEqual(&DiskInfo->Interface, &gEfiDiskInfoScsiInterfaceGuid)) {
    alignas(8) UINT8 Inquiry[96];
    UINT32 Size = sizeof(Inquiry);
    MemoryZero(Inquiry, sizeof(Inquiry));
    if (DiskInfo->Inquiry(DiskInfo, Inquiry, &Size) != EFI_SUCCESS) return nullptr;
    // Vendor 8, blank 1, product 16, terminator 1.
    CHAR16 Text[26];
    BOOLEAN Ended = FALSE;
    CHAR16 *At = PutBytes(Text, Inquiry + 8, 8, FALSE, &Ended);
    *At++ = u' ';
    // A NUL in the vendor field ends only that field; the product is still added.
    Ended = FALSE;
    At = PutBytes(At, Inquiry + 16, 16, FALSE, &Ended);
    *At = 0;
    return CollapseSpaces(CopyWide(Text));
  }
  if (GuidEqual(&DiskInfo->Interface, &gEfiDiskInfoSdMmcInterfaceGuid)) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
    for (; Node != nullptr && !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
      // The first messaging node decides: SD and eMMC get their fixed names, and another subtype
      // gives up at once rather than looking deeper.
      if (Node->Type != MESSAGING_DEVICE_PATH) continue;
      if (Node->SubType == MSG_SD_DP) return CopyWide(u"SD Device");
      if (Node->SubType == MSG_EMMC_DP) return CopyWide(u"eMMC Device");
      return nullptr;
    }
  }
  return nullptr;
}

// Finds the MAC node, then steps over optional nodes in the fixed order VLAN, Wi-Fi, IP, DNS, and
// looks for a URI node. MAC, IPv6, URI gives "HTTPv6 (MAC:...)"; a MAC node alone gives "PXEv4
// (MAC:...)".
CHAR16 *DescribeNetworkDevice(EFI_HANDLE Handle) {
  if (ProtocolOf(Handle, gEfiLoadFileProtocolGuid) == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
  if (Node == nullptr) return nullptr;
  while (!DevicePathNodeIsEnd(Node) && !(Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_MAC_ADDR_DP)) {
    Node = DevicePathNodeNext(Node);
  }
  // 4 header bytes and the 6 address bytes read below.
  if (DevicePathNodeIsEnd(Node) || NodeLength(Node) < 10) return nullptr;
  const auto *Mac = reinterpret_cast<const UINT8 *>(Node) + 4;
  const EFI_DEVICE_PATH_PROTOCOL *Next = DevicePathNodeNext(Node);
  // Next is captured by reference, so each test sees the node the previous step moved to.
  auto Is = [&](UINT8 SubType) { return Next->Type == MESSAGING_DEVICE_PATH && Next->SubType == SubType; };
  BOOLEAN HasVlan = FALSE;
  UINT32 Vlan = 0;
  UINT32 IpVersion = 4;
  if (Is(MSG_VLAN_DP) && NodeLength(Next) >= 6) {
    HasVlan = TRUE;
    Vlan = GetUnaligned16(reinterpret_cast<const UINT8 *>(Next) + 4);
    Next = DevicePathNodeNext(Next);
  }
  if (Is(MSG_WIFI_DP)) Next = DevicePathNodeNext(Next);
  if (Is(MSG_IPv4_DP) || Is(MSG_IPv6_DP)) {
    // The version must be taken before Next moves past the IP node.
    IpVersion = Is(MSG_IPv6_DP) ? 6 : 4;
    Next = DevicePathNodeNext(Next);
  }
  if (Is(MSG_DNS_DP)) Next = DevicePathNodeNext(Next);
  const CHAR16 *Protocol = Is(MSG_URI_DP) ? u"HTTP" : u"PXE";
  auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed(kNetworkTextBytes));
  if (Text == nullptr) return nullptr;
  UINT32 M[6] = {Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]};
  if (HasVlan) {
    FormatWideToBuffer(Text, kNetworkTextBytes, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x VLAN%d)", Protocol, IpVersion,
                       M[0], M[1], M[2], M[3], M[4], M[5], Vlan);
  } else {
    FormatWideToBuffer(Text, kNetworkTextBytes, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x)", Protocol, IpVersion, M[0],
                       M[1], M[2], M[3], M[4], M[5]);
  }
  return Text;
}

// Uses the text of the first file-path node. DescribeNetworkDevice is tried earlier, so load-file
// handles with a usable MAC node normally don't get this far.
CHAR16 *DescribeLoadFileDevice(EFI_HANDLE Handle) {
  if (ProtocolOf(Handle, gEfiLoadFileProtocolGuid) == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
  for (; Node != nullptr && !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) continue;
    // The name is copied within its node, whether or not the node holds its terminator.
    UINTN Chars = (NodeLength(Node) - 4) / sizeof(CHAR16);
    // The extra zeroed character supplies the terminator: a node of length 14 holds 5 characters
    // and gets 12 bytes.
    auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed((Chars + 1) * sizeof(CHAR16)));
    if (Text == nullptr) return nullptr;
    MemoryCopy(Text, reinterpret_cast<const UINT8 *>(Node) + 4, Chars * sizeof(CHAR16));
    return Text;
  }
  return nullptr;
}

CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePathOfHandle(Handle);
  if (Remaining == nullptr) return nullptr;
  EFI_HANDLE Controller = nullptr;
  // Moves Remaining past the controller's part of the path, so it should now point at the
  // namespace node, which is checked next.
  if (gBS->LocateDevicePath(&gEfiNvmExpressPassThruProtocolGuid, &Remaining, &Controller) != EFI_SUCCESS) {
    return nullptr;
  }
  if (Remaining->Type != MESSAGING_DEVICE_PATH || Remaining->SubType != MSG_NVME_NAMESPACE_DP ||
      NodeLength(Remaining) < 8) {
    return nullptr;
  }
  // The namespace number only goes into the text; the command itself asks for the controller's
  // data, with namespace 0.
  UINT32 NamespaceId = GetUnaligned32(reinterpret_cast<const UINT8 *>(Remaining) + 4);
  auto *PassThru =
      static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *>(ProtocolOf(Controller, gEfiNvmExpressPassThruProtocolGuid));
  if (PassThru == nullptr) return nullptr;
  auto *Identify = static_cast<UINT8 *>(PoolAllocZeroed(kNvmeIdentifySize));
  if (Identify == nullptr) return nullptr;
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  MemoryZero(&Command, sizeof(Command));
  MemoryZero(&Completion, sizeof(Completion));
  MemoryZero(&Packet, sizeof(Packet));
  Command.Cdw0 = kNvmeAdminIdentify;
  Command.Nsid = 0;
  Command.Cdw10 = 1;  // the controller structure
  // Marks Cdw10 as in use; the driver goes by these flags to tell which optional command words are
  // filled in.
  Command.Flags = CDW10_VALID;
  Packet.CommandTimeout = kNvmeIdentifyTimeout;
  Packet.TransferBuffer = Identify;
  Packet.TransferLength = kNvmeIdentifySize;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  CHAR16 *Text = nullptr;
  // With no event given, the call blocks until the command completes, so the buffer and the
  // structures on the stack can be used right after it.
  if (PassThru->PassThru(PassThru, 0, &Packet, nullptr) == EFI_SUCCESS) {
    CHAR16 Buffer[40 + 1 + 20 + 1 + 11 + 1];
    BOOLEAN Ended = FALSE;
    CHAR16 *At = PutBytes(Buffer, Identify + 24, 40, FALSE, &Ended);
    *At++ = u' ';
    Ended = FALSE;
    At = PutBytes(At, Identify + 4, 20, FALSE, &Ended);
    *At++ = u' ';
    // The size is what is left of Buffer in bytes. With both fields full, At is at character 62 of
    // 74, leaving 24 bytes for the number and terminator.
    FormatWideToBuffer(At, (Buffer + ARRAY_SIZE(Buffer) - At) * sizeof(CHAR16), u"%d", NamespaceId);
    Text = CollapseSpaces(CopyWide(Buffer));
  }
  PoolRelease(Identify);
  return Text;
}

// Walks the path from its root and stops at the first node that settles the kind of device.
// Without a path, or with nothing recognised, the text stays "Misc Device".
CHAR16 *DescribeGenericDevice(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
  const CHAR16 *Text = u"Misc Device";
  while (Node != nullptr) {
    if (DevicePathNodeIsEnd(Node)) {
      if (ProtocolOf(Handle, gEfiSimpleFileSystemProtocolGuid) != nullptr) Text = u"Non-Block Boot Device";
      break;
    }
    // A controller node ends the search even without block I/O, and the default text then stands.
    if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_CONTROLLER_DP) {
      if (ProtocolOf(Handle, gEfiBlockIoProtocolGuid) != nullptr) {
        Text = MediumIsRemovable(Handle) ? u"Removable Disk" : u"Hard Drive";
      }
      break;
    }
    // The upper half of the ACPI hardware ID is the product number: 0x060441D0 (PNP0604) gives
    // 0x0604, a floppy controller.
    if (Node->Type == ACPI_DEVICE_PATH && NodeLength(Node) >= 8 &&
        (GetUnaligned32(reinterpret_cast<const UINT8 *>(Node) + 4) >> 16) == 0x0604) {
      Text = u"Floppy";
      break;
    }
    if (Node->Type == MESSAGING_DEVICE_PATH) {
      const EFI_DEVICE_PATH_PROTOCOL *After = DevicePathNodeNext(Node);
      while (After->Type == MESSAGING_DEVICE_PATH && After->SubType == MSG_DEVICE_LOGICAL_UNIT_DP) {
        After = DevicePathNodeNext(After);
      }
      // Only the last node counts, logical-unit nodes aside: USB, LUN, end is a "USB Device",
      // while a SATA node followed by a partition node is passed over.
      if (DevicePathNodeIsEnd(After)) {
        const CHAR16 *Found = nullptr;
        switch (Node->SubType) {
          case MSG_SCSI_DP:
            Found = u"SCSI Device";
            break;
          case MSG_USB_DP:
            Found = u"USB Device";
            break;
          case MSG_ATAPI_DP:
          case MSG_SATA_DP:
            Found = MediumIsRemovable(Handle) ? u"DVD/CDROM" : u"Hard Drive";
            break;
          default:
            break;
        }
        if (Found != nullptr) {
          Text = Found;
          // Outside the switch, so this one leaves the while loop.
          break;
        }
      }
    }
    Node = DevicePathNodeNext(Node);
  }
  return CopyWide(Text);
}

// The order matters because the first text wins: describers that read the device's own data or
// path come before the generic one, which accepts any handle.
CHAR16 *DescribeBootDevice(EFI_HANDLE Handle) {
  static const BOOT_DEVICE_DESCRIBER kBuiltinDescribers[] = {DescribeUsbDevice,     DescribeDiskInfoDevice,
                                                             DescribeNetworkDevice, DescribeLoadFileDevice,
                                                             DescribeNvmeDevice,    DescribeGenericDevice};
  for (BOOT_DEVICE_DESCRIBER Describe : kBuiltinDescribers) {
    CHAR16 *Found = Describe(Handle);
    if (Found == nullptr) continue;
    // "UEFI " takes 5 characters and the terminator 1.
    UINTN Chars = WideLength(Found) + 6;
    auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Chars * sizeof(CHAR16)));
    if (Text != nullptr) {
      WideCopyChecked(Text, Chars, u"UEFI ");
      WideAppendChecked(Text, Chars, Found);
    }
    PoolRelease(Found);
    return Text;
  }
  return nullptr;
}

BOOLEAN IsMenuApplicationPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP && NodeLength(Node) >= 20) {
      // Copied out because a node's data may lie at an unaligned address.
      EFI_GUID Name;
      MemoryCopy(&Name, reinterpret_cast<const UINT8 *>(Node) + 4, sizeof(Name));
      if (GuidEqual(&Name, &kMenuApplicationFileGuid)) return TRUE;
    }
  }
  return FALSE;
}

namespace {

// The first Count records are filled in; AddCandidate refuses more once Count reaches Capacity.
struct CANDIDATES {
  LOAD_OPTION_RECORD *Records;
  UINTN Count;
  UINTN Capacity;
};

// Adds an unassigned automatic option for the handle (skipped when it has no device path).
VOID AddCandidate(CANDIDATES *List, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
  if (Path == nullptr || List->Count == List->Capacity) return;
  CHAR16 *Description = DescribeBootDevice(Handle);
  if (Description == nullptr) return;
  // The marker GUID stored as optional data is what IsAutoOption later recognises. Count rises
  // only on success, so a failed slot is used again for the next handle.
  if (InitLoadOptionRecord(
          &List->Records[List->Count], LOAD_OPTION_NUMBER_UNASSIGNED, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, Description,
          Path, reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid), sizeof(EFI_GUID)) == EFI_SUCCESS) {
    List->Count++;
  }
  PoolRelease(Description);
}

// Equal descriptions become "X", "X 2", "X 3" in candidate order.
VOID NumberDuplicates(CANDIDATES *List) {
  // One extra byte keeps the size above zero for an empty list. If this allocation fails, equal
  // descriptions simply stay equal.
  auto *Suffixed = static_cast<BOOLEAN *>(PoolAllocZeroed(List->Count + 1));
  if (Suffixed == nullptr) return;
  for (UINTN First = 0; First < List->Count; First++) {
    // An entry already numbered is not taken as a base, so "X 2" never starts a series of its own.
    if (Suffixed[First]) continue;
    UINT32 Counter = 2;
    // Stays valid throughout the inner loop, which replaces only descriptions of later entries.
    const CHAR16 *Base = List->Records[First].Description;
    for (UINTN Later = First + 1; Later < List->Count; Later++) {
      if (Suffixed[Later] || WideCompare(List->Records[Later].Description, Base) != 0) continue;
      // 24 bytes are 12 characters, enough for the blank and a ten-digit counter.
      UINTN Bytes = WideByteSize(Base) + 24;
      auto *Numbered = static_cast<CHAR16 *>(PoolAllocZeroed(Bytes));
      if (Numbered == nullptr) continue;
      // The counter advances only when a name is really made: A, B, A, A become A, B, "A 2", "A
      // 3".
      FormatWideToBuffer(Numbered, Bytes, u"%s %d", Base, Counter++);
      PoolRelease(List->Records[Later].Description);
      List->Records[Later].Description = Numbered;
      Suffixed[Later] = TRUE;
    }
  }
  PoolRelease(Suffixed);
}

// The size is tested first so that the comparison never reads beyond shorter optional data.
BOOLEAN IsAutoOption(const LOAD_OPTION_RECORD *Record) {
  return Record->OptionalDataSize == sizeof(EFI_GUID) &&
         MemoryCompare(Record->OptionalData, &gAutoBootOptionMarkerGuid, sizeof(EFI_GUID)) == 0;
}

}  // namespace

// Builds the list of options the present devices call for, then compares it with the stored ones
// in both directions: stale automatic options are dropped, missing ones added. Only failure to
// allocate the list is reported; the results of single drops and additions are not.
EFI_STATUS RefreshAutoBootOptions() {
  UINTN BlockCount = 0;
  EFI_HANDLE *Blocks = nullptr;
  UINTN FsCount = 0;
  EFI_HANDLE *FileSystems = nullptr;
  UINTN LoadCount = 0;
  EFI_HANDLE *Loaders = nullptr;
  // A failed search, which includes finding no such handle, counts as an empty list, so the other
  // two kinds are still handled.
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &BlockCount, &Blocks) != EFI_SUCCESS) {
    BlockCount = 0;
    Blocks = nullptr;
  }
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &FsCount, &FileSystems) !=
      EFI_SUCCESS) {
    FsCount = 0;
    FileSystems = nullptr;
  }
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &LoadCount, &Loaders) != EFI_SUCCESS) {
    LoadCount = 0;
    Loaders = nullptr;
  }
  CANDIDATES List;
  // Enough for everything, since each handle is added at most once: a block device matches just
  // one of the two passes.
  List.Capacity = BlockCount + FsCount + LoadCount;
  List.Count = 0;
  List.Records = static_cast<LOAD_OPTION_RECORD *>(PoolAllocZeroed((List.Capacity + 1) * sizeof(LOAD_OPTION_RECORD)));
  EFI_STATUS Status = List.Records == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (Status == EFI_SUCCESS) {
    const BOOLEAN kPasses[2] = {TRUE, FALSE};  // removable media first
    for (BOOLEAN Removable : kPasses) {
      for (UINTN Index = 0; Index < BlockCount; Index++) {
        auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Blocks[Index], gEfiBlockIoProtocolGuid));
        // Partitions are skipped; the whole disk has a handle of its own and gets the option.
        if (BlockIo == nullptr || BlockIo->Media->LogicalPartition) continue;
        // Both sides are reduced to true or false, so a nonzero value other than 1 still counts as
        // removable.
        if ((BlockIo->Media->RemovableMedia != FALSE) == (Removable != FALSE)) AddCandidate(&List, Blocks[Index]);
      }
    }
    for (UINTN Index = 0; Index < FsCount; Index++) {
      // File systems that sit on block devices are left to the passes above.
      if (ProtocolOf(FileSystems[Index], gEfiBlockIoProtocolGuid) == nullptr) AddCandidate(&List, FileSystems[Index]);
    }
    for (UINTN Index = 0; Index < LoadCount; Index++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Loaders[Index]);
      // Keeps the menu from listing itself as a boot device.
      if (Path != nullptr && !IsMenuApplicationPath(Path)) AddCandidate(&List, Loaders[Index]);
    }
    // Has to come before the comparison with the stored options, which were saved under their
    // numbered names.
    NumberDuplicates(&List);

    UINTN StoredCount = 0;
    LOAD_OPTION_RECORD *Stored = ReadAllBootOptions(&StoredCount);
    for (UINTN Index = 0; Index < StoredCount; Index++) {
      const LOAD_OPTION_RECORD &Option = Stored[Index];
      BOOLEAN Legacy = Option.FilePath->Type == BBS_DEVICE_PATH && Option.FilePath->SubType == BBS_BBS_DP;
      // An option is dropped only if it is not a legacy BBS entry, carries the marker and matches
      // no present device. A negative search result means no match.
      if (!Legacy && IsAutoOption(&Option) && SearchLoadOptions(&Option, List.Records, List.Count) < 0) {
        DropLoadOption(Option.Number, OPTION_KIND_BOOT);
      }
    }
    for (UINTN Index = 0; Index < List.Count; Index++) {
      // New options are added in list order, so those for removable media come first among them.
      if (SearchLoadOptions(&List.Records[Index], Stored, StoredCount) < 0) AddLoadOptionAt(&List.Records[Index]);
    }
    if (Stored != nullptr) ReleaseLoadOptionArray(Stored, StoredCount);
    ReleaseLoadOptionArray(List.Records, List.Count);
  }
  PoolRelease(Blocks);
  PoolRelease(FileSystems);
  PoolRelease(Loaders);
  return Status;
}
