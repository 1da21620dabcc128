// Pop-ups and dialogs as the user sees them: CreatePopup of each type and style with its keys, the text
// pop-up and the editors' dialog frame, the save prompt, and the warning countdown in virtual time.
#include <gtest/gtest.h>

#include <string>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/FormLayout.h"
#include "setup/display/PopupDraw.h"
#include "setup/display/tests/fixture/FormFixture.h"

namespace {

using namespace display_test;

// Each TEST_F runs inside its own session, opened before the body and closed after it. A test that
// needs other session options, such as the French one below, is a plain TEST and opens its session
// itself.
class Popups : public ::testing::Test {
 protected:
  void SetUp() override { BeginSession(); }
  void TearDown() override { EndSession(); }

  // EXPECT is used because a gtest ASSERT can only stand in a function returning void. If the
  // lookup fails, the test is marked failed but still goes on with whatever pointer came back.
  EFI_HII_POPUP_PROTOCOL *Protocol() {
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<EFI_HII_POPUP_PROTOCOL *>(Interface);
  }

  // Runs one CreatePopup with a message of the form's package list.
  EFI_STATUS Popup(FormBuilder &Form, EFI_HII_POPUP_STYLE Style, EFI_HII_POPUP_TYPE Type, const std::u16string &Text,
                   EFI_HII_POPUP_SELECTION *Selection) {
    // CreatePopup takes its text as a string ID within an HII handle, so the text is first added
    // to the form's strings and the two are passed together.
    EFI_HII_POPUP_PROTOCOL *P = Protocol();
    return P->CreatePopup(P, Style, Type, Form.Handle(), Form.Str(Text), Selection);
  }
};

TEST_F(Popups, OneLineOkBoxIsSevenRowsWithTheButtonCentred) {
  FormBuilder Form;
  // The attribute and cursor position are set to distinctive values before the pop-up, so the
  // checks at the end can tell a real restore from a console that merely kept its defaults.
  gST->ConOut->SetAttribute(gST->ConOut, 0x4E);
  gST->ConOut->SetCursorPosition(gST->ConOut, 5, 7);
  // CreatePopup does not return until a key answers it, so the keys must be queued before the
  // call.
  PushKeys("{enter}");
  // No is an answer an Ok box cannot give. If the call left Selection alone, the check for Ok
  // would fail.
  EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionNo;
  ASSERT_EQ(Popup(Form, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, u"Disk inserted.", &Selection), EFI_SUCCESS);
  EXPECT_EQ(Selection, EfiHiiPopupSelectionOk);
  EXPECT_TRUE(ScreenMatches("popup_ok_info"));
  // The console is as the caller left it.
  EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x4E);
  EXPECT_EQ(gST->ConOut->Mode->CursorColumn, 5);
  EXPECT_EQ(gST->ConOut->Mode->CursorRow, 7);
  EXPECT_TRUE(gST->ConOut->Mode->CursorVisible);
}

TEST_F(Popups, ThreeButtonsWarningWithSelectionMoved) {
  FormBuilder Form;
  // The highlight starts on Yes. The two right arrows take it to No and then Cancel, and Enter
  // picks Cancel.
  PushKeys("{right}{right}{enter}");
  EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionOk;
  ASSERT_EQ(Popup(Form, EfiHiiPopupStyleWarning, EfiHiiPopupTypeYesNoCancel,
                  u"The configuration has changed.\r\nApply it now?", &Selection),
            EFI_SUCCESS);
  EXPECT_EQ(Selection, EfiHiiPopupSelectionCancel);
  EXPECT_TRUE(ScreenMatches("popup_yesnocancel_warning"));
}

