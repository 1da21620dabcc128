// IPv4 address predicates, component-name tables and fixed-width hex text.
#include <gtest/gtest.h>

#include <string>

#include "host/Firmware.h"
#include "library/memory/testing/HostImage.h"
#include "network/common/FormatNumbers.h"
#include "network/common/Ip4Address.h"
#include "network/common/NameTable.h"

namespace {

// Runs tables of inputs and expected results against the address, number-formatting and name-table
// helpers. Addresses are plain integers with the first octet in the top byte, so Ip(10, 0, 0, 1)
// is 0x0A000001, while an EFI_IPv4_ADDRESS holds the octets one by one. The table lookups and
// additions run in a fixture that boots the host image and compares outstanding allocations around
// each test; the other helpers are tested without it.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return A << 24 | B << 16 | C << 8 | D; }

TEST(Ip4Address, ClassesAndPrefixes) {
  // The rows sit at the edges between classes by first octet: 127 and 128, 191 and 192, 223 and
  // 224, 239 and 240.
  struct Case {
    UINT32 Address;
    UINTN Class;
  } Classes[] = {
      {Ip(10, 0, 0, 1), IP4_ADDRESS_CLASS_A},  {Ip(127, 255, 255, 255), IP4_ADDRESS_CLASS_A},
      {Ip(128, 0, 0, 0), IP4_ADDRESS_CLASS_B}, {Ip(191, 1, 1, 1), IP4_ADDRESS_CLASS_B},
      {Ip(192, 0, 0, 0), IP4_ADDRESS_CLASS_C}, {Ip(223, 1, 1, 1), IP4_ADDRESS_CLASS_C},
      {Ip(224, 0, 0, 1), IP4_ADDRESS_CLASS_D}, {Ip(239, 9, 9, 9), IP4_ADDRESS_CLASS_D},
      {Ip(240, 0, 0, 0), IP4_ADDRESS_CLASS_E}, {Ip(255, 255, 255, 255), IP4_ADDRESS_CLASS_E},
  };
  for (const Case &C : Classes) EXPECT_EQ(Ip4AddressClass(C.Address), C.Class) << std::hex << C.Address;

  // Each mask must map back to its own index, so the table and the search stay inverse to each
  // other for all 33 prefixes.
  for (UINTN Prefix = 0; Prefix <= 32; ++Prefix) EXPECT_EQ(Ip4PrefixOfMask(Ip4MaskTable[Prefix]), Prefix);
  EXPECT_EQ(Ip4PrefixOfMask(Ip(255, 0, 255, 0)), static_cast<UINTN>(IP4_MASK_NOT_CONTIGUOUS));
  EXPECT_EQ(Ip4PrefixOfMask(1), static_cast<UINTN>(IP4_MASK_NOT_CONTIGUOUS));

  struct MaskCase {
    UINT8 Mask[4];
    UINT8 Prefix;
  } Masks[] = {
      {{255, 0, 255, 0}, 0},    {{0, 0, 0, 0}, 0},   {{255, 255, 255, 255}, 32},
      {{255, 255, 240, 0}, 20}, {{128, 0, 0, 0}, 1},
  };
  for (const MaskCase &C : Masks) {
    EFI_IPv4_ADDRESS Mask;
    for (int Index = 0; Index < 4; ++Index) Mask.Addr[Index] = C.Mask[Index];
    EXPECT_EQ(MaskToPrefixLength(&Mask), C.Prefix)
        << int(C.Mask[0]) << "." << int(C.Mask[1]) << "." << int(C.Mask[2]) << "." << int(C.Mask[3]);
  }
}

TEST(Ip4Address, UnicastAndStationAddresses) {
  struct Case {
    UINT32 Address, Mask;
    bool Unicast, Station;
  } Cases[] = {
      {Ip(192, 168, 1, 255), Ip(255, 255, 255, 0), false, false},  // subnet broadcast
      {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), false, false},    // subnet number
      {Ip(192, 168, 1, 7), Ip(255, 255, 255, 0), true, true},
      {Ip(192, 168, 1, 255), Ip(255, 255, 255, 254), true, true},  // a /31 has no broadcast
      {Ip(192, 168, 1, 255), Ip(255, 255, 255, 255), true, true},  // a /32 neither
      {0, 0, false, true},                                         // unconfigured station
      {Ip(10, 0, 0, 1), 0, true, false},                           // no mask, no address
      {0xFFFFFFFFu, Ip(255, 0, 0, 0), false, false},
      {Ip(224, 0, 0, 5), Ip(255, 255, 255, 0), true, false},  // class D
      {Ip(240, 0, 0, 5), Ip(255, 255, 255, 0), true, false},  // class E
      {Ip(10, 0, 0, 1), Ip(255, 0, 255, 0), true, false},     // mask not contiguous
  };
  for (const Case &C : Cases) {
    // Comparing with FALSE reduces a BOOLEAN of any non-zero value to true before it meets the
    // table's bool.
    EXPECT_EQ(Ip4IsUnicastOnSubnet(C.Address, C.Mask) != FALSE, C.Unicast) << std::hex << C.Address << "/" << C.Mask;
    EXPECT_EQ(Ip4StationAddressValid(C.Address, C.Mask) != FALSE, C.Station) << std::hex << C.Address << "/" << C.Mask;
  }
}

