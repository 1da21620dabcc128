// Question editors as a user drives them: keys typed on a rendered page, the value handed back in the
// user input (or no return when the edit is cancelled or changes nothing), and the editor screens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/Editors.h"
#include "setup/display/tests/fixture/FormFixture.h"

using namespace display_test;

namespace {

// Drives RenderForm with scripted keys on forms built for each test, then checks the user input,
// the stored strings or the screen. Keys are queued before the call, so a script has to bring
// RenderForm back by itself; where an edit yields no value, the shared test bodies add a final Esc
// that leaves the page. The screen tests do the opposite: their keys run out in the middle of an
// edit, and the picture left on the grid is compared with a stored one. The parameterised suites
// have one body each and a table of cases, and every fixture test gets its own session.
class EditorsTest : public ::testing::Test {
 protected:
  void SetUp() override { BeginSession(); }
  void TearDown() override { EndSession(); }

  // Runs the call under the guard, so a script that runs dry fails the test with the guard's
  // message. Status starts as EFI_ABORTED, so a call that never came back cannot pass for a
  // success.
  EFI_STATUS Render(RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    EFI_STATUS Status = EFI_ABORTED;
    host::RunOutcome Outcome = host::RunGuarded([&] { Status = RenderForm(Form, Input); });
    EXPECT_EQ(Outcome.How, host::RunEnd::Normal) << Outcome.Message;
    return Status;
  }
};

// ---- Numeric ----

struct NumericCase {
  const char *Name;
  uint8_t Flags;  // size | display
  // Raw bits in the question's own width. Negative bounds are written in two's complement: 0xF6 is
  // -10 in a byte, 0xFFF6 is -10 in a word.
  uint64_t Minimum, Maximum, Step, Value;
  // Enter opens the editor with an empty start for typing, while "+" and "-" step the value
  // straight from the page. Enter or Down completes such a step, Esc drops it.
  const char *Keys;
  bool Returns;  // false: the edit ends without a value (Esc leaves the page after it)
  // Not looked at when Returns is false; the table puts 0 there.
  uint64_t Expected;
};

class NumericTest : public EditorsTest, public ::testing::WithParamInterface<NumericCase> {};

TEST_P(NumericTest, Edits) {
  const NumericCase &C = GetParam();
  FormBuilder B;
  B.Title(u"Numbers");
  RENDER_STATEMENT *Number = B.Numeric(u"Value", u"A number.", C.Flags, C.Minimum, C.Maximum, C.Step, C.Value);
  RENDER_USER_INPUT Input = FreshUserInput();
  // For a cancelled edit the first Esc, in Keys, closes the editor and the one added here leaves
  // the page.
  PushKeys(std::string(C.Keys) + (C.Returns ? "" : "{esc}"));
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  if (C.Returns) {
    EXPECT_EQ(Input.SelectedStatement, Number);
    // Action 0 tells the browser that this return carries a value and not an exit or a hot key.
    EXPECT_EQ(Input.Action, 0u);
    UINT64 Got = Input.InputValue.Value.u64;  // a packed field: copied, never bound by reference
    EXPECT_EQ(Got, C.Expected);
  } else {
    EXPECT_EQ(Input.Action, RENDER_ACTION_FORM_EXIT);
  }
}

// The low two bits give the size (0 to 3 for 1, 2, 4 and 8 bytes), the bits 0x30 the display: 0x00
// signed decimal, 0x10 unsigned decimal, 0x20 hexadecimal. U32 is thus 0x10 | 0x02.
constexpr uint8_t U8 = 0x10, U16 = 0x11, U32 = 0x12, U64 = 0x13, S8 = 0x00, S16 = 0x01, H8 = 0x20, H32 = 0x22;

// A digit that would pass the ceiling is refused and the digits before it stay: 256 in a byte
// leaves 25. A value under an unsigned minimum is refused only at Enter, because further digits
// could still raise it; the 5 must be erased before 12 is typed. With a signed minimum of -10, the
// second 1 of -11 is refused and -1, 0xFFFF, remains. Stepping stops at a bound closer than one
// step and wraps only from the bound itself: with step 5 and maximum 100, 98 goes to 100 and 100
// goes to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericTest,
    ::testing::Values(NumericCase{"Typed", U8, 0, 100, 1, 5, "{enter}42{enter}", true, 42},
                      // Maximum 0: the ceiling is all ones of the question's size, never more.
                      NumericCase{"ByteMaxZeroTakesAll", U8, 0, 0, 1, 0, "{enter}255{enter}", true, 255},
                      NumericCase{"ByteMaxZeroRefusesOverflow", U8, 0, 0, 1, 0, "{enter}256{enter}", true, 25},
                      NumericCase{"WordMaxZero", U16, 0, 0, 1, 0, "{enter}65535{enter}", true, 65535},
                      NumericCase{"WordMaxZeroRefuses", U16, 0, 0, 1, 0, "{enter}65536{enter}", true, 6553},
                      NumericCase{"DwordMaxZero", U32, 0, 0, 1, 0, "{enter}4294967296{enter}", true, 429496729},
                      NumericCase{"QwordAllOnes", U64, 0, 0, 1, 0, "{enter}18446744073709551615{enter}", true, ~0ull},
                      NumericCase{"QwordOverflowRefused", U64, 0, 0, 1, 0, "{enter}18446744073709551616{enter}", true,
                                  1844674407370955161ull},
                      NumericCase{"BelowMinimumKeepsEditing", U8, 10, 20, 1, 15, "{enter}5{enter}{bs}12{enter}", true,
                                  12},
                      NumericCase{"AboveMaximumRefusedDigit", U8, 0, 20, 1, 15, "{enter}25{enter}", true, 2},
                      NumericCase{"Backspace", U8, 0, 200, 1, 0, "{enter}12{bs}3{enter}", true, 13},
                      NumericCase{"EscCancels", U8, 0, 200, 1, 7, "{enter}12{esc}", false, 0},
                      NumericCase{"Hex", H8, 0, 0, 1, 0, "{enter}fF{enter}", true, 0xFF},
                      NumericCase{"HexWide", H32, 0, 0, 1, 0, "{enter}DEADbeef{enter}", true, 0xDEADBEEF},
                      NumericCase{"HexLetterRefusedInDecimal", U8, 0, 0, 1, 0, "{enter}1a2{enter}", true, 12},
                      // Signed: a leading "-", and 0 itself accepted when no maximum is given.
                      NumericCase{"SignedNegative", S8, 0xF6, 0, 1, 0, "{enter}-5{enter}", true, 0xFB},
                      NumericCase{"SignedZeroAccepted", S8, 0, 0, 1, 5, "{enter}0{enter}", true, 0},
                      NumericCase{"SignedNoMaximum", S8, 0, 0, 1, 0, "{enter}127{enter}", true, 127},
                      NumericCase{"SignedNoMaximumRefuses128", S8, 0, 0, 1, 0, "{enter}128{enter}", true, 12},
                      NumericCase{"SignedBelowMinimum", S16, 0xFFF6, 10, 1, 0, "{enter}-11{enter}", true, 0xFFFF},
                      // "+" and "-" on the page: wrap rules.
                      NumericCase{"PlusSteps", U8, 0, 100, 5, 10, "+{enter}", true, 15},
                      NumericCase{"PlusAtMaxWraps", U8, 0, 100, 5, 100, "+{enter}", true, 0},
                      NumericCase{"PlusNearMaxStopsAtMax", U8, 0, 100, 5, 98, "+{enter}", true, 100},
                      NumericCase{"MinusAtMinWraps", U8, 10, 100, 5, 10, "-{enter}", true, 100},
                      NumericCase{"MinusNearMinStopsAtMin", U8, 10, 100, 5, 12, "-{enter}", true, 10},
                      NumericCase{"PlusTwiceInEditor", U8, 0, 100, 5, 10, "++{down}", true, 20},
                      NumericCase{"PlusThenEscCancels", U8, 0, 100, 5, 10, "+{esc}", false, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The 2 is accepted and the 5 refused, since 25 is above 20. No key follows, so the marker is
// still showing when the screen is compared.
TEST_F(EditorsTest, NumericRefusedDigitShowsMarker) {
  FormBuilder B;
  B.Title(u"Numbers");
  B.Numeric(u"Value", u"A number.", U8, 0, 20, 1, 15);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{enter}25");
  // Not called through Render, which would fail the test because the run does not end normally
  // when the keys run out.
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("numeric_refused_digit"));
}

// ---- Date and time ----

struct DateCase {
  const char *Name;
  uint16_t Year;
  uint8_t Month, Day;
  const char *Keys;  // starts on the month part
  uint16_t ExpectedYear;
  uint8_t ExpectedMonth, ExpectedDay;
};

class DateTest : public EditorsTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateTest, Edits) {
  const DateCase &C = GetParam();
  FormBuilder B;
  B.Title(u"Clock");
  B.Date(u"System Date", u"The date.", C.Year, C.Month, C.Day);
  RENDER_USER_INPUT Input = FreshUserInput();
  // No Esc is added, as each case hands back a date. On a date part "+" and "-" return at once,
  // without the Enter that a numeric question needs.
  PushKeys(C.Keys);
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.InputValue.Type, EFI_IFR_TYPE_DATE);
  EXPECT_EQ(Input.InputValue.Value.date.Year, C.ExpectedYear);
  EXPECT_EQ(Input.InputValue.Value.date.Month, C.ExpectedMonth);
  EXPECT_EQ(Input.InputValue.Value.date.Day, C.ExpectedDay);
}

