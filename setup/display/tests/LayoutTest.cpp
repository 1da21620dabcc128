// Page layout and key loop as a user sees them: hand-built forms rendered on the screen grid, keys typed,
// the screen and the returned user input checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/Layout.h"
#include "setup/display/tests/fixture/FormFixture.h"

using namespace display_test;

namespace {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { BeginSession(); }
  void TearDown() override { EndSession(); }

  // Runs RenderForm until it returns; a run that waits for keys the test never typed fails.
  EFI_STATUS Render(RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    EFI_STATUS Status = EFI_ABORTED;
    host::RunOutcome Outcome = host::RunGuarded([&] { Status = RenderForm(Form, Input); });
    EXPECT_EQ(Outcome.How, host::RunEnd::Normal) << Outcome.Message;
    return Status;
  }
};

// A page with every kind of statement, drawn and left with Esc.
TEST_F(LayoutTest, PageShowsEveryStatementKind) {
  FormBuilder B;
  B.Title(u"Device Settings");
  B.Subtitle(u"General");
  B.Checkbox(u"Enable Turbo", u"Turns the turbo mode on.", true);
  B.OneOf(u"Boot Mode", u"How the machine boots.", {{u"Legacy", 1}, {u"UEFI", 2}}, 2);
  B.Numeric(u"Timeout", u"Seconds to wait.", 0x10, 0, 60, 1, 5);
  B.String(u"Host Name", u"The name.", 0, 20, u"box");
  B.Date(u"System Date", u"The date.", 2024, 3, 31);
  B.Time(u"System Time", u"The time.", 9, 5, 30);
  B.Ref(u"Advanced", u"More settings.");
  RENDER_STATEMENT *Grayed = B.Checkbox(u"Grayed Option", u"Not available.", false);
  Grayed->Attribute = STATEMENT_ATTRIBUTE_GRAYED;
  B.HotKey(SCAN_F10, RENDER_ACTION_SUBMIT, 0, u"F10=Save");
  B.HotKey(SCAN_F9, RENDER_ACTION_DEFAULT, 0, u"F9=Reset to Defaults");
  B.Form()->SettingChangedFlag = TRUE;
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, RENDER_ACTION_FORM_EXIT);
  EXPECT_TRUE(ScreenMatches("page_every_kind"));
}

// Which statement a key sequence ends on (the selection in the user input after Esc).
struct MoveCase {
  const char *Name;
  const char *Keys;
  int Expected;  // index into the statements of the form below
};

