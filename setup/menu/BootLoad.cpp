// Expanding load-option paths and booting a load option.
#include "BootLoad.h"

#include "BootDescription.h"
#include "BootPlatform.h"
#include "FormUpdate.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "uefi/Guid/DxeServices.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/BootLogo.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// Upper bound, handed to the firmware watchdog just before an image starts; the timer is set to 0
// again once the image returns.
constexpr UINTN kBootWatchdogSeconds = 300;
// Size of the type, subtype and length fields that open a device path node. An end node is exactly
// this long, so the constant also serves as the size of the terminator when paths are cut or
// compared by prefix.
constexpr UINTN kNodeHeader = 4;
constexpr UINT16 kSubsystemEfiApplication = 10;

// The length is stored as two bytes that need not be aligned, and it counts the header too: a node
// with 6 bytes of data reports 10.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return GetUnaligned16(Node->Length); }

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

// Folds each failure into null, so callers test one pointer and need no status.
VOID *ProtocolOf(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &Guid, &Interface) != EFI_SUCCESS) return nullptr;
  return Interface;
}

// The handle nearest the end of Path with Protocol, and what remains after it.
EFI_HANDLE Resolve(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                   const EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  // LocateDevicePath advances the pointer it is given, so a local cursor takes the change and the
  // caller's path stays put. On failure Remaining is not written; callers look at it only after
  // seeing a non-null handle.
  auto *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  if (gBS->LocateDevicePath(&Protocol, &Cursor, &Handle) != EFI_SUCCESS) return nullptr;
  if (Remaining != nullptr) *Remaining = Cursor;
  return Handle;
}

// The sizes are compared first because MemoryCompare reads Size bytes from both paths; a shorter B
// would otherwise be read past its end.
BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = DevicePathByteSize(A);
  return Size == DevicePathByteSize(B) && MemoryCompare(A, B, Size) == 0;
}

// Walks candidates in order: with no Previous the first is kept, otherwise the one after the candidate
// equal to Previous. Candidates not kept are freed.
struct FIRST_OR_NEXT {
  // Borrowed from the caller and read by Offer through SamePath, so it must stay allocated until
  // the walk is over.
  const EFI_DEVICE_PATH_PROTOCOL *Previous;
  // TRUE from the start when there is no Previous, otherwise set once the candidate equal to
  // Previous has gone by.
  BOOLEAN Taking;
  // Belongs to whoever reads it after the walk. It stays null when the candidates run out, which
  // is how the end of the sequence is reported.
  EFI_DEVICE_PATH_PROTOCOL *Result;
};

VOID InitFirstOrNext(FIRST_OR_NEXT *State, const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  State->Previous = Previous;
  State->Taking = Previous == nullptr;
  State->Result = nullptr;
}

// Offers one candidate (ownership passes); TRUE once a result is kept.
BOOLEAN Offer(FIRST_OR_NEXT *State, EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  // A null candidate, from a failed allocation or an expansion without result, is passed over
  // without ending the walk, so callers can offer results unchecked.
  if (Candidate == nullptr) return FALSE;
  if (State->Taking) {
    State->Result = Candidate;
    return TRUE;
  }
  // With candidates A, B, C and Previous equal to B, A is freed, B is freed and switches Taking
  // on, and C is kept. If Previous no longer turns up, for instance because its device went away,
  // nothing is kept and the walk ends empty.
  if (SamePath(Candidate, State->Previous)) State->Taking = TRUE;
  PoolRelease(Candidate);
  return FALSE;
}

// Joins into a new pool path that the caller frees; Path itself is only read. Null means that one
// of the two allocations failed.
EFI_DEVICE_PATH_PROTOCOL *WithDefaultFile(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *File = DevicePathForFile(nullptr, kDefaultBootFileName);
  EFI_DEVICE_PATH_PROTOCOL *Joined = File == nullptr ? nullptr : DevicePathJoin(Path, File);
  PoolRelease(File);
  return Joined;
}

// The file systems in the order short forms try them: on removable media, on fixed media, without block I/O.
EFI_HANDLE *FileSystemsInBootOrder(UINTN *Count) {
  *Count = 0;
  UINTN All = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &All, &Handles) != EFI_SUCCESS) {
    return nullptr;
  }
  // The extra slot keeps the request above zero bytes even if no handle was reported.
  auto *Sorted = static_cast<EFI_HANDLE *>(PoolAllocZeroed((All + 1) * sizeof(EFI_HANDLE)));
  if (Sorted == nullptr) {
    PoolRelease(Handles);
    return nullptr;
  }
  // One pass per kind, so handles of the same kind keep the order the firmware listed them in.
  // With volumes fixed1, usb1, fixed2, usb2 the result is usb1, usb2, fixed1, fixed2.
  for (UINTN Pass = 0; Pass < 3; Pass++) {
    for (UINTN Index = 0; Index < All; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
      EFI_HANDLE Block = Path == nullptr ? nullptr : Resolve(gEfiBlockIoProtocolGuid, Path, nullptr);
      auto *BlockIo =
          Block == nullptr ? nullptr : static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Block, gEfiBlockIoProtocolGuid));
      // The block device is the nearest one on the volume's own path. A volume without a path, or
      // without block I/O anywhere along it, falls into kind 2 and is tried last.
      UINTN Kind = BlockIo == nullptr ? 2 : (BlockIo->Media->RemovableMedia ? 0 : 1);
      if (Kind == Pass) Sorted[(*Count)++] = Handles[Index];
    }
  }
  PoolRelease(Handles);
  return Sorted;
}