TEST_F(Popups, KeysChooseTheButton) {
  // Each row is one complete pop-up: the keys are played in order until one answers. In "yno" on
  // an Ok box, y and n are read and ignored and o answers. In "o{esc}y" on a YesNo box, neither o
  // nor Esc closes it, so y decides.
  struct Case {
    EFI_HII_POPUP_TYPE Type;
    const char *Keys;
    EFI_HII_POPUP_SELECTION Expected;
  } Cases[] = {
      {EfiHiiPopupTypeOk, "{enter}", EfiHiiPopupSelectionOk},
      {EfiHiiPopupTypeOk, "yno", EfiHiiPopupSelectionOk},  // only O answers an Ok box
      {EfiHiiPopupTypeOkCancel, "{right}{enter}", EfiHiiPopupSelectionCancel},
      {EfiHiiPopupTypeOkCancel, "{right}{right}{enter}", EfiHiiPopupSelectionOk},  // past the last: the first
      {EfiHiiPopupTypeOkCancel, "C", EfiHiiPopupSelectionCancel},
      {EfiHiiPopupTypeOkCancel, "yO", EfiHiiPopupSelectionOk},
      {EfiHiiPopupTypeYesNo, "{enter}", EfiHiiPopupSelectionYes},
      {EfiHiiPopupTypeYesNo, "{left}{enter}", EfiHiiPopupSelectionNo},  // before the first: the last
      {EfiHiiPopupTypeYesNo, "cN", EfiHiiPopupSelectionNo},             // C is ignored on a YesNo box
      {EfiHiiPopupTypeYesNo, "o{esc}y", EfiHiiPopupSelectionYes},
      {EfiHiiPopupTypeYesNoCancel, "{left}{enter}", EfiHiiPopupSelectionCancel},
      {EfiHiiPopupTypeYesNoCancel, "{right}{enter}", EfiHiiPopupSelectionNo},
      {EfiHiiPopupTypeYesNoCancel, "oc", EfiHiiPopupSelectionCancel},  // O is ignored on a YesNoCancel box
      {EfiHiiPopupTypeYesNoCancel, "n", EfiHiiPopupSelectionNo},
  };
  FormBuilder Form;
  for (const Case &C : Cases) {
    // Keys left over from a failed row would otherwise answer the next one.
    host::ConsoleKeys()->Clear();
    PushKeys(C.Keys);
    // 99 is no button of the enumeration, so a selection that was never written cannot pass for an
    // answer.
    EFI_HII_POPUP_SELECTION Selection = static_cast<EFI_HII_POPUP_SELECTION>(99);
    ASSERT_EQ(Popup(Form, EfiHiiPopupStyleInfo, C.Type, u"Question", &Selection), EFI_SUCCESS) << C.Keys;
    EXPECT_EQ(Selection, C.Expected) << "type " << C.Type << " keys " << C.Keys;
    // An empty queue shows that the last key of the row was the one that answered. Had an earlier
    // key closed the box, the rest would still be pending.
    EXPECT_EQ(host::ConsoleKeys()->Pending(), 0u) << C.Keys;
  }
}

TEST_F(Popups, RefusesBadArguments) {
  FormBuilder Form;
  EFI_HII_POPUP_PROTOCOL *P = Protocol();
  EFI_STRING_ID Message = Form.Str(u"Text");
  EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionNo;
  // Each row spoils one argument and keeps the others valid, so a refusal can only come from the
  // argument named in What.
  struct Case {
    const char *What;
    EFI_HII_POPUP_TYPE Type;
    EFI_HII_HANDLE Handle;
    EFI_STRING_ID Id;
  } Cases[] = {
      {"type 4", static_cast<EFI_HII_POPUP_TYPE>(4), Form.Handle(), Message},
      {"null handle", EfiHiiPopupTypeOk, nullptr, Message},
      {"message 0", EfiHiiPopupTypeOk, Form.Handle(), 0},
      {"missing message", EfiHiiPopupTypeOk, Form.Handle(), 0x7777},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(P->CreatePopup(P, EfiHiiPopupStyleInfo, C.Type, C.Handle, C.Id, &Selection), EFI_INVALID_PARAMETER)
        << C.What;
  }
  // A refused call leaves the caller's selection as it was, and the empty screen checked next
  // shows that the arguments are tested before anything is drawn.
  EXPECT_EQ(Selection, EfiHiiPopupSelectionNo);
  EXPECT_EQ(host::ConsoleGrid()->Dump(), "");
}

TEST_F(Popups, WithoutSelectionOnlyDraws) {
  FormBuilder Form;
  // No key is scripted: a wait would end the run.
  ASSERT_EQ(Popup(Form, EfiHiiPopupStyleError, EfiHiiPopupTypeYesNo, u"Drawn only", nullptr), EFI_SUCCESS);
  // The box stays on the screen after the call returns, so its text and the title that goes with
  // the error style can still be found.
  EXPECT_NE(host::ConsoleGrid()->Dump().find("Drawn only"), std::string::npos);
  EXPECT_NE(host::ConsoleGrid()->Dump().find("ERROR"), std::string::npos);
  EXPECT_TRUE(gST->ConOut->Mode->CursorVisible);
}

