// The dump routines of the protocol-name table: a text describing one protocol on one handle, built
// from the formats of the protocol-name package. Every routine returns a new pool string or null (the
// protocol is not on the handle, a format is missing, memory ran out); text built so far is freed.
#include "ProtocolNames.h"

#include "library/memory/Scoped.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DebugSupport.h"
#include "uefi/Protocol/DriverSupportedEfiVersion.h"
#include "uefi/Protocol/Edid.h"
#include "uefi/Protocol/FirmwareManagement.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PartitionInfo.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/Protocol/UsbIo.h"

#include "ProtocolNamesStrings.h"

namespace {

// The text being built; a failed step frees it and leaves it null, and later steps do nothing.
struct DumpText {
  // Null both before the first step and after a failure; Failed tells the two apart.
  CHAR16 *Text = nullptr;
  bool Failed = false;

  // Fetches the format, appends the formatted values to the text so far and hands the result to
  // Replace. A format that cannot be fetched counts as a failure, just like a failed append. The
  // fetched string is needed only while formatting, so it is released at once.
  template <typename... Args>
  void Add(EFI_STRING_ID Format, Args... Values) {
    if (Failed) return;
    CHAR16 *Fetched = HiiFetchString(gProtocolNamesHiiHandle, Format, nullptr);
    CHAR16 *Grown = Fetched != nullptr ? AppendFormat(Text, RuntimeFormat(Fetched), Values...) : nullptr;
    PoolRelease(Fetched);
    Replace(Grown);
  }
  // Literal text (never taken as a format).
  void AddText(const CHAR16 *Literal) {
    if (Failed) return;
    Replace(AppendFormat(Text, u"%s", Literal));
  }
  // Grown must be a separate buffer, because the old text is freed first. Failed is set from Grown
  // alone, so a caller has to check Failed beforehand: after a failure, a later success would
  // clear the flag and return a text whose beginning is lost.
  void Replace(CHAR16 *Grown) {
    PoolRelease(Text);
    Text = Grown;
    Failed = Grown == nullptr;
  }
  // Passes ownership to the caller. Clearing Text keeps the destructor from freeing the returned
  // string. The result is also null when nothing was ever added, which some dumps rely on to say
  // they have nothing to show.
  CHAR16 *Take() {
    CHAR16 *Result = Failed ? nullptr : Text;
    Text = nullptr;
    return Result;
  }
  ~DumpText() { PoolRelease(Text); }
};

// The GET_PROTOCOL open only looks the interface up and needs no matching CloseProtocol. PROTOCOL
// must be the structure that belongs to Guid, since the cast is unchecked.
template <typename PROTOCOL>
PROTOCOL *ProtocolOn(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return static_cast<PROTOCOL *>(Interface);
}

// Addresses are shown whole (64 bits).
UINT64 Address(const VOID *Pointer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)); }

// The protocol's name as the dump of a name-only row without Verbose.
CHAR16 *NameOnly(const EFI_GUID &Guid) { return ProtocolGuidToName(&Guid, nullptr); }

// Serves both EDID protocols, whose structures share the same layout of a size and a data pointer,
// so the discovered type can read either. DataOnlyWhenPresent decides whether the data heading is
// still printed for a size of zero.
CHAR16 *EdidDump(EFI_HANDLE Handle, BOOLEAN Verbose, const EFI_GUID &Guid, EFI_STRING_ID Size, EFI_STRING_ID Data,
                 bool DataOnlyWhenPresent) {
  if (!Verbose) return NameOnly(Guid);
  auto *Edid = ProtocolOn<EFI_EDID_DISCOVERED_PROTOCOL>(Handle, Guid);
  if (Edid == nullptr) return nullptr;
  DumpText Out;
  Out.Add(Size, Edid->SizeOfEdid);
  if (Edid->SizeOfEdid != 0 || !DataOnlyWhenPresent) {
    Out.Add(Data);
    // Calls Replace directly, so it has to test Failed itself; otherwise a hex dump started from a
    // null text would hide the earlier failure.
    if (!Out.Failed && Edid->SizeOfEdid != 0 && Edid->Edid != nullptr) {
      Out.Replace(HexDumpToString(Out.Text, Edid->SizeOfEdid, Edid->Edid));
    }
  }
  return Out.Take();
}

}  // namespace

