// rm: delete files and directory trees.
#include "CopyMove.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Collects the entries matching all the arguments into one list before deleting anything, so a
// path that isn't found leaves the disk untouched. RunRmCommand then screens each entry and hands
// it to DeleteFileTree, which calls itself for the children and deletes a directory only after its
// contents. Handles belong to the list entries, so whenever one is closed or used up its field is
// set to null before the list is released.
const ARG_OPTION kRmOptions[] = {{u"-q", ArgKindFlag}, {nullptr, ArgKindEnd}};

BOOLEAN HasChildren(EFI_SHELL_FILE_INFO *Children) {
  for (EFI_SHELL_FILE_INFO *Child = FirstEntry(Children); Child != nullptr; Child = NextEntry(Children, Child)) {
    // The "." and ".." entries don't count, so a directory holding just these is treated as empty
    // and deleted without a question.
    if (!IsDotName(Child->FileName)) return TRUE;
  }
  return FALSE;
}

// A volume root ("fs0:" or "fs0:\"), or a name that is missing.
BOOLEAN IsVolumeRoot(const CHAR16 *FullName) {
  if (FullName == nullptr || *FullName == 0) return TRUE;
  for (const CHAR16 *Walk = FullName; *Walk != 0; ++Walk) {
    // The length is taken from the colon onward: "fs0:" gives 1 and "fs0:\" gives 2, both roots,
    // while "fs0:\a" gives 3. A name without a colon is not a root.
    if (*Walk == u':') return WideLength(Walk) <= 2;
  }
  return FALSE;
}

// The current directory lies at or below the entry. Compared as names, not as a wildcard pattern, so it
// holds wherever the entry's information or the collation differ from the host's.
BOOLEAN HoldsCurrentDirectory(const EFI_SHELL_FILE_INFO *Entry) {
  return IsAtOrBelow(ClientGetCurDir(nullptr), Entry->FullName);
}

}  // namespace

// Works depth first and returns 0 or the first failure met below Entry. Children deleted before
// that failure stay deleted, and the directories above it are kept. The caller must pass an open
// handle, which is used up by the deletion.
COMMAND_STATUS DeleteFileTree(EFI_SHELL_FILE_INFO *Entry, BOOLEAN Quiet) {
  // Tested before the children are listed, so a read-only directory keeps its contents too.
  if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
    return Fail(SHELL_ACCESS_DENIED, STR_L2_READ_ONLY_ENTRY, u"rm", Entry->FullName);
  }
  if (IsDirectoryEntry(Entry)) {
    EFI_SHELL_FILE_INFO *Children = nullptr;
    if (EFI_ERROR(gClientShell->FindFilesInDir(Entry->Handle, &Children))) return SHELL_DEVICE_ERROR;
    COMMAND_STATUS Result = 0;
    // The question comes up again for each non-empty directory further down, because the recursion
    // passes through here.
    if (HasChildren(Children) && !Quiet) {
      Say(STR_L2_REMOVE_SUBTREE_PROMPT, Entry->FullName);
      VOID *Response = nullptr;
      EFI_STATUS Status = PromptForAnswer(PromptYesNo, nullptr, &Response);
      // Anything but a clear yes, including a failed prompt, aborts before a child is touched.
      if (EFI_ERROR(Status) || Response == nullptr || *static_cast<PROMPT_ANSWER *>(Response) != AnswerYes) {
        Result = SHELL_ABORTED;
      }
      PoolRelease(Response);
    }
    for (EFI_SHELL_FILE_INFO *Child = FirstEntry(Children); Child != nullptr && Result == 0;
         Child = NextEntry(Children, Child)) {
      if (IsDotName(Child->FileName)) continue;
      if (Child->Handle != nullptr) {
        gClientShell->CloseFile(Child->Handle);
        // Cleared at once, because the loop may leave before the reopening and the list must not
        // hold a closed handle when it is freed.
        Child->Handle = nullptr;
      }
      CHAR16 *Name = nullptr;
      // A child's full name may lack its volume. It then borrows the mapping of its parent, so
      // that "\a\b" found under "fs0:\a" is looked up on fs0: and not on the current volume.
      if (HasColon(Child->FullName)) {
        Name = WideDuplicate(Child->FullName);
      } else {
        CHAR16 *Map = MappingPart(Entry->FullName);
        Name = Map != nullptr ? JoinPath(Map, Child->FullName) : WideDuplicate(Child->FullName);
        PoolRelease(Map);
      }
      if (Name == nullptr) {
        Result = SHELL_OUT_OF_RESOURCES;
        break;
      }
      // Reopened by name to get a handle with write access for the deletion.
      EFI_STATUS Status = gClientShell->OpenFileByName(Name, &Child->Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
      PoolRelease(Name);
      if (EFI_ERROR(Status)) {
        Child->Handle = nullptr;
        Result = StatusCode(Status);
        break;
      }
      Result = DeleteFileTree(Child, Quiet);
    }
    gClientShell->FreeFileList(&Children);
    if (Result != 0) return Result;
  }
  // For "." or ".." the contents are deleted but the entry itself stays.
  if (IsDotName(Entry->FileName)) return 0;
  if (!Quiet) Say(STR_L2_DELETING, Entry->FullName);
  EFI_STATUS Status = gClientShell->DeleteFile(Entry->Handle);
  // DeleteFile closes the handle even when it fails, so it is cleared before the status is looked
  // at. Otherwise releasing the list would close it twice.
  Entry->Handle = nullptr;
  if (EFI_ERROR(Status)) return Fail(SHELL_ACCESS_DENIED, STR_L2_DELETE_ERROR, Status);
  if (!Quiet) Say(STR_L2_DELETE_OK);
  return 0;
}

}  // namespace level2

