// Reads the package array compiled from Sample.strings back, byte by byte, with a parser of its own, and
// checks every header field and every string block against the HII string package format.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SampleStrings.h"

namespace {

// Decodes the generated SampleStrings array and compares the outcome with a table written by hand.
// ParseArray reads the leading total length and hands the rest, package by package, to
// ParsePackage, which turns each into header fields, a list of block types and strings keyed by
// id. Separate tests then look at the ids, the headers, the decoded text and the block order. The
// parsers report faults through EXPECT macros and return what they have so far, so the tests
// assert the package count before they index the result.
UINT32 Read32(const UINT8 *Bytes) {
  return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}
UINT16 Read16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

struct ParsedPackage {
  UINT32 Length = 0;
  UINT8 Type = 0;
  UINT32 HdrSize = 0;
  UINT32 StringInfoOffset = 0;
  bool WindowZero = false;
  UINT16 LanguageName = 0;
  std::string Language;
  std::vector<UINT8> BlockTypes;
  std::map<UINT16, std::u16string> Strings;  // by string id
  bool Ended = false;
};

// Walks one string package; records every block, failing the test on any layout fault.
ParsedPackage ParsePackage(const UINT8 *Package, UINT32 Available) {
  ParsedPackage Result;
  EXPECT_GE(Available, 46u);
  if (Available < 46) return Result;
  UINT32 Word = Read32(Package);
  // The first word packs the length into its low 24 bits and the type into the high 8: 0x04000034
  // is a type 4 package of 52 bytes.
  Result.Length = Word & 0xFFFFFF;
  Result.Type = static_cast<UINT8>(Word >> 24);
  Result.HdrSize = Read32(Package + 4);
  Result.StringInfoOffset = Read32(Package + 8);
  Result.WindowZero = true;
  for (int Index = 0; Index < 32; ++Index) Result.WindowZero &= Package[12 + Index] == 0;
  Result.LanguageName = Read16(Package + 44);
  EXPECT_LE(Result.Length, Available);
  EXPECT_LE(Result.HdrSize, Result.Length);
  // The EXPECT macros only record a failure, so the conditions are tested again to leave before an
  // oversized length serves as a bound.
  if (Result.Length > Available || Result.HdrSize > Result.Length) return Result;
  const char *Language = reinterpret_cast<const char *>(Package + 46);
  // The room includes the terminating null: for en-US HdrSize is 52, the room 6 and the measured
  // length 5.
  UINT32 LanguageRoom = Result.HdrSize - 46;
  UINT32 LanguageLength = static_cast<UINT32>(strnlen(Language, LanguageRoom));
  EXPECT_EQ(LanguageLength + 1, LanguageRoom) << "Language must end exactly at HdrSize";
  Result.Language.assign(Language, LanguageLength);

  UINT32 Offset = Result.StringInfoOffset;
  // Ids are not stored in the blocks: a string takes the current id and moves it on by one, a skip
  // block moves it by its count. In the French package HELLO takes 2, skip 1 leads from 3 to 4 for
  // ESCAPES, and skip 2 from 5 to 7 for BOTH_AGAIN.
  UINT16 Id = 1;
  while (Offset < Result.Length) {
    UINT8 Type = Package[Offset++];
    Result.BlockTypes.push_back(Type);
    if (Type == 0x00) {
      Result.Ended = true;
      break;
    }
    if (Type == 0x14) {
      std::u16string Text;
      while (true) {
        EXPECT_LE(Offset + 2, Result.Length) << "unterminated UCS-2 string";
        if (Offset + 2 > Result.Length) return Result;
        char16_t Char = Read16(Package + Offset);
        Offset += 2;
        if (Char == 0) break;
        Text.push_back(Char);
      }
      Result.Strings[Id++] = Text;
    } else if (Type == 0x22) {
      // Skips add no entry to Strings, so a missing id stays absent from the map instead of
      // mapping to empty text.
      Id = static_cast<UINT16>(Id + Package[Offset++]);
    } else if (Type == 0x21) {
      Id = static_cast<UINT16>(Id + Read16(Package + Offset));
      Offset += 2;
    } else {
      ADD_FAILURE() << "unexpected block type " << int(Type);
      return Result;
    }
  }
  EXPECT_TRUE(Result.Ended) << "no SIBT_END";
  // The loop stops at the first end block, so a smaller Offset means that bytes follow it inside
  // the package.
  EXPECT_EQ(Offset, Result.Length) << "bytes after SIBT_END or blocks past the package";
  return Result;
}

std::vector<ParsedPackage> ParseArray(const UINT8 *Array) {
  std::vector<ParsedPackage> Packages;
  UINT32 Total = Read32(Array);
  UINT32 Offset = 4;
  while (Offset < Total) {
    Packages.push_back(ParsePackage(Array + Offset, Total - Offset));
    // A package too short for its header comes back with Length 0; without this break Offset would
    // stand still and the loop would not end.
    if (Packages.back().Length == 0) break;
    Offset += Packages.back().Length;
  }
  EXPECT_EQ(Offset, Total) << "packages must fill the array exactly";
  return Packages;
}

struct ExpectedString {
  EFI_STRING_ID Id;
  const char16_t *English;
  const char16_t *French;  // null: the French package lacks it
};

const ExpectedString kSample[] = {
    {STR_HELLO, u"Hello, %s\r\n", u"Bonjour, %s\r\n"},
    {STR_ENGLISH_ONLY, u"Only in English", nullptr},
    {STR_ESCAPES, u"tab\tquote\" backslash\\ e-acute\u00e9 euro\u20AC",
     u"tabulation\tguillemet\" barre\\ \u00e9\u20AC"},
    {STR_GAP_ONE, u"first of two missing in French", nullptr},
    {STR_GAP_TWO, u"second of two missing in French", nullptr},
    {STR_BOTH_AGAIN, u"Again", u"Encore"},
    {STR_LAST_ENGLISH, u"trailing string without French", nullptr},
};

TEST(StringPackage, IdentifiersFollowFileOrderAfterTheLanguageName) {
  // Id 1 belongs to the language name, so the sample's own strings start at 2.
  EFI_STRING_ID Next = 2;
  for (const ExpectedString &String : kSample) EXPECT_EQ(String.Id, Next++);
}

TEST(StringPackage, ArrayHoldsOneWellFormedPackagePerLanguage) {
  std::vector<ParsedPackage> Packages = ParseArray(SampleStrings);
  ASSERT_EQ(Packages.size(), 2u);
  const char *Languages[] = {"en-US", "fr-FR"};
  for (size_t Index = 0; Index < Packages.size(); ++Index) {
    const ParsedPackage &Package = Packages[Index];
    SCOPED_TRACE(Languages[Index]);
    EXPECT_EQ(Package.Type, 0x04);
    EXPECT_EQ(Package.Language, Languages[Index]);
    EXPECT_EQ(Package.HdrSize, 46u + std::strlen(Languages[Index]) + 1);
    EXPECT_EQ(Package.StringInfoOffset, Package.HdrSize);
    EXPECT_TRUE(Package.WindowZero);
    EXPECT_EQ(Package.LanguageName, 1);
  }
}

TEST(StringPackage, EveryStringDecodesInEachLanguage) {
  std::vector<ParsedPackage> Packages = ParseArray(SampleStrings);
  ASSERT_EQ(Packages.size(), 2u);
  EXPECT_EQ(Packages[0].Strings[1], u"English");
  EXPECT_EQ(Packages[1].Strings[1], u"Fran\u00e7ais");
  for (const ExpectedString &String : kSample) {
    SCOPED_TRACE(String.Id);
    // The count is checked first because operator[] inserts an empty string for an absent id,
    // after which the count would be 1.
    EXPECT_EQ(Packages[0].Strings.count(String.Id), 1u);
    EXPECT_EQ(Packages[0].Strings[String.Id], String.English);
    if (String.French != nullptr) {
      EXPECT_EQ(Packages[1].Strings.count(String.Id), 1u);
      EXPECT_EQ(Packages[1].Strings[String.Id], String.French);
    } else {
      EXPECT_EQ(Packages[1].Strings.count(String.Id), 0u);
    }
  }
  EXPECT_EQ(Packages[0].Strings.size(), 1 + std::size(kSample));
  EXPECT_EQ(Packages[1].Strings.size(), 4u);
}

TEST(StringPackage, MissingStringsBecomeSkipBlocks) {
  std::vector<ParsedPackage> Packages = ParseArray(SampleStrings);
  ASSERT_EQ(Packages.size(), 2u);
  // English: language name and seven strings, no skips.
  EXPECT_EQ(Packages[0].BlockTypes, (std::vector<UINT8>{0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x14, 0x00}));
  // French: name, HELLO, skip 1, ESCAPES, skip 2, BOTH_AGAIN, and the trailing gap left to SIBT_END.
  EXPECT_EQ(Packages[1].BlockTypes, (std::vector<UINT8>{0x14, 0x14, 0x22, 0x14, 0x22, 0x14, 0x00}));
}

}  // namespace