// Walks the image's file path to the firmware-file node, takes the file's GUID from it and reads
// that file's user-interface section from the volume on the image's device. The result is a pool
// string the caller frees, or null when the device has no firmware volume or the file has no
// usable name.
CHAR16 *GetImageUiName(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  VOID *Interface = nullptr;
  if (Image->FilePath == nullptr ||
      EFI_ERROR(gBS->OpenProtocol(Image->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid, &Interface, gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  auto *Volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
  const auto *Node = reinterpret_cast<const UINT8 *>(Image->FilePath);
  // The node limit ends the walk on a path that has no end node.
  for (UINTN Nodes = 0; Nodes < 256 && !DevicePathNodeIsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node));
       ++Nodes) {
    // The node length sits at offset 2 and need not be aligned. It includes the 4-byte header, so
    // a smaller value is malformed, and a length of 0 would keep the walk on the same node.
    UINT16 Length = GetUnaligned16(Node + 2);
    if (Length < 4) return nullptr;
    // A firmware-file node needs 20 bytes: the 4-byte header and a 16-byte GUID. A shorter one is
    // stepped over like any other node, so the copy below stays inside the node.
    if (Node[0] != MEDIA_DEVICE_PATH || Node[1] != MEDIA_PIWG_FW_FILE_DP || Length < 20) {
      Node += Length;
      continue;
    }
    EFI_GUID File;
    MemoryCopy(&File, Node + 4, sizeof(File));
    // Section goes in as null, which asks ReadSection to allocate the buffer; it is therefore
    // released here once the text is copied.
    VOID *Section = nullptr;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    if (Volume->ReadSection == nullptr || EFI_ERROR(Volume->ReadSection(Volume, &File, EFI_SECTION_USER_INTERFACE, 0,
                                                                        &Section, &Size, &Authentication))) {
      return nullptr;
    }
    // The section's text need not end within it: take what it holds, terminated here.
    UINTN Chars = Size / sizeof(CHAR16);
    // One extra zeroed character provides the terminator. A 10-byte section holds 5 characters and
    // gets room for 6; an odd last byte is dropped by the division.
    auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed((Chars + 1) * sizeof(CHAR16)));
    if (Name != nullptr) MemoryCopy(Name, Section, Chars * sizeof(CHAR16));
    PoolRelease(Section);
    // An empty name is reported as no name, so DumpLoadedImage falls back to the file path.
    if (Name != nullptr && Name[0] == 0) {
      PoolRelease(Name);
      return nullptr;
    }
    return Name;
  }
  return nullptr;
}

// The short form is the image's own name or, without one, its file path. The long form prints both
// along with the image's fields.
CHAR16 *DumpLoadedImage(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *Image = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(Handle, gEfiLoadedImageProtocolGuid);
  if (Image == nullptr) return nullptr;
  CHAR16 *Name = GetImageUiName(Image);
  if (!Verbose && Name != nullptr) return Name;
  CHAR16 *Path = DevicePathAsText(Image->FilePath, TRUE, TRUE);
  // Name must be null here when Verbose is off, since a found name was returned above, so nothing
  // is left to free.
  if (!Verbose) return Path;
  CHAR16 *Code = MemoryTypeName(Image->ImageCodeType);
  CHAR16 *Data = MemoryTypeName(Image->ImageDataType);
  DumpText Out;
  if (Name != nullptr) Out.Add(STR_DUMP_LI_NAME, static_cast<const CHAR16 *>(Name));
  PoolRelease(Name);
  Out.Add(STR_DUMP_LI_BODY, Image->Revision, Address(Image->ParentHandle), Address(Image->SystemTable),
          Address(Image->DeviceHandle), static_cast<const CHAR16 *>(Path), FindImagePdbName(Image->ImageBase),
          Image->LoadOptionsSize, Address(Image->LoadOptions), Address(Image->ImageBase), Image->ImageSize,
          static_cast<const CHAR16 *>(Code), static_cast<const CHAR16 *>(Data),
          Address(reinterpret_cast<VOID *>(Image->Unload)));
  // The body is already formatted into Out, so its source strings can go, whether or not the step
  // succeeded.
  PoolRelease(Path);
  PoolRelease(Code);
  PoolRelease(Data);
  return Out.Take();
}

