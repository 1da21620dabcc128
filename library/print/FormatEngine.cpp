// FormatIntoBuffer: walks an 8-bit or UCS-2 format with an argument list and writes bounded 8-bit or
// UCS-2 output, or only counts it. Allocates nothing: digits and the %g, %t and %r texts are built on
// the stack.
#include "Print.h"
#include "../memory/Memory.h"
#include "../strings/Strings.h"

namespace {

const CHAR8 HexDigitChars[] = "0123456789ABCDEF";

const CHAR8 *const StatusTextTable[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};
static_assert(ARRAY_SIZE(StatusTextTable) == 39);

// FormatEngineTexts.
const CHAR8 kNullString[] = "<null string>";
const CHAR8 kNullGuid[] = "<null guid>";
const CHAR8 kNullTime[] = "<null time>";
const CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
const CHAR8 kTimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
const CHAR8 kStatusFallbackFormat[] = "%08X";

// The largest format (in characters) the engine reads.
constexpr UINTN kFormatLimit = SAFE_STRING_MAX;

UINTN Minimum(UINTN A, UINTN B) { return A < B ? A : B; }
UINTN Maximum(UINTN A, UINTN B) { return A > B ? A : B; }

// "00" to "99", for two decimal digits per division.
const CHAR8 kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Where the characters go. In count-only mode nothing is stored and padding of any width costs nothing.
struct Output {
  UINT8 *Position;
  UINT8 *End;      // the last character slot, kept for the terminator
  UINTN CharSize;  // 1 or 2
  BOOLEAN CountOnly;
  UINTN Counted;

  BOOLEAN Full() const { return !CountOnly && Position >= End; }

  void Count(UINTN Characters) { Counted = Characters > MAX_UINTN - Counted ? MAX_UINTN : Counted + Characters; }

  // Characters that still fit.
  UINTN Room() const { return static_cast<UINTN>(End - Position) >> (CharSize - 1); }

  void Put(UINTN Char) {
    if (CountOnly) {
      Count(1);
    } else if (Position < End) {
      if (CharSize == sizeof(CHAR16)) {
        *reinterpret_cast<CHAR16 *>(Position) = static_cast<CHAR16>(Char);
      } else {
        *Position = static_cast<UINT8>(Char);
      }
      Position += CharSize;
    }
  }

  void Put(UINTN Char, UINTN Repeat) {
    if (CountOnly) {
      Count(Repeat);
      return;
    }
    Repeat = Minimum(Repeat, Room());
    if (CharSize == sizeof(CHAR16)) {
      MemoryFill16(Position, Repeat * sizeof(CHAR16), static_cast<UINT16>(Char));
    } else {
      MemoryFill(Position, Repeat, static_cast<UINT8>(Char));
    }
    Position += Repeat * CharSize;
  }

