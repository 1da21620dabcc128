// The shell protocol record, its installation over other shells, and its small members.
#include "shell/core/ShellProtocol.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Dispatch.h"
#include "shell/core/Environment.h"
#include "shell/core/FileOps.h"
#include "shell/core/HelpText.h"
#include "shell/core/Mappings.h"
#include "shell/core/Paths.h"
#include "shell/core/ShellSession.h"
#include "shell/support/ProtocolNames.h"
#include "shell/support/ShellClient.h"

namespace {

EFI_STATUS ShellRegisterGuidName(const EFI_GUID *Guid, const CHAR16 *Name) { return RegisterProtocolName(Guid, Name); }

EFI_STATUS ShellGetGuidName(const EFI_GUID *Guid, const CHAR16 **Name) {
  if (Guid == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  *Name = nullptr;
  CHAR16 *Text = ProtocolGuidToName(Guid, nullptr);
  if (Text == nullptr || *Text == 0) {
    PoolRelease(Text);
    return EFI_NOT_FOUND;
  }
  // The shell keeps the string until the end of the command line.
  *Name = static_cast<CHAR16 *>(KeepReturnedBuffer(Text));
  return *Name != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS ShellGetGuidFromName(const CHAR16 *Name, EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *Found = nullptr;
  EFI_STATUS Status = ProtocolNameToGuid(Name, nullptr, &Found);
  if (EFI_ERROR(Status)) return Status;
  *Guid = *Found;
  return EFI_SUCCESS;
}

}  // namespace

EFI_SHELL_PROTOCOL gShellProtocolRecord = {
    Execute,
    GetEnv,
    SetEnv,
    GetAlias,
    SetAlias,
    GetHelpText,
    GetDevicePathFromMap,
    GetMapFromDevicePath,
    GetDevicePathFromFilePath,
    GetFilePathFromDevicePath,
    SetMap,
    GetCurDir,
    SetCurDir,
    OpenFileList,
    FreeFileList,
    RemoveDupInFileList,
    BatchIsActive,
    IsRootShell,
    EnablePageBreak,
    DisablePageBreak,
    GetPageBreak,
    GetDeviceName,
    FileProtoGetInfo,
    FileProtoSetInfo,
    OpenFileByName,
    CloseFile,
    CreateFile,
    FileProtoRead,
    FileProtoWrite,
    DeleteFile,
    DeleteFileByName,
    FileProtoGetPosition,
    FileProtoSetPosition,
    FileProtoFlush,
    FindFiles,
    FindFilesInDir,
    FileProtoGetSize,
    OpenRoot,
    OpenRootByHandle,
    nullptr,
    EFI_SHELL_MAJOR_VERSION,
    EFI_SHELL_MINOR_VERSION,
    ShellRegisterGuidName,
    ShellGetGuidName,
    ShellGetGuidFromName,
    GetEnvEx,
};

BOOLEAN IsRootShell() { return gShellSession.IsRoot; }
VOID EnablePageBreak() { gShellSession.PageBreakOn = TRUE; }
VOID DisablePageBreak() { gShellSession.PageBreakOn = FALSE; }
BOOLEAN GetPageBreak() { return gShellSession.PageBreakOn; }

BOOLEAN BatchIsActive() {
  const LIST_LINK *Scripts = &gCommandLibrary.Scripts;
  return Scripts->Next != nullptr && !ListIsEmpty(Scripts);
}

VOID FreeShellFileInfo(EFI_SHELL_FILE_INFO *Info) {
  if (Info == nullptr) return;
  PoolRelease(Info->Info);
  PoolRelease(const_cast<CHAR16 *>(Info->FileName));
  PoolRelease(const_cast<CHAR16 *>(Info->FullName));
  if (Info->Handle != nullptr) gShellProtocolRecord.CloseFile(Info->Handle);
  PoolRelease(Info);
}

EFI_STATUS FreeFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  LIST_LINK *Head = &(*FileList)->Link;
  while (!ListIsEmpty(Head)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(ListFirst(Head));
    ListUnlink(&Entry->Link);
    FreeShellFileInfo(Entry);
  }
  FreeShellFileInfo(*FileList);
  *FileList = nullptr;
  return EFI_SUCCESS;
}

namespace {

INTN CompareFullNames(const VOID *A, const VOID *B) {
  return CommandStriColl((*static_cast<EFI_SHELL_FILE_INFO *const *>(A))->FullName,
                         (*static_cast<EFI_SHELL_FILE_INFO *const *>(B))->FullName);
}

// The pairwise scan, kept for when the sort's working memory cannot be had.
VOID RemoveDupPairwise(LIST_LINK *Head) {
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    for (LIST_LINK *Later = ListNext(Link); !ListIsHead(Head, Later);) {
      auto *Other = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Later);
      Later = ListNext(Later);
      if (Entry->FullName != nullptr && Other->FullName != nullptr &&
          CommandStriColl(Entry->FullName, Other->FullName) == 0) {
        ListUnlink(&Other->Link);
        FreeShellFileInfo(Other);
      }
    }
  }
}

