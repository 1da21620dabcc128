// The engine's bulk roads: plain runs found several characters at a time and copied in one go, the format
// measured a word at a time, digits two at a time, padding filled in one go. Each is checked against what
// the character-by-character rules give, at every position a word boundary or the buffer end can fall.
#include "library/print/Print.h"
#include "library/print/tests/EngineCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What plain text and line ends give, one character at a time: LF as CR LF (a CR right after it goes
// with it), CR LF as CR LF, a lone CR as CR, anything else as itself.
std::u16string PlainReference(const std::u16string &Format) {
  std::u16string Out;
  for (size_t I = 0; I < Format.size(); ++I) {
    char16_t Char = Format[I];
    if (Char == u'\n') {
      Out += u"\r\n";
      if (I + 1 < Format.size() && Format[I + 1] == u'\r') ++I;
    } else if (Char == u'\r') {
      Out += u'\r';
      if (I + 1 < Format.size() && Format[I + 1] == u'\n') {
        Out += u'\n';
        ++I;
      }
    } else {
      Out += Char;
    }
  }
  return Out;
}

// Formats Format (UCS-2, or its low bytes as an 8-bit format) into every output width and every buffer
// size up to past the whole text, and checks each result is the reference cut to the buffer, with nothing
// written past it.
void CheckEveryCut(const std::u16string &Format, const std::u16string &Expected, const std::string &What) {
  std::string Narrow(Format.begin(), Format.end());
  for (bool WideIn : {false, true}) {
    for (bool WideOut : {false, true}) {
      FORMAT_FLAGS Flags = (WideIn ? FORMAT_IN_UCS2 : 0) | (WideOut ? FORMAT_OUT_UCS2 : 0);
      const VOID *Text = WideIn ? static_cast<const VOID *>(Format.c_str()) : Narrow.c_str();
      // An 8-bit format holds only the low bytes; 8-bit output keeps only the low bytes.
      std::u16string Want;
      for (char16_t Char : Expected) Want += (WideIn && WideOut) ? Char : static_cast<char16_t>(Char & 0xFF);
      for (UINTN Size = 1; Size <= Want.size() + 2; ++Size) {
        std::vector<CHAR16> Wide(Size + 4, 0xA5A5);
        std::vector<CHAR8> Bytes(Size + 4, '#');
        VOID *Buffer = WideOut ? static_cast<VOID *>(Wide.data()) : Bytes.data();
        UINTN Count = Engine(Buffer, Size, Flags, Text);
        std::u16string Got;
        for (UINTN I = 0; I < Size - 1 && I < Want.size(); ++I) {
          Got += WideOut ? Wide[I] : static_cast<char16_t>(static_cast<UINT8>(Bytes[I]));
        }
        std::u16string Cut = Want.substr(0, Size - 1);
        ASSERT_EQ(Count, Cut.size()) << What << " size " << Size;
        ASSERT_TRUE(Got == Cut) << What << " size " << Size;
        ASSERT_EQ(WideOut ? Wide[Count] : static_cast<CHAR16>(Bytes[Count]), 0) << What << " size " << Size;
        ASSERT_EQ(WideOut ? Wide[Size] : static_cast<CHAR16>(static_cast<UINT8>(Bytes[Size])), WideOut ? 0xA5A5 : '#')
            << What << " wrote past the buffer, size " << Size;
      }
      UINTN Counted = Engine(nullptr, 0, Flags | FORMAT_COUNT_ONLY, Text);
      ASSERT_EQ(Counted, Want.size()) << What << " counted";
    }
  }
}

TEST(FormatRuns, LineEndsAtEveryOffsetOfLongRunsAtEveryCut) {
  // A run of 25 characters with one line end placed at each offset, so that it falls in every lane of
  // the words the run search reads, and the buffer end falls before, inside and after it.
  const std::u16string Ends[] = {u"\n", u"\r", u"\r\n", u"\n\r", u"\n\n", u"\r\r"};
  const std::u16string Run = u"abcdefghijklmnopqrstuvwxy";
  for (const std::u16string &End : Ends) {
    for (size_t At = 0; At <= Run.size(); ++At) {
      std::u16string Format = Run.substr(0, At) + End + Run.substr(At);
      CheckEveryCut(Format, PlainReference(Format), "line end at " + std::to_string(At));
    }
  }
}

