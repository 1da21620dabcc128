// cls: clear the screen, optionally in new colours; report the colours in standard format.
#include "Level3Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"

namespace {

using namespace level3;

// Clears the screen, setting new colours first when a background is given; with -sfo it only
// reports the current colours. RunClsCommand parses the line and frees the package after RunCls
// returns. RunCls checks the words before it touches the console, so a refused colour leaves the
// screen as it was.
const ARG_OPTION kClsOptions[] = {{u"-sfo", ArgKindFlag}, {nullptr, ArgKindEnd}};

BOOLEAN IsBackground(const CHAR16 *Text) { return WideLength(Text) == 1 && Text[0] >= u'0' && Text[0] <= u'7'; }

// Two characters at most, with a value up to 15: "15" passes and "16" does not.
BOOLEAN IsForeground(const CHAR16 *Text) {
  UINTN Length = WideLength(Text);
  return Length >= 1 && Length <= 2 && Text[0] >= u'0' && Text[0] <= u'9' && TextToUintn(Text) <= 15;
}

COMMAND_STATUS RunCls(ARG_PACKAGE *Package) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = gST->ConOut;
  UINT32 Attribute = static_cast<UINT32>(Console->Mode->Attribute);
  if (HasArgFlag(Package, u"-sfo")) {
    if (CountPositionalArgs(Package) > 1) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"cls");
    Say(STR_L3_SFO_HEADER, u"cls");
    // The attribute holds the foreground in bits 0 to 3 and the background in bits 4 to 6: 0x1E
    // gives 14 and 1.
    Say(STR_L3_SFO_CON_OUT_ATTRIB_INFO, Attribute, Attribute & 0x0F, (Attribute >> 4) & 0x07);
    return 0;
  }
  const CHAR16 *Background = GetPositionalArg(Package, 1);
  const CHAR16 *Foreground = GetPositionalArg(Package, 2);
  if (Background == nullptr) {
    Console->ClearScreen(Console);
    return 0;
  }
  if (GetPositionalArg(Package, 3) != nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"cls");
  if (!IsBackground(Background)) return Fail(SHELL_INVALID_PARAMETER, STR_L3_INVALID_ARG, u"cls", Background);
  if (Foreground != nullptr && !IsForeground(Foreground)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_L3_INVALID_ARG, u"cls", Foreground);
  }
  // Without a second word the current foreground is kept.
  UINTN NewForeground = Foreground == nullptr ? (Attribute & 0x0F) : static_cast<UINTN>(TextToUintn(Foreground));
  UINTN NewBackground = static_cast<UINTN>(Background[0] - u'0');
  // ClearScreen fills with the current background, so the colours must be set first. "cls 1 14"
  // gives (1 << 4) | 14 = 0x1E.
  Console->SetAttribute(Console, (NewBackground << 4) | NewForeground);
  Console->ClearScreen(Console);
  return 0;
}

}  // namespace

COMMAND_STATUS RunClsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kClsOptions, FALSE, u"cls", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  Result = RunCls(Package);
  FreeArgPackage(Package);
  return Result;
}