// The long form shows the whole path after a two-space indent. The short form shows at most 30
// characters and keeps the end of the path, where the most specific nodes are.
CHAR16 *DumpDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose) {
  // Both device-path rows dump the same way; the loaded-image one is looked for when the other is absent.
  auto *Path = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Handle, gEfiDevicePathProtocolGuid);
  if (Path == nullptr) Path = ProtocolOn<EFI_DEVICE_PATH_PROTOCOL>(Handle, gEfiLoadedImageDevicePathProtocolGuid);
  if (Path == nullptr) return nullptr;
  CHAR16 *Text = DevicePathAsText(Path, TRUE, TRUE);
  if (Text == nullptr) return nullptr;
  CHAR16 *Result;
  UINTN Length = WideLength(Text);
  if (Verbose) {
    Result = AppendFormat(nullptr, u"  %s", static_cast<const CHAR16 *>(Text));
  } else if (Length > 30) {
    // Two dots and the last 28 characters make 30 again: a text of 45 characters is shown from
    // index 17 on.
    Result = AppendFormat(nullptr, u"..%s", static_cast<const CHAR16 *>(Text + Length - 28));
  } else {
    Result = WideDuplicate(Text);
  }
  PoolRelease(Text);
  return Result;
}

CHAR16 *DumpSupportedEfiSpecVersion(EFI_HANDLE Handle, BOOLEAN) {
  auto *Version =
      ProtocolOn<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL>(Handle, gEfiDriverSupportedEfiVersionProtocolGuid);
  if (Version == nullptr) return nullptr;
  DumpText Out;
  Out.Add(STR_DUMP_SPEC_VERSION, Version->FirmwareVersion);
  return Out.Take();
}

// Lists the console's text modes and marks the current one with an asterisk. The short form has
// nothing to show and returns null, as do several dumps below.
CHAR16 *DumpSimpleTextOut(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Out = ProtocolOn<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(Handle, gEfiSimpleTextOutProtocolGuid);
  if (Out == nullptr || Out->Mode == nullptr) return nullptr;
  DumpText Text;
  Text.Add(STR_DUMP_TEXTOUT_HEAD, Address(Out), static_cast<UINT32>(Out->Mode->Attribute));
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; ++Mode) {
    UINTN Columns = 0, Rows = 0;
    // A mode whose query fails stays in the list as -1 by -1, so the mode numbers run on without
    // gaps.
    INT32 Col = -1, Row = -1;
    if (!EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows))) {
      Col = static_cast<INT32>(Columns);
      Row = static_cast<INT32>(Rows);
    }
    Text.Add(STR_DUMP_TEXTOUT_MODE, static_cast<CHAR16>(Mode == Out->Mode->Mode ? u'*' : u' '), Mode, Col, Row);
  }
  return Text.Take();
}

CHAR16 *DumpEdidDiscovered(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return EdidDump(Handle, Verbose, gEfiEdidDiscoveredProtocolGuid, STR_DUMP_EDID_DISCOVERED_SIZE,
                  STR_DUMP_EDID_DISCOVERED_DATA, true);
}

CHAR16 *DumpEdidActive(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return EdidDump(Handle, Verbose, gEfiEdidActiveProtocolGuid, STR_DUMP_EDID_ACTIVE_SIZE, STR_DUMP_EDID_ACTIVE_DATA,
                  false);
}

// Describes the medium behind the device. The status of the refreshing read is ignored, because
// only its effect on the media record matters.
CHAR16 *DumpBlockIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *BlockIo = ProtocolOn<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return nullptr;
  // A zero-length read refreshes the media record (a changed medium gets a new MediaId).
  BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 0, nullptr);
  // Media is fetched again after the read, so the values printed are those of the refreshed
  // record.
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  DumpText Out;
  // LastBlock is the number of the last block, so the size needs one more: LastBlock 2047 with
  // 512-byte blocks gives 2048 * 512 = 1048576 bytes.
  Out.Add(STR_DUMP_BLOCKIO, Media->RemovableMedia ? u"Removable " : u"Fixed ",
          Media->MediaPresent ? u"" : u"not-present ", Media->MediaId, Media->BlockSize, Media->LastBlock,
          (Media->LastBlock + 1) * Media->BlockSize, Media->LogicalPartition ? u"partition" : u"raw",
          Media->ReadOnly ? u"ro" : u"rw", Media->WriteCaching ? u"cached" : u"!cached");
  return Out.Take();
}

