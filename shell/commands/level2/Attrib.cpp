// attrib: show or change file attributes.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Lists or changes the archive, system, hidden and read-only bits of the files that match each
// argument. RunAttrib collects the + and - flags into two masks and picks the mode: with both
// masks empty it shows, otherwise it changes. Both modes open the matches as a list, walk it and
// release it at the end. An error on one argument does not stop the later ones, and the last error
// becomes the command's status.
const ARG_OPTION kAttribOptions[] = {{u"-a", ArgKindFlag}, {u"+a", ArgKindFlag}, {u"-s", ArgKindFlag},
                                     {u"+s", ArgKindFlag}, {u"-h", ArgKindFlag}, {u"+h", ArgKindFlag},
                                     {u"-r", ArgKindFlag}, {u"+r", ArgKindFlag}, {nullptr, ArgKindEnd}};

struct ATTRIBUTE_FLAG {
  const CHAR16 *Add;
  const CHAR16 *Remove;
  UINT64 Bit;
};
// One row per changeable bit; the directory bit is shown by ShowAttributes but has no flag here.
const ATTRIBUTE_FLAG kAttributeFlags[] = {{u"+a", u"-a", EFI_FILE_ARCHIVE},
                                          {u"+s", u"-s", EFI_FILE_SYSTEM},
                                          {u"+h", u"-h", EFI_FILE_HIDDEN},
                                          {u"+r", u"-r", EFI_FILE_READ_ONLY}};

COMMAND_STATUS ShowAttributes(const CHAR16 *Argument) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(OpenFilesByPattern(Argument, EFI_FILE_MODE_READ, &List))) {
    return Fail(SHELL_NOT_FOUND, STR_L2_CANNOT_OPEN, u"attrib", Argument);
  }
  COMMAND_STATUS Result = 0;
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
    // An entry without file information is still listed, with blanks for its letters.
    UINT64 Attribute = Entry->Info != nullptr ? Entry->Info->Attribute : 0;
    auto Letter = [Attribute](UINT64 Bit, CHAR16 Char) { return (Attribute & Bit) != 0 ? Char : u' '; };
    Say(STR_L2_ATTRIB_LINE, Letter(EFI_FILE_DIRECTORY, u'D'), Letter(EFI_FILE_ARCHIVE, u'A'),
        Letter(EFI_FILE_SYSTEM, u'S'), Letter(EFI_FILE_HIDDEN, u'H'), Letter(EFI_FILE_READ_ONLY, u'R'),
        Entry->FileName);
    // Leaving by break instead of return lets the list be released below.
    if (IsBreakRequested()) {
      Result = SHELL_ABORTED;
      break;
    }
  }
  if (EFI_ERROR(ReleaseFileList(&List))) Result = Fail(SHELL_NOT_FOUND, STR_L2_CANNOT_CLOSE, u"attrib", Argument);
  return Result;
}

COMMAND_STATUS ChangeAttributes(const CHAR16 *Argument, UINT64 Add, UINT64 Remove) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(OpenFilesByPattern(Argument, EFI_FILE_MODE_READ, &List))) {
    return Fail(SHELL_NOT_FOUND, STR_L2_CANNOT_OPEN, u"attrib", Argument);
  }
  COMMAND_STATUS Result = 0;
  for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
    if (IsDotName(Entry->FileName)) continue;
    // Info is owned here and released after the writes. A null result skips them and ends as an
    // access error.
    EFI_FILE_INFO *Info = Entry->Handle != nullptr ? gClientShell->GetFileInfo(Entry->Handle) : nullptr;
    BOOLEAN Written = Info != nullptr;
    if (Written && (Remove & EFI_FILE_READ_ONLY) != 0) {
      // A read-only file takes no other change until the bit is gone.
      Info->Attribute &= ~EFI_FILE_READ_ONLY;
      Written = !EFI_ERROR(gClientShell->SetFileInfo(Entry->Handle, Info));
    }
    UINT64 Wanted = 0;
    if (Written) {
      // With +h -r, a file holding A and R is first written with A alone, then with H | A. Bits
      // named by neither mask keep their value.
      Wanted = Add | (Info->Attribute & ~Remove);
      Info->Attribute = Wanted;
      Written = !EFI_ERROR(gClientShell->SetFileInfo(Entry->Handle, Info));
    }
    PoolRelease(Info);
    if (Written) {
      // Some firmware answers success and changes nothing: what the file says now is what counts.
      EFI_FILE_INFO *After = gClientShell->GetFileInfo(Entry->Handle);
      constexpr UINT64 kChangeable = EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_ARCHIVE;
      // Only the four settable bits are compared, so a directory bit in either value cannot make
      // the check fail.
      Written = After != nullptr && (After->Attribute & kChangeable) == (Wanted & kChangeable);
      PoolRelease(After);
    }
    // The failure is kept in Result and the loop goes on to the next file.
    if (!Written) Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ACCESS_ERROR, u"attrib", Argument);
  }
  if (EFI_ERROR(ReleaseFileList(&List))) Result = Fail(SHELL_NOT_FOUND, STR_L2_CANNOT_CLOSE, u"attrib", Argument);
  return Result;
}

// Returns from several places without freeing Package, so its release is left to the caller.
COMMAND_STATUS RunAttrib(ARG_PACKAGE *Package) {
  UINT64 Add = 0;
  UINT64 Remove = 0;
  for (const ATTRIBUTE_FLAG &Flag : kAttributeFlags) {
    if (HasArgFlag(Package, Flag.Add)) Add |= Flag.Bit;
    if (HasArgFlag(Package, Flag.Remove)) Remove |= Flag.Bit;
  }
  UINTN Count = CountPositionalArgs(Package);
  COMMAND_STATUS Result = 0;
  if (Add == 0 && Remove == 0) {
    // Position 0 is not a file argument, so a count below 2 means no file was named and everything
    // in the current directory is shown.
    if (Count < 2) return ShowAttributes(u"*");
    for (UINTN Position = 1; Position < Count; ++Position) {
      COMMAND_STATUS One = ShowAttributes(GetPositionalArg(Package, Position));
      // Only a nonzero status is stored, so a later success does not hide an earlier error.
      if (One != 0) Result = One;
    }
    return Result;
  }
  // "+r -r" is refused; otherwise the add mask, which is combined last, would win silently.
  if ((Add & Remove) != 0) return Fail(SHELL_INVALID_PARAMETER, STR_L2_PARAM_CONFLICT, u"attrib");
  // A change needs a named file; the "*" default applies only to showing.
  if (Count < 2) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"attrib");
  for (UINTN Position = 1; Position < Count; ++Position) {
    COMMAND_STATUS One = ChangeAttributes(GetPositionalArg(Package, Position), Add, Remove);
    if (One != 0) Result = One;
  }
  return Result;
}

}  // namespace

}  // namespace level2

COMMAND_STATUS RunAttribCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return level2::RunWithParsedOptions(level2::kAttribOptions, u"attrib", level2::RunAttrib);
}
