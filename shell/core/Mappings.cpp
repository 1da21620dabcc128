// File-system mappings and consistent mapping names.
#include "shell/core/Mappings.h"

#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/ShellSession.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// Keeps the shell's list of mapping names, each tied to a device path, in gCommandLibrary.Maps.
// BuildStartupMappings empties that list and fills it again from the handles in the system: file
// systems get a default name and, where one can be built, a consistent name derived from their
// device path, and block devices get a default name. Lookups run from name to path by walking the
// list, and from path to names by comparing paths as text, with the last answer remembered until
// gMapGeneration moves. The current mapping and the "cwd" variable describe the same thing, so
// code that replaces or deletes the current entry has to treat them together. GetDeviceName stands
// apart from the list and asks drivers for a readable name.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return GetUnaligned16(Node->Length); }

// The serial routines read node fields by byte offset. The 4-byte header (type, subtype, length)
// comes first, so a node's own data starts at offset 4. Nodes are packed without alignment, which
// is why wider fields go through the GetUnaligned helpers.
const UINT8 *NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

// Changes whenever an entry is made or freed, so that a remembered lookup knows it is out of date.
UINTN gMapGeneration = 0;

// The last GetMapFromDevicePath answer: a listing opens every file through its volume's root, and each
// lookup would otherwise turn the path and every entry's path into text.
struct MAP_LOOKUP_MEMO {
  EFI_DEVICE_PATH_PROTOCOL *Path;  // pool copy of the path asked for, or null
  // Compared before the bytes are, so that the memory comparison stays inside both paths.
  UINTN PathSize;
  // The value of gMapGeneration when the answer was stored; any difference makes the memo useless.
  UINTN Generation;
  // All matching names joined by ";". Callers get a duplicate, so this copy stays owned by the
  // memo.
  CHAR16 *Names;  // pool
};
MAP_LOOKUP_MEMO gMapMemo;

// Clearing the fields after the release keeps a later call from releasing the same pool twice. It
// also serves when just one of the two copies could be made.
VOID ForgetMapMemo() {
  PoolRelease(gMapMemo.Path);
  PoolRelease(gMapMemo.Names);
  gMapMemo = {};
}

// The entry must already be off the list, or never have been on it. It may be half built:
// MakeMapEntry passes entries whose name or path copy failed, and those fields are then null.
VOID FreeMapEntry(MAP_ENTRY *Entry) {
  ++gMapGeneration;
  PoolRelease(Entry->DevicePath);
  PoolRelease(Entry->Name);
  PoolRelease(Entry->CurrentDir);
  PoolRelease(Entry);
}

// Unlinks and frees Entry. When it was the current mapping, the pointer is cleared so that nothing
// reaches freed memory; the caller decides whether a new entry takes its place.
VOID DropMapEntry(MAP_ENTRY *Entry) {
  if (gCommandLibrary.CurrentMap == Entry) gCommandLibrary.CurrentMap = nullptr;
  ListUnlink(&Entry->Link);
  FreeMapEntry(Entry);
}

// Text of a path for comparisons (full form); pool, or null.
CHAR16 *PathText(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DevicePathAsText(Path, FALSE, FALSE); }

// A path that cannot be turned into text counts as different. The second side comes as text
// already, so a caller walking many entries converts the path it looks for just once.
BOOLEAN PathsEqualAsText(const EFI_DEVICE_PATH_PROTOCOL *First, const CHAR16 *SecondText) {
  CHAR16 *FirstText = PathText(First);
  BOOLEAN Equal = FirstText != nullptr && SecondText != nullptr && CommandStriColl(FirstText, SecondText) == 0;
  PoolRelease(FirstText);
  return Equal;
}

// The interface pointer is thrown away; the status alone answers the question.
BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return gBS->HandleProtocol(Handle, Guid, &Interface) == EFI_SUCCESS;
}

// The device paths of the handles (those without one are left out), sorted by text. Pool, or null.
EFI_DEVICE_PATH_PROTOCOL **SortedPathsOf(EFI_HANDLE *Handles, UINTN *Count) {
  *Count = 0;
  if (Handles == nullptr) return nullptr;
  UINTN Total = 0;
  while (Handles[Total] != nullptr) Total++;
  // The extra zeroed slot ends the array even when every handle has a path. It also keeps the
  // request above zero bytes, so a null array for a non-null handle list means out of memory,
  // which is how BuildStartupMappings reads it.
  auto *Paths = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(PoolAllocZeroed((Total + 1) * sizeof(VOID *)));
  if (Paths == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Total; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
    // The array borrows these paths: BuildStartupMappings releases the array and never the paths
    // in it.
    if (Path != nullptr) Paths[(*Count)++] = Path;
  }
  SortDevicePathList(Paths, *Count);
  return Paths;
}

// Adds one default name (and, with a table, the consistent name) for Path.
EFI_STATUS AddDefaultAndConsistent(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN IsBlock,
                                   EFI_DEVICE_PATH_PROTOCOL **Table) {
  CHAR16 *Name = NextDefaultMapName(IsBlock);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // Default names of file systems extend "path"; block devices do not. The consistent name below
  // passes FALSE, because it stands for the same volume and would list its directories a second
  // time.
  EFI_STATUS Status = AddMapEntry(Name, Path, !IsBlock);
  PoolRelease(Name);
  // Running out of memory ends the work. Another failure, such as "path" not being settable,
  // leaves the default name out and still lets the consistent name be tried.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (Table == nullptr) return EFI_SUCCESS;
  CHAR16 *Consistent = BuildConsistentName(Path, Table);
  // No consistent name is not an error: the path may have no match in the table, or one of its
  // nodes could not be described.
  if (Consistent == nullptr) return EFI_SUCCESS;
  Status = AddMapEntry(Consistent, Path, FALSE);
  PoolRelease(Consistent);
  return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_SUCCESS;
}

