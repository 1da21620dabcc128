// Path and file-list helpers of the command library.
#include "shell/support/PathHelpers.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"
#include "shell/support/LegacyShell.h"
#include "shell/support/ShellClient.h"

namespace {

// Opens Name read-only and closes it again: the open's status, and on success whether it is a directory.
// Kept apart from the answers below because a missing name also opens with EFI_NOT_FOUND.
EFI_STATUS ProbeNamedFile(const CHAR16 *Name, BOOLEAN *IsDirectory) {
  // The open asks for read access only, so probing a missing name cannot create it. When the open
  // fails *IsDirectory keeps the caller's value, which is why the callers here set it to FALSE
  // first and look at it only after success.
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = OpenNamedFile(Name, &Handle, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  *IsDirectory = FileProtoIsDirectory(Handle) == EFI_SUCCESS;
  ClientCloseFile(&Handle);
  return EFI_SUCCESS;
}

// Success for a file, EFI_NOT_FOUND for a directory, the open error otherwise.
EFI_STATUS OpensAsFile(const CHAR16 *Name) {
  BOOLEAN IsDirectory = FALSE;
  EFI_STATUS Status = ProbeNamedFile(Name, &IsDirectory);
  if (EFI_ERROR(Status)) return Status;
  return IsDirectory ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

// Splits the path into a base directory and a rest, then joins them. With FS1 currently at
// "FS1:\docs", "FS1:a" gives "FS1:\docs\a" and "FS1:\a" gives "FS1:\a". Without a base the path is
// normalised as given. Null input or a failed allocation gives null.
CHAR16 *MakeFullPath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  const CHAR16 *Base = nullptr;
  const CHAR16 *Rest = Path;
  if (const CHAR16 *Colon = WideFind(Path, u":")) {
    // The + 1 keeps the colon in the mapping name: for "FS1:x" the colon is at index 3, so four
    // characters, "FS1:", are copied and Rest points at "x".
    CHAR16 *MapName = WideDuplicateN(Path, static_cast<UINTN>(Colon - Path) + 1);
    if (MapName == nullptr) return nullptr;
    Base = ClientGetCurDir(MapName);
    PoolRelease(MapName);
    Rest = Colon + 1;
  } else {
    Base = ClientGetEnv(u"cwd");
  }
  CHAR16 *Full = nullptr;
  if (Base == nullptr) {
    Full = WideDuplicate(Path);
  } else if (Rest[0] == u'\\' || Rest[0] == u'/') {
    // A rooted rest replaces the directory part of the base and keeps its mapping: for base
    // "FS0:\docs" the colon is at 3, Keep is 4, and "\x" becomes "FS0:\x".
    const CHAR16 *BaseColon = WideFind(Base, u":");
    UINTN Keep = BaseColon != nullptr ? static_cast<UINTN>(BaseColon - Base) + 1 : WideLength(Base);
    CHAR16 *Root = WideDuplicateN(Base, Keep);
    Full = Root == nullptr ? nullptr : AppendFormat(Root, u"%s", Rest);
    // AppendFormat builds a new string and leaves its first argument alone, so Root still has to
    // be released here.
    PoolRelease(Root);
  } else {
    Full = AppendFormat(nullptr, u"%s\\%s", Base, Rest);
  }
  return Full == nullptr ? nullptr : PathNormalize(Full);
}

EFI_STATUS IsFilePath(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  return OpensAsFile(Name);
}

// The probe's answer is final when the name opens; the checks below run only after a failed open.
// Every way through the shell-protocol block returns, so the older environment is consulted only
// when that protocol is absent.
EFI_STATUS IsDirectoryPath(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN IsDirectory = FALSE;
  EFI_STATUS Status = ProbeNamedFile(Name, &IsDirectory);
  if (!EFI_ERROR(Status)) return IsDirectory ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (gClientShell != nullptr) {
    const CHAR16 *Colon = WideFind(Name, u":");
    if (Colon == nullptr) return Status;
    // "FS2:" and "FS2:\" name the mapping itself, even when its volume does not open.
    if (Colon[1] != 0 && !(Colon[1] == u'\\' && Colon[2] == 0)) return Status;
    CHAR16 *MapName = WideDuplicateN(Name, static_cast<UINTN>(Colon - Name) + 1);
    if (MapName == nullptr) return EFI_OUT_OF_RESOURCES;
    BOOLEAN Known = gClientShell->GetDevicePathFromMap(MapName) != nullptr;
    PoolRelease(MapName);
    return Known ? EFI_SUCCESS : Status;
  }
  if (gClientLegacyEnvironment != nullptr) {
    const CHAR16 *Backslash = WideFind(Name, u"\\");
    if (Backslash != nullptr && Backslash[1] == 0) return EFI_SUCCESS;
  }
  return Status;
}

// Candidates go through OpensAsFile, so a directory of the same name does not end the search. Even
// an unchanged name comes back as a new buffer, which lets the caller free the result in all
// cases.
CHAR16 *FindFileAlongPath(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  if (OpensAsFile(Name) == EFI_SUCCESS) return WideDuplicate(Name);
  if (const CHAR16 *Cwd = ClientGetEnv(u"cwd")) {
    CHAR16 *Candidate = AppendFormat(nullptr, u"%s\\%s", Cwd, Name);
    if (Candidate != nullptr && OpensAsFile(Candidate) == EFI_SUCCESS) return Candidate;
    PoolRelease(Candidate);
  }
  const CHAR16 *PathVariable = ClientGetEnv(u"path");
  if (PathVariable == nullptr) return nullptr;
  // Splitting writes terminators over the semicolons, so it works on a copy and leaves the
  // environment's own string intact.
  CHAR16 *Elements = WideDuplicate(PathVariable);
  if (Elements == nullptr) return nullptr;
  // Dropping one leading backslash keeps the join from doubling it: "\a.efi" in "FS0:\tools" gives
  // "FS0:\tools\a.efi".
  const CHAR16 *Leaf = Name[0] == u'\\' ? Name + 1 : Name;
  CHAR16 *Found = nullptr;
  for (CHAR16 *Element = Elements; Element != nullptr && Found == nullptr;) {
    CHAR16 *Next = const_cast<CHAR16 *>(WideFind(Element, u";"));
    if (Next != nullptr) *Next++ = 0;
    // Empty elements, as in "a;;b", are skipped. This also guards Element[Length - 1] below, which
    // would wrap for a length of zero.
    if (*Element != 0) {
      UINTN Length = WideLength(Element);
      BOOLEAN EndsWithSeparator = Element[Length - 1] == u'\\';
      const CHAR16 *Directory = Element;
      CHAR16 *Candidate = EndsWithSeparator ? AppendFormat(nullptr, u"%s%s", Directory, Leaf)
                                            : AppendFormat(nullptr, u"%s\\%s", Directory, Leaf);
      if (Candidate != nullptr && OpensAsFile(Candidate) == EFI_SUCCESS) {
        Found = Candidate;
      } else {
        PoolRelease(Candidate);
      }
    }
    Element = Next;
  }
  PoolRelease(Elements);
  return Found;
}

// The buffer is sized for the whole text and Out never gets ahead of the reading position, so
// compacting cannot overrun it.
EFI_STATUS CopyWithoutQuotes(const CHAR16 *Text, CHAR16 **CopyOut) {
  if (Text == nullptr || CopyOut == nullptr) return EFI_INVALID_PARAMETER;
  *CopyOut = WideDuplicate(Text);
  if (*CopyOut == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Out = *CopyOut;
  for (const CHAR16 *In = Text; *In != 0; In++) {
    if (*In != u'"') *Out++ = *In;
  }
  *Out = 0;
  return EFI_SUCCESS;
}

EFI_STATUS OpenFilesByPattern(const CHAR16 *Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  if (Pattern == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  // The older environment's file-list service is not bound by the client library.
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;
  CHAR16 *Clean = nullptr;
  EFI_STATUS Status = CopyWithoutQuotes(Pattern, &Clean);
  if (EFI_ERROR(Status)) return Status;
  if (*FileList == nullptr) {
    *FileList = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (*FileList == nullptr) {
      PoolRelease(Clean);
      return EFI_OUT_OF_RESOURCES;
    }
    // The new head must be linked to itself before use, since the emptiness test below and
    // FirstEntry both work from its Link.
    ListInit(&(*FileList)->Link);
  }
  Status = gClientShell->OpenFileList(Clean, OpenMode, FileList);
  PoolRelease(Clean);
  gClientShell->RemoveDupInFileList(FileList);
  // An empty list means no match whatever OpenFileList reported. If there are entries, its status
  // is passed on unchanged, so a caller can get an error together with a list it must still
  // release.
  if (ListIsEmpty(&(*FileList)->Link)) {
    gClientShell->FreeFileList(FileList);
    *FileList = nullptr;
    return EFI_NOT_FOUND;
  }
  return Status;
}

EFI_STATUS FileExistsByPattern(const CHAR16 *Pattern) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &List);
  // Tests the list rather than the status, because an error may come with entries.
  if (List != nullptr) ReleaseFileList(&List);
  return Status;
}

VOID DeleteNamedFile(const CHAR16 *Name) {
  // The existence check has to come first: the open below carries the create flag and would
  // otherwise make a missing file just to delete it.
  if (FileExistsByPattern(Name) != EFI_SUCCESS) return;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (OpenNamedFile(Name, &Handle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS) {
    ClientDeleteFile(&Handle);
  }
}

EFI_STATUS ReleaseFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;
  return gClientShell->FreeFileList(FileList);
}