using namespace level2;

COMMAND_STATUS RunRmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  const COMMAND_OPENING Opening = {u"rm", kRmOptions,          FALSE, &gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, 2,
                                   0,     STR_L2_TOO_FEW_ARGS, 0};
  if (!OpenCommand(&Opening, &Package, &Result)) return Result;
  BOOLEAN Quiet = HasArgFlag(Package, u"-q");
  EFI_SHELL_FILE_INFO *List = nullptr;
  for (UINTN Position = 1; GetPositionalArg(Package, Position) != nullptr; ++Position) {
    const CHAR16 *Path = GetPositionalArg(Package, Position);
    if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
      Result = Fail(SHELL_NOT_FOUND, STR_L2_FILE_NOT_FOUND, u"rm", Path);
      break;
    }
  }
  // Starts with no entry when a path wasn't found, which skips the deletions but still reaches the
  // cleanup.
  for (EFI_SHELL_FILE_INFO *Entry = Result == 0 ? FirstEntry(List) : nullptr; Entry != nullptr;
       Entry = NextEntry(List, Entry)) {
    if (IsDotName(Entry->FileName)) continue;
    if (IsBreakRequested()) {
      Result = SHELL_ABORTED;
      break;
    }
    if (EFI_ERROR(Entry->Status) || Entry->Handle == nullptr) {
      Result =
          Fail(SHELL_ACCESS_DENIED, STR_L2_DELETE_OPEN_ERROR, EFI_ERROR(Entry->Status) ? Entry->Status : EFI_NOT_FOUND);
      break;
    }
    // With the current directory at "fs0:\a\b", removing "fs0:\a" is refused, since it would take
    // the current directory away too.
    if (IsVolumeRoot(Entry->FullName) || HoldsCurrentDirectory(Entry)) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_DELETE_INVALID_TARGET, Entry->FullName);
      break;
    }
    Result = DeleteFileTree(Entry, Quiet);
  }
  ReleaseFileList(&List);
  FreeArgPackage(Package);
  return Result;
}