// Reads the file the remaining path names on a volume; null for anything but a plain file.
UINT8 *ReadFromVolume(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *Remaining, UINTN *Size) {
  auto *FileSystem =
      static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(ProtocolOf(Volume, gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL *Directory = nullptr;
  if (FileSystem == nullptr || FileSystem->OpenVolume(FileSystem, &Directory) != EFI_SUCCESS) return nullptr;
  // Each file path node opens one step below the previous one, so a path split over several nodes
  // such as \EFI then BOOT\X.EFI is followed piece by piece. With no node left the root directory
  // itself remains open, and the directory test below turns that into null.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    EFI_FILE_PROTOCOL *Next = nullptr;
    CHAR16 *Name = nullptr;
    // A node of another type, or one with no characters, leaves Name null and ends the read as not
    // found.
    if (IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) && NodeLength(Node) > kNodeHeader) {
      // The name as a terminated copy, whatever the node holds.
      UINTN Chars = (NodeLength(Node) - kNodeHeader) / sizeof(CHAR16);
      Name = static_cast<CHAR16 *>(PoolAllocZeroed((Chars + 1) * sizeof(CHAR16)));
      if (Name != nullptr)
        MemoryCopy(Name, reinterpret_cast<const UINT8 *>(Node) + kNodeHeader, Chars * sizeof(CHAR16));
    }
    EFI_STATUS Status =
        Name == nullptr ? EFI_NOT_FOUND : Directory->Open(Directory, &Next, Name, EFI_FILE_MODE_READ, 0);
    PoolRelease(Name);
    // The parent is closed whether or not the child opened, so just one file handle is held at a
    // time and the early return below leaves none behind.
    Directory->Close(Directory);
    if (EFI_ERROR(Status)) return nullptr;
    Directory = Next;
  }
  UINT8 *Data = nullptr;
  UINTN InfoSize = 0;
  EFI_FILE_INFO *Info = nullptr;
  // The first call, with size 0, is expected to fail and only reports the buffer size; the record
  // ends in a file name of variable length. Any other answer leaves Info null, and no data is
  // read.
  if (Directory->GetInfo(Directory, &gEfiFileInfoGuid, &InfoSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
    Info = static_cast<EFI_FILE_INFO *>(PoolAlloc(InfoSize));
    if (Info != nullptr && Directory->GetInfo(Directory, &gEfiFileInfoGuid, &InfoSize, Info) != EFI_SUCCESS) {
      PoolRelease(Info);
      Info = nullptr;
    }
  }
  // FileSize is 64 bits wide while pool sizes are UINTN. The limit of half the UINTN range keeps
  // the cast below from cutting the size off on a 32-bit build.
  if (Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) == 0 && Info->FileSize <= ~static_cast<UINTN>(0) / 2) {
    *Size = static_cast<UINTN>(Info->FileSize);
    // An empty file still gets a one-byte buffer, so null keeps its single meaning of failure and
    // Size 0 tells the caller that there was nothing in it.
    Data = static_cast<UINT8 *>(PoolAlloc(*Size == 0 ? 1 : *Size));
    UINTN Read = *Size;
    // A short read counts as failure: a file that shrank between GetInfo and Read must not be
    // passed on with an uninitialised tail.
    if (Data != nullptr && (Directory->Read(Directory, &Read, Data) != EFI_SUCCESS || Read != *Size)) {
      PoolRelease(Data);
      Data = nullptr;
    }
  }
  PoolRelease(Info);
  Directory->Close(Directory);
  return Data;
}

// The PE32 section of a firmware-volume file, else the whole file (a new pool buffer), or null.
UINT8 *ReadFromFirmwareVolume(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *FileNode, UINTN *Size) {
  auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(ProtocolOf(Volume, gEfiFirmwareVolume2ProtocolGuid));
  // The node must hold a whole GUID after its header, 4 + 16 = 20 bytes, before the copy below
  // reads it.
  if (Fv == nullptr || NodeLength(FileNode) < kNodeHeader + sizeof(EFI_GUID)) return nullptr;
  EFI_GUID Name;
  // Copied out because the node may sit at an unaligned address inside the path.
  MemoryCopy(&Name, reinterpret_cast<const UINT8 *>(FileNode) + kNodeHeader, sizeof(Name));
  VOID *Buffer = nullptr;
  UINT32 Authentication = 0;
  // Buffer goes in as null, which asks the firmware to allocate the result from pool; the caller
  // frees it like the other readers' buffers.
  if (Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, Size, &Authentication) == EFI_SUCCESS) {
    return static_cast<UINT8 *>(Buffer);
  }
  // Reset so that ReadFile allocates as well and does not write into whatever the failed call left
  // here.
  Buffer = nullptr;
  UINT8 Type = 0;
  UINT32 Attributes = 0;
  if (Fv->ReadFile(Fv, &Name, &Buffer, Size, &Type, &Attributes, &Authentication) == EFI_SUCCESS) {
    return static_cast<UINT8 *>(Buffer);
  }
  *Size = 0;
  return nullptr;
}

// The bytes a candidate path names: from a firmware volume, a file system or through load file.
UINT8 *ReadCandidate(const EFI_DEVICE_PATH_PROTOCOL *Candidate, UINTN *Size) {
  *Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Fv = Resolve(gEfiFirmwareVolume2ProtocolGuid, Candidate, &Remaining);
  // Being inside a firmware volume is not enough; the node right after the volume must name a
  // file. Otherwise the search goes on with file systems.
  if (Fv != nullptr && IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) {
    return ReadFromFirmwareVolume(Fv, Remaining, Size);
  }
  EFI_HANDLE Volume = Resolve(gEfiSimpleFileSystemProtocolGuid, Candidate, &Remaining);
  // Once a file system lies on the path its answer is final: a missing file gives null and load
  // file is not tried.
  if (Volume != nullptr) return ReadFromVolume(Volume, Remaining, Size);
  EFI_HANDLE Loader = Resolve(gEfiLoadFileProtocolGuid, Candidate, &Remaining);
  auto *LoadFile =
      Loader == nullptr ? nullptr : static_cast<EFI_LOAD_FILE_PROTOCOL *>(ProtocolOf(Loader, gEfiLoadFileProtocolGuid));
  if (LoadFile == nullptr) return nullptr;
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining);
  UINTN Wanted = 0;
  // Called without a buffer to learn the size. Only a too-small answer with a size above zero
  // leads on; other answers, success included, mean there is nothing to load.
  if (LoadFile->LoadFile(LoadFile, Path, TRUE, &Wanted, nullptr) != EFI_BUFFER_TOO_SMALL || Wanted == 0) return nullptr;
  auto *Data = static_cast<UINT8 *>(PoolAlloc(Wanted));
  if (Data != nullptr && LoadFile->LoadFile(LoadFile, Path, TRUE, &Wanted, Data) != EFI_SUCCESS) {
    PoolRelease(Data);
    return nullptr;
  }
  *Size = Wanted;
  return Data;
}

// Whether a loaded image is an application. Host images are not PE files: their kind shows only once
// loaded, in the code type the host's loader gives them.
BOOLEAN LoadedAsApplication(EFI_HANDLE Image) {
#if EFI_HOST_IMAGES
  // A missing loaded-image protocol counts as not an application, so BootLoadOption unloads the
  // image and goes on to the next candidate.
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(ProtocolOf(Image, gEfiLoadedImageProtocolGuid));
  return Loaded != nullptr && Loaded->ImageCodeType == EfiLoaderCode;
#else
  return TRUE;
#endif
}

// The size is tested first, so OptionalData is read only when it holds exactly one GUID.
// BootLoadOption uses the answer to keep the marker from reaching the started image as its load
// options.
BOOLEAN IsAutoMarker(const LOAD_OPTION_RECORD *Option) {
  return Option->OptionalDataSize == sizeof(EFI_GUID) &&
         MemoryCompare(Option->OptionalData, &gAutoBootOptionMarkerGuid, sizeof(EFI_GUID)) == 0;
}

// Compares what the option says and leaves its number out. OptionalData is compared only when its
// size is above zero, so the pointer may be null for an option without data.
BOOLEAN SameOption(const LOAD_OPTION_RECORD *A, const LOAD_OPTION_RECORD *B) {
  return A->Attributes == B->Attributes && WideCompare(A->Description, B->Description) == 0 &&
         SamePath(A->FilePath, B->FilePath) && A->OptionalDataSize == B->OptionalDataSize &&
         (A->OptionalDataSize == 0 || MemoryCompare(A->OptionalData, B->OptionalData, A->OptionalDataSize) == 0);
}