CHAR16 *DumpUsbIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *UsbIo = ProtocolOn<EFI_USB_IO_PROTOCOL>(Handle, gEfiUsbIoProtocolGuid);
  if (UsbIo == nullptr) return nullptr;
  // The driver fills this local copy, so there is nothing to free; a driver that cannot supply the
  // descriptor yields no dump.
  EFI_USB_INTERFACE_DESCRIPTOR Descriptor = {};
  if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Descriptor))) return nullptr;
  DumpText Out;
  Out.Add(STR_DUMP_USBIO, static_cast<UINT32>(Descriptor.InterfaceNumber),
          static_cast<UINT32>(Descriptor.InterfaceClass), static_cast<UINT32>(Descriptor.InterfaceSubClass),
          static_cast<UINT32>(Descriptor.InterfaceProtocol));
  return Out.Take();
}

// Shows the instruction set the debug support works for. Sets without a name in the chain below,
// x64 among them, are printed as a number through a second format.
CHAR16 *DumpDebugSupport(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Debug = ProtocolOn<EFI_DEBUG_SUPPORT_PROTOCOL>(Handle, gEfiDebugSupportProtocolGuid);
  if (Debug == nullptr) return nullptr;
  DumpText Out;
  const CHAR16 *Named = Debug->Isa == IsaIpf    ? u"IPF"
                        : Debug->Isa == IsaEbc  ? u"EBC"
                        : Debug->Isa == IsaIa32 ? u"IA-32"
                                                : nullptr;
  if (Named != nullptr) {
    Out.Add(STR_DUMP_DEBUG_ISA, Named);
  } else {
    // The unknown value is shown as its number, turned into text first.
    CHAR16 Number[16];
    FormatWideToBuffer(Number, sizeof(Number), u"0x%x", Debug->Isa);
    Out.Add(STR_DUMP_DEBUG_UNKNOWN, static_cast<const CHAR16 *>(Number));
  }
  return Out.Take();
}

// Gives the partition scheme on one line and on the next whether this is a system partition. An
// unknown scheme gives null rather than a guess.
CHAR16 *DumpPartitionInfo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Info = ProtocolOn<EFI_PARTITION_INFO_PROTOCOL>(Handle, gEfiPartitionInfoProtocolGuid);
  if (Info == nullptr) return nullptr;
  EFI_STRING_ID Type = Info->Type == 1   ? STR_DUMP_PARTITION_MBR
                       : Info->Type == 0 ? STR_DUMP_PARTITION_OTHER
                       : Info->Type == 2 ? STR_DUMP_PARTITION_GPT
                                         : 0;
  // HII string identifiers start at 1, so 0 can stand for a type without a text.
  if (Type == 0) return nullptr;
  DumpText Out;
  Out.Add(Type);
  Out.AddText(u"\r\n");
  Out.Add(Info->System == 1 ? STR_DUMP_PARTITION_ESP_YES : STR_DUMP_PARTITION_ESP_NO);
  return Out.Take();
}

