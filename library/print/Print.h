// The one format engine of the system and its front ends.
//
// Format letters: d u x X p c a s S g t r and "%" (any other letter prints itself). Flags "-", "+",
// blank, ",", "0", width and precision (digits or "*"), "l"/"L" for 64-bit integers. Hexadecimal is
// upper case. LF is written as CR LF. Output that does not fit is cut; the terminator is always written.
//
// Argument widths: d u x X c take a 32-bit (or narrower) integer, dl ul xl Xl a 64-bit one; "*", p and r
// take 64-bit values; a takes an 8-bit string, s and S a UCS-2 string, g an EFI_GUID pointer, t an
// EFI_TIME pointer. The variadic front ends below check every argument against its letter: with a
// literal format a mismatch does not compile; with a format known only at run time (wrap it in
// RuntimeFormat) a mismatch formats nothing and the call returns 0 (or null).
//
// Link-time setting (define it in one source file of the image to change it):
//   extern const UINTN gPrintToConsoleChars;  // PrintToConsole's buffer in characters, terminator not
//                                              // counted. Default 320; Shell uses 8000, MenuApp 320.
#pragma once
#include "../../uefi/Uefi.h"
#include "../strings/Strings.h"

typedef UINT32 FORMAT_FLAGS;

#define FORMAT_LEFT_ALIGN 0x0001
#define FORMAT_SIGN_PLUS 0x0002
#define FORMAT_SIGN_BLANK 0x0004
#define FORMAT_THOUSANDS 0x0008
#define FORMAT_INT64 0x0010
#define FORMAT_ZERO_FILL 0x0020
#define FORMAT_OUT_UCS2 0x0040
#define FORMAT_HEX 0x0080
#define FORMAT_IN_UCS2 0x0100
#define FORMAT_HAS_WIDTH 0x0200
#define FORMAT_ARG_UCS2 0x0400
#define FORMAT_HAS_PRECISION 0x0800
#define FORMAT_DIGITS_REVERSED 0x1000
#define FORMAT_COUNT_ONLY 0x2000
#define FORMAT_UNSIGNED 0x4000
// The bits a front end sets; every conversion starts with only these.
#define FORMAT_MODE_MASK (FORMAT_OUT_UCS2 | FORMAT_IN_UCS2 | FORMAT_COUNT_ONLY)

// Size of FormatAsciiShort's buffer: enough for the 36-character GUID text.
inline constexpr UINTN FORMAT_SHORT_BUFFER_SIZE = 38;

extern const UINTN gPrintToConsoleChars;

// The engine. Format is 8-bit or UCS-2 (FORMAT_IN_UCS2), the output likewise (FORMAT_OUT_UCS2);
// BufferSize counts characters of the output width, terminator included. Returns the characters
// written without the terminator; with FORMAT_COUNT_ONLY the characters the output would have (Buffer
// may then be null and BufferSize 0). Returns 0 and writes nothing for a null or unterminated format,
// a null or empty buffer outside count-only mode, or a BufferSize over SAFE_STRING_MAX.
UINTN FormatIntoBuffer(VOID *Buffer, UINTN BufferSize, FORMAT_FLAGS Flags, const VOID *Format, VA_LIST Args);

// UCS-2 format to UCS-2 output; Size is in bytes.
UINTN FormatWideToBufferV(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, VA_LIST Args);
// Characters a UCS-2 format would produce.
UINTN MeasureWideFormat(const CHAR16 *Format, VA_LIST Args);
// A new pool string: a copy of String (when not null; String is neither changed nor freed) followed by
// the formatted text. The caller frees it with PoolRelease. Null when the allocation fails.
CHAR16 *AppendFormatV(const CHAR16 *String, const CHAR16 *Format, VA_LIST Args);

// Value in decimal into a 3-character buffer ("-9" to "99"); EFI_BUFFER_TOO_SMALL, nothing written,
// when it needs more than two characters.
EFI_STATUS FormatSmallSignedDecimal(CHAR16 *Buffer, INT64 Value);

// ---- Argument checking for the variadic front ends ----

