// The editors' frame: control-key decoding, menu dispatch by position, file-name checks, title text.
#include <gtest/gtest.h>

#include <string>

#include "host/firmware/Machine.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/editors/EditorFrame.h"

// Calls the editors' frame directly and compares what it returns, what it leaves in the status bar
// and which action it ran. Key decoding and file-name checks are plain function tables that need
// no shell, so they have no fixture. Menu dispatch and title text run inside an in-process shell,
// started before each test and stopped after it. The menu actions report through one shared
// integer, which the menu test sets back to zero before a dispatch whose effect it must tell from
// the previous one.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using in_process_shell::Narrow;

// The menu and the status bar are freed before Stop, while the shell they were set up under is
// still running. ResetStatusBar gives each test an empty starting state, so a message found later
// comes from that test.
class EditorFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(in_process_shell::Start(), EFI_SUCCESS);
    ResetStatusBar();
  }
  void TearDown() override {
    FreeMainMenu();
    FreeStatusBar();
    in_process_shell::Stop();
  }
};

// Code counts only where Status is EFI_SUCCESS; in the other rows it is a filler that the test
// does not compare.
struct ControlCase {
  const char *Name;
  CHAR16 Char;
  UINT32 Shift;
  EFI_STATUS Status;
  UINTN Code;
};

// Without Ctrl in the shift state, the characters 0 to 26 are themselves the slot number. With
// Ctrl, a letter of either case gives its place in the alphabet, so s and S both give 19. Alt or
// Shift held as well, a digit, or a raw code together with Ctrl is no control key.
const ControlCase kControlCases[] = {
    {"RawCtrlS", 0x13, 0, EFI_SUCCESS, 19},
    {"RawNulIsSlotZero", 0, 0, EFI_SUCCESS, 0},
    {"RawCtrlZ", 26, 0, EFI_SUCCESS, 26},
    {"RawEscCharIsNot", 27, 0, EFI_NOT_FOUND, 0},
    {"PlainLetter", u's', 0, EFI_NOT_FOUND, 0},
    {"ValidBitOnlyRawCtrlS", 0x13, EFI_SHIFT_STATE_VALID, EFI_SUCCESS, 19},
    {"LeftCtrlLower", u's', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, EFI_SUCCESS, 19},
    {"RightCtrlUpper", u'S', EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED, EFI_SUCCESS, 19},
    {"BothCtrlA", u'a', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED, EFI_SUCCESS, 1},
    {"CtrlAltS", u's', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED, EFI_NOT_FOUND, 0},
    {"CtrlShiftS", u'S', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_SHIFT_PRESSED, EFI_NOT_FOUND, 0},
    {"ShiftOnly", u'S', EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED, EFI_NOT_FOUND, 0},
    {"CtrlDigit", u'1', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, EFI_NOT_FOUND, 0},
    {"CtrlWithRawCode", 0x13, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, EFI_NOT_FOUND, 0},
};

class ControlKeyTable : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlKeyTable, Decodes) {
  const ControlCase &Case = GetParam();
  EFI_KEY_DATA Key = {};
  Key.Key.UnicodeChar = Case.Char;
  Key.KeyState.KeyShiftState = Case.Shift;
  // 99 lies outside the slots the table expects, so a success that forgot to store a code would
  // show up.
  UINTN Code = 99;
  EXPECT_EQ(DecodeControlKey(&Key, &Code), Case.Status);
  if (Case.Status == EFI_SUCCESS) EXPECT_EQ(Code, Case.Code);
}