// The number BootCurrent publishes for Option; writes a Boot#### for an option that is stored nowhere.
EFI_STATUS ChooseBootNumber(const LOAD_OPTION_RECORD *Option, UINT16 *Number) {
  // A number on the record is believed only if the variable with that number still holds the same
  // option. It may have been deleted or reused since the record was read, and BootCurrent would
  // then point at a different entry.
  if (Option->Number < LOAD_OPTION_NUMBER_UNASSIGNED) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_BOOT, Option->Number);
    LOAD_OPTION_RECORD Stored;
    if (ParseLoadOptionVariable(Name, &gEfiGlobalVariableGuid, &Stored) == EFI_SUCCESS) {
      BOOLEAN Same = SameOption(Option, &Stored);
      ReleaseLoadOption(&Stored);
      if (Same) {
        *Number = static_cast<UINT16>(Option->Number);
        return EFI_SUCCESS;
      }
    }
  }
  UINTN Count = 0;
  LOAD_OPTION_RECORD *All = ReadAllBootOptions(&Count);
  // Second attempt: the same option may be stored under another number. Number is copied out
  // before the array is released, because Found indexes into it.
  INTN Found = SearchLoadOptions(Option, All, Count);
  if (Found >= 0) *Number = static_cast<UINT16>(All[Found].Number);
  if (All != nullptr) ReleaseLoadOptionArray(All, Count);
  if (Found >= 0) return EFI_SUCCESS;
  // A shallow copy that shares the description, path and data with Option, so it must not be
  // released. It exists so that the new number goes into the variable while the caller's record
  // keeps its own.
  LOAD_OPTION_RECORD Copy = *Option;
  UINTN Free = 0;
  EFI_STATUS Status = FindFreeOptionNumber(OPTION_KIND_BOOT, &Free);
  if (EFI_ERROR(Status)) return Status;
  Copy.Number = Free;
  Status = WriteLoadOptionVariable(&Copy);
  if (!EFI_ERROR(Status)) *Number = static_cast<UINT16>(Free);
  return Status;
}

VOID SignalReadyToBoot() {
  // CreateEventEx came with UEFI 2.0, revision 0x20000. On an older system table that slot must
  // not be called, so the event group goes unsignalled.
  if (gST->Hdr.Revision <= 0x1FFFF) return;
  EFI_EVENT Event = nullptr;
  // Signalling one member of an event group notifies the whole group, so a throwaway event is
  // enough to reach the listeners; it is closed straight away.
  if (gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreNotify, nullptr, &gEfiEventReadyToBootGuid, &Event) ==
      EFI_SUCCESS) {
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
  }
}

// TRUE when the USB device on Handle is the one a USB class or USB WWID node names.
BOOLEAN UsbDeviceMatches(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  auto *UsbIo = static_cast<EFI_USB_IO_PROTOCOL *>(ProtocolOf(Handle, gEfiUsbIoProtocolGuid));
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (UsbIo == nullptr || UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device) != EFI_SUCCESS) return FALSE;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  // An interface descriptor is not demanded yet: a class node whose device states its own class
  // can match without one.
  BOOLEAN HasInterface = UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface) == EFI_SUCCESS;
  const UINT8 *Data = reinterpret_cast<const UINT8 *>(Node) + kNodeHeader;
  UINT16 Length = NodeLength(Node);
  if (Node->SubType == MSG_USB_CLASS_DP) {
    // 4 bytes of header, then vendor 2, product 2, class, subclass and protocol 1 each make 11. A
    // shorter node would be read past its end.
    if (Length < 11) return FALSE;
    UINT16 Vendor = GetUnaligned16(Data);
    UINT16 Product = GetUnaligned16(Data + 2);
    // 0xFFFF in the node accepts any vendor or product, just as 0xFF below accepts any class,
    // subclass or protocol. A node with vendor 0xFFFF, product 0xFFFF and class 8 therefore
    // matches on the class alone.
    if ((Vendor != 0xFFFF && Vendor != Device.IdVendor) || (Product != 0xFFFF && Product != Device.IdProduct)) {
      return FALSE;
    }
    UINT8 Class = Device.DeviceClass;
    UINT8 SubClass = Device.DeviceSubClass;
    UINT8 Protocol = Device.DeviceProtocol;
    // A device of class 0 declares its class per interface.
    if (Class == 0) {
      if (!HasInterface) return FALSE;
      Class = Interface.InterfaceClass;
      SubClass = Interface.InterfaceSubClass;
      Protocol = Interface.InterfaceProtocol;
    }
    return (Data[4] == 0xFF || Data[4] == Class) && (Data[5] == 0xFF || Data[5] == SubClass) &&
           (Data[6] == 0xFF || Data[6] == Protocol);
  }
  // From here on the node is a WWID node: interface number, vendor and product of 2 bytes each
  // after the header, 10 bytes together, then the serial number. A device without a serial string
  // index cannot match.
  if (Length < 10 || GetUnaligned16(Data + 2) != Device.IdVendor || GetUnaligned16(Data + 4) != Device.IdProduct ||
      !HasInterface || GetUnaligned16(Data) != Interface.InterfaceNumber || Device.StrSerialNumber == 0) {
    return FALSE;
  }
  // A node of 26 bytes leaves (26 - 10) / 2 = 8 characters. One closing null is dropped next,
  // since WideLength does not count the terminator of the device's string.
  UINTN SerialChars = (Length - 10) / sizeof(CHAR16);
  if (SerialChars != 0 && GetUnaligned16(Data + 6 + (SerialChars - 1) * 2) == 0) SerialChars--;
  UINT16 *Languages = nullptr;
  UINT16 LanguageBytes = 0;
  if (UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &LanguageBytes) != EFI_SUCCESS) return FALSE;
  // The string may differ by language, so each language is tried until one fits; a language that
  // cannot be read is skipped.
  for (UINTN Index = 0; Index < LanguageBytes / sizeof(UINT16); Index++) {
    CHAR16 *Serial = nullptr;
    if (UsbIo->UsbGetStringDescriptor(UsbIo, Languages[Index], Device.StrSerialNumber, &Serial) != EFI_SUCCESS ||
        Serial == nullptr) {
      continue;
    }
    UINTN Have = WideLength(Serial);
    // Only the end of the device's serial number has to agree: a node with 345678 matches a device
    // reporting AB12345678, where Have is 10 and the comparison starts at character 4. With
    // SerialChars 0, any serial string that can be read matches.
    BOOLEAN Ends = Have >= SerialChars;
    for (UINTN Char = 0; Ends && Char < SerialChars; Char++) {
      Ends = Serial[Have - SerialChars + Char] == GetUnaligned16(Data + 6 + Char * 2);
    }
    PoolRelease(Serial);
    if (Ends) return TRUE;
  }
  return FALSE;
}

// Finds the first class or WWID node anywhere in the path, because a short form may carry leading
// nodes that pin it to a controller or hub.
const EFI_DEVICE_PATH_PROTOCOL *UsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
      return Node;
    }
  }
  return nullptr;
}

// Passes over one DNS node. LoadFilePathMatches calls it on both sides at each step, so a DNS node
// present in just one of the paths does not throw the pairing off.
const EFI_DEVICE_PATH_PROTOCOL *SkipDnsNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_DNS_DP) ? DevicePathNodeNext(Node) : Node;
}

