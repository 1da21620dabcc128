// The copy and move engine of cp and mv: copy files and trees; move or rename them (a rename inside
// one volume, a copy and delete across volumes).
//
// A copied file is written to "<target>.partial-copy" beside its target and put in the target's place
// only once all of it is written and its size checked, so a failed copy (a read error, a short write, a
// full volume) leaves the old target as it was. The old target is moved aside as "<target>.previous-copy"
// and deleted once the new file carries its name. Firmware that answers a rename with success and changes
// nothing is caught by looking at the result; there the new file is copied into the target's place
// instead, the old target being deleted only once the whole new copy stands verified beside it. A copy
// cut short (a reset, a kill) leaves one of the two files whole under its telling name, and the next copy
// to that target puts things right first.
#include "CopyMove.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ReplaceFile.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// A copy moves its file in pieces of up to this much: big enough that the per-call cost of the file
// layers is lost in the data, small enough to stay in a processor's cache between the read and the write.
constexpr UINTN kCopyChunkMost = 256 * 1024;
constexpr UINTN kCopyChunkLeast = 4096;

// The piece size for a file of Size bytes: no bigger than the file needs.
UINTN CopyChunkFor(UINT64 Size) {
  if (Size >= kCopyChunkMost) return kCopyChunkMost;
  UINTN Chunk = kCopyChunkLeast;
  while (Chunk < Size) Chunk *= 2;
  return Chunk;
}

UINTN CountEntries(EFI_SHELL_FILE_INFO *List) {
  UINTN Count = 0;
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
    if (!IsDotName(Entry->FileName)) ++Count;
  }
  return Count;
}

// "fs0:\" for a current directory on fs0:, or null.
CHAR16 *CurrentRoot() {
  CHAR16 *Map = MappingPart(ClientGetCurDir(nullptr));
  CHAR16 *Root = Map != nullptr ? Concat(Map, u"\\") : nullptr;
  PoolRelease(Map);
  return Root;
}

// The size of the file at Path, or MAX_UINT64 when it cannot be read.
UINT64 SizeByName(const CHAR16 *Path) {
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(Path, &Handle, EFI_FILE_MODE_READ))) return MAX_UINT64;
  UINT64 Size = MAX_UINT64;
  if (EFI_ERROR(gClientShell->GetFileSize(Handle, &Size))) Size = MAX_UINT64;
  gClientShell->CloseFile(Handle);
  return Size;
}

constexpr const CHAR16 *kPartialSuffix = u".partial-copy";
constexpr const CHAR16 *kPreviousSuffix = u".previous-copy";

// What an earlier copy to Target left when it was cut short: with no target, the old one moved aside
// gets its name back; beside a target that is there, the aside copy and an unfinished new copy go.
// FALSE when that cannot be done (nothing is lost: the files stay under their names).
BOOLEAN RecoverInterruptedCopy(const CHAR16 *Target, const CHAR16 *Partial, const CHAR16 *Previous) {
  if (FileExistsByName(Previous)) {
    if (!FileExistsByName(Target)) {
      if (EFI_ERROR(RenameByName(Previous, LastPathItem(Target)))) return FALSE;
    } else if (EFI_ERROR(DeleteByName(Previous))) {
      return FALSE;
    }
  }
  return !FileExistsByName(Partial) || !EFI_ERROR(DeleteByName(Partial));
}

