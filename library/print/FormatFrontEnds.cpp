// Front ends that fix the character widths of the engine, and the small formatting helpers.
#include "Print.h"
#include "../strings/Strings.h"

namespace {
constexpr FORMAT_FLAGS kWideFlags = FORMAT_OUT_UCS2 | FORMAT_IN_UCS2;
}

UINTN FormatWideToBufferV(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, VA_LIST Args) {
  // Integer division drops an odd trailing byte: 7 bytes become 3 characters, two of text and the
  // terminator. A Size below 2 becomes 0, which the engine refuses without writing.
  return FormatIntoBuffer(Buffer, Size / sizeof(CHAR16), kWideFlags, Format, Args);
}

UINTN MeasureWideFormat(const CHAR16 *Format, VA_LIST Args) {
  // The null buffer passes only because of the count-only flag. The count leaves out the
  // terminator, so callers add one when allocating.
  return FormatIntoBuffer(nullptr, 0, kWideFlags | FORMAT_COUNT_ONLY, Format, Args);
}

EFI_STATUS FormatSmallSignedDecimal(CHAR16 *Buffer, INT64 Value) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Checked before any write, and it also keeps the negation below from overflowing on the
  // smallest INT64.
  if (Value < -9 || Value > 99) return EFI_BUFFER_TOO_SMALL;
  UINTN At = 0;
  UINT64 Magnitude = static_cast<UINT64>(Value < 0 ? -Value : Value);
  if (Value < 0) Buffer[At++] = u'-';
  // 42 gives "42"; -7 and 0 skip the tens digit.
  if (Magnitude >= 10) Buffer[At++] = static_cast<CHAR16>(u'0' + Magnitude / 10);
  Buffer[At++] = static_cast<CHAR16>(u'0' + Magnitude % 10);
  Buffer[At] = 0;
  return EFI_SUCCESS;
}

namespace print_check {

UINTN FormatAsciiToBufferRaw(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Count = FormatIntoBuffer(Buffer, Size, 0, Format, Args);
  VA_END(Args);
  return Count;
}

UINTN FormatWideToBufferRaw(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Count = FormatWideToBufferV(Buffer, Size, Format, Args);
  VA_END(Args);
  return Count;
}

UINTN FormatAsciiShortRaw(CHAR8 *Buffer, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  // The engine calls this for %g, %t and %r; their inner formats hold only number conversions, so
  // the nesting stops there.
  UINTN Count = FormatIntoBuffer(Buffer, FORMAT_SHORT_BUFFER_SIZE, 0, Format, Args);
  VA_END(Args);
  return Count;
}

}  // namespace print_check
