// mkdir: make directories with every missing parent.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Walks the arguments in order and creates those that don't yet exist as directories.
// RunMkdirCommand probes each argument first and passes it to MakeOneDirectory only when it can't
// be opened as a directory. That helper works down the path from the top, so each parent exists
// before its child is tried.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

COMMAND_STATUS MakeOneDirectory(const CHAR16 *Argument) {
  CHAR16 *Clean = WideDuplicate(Argument);
  if (Clean == nullptr) return SHELL_OUT_OF_RESOURCES;
  PathNormalize(Clean);
  UINTN Length = WideLength(Clean);
  // For "fs0:\a\b" the prefixes tried are "fs0:\", "fs0:\a\" and "fs0:\a\b". An empty path never
  // enters the loop and returns 0.
  COMMAND_STATUS Result = 0;
  // Every prefix that ends just after a separator, then the whole text.
  for (UINTN End = 1; End <= Length && Result == 0; ++End) {
    BOOLEAN Whole = End == Length;
    if (!Whole && Clean[End] != u'\\') continue;
    UINTN Cut = Whole ? End : End + 1;
    CHAR16 Saved = Clean[Cut];
    Clean[Cut] = 0;
    SHELL_FILE_HANDLE Handle = nullptr;
    if (!EFI_ERROR(gClientShell->OpenFileByName(Clean, &Handle, EFI_FILE_MODE_READ))) {
      gClientShell->CloseFile(Handle);
    } else if (!EFI_ERROR(MakeDirectory(Clean, &Handle))) {
      gClientShell->CloseFile(Handle);
    } else {
      Result = Fail(SHELL_ACCESS_DENIED, STR_L2_DIR_NOT_CREATED, Argument);
    }
    // The text must be whole again before the next round, which looks for the next separator in it
    // and cuts it further along.
    Clean[Cut] = Saved;
    if (Whole) break;
  }
  PoolRelease(Clean);
  return Result;
}

}  // namespace

}  // namespace level2

using namespace level2;

COMMAND_STATUS RunMkdirCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  const COMMAND_OPENING Opening = {u"mkdir", kNoOptions,          FALSE, &gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, 2,
                                   0,        STR_L2_TOO_FEW_ARGS, 0};
  if (!OpenCommand(&Opening, &Package, &Result)) return Result;
  for (UINTN Position = 1; GetPositionalArg(Package, Position) != nullptr; ++Position) {
    const CHAR16 *Argument = GetPositionalArg(Package, Position);
    SHELL_FILE_HANDLE Handle = nullptr;
    if (!EFI_ERROR(OpenNamedFile(Argument, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_FILE_DIRECTORY))) {
      gClientShell->CloseFile(Handle);
      Say(STR_L2_DIR_EXISTS, Argument);
      // An existing directory doesn't stop the run, but its code remains the result even when
      // later arguments are created. A failed creation replaces it and ends the loop.
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    COMMAND_STATUS Made = MakeOneDirectory(Argument);
    if (Made != 0) {
      Result = Made;
      break;
    }
  }
  FreeArgPackage(Package);
  return Result;
}