// TRUE when a load-file handle's path fits the option's: node for node, except that IPv4, IPv6 and URI
// nodes may differ in their contents, and DNS nodes are passed over.
BOOLEAN LoadFilePathMatches(const EFI_DEVICE_PATH_PROTOCOL *Own, const EFI_DEVICE_PATH_PROTOCOL *Option) {
  for (;;) {
    Own = SkipDnsNode(Own);
    Option = SkipDnsNode(Option);
    // Both paths have to end together; a path that is merely a prefix of the other does not match.
    if (DevicePathNodeIsEnd(Own) || DevicePathNodeIsEnd(Option)) {
      return DevicePathNodeIsEnd(Own) && DevicePathNodeIsEnd(Option);
    }
    BOOLEAN Same = NodeLength(Own) == NodeLength(Option) && MemoryCompare(Own, Option, NodeLength(Own)) == 0;
    // Network nodes of the same subtype pair up even when their addresses differ. An option
    // holding a fixed IPv4 address thus still finds a handle whose IPv4 node is all zero, as long
    // as the MAC node before it is identical.
    BOOLEAN Kin = Own->Type == MESSAGING_DEVICE_PATH && Option->Type == MESSAGING_DEVICE_PATH &&
                  Own->SubType == Option->SubType &&
                  (Own->SubType == MSG_IPv4_DP || Own->SubType == MSG_IPv6_DP || Own->SubType == MSG_URI_DP);
    if (!Same && !Kin) return FALSE;
    Own = DevicePathNodeNext(Own);
    Option = DevicePathNodeNext(Option);
  }
}

EFI_DEVICE_PATH_PROTOCOL *ExpandUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *UsbNode,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  // With no nodes before the USB node nothing says which controller is meant, so all USB host
  // controllers are connected. With leading nodes it is left to the caller to have connected them.
  if (UsbNode == Path) ConnectUsbHostControllers(UsbNode);
  UINTN Prefix = reinterpret_cast<const UINT8 *>(UsbNode) - reinterpret_cast<const UINT8 *>(Path);
  UINTN Count = 0;
  EFI_HANDLE *Devices = nullptr;
  FIRST_OR_NEXT State;
  InitFirstOrNext(&State, Previous);
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiUsbIoProtocolGuid, nullptr, &Count, &Devices) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Devices[Index]);
      // The device must sit below the option's leading nodes, compared byte for byte. The size
      // check, less the end node, keeps that comparison inside Own; Prefix 0 accepts devices on
      // any controller.
      if (Own == nullptr || DevicePathByteSize(Own) - kNodeHeader < Prefix || MemoryCompare(Own, Path, Prefix) != 0 ||
          !UsbDeviceMatches(Devices[Index], UsbNode)) {
        continue;
      }
      EFI_DEVICE_PATH_PROTOCOL *Full = DevicePathJoin(Own, DevicePathNodeNext(UsbNode));
      // The USB node has been replaced by the device's real path, and the nodes after it are
      // expanded again from the start. Only the first expansion is asked for, so each device
      // contributes at most one candidate.
      EFI_DEVICE_PATH_PROTOCOL *Expanded = Full == nullptr ? nullptr : NextBootDevicePath(Full, nullptr);
      PoolRelease(Full);
      if (Offer(&State, Expanded)) break;
    }
    PoolRelease(Devices);
  }
  return State.Result;
}

}  // namespace

BOOLEAN IsPeApplicationImage(const UINT8 *Bytes, UINTN Size) {
  // The minimum of 64 bytes covers the header up to and including the 4-byte offset at 0x3C read
  // next.
  if (Bytes == nullptr || Size < 64 || GetUnaligned16(Bytes) != 0x5A4D) return FALSE;
  UINT32 PeOffset = GetUnaligned32(Bytes + 0x3C);
  // Tested in this order so that the subtraction cannot wrap. With 0x108 bytes present after
  // PeOffset, the fixed-offset reads below, the furthest at 0x5C, stay inside the buffer.
  if (PeOffset >= Size || Size - PeOffset < 0x108) return FALSE;
  const UINT8 *Pe = Bytes + PeOffset;
  if (GetUnaligned32(Pe) != 0x00004550) return FALSE;
  UINT16 Magic = GetUnaligned16(Pe + 0x18);
  if (Magic != 0x10B && Magic != 0x20B) return FALSE;
  // The subsystem field lies at the same offset in PE32 and PE32+ optional headers, so one read
  // serves both magics. Drivers carry another subsystem and are turned down.
  return GetUnaligned16(Pe + 0x18 + 0x44) == kSubsystemEfiApplication;
}

BOOLEAN IsBootableImage(const UINT8 *Bytes, UINTN Size) {
  // The PE test comes first and holds for each build; a host build accepts one more format below.
  if (IsPeApplicationImage(Bytes, Size)) return TRUE;
#if EFI_HOST_IMAGES
  // A 64-bit ELF shared object (class 2, type ET_DYN).
  return Bytes != nullptr && Size >= 64 && Bytes[0] == 0x7F && Bytes[1] == 'E' && Bytes[2] == 'L' && Bytes[3] == 'F' &&
         Bytes[4] == 2 && GetUnaligned16(Bytes + 16) == 3;
#else
  return FALSE;
#endif
}

BOOLEAN MatchPartitionNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The furthest compare below covers bytes 24 to 41, so a node needs 42 bytes. Shorter ones are
  // refused here for Node and skipped in the loop for Path.
  if (Path == nullptr || Node == nullptr || NodeLength(Node) < 42) return FALSE;
  const auto *Wanted = reinterpret_cast<const UINT8 *>(Node);
  for (const EFI_DEVICE_PATH_PROTOCOL *At = Path; !DevicePathNodeIsEnd(At); At = DevicePathNodeNext(At)) {
    if (!IsNode(At, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) || NodeLength(At) < 42) continue;
    const auto *Have = reinterpret_cast<const UINT8 *>(At);
    // Partition number, then signature, format and signature type; start and size may change.
    if (MemoryCompare(Have + 4, Wanted + 4, 4) == 0 && MemoryCompare(Have + 24, Wanted + 24, 18) == 0) return TRUE;
  }
  return FALSE;
}

// Connects drivers one step at a time. Each round locates the deepest existing handle, connects it
// towards the rest of the path and looks again, until nothing remains. Handle receives the deepest
// handle of each round, so after a late failure it holds the last one reached.
EFI_STATUS ConnectDevicePathNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  // The current priority: raised to the top and put back at once.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  DXE_SERVICES *Dxe = nullptr;
  if (LookUpSystemConfigTable(&gDxeServicesTableGuid, reinterpret_cast<VOID **>(&Dxe)) != EFI_SUCCESS) Dxe = nullptr;
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EFI_HANDLE Found = nullptr;
    EFI_STATUS Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (EFI_ERROR(Status)) return Status;
    // No driver made the path grow: newly dispatched drivers may (only where drivers may be started).
    if (Found == Previous) {
      // The same handle twice means the last connect added nothing. Dispatch starts drivers, which
      // is allowed only at application level; at a higher priority the path is reported as not
      // found.
      if (Tpl != TPL_APPLICATION || Dxe == nullptr || Dxe->Dispatch == nullptr) return EFI_NOT_FOUND;
      Status = Dxe->Dispatch();
      // Dispatch fails when it had no new driver to start, and that ends the loop; otherwise an
      // unreachable path would keep it turning.
      if (EFI_ERROR(Status)) return Status;
    }
    Previous = Found;
    Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
    // Not found only says that no driver took the handle. It is tolerated, so the next round can
    // notice the lack of progress and try the dispatcher.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    if (Handle != nullptr) *Handle = Found;
    if (DevicePathNodeIsEnd(Remaining)) return EFI_SUCCESS;
  }
}