// Right moves from month to day to year. Typing 13 as a month leaves 1, because the 3 is refused.
// A new month pulls the day down to that month's last one, so 31 March becomes 30 April, but
// stepping the year away from 29 February sets the day to 1. The day wraps within its month: 28
// February 2023 plus one is 1 February. January minus one is December of the same year.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTest,
    ::testing::Values(DateCase{"MonthTyped", 2024, 3, 15, "{enter}9{enter}", 2024, 9, 15},
                      DateCase{"MonthThirteenRefused", 2024, 3, 15, "{enter}13{enter}", 2024, 1, 15},
                      DateCase{"MonthChangeClampsDay", 2024, 3, 31, "+", 2024, 4, 30},
                      DateCase{"MonthWrapsDown", 2024, 1, 10, "-", 2024, 12, 10},
                      DateCase{"YearLeavesLeapDay", 2024, 2, 29, "{right}{right}-", 2023, 2, 1},
                      DateCase{"DayLimitOfMonth", 2023, 2, 28, "{right}+", 2023, 2, 1},
                      DateCase{"YearTyped", 1999, 5, 5, "{right}{right}{enter}2030{enter}", 2030, 5, 5}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The refused 3 leaves its marker on the screen because no further key clears it.
TEST_F(EditorsTest, MonthErrorShowsMarker) {
  FormBuilder B;
  B.Title(u"Clock");
  B.Date(u"System Date", u"The date.", 2024, 3, 15);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{enter}13");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("date_month_error"));
}

TEST_F(EditorsTest, TimeHourWraps) {
  FormBuilder B;
  B.Title(u"Clock");
  B.Time(u"System Time", u"The time.", 23, 59, 30);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("+");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.InputValue.Value.time.Hour, 0);
  // The hour wraps from 23 to 0 by itself; the other parts are handed back unchanged.
  EXPECT_EQ(Input.InputValue.Value.time.Minute, 59);
  RENDER_USER_INPUT Second = FreshUserInput();
  // Two steps right lead from the hour to the seconds.
  PushKeys("{right}{right}{enter}45{enter}");
  EXPECT_EQ(Render(B.Form(), &Second), EFI_SUCCESS);
  EXPECT_EQ(Second.InputValue.Value.time.Second, 45);
  // Nothing applied the first answer to the statement, so this call started again from 23:59:30
  // and the hour is 23, not 0.
  EXPECT_EQ(Second.InputValue.Value.time.Hour, 23);
}

