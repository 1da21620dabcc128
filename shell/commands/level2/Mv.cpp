// mv: move or rename files (a rename inside one volume, a copy and delete across volumes).
#include "CopyMove.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace {

// Counts the paths given and chooses between two forms: a single path is moved into the current
// directory, while with several the last one is the destination for all the others. Each source
// pattern is expanded into a file list, which MoveFileList moves and ReleaseFileList then gives
// back. One Answer variable is shared by all the moves of a run, so what one call leaves in it is
// what the next call sees.
const ARG_OPTION kMvOptions[] = {{nullptr, ArgKindEnd}};

}  // namespace

using namespace level2;

COMMAND_STATUS RunMvCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kMvOptions, FALSE, u"mv", gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  PROMPT_ANSWER Answer = AnswerNone;
  // Position 0 is the command name, so it is taken off the count. The test for zero keeps the
  // unsigned subtraction from wrapping round.
  UINTN Paths = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  BOOLEAN Broke = FALSE;
  if (Paths == 0) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"mv");
  } else if (Paths == 1) {
    const CHAR16 *Path = GetPositionalArg(Package, 1);
    const CHAR16 *Current = ClientGetCurDir(nullptr);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (Current == nullptr) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_NO_CURRENT_DIR, u"mv");
    } else if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
      Result = Fail(SHELL_NOT_FOUND, STR_L2_FILE_NOT_FOUND, u"mv", Path);
    } else {
      CHAR16 *Destination = Concat(Current, u"\\");
      if (Destination == nullptr) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, u"mv");
      } else {
        Result = MoveFileList(List, &Answer, Destination);
      }
      PoolRelease(Destination);
    }
    ReleaseFileList(&List);
  } else {
    // With "mv a b c", Paths is 3: position 3 is the destination and the loop stops after position
    // 2.
    const CHAR16 *Last = GetPositionalArg(Package, Paths);
    BOOLEAN Failed = FALSE;
    for (UINTN Position = 1; Position < Paths; ++Position) {
      if (IsBreakRequested()) {
        Broke = TRUE;
        break;
      }
      const CHAR16 *Path = GetPositionalArg(Package, Position);
      EFI_SHELL_FILE_INFO *List = nullptr;
      if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
        Say(STR_L2_FILE_NOT_FOUND, u"mv", Path);
        Result = SHELL_NOT_FOUND;
        Failed = TRUE;
        continue;
      }
      COMMAND_STATUS Moved = MoveFileList(List, &Answer, Last);
      // Once a source has failed, a later move can't overwrite the result, so a success at the end
      // doesn't hide the failure.
      if (!Failed) Result = Moved;
      if (Moved != 0) Failed = TRUE;
      if (EFI_ERROR(ReleaseFileList(&List)) && Result == 0) {
        Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ERROR, u"mv", GetPositionalArg(Package, 1), EFI_ACCESS_DENIED);
      }
    }
  }
  // A break wins over whatever result was gathered, also when it arrives during the last or only
  // move.
  if (Broke || IsBreakRequested()) Result = SHELL_ABORTED;
  FreeArgPackage(Package);
  return Result;
}