// Makes the mapping that "cwd" names current again after a rebuild, with the directory "cwd" shows.
EFI_STATUS RefindCurrentMap() {
  const CHAR16 *Cwd = GetEnv(u"cwd");
  if (Cwd == nullptr) return EFI_SUCCESS;
  const CHAR16 *Colon = WideFind(Cwd, u":");
  if (Colon == nullptr) return EFI_UNSUPPORTED;
  // The colon belongs to the name, since entries are stored with it. For "fs0:\efi" the colon is
  // at index 3, NameLength is 4 and the name looked up is "fs0:".
  UINTN NameLength = static_cast<UINTN>(Colon - Cwd) + 1;
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed((NameLength + 1) * sizeof(CHAR16)));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Name, Cwd, NameLength * sizeof(CHAR16));
  MAP_ENTRY *Entry = FindMapEntry(Name);
  PoolRelease(Name);
  if (Entry == nullptr) {
    // The mapping is gone: no current directory rather than a "cwd" that nothing backs.
    StoreShellVar(u"cwd", nullptr, TRUE);
    return EFI_SUCCESS;
  }
  // The directory first: a current mapping without the directory "cwd" shows would be half restored.
  if (Colon[1] != 0) {
    // The copy is made before the old directory is released, so a failed allocation leaves the
    // entry as it was.
    CHAR16 *Directory = WideDuplicate(Colon + 1);
    if (Directory == nullptr) return EFI_OUT_OF_RESOURCES;
    PoolRelease(Entry->CurrentDir);
    Entry->CurrentDir = Directory;
  }
  gCommandLibrary.CurrentMap = Entry;
  return EFI_SUCCESS;
}

// ---- Serial routines of the consistent-name builder ----

typedef EFI_STATUS (*SERIAL_ROUTINE)(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                                     const EFI_DEVICE_PATH_PROTOCOL *WholePath);

// Gives a node kind a row in the table without adding text. State->Digital is left alone, so the
// letter and digit rhythm of the serial is not disturbed.
EFI_STATUS SerialNothing(const EFI_DEVICE_PATH_PROTOCOL *, CONSISTENT_NAME_STATE *, const EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_STATUS SerialAcpi(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  // Offset 4 holds the hardware id and offset 8 the unique id. ACPI nodes other than the floppy
  // add nothing here; MappingKeyPath keeps them in the key instead and leaves the floppy out, so
  // the floppy's number shows up in the serial.
  if (GetUnaligned32(NodeBytes(Node) + 4) != EISA_PNP_ID(0x0604)) return EFI_SUCCESS;
  State->MediaType = MediaFloppy;
  return AppendSerialNumber(State, GetUnaligned32(NodeBytes(Node) + 8));
}

EFI_STATUS SerialAtapi(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                       const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // Channel and drive fold into one number: second channel (1) and second drive (1) give 1 * 2 + 1
  // = 3.
  return AppendSerialNumber(State, static_cast<UINT64>(Bytes[4]) * 2 + Bytes[5]);
}

EFI_STATUS SerialScsi(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  // Target and logical unit go in as two calls, so one is written in letters and the other in
  // digits. At the start of a serial, target 3 and unit 0 give "d0".
  EFI_STATUS Status = AppendSerialNumber(State, GetUnaligned16(NodeBytes(Node) + 4));
  return EFI_ERROR(Status) ? Status : AppendSerialNumber(State, GetUnaligned16(NodeBytes(Node) + 6));
}

EFI_STATUS SerialFibre(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                       const EFI_DEVICE_PATH_PROTOCOL *) {
  // Four reserved bytes follow the header, so the world-wide name starts at offset 8 and the
  // logical unit at 16.
  EFI_STATUS Status = AppendSerialNumber(State, GetUnaligned64(NodeBytes(Node) + 8));
  return EFI_ERROR(Status) ? Status : AppendSerialNumber(State, GetUnaligned64(NodeBytes(Node) + 16));
}

EFI_STATUS Serial1394(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  CHAR16 Text[40] = {};
  // The 64-bit id is spelled as hex digits in one run, without leading zeros, and so takes a
  // single turn in the letter and digit alternation.
  FormatWideToBuffer(Text, sizeof(Text), u"%lx", GetUnaligned64(NodeBytes(Node) + 8));
  return AppendSerialHexText(State, Text);
}

// Bytes in "%02x" each, as one hex text.
EFI_STATUS SerialHexBytes(CONSISTENT_NAME_STATE *State, const UINT8 *Bytes, UINTN Count) {
  CHAR16 Text[2 * 32 + 1] = {};
  for (UINTN Index = 0; Index < Count && Index < 32; Index++) {
    // Each call writes two digits and a terminator, and the next call starts on that terminator.
    // The array holds 32 bytes' worth of digits plus one terminator, which is the reason for the
    // limit of 32 in the loop.
    FormatWideToBuffer(Text + Index * 2, 3 * sizeof(CHAR16), u"%02x", static_cast<UINT32>(Bytes[Index]));
  }
  return AppendSerialHexText(State, Text);
}

// Adds the parent port and the interface number, then asks the device itself what kind of drive it
// is. A failed lookup is returned, and BuildConsistentName then gives up the whole name.
EFI_STATUS SerialUsb(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                     const EFI_DEVICE_PATH_PROTOCOL *WholePath) {
  const UINT8 *Bytes = NodeBytes(Node);
  EFI_STATUS Status = AppendSerialNumber(State, Bytes[4]);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, Bytes[5]);
  if (EFI_ERROR(Status)) return Status;

  // LocateDevicePath moves the pointer it is given past the part it matched, so it works on a
  // local one. The search needs the whole path, since a single node does not identify a device.
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(WholePath);
  EFI_HANDLE Device = nullptr;
  Status = gBS->LocateDevicePath(&gEfiUsbIoProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Device, &gEfiUsbIoProtocolGuid, &Interface, gImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(Interface);
  EFI_USB_INTERFACE_DESCRIPTOR Descriptor = {};
  Status = UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Descriptor);
  if (EFI_ERROR(Status)) return Status;
  // Interface class 8 is USB mass storage, and the subclass tells the kind of drive. A media type
  // set by an earlier node is kept, and an unlisted subclass leaves it unknown for a later
  // hard-drive or CD-ROM node to settle.
  if (Descriptor.InterfaceClass == 8 && State->MediaType == MediaUnknown) {
    switch (Descriptor.InterfaceSubClass) {
      case 2:
        State->MediaType = MediaCdRom;
        break;
      case 4:
      case 5:
        State->MediaType = MediaFloppy;
        break;
      case 6:
        State->MediaType = MediaHardDisk;
        break;
      default:
        break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SerialI2o(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                     const EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendSerialNumber(State, GetUnaligned32(NodeBytes(Node) + 4));
}

EFI_STATUS SerialMac(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                     const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // The address field is 32 bytes wide whatever the interface, and the interface type follows it
  // at offset 36. Types 0 and 1 use 6 bytes of it, so the padding stays out of the name; other
  // types are spelled in full.
  UINT8 IfType = Bytes[4 + 32];
  return SerialHexBytes(State, Bytes + 4, IfType == 0 || IfType == 1 ? 6 : 32);
}

EFI_STATUS SerialIpv4(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // The node stores both addresses and then both ports. The serial pairs them instead: local
  // address, local port, remote address, remote port.
  EFI_STATUS Status = SerialHexBytes(State, Bytes + 4, 4);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 12));
  if (!EFI_ERROR(Status)) Status = SerialHexBytes(State, Bytes + 8, 4);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 14));
  return Status;
}

