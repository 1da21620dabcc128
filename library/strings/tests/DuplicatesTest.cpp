// Pool copies of text and the shared character tests.
#include <gtest/gtest.h>

#include <string>

#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/strings/Strings.h"

namespace {

// Checks the pool copies and the small character predicates against tables. The fixture boots the
// host image before each of its tests and shuts it down afterwards, so the copies are made and
// released between those two calls. The predicate tests allocate nothing from the pool and run
// without the fixture.
class Duplicates : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(Duplicates, CopiesAreTerminatedAndNullGivesNull) {
  struct Case {
    const CHAR16 *Text;
    UINTN Length;  // for WideDuplicateN
    std::u16string Expected;
  } Cases[] = {
      {u"fs0:\\dir", 4, u"fs0:"},
      {u"abc", 3, u"abc"},
      {u"abc", 0, u""},
      {u"", 0, u""},
  };
  // Each row is copied twice, as a prefix of Length characters and whole, and both blocks are
  // released before the next row.
  for (const Case &C : Cases) {
    CHAR16 *Prefix = WideDuplicateN(C.Text, C.Length);
    ASSERT_NE(Prefix, nullptr);
    EXPECT_EQ(std::u16string(Prefix), C.Expected);
    PoolRelease(Prefix);
    CHAR16 *Whole = WideDuplicate(C.Text);
    ASSERT_NE(Whole, nullptr);
    // A different address shows that the caller got a block of its own, not the literal back.
    EXPECT_NE(Whole, C.Text);
    EXPECT_EQ(std::u16string(Whole), std::u16string(C.Text));
    PoolRelease(Whole);
  }
  EXPECT_EQ(WideDuplicate(nullptr), nullptr);
  EXPECT_EQ(WideDuplicateN(nullptr, 3), nullptr);
}

TEST(CharacterTests, DotNamesAndBlanks) {
  struct NameCase {
    const CHAR16 *Name;
    BOOLEAN Dot;
  } Names[] = {{u".", TRUE}, {u"..", TRUE}, {u"...", FALSE}, {u".a", FALSE}, {u"", FALSE}, {nullptr, FALSE}};
  for (const NameCase &C : Names) EXPECT_EQ(IsDotName(C.Name), C.Dot) << (C.Name == nullptr ? "null" : "name");
  struct CharCase {
    CHAR16 Char;
    BOOLEAN Blank;
  } Chars[] = {{u' ', TRUE}, {u'\t', TRUE}, {u'\n', FALSE}, {u'\r', FALSE}, {u'a', FALSE}, {0, FALSE}};
  for (const CharCase &C : Chars) EXPECT_EQ(IsBlank(C.Char), C.Blank) << static_cast<int>(C.Char);
}

}  // namespace
