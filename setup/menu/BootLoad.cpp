// Expanding load-option paths and booting a load option.
#include "BootLoad.h"

#include "BootDescription.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "uefi/Protocol/BootLogo.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

constexpr UINTN kBootWatchdogSeconds = 300;
constexpr UINTN kNodeHeader = 4;
constexpr UINT16 kSubsystemEfiApplication = 10;

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return GetUnaligned16(Node->Length); }

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}

VOID *ProtocolOf(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &Guid, &Interface) != EFI_SUCCESS) return nullptr;
  return Interface;
}

// The handle nearest the end of Path with Protocol, and what remains after it.
EFI_HANDLE Resolve(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                   const EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  auto *Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  if (gBS->LocateDevicePath(&Protocol, &Cursor, &Handle) != EFI_SUCCESS) return nullptr;
  if (Remaining != nullptr) *Remaining = Cursor;
  return Handle;
}

BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Size = DevicePathByteSize(A);
  return Size == DevicePathByteSize(B) && MemoryCompare(A, B, Size) == 0;
}

// Walks candidates in order: with no Previous the first is kept, otherwise the one after the candidate
// equal to Previous. Candidates not kept are freed.
struct FIRST_OR_NEXT {
  const EFI_DEVICE_PATH_PROTOCOL *Previous;
  BOOLEAN Taking;
  EFI_DEVICE_PATH_PROTOCOL *Result;
};

VOID InitFirstOrNext(FIRST_OR_NEXT *State, const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  State->Previous = Previous;
  State->Taking = Previous == nullptr;
  State->Result = nullptr;
}

// Offers one candidate (ownership passes); TRUE once a result is kept.
BOOLEAN Offer(FIRST_OR_NEXT *State, EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  if (Candidate == nullptr) return FALSE;
  if (State->Taking) {
    State->Result = Candidate;
    return TRUE;
  }
  if (SamePath(Candidate, State->Previous)) State->Taking = TRUE;
  PoolRelease(Candidate);
  return FALSE;
}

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
  auto *Sorted = static_cast<EFI_HANDLE *>(PoolAllocZeroed((All + 1) * sizeof(EFI_HANDLE)));
  if (Sorted == nullptr) {
    PoolRelease(Handles);
    return nullptr;
  }
  for (UINTN Pass = 0; Pass < 3; Pass++) {
    for (UINTN Index = 0; Index < All; Index++) {
      const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
      EFI_HANDLE Block = Path == nullptr ? nullptr : Resolve(gEfiBlockIoProtocolGuid, Path, nullptr);
      auto *BlockIo =
          Block == nullptr ? nullptr : static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Block, gEfiBlockIoProtocolGuid));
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
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    EFI_FILE_PROTOCOL *Next = nullptr;
    CHAR16 *Name = nullptr;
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
    Directory->Close(Directory);
    if (EFI_ERROR(Status)) return nullptr;
    Directory = Next;
  }
  UINT8 *Data = nullptr;
  UINTN InfoSize = 0;
  EFI_FILE_INFO *Info = nullptr;
  if (Directory->GetInfo(Directory, &gEfiFileInfoGuid, &InfoSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
    Info = static_cast<EFI_FILE_INFO *>(PoolAlloc(InfoSize));
    if (Info != nullptr && Directory->GetInfo(Directory, &gEfiFileInfoGuid, &InfoSize, Info) != EFI_SUCCESS) {
      PoolRelease(Info);
      Info = nullptr;
    }
  }
  if (Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) == 0 && Info->FileSize <= ~static_cast<UINTN>(0) / 2) {
    *Size = static_cast<UINTN>(Info->FileSize);
    Data = static_cast<UINT8 *>(PoolAlloc(*Size == 0 ? 1 : *Size));
    UINTN Read = *Size;
    if (Data != nullptr && (Directory->Read(Directory, &Read, Data) != EFI_SUCCESS || Read != *Size)) {
      PoolRelease(Data);
      Data = nullptr;
    }
  }
  PoolRelease(Info);
  Directory->Close(Directory);
  return Data;
}

// The bytes a candidate path names: from a file system or through load file.
UINT8 *ReadCandidate(const EFI_DEVICE_PATH_PROTOCOL *Candidate, UINTN *Size) {
  *Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = Resolve(gEfiSimpleFileSystemProtocolGuid, Candidate, &Remaining);
  if (Volume != nullptr) return ReadFromVolume(Volume, Remaining, Size);
  EFI_HANDLE Loader = Resolve(gEfiLoadFileProtocolGuid, Candidate, &Remaining);
  auto *LoadFile =
      Loader == nullptr ? nullptr : static_cast<EFI_LOAD_FILE_PROTOCOL *>(ProtocolOf(Loader, gEfiLoadFileProtocolGuid));
  if (LoadFile == nullptr) return nullptr;
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining);
  UINTN Wanted = 0;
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
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(ProtocolOf(Image, gEfiLoadedImageProtocolGuid));
  return Loaded != nullptr && Loaded->ImageCodeType == EfiLoaderCode;