EFI_STATUS SerialIpv6(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // Same order as for IPv4, with 16-byte addresses at offsets 4 and 20 and the ports at 36 and 38.
  EFI_STATUS Status = SerialHexBytes(State, Bytes + 4, 16);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 36));
  if (!EFI_ERROR(Status)) Status = SerialHexBytes(State, Bytes + 20, 16);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 38));
  return Status;
}

EFI_STATUS SerialInfiniBand(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                            const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // The resource flags at offset 4 are left out; the port GID is spelled as hex and the three
  // 64-bit ids after it as numbers.
  EFI_STATUS Status = SerialHexBytes(State, Bytes + 8, 16);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 24));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 32));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 40));
  return Status;
}

EFI_STATUS SerialUart(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // Baud rate, data bits, parity and stop bits, in that order. At the start of a serial, 115200
  // with 8 data bits, parity value 1 and stop-bits value 1 gives "hjia", "8", "b" and "1".
  EFI_STATUS Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 8));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, Bytes[16]);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, Bytes[17]);
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, Bytes[18]);
  return Status;
}

// Marks a vendor node that describes a SAS device, whose fields behind the GUID SerialVendor knows
// how to read.
constexpr EFI_GUID kSasVendorGuid = {0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};

EFI_STATUS SerialVendor(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                        const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  EFI_GUID Guid;
  MemoryCopy(&Guid, Bytes + 4, sizeof(Guid));
  CHAR16 Text[40] = {};
  // The GUID is printed as text, and AppendSerialHexText passes over its dashes. It is copied out
  // first because a node's data need not be aligned for an EFI_GUID.
  FormatWideToBuffer(Text, sizeof(Text), u"%g", static_cast<const EFI_GUID *>(&Guid));
  EFI_STATUS Status = AppendSerialHexText(State, Text);
  // The table promises just the 20 bytes up to the end of the GUID, so the 44 bytes of a SAS node
  // are checked here. A shorter SAS node succeeds with its GUID alone.
  if (EFI_ERROR(Status) || !GuidEqual(&Guid, &kSasVendorGuid) || NodeLength(Node) < 44) return Status;
  Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 24));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned64(Bytes + 32));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 40));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 42));
  return Status;
}

EFI_STATUS SerialLun(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                     const EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendSerialNumber(State, NodeBytes(Node)[4]);
}

EFI_STATUS SerialSata(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                      const EFI_DEVICE_PATH_PROTOCOL *) {
  const UINT8 *Bytes = NodeBytes(Node);
  // Port, port multiplier port and logical unit, 16 bits each. At the start of a serial, the
  // values 2, 65535 and 0 give "c65535a".
  EFI_STATUS Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 4));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 6));
  if (!EFI_ERROR(Status)) Status = AppendSerialNumber(State, GetUnaligned16(Bytes + 8));
  return Status;
}

EFI_STATUS SerialHardDrive(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                           const EFI_DEVICE_PATH_PROTOCOL *) {
  // An earlier node knows better: a USB floppy drive that carries a partition table keeps its
  // floppy label. The number added is the partition number.
  if (State->MediaType == MediaUnknown) State->MediaType = MediaHardDisk;
  return AppendSerialNumber(State, GetUnaligned32(NodeBytes(Node) + 4));
}

EFI_STATUS SerialCdRom(const EFI_DEVICE_PATH_PROTOCOL *Node, CONSISTENT_NAME_STATE *State,
                       const EFI_DEVICE_PATH_PROTOCOL *) {
  // Unlike the hard-drive routine this overrides an earlier guess, because a CD-ROM node can only
  // come from a CD-style medium. The number added is the boot entry.
  State->MediaType = MediaCdRom;
  return AppendSerialNumber(State, GetUnaligned32(NodeBytes(Node) + 4));
}

// Ties one kind of device-path node to the routine that adds its part of the serial.
// BuildConsistentName uses the first row whose type and subtype match.
struct NODE_SERIAL_ROW {
  UINT8 Type;
  UINT8 SubType;
  UINT8 MinimumLength;  // shorter nodes are malformed and contribute nothing
  SERIAL_ROUTINE Routine;
};