// Copies the whole file From into a new file To (which must not exist) and checks its size.
EFI_STATUS CopyIntoNewFile(const CHAR16 *From, const CHAR16 *To) {
  SHELL_FILE_HANDLE In = nullptr, Out = nullptr;
  EFI_STATUS Status = gClientShell->OpenFileByName(From, &In, EFI_FILE_MODE_READ);
  if (EFI_ERROR(Status)) return Status;
  Status = OpenNamedFile(To, &Out, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  UINT64 Size = 0;
  UINTN Chunk = CopyChunkFor(EFI_ERROR(gClientShell->GetFileSize(In, &Size)) ? 0 : Size);
  VOID *Buffer = EFI_ERROR(Status) ? nullptr : PoolAlloc(Chunk);
  if (!EFI_ERROR(Status) && Buffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  while (!EFI_ERROR(Status)) {
    UINTN Got = Chunk;
    Status = ClientReadFile(In, &Got, Buffer);
    if (EFI_ERROR(Status) || Got == 0) break;
    UINTN Put = Got;
    Status = ClientWriteFile(Out, &Put, Buffer);
    if (!EFI_ERROR(Status) && Put != Got) Status = EFI_DEVICE_ERROR;
    if (Got < Chunk) break;
  }
  if (!EFI_ERROR(Status)) Status = gClientShell->FlushFile(Out);
  PoolRelease(Buffer);
  // A half-written To goes, so that no broken file carries the target's name.
  if (Out != nullptr && EFI_ERROR(Status)) {
    gClientShell->DeleteFile(Out);
  } else if (Out != nullptr) {
    Status = gClientShell->CloseFile(Out);
    if (!EFI_ERROR(Status) && SizeByName(To) != SizeByName(From)) Status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(Status)) DeleteByName(To);
  }
  gClientShell->CloseFile(In);
  return Status;
}

// Puts the finished, checked new copy (Partial, closed) in Target's place. Where renaming works, an old
// target is moved aside first and deleted once the new file carries its name. Where it does not, the old
// target is deleted and the new copy copied into its place, and only then is Partial deleted.
EFI_STATUS ReplaceWithPartial(const CHAR16 *Partial, const CHAR16 *Previous, const CHAR16 *Target) {
  BOOLEAN HadTarget = FileExistsByName(Target);
  EFI_STATUS Status = HadTarget ? RenameByName(Target, LastPathItem(Previous)) : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    Status = RenameByName(Partial, LastPathItem(Target));
    if (EFI_ERROR(Status) && HadTarget) {
      // The old target gets its name back; if even that fails, it stays whole under its aside name.
      RenameByName(Previous, LastPathItem(Target));
      if (Status != EFI_UNSUPPORTED) return Status;
    } else if (!EFI_ERROR(Status)) {
      if (HadTarget) DeleteByName(Previous);
      return EFI_SUCCESS;
    }
  }
  if (Status != EFI_UNSUPPORTED) return Status;
  // No renaming here: the new copy stands whole beside the target, so the target may go now.
  if (FileExistsByName(Target)) {
    Status = DeleteByName(Target);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = CopyIntoNewFile(Partial, Target);
  if (EFI_ERROR(Status)) return Status;  // Partial stays: the whole new copy under its telling name
  DeleteByName(Partial);
  return EFI_SUCCESS;
}

// Reads the stored answer or asks. TRUE: go on and overwrite; FALSE with *Result: skip (0) or stop (21).
BOOLEAN ConfirmOverwrite(PROMPT_ANSWER *Answer, BOOLEAN Silent, COMMAND_STATUS *Result) {
  *Result = 0;
  if (Silent || *Answer == AnswerAll) return TRUE;
  if (*Answer == AnswerCancel) {
    *Result = SHELL_ABORTED;
    return FALSE;
  }
  VOID *Response = nullptr;
  EFI_STATUS Status =
      PromptWithHiiString(PromptYesNoAllCancel, STR_L2_OVERWRITE_PROMPT, gShellLevel2HiiHandle, &Response);
  PROMPT_ANSWER Given = AnswerNone;
  if (!EFI_ERROR(Status) && Response != nullptr) Given = *static_cast<PROMPT_ANSWER *>(Response);
  PoolRelease(Response);
  switch (Given) {
    case AnswerYes:
      return TRUE;
    case AnswerNo:
      return FALSE;
    case AnswerAll:
      *Answer = AnswerAll;
      return TRUE;
    case AnswerCancel:
      *Answer = AnswerCancel;
      *Result = SHELL_ABORTED;
      return FALSE;
    default:
      *Result = SHELL_ABORTED;
      return FALSE;
  }
}

COMMAND_STATUS CopyFileData(const CHAR16 *Source, const CHAR16 *Target, const CHAR16 *Name) {
  SHELL_FILE_HANDLE In = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(Source, &In, EFI_FILE_MODE_READ))) {
    return Fail(SHELL_ACCESS_DENIED, STR_L2_SOURCE_OPEN_FAILED, Name, Source);
  }
  COMMAND_STATUS Result = 0;
  // A read-only target stays: it could be neither deleted nor replaced.
  SHELL_FILE_HANDLE Old = nullptr;
  if (!EFI_ERROR(gClientShell->OpenFileByName(Target, &Old, EFI_FILE_MODE_READ))) {
    EFI_FILE_INFO *Info = gClientShell->GetFileInfo(Old);
    gClientShell->CloseFile(Old);
    BOOLEAN Locked = Info == nullptr || (Info->Attribute & (EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY)) != 0;
    PoolRelease(Info);
    if (Locked) Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_OPEN_FAILED, Name, Target);
  }

  // The old target stays until the end, so the whole source must fit beside it.
  UINT64 Needed = 0;
  if (Result == 0 && !EFI_ERROR(gClientShell->GetFileSize(In, &Needed))) {
    EFI_FILE_SYSTEM_INFO *Volume = GetVolumeInfoOfPath(Target);
    if (Volume != nullptr && Volume->FreeSpace < Needed) Result = Fail(SHELL_VOLUME_FULL, STR_L2_NO_SPACE, Name);
    PoolRelease(Volume);
  }

  CHAR16 *TempName = Result == 0 ? Concat(Target, kPartialSuffix) : nullptr;
  CHAR16 *Previous = Result == 0 ? Concat(Target, kPreviousSuffix) : nullptr;
  if (Result == 0 && (TempName == nullptr || Previous == nullptr))
    Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, Name);
  if (Result == 0 && !RecoverInterruptedCopy(Target, TempName, Previous)) {
    Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_OPEN_FAILED, Name, Target);
  }
  SHELL_FILE_HANDLE Out = nullptr;
  if (Result == 0 &&
      EFI_ERROR(OpenNamedFile(TempName, &Out, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    Out = nullptr;
    Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_OPEN_FAILED, Name, Target);
  }
  VOID *Buffer = nullptr;
  UINTN Chunk = CopyChunkFor(Needed);
  if (Result == 0) {
    Buffer = PoolAlloc(Chunk);
    if (Buffer == nullptr) Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, Name);
  }
  while (Result == 0) {
    UINTN Got = Chunk;
    EFI_STATUS Status = ClientReadFile(In, &Got, Buffer);
    if (EFI_ERROR(Status)) {
      Result = Fail(StatusCode(Status), STR_L2_READ_ERROR, Name, Source);
      break;
    }
    if (Got > 0) {
      UINTN Put = Got;
      Status = ClientWriteFile(Out, &Put, Buffer);
      if (EFI_ERROR(Status) || Put != Got) {
        // A short write without an error status is still a failed copy.
        Result = Fail(EFI_ERROR(Status) ? StatusCode(Status) : SHELL_DEVICE_ERROR, STR_L2_WRITE_ERROR, Name, Target);
        break;
      }
    }
    if (Got < Chunk) break;
  }
  if (Result == 0) {
    EFI_STATUS Status = gClientShell->FlushFile(Out);
    if (EFI_ERROR(Status)) Result = Fail(StatusCode(Status), STR_L2_WRITE_ERROR, Name, Target);
  }
  if (Out != nullptr) {
    if (Result != 0) {
      gClientShell->DeleteFile(Out);
    } else {
      // Firmware that keeps writes back may only learn at the close that they failed.
      EFI_STATUS Status = gClientShell->CloseFile(Out);
      if (EFI_ERROR(Status)) {
        DeleteByName(TempName);
        Result = Fail(StatusCode(Status), STR_L2_WRITE_ERROR, Name, Target);
      }
    }
  }
  // Firmware can answer a write with success and keep less: the new copy must be all there.
  UINT64 SourceSize = 0;
  if (Result == 0 && (EFI_ERROR(gClientShell->GetFileSize(In, &SourceSize)) || SizeByName(TempName) != SourceSize)) {
    DeleteByName(TempName);
    Result = Fail(SHELL_DEVICE_ERROR, STR_L2_WRITE_ERROR, Name, Target);
  }
  if (Result == 0 && EFI_ERROR(ReplaceWithPartial(TempName, Previous, Target))) {
    Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_OPEN_FAILED, Name, Target);
  }
  PoolRelease(Buffer);
  PoolRelease(TempName);
  PoolRelease(Previous);
  gClientShell->CloseFile(In);
  return Result;
}

