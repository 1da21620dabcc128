// PrintToConsole: formats into a pool buffer sized by the image's setting and writes it to ConOut.
#include "Print.h"
#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"
#include "../strings/Strings.h"

namespace print_check {

UINTN PrintToConsoleRaw(const CHAR16 *Format, ...) {
  UINTN Chars = gPrintToConsoleChars;
  // One more for the terminator; a setting too large for the engine formats nothing.
  if (Chars >= SAFE_STRING_MAX) return 0;
  CHAR16 *Buffer = static_cast<CHAR16 *>(PoolAlloc((Chars + 1) * sizeof(CHAR16)));
  if (Buffer == nullptr) return 0;

  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Count = FormatIntoBuffer(Buffer, Chars + 1, FORMAT_OUT_UCS2 | FORMAT_IN_UCS2, Format, Args);
  VA_END(Args);

  if (Count != 0 && gST->ConOut != nullptr) {
    if (EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Buffer))) Count = 0;
  }
  PoolRelease(Buffer);
  return Count;
}

}  // namespace print_check