// Lists the information types the adapter supports and, for each type that has a name, asks the
// adapter for its data. A failure for one type is written into the text and the loop goes on; only
// a failed text step ends it early.
CHAR16 *DumpAdapterInfo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return NameOnly(gEfiAdapterInformationProtocolGuid);
  auto *Adapter = ProtocolOn<EFI_ADAPTER_INFORMATION_PROTOCOL>(Handle, gEfiAdapterInformationProtocolGuid);
  if (Adapter == nullptr) return nullptr;
  DumpText Out;
  EFI_GUID *Types = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = Adapter->GetSupportedTypes(Adapter, &Types, &Count);
  if (EFI_ERROR(Status)) {
    // A refused query still gives a dump: the status becomes part of the text instead of a null
    // result.
    Out.Add(STR_DUMP_AIP_TYPES_FAILED, Status);
    return Out.Take();
  }
  Out.Add(STR_DUMP_AIP_TYPES);
  for (UINTN Index = 0; Index < Count && !Out.Failed; ++Index) {
    const EFI_GUID *Type = &Types[Index];
    // The list is numbered from 1 for the reader, while Types is indexed from 0.
    Out.Add(STR_DUMP_AIP_GUID, static_cast<INT32>(Index + 1), Type);
    // The media-state GUID is named here directly; names for the other types come from the
    // protocol-name table.
    bool MediaState = GuidEqual(Type, &gEfiAdapterInfoMediaStateGuid);
    CHAR16 *Name = MediaState ? WideDuplicate(u"gEfiAdapterInfoMediaStateGuid") : ProtocolGuidToName(Type, nullptr);
    if (Name == nullptr) {
      Out.Add(STR_DUMP_AIP_NAME, u"UnknownInfoType");
      // Without a name the type's data is not queried. Block is not yet allocated at this point,
      // so skipping the release below leaks nothing.
      continue;
    }
    Out.Add(STR_DUMP_AIP_NAME, static_cast<const CHAR16 *>(Name));
    PoolRelease(Name);
    VOID *Block = nullptr;
    UINTN Size = 0;
    Status = Adapter->GetInformation(Adapter, Type, &Block, &Size);
    if (EFI_ERROR(Status)) {
      Out.Add(STR_DUMP_AIP_INFO_FAILED, Status);
    } else if (MediaState && Size >= sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
      EFI_STATUS State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
      Out.Add(STR_DUMP_AIP_MEDIA_STATE, static_cast<UINT32>(State), State);
    } else {
      Out.Add(STR_DUMP_AIP_UNKNOWN_TYPE, Type);
    }
    // The driver allocates the block and the caller owns it, so it is released on each pass, after
    // its values have been formatted. After a failed query Block may still be null.
    PoolRelease(Block);
  }
  PoolRelease(Types);
  return Out.Take();
}

// Prints the device's location, the main identification fields and the first 64 bytes of
// configuration space. If either the location or the read fails there is no dump, so no
// half-filled values are shown.
CHAR16 *DumpPciIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *PciIo = ProtocolOn<EFI_PCI_IO_PROTOCOL>(Handle, gEfiPciIoProtocolGuid);
  if (PciIo == nullptr) return nullptr;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  // The read below uses 8-bit units, so the array's size in bytes is also the unit count.
  UINT8 Config[64] = {};
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Config), Config))) {
    return nullptr;
  }
  DumpText Out;
  // Configuration space is little-endian: bytes 0x86, 0x80 at offset 0 make vendor 0x8086, and
  // offset 2 holds the device ID in the same way. Offsets 9 to 11 are the class code: programming
  // interface, subclass and base class.
  Out.Add(STR_DUMP_PCIIO, static_cast<UINT32>(Segment), static_cast<UINT32>(Bus), static_cast<UINT32>(Device),
          static_cast<UINT32>(Function), PciIo->RomSize, Address(PciIo->RomImage),
          static_cast<UINT32>(Config[0] | (Config[1] << 8)), static_cast<UINT32>(Config[2] | (Config[3] << 8)),
          static_cast<UINT32>(Config[9]), static_cast<UINT32>(Config[10]), static_cast<UINT32>(Config[11]));
  // The row format is used at indexes 0, 16, 32 and 48, which gives four rows of 16 bytes.
  for (UINTN Index = 0; Index < sizeof(Config); ++Index) {
    Out.Add(Index % 16 == 0 ? STR_DUMP_PCIIO_ROW : STR_DUMP_PCIIO_BYTE, static_cast<UINT32>(Config[Index]));
  }
  return Out.Take();
}

