// Shell file operations by name, wildcard search and file lists.
#include "shell/core/FileOps.h"

#include "library/memory/Scoped.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/FileRecords.h"
#include "shell/core/Mappings.h"
#include "shell/core/Paths.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// First followed by Second. New pool string or null.
CHAR16 *ConcatNames(const CHAR16 *First, const CHAR16 *Second) { return WideJoin(First, WideLength(First), Second); }

// PathNormalize in place, skipped for a name it would leave as it is (no "/", "\\" or "\."): the full
// name of every entry of a listing goes through here.
VOID NormalizeName(CHAR16 *Name) {
  for (const CHAR16 *Walk = Name; *Walk != 0; ++Walk) {
    if (*Walk == u'/' || (*Walk == u'\\' && (Walk[1] == u'\\' || Walk[1] == u'.'))) {
      PathNormalize(Name);
      return;
    }
  }
}

// Base followed by Tail, with a backslash between them when WithSeparator. New pool string or null.
CHAR16 *JoinWithSeparator(const CHAR16 *Base, BOOLEAN WithSeparator, const CHAR16 *Tail) {
  return WithSeparator ? AppendFormat(Base, u"\\%s", Tail) : AppendFormat(Base, u"%s", Tail);
}

struct OPEN_FILE_ENTRY {
  LIST_LINK Link;        // in the list of all open files, newest first
  LIST_LINK BucketLink;  // in its handle's bucket, newest first
  SHELL_FILE_HANDLE Handle;
  CHAR16 *Path;  // ";"-joined mapping names of the handle's volume
  // A directory a search opened for reading: the full name the search gave it, and its place among the
  // held directories (see FindHeldDirectory). Null when the handle is none such.
  CHAR16 *SearchName;
  UINT64 NameHash;
  LIST_LINK NameLink;
};

// The held directories by their full names.
constexpr UINTN kHeldDirectoryBuckets = 256;
LIST_LINK gHeldDirectoryBuckets[kHeldDirectoryBuckets];

UINT64 HashName(const CHAR16 *Name, UINTN Length) {
  UINT64 Hash = 0xCBF29CE484222325ull;
  for (UINTN Index = 0; Index < Length; ++Index) Hash = (Hash ^ Name[Index]) * 0x100000001B3ull;
  return Hash;
}

// Buckets by handle, so closing each of a large directory's handles does not walk the whole list. The
// table doubles (from the pool) as the list grows, and goes back to the small static one when the list is
// empty again; when it cannot grow, the chains only get longer.
constexpr UINTN kInitialOpenFileBuckets = 64;

LIST_LINK gOpenFiles;
LIST_LINK gInitialOpenFileBuckets[kInitialOpenFileBuckets];
LIST_LINK *gOpenFileBuckets = gInitialOpenFileBuckets;
UINTN gOpenFileBucketCount = kInitialOpenFileBuckets;  // a power of two
UINTN gOpenFileCount = 0;

LIST_LINK *OpenFiles() {
  if (gOpenFiles.Next == nullptr) {
    ListInit(&gOpenFiles);
    for (LIST_LINK &Bucket : gInitialOpenFileBuckets) ListInit(&Bucket);
    for (LIST_LINK &Bucket : gHeldDirectoryBuckets) ListInit(&Bucket);
  }
  return &gOpenFiles;
}

UINTN BucketIndex(SHELL_FILE_HANDLE Handle, UINTN BucketCount) {
  UINTN Key = reinterpret_cast<UINTN>(Handle);
  Key ^= Key >> 17;
  Key *= 0x9E3779B97F4A7C15ull;
  return (Key >> 32) & (BucketCount - 1);
}

// Moves every entry into a table of Count buckets, keeping each bucket newest first.
BOOLEAN RebuildBuckets(UINTN Count) {
  auto *Buckets = Count == kInitialOpenFileBuckets ? gInitialOpenFileBuckets
                                                   : static_cast<LIST_LINK *>(PoolAlloc(Count * sizeof(LIST_LINK)));
  if (Buckets == nullptr) return FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) ListInit(&Buckets[Index]);
  LIST_LINK *Head = OpenFiles();
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    OPEN_FILE_ENTRY *Entry = BASE_CR(Link, OPEN_FILE_ENTRY, Link);
    ListAddTail(&Buckets[BucketIndex(Entry->Handle, Count)], &Entry->BucketLink);
  }
  if (gOpenFileBuckets != gInitialOpenFileBuckets) PoolRelease(gOpenFileBuckets);
  gOpenFileBuckets = Buckets;
  gOpenFileBucketCount = Count;
  return TRUE;
}

LIST_LINK *BucketOf(SHELL_FILE_HANDLE Handle) {
  OpenFiles();
  return &gOpenFileBuckets[BucketIndex(Handle, gOpenFileBucketCount)];
}

OPEN_FILE_ENTRY *FindOpenEntry(SHELL_FILE_HANDLE Handle) {
  LIST_LINK *Head = BucketOf(Handle);
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    OPEN_FILE_ENTRY *Entry = BASE_CR(Link, OPEN_FILE_ENTRY, BucketLink);
    if (Entry->Handle == Handle) return Entry;
  }
  return nullptr;
}

EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE Handle) { return static_cast<EFI_FILE_PROTOCOL *>(Handle); }

BOOLEAN AsksToWrite(UINT64 OpenMode) { return (OpenMode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) != 0; }