// ---- Checkbox and lists ----

TEST_F(EditorsTest, CheckboxToggles) {
  FormBuilder B;
  B.Title(u"Boxes");
  RENDER_STATEMENT *Box = B.Checkbox(u"Enable", u"", true);
  RENDER_USER_INPUT Input = FreshUserInput();
  // Space toggles the box on the page itself; no editor opens and no Enter is needed.
  PushKeys(" ");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, Box);
  EXPECT_EQ(Input.InputValue.Type, EFI_IFR_TYPE_BOOLEAN);
  EXPECT_EQ(Input.InputValue.Value.b, FALSE);
}

TEST_F(EditorsTest, OneOfChooses) {
  FormBuilder B;
  B.Title(u"Lists");
  RENDER_STATEMENT *Mode = B.OneOf(u"Mode", u"", {{u"Slow", 1}, {u"Medium", 2}, {u"Fast", 3}}, 2);
  RENDER_USER_INPUT Input = FreshUserInput();
  // Choosing the current option changes nothing; then down and Enter chooses "Fast".
  PushKeys("{enter}{enter}{enter}{down}{enter}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, Mode);
  // Also shows that choosing "Medium" again did not return: the value would then be 2.
  EXPECT_EQ(Input.InputValue.Value.u8, 3);
}

TEST_F(EditorsTest, OneOfChooserScreen) {
  FormBuilder B;
  B.Title(u"Lists");
  B.OneOf(u"Mode", u"",
          {{u"Slow", 1},
           {u"Medium", 2},
           {u"A very long option text that does not fit the box, not even on a screen of eighty columns", 3}},
          1);
  RENDER_USER_INPUT Input = FreshUserInput();
  // "Slow" is current, so Down puts the highlight on "Medium", and the chooser is still open when
  // the keys end. The picture also fixes how the overlong third option is drawn.
  PushKeys("{enter}{down}");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("one_of_chooser"));
}

