// map: show, define, delete and rebuild the shell's file-system mappings.
#include "FileCommands.h"

#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePath.h"

namespace level2 {

namespace {

// Shows, creates, deletes and rebuilds the names that the shell gives to file systems and block
// devices. RunMap picks the action from the options; the display paths meet in ShowMappingTable,
// which walks the handles and lets ShowDeviceMappings print one line for each that fits a
// SHOW_REQUEST. The shell keeps a device's names as one list separated by ";", such as
// "FS0:;HD0a0b:", and MatchInNameList is the common test on such lists. Actions that depend on the
// media present probe the devices first, then change the names, then show the table.
const ARG_OPTION kMapOptions[] = {{u"-d", ArgKindValue}, {u"-r", ArgKindFlag},   {u"-v", ArgKindFlag},
                                  {u"-c", ArgKindFlag},  {u"-f", ArgKindFlag},   {u"-u", ArgKindFlag},
                                  {u"-t", ArgKindValue}, {u"-sfo", ArgKindFlag}, {nullptr, ArgKindEnd}};

// Tried in this order when a line's leading name is chosen. "F*" also covers what "FP*" matches,
// so it comes last.
const CHAR16 *const kConsistentPatterns[] = {u"HD*", u"CD*", u"FP*", u"F*"};

}  // namespace

// Takes a length so that the caller can leave a closing colon out of the check. A length of 0
// passes, so an empty name has to be refused by the caller.
BOOLEAN IsValidMapName(const CHAR16 *Name, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    CHAR16 Char = Name[Index];
    BOOLEAN Letter = (Char >= u'a' && Char <= u'z') || (Char >= u'A' && Char <= u'Z');
    BOOLEAN Digit = Char >= u'0' && Char <= u'9';
    if (!Letter && !Digit) return FALSE;
  }
  return TRUE;
}

// Tests the items of a ";" list one by one and stops at the first hit. StripDigits compares
// without the closing index and colon, so "FS10:" is tested as "FS". Found, if wanted, receives a
// pool copy of the item as stored, which the caller frees; without a hit it is null.
BOOLEAN MatchInNameList(const CHAR16 *List, const CHAR16 *Pattern, CHAR16 **Found, BOOLEAN UseWildcards,
                        BOOLEAN StripDigits) {
  if (Found != nullptr) *Found = nullptr;
  if (List == nullptr || Pattern == nullptr) return FALSE;
  const CHAR16 *Walk = List;
  while (*Walk != 0) {
    while (*Walk == u';') ++Walk;
    // Reached after a trailing ";", which does not start another item.
    if (*Walk == 0) break;
    UINTN Length = 0;
    while (Walk[Length] != 0 && Walk[Length] != u';') ++Length;
    auto *Item = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
    // Running out of memory counts as no match.
    if (Item == nullptr) return FALSE;
    MemoryCopy(Item, Walk, Length * sizeof(CHAR16));
    // Copied before the digits are cut, because the caller needs the full name, such as "FS0:", to
    // pass back to the shell.
    CHAR16 *Original = Found != nullptr ? WideDuplicate(Item) : nullptr;
    if (StripDigits) {
      // ":" directly follows "9" in the character code, so one range covers the colon and the
      // digits. Cutting stops at the first other character: "HD0a1:" becomes "HD0a".
      for (UINTN End = WideLength(Item); End > 0 && Item[End - 1] >= u'0' && Item[End - 1] <= u':'; --End) {
        Item[End - 1] = 0;
      }
    }
    BOOLEAN Hit = UseWildcards ? MatchPattern(Item, Pattern) : WideCompare(Item, Pattern) == 0;
    PoolRelease(Item);
    if (Hit) {
      if (Found != nullptr) {
        *Found = Original;
      }
      return TRUE;
    }
    PoolRelease(Original);
    Walk += Length;
  }
  return FALSE;
}

