// The simple-font package of the menu application, laid out at compile time.
#include "MenuFont.h"

#include "FrontPageForms.h"
#include "library/hii/HiiHelpers.h"

namespace {

constexpr UINTN kPackageBytes = 3484;
constexpr UINTN kNarrowGlyphBytes = 22;  // weight (2), attributes (1), 19 rows of 8 pixels
constexpr UINTN kGlyphRows = 19;
constexpr UINTN kDeclaredGlyphs = 8;

// Rows 5 to 13 of each letter (the others blank); the leftmost pixel is the high bit.
constexpr UINT8 kLetters[7][9] = {
    {0xC6, 0x66, 0x36, 0x3C, 0x18, 0x3C, 0x6C, 0xC6, 0xC3},  // alef
    {0xFC, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0xFF, 0xFF},  // bet
    {0x38, 0x0C, 0x0C, 0x0C, 0x0C, 0x1C, 0x3C, 0x6C, 0xCC},  // gimel
    {0xFF, 0xFF, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C},  // dalet
    {0xFE, 0x06, 0x06, 0x06, 0xC6, 0xC6, 0xC6, 0xC6, 0xC6},  // he
    {0x38, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18},  // vav
    {0x7E, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18},  // zayin
};
constexpr UINTN kFirstLetterRow = 5;

// As HiiPublishPackages takes a package: a UINT32 total length (those 4 bytes included), then the package.
struct FontImage {
  UINT8 Bytes[4 + kPackageBytes];
  constexpr FontImage() : Bytes{} {
    UINT32 Total = 4 + kPackageBytes;
    for (UINTN Index = 0; Index < 4; ++Index) Bytes[Index] = static_cast<UINT8>(Total >> (8 * Index));
    UINT8 *Package = Bytes + 4;
    // Package header: 24-bit length, type; then the narrow and wide glyph counts.
    Package[0] = static_cast<UINT8>(kPackageBytes);
    Package[1] = static_cast<UINT8>(kPackageBytes >> 8);
    Package[2] = static_cast<UINT8>(kPackageBytes >> 16);
    Package[3] = EFI_HII_PACKAGE_SIMPLE_FONTS;
    Package[4] = static_cast<UINT8>(kDeclaredGlyphs);
    for (UINTN Letter = 0; Letter < 7; ++Letter) {
      UINT8 *Glyph = Package + 8 + Letter * kNarrowGlyphBytes;
      UINT16 Weight = static_cast<UINT16>(0x05D0 + Letter);
      Glyph[0] = static_cast<UINT8>(Weight);
      Glyph[1] = static_cast<UINT8>(Weight >> 8);
      for (UINTN Row = 0; Row < 9; ++Row) Glyph[3 + kFirstLetterRow + Row] = kLetters[Letter][Row];
    }
  }
};
static_assert(8 + kDeclaredGlyphs * kNarrowGlyphBytes <= kPackageBytes && kGlyphRows + 3 == kNarrowGlyphBytes);

constexpr FontImage kFontImage;

}  // namespace

EFI_HII_HANDLE PublishMenuFont(EFI_HANDLE ImageHandle) {
  return HiiPublishPackages(&FrontPageFontListId, ImageHandle, kFontImage.Bytes, nullptr);
}