EFI_STATUS ConnectUsbHostControllers(const EFI_DEVICE_PATH_PROTOCOL *UsbNode) {
  if (UsbNode == nullptr || UsbNode->Type != MESSAGING_DEVICE_PATH ||
      (UsbNode->SubType != MSG_USB_CLASS_DP && UsbNode->SubType != MSG_USB_WWID_DP)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN Connected = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(ProtocolOf(Handles[Index], gEfiPciIoProtocolGuid));
    UINT8 ClassCode[3] = {0, 0, 0};  // programming interface, subclass, base class
    // Three single-byte reads from configuration offset 9, which fill ClassCode from the
    // programming interface up to the base class.
    if (PciIo == nullptr || PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode) != EFI_SUCCESS) continue;
    // The programming interface in ClassCode[0] is deliberately not looked at: UHCI, OHCI, EHCI
    // and xHCI controllers share this base class and subclass and differ only there.
    if (ClassCode[2] != 0x0C || ClassCode[1] != 0x03) continue;
    // UsbNode goes along as the remaining path, so the bus driver can limit itself to devices that
    // fit. One controller that connects is enough for success.
    if (!EFI_ERROR(
            gBS->ConnectController(Handles[Index], nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(UsbNode), FALSE))) {
      Connected = TRUE;
    }
  }
  PoolRelease(Handles);
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_DEVICE_PATH_PROTOCOL *ExpandMediaPath(const EFI_DEVICE_PATH_PROTOCOL *Medium,
                                          const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = Resolve(gEfiSimpleFileSystemProtocolGuid, Medium, &Remaining);
  // The path names exactly a volume, so there is one candidate, and asking for the one after it
  // gives null.
  if (Volume != nullptr && DevicePathNodeIsEnd(Remaining)) {
    return Previous == nullptr ? WithDefaultFile(DevicePathOfHandle(Volume)) : nullptr;
  }
  EFI_HANDLE Block = Resolve(gEfiBlockIoProtocolGuid, Medium, &Remaining);
  if (Block == nullptr) return nullptr;
  // Connected recursively so that partition and file system drivers bind below the device; the
  // volumes searched further down may exist only after this.
  gBS->ConnectController(Block, nullptr, nullptr, TRUE);
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Block, gEfiBlockIoProtocolGuid));
  if (BlockIo != nullptr) {
    // Reading a block makes the driver notice a medium that was changed.
    VOID *Buffer = PoolAlloc(BlockIo->Media->BlockSize);
    if (Buffer != nullptr) BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Buffer);
    PoolRelease(Buffer);
  }
  // Medium without its end node. A disk path of 30 bytes gives 26, and each volume whose path
  // starts with those 26 bytes, such as a partition of that disk, is on the medium.
  UINTN Prefix = DevicePathByteSize(Medium) - kNodeHeader;
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  FIRST_OR_NEXT State;
  InitFirstOrNext(&State, Previous);
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Volumes) ==
      EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Volumes[Index]);
      if (Path == nullptr || DevicePathByteSize(Path) < Prefix || MemoryCompare(Path, Medium, Prefix) != 0) continue;
      if (Offer(&State, WithDefaultFile(Path))) break;
    }
    PoolRelease(Volumes);
  }
  return State.Result;
}

EFI_DEVICE_PATH_PROTOCOL *FindFvFilePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  // A path that already leads into a present volume needs no search; a copy is returned so that
  // the caller can free the result either way.
  if (Resolve(gEfiFirmwareVolume2ProtocolGuid, Path, nullptr) != nullptr) return DevicePathClone(Path);
  // Otherwise only a memory-mapped path can be repaired. Its addresses may have moved with a
  // firmware change, so its first node is dropped and the remaining nodes are tried on the volumes
  // present now.
  if (!IsNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = DevicePathNodeNext(Path);
  // The volume this image was loaded from first, then every other one.
  EFI_HANDLE Own = nullptr;
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(ProtocolOf(gImageHandle, gEfiLoadedImageProtocolGuid));
  if (Loaded != nullptr && ProtocolOf(Loaded->DeviceHandle, gEfiFirmwareVolume2ProtocolGuid) != nullptr) {
    Own = Loaded->DeviceHandle;
  }
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Volumes) != EFI_SUCCESS) {
    Count = 0;
    Volumes = nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  // Index 0 stands for Own, and 1 to Count for the listed handles, hence the <= and the Index - 1.
  // Own is skipped when it comes up again in the list.
  for (UINTN Index = 0; Result == nullptr && Index <= Count; Index++) {
    EFI_HANDLE Volume = Index == 0 ? Own : Volumes[Index - 1];
    if (Volume == nullptr || (Index != 0 && Volume == Own)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Candidate = DevicePathJoin(DevicePathOfHandle(Volume), Rest);
    // Resolving shows that the joined path leads into a firmware volume; whether the file is there
    // comes out only when ReadCandidate reads it.
    if (Candidate != nullptr && Resolve(gEfiFirmwareVolume2ProtocolGuid, Candidate, nullptr) != nullptr) {
      Result = Candidate;
    } else {
      PoolRelease(Candidate);
    }
  }
  PoolRelease(Volumes);
  return Result;
}

// Copies the path up to and including its RAM disk node and drops partition and file nodes after
// it. The result is a new pool path, or null if there is no such node or no memory.
EFI_DEVICE_PATH_PROTOCOL *RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (!IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) continue;
    const EFI_DEVICE_PATH_PROTOCOL *After = DevicePathNodeNext(Node);
    UINTN Bytes = reinterpret_cast<const UINT8 *>(After) - reinterpret_cast<const UINT8 *>(Path);
    auto *Copy = static_cast<UINT8 *>(PoolAlloc(Bytes + kNodeHeader));
    if (Copy == nullptr) return nullptr;
    MemoryCopy(Copy, Path, Bytes);
    // Bytes covers just the nodes before the terminator, so the extra kNodeHeader allocated above
    // is filled here; without it the copy would have no end.
    DevicePathSetEnd(Copy + Bytes);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
  }
  return nullptr;
}

VOID DestroyRamDisk(const EFI_DEVICE_PATH_PROTOCOL *RamDiskPath) {
  // Kept after the first successful lookup. A failed lookup leaves null, so the next call tries
  // again.
  static EFI_RAM_DISK_PROTOCOL *RamDisk = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = RamDiskPath;
  while (Node != nullptr && !DevicePathNodeIsEnd(Node) && !IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) {
    Node = DevicePathNodeNext(Node);
  }
  // Start and end address take 8 bytes each after the 4-byte header, which makes 20.
  if (Node == nullptr || DevicePathNodeIsEnd(Node) || NodeLength(Node) < 20) return;
  const auto *Data = reinterpret_cast<const UINT8 *>(Node) + kNodeHeader;
  UINT64 Start = GetUnaligned64(Data);
  UINT64 End = GetUnaligned64(Data + 8);
  if (End < Start) return;
  if (RamDisk == nullptr)
    RamDisk = static_cast<EFI_RAM_DISK_PROTOCOL *>(LocateProtocolOrNull(&gEfiRamDiskProtocolGuid));
  // Unregistered before its pages are freed, so the disk is no longer offered when its memory goes
  // back to the firmware.
  if (RamDisk != nullptr) RamDisk->Unregister(RamDiskPath);
  // End is the last byte, not the one after it: Start 0x100000 and End 0x101FFF give 0x2000 bytes,
  // which is 2 pages of 4 KiB.
  gBS->FreePages(Start, EFI_SIZE_TO_PAGES(End + 1 - Start));
}

EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFilePath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(ProtocolOf(Handle, gEfiLoadFileProtocolGuid));
  if (LoadFile == nullptr) return nullptr;
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath);
  UINTN Size = 0;
  EFI_STATUS Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, nullptr);
  // An ordinary boot file: nothing is loaded yet and the handle's own path becomes the candidate,
  // which ReadCandidate later sends through load file again.
  if (Status == EFI_BUFFER_TOO_SMALL) return DevicePathClone(DevicePathOfHandle(Handle));
  // Only the file system warning, which announces a disk image, goes on from here. Plain success
  // without a buffer means that nothing was delivered.
  if (Status != EFI_WARN_FILE_SYSTEM || Size == 0) return nullptr;
  // A disk image: loaded into pages of its own, which the loader presents as a RAM disk.
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (gBS->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, Pages, &Memory) != EFI_SUCCESS) return nullptr;
  Status = LoadFile->LoadFile(LoadFile, Path, TRUE, &Size, reinterpret_cast<VOID *>(static_cast<UINTN>(Memory)));
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Memory, Pages);
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Disk = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Blocks = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count && Disk == nullptr; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Blocks[Index]);
      const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
      // The new disk is recognised by its path: the nearest load-file handle on it is this Handle,
      // and a RAM disk node follows directly. Other block devices fail one of the two tests.
      if (Own != nullptr && Resolve(gEfiLoadFileProtocolGuid, Own, &Remaining) == Handle &&
          IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP)) {
        Disk = DevicePathClone(Own);
      }
    }
    PoolRelease(Blocks);
  }
  if (Disk == nullptr) {
    // No disk appeared for the image: its pages are given back here, since no RAM disk names them.
    gBS->FreePages(Memory, Pages);
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = ExpandMediaPath(Disk, nullptr);
  // No volume on the disk could be expanded, so nobody will hold a path to it; it is removed here
  // along with its pages. On success the disk stays, and BootLoadOption destroys it through
  // RamDiskPathOf.
  if (Result == nullptr) DestroyRamDisk(Disk);
  PoolRelease(Disk);
  return Result;
}

// Checks raw variable data before other code walks it node by node. The data must consist of whole
// nodes and finish with an end-entire node at exactly Size; instance ends in between are accepted
// like other nodes. Empty data fails because no end was seen.
BOOLEAN MultiInstancePathIsWellFormed(const UINT8 *Data, UINTN Size) {
  if (Data == nullptr) return FALSE;
  UINTN At = 0;
  while (Size - At >= kNodeHeader) {
    UINT16 Length = GetUnaligned16(Data + At + 2);
    // A length below 4 would stop the walk from advancing, and one beyond the remaining bytes
    // would take it out of the buffer. Rejecting both also keeps At at or below Size, so the
    // subtraction in the loop condition cannot wrap.
    if (Length < kNodeHeader || Length > Size - At) return FALSE;
    // File path text must end with a null character inside its node, because string code would
    // otherwise run into the next node.
    if (Data[At] == MEDIA_DEVICE_PATH && Data[At + 1] == MEDIA_FILEPATH_DP &&
        (Length < kNodeHeader + 2 || GetUnaligned16(Data + At + Length - 2) != 0)) {
      return FALSE;
    }
    if (Data[At] == END_DEVICE_PATH_TYPE && Data[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Length == kNodeHeader && At + Length == Size;
    }
    At += Length;
  }
  return FALSE;
}

// Puts Path at the front of the cache and lets the older instances follow in their order. A cache
// of A, B, C becomes B, A, C when B is remembered. *Cache is replaced and its old buffer freed, so
// callers must not keep pointers into it.
VOID RememberPartitionPath(EFI_DEVICE_PATH_PROTOCOL **Cache, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Cache == nullptr || Path == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Rest = *Cache;
  if (Rest != nullptr) {
    const auto *Data = reinterpret_cast<const UINT8 *>(Rest);
    UINTN Size = DevicePathByteSize(Rest);
    UINTN Offset = 0;
    BOOLEAN Holds = FALSE;
    // Looks for Path first, because RemoveMatchingInstances allocates a new buffer and is needed
    // only if there is something to remove.
    while (!Holds && Offset < Size) {
      EFI_DEVICE_PATH_PROTOCOL *One = TakeInstance(Data, Size, &Offset);
      if (One == nullptr) break;
      Holds = SamePath(One, Path);
      PoolRelease(One);
    }
    // A new buffer without Path; the old cache is freed once, below, whichever way this ends.
    if (Holds) Rest = RemoveMatchingInstances(Rest, Path);
  }
  UINT8 *Built = nullptr;
  UINTN BuiltSize = 0;
  BOOLEAN Ok = AppendInstance(&Built, &BuiltSize, Path);
  if (Rest != nullptr) {
    const auto *Data = reinterpret_cast<const UINT8 *>(Rest);
    UINTN Size = DevicePathByteSize(Rest);
    UINTN Offset = 0;
    // Kept starts at 1 because Path already fills the first place; the oldest instances beyond
    // HDDP_MAX_INSTANCES are dropped.
    for (UINTN Kept = 1; Ok && Kept < HDDP_MAX_INSTANCES && Offset < Size; Kept++) {
      EFI_DEVICE_PATH_PROTOCOL *One = TakeInstance(Data, Size, &Offset);
      if (One == nullptr) break;
      Ok = AppendInstance(&Built, &BuiltSize, One);
      PoolRelease(One);
    }
  }
  if (!Ok) {
    // Out of memory: the cache stays as it was.
    PoolRelease(Built);
    if (Rest != *Cache) {
      PoolRelease(*Cache);
      *Cache = Rest;
    }
    return;
  }
  // Rest is a buffer of its own only if an instance was removed; otherwise it is the cache, which
  // the next line frees. The comparison avoids freeing the same buffer twice.
  if (Rest != *Cache) PoolRelease(Rest);
  PoolRelease(*Cache);
  *Cache = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Built);
}

