// Form-building helpers: opcode streams, strings in every language, the pop-up box, configuration headers
// against texts written from the UEFI configuration-string syntax, and the browser's data with and without
// a configuration header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FormTestStrings.h"
#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/FormHelpers.h"
#include "network/common/FormatNumbers.h"

namespace {

// 01234567-89ab-cdef-0011-223344556677: in memory 67 45 23 01 ab 89 ef cd 00 11 22 33 44 55 66 77.
const EFI_GUID kStoreGuid = {0x01234567, 0x89AB, 0xCDEF, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const CHAR16 kStoreName[] = u"Ab";
// NAME spells each character as four hex digits, A as 0041 and b as 0062. PATH stays empty when no
// driver handle is given.
const char16_t kOwnHeader[] = u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=";
const EFI_GUID kListGuid = {0x5A0C1A55, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Copies a pool text and frees it, so an expectation can use a helper's result inline without
// leaking it. Null becomes a marker of its own, which keeps it apart from an empty text.
std::u16string Take(CHAR16 *Text) {
  if (Text == nullptr) return u"<null>";
  std::u16string Out(Text);
  PoolRelease(Text);
  return Out;
}

// Boots a fresh image for each test and registers the store, because the header and browser
// helpers work on the registered GUID and name instead of taking them as parameters.
class FormHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    UseFormVarStore(&kStoreGuid, kStoreName);
  }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(FormHelpersTest, StreamGrowsOnceByWhatIsAskedPlus512) {
  OPCODE_STREAM *Stream = AllocateOpcodeStream();
  ASSERT_NE(Stream, nullptr);
  EXPECT_EQ(Stream->Size, 512u);
  EXPECT_EQ(Stream->Used, 0u);
  UINT8 *First = ReserveOpcodeSpace(Stream, 600);
  ASSERT_NE(First, nullptr);
  std::memset(First, 0xA5, 600);
  // The new size is the old one plus the request plus 512: 512 + 600 + 512 = 1624. The next 400
  // bytes end at 1000 and so stay inside.
  EXPECT_EQ(Stream->Size, 1624u);
  UINT8 *Buffer = Stream->Buffer;
  ASSERT_NE(ReserveOpcodeSpace(Stream, 400), nullptr);
  EXPECT_EQ(Stream->Buffer, Buffer) << "400 more bytes fit without growing";
  EXPECT_EQ(Stream->Used, 1000u);
  // The last byte of the first reservation must survive the second one.
  EXPECT_EQ(Stream->Buffer[599], 0xA5);
  FreeOpcodeStream(Stream);
}

TEST_F(FormHelpersTest, StreamThatCannotGrowIsLeftAsItWas) {
  OPCODE_STREAM *Stream = AllocateOpcodeStream();
  ASSERT_NE(Stream, nullptr);
  // Leaves 12 of the 512 bytes free, so the next request for 100 has to allocate and meets the
  // failure set up below.
  ASSERT_NE(ReserveOpcodeSpace(Stream, 500), nullptr);
  Stream->Buffer[0] = 0x42;
  UINT8 *Before = Stream->Buffer;
  host::FailAllocationAfter(1);
  EXPECT_EQ(ReserveOpcodeSpace(Stream, 100), nullptr);
  EXPECT_EQ(Stream->Buffer, Before);
  EXPECT_EQ(Stream->Used, 500u);
  EXPECT_EQ(Stream->Size, 512u);
  EXPECT_EQ(Stream->Buffer[0], 0x42);
  FreeOpcodeStream(Stream);

  // The record is allocation 1 and its buffer allocation 2, so the record already exists when the
  // failure comes.
  host::FailAllocationAfter(2);
  EXPECT_EQ(AllocateOpcodeStream(), nullptr) << "the record's buffer failed";
  // The count covers the whole image, not just the failed call, so the first stream must have been
  // freed before this point.
  EXPECT_EQ(host::OutstandingAllocations(nullptr), 0u) << "the record is not left behind";
}

TEST_F(FormHelpersTest, LabelIsTheExtensionGuidOpcode) {
  OPCODE_STREAM *Stream = AllocateOpcodeStream();
  ASSERT_NE(Stream, nullptr);
  EFI_IFR_GUID_LABEL *Label = AddLabelOpcode(Stream);
  ASSERT_NE(Label, nullptr);
  // The number is written through the returned pointer, which must therefore point into the
  // stream: 0x1234 has to appear there as 34 12 in the last two of the 21 bytes.
  Label->Number = 0x1234;
  const UINT8 Expected[21] = {0x5F, 0x15, 0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2,
                              0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE, 0x00, 0x34, 0x12};
  ASSERT_EQ(Stream->Used, 21u);
  EXPECT_EQ(std::memcmp(Stream->Buffer, Expected, 21), 0);
  FreeOpcodeStream(Stream);
}

TEST_F(FormHelpersTest, StringGoesToEveryLanguageButTheUefiOnes) {
  EFI_HII_HANDLE Hii = HiiPublishPackages(&kListGuid, nullptr, FormTestStrings, nullptr);
  ASSERT_NE(Hii, nullptr);
  EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
  // Packages for two more languages: en-US, x-UEFI-ns, fr-FR.
  EFI_STRING_ID Scratch = 0;
  ASSERT_EQ(Strings->NewString(Strings, Hii, &Scratch, "x-UEFI-ns", nullptr, u"kw", nullptr), EFI_SUCCESS);
  ASSERT_EQ(Strings->NewString(Strings, Hii, &Scratch, "fr-FR", nullptr, u"fr", nullptr), EFI_SUCCESS);

  // A failed read gives a marker text, so the x-UEFI-ns check below passes whether the id has no
  // string there or a different one.
  auto Read = [&](EFI_STRING_ID Id, const char *Language) {
    CHAR16 Buffer[64] = {};
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = Strings->GetString(Strings, Language, Hii, Id, Buffer, &Size, nullptr);
    return Status == EFI_SUCCESS ? std::u16string(Buffer) : std::u16string(u"<none>");
  };
  // Id 0 asks for a new string and returns its id; a non-zero id changes that string and comes
  // back itself.
  EFI_STRING_ID Id = SetStringAllLanguages(Hii, 0, u"1024x768");
  ASSERT_NE(Id, 0);
  EXPECT_EQ(Read(Id, "en-US"), u"1024x768");
  EXPECT_EQ(Read(Id, "fr-FR"), u"1024x768");
  EXPECT_NE(Read(Id, "x-UEFI-ns"), u"1024x768");

  EXPECT_EQ(SetStringAllLanguages(Hii, STR_FIRST, u"changed"), STR_FIRST);
  EXPECT_EQ(Read(STR_FIRST, "en-US"), u"changed");
  EXPECT_EQ(Read(STR_FIRST, "fr-FR"), u"changed");

  // 0 is not a valid string id, so it can report failure both for creating and for changing.
  EXPECT_EQ(SetStringAllLanguages(reinterpret_cast<EFI_HII_HANDLE>(0x1230), 0, u"x"), 0) << "unknown list";
  EXPECT_EQ(SetStringAllLanguages(Hii, 0x7000, u"x"), 0) << "SetString of an id the list lacks fails";
}

TEST_F(FormHelpersTest, DisplayWidthHonoursTheWidthMarkers) {
  // Width is two per column and Index counts the characters consumed, markers included. For wide a
  // and b and narrow c the columns are 2 + 2 + 1 = 5, so Width is 10. Under a limit of 5 the wide
  // text stops at 4 columns, Width 8, after the marker and two letters, Index 3. The literals are
  // split behind a marker because a hex escape swallows every hex digit after it, and a, b and c
  // are such digits.
  struct Case {
    const char16_t *Text;
    BOOLEAN Limit;
    UINTN Columns;
    UINTN Width;
    UINTN Index;
  } Cases[] = {
      {u"abc", FALSE, 0, 6, 3},
      {u"\xFFF1"
       u"ab\xFFF0"
       u"c",
       FALSE, 0, 10, 5},  // two wide, one narrow; markers take no column
      {u"abcdef", TRUE, 4, 8, 4},
      {u"\xFFF1"
       u"abc",
       TRUE, 5, 8, 3},  // the third wide glyph would need columns 5 and 6
      {u"ab", TRUE, 10, 4, 2},
      {u"", FALSE, 0, 0, 0},
  };
  for (const Case &C : Cases) {
    // No row expects 99, so a call that leaves Index unset is caught, even for the empty text.
    UINTN Index = 99;
    EXPECT_EQ(WideDisplayWidth(reinterpret_cast<const CHAR16 *>(C.Text), C.Limit, C.Columns, &Index), C.Width);
    EXPECT_EQ(Index, C.Index);
  }
}

TEST_F(FormHelpersTest, PopupCutsALongLineAndCentresTheOthers) {
  ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
  // The key is queued beforehand because ShowPopupBox hands back a key, and nothing in the test
  // can press one during the call.
  host::ConsoleKeys()->PushKey(0, u'y');
  // Sets an attribute other than the box's 0x17 and a cursor position away from the origin, so the
  // checks at the end can tell that both were put back.
  gST->ConOut->SetAttribute(gST->ConOut, 0x0F);
  gST->ConOut->SetCursorPosition(gST->ConOut, 3, 4);
  std::u16string Long;
  for (int I = 0; I < 100; ++I) Long.push_back(static_cast<char16_t>(u'a' + I % 26));
  EFI_INPUT_KEY Key{};
  ShowPopupBox(0x17, &Key, Long.c_str(), u"short", nullptr);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  host::ScreenGrid *Grid = host::ConsoleGrid();
  // 80 x 25: inner width 78 from column 0, two lines: top (25 - 2 - 3) / 2 = 10, rows 10 to 13.
  std::string Cut;
  // The 78 inner columns less three dots leave room for 75 characters of the long line.
  for (int I = 0; I < 75; ++I) Cut.push_back(static_cast<char>('a' + I % 26));
  EXPECT_EQ(
      Grid->Row(10), "\u250C" + [] {
        std::string Line;
        for (int I = 0; I < 78; ++I) Line += "\u2500";
        return Line;
      }() + "\u2510");
  EXPECT_EQ(Grid->Row(11), "\u2502" + Cut + "...\u2502");
  // The word leaves 78 - 5 = 73 columns, split into 36 in front and 37 behind: the odd column goes
  // to the right.
  EXPECT_EQ(Grid->Row(12), "\u2502" + std::string(36, ' ') + "short" + std::string(37, ' ') + "\u2502");
  // Row gives UTF-8 text, in which a corner takes three bytes, so this compares one character.
  EXPECT_EQ(Grid->Row(13).substr(0, 3), "\u2514");
  // Column 40 falls inside the word, which covers columns 37 to 41, so the text itself must carry
  // the box's attribute.
  EXPECT_EQ(Grid->Cell(40, 12).Attribute, 0x17);
  EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x0F) << "attribute restored";
  EXPECT_EQ(gST->ConOut->Mode->CursorColumn, 3);
  EXPECT_EQ(gST->ConOut->Mode->CursorRow, 4);
}

TEST_F(FormHelpersTest, HeaderOfTheStoreWithAndWithoutAHandle) {
  EXPECT_EQ(Take(BuildConfigHeader(nullptr)), kOwnHeader);

  // A handle with a device path: hardware vendor node (type 1, subtype 4, length 20), then the end node.
  const UINT8 Path[24] = {0x01, 0x04, 0x14, 0x00, 0xDF, 0xC5, 0xDC, 0xD9, 0x07, 0x40, 0x5E, 0x43,
                          0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2, 0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                          const_cast<UINT8 *>(Path)),
            EFI_SUCCESS);
  // PATH repeats the device path in memory order with two lower-case digits per byte, end node
  // included: 24 bytes give 48 digits. The literal is split in the middle of a byte.
  EXPECT_EQ(Take(BuildConfigHeader(Handle)), std::u16string(kOwnHeader) +
                                                 u"01041400dfc5dcd907405e439098897093550"
                                                 u"4b27fff0400");

