// The HII database and string protocols over package lists built by hand, byte by byte.
#include <cstring>
#include <initializer_list>

#include "host/services/tests/ServicesFixture.h"

namespace host::services::testing {
namespace {

using Bytes = std::vector<UINT8>;

// Writes the low byte first, so 0x1234 becomes 34 12. The cast to UINT8 drops the high byte, which
// the shift then supplies.
void Put16(Bytes &B, UINT16 V) { B.push_back((UINT8)V), B.push_back((UINT8)(V >> 8)); }
// Sends the low half first, so the four bytes come out little-endian, the order in which the
// package structures are later read back from memory.
void Put32(Bytes &B, UINT32 V) { Put16(B, (UINT16)V), Put16(B, (UINT16)(V >> 16)); }
// Appends two bytes per character plus a two-byte terminator: u"One" takes 8 bytes. The string
// blocks have no length field, so the terminator is what ends a string.
void PutText(Bytes &B, const std::u16string &S) {
  for (char16_t C : S) Put16(B, C);
  Put16(B, 0);
}
// A package header packs a 24-bit length and an 8-bit type into one UINT32. With length 4 and the
// end type the bytes are 04 00 00 and then the type. The length is not masked, so a value above
// 0xFFFFFF would spill into the type byte. Type is widened before the shift because a UINT8 would
// otherwise be promoted to a signed int and could overflow.
void PutHeader(Bytes &B, UINT32 Length, UINT8 Type) { Put32(B, Length | (UINT32)Type << 24); }

// Builds one string package block by block; Build() adds the header and the end block.
struct StringPackage {
  explicit StringPackage(std::string Language) : Language(std::move(Language)) {}
  // The comma expression runs left to right: the block type byte, then the text, and *this as the
  // result so that calls can be chained. No id is written anywhere; a string's id follows from its
  // position among the blocks, counting from 1.
  StringPackage &Ucs2(const std::u16string &S) { return Block(EFI_HII_SIBT_STRING_UCS2), PutText(Blocks, S), *this; }
  StringPackage &Ucs2Font(UINT8 Font, const std::u16string &S) {
    Block(EFI_HII_SIBT_STRING_UCS2_FONT), Blocks.push_back(Font), PutText(Blocks, S);
    return *this;
  }
  // A negative Font picks the plain block type. Otherwise the font variant is used and the font id
  // byte goes between the block type and the 16-bit string count, so the order of these appends is
  // the wire format.
  StringPackage &Ucs2Many(std::initializer_list<std::u16string> List, int Font = -1) {
    Block(Font < 0 ? EFI_HII_SIBT_STRINGS_UCS2 : EFI_HII_SIBT_STRINGS_UCS2_FONT);
    if (Font >= 0) Blocks.push_back((UINT8)Font);
    Put16(Blocks, (UINT16)List.size());
    for (const auto &S : List) PutText(Blocks, S);
    return *this;
  }
  // Copies the encoded bytes as they are. Unlike the UCS-2 methods it adds no terminator, so
  // Encoded has to end with its own zero byte unless a broken block is wanted.
  StringPackage &Scsu(const Bytes &Encoded, int Font = -1) {
    Block(Font < 0 ? EFI_HII_SIBT_STRING_SCSU : EFI_HII_SIBT_STRING_SCSU_FONT);
    if (Font >= 0) Blocks.push_back((UINT8)Font);
    Blocks.insert(Blocks.end(), Encoded.begin(), Encoded.end());
    return *this;
  }
  // The count is followed directly by the encoded strings with nothing between them, so the zero
  // byte at the end of one entry is all that separates it from the next.
  StringPackage &ScsuMany(std::initializer_list<Bytes> List, int Font = -1) {
    Block(Font < 0 ? EFI_HII_SIBT_STRINGS_SCSU : EFI_HII_SIBT_STRINGS_SCSU_FONT);
    if (Font >= 0) Blocks.push_back((UINT8)Font);
    Put16(Blocks, (UINT16)List.size());
    for (const auto &E : List) Blocks.insert(Blocks.end(), E.begin(), E.end());
    return *this;
  }
  // The block takes up the next id itself and gives it the text of string Id. In a valid package
  // that id must already stand for a string; MalformedListsAreRefused covers the other case.
  StringPackage &Duplicate(UINT16 Id) { return Block(EFI_HII_SIBT_DUPLICATE), Put16(Blocks, Id), *this; }
  // Uses up N ids without giving them text, with the count in one byte. Skip2 does the same with a
  // 16-bit count.
  StringPackage &Skip1(UINT8 N) { return Block(EFI_HII_SIBT_SKIP1), Blocks.push_back(N), *this; }
  StringPackage &Skip2(UINT16 N) { return Block(EFI_HII_SIBT_SKIP2), Put16(Blocks, N), *this; }
  // The one-byte length covers the whole block: block type, Type2 and the length byte itself make
  // the 3, so three data bytes give 6. More than 252 data bytes would not fit and the cast would
  // wrap.
  StringPackage &Ext1(UINT8 Type2, const Bytes &Data) {
    Block(EFI_HII_SIBT_EXT1), Blocks.push_back(Type2), Blocks.push_back((UINT8)(3 + Data.size()));
    Blocks.insert(Blocks.end(), Data.begin(), Data.end());
    return *this;
  }
  // Same layout as Ext1 but with a 32-bit length, so the fixed part is 1 + 1 + 4 = 6 bytes.
  StringPackage &Ext4(UINT8 Type2, const Bytes &Data) {
    Block(EFI_HII_SIBT_EXT4), Blocks.push_back(Type2), Put32(Blocks, (UINT32)(6 + Data.size()));
    Blocks.insert(Blocks.end(), Data.begin(), Data.end());
    return *this;
  }
  // Defines a font that later blocks refer to by Id; it uses up no string id. The length counts
  // the 4-byte extension header, the id, the size, the style and the name with its terminator: for
  // u"Mono" that is 4 + 1 + 2 + 4 + 10 = 21.
  StringPackage &Font(UINT8 Id, UINT16 Size, UINT32 Style, const std::u16string &Name) {
    Block(EFI_HII_SIBT_EXT2), Blocks.push_back(EFI_HII_SIBT_FONT);
    Put16(Blocks, (UINT16)(4 + 1 + 2 + 4 + (Name.size() + 1) * 2));
    Blocks.push_back(Id), Put16(Blocks, Size), Put32(Blocks, Style), PutText(Blocks, Name);
    return *this;
  }
  // Appends bytes without any checking, which lets a test write blocks that the other methods
  // would not produce.
  StringPackage &Raw(const Bytes &B) { return Blocks.insert(Blocks.end(), B.begin(), B.end()), *this; }
  // Leaves the end block out, and Build() then leaves it out of the package length too. The result
  // is a package whose length is consistent but whose blocks run to its very edge.
  StringPackage &NoEnd() { return WithEnd = false, *this; }
  StringPackage &Block(UINT8 Type) { return Blocks.push_back(Type), *this; }