INSTANTIATE_TEST_SUITE_P(Keys, ControlKeyTable, ::testing::ValuesIn(kControlCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

int gLastAction = 0;
EFI_STATUS ActionOne() {
  gLastAction = 1;
  return EFI_SUCCESS;
}
// The error answer is deliberate: it shows that function keys hand the action's status back while
// control keys replace it with success.
EFI_STATUS ActionTwo() {
  gLastAction = 2;
  return EFI_DEVICE_ERROR;
}

// The entry is picked by its position from F1, not by the numbers stored in it: F10 runs the tenth
// entry although its second field is 11. The null action ends the list.
TEST_F(EditorFrameTest, MenuRunsByPositionAndControlSlots) {
  // Ten entries; the tenth repeats the ninth, as the text editor's second file-type entry does.
  const MAIN_MENU_ITEM Items[] = {{1, 1, ActionOne}, {2, 2, ActionTwo},  {3, 3, ActionOne}, {4, 4, ActionOne},
                                  {5, 5, ActionOne}, {6, 6, ActionOne},  {7, 7, ActionOne}, {8, 8, ActionOne},
                                  {9, 9, ActionTwo}, {9, 11, ActionTwo}, {0, 0, nullptr}};
  // The index is the decoded control code, so slot 19 is Ctrl-S; the slots left null have no
  // action.
  MENU_ACTION Control[CTRL_KEY_SLOTS] = {};
  Control[19] = ActionTwo;
  ASSERT_EQ(LoadMainMenu(Items, Control), EFI_SUCCESS);

  EFI_INPUT_KEY F2 = {SCAN_F1 + 1, 0};
  EXPECT_EQ(DispatchFunctionKey(&F2), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLastAction, 2);
  gLastAction = 0;
  EFI_INPUT_KEY F10 = {SCAN_F1 + 9, 0};
  EXPECT_EQ(DispatchFunctionKey(&F10), EFI_DEVICE_ERROR);
  EXPECT_EQ(gLastAction, 2);
  gLastAction = 0;
  // F11 falls on the terminating entry: no action runs, the user gets a message, and the key still
  // counts as handled.
  EFI_INPUT_KEY F11 = {SCAN_F1 + 10, 0};
  EXPECT_EQ(DispatchFunctionKey(&F11), EFI_SUCCESS);
  EXPECT_EQ(gLastAction, 0);
  EXPECT_EQ(Narrow(StatusBarText()), "Unknown Command");

  EFI_KEY_DATA CtrlS = {};
  CtrlS.Key.UnicodeChar = 0x13;
  EXPECT_EQ(DispatchControlKey(&CtrlS), EFI_SUCCESS);  // whatever the action answered
  EXPECT_EQ(gLastAction, 2);
  EFI_KEY_DATA CtrlA = {};
  CtrlA.Key.UnicodeChar = 0x01;
  EXPECT_EQ(DispatchControlKey(&CtrlA), EFI_NOT_FOUND);
  // NUL decodes successfully to slot 0, but that slot is empty, so dispatch answers not found just
  // as for Ctrl-A.
  EFI_KEY_DATA Nul = {};
  EXPECT_EQ(DispatchControlKey(&Nul), EFI_NOT_FOUND);
}

struct NameCase {
  const char *Name;
  std::u16string Text;
  bool Acceptable;
};

// The length limit applies to the part after the last separator: Leaf255 is 260 characters long
// with its prefix and passes, while one more character in the leaf fails.
const NameCase kNameCases[] = {
    {"Plain", u"a.txt", true},
    {"MappingAndDirectories", u"fs0:\\dir\\sub\\a.txt", true},
    {"Leaf255", u"fs0:\\" + std::u16string(255, u'n'), true},
    {"Leaf256", u"fs0:\\" + std::u16string(256, u'n'), false},
    {"Empty", u"", false},
    {"EndsInBackslash", u"fs0:\\dir\\", false},
    {"EndsInColon", u"fs0:", false},
    {"QuestionMark", u"a?.txt", false},
    {"Star", u"*.txt", false},
    {"Quote", u"a\".txt", false},
    {"Slash", u"dir/a.txt", false},
    {"Angles", u"a<b>", false},
    {"Bar", u"a|b", false},
    {"ControlChar", u"a\tb", false},
};

class FileNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameTable, Accepts) {
  EXPECT_EQ(IsAcceptableFileName(GetParam().Text.c_str()) != FALSE, GetParam().Acceptable);
}

INSTANTIATE_TEST_SUITE_P(Names, FileNameTable, ::testing::ValuesIn(kNameCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct TitleCase {
  const char *Name;
  const char16_t *File;
  UINTN Kind;
  BOOLEAN ReadOnly;
  BOOLEAN Modified;
  std::string Shown;
};

// Directories are dropped and the name gets 20 columns. A name of 21 characters keeps its first 17
// and ends in three dots, which makes 20 again. Without a file the text is empty even when
// Modified is set.
const TitleCase kTitleCases[] = {
    {"NoFile", nullptr, TITLE_KIND_ASCII, FALSE, TRUE, ""},
    {"TwentyCharsWhole", u"fs0:\\dir\\abcdefghijklmnop.txt", TITLE_KIND_ASCII, FALSE, FALSE,
     "abcdefghijklmnop.txt        ASCII                "},
    {"TwentyOneCut", u"abcdefghijklmnopq.txt", TITLE_KIND_UNICODE, TRUE, TRUE,
     "abcdefghijklmnopq...        UNICODE   ReadOnly   Modified"},
    {"ShortPadded", u"a.nsh", TITLE_KIND_UNICODE, FALSE, TRUE,
     "a.nsh                       UNICODE              Modified"},
    {"Disk", u"blk0", TITLE_KIND_DISK, FALSE, FALSE, "blk0                   Offset 2A | Size 200"},
    {"OtherKind", u"x", 0, FALSE, FALSE, "x                      "},
};

class TitleTable : public EditorFrameTest, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(TitleTable, Details) {
  const TitleCase &Case = GetParam();
  // Every case passes the same offset and size; they appear, in hexadecimal, just for the disk
  // kind.
  CHAR16 *Text = FormatTitleDetails(Case.File, Case.Kind, Case.ReadOnly, Case.Modified, 0x2A, 0x200);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Narrow(Text), Case.Shown);
  // The returned text belongs to the caller and comes from the pool.
  PoolRelease(Text);
}

INSTANTIATE_TEST_SUITE_P(Titles, TitleTable, ::testing::ValuesIn(kTitleCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
