// Checked copy/append statuses and the no-write-on-failure rule, conversions, paths and arithmetic.
#include "library/strings/Strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Wide = std::u16string;

// A destination filled with a marker, so that "nothing written" is visible.
struct Dest {
  std::vector<CHAR16> Chars;
  // No element is zero at first, so a routine that needs a terminated destination finds none.
  explicit Dest(size_t Size) : Chars(Size, u'#') {}
  // Reads up to the first terminator, so use it only after a successful call has written one.
  Wide Text() const { return Wide(Chars.data()); }
  bool Untouched() const {
    for (CHAR16 C : Chars) {
      if (C != u'#') return false;
    }
    return true;
  }
};

TEST(PlainStrings, LengthsAndBounds) {
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(u"abc"), 3u);
  EXPECT_EQ(WideByteSize(u"abc"), 8u);
  EXPECT_EQ(AsciiLength("abcd"), 4u);
  EXPECT_EQ(AsciiByteSize("abcd"), 5u);
  EXPECT_EQ(WideLengthBounded(nullptr, 10), 0u);
  EXPECT_EQ(WideLengthBounded(u"abc", 0), 0u);
  EXPECT_EQ(WideLengthBounded(u"abcdef", 4), 4u);
  EXPECT_EQ(WideLengthBounded(u"abc", 4), 3u);
  EXPECT_EQ(AsciiLengthBounded(nullptr, 3), 0u);
  EXPECT_EQ(AsciiLengthBounded("abcdef", 2), 2u);
}

TEST(PlainStrings, CompareIsUnsignedDifference) {
  EXPECT_EQ(WideCompare(u"abc", u"abc"), 0);
  EXPECT_GT(WideCompare(u"\xFFFF", u"a"), 0);  // unsigned 16-bit values
  EXPECT_EQ(WideCompare(u"ab", u"abc"), -static_cast<INTN>(u'c'));
  // The strings differ at the third character, outside a limit of 2 and inside a limit of 3.
  EXPECT_EQ(WideCompareN(u"abX", u"abY", 2), 0);
  EXPECT_LT(WideCompareN(u"abX", u"abY", 3), 0);
  EXPECT_EQ(WideCompareN(u"a", u"b", 0), 0);
  EXPECT_EQ(AsciiCompareN("\x80", "\x01", 1), 0x7F);  // unsigned bytes
  EXPECT_EQ(AsciiCompareN("x", "y", 0), 0);
}

TEST(PlainStrings, FindAndCharacters) {
  const CHAR16 *Hay = u"one two two";
  EXPECT_EQ(WideFind(Hay, u""), Hay);
  EXPECT_EQ(WideFind(Hay, u"two"), Hay + 4);
  EXPECT_EQ(WideFind(Hay, u"twox"), nullptr);
  EXPECT_EQ(WideFind(u"", u"a"), nullptr);
  EXPECT_TRUE(CharIsHexDigit(u'f'));
  EXPECT_TRUE(CharIsHexDigit(u'A'));
  // 'g' follows 'f' and '/' precedes '0', so these two probe the edges of the accepted ranges.
  EXPECT_FALSE(CharIsHexDigit(u'g'));
  EXPECT_FALSE(CharIsHexDigit(u'/'));
  EXPECT_EQ(UpcaseLatinChar(u'z'), u'Z');
  EXPECT_EQ(UpcaseLatinChar(u'\u00E9'), u'\u00E9');  // no other alphabet is folded
  EXPECT_EQ(HexDigitCharValue(u'7'), 7u);
  EXPECT_EQ(HexDigitCharValue(u'a'), 10u);
  EXPECT_EQ(HexDigitCharValue(u'F'), 15u);
}

// Selects the routine that RunChecked calls, so that one table can drive all four copy and append
// forms.
enum class Op { Copy, CopyN, Append, AppendN };

struct CheckedCase {
  const char *Name;
  Op Operation;
  const CHAR16 *Initial;  // destination text before the call (null: leave the marker, no terminator)
  // Capacity passed to the call; the real buffer is two elements longer.
  size_t DestMax;
  const CHAR16 *Source;
  // Used by CopyN and AppendN only; the other rows carry 0.
  UINTN Length;
  EFI_STATUS Expected;
  const CHAR16 *Result;  // on success
};