  // Changes nothing in the builder, so the length can be worked out from the finished Blocks
  // before any byte is written.
  Bytes Build() const {
    Bytes Out;
    // The fixed part is 4 bytes of package header, two 4-byte offsets, the 32-byte window and the
    // 2-byte name id, 46 in all. The language and its zero byte follow: "en-US" gives 52.
    UINT32 HdrSize = (UINT32)(46 + Language.size() + 1);
    UINT32 Total = HdrSize + (UINT32)Blocks.size() + (WithEnd ? 1 : 0);
    PutHeader(Out, Total, EFI_HII_PACKAGE_STRINGS);
    Put32(Out, HdrSize);
    // The second value is the offset of the first string block. It equals the header size because
    // the blocks start right after the language tag.
    Put32(Out, HdrSize);
    Out.resize(Out.size() + 32, 0);  // language window
    Put16(Out, 0);                   // language name id
    Out.insert(Out.end(), Language.begin(), Language.end());
    Out.push_back(0);
    Out.insert(Out.end(), Blocks.begin(), Blocks.end());
    if (WithEnd) Out.push_back(EFI_HII_SIBT_END);
    return Out;
  }

  // One tag, or a primary tag followed by secondary ones separated by semicolons, as
  // SecondaryLanguages uses it.
  std::string Language;
  // The block bytes only; the package header and the end block are added in Build().
  Bytes Blocks;
  bool WithEnd = true;
};

Bytes FormPackage(const Bytes &Opcodes) {
  Bytes Out;
  PutHeader(Out, (UINT32)(4 + Opcodes.size()), EFI_HII_PACKAGE_FORMS);
  Out.insert(Out.end(), Opcodes.begin(), Opcodes.end());
  return Out;
}
// The length starts at 20: the 4-byte package header and the 16-byte GUID, which is copied in its
// memory layout.
Bytes GuidPackage(const EFI_GUID &Guid, const Bytes &Data) {
  Bytes Out;
  PutHeader(Out, (UINT32)(20 + Data.size()), EFI_HII_PACKAGE_TYPE_GUID);
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&Guid);
  Out.insert(Out.end(), G, G + 16);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

constexpr EFI_GUID kListGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kListGuid only in the last eight bytes, so a comparison that looked at just the
// leading fields would take the two for the same GUID.
constexpr EFI_GUID kOtherGuid = {0xA1B2C3D4, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

// Lays out the GUID, the total length, the packages in the given order and a closing end package
// of 4 bytes. With no packages the result is 24 bytes.
Bytes PackageList(const EFI_GUID &Guid, std::initializer_list<Bytes> Packages) {
  Bytes Out(reinterpret_cast<const UINT8 *>(&Guid), reinterpret_cast<const UINT8 *>(&Guid) + 16);
  // Holds the place of the total length, which is known only once all packages are in. It is
  // filled in at offset 16 below and counts the 20-byte list header and the end package as well.
  Put32(Out, 0);
  for (const Bytes &P : Packages) Out.insert(Out.end(), P.begin(), P.end());
  PutHeader(Out, 4, EFI_HII_PACKAGE_END);
  UINT32 Total = (UINT32)Out.size();
  std::memcpy(Out.data() + 16, &Total, 4);
  return Out;
}
// Only a view of the vector's bytes, so B must outlive its use. A temporary passed inside a call
// expression lives until that whole expression ends, which is why List(TwoLanguages()) works as an
// argument.
const EFI_HII_PACKAGE_LIST_HEADER *List(const Bytes &B) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(B.data());
}

// "Hello" in English and French, with id 3 skipped in French.
Bytes TwoLanguages(const EFI_GUID &Guid = kListGuid) {
  // Ids come from the order of the strings: English has 1 to 3, while the French package simply
  // ends after 2. Several tests rely on 3 being the highest id in the list.
  return PackageList(Guid, {StringPackage("en-US").Ucs2(u"Hello").Ucs2(u"World").Ucs2(u"Only English").Build(),
                            StringPackage("fr-FR").Ucs2(u"Bonjour").Ucs2(u"Monde").Build()});
}

// Publishes hand-built lists through the database protocol and reads them back through the string
// protocol. The helpers report failures with EXPECT, because ASSERT cannot be used in a function
// that returns a value. The test body therefore still runs after a failed helper and has to check
// the handle itself where that matters.
class HiiTest : public ServicesTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the two protocols are looked up in the environment
    // it prepares. A fatal failure here keeps the test body from running with null pointers.
    ServicesTest::SetUp();
    Db = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
    Str = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
    ASSERT_NE(Db, nullptr);
    ASSERT_NE(Str, nullptr);
  }
  // Returns null if the list was refused. Leaving Driver out publishes for no driver, and lists
  // with the same GUID then collide with each other.
  EFI_HII_HANDLE Publish(const Bytes &Package, EFI_HANDLE Driver = nullptr) {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Db->NewPackageList(Db, List(Package), Driver, &Handle), EFI_SUCCESS);
    return Handle;
  }
  // The string in a language, or the status as text when the call fails.
  std::string Get(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language = "en-US") {
    CHAR16 Buffer[256];
    // The size is in bytes, so the buffer takes 255 characters and a terminator. A longer string
    // would come back as a status text.
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = Str->GetString(Str, Language, Handle, Id, Buffer, &Size, nullptr);
    // Error codes have the top bit set. Masking it off leaves the small number, so EFI_NOT_FOUND
    // reads "status 14", which the constants below the class are compared with.
    if (Status != EFI_SUCCESS) return "status " + std::to_string(Status & ~MAX_BIT);
    return Narrow(Buffer);
  }
  std::string Languages(EFI_HII_HANDLE Handle) {
    CHAR8 Buffer[128];
    UINTN Size = sizeof Buffer;
    // The text cannot be mistaken for a language list, so a failed call shows up as a mismatch in
    // the comparing test.
    if (Str->GetLanguages(Str, Handle, Buffer, &Size) != EFI_SUCCESS) return "<error>";
    return Buffer;
  }
  // Asks for the size with an empty buffer first, then fetches the data. A null handle exports all
  // published lists, one after another.
  Bytes Export(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    EXPECT_EQ(Db->ExportPackageLists(Db, Handle, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes Out(Size);
    EXPECT_EQ(Db->ExportPackageLists(Db, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())),
              EFI_SUCCESS);
    // The second call must report exactly the size the first one promised; otherwise the bytes at
    // the end of Out would not come from the export.
    EXPECT_EQ(Size, Out.size());
    return Out;
  }
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  EFI_HII_STRING_PROTOCOL *Str = nullptr;
};