// Appends Entry to *List, making the head first when there is none. FALSE when out of memory.
BOOLEAN AppendToList(EFI_SHELL_FILE_INFO **List, EFI_SHELL_FILE_INFO *Entry) {
  if (*List == nullptr) {
    *List = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (*List == nullptr) return FALSE;
    ListInit(&(*List)->Link);
  }
  ListAddTail(&(*List)->Link, &Entry->Link);
  return TRUE;
}

BOOLEAN ListHasEntries(EFI_SHELL_FILE_INFO *List) { return List != nullptr && !ListIsEmpty(&List->Link); }

// A ">v" name: an environment-variable file, refused for writing a non-volatile variable.
EFI_STATUS OpenVariableFile(const CHAR16 *Name, BOOLEAN ForWriting, SHELL_FILE_HANDLE *Out) {
  BOOLEAN Volatile = TRUE;
  EFI_STATUS Status = QueryVarVolatility(Name, &Volatile);
  if (EFI_ERROR(Status)) return Status;
  if (!Volatile && ForWriting) return EFI_INVALID_PARAMETER;
  ENV_VAR_FILE *File = CreateEnvVarFile(Name);
  if (File == nullptr) return EFI_OUT_OF_RESOURCES;
  *Out = &File->Interface;
  return EFI_SUCCESS;
}

// The name held by a file-path node, copied out (the node may lie at any address). Pool, or null.
CHAR16 *FileNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINT16 Length = GetUnaligned16(Node->Length);
  if (Length < 4) return nullptr;
  UINTN Chars = (Length - 4) / sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed((Chars + 1) * sizeof(CHAR16)));
  if (Name != nullptr) MemoryCopy(Name, reinterpret_cast<const UINT8 *>(Node) + 4, Chars * sizeof(CHAR16));
  return Name;
}

// The command library's collation instance; without one (no PlatformLang to choose by), the first
// instance there is, so that wildcards still match.
EFI_UNICODE_COLLATION_PROTOCOL *SearchCollation() {
  if (gCommandLibrary.Collation != nullptr) return gCommandLibrary.Collation;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
}

}  // namespace

// ---- Open-file list ----

// The entry and its copy of Path are one allocation: a search remembers every handle of a large directory.
SHELL_FILE_HANDLE RememberOpenFile(SHELL_FILE_HANDLE Handle, const CHAR16 *Path) {
  UINTN PathBytes = Path != nullptr ? WideByteSize(Path) : 0;
  auto *Entry = static_cast<OPEN_FILE_ENTRY *>(PoolAlloc(sizeof(OPEN_FILE_ENTRY) + PathBytes));
  if (Entry == nullptr) return nullptr;
  Entry->Handle = Handle;
  Entry->Path = nullptr;
  Entry->SearchName = nullptr;
  if (Path != nullptr) {
    Entry->Path = reinterpret_cast<CHAR16 *>(Entry + 1);
    MemoryCopy(Entry->Path, Path, PathBytes);
  }
  ListAddHead(OpenFiles(), &Entry->Link);
  ListAddHead(BucketOf(Handle), &Entry->BucketLink);
  if (++gOpenFileCount > 2 * gOpenFileBucketCount) RebuildBuckets(2 * gOpenFileBucketCount);
  return Handle;
}

BOOLEAN ForgetOpenFile(SHELL_FILE_HANDLE Handle) {
  OPEN_FILE_ENTRY *Entry = FindOpenEntry(Handle);
  if (Entry == nullptr) return FALSE;
  ListUnlink(&Entry->Link);
  ListUnlink(&Entry->BucketLink);
  if (Entry->SearchName != nullptr) {
    ListUnlink(&Entry->NameLink);
    PoolRelease(Entry->SearchName);
  }
  PoolRelease(Entry);
  if (--gOpenFileCount == 0 && gOpenFileBuckets != gInitialOpenFileBuckets) RebuildBuckets(kInitialOpenFileBuckets);
  return TRUE;
}

const CHAR16 *PathOfOpenFile(SHELL_FILE_HANDLE Handle) {
  OPEN_FILE_ENTRY *Entry = FindOpenEntry(Handle);
  return Entry == nullptr ? nullptr : Entry->Path;
}

namespace {

// Files Handle, a directory a search opened for reading, under the full name the search gave it. Out of
// memory it is only left out: a search below it then walks down from the root as always.
VOID HoldDirectory(SHELL_FILE_HANDLE Handle, const CHAR16 *FullName) {
  OPEN_FILE_ENTRY *Entry = FindOpenEntry(Handle);
  if (Entry == nullptr || Entry->SearchName != nullptr) return;
  Entry->SearchName = WideDuplicate(FullName);
  if (Entry->SearchName == nullptr) return;
  Entry->NameHash = HashName(FullName, WideLength(FullName));
  ListAddHead(&gHeldDirectoryBuckets[Entry->NameHash % kHeldDirectoryBuckets], &Entry->NameLink);
}

// The newest held directory whose full name is exactly the Length characters of Name, or null.
OPEN_FILE_ENTRY *FindHeldDirectory(const CHAR16 *Name, UINTN Length) {
  OpenFiles();
  UINT64 Hash = HashName(Name, Length);
  LIST_LINK *Head = &gHeldDirectoryBuckets[Hash % kHeldDirectoryBuckets];
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    OPEN_FILE_ENTRY *Entry = BASE_CR(Link, OPEN_FILE_ENTRY, NameLink);
    if (Entry->NameHash == Hash && WideCompareN(Entry->SearchName, Name, Length) == 0 &&
        Entry->SearchName[Length] == 0) {
      return Entry;
    }
  }
  return nullptr;
}

}  // namespace

