// The checked copy and append family and the text-to-number conversions. A failing call writes nothing:
// every check is made before the first store.
#include "Strings.h"

namespace {

// Byte-address comparison, so that ranges of different character widths can be tested alike and no
// pointer arithmetic leaves its object.
BOOLEAN ByteRangesDisjoint(UINTN A, UINTN SizeA, UINTN B, UINTN SizeB) {
  // A starts inside B's range. Subtracting the smaller address from the larger avoids an end
  // address that could wrap. With B at 100 and SizeB 4, A at 103 overlaps and A at 104 does not.
  if (A >= B && A - B < SizeB) return FALSE;
  if (A > B) return TRUE;
  // Here B is at or above A, so the ranges are apart only if A ends at or before B.
  return B - A >= SizeA ? TRUE : FALSE;
}

UINTN AddressOf(const void *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

CHAR16 Widen(CHAR16 Char) { return Char; }
// The step through UINT8 prevents sign extension where CHAR8 is signed: byte 0xE9 becomes 0x00E9,
// not 0xFFE9.
CHAR16 Widen(CHAR8 Char) { return static_cast<UINT8>(Char); }

// Copies Count characters (or up to Source's terminator) to Destination and terminates it.
template <typename SourceChar>
void CopyCharacters(CHAR16 *Destination, const SourceChar *Source, UINTN Count) {
  UINTN Index = 0;
  for (; Index < Count && Source[Index] != 0; ++Index) {
    Destination[Index] = Widen(Source[Index]);
  }
  // Written even when nothing was copied, so Destination needs room for Count + 1 characters; the
  // callers check that first.
  Destination[Index] = 0;
}

}  // namespace

// Sizes are in characters and turned into bytes here. The checked functions limit DestMax to
// SAFE_STRING_MAX before they call this.
BOOLEAN WideRangesDisjoint(const CHAR16 *BufferA, UINTN SizeA, const CHAR16 *BufferB, UINTN SizeB) {
  return ByteRangesDisjoint(AddressOf(BufferA), SizeA * sizeof(CHAR16), AddressOf(BufferB), SizeB * sizeof(CHAR16));
}

EFI_STATUS WideCopyChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // The scan stops at DestMax, so a source that is too long is never read to its end. With DestMax
  // 4, "abc" gives 3 and fits, while "abcd" gives 4 and leaves no place for the terminator.
  UINTN Count = WideLengthBounded(Source, DestMax);
  if (Count >= DestMax) return EFI_BUFFER_TOO_SMALL;
  // The whole capacity of Destination is tested, not just the part to be written, and Count + 1
  // takes in the source's terminator.
  if (!WideRangesDisjoint(Destination, DestMax, Source, Count + 1)) return EFI_ACCESS_DENIED;
  CopyCharacters(Destination, Source, Count);
  return EFI_SUCCESS;
}

EFI_STATUS WideCopyNChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > SAFE_STRING_MAX ||
      Length > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // Only Length characters are taken, so a Length below DestMax always fits.
  UINTN Count = WideLengthBounded(Source, Length < DestMax ? Length : DestMax);
  // With DestMax 4 and source "abcdef", Length 3 copies "abc" and Length 4 is refused. Length 4
  // with source "abc" passes, because the text ends early enough.
  if (Length >= DestMax && Count >= DestMax) return EFI_BUFFER_TOO_SMALL;
  if (!WideRangesDisjoint(Destination, DestMax, Source, Count + 1)) return EFI_ACCESS_DENIED;
  CopyCharacters(Destination, Source, Count);
  return EFI_SUCCESS;
}

EFI_STATUS WideAppendChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Existing = WideLengthBounded(Destination, DestMax);
  // No terminator within DestMax means that Destination holds no valid string to append to.
  if (Existing == DestMax) return EFI_BAD_BUFFER_SIZE;
  // At least 1 here, and it includes the terminator's place: "Boot" in a buffer of 8 leaves 4,
  // enough for 3 more characters.
  UINTN Room = DestMax - Existing;
  UINTN Count = WideLengthBounded(Source, Room);
  if (Count >= Room) return EFI_BUFFER_TOO_SMALL;
  // The range covers the existing text too, so appending a string to itself is denied.
  if (!WideRangesDisjoint(Destination, DestMax, Source, Count + 1)) return EFI_ACCESS_DENIED;
  CopyCharacters(Destination + Existing, Source, Count);
  return EFI_SUCCESS;
}

EFI_STATUS WideAppendNChecked(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > SAFE_STRING_MAX ||
      Length > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Existing = WideLengthBounded(Destination, DestMax);
  if (Existing == DestMax) return EFI_BAD_BUFFER_SIZE;
  UINTN Room = DestMax - Existing;
  // Bounded by Length as well, so Source needs no terminator when Length characters are available.
  UINTN Count = WideLengthBounded(Source, Length < Room ? Length : Room);
  if (Length >= Room && Count >= Room) return EFI_BUFFER_TOO_SMALL;
  if (!WideRangesDisjoint(Destination, DestMax, Source, Count + 1)) return EFI_ACCESS_DENIED;
  // Starts on the old terminator, which the first new character replaces; an empty Source just
  // writes it again.
  CopyCharacters(Destination + Existing, Source, Count);
  return EFI_SUCCESS;
}