// Entries out of the rising order that the fast path below still takes.
constexpr UINTN kMostStrays = 32;

// A list whose names rise strictly but for a few strays (one directory's listing: the FullNames of "." and
// ".." are the directory's and its parent's, which sort elsewhere) has its duplicates found with one
// comparison per entry and a binary search per stray. Entries holds the named entries in list order and
// Rising room for Count indices. FALSE, with nothing removed, when the list has more strays than that.
BOOLEAN RemoveDupNearlySorted(EFI_SHELL_FILE_INFO **Entries, UINTN Count, UINTN *Rising) {
  UINTN RisingCount = 0;
  UINTN Strays[kMostStrays];
  UINTN StrayCount = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (RisingCount == 0 || CommandStriColl(Entries[Rising[RisingCount - 1]]->FullName, Entries[Index]->FullName) < 0) {
      Rising[RisingCount++] = Index;
    } else if (StrayCount < kMostStrays) {
      Strays[StrayCount++] = Index;
    } else {
      return FALSE;
    }
  }
  // A name has at most one rising entry, found by binary search, and any number of strays; the first of
  // them in list order stays. A rising entry is always ahead of the strays of its name: a stray is not above
  // the rising entry before it, and every later rising entry is.
  EFI_SHELL_FILE_INFO *Dropped[kMostStrays];
  UINTN DroppedCount = 0;
  BOOLEAN Settled[kMostStrays] = {};
  for (UINTN Stray = 0; Stray < StrayCount; ++Stray) {
    if (Settled[Stray]) continue;
    const CHAR16 *Name = Entries[Strays[Stray]]->FullName;
    BOOLEAN RisingNamesake = FALSE;
    for (UINTN Low = 0, High = RisingCount; Low < High && !RisingNamesake;) {
      UINTN Middle = Low + (High - Low) / 2;
      INTN Order = CommandStriColl(Entries[Rising[Middle]]->FullName, Name);
      RisingNamesake = Order == 0;
      if (Order < 0) {
        Low = Middle + 1;
      } else {
        High = Middle;
      }
    }
    if (RisingNamesake) Dropped[DroppedCount++] = Entries[Strays[Stray]];
    for (UINTN Later = Stray + 1; Later < StrayCount; ++Later) {
      if (!Settled[Later] && CommandStriColl(Name, Entries[Strays[Later]]->FullName) == 0) {
        Settled[Later] = TRUE;
        Dropped[DroppedCount++] = Entries[Strays[Later]];
      }
    }
  }
  for (UINTN Index = 0; Index < DroppedCount; ++Index) {
    ListUnlink(&Dropped[Index]->Link);
    FreeShellFileInfo(Dropped[Index]);
  }
  return TRUE;
}

}  // namespace

// Otherwise a stable sort by name puts each duplicate right after the first entry of its name, so one pass
// over the sorted entries finds them all: n log n rather than every pair of a large directory.
EFI_STATUS RemoveDupInFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  LIST_LINK *Head = &(*FileList)->Link;
  UINTN Count = 0;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    if (reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName != nullptr) ++Count;
  }
  if (Count < 2) return EFI_SUCCESS;
  // The second half is the scratch of the fast path, then of the sort.
  auto *Sorted = static_cast<EFI_SHELL_FILE_INFO **>(PoolAlloc(2 * Count * sizeof(EFI_SHELL_FILE_INFO *)));
  if (Sorted == nullptr) {
    RemoveDupPairwise(Head);
    return EFI_SUCCESS;
  }
  UINTN Filled = 0;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    if (Entry->FullName != nullptr) Sorted[Filled++] = Entry;
  }
  static_assert(sizeof(UINTN) == sizeof(EFI_SHELL_FILE_INFO *), "the scratch holds indices or entries");
  if (RemoveDupNearlySorted(Sorted, Count, reinterpret_cast<UINTN *>(Sorted + Count))) {
    PoolRelease(Sorted);
    return EFI_SUCCESS;
  }
  MergeSortElements(Sorted, Count, sizeof(EFI_SHELL_FILE_INFO *), CompareFullNames, Sorted + Count);
  UINTN Kept = 0;
  for (UINTN Index = 1; Index < Count; ++Index) {
    if (CommandStriColl(Sorted[Kept]->FullName, Sorted[Index]->FullName) == 0) {
      ListUnlink(&Sorted[Index]->Link);
      FreeShellFileInfo(Sorted[Index]);
    } else {
      Kept = Index;
    }
  }
  PoolRelease(Sorted);
  return EFI_SUCCESS;
}