VOID FreeOpenFileList() {
  LIST_LINK *Head = OpenFiles();
  while (!ListIsEmpty(Head)) {
    auto *Entry = reinterpret_cast<OPEN_FILE_ENTRY *>(ListFirst(Head));
    ForgetOpenFile(Entry->Handle);
  }
}

UINTN CountOpenFiles() {
  UINTN Count = 0;
  LIST_LINK *Head = OpenFiles();
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) Count++;
  return Count;
}

// ---- Opening ----

EFI_STATUS OpenFileByName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (FileName == nullptr) return EFI_INVALID_PARAMETER;

  if (WideCompare(FileName, u">i") == 0) {
    if (AsksToWrite(OpenMode)) return EFI_INVALID_PARAMETER;
    if (gShellSession.Parameters == nullptr) return EFI_NOT_FOUND;
    *FileHandle = gShellSession.Parameters->StdIn;
    return EFI_SUCCESS;
  }
  if (WideCompare(FileName, u">o") == 0 || WideCompare(FileName, u">e") == 0) {
    if ((OpenMode & EFI_FILE_MODE_READ) != 0) return EFI_INVALID_PARAMETER;
    *FileHandle = FileName[1] == u'o' ? &StdOutFileObject : &StdErrFileObject;
    return EFI_SUCCESS;
  }
  if (CommandStriColl(FileName, u"NUL") == 0 || CommandStriColl(FileName, u"NULL") == 0) {
    *FileHandle = &NulFileObject;
    return EFI_SUCCESS;
  }
  if (FileName[0] == u'>' && FileName[1] == u'v') {
    return OpenVariableFile(FileName + 2, AsksToWrite(OpenMode), FileHandle);
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = OpenByDevicePath(Path, FileHandle, OpenMode, 0);
  PoolRelease(Path);
  return Status;
}

EFI_STATUS CreateFile(const CHAR16 *FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (FileName[0] == u'>' && FileName[1] == u'v') return OpenVariableFile(FileName + 2, TRUE, FileHandle);
  EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status =
      OpenByDevicePath(Path, FileHandle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, FileAttribs);
  PoolRelease(Path);
  return Status;
}

EFI_STATUS DeleteFileByName(const CHAR16 *FileName) {
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = CreateFile(FileName, 0, &Handle);
  if (EFI_ERROR(Status)) return Status;
  return DeleteFile(Handle);
}

EFI_STATUS CloseFile(SHELL_FILE_HANDLE FileHandle) {
  ForgetOpenFile(FileHandle);
  return FileProtoClose(FileHandle);
}

EFI_STATUS DeleteFile(SHELL_FILE_HANDLE FileHandle) {
  ForgetOpenFile(FileHandle);
  return FileProtoDelete(FileHandle);
}

EFI_STATUS OpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  VOID *FileSystem = nullptr;
  VOID *DevicePath = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, &FileSystem, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      EFI_ERROR(gBS->OpenProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, &DevicePath, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  auto *Volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(FileSystem);
  EFI_STATUS Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) return Status;
  // GetMapFromDevicePath rewrites the end node it stops at: give it a copy.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath));
  EFI_DEVICE_PATH_PROTOCOL *Walker = Copy;
  const CHAR16 *Names = Copy != nullptr ? GetMapFromDevicePath(&Walker) : nullptr;
  if (Names != nullptr) RememberOpenFile(Root, Names);
  PoolRelease(Copy);
  *FileHandle = Root;
  return EFI_SUCCESS;
}

EFI_STATUS OpenRoot(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (DevicePath == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE Volume = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Volume))) return EFI_NOT_FOUND;
  return OpenRootByHandle(Volume, FileHandle);
}

EFI_STATUS OpenByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                            UINT64 Attributes) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  SHELL_FILE_HANDLE Current = nullptr;
  EFI_STATUS Status = OpenRoot(DevicePath, &Current);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 *RootNames = WideDuplicate(PathOfOpenFile(Current));
  if (PathOfOpenFile(Current) != nullptr && RootNames == nullptr) {
    CloseFile(Current);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE Volume = nullptr;
  gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Volume);

  for (EFI_DEVICE_PATH_PROTOCOL *Node = Remaining; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      Status = EFI_UNSUPPORTED;
      break;
    }
    CHAR16 *Name = FileNodeName(Node);
    if (Name == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    BOOLEAN Last = DevicePathNodeIsEnd(DevicePathNodeNext(Node));
    EFI_FILE_PROTOCOL *Next = nullptr;
    if (Last) {
      Status = AsFile(Current)->Open(AsFile(Current), &Next, Name, OpenMode, Attributes);
    } else {
      Status = AsFile(Current)->Open(AsFile(Current), &Next, Name, OpenMode & ~EFI_FILE_MODE_CREATE, 0);
      // A missing intermediate item is made as the directory it has to be.
      if (EFI_ERROR(Status) && (OpenMode & EFI_FILE_MODE_CREATE) != 0) {
        Status = AsFile(Current)->Open(AsFile(Current), &Next, Name, OpenMode, EFI_FILE_DIRECTORY);
      }
    }
    PoolRelease(Name);
    if (EFI_ERROR(Status)) break;
    CloseFile(Current);
    Current = Next;
  }
  if (EFI_ERROR(Status)) {
    CloseFile(Current);
    PoolRelease(RootNames);
    return Status;
  }
  if (RootNames != nullptr && PathOfOpenFile(Current) == nullptr && RememberOpenFile(Current, RootNames) == nullptr) {
    PoolRelease(RootNames);
    CloseFile(Current);
    return EFI_OUT_OF_RESOURCES;
  }
  PoolRelease(RootNames);
  *FileHandle = Current;
  return EFI_SUCCESS;
}