namespace {

BOOLEAN IsDefaultName(const CHAR16 *Item) {
  return MatchInNameList(Item, u"FS", nullptr, FALSE, TRUE) || MatchInNameList(Item, u"BLK", nullptr, FALSE, TRUE);
}

// A consistent name: HD*, CD*, FP* or F* once the index digits are stripped, but never a default name
// (FS matches F*).
BOOLEAN IsConsistentItem(const CHAR16 *Item, const CHAR16 *Pattern) {
  return !IsDefaultName(Item) && MatchInNameList(Item, Pattern, nullptr, TRUE, TRUE);
}

// The first item of List (from After on) that is a consistent name for Pattern; pool copy or null.
CHAR16 *FindConsistent(const CHAR16 *List, const CHAR16 *Pattern, UINTN SkipItems) {
  const CHAR16 *Walk = List;
  UINTN Index = 0;
  while (*Walk != 0) {
    while (*Walk == u';') ++Walk;
    if (*Walk == 0) break;
    UINTN Length = 0;
    while (Walk[Length] != 0 && Walk[Length] != u';') ++Length;
    // SkipItems counts list items, not matches: 1 passes over the first item whatever it is. Empty
    // items between separators are not counted.
    if (Index++ >= SkipItems) {
      auto *Item = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
      if (Item == nullptr) return nullptr;
      MemoryCopy(Item, Walk, Length * sizeof(CHAR16));
      // On a match the copy goes to the caller, who frees it.
      if (IsConsistentItem(Item, Pattern)) return Item;
      PoolRelease(Item);
    }
    Walk += Length;
  }
  return nullptr;
}

// Needs only a yes or no, so the copy is freed at once.
BOOLEAN HasConsistentName(const CHAR16 *List) {
  for (const CHAR16 *Pattern : kConsistentPatterns) {
    CHAR16 *Found = FindConsistent(List, Pattern, 0);
    if (Found != nullptr) {
      PoolRelease(Found);
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN HasDefaultName(const CHAR16 *List) {
  return MatchInNameList(List, u"FS", nullptr, FALSE, TRUE) || MatchInNameList(List, u"BLK", nullptr, FALSE, TRUE);
}

// List without the item Name; a trailing ";" dropped.
CHAR16 *ListWithout(const CHAR16 *List, const CHAR16 *Name) {
  // The result is never longer than List, so a buffer of the same size is enough.
  auto *Out = static_cast<CHAR16 *>(PoolAllocZeroed(WideByteSize(List)));
  if (Out == nullptr) return nullptr;
  UINTN At = 0;
  const CHAR16 *Walk = List;
  BOOLEAN Removed = FALSE;
  while (*Walk != 0) {
    UINTN Length = 0;
    while (Walk[Length] != 0 && Walk[Length] != u';') ++Length;
    // Comparing lengths first keeps "HD0:" from matching the start of a longer item. Only the
    // first equal item is removed.
    BOOLEAN Same = !Removed && Length == WideLength(Name) && WideCompareN(Walk, Name, Length) == 0;
    if (Same) {
      Removed = TRUE;
    } else if (Length > 0) {
      // The separator is written before each item but the first, so none is left at the end:
      // "A:;B:;C:" without "B:" gives "A:;C:".
      if (At > 0) Out[At++] = u';';
      MemoryCopy(Out + At, Walk, Length * sizeof(CHAR16));
      At += Length;
    }
    Walk += Length;
    if (*Walk == u';') ++Walk;
  }
  Out[At] = 0;
  return Out;
}

// Walks the path from its root, and the first node that is recognised decides the word.
EFI_STRING_ID MediaWord(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP) return STR_L2_MEDIA_HARDDISK;
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_CDROM_DP) return STR_L2_MEDIA_CDROM;
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_DP) {
      // The hardware ID follows the 4-byte node header. Nodes are packed, so the value may be
      // unaligned and cannot be read through a plain pointer.
      UINT32 Hid = GetUnaligned32(reinterpret_cast<const UINT8 *>(Node) + 4);
      // The upper half of the ID is the product number: 0x060441D0 >> 16 = 0x0604.
      if ((Hid >> 16) == 0x0604) return STR_L2_MEDIA_FLOPPY;
    }
  }
  return STR_L2_MEDIA_UNKNOWN;
}

BOOLEAN IsRemovablePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    // The first messaging node decides alone, and later nodes are not looked at. A path without
    // one counts as not removable.
    if (Node->Type == MESSAGING_DEVICE_PATH) return Node->SubType == MSG_SCSI_DP || Node->SubType == MSG_USB_DP;
  }
  return FALSE;
}

