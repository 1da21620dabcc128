// An image that sets PrintToConsole's buffer itself (as Shell does with 8000 characters).
#include "library/memory/testing/HostImage.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"

#include <gtest/gtest.h>

#include <string>

// Sends a 9000-character field through PrintToConsole to a recording console and expects both the
// returned count and the collected text to stop at the 8000 set here, not at the default of 320.
const UINTN gPrintToConsoleChars = 8000;

namespace {

std::u16string gWritten;

EFI_STATUS Record(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  gWritten += String;
  return EFI_SUCCESS;
}

TEST(PrintConsoleSetting, ImageDefinitionReplacesTheDefault) {
  testing_support::BootHostImage();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Console{};
  Console.OutputString = Record;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Saved = gST->ConOut;
  gST->ConOut = &Console;
  EXPECT_EQ(PrintToConsole(u"%*d", UINTN{9000}, 1), 8000u);
  EXPECT_EQ(gWritten.size(), 8000u);
  // Console is a local, so gST must drop it before the test returns.
  gST->ConOut = Saved;
  testing_support::ShutdownHostImage();
}

}  // namespace