TEST_F(EditorsTest, OneOfMismatchFixesValue) {
  FormBuilder B;
  B.Title(u"Lists");
  // The current value 9 belongs to neither option. The engine reports that and hands back the
  // value of the first option, 1.
  RENDER_STATEMENT *Mode = B.OneOf(u"Mode", u"", {{u"Slow", 1}, {u"Fast", 3}}, 9);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("x{enter}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, Mode);
  EXPECT_EQ(Input.InputValue.Value.u8, 1);
  // The message is still on the grid after the return, so the dump can be searched for it.
  EXPECT_NE(host::ConsoleGrid()->Dump().find("Question value mismatch with Option value!"), std::string::npos);
}

TEST_F(EditorsTest, OrderedListMovesOptions) {
  FormBuilder B;
  B.Title(u"Order");
  RENDER_STATEMENT *List = B.OrderedList(u"Boot Order", u"", 3, {{u"Disk", 1}, {u"Net", 2}, {u"Usb", 3}}, {1, 2, 3});
  RENDER_USER_INPUT Input = FreshUserInput();
  // Unchanged order: nothing returned; then move "Disk" down twice.
  PushKeys("{enter}{enter}{enter}--{enter}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, List);
  ASSERT_NE(Input.InputValue.Buffer, nullptr);
  // One byte per option: the list stores option values, in their new order, and not positions.
  ASSERT_EQ(Input.InputValue.BufferLen, 3);
  // "Disk" has value 1 and starts in front. The first "-" gives 2, 1, 3 and the second 2, 3, 1.
  EXPECT_EQ(std::vector<uint8_t>(Input.InputValue.Buffer, Input.InputValue.Buffer + 3),
            (std::vector<uint8_t>{2, 3, 1}));
  // The returned buffer belongs to the caller, here the test.
  PoolRelease(Input.InputValue.Buffer);
}

// ---- String ----

struct StringCase {
  const char *Name;
  // Counted in characters without the terminator: a maximum of 4 accepts "abcd" whole.
  uint8_t Min, Max;
  const char16_t *Current;
  const char *Keys;
  bool Returns;
  const char16_t *Expected;
};

class StringTest : public EditorsTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringTest, Edits) {
  const StringCase &C = GetParam();
  FormBuilder B;
  B.Title(u"Names");
  RENDER_STATEMENT *Name = B.String(u"Host Name", u"", C.Min, C.Max, C.Current);
  RENDER_USER_INPUT Input = FreshUserInput();
  Input.InputValue.Value.string = 0x7777;  // whatever the browser left here must not be written
  PushKeys(std::string(C.Keys) + (C.Returns ? "" : "{esc}"));
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  if (!C.Returns) {
    EXPECT_EQ(Input.Action, RENDER_ACTION_FORM_EXIT);
    return;
  }
  EXPECT_EQ(Input.SelectedStatement, Name);
  ASSERT_NE(Input.InputValue.Buffer, nullptr);
  // The buffer is read up to its terminator, so the engine has to end the text with a null
  // character.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Input.InputValue.Buffer)), C.Expected);
  // The question's own string holds the new text in the form's package list.
  EXPECT_NE(Input.InputValue.Value.string, 0x7777);
  // An existing string id is kept and only its text changes.
  if (Name->CurrentValue.Value.string != 0) {
    EXPECT_EQ(Input.InputValue.Value.string, Name->CurrentValue.Value.string);
  } else {
    EXPECT_NE(Input.InputValue.Value.string, 0);  // a question without a string gets a new one
  }
  // Reads the text back from the package list, which shows that it was stored there and not only
  // copied into the buffer. The fetched copy has to be freed as well.
  CHAR16 *Stored = HiiFetchString(B.Handle(), Input.InputValue.Value.string, "en-US");
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(std::u16string(Stored), C.Expected);
  PoolRelease(Stored);
  PoolRelease(Input.InputValue.Buffer);
}

// The cursor starts behind the last character, so one Left in "bx" puts the "o" between the two
// letters. In "abcd" two Lefts stop between "b" and "c"; Backspace then takes the "b" and Delete
// the "c", leaving "ad". Characters past the maximum are dropped, and an empty text is a valid
// answer when the minimum is 0. In TooShort the second Enter submits "ab" and the third closes the
// warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTest,
    ::testing::Values(StringCase{"Appends", 0, 10, u"box", "{enter}42{enter}", true, u"box42"},
                      StringCase{"EditsInside", 0, 10, u"bx", "{enter}{left}o{enter}", true, u"box"},
                      StringCase{"BackspaceAndDelete", 0, 10, u"abcd", "{enter}{left}{left}{bs}{del}{enter}", true,
                                 u"ad"},
                      StringCase{"MaximumLength", 0, 4, u"", "{enter}abcdef{enter}", true, u"abcd"},
                      StringCase{"EmptyAllowed", 0, 4, u"ab", "{enter}{bs}{bs}{enter}", true, u""},
                      // Shorter than the minimum: the warning, then the page again.
                      StringCase{"TooShort", 3, 8, u"", "{enter}ab{enter}{enter}", false, nullptr},
                      StringCase{"EscCancels", 0, 8, u"ab", "{enter}cd{esc}", false, nullptr}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EditorsTest, StringDialogScreen) {
  FormBuilder B;
  B.Title(u"Names");
  B.String(u"Host Name", u"", 0, 20, u"");
  RENDER_USER_INPUT Input = FreshUserInput();
  // Without a closing Enter the dialog stays open with the typed text in its field.
  PushKeys("{enter}abc");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("string_dialog"));
}

