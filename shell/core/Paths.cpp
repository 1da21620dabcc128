// Current directory per mapping and shell paths to and from device paths.
#include "shell/core/Paths.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/Mappings.h"
#include "shell/core/ShellSession.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// Base followed by Tail, with a backslash between them when WithSeparator. New pool string or null.
CHAR16 *JoinWithSeparator(const CHAR16 *Base, BOOLEAN WithSeparator, const CHAR16 *Tail) {
  // Base is only read: callers go on to free both Base and Tail themselves. A null result means
  // the allocation failed.
  return WithSeparator ? AppendFormat(Base, u"\\%s", Tail) : AppendFormat(Base, u"%s", Tail);
}

// Next is null until the list head has been set up, so it must be tested before ListIsEmpty looks
// at the links.
BOOLEAN HaveMappings() { return gCommandLibrary.Maps.Next != nullptr && !ListIsEmpty(&gCommandLibrary.Maps); }

// The volume handle that LocateDevicePath finds for Path, and where the volume's part of the path ends.
EFI_HANDLE VolumeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_DEVICE_PATH_PROTOCOL **Rest) {
  // LocateDevicePath advances the pointer it is given, so it works on a local one and the caller's
  // Path keeps its start.
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Volume = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Volume))) return nullptr;
  // Rest points into the caller's own path, at the first node after the volume. It must not be
  // freed and lives only as long as Path.
  if (Rest != nullptr) *Rest = Remaining;
  return Volume;
}

// The mapping named Name, also when the caller left out the colon.
MAP_ENTRY *FindMappingNamed(const CHAR16 *Name) {
  MAP_ENTRY *Entry = FindMapEntry(Name);
  UINTN Length = WideLength(Name);
  // Only a non-empty name without a final colon gets a second lookup: "FS0" is tried again as
  // "FS0:", while a failed "FS0:" stays null.
  if (Entry != nullptr || Length == 0 || Name[Length - 1] == u':') return Entry;
  CHAR16 *WithColon = AppendFormat(nullptr, u"%s:", Name);
  if (WithColon == nullptr) return nullptr;
  Entry = FindMapEntry(WithColon);
  PoolRelease(WithColon);
  return Entry;
}

}  // namespace

const CHAR16 *GetCurDir(const CHAR16 *FileSystemMapping) {
  if (!HaveMappings()) return nullptr;
  // With no mapping named, the answer is the "cwd" variable itself, which SetCurDir keeps in step
  // with the current mapping.
  if (FileSystemMapping == nullptr) return GetEnv(u"cwd");
  MAP_ENTRY *Entry = FindMappingNamed(FileSystemMapping);
  if (Entry == nullptr) return nullptr;
  // "FS0:" with the directory "\efi" gives "FS0:\efi". A null directory gives just "FS0:", without
  // a backslash.
  CHAR16 *Text = AppendFormat(nullptr, u"%s%s", static_cast<const CHAR16 *>(Entry->Name),
                              static_cast<const CHAR16 *>(Entry->CurrentDir != nullptr ? Entry->CurrentDir : u""));
  return Text == nullptr ? nullptr : static_cast<const CHAR16 *>(KeepReturnedBuffer(Text));
}

