// mode: list the console's text modes, or set the one with the given columns and rows.
#include "Debug1Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "uefi/Protocol/SimpleText.h"

namespace {

using namespace debug1;

// Lists the text modes of the console output, or switches to the one whose size matches the two
// numbers given. RunMode decides by argument count: without numbers it calls ListModes, with two
// it searches the same mode range itself and sets the first match.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

COMMAND_STATUS ListModes() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Say(STR_D1_MODE_LIST_HEADER);
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    // Mode numbers can have gaps: a console may lack 80x50 as mode 1 yet offer higher ones. A
    // failed query therefore skips the number and does not end the list.
    if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows))) continue;
    Say(STR_D1_MODE_LIST_ITEM, static_cast<UINT32>(Columns), static_cast<UINT32>(Rows),
        static_cast<UINT32>(Mode == Out->Mode->Mode ? u'*' : u' '));
  }
  return SHELL_SUCCESS;
}

COMMAND_STATUS RunMode(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  if (Count <= 1) return ListModes();
  // The command name counts as well, so 2 means columns without rows.
  if (Count == 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"mode");
  if (Count > 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"mode");
  UINT64 Wanted[2] = {};
  for (UINTN Index = 0; Index < 2; Index++) {
    const CHAR16 *Text = GetPositionalArg(Package, Index + 1);
    if (EFI_ERROR(TextToUint64(Text, &Wanted[Index], FALSE, FALSE))) {
      Say(STR_D1_INVALID_ARG, u"mode", Text);
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_MODE_NO_MATCH, u"mode");
    }
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; Mode++) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows))) continue;
    // Both numbers must match exactly; no nearest size is chosen.
    if (Columns != Wanted[0] || Rows != Wanted[1]) continue;
    if (!EFI_ERROR(Out->SetMode(Out, static_cast<UINTN>(Mode)))) return SHELL_SUCCESS;
    Say(STR_D1_MODE_SET_FAILED, u"mode");
    // A mode that matched but could not be set ends the search, without trying another of the same
    // size.
    break;
  }
  return Fail(SHELL_INVALID_PARAMETER, STR_D1_MODE_NO_MATCH, u"mode");
}

}  // namespace

COMMAND_STATUS RunModeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kNoOptions, TRUE, u"mode", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  Result = RunMode(Package);
  FreeArgPackage(Package);
  return Result;
}
