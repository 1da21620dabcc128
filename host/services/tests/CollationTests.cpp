// Unicode collation 2 (English) as images see it.
#include <cstring>

#include "host/services/tests/ServicesFixture.h"

namespace host::services::testing {
namespace {

// Checks the collation protocol's answers against tables of strings. SetUp looks the protocol up
// afresh for a test and stops that test if it is not published, so the bodies can use C without
// checking it. Comparison and pattern tests pass text in and look at the returned value, while the
// case and FAT conversions write into a buffer that the test then reads back. The tests share no
// state beyond C and can run in any order.
class CollationTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    C = Locate<EFI_UNICODE_COLLATION2_PROTOCOL>(gEfiUnicodeCollation2ProtocolGuid);
    ASSERT_NE(C, nullptr);
  }
  // Reduces a comparison result to -1, 0 or 1, since a caller may rely on its sign but not on its
  // size: -32 and -1 both become -1.
  int Sign(INTN V) { return V < 0 ? -1 : V > 0 ? 1 : 0; }
  EFI_UNICODE_COLLATION2_PROTOCOL *C = nullptr;
};

TEST_F(CollationTest, SupportsEnglish) { EXPECT_STREQ(C->SupportedLanguages, "en"); }

TEST_F(CollationTest, StriCollIgnoresCase) {
  struct {
    std::u16string A, B;
    int Sign;
  } Cases[] = {
      {u"abc", u"ABC", 0},   {u"Startup.NSH", u"startup.nsh", 0},
      {u"a", u"b", -1},      {u"B", u"a", 1},
      {u"abc", u"abcd", -1}, {u"", u"", 0},
      {u"", u"x", -1},       {u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0},  // Latin-1 letters fold too
      {u"_", u"a", 1},  // compared upper-cased: '_' (0x5F) sorts after 'A' (0x41)
  };
  for (auto &T : Cases)
    EXPECT_EQ(Sign(C->StriColl(C, T.A.data(), T.B.data())), T.Sign) << Narrow(T.A) << " vs " << Narrow(T.B);
}

TEST_F(CollationTest, MetaiMatchPatterns) {
  struct {
    std::u16string String, Pattern;
    bool Match;
  } Cases[] = {
      {u"startup.nsh", u"*.nsh", true},
      {u"STARTUP.NSH", u"startup.*", true},
      {u"file.txt", u"*.nsh", false},
      {u"a", u"?", true},
      {u"", u"?", false},
      {u"", u"*", true},
      {u"", u"", true},
      {u"x", u"", false},
      {u"abc", u"a?c", true},
      {u"abc", u"a??c", false},
      {u"fs0:", u"fs[0-9]:", true},
      {u"FS7:", u"fs[0-9]:", true},
      {u"fsa:", u"fs[0-9]:", false},
      {u"b", u"[abc]", true},
      {u"B", u"[abc]", true},
      {u"d", u"[abc]", false},
      {u"-", u"[-a]", true},
      {u"x", u"[a", false},  // an unclosed set matches nothing
      {u"aXbXc", u"a*b*c", true},
      {u"abcbd", u"a*b?", true},
      {u"abcbde", u"a*b?", false},
      {u"mississippi", u"*sip*", true},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*a*a*a*a*c", false},  // no blow-up
      {u"hello.efi", u"*.[Ee][Ff][Ii]", true},
  };
  for (auto &T : Cases)
    EXPECT_EQ(C->MetaiMatch(C, T.String.data(), T.Pattern.data()) != FALSE, T.Match)
        << Narrow(T.String) << " ~ " << Narrow(T.Pattern);
}

TEST_F(CollationTest, StrLwrAndStrUpr) {
  // Both conversions work in place on the same buffer, so StrLwr starts from the upper-cased text.
  // The mixed pair of accented letters becomes two capitals, then two small letters; comma, blank
  // and digit stay.
  std::u16string S = u"Hello, World \u00C0\u00E0 1";
  C->StrUpr(C, S.data());
  EXPECT_EQ(S, u"HELLO, WORLD \u00C0\u00C0 1");
  C->StrLwr(C, S.data());
  EXPECT_EQ(S, u"hello, world \u00E0\u00E0 1");
}

TEST_F(CollationTest, FatToStrStopsAtSizeOrZero) {
  // The name fills the field without a terminator. Size 6 ends the copy before the two padding
  // blanks, and Out has room for eight characters plus the terminator.
  CHAR8 Fat[8] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' '};
  CHAR16 Out[9];
  C->FatToStr(C, 6, Fat, Out);
  EXPECT_EQ(std::u16string(Out), u"README");
  // Here the zero at index 2 ends the copy before the size of 8 does. Out still holds README, so a
  // missing terminator would show up as ABADME.
  CHAR8 Short[8] = {'A', 'B', 0};
  C->FatToStr(C, 8, Short, Out);
  EXPECT_EQ(std::u16string(Out), u"AB");
}

TEST_F(CollationTest, StrToFatReplacesIllegalCharacters) {
  struct {
    std::u16string Name;
    size_t FatSize;
    std::string Fat;
    bool Replaced;
  } Cases[] = {
      {u"readme", 8, "README  ", false},   {u"my file", 8, "MYFILE  ", false},  // blanks are dropped
      {u"a.b", 8, "AB      ", false},                                           // so are dots
      {u"a+b", 8, "A_B     ", true},       {u"x[1]", 8, "X_1_    ", true},
      {u"caf\u00E9", 8, "CAF_    ", true}, {u"longername", 8, "LONGERNA", false},  // the caller's field size bounds it
      {u"$~!#", 4, "$~!#", false},
  };
  for (auto &T : Cases) {
    CHAR8 Fat[8];
    // The table expects padding, as in AB followed by six blanks, so the field starts out blank
    // rather than holding stack contents.
    std::memset(Fat, ' ', sizeof Fat);
    BOOLEAN Replaced = C->StrToFat(C, T.Name.data(), T.FatSize, Fat);
    EXPECT_EQ(std::string(Fat, T.Fat.size()), T.Fat) << Narrow(T.Name);
    // Replaced reports substitution by an underscore. Dropping blanks or dots, or cutting a long
    // name at the field size, leaves it false.
    EXPECT_EQ(Replaced != FALSE, T.Replaced) << Narrow(T.Name);
  }
}

}  // namespace
}  // namespace host::services::testing
