// Number-to-text formatting.
#include "FormatNumbers.h"

namespace {
// Largest buffer accepted, in bytes: the checked-string limit in characters, plus the terminator.
constexpr UINTN kMaxBufferBytes = 2000001;
}  // namespace

EFI_STATUS FormatHexFixedWidth(CHAR16 *Buffer, UINTN BufferSize, UINT64 Value, UINTN Width) {
  if (Buffer == nullptr || BufferSize > kMaxBufferBytes) return EFI_INVALID_PARAMETER;
  // Room is counted in characters, terminator included: a Width of 8 needs 18 bytes.
  if (BufferSize / sizeof(CHAR16) < Width + 1) return EFI_BUFFER_TOO_SMALL;
  Buffer[Width] = 0;
  // Fills from the right, so 0x1A3 gives "01A3" at Width 4 and "A3" at Width 2: digits above the
  // field are dropped.
  for (UINTN Index = Width; Index > 0; --Index) {
    UINTN Digit = static_cast<UINTN>(Value & 0xF);
    Buffer[Index - 1] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    Value >>= 4;
  }
  return EFI_SUCCESS;
}

namespace {

// Digits of the longest text a 64-bit value can take, sign included, and then some: the widest field asked.
constexpr UINTN kMaxDigits = 37;

EFI_STATUS FormatValueCore(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Magnitude, BOOLEAN Negative,
                           UINTN Width) {
  if (Buffer == nullptr || BufferSize > kMaxBufferBytes) return EFI_INVALID_PARAMETER;
  // Width 0 means no limit in practice, as a 64-bit value has at most 20 decimal digits.
  UINTN Limit = Width == 0 ? kMaxDigits : Width;
  BOOLEAN Hex = (Flags & FORMAT_VALUE_HEX) != 0;
  BOOLEAN Fill = (Flags & FORMAT_VALUE_ZERO_FILL) != 0 && Width != 0;
  // Digits from the lowest up.
  CHAR16 Reversed[kMaxDigits + 1];
  UINTN Count = 0;
  // The body runs at least once, so zero gives "0".
  do {
    UINTN Digit = Hex ? (UINTN)(Magnitude & 0xF) : (UINTN)(Magnitude % 10);
    Reversed[Count++] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    Magnitude = Hex ? Magnitude >> 4 : Magnitude / 10;
  } while (Magnitude != 0 && Count < kMaxDigits);
  UINTN SignRoom = Negative && !Hex ? 1 : 0;
  UINTN Digits = Count;
  // Zero fill leaves room for the sign: -42 at Width 6 gets 5 digits and becomes "-00042".
  if (Fill && Digits + SignRoom < Limit) Digits = Limit - SignRoom;
  // A number too long for the field keeps its sign and lowest digits: -12345 at Width 3 becomes
  // "-45".
  if (Digits + SignRoom > Limit) Digits = Limit > SignRoom ? Limit - SignRoom : 0;
  UINTN Characters = Digits + SignRoom;
  // Tested before the first write, so a buffer that is too small is left untouched.
  if (BufferSize / sizeof(CHAR16) < Characters + 1) return EFI_BUFFER_TOO_SMALL;
  UINTN At = 0;
  if (SignRoom != 0) Buffer[At++] = u'-';
  // Places past the digits produced are fill, so Reversed is not read beyond Count even for a
  // Width above 37.
  for (UINTN Index = Digits; Index > 0; --Index) Buffer[At++] = Index - 1 < Count ? Reversed[Index - 1] : u'0';
  Buffer[At] = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FormatValueWide(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width) {
  return FormatValueCore(Buffer, BufferSize, Flags, Value, FALSE, Width);
}

EFI_STATUS FormatSignedValueWide(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  // Hexadecimal shows the bit pattern without a sign: -1 becomes sixteen F digits when Width is 0.
  if ((Flags & FORMAT_VALUE_HEX) != 0 || Value >= 0)
    return FormatValueCore(Buffer, BufferSize, Flags, (UINT64)Value, FALSE, Width);
  // Negating as unsigned also works for the lowest INT64, whose magnitude 9223372036854775808 does
  // not fit a signed value.
  return FormatValueCore(Buffer, BufferSize, Flags, 0 - (UINT64)Value, TRUE, Width);
}
