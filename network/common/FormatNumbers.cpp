// Number-to-text formatting.
#include "FormatNumbers.h"

namespace {
// Largest buffer accepted, in bytes: the checked-string limit in characters, plus the terminator.
constexpr UINTN kMaxBufferBytes = 2000001;
}  // namespace

EFI_STATUS FormatHexFixedWidth(CHAR16 *Buffer, UINTN BufferSize, UINT64 Value, UINTN Width) {
  if (Buffer == nullptr || BufferSize > kMaxBufferBytes) return EFI_INVALID_PARAMETER;
  if (BufferSize / sizeof(CHAR16) < Width + 1) return EFI_BUFFER_TOO_SMALL;
  Buffer[Width] = 0;
  for (UINTN Index = Width; Index > 0; --Index) {
    UINTN Digit = static_cast<UINTN>(Value & 0xF);
    Buffer[Index - 1] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    Value >>= 4;
  }
  return EFI_SUCCESS;
}