// ---- Directory listing ----

EFI_STATUS FileProtoFirstEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO **InfoBuffer) {
  if (DirHandle == nullptr || InfoBuffer == nullptr) return EFI_INVALID_PARAMETER;
  *InfoBuffer = nullptr;
  EFI_STATUS Status = FileProtoIsDirectory(DirHandle);
  if (EFI_ERROR(Status)) return Status;
  auto *Info = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(DIRECTORY_INFO_BUFFER_SIZE));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = AsFile(DirHandle)->SetPosition(AsFile(DirHandle), 0);
  UINTN Size = DIRECTORY_INFO_BUFFER_SIZE;
  if (!EFI_ERROR(Status)) Status = AsFile(DirHandle)->Read(AsFile(DirHandle), &Size, Info);
  if (!EFI_ERROR(Status) && Size == 0) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    PoolRelease(Info);
    return Status;
  }
  *InfoBuffer = Info;
  return EFI_SUCCESS;
}

// On an error the buffer is freed as well (NoMore TRUE), so the caller never frees it twice.
EFI_STATUS FileProtoNextEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO *InfoBuffer, BOOLEAN *NoMore) {
  if (DirHandle == nullptr || InfoBuffer == nullptr || NoMore == nullptr) return EFI_INVALID_PARAMETER;
  *NoMore = FALSE;
  UINTN Size = DIRECTORY_INFO_BUFFER_SIZE;
  EFI_STATUS Status = AsFile(DirHandle)->Read(AsFile(DirHandle), &Size, InfoBuffer);
  if (EFI_ERROR(Status) || Size == 0) {
    PoolRelease(InfoBuffer);
    *NoMore = TRUE;
  }
  return Status;
}

CHAR16 *PrependToGrowingString(CHAR16 **String, UINTN *Size, const CHAR16 *Prefix) {
  if (String == nullptr || Size == nullptr || Prefix == nullptr) return nullptr;
  UINTN OldBytes = *String == nullptr ? 0 : WideLength(*String) * sizeof(CHAR16);
  UINTN PrefixBytes = WideLength(Prefix) * sizeof(CHAR16);
  if (PrefixBytes == 0) return *String;
  UINTN NewSize = *Size;
  while (NewSize < OldBytes + PrefixBytes + sizeof(CHAR16)) NewSize += PrefixBytes + sizeof(CHAR16);
  if (NewSize != *Size || *String == nullptr) {
    auto *Grown = static_cast<CHAR16 *>(PoolResize(*String == nullptr ? 0 : *Size, NewSize, *String));
    if (Grown == nullptr) {
      PoolRelease(*String);
      *String = nullptr;
      *Size = 0;
      return nullptr;
    }
    *String = Grown;
    *Size = NewSize;
  }
  auto *Bytes = reinterpret_cast<UINT8 *>(*String);
  // Overlapping move to the right, done from the end.
  for (UINTN Index = OldBytes; Index > 0; Index--) Bytes[Index - 1 + PrefixBytes] = Bytes[Index - 1];
  MemoryCopy(Bytes, Prefix, PrefixBytes);
  (*String)[(OldBytes + PrefixBytes) / sizeof(CHAR16)] = 0;
  return *String;
}

EFI_SHELL_FILE_INFO *NewShellFileInfo(const CHAR16 *BasePath, const CHAR16 *FileName, SHELL_FILE_HANDLE Handle,
                                      const EFI_FILE_INFO *Info) {
  auto *Entry = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
  if (Entry == nullptr) return nullptr;
  BOOLEAN Failed = FALSE;
  if (Info != nullptr && Info->Size != 0) {
    Entry->Info = static_cast<EFI_FILE_INFO *>(PoolAllocCopy(Info->Size, Info));
    Failed = Entry->Info == nullptr;
  }
  if (FileName != nullptr && !Failed) {
    Entry->FileName = WideDuplicate(FileName);
    Failed = Entry->FileName == nullptr;
  }
  if (!Failed) {
    CHAR16 *Full = ConcatNames(BasePath != nullptr ? BasePath : u"", FileName != nullptr ? FileName : u"");
    if (Full != nullptr) NormalizeName(Full);
    Entry->FullName = Full;
    Failed = Full == nullptr;
  }
  if (Failed) {
    PoolRelease(Entry->Info);
    PoolRelease(const_cast<CHAR16 *>(Entry->FileName));
    PoolRelease(const_cast<CHAR16 *>(Entry->FullName));
    PoolRelease(Entry);
    return nullptr;
  }
  Entry->Status = EFI_SUCCESS;
  Entry->Handle = Handle;
  return Entry;
}