// MinimumLength must cover the furthest byte the routine reads without a check of its own;
// SerialMac reads offset 36 and so needs 37. A routine that reads further into longer nodes, as
// SerialVendor does, has to test the length itself. Node kinds without a row add nothing to the
// name.
const NODE_SERIAL_ROW NodeSerialTable[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, 4, SerialNothing},
    {ACPI_DEVICE_PATH, ACPI_DP, 12, SerialAcpi},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 8, SerialAtapi},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, SerialScsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, 24, SerialFibre},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, 16, Serial1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, SerialUsb},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8, SerialI2o},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, SerialMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 16, SerialIpv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, 40, SerialIpv6},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, 48, SerialInfiniBand},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, 19, SerialUart},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 20, SerialVendor},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, SerialVendor},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, 5, SerialLun},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, SerialSata},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 4, SerialNothing},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 8, SerialHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 8, SerialCdRom},
};

// Indexed by MediaType, so the labels must stay in the order of that enumeration.
const CHAR16 *const MediaLabelTable[MediaEnd] = {u"F", u"FP", u"HD", u"CD"};

}  // namespace

// ---- Name builder helpers ----

CHAR16 *AllocMapScratch() { return static_cast<CHAR16 *>(PoolAllocZeroed(MAP_FORMAT_SCRATCH_BYTES)); }
VOID ReleaseMapScratch(CHAR16 *Scratch) { PoolRelease(Scratch); }

EFI_STATUS AppendPoolText(CHAR16 **String, UINTN *Size, const CHAR16 *Text) {
  if (String == nullptr || Size == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  // A size of 0 means there is no buffer yet, whatever the pointer holds, so callers may start
  // with just the size cleared. Size counts allocated bytes, not the length of the text.
  if (*Size == 0) *String = nullptr;
  // The old terminator is not counted, so the new text is copied over it and brings its own.
  UINTN Used = *String == nullptr ? 0 : WideLength(*String) * sizeof(CHAR16);
  UINTN Needed = Used + WideByteSize(Text);
  if (Needed > *Size) {
    auto *Grown = static_cast<CHAR16 *>(PoolResize(*Size, Needed, *String));
    // Neither *String nor *Size has been touched at this point, so the caller still holds, and
    // must release, what it had.
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    *String = Grown;
    *Size = Needed;
  }
  MemoryCopy(reinterpret_cast<UINT8 *>(*String) + Used, Text, WideByteSize(Text));
  return EFI_SUCCESS;
}

EFI_STATUS AppendLetterNumber(CHAR16 **String, UINTN *Size, UINT64 Value) {
  // 64 bits need at most 14 base-25 digits.
  CHAR16 Digits[16] = {};
  UINTN Count = 0;
  do {
    // Digits run from "a" (0) to "y" (24) and come out lowest first, so they are reversed below.
    // The loop runs at least once, which makes 0 an "a"; 25 gives remainder 0 and then 1, which
    // reads "ba".
    Digits[Count++] = static_cast<CHAR16>(u'a' + Value % 25);
    Value /= 25;
  } while (Value != 0);
  CHAR16 Text[16] = {};
  for (UINTN Index = 0; Index < Count; Index++) Text[Index] = Digits[Count - 1 - Index];
  return AppendPoolText(String, Size, Text);
}

EFI_STATUS AppendSerialNumber(CONSISTENT_NAME_STATE *State, UINT64 Value) {
  // Numbers alternate between letters and decimal digits, starting with letters in a fresh state.
  // The change of alphabet marks where one number ends and the next begins, so no separator is
  // needed: 3, 0, 1 becomes "d0b".
  EFI_STATUS Status = State->Digital ? AppendPoolFormat(&State->Serial, &State->SerialSize, u"%ld", Value)
                                     : AppendLetterNumber(&State->Serial, &State->SerialSize, Value);
  State->Digital = !State->Digital;
  return Status;
}

EFI_STATUS AppendSerialHexText(CONSISTENT_NAME_STATE *State, const CHAR16 *HexText) {
  // A hex digit takes at most two characters, so twice the input length plus a terminator is
  // enough.
  CHAR16 *Spelled = static_cast<CHAR16 *>(PoolAllocZeroed((WideLength(HexText) * 2 + 1) * sizeof(CHAR16)));
  if (Spelled == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Out = 0;
  for (const CHAR16 *Walk = HexText; *Walk != 0; Walk++) {
    CHAR16 Char = *Walk;
    INTN Value = -1;
    if (Char >= u'0' && Char <= u'9') Value = Char - u'0';
    if (Char >= u'a' && Char <= u'f') Value = Char - u'a' + 10;
    if (Char >= u'A' && Char <= u'F') Value = Char - u'A' + 10;
    // Characters that are not hex digits, such as the dashes of a GUID, are skipped.
    if (Value < 0) continue;
    // In a letter turn the values 0 to 15 become "a" to "p", one letter each, so "1a" is spelled
    // "bk".
    if (!State->Digital) {
      Spelled[Out++] = static_cast<CHAR16>(u'a' + Value);
    } else if (Value == 1) {
      // In a digit turn, 10 to 15 take two characters that begin with "1". A plain "1" would be
      // ambiguous in front of another digit, so the value 1 is written as "16", and "1a" is
      // spelled "1610".
      Spelled[Out++] = u'1';
      Spelled[Out++] = u'6';
    } else if (Value >= 10) {
      Spelled[Out++] = u'1';
      Spelled[Out++] = static_cast<CHAR16>(u'0' + Value - 10);
    } else {
      Spelled[Out++] = static_cast<CHAR16>(u'0' + Value);
    }
  }
  EFI_STATUS Status = AppendPoolText(&State->Serial, &State->SerialSize, Spelled);
  PoolRelease(Spelled);
  // The whole text counts as one part, however many digits it has, so the turn changes once.
  State->Digital = !State->Digital;
  return Status;
}

// ---- The list ----

namespace {

// A new entry with copies of Name and DevicePath, not yet in the list; null when out of memory.
MAP_ENTRY *MakeMapEntry(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // Zeroed memory lets FreeMapEntry handle a failed copy below, and starts the entry without a
  // current directory.
  auto *Entry = static_cast<MAP_ENTRY *>(PoolAllocZeroed(sizeof(MAP_ENTRY)));
  if (Entry == nullptr) return nullptr;
  ++gMapGeneration;
  Entry->Name = WideDuplicate(Name);
  Entry->DevicePath = DevicePathClone(DevicePath);
  if (Entry->Name == nullptr || Entry->DevicePath == nullptr) {
    FreeMapEntry(Entry);
    return nullptr;
  }
  return Entry;
}

}  // namespace

// Copies both arguments, so the caller keeps its own. An existing entry with the same name is not
// looked for here; replacing one is the work of SetMap.
EFI_STATUS AddMapEntry(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN ExtendPath) {
  if (Name == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  MAP_ENTRY *Entry = MakeMapEntry(Name, DevicePath);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!ExtendPath) {
    ListAddTail(&gCommandLibrary.Maps, &Entry->Link);
    return EFI_SUCCESS;
  }

  const CHAR16 *Old = GetEnv(u"path");
  PoolPtr<CHAR16> Path;
  // An empty "path" must not leave a leading ";". For "fs0:" the first value is
  // "fs0:\efi\tools\;fs0:\efi\boot\;fs0:\", and later volumes are added behind it.
  if (Old != nullptr && *Old != 0) {
    Path.Reset(AppendFormat(nullptr, u"%s;%s\\efi\\tools\\;%s\\efi\\boot\\;%s\\", Old, Name, Name, Name));
  } else {
    Path.Reset(AppendFormat(nullptr, u"%s\\efi\\tools\\;%s\\efi\\boot\\;%s\\", Name, Name, Name));
  }
  // The entry and "path" change together: without the path text nothing is added.
  EFI_STATUS Status = Path ? SetEnv(u"path", Path.Get(), TRUE) : EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(Status)) {
    FreeMapEntry(Entry);
    return Status;
  }
  ListAddTail(&gCommandLibrary.Maps, &Entry->Link);
  return EFI_SUCCESS;
}

MAP_ENTRY *FindMapEntry(const CHAR16 *Name) {
  // A null Next means the list head has not been set up yet, which is treated as an empty list.
  if (Name == nullptr || gCommandLibrary.Maps.Next == nullptr) return nullptr;
  LIST_LINK *Head = &gCommandLibrary.Maps;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    // The cast from link to entry holds as long as Link is the first member of MAP_ENTRY.
    auto *Entry = reinterpret_cast<MAP_ENTRY *>(Link);
    if (CommandStriColl(Entry->Name, Name) == 0) return Entry;
  }
  return nullptr;
}