TEST_F(Popups, LongAndManyLinesAreCut) {
  FormBuilder Form;
  std::u16string Text =
      u"This line is far too long to fit on one row of an eighty-column console, so it has to be "
      u"cut short with dots";
  // Adds lines A (Line = 1) to T (Line = 20), which makes 21 with the long first one. A bare \n
  // separates lines here, while the warning test above uses \r\n.
  for (int Line = 1; Line <= 20; ++Line) Text += u"\nline " + std::u16string(1, u'A' + Line - 1);
  PushKeys("{enter}");
  EFI_HII_POPUP_SELECTION Selection;
  ASSERT_EQ(Popup(Form, EfiHiiPopupStyleError, EfiHiiPopupTypeOk, Text, &Selection), EFI_SUCCESS);
  EXPECT_TRUE(ScreenMatches("popup_error_cut"));
}

TEST_F(Popups, FailedAllocationsAreReportedNotHidden) {
  FormBuilder Form;
  EFI_HII_POPUP_PROTOCOL *P = Protocol();
  EFI_STRING_ID Message = Form.Str(u"First line\nSecond line");
  // Each pass makes a later allocation fail, until a pass finishes without reaching the failing
  // one. If the call made five allocations, passes 1 to 5 would each hit a failure and pass 6
  // would end the test.
  for (UINTN Nth = 1; Nth < 100; ++Nth) {
    // A pass that fails before waiting for a key leaves its Enter in the queue, so each pass
    // starts from an empty one.
    host::ConsoleKeys()->Clear();
    PushKeys("{enter}");
    EFI_HII_POPUP_SELECTION Selection = static_cast<EFI_HII_POPUP_SELECTION>(99);
    host::FailAllocationAfter(Nth);
    EFI_STATUS Status =
        P->CreatePopup(P, EfiHiiPopupStyleInfo, EfiHiiPopupTypeYesNoCancel, Form.Handle(), Message, &Selection);
    // The flag is read before disarming, and disarming comes before the checks, so only
    // CreatePopup runs with a failure armed.
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    // Success is accepted even when an allocation failed, but then the answer must be the true
    // one: Enter on the first button, Yes.
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Selection, EfiHiiPopupSelectionYes) << Nth;
    } else {
      // The message could not be fetched, or a button could not be made: nothing is chosen then.
      EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_INVALID_PARAMETER) << Nth;
      EXPECT_EQ(Selection, static_cast<EFI_HII_POPUP_SELECTION>(99)) << Nth;
    }
    // No failure happened, so Nth is beyond the last allocation of the call and larger values
    // would test nothing new.
    if (!Failed) return;
  }
  FAIL() << "CreatePopup makes more allocations than the sweep covers";
}

// A console whose keys cannot be read ends the pop-up with that error and no selection.
EFI_STATUS EFIAPI BrokenReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_DEVICE_ERROR; }

TEST_F(Popups, UnreadableConsoleIsAnErrorNotAnAnswer) {
  FormBuilder Form;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  auto Saved = In->ReadKeyStroke;
  // The function pointer in the live console table is swapped, so code that reads keys through
  // gST->ConIn gets the error. It is put back straight after the call, before the checks and
  // TearDown.
  In->ReadKeyStroke = BrokenReadKey;
  EFI_HII_POPUP_SELECTION Selection = static_cast<EFI_HII_POPUP_SELECTION>(99);
  EFI_STATUS Status = Popup(Form, EfiHiiPopupStyleError, EfiHiiPopupTypeOkCancel, u"Disk error.", &Selection);
  In->ReadKeyStroke = Saved;
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Selection, static_cast<EFI_HII_POPUP_SELECTION>(99));
}

// The same console under the save prompt: answered as Esc (cancel), never as a save or a discard.
TEST_F(Popups, UnreadableConsoleCancelsTheSavePrompt) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  auto Saved = In->ReadKeyStroke;
  In->ReadKeyStroke = BrokenReadKey;
  // AskSaveChanges returns an action and no status, so a read error has to come out as one of the
  // three answers.
  UINTN Action = AskSaveChanges();
  In->ReadKeyStroke = Saved;
  EXPECT_EQ(Action, RENDER_ACTION_CANCEL);
}