namespace {

// The full name of an open directory (mapping name first when the handle has one, ending in a separator),
// rebuilt by walking up to the root. Pool string; null with *Status set on failure.
CHAR16 *DirectoryPathOf(SHELL_FILE_HANDLE FileDirHandle, EFI_STATUS *Status) {
  *Status = EFI_OUT_OF_RESOURCES;
  CHAR16 *Path = nullptr;  // replaced as it grows; the guard frees what it holds last
  auto FreePath = OnScopeExit([&] { PoolRelease(Path); });
  UINTN PathSize = 0;
  EFI_FILE_PROTOCOL *Level = nullptr;
  EFI_STATUS OpenStatus = AsFile(FileDirHandle)->Open(AsFile(FileDirHandle), &Level, u".", EFI_FILE_MODE_READ, 0);
  if (OpenStatus == EFI_NOT_FOUND) Level = nullptr;
  while (Level != nullptr) {
    EFI_FILE_INFO *Info = FileProtoGetInfo(Level);
    BOOLEAN AtRoot = Info == nullptr || Info->FileName[0] == 0;
    if (!AtRoot) {
      CHAR16 *Item = AppendFormat(nullptr, u"\\%s\\", static_cast<const CHAR16 *>(Info->FileName));
      if (Item == nullptr || PrependToGrowingString(&Path, &PathSize, Item) == nullptr) {
        PoolRelease(Item);
        PoolRelease(Info);
        Level->Close(Level);
        return nullptr;
      }
      PoolRelease(Item);
    }
    PoolRelease(Info);
    EFI_FILE_PROTOCOL *Parent = nullptr;
    EFI_STATUS ParentStatus = AtRoot ? EFI_NOT_FOUND : Level->Open(Level, &Parent, u"..", EFI_FILE_MODE_READ, 0);
    Level->Close(Level);
    Level = EFI_ERROR(ParentStatus) ? nullptr : Parent;
  }
  if (Path == nullptr || Path[0] == 0) {
    PoolRelease(Path);
    Path = WideDuplicate(u"\\");
    if (Path == nullptr) return nullptr;
  } else {
    PathNormalize(Path);
    if (FileProtoIsDirectory(FileDirHandle) != EFI_SUCCESS) {
      UINTN Length = WideLength(Path);
      if (Length > 1 && Path[Length - 1] == u'\\') Path[Length - 1] = 0;
    }
  }

  if (const CHAR16 *Names = PathOfOpenFile(FileDirHandle)) {
    const CHAR16 *Semicolon = WideFind(Names, u";");
    UINTN Length = Semicolon != nullptr ? static_cast<UINTN>(Semicolon - Names) : WideLength(Names);
    CHAR16 *MapName = WideDuplicateN(Names, Length);
    CHAR16 *Joined = MapName == nullptr ? nullptr : AppendFormat(MapName, u"%s", static_cast<const CHAR16 *>(Path));
    PoolRelease(MapName);
    if (Joined == nullptr) return nullptr;
    PoolRelease(Path);
    Path = Joined;
  }
  *Status = EFI_SUCCESS;
  CHAR16 *Result = Path;
  Path = nullptr;
  return Result;
}

}  // namespace

