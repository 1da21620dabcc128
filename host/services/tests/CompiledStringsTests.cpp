// A string package made by the build's string compiler, published the way images publish theirs.
#include <cstring>

#include "MessagesStrings.h"
#include "host/services/tests/ServicesFixture.h"

namespace host::services::testing {
namespace {

// Wraps the string compiler's array in a package list, registers that list with the HII database
// and reads the strings back by identifier and language. The list is put together by hand in a
// byte vector: GUID, total length, the compiled packages, then an end package. The handle returned
// by registration is what the later language and string queries use, so registration has to
// succeed first.
constexpr EFI_GUID kMessagesGuid = {0x5E0A7C11, 0x4D2B, 0x4F3A, {0x9C, 0x1E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

TEST_F(ServicesTest, CompiledPackageReadsBack) {
  auto *Db = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  auto *Str = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  // The array starts with its own length; the packages follow it.
  UINT32 ArrayLength;
  // Copied byte by byte because a byte array need not be aligned for a UINT32.
  std::memcpy(&ArrayLength, MessagesStrings, 4);
  std::vector<UINT8> List(reinterpret_cast<const UINT8 *>(&kMessagesGuid),
                          reinterpret_cast<const UINT8 *>(&kMessagesGuid) + 16);
  // 20 bytes of list header (16 of GUID, 4 of length), the packages without the array's own length
  // field, and 4 for the end package. An array of 104 bytes would give 20 + 100 + 4 = 124.
  UINT32 Total = 20 + (ArrayLength - 4) + 4;
  List.insert(List.end(), reinterpret_cast<UINT8 *>(&Total), reinterpret_cast<UINT8 *>(&Total) + 4);
  List.insert(List.end(), MessagesStrings + 4, MessagesStrings + ArrayLength);
  // A package header holds a 24-bit length, low byte first, and then the type. The end package is
  // a bare header, so its length is 4.
  List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, &H),
            EFI_SUCCESS);

  CHAR8 Languages[32];
  UINTN Size = sizeof Languages;
  ASSERT_EQ(Str->GetLanguages(Str, H, Languages, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US;fr-FR");
  struct {
    EFI_STRING_ID Id;
    const char *Language;
    std::u16string Text;
    EFI_STATUS Status;
  } Cases[] = {
      {STR_GREETING, "en-US", u"Hello, %s\r\n", EFI_SUCCESS},
      {STR_GREETING, "fr-FR", u"Bonjour, %s\r\n", EFI_SUCCESS},
      {STR_ENGLISH_ONLY, "en-US", u"Only in English", EFI_SUCCESS},
      {STR_ENGLISH_ONLY, "fr-FR", u"", EFI_INVALID_LANGUAGE},
      {STR_ACCENTS, "en-US", u"caf\u00E9 \u20AC", EFI_SUCCESS},
      {STR_ACCENTS, "fr-FR", u"d\u00E9j\u00E0", EFI_SUCCESS},
      {1, "fr-FR", u"Fran\u00E7ais", EFI_SUCCESS},  // string 1 names the language
  };
  for (const auto &C : Cases) {
    CHAR16 Buffer[64];
    // Size is both input and output, so the full capacity in bytes is set again before each call.
    Size = sizeof Buffer;
    EXPECT_EQ(Str->GetString(Str, C.Language, H, C.Id, Buffer, &Size, nullptr), C.Status) << C.Id << C.Language;
    // After a failure Buffer may never have been written, so its text is compared on success
    // alone.
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(std::u16string(Buffer), C.Text) << C.Id << C.Language;
  }
}

}  // namespace
}  // namespace host::services::testing
