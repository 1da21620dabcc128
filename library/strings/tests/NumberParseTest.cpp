// The number parsers against the C library's strtoull on random well-formed text, overflow included.
#include "library/strings/Strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Feeds the same generated text to strtoull and to the parsers under test and compares value,
// overflow and, for decimal, the stopping place. RandomNumberText builds the narrow text and Widen
// turns it into UCS-2 character by character, which is enough for its pure ASCII, so offsets into
// both forms agree.
std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

// Leading blanks/tabs and zeros, then 1 to 24 random digits of the radix (so some overflow).
std::string RandomNumberText(std::mt19937_64 &Random, int Radix, bool Prefix) {
  const char *Digits = Radix == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  // Ten digits plus a to f in both cases make 22 entries; the count must match Digits.
  size_t DigitChoices = Radix == 16 ? 22 : 10;
  std::string Text;
  for (int Blanks = Random() % 3; Blanks > 0; --Blanks) Text += (Random() & 1) ? ' ' : '\t';
  if (Prefix) Text += (Random() & 1) ? "0x" : "0X";
  for (int Zeros = Random() % 3; Zeros > 0; --Zeros) Text += '0';
  for (int Count = 1 + Random() % 24; Count > 0; --Count) Text += Digits[Random() % DigitChoices];
  if (Random() & 1) Text += (Radix == 16) ? "g" : "x";  // a stop character
  return Text;
}

TEST(NumberParseDifferential, DecimalMatchesStrtoull) {
  // A fixed seed repeats the same texts on every run.
  std::mt19937_64 Random(1101);
  for (int Round = 0; Round < 20000; ++Round) {
    std::string Text = RandomNumberText(Random, 10, false);
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // leak into the next round.
    errno = 0;
    char *RefEnd = nullptr;
    unsigned long long Expected = std::strtoull(Text.c_str(), &RefEnd, 10);
    bool Overflow = errno == ERANGE;

    std::u16string Wide = Widen(Text);
    CHAR16 *End = nullptr;
    UINT64 Value = 0;
    EFI_STATUS Status = WideDecimalToUintnChecked(Wide.c_str(), &End, &Value);
    ASSERT_EQ(Status, Overflow ? EFI_UNSUPPORTED : EFI_SUCCESS) << Text;
    ASSERT_EQ(Value, Overflow ? MAX_UINT64 : Expected) << Text;
    // On overflow the ends can differ: strtoull runs past the remaining digits, while the parser
    // stops at the one that overflowed.
    if (!Overflow) ASSERT_EQ(End - Wide.c_str(), RefEnd - Text.c_str()) << Text;
  }
}

TEST(NumberParseDifferential, HexMatchesStrtoull) {
  std::mt19937_64 Random(1102);
  for (int Round = 0; Round < 20000; ++Round) {
    std::string Text = RandomNumberText(Random, 16, Random() % 2 == 0);
    errno = 0;
    unsigned long long Expected = std::strtoull(Text.c_str(), nullptr, 16);
    bool Overflow = errno == ERANGE;

    std::u16string Wide = Widen(Text);
    UINT64 Value = 0;
    EFI_STATUS Status = WideHexToUintnChecked(Wide.c_str(), &Value);
    ASSERT_EQ(Status, Overflow ? EFI_UNSUPPORTED : EFI_SUCCESS) << Text;
    ASSERT_EQ(Value, Overflow ? MAX_UINT64 : Expected) << Text;
  }
}

}  // namespace