// ---- Password ----

// The browser's password check, scripted per test.
struct PasswordScript {
  EFI_STATUS ForEmpty = EFI_SUCCESS;  // answer to the "is one set" probe
  std::u16string Old;                 // the set password (ForEmpty an error)
  std::vector<std::u16string> Seen;   // texts passed in ("<null>" for a reset)
};
// The password callback gets no pointer to the test's own data, so the running test publishes its
// script here. It has to be set before RenderForm is called and stay valid until that returns.
PasswordScript *gScript = nullptr;

// Plays the browser's side of the exchange and records each call in order. An empty text asks
// whether a password is set; any other text is compared with the old password.
EFI_STATUS ScriptedCheck(RENDER_FORM *, RENDER_STATEMENT *, CHAR16 *Password) {
  // Tested first, because a string must not be constructed from a null pointer.
  if (Password == nullptr) {
    gScript->Seen.push_back(u"<null>");
    return EFI_SUCCESS;
  }
  std::u16string Text(Password);
  gScript->Seen.push_back(Text);
  if (Text.empty()) return gScript->ForEmpty;
  return Text == gScript->Old ? EFI_SUCCESS : EFI_NOT_READY;
}

struct PasswordCase {
  const char *Name;
  // With EFI_SUCCESS the editor goes straight to the new password; with EFI_ACCESS_DENIED it asks
  // for the old one first.
  EFI_STATUS ForEmpty;
  const char *Keys;
  bool Returns;         // RenderForm returned because the editor succeeded
  const char16_t *New;  // expected text in the user input (null: none)
  // The exact calls in order. A new password is not passed to the check, only handed back in the
  // user input, so "secret" appears in none of these lists.
  std::vector<std::u16string> Seen;
};