// The returned list belongs to the shell and is not freed by the callers here. Null means that the
// handle has no device path or no names.
const CHAR16 *NamesOfHandle(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **PathOut) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handle);
  if (PathOut != nullptr) *PathOut = Path;
  if (Path == nullptr) return nullptr;
  // GetMapFromDevicePath moves the pointer it is given, so it gets a copy and the caller's Path
  // still points at the start.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Path;
  return gClientShell->GetMapFromDevicePath(&Walk);
}

// What one table run shows. The strings are borrowed from ShowMappingTable, which has to keep them
// until both of its loops are done.
struct SHOW_REQUEST {
  BOOLEAN Verbose;
  BOOLEAN Consist;
  BOOLEAN Normal;
  // Null, or a wildcard pattern that is compared with the index digits removed.
  const CHAR16 *TypePattern;
  BOOLEAN Sfo;
  const CHAR16 *Specific;  // with its colon
};

// Prints the line of one handle. EFI_NOT_FOUND also covers a handle that has names but does not
// fit the request; the caller uses the status only to learn whether anything was printed.
EFI_STATUS ShowDeviceMappings(const SHOW_REQUEST *Request, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  const CHAR16 *Names = NamesOfHandle(Handle, &Path);
  if (Names == nullptr || *Names == 0) return EFI_NOT_FOUND;
  BOOLEAN TypeHit =
      Request->TypePattern != nullptr && MatchInNameList(Names, Request->TypePattern, nullptr, TRUE, TRUE);
  BOOLEAN Selected;
  if (Request->Specific != nullptr) {
    // Digits are kept here, because "fs0:" and "fs1:" have to stay different. Wildcards still
    // work, and a type match selects the handle as well.
    Selected = MatchInNameList(Names, Request->Specific, nullptr, TRUE, FALSE) || TypeHit;
  } else {
    Selected = (Request->Consist && HasConsistentName(Names)) || (Request->Normal && HasDefaultName(Names)) || TypeHit;
  }
  if (!Selected) return EFI_NOT_FOUND;

  PoolPtr<CHAR16> First;
  PoolPtr<CHAR16> Aliases;
  // With consistent names alone requested, such a name leads the line instead of the first item:
  // "FS0:;HD0a0b:" shows "HD0a0b:" with the alias "FS0:". The search starts at the second item.
  if (Request->Consist && !Request->Normal) {
    for (const CHAR16 *Pattern : kConsistentPatterns) {
      First.Reset(FindConsistent(Names, Pattern, 1));
      if (First) break;
    }
    if (First) Aliases.Reset(ListWithout(Names, First.Get()));
  }
  // In the other cases, or if no consistent name was found, the first item leads and the rest of
  // the list are its aliases.
  if (!First) {
    UINTN Length = 0;
    while (Names[Length] != 0 && Names[Length] != u';') ++Length;
    First.Reset(static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16))));
    if (First) MemoryCopy(First.Get(), Names, Length * sizeof(CHAR16));
    // No aliases gives an empty string rather than null, so a null below can only mean that memory
    // ran out.
    Aliases.Reset(WideDuplicate(Names[Length] == u';' ? Names + Length + 1 : u""));
    // A trailing ";" is not an alias.
    UINTN AliasLength = Aliases ? WideLength(Aliases.Get()) : 0;
    if (AliasLength > 0 && Aliases[AliasLength - 1] == u';') Aliases[AliasLength - 1] = 0;
  }
  if (!First || !Aliases) return EFI_OUT_OF_RESOURCES;
  PoolPtr<CHAR16> PathText(DevicePathAsText(Path, TRUE, TRUE));
  // A path that cannot be turned into text leaves its field empty instead of dropping the line.
  const CHAR16 *Shown = PathText ? PathText.Get() : u"";
  if (Request->Sfo) {
    Say(STR_L2_SFO_MAPPINGS, static_cast<const CHAR16 *>(First.Get()), Shown,
        Request->Consist ? u"" : static_cast<const CHAR16 *>(Aliases.Get()));
  } else {
    Say(STR_L2_MAP_LINE, static_cast<const CHAR16 *>(First.Get()), static_cast<const CHAR16 *>(Aliases.Get()), Shown);
    if (Request->Verbose && Request->TypePattern == nullptr) {
      PoolPtr<CHAR16> Media(HiiFetchString(gShellLevel2HiiHandle, MediaWord(Path), nullptr));
      // First still carries its colon here, so the directory asked for is the one of this mapping.
      const CHAR16 *Current = ClientGetCurDir(First.Get());
      Say(STR_L2_MAP_DETAIL, static_cast<UINT32>(IndexFromHandle(Handle)),
          static_cast<const CHAR16 *>(Media ? Media.Get() : u""), IsRemovablePath(Path) ? u"Yes" : u"No",
          Current != nullptr ? Current : u"");
    }
  }
  return EFI_SUCCESS;
}