class MoveTest : public LayoutTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, HighlightLandsOn) {
  FormBuilder B;
  B.Title(u"Moves");
  std::vector<RENDER_STATEMENT *> S;
  S.push_back(B.Subtitle(u"Header"));                          // 0: not selectable
  S.push_back(B.Checkbox(u"First", u"", false));               // 1
  RENDER_STATEMENT *Gray = B.Checkbox(u"Grayed", u"", false);  // 2: not selectable
  Gray->Attribute = STATEMENT_ATTRIBUTE_GRAYED;
  S.push_back(Gray);
  S.push_back(B.Checkbox(u"Second", u"", false));                     // 3
  RENDER_STATEMENT *ReadOnly = B.Checkbox(u"Read only", u"", false);  // 4: selectable
  ReadOnly->Attribute = STATEMENT_ATTRIBUTE_READ_ONLY;
  S.push_back(ReadOnly);
  S.push_back(B.Checkbox(u"Last", u"", false));  // 5
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys(std::string(GetParam().Keys) + "{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, RENDER_ACTION_FORM_EXIT);
  EXPECT_EQ(Input.SelectedStatement, S[GetParam().Expected]);
}

INSTANTIATE_TEST_SUITE_P(Keys, MoveTest,
                         ::testing::Values(MoveCase{"Start", "", 1}, MoveCase{"DownSkipsGrayed", "{down}", 3},
                                           MoveCase{"DownTwice", "{down}{down}", 4},
                                           MoveCase{"UpWrapsToLast", "{up}", 5},
                                           MoveCase{"DownWrapsToFirst", "{down}{down}{down}{down}", 1},
                                           MoveCase{"CaretAndV", "vv^", 3}, MoveCase{"PageDownToLast", "{pgdn}", 5},
                                           MoveCase{"PageUpToFirst", "{down}{down}{pgup}", 1},
                                           // Read-only: Enter and space are refused, the highlight stays.
                                           MoveCase{"ReadOnlyRefusesSpace", "{down}{down} ", 4}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Forty rows do not fit: page down scrolls, the arrows show what is hidden.
TEST_F(LayoutTest, LongFormScrollsByPage) {
  FormBuilder B;
  B.Title(u"Long");
  std::vector<RENDER_STATEMENT *> S;
  for (int Index = 0; Index < 40; ++Index) {
    std::u16string Name = u"Item ";
    Name += static_cast<char16_t>(u'A' + Index % 26);
    if (Index >= 26) Name += u'2';
    S.push_back(B.Checkbox(Name, u"", Index % 2 == 0));
  }
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{pgdn}{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_TRUE(ScreenMatches("long_form_page_down"));
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  // The item that was just below the first screen is now highlighted at the top.
  EXPECT_EQ(Input.SelectedStatement, S[G.RowCount]);

  // Up from the first item of a list scrolled to its start wraps to the last.
  RENDER_USER_INPUT Again = FreshUserInput();
  PushKeys("{up}{esc}");
  B.Form()->HighlightedStatement = S[0];
  EXPECT_EQ(Render(B.Form(), &Again), EFI_SUCCESS);
  EXPECT_EQ(Again.SelectedStatement, S[39]);
  EXPECT_TRUE(ScreenMatches("long_form_wrapped_to_end"));
}

// Down or up through a list of tall (wrapped) and short items and subtitles, past several screens and
// around. Each press moves to the neighbouring selectable item, or only scrolls when a subtitle beyond
// the screen edge must come into view first; the highlighted item is always on screen.
struct WalkCase {
  const char *Name;
  const char *Key;
  int Step;  // +1 down, -1 up
};

class TallWalkTest : public LayoutTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(TallWalkTest, VisitsEveryItemInTurn) {
  FormBuilder B;
  B.Title(u"Tall");
  std::vector<RENDER_STATEMENT *> Selectable;
  for (int Index = 0; Index < 24; ++Index) {
    std::u16string Name = u"Item ";
    Name += static_cast<char16_t>(u'A' + Index);
    if (Index % 5 == 4) {
      B.Subtitle(Name);
      continue;
    }
    if (Index % 3 == 0) Name += u" with a prompt long enough to wrap over three rows of the item column";
    Selectable.push_back(B.Checkbox(Name, u"", false));
  }
  const int Count = static_cast<int>(Selectable.size());
  auto IndexOf = [&](RENDER_STATEMENT *Statement) {
    for (int Index = 0; Index < Count; ++Index) {
      if (Selectable[Index] == Statement) return Index;
    }
    return -1;
  };
  int Current = 0, Moves = 0, ScrollOnly = 0;
  for (int Presses = 1; Moves < Count + 1 && Presses < 3 * Count; ++Presses) {
    RENDER_USER_INPUT Input = FreshUserInput();
    std::string Keys;
    for (int Press = 0; Press < Presses; ++Press) Keys += GetParam().Key;
    PushKeys(Keys + "{esc}");
    ASSERT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
    int Now = IndexOf(Input.SelectedStatement);
    int Next = (Current + GetParam().Step + Count) % Count;
    ASSERT_TRUE(Now == Current || Now == Next) << Presses << " presses: on " << Now << " after " << Current;
    if (Now == Current) ++ScrollOnly;
    if (Now == Next) ++Moves;
    Current = Now;
    const SCREEN_GEOMETRY &G = gScreenGeometry;
    bool Shown = false;
    for (UINTN Row = G.FirstRow; Row <= G.LastRow; ++Row) {
      Shown = Shown || host::ConsoleGrid()->Cell(G.DescriptionColumn, Row).Attribute == FD_ATTR_HIGHLIGHT;
    }
    EXPECT_TRUE(Shown) << Presses << " presses:\n" << host::ConsoleGrid()->Dump();
  }
  EXPECT_EQ(Moves, Count + 1);  // all the way round and one more
  EXPECT_LE(ScrollOnly, 6);     // only for the subtitles
}

INSTANTIATE_TEST_SUITE_P(Directions, TallWalkTest,
                         ::testing::Values(WalkCase{"Down", "{down}", 1}, WalkCase{"Up", "{up}", -1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// All grayed: nothing highlighted, Enter, space, + and - do nothing, Esc still leaves.
TEST_F(LayoutTest, AllGrayedFormOnlyLeaves) {
  FormBuilder B;
  B.Title(u"Locked");
  B.Checkbox(u"Alpha", u"", true);
  B.Numeric(u"Beta", u"", 0x10, 0, 10, 1, 3);
  B.Form()->Attribute = FORM_ATTRIBUTE_GRAYED;
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{enter} +-{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, RENDER_ACTION_FORM_EXIT);
  EXPECT_TRUE(ScreenMatches("all_grayed"));
}

// Hot keys: the confirmation question and the returned action.
struct HotKeyCase {
  const char *Name;
  RENDER_ACTION Action;
  const char *Keys;
  RENDER_ACTION Expected;
  UINT16 DefaultId;
};

class HotKeyTest : public LayoutTest, public ::testing::WithParamInterface<HotKeyCase> {};

TEST_P(HotKeyTest, ConfirmsThenActs) {
  FormBuilder B;
  B.Title(u"Keys");
  B.Checkbox(u"Alpha", u"", true);
  B.HotKey(SCAN_F10, GetParam().Action, 7, u"F10=Act");
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys(GetParam().Keys);
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, GetParam().Expected);
  EXPECT_EQ(Input.DefaultId, GetParam().DefaultId);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, HotKeyTest,
    ::testing::Values(HotKeyCase{"SubmitConfirmed", RENDER_ACTION_SUBMIT, "{f10}y", RENDER_ACTION_SUBMIT, 0},
                      HotKeyCase{"SubmitRefused", RENDER_ACTION_SUBMIT, "{f10}n{esc}", RENDER_ACTION_FORM_EXIT, 0},
                      HotKeyCase{"SubmitEscaped", RENDER_ACTION_SUBMIT, "{f10}{esc}{esc}", RENDER_ACTION_FORM_EXIT, 0},
                      HotKeyCase{"DefaultsCopyId", RENDER_ACTION_DEFAULT, "{f10}Y", RENDER_ACTION_DEFAULT, 7},
                      HotKeyCase{"NoQuestionBit", 0x40, "{f10}", 0x40, 0},
                      HotKeyCase{"UnknownScanIgnored", RENDER_ACTION_SUBMIT, "{f5}{esc}", RENDER_ACTION_FORM_EXIT, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LayoutTest, HotKeyQuestionJoinsActions) {
  FormBuilder B;
  B.Title(u"Keys");
  B.Checkbox(u"Alpha", u"", true);
  B.HotKey(SCAN_F10, RENDER_ACTION_SUBMIT | RENDER_ACTION_EXIT, 0, u"F10=Save and Exit");
  RENDER_USER_INPUT Input = FreshUserInput();
  // The question stays on screen when the script runs dry inside it.
  PushKeys("{f10}");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_NE(host::ConsoleGrid()->Dump().find("Save configuration changes and exit?"), std::string::npos);
  EXPECT_TRUE(ScreenMatches("hot_key_question"));
}

// The hot keys' help: three a row from the right column leftwards, on rows Bottom - (index / 3) - 4,
// beside the page's own key help (on an 80 x 25 screen: columns 2, 26 and 52, the last row 24).
struct HotKeyHelpCase {
  const char *Name;
  int HotKeys;   // F10, F9, then F2, F3, ... in that order
  bool Numeric;  // highlight a numeric with a step ("+/- =Adjust Value" on key row 1) or a checkbox
  struct Cell {
    UINTN Column;
    UINTN Row;
    const char16_t *Text;
  } Cells[5];
};

void PrintTo(const HotKeyHelpCase &Case, std::ostream *Out) { *Out << Case.Name; }

class HotKeyHelpTest : public LayoutTest, public ::testing::WithParamInterface<HotKeyHelpCase> {};

std::u16string GridText(UINTN Column, UINTN Row, UINTN Length) {
  std::u16string Text;
  for (UINTN Index = 0; Index < Length; ++Index) Text += host::ConsoleGrid()->Cell(Column + Index, Row).Char;
  return Text;
}

TEST_P(HotKeyHelpTest, DrawnBesideTheKeyHelp) {
  const HotKeyHelpCase &Case = GetParam();
  FormBuilder B;
  B.Title(u"Keys");
  if (Case.Numeric) {
    B.Numeric(u"Timeout", u"", 0x10, 0, 60, 1, 5);
  } else {
    B.Checkbox(u"Alpha", u"", true);
  }
  const char16_t *Helps[] = {u"F10=Save", u"F9=Reset to Defaults", u"F2=Two", u"F3=Three", u"F4=Four"};
  const UINT16 Scans[] = {SCAN_F10, SCAN_F9, SCAN_F2, SCAN_F3, SCAN_F4};
  for (int Index = 0; Index < Case.HotKeys; ++Index) B.HotKey(Scans[Index], RENDER_ACTION_SUBMIT, 0, Helps[Index]);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  for (const auto &Cell : Case.Cells) {
    if (Cell.Text == nullptr) break;
    std::u16string Want = Cell.Text;
    EXPECT_EQ(GridText(Cell.Column, Cell.Row, Want.size()), Want)
        << "at column " << Cell.Column << ", row " << Cell.Row;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, HotKeyHelpTest,
                         ::testing::Values(
                             // Two hot keys share key row 1 (row 21) with the page's own help in column 1.
                             HotKeyHelpCase{"F9F10Checkbox",
                                            2,
                                            false,
                                            {{52, 21, u"F10=Save"},
                                             {26, 21, u"F9=Reset to Defaults"},
                                             {2, 22, u"\u2191\u2193=Move Highlight"},
                                             {2, 21, u"                        "}}},
                             HotKeyHelpCase{"F9F10Numeric",
                                            2,
                                            true,
                                            {{52, 21, u"F10=Save"},
                                             {26, 21, u"F9=Reset to Defaults"},
                                             {2, 21, u"+/- =Adjust Value"},
                                             {26, 22, u"<Enter>=Select Entry"}}},
                             // Three fill row 21; the footer grows by one row, key row 1 moves up to row 20.
                             HotKeyHelpCase{"ThreeNumeric",
                                            3,
                                            true,
                                            {{52, 21, u"F10=Save"},
                                             {26, 21, u"F9=Reset to Defaults"},
                                             {2, 21, u"F2=Two"},
                                             {2, 20, u"+/- =Adjust Value"},
                                             {0, 19, u"\u250C\u2500"}}},
                             // The fourth starts the row above, in the right column, beside "+/- =Adjust Value".
                             HotKeyHelpCase{"FourNumeric",
                                            4,
                                            true,
                                            {{52, 20, u"F3=Three"},
                                             {2, 20, u"+/- =Adjust Value"},
                                             {2, 21, u"F2=Two"},
                                             {52, 21, u"F10=Save"},
                                             {26, 22, u"<Enter>=Select Entry"}}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// While an editor runs, the hot keys' help is erased (seen from inside the password check).
TEST_F(LayoutTest, HotKeyHelpErasedWhileEditing) {
  static std::u16string Seen;
  Seen.clear();
  FormBuilder B;
  B.Title(u"Keys");
  B.Password(u"Password", u"", 0, 8, [](RENDER_FORM *, RENDER_STATEMENT *, CHAR16 *) -> EFI_STATUS {
    Seen = GridText(2, 21, 76);
    return 0xA000000000000002ull;  // nothing to ask now
  });
  B.HotKey(SCAN_F10, RENDER_ACTION_SUBMIT, 0, u"F10=Save");
  B.HotKey(SCAN_F9, RENDER_ACTION_DEFAULT, 0, u"F9=Reset to Defaults");
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{enter}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Seen, std::u16string(76, u' '));
}

// The front page ignores Esc; a modal form ignores Esc and shows no help.
TEST_F(LayoutTest, FrontPageIgnoresEscape) {
  FormBuilder B;
  B.Title(u"Front");
  // Form-set opcode with the front-page form-set GUID, outside the form.
  std::vector<uint8_t> FormSet = {EFI_IFR_FORM_SET_OP,
                                  24,
                                  0xBC,
                                  0x30,
                                  0x0C,
                                  0x9E,
                                  0x06,
                                  0x3F,
                                  0xA6,
                                  0x4B,
                                  0x82,
                                  0x88,
                                  0x09,
                                  0x17,
                                  0x9B,
                                  0x85,
                                  0x5D,
                                  0xBE,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
  B.AddOutOfForm(FormSet);
  RENDER_STATEMENT *Continue = B.Ref(u"Continue", u"Leaves setup.");
  B.HotKey(SCAN_F10, 0x40, 0, u"F10=Leave");
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}{f10}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, 0x40u);
  EXPECT_EQ(Input.SelectedStatement, Continue);
  EXPECT_TRUE(gFrontPage);
  EXPECT_TRUE(ScreenMatches("front_page"));
}

// The subclass extension marks a front page too; banner opcodes then fill the top rows.
TEST_F(LayoutTest, FrontPageBanners) {
  FormBuilder B;
  B.Title(u"Front");
  auto Extension = [](uint8_t Extended, std::vector<uint8_t> Tail) {
    std::vector<uint8_t> Op = {EFI_IFR_GUID_OP,
                               0,
                               0x35,
                               0x17,
                               0x0B,
                               0x0F,
                               0xA0,
                               0x87,
                               0x93,
                               0x41,
                               0xB2,
                               0x66,
                               0x53,
                               0x8C,
                               0x38,
                               0xAF,
                               0x48,
                               0xCE,
                               Extended};
    Op.insert(Op.end(), Tail.begin(), Tail.end());
    Op[1] = static_cast<uint8_t>(Op.size());
    return Op;
  };
  B.AddStatement(Extension(4, {2, 0}));  // subclass: front page
  EFI_STRING_ID Left = B.Str(u"Virtual Machine");
  EFI_STRING_ID Right = B.Str(u"2048 MB RAM");
  B.AddStatement(Extension(1, {static_cast<uint8_t>(Left), static_cast<uint8_t>(Left >> 8), 1, 0, 0}));
  B.AddStatement(Extension(1, {static_cast<uint8_t>(Right), static_cast<uint8_t>(Right >> 8), 2, 0, 2}));
  // Line 6 is past the table: ignored.
  B.AddStatement(Extension(1, {static_cast<uint8_t>(Right), static_cast<uint8_t>(Right >> 8), 6, 0, 0}));
  B.Ref(u"Boot Manager", u"Choose a boot option.");
  B.HotKey(SCAN_F10, 0x40, 0, u"F10=Leave");
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{f10}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_TRUE(gFrontPage);
  EXPECT_TRUE(ScreenMatches("front_page_banners"));
}

// Option texts longer than the display buffer are cut, never written past it.
TEST_F(LayoutTest, HugeOptionTextIsCut) {
  FormBuilder B;
  B.Title(u"Texts");
  std::u16string Huge(3000, u'x');
  B.OneOf(u"Mode", u"", {{Huge, 1}}, 1);
  B.String(u"Name", u"", 0, 255, std::u16string(255, u'y'));
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_NE(host::ConsoleGrid()->Row(4).find("<xxxxxxxx"), std::string::npos);
}

TEST_F(LayoutTest, ModalFormIgnoresEscapeAndHasNoHelp) {
  FormBuilder B;
  B.Title(u"Modal");
  RENDER_STATEMENT *Ok = B.Action(u"Ok", u"Closes the box.");
  B.Form()->Attribute = FORM_ATTRIBUTE_MODAL;
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}{enter}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, Ok);
  EXPECT_EQ(Input.Action, 0u);
  EXPECT_EQ(host::ConsoleGrid()->Dump().find("Closes the box."), std::string::npos);
}

// Date and time parts: left and right move between them and stop at the ends.
TEST_F(LayoutTest, DatePartsMoveAndStopAtYear) {
  FormBuilder B;
  B.Title(u"Clock");
  RENDER_STATEMENT *Date = B.Date(u"System Date", u"The date.", 2024, 3, 31);
  RENDER_USER_INPUT Input = FreshUserInput();
  // Right, right, right: stays on the year; "+" then bumps the year.
  PushKeys("{right}{right}{right}+");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.SelectedStatement, Date);
  EXPECT_EQ(Input.InputValue.Value.date.Year, 2025);
  EXPECT_EQ(Input.InputValue.Value.date.Month, 3);
}

// A refresh event that fires while the page waits ends the call with the refresh action.
TEST_F(LayoutTest, RefreshEventEndsThePage) {
  FormBuilder B;
  B.Title(u"Live");
  B.Checkbox(u"Alpha", u"", true);
  EFI_EVENT Refresh = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Refresh), EFI_SUCCESS);
  ASSERT_EQ(gBS->SignalEvent(Refresh), EFI_SUCCESS);
  B.Form()->FormRefreshEvent = Refresh;
  RENDER_USER_INPUT Input = FreshUserInput();
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, RENDER_ACTION_REFRESH);
  gBS->CloseEvent(Refresh);
}

// After a refresh the next call on the same form keeps the highlighted item.
TEST_F(LayoutTest, RefreshKeepsHighlight) {
  FormBuilder B;
  B.Title(u"Live");
  B.Checkbox(u"Alpha", u"", true);
  B.Checkbox(u"Beta", u"", true);
  RENDER_STATEMENT *Gamma = B.Checkbox(u"Gamma", u"", true);
  EFI_EVENT Refresh = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Refresh), EFI_SUCCESS);
  B.Form()->FormRefreshEvent = Refresh;
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{down}{down}");
  ASSERT_EQ(gBS->SignalEvent(Refresh), EFI_SUCCESS);
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  EXPECT_EQ(Input.Action, RENDER_ACTION_REFRESH);
  EXPECT_EQ(Input.SelectedStatement, Gamma);
  B.Form()->FormRefreshEvent = nullptr;
  RENDER_USER_INPUT Again = FreshUserInput();
  PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Again), EFI_SUCCESS);
  EXPECT_EQ(Again.SelectedStatement, Gamma);
  gBS->CloseEvent(Refresh);
}