// Leaves "cwd" as it is, which RefindCurrentMap depends on after a rebuild.
VOID FreeMappings() {
  LIST_LINK *Head = &gCommandLibrary.Maps;
  gCommandLibrary.CurrentMap = nullptr;
  // Freeing the entries would make the memo outdated anyway; this also gives its memory back.
  ForgetMapMemo();
  if (Head->Next == nullptr) return;
  while (!ListIsEmpty(Head)) DropMapEntry(reinterpret_cast<MAP_ENTRY *>(ListFirst(Head)));
}

EFI_STATUS BuildStartupMappings() {
  gCommandLibrary.FsCounter = 0;
  gCommandLibrary.BlkCounter = 0;
  // AddMapEntry appends to "path", so without this reset a rebuild would repeat the directories of
  // every volume.
  StoreShellVar(u"path", u"", TRUE);
  // Has to be read before FreeMappings, which clears the current mapping.
  BOOLEAN HadCurrent = gCommandLibrary.CurrentMap != nullptr;
  FreeMappings();

  BOOLEAN Found = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE *FileSystems = GetHandlesWithProtocol(&gEfiSimpleFileSystemProtocolGuid);
  if (FileSystems != nullptr) {
    UINTN Count = 0;
    EFI_DEVICE_PATH_PROTOCOL **Paths = SortedPathsOf(FileSystems, &Count);
    PoolRelease(FileSystems);
    if (Paths == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
    // A missing table is not fatal: the volumes then get their default names and no consistent
    // ones.
    if (EFI_ERROR(BuildConsistentTable(&Table))) Table = nullptr;
    // The paths are sorted, so default names are given out in path order and not in the order the
    // firmware lists its handles. The loop ends at the first failure, and the status is looked at
    // after the table and the array are released.
    for (UINTN Index = 0; Index < Count && Status == EFI_SUCCESS; Index++) {
      Status = AddDefaultAndConsistent(Paths[Index], FALSE, Table);
      Found = TRUE;
    }
    FreeConsistentTable(Table);
    PoolRelease(Paths);
    if (EFI_ERROR(Status)) return Status;
  }

  // This comes after the file systems, so that "cwd" may hold a default or a consistent name, and
  // before the block devices, so a block device name is not found and "cwd" is then removed.
  if (HadCurrent) {
    Status = RefindCurrentMap();
    if (EFI_ERROR(Status)) return Status;
  }

  EFI_HANDLE *Blocks = GetHandlesWithProtocol(&gEfiBlockIoProtocolGuid);
  if (Blocks != nullptr) {
    UINTN Count = 0;
    EFI_DEVICE_PATH_PROTOCOL **Paths = SortedPathsOf(Blocks, &Count);
    PoolRelease(Blocks);
    if (Paths == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN Index = 0; Index < Count && Status == EFI_SUCCESS; Index++) {
      // Without a table a block device gets its default name alone.
      Status = AddDefaultAndConsistent(Paths[Index], TRUE, nullptr);
      Found = TRUE;
    }
    PoolRelease(Paths);
    if (EFI_ERROR(Status)) return Status;
  }
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Consistent names ----

EFI_DEVICE_PATH_PROTOCOL *MappingKeyPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  // Reduces a path to the hardware and ACPI nodes that lead to a controller, so that disks and
  // partitions behind the same controller share one key. A path of ACPI root, PCI, SATA and
  // partition nodes becomes ACPI root and PCI. The result is new pool memory that the caller
  // releases.
  if (DevicePath == nullptr) return nullptr;
  UINTN Size = DevicePathByteSize(DevicePath);
  if (Size < 4) return nullptr;
  // Every kept node, plus at most one end-of-instance node per skipped node, fits in twice the size.
  auto *Key = static_cast<UINT8 *>(PoolAllocZeroed(Size * 2 + 4));
  if (Key == nullptr) return nullptr;
  UINTN Used = 0;
  UINTN Skipped = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    UINT16 Length = NodeLength(Node);
    // No node is shorter than its own header. A length of 0 would also keep the walk on the same
    // node for ever.
    if (Length < 4) break;
    BOOLEAN Keep = Node->Type == HARDWARE_DEVICE_PATH || Node->Type == ACPI_DEVICE_PATH;
    if (Keep && Node->Type == ACPI_DEVICE_PATH && Length >= 8) {
      // A compressed EISA id has the vendor in its low half and the product number in its high
      // half. Nodes with these products are dropped from the key like messaging and media nodes;
      // 0x0604 is the floppy that SerialAcpi numbers instead.
      UINT32 Product = GetUnaligned32(NodeBytes(Node) + 4) >> 16;
      if (Product == 0x0301 || Product == 0x0401 || Product == 0x0501 || Product == 0x0604) Keep = FALSE;
    }
    if (!Keep) {
      Skipped++;
      continue;
    }
    // Markers are written just ahead of a node that is kept, so skipped nodes at the tail leave no
    // trace, and that is what makes partitions of one disk compare equal.
    for (UINTN Count = 0; Count < Skipped; Count++) {
      Key[Used] = END_DEVICE_PATH_TYPE;
      Key[Used + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      PutUnaligned16(Key + Used + 2, 4);
      Used += 4;
    }
    MemoryCopy(Key + Used, Node, Length);
    Used += Length;
  }
  DevicePathSetEnd(Key + Used);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Key);
}