  // Length characters of 8-bit or UCS-2 text, as far as they fit. UCS-2 text written to 8-bit output
  // keeps the low 8 bits of each character; 8-bit text written to UCS-2 output is widened.
  void Write(const CHAR8 *Text, UINTN Length) {
    if (CountOnly) {
      Count(Length);
      return;
    }
    Length = Minimum(Length, Room());
    if (CharSize == sizeof(CHAR16)) {
      auto *To = reinterpret_cast<CHAR16 *>(Position);
      for (UINTN Index = 0; Index < Length; ++Index) To[Index] = static_cast<UINT8>(Text[Index]);
    } else {
      MemoryCopy(Position, Text, Length);
    }
    Position += Length * CharSize;
  }
  void Write(const CHAR16 *Text, UINTN Length) {
    if (CountOnly) {
      Count(Length);
      return;
    }
    Length = Minimum(Length, Room());
    if (CharSize == sizeof(CHAR16)) {
      MemoryCopy(Position, Text, Length * sizeof(CHAR16));
    } else {
      for (UINTN Index = 0; Index < Length; ++Index) Position[Index] = static_cast<UINT8>(Text[Index]);
    }
    Position += Length * CharSize;
  }
};

// Eight bytes at once from any address (one load).
UINT64 LoadWord(const VOID *At) {
  typedef UINT64 Unaligned __attribute__((aligned(1), may_alias));
  return *static_cast<const Unaligned *>(At);
}

// Within each lane of Width bits of Word: the top bit set where the lane is zero (and, above a zero lane,
// possibly where it is 1; callers only look at the lowest lane found).
template <UINTN Width>
UINT64 ZeroLanes(UINT64 Word) {
  constexpr UINT64 Ones = Width == 8 ? 0x0101010101010101ull : 0x0001000100010001ull;
  return (Word - Ones) & ~Word & (Ones << (Width - 1));
}

// Index of the first character at or after Index, before End, that ends a run of plain text ("%", LF or
// CR), or End. Searched a word at a time: eight 8-bit or four UCS-2 characters.
template <typename CharT>
UINTN FindRunEnd(const CharT *Text, UINTN Index, UINTN End) {
  constexpr UINTN Width = 8 * sizeof(CharT), PerWord = 8 / sizeof(CharT);
  constexpr UINT64 Ones = Width == 8 ? 0x0101010101010101ull : 0x0001000100010001ull;
  for (; Index + PerWord <= End; Index += PerWord) {
    UINT64 Word = LoadWord(Text + Index);
    UINT64 Hits = ZeroLanes<Width>(Word ^ ('%' * Ones)) | ZeroLanes<Width>(Word ^ ('\n' * Ones)) |
                  ZeroLanes<Width>(Word ^ ('\r' * Ones));
    if (Hits != 0) return Index + static_cast<UINTN>(__builtin_ctzll(Hits)) / Width;
  }
  for (; Index < End; ++Index) {
    CharT Char = Text[Index];
    if (Char == '%' || Char == '\n' || Char == '\r') break;
  }
  return Index;
}

// Length of the format, or Limit + 1 when it has no terminator within Limit characters. Reads whole
// aligned words, so never past the page that holds the last character looked at, but it does read the
// bytes around the text within its first and last word: hence no address sanitizing here.
__attribute__((no_sanitize("address"))) UINTN MeasureFormat(const VOID *Format, BOOLEAN Wide, UINTN Limit) {
  UINTN Address = reinterpret_cast<UINTN>(Format);
  UINTN CharSize = Wide ? sizeof(CHAR16) : sizeof(CHAR8);
  if ((Address & (CharSize - 1)) != 0) {
    // UCS-2 text at an odd address: its characters straddle the words' lanes.
    return WideLengthBounded(static_cast<const CHAR16 *>(Format), Limit + 1);
  }
  typedef UINT64 Aligned __attribute__((may_alias));
  const auto *Word = reinterpret_cast<const Aligned *>(Address & ~static_cast<UINTN>(7));
  UINTN Before = Address & 7;
  // The bytes before the text count as not zero.
  UINT64 Value = *Word | ((static_cast<UINT64>(1) << (Before * 8)) - 1);
  UINTN Scanned = 8 - Before;  // bytes of the text in the words read so far
  UINTN LimitBytes = (Limit + 1) * CharSize;
  for (;;) {
    UINT64 Zeros = Wide ? ZeroLanes<16>(Value) : ZeroLanes<8>(Value);
    if (Zeros != 0) {
      UINTN At = Scanned - 8 + static_cast<UINTN>(__builtin_ctzll(Zeros)) / 8;
      return Minimum(At / CharSize, Limit + 1);
    }
    if (Scanned >= LimitBytes) return Limit + 1;
    Value = *++Word;
    Scanned += 8;
  }
}

// Reads the format one character at a time; 8-bit formats use the low 8 bits only.
struct FormatReader {
  const VOID *Text;
  BOOLEAN Wide;
  UINTN At(UINTN Index) const {
    if (Wide) return static_cast<const CHAR16 *>(Text)[Index];
    return static_cast<UINT8>(static_cast<const CHAR8 *>(Text)[Index]);
  }
  UINTN RunEnd(UINTN Index, UINTN End) const {
    return Wide ? FindRunEnd(static_cast<const CHAR16 *>(Text), Index, End)
                : FindRunEnd(static_cast<const CHAR8 *>(Text), Index, End);
  }
  // Characters [Index, Index + Length) of the format as output.
  void Copy(Output &Out, UINTN Index, UINTN Length) const {
    if (Wide) {
      Out.Write(static_cast<const CHAR16 *>(Text) + Index, Length);
    } else {
      Out.Write(static_cast<const CHAR8 *>(Text) + Index, Length);
    }
  }
};

struct Conversion {
  FORMAT_FLAGS Flags;
  UINTN Width;
  UINTN Precision;
};

// The digits of Value, most significant first, ending at End (with a comma before every group of three
// that has digits before it when Commas is set). Returns where they start; nothing for a value of 0
// with a precision of 0.
CHAR8 *FormatDigits(CHAR8 *End, UINT64 Value, BOOLEAN Hex, BOOLEAN Commas, BOOLEAN NoDigit) {
  CHAR8 *Cursor = End;
  if (NoDigit) return Cursor;
  if (Hex) {
    do {
      *--Cursor = HexDigitChars[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else if (Commas) {
    UINTN Count = 0;
    do {
      if (Count != 0 && Count % 3 == 0) *--Cursor = ',';
      *--Cursor = static_cast<CHAR8>('0' + Value % 10);
      Value /= 10;
      ++Count;
    } while (Value != 0);
  } else {
    while (Value >= 100) {
      UINTN Pair = static_cast<UINTN>(Value % 100) * 2;
      Value /= 100;
      Cursor -= 2;
      Cursor[0] = kDigitPairs[Pair];
      Cursor[1] = kDigitPairs[Pair + 1];
    }
    if (Value >= 10) {
      Cursor -= 2;
      Cursor[0] = kDigitPairs[Value * 2];
      Cursor[1] = kDigitPairs[Value * 2 + 1];
    } else {
      *--Cursor = static_cast<CHAR8>('0' + Value);
    }
  }
  return Cursor;
}

void EmitNumber(Output &Out, Conversion &Spec, UINT64 Value, BOOLEAN Negative) {
  BOOLEAN Hex = (Spec.Flags & FORMAT_HEX) != 0;
  if ((Spec.Flags & FORMAT_THOUSANDS) != 0 && !Hex) {
    Spec.Precision = 1;
    Spec.Flags &= ~FORMAT_ZERO_FILL;
  }
  BOOLEAN Commas = (Spec.Flags & FORMAT_THOUSANDS) != 0 && !Hex;

  CHAR8 Prefix = 0;
  if (Negative) {
    Prefix = '-';
  } else if ((Spec.Flags & FORMAT_SIGN_PLUS) != 0) {
    Prefix = '+';
  } else if ((Spec.Flags & FORMAT_SIGN_BLANK) != 0) {
    Prefix = ' ';
  }

  // 20 decimal digits and 6 commas at most.
  CHAR8 Digits[32];
  CHAR8 *Text = FormatDigits(Digits + sizeof(Digits), Value, Hex, Commas, Value == 0 && Spec.Precision == 0);
  UINTN TextLength = static_cast<UINTN>(Digits + sizeof(Digits) - Text);
  Spec.Flags |= FORMAT_DIGITS_REVERSED;

  UINTN Length = TextLength + (Prefix != 0 ? 1 : 0);
  if (Prefix != 0 && Spec.Precision != MAX_UINTN) ++Spec.Precision;
  if ((Spec.Flags & (FORMAT_ZERO_FILL | FORMAT_HAS_WIDTH)) == (FORMAT_ZERO_FILL | FORMAT_HAS_WIDTH) &&
      (Spec.Flags & (FORMAT_LEFT_ALIGN | FORMAT_HAS_PRECISION)) == 0) {
    Spec.Precision = Spec.Width;
  }

  UINTN Field = Maximum(Spec.Precision, Length);
  BOOLEAN Left = (Spec.Flags & FORMAT_LEFT_ALIGN) != 0;
  BOOLEAN HasWidth = (Spec.Flags & FORMAT_HAS_WIDTH) != 0;
  if (HasWidth && !Left && Spec.Width > Field) Out.Put(' ', Spec.Width - Field);
  if (Prefix != 0) Out.Put(static_cast<UINT8>(Prefix));
  if (Field > Length) Out.Put('0', Field - Length);
  Out.Write(Text, TextLength);
  if (HasWidth && Left && Spec.Width > Field) Out.Put(' ', Spec.Width - Field);
}

// Text of either width; Wide selects UCS-2.
void EmitText(Output &Out, const Conversion &Spec, const VOID *Text, BOOLEAN Wide) {
  BOOLEAN HasPrecision = (Spec.Flags & FORMAT_HAS_PRECISION) != 0;
  UINTN Limit = HasPrecision ? Spec.Precision : MAX_UINTN;
  UINTN Length = Wide ? WideLengthBounded(static_cast<const CHAR16 *>(Text), Limit)
                      : AsciiLengthBounded(static_cast<const CHAR8 *>(Text), Limit);
  // Without a precision the field is the text itself, so an empty text still pads to the full width.
  UINTN Field = HasPrecision ? Maximum(Spec.Precision, Length) : Length;
  BOOLEAN Left = (Spec.Flags & FORMAT_LEFT_ALIGN) != 0;
  BOOLEAN HasWidth = (Spec.Flags & FORMAT_HAS_WIDTH) != 0;
  if (HasWidth && !Left && Spec.Width > Field) Out.Put(' ', Spec.Width - Field);
  if (Field > Length) Out.Put(' ', Field - Length);
  if (Wide) {
    Out.Write(static_cast<const CHAR16 *>(Text), Length);
  } else {
    Out.Write(static_cast<const CHAR8 *>(Text), Length);
  }
  if (HasWidth && Left && Spec.Width > Field) Out.Put(' ', Spec.Width - Field);
}

// LF as CR LF (a CR right after it goes with it); CR LF as CR LF; a lone CR as CR. Returns the
// characters of the format consumed.
UINTN EmitLineBreak(Output &Out, const FormatReader &Format, UINTN Index) {
  UINTN Char = Format.At(Index);
  Out.Put('\r');
  if (Char == '\n') {
    Out.Put('\n');
    return Format.At(Index + 1) == '\r' ? 2 : 1;
  }
  if (Format.At(Index + 1) == '\n') {
    Out.Put('\n');
    return 2;
  }
  return 1;
}

const CHAR8 *StatusText(EFI_STATUS Status) {
  if (Status <= 5) return StatusTextTable[Status];
  if (EFI_ERROR(Status)) {
    EFI_STATUS Code = Status & ~MAX_BIT;
    if (Code >= 1 && Code <= 33) return StatusTextTable[Code + 5];
  }
  return nullptr;
}

}  // namespace

UINTN FormatIntoBuffer(VOID *Buffer, UINTN BufferSize, FORMAT_FLAGS Flags, const VOID *Format, VA_LIST Args) {
  BOOLEAN CountOnly = (Flags & FORMAT_COUNT_ONLY) != 0;
  if (!CountOnly && (BufferSize == 0 || Buffer == nullptr)) return 0;
  if (Format == nullptr) return 0;
  if (BufferSize > SAFE_STRING_MAX) return 0;
  FormatReader Reader{Format, (Flags & FORMAT_IN_UCS2) != 0};
  UINTN FormatLength = MeasureFormat(Format, Reader.Wide, kFormatLimit);
  if (FormatLength > kFormatLimit) return 0;

  Output Out{};
  Out.CharSize = (Flags & FORMAT_OUT_UCS2) != 0 ? sizeof(CHAR16) : sizeof(CHAR8);
  Out.CountOnly = CountOnly;
  if (!CountOnly) {
    Out.Position = static_cast<UINT8 *>(Buffer);
    Out.End = Out.Position + (BufferSize - 1) * Out.CharSize;
  }

  FORMAT_FLAGS Mode = Flags & FORMAT_MODE_MASK;
  VA_LIST Marker;
  VA_COPY(Marker, Args);
  UINTN Index = 0;
  while (!Out.Full()) {
    UINTN Char = Reader.At(Index);
    if (Char == 0) break;
    if (Char == '\n' || Char == '\r') {
      Index += EmitLineBreak(Out, Reader, Index);
      continue;
    }
    if (Char != '%') {
      // A run of plain text in one go: the commonest case by far. It ends before the terminator.
      UINTN RunEnd = Reader.RunEnd(Index + 1, FormatLength);
      Reader.Copy(Out, Index, RunEnd - Index);
      Index = RunEnd;
      continue;
    }

    Conversion Spec{Mode, 0, 1};
    for (++Index;; ++Index) {
      Char = Reader.At(Index);
      if (Char == '-') {
        Spec.Flags |= FORMAT_LEFT_ALIGN;
      } else if (Char == '+') {
        Spec.Flags |= FORMAT_SIGN_PLUS;
      } else if (Char == ' ') {
        Spec.Flags |= FORMAT_SIGN_BLANK;
      } else if (Char == ',') {
        Spec.Flags |= FORMAT_THOUSANDS;
      } else if (Char == 'l' || Char == 'L') {
        Spec.Flags |= FORMAT_INT64;
      } else if (Char == '.') {
        Spec.Flags |= FORMAT_HAS_PRECISION;
      } else if (Char == '*') {
        UINT64 Value = VA_ARG(Marker, UINT64);
        if ((Spec.Flags & FORMAT_HAS_PRECISION) != 0) {
          Spec.Precision = Value;
        } else {
          Spec.Width = Value;
          Spec.Flags |= FORMAT_HAS_WIDTH;
        }
      } else if (Char >= '0' && Char <= '9') {
        if (Char == '0' && (Spec.Flags & FORMAT_HAS_PRECISION) == 0) Spec.Flags |= FORMAT_ZERO_FILL;
        UINTN Number = 0;
        for (; (Char = Reader.At(Index)) >= '0' && Char <= '9'; ++Index) Number = Number * 10 + (Char - '0');
        --Index;
        if ((Spec.Flags & FORMAT_HAS_PRECISION) != 0) {
          Spec.Precision = Number;
        } else {
          Spec.Width = Number;
          Spec.Flags |= FORMAT_HAS_WIDTH;
        }
      } else {
        break;
      }
    }

    CHAR8 Short[FORMAT_SHORT_BUFFER_SIZE];
    switch (Char) {
      case 0:
        continue;  // the format ends here; the loop sees the terminator again
      case '\n':
      case '\r':
        Index += EmitLineBreak(Out, Reader, Index);
        continue;
      case 'd': {
        INT64 Value = (Spec.Flags & FORMAT_INT64) != 0 ? VA_ARG(Marker, INT64) : VA_ARG(Marker, INT32);
        BOOLEAN Negative = Value < 0;
        UINT64 Magnitude = Negative ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
        EmitNumber(Out, Spec, Magnitude, Negative);
        break;
      }
      case 'X':
        Spec.Flags |= FORMAT_ZERO_FILL;
        [[fallthrough]];
      case 'x':
        Spec.Flags |= FORMAT_HEX;
        [[fallthrough]];
      case 'u': {
        if (Char == 'u') {
          Spec.Flags |= FORMAT_UNSIGNED;
          Spec.Flags &= ~FORMAT_SIGN_PLUS;
        }
        UINT64 Value = (Spec.Flags & FORMAT_INT64) != 0 ? VA_ARG(Marker, UINT64) : VA_ARG(Marker, UINT32);
        EmitNumber(Out, Spec, Value, FALSE);
        break;
      }
      case 'p':
        Spec.Flags &= ~(FORMAT_SIGN_PLUS | FORMAT_SIGN_BLANK | FORMAT_INT64 | FORMAT_ZERO_FILL);
        Spec.Flags |= FORMAT_INT64 | FORMAT_ZERO_FILL | FORMAT_HEX;
        EmitNumber(Out, Spec, VA_ARG(Marker, UINT64), FALSE);
        break;
      case 'c': {
        CHAR16 Text[2] = {static_cast<CHAR16>(VA_ARG(Marker, UINT32) & 0xFFFF), 0};
        Spec.Flags |= FORMAT_ARG_UCS2;
        EmitText(Out, Spec, Text, TRUE);
        break;
      }
      case 'a': {
        const CHAR8 *Text = VA_ARG(Marker, const CHAR8 *);
        EmitText(Out, Spec, Text != nullptr ? Text : kNullString, FALSE);
        break;
      }
      case 's':
      case 'S': {
        const CHAR16 *Text = VA_ARG(Marker, const CHAR16 *);
        if (Text != nullptr) {
          Spec.Flags |= FORMAT_ARG_UCS2;
          EmitText(Out, Spec, Text, TRUE);
        } else {
          EmitText(Out, Spec, kNullString, FALSE);
        }
        break;
      }
      case 'g': {
        const EFI_GUID *Guid = VA_ARG(Marker, const EFI_GUID *);
        if (Guid == nullptr) {
          EmitText(Out, Spec, kNullGuid, FALSE);
          break;
        }
        const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
        print_check::FormatAsciiShortRaw(
            Short, kGuidFormat, GetUnaligned32(Bytes), static_cast<UINT32>(GetUnaligned16(Bytes + 4)),
            static_cast<UINT32>(GetUnaligned16(Bytes + 6)), UINT32{Bytes[8]}, UINT32{Bytes[9]}, UINT32{Bytes[10]},
            UINT32{Bytes[11]}, UINT32{Bytes[12]}, UINT32{Bytes[13]}, UINT32{Bytes[14]}, UINT32{Bytes[15]});
        EmitText(Out, Spec, Short, FALSE);
        break;
      }
      case 't': {
        const EFI_TIME *Time = VA_ARG(Marker, const EFI_TIME *);
        if (Time == nullptr) {
          EmitText(Out, Spec, kNullTime, FALSE);
          break;
        }
        print_check::FormatAsciiShortRaw(Short, kTimeFormat, INT32{Time->Month}, INT32{Time->Day}, INT32{Time->Year},
                                         INT32{Time->Hour}, INT32{Time->Minute});
        EmitText(Out, Spec, Short, FALSE);
        break;
      }
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, UINT64);
        const CHAR8 *Text = StatusText(Status);
        if (Text == nullptr) {
          print_check::FormatAsciiShortRaw(Short, kStatusFallbackFormat, static_cast<UINT32>(Status));
          Text = Short;
        }
        EmitText(Out, Spec, Text, FALSE);
        break;
      }
      default:
        Out.Put(Char);
        break;
    }
    ++Index;
  }
  VA_END(Marker);

  if (CountOnly) return Out.Counted;
  // Put never passes End, which is kept for the terminator.
  if (Out.CharSize == sizeof(CHAR16)) {
    *reinterpret_cast<CHAR16 *>(Out.Position) = 0;
  } else {
    *Out.Position = 0;
  }
  return static_cast<UINTN>(Out.Position - static_cast<UINT8 *>(Buffer)) >> (Out.CharSize - 1);
}