TEST(Ip4Address, TextAndByteOrder) {
  struct Case {
    UINT32 Address;
    const char16_t *Text;
  } Cases[] = {{0, u"0.0.0.0"}, {Ip(192, 168, 10, 1), u"192.168.10.1"}, {0xFFFFFFFFu, u"255.255.255.255"}};
  for (const Case &C : Cases) {
    EFI_IPv4_ADDRESS Network;
    Ip4ToNetwork(C.Address, &Network);
    EXPECT_EQ(Ip4FromNetwork(&Network), C.Address);
    CHAR16 Buffer[16];
    Ip4ToText(&Network, Buffer);
    EXPECT_EQ(std::u16string(Buffer), std::u16string(C.Text));
  }
  EFI_IPv4_ADDRESS Network;
  // A round trip alone would also pass with both conversions reversed, so this fixes the byte
  // order itself: 1 lies at the lowest address and 4 at the highest.
  Ip4ToNetwork(Ip(1, 2, 3, 4), &Network);
  EXPECT_EQ(Network.Addr[0], 1);
  EXPECT_EQ(Network.Addr[3], 4);
}

TEST(FormatNumbers, HexFixedWidth) {
  // BufferChars includes the terminator: two digits do not fit in 2 characters, while width 0
  // needs just 1. A null Text marks the refused row, where Buffer has no content to compare.
  struct Case {
    UINT64 Value;
    UINTN Width, BufferChars;
    EFI_STATUS Status;
    const char16_t *Text;
  } Cases[] = {
      {0xA, 2, 8, EFI_SUCCESS, u"0A"},
      {0x5, 4, 8, EFI_SUCCESS, u"0005"},
      {0x1234ABCD, 4, 8, EFI_SUCCESS, u"ABCD"},  // exactly Width digits
      {0, 0, 1, EFI_SUCCESS, u""},
      {0xFF, 2, 2, EFI_BUFFER_TOO_SMALL, nullptr},
  };
  for (const Case &C : Cases) {
    CHAR16 Buffer[8];
    EXPECT_EQ(FormatHexFixedWidth(Buffer, C.BufferChars * sizeof(CHAR16), C.Value, C.Width), C.Status);
    if (C.Text != nullptr) EXPECT_EQ(std::u16string(Buffer), std::u16string(C.Text));
  }
  CHAR16 Buffer[4];
  EXPECT_EQ(FormatHexFixedWidth(nullptr, 8, 1, 2), EFI_INVALID_PARAMETER);
  // The size is in bytes, so this claims 1000001 characters; the call must refuse it from the
  // number alone, as Buffer really has 4.
  EXPECT_EQ(FormatHexFixedWidth(Buffer, 2000002, 1, 2), EFI_INVALID_PARAMETER);
}

// The count is taken after the boot and compared before the shutdown, so what the host image
// allocates for itself is left out and a test fails if it keeps anything.
class NameTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    Before = host::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
    testing_support::ShutdownHostImage();
  }
  UINTN Before = 0;
};

