// cp: copy files and trees.
#include "CopyMove.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace {

// Collects the source files into one list and passes it with a destination to ResolveCopyTarget,
// which settles the target and starts the copying. A single path is copied into the current
// directory; with more paths, the last one is the destination.
const ARG_OPTION kCpOptions[] = {{u"-r", ArgKindFlag}, {u"-q", ArgKindFlag}, {nullptr, ArgKindEnd}};

}  // namespace

using namespace level2;

COMMAND_STATUS RunCpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kCpOptions, FALSE, u"cp", gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  // Silent also means that existing targets are overwritten without a question, so an active batch
  // never stops at the prompt.
  BOOLEAN Silent = gClientShell->BatchIsActive() || HasArgFlag(Package, u"-q");
  BOOLEAN Recursive = HasArgFlag(Package, u"-r");
  // The command name is not a path: "cp a b" counts 3 and gives 2. The test keeps an unsigned zero
  // from wrapping.
  UINTN Paths = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  BOOLEAN Broke = FALSE;
  if (Paths == 0) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"cp");
  } else if (Paths == 1) {
    const CHAR16 *Path = GetPositionalArg(Package, 1);
    const CHAR16 *Current = ClientGetCurDir(nullptr);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (Current == nullptr) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_NO_CURRENT_DIR, u"cp");
    } else if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
      Result = Fail(SHELL_NOT_FOUND, STR_L2_FILE_NOT_FOUND, u"cp", Path);
    } else {
      CHAR16 *Destination = WideDuplicate(Current);
      if (Destination == nullptr) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, u"cp");
      } else {
        Result = ResolveCopyTarget(List, Destination, Silent, Recursive);
      }
      PoolRelease(Destination);
    }
    ReleaseFileList(&List);
  } else {
    const CHAR16 *Last = GetPositionalArg(Package, Paths);
    EFI_SHELL_FILE_INFO *List = nullptr;
    // Stops before the last path: with "cp a b c", positions 1 and 2 are sources and 3 is the
    // destination.
    for (UINTN Position = 1; Position < Paths; ++Position) {
      if (IsBreakRequested()) {
        Broke = TRUE;
        break;
      }
      const CHAR16 *Path = GetPositionalArg(Package, Position);
      if (EFI_ERROR(OpenFilesByPattern(Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
        Result = Fail(SHELL_NOT_FOUND, STR_L2_FILE_NOT_FOUND, u"cp", Path);
        break;
      }
    }
    // Copying waits until the loop is over, so a source that cannot be opened ends the command
    // before anything is copied.
    if (Result == 0 && FirstEntry(List) != nullptr) {
      CHAR16 *Destination = WideDuplicate(Last);
      if (Destination == nullptr) {
        Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, u"cp");
      } else {
        PathNormalize(Destination);
        Result = ResolveCopyTarget(List, Destination, Silent, Recursive);
      }
      PoolRelease(Destination);
    }
    // A failed release is reported only when nothing failed earlier, so the first error is kept.
    if (List != nullptr && EFI_ERROR(ReleaseFileList(&List)) && Result == 0) {
      Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ERROR, u"cp", Last, EFI_ACCESS_DENIED);
    }
  }
  // CopyFileList leaves its loop on a break without setting an error, so the abort is recorded
  // here, replacing whatever result stood before.
  if (Broke || IsBreakRequested()) Result = SHELL_ABORTED;
  FreeArgPackage(Package);
  return Result;
}