namespace {

// A null cache is written with size 0, which deletes the variable. The write status is ignored:
// losing the cache costs only a wider search at the next boot.
VOID WriteHddp(const EFI_DEVICE_PATH_PROTOCOL *Cache) {
  gRT->SetVariable(u"HDDP", &gHddpVariableGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                   Cache == nullptr ? 0 : DevicePathByteSize(Cache), Cache);
}

// The full partition path (ending at its hard-drive node) followed by the option's nodes after its own
// hard-drive node, expanded.
EFI_DEVICE_PATH_PROTOCOL *ExpandOnPartition(const EFI_DEVICE_PATH_PROTOCOL *Partition,
                                            const EFI_DEVICE_PATH_PROTOCOL *Option) {
  EFI_DEVICE_PATH_PROTOCOL *Full = DevicePathJoin(Partition, DevicePathNodeNext(Option));
  // The joined path begins with real hardware nodes and no longer with the hard-drive node, so the
  // nested call takes one of the full-path branches and does not come back to the short form.
  EFI_DEVICE_PATH_PROTOCOL *Result = Full == nullptr ? nullptr : NextBootDevicePath(Full, nullptr);
  PoolRelease(Full);
  return Result;
}

// The cached instance up to and including its hard-drive node that matches Option, or null.
EFI_DEVICE_PATH_PROTOCOL *PartitionPrefix(const EFI_DEVICE_PATH_PROTOCOL *Instance,
                                          const EFI_DEVICE_PATH_PROTOCOL *Option) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Instance; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (!IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) continue;
    const EFI_DEVICE_PATH_PROTOCOL *After = DevicePathNodeNext(Node);
    UINTN Bytes = reinterpret_cast<const UINT8 *>(After) - reinterpret_cast<const UINT8 *>(Instance);
    auto *Prefix = static_cast<UINT8 *>(PoolAlloc(Bytes + kNodeHeader));
    if (Prefix == nullptr) return nullptr;
    MemoryCopy(Prefix, Instance, Bytes);
    DevicePathSetEnd(Prefix + Bytes);
    auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Prefix);
    // The match runs on the shortened copy, so nodes after this hard-drive node cannot influence
    // it.
    if (MatchPartitionNode(Path, Option)) return Path;
    PoolRelease(Prefix);
  }
  return nullptr;
}

// Tries the cached partition paths first, since connecting one path is much cheaper than
// connecting everything. Only if none leads to a result are all devices connected and searched.
// Whichever path succeeds is moved to the front of the cache for the next boot.
EFI_DEVICE_PATH_PROTOCOL *ExpandPartitionShortForm(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToPool(u"HDDP", &gHddpVariableGuid, reinterpret_cast<VOID **>(&Data), &Size);
  if (Status == EFI_SUCCESS && !MultiInstancePathIsWellFormed(Data, Size)) {
    // A damaged cache is dropped and rebuilt from what is found below.
    PoolRelease(Data);
    Data = nullptr;
    gRT->SetVariable(u"HDDP", &gHddpVariableGuid, 0, 0, nullptr);
  } else if (Status != EFI_SUCCESS) {
    Data = nullptr;
  }
  auto *Cache = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Data);
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  UINTN Offset = 0;
  // Data and Cache are the same buffer. Once RememberPartitionPath has replaced Cache, Data no
  // longer points to valid memory; the test on Result ends the loop before it is used again.
  for (UINTN Index = 0; Cache != nullptr && Result == nullptr && Offset < Size; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Instance = TakeInstance(Data, Size, &Offset);
    if (Instance == nullptr) break;
    EFI_DEVICE_PATH_PROTOCOL *Partition = PartitionPrefix(Instance, Path);
    // A matching entry is only a hint: its disk may be absent now. Connecting first brings up the
    // drivers that the expansion needs, and a failure moves on to the next entry.
    if (Partition != nullptr && !EFI_ERROR(ConnectDevicePathNodes(Instance, nullptr))) {
      Result = ExpandOnPartition(Partition, Path);
      // Entry 0 is already at the front, so the variable is left alone; the usual boot from the
      // same disk does not write to flash.
      if (Result != nullptr && Index != 0) {
        RememberPartitionPath(&Cache, Instance);
        WriteHddp(Cache);
      }
    }
    PoolRelease(Partition);
    PoolRelease(Instance);
  }
  if (Result == nullptr) {
    ConnectEverything();
    UINTN Count = 0;
    EFI_HANDLE *Blocks = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count && Result == nullptr; Index++) {
        const EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Blocks[Index]);
        EFI_DEVICE_PATH_PROTOCOL *Partition = Own == nullptr ? nullptr : PartitionPrefix(Own, Path);
        if (Partition == nullptr) continue;
        Result = ExpandOnPartition(Partition, Path);
        if (Result != nullptr) {
          RememberPartitionPath(&Cache, Own);
          WriteHddp(Cache);
        }
        PoolRelease(Partition);
      }
      PoolRelease(Blocks);
    }
  }
  PoolRelease(Cache);
  return Result;
}

}  // namespace

// Turns an option's path into full paths, one per call. A null Previous asks for the first;
// passing the last result asks for the one after it, and null ends the series. The tests run from
// whole media through the short forms to complete paths, and their order decides how a path is
// read. The result is a new pool path for the caller to free.
EFI_DEVICE_PATH_PROTOCOL *NextBootDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  if (Path == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  // A whole medium.
  if ((Resolve(gEfiSimpleFileSystemProtocolGuid, Path, &Remaining) != nullptr && DevicePathNodeIsEnd(Remaining)) ||
      (Resolve(gEfiBlockIoProtocolGuid, Path, &Remaining) != nullptr && DevicePathNodeIsEnd(Remaining))) {
    return ExpandMediaPath(Path, Previous);
  }
  // A partition short form: the cached partition paths first, then every block device with that partition,
  // each followed by the rest of the option.
  if (IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    // A partition short form gives a single candidate, so there is none after it.
    if (Previous != nullptr) return nullptr;
    return ExpandPartitionShortForm(Path);
  }
  // A file on any volume.
  if (IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    ConnectEverything();
    UINTN Count = 0;
    EFI_HANDLE *Volumes = FileSystemsInBootOrder(&Count);
    FIRST_OR_NEXT State;
    InitFirstOrNext(&State, Previous);
    for (UINTN Index = 0; Index < Count; Index++) {
      // Whether the file exists is not checked here. A volume without it still gives a candidate,
      // which BootLoadOption drops when the read fails before asking for the next.
      if (Offer(&State, DevicePathJoin(DevicePathOfHandle(Volumes[Index]), Path))) break;
    }
    PoolRelease(Volumes);
    return State.Result;
  }
  // A URI: each load-file handle may deliver it.
  if (IsNode(Path, MESSAGING_DEVICE_PATH, MSG_URI_DP)) {
    ConnectEverything();
    UINTN Count = 0;
    EFI_HANDLE *Loaders = nullptr;
    FIRST_OR_NEXT State;
    InitFirstOrNext(&State, Previous);
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Loaders) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count; Index++) {
        EFI_DEVICE_PATH_PROTOCOL *Candidate = ExpandLoadFilePath(Loaders[Index], Path);
        // Offer frees a candidate that it passes over, so the RAM disk part has to be copied
        // before the call. While Taking is set, the candidate will be kept and its disk must live
        // on.
        EFI_DEVICE_PATH_PROTOCOL *Disk = State.Taking ? nullptr : RamDiskPathOf(Candidate);
        BOOLEAN Kept = Offer(&State, Candidate);
        // A candidate passed over must not keep its RAM disk.
        if (Disk != nullptr) DestroyRamDisk(Disk);
        PoolRelease(Disk);
        if (Kept) break;
      }
      PoolRelease(Loaders);
    }
    return State.Result;
  }
  // A USB device named by its class or its serial number, wherever it is plugged in.
  const EFI_DEVICE_PATH_PROTOCOL *UsbNode = UsbShortFormNode(Path);
  // If a USB device can be located along the path, the path is already complete and the branches
  // below deal with it.
  if (UsbNode != nullptr && Resolve(gEfiUsbIoProtocolGuid, Path, nullptr) == nullptr) {
    return ExpandUsbShortForm(Path, UsbNode, Previous);
  }
  // The remaining forms yield one candidate at most.
  if (Previous != nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *AfterMemory = DevicePathNodeNext(Path);
  if (Resolve(gEfiFirmwareVolume2ProtocolGuid, Path, nullptr) != nullptr ||
      (IsNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) &&
       IsNode(AfterMemory, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
       DevicePathNodeIsEnd(DevicePathNodeNext(AfterMemory)))) {
    return FindFvFilePath(Path);
  }
  if (Resolve(gEfiSimpleFileSystemProtocolGuid, Path, nullptr) != nullptr) return DevicePathClone(Path);
  EFI_HANDLE Loader = Resolve(gEfiLoadFileProtocolGuid, Path, &Remaining);
  if (Loader != nullptr && DevicePathNodeIsEnd(Remaining)) return ExpandLoadFilePath(Loader, Remaining);
  UINTN Count = 0;
  EFI_HANDLE *Loaders = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Loaders) == EFI_SUCCESS) {
    // Only the first handle whose path fits is asked, even if it delivers nothing.
    for (UINTN Index = 0; Index < Count; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Loaders[Index]);
      if (Own != nullptr && LoadFilePathMatches(Own, Path)) {
        Result = ExpandLoadFilePath(Loaders[Index], Path);
        break;
      }
    }
    PoolRelease(Loaders);
  }
  return Result;
}

