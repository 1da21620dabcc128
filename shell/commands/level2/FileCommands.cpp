// Text and file helpers of the Level2 file commands.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"

namespace level2 {

// Builds and compares path texts and asks the shell about directories and volumes for the commands
// of this set. New strings and volume records come from the pool and belong to the caller, and
// null stands for failure as well as for "no such part". The path helpers build on each other: a
// path is qualified with the current directory, cut down to its mapping, and that mapping's root
// is opened to query the volume. RunWithParsedOptions connects a command body to the common
// opening.
CHAR16 *Concat(const CHAR16 *A, const CHAR16 *B, const CHAR16 *C, const CHAR16 *D) {
  const CHAR16 *Parts[] = {A, B, C, D};
  UINTN Length = 0;
  // Both passes must skip null parts alike, or the copy would not fit the measured length. With
  // nothing but null parts the result is an allocated empty string.
  for (const CHAR16 *Part : Parts) Length += Part != nullptr ? WideLength(Part) : 0;
  auto *Out = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return nullptr;
  UINTN At = 0;
  for (const CHAR16 *Part : Parts) {
    if (Part == nullptr) continue;
    UINTN Count = WideLength(Part);
    MemoryCopy(Out + At, Part, Count * sizeof(CHAR16));
    At += Count;
  }
  Out[At] = 0;
  return Out;
}

// One separator is dropped or added as needed: "fs0:\" and "\a" give "fs0:\a", "a" and "b" give
// "a\b". An empty Second still gets the joint, so "a" becomes "a\". A "/" counts as a separator
// and is kept as written.
CHAR16 *JoinPath(const CHAR16 *First, const CHAR16 *Second) {
  if (First == nullptr || *First == 0) return WideDuplicate(Second != nullptr ? Second : u"");
  if (Second == nullptr) Second = u"";
  BOOLEAN FirstEnds = EndsWithSeparator(First);
  BOOLEAN SecondStarts = *Second == u'\\' || *Second == u'/';
  if (FirstEnds && SecondStarts) return Concat(First, Second + 1);
  if (!FirstEnds && !SecondStarts) return Concat(First, u"\\", Second);
  return Concat(First, Second);
}

BOOLEAN HasColon(const CHAR16 *Text) {
  for (; Text != nullptr && *Text != 0; ++Text) {
    if (*Text == u':') return TRUE;
  }
  return FALSE;
}

BOOLEAN EndsWithSeparator(const CHAR16 *Text) {
  UINTN Length = Text != nullptr ? WideLength(Text) : 0;
  return Length > 0 && (Text[Length - 1] == u'\\' || Text[Length - 1] == u'/');
}

// Null equals nothing here, not even another null.
BOOLEAN SameTextNoCase(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  return CommandStriColl(A, B) == 0;
}

BOOLEAN StartsWithNoCase(const CHAR16 *Text, const CHAR16 *Prefix) {
  if (Text == nullptr || Prefix == nullptr) return FALSE;
  UINTN Length = WideLength(Prefix);
  if (WideLength(Text) < Length) return FALSE;
  // When memory runs out the comparison yields -1, so the answer is then FALSE.
  return CompareLeadingCharsNoCase(Text, Prefix, Length) == 0;
}

INTN CompareLeadingCharsNoCase(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  // The collation call compares whole terminated texts, so each beginning is copied into a buffer
  // of its own with room for the terminator.
  auto *First = static_cast<CHAR16 *>(PoolAllocZeroed((Count + 1) * sizeof(CHAR16)));
  auto *Second = static_cast<CHAR16 *>(PoolAllocZeroed((Count + 1) * sizeof(CHAR16)));
  INTN Result = -1;
  if (First != nullptr && Second != nullptr) {
    WideCopyNChecked(First, Count + 1, A, Count);
    WideCopyNChecked(Second, Count + 1, B, Count);
    Result = CommandStriColl(First, Second);
  }
  PoolRelease(First);
  PoolRelease(Second);
  return Result;
}

CHAR16 *MappingPart(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  for (UINTN Index = 0; Path[Index] != 0; ++Index) {
    if (Path[Index] == u':') {
      // For "fs0:\dir" the colon is at index 3: four characters are copied into five zeroed slots,
      // which leaves the terminator.
      auto *Out = static_cast<CHAR16 *>(PoolAllocZeroed((Index + 2) * sizeof(CHAR16)));
      if (Out != nullptr) MemoryCopy(Out, Path, (Index + 1) * sizeof(CHAR16));
      return Out;
    }
    // A separator ahead of the colon means the path does not begin with a mapping name.
    if (Path[Index] == u'\\' || Path[Index] == u'/') return nullptr;
  }
  return nullptr;
}

CHAR16 *QualifyListPath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  CHAR16 *Out = nullptr;
  if (!HasColon(Path)) {
    const CHAR16 *Current = ClientGetCurDir(nullptr);
    if (Current == nullptr) return nullptr;
    Out = Concat(Current, u"\\", *Path == u'\\' ? Path + 1 : Path);
  } else {
    Out = WideDuplicate(Path);
  }
  if (Out == nullptr) return nullptr;
  PathNormalize(Out);
  // Every trailing star goes, so "fs0:\dir\*" becomes "fs0:\dir\" and "fs0:\ab*" becomes
  // "fs0:\ab".
  for (UINTN Length = WideLength(Out); Length > 0 && Out[Length - 1] == u'*'; --Length) Out[Length - 1] = 0;
  return Out;
}

