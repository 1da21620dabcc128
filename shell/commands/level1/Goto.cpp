// goto: continue the script at a label line.
#include "Level1Internal.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "shell/support/CommandStart.h"

namespace {

using namespace level1;

const ARG_OPTION kGotoOptions[] = {{nullptr, ArgKindEnd}};

}  // namespace

COMMAND_STATUS RunGotoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(kUnsupported, STR_L1_NOT_IN_SCRIPT, u"Goto");
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kGotoOptions, FALSE, u"goto", gShellLevel1HiiHandle, STR_L1_UNEXPECTED_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  UINTN Count = CountPositionalArgs(Package);
  if (Count > 2) {
    Result = Fail(kInvalidParameter, STR_L1_TOO_MANY_ARGS, u"goto");
  } else if (Count < 2) {
    Result = Fail(kInvalidParameter, STR_L1_TOO_FEW_ARGS, u"goto");
  } else {
    CHAR16 *Label = AppendFormat(nullptr, u":%s", GetPositionalArg(Package, 1));
    if (Label == nullptr) {
      Result = kOutOfResources;
    } else {
      INT32 LineNumber = CurrentLineNumber();
      if (!MoveToMatchingTag(ListStepForward, u"endfor", u"for", Label, ActiveScript(), FALSE, FALSE, TRUE)) {
        Result = Fail(kNotFound, STR_L1_NO_MATCHING_TAG, static_cast<const CHAR16 *>(Label), u"Goto", LineNumber);
      }
      PoolRelease(Label);
    }
  }
  FreeArgPackage(Package);
  return Result;
}