// Null-ended handles with the protocol (pool), or null.
EFI_HANDLE *HandlesWith(const EFI_GUID *Guid) { return GetHandlesWithProtocol(Guid); }

BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  // Checks the interface as well, as a protocol can be installed with a null one.
  return !EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface)) && Interface != nullptr;
}

// Prints the mappings of the handles that fit. Finding none prints a message but still returns 0;
// an error comes only from unusable arguments or lack of memory.
COMMAND_STATUS ShowMappingTable(BOOLEAN Verbose, BOOLEAN Consist, BOOLEAN Normal, const CHAR16 *Type, BOOLEAN Sfo,
                                const CHAR16 *Specific, BOOLEAN Header) {
  // Without at least one of these there is nothing to select a handle by.
  if (!Consist && !Normal && Type == nullptr && Specific == nullptr) {
    return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"map");
  }
  SHOW_REQUEST Request = {Verbose, Consist, Normal, nullptr, Sfo, nullptr};
  if (Type != nullptr) {
    // Only the first two letters count, and they must be lower case: "hd" and "hd0" both become
    // "hd*".
    if (WideCompareN(Type, u"cd", 2) == 0) {
      Request.TypePattern = u"cd*";
    } else if (WideCompareN(Type, u"hd", 2) == 0) {
      Request.TypePattern = u"hd*";
    } else if (WideCompareN(Type, u"fp", 2) == 0) {
      Request.TypePattern = u"fp*";
    } else {
      return Fail(SHELL_INVALID_PARAMETER, STR_L2_INVALID_ARG, u"map", Type);
    }
  }
  CHAR16 *Specific2 = nullptr;
  if (Specific != nullptr) {
    UINTN Length = WideLength(Specific);
    // Stored names end in a colon and are compared with it, so it is added if missing: "fs0"
    // becomes "fs0:", and "fs*" becomes "fs*:".
    Specific2 = Length > 0 && Specific[Length - 1] == u':' ? WideDuplicate(Specific) : Concat(Specific, u":");
    if (Specific2 == nullptr) return SHELL_OUT_OF_RESOURCES;
    Request.Specific = Specific2;
  }
  if (Header) {
    if (Sfo) {
      Say(STR_L2_SFO_HEADER, u"map");
    } else {
      Say(STR_L2_MAP_HEADER);
    }
  }
  BOOLEAN Shown = FALSE;
  EFI_HANDLE *FileSystems = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
  for (UINTN Index = 0; FileSystems != nullptr && FileSystems[Index] != nullptr; ++Index) {
    if (!EFI_ERROR(ShowDeviceMappings(&Request, FileSystems[Index]))) Shown = TRUE;
  }
  PoolRelease(FileSystems);
  EFI_HANDLE *Blocks = HandlesWith(&gEfiBlockIoProtocolGuid);
  for (UINTN Index = 0; Blocks != nullptr && Blocks[Index] != nullptr; ++Index) {
    // A handle with a file system was handled by the first loop; without this test its line would
    // appear twice.
    if (HasProtocol(Blocks[Index], &gEfiSimpleFileSystemProtocolGuid)) continue;
    if (!EFI_ERROR(ShowDeviceMappings(&Request, Blocks[Index]))) Shown = TRUE;
  }
  PoolRelease(Blocks);
  if (!Shown) {
    // Over the header line.
    UINTN Column = gST->ConOut->Mode->CursorColumn;
    UINTN Row = gST->ConOut->Mode->CursorRow;
    // Row is unsigned, so on the top line it must not be lowered.
    if (Row > 0) --Row;
    if (Specific != nullptr) {
      PrintHiiMarkedAt(Column, Row, nullptr, STR_L2_MAP_NOT_FOUND, gShellLevel2HiiHandle, u"map", Specific);
    } else {
      PrintHiiMarkedAt(Column, Row, nullptr, STR_L2_NO_MAPPING, gShellLevel2HiiHandle, u"map");
    }
  }
  // Request.Specific points to this string, so it is freed only after both loops.
  PoolRelease(Specific2);
  return 0;
}