// Every directory above the last item, from the top down but not the mapping root, must open.
EFI_STATUS CheckParentDirectories(const CHAR16 *Path) {
  CHAR16 *Copy = WideDuplicate(Path);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Start = 0;
  for (UINTN Index = 0; Copy[Index] != 0; ++Index) {
    if (Copy[Index] == u':') Start = Index + 1;
  }
  if (Copy[Start] == u'\\') ++Start;
  for (UINTN Index = Start; Copy[Index] != 0 && !EFI_ERROR(Status); ++Index) {
    if (Copy[Index] != u'\\' || Index == Start) continue;
    Copy[Index] = 0;
    SHELL_FILE_HANDLE Handle = nullptr;
    Status = OpenNamedFile(Copy, &Handle, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status)) gClientShell->CloseFile(Handle);
    Copy[Index] = u'\\';
  }
  PoolRelease(Copy);
  return Status;
}

}  // namespace

// Upper-cased comparison with trailing separators ignored: Inner equals Outer or lies inside it.
BOOLEAN IsAtOrBelow(const CHAR16 *Inner, const CHAR16 *Outer) {
  if (Inner == nullptr || Outer == nullptr) return FALSE;
  UINTN OuterLength = WideLength(Outer);
  while (OuterLength > 0 && Outer[OuterLength - 1] == u'\\') --OuterLength;
  UINTN InnerLength = WideLength(Inner);
  while (InnerLength > 0 && Inner[InnerLength - 1] == u'\\') --InnerLength;
  if (InnerLength < OuterLength || CompareLeadingCharsNoCase(Inner, Outer, OuterLength) != 0) return FALSE;
  return InnerLength == OuterLength || Inner[OuterLength] == u'\\';
}