// A pop-up shown from a notify function at TPL_CALLBACK cannot wait on an event: it polls the keys.
EFI_STATUS gCallbackStatus = EFI_NOT_STARTED;
// The notify function is created with a null context, so its inputs and results travel through
// these globals. The selection starts at Ok, which a YesNo box cannot return, and the status
// starts at EFI_NOT_STARTED, which shows if the function never ran.
EFI_HII_POPUP_SELECTION gCallbackSelection = EfiHiiPopupSelectionOk;
// Points at a local of the test, so the notify function must run before that test returns.
FormBuilder *gCallbackForm = nullptr;
EFI_STRING_ID gCallbackMessage = 0;

// The right arrow moves from Yes to No before Enter, so the expected answer differs from the
// default button.
VOID PushEnterLater(EFI_EVENT, VOID *) { host::ConsoleKeys()->PushText("{right}{enter}"); }

VOID ShowPopupFromCallback(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  gBS->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Interface);
  auto *P = static_cast<EFI_HII_POPUP_PROTOCOL *>(Interface);
  gCallbackStatus = P->CreatePopup(P, EfiHiiPopupStyleInfo, EfiHiiPopupTypeYesNo, gCallbackForm->Handle(),
                                   gCallbackMessage, &gCallbackSelection);
}

TEST_F(Popups, CreatedAtCallbackPriorityPollsForKeys) {
  FormBuilder Form;
  gCallbackForm = &Form;
  gCallbackMessage = Form.Str(u"From a notify function");
  EFI_EVENT Keys = nullptr;
  EFI_EVENT Show = nullptr;
  // The keys arrive half a second after the pop-up is up (a notify-level timer, above the pop-up).
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PushEnterLater, nullptr, &Keys), EFI_SUCCESS);
  // Timer periods are in units of 100 ns: 5,000,000 units are 0.5 s, or the 500,000,000 ns checked
  // below.
  ASSERT_EQ(gBS->SetTimer(Keys, TimerRelative, 5000000), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ShowPopupFromCallback, nullptr, &Show), EFI_SUCCESS);
  // The test runs below TPL_CALLBACK, so the notify function runs to its end before SignalEvent
  // returns and its results can be checked at once. The key timer can still interrupt it because
  // TPL_NOTIFY is higher.
  ASSERT_EQ(gBS->SignalEvent(Show), EFI_SUCCESS);
  EXPECT_EQ(gCallbackStatus, EFI_SUCCESS);
  EXPECT_EQ(gCallbackSelection, EfiHiiPopupSelectionNo);
  EXPECT_GE(host::NowNanoseconds(), 500000000u);
  gBS->CloseEvent(Keys);
  gBS->CloseEvent(Show);
}

TEST_F(Popups, TextPopupCentresLinesAndDrawsInputFields) {
  PushKeys("x");
  EFI_INPUT_KEY Key{};
  // The lines are a variable argument list that must end with nullptr. Key receives the key that
  // closed the pop-up, here x, so Enter is not required.
  ShowTextPopup(&Key, u"", u"Please type in your data", u" abc", u"", nullptr);
  EXPECT_EQ(Key.UnicodeChar, u'x');
  EXPECT_TRUE(ScreenMatches("text_popup_field"));
  EXPECT_TRUE(gST->ConOut->Mode->CursorVisible);
}

// Once a page is laid out, text pop-ups centre in the page's area, not the whole console.
TEST_F(Popups, TextPopupCentresInThePageArea) {
  // Clearing the whole structure first keeps fields that are not set here from carrying values of
  // an earlier layout.
  gScreenGeometry = {};
  gScreenGeometry.Left = 10;
  gScreenGeometry.Right = 70;
  gScreenGeometry.Top = 2;
  gScreenGeometry.Bottom = 20;
  // With a null key pointer the pop-up is drawn without waiting, so no key is scripted.
  ShowTextPopup(nullptr, u"", u"Hello", u"", nullptr);
  host::ScreenGrid *Grid = host::ConsoleGrid();
  // Left = 10 + (60 - 5 - 2) / 2; top border = 2 + (20 - 2 - 2 - 3) / 2 - 1.
  EXPECT_EQ(Grid->Cell(36, 7).Char, u'\x250C');
  // The left border is at 10 + 53 / 2 = 36, and five letters put the right one at 36 + 5 + 1 = 42.
  // The top is at 2 + 13 / 2 - 1 = 7. Three text lines fill rows 8 to 10, with Hello on row 9, and
  // the bottom border is on row 11.
  EXPECT_EQ(Grid->Cell(42, 7).Char, u'\x2510');
  EXPECT_EQ(Grid->Cell(42, 11).Char, u'\x2518');
  EXPECT_NE(Grid->Row(9).find("│Hello│"), std::string::npos);
  EXPECT_EQ(Grid->Cell(37, 9).Attribute, 0x17);
}