TEST(FormatRuns, PercentEndsARunAtEveryOffset) {
  const std::u16string Run = u"0123456789abcdefghij";
  for (size_t At = 0; At <= Run.size(); ++At) {
    std::u16string Format = Run.substr(0, At) + u"%%" + Run.substr(At);
    CheckEveryCut(Format, Run.substr(0, At) + u"%" + Run.substr(At), "%% at " + std::to_string(At));
  }
}

TEST(FormatRuns, WideCharactersThatOnlyLookLikeSpecialOnes) {
  // U+0125, U+010A and U+010D have the low bytes of "%", LF and CR but are plain text in a UCS-2 format;
  // U+0100 has a zero low byte and does not end the format. 8-bit output keeps their low bytes.
  std::u16string Format = u"ab\u0125cd\u010Aef\u010Dgh\u0100ijklmnop\u0125";
  std::u16string Wide(80, 0);
  ASSERT_EQ(Engine(Wide.data(), 80, FORMAT_IN_UCS2 | FORMAT_OUT_UCS2, Format.c_str()), Format.size());
  EXPECT_TRUE(Wide.substr(0, Format.size()) == Format);
  CHAR8 Narrow[80];
  ASSERT_EQ(Engine(Narrow, 80, FORMAT_IN_UCS2, Format.c_str()), Format.size());
  EXPECT_EQ(std::string(Narrow, Format.size()), std::string("ab%cd\nef\rgh\0ijklmnop%", Format.size()));
}

TEST(FormatRuns, FormatsMeasuredAtEveryAlignmentAndLength) {
  // The format's terminator at every offset of the words it is measured in, the format itself starting
  // at every offset of a word.
  alignas(8) CHAR8 Narrow[64];
  alignas(8) CHAR16 Wide[64];
  for (size_t Start = 0; Start < 8; ++Start) {
    for (size_t Length = 0; Length + Start < 48; ++Length) {
      std::string Text;
      for (size_t I = 0; I < Length; ++I) Text += static_cast<char>('A' + (I + Start) % 26);
      std::fill(std::begin(Narrow), std::end(Narrow), 'z');
      std::copy(Text.begin(), Text.end(), Narrow + Start);
      Narrow[Start + Length] = 0;
      CHAR8 Out[64];
      ASSERT_EQ(Engine(Out, sizeof(Out), 0, Narrow + Start), Length) << Start << " " << Length;
      ASSERT_EQ(std::string(Out), Text);
      if (Start % 2 == 0) {
        std::fill(std::begin(Wide), std::end(Wide), u'z');
        std::copy(Text.begin(), Text.end(), Wide + Start / 2);
        Wide[Start / 2 + Length] = 0;
        CHAR16 WideOut[64];
        ASSERT_EQ(Engine(WideOut, 64, FORMAT_IN_UCS2 | FORMAT_OUT_UCS2, Wide + Start / 2), Length);
        ASSERT_EQ(std::u16string(WideOut), std::u16string(Text.begin(), Text.end()));
      }
    }
  }
}