class PasswordTest : public EditorsTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTest, Exchanges) {
  const PasswordCase &C = GetParam();
  PasswordScript Script;
  Script.ForEmpty = C.ForEmpty;
  Script.Old = u"old";
  gScript = &Script;
  FormBuilder B;
  B.Title(u"Security");
  RENDER_STATEMENT *Password = B.Password(u"Admin Password", u"", 2, 8, ScriptedCheck);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys(std::string(C.Keys) + (C.Returns ? "" : "{esc}"));
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  // Compares the whole sequence, so a missing reset or an extra probe fails the case too.
  EXPECT_EQ(Script.Seen, C.Seen);
  // Returns and New are separate: the editor can succeed without any text, as in Unsupported, and
  // the buffer must then stay null.
  if (C.New != nullptr) {
    EXPECT_EQ(Input.SelectedStatement, Password);
    ASSERT_NE(Input.InputValue.Buffer, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Input.InputValue.Buffer)), C.New);
    // Never put into the form's strings.
    EXPECT_EQ(Input.InputValue.Value.string, 0);
    PoolRelease(Input.InputValue.Buffer);
  } else {
    EXPECT_EQ(Input.InputValue.Buffer, nullptr);
  }
  // Nothing on the screen shows the typed text.
  EXPECT_EQ(host::ConsoleGrid()->Dump().find("secret"), std::string::npos);
  // The script is about to go out of scope, so the global must not keep pointing at it.
  gScript = nullptr;
}