// The numbers are the EFI codes for not found, invalid language and invalid parameter without
// their error bit, in the form Get() returns.
const std::string kNotFound = "status 14", kInvalidLanguage = "status 32", kInvalidParameter = "status 2";

TEST_F(HiiTest, TwoLanguagesGetStringAndLanguages) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Languages(H), "en-US;fr-FR");
  EXPECT_EQ(Get(H, 1), "Hello");
  EXPECT_EQ(Get(H, 2, "fr-FR"), "Monde");
  EXPECT_EQ(Get(H, 1, "EN-us"), "Hello");           // tags compare without case
  EXPECT_EQ(Get(H, 3, "fr-FR"), kInvalidLanguage);  // the id exists, only in English
  EXPECT_EQ(Get(H, 1, "de-DE"), kInvalidLanguage);
  EXPECT_EQ(Get(H, 4), kNotFound);
  // An id that no language has is reported as not found even when the language is unknown too, so
  // the id check takes precedence over the language.
  EXPECT_EQ(Get(H, 4, "de-DE"), kNotFound);
  EXPECT_EQ(Get(H, 0), kInvalidParameter);
  // A handle that was never given out must be turned down by lookup; treating it as a pointer
  // would crash here.
  EXPECT_EQ(Get(reinterpret_cast<EFI_HII_HANDLE>(0x1234), 1), kNotFound);
}

TEST_F(HiiTest, GetStringReportsTheSizeItNeeds) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  // A size of zero together with a null buffer is the accepted way to ask for the length.
  UINTN Size = 0;
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 1, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);  // "Hello" and its terminator
  CHAR16 Small[4];
  // Eight bytes are too few for the 12 needed. The failed call has to replace Size with the needed
  // value, which the call with Exact then uses unchanged as its own size.
  Size = sizeof Small;
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 1, Small, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  CHAR16 Exact[6];
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 1, Exact, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Exact), u"Hello");
  // A null buffer that claims to have room is a caller's mistake, not a size query, so the answer
  // is a different error.
  Size = 8;
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 1, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, nullptr, H, 1, Exact, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 1, Exact, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, EveryStringBlockTypeIsRead) {
  // SCSU: "caf" + 0xE9 from dynamic window 0 (U+0080..), SQU quoting U+20AC, and a run in Unicode mode.
  Bytes Cafe = {'c', 'a', 'f', 0xE9, 0};
  // The byte 0x0E quotes a single character: the two bytes after it are read high byte first, 0x20
  // 0xAC giving U+20AC, and decoding then goes on in single-byte mode.
  Bytes Euro = {'5', 0x0E, 0x20, 0xAC, 0};
  // 0x0F switches to Unicode mode, where 0x04 0x24 is one character, U+0424. 0xE0 switches back to
  // single-byte mode with window 0, so 'B' is again one byte.
  Bytes UnicodeRun = {'A', 0x0F, 0x04, 0x24, 0xE0, 'B', 0};
  Bytes Thirteen = {'1', '3', 0}, Fourteen = {'1', '4', 0};
  // The numbers at the right are the ids that follow from the order of the blocks. The font
  // definition comes first because later blocks name it by id 0. The two extension blocks stand
  // before the last string on purpose: id 16 is readable only if the reader steps over them by
  // their own lengths.
  Bytes Package = StringPackage("en-US")
                      .Font(0, 19, EFI_HII_FONT_STYLE_BOLD, u"Mono")
                      .Ucs2(u"One")                    // 1
                      .Skip1(2)                        // 2, 3
                      .Ucs2Font(0, u"Four")            // 4
                      .Ucs2Many({u"Five", u"Six"})     // 5, 6
                      .Duplicate(1)                    // 7
                      .Skip2(3)                        // 8..10
                      .Scsu(Cafe)                      // 11
                      .Scsu(Euro, 0)                   // 12
                      .ScsuMany({Thirteen, Fourteen})  // 13, 14
                      .ScsuMany({UnicodeRun}, 0)       // 15
                      .Ext1(0x77, {1, 2, 3})           // extension blocks carry no strings
                      .Ext4(0x78, {4})
                      .Ucs2Many({u"Sixteen"}, 0)  // 16
                      .Build();
  EFI_HII_HANDLE H = Publish(PackageList(kListGuid, {Package}));
  ASSERT_NE(H, nullptr);
  // Id 17 lies past the last string, while 2, 3, 8 and 10 fall into skipped ranges. Both kinds are
  // expected to give the same status, since no other language in this list has those ids.
  struct {
    EFI_STRING_ID Id;
    std::u16string Text;  // empty: not found
  } Expected[] = {{1, u"One"}, {2, u""},          {3, u""},         {4, u"Four"},       {5, u"Five"},     {6, u"Six"},
                  {7, u"One"}, {8, u""},          {10, u""},        {11, u"caf\u00E9"}, {12, u"5\u20AC"}, {13, u"13"},
                  {14, u"14"}, {15, u"A\u0424B"}, {16, u"Sixteen"}, {17, u""}};
  for (const auto &E : Expected) {
    CHAR16 Buffer[64];
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = Str->GetString(Str, "en-US", H, E.Id, Buffer, &Size, nullptr);
    if (E.Text.empty()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND) << "id " << E.Id;
    } else {
      // Stops at a failure, because Buffer would otherwise be compared without ever having been
      // filled.
      ASSERT_EQ(Status, EFI_SUCCESS) << "id " << E.Id;
      EXPECT_EQ(std::u16string(Buffer), E.Text) << "id " << E.Id;
    }
  }
  // The font of a string comes back as a pool record.
  CHAR16 Buffer[16];
  UINTN Size = sizeof Buffer;
  EFI_FONT_INFO *Font = nullptr;
  // String 4 refers to font 0, so the values expected are the ones given to Font() at the start of
  // the package: 19, bold and u"Mono".
  ASSERT_EQ(Str->GetString(Str, "en-US", H, 4, Buffer, &Size, &Font), EFI_SUCCESS);
  ASSERT_NE(Font, nullptr);
  EXPECT_EQ(Font->FontSize, 19);
  EXPECT_EQ(Font->FontStyle, (UINT32)EFI_HII_FONT_STYLE_BOLD);
  EXPECT_EQ(std::u16string(Font->FontName), u"Mono");
  // The record belongs to the caller, who has to free it.
  BS->FreePool(Font);
  Size = sizeof Buffer;
  // Font still holds the address just freed. The null check after the call proves that GetString
  // clears the pointer for a string without a font.
  ASSERT_EQ(Str->GetString(Str, "en-US", H, 1, Buffer, &Size, &Font), EFI_SUCCESS);
  EXPECT_EQ(Font, nullptr);
  // The font record needs an allocation inside GetString, so its failure must surface as an error
  // even though the text itself fits the buffer.
  host::FailAllocationAfter(1);
  Size = sizeof Buffer;
  EXPECT_EQ(Str->GetString(Str, "en-US", H, 4, Buffer, &Size, &Font), EFI_OUT_OF_RESOURCES);
  host::FailAllocationAfter(0);
}

