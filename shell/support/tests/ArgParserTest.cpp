/*
 * Exercises the argument parser and the number-text helpers on an emulated firmware image that is
 * booted before each test and shut down after it. Command lines are parsed against one shared
 * option table, and the resulting list is rendered as a single string, so that order, names and
 * values are compared at once. The fixture's parse helper runs each line twice, with and without a
 * list head supplied by the caller, and checks that no allocation is left over. One test goes
 * through a FakeShell to cover the path from the bound shell parameters; the number and syntax
 * tests are tables of text and expected results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeShell.h"
#include "host/Firmware.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "shell/support/ArgParser.h"

namespace {

// Each entry has a different kind. "-t" is also the start of "-two" and "-tz", so matching on the
// beginning of a name alone could pick the wrong entry. The null name closes the table, which is
// passed without a count.
const ARG_OPTION kTable[] = {
    {u"-r", ArgKindFlag},       {u"-t", ArgKindValue},  {u"-two", ArgKindTwoValues}, {u"-rest", ArgKindRestOfLine},
    {u"-tz", ArgKindTimeValue}, {u"-l", ArgKindPrefix}, {u"-p", ArgKindPosition},    {nullptr, ArgKindEnd},
};

// One parsed item rendered as text: "name=value" for options, "#position=value" for positional ones.
std::string Render(const ARG_PACKAGE *Package) {
  std::string Out;
  // Keeps a failed parse, which leaves no package, apart from an empty list, which renders as "".
  if (Package == nullptr) return "<null>";
  // The list is circular and the package is its head, so the walk ends on coming back to it. The
  // cast below relies on the link being at the start of ARG_ITEM.
  for (const LIST_LINK *Link = Package->Next; Link != Package; Link = Link->Next) {
    const auto *Item = reinterpret_cast<const ARG_ITEM *>(Link);
    // A null text becomes "~" and an empty one "". Testing Text after the loop still works,
    // because a non-null pointer stops at the terminator and never turns null.
    auto Narrow = [](const CHAR16 *Text) {
      std::string S;
      for (; Text != nullptr && *Text != 0; ++Text) S += static_cast<char>(*Text);
      return Text == nullptr ? std::string("~") : S;
    };
    if (!Out.empty()) Out += " | ";
    if (Item->Name == nullptr) {
      Out += "#" + std::to_string(Item->Position) + "=" + Narrow(Item->Value);
    } else {
      // An option without a value prints its name alone, so "-t" differs from "-t=" with an empty
      // value.
      Out += Narrow(Item->Name) + (Item->Value == nullptr ? "" : "=" + Narrow(Item->Value));
    }
  }
  return Out;
}

class ArgParserTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }

  // Args is taken by value because Argv needs pointers to writable text; they stay valid until the
  // return. The status returned is the first parse's, and the second must match it.
  EFI_STATUS Parse(std::vector<std::u16string> Args, BOOLEAN AllowNumbers, std::string *Rendered,
                   std::u16string *Problem = nullptr) {
    std::vector<CHAR16 *> Argv;
    for (auto &Arg : Args) Argv.push_back(Arg.data());
    UINTN Before = host::OutstandingAllocations(nullptr);
    ARG_PACKAGE *Package = nullptr;
    CHAR16 *ProblemParam = nullptr;
    EFI_STATUS Status = ParseArgVector(kTable, &Package, &ProblemParam, Argv.data(), Argv.size(), AllowNumbers);
    *Rendered = Render(Package);
    if (ProblemParam != nullptr) {
      if (Problem != nullptr) *Problem = ProblemParam;
      PoolRelease(ProblemParam);
    }
    // Also reached with a null package after a failed parse.
    FreeArgPackage(Package);

    // A head of the caller's own gets the same items, each a record of its own.
    auto *Own = static_cast<ARG_PACKAGE *>(PoolAlloc(sizeof(ARG_PACKAGE)));
    // The head must be a valid empty list before items are linked in. It comes from the pool
    // because FreeArgPackage gives it back together with the items.
    ListInit(Own);
    ProblemParam = nullptr;
    EXPECT_EQ(ParseArgVector(kTable, &Own, &ProblemParam, Argv.data(), Argv.size(), AllowNumbers), Status);
    // For a failed parse both sides are "<null>": the parser has then released the caller's head
    // too and cleared Own.
    EXPECT_EQ(Render(Own), *Rendered);
    PoolRelease(ProblemParam);
    FreeArgPackage(Own);
    // Both ways, everything the parse took is given back.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
    return Status;
  }
};

// Items come out latest first. In the first row "5" is consumed as the value of "-t" and takes no
// position, so "x" is number 1 after "cmd" at 0. "-R" matches "-r" without regard to case but
// keeps the spelling that was typed.
TEST_F(ArgParserTest, VectorsBecomePackagesLatestFirst) {
  // Problem is the word a failed parse reports. "-5" can be a value or a positional argument only
  // with AllowNumbers; otherwise it is an unknown option. "-5:30" needs a time option as well. A
  // caret is removed only before an option character: "^-x" gives "-x", while "^x" stays. "-rest"
  // joins words with blanks up to the next option, and a missing value for "-t" is no error.
  struct Case {
    std::vector<std::u16string> Args;
    BOOLEAN AllowNumbers;
    EFI_STATUS Status;
    const char *Items;
    const char16_t *Problem;
  } Cases[] = {
      {{u"cmd", u"-R", u"-t", u"5", u"x"}, FALSE, EFI_SUCCESS, "#1=x | -t=5 | -R | #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-r"}, FALSE, EFI_SUCCESS, "-r | -t | #0=cmd", nullptr},
      {{u"cmd", u"-t"}, FALSE, EFI_SUCCESS, "-t | #0=cmd", nullptr},
      {{u"cmd", u"-q"}, FALSE, EFI_VOLUME_CORRUPTED, "<null>", u"-q"},
      {{u"cmd", u"/x"}, FALSE, EFI_VOLUME_CORRUPTED, "<null>", u"/x"},
      {{u"cmd", u"^-x"}, FALSE, EFI_SUCCESS, "#1=-x | #0=cmd", nullptr},
      {{u"cmd", u"^x"}, FALSE, EFI_SUCCESS, "#1=^x | #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-5"}, TRUE, EFI_SUCCESS, "-t=-5 | #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-5"}, FALSE, EFI_VOLUME_CORRUPTED, "<null>", u"-5"},
      {{u"cmd", u"-5"}, TRUE, EFI_SUCCESS, "#1=-5 | #0=cmd", nullptr},
      {{u"cmd", u"-tz", u"-5:30"}, TRUE, EFI_SUCCESS, "-tz=-5:30 | #0=cmd", nullptr},
      {{u"cmd", u"-t", u"-5:30"}, TRUE, EFI_VOLUME_CORRUPTED, "<null>", u"-5:30"},
      {{u"cmd", u"-two", u"a", u"b", u"c"}, FALSE, EFI_SUCCESS, "#1=c | -two=a b | #0=cmd", nullptr},
      {{u"cmd", u"-rest", u"a", u"b", u"c", u"-r"}, FALSE, EFI_SUCCESS, "-r | -rest=a b c | #0=cmd", nullptr},
      {{u"cmd", u"-t", u"1", u"-t", u"2"}, FALSE, EFI_SUCCESS, "-t=2 | -t=1 | #0=cmd", nullptr},
      {{u"cmd", u"-p"}, FALSE, EFI_SUCCESS, "-p | #0=cmd", nullptr},
      {{u"cmd", u"-?", u"-B"}, FALSE, EFI_VOLUME_CORRUPTED, "<null>", u"-B"},  // special flags are exact
      {{u"cmd", u"a", u"-?"}, FALSE, EFI_SUCCESS, "-? | #1=a | #0=cmd", nullptr},
  };
  for (const auto &C : Cases) {
    std::string Items;
    std::u16string Problem;
    EXPECT_EQ(Parse(C.Args, C.AllowNumbers, &Items, &Problem), C.Status) << Items;
    EXPECT_EQ(Items, C.Items);
    EXPECT_EQ(Problem, C.Problem == nullptr ? u"" : C.Problem);
  }
}

// With "-t 1 -t 2" the later value wins. A prefix option's value is the rest of its own word, so
// "-leng" read through "-l" gives "eng".
TEST_F(ArgParserTest, LookupsFindTheLatestAndPrefixValues) {
  std::u16string Args[] = {u"cmd", u"-R", u"-t", u"1", u"-t", u"2", u"-leng", u"pos"};
  std::vector<CHAR16 *> Argv;
  for (auto &Arg : Args) Argv.push_back(Arg.data());
  ARG_PACKAGE *Package = nullptr;
  // The problem pointer is optional. The assertion stops the test on failure, since the lookups
  // below need a package.
  ASSERT_EQ(ParseArgVector(kTable, &Package, nullptr, Argv.data(), Argv.size(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(HasArgFlag(Package, u"-r"));
  EXPECT_FALSE(HasArgFlag(Package, u"-two"));
  EXPECT_EQ(std::u16string(GetArgValue(Package, u"-t")), u"2");
  EXPECT_EQ(std::u16string(GetArgValue(Package, u"-l")), u"eng");
  EXPECT_EQ(GetArgValue(Package, u"-R"), nullptr);  // a flag has no value
  // The command name counts as positional argument 0, hence 2 for "cmd" and "pos".
  EXPECT_EQ(CountPositionalArgs(Package), 2u);
  EXPECT_EQ(std::u16string(GetPositionalArg(Package, 0)), u"cmd");
  EXPECT_EQ(std::u16string(GetPositionalArg(Package, 1)), u"pos");
  EXPECT_EQ(GetPositionalArg(Package, 2), nullptr);
  FreeArgPackage(Package);

  // Lookups have to accept a null package, because ParseCommandArgs succeeds with one when there
  // are no arguments.
  EXPECT_EQ(GetArgValue(nullptr, u"-t"), nullptr);
  EXPECT_FALSE(HasArgFlag(nullptr, u"-t"));
  EXPECT_EQ(CountPositionalArgs(nullptr), 0u);
}

TEST_F(ArgParserTest, ParseCommandArgsUsesTheBoundParametersAndPageBreak) {
  // Local to the test body, so its destructor, which needs boot services, runs before TearDown
  // shuts the image down.
  shell_test::FakeShell Shell;
  // A non-null start value, so that the null check below proves the pointer was written.
  ARG_PACKAGE *Package = reinterpret_cast<ARG_PACKAGE *>(1);
  Shell.SetArgs({});
  EXPECT_EQ(ParseCommandArgs(kTable, &Package, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Package, nullptr);

  Shell.SetArgs({u"cmd", u"-r"});
  ASSERT_EQ(ParseCommandArgs(kTable, &Package, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(HasArgFlag(Package, u"-r"));
  EXPECT_FALSE(Shell.PageBreakOn());
  FreeArgPackage(Package);

  // "-b" is not in kTable: the parser accepts it by itself and switches page break on.
  Shell.SetArgs({u"cmd", u"x", u"-b"});
  ASSERT_EQ(ParseCommandArgs(kTable, &Package, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Shell.PageBreakOn());
  FreeArgPackage(Package);
}

// Without a prefix, hex letters make the whole text hexadecimal: "A0" is 160, while "10" is ten
// unless ForceHex makes it 16. On overflow the value keeps the digits that still fitted:
// 18446744073709551616 loses its last 6 and leaves 1844674407370955161.
TEST_F(ArgParserTest, NumberText) {
  constexpr UINT64 kAllOnes = ~0ull;
  struct Case {
    const char16_t *Text;
    BOOLEAN ForceHex;
    BOOLEAN StopAtBlank;
    EFI_STATUS Status;
    UINT64 Value;
  } Cases[] = {
      {u"10", FALSE, FALSE, EFI_SUCCESS, 10},
      {u"19", FALSE, FALSE, EFI_SUCCESS, 19},
      {u"A0", FALSE, FALSE, EFI_SUCCESS, 160},
      {u"1F", FALSE, FALSE, EFI_SUCCESS, 31},
      {u"10", TRUE, FALSE, EFI_SUCCESS, 16},
      {u"0x1f", FALSE, FALSE, EFI_SUCCESS, 31},
      {u"0X10", FALSE, FALSE, EFI_SUCCESS, 16},
      {u"007", FALSE, FALSE, EFI_SUCCESS, 7},
      {u"0x1G", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"x10", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"12z", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"-5", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},  // no longer 0 with success
      {u"-0x5", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"12 34", FALSE, TRUE, EFI_SUCCESS, 12},
      {u"12 34", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"18446744073709551615", FALSE, FALSE, EFI_SUCCESS, kAllOnes},
      {u"18446744073709551616", FALSE, FALSE, EFI_DEVICE_ERROR, 1844674407370955161ull},
      {u"0xFFFFFFFFFFFFFFFF", FALSE, FALSE, EFI_SUCCESS, kAllOnes},
      {u"0x1FFFFFFFFFFFFFFFF", FALSE, FALSE, EFI_DEVICE_ERROR, 0x1FFFFFFFFFFFFFFFull},
      {u"0x00000000000000000001", FALSE, FALSE, EFI_SUCCESS, 1},  // leading zeros never overflow
  };
  for (const auto &C : Cases) {
    UINT64 Value = 0;
    const CHAR16 *Text = reinterpret_cast<const CHAR16 *>(C.Text);
    SCOPED_TRACE(std::string(C.Text, C.Text + std::char_traits<char16_t>::length(C.Text)));
    EXPECT_EQ(TextToUint64(Text, &Value, C.ForceHex, C.StopAtBlank), C.Status);
    EXPECT_EQ(Value, C.Value);
    // A null output is reported only once the text has proved good; bad text and overflow keep
    // their own status.
    EXPECT_EQ(TextToUint64(Text, nullptr, C.ForceHex, C.StopAtBlank),
              C.Status == EFI_SUCCESS ? EFI_NOT_FOUND : C.Status);
  }
  EXPECT_EQ(TextToUint64(nullptr, nullptr, FALSE, FALSE), EFI_INVALID_PARAMETER);

  // This form stops at a blank and has no status: failure is returned as all ones, the same value
  // as the largest number.
  EXPECT_EQ(TextToUintn(u"12 34"), 12u);
  EXPECT_EQ(TextToUintn(u"zz"), kAllOnes);
  EXPECT_EQ(TextToUintn(u"ff"), 255u);
  EXPECT_EQ(TextToUintn(u"-1"), kAllOnes);
  EXPECT_TRUE(IsNumberText(u"0x10", FALSE));
  EXPECT_TRUE(IsNumberText(u"C", FALSE));
  EXPECT_FALSE(IsNumberText(u"G", FALSE));
  EXPECT_TRUE(IsNumberText(u"12", TRUE));
}

// A leading "-" with digits is no option when numbers are allowed, but a colon also needs
// TimeNumbers. A lone "-" has no digit and remains an option.
TEST_F(ArgParserTest, OptionAndSyntaxChecks) {
  struct Case {
    const char16_t *Text;
    BOOLEAN AllowNumbers;
    BOOLEAN TimeNumbers;
    BOOLEAN Option;
  } Cases[] = {
      {u"/x", TRUE, TRUE, TRUE},     {u"-x", TRUE, FALSE, TRUE},    {u"-5", TRUE, FALSE, FALSE},
      {u"-5", FALSE, FALSE, TRUE},   {u"+5", TRUE, FALSE, FALSE},   {u"-5:30", TRUE, FALSE, TRUE},
      {u"-5:30", TRUE, TRUE, FALSE}, {u"^-x", FALSE, FALSE, FALSE}, {u"word", FALSE, FALSE, FALSE},
      {u"-", TRUE, FALSE, TRUE},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(LooksLikeOption(reinterpret_cast<const CHAR16 *>(C.Text), C.AllowNumbers, C.TimeNumbers), C.Option);
  }
  EXPECT_FALSE(CheckNumberSyntax(nullptr, FALSE, FALSE, FALSE));
  EXPECT_FALSE(CheckNumberSyntax(u"-", FALSE, FALSE, FALSE));
  // The syntax check accepts a sign, although TextToUint64 refuses "-5", so passing it does not
  // promise a conversion.
  EXPECT_TRUE(CheckNumberSyntax(u"-12", FALSE, FALSE, FALSE));
  EXPECT_FALSE(CheckNumberSyntax(u"AB", FALSE, FALSE, FALSE));
  EXPECT_TRUE(CheckNumberSyntax(u"AB", TRUE, FALSE, FALSE));
  // With the third argument set, checking ends at the blank and the "x" is not looked at.
  EXPECT_TRUE(CheckNumberSyntax(u"1 x", FALSE, TRUE, FALSE));
  EXPECT_TRUE(IsHexDigitChar(u'f'));
  EXPECT_FALSE(IsHexDigitChar(u'g'));
}

}  // namespace