  // Installing some other protocol makes this a valid handle, so the null result comes from the
  // missing device path and not from a bad handle.
  EFI_HANDLE Bare = nullptr;
  static int Marker;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Bare, &gEfiHiiStringProtocolGuid, EFI_NATIVE_INTERFACE, &Marker),
            EFI_SUCCESS);
  EXPECT_EQ(Take(BuildConfigHeader(Bare)), u"<null>") << "a handle without a device path";
}

TEST_F(FormHelpersTest, HeaderMatchesOnlyTheStoresOwnGuidAndName) {
  // The comparison is on the text, so the same GUID in upper case is refused. The PATH value takes
  // no part: 0104 and an empty one both match. The name 0041006200 begins with the store's
  // 00410062, so it is caught only if the end of the name is checked as well.
  struct Case {
    const char16_t *Config;
    bool Match;
  } Cases[] = {
      {u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=0104&OFFSET=0&WIDTH=2", true},
      {u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=", true},
      {u"GUID=67452301AB89EFCD0011223344556677&NAME=00410062&PATH=", false},  // digits must be lower case
      {u"GUID=67452301ab89efcd0011223344556678&NAME=00410062&PATH=", false},
      {u"GUID=67452301ab89efcd0011223344556677&NAME=0041006200&PATH=", false},  // longer name
      {u"GUID=67452301ab89efcd0011223344556677&NAME=0041", false},              // no PATH
      {u"OFFSET=0&WIDTH=2&VALUE=00", false},
  };
  // The failure text narrows each char16_t to a char, which loses nothing because the rows are
  // plain ASCII.
  for (const Case &C : Cases)
    EXPECT_EQ(ConfigHeaderMatches(reinterpret_cast<const CHAR16 *>(C.Config)), C.Match)
        << std::string(C.Config, C.Config + std::char_traits<char16_t>::length(C.Config));
  EXPECT_FALSE(ConfigHeaderMatches(nullptr));
}

TEST_F(FormHelpersTest, SectionsCompareFromStartToEndMarker) {
  // Text before the start marker, the x, and after the end marker, aa against bb, is ignored. 01
  // and 012 must differ although one begins with the other, and a section without its end marker
  // equals nothing.
  struct Case {
    const char16_t *A, *B;
    bool Equal;
  } Cases[] = {
      {u"x&NAME=01&PATH=aa", u"&NAME=01&PATH=bb", true},
      {u"&NAME=01&PATH=", u"&NAME=012&PATH=", false},
      {u"&NAME=01", u"&NAME=01&PATH=", false},  // no end marker in one
      {u"&NAME=01&PATH=", u"NAME=01&PATH=", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(ConfigSectionsEqual(reinterpret_cast<const CHAR16 *>(C.A), reinterpret_cast<const CHAR16 *>(C.B),
                                  u"&NAME=", u"&PATH="),
              C.Equal);
}

// A form browser that keeps one text of its own and records what it was handed.
struct FakeBrowser {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  std::u16string Current;
  std::u16string Received;
  EFI_STATUS Refuse = EFI_SUCCESS;
  std::u16string Guid, Name;
};
// FakeCallback ignores its protocol argument and finds the fake through this pointer, so it must
// be set before a helper calls the browser.
FakeBrowser *gFake;

EFI_STATUS FakeCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results, BOOLEAN Retrieve,
                        const EFI_GUID *Guid, const CHAR16 *Name) {
  // Comes before the argument checks, so a test can force a failure with arguments that are
  // otherwise right.
  if (gFake->Refuse != EFI_SUCCESS) return gFake->Refuse;
  // Answers for the registered store alone, so a helper that passes a wrong GUID or name fails the
  // data tests.
  if (Guid == nullptr || std::memcmp(Guid, &kStoreGuid, sizeof *Guid) != 0 || Name == nullptr ||
      std::u16string(Name) != kStoreName)
    return EFI_NOT_FOUND;
  if (!Retrieve) {
    // Size is in bytes and includes the terminator: 4 characters arrive as 10 bytes, and 10 / 2 -
    // 1 = 4. A helper that left the terminator out of the size would lose its last character here.
    gFake->Received.assign(Results, *Size / 2 - 1);
    return EFI_SUCCESS;
  }
  UINTN Needed = (gFake->Current.size() + 1) * 2;
  // Succeeds without touching Results or Size, so a caller that probes for the size must not take
  // success to mean that text was delivered.
  if (gFake->Current.empty()) return EFI_SUCCESS;
  // Supports the two-step read: a call with too small a size learns the bytes needed, and the next
  // one gets the text with its terminator.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Results, gFake->Current.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

class BrowserDataTest : public FormHelpersTest {
 protected:
  void SetUp() override {
    // Has to run first: installing the fake protocol below needs the boot services of the booted
    // image.
    FormHelpersTest::SetUp();
    Fake.Protocol.BrowserCallback = FakeCallback;
    gFake = &Fake;
    ASSERT_EQ(gBS->InstallProtocolInterface(&BrowserHandle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &Fake.Protocol),
              EFI_SUCCESS);
  }
  // A member of the fixture and not a local of SetUp, because the installed protocol interface
  // refers to it for the whole test.
  FakeBrowser Fake{};
  EFI_HANDLE BrowserHandle = nullptr;
};

TEST_F(BrowserDataTest, RetrievedTextAlwaysCarriesTheHeader) {
  // A missing header is put in front, and the joining ampersand is added only if the browser's
  // text does not start with one, so the first two rows give the same result. A text that brings
  // its own header is kept whole, including its PATH of 00.
  struct Case {
    const char16_t *FromBrowser;
    std::u16string Expected;
  } Cases[] = {
      {u"OFFSET=0&WIDTH=0002&VALUE=0102", std::u16string(kOwnHeader) + u"&OFFSET=0&WIDTH=0002&VALUE=0102"},
      {u"&OFFSET=0&WIDTH=0002&VALUE=0102", std::u16string(kOwnHeader) + u"&OFFSET=0&WIDTH=0002&VALUE=0102"},
      {u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=00&OFFSET=0&WIDTH=1&VALUE=07",
       u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=00&OFFSET=0&WIDTH=1&VALUE=07"},
      {u"", u""},  // a probe that succeeds: nothing to give
  };
  for (const Case &C : Cases) {
    Fake.Current = C.FromBrowser;
    // Take turns null into a marker, so the empty row demands an empty text and would fail on
    // null.
    EXPECT_EQ(Take(AccessBrowserData(nullptr)), C.Expected);
  }
}

TEST_F(BrowserDataTest, TextHandedBackLosesItsHeader) {
  // The cut reaches through the ampersand behind the PATH value, whether that value is empty or
  // 0104. A text without a header passes unchanged.
  struct Case {
    const char16_t *Given;
    const char16_t *Received;
  } Cases[] = {
      {u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=&OFFSET=0&WIDTH=1&VALUE=07",
       u"OFFSET=0&WIDTH=1&VALUE=07"},
      {u"GUID=67452301ab89efcd0011223344556677&NAME=00410062&PATH=0104&OFFSET=2&WIDTH=1&VALUE=08",
       u"OFFSET=2&WIDTH=1&VALUE=08"},
      {u"OFFSET=0&WIDTH=1&VALUE=09", u"OFFSET=0&WIDTH=1&VALUE=09"},
  };
  for (const Case &C : Cases) {
    const CHAR16 *Given = reinterpret_cast<const CHAR16 *>(C.Given);
    // Compares pointers, so a copy with equal content would fail; the caller has no second text to
    // free.
    EXPECT_EQ(AccessBrowserData(Given), Given) << "the caller's own text comes back";
    EXPECT_EQ(Fake.Received, C.Received);
  }
}

TEST_F(BrowserDataTest, RefusalOrAbsenceGivesNull) {
  // There is text to give, so the null below comes from the refusal and not from an empty store.
  Fake.Current = u"OFFSET=0&WIDTH=1&VALUE=07";
  Fake.Refuse = EFI_NOT_FOUND;
  EXPECT_EQ(AccessBrowserData(nullptr), nullptr);
  EXPECT_EQ(AccessBrowserData(u"OFFSET=0&WIDTH=1&VALUE=07"), nullptr);
  // Cleared before the protocol is removed, so the last null can only stem from the browser's
  // absence.
  Fake.Refuse = EFI_SUCCESS;
  ASSERT_EQ(gBS->UninstallProtocolInterface(BrowserHandle, &gEfiFormBrowser2ProtocolGuid, &Fake.Protocol), EFI_SUCCESS);
  EXPECT_EQ(AccessBrowserData(nullptr), nullptr);
}

TEST(FormatValueWide, Cases) {
  // In these rows 0x20 fills with zeros up to Width and 0x80 selects hexadecimal, so 0xA0 does
  // both: 10 at width 4 gives 000A. Without 0x20 nothing is filled, and 10 at width 5 stays 10. A
  // non-zero Width also cuts, while 0 sets no limit. 1234 needs 5 characters with its terminator,
  // so 4 are too few.
  struct Case {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    UINTN BufferChars;
    EFI_STATUS Status;
    const char16_t *Text;
  } Cases[] = {
      {0, 10, 5, 8, EFI_SUCCESS, u"10"},
      {0xA0, 10, 4, 8, EFI_SUCCESS, u"000A"},
      {0xA0, 0xAB, 2, 8, EFI_SUCCESS, u"AB"},
      {0xA0, 0x0C, 2, 8, EFI_SUCCESS, u"0C"},
      {0, 5, 3, 8, EFI_SUCCESS, u"5"},
      {0, 12345, 3, 8, EFI_SUCCESS, u"345"},  // at most Width characters: the lowest digits
      {0x20, 7, 3, 8, EFI_SUCCESS, u"007"},
      {0, 0, 0, 8, EFI_SUCCESS, u"0"},
      {0x80, 0xDEADBEEF, 0, 16, EFI_SUCCESS, u"DEADBEEF"},
      {0, 1234, 0, 4, EFI_BUFFER_TOO_SMALL, nullptr},
      {0, 1234, 0, 5, EFI_SUCCESS, u"1234"},
  };
  for (const Case &C : Cases) {
    CHAR16 Buffer[40] = {};
    // Passes the size of the row, not the 40 characters really there, so the limit is tested
    // without risking the memory behind Buffer.
    EXPECT_EQ(FormatValueWide(Buffer, C.BufferChars * sizeof(CHAR16), C.Flags, (UINT64)C.Value, C.Width), C.Status);
    if (C.Text != nullptr) EXPECT_EQ(std::u16string(Buffer), C.Text);
  }
  CHAR16 Buffer[8];
  EXPECT_EQ(FormatValueWide(nullptr, 8, 0, 1, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FormatValueWide(Buffer, 2000002, 0, 1, 2), EFI_INVALID_PARAMETER);
}

TEST(FormatSignedValueWide, SignCountsInTheWidth) {
  // The minus sign uses one place of Width: -5 at width 4 leaves three digits, 005, and -1234 at
  // width 3 leaves the lowest two, 34. INT64_MIN has no positive counterpart in INT64, so its
  // magnitude has to be formed as an unsigned value.
  struct Case {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    const char16_t *Text;
  } Cases[] = {
      {0, -5, 0, u"-5"},
      {0x20, -5, 4, u"-005"},
      {0, -1234, 3, u"-34"},
      {0, INT64_MIN, 0, u"-9223372036854775808"},
      {0x80, -1, 0, u"FFFFFFFFFFFFFFFF"},  // hexadecimal is unsigned
  };
  for (const Case &C : Cases) {
    CHAR16 Buffer[40] = {};
    EXPECT_EQ(FormatSignedValueWide(Buffer, sizeof Buffer, C.Flags, C.Value, C.Width), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Buffer), C.Text);
  }
}

}  // namespace
