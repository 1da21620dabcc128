// A test image that reads lines from the console and echoes them, the way a shell prompt loop does:
// coloured prompt, echo of every typed character, "exit" to stop.
#include "library/runtime/ImageGlobals.h"

namespace {

constexpr UINTN kLineSize = 80;

bool IsExit(const CHAR16 *Line, UINTN Length) {
  return Length == 4 && Line[0] == u'e' && Line[1] == u'x' && Line[2] == u'i' && Line[3] == u't';
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = SystemTable->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = SystemTable->ConIn;
  Out->ClearScreen(Out);
  for (;;) {
    Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
    Out->OutputString(Out, u"Echo> ");
    Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
    CHAR16 Line[kLineSize];
    UINTN Length = 0;
    for (;;) {
      UINTN Index;
      SystemTable->BootServices->WaitForEvent(1, &In->WaitForKey, &Index);
      EFI_INPUT_KEY Key;
      if (In->ReadKeyStroke(In, &Key) != EFI_SUCCESS) continue;
      if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
      if (Key.UnicodeChar < 0x20 || Length + 1 >= kLineSize) continue;
      Line[Length++] = Key.UnicodeChar;
      CHAR16 Echo[2] = {Key.UnicodeChar, 0};
      Out->OutputString(Out, Echo);
    }
    Line[Length] = 0;
    Out->OutputString(Out, u"\r\n");
    if (IsExit(Line, Length)) return EFI_SUCCESS;
    Out->OutputString(Out, u"\x2500 ");
    Out->OutputString(Out, Line);
    Out->OutputString(Out, u"\r\n");
  }
}