// Lists the drivers the bus names for this controller, one line each, with the handle's index and
// file path. A bus that names none leaves the text empty, and the result is null.
CHAR16 *DumpBusSpecificDriverOverride(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto *Override =
      ProtocolOn<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL>(Handle, gEfiBusSpecificDriverOverrideProtocolGuid);
  if (Override == nullptr) return nullptr;
  DumpText Out;
  // GetDriver takes the previous handle and replaces it with the next one. Null asks for the
  // first, so Image must carry over unchanged from one pass to the next.
  EFI_HANDLE Image = nullptr;
  // A misbehaving bus that never says "no more" stops after as many drivers as there are handles.
  for (UINTN Count = 0; Count < 4096 && !EFI_ERROR(Override->GetDriver(Override, &Image)) && Image != nullptr;
       ++Count) {
    auto *Loaded = ProtocolOn<EFI_LOADED_IMAGE_PROTOCOL>(Image, gEfiLoadedImageProtocolGuid);
    CHAR16 *Path = Loaded != nullptr ? DevicePathAsText(Loaded->FilePath, TRUE, TRUE) : nullptr;
    // The line break goes before every driver but the first, so the text does not end with an
    // empty line.
    if (Count > 0) Out.AddText(u"\r\n");
    Out.Add(STR_DUMP_BSDO_DRIVER, static_cast<UINT32>(IndexFromHandle(Image)),
            static_cast<const CHAR16 *>(Path != nullptr ? Path : u""));
    PoolRelease(Path);
  }
  return Out.Take();
}

