// touch: set files' time stamps to the current time.
#include "Level3Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level3;

// Sets the modification and access times of files to the current time, and with -r those of the
// entries below a directory too. RunTouchCommand expands each argument into a list of opened files
// and passes them one by one to TouchFileTree, which stamps the entry and then calls itself for
// the children. TouchFileTree closes the child handles it opened, but leaves the handle it was
// given to its caller. The walk within a tree stops at its first error, while other files of the
// argument are still tried.
const ARG_OPTION kTouchOptions[] = {{u"-r", ArgKindFlag}, {nullptr, ArgKindEnd}};

EFI_STATUS TouchFileTree(const CHAR16 *Name, SHELL_FILE_HANDLE Handle, BOOLEAN Recursive) {
  EFI_FILE_INFO *Info = gClientShell->GetFileInfo(Handle);
  if (Info == nullptr) {
    Say(STR_L3_CANNOT_OPEN, u"touch", Name);
    return EFI_DEVICE_ERROR;
  }
  // Refused before any stamp is written; a read-only directory is not entered either.
  if ((Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
    PoolRelease(Info);
    Say(STR_L3_CANNOT_OPEN, u"touch", Name);
    return EFI_ACCESS_DENIED;
  }
  EFI_TIME Now;
  // Without the clock the stamps stay as they were and the walk goes on.
  if (!EFI_ERROR(gRT->GetTime(&Now, nullptr))) {
    Info->ModificationTime = Now;
    Info->LastAccessTime = Now;
    // The whole record read above is written back with only the two times changed, so creation
    // time and attributes are passed as they were.
    EFI_STATUS Status = gClientShell->SetFileInfo(Handle, Info);
    if (EFI_ERROR(Status)) {
      PoolRelease(Info);
      Say(STR_L3_CANNOT_OPEN, u"touch", Name);
      return Status;
    }
  }
  // Read before Info is released, as the flag is needed below.
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolRelease(Info);
  if (!Directory || !Recursive) return EFI_SUCCESS;

  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(gClientShell->FindFilesInDir(Handle, &List))) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr && !EFI_ERROR(Status);
       Entry = NextEntry(List, Entry)) {
    // Dot entries lead to the directory itself or its parent, so following them would make the
    // recursion endless.
    if (IsDotName(Entry->FileName)) continue;
    SHELL_FILE_HANDLE Child = nullptr;
    // Opened for writing because the child's time stamps will be changed.
    if (EFI_ERROR(gClientShell->OpenFileByName(Entry->FullName, &Child, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE))) {
      Say(STR_L3_CANNOT_OPEN, u"touch", Entry->FullName);
      Status = EFI_ACCESS_DENIED;
      break;
    }
    Status = TouchFileTree(Entry->FullName, Child, TRUE);
    // Closed on success and failure alike, before the loop tests Status.
    gClientShell->CloseFile(Child);
  }
  // A failed release is reported only when the walk succeeded, so it does not hide an earlier
  // error.
  if (EFI_ERROR(gClientShell->FreeFileList(&List)) && !EFI_ERROR(Status)) Status = EFI_INVALID_PARAMETER;
  return Status;
}

}  // namespace

COMMAND_STATUS RunTouchCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kTouchOptions, FALSE, u"touch", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  BOOLEAN Recursive = HasArgFlag(Package, u"-r");
  if (CountPositionalArgs(Package) < 2) {
    FreeArgPackage(Package);
    return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_FEW_ARGS, u"touch");
  }
  BOOLEAN Failed = FALSE;
  for (UINTN Position = 1; GetPositionalArg(Package, Position) != nullptr && Result != SHELL_ABORTED; ++Position) {
    const CHAR16 *Argument = GetPositionalArg(Package, Position);
    EFI_SHELL_FILE_INFO *List = nullptr;
    EFI_STATUS Status = OpenFilesByPattern(Argument, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List);
    if (Status == EFI_NOT_FOUND) {
      Say(STR_L3_FILE_NOT_FOUND, u"touch", Argument);
      continue;
    }
    if (EFI_ERROR(Status)) {
      Say(STR_L3_INVALID_ARG, u"touch", Argument);
      Result = SHELL_NOT_FOUND;
      Failed = TRUE;
    }
    for (EFI_SHELL_FILE_INFO *Entry = Failed ? nullptr : FirstEntry(List); Entry != nullptr;
         Entry = NextEntry(List, Entry)) {
      if (IsBreakRequested()) {
        Result = SHELL_ABORTED;
        // Leaves only this loop; the list is still released, then the outer loop ends on
        // SHELL_ABORTED.
        break;
      }
      if (EFI_ERROR(Entry->Status) || Entry->Handle == nullptr) {
        Say(STR_L3_CANNOT_OPEN, u"touch", Entry->FileName);
        Result = SHELL_NOT_FOUND;
        continue;
      }
      EFI_STATUS Touched = TouchFileTree(Entry->FullName, Entry->Handle, Recursive);
      if (Touched == EFI_ACCESS_DENIED) {
        // Already reported; a file left untouched is still a failure.
        Result = SHELL_ACCESS_DENIED;
      } else if (EFI_ERROR(Touched)) {
        Say(STR_L3_CANNOT_OPEN, u"touch", Entry->FileName);
        Result = SHELL_NOT_FOUND;
      }
    }
    ReleaseFileList(&List);
  }
  FreeArgPackage(Package);
  return Result;
}