// Looks up the stored name first, because Name may hold wildcards while the shell needs the exact
// name. Name is matched with its colon, and one call removes at most one name from the handle.
EFI_STATUS RemoveDeviceMapping(const CHAR16 *Name, EFI_HANDLE Handle) {
  const CHAR16 *Names = NamesOfHandle(Handle, nullptr);
  CHAR16 *Found = nullptr;
  if (Names == nullptr || !MatchInNameList(Names, Name, &Found, TRUE, FALSE)) return EFI_NOT_FOUND;
  // A null path tells SetMap to delete the name.
  EFI_STATUS Status = gClientShell->SetMap(nullptr, Found);
  PoolRelease(Found);
  return Status;
}

// Tries each handle even after a success, so that a wildcard can remove names from several
// devices. One removal is enough for success.
COMMAND_STATUS DeleteMapping(const CHAR16 *Name) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_ACCESS_DENIED) return Fail(SHELL_ACCESS_DENIED, STR_L2_ACCESS_DENIED, u"map");
    if (Status == EFI_NOT_FOUND) return Fail(SHELL_INVALID_PARAMETER, STR_L2_MAP_NOT_FOUND, u"map", Name);
    return Fail(SHELL_UNSUPPORTED, STR_L2_STATUS_ERROR, u"map", Status);
  }
  BOOLEAN Any = FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (!EFI_ERROR(RemoveDeviceMapping(Name, Handles[Index]))) Any = TRUE;
  }
  gBS->FreePool(Handles);
  EFI_HANDLE *Blocks = GetHandlesWithProtocol(&gEfiBlockIoProtocolGuid);
  for (UINTN Index = 0; Blocks != nullptr && Blocks[Index] != nullptr; ++Index) {
    // Handles with a device path were already tried in the first loop.
    if (HasProtocol(Blocks[Index], &gEfiDevicePathProtocolGuid)) continue;
    if (!EFI_ERROR(RemoveDeviceMapping(Name, Blocks[Index]))) Any = TRUE;
  }
  PoolRelease(Blocks);
  if (!Any) return Fail(SHELL_INVALID_PARAMETER, STR_L2_MAP_NOT_FOUND, u"map", Name);
  return 0;
}

// Makes the block drivers notice exchanged or missing media, so that rebuilding or showing the
// mappings afterwards works on the present state.
VOID RefreshMedia() {
  EFI_HANDLE *Blocks = GetHandlesWithProtocol(&gEfiBlockIoProtocolGuid);
  for (UINTN Index = 0; Blocks != nullptr && Blocks[Index] != nullptr; ++Index) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    // Logical partitions are skipped; they lie on a device whose own handle is probed.
    if (EFI_ERROR(gBS->HandleProtocol(Blocks[Index], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) ||
        BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) {
      continue;
    }
    UINT8 Dummy = 0;
    // A read of zero bytes transfers nothing, so one byte of buffer is enough, but the driver
    // still checks its media. The status is of no interest here.
    BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, 0, &Dummy);
  }
  PoolRelease(Blocks);
}