EFI_STATUS AsciiToWideChecked(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // DestMax counts wide characters and Count narrow ones, but each source byte becomes one wide
  // character, so the two compare directly.
  UINTN Count = AsciiLengthBounded(Source, DestMax);
  if (Count >= DestMax) return EFI_BUFFER_TOO_SMALL;
  // The two texts have different character widths: compare the ranges in bytes.
  if (!ByteRangesDisjoint(AddressOf(Destination), DestMax * sizeof(CHAR16), AddressOf(Source), Count + 1)) {
    return EFI_ACCESS_DENIED;
  }
  CopyCharacters(Destination, Source, Count);
  return EFI_SUCCESS;
}

// Length counts digits and must be even, since two make a byte. A Length of 0 succeeds and stores
// nothing.
EFI_STATUS WideHexToBytesChecked(const CHAR16 *String, UINTN Length, UINT8 *Buffer, UINTN MaxBufferSize) {
  if (String == nullptr || Buffer == nullptr || Length > SAFE_STRING_MAX || (Length & 1) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (MaxBufferSize < Length / 2) return EFI_BUFFER_TOO_SMALL;
  // The digits are all checked before the first store, so a bad last digit leaves Buffer
  // untouched. A terminator inside Length is refused here as well.
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (!CharIsHexDigit(String[Index])) return EFI_UNSUPPORTED;
  }
  for (UINTN Index = 0; Index < Length; Index += 2) {
    // The first digit of a pair is the high half: "1A" gives 1 << 4 | 10, which is 0x1A.
    Buffer[Index / 2] =
        static_cast<UINT8>((HexDigitCharValue(String[Index]) << 4) | HexDigitCharValue(String[Index + 1]));
  }
  return EFI_SUCCESS;
}

// Text without digits succeeds with 0. Overflow does store results despite its error status:
// MAX_UINT64 in Data, and the digit that did not fit in EndPointer.
EFI_STATUS WideDecimalToUintnChecked(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  if (String == nullptr || EndPointer == nullptr || Data == nullptr ||
      WideLengthBounded(String, SAFE_STRING_MAX + 1) > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  *EndPointer = const_cast<CHAR16 *>(String);
  while (IsBlank(*String)) ++String;
  while (*String == u'0') ++String;

  UINT64 Value = 0;
  for (; *String >= u'0' && *String <= u'9'; ++String) {
    UINT64 Digit = *String - u'0';
    // Tests before multiplying, so Value never wraps. At 1844674407370955161 a further 5 gives
    // exactly MAX_UINT64 and passes, while a 6 lowers the limit by one and is refused.
    if (Value > (MAX_UINT64 - Digit) / 10) {
      *Data = MAX_UINT64;
      *EndPointer = const_cast<CHAR16 *>(String);
      return EFI_UNSUPPORTED;
    }
    Value = Value * 10 + Digit;
  }
  *Data = Value;
  *EndPointer = const_cast<CHAR16 *>(String);
  return EFI_SUCCESS;
}

EFI_STATUS WideHexToUintnChecked(const CHAR16 *String, UINT64 *Data) {
  if (String == nullptr || Data == nullptr || WideLengthBounded(String, SAFE_STRING_MAX + 1) > SAFE_STRING_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  while (IsBlank(*String)) ++String;
  // Remember the leading zero rather than looking back: at the start of the string there is nothing
  // before the x to look at.
  BOOLEAN SawLeadingZero = FALSE;
  // Zeros are skipped in any number, so "0x1F", "00x1F" and "001F" all give 31.
  while (*String == u'0') {
    SawLeadingZero = TRUE;
    ++String;
  }
  if (*String == u'x' || *String == u'X') {
    // An x without a zero before it is no prefix, so "x1F" is read as text without digits: 0, with
    // success.
    if (!SawLeadingZero) {
      *Data = 0;
      return EFI_SUCCESS;
    }
    ++String;
  }

  UINT64 Value = 0;
  for (; CharIsHexDigit(*String); ++String) {
    UINT64 Digit = HexDigitCharValue(*String);
    // For any digit the limit is MAX_UINT64 >> 4, so 16 significant digits fit and a 17th
    // overflows; leading zeros were skipped and do not count.
    if (Value > ((MAX_UINT64 - Digit) >> 4)) {
      *Data = MAX_UINT64;
      return EFI_UNSUPPORTED;
    }
    Value = (Value << 4) + Digit;
  }
  *Data = Value;
  return EFI_SUCCESS;
}

// The status is dropped, so the value alone tells the outcome: 0 for a null or overlong string,
// because the failed call leaves the initial value, and MAX_UINT64 on overflow.
UINT64 WideHexToUintn(const CHAR16 *String) {
  UINT64 Value = 0;
  WideHexToUintnChecked(String, &Value);
  return Value;
}