EFI_STATUS RunChecked(Op Operation, CHAR16 *D, UINTN Max, const CHAR16 *S, UINTN Length) {
  switch (Operation) {
    case Op::Copy:
      return WideCopyChecked(D, Max, S);
    case Op::CopyN:
      return WideCopyNChecked(D, Max, S, Length);
    case Op::Append:
      return WideAppendChecked(D, Max, S);
    case Op::AppendN:
      return WideAppendNChecked(D, Max, S, Length);
  }
  // Reached only for a value outside Op. No row expects this status, so such a case would fail the
  // test.
  return EFI_UNSUPPORTED;
}

class CheckedCopy : public ::testing::TestWithParam<CheckedCase> {};

TEST_P(CheckedCopy, StatusAndContents) {
  const CheckedCase &Case = GetParam();
  // The two spare elements make the read of index DestMax at the end valid, even for a DestMax of
  // 0.
  Dest D(Case.DestMax + 2);
  // A null Initial leaves markers throughout, which is how the "no terminator" rows get their
  // EFI_BAD_BUFFER_SIZE.
  if (Case.Initial != nullptr) {
    Wide Initial(Case.Initial);
    std::copy(Initial.begin(), Initial.end(), D.Chars.begin());
    D.Chars[Initial.size()] = 0;
  }
  // Taken after the initial text is in place, so a failing append must preserve that text too.
  std::vector<CHAR16> Before = D.Chars;
  EFI_STATUS Status = RunChecked(Case.Operation, D.Chars.data(), Case.DestMax, Case.Source, Case.Length);
  EXPECT_EQ(Status, Case.Expected) << Case.Name;
  if (Status == EFI_SUCCESS) {
    EXPECT_EQ(D.Text(), Wide(Case.Result)) << Case.Name;
  } else {
    EXPECT_EQ(D.Chars, Before) << Case.Name << ": a failing call wrote";
  }
  // Nothing past DestMax is ever touched.
  EXPECT_EQ(D.Chars[Case.DestMax], Before[Case.DestMax]) << Case.Name;
}

// The rows sit on the limits. Four characters and a terminator fill a DestMax of 5, and a fifth
// character is too many. Appending to "ab" in 5 leaves room for three elements: "cd" with its
// terminator fits, "cde" needs four. A Length equal to DestMax succeeds when the source ends early
// enough, as "abc" does in 4.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckedCopy,
    ::testing::Values(
        CheckedCase{"copy fits exactly", Op::Copy, nullptr, 5, u"abcd", 0, EFI_SUCCESS, u"abcd"},
        CheckedCase{"copy one too long", Op::Copy, nullptr, 5, u"abcde", 0, EFI_BUFFER_TOO_SMALL, nullptr},
        CheckedCase{"copy empty", Op::Copy, nullptr, 1, u"", 0, EFI_SUCCESS, u""},
        CheckedCase{"copy DestMax 0", Op::Copy, nullptr, 0, u"", 0, EFI_INVALID_PARAMETER, nullptr},
        CheckedCase{"copy null source", Op::Copy, nullptr, 4, nullptr, 0, EFI_INVALID_PARAMETER, nullptr},
        CheckedCase{"copy DestMax too large", Op::Copy, nullptr, SAFE_STRING_MAX + 1, u"a", 0, EFI_INVALID_PARAMETER,
                    nullptr},
        CheckedCase{"copyN takes Length", Op::CopyN, nullptr, 4, u"abcdef", 3, EFI_SUCCESS, u"abc"},
        CheckedCase{"copyN short source", Op::CopyN, nullptr, 4, u"ab", 3, EFI_SUCCESS, u"ab"},
        CheckedCase{"copyN Length 0", Op::CopyN, nullptr, 4, u"ab", 0, EFI_SUCCESS, u""},
        CheckedCase{"copyN Length = DestMax, long source", Op::CopyN, nullptr, 4, u"abcdef", 4, EFI_BUFFER_TOO_SMALL,
                    nullptr},
        CheckedCase{"copyN Length = DestMax, short source", Op::CopyN, nullptr, 4, u"abc", 4, EFI_SUCCESS, u"abc"},
        CheckedCase{"copyN Length too large", Op::CopyN, nullptr, 4, u"a", SAFE_STRING_MAX + 1, EFI_INVALID_PARAMETER,
                    nullptr},
        CheckedCase{"append fits", Op::Append, u"ab", 5, u"cd", 0, EFI_SUCCESS, u"abcd"},
        CheckedCase{"append one too long", Op::Append, u"ab", 5, u"cde", 0, EFI_BUFFER_TOO_SMALL, nullptr},
        CheckedCase{"append no terminator", Op::Append, nullptr, 5, u"a", 0, EFI_BAD_BUFFER_SIZE, nullptr},
        CheckedCase{"append to full buffer", Op::Append, u"abcd", 5, u"", 0, EFI_SUCCESS, u"abcd"},
        CheckedCase{"appendN cuts", Op::AppendN, u"ab", 6, u"cdefgh", 2, EFI_SUCCESS, u"abcd"},
        CheckedCase{"appendN Length >= room, long", Op::AppendN, u"ab", 5, u"cdefgh", 3, EFI_BUFFER_TOO_SMALL, nullptr},
        CheckedCase{"appendN Length >= room, short", Op::AppendN, u"ab", 5, u"cd", 3, EFI_SUCCESS, u"abcd"},
        CheckedCase{"appendN no terminator", Op::AppendN, nullptr, 3, u"a", 1, EFI_BAD_BUFFER_SIZE, nullptr}),
    [](const auto &Info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must stay
      // distinct after the replacement.
      std::string Name = Info.param.Name;
      for (char &C : Name) {
        // isalnum is undefined for negative arguments other than EOF, hence the cast.
        if (!isalnum(static_cast<unsigned char>(C))) C = '_';
      }
      return Name;
    });