TEST(FormatRuns, FormatLimitHoldsAtEveryStartOffset) {
  // Exactly SAFE_STRING_MAX characters before the terminator is accepted, one more is refused with
  // nothing written, wherever in a word the format starts.
  for (size_t Start = 0; Start < 8; ++Start) {
    std::vector<CHAR8> Narrow(SAFE_STRING_MAX + 16, 'a');
    CHAR8 *Format = Narrow.data() + Start;
    Format[SAFE_STRING_MAX] = 0;
    CHAR8 Out[8] = "#######";
    EXPECT_EQ(Engine(Out, 8, 0, Format), 7u) << Start;
    Format[SAFE_STRING_MAX] = 'a';
    Format[SAFE_STRING_MAX + 1] = 0;
    std::memcpy(Out, "#######", 8);
    EXPECT_EQ(Engine(Out, 8, 0, Format), 0u) << Start;
    EXPECT_EQ(std::string(Out), "#######") << Start;
    if (Start % 2 == 0) {
      std::vector<CHAR16> Wide(SAFE_STRING_MAX + 16, u'a');
      CHAR16 *WideFormat = Wide.data() + Start / 2;
      WideFormat[SAFE_STRING_MAX] = 0;
      EXPECT_EQ(Engine(Out, 8, FORMAT_IN_UCS2, WideFormat), 7u) << Start;
      WideFormat[SAFE_STRING_MAX] = u'a';
      WideFormat[SAFE_STRING_MAX + 1] = 0;
      std::memcpy(Out, "#######", 8);
      EXPECT_EQ(Engine(Out, 8, FORMAT_IN_UCS2, WideFormat), 0u) << Start;
      EXPECT_EQ(std::string(Out), "#######") << Start;
    }
  }
}

TEST(FormatRuns, DecimalDigitsAroundEveryPowerOfTen) {
  // Digits come two at a time; every length from 1 to 20 digits, each side of each power of ten.
  std::vector<UINT64> Values = {0, 1, MAX_UINT64, MAX_UINT64 - 1};
  for (UINT64 Power = 10;; Power *= 10) {
    Values.insert(Values.end(), {Power - 1, Power, Power + 1});
    if (Power > MAX_UINT64 / 10) break;
  }
  for (UINT64 Value : Values) {
    CHAR8 Out[64];
    FormatAsciiToBuffer(Out, sizeof(Out), "%lu", Value);
    EXPECT_EQ(std::string(Out), std::to_string(Value));
    FormatAsciiToBuffer(Out, sizeof(Out), "%ld", static_cast<INT64>(Value));
    EXPECT_EQ(std::string(Out), std::to_string(static_cast<long long>(Value)));
    // With commas, every group of three from the right.
    std::string Plain = std::to_string(Value), Grouped;
    for (size_t I = 0; I < Plain.size(); ++I) {
      if (I != 0 && (Plain.size() - I) % 3 == 0) Grouped += ',';
      Grouped += Plain[I];
    }
    FormatAsciiToBuffer(Out, sizeof(Out), "%,lu", Value);
    EXPECT_EQ(std::string(Out), Grouped);
    if (Value <= 0xFFFFFFFFu) {
      FormatAsciiToBuffer(Out, sizeof(Out), "%u", static_cast<UINT32>(Value));
      EXPECT_EQ(std::string(Out), Plain);
    }
  }
}

TEST(FormatRuns, PaddingOfEveryLengthInBothWidthsIsCut) {
  // Blank and zero padding is filled in one go: widths around the vector sizes of the fill, cut by
  // buffers just short of them.
  for (UINTN Width : {UINTN{1}, UINTN{15}, UINTN{16}, UINTN{17}, UINTN{33}, UINTN{64}, UINTN{65}, UINTN{130}}) {
    for (UINTN Size : {Width - 1, Width, Width + 1, Width + 2}) {
      if (Size == 0) continue;
      std::string Blanks = std::string(Width - 1, ' ') + "7", Zeros = std::string(Width - 1, '0') + "7";
      std::vector<CHAR8> Narrow(Size + 1, '#');
      UINTN Count = FormatAsciiToBuffer(Narrow.data(), Size, "%*d", Width, 7);
      EXPECT_EQ(std::string(Narrow.data()), Blanks.substr(0, Size - 1));
      EXPECT_EQ(Count, std::min<UINTN>(Width, Size - 1));
      EXPECT_EQ(Narrow[Size], '#');
      std::vector<CHAR16> Wide(Size + 1, u'#');
      FormatWideToBuffer(Wide.data(), Size * sizeof(CHAR16), u"%0*d", Width, 7);
      std::u16string Want(Zeros.begin(), Zeros.end());
      EXPECT_TRUE(std::u16string(Wide.data()) == Want.substr(0, Size - 1)) << Width << " " << Size;
      EXPECT_EQ(Wide[Size], u'#');
    }
  }
}

}  // namespace