EFI_STATUS FindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList) {
  if (FileList != nullptr) *FileList = nullptr;
  if (FileDirHandle == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 *Path = DirectoryPathOf(FileDirHandle, &Status);
  if (Path == nullptr) return Status;
  Status = ListDirectoryAt(FileDirHandle, Path, FileList);
  PoolRelease(Path);
  return Status;
}

// The entries of an open directory whose path (ending in a separator) is known, so nothing walks up to
// the root to find it again: a search down a deep tree stays linear in its depth.
EFI_STATUS ListDirectoryAt(SHELL_FILE_HANDLE FileDirHandle, const CHAR16 *Path, EFI_SHELL_FILE_INFO **FileList) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_FILE_INFO *Info = nullptr;
  EFI_STATUS Status = FileProtoFirstEntry(FileDirHandle, &Info);
  for (BOOLEAN NoMore = FALSE; !EFI_ERROR(Status) && !NoMore;) {
    EFI_SHELL_FILE_INFO *Entry = NewShellFileInfo(Path, Info->FileName, nullptr, Info);
    if (Entry == nullptr || !AppendToList(&List, Entry)) {
      FreeShellFileInfo(Entry);
      PoolRelease(Info);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Status = FileProtoNextEntry(FileDirHandle, Info, &NoMore);
  }
  if (EFI_ERROR(Status)) {
    if (List != nullptr) FreeFileList(&List);
    return Status;
  }
  if (!ListHasEntries(List)) {
    if (List != nullptr) FreeFileList(&List);
    return EFI_NOT_FOUND;
  }
  *FileList = List;
  return EFI_SUCCESS;
}

// ---- Wildcard search ----

namespace {

// OpenFileList's request to a search: the matches of the last element are opened from the directory the
// search holds, not from the root again by their full names.
struct SEARCH_OPENING {
  UINT64 OpenMode;
  BOOLEAN Attempted;  // some match was opened (or its open failed)
};

// Name opened below the open directory Dir, remembered under the same volume names.
EFI_STATUS OpenChildForSearch(SHELL_FILE_HANDLE Dir, const CHAR16 *Name, UINT64 OpenMode, SHELL_FILE_HANDLE *Child) {
  EFI_FILE_PROTOCOL *Next = nullptr;
  EFI_STATUS Status = AsFile(Dir)->Open(AsFile(Dir), &Next, const_cast<CHAR16 *>(Name), OpenMode, 0);
  if (EFI_ERROR(Status)) return Status;
  const CHAR16 *Names = PathOfOpenFile(Dir);
  if (Names != nullptr && RememberOpenFile(Next, Names) == nullptr) {
    Next->Close(Next);
    return EFI_OUT_OF_RESOURCES;
  }
  *Child = Next;
  return EFI_SUCCESS;
}

BOOLEAN HasWildcard(const CHAR16 *Element) {
  return WideFind(Element, u"*") != nullptr || WideFind(Element, u"?") != nullptr || WideFind(Element, u"[") != nullptr;
}

// A FullName without a mapping name gets MapName in front. FALSE when out of memory.
BOOLEAN QualifyEntry(EFI_SHELL_FILE_INFO *Entry, const CHAR16 *MapName) {
  if (WideFind(Entry->FullName, u":") != nullptr) return TRUE;
  CHAR16 *Full = ConcatNames(MapName, Entry->FullName);
  if (Full == nullptr) return FALSE;
  PoolRelease(const_cast<CHAR16 *>(Entry->FullName));
  Entry->FullName = Full;
  return TRUE;
}

// A plain element on the way down, opened by its name instead of reading the whole directory for it. Only
// a directory spelt exactly so is taken (its entry made as the directory read would make it, with the open
// handle); anything else is null and the caller reads the directory, which settles the other spellings.
EFI_SHELL_FILE_INFO *OpenPlainStep(SHELL_FILE_HANDLE Dir, const CHAR16 *Path, const CHAR16 *Element,
                                   const CHAR16 *MapName) {
  SHELL_FILE_HANDLE Child = nullptr;
  if (EFI_ERROR(OpenChildForSearch(Dir, Element, EFI_FILE_MODE_READ, &Child))) return nullptr;
  EFI_FILE_INFO *Info = FileProtoGetInfo(Child);
  EFI_SHELL_FILE_INFO *Step = nullptr;
  if (Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0 && WideCompare(Info->FileName, Element) == 0) {
    Step = NewShellFileInfo(Path, Info->FileName, Child, Info);
    if (Step != nullptr && !QualifyEntry(Step, MapName)) {
      Step->Handle = nullptr;
      FreeShellFileInfo(Step);
      Step = nullptr;
    }
  }
  PoolRelease(Info);
  if (Step == nullptr) CloseFile(Child);
  return Step;
}

EFI_STATUS SearchLevel(const CHAR16 *Pattern, EFI_UNICODE_COLLATION_PROTOCOL *Collation, SHELL_FILE_HANDLE Dir,
                       EFI_SHELL_FILE_INFO **FileList, EFI_SHELL_FILE_INFO *ParentEntry, const CHAR16 *MapName,
                       SEARCH_OPENING *Opening) {
  if (Pattern == nullptr || Collation == nullptr || FileList == nullptr || MapName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Pattern == u'\\') Pattern++;
  const CHAR16 *Separator = WideFind(Pattern, u"\\");
  UINTN ElementLength = Separator != nullptr ? static_cast<UINTN>(Separator - Pattern) : WideLength(Pattern);

  if (ElementLength == 0 && Separator == nullptr) {
    // The pattern names the directory itself.
    EFI_SHELL_FILE_INFO *Entry = nullptr;
    if (ParentEntry != nullptr) {
      Entry = CopyShellFileInfo(ParentEntry, TRUE);
      if (Entry != nullptr) Entry->Handle = nullptr;
    } else {
      CHAR16 *Base = AppendFormat(nullptr, u"%s\\", MapName);
      EFI_FILE_INFO *Info = FileProtoGetInfo(Dir);
      Entry = Base == nullptr ? nullptr : NewShellFileInfo(Base, nullptr, nullptr, Info);
      if (Entry != nullptr) {
        PoolRelease(const_cast<CHAR16 *>(Entry->FileName));
        Entry->FileName = WideDuplicate(u"\\");
        if (Entry->FileName == nullptr) {
          FreeShellFileInfo(Entry);
          Entry = nullptr;
        }
      }
      PoolRelease(Info);
      PoolRelease(Base);
    }
    if (Entry == nullptr || !AppendToList(FileList, Entry)) {
      FreeShellFileInfo(Entry);
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }

  CHAR16 *Element = WideDuplicateN(Pattern, ElementLength);
  if (Element == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeElement = OnScopeExit([&] { PoolRelease(Element); });
  const CHAR16 *Rest = Separator;  // null when this is the last element
  // Below the root the directory's full name is its entry's, which the level above made.
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 *Path = nullptr;
  if (ParentEntry != nullptr && ParentEntry->FullName != nullptr && WideFind(ParentEntry->FullName, u":") != nullptr) {
    Path = ConcatNames(ParentEntry->FullName, u"\\");
    if (Path != nullptr) NormalizeName(Path);
  } else {
    Path = DirectoryPathOf(Dir, &Status);
  }
  auto FreePath = OnScopeExit([&] { PoolRelease(Path); });
  if (Path == nullptr) return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;

  bool Plain = !HasWildcard(Element);
  // A plain directory name with more of the pattern below it: one open rather than a read of the whole
  // directory, so a search down a deep tree costs its depth, not the sum of the directories on the way. The
  // directory itself ("dir\") is still read, for the entry the read gives.
  if (Plain && Rest != nullptr && Rest[1] != 0 && !IsDotName(Element)) {
    if (EFI_SHELL_FILE_INFO *Step = OpenPlainStep(Dir, Path, Element, MapName)) {
      Status = SearchLevel(Rest, Collation, Step->Handle, FileList, Step, MapName, Opening);
      if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
      CloseFile(Step->Handle);
      Step->Handle = nullptr;
      FreeShellFileInfo(Step);
      if (!EFI_ERROR(Status) && !ListHasEntries(*FileList)) return EFI_NOT_FOUND;
      return Status;
    }
  }

  EFI_SHELL_FILE_INFO *Listing = nullptr;
  Status = ListDirectoryAt(Dir, Path, &Listing);
  if (EFI_ERROR(Status)) return Status;

  LIST_LINK *Head = &Listing->Link;
  // A plain name on a volume that holds several spellings of it (a case-sensitive host folder) means the
  // one spelt exactly so; with no such one the name cannot tell them apart and matches none of them.
  bool OnlyExact = false;
  if (Plain) {
    UINTN Spellings = 0;
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
      if (WideCompare(Entry->FileName, Element) == 0) OnlyExact = true;
      if (Collation->MetaiMatch(Collation, const_cast<CHAR16 *>(Entry->FileName), Element)) Spellings++;
    }
    if (Spellings > 1 && !OnlyExact) {
      FreeFileList(&Listing);
      return ListHasEntries(*FileList) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
  }
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link) && !EFI_ERROR(Status);) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    Link = ListNext(Link);
    if (OnlyExact ? WideCompare(Entry->FileName, Element) != 0
                  : !Collation->MetaiMatch(Collation, const_cast<CHAR16 *>(Entry->FileName), Element))
      continue;
    if (!QualifyEntry(Entry, MapName)) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (Rest != nullptr) {
      if (IsDotName(Entry->FileName)) continue;
      // Only directories lie on the way to the remaining elements; a plain file is no reason to stop.
      if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) == 0) continue;
      // Opened from the directory in hand, not from the root again by its full name.
      Entry->Status = OpenChildForSearch(Dir, Entry->FileName, EFI_FILE_MODE_READ, &Entry->Handle);
      if (EFI_ERROR(Entry->Status)) {
        Status = Entry->Status;
        break;
      }
      Status = SearchLevel(Rest, Collation, Entry->Handle, FileList, Entry, MapName, Opening);
      // Nothing below this directory matched: the other directories are still searched.
      if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
      CloseFile(Entry->Handle);
      Entry->Handle = nullptr;
    } else {
      // The listing is dropped afterwards: the match moves to the result instead of being copied.
      ListUnlink(&Entry->Link);
      if (!AppendToList(FileList, Entry)) {
        FreeShellFileInfo(Entry);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      if (Opening != nullptr) {
        Entry->Status = OpenChildForSearch(Dir, Entry->FileName, Opening->OpenMode, &Entry->Handle);
        Opening->Attempted = TRUE;
        if (Entry->Status == EFI_SUCCESS && Opening->OpenMode == EFI_FILE_MODE_READ && Entry->Info != nullptr &&
            (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0 && !IsDotName(Entry->FileName)) {
          HoldDirectory(Entry->Handle, Entry->FullName);
        }
      }
    }
  }
  FreeFileList(&Listing);
  if (!EFI_ERROR(Status) && !ListHasEntries(*FileList)) return EFI_NOT_FOUND;
  return Status;
}

// The last element of Pattern searched in a directory that an earlier search opened for reading and that
// is still open (ls -r lists every subdirectory of a list it holds), rather than after a walk down from
// the root: a walk over a deep tree then costs its size, not its depth for every directory. The directory
// must still be on the volume Root is the root of, and still carry the name the search gave it; it is
// searched through a handle of its own, so the holder's read position stays. As with any walk that holds
// its directories open, a directory above it that is renamed meanwhile is not noticed. FALSE when Pattern
// names no such directory; else *Status is the search's.
BOOLEAN SearchBelowHeldDirectory(CHAR16 *Pattern, EFI_UNICODE_COLLATION_PROTOCOL *Collation, SHELL_FILE_HANDLE Root,
                                 EFI_SHELL_FILE_INFO **FileList, const CHAR16 *MapName, SEARCH_OPENING *Opening,
                                 EFI_STATUS *Status) {
  CHAR16 *Last = nullptr;
  for (CHAR16 *Walk = Pattern; *Walk != 0; ++Walk) {
    if (*Walk == u'\\') Last = Walk;
  }
  // Only below the root, and with a last element that is not empty ("dir\" names the directory itself).
  if (Last == nullptr || Last[1] == 0 || Last == Pattern || Last[-1] == u':') return FALSE;
  UINTN Length = static_cast<UINTN>(Last - Pattern);
  *Last = 0;
  BOOLEAN Plain = !HasWildcard(Pattern);
  *Last = u'\\';
  if (!Plain) return FALSE;
  OPEN_FILE_ENTRY *Held = FindHeldDirectory(Pattern, Length);
  const CHAR16 *Volume = PathOfOpenFile(Root);
  if (Held == nullptr || Volume == nullptr || Held->Path == nullptr || WideCompare(Held->Path, Volume) != 0) {
    return FALSE;
  }
  EFI_FILE_PROTOCOL *Own = nullptr;
  if (EFI_ERROR(
          AsFile(Held->Handle)->Open(AsFile(Held->Handle), &Own, const_cast<CHAR16 *>(u"."), EFI_FILE_MODE_READ, 0))) {
    return FALSE;
  }
  if (RememberOpenFile(Own, Held->Path) == nullptr) {
    Own->Close(Own);
    return FALSE;
  }
  const CHAR16 *Leaf = Pattern + Length;
  while (Leaf > Pattern && Leaf[-1] != u'\\') --Leaf;
  EFI_FILE_INFO *Info = FileProtoGetInfo(Own);
  BOOLEAN Same = Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0 &&
                 WideLength(Info->FileName) == static_cast<UINTN>(Pattern + Length - Leaf) &&
                 WideCompareN(Info->FileName, Leaf, static_cast<UINTN>(Pattern + Length - Leaf)) == 0;
  PoolRelease(Info);
  if (Same) {
    // The entry a walk would have made for the directory: below the root only its full name is read.
    *Last = 0;
    EFI_SHELL_FILE_INFO Parent = {};
    Parent.FullName = Pattern;
    *Status = SearchLevel(Last + 1, Collation, Own, FileList, &Parent, MapName, Opening);
    *Last = u'\\';
  }
  CloseFile(Own);
  return Same;
}

// Search into an existing list (FindFiles hands out a fresh one; OpenFileList fills the caller's).
EFI_STATUS FindFilesInto(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList, SEARCH_OPENING *Opening) {
  if (FilePattern == nullptr || FileList == nullptr || WideFind(FilePattern, u":") == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Pattern = WideDuplicate(FilePattern);
  if (Pattern == nullptr) return EFI_OUT_OF_RESOURCES;
  NormalizeName(Pattern);
  const CHAR16 *Colon = WideFind(Pattern, u":");
  CHAR16 *MapName = WideDuplicateN(Pattern, static_cast<UINTN>(Colon - Pattern) + 1);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (MapName != nullptr) {
    Status = EFI_INVALID_PARAMETER;
    EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromFilePath(Pattern);
    SHELL_FILE_HANDLE Root = nullptr;
    EFI_UNICODE_COLLATION_PROTOCOL *Collation = SearchCollation();
    if (Path != nullptr && Collation != nullptr) {
      Status = OpenRoot(Path, &Root);
      if (!EFI_ERROR(Status)) {
        if (!SearchBelowHeldDirectory(Pattern, Collation, Root, FileList, MapName, Opening, &Status)) {
          Status = SearchLevel(Colon + 1, Collation, Root, FileList, nullptr, MapName, Opening);
        }
        CloseFile(Root);
      }
    }
    PoolRelease(Path);
  }
  PoolRelease(MapName);
  PoolRelease(Pattern);
  return Status;
}

}  // namespace

EFI_STATUS SearchTree(const CHAR16 *Pattern, EFI_UNICODE_COLLATION_PROTOCOL *Collation, SHELL_FILE_HANDLE Dir,
                      EFI_SHELL_FILE_INFO **FileList, EFI_SHELL_FILE_INFO *ParentEntry, const CHAR16 *MapName) {
  return SearchLevel(Pattern, Collation, Dir, FileList, ParentEntry, MapName, nullptr);
}

EFI_STATUS FindFiles(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList) {
  if (FileList != nullptr) *FileList = nullptr;
  EFI_STATUS Status = FindFilesInto(FilePattern, FileList, nullptr);
  if (EFI_ERROR(Status) && FileList != nullptr && *FileList != nullptr) FreeFileList(FileList);
  return Status;
}

EFI_STATUS OpenFileList(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  PathNormalize(Path);
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *Relative = Path;
  if (Relative[0] == u'.' && Relative[1] == u'\\') Relative += 2;

  CHAR16 *Full = nullptr;
  if (WideFind(Relative, u":") == nullptr) {
    const CHAR16 *Cwd = GetCurDir(nullptr);
    if (Cwd == nullptr) return EFI_NOT_FOUND;
    CHAR16 *Base = WideDuplicate(Cwd);
    if (Base == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Relative[0] == u'\\') {
      Relative++;
      while (PathTrimLastItem(Base)) {
      }
    }
    UINTN BaseLength = WideLength(Base);
    BOOLEAN NeedsSeparator = BaseLength == 0 || Base[BaseLength - 1] != u'\\';
    Full = JoinWithSeparator(Base, NeedsSeparator, Relative);
    PoolRelease(Base);
  } else {
    Full = WideDuplicate(Relative);
  }
  if (Full == nullptr) return EFI_OUT_OF_RESOURCES;
  NormalizeName(Full);

  SEARCH_OPENING Opening = {OpenMode, FALSE};
  EFI_STATUS Status = FindFilesInto(Full, FileList, &Opening);
  PoolRelease(Full);
  if (EFI_ERROR(Status)) return Status;

  // What the search could not open from its directory (the directory itself, entries listed before) is
  // opened by its full name.
  BOOLEAN AnyOpened = Opening.Attempted;
  LIST_LINK *Head = &(*FileList)->Link;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    if (Entry->Status != EFI_SUCCESS || Entry->Handle != nullptr) continue;
    Entry->Status = OpenFileByName(Entry->FullName, &Entry->Handle, OpenMode);
    AnyOpened = TRUE;
  }
  return AnyOpened ? EFI_SUCCESS : EFI_NOT_FOUND;
}