// Collects the distinct keys of everything that can be mapped. A key's position in the table
// becomes the number in a consistent name, so names built from different tables need not agree. On
// failure *TableOut is null.
EFI_STATUS BuildConsistentTable(EFI_DEVICE_PATH_PROTOCOL ***TableOut) {
  if (TableOut == nullptr) return EFI_INVALID_PARAMETER;
  *TableOut = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // The extra zeroed slot is the null that BuildConsistentName and FreeConsistentTable stop at.
  auto *Table = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(PoolAllocZeroed((Count + 1) * sizeof(VOID *)));
  if (Table == nullptr) {
    PoolRelease(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
    if (Path == nullptr) continue;
    // A handle counts when it has block I/O or a file system; others would use up numbers without
    // ever being mapped.
    if (!HandleHas(Handles[Index], &gEfiBlockIoProtocolGuid) &&
        !HandleHas(Handles[Index], &gEfiSimpleFileSystemProtocolGuid)) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL *Key = MappingKeyPath(Path);
    if (Key == nullptr) continue;
    CHAR16 *KeyText = PathText(Key);
    // A key that cannot be turned into text is dropped in the same way as one already in the
    // table, since it could never be matched later.
    BOOLEAN Duplicate = KeyText == nullptr;
    for (UINTN Other = 0; Other < Used && !Duplicate; Other++) Duplicate = PathsEqualAsText(Table[Other], KeyText);
    PoolRelease(KeyText);
    if (Duplicate) {
      PoolRelease(Key);
    } else {
      Table[Used++] = Key;
    }
  }
  PoolRelease(Handles);
  // Sorting ties the numbers to the paths and not to the order in which the handles were found.
  SortDevicePathList(Table, Used);
  *TableOut = Table;
  return EFI_SUCCESS;
}

VOID FreeConsistentTable(EFI_DEVICE_PATH_PROTOCOL **Table) {
  if (Table == nullptr) return;
  // Unlike the array from SortedPathsOf, this table owns its paths, so they are released along
  // with it.
  for (UINTN Index = 0; Table[Index] != nullptr; Index++) PoolRelease(Table[Index]);
  PoolRelease(Table);
}

// Joins a media label, the key's index in the table and the serial text of the nodes. A partition
// 1 behind SATA values 2, 65535 and 0, with its key at index 1, becomes "HD1c65535a1:". The caller
// releases the name; null means that none could be built.
CHAR16 *BuildConsistentName(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table) {
  if (DevicePath == nullptr || Table == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Key = MappingKeyPath(DevicePath);
  if (Key == nullptr) return nullptr;
  CHAR16 *KeyText = PathText(Key);
  PoolRelease(Key);
  if (KeyText == nullptr) return nullptr;
  CONSISTENT_NAME_STATE State = {};
  BOOLEAN InTable = FALSE;
  // State.Index is left at the matching position and is printed in the name below.
  for (; Table[State.Index] != nullptr; State.Index++) {
    if (PathsEqualAsText(Table[State.Index], KeyText)) {
      InTable = TRUE;
      break;
    }
  }
  PoolRelease(KeyText);
  if (!InTable) return nullptr;

  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    UINT16 Length = NodeLength(Node);
    if (Length < 4) break;
    for (const NODE_SERIAL_ROW &Row : NodeSerialTable) {
      if (Row.Type != Node->Type || Row.SubType != Node->SubType) continue;
      // A node that is too short is passed over, while a routine that fails gives up the whole
      // name, because a partial serial could be shared by two devices.
      if (Length >= Row.MinimumLength && EFI_ERROR(Row.Routine(Node, &State, DevicePath))) {
        PoolRelease(State.Serial);
        return nullptr;
      }
      break;
    }
  }

  CHAR16 *Name = nullptr;
  UINTN Size = 0;
  const CHAR16 *Label = State.MediaType < MediaEnd ? MediaLabelTable[State.MediaType] : u"";
  EFI_STATUS Status = AppendPoolFormat(&Name, &Size, u"%s%d%s:", Label, static_cast<UINT32>(State.Index),
                                       static_cast<const CHAR16 *>(State.Serial != nullptr ? State.Serial : u""));
  PoolRelease(State.Serial);
  if (EFI_ERROR(Status)) {
    PoolRelease(Name);
    return nullptr;
  }
  return Name;
}

// ---- Shell-protocol members ----

const EFI_DEVICE_PATH_PROTOCOL *GetDevicePathFromMap(const CHAR16 *Mapping) {
  // The colon is optional here, so "fs0" and "fs0:" find the same entry. The path returned belongs
  // to that entry and is gone once the mapping is deleted or replaced.
  if (Mapping == nullptr || *Mapping == 0) return nullptr;
  UINTN Length = WideLength(Mapping);
  if (Mapping[Length - 1] == u':') {
    MAP_ENTRY *Entry = FindMapEntry(Mapping);
    return Entry == nullptr ? nullptr : Entry->DevicePath;
  }
  CHAR16 *Name = AppendFormat(nullptr, u"%s:", Mapping);
  if (Name == nullptr) return nullptr;
  MAP_ENTRY *Entry = FindMapEntry(Name);
  PoolRelease(Name);
  return Entry == nullptr ? nullptr : Entry->DevicePath;
}

namespace {

// The caller's pointer moves to the path's first end node, which becomes an end of the whole path.
VOID EndAtFirstEnd(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath;
  while (Node->Type != END_DEVICE_PATH_TYPE) Node = DevicePathNodeNext(Node);
  // This writes into the caller's path: one with several instances is cut off after its first.
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  *DevicePath = Node;
}

}  // namespace

const CHAR16 *GetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || gCommandLibrary.Maps.Next == nullptr) return nullptr;
  UINTN PathSize = DevicePathByteSize(*DevicePath);
  CHAR16 *Names = nullptr;
  // The cheap tests come first, and equal sizes make the byte comparison valid for both buffers.
  if (gMapMemo.Path != nullptr && gMapMemo.Generation == gMapGeneration && gMapMemo.PathSize == PathSize &&
      MemoryCompare(gMapMemo.Path, *DevicePath, PathSize) == 0) {
    Names = WideDuplicate(gMapMemo.Names);
    if (Names == nullptr) return nullptr;
    // The caller must see the same change to its path whether or not the answer was remembered.
    EndAtFirstEnd(DevicePath);
    return static_cast<const CHAR16 *>(KeepReturnedBuffer(Names));
  }
  CHAR16 *Wanted = PathText(*DevicePath);
  if (Wanted == nullptr) return nullptr;
  UINTN Size = 0;
  LIST_LINK *Head = &gCommandLibrary.Maps;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<MAP_ENTRY *>(Link);
    if (!PathsEqualAsText(Entry->DevicePath, Wanted)) continue;
    // The separator goes in front of every name but the first. A volume with a default and a
    // consistent name gives a list such as "fs0:;HD1c65535a1:".
    if ((Names != nullptr && AppendPoolText(&Names, &Size, u";") != EFI_SUCCESS) ||
        AppendPoolText(&Names, &Size, Entry->Name) != EFI_SUCCESS) {
      PoolRelease(Names);
      PoolRelease(Wanted);
      return nullptr;
    }
  }
  PoolRelease(Wanted);
  // With no match the caller's path is left unchanged and the memo keeps its earlier answer.
  if (Names == nullptr) return nullptr;
  // Remembered before the path is cut short below; a failed copy only means no memo.
  ForgetMapMemo();
  gMapMemo.Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(PathSize, *DevicePath));
  gMapMemo.Names = WideDuplicate(Names);
  if (gMapMemo.Path == nullptr || gMapMemo.Names == nullptr) ForgetMapMemo();
  gMapMemo.PathSize = PathSize;
  gMapMemo.Generation = gMapGeneration;
  EndAtFirstEnd(DevicePath);
  return static_cast<const CHAR16 *>(KeepReturnedBuffer(Names));
}