namespace print_check {

enum class ArgKind : UINT8 { Int32, Int64, Char8Text, Char16Text, Guid, Time, OtherPointer, Null, Other };

template <typename T>
struct Identity {
  using Type = T;
};
template <typename T>
using NoDeduce = typename Identity<T>::Type;

template <typename T>
struct StripConst {
  using Type = T;
};
template <typename T>
struct StripConst<const T> {
  using Type = T;
};
template <typename T>
struct StripConst<volatile T> {
  using Type = T;
};
template <typename T>
struct StripConst<const volatile T> {
  using Type = T;
};

template <typename T>
struct PointerKind {
  static constexpr ArgKind Value = ArgKind::OtherPointer;
};
template <>
struct PointerKind<CHAR8> {
  static constexpr ArgKind Value = ArgKind::Char8Text;
};
template <>
struct PointerKind<CHAR16> {
  static constexpr ArgKind Value = ArgKind::Char16Text;
};
template <>
struct PointerKind<EFI_GUID> {
  static constexpr ArgKind Value = ArgKind::Guid;
};
template <>
struct PointerKind<EFI_TIME> {
  static constexpr ArgKind Value = ArgKind::Time;
};

// Classifies one argument type by what the engine can read it as.
template <typename T>
struct KindOfType {
  static constexpr ArgKind Value = __is_enum(T) ? (sizeof(T) <= 4 ? ArgKind::Int32 : ArgKind::Int64) : ArgKind::Other;
};
template <typename T>
struct KindOfType<T *> {
  static constexpr ArgKind Value = PointerKind<typename StripConst<T>::Type>::Value;
};
template <>
struct KindOfType<decltype(nullptr)> {
  static constexpr ArgKind Value = ArgKind::Null;
};
#define PRINT_CHECK_INTEGER(Type)                                                         \
  template <>                                                                             \
  struct KindOfType<Type> {                                                               \
    static constexpr ArgKind Value = sizeof(Type) <= 4 ? ArgKind::Int32 : ArgKind::Int64; \
  };
PRINT_CHECK_INTEGER(bool)
PRINT_CHECK_INTEGER(char)
PRINT_CHECK_INTEGER(signed char)
PRINT_CHECK_INTEGER(unsigned char)
PRINT_CHECK_INTEGER(char16_t)
PRINT_CHECK_INTEGER(char32_t)
PRINT_CHECK_INTEGER(wchar_t)
PRINT_CHECK_INTEGER(short)
PRINT_CHECK_INTEGER(unsigned short)
PRINT_CHECK_INTEGER(int)
PRINT_CHECK_INTEGER(unsigned int)
PRINT_CHECK_INTEGER(long)
PRINT_CHECK_INTEGER(unsigned long)
PRINT_CHECK_INTEGER(long long)
PRINT_CHECK_INTEGER(unsigned long long)
#undef PRINT_CHECK_INTEGER

template <typename T>
constexpr ArgKind KindOf() {
  return KindOfType<typename StripConst<T>::Type>::Value;
}

// What one conversion letter consumes.
enum class Need : UINT8 { Int32, Int64, Pointer64, Char8Text, Char16Text, Guid, Time };

constexpr bool Accepts(Need Wanted, ArgKind Given) {
  switch (Wanted) {
    case Need::Int32:
      return Given == ArgKind::Int32;
    case Need::Int64:
      return Given == ArgKind::Int64;
    case Need::Pointer64:
      return Given == ArgKind::Int64 || Given == ArgKind::Null || Given == ArgKind::OtherPointer ||
             Given == ArgKind::Char8Text || Given == ArgKind::Char16Text || Given == ArgKind::Guid ||
             Given == ArgKind::Time;
    case Need::Char8Text:
      return Given == ArgKind::Char8Text || Given == ArgKind::Null;
    case Need::Char16Text:
      return Given == ArgKind::Char16Text || Given == ArgKind::Null;
    case Need::Guid:
      return Given == ArgKind::Guid || Given == ArgKind::Null;
    case Need::Time:
      return Given == ArgKind::Time || Given == ArgKind::Null;
  }
  return false;
}

// Walks a format as the engine parses it and matches each argument it would read against Kinds.
// TRUE when every argument fits its conversion and the count is exact. Limit bounds the walk.
template <typename CharT>
constexpr bool FormatMatches(const CharT *Format, UINTN Limit, const ArgKind *Kinds, UINTN Count) {
  UINTN Used = 0;
  auto Take = [&](Need Wanted) {
    if (Used >= Count || !Accepts(Wanted, Kinds[Used])) return false;
    ++Used;
    return true;
  };
  for (UINTN Index = 0; Index < Limit && Format[Index] != 0; ++Index) {
    if (Format[Index] != '%') continue;
    bool Long = false;
    UINTN Char = 0;
    for (++Index; Index < Limit; ++Index) {
      Char = static_cast<UINTN>(Format[Index]);
      if (Char == '-' || Char == '+' || Char == ' ' || Char == ',' || Char == '.' || (Char >= '0' && Char <= '9')) {
        continue;
      }
      if (Char == 'l' || Char == 'L') {
        Long = true;
        continue;
      }
      if (Char == '*') {
        if (!Take(Need::Int64)) return false;
        continue;
      }
      break;
    }
    if (Index >= Limit || Char == 0) break;
    bool Fits = true;
    switch (Char) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        Fits = Take(Long ? Need::Int64 : Need::Int32);
        break;
      case 'c':
        Fits = Take(Need::Int32);
        break;
      case 'p':
        Fits = Take(Need::Pointer64);
        break;
      case 'r':
        Fits = Take(Need::Int64);
        break;
      case 'a':
        Fits = Take(Need::Char8Text);
        break;
      case 's':
      case 'S':
        Fits = Take(Need::Char16Text);
        break;
      case 'g':
        Fits = Take(Need::Guid);
        break;
      case 't':
        Fits = Take(Need::Time);
        break;
      default:
        break;
    }
    if (!Fits) return false;
  }
  return Used == Count;
}