#else
  return TRUE;
#endif
}

BOOLEAN IsAutoMarker(const LOAD_OPTION_RECORD *Option) {
  return Option->OptionalDataSize == sizeof(EFI_GUID) &&
         MemoryCompare(Option->OptionalData, &gAutoBootOptionMarkerGuid, sizeof(EFI_GUID)) == 0;
}

BOOLEAN SameOption(const LOAD_OPTION_RECORD *A, const LOAD_OPTION_RECORD *B) {
  return A->Attributes == B->Attributes && WideCompare(A->Description, B->Description) == 0 &&
         SamePath(A->FilePath, B->FilePath) && A->OptionalDataSize == B->OptionalDataSize &&
         (A->OptionalDataSize == 0 || MemoryCompare(A->OptionalData, B->OptionalData, A->OptionalDataSize) == 0);
}

// The number BootCurrent publishes for Option; writes a Boot#### for an option that is stored nowhere.
EFI_STATUS ChooseBootNumber(const LOAD_OPTION_RECORD *Option, UINT16 *Number) {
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
  INTN Found = SearchLoadOptions(Option, All, Count);
  if (Found >= 0) *Number = static_cast<UINT16>(All[Found].Number);
  if (All != nullptr) ReleaseLoadOptionArray(All, Count);
  if (Found >= 0) return EFI_SUCCESS;
  LOAD_OPTION_RECORD Copy = *Option;
  UINTN Free = 0;
  EFI_STATUS Status = FindFreeOptionNumber(OPTION_KIND_BOOT, &Free);
  if (EFI_ERROR(Status)) return Status;
  Copy.Number = Free;
  Status = WriteLoadOptionVariable(&Copy);
  if (!EFI_ERROR(Status)) *Number = static_cast<UINT16>(Free);
  return Status;
}

VOID IgnoreNotify(EFI_EVENT, VOID *) {}

VOID SignalReadyToBoot() {
  if (gST->Hdr.Revision <= 0x1FFFF) return;
  EFI_EVENT Event = nullptr;
  if (gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreNotify, nullptr, &gEfiEventReadyToBootGuid, &Event) ==
      EFI_SUCCESS) {
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
  }
}

}  // namespace

BOOLEAN IsPeApplicationImage(const UINT8 *Bytes, UINTN Size) {
  if (Bytes == nullptr || Size < 64 || GetUnaligned16(Bytes) != 0x5A4D) return FALSE;
  UINT32 PeOffset = GetUnaligned32(Bytes + 0x3C);
  if (PeOffset >= Size || Size - PeOffset < 0x108) return FALSE;
  const UINT8 *Pe = Bytes + PeOffset;
  if (GetUnaligned32(Pe) != 0x00004550) return FALSE;
  UINT16 Magic = GetUnaligned16(Pe + 0x18);
  if (Magic != 0x10B && Magic != 0x20B) return FALSE;
  return GetUnaligned16(Pe + 0x18 + 0x44) == kSubsystemEfiApplication;
}

BOOLEAN IsBootableImage(const UINT8 *Bytes, UINTN Size) {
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

EFI_STATUS ConnectDevicePathNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    EFI_HANDLE Found = nullptr;
    EFI_STATUS Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (EFI_ERROR(Status)) return Status;
    // No driver made the path grow: no dispatcher is offered here, so this is as far as it goes.
    if (Found == Previous) return EFI_NOT_FOUND;
    Previous = Found;
    Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    if (Handle != nullptr) *Handle = Found;
    if (DevicePathNodeIsEnd(Remaining)) return EFI_SUCCESS;
  }
}

EFI_DEVICE_PATH_PROTOCOL *ExpandMediaPath(const EFI_DEVICE_PATH_PROTOCOL *Medium,
                                          const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_HANDLE Volume = Resolve(gEfiSimpleFileSystemProtocolGuid, Medium, &Remaining);
  if (Volume != nullptr && DevicePathNodeIsEnd(Remaining)) {
    return Previous == nullptr ? WithDefaultFile(DevicePathOfHandle(Volume)) : nullptr;
  }
  EFI_HANDLE Block = Resolve(gEfiBlockIoProtocolGuid, Medium, &Remaining);
  if (Block == nullptr) return nullptr;
  gBS->ConnectController(Block, nullptr, nullptr, TRUE);
  auto *BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(ProtocolOf(Block, gEfiBlockIoProtocolGuid));
  if (BlockIo != nullptr) {
    // Reading a block makes the driver notice a medium that was changed.
    VOID *Buffer = PoolAlloc(BlockIo->Media->BlockSize);
    if (Buffer != nullptr) BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockIo->Media->BlockSize, Buffer);
    PoolRelease(Buffer);
  }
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

