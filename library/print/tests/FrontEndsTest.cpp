// Front ends that allocate or print, on the host firmware: AppendFormat and PrintToConsole.
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A console output that records what it is given and answers with a chosen status.
struct RecordingConsole {
  // Output receives only the protocol pointer and casts it back to the whole recorder, so Protocol
  // has to stay the first member; the static_assert below holds it at offset 0.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  std::u16string Written;
  EFI_STATUS Answer = EFI_SUCCESS;
  // The text is recorded before Answer is returned, so a call that reports failure still leaves
  // its text in Written.
  static EFI_STATUS Output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
    auto *Self = reinterpret_cast<RecordingConsole *>(This);
    Self->Written += String;
    return Self->Answer;
  }
  RecordingConsole() { Protocol.OutputString = Output; }
};
static_assert(OFFSET_OF(RecordingConsole, Protocol) == 0);

class PrintFrontEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    SavedConOut = gST->ConOut;
    // From here PrintToConsole writes into the fixture's own member. TearDown puts the saved
    // pointer back before the host image shuts down, so gST does not keep pointing into a
    // destroyed fixture.
    gST->ConOut = &Console.Protocol;
  }
  void TearDown() override {
    gST->ConOut = SavedConOut;
    testing_support::ShutdownHostImage();
  }
  RecordingConsole Console;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SavedConOut = nullptr;
};

TEST_F(PrintFrontEnds, AppendFormatCopiesAndAppends) {
  const CHAR16 *Base = u"Boot";
  CHAR16 *Name = AppendFormat(Base, u"%04x", 0x1Au);
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(std::u16string(Name), u"Boot001A");
  EXPECT_EQ(std::u16string(Base), u"Boot");  // the original is left alone
  // Name serves as the base and is still released on its own below, so each call returns a new
  // buffer and leaves its base to the caller. The newline comes out as a carriage return and a
  // line feed.
  CHAR16 *Longer = AppendFormat(Name, u" %s=%d\n", u"x", -3);
  ASSERT_NE(Longer, nullptr);
  EXPECT_EQ(std::u16string(Longer), u"Boot001A x=-3\r\n");
  PoolRelease(Name);
  PoolRelease(Longer);

  // A null base counts as empty text, so the result is the formatted part alone.
  CHAR16 *Fresh = AppendFormat(nullptr, u"%r", EFI_NOT_FOUND);
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(std::u16string(Fresh), u"Not Found");
  PoolRelease(Fresh);

  // An empty format still returns an allocated copy, which the caller has to release.
  CHAR16 *Empty = AppendFormat(u"keep", u"");
  ASSERT_NE(Empty, nullptr);
  EXPECT_EQ(std::u16string(Empty), u"keep");
  PoolRelease(Empty);
}

TEST_F(PrintFrontEnds, AppendFormatRefusesATextTooLongToBuild) {
  // The measured size would pass the engine's limit: no allocation, no wrapped size.
  EXPECT_EQ(AppendFormat(u"a", u"%*d", UINTN{SAFE_STRING_MAX}, 1), nullptr);
  // Added without a check, two fields of MAX_UINTN characters would wrap to MAX_UINTN - 1.
  EXPECT_EQ(AppendFormat(u"a", u"%*d%*d", MAX_UINTN, 1, MAX_UINTN, 1), nullptr);
}

TEST_F(PrintFrontEnds, PrintToConsoleWritesAndCounts) {
  // "value 42" is 8 characters and the expanded line end adds 2, so the count covers what was
  // written, not the length of the format.
  EXPECT_EQ(PrintToConsole(u"%s %d\n", u"value", 42), 10u);
  EXPECT_EQ(Console.Written, u"value 42\r\n");
  EXPECT_EQ(PrintToConsole(u""), 0u);
  EXPECT_EQ(Console.Written, u"value 42\r\n");  // nothing formatted, nothing written
}

TEST_F(PrintFrontEnds, PrintToConsoleUsesTheDefaultBufferOf320) {
  EXPECT_EQ(gPrintToConsoleChars, 320u);
  // The field asks for 1000 characters; both the output and the returned count stop at 320.
  EXPECT_EQ(PrintToConsole(u"%*d", UINTN{1000}, 7), 320u);
  EXPECT_EQ(Console.Written.size(), 320u);
}

TEST_F(PrintFrontEnds, PrintToConsoleFailuresAndNoConsole) {
  Console.Answer = EFI_DEVICE_ERROR;
  // The recorder did take the text, so the 0 comes from the status alone.
  EXPECT_EQ(PrintToConsole(u"abc"), 0u);
  gST->ConOut = nullptr;
  EXPECT_EQ(PrintToConsole(u"abc"), 3u);  // dropped, still counted
}

}  // namespace