// Breaks one rule per row in a list that is otherwise well formed, so a row that is accepted
// points at the check that failed to hold.
TEST_F(HiiTest, MalformedListsAreRefused) {
  // Takes the list by value, so Good stays intact, and overwrites only the total length at offset
  // 16.
  auto WithLength = [](Bytes B, UINT32 Length) {
    std::memcpy(B.data() + 16, &Length, 4);
    return B;
  };
  Bytes Good = TwoLanguages();
  Bytes Trailing = Good;
  // The zeros land where the end package is expected. The length field still has its old value, so
  // the real end package now lies outside the list.
  Trailing.insert(Trailing.end() - 4, {0, 0, 0, 0});  // four bytes the package lengths do not cover
  // Taking 6 off the length in the first row loses the 4-byte end package and 2 bytes of the
  // French package, which then runs past the list. A package of length zero would keep a reader
  // from ever moving on. The duplicate names id 5 where only id 1 exists, 0x0C is a reserved SCSU
  // byte, and an extension length of 2 is less than its own 3-byte header.
  struct {
    const char *Name;
    Bytes List;
  } Cases[] = {
      {"LengthPastEnd", WithLength(Good, (UINT32)Good.size() - 6)},
      {"NoEndPackage", WithLength(Bytes(Good.begin(), Good.end() - 4), (UINT32)Good.size() - 4)},
      {"BytesAfterEnd", WithLength(Good, (UINT32)Good.size() + 0) /* placeholder replaced below */},
      {"Unaccounted", Trailing},
      {"ZeroLengthPackage", PackageList(kListGuid, {Bytes{0, 0, 0, EFI_HII_PACKAGE_FORMS}})},
      {"StringsWithoutEnd", PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"x").NoEnd().Build()})},
      {"UnterminatedUcs2",
       PackageList(kListGuid, {StringPackage("en-US").Block(EFI_HII_SIBT_STRING_UCS2).Raw({'x', 0}).NoEnd().Build()})},
      {"DuplicateOfUnknownId", PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"x").Duplicate(5).Build()})},
      {"UnknownBlockType", PackageList(kListGuid, {StringPackage("en-US").Block(0x55).Build()})},
      {"EmptyLanguage", PackageList(kListGuid, {StringPackage("").Ucs2(u"x").Build()})},
      {"BadScsuTag", PackageList(kListGuid, {StringPackage("en-US").Scsu({'a', 0x0C, 0}).Build()})},
      {"ShortExtBlock", PackageList(kListGuid, {StringPackage("en-US").Raw({EFI_HII_SIBT_EXT1, 1, 2}).Build()})},
  };
  // A list that ends with an end package followed by more bytes inside its length.
  Bytes After = Good;
  After.insert(After.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // Index 2 is the BytesAfterEnd row, so the order of the table matters here. Until this
  // assignment the row holds a valid list, which would be accepted and fail the loop.
  Cases[2].List = WithLength(After, (UINT32)After.size());
  for (const auto &C : Cases) {
    EFI_HII_HANDLE H = nullptr;
    EXPECT_EQ(Db->NewPackageList(Db, List(C.List), nullptr, &H), EFI_INVALID_PARAMETER) << C.Name;
  }
  EFI_HII_HANDLE H = nullptr;
  EXPECT_EQ(Db->NewPackageList(Db, nullptr, nullptr, &H), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->NewPackageList(Db, List(Good), nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINTN Size = 0;
  // Nothing may be left behind by the refused lists: a query for all types finds an empty
  // database.
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, SameGuidTwiceForOneDriverIsRefused) {
  EFI_HII_HANDLE First = Publish(TwoLanguages());
  EFI_HII_HANDLE Second = nullptr;
  // Both lists have the same GUID and no driver, and that pair must be unique. Removing the first
  // one frees the pair again.
  EXPECT_EQ(Db->NewPackageList(Db, List(TwoLanguages()), nullptr, &Second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->RemovePackageList(Db, First), EFI_SUCCESS);
  EXPECT_NE(Publish(TwoLanguages()), nullptr);
}

TEST_F(HiiTest, DatabaseKeepsItsOwnCopy) {
  Bytes Package = TwoLanguages();
  EFI_HII_HANDLE H = Publish(Package);
  // Overwrites the caller's buffer after publishing. If the database still pointed into it, the
  // next lookup would read 0xAA bytes.
  std::fill(Package.begin(), Package.end(), 0xAA);
  EXPECT_EQ(Get(H, 1), "Hello");
}

TEST_F(HiiTest, NewStringAddsToEveryLanguage) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  EFI_STRING_ID Id = 0;
  // English ends at 3 and French at 2, so the new string gets 4 in both. French receives an empty
  // string there, which reads as "" and not as an error.
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, u"Added", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Id, 4);  // after the highest id of any language
  EXPECT_EQ(Get(H, Id), "Added");
  EXPECT_EQ(Get(H, Id, "fr-FR"), "");  // present, waiting for its French text
  EXPECT_EQ(Str->SetString(Str, H, Id, "fr-FR", u"Ajout\u00E9", nullptr), EFI_SUCCESS);
  // Narrow() shows the accented letter as a question mark, so the comparison still proves that one
  // character stands in its place.
  EXPECT_EQ(Get(H, Id, "fr-FR"), "Ajout?");
  EXPECT_EQ(Get(H, Id), "Added");

  // A new language gets a package of its own; earlier ids are skipped there.
  EFI_STRING_ID German = 0;
  ASSERT_EQ(Str->NewString(Str, H, &German, "de-DE", nullptr, u"Neu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(German, 5);
  EXPECT_EQ(Languages(H), "en-US;fr-FR;de-DE");
  EXPECT_EQ(Get(H, German, "de-DE"), "Neu");
  EXPECT_EQ(Get(H, German), "");
  // Ids skipped in the new package count as missing in that language. They still exist in English,
  // hence the language error and not "not found".
  EXPECT_EQ(Get(H, 1, "de-DE"), kInvalidLanguage);

  // A language name is recorded once per language, under an id of its own.
  EFI_STRING_ID Spanish = 0;
  // The language name is stored first and takes id 6, so the string itself gets 7.
  ASSERT_EQ(Str->NewString(Str, H, &Spanish, "es-ES", u"Espa\u00F1ol", u"Hola", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Spanish, 7);
  EXPECT_EQ(Get(H, 6, "es-ES"), "Espa?ol");
  EXPECT_EQ(Get(H, 7, "es-ES"), "Hola");
  // The package already has a name, so u"Castellano" is not stored and uses up no id. The string
  // gets 8; a second name would have pushed it to 9.
  ASSERT_EQ(Str->NewString(Str, H, &Spanish, "es-ES", u"Castellano", u"Adi\u00F3s", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Spanish, 8);
  // Relies on the Spanish package being the last one, as it was the last to be created. Its header
  // must still point to the first name, id 6.
  auto Spain = HiiPackagesOfList(H, EFI_HII_PACKAGE_STRINGS).back();
  EXPECT_EQ(reinterpret_cast<const EFI_HII_STRING_PACKAGE_HDR *>(Spain.Header)->LanguageName, 6);

  EXPECT_EQ(Str->NewString(Str, H, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, H, &Id, nullptr, nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->NewString(Str, reinterpret_cast<EFI_HII_HANDLE>(8), &Id, "en-US", nullptr, u"x", nullptr),
            EFI_NOT_FOUND);
}

TEST_F(HiiTest, NewStringWithFontAddsAFontBlock) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  // EFI_FONT_INFO ends in a name of variable length, so a plain variable would have no room for
  // it. The aligned raw storage holds the 6 fixed bytes and the name behind them.
  alignas(8) UINT8 Storage[64] = {};
  auto *Info = reinterpret_cast<EFI_FONT_INFO *>(Storage);
  Info->FontStyle = EFI_HII_FONT_STYLE_ITALIC;
  Info->FontSize = 16;
  // Twelve bytes are the five letters and the terminator.
  std::memcpy(Info->FontName, u"Serif", 12);
  EFI_STRING_ID Id = 0;
  // The published list defines no font, so reading the style back below proves that the definition
  // was added along with the string.
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, u"Styled", Info), EFI_SUCCESS);
  CHAR16 Buffer[16];
  UINTN Size = sizeof Buffer;
  EFI_FONT_INFO *Back = nullptr;
  ASSERT_EQ(Str->GetString(Str, "en-US", H, Id, Buffer, &Size, &Back), EFI_SUCCESS);
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Back->FontSize, 16);
  EXPECT_EQ(std::u16string(Back->FontName), u"Serif");
  BS->FreePool(Back);
}

TEST_F(HiiTest, SetStringRules) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  EXPECT_EQ(Str->SetString(Str, H, 1, "en-US", u"Hi", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 1), "Hi");
  EXPECT_EQ(Get(H, 1, "fr-FR"), "Bonjour");
  // French skips id 3; setting it there fills the gap.
  EXPECT_EQ(Str->SetString(Str, H, 3, "fr-FR", u"Seulement", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 3, "fr-FR"), "Seulement");
  EXPECT_EQ(Str->SetString(Str, H, 4, "en-US", u"x", nullptr), EFI_NOT_FOUND);  // never handed out
  // With no German package SetString answers "not found", where GetString reports an invalid
  // language for the same id.
  EXPECT_EQ(Str->SetString(Str, H, 1, "de-DE", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str->SetString(Str, H, 0, "en-US", u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->SetString(Str, H, 1, nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->SetString(Str, H, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null handle counts as an unknown list here, while GetLanguages treats it as an invalid
  // parameter.
  EXPECT_EQ(Str->SetString(Str, nullptr, 1, "en-US", u"x", nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, LanguagesBufferProtocol) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  UINTN Size = 0;
  EXPECT_EQ(Str->GetLanguages(Str, H, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  // Eleven characters of "en-US;fr-FR" and a terminator, one byte each.
  EXPECT_EQ(Size, 12u);
  CHAR8 Small[4];
  Size = sizeof Small;
  EXPECT_EQ(Str->GetLanguages(Str, H, Small, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Str->GetLanguages(Str, nullptr, Small, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetLanguages(Str, H, Small, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str->GetLanguages(Str, reinterpret_cast<EFI_HII_HANDLE>(8), Small, &Size), EFI_NOT_FOUND);
}

TEST_F(HiiTest, SecondaryLanguages) {
  // The first tag of a package is its primary language and the tags after it are the secondary
  // ones. GetLanguages lists only the primary tags.
  EFI_HII_HANDLE H = Publish(PackageList(kListGuid, {StringPackage("en-US;en-GB;en-AU").Ucs2(u"Colour").Build(),
                                                     StringPackage("fr-FR").Ucs2(u"Couleur").Build()}));
  EXPECT_EQ(Languages(H), "en-US;fr-FR");
  EXPECT_EQ(Get(H, 1), "Colour");
  CHAR8 Buffer[32];
  UINTN Size = sizeof Buffer;
  ASSERT_EQ(Str->GetSecondaryLanguages(Str, H, "en-US", Buffer, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "en-GB;en-AU");
  Size = sizeof Buffer;
  // A language without secondary tags is a success with an empty string; an error is kept for a
  // language the list does not have.
  ASSERT_EQ(Str->GetSecondaryLanguages(Str, H, "fr-FR", Buffer, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "");
  Size = 2;
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, "en-US", Buffer, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 12u);
  EXPECT_EQ(Str->GetSecondaryLanguages(Str, H, "de-DE", Buffer, &Size), EFI_INVALID_LANGUAGE);
}

TEST_F(HiiTest, ExportRoundTripsThroughRepublishing) {
  // The list combines a skipped id with a forms package between two string packages, so the round
  // trip also covers gaps and packages of another type.
  EFI_HII_HANDLE H = Publish(
      PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"A").Skip1(1).Ucs2(u"C").Build(),
                              FormPackage({0x0E, 0x82, 0x29, 0x02}), StringPackage("fr-FR").Ucs2(u"a").Build()}));
  EFI_STRING_ID Id = 0;
  // Becomes id 4, one past the English "C". French had only id 1, so ids 2 and 3 have to be
  // exported as a gap, and English gains an empty string.
  ASSERT_EQ(Str->NewString(Str, H, &Id, "fr-FR", nullptr, u"Nouveau", nullptr), EFI_SUCCESS);
  Bytes Exported = Export(H);
  // 24 bytes are the 20-byte list header and the 4-byte end package, the least that the fixed
  // offsets read below require.
  ASSERT_GE(Exported.size(), 24u);
  EXPECT_EQ(std::memcmp(Exported.data(), &kListGuid, 16), 0);
  UINT32 Length;
  std::memcpy(&Length, Exported.data() + 16, 4);
  EXPECT_EQ(Length, Exported.size());
  EXPECT_EQ(Bytes(Exported.end() - 4, Exported.end()), Bytes({4, 0, 0, EFI_HII_PACKAGE_END}));

  // The export has the GUID of the original, so publishing it again for the same driver would be
  // refused while the original is still there.
  ASSERT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  EFI_HII_HANDLE Again = Publish(Exported);
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(Get(Again, 1), "A");
  EXPECT_EQ(Get(Again, 2), kNotFound);
  EXPECT_EQ(Get(Again, 3), "C");
  EXPECT_EQ(Get(Again, Id, "fr-FR"), "Nouveau");
  EXPECT_EQ(Get(Again, Id), "");
  auto Forms = HiiPackagesOfList(Again, EFI_HII_PACKAGE_FORMS);
  ASSERT_EQ(Forms.size(), 1u);
  const UINT8 *FormBytes = reinterpret_cast<const UINT8 *>(Forms[0].Header);
  // Header points at the package header, not at its contents, so the bytes are compared with a
  // whole package, length and type included.
  EXPECT_EQ(Bytes(FormBytes, FormBytes + Forms[0].Size), FormPackage({0x0E, 0x82, 0x29, 0x02}));
  // Exporting the republished list must give identical bytes, which shows that no edit or gap is
  // written differently the second time.
  EXPECT_EQ(Export(Again), Exported);
}

TEST_F(HiiTest, ExportAllAndBufferTooSmall) {
  EFI_HII_HANDLE A = Publish(TwoLanguages(kListGuid));
  EFI_HII_HANDLE B = Publish(TwoLanguages(kOtherGuid));
  Bytes One = Export(A), Two = Export(B);
  Bytes All = Export(nullptr);
  Bytes Joined = One;
  Joined.insert(Joined.end(), Two.begin(), Two.end());
  // Exporting everything yields the lists in the order they were published, each complete with its
  // own header and end package.
  EXPECT_EQ(All, Joined);
  UINTN Size = 10;
  Bytes Small(10);
  EXPECT_EQ(Db->ExportPackageLists(Db, A, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Small.data())),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, One.size());
  EXPECT_EQ(Db->ExportPackageLists(Db, A, nullptr, nullptr), EFI_INVALID_PARAMETER);
  Size = 0;
  EXPECT_EQ(Db->ExportPackageLists(Db, reinterpret_cast<EFI_HII_HANDLE>(8), &Size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, ListPackageListsByType) {
  EFI_HII_HANDLE Strings = Publish(TwoLanguages());
  EFI_HII_HANDLE Forms = Publish(PackageList(kOtherGuid, {FormPackage({1, 2}), GuidPackage(kOtherGuid, {7})}));
  // The kListGuid row finds nothing although a list with that GUID is published: the search looks
  // at the GUID inside GUID packages, not at the list's own. A GUID is required for that type and
  // refused for the others.
  struct {
    UINT8 Type;
    const EFI_GUID *Guid;
    EFI_STATUS Status;
    std::vector<EFI_HII_HANDLE> Handles;
  } Cases[] = {
      {EFI_HII_PACKAGE_TYPE_ALL, nullptr, EFI_SUCCESS, {Strings, Forms}},
      {EFI_HII_PACKAGE_STRINGS, nullptr, EFI_SUCCESS, {Strings}},
      {EFI_HII_PACKAGE_FORMS, nullptr, EFI_SUCCESS, {Forms}},
      {EFI_HII_PACKAGE_TYPE_GUID, &kOtherGuid, EFI_SUCCESS, {Forms}},
      {EFI_HII_PACKAGE_TYPE_GUID, &kListGuid, EFI_NOT_FOUND, {}},
      {EFI_HII_PACKAGE_FONTS, nullptr, EFI_NOT_FOUND, {}},
      {EFI_HII_PACKAGE_TYPE_GUID, nullptr, EFI_INVALID_PARAMETER, {}},
      {EFI_HII_PACKAGE_FORMS, &kOtherGuid, EFI_INVALID_PARAMETER, {}},
  };
  for (const auto &C : Cases) {
    EFI_HII_HANDLE Buffer[4] = {};
    UINTN Size = 0;
    EFI_STATUS Status = Db->ListPackageLists(Db, C.Type, C.Guid, &Size, nullptr);
    // The failing rows already show their status on the size query, so there are no handles to
    // fetch.
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ(Status, C.Status) << "type " << (int)C.Type;
      continue;
    }
    ASSERT_EQ(Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, C.Handles.size() * sizeof(EFI_HII_HANDLE));
    ASSERT_EQ(Db->ListPackageLists(Db, C.Type, C.Guid, &Size, Buffer), EFI_SUCCESS);
    // After the successful call Size holds the bytes written, which turns into the number of
    // handles to compare.
    EXPECT_EQ(std::vector<EFI_HII_HANDLE>(Buffer, Buffer + Size / sizeof(EFI_HII_HANDLE)), C.Handles);
  }
  UINTN Size = 8;
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, RemoveAfterNewString) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  EFI_STRING_ID Id = 0;
  // Editing the list first makes sure that removal also works on one that is no longer as it was
  // published.
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, u"Temporary", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 1), kNotFound);
  EXPECT_EQ(Db->RemovePackageList(Db, H), EFI_NOT_FOUND);
  EXPECT_EQ(Db->RemovePackageList(Db, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, UpdateReplacesPackagesOfTheSameType) {
  EFI_HII_HANDLE H =
      Publish(PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"Old").Build(), FormPackage({5, 2})}));
  Bytes Update = PackageList(
      kListGuid, {StringPackage("en-US").Ucs2(u"New").Build(), StringPackage("fr-FR").Ucs2(u"Nouveau").Build()});
  ASSERT_EQ(Db->UpdatePackageList(Db, H, List(Update)), EFI_SUCCESS);
  EXPECT_EQ(Get(H, 1), "New");
  EXPECT_EQ(Get(H, 1, "fr-FR"), "Nouveau");
  // The update holds no forms package, so the existing one stays. Replacement goes by the package
  // types that occur in the update.
  EXPECT_EQ(HiiPackagesOfList(H, EFI_HII_PACKAGE_FORMS).size(), 1u);
  // The handle is valid and only the new list is broken, so the old strings must survive; the
  // check has to finish before anything is replaced.
  Bytes Broken = PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"x").NoEnd().Build()});
  EXPECT_EQ(Db->UpdatePackageList(Db, H, List(Broken)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(H, 1), "New");  // a refused update changes nothing
  EXPECT_EQ(Db->UpdatePackageList(Db, reinterpret_cast<EFI_HII_HANDLE>(8), List(Update)), EFI_NOT_FOUND);
  EXPECT_EQ(Db->UpdatePackageList(Db, H, nullptr), EFI_INVALID_PARAMETER);
}

struct NotifyRecord {
  UINT8 Type;
  EFI_HII_HANDLE Handle;
  EFI_HII_DATABASE_NOTIFY_TYPE Kind;
};
// The notify function receives no context argument, so the calls are collected in a global. Tests
// that use it clear it first, as it outlives the fixture.
std::vector<NotifyRecord> gNotified;
// Appends in call order, which lets the tests check the sequence of events as well as their
// number.
EFI_STATUS RecordNotify(UINT8 PackageType, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *Package,
                        EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  EXPECT_EQ(Package->Type, PackageType);
  gNotified.push_back({PackageType, Handle, NotifyType});
  return EFI_SUCCESS;
}

TEST_F(HiiTest, PackageNotifications) {
  gNotified.clear();
  EFI_HANDLE Notify = nullptr;
  // Export is left out of the mask on purpose, so that the Export() further down shows that
  // unrequested events are filtered.
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, RecordNotify,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &Notify),
            EFI_SUCCESS);
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  ASSERT_EQ(gNotified.size(), 2u);  // one call per string package
  EXPECT_EQ(gNotified[0].Type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(gNotified[0].Handle, H);
  EXPECT_EQ(gNotified[0].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  Publish(PackageList(kOtherGuid, {FormPackage({1, 2})}));  // no string package: no call
  EXPECT_EQ(gNotified.size(), 2u);
  Export(H);  // export was not asked for
  EXPECT_EQ(gNotified.size(), 2u);
  ASSERT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  // Removal reports the English and the French package separately, so two calls are added to the
  // first two.
  ASSERT_EQ(gNotified.size(), 4u);
  EXPECT_EQ(gNotified[3].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);

  ASSERT_EQ(Db->UnregisterPackageNotify(Db, Notify), EFI_SUCCESS);
  // The same GUID can be used again because H was removed. The count stays at 4, as the
  // notification has been withdrawn.
  Publish(TwoLanguages());
  EXPECT_EQ(gNotified.size(), 4u);
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, Notify), EFI_NOT_FOUND);
  EXPECT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, RecordNotify,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Notify),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, nullptr, EFI_HII_DATABASE_NOTIFY_NEW_PACK,
                                      &Notify),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, UpdateAndGuidNotifications) {
  gNotified.clear();
  EFI_HANDLE Strings = nullptr, Guids = nullptr;
  // New packages are not in this mask, so publishing the English package below causes no call
  // through this registration.
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_STRINGS, nullptr, RecordNotify,
                                      EFI_HII_DATABASE_NOTIFY_REMOVE_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK, &Strings),
            EFI_SUCCESS);
  ASSERT_EQ(Db->RegisterPackageNotify(Db, EFI_HII_PACKAGE_TYPE_GUID, &kOtherGuid, RecordNotify,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &Guids),
            EFI_SUCCESS);
  EFI_HII_HANDLE H = Publish(PackageList(kListGuid, {StringPackage("en-US").Ucs2(u"Old").Build(),
                                                     GuidPackage(kListGuid, {1}), GuidPackage(kOtherGuid, {2})}));
  ASSERT_EQ(gNotified.size(), 1u);  // only the GUID package with the registered GUID
  EXPECT_EQ(gNotified[0].Type, EFI_HII_PACKAGE_TYPE_GUID);
  Bytes Update = PackageList(
      kListGuid, {StringPackage("en-US").Ucs2(u"New").Build(), StringPackage("fr-FR").Ucs2(u"Nouveau").Build()});
  ASSERT_EQ(Db->UpdatePackageList(Db, H, List(Update)), EFI_SUCCESS);
  // One call came from publishing. The update adds one for the old string package taken out and
  // two for the new ones, with the removal reported before the additions.
  ASSERT_EQ(gNotified.size(), 4u);
  EXPECT_EQ(gNotified[1].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  EXPECT_EQ(gNotified[2].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  EXPECT_EQ(gNotified[3].Kind, (UINTN)EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  EXPECT_EQ(HiiPackagesOfList(H, EFI_HII_PACKAGE_TYPE_GUID).size(), 2u);  // other types are kept
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, Strings), EFI_SUCCESS);
  EXPECT_EQ(Db->UnregisterPackageNotify(Db, Guids), EFI_SUCCESS);
}

