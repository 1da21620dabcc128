// goto: continue the script at a label line.
#include "Level1Internal.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "shell/library/CommandLibrary.h"

namespace {

using namespace level1;

// Turns the single argument into the first word of a label line and has MoveToMatchingTag put the
// running script on that line. The search goes forward from the current line and then wraps to the
// script's start, so a jump can go either way. When no line matches, the script's position is left
// unchanged.
const ARG_OPTION kGotoOptions[] = {{nullptr, ArgKindEnd}};
const COMMAND_OPENING kGotoOpening = {u"goto",
                                      kGotoOptions,
                                      FALSE,
                                      &gShellLevel1HiiHandle,
                                      STR_L1_UNEXPECTED_FLAG,
                                      2,
                                      2,
                                      STR_L1_TOO_FEW_ARGS,
                                      STR_L1_TOO_MANY_ARGS};

}  // namespace

COMMAND_STATUS RunGotoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"Goto");
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!OpenCommand(&kGotoOpening, &Package, &Result)) return Result;
  // "goto done" looks for a line starting with ":done". The new string belongs to this function.
  CHAR16 *Label = AppendFormat(nullptr, u":%s", GetPositionalArg(Package, 1));
  if (Label == nullptr) {
    Result = SHELL_OUT_OF_RESOURCES;
  } else {
    INT32 LineNumber = CurrentLineNumber();
    // Naming for and endfor as the tags keeps a label inside some other loop from matching.
    if (!MoveToMatchingTag(ListStepForward, u"endfor", u"for", Label, ActiveScript(), FALSE, FALSE, TRUE)) {
      Result = Fail(SHELL_NOT_FOUND, STR_L1_NO_MATCHING_TAG, static_cast<const CHAR16 *>(Label), u"Goto", LineNumber);
    }
    PoolRelease(Label);
  }
  FreeArgPackage(Package);
  return Result;
}
