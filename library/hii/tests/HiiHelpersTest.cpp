/*
 * Tests language choice, variable reads, package publishing, string fetching and table lookups
 * against a host-side platform. The language cases boot the host image themselves, while the
 * others use a fixture that also installs the HII and runtime services. String tests publish a
 * compiled package array first and pass the resulting handle to the query and fetch calls.
 * Returned pool strings go through Take8 or Take16, which copy and release them, so expectations
 * compare plain C++ strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BilingualStrings.h"
#include "EnglishStrings.h"
#include "host/Firmware.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

const EFI_GUID kListGuid = {0x3B1C0106, 0x2F1E, 0x4C55, {0x9A, 0x11, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66}};
// Shares its first ten bytes with kListGuid and differs only in the last six.
const EFI_GUID kVendorGuid = {0x3B1C0106, 0x2F1E, 0x4C55, {0x9A, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// Takes ownership of Text. Null becomes "<null>", so a case table can expect a missing result in
// the same way as a string.
std::string Take8(CHAR8 *Text) {
  if (Text == nullptr) return "<null>";
  std::string Out(Text);
  PoolRelease(Text);
  return Out;
}

std::u16string Take16(CHAR16 *Text) {
  if (Text == nullptr) return u"<null>";
  std::u16string Out(Text);
  PoolRelease(Text);
  return Out;
}

TEST(ChooseBestLanguage, Cases) {
  // No platform needed: only the pool, which the case table reaches through a booted host.
  testing_support::BootHostImage();
  struct Case {
    const char *Supported;
    BOOLEAN Iso639;
    std::vector<const char *> Wanted;
    const char *Expected;
  } Cases[] = {
      {"en-US;fr-FR", FALSE, {"fr"}, "fr-FR"},
      {"en-US;fr-FR", FALSE, {"de-DE", "en-US"}, "en-US"},
      {"en-US;fr-FR", FALSE, {"en-US-x"}, "en-US"},      // cut back at the last "-"
      {"en-US;fr-FR", FALSE, {"fr-CA"}, "fr-FR"},        // fr-CA, then fr
      {"eng;en-US", FALSE, {"en"}, "eng"},               // an entry only has to begin with the part
      {"en-US;fr-FR", FALSE, {"fr-FR;en-US"}, "fr-FR"},  // a list stands for its first entry
      {"en-US;fr-FR", FALSE, {"", "fr-FR"}, "fr-FR"},    // empty wanted languages are passed over
      {"en-US;fr-FR", FALSE, {"FR-FR"}, "<null>"},       // case matters
      {"en-US;fr-FR", FALSE, {"de"}, "<null>"},
      {"en-US", FALSE, {"en-USA"}, "en-US"},  // longer than every entry: cut back to en
      {"engfra", TRUE, {"fra-CA"}, "fra"},
      {"engfra", TRUE, {"fr"}, "fra"},
      {"engfra", TRUE, {"deu", "eng"}, "eng"},
      {"engfra", TRUE, {""}, "<null>"},
      {"engfr", TRUE, {"fr"}, "<null>"},  // a trailing partial code is no code
  };
  for (const Case &C : Cases) {
    std::vector<const char *> W = C.Wanted;
    // The call below has a fixed number of arguments, so shorter lists are padded with nulls:
    // {"fr"} becomes "fr", null, null, null. ChooseBestLanguage stops at the first null, and a
    // case can hold at most four wanted languages, because resize would drop the rest.
    W.resize(4, nullptr);
    EXPECT_EQ(Take8(ChooseBestLanguage(C.Supported, C.Iso639, W[0], W[1], W[2], W[3], nullptr)), C.Expected)
        << C.Supported << " / " << C.Wanted[0];
  }
  testing_support::ShutdownHostImage();
}

class HiiHelpers : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so the host
  // image is shut down either way.
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::services::InstallHii(), EFI_SUCCESS);
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  }
  void TearDown() override { testing_support::ShutdownHostImage(); }

  // Stores the terminator too, so "fr-FR" takes 6 bytes. A failed ASSERT only returns from this
  // helper; the calling test is marked failed but carries on.
  void SetPlatformLang(const char *Value) {
    ASSERT_EQ(
        gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid,
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, std::strlen(Value) + 1, Value),
        EFI_SUCCESS);
  }
};

TEST_F(HiiHelpers, ReadVariableToPool) {
  // Starting from a non-null pointer and a non-zero size shows that a failed read resets both
  // outputs.
  VOID *Data = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  EXPECT_EQ(ReadVariableToPool(u"Missing", &kVendorGuid, &Data, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Data, nullptr);
  EXPECT_EQ(Size, 0u);
  const UINT8 Value[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(gRT->SetVariable(u"Present", &kVendorGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof Value, Value),
            EFI_SUCCESS);
  ASSERT_EQ(ReadVariableToPool(u"Present", &kVendorGuid, &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof Value);
  EXPECT_EQ(0, std::memcmp(Data, Value, sizeof Value));
  PoolRelease(Data);
  // The size is optional.
  ASSERT_EQ(ReadVariableToPool(u"Present", &kVendorGuid, &Data, nullptr), EFI_SUCCESS);
  PoolRelease(Data);
  // Out of memory for the buffer.
  host::FailAllocationAfter(1);
  // Data still holds the address released above, so the null check below proves that the failed
  // call cleared it.
  EXPECT_EQ(ReadVariableToPool(u"Present", &kVendorGuid, &Data, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Data, nullptr);
}

TEST_F(HiiHelpers, PublishNothingGivesNull) {
  // The prefix counts its own 4 bytes, so a length of 4 leaves 0 package bytes. When the sum over
  // all arrays is 0, HiiPublishPackages returns before it allocates anything or looks for the
  // database.
  const UINT8 Empty[4] = {4, 0, 0, 0};
  const UINT8 Short[4] = {2, 0, 0, 0};  // a length below its own prefix holds nothing
  // The first null is the device handle and the second ends the argument list.
  EXPECT_EQ(HiiPublishPackages(&kListGuid, nullptr, nullptr), nullptr);
  EXPECT_EQ(HiiPublishPackages(&kListGuid, nullptr, Empty, Empty, nullptr), nullptr);
  EXPECT_EQ(HiiPublishPackages(&kListGuid, nullptr, Empty, Short, nullptr), nullptr);
}

TEST_F(HiiHelpers, PublishedListHasHeaderPackagesAndEnd) {
  EFI_HII_HANDLE Handle = HiiPublishPackages(&kListGuid, nullptr, EnglishStrings, BilingualStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  EFI_GUID Guid;
  ASSERT_TRUE(host::services::HiiPackageListGuid(Handle, &Guid));
  EXPECT_TRUE(GuidEqual(&Guid, &kListGuid));
  // One string package from English, two from Bilingual, in argument order.
  auto Packages = host::services::HiiPackagesOfList(Handle, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Packages.size(), 3u);
  EXPECT_EQ(HiiWithdrawPackages(Handle), EFI_SUCCESS);
  EXPECT_TRUE(host::services::HiiPackagesOfList(Handle, EFI_HII_PACKAGE_STRINGS).empty());
}

TEST_F(HiiHelpers, PublishGivesNullWhenMemoryRunsOut) {
  host::FailAllocationAfter(1);
  EXPECT_EQ(HiiPublishPackages(&kListGuid, nullptr, EnglishStrings, nullptr), nullptr);
  // Ties the null result to the forced allocation failure rather than to some other refusal.
  EXPECT_TRUE(host::AllocationFailureHappened());
}

TEST_F(HiiHelpers, QueryLanguagesAndFetch) {
  EFI_HII_HANDLE Handle = HiiPublishPackages(&kListGuid, nullptr, BilingualStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Take8(HiiQueryLanguages(Handle)), "en-US;fr-FR");
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_GREETING, "fr-FR")), u"Bonjour");
  // "fr" matches because a supported entry only has to begin with the wanted tag.
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_GREETING, "fr")), u"Bonjour");
  // With no caller language and no PlatformLang, both wanted entries are "" and are passed over.
  // The supported list itself comes last and stands for its first entry, en-US.
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_GREETING, nullptr)), u"Hello");  // first supported
  SetPlatformLang("fr-FR");
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_GREETING, nullptr)), u"Bonjour");  // PlatformLang
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_GREETING, "en-US")), u"Hello");    // the caller's wins
  // The language is found, but the size probe for the string does not report EFI_BUFFER_TOO_SMALL,
  // so nothing is allocated.
  EXPECT_EQ(Take16(HiiFetchString(Handle, 999, "en-US")), u"<null>");            // no such string
}

TEST_F(HiiHelpers, FetchInMissingLanguageFallsBackToEnglish) {
  EFI_HII_HANDLE Handle = HiiPublishPackages(&kListGuid, nullptr, EnglishStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  // "fr-FR" is cut back to "fr" without a match and PlatformLang is not set, so the list's own
  // first language decides.
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_HELLO_ENGLISH, "fr-FR")), u"Hello");
  SetPlatformLang("en-US");
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_HELLO_ENGLISH, "fr-FR")), u"Hello");
  // PlatformLang stored without its terminator is still read safely.
  ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 5, "en-US"),
            EFI_SUCCESS);
  // The variable holds 5 bytes with no zero at the end; ReadPlatformLanguage resizes the buffer to
  // 6 before it is used as a string.
  EXPECT_EQ(Take16(HiiFetchString(Handle, STR_HELLO_ENGLISH, nullptr)), u"Hello");
  // An unknown handle gives null, not a string from another list.
  EXPECT_EQ(Take16(HiiFetchString(reinterpret_cast<EFI_HII_HANDLE>(0x1234), STR_HELLO_ENGLISH, nullptr)), u"<null>");
}

TEST_F(HiiHelpers, LocateAndConfigTables) {
  EXPECT_NE(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid), nullptr);
  EXPECT_EQ(LocateProtocolOrNull(&kVendorGuid), nullptr);
  VOID *Table = nullptr;
  EXPECT_EQ(LookUpSystemConfigTable(&kVendorGuid, &Table), EFI_NOT_FOUND);
  // Static, so the addresses put in the configuration table outlive the test body and stay valid
  // until TearDown.
  static UINT8 First, Second;
  const EFI_GUID OtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // A table under another GUID is present as well, so the lookup has to compare GUIDs to return
  // First.
  ASSERT_EQ(gBS->InstallConfigurationTable(&OtherGuid, &Second), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallConfigurationTable(&kVendorGuid, &First), EFI_SUCCESS);
  ASSERT_EQ(LookUpSystemConfigTable(&kVendorGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
}

}  // namespace