COMMAND_STATUS CopyOneFile(const CHAR16 *Source, const CHAR16 *Target, PROMPT_ANSWER *Answer, BOOLEAN Silent,
                           const CHAR16 *Name) {
  if (WideCompare(Source, Target) == 0) return 0;
  if (!EFI_ERROR(FileExistsByPattern(Target))) {
    COMMAND_STATUS Result = 0;
    if (!ConfirmOverwrite(Answer, Silent, &Result)) return Result;
  }
  if (!EFI_ERROR(IsDirectoryName(Source))) {
    SHELL_FILE_HANDLE Made = nullptr;
    if (EFI_ERROR(MakeDirectory(Target, &Made))) return Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_DIR_FAILED, Name, Target);
    COMMAND_STATUS Result = 0;
    CHAR16 *Pattern = JoinPath(Source, u"*");
    CHAR16 *Inside = Concat(Target, EndsWithSeparator(Target) ? u"" : u"\\");
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (Pattern == nullptr || Inside == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
    } else if (!EFI_ERROR(OpenFilesByPattern(Pattern, EFI_FILE_MODE_READ, &List))) {
      Result = CopyFileList(List, Inside, Silent, TRUE, Answer);
      ReleaseFileList(&List);
    }
    PoolRelease(Pattern);
    PoolRelease(Inside);
    gClientShell->CloseFile(Made);
    return Result;
  }
  return CopyFileData(Source, Target, Name);
}