TEST_F(Popups, DialogFrameSitsInTheMenuArea) {
  // The geometry of a plain 80 x 25 page without hot keys.
  gScreenGeometry = {};
  gScreenGeometry.Right = 80;
  gScreenGeometry.Bottom = 25;
  gScreenGeometry.Width = 80;
  gScreenGeometry.MenuTop = 3;
  gScreenGeometry.FrameRow = 20;
  // Unlike ShowTextPopup, the frame takes the number of lines, here 4, instead of a closing
  // nullptr, so the count must match the strings passed.
  DrawDialogFrame(30, 4, u"", u"Please type in your password", u" ", u"");
  // A field of 30 plus two borders is 32 columns wide. Centred in 80, it starts at (80 - 32) / 2 =
  // 24 and ends at 24 + 31 = 55.
  EXPECT_EQ(gDialogFrame.Left, 24u);
  EXPECT_EQ(gDialogFrame.Right, 55u);
  EXPECT_EQ(gDialogFrame.FirstRow, 8u);
  EXPECT_TRUE(ScreenMatches("dialog_frame"));
  // A field wider than the page is held to the page width - 2.
  DrawDialogFrame(200, 4, u"", u"Wide", u" ", u"");
  // The width of 200 is cut to 78, and with the borders the frame fills columns 0 to 79.
  EXPECT_EQ(gDialogFrame.Left, 0u);
  EXPECT_EQ(gDialogFrame.Right, 79u);
}

TEST_F(Popups, SaveChangesPrompt) {
  struct Case {
    const char *Keys;
    UINTN Expected;
  } Cases[] = {
      {"x{esc}", RENDER_ACTION_CANCEL}, {"xn", RENDER_ACTION_DISCARD},  // the first key was pending: discarded
      {"xN", RENDER_ACTION_DISCARD},    {"xy", RENDER_ACTION_SUBMIT},  {"yq{enter}{left}Y", RENDER_ACTION_SUBMIT},
      {"nn", RENDER_ACTION_DISCARD},
  };
  // The row "nn" shows that a key typed ahead cannot answer: if the first n did, the second would
  // still be pending. In "yq{enter}{left}Y" the y is dropped, the next three keys are ignored, and
  // Y saves.
  for (const Case &C : Cases) {
    host::ConsoleKeys()->Clear();
    PushKeys(C.Keys);
    EXPECT_EQ(AskSaveChanges(), C.Expected) << C.Keys;
    EXPECT_EQ(host::ConsoleKeys()->Pending(), 0u) << C.Keys;
  }
  EXPECT_TRUE(ScreenMatches("save_changes_prompt"));
}

// Uses no fixture because the language has to be given when the session begins.
TEST(SaveChangesFrench, LettersFollowTheTranslation) {
  BeginSession({.PlatformLang = "fr-FR"});
  // The x is dropped as a pending key, y is read and ignored, and O, for Oui, saves.
  PushKeys("xyO");
  EXPECT_EQ(AskSaveChanges(), RENDER_ACTION_SUBMIT);  // "y" means nothing in French
  EXPECT_NE(host::ConsoleGrid()->Dump().find("Enregistrer et quitter ?"), std::string::npos);
  // The pop-up protocol's letters and buttons too: "O" is Yes, "y" and "C" mean nothing.
  FormBuilder Form;
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *P = static_cast<EFI_HII_POPUP_PROTOCOL *>(Interface);
  PushKeys("ycO");
  EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionNo;
  // The message is given in English and French under one string ID, and the session language
  // decides which is shown.
  ASSERT_EQ(P->CreatePopup(P, EfiHiiPopupStyleWarning, EfiHiiPopupTypeYesNoCancel, Form.Handle(),
                           Form.Str(u"Continue?", u"Continuer ?"), &Selection),
            EFI_SUCCESS);
  EXPECT_EQ(Selection, EfiHiiPopupSelectionYes);
  std::string Screen = host::ConsoleGrid()->Dump();
  EXPECT_NE(Screen.find("AVERTISSEMENT"), std::string::npos);
  EXPECT_NE(Screen.find("Continuer ?"), std::string::npos);
  EXPECT_NE(Screen.find("[ Oui ]"), std::string::npos);
  EXPECT_NE(Screen.find("[Annuler]"), std::string::npos);
  EndSession();
}

