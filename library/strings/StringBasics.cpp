// Plain length, compare and search routines, character helpers and the 64-bit arithmetic helpers.
#include "Strings.h"

// Walks null-terminated text one character at a time and wraps 64-bit arithmetic, with no
// allocation and no shared state. The size helpers build on the length loops, IsDotName on
// WideCompare, and HexDigitCharValue on UpcaseLatinChar. The plain length, compare and search
// routines dereference their arguments at once, so the caller must pass non-null, terminated text;
// the bounded lengths and IsDotName accept null.
UINTN WideLength(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

UINTN WideByteSize(const CHAR16 *String) { return (WideLength(String) + 1) * sizeof(CHAR16); }

UINTN AsciiLength(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

UINTN AsciiByteSize(const CHAR8 *String) { return AsciiLength(String) + 1; }

UINTN WideLengthBounded(const CHAR16 *String, UINTN Maximum) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (Length < Maximum && String[Length] != 0) ++Length;
  return Length;
}

UINTN AsciiLengthBounded(const CHAR8 *String, UINTN Maximum) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (Length < Maximum && String[Length] != 0) ++Length;
  return Length;
}

INTN WideCompare(const CHAR16 *First, const CHAR16 *Second) {
  while (*First != 0 && *First == *Second) {
    ++First;
    ++Second;
  }
  // When one string is a prefix of the other, its terminator takes part: "ab" against "abc" gives
  // 0 - 99.
  return static_cast<INTN>(*First) - static_cast<INTN>(*Second);
}

INTN WideCompareN(const CHAR16 *First, const CHAR16 *Second, UINTN Length) {
  if (Length == 0) return 0;
  // Stopping at Length 1 leaves the last permitted pair for the subtraction below, so neither
  // pointer moves past the limit.
  while (*First != 0 && *First == *Second && Length > 1) {
    ++First;
    ++Second;
    --Length;
  }
  return static_cast<INTN>(*First) - static_cast<INTN>(*Second);
}

INTN AsciiCompareN(const CHAR8 *First, const CHAR8 *Second, UINTN Length) {
  if (Length == 0) return 0;
  while (*First != 0 && *First == *Second && Length > 1) {
    ++First;
    ++Second;
    --Length;
  }
  // The cast to UINT8 comes first so that a byte such as 0x80 counts as 128 even where CHAR8 is
  // signed.
  return static_cast<INTN>(static_cast<UINT8>(*First)) - static_cast<INTN>(static_cast<UINT8>(*Second));
}

CHAR16 *WideFind(const CHAR16 *Haystack, const CHAR16 *Needle) {
  if (*Needle == 0) return const_cast<CHAR16 *>(Haystack);
  for (; *Haystack != 0; ++Haystack) {
    // A haystack that ends early mismatches on its terminator, which stops the inner loop before
    // it can read further.
    UINTN Index = 0;
    while (Needle[Index] != 0 && Haystack[Index] == Needle[Index]) ++Index;
    if (Needle[Index] == 0) return const_cast<CHAR16 *>(Haystack);
  }
  return nullptr;
}

BOOLEAN CharIsHexDigit(CHAR16 Char) {
  return (Char >= u'0' && Char <= u'9') || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f');
}

CHAR16 UpcaseLatinChar(CHAR16 Char) {
  return (Char >= u'a' && Char <= u'z') ? static_cast<CHAR16>(Char - (u'a' - u'A')) : Char;
}

UINTN HexDigitCharValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  // 'A' is 65, so subtracting 55 gives 10; 'f' is folded to 'F', 70, and gives 15.
  return static_cast<UINTN>(UpcaseLatinChar(Char)) - 55;
}

UINT64 Divide64By64(UINT64 Dividend, UINT64 Divisor) { return Divisor == 0 ? 0 : Dividend / Divisor; }

UINT64 Divide64By32(UINT64 Dividend, UINT32 Divisor) { return Divisor == 0 ? 0 : Dividend / Divisor; }

UINT64 Divide64By32Rem(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  UINT64 Quotient = 0;
  UINT64 Rest = Dividend;
  if (Divisor != 0) {
    Quotient = Dividend / Divisor;
    Rest = Dividend % Divisor;
  }
  // The remainder is 32-bit by contract; a zero divisor leaves the dividend, cut to that width.
  if (Remainder != nullptr) *Remainder = static_cast<UINT32>(Rest);
  return Quotient;
}

UINT64 Multiply64By32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

// C++ leaves a shift by 64 or more undefined; the mask keeps Count within 0 to 63, so 65 shifts by
// 1.
UINT64 ShiftLeft64(UINT64 Value, UINTN Count) { return Value << (Count & 63); }

UINT64 ShiftRight64(UINT64 Value, UINTN Count) { return Value >> (Count & 63); }

UINT32 ReverseBytes32(UINT32 Value) {
  // For 0x11223344 the four terms are 0x11, 0x2200, 0x330000 and 0x44000000.
  return (Value >> 24) | ((Value >> 8) & 0x0000FF00u) | ((Value << 8) & 0x00FF0000u) | (Value << 24);
}

BOOLEAN IsDotName(const CHAR16 *Name) {
  return Name != nullptr && (WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0);
}

BOOLEAN IsBlank(CHAR16 Char) { return Char == u' ' || Char == u'\t'; }