EFI_STATUS IsDirectoryName(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE Handle = nullptr;
  // A name that opens is decided by its attributes alone; the mapping check below is only for
  // names that do not open.
  if (!EFI_ERROR(OpenNamedFile(Name, &Handle, EFI_FILE_MODE_READ, 0))) {
    EFI_FILE_INFO *Info = gClientShell->GetFileInfo(Handle);
    BOOLEAN Directory = Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    PoolRelease(Info);
    gClientShell->CloseFile(Handle);
    return Directory ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // A mapping name alone names its root, even when the volume does not open.
  UINTN Length = WideLength(Name);
  UINTN Colon = 0;
  while (Colon < Length && Name[Colon] != u':') ++Colon;
  // Passes only when the colon ends the name or a single "\" follows it: "fs0:" and "fs0:\" go on,
  // "fs0:\x" does not.
  if (Colon == Length || !(Colon + 1 == Length || (Colon + 2 == Length && Name[Colon + 1] == u'\\'))) {
    return EFI_NOT_FOUND;
  }
  CHAR16 *Map = MappingPart(Name);
  BOOLEAN Known = Map != nullptr && gClientShell->GetDevicePathFromMap(Map) != nullptr;
  PoolRelease(Map);
  return Known ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_FILE_SYSTEM_INFO *GetVolumeInfo(SHELL_FILE_HANDLE Handle) {
  EFI_FILE_PROTOCOL *File = FileOf(Handle);
  if (File == nullptr || File->GetInfo == nullptr) return nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, nullptr);
  // The query with size 0 is expected to fail with the needed size, so any other status counts as
  // failure, as does a size below the fixed part of the record.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_SYSTEM_INFO) return nullptr;
  // The extra zeroed character keeps the volume label terminated even if the driver fills all of
  // Size.
  auto *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(PoolAllocZeroed(Size + sizeof(CHAR16)));
  if (Info == nullptr) return nullptr;
  if (EFI_ERROR(File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, Info))) {
    PoolRelease(Info);
    return nullptr;
  }
  return Info;
}

EFI_FILE_SYSTEM_INFO *GetVolumeInfoOfPath(const CHAR16 *Path) {
  CHAR16 *Qualified = QualifyListPath(Path);
  // A null from any step is passed along and leaves Root null, so the volume is not opened and all
  // paths share the releases at the end.
  CHAR16 *Map = MappingPart(Qualified);
  CHAR16 *Root = Map != nullptr ? Concat(Map, u"\\") : nullptr;
  EFI_FILE_SYSTEM_INFO *Info = nullptr;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (Root != nullptr && !EFI_ERROR(gClientShell->OpenFileByName(Root, &Handle, EFI_FILE_MODE_READ))) {
    Info = GetVolumeInfo(Handle);
    gClientShell->CloseFile(Handle);
  }
  PoolRelease(Root);
  PoolRelease(Map);
  PoolRelease(Qualified);
  return Info;
}

COMMAND_STATUS RunWithParsedOptions(const ARG_OPTION *Options, const CHAR16 *CommandName, UINTN MinWords,
                                    UINTN MaxWords, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package)) {
  // Opening lives on this stack frame, so it is valid only until RunOpenedCommand returns.
  const COMMAND_OPENING Opening = {CommandName,         Options,  FALSE,    &gShellLevel2HiiHandle,
                                   STR_L2_UNKNOWN_FLAG, MinWords, MaxWords, STR_L2_TOO_FEW_ARGS,
                                   STR_L2_TOO_MANY_ARGS};
  return RunOpenedCommand(&Opening, Body);
}

COMMAND_STATUS RunWithParsedOptions(const ARG_OPTION *Options, const CHAR16 *CommandName,
                                    COMMAND_STATUS (*Body)(ARG_PACKAGE *Package)) {
  return RunWithParsedOptions(Options, CommandName, 0, 0, Body);
}

}  // namespace level2