COMMAND_STATUS CopyFileList(EFI_SHELL_FILE_INFO *Sources, const CHAR16 *Destination, BOOLEAN Silent, BOOLEAN Recursive,
                            PROMPT_ANSWER *Answer) {
  PROMPT_ANSWER OwnAnswer = AnswerNone;
  BOOLEAN Outermost = Answer == nullptr;
  if (Outermost) Answer = &OwnAnswer;

  CHAR16 *D = nullptr;
  EFI_STATUS Status = CopyWithoutQuotes(Destination, &D);
  if (EFI_ERROR(Status)) return Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_INVALID_PARAMETER;

  COMMAND_STATUS Result = 0;
  BOOLEAN DestIsDirectory = !EFI_ERROR(IsDirectoryName(D));
  UINTN Count = CountEntries(Sources);
  if (!DestIsDirectory && Count > 1) Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_NOT_A_DIRECTORY, u"cp", D);
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(Sources); Entry != nullptr && Result == 0;
       Entry = NextEntry(Sources, Entry)) {
    if (IsDotName(Entry->FileName) || !IsDirectoryEntry(Entry)) continue;
    if (!Recursive) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_COPY_NEEDS_R, u"cp");
    } else if (!DestIsDirectory) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_NOT_A_DIRECTORY, u"cp", D);
    }
  }

  const CHAR16 *Current = ClientGetCurDir(nullptr);
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(Sources); Entry != nullptr && Result == 0;
       Entry = NextEntry(Sources, Entry)) {
    if (IsDotName(Entry->FileName)) continue;
    if (IsBreakRequested()) break;
    CHAR16 *Target = nullptr;
    if (Count == 1 && !DestIsDirectory) {
      if (HasColon(D)) {
        Target = WideDuplicate(D);
      } else if (Current == nullptr) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_DIR_NOT_FOUND, u"cp", D);
        break;
      } else {
        Target = JoinPath(Current, D);
      }
    } else if (D[0] == u'\\' || D[0] == u'/') {
      CHAR16 *Root = CurrentRoot();
      CHAR16 *Dir = Root != nullptr ? JoinPath(Root, D + 1) : nullptr;
      Target = Dir != nullptr ? JoinPath(Dir, Entry->FileName) : nullptr;
      PoolRelease(Dir);
      PoolRelease(Root);
    } else if (!HasColon(D)) {
      CHAR16 *Dir = Current != nullptr ? JoinPath(Current, D) : nullptr;
      Target = Dir != nullptr ? JoinPath(Dir, Entry->FileName) : nullptr;
      PoolRelease(Dir);
    } else {
      Target = JoinPath(D, Entry->FileName);
    }
    if (Target == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    if (EFI_ERROR(CheckParentDirectories(Target))) {
      Result = Fail(SHELL_DEVICE_ERROR, STR_L2_PATH_MISSING, u"cp", static_cast<const CHAR16 *>(Target));
    } else if (IsDirectoryEntry(Entry) && !EFI_ERROR(IsDirectoryName(Target)) &&
               StartsWithNoCase(Entry->FullName, Target)) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_DEST_IS_PARENT, u"cp");
    } else {
      UINTN SourceLength = WideLength(Entry->FullName);
      if (SameTextNoCase(Entry->FullName, Target) ||
          (StartsWithNoCase(Target, Entry->FullName) && Target[SourceLength] == u'\\')) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_SAME_SOURCE_DEST, u"cp");
      }
    }
    if (Result == 0) {
      PathNormalize(Target);
      if (!Silent) Say(STR_L2_COPYING, Entry->FullName, static_cast<const CHAR16 *>(Target));
      Result = CopyOneFile(Entry->FullName, Target, Answer, Silent, u"cp");
    }
    PoolRelease(Target);
  }
  if (Result == 0 && Outermost) Say(STR_L2_OK);
  PoolRelease(D);
  return Result;
}

COMMAND_STATUS ResolveCopyTarget(EFI_SHELL_FILE_INFO *Sources, const CHAR16 *Destination, BOOLEAN Silent,
                                 BOOLEAN Recursive) {
  EFI_SHELL_FILE_INFO *Matches = nullptr;
  COMMAND_STATUS Result = 0;
  if (EFI_ERROR(OpenFilesByPattern(Destination, EFI_FILE_MODE_READ, &Matches)) || FirstEntry(Matches) == nullptr) {
    Result = CopyFileList(Sources, Destination, Silent, Recursive, nullptr);
  } else if (NextEntry(Matches, FirstEntry(Matches)) != nullptr) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_AMBIGUOUS_DEST, u"cp", Destination);
  } else {
    EFI_SHELL_FILE_INFO *Match = FirstEntry(Matches);
    if (Match->Info != nullptr && (Match->Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
      Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DEST_READ_ONLY, u"cp");
    } else {
      Result = CopyFileList(Sources, Match->FullName, Silent, Recursive, nullptr);
    }
  }
  ReleaseFileList(&Matches);
  return Result;
}