// A page that could not be built (out of memory at any allocation) forgets the remembered view: the
// next page starts at its own first item, not at the kept highlight of the page shown before.
TEST_F(LayoutTest, FailedPageForgetsTheRememberedView) {
  bool Completed = false;
  for (UINTN Nth = 1; Nth < 400 && !Completed; ++Nth) {
    {
      // The page before: its third item highlighted and kept by a refresh.
      FormBuilder A;
      A.Title(u"Live");
      A.Checkbox(u"Alpha", u"", true);
      A.Checkbox(u"Beta", u"", true);
      RENDER_STATEMENT *Gamma = A.Checkbox(u"Gamma", u"", true);
      EFI_EVENT Refresh = nullptr;
      ASSERT_EQ(gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Refresh), EFI_SUCCESS);
      A.Form()->FormRefreshEvent = Refresh;
      RENDER_USER_INPUT Input = FreshUserInput();
      PushKeys("{down}{down}");
      ASSERT_EQ(gBS->SignalEvent(Refresh), EFI_SUCCESS);
      ASSERT_EQ(Render(A.Form(), &Input), EFI_SUCCESS);
      ASSERT_EQ(Input.SelectedStatement, Gamma);
      gBS->CloseEvent(Refresh);
    }

    FormBuilder B;
    B.Title(u"Other");
    RENDER_STATEMENT *One = B.Checkbox(u"One", u"", true);
    B.Checkbox(u"Two", u"", true);
    B.Checkbox(u"Three", u"", true);
    RENDER_USER_INPUT Failing = FreshUserInput();
    PushKeys("{esc}");
    EFI_STATUS Status = EFI_ABORTED;
    host::FailAllocationAfter(Nth);
    host::RunOutcome Outcome = host::RunGuarded([&] { Status = RenderForm(B.Form(), &Failing); });
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    ASSERT_EQ(Outcome.How, host::RunEnd::Normal) << Outcome.Message;
    if (!EFI_ERROR(Status)) {
      Completed = !Failed;
      continue;
    }
    // The Esc typed for the failed page is still waiting; it leaves this one.
    RENDER_USER_INPUT Again = FreshUserInput();
    EXPECT_EQ(Render(B.Form(), &Again), EFI_SUCCESS) << Nth;
    EXPECT_EQ(Again.SelectedStatement, One) << Nth;
  }
  EXPECT_TRUE(Completed);
}

