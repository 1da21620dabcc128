/*
 * Checks coloured printing and key-driven prompts against a simulated console. The fixture boots a
 * host image, installs consoles and HII services, then binds a fake shell whose output file also
 * echoes to the console. A single print can therefore be checked twice: as characters and
 * attributes in the screen grid, and as the plain text held by the memory file. Prompt tests queue
 * their keys before the call and afterwards check the answer, the echo or the keys left over.
 */
#include <gtest/gtest.h>

#include <string>

#include "FakeShell.h"
#include "PrinterTestStrings.h"
#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/MessagePrinter.h"

namespace {

// Light gray (7) on blue (1) packs to 0x17, foreground in the low digit; the attribute strings
// below are read against this value.
constexpr INT32 kNormal = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLUE);
const EFI_GUID kPackageGuid = {0x5A1C2E30, 0x8D4B, 0x4C11, {0x9E, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

class MessagePrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    ASSERT_EQ(host::services::InstallHii(), EFI_SUCCESS);
    // The attribute is set before the screen is cleared, because clearing fills the cells with the
    // background in force at that moment.
    gST->ConOut->SetAttribute(gST->ConOut, kNormal);
    gST->ConOut->ClearScreen(gST->ConOut);
    Shell = new shell_test::FakeShell();
    Shell->Out().ToConsole = true;
  }
  void TearDown() override {
    // The shell has its records on a firmware handle, so it must go while the host image is still
    // up.
    delete Shell;
    testing_support::ShutdownHostImage();
  }

  // Attributes of the first Count cells of a row, as hex pairs.
  static std::string Attributes(UINTN Row, UINTN Count) {
    std::string Out;
    // Two hex digits, a space and the terminator fill these four characters exactly.
    char Text[4];
    for (UINTN Column = 0; Column < Count; ++Column) {
      snprintf(Text, sizeof(Text), "%02X ", host::ConsoleGrid()->Cell(Column, Row).Attribute);
      Out += Text;
    }
    return Out;
  }
  static std::string Line(UINTN Row) {
    std::string Text = host::ConsoleGrid()->Row(Row);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the result is an empty
    // string.
    return Text.substr(0, Text.find_last_not_of(' ') + 1);
  }

  shell_test::FakeShell *Shell = nullptr;
};

TEST_F(MessagePrinterTest, MarkersSwitchColoursAndLeaveTheTextClean) {
  ASSERT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%HName%N: %s", u"abc"), EFI_SUCCESS);
  EXPECT_EQ(Line(0), "Name: abc");
  // "Name" fills four cells in white on blue (1F); the colon, the space and "abc" are back at 17.
  EXPECT_EQ(Attributes(0, 9), "1F 1F 1F 1F 17 17 17 17 17 ");
  EXPECT_EQ(gST->ConOut->Mode->Attribute, kNormal);
  EXPECT_EQ(Shell->Out().Text(), u"Name: abc");
}

TEST_F(MessagePrinterTest, EachMarkerKeepsTheBackground) {
  ASSERT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%Ea%Bb%Vc%Hd%Ne"), EFI_SUCCESS);
  // Only the low digit changes from cell to cell; the high digit stays 1, the blue background that
  // was set before the print.
  EXPECT_EQ(Attributes(0, 5), "1E 19 1A 1F 17 ");
}

TEST_F(MessagePrinterTest, PercentSignsThatAreNoMarkers) {
  struct Case {
    const CHAR16 *Argument;
    const char *Screen;
    const char16_t *File;
  } Cases[] = {
      {u"5%x", "5%x", u"5%x"},       // an unknown letter is written as it is
      {u"100^%", "100%", u"100^%"},  // "^%" shows one percent sign on the console only
      {u"end%", "end%", u"end%"},
  };
  UINTN Row = 0;
  for (const auto &C : Cases) {
    // Data and position are reset together, so that each case starts an empty file at its
    // beginning.
    Shell->Out().Data.clear();
    Shell->Out().Position = 0;
    // The text comes in through %s so that the formatter does not consume its percent signs; the
    // marker handling sees them afterwards.
    ASSERT_EQ(PrintMarkedAt(0, Row, u"%s", C.Argument), EFI_SUCCESS);
    EXPECT_EQ(Line(Row), C.Screen);
    EXPECT_EQ(Shell->Out().Text(), C.File);
    ++Row;
  }
}

TEST_F(MessagePrinterTest, MarkersInsideArgumentsSwitchColoursToo) {
  // Markers take effect on the formatted text, so those brought in by an argument count as well:
  // "[" is 17, "x" is 1E and "]" is 17 again.
  ASSERT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"[%s]", u"%Ex%N"), EFI_SUCCESS);
  EXPECT_EQ(Line(0), "[x]");
  EXPECT_EQ(Attributes(0, 3), "17 1E 17 ");
}

TEST_F(MessagePrinterTest, RedirectedOutputStillChangesTheConsoleAttribute) {
  Shell->Out().ToConsole = false;
  // The text ends with %E still in force and no closing %N, yet the console must be back at its
  // starting attribute after the call.
  ASSERT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%Hwhite%N plain %Eend"), EFI_SUCCESS);
  EXPECT_EQ(Shell->Out().Text(), u"white plain end");
  EXPECT_EQ(Line(0), "");
  EXPECT_EQ(gST->ConOut->Mode->Attribute, kNormal);
}

TEST_F(MessagePrinterTest, CursorMovesOnlyWithBothCoordinates) {
  gST->ConOut->SetCursorPosition(gST->ConOut, 2, 1);
  // A row without a column is ignored: "a" lands at the cursor, column 2 of row 1, and not on row
  // 5.
  ASSERT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, 5, u"a"), EFI_SUCCESS);
  EXPECT_EQ(Line(1), "  a");
  ASSERT_EQ(PrintMarkedAt(4, 3, u"b"), EFI_SUCCESS);
  EXPECT_EQ(Line(3), "    b");
}

