// The engine's own rules: flags, widths, letters, %r/%g/%t, line ends, truncation and set-up checks.
#include "library/print/Print.h"
#include "library/print/tests/EngineCall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Formats through the checked 8-bit front end into a buffer of Size bytes.
template <typename... Args>
std::string Ascii(UINTN Size, print_check::AsciiFormat<Args...> Format, Args... Values) {
  // One byte beyond Size is allocated and holds '#', so a write at Buffer[Size] shows up in the
  // check below.
  std::vector<CHAR8> Buffer(Size + 1, '#');
  UINTN Count = FormatAsciiToBuffer(Buffer.data(), Size, Format, Values...);
  std::string Text(Buffer.data());
  // Text ends at the first terminator, so this ties the returned count, which leaves the
  // terminator out, to where the engine really put it.
  EXPECT_EQ(Count, Text.size());
  EXPECT_EQ(Buffer[Size], '#') << "wrote past the buffer";
  return Text;
}

template <typename... Args>
std::string A(print_check::AsciiFormat<Args...> Format, Args... Values) {
  // 200 bytes exceed every text expected through this helper, so its callers see uncut results;
  // tests of cutting pass their own size to Ascii.
  return Ascii<Args...>(200, Format, Values...);
}

template <typename... Args>
std::u16string W(print_check::WideFormat<Args...> Format, Args... Values) {
  // The wide front end takes its size in bytes: sizeof gives 400, which is room for 199 characters
  // and the terminator.
  CHAR16 Buffer[200];
  UINTN Count = FormatWideToBuffer(Buffer, sizeof(Buffer), Format, Values...);
  std::u16string Text(Buffer);
  EXPECT_EQ(Count, Text.size());
  return Text;
}

TEST(FormatEngine, Integers) {
  EXPECT_EQ(A("%5d", -42), "  -42");
  // The width counts the sign, and zero fill goes between sign and digits: "-", two zeros and "42"
  // make five.
  EXPECT_EQ(A("%05d", -42), "-0042");
  EXPECT_EQ(A("%-5d|", -42), "-42  |");
  EXPECT_EQ(A("%,d", 1234567), "1,234,567");
  EXPECT_EQ(A("%,d", -123456), "-123,456");
  EXPECT_EQ(A("%,d", 123), "123");
  EXPECT_EQ(A("%,ld", 1234567890123LL), "1,234,567,890,123");
  EXPECT_EQ(A("%,010d", 1234), "     1,234");  // thousands clears zero fill
  // The comma flag has no effect on hexadecimal.
  EXPECT_EQ(A("%,x", 1234567), "12D687");
  EXPECT_EQ(A("%x", 255), "FF");
  EXPECT_EQ(A("%8X", 255), "000000FF");
  // X only asks for zero fill, so without a width there is nothing to fill and no leading zeros
  // appear.
  EXPECT_EQ(A("%X", 255), "FF");
  EXPECT_EQ(A("%lx", 0x123456789ABCDEF0ULL), "123456789ABCDEF0");
  EXPECT_EQ(A("%x", -1), "FFFFFFFF");  // 32-bit, zero-extended
  // An explicit precision of zero prints no digits for the value zero, while without a precision
  // one digit remains.
  EXPECT_EQ(A("%.0d", 0), "");
  EXPECT_EQ(A("%d", 0), "0");
  // A precision counts digits only; the sign comes on top, giving six characters here.
  EXPECT_EQ(A("%.5d", -42), "-00042");
  EXPECT_EQ(A("%8.3d", 7), "     007");
  EXPECT_EQ(A("%05.3d", 7), "  007");  // a precision turns zero fill off
  EXPECT_EQ(A("%+d %+d", 5, -5), "+5 -5");
  EXPECT_EQ(A("% d|% d", 5, -5), " 5|-5");
  EXPECT_EQ(A("%+u", 5u), "5");  // "+" ignored for u
  EXPECT_EQ(A("% u", 5u), " 5");
  EXPECT_EQ(A("%u", 0xFFFFFFFFu), "4294967295");
  EXPECT_EQ(A("%d", static_cast<INT32>(0x80000000u)), "-2147483648");
  EXPECT_EQ(A("%ld", MAX_INT64), "9223372036854775807");
  // The smallest INT64 has no positive counterpart in its type, so this row covers the one value a
  // plain negation cannot handle.
  EXPECT_EQ(A("%ld", static_cast<INT64>(0x8000000000000000ULL)), "-9223372036854775808");
  EXPECT_EQ(A("%lu", MAX_UINT64), "18446744073709551615");
  EXPECT_EQ(A("%Lx", MAX_UINT64), "FFFFFFFFFFFFFFFF");
  // Each "*" takes its width from the argument list ahead of the value, and as a UINTN; the front
  // ends do not accept an INT32 there.
  EXPECT_EQ(A("%*d|%-*d|", UINTN{4}, 1, UINTN{3}, 2), "   1|2  |");
  EXPECT_EQ(A("%.*d", UINTN{4}, 3), "0003");
  EXPECT_EQ(A("%p", UINTN{0x1234}), "1234");
  // p zero-fills to the width as X does: four digits of ABCD get twelve zeros in front.
  EXPECT_EQ(A("%16p", UINTN{0xABCD}), "000000000000ABCD");
  EXPECT_EQ(A("%+ 8p", UINTN{0xAB}), "000000AB");  // p clears sign flags
}

