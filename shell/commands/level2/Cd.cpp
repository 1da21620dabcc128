// cd: show or change the current directory of the current mapping.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Prints the current directory, or changes it when a path is typed. RunCdCommand parses the
// arguments and passes the typed text with the current directory to ChangeDirectory. That builds a
// full path with its mapping, checks that it names a directory, then splits it at the colon for
// SetCurDir.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

// Gives the index of the first colon, 3 for "fs0:\a", or the all-ones value when there is none.
UINTN ColonIndex(const CHAR16 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; ++Index) {
    if (Text[Index] == u':') return Index;
  }
  return ~static_cast<UINTN>(0);
}

COMMAND_STATUS ChangeDirectory(const CHAR16 *Typed, const CHAR16 *Current) {
  CHAR16 *Path = nullptr;
  if (EFI_ERROR(CopyWithoutQuotes(Typed, &Path))) return SHELL_OUT_OF_RESOURCES;
  UINTN CurrentColon = ColonIndex(Current);
  UINTN Colon = ColonIndex(Path);
  CHAR16 *Full = nullptr;
  // The colon must stand at the same index and the text before it must match, ignoring case. From
  // "fs0:\a", "FS0:b" passes, while "fs10:b" fails because 4 is not 3.
  if (Colon != ~static_cast<UINTN>(0)) {
    // cd never switches mappings.
    if (Colon != CurrentColon || CompareLeadingCharsNoCase(Path, Current, Colon) != 0) {
      PoolRelease(Path);
      return Fail(0, STR_L2_NO_MAPPING, u"cd");
    }
    // Without a separator after the colon the rest is relative: from "fs0:\a", "fs0:b" becomes
    // "fs0:\a\b".
    if (Path[Colon + 1] != u'\\' && Path[Colon + 1] != u'/') {
      Full = Concat(Current, u"\\", Path + Colon + 1);
    } else {
      Full = WideDuplicate(Path);
    }
  } else if (Path[0] == u'\\' || Path[0] == u'/') {
    CHAR16 *Map = MappingPart(Current);
    Full = Map != nullptr ? Concat(Map, Path) : nullptr;
    PoolRelease(Map);
  } else {
    Full = Concat(Current, u"\\", Path);
  }
  PoolRelease(Path);
  // One check covers a failed allocation in each branch above.
  if (Full == nullptr) return SHELL_OUT_OF_RESOURCES;
  PathNormalize(Full);

  COMMAND_STATUS Result = 0;
  UINTN FullColon = ColonIndex(Full);
  if (FullColon == ~static_cast<UINTN>(0) || EFI_ERROR(IsDirectoryName(Full))) {
    Result = Fail(SHELL_NOT_FOUND, STR_L2_NOT_A_DIRECTORY, u"cd", static_cast<const CHAR16 *>(Full));
  } else {
    CHAR16 *Map = MappingPart(Full);
    // Directory points into Full, so Full is released only after SetCurDir has returned.
    const CHAR16 *Directory = Full + FullColon + 1;
    if (*Directory == 0) Directory = u"\\";
    if (Map == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
    } else if (EFI_ERROR(gClientShell->SetCurDir(Map, Directory))) {
      Result = Fail(SHELL_NOT_FOUND, STR_L2_DIR_NOT_FOUND, u"cd", static_cast<const CHAR16 *>(Full));
    }
    PoolRelease(Map);
  }
  PoolRelease(Full);
  return Result;
}

}  // namespace

}  // namespace level2

using namespace level2;

COMMAND_STATUS RunCdCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  COMMAND_STATUS Outcome = 0;
  if (!StartBuiltinCommand(kNoOptions, FALSE, u"cd", gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, &Package, &Result)) {
    // An unknown option still shows the current directory.
    if (Result != SHELL_INVALID_PARAMETER) return Result;
    // Outcome keeps the error, so the directory is printed but the command still returns the
    // failure.
    Outcome = Result;
    Package = nullptr;
  }
  const CHAR16 *Typed = Outcome == 0 ? GetPositionalArg(Package, 1) : nullptr;
  if (Typed != nullptr && WideCompare(Typed, u"-?") == 0) {
    FreeArgPackage(Package);
    return 0;
  }
  // The count includes the command name, so "cd a" counts 2 and "cd a b" is refused at 3.
  if (Outcome == 0 && CountPositionalArgs(Package) > 2) {
    FreeArgPackage(Package);
    return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"cd");
  }
  const CHAR16 *Current = ClientGetCurDir(nullptr);
  if (Current == nullptr) {
    Result = Fail(SHELL_NOT_FOUND, STR_L2_NO_CURRENT_DIR, u"cd");
  } else if (Typed == nullptr) {
    Say(STR_L2_CUR_DIR_LINE, Current);
    Result = Outcome;
  } else {
    Result = ChangeDirectory(Typed, Current);
  }
  FreeArgPackage(Package);
  return Result;
}