// Reached only when a literal format does not match its arguments: the call then fails to compile.
void FormatArgumentsDoNotMatchTheFormat();

// A format known only at run time; its arguments are checked when the call runs.
template <typename CharT>
struct RuntimeFormatText {
  const CharT *Text;
};

template <typename CharT, typename... Args>
struct CheckedFormat {
  const CharT *Text;
  bool CheckedAtCompileTime;

  template <UINTN N>
  consteval CheckedFormat(const CharT (&Literal)[N]) : Text(Literal), CheckedAtCompileTime(true) {
    constexpr ArgKind Kinds[sizeof...(Args) + 1] = {KindOf<Args>()..., ArgKind::Other};
    if (!FormatMatches(Literal, N, Kinds, sizeof...(Args))) FormatArgumentsDoNotMatchTheFormat();
  }
  constexpr CheckedFormat(RuntimeFormatText<CharT> Runtime) : Text(Runtime.Text), CheckedAtCompileTime(false) {}

  // TRUE when the call may go ahead.
  bool Usable() const {
    if (CheckedAtCompileTime) return true;
    if (Text == nullptr) return true;  // the engine refuses a null format itself
    constexpr ArgKind Kinds[sizeof...(Args) + 1] = {KindOf<Args>()..., ArgKind::Other};
    // The engine reads at most SAFE_STRING_MAX characters of a format; the walk may see its terminator.
    return FormatMatches(Text, SAFE_STRING_MAX + 1, Kinds, sizeof...(Args));
  }
};

template <typename... Args>
using WideFormat = CheckedFormat<CHAR16, NoDeduce<Args>...>;
template <typename... Args>
using AsciiFormat = CheckedFormat<CHAR8, NoDeduce<Args>...>;

// Integers reach the engine at the width it reads: an enumeration (which the variadic call would not
// promote) goes as a full 32- or 64-bit value; everything else passes unchanged.
template <typename T>
constexpr auto Pass(T Value) {
  if constexpr (__is_enum(T)) {
    if constexpr (sizeof(T) <= 4) {
      return static_cast<UINT32>(Value);
    } else {
      return static_cast<UINT64>(Value);
    }
  } else {
    return Value;
  }
}

// The C-variadic bodies behind the checked front ends; call the front ends instead.
UINTN FormatAsciiToBufferRaw(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);
UINTN FormatWideToBufferRaw(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...);
UINTN FormatAsciiShortRaw(CHAR8 *Buffer, const CHAR8 *Format, ...);
CHAR16 *AppendFormatRaw(const CHAR16 *String, const CHAR16 *Format, ...);
UINTN PrintToConsoleRaw(const CHAR16 *Format, ...);

}  // namespace print_check

inline print_check::RuntimeFormatText<CHAR16> RuntimeFormat(const CHAR16 *Format) { return {Format}; }
inline print_check::RuntimeFormatText<CHAR8> RuntimeFormat(const CHAR8 *Format) { return {Format}; }

// ---- Variadic front ends ----

// 8-bit format to 8-bit output; Size in bytes.
template <typename... Args>
UINTN FormatAsciiToBuffer(CHAR8 *Buffer, UINTN Size, print_check::AsciiFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return 0;
  return print_check::FormatAsciiToBufferRaw(Buffer, Size, Format.Text, print_check::Pass(Values)...);
}

// UCS-2 format to UCS-2 output; Size in bytes.
template <typename... Args>
UINTN FormatWideToBuffer(CHAR16 *Buffer, UINTN Size, print_check::WideFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return 0;
  return print_check::FormatWideToBufferRaw(Buffer, Size, Format.Text, print_check::Pass(Values)...);
}

// 8-bit format into a buffer of exactly FORMAT_SHORT_BUFFER_SIZE bytes.
template <typename... Args>
UINTN FormatAsciiShort(CHAR8 *Buffer, print_check::AsciiFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return 0;
  return print_check::FormatAsciiShortRaw(Buffer, Format.Text, print_check::Pass(Values)...);
}

// See AppendFormatV; the caller frees the result with PoolRelease.
template <typename... Args>
CHAR16 *AppendFormat(const CHAR16 *String, print_check::WideFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return nullptr;
  return print_check::AppendFormatRaw(String, Format.Text, print_check::Pass(Values)...);
}

// Formats into a pool buffer of gPrintToConsoleChars characters and writes it to the system table's
// console output. Returns the characters printed: 0 when nothing was formatted or OutputString failed;
// without a console output the text is dropped and the formatted count is returned.
template <typename... Args>
UINTN PrintToConsole(print_check::WideFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return 0;
  return print_check::PrintToConsoleRaw(Format.Text, print_check::Pass(Values)...);
}