TEST_F(HiiTest, DriverHandleAddsItsDevicePath) {
  // One node of 20 bytes, as its third and fourth bytes say, then the 4-byte end node. The array
  // is static because the protocol is installed as a pointer to it and no copy is made.
  static const UINT8 Path[] = {1, 4, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x7F, 0xFF, 4, 0};
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(BS->InstallProtocolInterface(&Driver, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                         const_cast<UINT8 *>(Path)),
            EFI_SUCCESS);
  // The device path must already be on the driver handle when the list is published, because that
  // is when the extra package is made from it.
  EFI_HII_HANDLE H = Publish(TwoLanguages(), Driver);
  EFI_HANDLE Back = nullptr;
  EXPECT_EQ(Db->GetPackageListHandle(Db, H, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Driver);
  EXPECT_EQ(Db->GetPackageListHandle(Db, H, nullptr), EFI_INVALID_PARAMETER);
  // This call answers an unknown handle with an invalid parameter, where the other database calls
  // tested here say "not found".
  EXPECT_EQ(Db->GetPackageListHandle(Db, reinterpret_cast<EFI_HII_HANDLE>(8), &Back), EFI_INVALID_PARAMETER);

  auto Paths = HiiPackagesOfList(H, EFI_HII_PACKAGE_DEVICE_PATH);
  ASSERT_EQ(Paths.size(), 1u);
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Paths[0].Header);
  // Skips the 4-byte package header. What remains must be the whole path, end node included.
  EXPECT_EQ(Bytes(P + 4, P + Paths[0].Size), Bytes(Path, Path + sizeof Path));
  EFI_HII_HANDLE Found[2];
  UINTN Size = sizeof Found;
  ASSERT_EQ(Db->ListPackageLists(Db, EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Size, Found), EFI_SUCCESS);
  // There is room for two handles, and Size has to shrink to the single one found.
  EXPECT_EQ(Size, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(Found[0], H);

  // The same GUID may be published again for another driver.
  EXPECT_NE(Publish(TwoLanguages(), nullptr), nullptr);
}

TEST_F(HiiTest, BrokenFormsFontAndDevicePathPackagesAreRefused) {
  // Wraps any body in a correct header, so whatever is wrong in a case lies in the body and not in
  // the package length.
  auto Package = [](UINT8 Type, const Bytes &Body) {
    Bytes Out;
    PutHeader(Out, (UINT32)(4 + Body.size()), Type);
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  };
  const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
  Bytes Vendor = {0x01, 0x04, 0x14, 0x00};
  // Fills the node up to the 20 bytes (0x14) that its length field declares.
  Vendor.resize(20, 0x11);
  Bytes VendorThenEnd = Vendor;
  VendorThenEnd.insert(VendorThenEnd.end(), End.begin(), End.end());
  // Simple font: two narrow glyphs of 22 bytes.
  Bytes TwoNarrow = {2, 0, 0, 0};
  TwoNarrow.resize(4 + 44, 0);
  Bytes PaddedNarrow = TwoNarrow;
  // The counts still say two narrow glyphs and no wide one, so the 64 extra bytes belong to no
  // glyph. Such padding is accepted.
  PaddedNarrow.resize(TwoNarrow.size() + 64, 0);
  // Two narrow glyphs and one wide one claimed, but only 30 bytes of the wide one present.
  Bytes OneWideCut = {2, 0, 1, 0};
  // A wide glyph takes 44 bytes, so 30 leave it incomplete although the two narrow ones are whole.
  OneWideCut.resize(4 + 44 + 30, 0);
  // Font: HdrSize, GlyphBlockOffset, cell info (10), style (4), family "A", then an end glyph block.
  Bytes Font;
  Put32(Font, 30), Put32(Font, 30);
  // The header adds up to 4 bytes of package header, 4 + 4 for the offsets, 14 for cell info and
  // style and 4 for the family name, which is the 30 written above.
  Font.resize(Font.size() + 14, 0);
  PutText(Font, u"A");
  Font.push_back(0x00);
  Bytes FontPastEnd = Font;
  // Replaces the second offset, where the glyph blocks start, with 64. The package is only 31
  // bytes long.
  std::memcpy(FontPastEnd.data() + 4, "\x40\0\0\0", 4);
  // In a form opcode the second byte holds the length in its low seven bits, and its top bit opens
  // a scope: 0x82 is 2 bytes long and 0x86 is 6, both opening one. Opcode 0x29 closes a scope, so
  // the first case needs two of them and the second is one short. Lengths of 7 in a 4-byte body
  // and of 1, less than the opcode's own 2-byte header, cover both ends of the range.
  struct {
    const char *Name;
    Bytes Package;
    EFI_STATUS Status;
  } Cases[] = {
      {"forms: a closed scope", Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x82, 0x01, 0x86, 1, 0, 2, 0, 0x29, 2, 0x29, 2}),
       EFI_SUCCESS},
      {"forms: a scope that never closes",
       Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x82, 0x01, 0x86, 1, 0, 2, 0, 0x29, 2}), EFI_INVALID_PARAMETER},
      {"forms: an end without a scope", Package(EFI_HII_PACKAGE_FORMS, {0x02, 0x02, 0x29, 0x02}),
       EFI_INVALID_PARAMETER},
      {"forms: opcode past the package", Package(EFI_HII_PACKAGE_FORMS, {0x02, 0x07, 0, 0}), EFI_INVALID_PARAMETER},
      {"forms: opcode shorter than its header", Package(EFI_HII_PACKAGE_FORMS, {0x02, 0x01, 0, 0}),
       EFI_INVALID_PARAMETER},
      {"device path", Package(EFI_HII_PACKAGE_DEVICE_PATH, VendorThenEnd), EFI_SUCCESS},
      {"device path without its end", Package(EFI_HII_PACKAGE_DEVICE_PATH, Vendor), EFI_INVALID_PARAMETER},
      {"device path with a node past it",
       Package(EFI_HII_PACKAGE_DEVICE_PATH, {0x01, 0x04, 0x40, 0x00, 0x7F, 0xFF, 4, 0}), EFI_INVALID_PARAMETER},
      {"simple font", Package(EFI_HII_PACKAGE_SIMPLE_FONTS, TwoNarrow), EFI_SUCCESS},
      {"simple font padded after its glyphs", Package(EFI_HII_PACKAGE_SIMPLE_FONTS, PaddedNarrow), EFI_SUCCESS},
      {"simple font with a glyph cut",
       Package(EFI_HII_PACKAGE_SIMPLE_FONTS, Bytes(TwoNarrow.begin(), TwoNarrow.end() - 1)), EFI_INVALID_PARAMETER},
      {"simple font whose wide glyph is cut by the length", Package(EFI_HII_PACKAGE_SIMPLE_FONTS, OneWideCut),
       EFI_INVALID_PARAMETER},
      {"font", Package(EFI_HII_PACKAGE_FONTS, Font), EFI_SUCCESS},
      {"font header past the package", Package(EFI_HII_PACKAGE_FONTS, FontPastEnd), EFI_INVALID_PARAMETER},
  };
  for (const auto &C : Cases) {
    EFI_HII_HANDLE H = nullptr;
    EXPECT_EQ(Db->NewPackageList(Db, List(PackageList(kListGuid, {C.Package})), nullptr, &H), C.Status) << C.Name;
    // The accepted rows share one GUID, so a list left in place would make the next valid row fail
    // as a duplicate.
    if (H != nullptr) EXPECT_EQ(Db->RemovePackageList(Db, H), EFI_SUCCESS);
  }
}