// Asks the driver for its image descriptors, checks that the reply is consistent and prints a
// header followed by one entry per image. A reply that fails the checks gives null, so no
// descriptor is read from a buffer of doubtful layout.
CHAR16 *DumpFirmwareManagement(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return NameOnly(gEfiFirmwareManagementProtocolGuid);
  auto *Fmp = ProtocolOn<EFI_FIRMWARE_MANAGEMENT_PROTOCOL>(Handle, gEfiFirmwareManagementProtocolGuid);
  if (Fmp == nullptr) return nullptr;
  UINTN Size = 0;
  UINT32 Version = 0, PackageVersion = 0;
  UINT8 Count = 0;
  UINTN DescriptorSize = 0;
  CHAR16 *PackageName = nullptr;
  // The first call passes no buffer and exists to learn the size; EFI_BUFFER_TOO_SMALL is the
  // expected answer, and any other status, success included, ends the dump.
  if (Fmp->GetImageInfo(Fmp, &Size, nullptr, &Version, &Count, &DescriptorSize, &PackageVersion, &PackageName) !=
          EFI_BUFFER_TOO_SMALL ||
      Size == 0) {
    return nullptr;
  }
  PoolPtr<UINT8> Info(static_cast<UINT8 *>(PoolAllocZeroed(Size)));
  if (!Info) return nullptr;
  EFI_STATUS Status = Fmp->GetImageInfo(Fmp, &Size, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(Info.Get()),
                                        &Version, &Count, &DescriptorSize, &PackageVersion, &PackageName);
  // Set up before the status check so that every return from here on releases the package name.
  auto FreeName = OnScopeExit([&] { PoolRelease(PackageName); });
  // Each descriptor is as long as its version says, never longer than the record this build knows, and
  // all of them lie inside what the driver filled.
  static const UINTN kSizes[4] = {0, 88, 96, 112};
  // The order matters: the version range is tested before kSizes is indexed with it. The product
  // test uses the Size set by the second call: 2 descriptors of 112 bytes need at least 224.
  if (EFI_ERROR(Status) || Version < 1 || Version > 3 || DescriptorSize < kSizes[Version] ||
      static_cast<UINTN>(Count) * DescriptorSize > Size) {
    return nullptr;
  }
  DumpText Out;
  Out.Add(STR_DUMP_FMP_HEADER, static_cast<UINT64>(Size), static_cast<INT32>(Version), static_cast<INT32>(Count),
          static_cast<UINT64>(DescriptorSize), PackageVersion,
          static_cast<const CHAR16 *>(PackageName != nullptr ? PackageName : u""));
  bool AnyIndex = false, Repeated = false;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_FIRMWARE_IMAGE_DESCRIPTOR D = {};
    // The step between descriptors is the driver's DescriptorSize, but only the part known for
    // this version is copied. The rest of D stays zero, so a version 1 record has no stray values
    // in its newer fields. Copying also avoids relying on alignment inside the byte buffer.
    MemoryCopy(&D, Info.Get() + Index * DescriptorSize, kSizes[Version]);
    if (D.ImageIndex != 0) AnyIndex = true;
    // Comparing with earlier descriptors only is enough, as each pair is met once, when the later
    // of the two is reached.
    for (UINTN Other = 0; Other < Index; ++Other) {
      EFI_FIRMWARE_IMAGE_DESCRIPTOR Earlier = {};
      MemoryCopy(&Earlier, Info.Get() + Other * DescriptorSize, kSizes[Version]);
      if (Earlier.ImageId == D.ImageId) Repeated = true;
    }
    CHAR16 *Setting = nullptr;
    // Setting is a text made for this image alone. If memory runs out while it is built it becomes
    // null, and the entry is still printed with an empty setting.
    if (D.AttributesSupported == 0) {
      Setting = AppendFormat(nullptr, u"None");
    } else {
      static const CHAR16 *const kBits[5] = {u" IMAGE_ATTRIBUTE_IMAGE_UPDATABLE", u" IMAGE_ATTRIBUTE_RESET_REQUIRED",
                                             u" IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED", u" IMAGE_ATTRIBUTE_IN_USE",
                                             u" IMAGE_ATTRIBUTE_UEFI_IMAGE"};
      Setting = AppendFormat(nullptr, u"(");
      for (UINTN Bit = 0; Bit < 5 && Setting != nullptr; ++Bit) {
        // Bits 0 to 4 select the names in order and higher bits are not shown. A setting of 5 has
        // bits 0 and 2, giving "( IMAGE_ATTRIBUTE_IMAGE_UPDATABLE
        // IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED )".
        if ((D.AttributesSetting & (1ULL << Bit)) == 0) continue;
        CHAR16 *Grown = AppendFormat(Setting, u"%s", kBits[Bit]);
        PoolRelease(Setting);
        Setting = Grown;
      }
      CHAR16 *Closed = Setting != nullptr ? AppendFormat(Setting, u" )") : nullptr;
      PoolRelease(Setting);
      Setting = Closed;
    }
    Out.Add(STR_DUMP_FMP_IMAGE, static_cast<INT32>(Index), static_cast<INT32>(D.ImageIndex),
            static_cast<const EFI_GUID *>(&D.ImageTypeId), D.ImageId,
            static_cast<const CHAR16 *>(D.ImageIdName != nullptr ? D.ImageIdName : u""), D.Version,
            static_cast<const CHAR16 *>(D.VersionName != nullptr ? D.VersionName : u""), static_cast<UINT64>(D.Size),
            D.AttributesSupported, static_cast<const CHAR16 *>(Setting != nullptr ? Setting : u""), D.Compatibilities);
    PoolRelease(Setting);
    // The version checks are cumulative: a version 3 reply prints both additions, a version 1
    // reply neither.
    if (Version >= 2) Out.Add(STR_DUMP_FMP_V2, D.LowestSupportedImageVersion);
    if (Version >= 3) Out.Add(STR_DUMP_FMP_V3, D.LastAttemptVersion, D.LastAttemptStatus, D.HardwareInstance);
  }
  // The note needs both conditions, and they may come from different images: a repeated ImageId,
  // and at least one image with a nonzero index.
  if (AnyIndex && Repeated) Out.Add(STR_DUMP_FMP_NOT_UNIQUE);
  return Out.Take();
}