enum class SmallCode : UINT8 { Seven = 7 };
// Big is 2 to the power 32, so a value cut to 32 bits on the way would print 0 instead of
// 100000000.
enum class WideCode : UINT64 { Big = 0x100000000ULL };

TEST(FormatEngine, EnumerationsGoAtFullWidth) {
  EXPECT_EQ(A("%d|%lx", SmallCode::Seven, WideCode::Big), "7|100000000");
}

TEST(FormatEngine, TextAndCharacters) {
  EXPECT_EQ(A("%.3s", u"abcdef"), "abc");
  // A precision beyond the text pads it with blanks on the left, unlike the C library, which
  // treats precision only as an upper limit.
  EXPECT_EQ(A("%.6s", u"abc"), "   abc");
  EXPECT_EQ(A("%5s|%-5s|", u"ab", u"cd"), "   ab|cd   |");
  EXPECT_EQ(A("%5s|", u""), "     |");
  // Both paddings add up: the precision brings "abc" to six characters, then the width brings
  // those to eight, so five blanks stand in front.
  EXPECT_EQ(A("%8.6s|", u"abc"), "     abc|");
  EXPECT_EQ(A("%a,%S", "eight", u"wide"), "eight,wide");
  EXPECT_EQ(A("%s", static_cast<const CHAR16 *>(nullptr)), "<null string>");
  EXPECT_EQ(A("%a", static_cast<const CHAR8 *>(nullptr)), "<null string>");
  EXPECT_EQ(A("%s", nullptr), "<null string>");
  EXPECT_EQ(A("%c%c", u'O', 'k'), "Ok");
  EXPECT_EQ(A("%3c|", u'x'), "  x|");
  EXPECT_EQ(A("%s", u"\u0141x"), "Ax");                // UCS-2 to 8-bit keeps the low 8 bits (0x41)
  EXPECT_EQ(W(u"%a", "\xE9t\xE9"), u"\u00E9t\u00E9");  // 8-bit text widened as unsigned bytes
  EXPECT_EQ(W(u"%s|%c", u"\u4E2D\u6587", u'\u00FF'), u"\u4E2D\u6587|\u00FF");
}

TEST(FormatEngine, GuidTimeAndStatus) {
  EFI_GUID Guid = {0x0123ABCD, 0x4567, 0x89EF, {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF, 0x01, 0x02}};
  EXPECT_EQ(A("%g", &Guid), "0123ABCD-4567-89EF-AABB-0CDDEEFF0102");
  EXPECT_EQ(A("%g", static_cast<const EFI_GUID *>(nullptr)), "<null guid>");
  EXPECT_EQ(A("[%40g]", &Guid), "[    0123ABCD-4567-89EF-AABB-0CDDEEFF0102]");
  // An EFI_GUID at an odd address is still read correctly.
  alignas(8) UINT8 Storage[17];
  // Storage is aligned to 8, so starting one byte in makes the address odd; the 17th byte makes
  // room for the shift.
  std::memcpy(Storage + 1, &Guid, sizeof(Guid));
  EXPECT_EQ(A("%g", reinterpret_cast<const EFI_GUID *>(Storage + 1)), "0123ABCD-4567-89EF-AABB-0CDDEEFF0102");

  EFI_TIME Time = {};
  Time.Year = 2026;
  Time.Month = 3;
  Time.Day = 7;
  Time.Hour = 9;
  Time.Minute = 5;
  // Month comes before day, with two blanks between date and time and no seconds. Different values
  // in each field would expose a swap.
  EXPECT_EQ(A("%t", &Time), "03/07/2026  09:05");
  EXPECT_EQ(A("%t", static_cast<const EFI_TIME *>(nullptr)), "<null time>");

  // Statuses without a text of their own print their low 32 bits as eight hexadecimal digits. That
  // drops the error bit at the top, so ENCODE_ERROR(64) gives 00000040, and 0x0000000123456789
  // loses its leading 1.
  struct {
    EFI_STATUS Status;
    const char *Text;
  } Statuses[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "00000006"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {ENCODE_ERROR(29), "Reserved (29)"},
      {ENCODE_ERROR(30), "Reserved (30)"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "00000022"},
      {ENCODE_ERROR(64), "00000040"},
      {ENCODE_ERROR(0), "00000000"},
      {0x0000000123456789ULL, "23456789"},
  };
  for (const auto &Row : Statuses) EXPECT_EQ(A("%r", Row.Status), Row.Text) << Row.Text;
  EXPECT_EQ(A("%-12r|", EFI_ABORTED), "Aborted     |");
}