TEST_F(HiiTest, ChangeCounterGrowsWithEveryChange) {
  EFI_HII_HANDLE H = Publish(TwoLanguages());
  UINT64 Start = HiiListChangeCount(H);
  // Zero is the answer for an unknown handle, as the last line of the test checks, so a live list
  // must start above it.
  EXPECT_NE(Start, 0u);
  Export(H);
  EXPECT_EQ(HiiListChangeCount(H), Start) << "reading changes nothing";
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Str->NewString(Str, H, &Id, "en-US", nullptr, u"Added", nullptr), EFI_SUCCESS);
  UINT64 AfterNew = HiiListChangeCount(H);
  EXPECT_GT(AfterNew, Start);
  ASSERT_EQ(Str->SetString(Str, H, Id, "fr-FR", u"Ajout", nullptr), EFI_SUCCESS);
  UINT64 AfterSet = HiiListChangeCount(H);
  EXPECT_GT(AfterSet, AfterNew);
  EXPECT_EQ(Str->SetString(Str, H, 0x7777, "fr-FR", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(HiiListChangeCount(H), AfterSet) << "a refused change is no change";
  // An update that brings only a forms package must move the counter too, even though the strings
  // stay as they are.
  ASSERT_EQ(Db->UpdatePackageList(Db, H, List(PackageList(kListGuid, {FormPackage({0x02, 0x02})}))), EFI_SUCCESS);
  EXPECT_GT(HiiListChangeCount(H), AfterSet);
  EXPECT_EQ(HiiListChangeCount(reinterpret_cast<EFI_HII_HANDLE>(8)), 0u);
}

// All three calls answer "not found", even the one that tries to select a layout by GUID.
TEST_F(HiiTest, KeyboardLayoutsAreNotKept) {
  UINT16 Length = 0;
  EXPECT_EQ(Db->FindKeyboardLayouts(Db, &Length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Db->GetKeyboardLayout(Db, nullptr, &Length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Db->SetKeyboardLayout(Db, &kListGuid), EFI_NOT_FOUND);
}

TEST_F(HiiTest, FreshPlatformStartsEmpty) {
  Publish(TwoLanguages());
  host::Shutdown();
  host::Boot();
  // The restart brings a new system table, so the pointer held by the fixture has to be renewed
  // before InstallAll() and Locate() run.
  BS = host::SystemTable()->BootServices;
  ASSERT_EQ(InstallAll(), EFI_SUCCESS);
  // Looked up again because Db was found before the restart and belongs to the platform that was
  // shut down.
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  UINTN Size = 0;
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Size, nullptr), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace host::services::testing