TEST_F(NameTableTest, LookupInBothLanguageForms) {
  CHAR8 EngEn[] = "eng;en";
  // In the ISO form codes are three letters with no separator, so this lists two languages; the
  // other form separates whole tags with semicolons. The last argument of the lookup says which
  // form applies.
  CHAR8 IsoLanguages[] = "engfra";
  CHAR8 RfcLanguages[] = "en;fr-FR";
  CHAR16 English[] = u"IP4 Network Service Driver";
  CHAR16 French[] = u"Pilote";
  CHAR8 Fra[] = "fra";
  // One entry may answer to several tags, as the first does in both forms. The null entry closes
  // the table.
  LANGUAGE_NAME_ENTRY Table[] = {{EngEn, English}, {Fra, French}, {nullptr, nullptr}};
  struct Case {
    const char *Language, *Supported;
    BOOLEAN Iso;
    EFI_STATUS Status;
    const CHAR16 *Name;
  } Cases[] = {
      {"eng", IsoLanguages, TRUE, EFI_SUCCESS, English},
      {"fra", IsoLanguages, TRUE, EFI_SUCCESS, French},
      {"deu", IsoLanguages, TRUE, EFI_UNSUPPORTED, nullptr},  // not supported
      {"en", RfcLanguages, FALSE, EFI_SUCCESS, English},
      {"en-US", RfcLanguages, FALSE, EFI_UNSUPPORTED, nullptr},  // tags compare whole
      {"fr-FR", RfcLanguages, FALSE, EFI_UNSUPPORTED, nullptr},  // supported, but no entry holds it
      {"e", RfcLanguages, FALSE, EFI_UNSUPPORTED, nullptr},
  };
  for (const Case &C : Cases) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(LookupNameByLanguage(C.Language, C.Supported, Table, &Name, C.Iso), C.Status) << C.Language;
    EXPECT_EQ(Name, C.Name) << C.Language;
  }
  CHAR16 *Name = nullptr;
  // A null table is valid and simply holds no name, whereas a null language is a parameter error.
  EXPECT_EQ(LookupNameByLanguage("en", "en", nullptr, &Name, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupNameByLanguage(nullptr, "en", Table, &Name, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(NameTableTest, AddGrowsTheTableAndRefusesRepeats) {
  // The table starts as a null pointer, and NameTableAdd takes its address because growing may
  // replace it.
  LANGUAGE_NAME_ENTRY *Table = nullptr;
  EXPECT_EQ(NameTableAdd("eng", "eng", &Table, u"IPv4 (Not started)", TRUE), EFI_SUCCESS);
  EXPECT_EQ(NameTableAdd("en", "en", &Table, u"IPv4 (Not started)", FALSE), EFI_SUCCESS);
  EXPECT_EQ(NameTableAdd("eng", "eng", &Table, u"again", TRUE), EFI_ALREADY_STARTED);
  EXPECT_EQ(NameTableAdd("fra", "eng", &Table, u"non", TRUE), EFI_UNSUPPORTED);
  ASSERT_NE(Table, nullptr);
  // Two additions succeeded and two were refused, so the closing entry must be at index 2.
  EXPECT_EQ(Table[2].Language, nullptr);
  CHAR16 *Name = nullptr;
  ASSERT_EQ(LookupNameByLanguage("en", "en", Table, &Name, FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IPv4 (Not started)");

  // A failed allocation leaves the table as it was.
  LANGUAGE_NAME_ENTRY *Kept = Table;
  // Fails the first, second and third allocation in turn, so whatever was obtained before the
  // failure must be given back; the fixture's count would show a leak. The setting goes back to 0
  // before the next step.
  for (UINTN Failing = 1; Failing <= 3; ++Failing) {
    host::FailAllocationAfter(Failing);
    EXPECT_EQ(NameTableAdd("fr", "en;fr", &Table, u"non", FALSE), EFI_OUT_OF_RESOURCES);
    host::FailAllocationAfter(0);
    EXPECT_EQ(Table, Kept);
  }
  NameTableFree(Table);
  NameTableFree(nullptr);
}

TEST(NameTable, Unaligned24) {
  const UINT8 Bytes[] = {0x00, 0x65, 0x6E, 0x67, 0xFF};
  // Reads from an odd offset, lowest byte first: 65 6E 67 gives 0x676E65, and the neighbours 00
  // and FF must stay out.
  EXPECT_EQ(GetUnaligned24(Bytes + 1), 0x676E65u);
}

}  // namespace