EFI_STATUS SetCurDir(const CHAR16 *FileSystem, const CHAR16 *Dir) {
  if (Dir == nullptr) return EFI_INVALID_PARAMETER;
  if (!HaveMappings()) return EFI_NOT_FOUND;
  // PathNormalize edits in place, so it needs a private copy of the const Dir.
  PoolPtr<CHAR16> Clean(WideDuplicate(Dir));
  if (!Clean) return EFI_OUT_OF_RESOURCES;
  PathNormalize(Clean.Get());

  // Everything is worked out first; the mapping, its directory and "cwd" change together at the end,
  // so that a failure leaves all three as they were.
  MAP_ENTRY *Entry = nullptr;
  // Current is what CurrentMap will become. It differs from the present value only when Dir itself
  // names another mapping and FileSystem is null.
  MAP_ENTRY *Current = gCommandLibrary.CurrentMap;
  PoolPtr<CHAR16> NewDir;
  BOOLEAN Replace = TRUE;
  const CHAR16 *Colon = WideFind(Clean.Get(), u":");
  if (FileSystem == nullptr) {
    if (Colon != nullptr) {
      // The added 1 keeps the colon, which FindMapEntry needs: in "FS0:\efi" the colon is at index
      // 3, so 4 characters are copied.
      PoolPtr<CHAR16> Name(WideDuplicateN(Clean.Get(), static_cast<UINTN>(Colon - Clean.Get()) + 1));
      if (!Name) return EFI_OUT_OF_RESOURCES;
      Entry = FindMapEntry(Name.Get());
      if (Entry == nullptr) return EFI_NOT_FOUND;
      Current = Entry;
      // A bare mapping name keeps that mapping's directory.
      if (Colon[1] == 0) {
        Replace = FALSE;
      } else {
        NewDir.Reset(WideDuplicate(Colon + 1));
      }
    } else {
      Entry = gCommandLibrary.CurrentMap;
      if (Entry == nullptr) return EFI_NOT_FOUND;
      NewDir.Reset(WideDuplicate(Clean.Get()));
    }
  } else {
    Entry = FindMappingNamed(FileSystem);
    // When the mapping is passed separately, Dir may not name one too. An unknown mapping is
    // EFI_INVALID_PARAMETER here, but EFI_NOT_FOUND when it comes from Dir.
    if (Colon != nullptr || Entry == nullptr) return EFI_INVALID_PARAMETER;
    NewDir.Reset(Clean[0] == u'\\' ? WideDuplicate(Clean.Get())
                                   : AppendFormat(nullptr, u"\\%s", static_cast<const CHAR16 *>(Clean.Get())));
  }

  if (Replace) {
    // NewDir is null here only after a failed allocation; the bare-name case also leaves it null
    // but has cleared Replace.
    if (!NewDir) return EFI_OUT_OF_RESOURCES;
    UINTN Length = WideLength(NewDir.Get());
    // Keeps the MAP_ENTRY rule of no trailing backslash: "\efi\" is stored as "\efi", and the root
    // "\" as an empty string.
    if (Length > 0 && NewDir[Length - 1] == u'\\') NewDir[Length - 1] = 0;
  }
  // "cwd" describes the current mapping only, so changing the directory of another mapping leaves
  // it alone.
  if (Entry == Current) {
    const CHAR16 *Shown = Replace ? NewDir.Get() : Entry->CurrentDir;
    PoolPtr<CHAR16> Cwd(AppendFormat(nullptr, u"%s%s", static_cast<const CHAR16 *>(Entry->Name),
                                     static_cast<const CHAR16 *>(Shown != nullptr ? Shown : u"")));
    if (!Cwd) return EFI_OUT_OF_RESOURCES;
    // This is the last step that can fail. What follows only frees and assigns, so the variable
    // and the list cannot end up disagreeing.
    EFI_STATUS Status = StoreShellVar(u"cwd", Cwd.Get(), TRUE);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Replace) {
    PoolRelease(Entry->CurrentDir);
    // Release passes the string to the entry; otherwise NewDir would free it on return.
    Entry->CurrentDir = NewDir.Release();
  }
  gCommandLibrary.CurrentMap = Current;
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *GetDevicePathFromFilePath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  const CHAR16 *Colon = WideFind(Path, u":");
  if (Colon == nullptr) {
    // A path without a colon is made absolute from "cwd", then resolved by one recursive call that
    // takes the branch below.
    const CHAR16 *Cwd = GetCurDir(nullptr);
    if (Cwd == nullptr) return nullptr;
    CHAR16 *Base = WideDuplicate(Cwd);
    if (Base == nullptr) return nullptr;
    const CHAR16 *Rest = Path;
    // A leading backslash means the root of the current mapping, so the directories are trimmed
    // off Base. The backslash is skipped because the separator test below puts one back if Base
    // lacks it.
    if (*Rest == u'\\') {
      Rest++;
      while (PathTrimLastItem(Base)) {
      }
    }
    UINTN BaseLength = WideLength(Base);
    BOOLEAN NeedsSeparator = BaseLength == 0 || Base[BaseLength - 1] != u'\\';
    CHAR16 *Full = JoinWithSeparator(Base, NeedsSeparator, Rest);
    PoolRelease(Base);
    if (Full == nullptr) return nullptr;
    PathNormalize(Full);
    // The joined text has a colon now (cwd always does); guard against a cwd without one anyway.
    EFI_DEVICE_PATH_PROTOCOL *Result = WideFind(Full, u":") != nullptr ? GetDevicePathFromFilePath(Full) : nullptr;
    PoolRelease(Full);
    return Result;
  }

  CHAR16 *MapName = WideDuplicateN(Path, static_cast<UINTN>(Colon - Path) + 1);
  if (MapName == nullptr) return nullptr;
  // MapPath belongs to the map entry and must not be freed here; only the clone made from it is.
  const EFI_DEVICE_PATH_PROTOCOL *MapPath = GetDevicePathFromMap(MapName);
  PoolRelease(MapName);
  if (MapPath == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(MapPath);
  if (Copy == nullptr) return nullptr;
  EFI_HANDLE Volume = VolumeOf(Copy, nullptr);
  PoolRelease(Copy);
  if (Volume == nullptr) return nullptr;
  // Only an empty file part means the root: "FS0:a" names the file a, not the root.
  const CHAR16 *FilePart = Colon[1] == 0 ? u"\\" : Colon + 1;
  return DevicePathForFile(Volume, FilePart);
}

CHAR16 *GetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  EFI_HANDLE Volume = VolumeOf(DevicePath, &Rest);
  if (Volume == nullptr || gCommandLibrary.Maps.Next == nullptr) return nullptr;

  const MAP_ENTRY *Match = nullptr;
  LIST_LINK *Head = &gCommandLibrary.Maps;
  // The first match wins, so when several mappings stand for one volume, list order decides which
  // name is shown.
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link) && Match == nullptr; Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<MAP_ENTRY *>(Link);
    // Handles are compared, not path bytes. A mapping without a file system gives null, which
    // cannot match because Volume is known to be non-null.
    if (VolumeOf(Entry->DevicePath, nullptr) == Volume) Match = Entry;
  }
  if (Match == nullptr) return nullptr;

  CHAR16 *Text = WideDuplicate(Match->Name);
  // A path that ends at the volume skips the loop and gives the bare mapping name. A null Text,
  // from a failed copy or join, ends the loop and is returned as the failure.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Rest; Text != nullptr && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    // Beyond the volume only file path nodes can be written as text; any other node makes the
    // whole conversion fail.
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      PoolRelease(Text);
      return nullptr;
    }
    // The node's name may lie at any address: copy it out before reading it.
    UINT16 Length = GetUnaligned16(Node->Length);
    // The length includes the 4-byte node header, so a smaller value would make the subtraction
    // below go negative. The text built so far is returned.
    if (Length < 4) break;
    UINTN NameChars = (Length - 4) / sizeof(CHAR16);
    // The extra zeroed character ends the name even if the node has no terminator: a length of 8
    // holds 2 characters, and 3 are allocated.
    auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed((NameChars + 1) * sizeof(CHAR16)));
    if (Name == nullptr) {
      PoolRelease(Text);
      return nullptr;
    }
    MemoryCopy(Name, reinterpret_cast<const UINT8 *>(Node) + 4, NameChars * sizeof(CHAR16));
    UINTN TextLength = WideLength(Text);
    // "FS0:" and "efi" join as "FS0:\efi"; a node that already starts with a backslash gets no
    // second one.
    BOOLEAN Separator = (TextLength == 0 || Text[TextLength - 1] != u'\\') && Name[0] != u'\\';
    CHAR16 *Longer = JoinWithSeparator(Text, Separator, Name);
    PoolRelease(Name);
    PoolRelease(Text);
    Text = Longer;
  }
  return Text;
}