// map -u: names for the file systems that have none yet.
EFI_STATUS MapNewDevices() {
  // Null is treated as nothing to do, not as an error.
  EFI_HANDLE *Handles = GetHandlesWithProtocol(&gEfiSimpleFileSystemProtocolGuid);
  if (Handles == nullptr) return EFI_SUCCESS;
  UINTN Count = 0;
  while (Handles[Count] != nullptr) ++Count;
  auto *Paths = static_cast<EFI_DEVICE_PATH_PROTOCOL **>(PoolAllocZeroed((Count + 1) * sizeof(VOID *)));
  if (Paths == nullptr) {
    PoolRelease(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN PathCount = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
    if (Path != nullptr) Paths[PathCount++] = Path;
  }
  // Sorting makes the new numbers follow the device paths rather than the order in which the
  // handles were returned.
  SortDevicePathList(Paths, PathCount);
  EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
  // The status is not needed: if Table stays null, the devices get their default names only.
  BuildMappingNameTable(&Table);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < PathCount && !EFI_ERROR(Status); ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Walk = Paths[Index];
    const CHAR16 *Names = gClientShell->GetMapFromDevicePath(&Walk);
    // A device that already has a name keeps it unchanged, which sets this apart from the rebuild
    // of -r.
    if (Names != nullptr && *Names != 0) continue;
    CHAR16 *Name = NextDefaultMapName(FALSE);
    Status = Name == nullptr ? EFI_OUT_OF_RESOURCES : gClientShell->SetMap(Paths[Index], Name);
    PoolRelease(Name);
    // After an error, the loop condition ends the loop. Name has been released by then on both
    // ways out.
    if (EFI_ERROR(Status) || Table == nullptr) continue;
    CHAR16 *Consistent = ConsistentMappingName(Paths[Index], Table);
    // A second SetMap for the same path adds another name beside the default one.
    if (Consistent != nullptr) Status = gClientShell->SetMap(Paths[Index], Consistent);
    PoolRelease(Consistent);
  }
  FreeMappingNameTable(Table);
  // Frees the array alone; the paths in it came from DevicePathOfHandle and are not released here.
  PoolRelease(Paths);
  PoolRelease(Handles);
  return Status;
}

// Target is either the index of a handle or an existing mapping with its colon, such as "fs0:".
// Both arguments are checked before anything is changed, and on success the new mapping is shown.
COMMAND_STATUS DefineMapping(const CHAR16 *Name, const CHAR16 *Target, BOOLEAN Sfo) {
  EFI_HANDLE Handle = nullptr;
  UINT64 Number = 0;
  // A number that belongs to no handle leaves Handle null, and Target is then judged as a mapping
  // name.
  if (!EFI_ERROR(TextToUint64(Target, &Number, TRUE, FALSE))) Handle = HandleFromIndex(static_cast<UINTN>(Number));
  UINTN TargetLength = WideLength(Target);
  if (Handle == nullptr && (TargetLength == 0 || Target[TargetLength - 1] != u':')) {
    return Fail(SHELL_INVALID_PARAMETER, STR_L2_INVALID_ARG, u"map", Target);
  }
  UINTN NameLength = WideLength(Name);
  // Drops a typed colon, which the name check would refuse: "fs0:" is checked as the 3 characters
  // "fs0". A lone ":" leaves length 0 and is refused.
  if (NameLength > 0 && Name[NameLength - 1] == u':') --NameLength;
  if (NameLength == 0 || !IsValidMapName(Name, NameLength)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_L2_INVALID_ARG, u"map", Name);
  }
  // Two extra characters: the colon added below and the terminator, which the zeroed memory
  // provides.
  auto *WithColon = static_cast<CHAR16 *>(PoolAllocZeroed((NameLength + 2) * sizeof(CHAR16)));
  if (WithColon == nullptr) return Fail(SHELL_OUT_OF_RESOURCES, STR_L2_STATUS_ERROR, u"map", EFI_OUT_OF_RESOURCES);
  MemoryCopy(WithColon, Name, NameLength * sizeof(CHAR16));
  WithColon[NameLength] = u':';

  COMMAND_STATUS Result = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Handle != nullptr) {
    Path = DevicePathOfHandle(Handle);
    if (Path == nullptr) Result = Fail(SHELL_DEVICE_ERROR, STR_L2_NO_MAP_TARGET, u"map", Target);
  } else {
    Path = gClientShell->GetDevicePathFromMap(Target);
    if (Path == nullptr) Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_INVALID_ARG, u"map", Target);
  }
  if (Result == 0) {
    if (EFI_ERROR(gClientShell->SetMap(Path, WithColon))) {
      Result = Fail(SHELL_DEVICE_ERROR, STR_L2_NO_MAP_TARGET, u"map", Target);
    } else {
      // With the two kinds and the type left out, Name alone selects the lines.
      Result = ShowMappingTable(FALSE, FALSE, FALSE, nullptr, Sfo, Name, TRUE);
    }
  }
  PoolRelease(WithColon);
  return Result;
}