// Prints the bridge's parent, segment, attributes and address ranges. Attributes and ranges are
// optional: if the bridge cannot supply them those lines are left out and the dump still succeeds.
CHAR16 *DumpPciRootBridgeIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *Bridge = ProtocolOn<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>(Handle, gEfiPciRootBridgeIoProtocolGuid);
  if (Bridge == nullptr) return nullptr;
  if (!Verbose) return AppendFormat(nullptr, u"PciRootBridgeIo");
  DumpText Out;
  Out.Add(STR_DUMP_PCIRB_PARENT, Address(Bridge->ParentHandle));
  Out.Add(STR_DUMP_PCIRB_SEGMENT, Bridge->SegmentNumber);
  UINT64 Supports = 0, Attributes = 0;
  if (Bridge->GetAttributes != nullptr && !EFI_ERROR(Bridge->GetAttributes(Bridge, &Supports, &Attributes))) {
    Out.Add(STR_DUMP_PCIRB_ATTRIBUTES, Attributes);
    Out.Add(STR_DUMP_PCIRB_SUPPORTS, Supports);
  }
  VOID *Resources = nullptr;
  if (Bridge->Configuration != nullptr && !EFI_ERROR(Bridge->Configuration(Bridge, &Resources)) &&
      Resources != nullptr) {
    Out.Add(STR_DUMP_PCIRB_TITLE);
    auto *Bytes = static_cast<const UINT8 *>(Resources);
    // The list has no length of its own: it ends at any other tag (a bridge lists a handful at most).
    for (UINTN Count = 0; Count < 256 && Bytes[0] == 0x8A;
         ++Count, Bytes += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)) {
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
      // Copied out because the packed list gives no alignment for the 64-bit fields.
      MemoryCopy(&D, Bytes, sizeof D);
      EFI_STRING_ID Kind = D.ResType == 0   ? STR_DUMP_PCIRB_MEM
                           : D.ResType == 1 ? STR_DUMP_PCIRB_IO
                                            : STR_DUMP_PCIRB_BUS;
      // Types above 2 are neither memory, I/O nor bus ranges. The bus text chosen for them above
      // is not used, and continue still runs the loop's step to the next descriptor.
      if (D.ResType > 2) continue;
      Out.Add(Kind);
      Out.Add(STR_DUMP_PCIRB_RANGE, static_cast<UINT32>(D.SpecificFlag), D.AddrRangeMin, D.AddrRangeMax,
              D.AddrSpaceGranularity);
    }
  }
  return Out.Take();
}

// Prints the current graphics mode and then the resolutions on offer. The Mode check comes before
// the short form, so a handle without mode data gives null there too.
CHAR16 *DumpGraphicsOutput(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto *Gop = ProtocolOn<EFI_GRAPHICS_OUTPUT_PROTOCOL>(Handle, gEfiGraphicsOutputProtocolGuid);
  if (Gop == nullptr || Gop->Mode == nullptr) return nullptr;
  if (!Verbose) return NameOnly(gEfiGraphicsOutputProtocolGuid);
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Gop->Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info = {};
  // A driver without mode information leaves Info zeroed, so the body can be printed without
  // further null checks.
  if (Mode->Info != nullptr) Info = *Mode->Info;
  static const CHAR16 *const kFormats[] = {u"PixelRedGreenBlueReserved8BitPerColor",
                                           u"PixelBlueGreenRedReserved8BitPerColor", u"PixelBitMask", u"PixelBltOnly"};
  // The range check protects the table lookup; kFormats must keep one entry per pixel format, in
  // the enumeration's order.
  const CHAR16 *Format = Info.PixelFormat < PixelFormatMax ? kFormats[Info.PixelFormat] : u"Unknown";
  DumpText Out;
  Out.Add(STR_DUMP_GOP_BODY, Mode->MaxMode, Mode->Mode, static_cast<UINT64>(Mode->FrameBufferBase),
          static_cast<UINT64>(Mode->FrameBufferSize), static_cast<UINT64>(Mode->SizeOfInfo), Info.Version,
          static_cast<INT32>(Info.HorizontalResolution), static_cast<INT32>(Info.VerticalResolution), Format,
          static_cast<INT32>(Info.PixelsPerScanLine), Info.PixelInformation.RedMask, Info.PixelInformation.GreenMask,
          Info.PixelInformation.BlueMask);
  Out.Add(STR_DUMP_GOP_LIST);
  // Modes the driver cannot describe are left out of the list.
  for (UINT32 Number = 0; Number < Mode->MaxMode && !Out.Failed; ++Number) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Queried = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Number, &Size, &Queried)) || Queried == nullptr) continue;
    // A record shorter than the structure is not read, but it still has to be released below,
    // since QueryMode allocates it for the caller.
    if (Size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) {
      Out.Add(STR_DUMP_GOP_MODE, static_cast<INT32>(Number), static_cast<INT32>(Queried->HorizontalResolution),
              static_cast<INT32>(Queried->VerticalResolution));
    }
    PoolRelease(Queried);
  }
  return Out.Take();
}