TEST(FormatEngine, OtherLettersAndEnds) {
  EXPECT_EQ(A("100%%"), "100%");
  // A letter the engine does not know prints as itself and takes no argument; i, f and b are among
  // them.
  EXPECT_EQ(A("%q%i%f%b"), "qifb");
  EXPECT_EQ(A("end%"), "end");
  // A format that ends inside a conversion prints nothing for the unfinished part, flags and width
  // included.
  EXPECT_EQ(A("end%-5"), "end");
  EXPECT_EQ(A("a\nb"), "a\r\nb");
  EXPECT_EQ(A("a\n\rb"), "a\r\nb");
  EXPECT_EQ(A("a\r\nb"), "a\r\nb");
  EXPECT_EQ(A("a\rb"), "a\rb");
  // The percent sign before a line end is dropped, and the line end is still expanded as in plain
  // text.
  EXPECT_EQ(A("a%\nb"), "a\r\nb");
  EXPECT_EQ(A("a%\rb"), "a\rb");
  EXPECT_EQ(W(u"x\ny"), u"x\r\ny");
}

TEST(FormatEngine, Truncation) {
  EXPECT_EQ(Ascii(4, "abcdef"), "abc");
  EXPECT_EQ(Ascii(1, "abcdef"), "");
  EXPECT_EQ(Ascii(4, "%d", 123456), "123");
  // Padding is written first, so the cut leaves three blanks and the digit is lost.
  EXPECT_EQ(Ascii(4, "%10d", 1), "   ");
  EXPECT_EQ(Ascii(4, "%s", u"abcdef"), "abc");
  EXPECT_EQ(Ascii(4, "ab\n"), "ab\r");  // a pair is cut like any other text
  EXPECT_EQ(Ascii(6, "%g", static_cast<const EFI_GUID *>(nullptr)), "<null");
  CHAR16 Wide[3];
  EXPECT_EQ(FormatWideToBuffer(Wide, sizeof(Wide), u"%s", u"xyz"), 2u);
  EXPECT_EQ(std::u16string(Wide), u"xy");
  EXPECT_EQ(FormatWideToBuffer(Wide, 5, u"%s", u"xyz"), 1u);  // odd byte size: halved to 2 characters
}

TEST(FormatEngine, SetUpChecksWriteNothing) {
  CHAR8 Buffer[8] = "#######";
  // Engine goes past the front ends, so zero size, null buffer, null format and an oversized
  // buffer reach the engine's own checks. Each returns 0 without writing even a terminator.
  EXPECT_EQ(Engine(Buffer, 0, 0, "abc"), 0u);
  EXPECT_EQ(Engine(nullptr, 8, 0, "abc"), 0u);
  EXPECT_EQ(Engine(Buffer, 8, 0, nullptr), 0u);
  EXPECT_EQ(Engine(Buffer, SAFE_STRING_MAX + 1, 0, "abc"), 0u);
  EXPECT_EQ(std::string(Buffer), "#######");

  std::vector<CHAR8> Unterminated(SAFE_STRING_MAX + 1, 'a');
  // The format has no terminator within the limit, so measuring has to give up there instead of
  // searching on.
  EXPECT_EQ(Engine(Buffer, 8, 0, Unterminated.data()), 0u);
  EXPECT_EQ(std::string(Buffer), "#######");
  Unterminated.back() = 0;  // exactly the limit: accepted
  EXPECT_EQ(Engine(Buffer, 8, 0, Unterminated.data()), 7u);
}

TEST(FormatEngine, CountOnly) {
  // The line feed counts as two: "ab", five digits, "c", CR and LF make 10.
  EXPECT_EQ(Engine(nullptr, 0, FORMAT_COUNT_ONLY, "ab%dc\n", 12345), 10u);
  EXPECT_EQ(Engine(nullptr, 0, FORMAT_COUNT_ONLY | FORMAT_IN_UCS2, u"%s", u"wide"), 4u);
  // A huge width costs nothing to count.
  EXPECT_EQ(Engine(nullptr, 0, FORMAT_COUNT_ONLY, "%*d", UINTN{1} << 40, 1), (UINTN{1} << 40));
  CHAR8 Buffer[4] = "###";
  // Counting ignores a buffer even when one is given: the full length 6 comes back, not the 3 that
  // would fit.
  EXPECT_EQ(Engine(Buffer, 4, FORMAT_COUNT_ONLY, "abcdef"), 6u);
  EXPECT_EQ(std::string(Buffer), "###");
  // A huge width into a real buffer is cut.
  EXPECT_EQ(Engine(Buffer, 4, 0, "%*d", UINTN{1} << 40, 1), 3u);
}