TEST_F(MessagePrinterTest, Failures) {
  EXPECT_EQ(PrintMarkedAtRaw(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr), EFI_INVALID_PARAMETER);
  // The write fails while the highlight is on; the error must come back and the normal colour must
  // still be restored.
  Shell->Out().WriteStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%Hstuck%N"), EFI_DEVICE_ERROR);
  EXPECT_EQ(gST->ConOut->Mode->Attribute, kNormal);
}

TEST_F(MessagePrinterTest, HiiMessages) {
  EFI_HII_HANDLE Package = HiiPublishPackages(&kPackageGuid, nullptr, PrinterTestStrings, nullptr);
  ASSERT_NE(Package, nullptr);
  EXPECT_EQ(PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_GREETING, Package, u"you"), EFI_SUCCESS);
  EXPECT_EQ(Line(0), "Hi you");
  EXPECT_EQ(Attributes(0, 3), "1F 1F 17 ");
  // An id that the package does not hold is reported as a device error.
  EXPECT_EQ(PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, 99, Package, u"you"), EFI_DEVICE_ERROR);
  // A text asking for a string must not be given a number.
  EXPECT_EQ(PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_GREETING, Package, 5),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Line(1), "");
  HiiWithdrawPackages(Package);
}

// One prompt run. Echo is what the row shows afterwards, including keys that were no answer.
struct PromptCase {
  PROMPT_KIND Kind;
  const char *Keys;
  EFI_STATUS Status;
  UINT32 Answer;
  const char *Echo;
};

TEST_F(MessagePrinterTest, PromptAnswers) {
  // Letters count in either case, and a key that is no answer for the kind is echoed and skipped:
  // "cn" under PromptYesNo passes over "c" and answers on "n". The kind 9 is no named value and
  // takes "n" as No. PromptQuitContinue accepts "x" as continue, while PromptEnterContinue waits
  // for Enter.
  PromptCase Cases[] = {
      {PromptYesNo, "xY", EFI_SUCCESS, AnswerYes, "xY"},
      {PromptYesNo, "cn", EFI_SUCCESS, AnswerNo, "cn"},
      {static_cast<PROMPT_KIND>(9), "an", EFI_SUCCESS, AnswerNo, "an"},
      {PromptYesNoCancel, "C", EFI_SUCCESS, AnswerCancel, "C"},
      {PromptYesNoAllCancel, "a", EFI_SUCCESS, AnswerAll, "a"},
      {PromptQuitContinue, "Q", EFI_SUCCESS, AnswerQuit, "Q"},
      {PromptQuitContinue, "x", EFI_SUCCESS, AnswerContinue, "x"},
      {PromptEnterContinue, "z{enter}", EFI_SUCCESS, AnswerContinue, "z"},
  };
  UINTN Row = 0;
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Keys);
    gST->ConOut->SetCursorPosition(gST->ConOut, 0, Row);
    ASSERT_TRUE(host::ConsoleKeys()->PushText(C.Keys));
    VOID *Answer = nullptr;
    EXPECT_EQ(PromptForAnswer(C.Kind, nullptr, &Answer), C.Status);
    ASSERT_NE(Answer, nullptr);
    EXPECT_EQ(*static_cast<UINT32 *>(Answer), C.Answer);
    // The prompt allocates the answer and the caller frees it.
    PoolRelease(Answer);
    EXPECT_EQ(Line(Row), C.Echo);
    // A key left in the queue would be read by the next case.
    EXPECT_EQ(host::ConsoleKeys()->Pending(), 0u);
    Row += 2;
  }
}

TEST_F(MessagePrinterTest, FreeTextPromptAndHiiPrompt) {
  EFI_HII_HANDLE Package = HiiPublishPackages(&kPackageGuid, nullptr, PrinterTestStrings, nullptr);
  ASSERT_NE(Package, nullptr);
  ASSERT_TRUE(host::ConsoleKeys()->PushText("ab{enter}"));
  VOID *Answer = nullptr;
  ASSERT_EQ(PromptWithHiiString(PromptFreeText, STR_QUESTION, Package, &Answer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(static_cast<CHAR16 *>(Answer)), u"ab");
  PoolRelease(Answer);
  EXPECT_EQ(Line(0), "Go on? ab");

  ASSERT_TRUE(host::ConsoleKeys()->PushText("{enter}"));
  // Enter alone gives an allocated empty string, which the caller frees like any other answer.
  ASSERT_EQ(PromptForAnswer(PromptFreeText, nullptr, &Answer), EFI_SUCCESS);
  ASSERT_NE(Answer, nullptr);
  EXPECT_EQ(std::u16string(static_cast<CHAR16 *>(Answer)), u"");
  PoolRelease(Answer);
  HiiWithdrawPackages(Package);
}

TEST_F(MessagePrinterTest, BreakEndsThePrompt) {
  // The break is signalled before the prompt starts, so it must win over the key already waiting.
  // Even an aborted prompt hands back an allocated answer, set to AnswerNone, that has to be
  // freed.
  gBS->SignalEvent(Shell->Protocol().ExecutionBreak);
  ASSERT_TRUE(host::ConsoleKeys()->PushText("y"));
  VOID *Answer = nullptr;
  EXPECT_EQ(PromptForAnswer(PromptYesNo, u"Sure? ", &Answer), EFI_ABORTED);
  ASSERT_NE(Answer, nullptr);
  EXPECT_EQ(*static_cast<UINT32 *>(Answer), AnswerNone);
  PoolRelease(Answer);
  EXPECT_EQ(host::ConsoleKeys()->Pending(), 1u);  // the key was never read
}

}  // namespace