TEST(CheckedCopy, OverlapIsRefused) {
  CHAR16 Buffer[16] = u"abcdef";
  CHAR16 Before[16];
  std::copy(std::begin(Buffer), std::end(Buffer), Before);
  // Source inside the destination buffer, either direction.
  EXPECT_EQ(WideCopyChecked(Buffer, 16, Buffer + 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(WideCopyChecked(Buffer + 2, 10, Buffer), EFI_ACCESS_DENIED);
  // Two characters are read from elements 0 and 1, and element 1 is already the start of the
  // destination.
  EXPECT_EQ(WideCopyNChecked(Buffer + 1, 8, Buffer, 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(WideAppendChecked(Buffer, 16, Buffer + 1), EFI_ACCESS_DENIED);
  EXPECT_TRUE(std::equal(std::begin(Buffer), std::end(Buffer), Before));
  // The source text ends (terminator included) just before the destination: allowed.
  CHAR16 Split[16] = u"ab";
  // "ab" and its terminator use elements 0 to 2, so a destination starting at 3 shares none of
  // them.
  EXPECT_EQ(WideCopyChecked(Split + 3, 4, Split), EFI_SUCCESS);
  EXPECT_EQ(Wide(Split + 3), u"ab");
}

TEST(RangesDisjoint, Table) {
  CHAR16 B[32];
  struct Case {
    // Starts and sizes are in elements of B. Ranges are half-open, so 0+4 and 4+4 merely touch and
    // are disjoint, while 0+5 reaches element 4. An empty range counts as overlapping when it
    // starts where the other does (8+0 against 8+4).
    size_t A, SizeA, BStart, SizeB;
    bool Disjoint;
  } Cases[] = {
      {0, 4, 4, 4, true},  {0, 5, 4, 4, false},  {4, 4, 0, 4, true},  {3, 4, 0, 4, false},
      {2, 1, 0, 4, false}, {0, 10, 2, 2, false}, {8, 0, 8, 4, false}, {0, 0, 8, 4, true},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(WideRangesDisjoint(B + C.A, C.SizeA, B + C.BStart, C.SizeB) != 0, C.Disjoint)
        << C.A << "+" << C.SizeA << " vs " << C.BStart << "+" << C.SizeB;
  }
}

TEST(AsciiToWide, WidensAndChecks) {
  Dest D(8);
  // Sign extension would turn 0xE9 into 0xFFE9; the expected text has 0x00E9.
  EXPECT_EQ(AsciiToWideChecked("a\xE9z", D.Chars.data(), 8), EFI_SUCCESS);
  EXPECT_EQ(D.Text(), Wide(u"a\u00E9z"));  // widened without translation, as unsigned bytes

  Dest Small(4);
  EXPECT_EQ(AsciiToWideChecked("abcd", Small.Chars.data(), 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiToWideChecked(nullptr, Small.Chars.data(), 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiToWideChecked("a", Small.Chars.data(), 0), EFI_INVALID_PARAMETER);
  // A write by any of the three failing calls would show here, since the markers are not restored
  // between them.
  EXPECT_TRUE(Small.Untouched());
}

// The overlap is measured in bytes: an 8-bit source in the second half of a UCS-2 destination
// overlaps it, although counted in characters it would lie beyond the start + length.
TEST(AsciiToWide, OverlapCountedInBytes) {
  alignas(2) UINT8 Storage[32] = {};
  CHAR16 *Destination = reinterpret_cast<CHAR16 *>(Storage);
  CHAR8 *Source = reinterpret_cast<CHAR8 *>(Storage + 10);  // byte 10: inside the 8-character (16-byte) buffer
  std::memcpy(Source, "abc", 4);
  UINT8 Before[32];
  std::memcpy(Before, Storage, 32);
  EXPECT_EQ(AsciiToWideChecked(Source, Destination, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::memcmp(Before, Storage, 32), 0);
  // Source starting at byte 16, right after the buffer: fine.
  CHAR8 *After = reinterpret_cast<CHAR8 *>(Storage + 16);
  std::memcpy(After, "xyz", 4);
  EXPECT_EQ(AsciiToWideChecked(After, Destination, 8), EFI_SUCCESS);
  EXPECT_EQ(Wide(Destination), u"xyz");
  // Destination inside the 8-bit source text.
  alignas(2) CHAR8 Text[32] = "012";
  // The source with its terminator covers bytes 0 to 3 and the destination starts at byte 2.
  EXPECT_EQ(AsciiToWideChecked(Text, reinterpret_cast<CHAR16 *>(Text + 2), 4), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::string(Text), "012");
}

TEST(HexToBytes, Table) {
  UINT8 Buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(WideHexToBytesChecked(u"A1b", 3, Buffer, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideHexToBytesChecked(u"A1G0", 4, Buffer, 4), EFI_UNSUPPORTED);
  EXPECT_EQ(WideHexToBytesChecked(u"A1b2", 4, Buffer, 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(WideHexToBytesChecked(nullptr, 2, Buffer, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideHexToBytesChecked(u"12", 2, nullptr, 4), EFI_INVALID_PARAMETER);
  for (UINT8 B : Buffer) EXPECT_EQ(B, 0xEE);
  // Length need not reach a terminator.
  EXPECT_EQ(WideHexToBytesChecked(u"A1b2c3ZZ", 6, Buffer, 3), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 0xA1);
  EXPECT_EQ(Buffer[1], 0xB2);
  EXPECT_EQ(Buffer[2], 0xC3);
  EXPECT_EQ(Buffer[3], 0xEE);
}

TEST(DecimalToUintn, Table) {
  struct Case {
    const CHAR16 *Text;
    EFI_STATUS Status;
    UINT64 Value;
    // Offset of the expected EndPointer from the start of Text. 2^64 - 1 has 20 digits, so
    // 18446744073709551616 goes over at its last digit, offset 19.
    size_t End;
  } Cases[] = {
      {u"  007x", EFI_SUCCESS, 7, 5},
      {u"18446744073709551615", EFI_SUCCESS, MAX_UINT64, 20},
      {u"18446744073709551616", EFI_UNSUPPORTED, MAX_UINT64, 19},
      {u"99999999999999999999", EFI_UNSUPPORTED, MAX_UINT64, 19},
      {u"\t 12 3", EFI_SUCCESS, 12, 4},
      {u"abc", EFI_SUCCESS, 0, 0},
      {u"", EFI_SUCCESS, 0, 0},
      {u"000000000000000000000000042", EFI_SUCCESS, 42, 27},
  };
  for (const Case &C : Cases) {
    CHAR16 *End = nullptr;
    // A preset that no row expects, so a result of 0 must really have been stored.
    UINT64 Value = 12345;
    EXPECT_EQ(WideDecimalToUintnChecked(C.Text, &End, &Value), C.Status) << Wide(C.Text).size();
    EXPECT_EQ(Value, C.Value);
    EXPECT_EQ(End, C.Text + C.End);
  }
  CHAR16 *End;
  UINT64 Value;
  EXPECT_EQ(WideDecimalToUintnChecked(nullptr, &End, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideDecimalToUintnChecked(u"1", nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideDecimalToUintnChecked(u"1", &End, nullptr), EFI_INVALID_PARAMETER);
}

TEST(DecimalToUintn, UnterminatedWithinLimitIsRefused) {
  // One element over the limit and no terminator anywhere, so no end is found within
  // SAFE_STRING_MAX.
  std::vector<CHAR16> Long(SAFE_STRING_MAX + 1, u'1');
  CHAR16 *End;
  UINT64 Value = 5;
  EXPECT_EQ(WideDecimalToUintnChecked(Long.data(), &End, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideHexToUintnChecked(Long.data(), &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 5u);
  Long.back() = 0;  // exactly SAFE_STRING_MAX characters: accepted (and overflows)
  EXPECT_EQ(WideHexToUintnChecked(Long.data(), &Value), EFI_UNSUPPORTED);
}

TEST(HexToUintn, Table) {
  // An x counts only after a zero: "x1F" stops at once with 0, while "000x10" gives 16. Sixteen F
  // digits fill 64 bits and a seventeenth significant digit overflows, but leading zeros do not
  // count towards that.
  struct Case {
    const CHAR16 *Text;
    EFI_STATUS Status;
    UINT64 Value;
  } Cases[] = {
      {u"0x1F", EFI_SUCCESS, 31},
      {u"0X1f", EFI_SUCCESS, 31},
      {u"x1F", EFI_SUCCESS, 0},
      {u" x1F", EFI_SUCCESS, 0},
      {u"  0x1F", EFI_SUCCESS, 31},
      {u"000x10", EFI_SUCCESS, 16},
      {u"1F", EFI_SUCCESS, 31},
      {u"1Fz9", EFI_SUCCESS, 31},
      {u"FFFFFFFFFFFFFFFF", EFI_SUCCESS, MAX_UINT64},
      {u"10000000000000000", EFI_UNSUPPORTED, MAX_UINT64},
      {u"00000000000000000001", EFI_SUCCESS, 1},
      {u"", EFI_SUCCESS, 0},
      {u"0x", EFI_SUCCESS, 0},
  };
  for (const Case &C : Cases) {
    UINT64 Value = 12345;
    EXPECT_EQ(WideHexToUintnChecked(C.Text, &Value), C.Status) << std::string(C.Text, C.Text + WideLength(C.Text));
    EXPECT_EQ(Value, C.Value);
    // The form without a status passes on the same value, all ones after an overflow included.
    EXPECT_EQ(WideHexToUintn(C.Text), C.Value);
  }
  EXPECT_EQ(WideHexToUintn(nullptr), 0u);
}

// A lone x at the very start: the decision must come from the text, not from whatever lies before it.
TEST(HexToUintn, NeverReadsBeforeTheString) {
  CHAR16 Buffer[] = u"0x1F";
  // The character before "x1F" in memory is a 0; the routine must still see no leading zero.
  EXPECT_EQ(WideHexToUintn(Buffer + 1), 0u);
  // On the heap with nothing before it: a look back would be a buffer underflow under AddressSanitizer.
  std::vector<CHAR16> Heap = {u'x', u'1', u'F', 0};
  // The preset 5 shows that the 0 was written by the call.
  UINT64 Value = 5;
  EXPECT_EQ(WideHexToUintnChecked(Heap.data(), &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0u);
}

TEST(ShellPaths, TrimLastItem) {
  // A trailing separator belongs to the item before it: "fs0:\dir\" loses "dir\" as a whole. The
  // root "fs0:\" and a bare "file" have no item after a separator, so nothing is cut.
  struct Case {
    const CHAR16 *Path;
    bool Trimmed;
    const CHAR16 *Result;
  } Cases[] = {
      {u"fs0:\\dir\\file", true, u"fs0:\\dir\\"},
      {u"fs0:\\dir\\", true, u"fs0:\\"},
      {u"fs0:file", true, u"fs0:"},
      {u"fs0:\\", false, u"fs0:\\"},
      {u"file", false, u"file"},
      {u"", false, u""},
      {u"\\a", true, u"\\"},
  };
  for (const Case &C : Cases) {
    // The routine edits in place, so each row works on its own writable copy of the literal.
    Wide Path(C.Path);
    EXPECT_EQ(PathTrimLastItem(Path.data()) != 0, C.Trimmed) << std::string(Path.begin(), Path.end());
    // Path keeps its old size after the cut; going through c_str() takes the text up to the new
    // terminator.
    EXPECT_EQ(Wide(Path.c_str()), Wide(C.Result));
  }
  EXPECT_FALSE(PathTrimLastItem(nullptr));
}

TEST(ShellPaths, Normalize) {
  // The first row combines several steps: the slashes turn to "fs0:\a\\b\.\c\..", the doubled
  // backslash goes, the dot item goes and leaves "fs0:\a\b\c\..", and the parent item removes c,
  // with the separator before it kept.
  struct Case {
    const CHAR16 *Path;
    const CHAR16 *Result;
  } Cases[] = {
      {u"fs0:/a//b/./c/..", u"fs0:\\a\\b\\"},
      {u"fs0:\\a\\b\\..\\c", u"fs0:\\a\\c"},
      {u"fs0:\\..", u"fs0:\\"},
      {u"fs0:\\a\\.", u"fs0:\\a\\"},
      {u"fs0:\\a\\.\\.\\b", u"fs0:\\a\\b"},
      {u"fs0:\\a\\b\\..\\..\\c", u"fs0:\\c"},
      {u"fs0:\\a\\..x\\..", u"fs0:\\a\\..x\\.."},  // "\..x" stops the resolution
      {u"\\\\\\", u"\\"},
      {u"", u""},
      {u".", u"."},
  };
  for (const Case &C : Cases) {
    Wide Path(C.Path);
    EXPECT_EQ(PathNormalize(Path.data()), Path.data());
    EXPECT_EQ(Wide(Path.c_str()), Wide(C.Result)) << std::string(C.Path, C.Path + WideLength(C.Path));
  }
  EXPECT_EQ(PathNormalize(nullptr), nullptr);
}

TEST(Arithmetic64, Helpers) {
  // The preset 99 shows that a zero divisor still stores a remainder.
  UINT32 Remainder = 99;
  EXPECT_EQ(Divide64By32Rem(7, 0, &Remainder), 0u);
  EXPECT_EQ(Remainder, 7u);
  EXPECT_EQ(Divide64By32Rem(100, 7, &Remainder), 14u);
  EXPECT_EQ(Remainder, 2u);
  EXPECT_EQ(Divide64By64(MAX_UINT64, 0), 0u);
  EXPECT_EQ(Divide64By64(MAX_UINT64, 3), MAX_UINT64 / 3);
  EXPECT_EQ(Divide64By32(10, 0), 0u);
  EXPECT_EQ(Divide64By32(1ull << 40, 1u << 20), 1ull << 20);
  // 2^63 x 2 is 2^64, whose low 64 bits are zero.
  EXPECT_EQ(Multiply64By32(1ull << 63, 2), 0u);  // low 64 bits
  EXPECT_EQ(Multiply64By32(3, 5), 15u);
  // 65 modulo 64 is 1, and a count of 64 becomes 0, which leaves the value as it is.
  EXPECT_EQ(ShiftLeft64(1, 65), 2u);  // count modulo 64
  EXPECT_EQ(ShiftRight64(4, 64), 4u);
  // The top bit comes down to bit 0 with zeros behind it; an arithmetic shift would give all ones.
  EXPECT_EQ(ShiftRight64(1ull << 63, 63), 1u);
  EXPECT_EQ(ReverseBytes32(0x11223344u), 0x44332211u);
}

}  // namespace