// ---- Warning countdown ----

VOID PushEnter(EFI_EVENT, VOID *) { host::ConsoleKeys()->PushText("{enter}"); }

// The transcript keeps what was written even after it is overwritten, so the earlier digits of a
// countdown can be found there when the screen shows only the last.
std::string Transcript() { return host::ConsoleGrid()->Transcript(); }

TEST_F(Popups, WarningCountdownRunsOutAfterThreeSeconds) {
  // Time is measured as a difference, so it does not matter where the virtual clock stands when
  // the countdown starts.
  UINT64 Start = host::NowNanoseconds();
  ShowWarningCountdown(u"Battery low", 3);
  UINT64 Elapsed = host::NowNanoseconds() - Start;
  EXPECT_GE(Elapsed, 3000000000u);
  EXPECT_LT(Elapsed, 3500000000u);
  std::string Text = Transcript();
  size_t Three = Text.find("3");
  // Each search starts where the previous digit was found, which proves the order 3, 2, 1. If one
  // digit is missing, its position is npos and the later searches fail too.
  size_t Two = Text.find("2", Three);
  size_t One = Text.find("1", Two);
  EXPECT_NE(Three, std::string::npos);
  EXPECT_NE(Two, std::string::npos);
  EXPECT_NE(One, std::string::npos);
  // The countdown ends when the last second is over, without ever showing 0.
  EXPECT_EQ(Text.find("0", One), std::string::npos);
  EXPECT_TRUE(ScreenMatches("warning_countdown_last"));
}

TEST_F(Popups, WarningCountdownEndsAtEnter) {
  EFI_EVENT Later = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PushEnter, nullptr, &Later), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(Later, TimerRelative, 15000000), EFI_SUCCESS);  // 1.5 s
  PushKeys("x{esc}");                                                     // other keys are ignored
  UINT64 Start = host::NowNanoseconds();
  ShowWarningCountdown(u"Battery low", 3);
  UINT64 Elapsed = host::NowNanoseconds() - Start;
  EXPECT_GE(Elapsed, 1500000000u);
  EXPECT_LT(Elapsed, 2000000000u);
  std::string Text = Transcript();
  // The digit changes to 2 after one second and would change to 1 after two. Enter at 1.5 s falls
  // between, so 2 was written and 1 was not.
  EXPECT_NE(Text.find("2"), std::string::npos);
  EXPECT_EQ(Text.find("1"), std::string::npos);
  gBS->CloseEvent(Later);
  // Nothing of the countdown fires any more.
  host::ConsoleGrid()->ClearTranscript();
  // Stall counts in microseconds, so this lets 5 s pass, longer than the whole countdown. A timer
  // left running would write to the transcript just cleared.
  gBS->Stall(5000000);
  EXPECT_EQ(Transcript(), "");
}

// The browser's warning with a timeout, through RenderForm: the countdown, then back to the browser.
TEST_F(Popups, RenderFormShowsAWarningCountdown) {
  FormBuilder Form;
  Form.Checkbox(u"Fan control", u"", true);
  // The last argument is the timeout in seconds, which the elapsed time below is checked against.
  RENDER_STATEMENT *Warning = Form.CheckOpcode(EFI_IFR_WARNING_IF_OP, u"Fan speed is low", 2);
  // The status selects the warning and the highlighted statement supplies its text and timeout, so
  // both must be set before RenderForm.
  Form.Form()->BrowserStatus = BROWSER_STATUS_WARNING_IF;
  Form.Form()->HighlightedStatement = Warning;
  RENDER_USER_INPUT Input = FreshUserInput();
  UINT64 Start = host::NowNanoseconds();
  ASSERT_EQ(RenderForm(Form.Form(), &Input), EFI_SUCCESS);
  UINT64 Elapsed = host::NowNanoseconds() - Start;
  EXPECT_GE(Elapsed, 2000000000u);
  EXPECT_LT(Elapsed, 2500000000u);
  // No key is scripted, so RenderForm returns because the time ran out, and it reports no user
  // action to the browser.
  EXPECT_EQ(Input.Action, 0u);
  EXPECT_TRUE(ScreenMatches("warning_countdown_render_form"));
}

}  // namespace