EFI_DEVICE_PATH_PROTOCOL *ExpandLoadFilePath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(ProtocolOf(Handle, gEfiLoadFileProtocolGuid));
  if (LoadFile == nullptr) return nullptr;
  UINTN Size = 0;
  EFI_STATUS Status =
      LoadFile->LoadFile(LoadFile, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath), TRUE, &Size, nullptr);
  // A delivered disk image (EFI_WARN_FILE_SYSTEM) needs a RAM disk, which this platform does not offer.
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  return DevicePathClone(DevicePathOfHandle(Handle));
}

EFI_DEVICE_PATH_PROTOCOL *NextBootDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                             const EFI_DEVICE_PATH_PROTOCOL *Previous) {
  if (Path == nullptr) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  // A whole medium.
  if ((Resolve(gEfiSimpleFileSystemProtocolGuid, Path, &Remaining) != nullptr && DevicePathNodeIsEnd(Remaining)) ||
      (Resolve(gEfiBlockIoProtocolGuid, Path, &Remaining) != nullptr && DevicePathNodeIsEnd(Remaining))) {
    return ExpandMediaPath(Path, Previous);
  }
  // A partition short form: every block device with that partition, the rest of the option after it.
  if (IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    if (Previous != nullptr) return nullptr;
    UINTN Count = 0;
    EFI_HANDLE *Blocks = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Result = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count && Result == nullptr; Index++) {
        const EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Blocks[Index]);
        if (Own == nullptr || !MatchPartitionNode(Own, Path)) continue;
        EFI_DEVICE_PATH_PROTOCOL *Full = DevicePathJoin(Own, DevicePathNodeNext(Path));
        if (Full != nullptr) Result = NextBootDevicePath(Full, nullptr);
        PoolRelease(Full);
      }
      PoolRelease(Blocks);
    }
    return Result;
  }
  // A file on any volume.
  if (IsNode(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    UINTN Count = 0;
    EFI_HANDLE *Volumes = FileSystemsInBootOrder(&Count);
    FIRST_OR_NEXT State;
    InitFirstOrNext(&State, Previous);
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Offer(&State, DevicePathJoin(DevicePathOfHandle(Volumes[Index]), Path))) break;
    }
    PoolRelease(Volumes);
    return State.Result;
  }
  if (Previous != nullptr) return nullptr;
  if (Resolve(gEfiSimpleFileSystemProtocolGuid, Path, nullptr) != nullptr) return DevicePathClone(Path);
  EFI_HANDLE Loader = Resolve(gEfiLoadFileProtocolGuid, Path, &Remaining);
  if (Loader != nullptr && DevicePathNodeIsEnd(Remaining)) return ExpandLoadFilePath(Loader, Remaining);
  return nullptr;
}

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
  gRT->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Current), &Current);
  if (!IsMenuApplicationPath(Option->FilePath)) SignalReadyToBoot();

  EFI_HANDLE Image = nullptr;
  if (IsNode(Option->FilePath, BBS_DEVICE_PATH, BBS_BBS_DP)) {
    Option->BootStatus = EFI_UNSUPPORTED;
  } else {
    ConnectDevicePathNodes(Option->FilePath, nullptr);
    Option->BootStatus = EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL *Candidate = nullptr;
    while ((Candidate = NextBootDevicePath(Option->FilePath, Candidate)) != nullptr) {
      UINTN Size = 0;
      UINT8 *Bytes = ReadCandidate(Candidate, &Size);
      if (Bytes == nullptr || !IsBootableImage(Bytes, Size)) {
        PoolRelease(Bytes);
        continue;
      }
      Status = gBS->LoadImage(TRUE, gImageHandle, Candidate, Bytes, Size, &Image);
      PoolRelease(Bytes);
      if (!EFI_ERROR(Status) && !LoadedAsApplication(Image)) {
        gBS->UnloadImage(Image);
        Image = nullptr;
        continue;
      }
      if (EFI_ERROR(Status)) {
        Option->BootStatus = Status;
        Image = nullptr;
      }
      break;
    }
    PoolRelease(Candidate);
  }
  if (Image != nullptr) {
    auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(ProtocolOf(Image, gEfiLoadedImageProtocolGuid));
    if (Loaded != nullptr) {
      if (!IsAutoMarker(Option)) {
        Loaded->LoadOptions = Option->OptionalData;
        Loaded->LoadOptionsSize = Option->OptionalDataSize;
      }
      Loaded->ParentHandle = nullptr;
    }
    gBS->SetWatchdogTimer(kBootWatchdogSeconds, 0, 0, nullptr);
    Option->BootStatus = gBS->StartImage(Image, &Option->ExitDataSize, &Option->ExitData);
    gBS->SetWatchdogTimer(0, 0, 0, nullptr);
    auto *Logo = static_cast<BOOT_LOGO_PROTOCOL *>(LocateProtocolOrNull(&gBootLogoProtocolGuid));
    if (Logo != nullptr) Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
  }
  // Whatever happened, no image of this option runs any more.
  DeleteGlobalVariable(u"BootCurrent");
}