// A null DevicePath deletes the mapping; otherwise the name is added, or moved to the new path if
// it exists.
EFI_STATUS SetMap(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping) {
  // Stored names end in a colon and are compared with it, so a name without one could not be found
  // again.
  if (Mapping == nullptr || *Mapping == 0 || Mapping[WideLength(Mapping) - 1] != u':') return EFI_INVALID_PARAMETER;

  if (DevicePath == nullptr) {
    if (gCommandLibrary.Maps.Next == nullptr || ListIsEmpty(&gCommandLibrary.Maps)) return EFI_NOT_FOUND;
    MAP_ENTRY *Entry = FindMapEntry(Mapping);
    if (Entry == nullptr) return EFI_NOT_FOUND;
    // Must be noted before the entry is dropped, which clears the current mapping and frees the
    // entry.
    BOOLEAN WasCurrent = gCommandLibrary.CurrentMap == Entry;
    DropMapEntry(Entry);
    // No current mapping any more: "cwd" must not keep naming it.
    if (WasCurrent) StoreShellVar(u"cwd", nullptr, TRUE);
    return EFI_SUCCESS;
  }

  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Device = nullptr;
  // The handle found is not used; the search only proves that the path leads to a file system or,
  // failing that, a block device. The second search starts again from the whole path.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device))) {
    Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Device))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Everything that can fail comes before the old entry goes: out of memory, the mapping (and "cwd")
  // stay as they were.
  MAP_ENTRY *New = MakeMapEntry(Mapping, DevicePath);
  if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  // The new entry is not in the list yet, so this finds the old one and not the one just made.
  MAP_ENTRY *Old = FindMapEntry(Mapping);
  BOOLEAN WasCurrent = Old != nullptr && gCommandLibrary.CurrentMap == Old;
  if (WasCurrent) {
    // The name stays current on its new device, at that device's root.
    EFI_STATUS Status = StoreShellVar(u"cwd", New->Name, TRUE);
    if (EFI_ERROR(Status)) {
      FreeMapEntry(New);
      return Status;
    }
  }
  if (Old != nullptr) DropMapEntry(Old);
  ListAddTail(&gCommandLibrary.Maps, &New->Link);
  // Dropping the old entry cleared the current mapping, so it is set again here to go with the
  // "cwd" stored above.
  if (WasCurrent) gCommandLibrary.CurrentMap = New;
  return EFI_SUCCESS;
}