EFI_SHELL_FILE_INFO *CopyShellFileInfo(EFI_SHELL_FILE_INFO *Source, BOOLEAN KeepHandle) {
  if (Source == nullptr) return nullptr;
  auto *Copy = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
  if (Copy == nullptr) return nullptr;
  if (Source->FullName != nullptr) {
    Copy->FullName = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Source->FullName), Source->FullName));
  }
  if (Source->FileName != nullptr) {
    Copy->FileName = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Source->FileName), Source->FileName));
  }
  if (Source->Info != nullptr) {
    Copy->Info = static_cast<EFI_FILE_INFO *>(PoolAllocCopy(Source->Info->Size, Source->Info));
  }
  if ((Source->FullName != nullptr && Copy->FullName == nullptr) ||
      (Source->FileName != nullptr && Copy->FileName == nullptr) ||
      (Source->Info != nullptr && Copy->Info == nullptr)) {
    PoolRelease(const_cast<CHAR16 *>(Copy->FullName));
    PoolRelease(const_cast<CHAR16 *>(Copy->FileName));
    PoolRelease(Copy->Info);
    PoolRelease(Copy);
    return nullptr;
  }
  Copy->Status = Source->Status;
  Copy->Handle = Source->Handle;
  if (!KeepHandle) Source->Handle = nullptr;
  return Copy;
}

EFI_STATUS InstallShellProtocol(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &gShellProtocolRecord.ExecutionBreak);
  if (EFI_ERROR(Status)) return Status;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Count, &Handles);
  if (Status == EFI_NOT_FOUND || (Status == EFI_SUCCESS && Count == 0)) {
    PoolRelease(Handles);
    EFI_HANDLE Handle = ImageHandle;
    Status =
        gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &gShellProtocolRecord);
  } else if (Status == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      VOID *Interface = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiShellProtocolGuid, &Interface))) continue;
      auto *Node = static_cast<DISPLACED_SHELL_NODE *>(PoolAllocZeroed(sizeof(DISPLACED_SHELL_NODE)));
      if (Node == nullptr) {
        PoolRelease(Handles);
        RestoreDisplacedShells(&gShellProtocolRecord);
        return EFI_OUT_OF_RESOURCES;
      }
      Node->Interface = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
      Node->Handle = Handles[Index];
      if (gBS->ReinstallProtocolInterface(Handles[Index], &gEfiShellProtocolGuid, Interface, &gShellProtocolRecord) ==
          EFI_SUCCESS) {
        ListAddTail(&gShellSession.DisplacedShells, &Node->Link);
      } else {
        PoolRelease(Node);
      }
    }
    PoolRelease(Handles);
    // Nothing could be displaced: the record would be nowhere, so install it on our own handle.
    if (ListIsEmpty(&gShellSession.DisplacedShells)) {
      EFI_HANDLE Handle = ImageHandle;
      Status =
          gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &gShellProtocolRecord);
    }
  }
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(gShellProtocolRecord.ExecutionBreak);
    gShellProtocolRecord.ExecutionBreak = nullptr;
    return Status;
  }
  gShellSession.ShellRecord = &gShellProtocolRecord;
  return EFI_SUCCESS;
}

VOID RestoreDisplacedShells(EFI_SHELL_PROTOCOL *ShellRecord) {
  LIST_LINK *Head = &gShellSession.DisplacedShells;
  if (Head->Next == nullptr || ListIsEmpty(Head)) {
    gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, ShellRecord);
    return;
  }
  while (!ListIsEmpty(Head)) {
    auto *Node = reinterpret_cast<DISPLACED_SHELL_NODE *>(ListFirst(Head));
    ListUnlink(&Node->Link);
    gBS->ReinstallProtocolInterface(Node->Handle, &gEfiShellProtocolGuid, ShellRecord, Node->Interface);
    PoolRelease(Node);
  }
}