namespace {

BOOLEAN SameVolume(const CHAR16 *A, const CHAR16 *B) {
  const CHAR16 *Current = ClientGetCurDir(nullptr);
  CHAR16 *First = MappingPart(HasColon(A) ? A : Current);
  CHAR16 *Second = MappingPart(HasColon(B) ? B : Current);
  BOOLEAN Same = First == nullptr || Second == nullptr || SameTextNoCase(First, Second);
  PoolRelease(First);
  PoolRelease(Second);
  return Same;
}

COMMAND_STATUS StatusResult(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SECURITY_VIOLATION:
      return SHELL_SECURITY_VIOLATION;
    case EFI_WRITE_PROTECTED:
      return SHELL_WRITE_PROTECTED;
    case EFI_OUT_OF_RESOURCES:
      return SHELL_OUT_OF_RESOURCES;
    case EFI_DEVICE_ERROR:
      return SHELL_DEVICE_ERROR;
    case EFI_ACCESS_DENIED:
      return SHELL_ACCESS_DENIED;
    default:
      return SHELL_INVALID_PARAMETER;
  }
}

// Renames Entry to Target (same volume). An existing target is moved aside first and deleted only once
// the entry carries its name.
EFI_STATUS RenameEntry(EFI_SHELL_FILE_INFO *Entry, const CHAR16 *Target, BOOLEAN TargetExists) {
  const CHAR16 *Colon = Target;
  for (const CHAR16 *Walk = Target; *Walk != 0; ++Walk) {
    if (*Walk == u':') Colon = Walk + 1;
  }
  CHAR16 *NewName = Colon[0] == u'\\' ? WideDuplicate(Colon) : Concat(u"\\", Colon);
  if (NewName == nullptr) {
    Say(STR_L2_NO_MEMORY, u"mv");
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Aside = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (TargetExists) {
    Aside = Concat(Target, kPreviousSuffix);
    Status = Aside == nullptr                               ? EFI_OUT_OF_RESOURCES
             : RecoverInterruptedCopy(Target, Aside, Aside) ? EFI_SUCCESS
                                                            : EFI_ACCESS_DENIED;
    if (!EFI_ERROR(Status)) Status = RenameByName(Target, LastPathItem(Aside));
  }
  if (!EFI_ERROR(Status)) {
    Status = RenameOpenFile(Entry->Handle, NewName);
    // A move to another directory keeps the leaf name: the old path must be gone as well.
    if (!EFI_ERROR(Status) && CommandStriColl(Entry->FullName, Target) != 0 && FileExistsByName(Entry->FullName))
      Status = EFI_UNSUPPORTED;
    if (Aside != nullptr) {
      if (EFI_ERROR(Status)) {
        RenameByName(Aside, LastPathItem(Target));
      } else {
        DeleteByName(Aside);
      }
    }
  }
  PoolRelease(Aside);
  PoolRelease(NewName);
  return Status;
}

}  // namespace