namespace {

// The language to ask a component-name instance for: Language (or PlatformLang) matched against the
// instance's list; the list's first language when nothing matches. Pool, or null.
CHAR8 *PickLanguageFor(const CHAR8 *Supported, BOOLEAN Iso639, const CHAR8 *Language) {
  if (Supported == nullptr) return nullptr;
  CHAR8 *Platform = nullptr;
  if (Language == nullptr) {
    ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Platform), nullptr);
  }
  const CHAR8 *Wanted = Language != nullptr ? Language : Platform;
  CHAR8 *Best = Wanted != nullptr ? ChooseBestLanguage(Supported, Iso639, Wanted, nullptr) : nullptr;
  // Wanted may point into this buffer, so it is released after the match is done.
  PoolRelease(Platform);
  if (Best != nullptr) return Best;
  // Nothing matched: the instance's first language.
  UINTN Length = 0;
  // An ISO 639 list runs three-letter codes together, so "engfra" gives "eng". The newer form
  // separates its tags with ";", so "en-US;fr" gives "en-US".
  if (Iso639) {
    Length = Supported[0] != 0 && Supported[1] != 0 && Supported[2] != 0 ? 3 : 0;
  } else {
    while (Supported[Length] != 0 && Supported[Length] != ';') Length++;
  }
  if (Length == 0) return nullptr;
  auto *First = static_cast<CHAR8 *>(PoolAllocZeroed(Length + 1));
  if (First != nullptr) MemoryCopy(First, Supported, Length);
  return First;
}

// The controller name the driver gives for Controller (with Child, or none); pool copy, or null.
CHAR16 *AskControllerName(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language) {
  VOID *Interface = nullptr;
  BOOLEAN Iso639 = FALSE;
  // The newer protocol is tried first. Falling back to the older one also changes the form of its
  // language list, which Iso639 records for PickLanguageFor.
  if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiComponentName2ProtocolGuid, &Interface, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    if (EFI_ERROR(gBS->OpenProtocol(Driver, &gEfiComponentNameProtocolGuid, &Interface, gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      return nullptr;
    }
    Iso639 = TRUE;
  }
  // Both versions share their layout.
  auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
  CHAR8 *Best = PickLanguageFor(Names->SupportedLanguages, Iso639, Language);
  if (Best == nullptr) return nullptr;
  CHAR16 *Name = nullptr;
  EFI_STATUS Status = Names->GetControllerName(Names, Controller, Child, Best, &Name);
  PoolRelease(Best);
  if (EFI_ERROR(Status) || Name == nullptr) return nullptr;
  // The driver keeps its own string, so the caller gets a copy it can release.
  return WideDuplicate(Name);
}

CHAR16 *NameFromManagingDrivers(EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *Language) {
  UINTN Count = 0;
  EFI_HANDLE *Drivers = nullptr;
  if (EFI_ERROR(FindRelatedHandles(nullptr, Controller, HANDLE_ROLE_DRIVER_BINDING | HANDLE_ROLE_DEVICE_DRIVER, &Count,
                                   &Drivers))) {
    return nullptr;
  }
  CHAR16 *Name = nullptr;
  // The first driver that gives a name wins, and the rest are not asked.
  for (UINTN Index = 0; Index < Count && Name == nullptr; Index++) {
    Name = AskControllerName(Drivers[Index], Controller, Child, Language);
  }
  PoolRelease(Drivers);
  return Name;
}

}  // namespace

// Tries the component name before the device path when both flags are set. The name returned is
// pool memory for the caller to release, and *BestDeviceName is null when none is found.
EFI_STATUS GetDeviceName(EFI_HANDLE DeviceHandle, UINT32 Flags, CHAR8 *Language, CHAR16 **BestDeviceName) {
  if (BestDeviceName == nullptr || DeviceHandle == nullptr ||
      (Flags & (EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH)) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *BestDeviceName = nullptr;
  if ((Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) != 0) {
    CHAR16 *Name = NameFromManagingDrivers(DeviceHandle, nullptr, Language);
    if (Name == nullptr) {
      // A device created by a bus driver may have no driver of its own that names it. The drivers
      // of its parents are then asked, with the device passed as the child.
      UINTN Count = 0;
      EFI_HANDLE *Parents = nullptr;
      if (FindRelatedHandles(nullptr, DeviceHandle, HANDLE_ROLE_PARENT, &Count, &Parents) == EFI_SUCCESS) {
        for (UINTN Index = 0; Index < Count && Name == nullptr; Index++) {
          Name = NameFromManagingDrivers(Parents[Index], DeviceHandle, Language);
        }
        PoolRelease(Parents);
      }
    }
    if (Name != nullptr) {
      *BestDeviceName = Name;
      return EFI_SUCCESS;
    }
  }
  if ((Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) != 0) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, &Interface, gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      return EFI_NOT_FOUND;
    }
    *BestDeviceName = DevicePathAsText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface), TRUE, TRUE);
    return *BestDeviceName != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}