COMMAND_STATUS RunMap(ARG_PACKAGE *Package) {
  // The command name, a mapping name and a target make three.
  if (CountPositionalArgs(Package) > 3) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"map");
  BOOLEAN Delete = HasArgFlag(Package, u"-d");
  BOOLEAN Remap = HasArgFlag(Package, u"-r");
  BOOLEAN Verbose = HasArgFlag(Package, u"-v");
  BOOLEAN Consist = HasArgFlag(Package, u"-c");
  BOOLEAN Normal = HasArgFlag(Package, u"-f");
  BOOLEAN Update = HasArgFlag(Package, u"-u");
  BOOLEAN Typed = HasArgFlag(Package, u"-t");
  BOOLEAN Sfo = HasArgFlag(Package, u"-sfo");
  const CHAR16 *Specific = GetPositionalArg(Package, 1);

  if (Delete) {
    // Deleting cannot be combined with options that rebuild or select mappings.
    if (Remap || Verbose || Consist || Normal || Update || Typed) {
      return Fail(SHELL_INVALID_PARAMETER, STR_L2_PARAM_CONFLICT, u"map");
    }
    const CHAR16 *Name = GetArgValue(Package, u"-d");
    if (Name == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"map");
    return DeleteMapping(Name);
  }
  if (Remap || Consist || Normal || Update || Typed) {
    // Comes before the rebuild and the update, since both name the devices as they are found.
    RefreshMedia();
    if (Remap) {
      EFI_STATUS Status = RebuildMappings();
      if (EFI_ERROR(Status)) return Fail(SHELL_UNSUPPORTED, STR_L2_STATUS_ERROR, u"map", Status);
    }
    if (Update) {
      EFI_STATUS Status = MapNewDevices();
      if (EFI_ERROR(Status)) return Fail(SHELL_UNSUPPORTED, STR_L2_STATUS_ERROR, u"map", Status);
    }
    if (Typed) {
      const CHAR16 *Types = GetArgValue(Package, u"-t");
      if (Types == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"map");
      // The loop below writes terminators over the commas, so it works on a copy and leaves the
      // package as it was.
      CHAR16 *Copy = WideDuplicate(Types);
      if (Copy == nullptr) return SHELL_OUT_OF_RESOURCES;
      COMMAND_STATUS Result = 0;
      BOOLEAN Header = TRUE;
      for (CHAR16 *Each = Copy; Each != nullptr;) {
        CHAR16 *Comma = Each;
        while (*Comma != 0 && *Comma != u',') ++Comma;
        // Has to be worked out before the comma is overwritten, as the comma is what tells that
        // another type follows. "hd,cd" is shown as "hd", then "cd".
        CHAR16 *Next = *Comma == u',' ? Comma + 1 : nullptr;
        *Comma = 0;
        COMMAND_STATUS One = ShowMappingTable(Verbose, Consist, Normal, Each, Sfo, Specific, Header);
        // Keeps the first failure, while the remaining types are still shown.
        if (Result == 0) Result = One;
        // The header appears once, above the first type.
        Header = FALSE;
        Each = Next;
      }
      PoolRelease(Copy);
      return Result;
    }
    if (Consist || Normal) return ShowMappingTable(Verbose, Consist, Normal, nullptr, Sfo, Specific, TRUE);
    // Reached with -r or -u alone, which then show both kinds of names.
    return ShowMappingTable(Verbose, TRUE, TRUE, nullptr, Sfo, Specific, TRUE);
  }
  const CHAR16 *Target = GetPositionalArg(Package, 2);
  if (Specific == nullptr) return ShowMappingTable(Verbose, TRUE, TRUE, nullptr, Sfo, nullptr, TRUE);
  // One name without a target asks to see that mapping; nothing is defined.
  if (Target == nullptr) return ShowMappingTable(FALSE, FALSE, FALSE, nullptr, Sfo, Specific, TRUE);
  return DefineMapping(Specific, Target, Sfo);
}

}  // namespace

}  // namespace level2

COMMAND_STATUS RunMapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return level2::RunWithParsedOptions(level2::kMapOptions, u"map", level2::RunMap);
}