TEST(FormatEngine, ModesMixWidths) {
  CHAR16 Wide[16];
  // Engine takes its size in characters, so 16 is right for both the CHAR16 and the CHAR8 array,
  // unlike the byte size of FormatWideToBuffer.
  EXPECT_EQ(Engine(Wide, 16, FORMAT_OUT_UCS2, "8-bit %d", 5), 7u);
  EXPECT_EQ(std::u16string(Wide), u"8-bit 5");
  CHAR8 Narrow[16];
  EXPECT_EQ(Engine(Narrow, 16, FORMAT_IN_UCS2, u"wide %d\u0100", 5), 7u);  // format uses low 8 bits
  // U+0100 is stored as a zero byte yet counted, so the length is given explicitly and the seventh
  // byte is checked by itself.
  EXPECT_EQ(std::string(Narrow, 6), "wide 5");
  EXPECT_EQ(static_cast<UINT8>(Narrow[6]), 0x00);
}

TEST(FormatFrontEnds, SmallSignedDecimal) {
  struct {
    INT64 Value;
    EFI_STATUS Status;
    const CHAR16 *Text;
  } Cases[] = {
      {0, EFI_SUCCESS, u"0"},
      {7, EFI_SUCCESS, u"7"},
      {99, EFI_SUCCESS, u"99"},
      {-9, EFI_SUCCESS, u"-9"},
      {100, EFI_BUFFER_TOO_SMALL, u"##"},
      {-10, EFI_BUFFER_TOO_SMALL, u"##"},
      {MAX_INT64, EFI_BUFFER_TOO_SMALL, u"##"},
  };
  for (const auto &Case : Cases) {
    // There is room for two characters and the terminator, so -9 to 99 fit. The buffer starts as
    // "##", which is also what the rows that do not fit expect to read.
    CHAR16 Buffer[3] = {u'#', u'#', 0};
    EXPECT_EQ(FormatSmallSignedDecimal(Buffer, Case.Value), Case.Status) << Case.Value;
    EXPECT_EQ(std::u16string(Buffer), std::u16string(Case.Text));
  }
}

TEST(FormatFrontEnds, AsciiShortHoldsAGuid) {
  CHAR8 Buffer[FORMAT_SHORT_BUFFER_SIZE];
  EFI_GUID Guid = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  EXPECT_EQ(FormatAsciiShort(Buffer, "%g", &Guid), 36u);
  // A field of 40 is cut to 37 characters, one more than the 36 of a GUID, so the short buffer
  // holds 38 with its terminator.
  EXPECT_EQ(FormatAsciiShort(Buffer, "%40d", 1), 37u);
}

TEST(FormatFrontEnds, RuntimeFormatsAreCheckedWhenRun) {
  CHAR8 Buffer[32] = "untouched";
  const CHAR8 *Good = "%d-%a";
  const CHAR8 *Bad = "%ld";
  EXPECT_EQ(FormatAsciiToBuffer(Buffer, sizeof(Buffer), RuntimeFormat(Good), 4, "x"), 3u);
  EXPECT_EQ(std::string(Buffer), "4-x");
  // The first call left "4-x" behind; the marker is put back so that the final comparison shows
  // whether a refused call wrote something.
  std::strcpy(Buffer, "untouched");
  EXPECT_EQ(FormatAsciiToBuffer(Buffer, sizeof(Buffer), RuntimeFormat(Bad), 4), 0u);         // 32-bit for %ld
  EXPECT_EQ(FormatAsciiToBuffer(Buffer, sizeof(Buffer), RuntimeFormat(Good), 4), 0u);        // missing argument
  EXPECT_EQ(FormatAsciiToBuffer(Buffer, sizeof(Buffer), RuntimeFormat(Good), 4, u"w"), 0u);  // wrong text width
  EXPECT_EQ(std::string(Buffer), "untouched");
  CHAR16 Wide[8];
  const CHAR16 *WideFormat = u"%s%r";
  // "a" and "Success" make eight characters, but Wide also needs its terminator, so the count
  // stops at seven.
  EXPECT_EQ(FormatWideToBuffer(Wide, sizeof(Wide), RuntimeFormat(WideFormat), u"a", EFI_SUCCESS), 8u - 1);
  EXPECT_EQ(FormatWideToBuffer(Wide, sizeof(Wide), RuntimeFormat(WideFormat), u"a", 0), 0u);  // %r is 64-bit
}

}  // namespace