COMMAND_STATUS MoveFileList(EFI_SHELL_FILE_INFO *Sources, PROMPT_ANSWER *Answer, const CHAR16 *Destination) {
  CHAR16 *D = nullptr;
  if (EFI_ERROR(CopyWithoutQuotes(Destination, &D))) return SHELL_OUT_OF_RESOURCES;
  const CHAR16 *Current = ClientGetCurDir(nullptr);
  CHAR16 *Base = nullptr;
  UINT64 DestinationAttribute = 0;
  COMMAND_STATUS Result = 0;
  if (D[0] == u'\\' || D[0] == u'/') {
    CHAR16 *Root = CurrentRoot();
    if (Root == nullptr) Result = SHELL_INVALID_PARAMETER;
    Base = Root != nullptr ? Concat(Root, D + 1) : nullptr;
    PoolRelease(Root);
  } else {
    EFI_SHELL_FILE_INFO *Matches = nullptr;
    OpenFilesByPattern(D, EFI_FILE_MODE_READ, &Matches);
    EFI_SHELL_FILE_INFO *Match = FirstEntry(Matches);
    if (Match != nullptr && NextEntry(Matches, Match) != nullptr) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_AMBIGUOUS_DEST, u"mv", D);
    } else if (Match != nullptr) {
      BOOLEAN Directory = IsDirectoryEntry(Match);
      if (Directory) {
        Base = Concat(Match->FullName, u"\\");
        DestinationAttribute = Match->Info != nullptr ? Match->Info->Attribute : 0;
      } else if (CountEntries(Sources) == 1) {
        // One source onto an existing file: the file itself is the target (asked before it is replaced).
        Base = WideDuplicate(Match->FullName);
        DestinationAttribute = Match->Info != nullptr ? Match->Info->Attribute : 0;
      } else {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_DEST_IS_FILE, u"mv", D);
      }
    } else if (!HasColon(D)) {
      if (Current == nullptr) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_NO_CURRENT_DIR, u"mv");
      } else {
        Base = JoinPath(Current, D);
      }
    } else {
      Base = WideDuplicate(D);
    }
    ReleaseFileList(&Matches);
  }
  if (Result == 0 && Base == nullptr) Result = SHELL_OUT_OF_RESOURCES;
  if (Result != 0) {
    PoolRelease(Base);
    PoolRelease(D);
    return Result;
  }
  PathNormalize(Base);
  BOOLEAN BaseIsDirectory = !EFI_ERROR(IsDirectoryName(Base));

  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(Sources); Entry != nullptr; Entry = NextEntry(Sources, Entry)) {
    if (IsDotName(Entry->FileName)) continue;
    if (IsBreakRequested()) break;
    CHAR16 *Target = BaseIsDirectory ? JoinPath(Base, Entry->FileName) : WideDuplicate(Base);
    if (Target == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    const CHAR16 *Trimmed = Target[0] == u'\\' ? Target + 1 : Target;
    if (IsDirectoryEntry(Entry) && IsAtOrBelow(Current, Entry->FullName)) {
      Say(STR_L2_MOVE_CURRENT_DIR);
      Result = SHELL_INVALID_PARAMETER;
    } else if (Entry->Status == EFI_WRITE_PROTECTED ||
               (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_READ_ONLY) != 0) ||
               (DestinationAttribute & EFI_FILE_READ_ONLY) != 0) {
      Say(STR_L2_MOVE_READ_ONLY, Entry->FullName);
      Result = SHELL_INVALID_PARAMETER;
    } else if (IsAtOrBelow(Trimmed, Entry->FullName)) {
      Say(STR_L2_MOVE_INTO_ITSELF);
      Result = SHELL_INVALID_PARAMETER;
    } else {
      Say(STR_L2_MOVING, Entry->FullName, static_cast<const CHAR16 *>(Target));
      BOOLEAN TargetExists = !EFI_ERROR(FileExistsByPattern(Target));
      COMMAND_STATUS Asked = 0;
      if (TargetExists && !ConfirmOverwrite(Answer, FALSE, &Asked)) {
        PoolRelease(Target);
        if (Asked == SHELL_ABORTED) {
          Result = SHELL_ABORTED;
          break;
        }
        continue;
      }
      EFI_STATUS Status = EFI_SUCCESS;
      BOOLEAN Renamed = FALSE;
      if (SameVolume(Entry->FullName, Base)) {
        Status = Entry->Handle == nullptr ? Entry->Status : RenameEntry(Entry, Target, TargetExists);
        // Firmware that cannot rename: moved by copying, as across volumes.
        Renamed = Status != EFI_UNSUPPORTED;
        if (!Renamed) {
          Status = EFI_SUCCESS;
        } else if (EFI_ERROR(Status)) {
          Say(STR_L2_STATUS_ERROR, u"mv", Status);
        } else {
          Say(STR_L2_OK);
        }
      }
      if (!Renamed) {
        // The copy replaces an old target itself, only once the new data is complete.
        PROMPT_ANSWER Overwrite = AnswerAll;
        COMMAND_STATUS Copied = CopyOneFile(Entry->FullName, Target, &Overwrite, TRUE, u"mv");
        if (Copied == 0) {
          DeleteFileTree(Entry, TRUE);
          Say(STR_L2_OK);
        } else {
          Status = Copied == SHELL_ABORTED         ? EFI_ABORTED
                   : Copied == SHELL_ACCESS_DENIED ? EFI_ACCESS_DENIED
                   : Copied == SHELL_VOLUME_FULL   ? EFI_VOLUME_FULL
                                                   : EFI_UNSUPPORTED;
        }
      }
      if (EFI_ERROR(Status)) Result = StatusResult(Status);
    }
    PoolRelease(Target);
  }
  PoolRelease(Base);
  PoolRelease(D);
  return Result;
}

}  // namespace level2
