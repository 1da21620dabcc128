// pause: wait for a key inside a script; "q" ends the script.
#include "Level3Internal.h"

#include "library/memory/Memory.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level3;

// Waits for a key while a script runs and, on a quit answer, asks the shell to end that script;
// outside a script it only reports an error.
const ARG_OPTION kPauseOptions[] = {{u"-q", ArgKindFlag}, {nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunPauseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kPauseOptions, FALSE, u"pause", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  if (!gClientShell->BatchIsActive()) {
    Result = Fail(SHELL_UNSUPPORTED, STR_L3_NOT_IN_SCRIPT, u"pause");
  } else if (CountPositionalArgs(Package) > 1) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"pause");
  } else {
    VOID *Answer = nullptr;
    // With -q the same kind of question is asked, but no prompt text is passed.
    EFI_STATUS Status = HasArgFlag(Package, u"-q") ? PromptForAnswer(PromptQuitContinue, nullptr, &Answer)
                                                   : PromptWithHiiString(PromptQuitContinue, STR_L3_PAUSE_PROMPT,
                                                                         gShellLevel3HiiHandle, &Answer);
    // A failed prompt or a missing answer counts as quit, so the script does not run on
    // unanswered. The answer is read here, before its buffer is released.
    BOOLEAN Quit = EFI_ERROR(Status) || Answer == nullptr || *static_cast<UINT32 *>(Answer) == AnswerQuit;
    PoolRelease(Answer);
    if (Quit) {
      // Ends the running script only; the shell goes on.
      ToggleExitRequest(TRUE, 0);
      Result = SHELL_ABORTED;
    }
  }
  FreeArgPackage(Package);
  return Result;
}
