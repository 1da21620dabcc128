// The HII database's own records, shared by the database and string protocols.
// Package lists are kept as parsed records; string packages as a table of strings by id, written back
// to the package format after every change so that export and the form browser see current bytes.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Protocol/Hii.h"

namespace host::services::detail {

struct HiiFont {
  UINT8 Id;
  UINT16 Size;
  EFI_HII_FONT_STYLE Style;
  std::u16string Name;
};

struct HiiStringEntry {
  std::u16string Text;
  std::optional<UINT8> FontId;
};

struct HiiStringPackage {
  std::string Language;  // the header's field: primary tag, then ";"-separated secondary tags
  CHAR16 LanguageWindow[16] = {};
  EFI_STRING_ID LanguageName = 0;
  std::vector<std::optional<HiiStringEntry>> Strings;  // index = id - 1; empty slots are skipped ids
  std::vector<HiiFont> Fonts;
  std::vector<std::vector<UINT8>> Extensions;  // other extended blocks, kept as they came

  std::string Primary() const { return Language.substr(0, Language.find(';')); }
  const HiiFont *Font(UINT8 Id) const {
    for (const HiiFont &F : Fonts)
      if (F.Id == Id) return &F;
    return nullptr;
  }
};

// Reads a whole string package (header included, Size bytes). nullopt when malformed.
std::optional<HiiStringPackage> ParseStringPackage(const UINT8 *Package, size_t Size);
// Writes the package format: UCS-2 blocks in id order, skips for the gaps, fonts first.
std::vector<UINT8> SerializeStringPackage(const HiiStringPackage &Package);
// Decodes one zero-terminated SCSU string (Unicode Technical Standard #6) of at most Size bytes;
// *Used receives the bytes consumed, terminator included. nullopt when malformed or unterminated.
std::optional<std::u16string> DecodeScsu(const UINT8 *Bytes, size_t Size, size_t *Used);

struct HiiPackage {
  UINT8 Type;
  std::vector<UINT8> Bytes;                   // the package as exported, header included
  std::unique_ptr<HiiStringPackage> Strings;  // string packages only
};

struct HiiPackageList {
  EFI_HII_HANDLE Handle;  // never reused, so a stale handle stays unknown
  EFI_GUID Guid;
  EFI_HANDLE DriverHandle;
  std::vector<HiiPackage> Packages;  // in list order, end package not kept
  UINT64 Changes = 1;                // counts every change of the packages (update, new or set string)
};

// Case-insensitive comparison of two language tags.
bool SameLanguage(const std::string &A, const char *B);

// The list behind an HII handle, or null when the handle is not in the database.
HiiPackageList *FindList(EFI_HII_HANDLE Handle);
// Announces a package to the registered notifications of its type.
void NotifyPackage(const HiiPackage &Package, EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE Kind);
// Empties the database (fresh platform).
void ResetHiiDatabase();

}  // namespace host::services::detail
