// Replacing a file safely: a new file is written beside its target under a free name and put in the
// target's place only when it is complete, so a failure never leaves a half-written target.
#include "shell/support/ReplaceFile.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// The last item of a path (after its last "\" or ":").
const CHAR16 *LastPathItem(const CHAR16 *Path) {
  const CHAR16 *Item = Path;
  for (const CHAR16 *Walk = Path; *Walk != 0; ++Walk) {
    if ((*Walk == u'\\' || *Walk == u':') && Walk[1] != 0) Item = Walk + 1;
  }
  return Item;
}

BOOLEAN FileExistsByName(const CHAR16 *Path) {
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(Path, &Handle, EFI_FILE_MODE_READ))) return FALSE;
  gClientShell->CloseFile(Handle);
  return TRUE;
}

// Gives the open file a new name (its last item, or a path from the root for a move in its volume).
// EFI_UNSUPPORTED when renaming is impossible here: the firmware refused it, or answered success but the
// name read back is not the new one.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE Handle, const CHAR16 *NewName) {
  EFI_FILE_INFO *Info = gClientShell->GetFileInfo(Handle);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  UINTN NameBytes = WideByteSize(NewName);
  UINTN Size = SIZE_OF_EFI_FILE_INFO + NameBytes;
  auto *Renamed = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(Size));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Renamed != nullptr) {
    MemoryCopy(Renamed, Info, SIZE_OF_EFI_FILE_INFO);
    MemoryCopy(Renamed->FileName, NewName, NameBytes);
    Renamed->Size = Size;
    Status = gClientShell->SetFileInfo(Handle, Renamed);
    if (EFI_ERROR(Status)) Status = EFI_UNSUPPORTED;
    PoolRelease(Renamed);
  }
  PoolRelease(Info);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_INFO *After = gClientShell->GetFileInfo(Handle);
  const CHAR16 *Leaf = NewName;
  for (const CHAR16 *Walk = NewName; *Walk != 0; ++Walk) {
    if (*Walk == u'\\' && Walk[1] != 0) Leaf = Walk + 1;
  }
  BOOLEAN Took = After != nullptr && CommandStriColl(After->FileName, Leaf) == 0;
  PoolRelease(After);
  return Took ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Renames the file at Path to NewName (in its directory) and checks by name that it moved.
EFI_STATUS RenameByName(const CHAR16 *Path, const CHAR16 *NewName) {
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = gClientShell->OpenFileByName(Path, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Status)) return Status;
  Status = RenameOpenFile(Handle, NewName);
  gClientShell->CloseFile(Handle);
  if (!EFI_ERROR(Status) && CommandStriColl(LastPathItem(Path), NewName) != 0 && FileExistsByName(Path))
    Status = EFI_UNSUPPORTED;
  return Status;
}

EFI_STATUS DeleteByName(const CHAR16 *Path) {
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = gClientShell->OpenFileByName(Path, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Status)) return Status;
  Status = gClientShell->DeleteFile(Handle);
  if (!EFI_ERROR(Status) && FileExistsByName(Path)) Status = EFI_ACCESS_DENIED;
  return Status;
}

// A name beside Path that does not exist yet: Path + Suffix, then Path + Suffix + 1..99.
CHAR16 *FreeNameBeside(const CHAR16 *Path, const CHAR16 *Suffix) {
  for (UINT32 Number = 0; Number < 100; ++Number) {
    CHAR16 Digits[8] = {};
    if (Number > 0) {
      UINTN At = 0;
      if (Number >= 10) Digits[At++] = static_cast<CHAR16>(u'0' + Number / 10);
      Digits[At] = static_cast<CHAR16>(u'0' + Number % 10);
    }
    CHAR16 *Name = nullptr;
    UINTN Size = 0;
    GrowAppend(&Name, &Size, Path, 0);
    if (Name != nullptr) GrowAppend(&Name, &Size, Suffix, 0);
    if (Name != nullptr) GrowAppend(&Name, &Size, Digits, 0);
    if (Name == nullptr) return nullptr;
    if (!FileExistsByName(Name)) return Name;
    PoolRelease(Name);
  }
  return nullptr;
}

// Puts the finished temporary file (still open as Temp) in Target's place. An old target is first
// moved aside and only deleted once the new file carries its name; on a failure it gets its name back.
EFI_STATUS ReplaceWithTemporary(SHELL_FILE_HANDLE Temp, const CHAR16 *Target) {
  const CHAR16 *TargetName = LastPathItem(Target);
  CHAR16 *Aside = nullptr;
  if (FileExistsByName(Target)) {
    Aside = FreeNameBeside(Target, u".old");
    if (Aside == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = RenameByName(Target, LastPathItem(Aside));
    if (EFI_ERROR(Status)) {
      PoolRelease(Aside);
      return Status;
    }
  }
  EFI_STATUS Status = RenameOpenFile(Temp, TargetName);
  if (Aside != nullptr) {
    if (EFI_ERROR(Status)) {
      RenameByName(Aside, TargetName);
    } else {
      DeleteByName(Aside);
    }
    PoolRelease(Aside);
  }
  return Status;
}
