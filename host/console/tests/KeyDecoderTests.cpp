// Byte-to-key decoding: escape sequences, control characters, Enter and Backspace forms, UTF-8.
#include <gtest/gtest.h>

#include "host/console/KeyDecoder.h"

namespace host {
namespace {

// Feeds byte strings to a KeyDecoder and compares the keys that come out, each reduced to a scan
// code, a character and a shift state. The two tables go through Decode, which gives a fresh
// decoder the whole string at once and then flushes it, so those cases share no state. The two
// tests at the end drive a decoder by hand instead, because they check what it remembers from one
// Feed to the next.
struct Key {
  UINT16 Scan;
  CHAR16 Char;
  UINT32 Shift = 0;
  // Compares all three members, so a case that leaves out Shift demands a shift state of exactly
  // 0, without even the valid bit.
  bool operator==(const Key &) const = default;
};

// The test library finds this by argument-dependent lookup and prints mismatches with it. Char is
// cast so that it shows as a number, and the stream goes back to decimal because the next key's
// scan code is printed on the same stream.
std::ostream &operator<<(std::ostream &Out, const Key &K) {
  return Out << "{scan " << K.Scan << ", char 0x" << std::hex << static_cast<unsigned>(K.Char) << ", shift 0x"
             << K.Shift << std::dec << "}";
}

// Flush marks the end of the input, which settles a sequence still open there: a lone "\x1b" must
// come out as the Esc key.
std::vector<Key> Decode(const std::string &Bytes) {
  KeyDecoder Decoder;
  std::vector<EFI_KEY_DATA> Keys;
  Decoder.Feed(Bytes, Keys);
  Decoder.Flush(Keys);
  std::vector<Key> Out;
  for (const EFI_KEY_DATA &K : Keys) Out.push_back({K.Key.ScanCode, K.Key.UnicodeChar, K.KeyState.KeyShiftState});
  return Out;
}

// Name becomes the test's suffix, so it must be unique within its suite and hold no spaces or
// punctuation. Bytes built from a plain literal stops at the first NUL; a case with a NUL inside
// has to give the length, as NulDropped does.
struct DecodeCase {
  const char *Name;
  std::string Bytes;
  std::vector<Key> Keys;
};

class KeyDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderTest, Decodes) { EXPECT_EQ(Decode(GetParam().Bytes), GetParam().Keys); }

constexpr UINT32 kCtrl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 kShift = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;
constexpr UINT32 kAlt = EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED;

// The number after the semicolon is one more than the modifier bits: 2 is Shift, 3 is Alt, 5 is
// Ctrl. Unknown sequences must be swallowed whole, so only the z between them is left. A control
// character inside a sequence drops the sequence but still counts itself, and Esc before a letter
// stays two keys rather than Alt.
INSTANTIATE_TEST_SUITE_P(
    EscapeSequences, KeyDecoderTest,
    ::testing::Values(
        DecodeCase{
            "CsiArrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0}, {SCAN_DOWN, 0}, {SCAN_RIGHT, 0}, {SCAN_LEFT, 0}}},
        DecodeCase{"Ss3Arrows", "\x1bOA\x1bOD", {{SCAN_UP, 0}, {SCAN_LEFT, 0}}},
        DecodeCase{"HomeEndForms",
                   "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
                   {{SCAN_HOME, 0},
                    {SCAN_END, 0},
                    {SCAN_HOME, 0},
                    {SCAN_END, 0},
                    {SCAN_HOME, 0},
                    {SCAN_END, 0},
                    {SCAN_HOME, 0},
                    {SCAN_END, 0}}},
        DecodeCase{"EditingKeys",
                   "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
                   {{SCAN_INSERT, 0}, {SCAN_DELETE, 0}, {SCAN_PAGE_UP, 0}, {SCAN_PAGE_DOWN, 0}}},
        DecodeCase{"XtermF1ToF4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {{SCAN_F1, 0}, {SCAN_F2, 0}, {SCAN_F3, 0}, {SCAN_F4, 0}}},
        DecodeCase{"Vt220F1ToF5",
                   "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
                   {{SCAN_F1, 0}, {SCAN_F2, 0}, {SCAN_F3, 0}, {SCAN_F4, 0}, {SCAN_F5, 0}}},
        DecodeCase{"LinuxConsoleF1", "\x1b[[A\x1b[[E", {{SCAN_F1, 0}, {SCAN_F5, 0}}},
        DecodeCase{
            "F6ToF12",
            "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
            {{SCAN_F6, 0}, {SCAN_F7, 0}, {SCAN_F8, 0}, {SCAN_F9, 0}, {SCAN_F10, 0}, {SCAN_F11, 0}, {SCAN_F12, 0}}},
        DecodeCase{"Modifiers",
                   "\x1b[1;5A\x1b[1;2P\x1b[15;3~",
                   {{SCAN_UP, 0, kCtrl}, {SCAN_F1, 0, kShift}, {SCAN_F5, 0, kAlt}}},
        DecodeCase{"ShiftTab", "\x1b[Z", {{SCAN_NULL, CHAR_TAB, kShift}}},
        DecodeCase{"LoneEscAtEnd", "\x1b", {{SCAN_ESC, 0}}},
        DecodeCase{"EscThenLetter", "\x1bx", {{SCAN_ESC, 0}, {0, u'x'}}},
        DecodeCase{"DoubleEsc", "\x1b\x1b[A", {{SCAN_ESC, 0}, {SCAN_UP, 0}}},
        DecodeCase{"UnknownSequencesVanish", "\x1b[99~\x1b[?1;2c\x1b[<0;3;4Mz\x1b[200~", {{0, u'z'}}},
        DecodeCase{"CutShortByControl", "\x1b[1\r", {{0, CHAR_CARRIAGE_RETURN}}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// CR, LF and CR LF are one Enter each, while LF CR is two. Other control bytes become the
// character plus Ctrl: 0x03 + 0x60 is 'c', 0x1c + 0x40 is the backslash. In broken UTF-8 only the
// bad bytes go; the ASCII character after them must survive.
INSTANTIATE_TEST_SUITE_P(
    Characters, KeyDecoderTest,
    ::testing::Values(
        DecodeCase{"EnterForms",
                   "a\rb\nc\r\nd\n\r",
                   {{0, u'a'}, {0, 13}, {0, u'b'}, {0, 13}, {0, u'c'}, {0, 13}, {0, u'd'}, {0, 13}, {0, 13}}},
        DecodeCase{"CrCrLfIsTwoEnters", "\r\r\n", {{0, 13}, {0, 13}}},
        DecodeCase{"BackspaceForms", "\x7f\x08", {{0, CHAR_BACKSPACE}, {0, CHAR_BACKSPACE}}},
        DecodeCase{"Tab", "\t", {{0, CHAR_TAB}}},
        DecodeCase{"CtrlLetters",
                   "\x03\x01\x1a\x13",
                   {{0, u'c', kCtrl}, {0, u'a', kCtrl}, {0, u'z', kCtrl}, {0, u's', kCtrl}}},
        DecodeCase{"CtrlPunctuation", "\x1c\x1f", {{0, u'\\', kCtrl}, {0, u'_', kCtrl}}},
        DecodeCase{"NulDropped", std::string("a\0b", 3), {{0, u'a'}, {0, u'b'}}},
        DecodeCase{"Utf8", "\xc3\xa9\xe2\x94\x80\xe2\x82\xac", {{0, 0xE9}, {0, 0x2500}, {0, 0x20AC}}},
        DecodeCase{"Utf8BeyondBasicPlaneDropped", "\xf0\x9f\x98\x80x", {{0, u'x'}}},
        DecodeCase{"Utf8TruncatedThenAscii", "\xe2\x94x", {{0, u'x'}}},
        DecodeCase{"Utf8OverlongRejected", "\xc0\xafx", {{0, u'x'}}},
        DecodeCase{"StrayContinuationDropped", "\x80y", {{0, u'y'}}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The three pieces join to "\x1b[24~". No Flush may come between them, since it would end the open
// sequence.
TEST(KeyDecoder, SequenceSplitAcrossFeedsStillDecodes) {
  KeyDecoder Decoder;
  std::vector<EFI_KEY_DATA> Keys;
  Decoder.Feed("\x1b[", Keys);
  EXPECT_TRUE(Decoder.Pending());
  EXPECT_TRUE(Keys.empty());
  Decoder.Feed("2", Keys);
  Decoder.Feed("4~", Keys);
  ASSERT_EQ(Keys.size(), 1u);
  EXPECT_EQ(Keys[0].Key.ScanCode, SCAN_F12);
  EXPECT_FALSE(Decoder.Pending());
}

// The CR gives its Enter at once, so the decoder must remember it, even across Flush, to drop an
// LF that arrives later.
TEST(KeyDecoder, CrLfPairSurvivesASplit) {
  KeyDecoder Decoder;
  std::vector<EFI_KEY_DATA> Keys;
  Decoder.Feed("x\r", Keys);
  Decoder.Flush(Keys);
  Decoder.Feed("\ny", Keys);
  // x, Enter and y; a fourth key would mean the LF counted as a second Enter.
  ASSERT_EQ(Keys.size(), 3u);
  EXPECT_EQ(Keys[1].Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(Keys[2].Key.UnicodeChar, u'y');
}

}  // namespace
}  // namespace host