// Boots one option and leaves the outcome in BootStatus. A number for BootCurrent is settled
// first, then candidates from NextBootDevicePath are read and checked until one loads, and that
// image is started. The call returns if the image exits or if nothing could be started.
VOID BootLoadOption(LOAD_OPTION_RECORD *Option) {
  if (Option == nullptr) return;
  if (Option->FilePath == nullptr || Option->Kind != OPTION_KIND_BOOT) {
    Option->BootStatus = EFI_INVALID_PARAMETER;
    return;
  }
  // Exit data of an earlier attempt belongs to the record; it is replaced, never leaked.
  PoolRelease(Option->ExitData);
  Option->ExitData = nullptr;
  Option->ExitDataSize = 0;

  UINT16 Current = 0;
  EFI_STATUS Status = ChooseBootNumber(Option, &Current);
  if (EFI_ERROR(Status)) {
    Option->BootStatus = Status;
    return;
  }
  // Volatile on purpose, without the non-volatile attribute: it describes this boot only. It is
  // set before the image starts so that the image can read it.
  gRT->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Current), &Current);
  // The menu application is not an operating system, so ready-to-boot listeners are not told and
  // driver health repair is not run for it.
  if (IsMenuApplicationPath(Option->FilePath)) {
    StopHotkeyService();
  } else {
    SignalReadyToBoot();
    RunDriverHealthRepair(0);
  }
  UpdateMemoryTypeInformation();

  EFI_HANDLE Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *BootDisk = nullptr;  // the RAM disk the image was loaded from, if any
  if (IsNode(Option->FilePath, BBS_DEVICE_PATH, BBS_BBS_DP)) {
    Option->BootStatus = EFI_UNSUPPORTED;
  } else {
    // The result is ignored: a short form cannot be located as it stands, and NextBootDevicePath
    // connects what it needs for those.
    ConnectDevicePathNodes(Option->FilePath, nullptr);
    // Remains the answer if the candidates run out without one reaching LoadImage with a bootable
    // file.
    Option->BootStatus = EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL *Candidate = nullptr;
    for (;;) {
      EFI_DEVICE_PATH_PROTOCOL *Next = NextBootDevicePath(Option->FilePath, Candidate);
      // The old candidate is freed only after the call above, which compares against it to find
      // its place in the series.
      PoolRelease(Candidate);
      Candidate = Next;
      if (Candidate == nullptr) break;
      UINTN Size = 0;
      UINT8 *Bytes = ReadCandidate(Candidate, &Size);
      EFI_DEVICE_PATH_PROTOCOL *Disk = RamDiskPathOf(Candidate);
      // A missing or unsuitable file is no reason to give up; the next candidate gets its turn.
      // Its RAM disk goes first, because nothing else will release those pages.
      if (Bytes == nullptr || !IsBootableImage(Bytes, Size)) {
        PoolRelease(Bytes);
        if (Disk != nullptr) DestroyRamDisk(Disk);
        PoolRelease(Disk);
        continue;
      }
      // The bytes are already in memory, so Candidate serves to tell the image where it came from.
      // LoadImage makes its own copy, which is why the buffer can be freed at once.
      Status = gBS->LoadImage(TRUE, gImageHandle, Candidate, Bytes, Size, &Image);
      PoolRelease(Bytes);
      if (!EFI_ERROR(Status) && !LoadedAsApplication(Image)) {
        gBS->UnloadImage(Image);
        Image = nullptr;
        if (Disk != nullptr) DestroyRamDisk(Disk);
        PoolRelease(Disk);
        continue;
      }
      // Unlike an unreadable file, a bootable image that LoadImage refuses ends the search, and
      // its status is reported instead of not found.
      if (EFI_ERROR(Status)) {
        Option->BootStatus = Status;
        Image = nullptr;
        if (Disk != nullptr) DestroyRamDisk(Disk);
        PoolRelease(Disk);
        Disk = nullptr;
      }
      // Handed over so that the disk outlives the loop; it is null if the load failed or the
      // candidate was not on a RAM disk.
      BootDisk = Disk;
      break;
    }
    PoolRelease(Candidate);
  }
  if (Image != nullptr) {
    auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(ProtocolOf(Image, gEfiLoadedImageProtocolGuid));
    if (Loaded != nullptr) {
      if (!IsAutoMarker(Option)) {
        // Points into the option record without copying, so Option and its data must stay
        // allocated until StartImage returns.
        Loaded->LoadOptions = Option->OptionalData;
        Loaded->LoadOptionsSize = Option->OptionalDataSize;
      }
      Loaded->ParentHandle = nullptr;
    }
    gBS->SetWatchdogTimer(kBootWatchdogSeconds, 0, 0, nullptr);
    Option->BootStatus = gBS->StartImage(Image, &Option->ExitDataSize, &Option->ExitData);
    // Freed only now that the image has returned, since it may have read more files from the disk
    // while it ran.
    if (BootDisk != nullptr) DestroyRamDisk(BootDisk);
    gBS->SetWatchdogTimer(0, 0, 0, nullptr);
    // The image may have drawn over the screen, so the logo protocol is told through an empty
    // image that no logo is displayed any more.
    auto *Logo = static_cast<BOOT_LOGO_PROTOCOL *>(LocateProtocolOrNull(&gBootLogoProtocolGuid));
    if (Logo != nullptr) Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
  }
  PoolRelease(BootDisk);
  // Whatever happened, no image of this option runs any more.
  DeleteGlobalVariable(u"BootCurrent");
}