// Browser status messages: which text is shown and which letter answers.
struct StatusCase {
  const char *Name;
  UINT32 Status;
  int Check;              // 0: none; else the check opcode the form names
  const char16_t *Error;  // the form's error string
  const char *Keys;
  const char *Shown;
  RENDER_ACTION Action;
};

class BrowserStatusTest : public LayoutTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BrowserStatusTest, ShowsMessageAndAnswers) {
  const StatusCase &C = GetParam();
  FormBuilder B;
  B.Title(u"Status");
  B.Checkbox(u"Alpha", u"", true);
  if (C.Check != 0)
    B.Form()->HighlightedStatement = B.CheckOpcode(static_cast<uint8_t>(C.Check), u"Value out of range");
  std::u16string Error = C.Error == nullptr ? u"" : C.Error;
  if (C.Error != nullptr) B.Form()->ErrorString = Error.data();
  B.Form()->BrowserStatus = C.Status;
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys(C.Keys);
  std::string Seen;
  host::RunOutcome Outcome = host::RunGuarded([&] { EXPECT_EQ(RenderForm(B.Form(), &Input), EFI_SUCCESS); });
  Seen = host::ConsoleGrid()->Dump();
  EXPECT_EQ(Outcome.How, host::RunEnd::Normal) << Outcome.Message;
  EXPECT_NE(Seen.find(C.Shown), std::string::npos) << Seen;
  EXPECT_EQ(Input.Action, C.Action);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, BrowserStatusTest,
    ::testing::Values(
        StatusCase{"SaveFailedDiscard", 0x80000001, 0, nullptr, "xd", "Failed to Save", RENDER_ACTION_DISCARD},
        StatusCase{"SaveFailedGoTo", 0x80000001, 0, nullptr, "G", "Press D(d) to discard changes", 0x20},
        StatusCase{"InconsistentOwnText", 0x80000002, EFI_IFR_INCONSISTENT_IF_OP, nullptr, "{enter}",
                   "Value out of range", 0},
        // The check opcode is not an inconsistent-if: the form's error string, else the general text.
        StatusCase{"InconsistentWrongOpcode", 0x80000002, EFI_IFR_NO_SUBMIT_IF_OP, u"Form says no", "{enter}",
                   "Form says no", 0},
        StatusCase{"InconsistentNoText", 0x80000002, EFI_IFR_NO_SUBMIT_IF_OP, nullptr, "a{enter}",
                   "Browser met some error, return!", 0},
        StatusCase{"NoSubmitIfOwnText", 0x80000006, EFI_IFR_NO_SUBMIT_IF_OP, nullptr, "{enter}", "Value out of range",
                   0},
        StatusCase{"NoSubmitCheck", 0x80000008, 0, nullptr, "c", "NO_SUBMIT_IF check fail.", 0x20},
        StatusCase{"ReconnectSave", 0x8000000B, 0, nullptr, "y", "Press 'Y' to save, 'N' to discard", 0x20},
        StatusCase{"ReconnectDiscard", 0x8000000B, 0, nullptr, "N", "Reconnect is required, confirm", 1},
        StatusCase{"NotFound", 0x80000003, 0, nullptr, "{enter}", "Form not found, return!", 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A screen descriptor that does not fit the console is refused before anything is drawn.
struct DescriptorCase {
  const char *Name;
  EFI_SCREEN_DESCRIPTOR Screen;
  EFI_STATUS Expected;
};

class DescriptorTest : public LayoutTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, Checked) {
  FormBuilder B;
  B.Title(u"Area");
  B.Checkbox(u"Alpha", u"", true);
  EFI_SCREEN_DESCRIPTOR Screen = GetParam().Screen;
  B.Form()->ScreenDimensions = &Screen;
  RENDER_USER_INPUT Input = FreshUserInput();
  if (GetParam().Expected == EFI_SUCCESS) PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Areas, DescriptorTest,
                         ::testing::Values(DescriptorCase{"Fits", {0, 80, 0, 25}, EFI_SUCCESS},
                                           DescriptorCase{"TooWide", {0, 81, 0, 25}, EFI_INVALID_PARAMETER},
                                           DescriptorCase{"TooTall", {0, 80, 0, 26}, EFI_INVALID_PARAMETER},
                                           DescriptorCase{"Inverted", {40, 40, 0, 25}, EFI_INVALID_PARAMETER},
                                           DescriptorCase{"Narrow", {0, 2, 0, 25}, EFI_INVALID_PARAMETER},
                                           DescriptorCase{"TooShort", {0, 80, 0, 14}, EFI_INVALID_PARAMETER},
                                           DescriptorCase{"JustTallEnough", {0, 80, 0, 15}, EFI_SUCCESS}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Line breaking at a width: blanks, explicit breaks and the narrow marker.
struct BreakCase {
  const char *Name;
  const char16_t *Text;
  UINTN Width;
  std::vector<std::u16string> Lines;
};

class LineBreakTest : public LayoutTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(LineBreakTest, Breaks) {
  std::vector<std::u16string> Lines;
  UINTN Index = 0;
  for (;;) {
    CHAR16 *Line = NextDisplayLine(GetParam().Text, GetParam().Width, &Index);
    if (Line == nullptr) break;
    std::u16string Text;
    for (CHAR16 *Scan = Line; *Scan != 0; ++Scan) {
      if (*Scan != NARROW_CHAR && *Scan != WIDE_CHAR) Text += *Scan;
    }
    Lines.push_back(Text);
    PoolRelease(Line);
    ASSERT_LT(Lines.size(), 50u);
  }
  EXPECT_EQ(Lines, GetParam().Lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineBreakTest,
    ::testing::Values(BreakCase{"Fits", u"short text", 20, {u"short text"}},
                      BreakCase{"AtBlank", u"one two three", 8, {u"one two", u"three"}},
                      BreakCase{"NoBlank", u"abcdefghij", 4, {u"abcd", u"efgh", u"ij"}},
                      BreakCase{"CrLfIsOneBreak", u"ab\r\ncd", 10, {u"ab", u"cd"}},
                      BreakCase{"LfCrIsOneBreak", u"ab\n\rcd", 10, {u"ab", u"cd"}},
                      BreakCase{"TwoBreaks", u"ab\n\ncd", 10, {u"ab", u"", u"cd"}},
                      BreakCase{"WideCountsTwo", u"\xFFF1\x4E2D\x6587\x5B57", 4, {u"\x4E2D\x6587", u"\x5B57"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// With a French PlatformLang the key help and the hot letters come from the French strings.
TEST(LayoutFrenchTest, KeyHelpAndLettersInFrench) {
  SessionOptions Options;
  Options.PlatformLang = "fr-FR";
  BeginSession(Options);
  {
    FormBuilder B;
    B.Title(u"Réglages");
    B.Checkbox(u"Turbo", u"", true);
    B.HotKey(SCAN_F10, RENDER_ACTION_SUBMIT, 0, u"F10=Enregistrer");
    RENDER_USER_INPUT Input = FreshUserInput();
    // "Y" is no answer in French; "O" (oui) confirms.
    PushKeys("{f10}yo");
    host::RunOutcome Outcome = host::RunGuarded([&] { EXPECT_EQ(RenderForm(B.Form(), &Input), EFI_SUCCESS); });
    EXPECT_EQ(Outcome.How, host::RunEnd::Normal) << Outcome.Message;
    EXPECT_EQ(Input.Action, RENDER_ACTION_SUBMIT);
    std::string KeyRow = host::ConsoleGrid()->Row(gScreenGeometry.Bottom - 3);
    EXPECT_NE(KeyRow.find("Échap=Quitter"), std::string::npos) << KeyRow;
    EXPECT_NE(KeyRow.find("<Espace>Cocher/décocher"), std::string::npos) << KeyRow;
  }
  EndSession();
}

// Nested statements sit two columns right; an ordered list takes one row per element.
TEST_F(LayoutTest, NestedAndMultiLineItems) {
  FormBuilder B;
  B.Title(u"Layout");
  RENDER_STATEMENT *Parent = B.Checkbox(u"Parent", u"", true);
  B.AddStatement({EFI_IFR_SUBTITLE_OP, 7, 0, 0, 0, 0, 0}, Parent);  // an empty nested subtitle
  RENDER_STATEMENT *Child = B.Checkbox(u"Child", u"", false);
  // Move the child under the parent.
  ListUnlink(&Child->Link);
  ListAddTail(&Parent->NestedStatementList, &Child->Link);
  B.OrderedList(u"Boot Order", u"", 3, {{u"Disk", 1}, {u"Net", 2}, {u"Usb", 3}}, {3, 1, 2});
  B.Checkbox(u"After", u"", true);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}");
  EXPECT_EQ(Render(B.Form(), &Input), EFI_SUCCESS);
  host::ScreenGrid *Grid = host::ConsoleGrid();
  const UINTN First = gScreenGeometry.FirstRow;
  EXPECT_EQ(Grid->Row(First).substr(0, 9), "   Parent");
  EXPECT_EQ(Grid->Row(First + 2).substr(0, 10), "     Child");
  EXPECT_NE(Grid->Row(First + 3).find("<Usb>"), std::string::npos);
  EXPECT_NE(Grid->Row(First + 4).find("<Disk>"), std::string::npos);
  EXPECT_NE(Grid->Row(First + 5).find("<Net>"), std::string::npos);
  EXPECT_EQ(Grid->Row(First + 6).substr(0, 8), "   After");
}

// Help paging: the page count for a number of lines on a 25-row screen.
TEST_F(LayoutTest, HelpPageCounts) {
  FormBuilder B;
  B.Title(u"Help");
  B.Checkbox(u"Alpha", u"", true);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("{esc}");
  Render(B.Form(), &Input);
  const UINTN RowCount = gScreenGeometry.RowCount;
  struct {
    UINTN Lines;
    UINTN Pages;
  } Cases[] = {{1, 1}, {RowCount, 1}, {RowCount + 1, 2}, {2 * (RowCount - 1), 2}, {2 * (RowCount - 1) + 1, 3}};
  for (const auto &Case : Cases) {
    HELP_TEXT_STATE Help = {nullptr, Case.Lines, 0};
    EXPECT_EQ(HelpPageCount(&Help), Case.Pages) << Case.Lines << " lines";
  }
}

// A long help text is shown in pages that "D" and "U" turn.
TEST_F(LayoutTest, LongHelpTurnsPages) {
  FormBuilder B;
  B.Title(u"Help");
  std::u16string Help;
  for (int Line = 1; Line <= 20; ++Line) {
    Help += u"Line ";
    if (Line >= 10) Help += static_cast<char16_t>(u'0' + Line / 10);
    Help += static_cast<char16_t>(u'0' + Line % 10);
    Help += u"\n";
  }
  B.Checkbox(u"Alpha", Help, true);
  RENDER_USER_INPUT Input = FreshUserInput();
  PushKeys("d");
  host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  EXPECT_TRUE(ScreenMatches("help_second_page"));
}

}  // namespace