// A new password is typed twice, and the comparison respects case: "secreT" does not match
// "secret". A mismatch, like Esc in the first field, makes the editor send the null reset, while a
// wrong old password ends the exchange without one. The last Enter in Mismatch, OldWrong and
// Unsupported closes a message. In OldChecked the first text goes to the check, and only then are
// the two new entries read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTest,
    ::testing::Values(
        PasswordCase{"NewPassword", EFI_SUCCESS, "{enter}secret{enter}secret{enter}", true, u"secret", {u""}},
        PasswordCase{
            "NotAvailableYet", static_cast<EFI_STATUS>(0xA000000000000002ull), "{enter}", true, nullptr, {u""}},
        PasswordCase{
            "Mismatch", EFI_SUCCESS, "{enter}secret{enter}secreT{enter}{enter}", false, nullptr, {u"", u"<null>"}},
        PasswordCase{"CancelNew", EFI_SUCCESS, "{enter}sec{esc}", false, nullptr, {u"", u"<null>"}},
        PasswordCase{"OldChecked",
                     EFI_ACCESS_DENIED,
                     "{enter}old{enter}secret{enter}secret{enter}",
                     true,
                     u"secret",
                     {u"", u"old"}},
        PasswordCase{"OldWrong", EFI_ACCESS_DENIED, "{enter}bad{enter}{enter}", false, nullptr, {u"", u"bad"}},
        PasswordCase{"Unsupported", EFI_UNSUPPORTED, "{enter}{enter}", true, nullptr, {u""}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EditorsTest, PasswordFieldShowsStars) {
  PasswordScript Script;
  // The default script answers the probe with EFI_SUCCESS, so the first field shown is the one for
  // a new password.
  gScript = &Script;
  FormBuilder B;
  B.Title(u"Security");
  B.Password(u"Admin Password", u"", 2, 8, ScriptedCheck);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{enter}secret");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("password_stars"));
  gScript = nullptr;
}

// Any single failed allocation while a page is drawn and edited ends the call cleanly: no crash, no
// hang, and a failure is reported rather than a made-up value.
TEST(EditorsAllocationTest, AnyFailedAllocationEndsCleanly) {
  // Turns true once a run ends without reaching its Nth allocation. Each earlier allocation has
  // then been failed once and the sweep is complete.
  bool Untouched = false;
  // Counts from 1, since 0 switches the failure off.
  for (UINTN Nth = 1; Nth < 2000 && !Untouched; ++Nth) {
    BeginSession();
    {
      // The inner block destroys the builder before EndSession ends the session it was built in.
      FormBuilder B;
      B.Title(u"Everything");
      B.Checkbox(u"Enable", u"Help of the checkbox.", true);
      B.OneOf(u"Mode", u"", {{u"Slow", 1}, {u"Fast", 3}}, 1);
      B.Numeric(u"Count", u"", 0x10, 0, 99, 1, 5);
      B.String(u"Name", u"", 0, 10, u"ab");
      B.Date(u"Date", u"", 2024, 2, 29);
      RENDER_USER_INPUT Input = FreshUserInput();
      // Down reaches "Mode", Enter opens the chooser, Down moves from "Slow" to "Fast" and Enter
      // takes it, so the only value a user chose is 3.
      PushKeys("{down}{enter}{down}{enter}");
      // Armed after the form is built, so allocations of the session and the builder are not
      // counted.
      host::FailAllocationAfter(Nth);
      EFI_STATUS Status = EFI_ABORTED;
      host::RunOutcome Outcome = host::RunGuarded([&] { Status = RenderForm(B.Form(), &Input); });
      Untouched = !host::AllocationFailureHappened();
      // Disarmed before the clean-up, which must not meet the failure itself.
      host::FailAllocationAfter(0);
      EXPECT_NE(Outcome.How, host::RunEnd::Deadlock) << Nth;
      // A failed allocation may end the call with an error or before any choice. Only a successful
      // answer from the list question is held to a value.
      if (Outcome.How == host::RunEnd::Normal && Status == EFI_SUCCESS && Input.SelectedStatement != nullptr &&
          OpcodeOf(Input.SelectedStatement->OpCode) == EFI_IFR_ONE_OF_OP) {
        EXPECT_EQ(Input.InputValue.Value.u8, 3) << Nth;  // never a value nobody chose
      }
    }
    EndSession();
  }
  // False here means that the sweep hit its bound of 2000 with allocations still left to fail.
  EXPECT_TRUE(Untouched);
}

}  // namespace
