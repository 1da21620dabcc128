// EFI_HII_STRING_PROTOCOL over the string packages of the database's package lists.
// A string id means the same string in every language of a list; id 0 is never a string.
#include <cstring>

#include "host/services/HiiStore.h"
#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"

namespace host::services {
namespace {
using namespace detail;

constexpr size_t kMaxPackageLength = 0xFFFFFF;  // 24-bit package length

HiiStringPackage *FindLanguage(HiiPackageList &List, const char *Language, HiiPackage **Package = nullptr) {
  for (HiiPackage &P : List.Packages)
    if (P.Strings && SameLanguage(P.Strings->Primary(), Language)) {
      if (Package != nullptr) *Package = &P;
      return P.Strings.get();
    }
  return nullptr;
}

// Ids handed out so far in the list: the longest string table of its languages.
size_t IdsInUse(const HiiPackageList &List) {
  size_t Count = 0;
  for (const HiiPackage &P : List.Packages)
    if (P.Strings && P.Strings->Strings.size() > Count) Count = P.Strings->Strings.size();
  return Count;
}

size_t StrLen16(const CHAR16 *S) {
  size_t N = 0;
  while (S[N] != 0) ++N;
  return N;
}

// The font id for a font description in this package, adding a font block when it is new.
bool FontIdFor(HiiStringPackage &P, const EFI_FONT_INFO *Info, UINT8 *Id) {
  std::u16string Name(Info->FontName, StrLen16(Info->FontName));
  unsigned Next = 0;
  for (const HiiFont &F : P.Fonts) {
    if (F.Size == Info->FontSize && F.Style == Info->FontStyle && F.Name == Name) {
      *Id = F.Id;
      return true;
    }
    if (F.Id >= Next) Next = F.Id + 1u;
  }
  if (Next > 0xFF) return false;
  P.Fonts.push_back(HiiFont{(UINT8)Next, Info->FontSize, Info->FontStyle, std::move(Name)});
  *Id = (UINT8)Next;
  return true;
}

// Adds the string under the next free id of the list: the given language gets the text (its package is
// created when the list has none), every other language an empty string under the same id. When the
// language's package has no language name yet, LanguageName becomes one first, under an id of its own.
EFI_STATUS NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                     const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *String,
                     const EFI_FONT_INFO *StringFontInfo) {
  if (StringId == nullptr || Language == nullptr || String == nullptr || Language[0] == 0) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;

  bool Created = false;
  HiiPackage *Target = nullptr;
  if (FindLanguage(*List, Language, &Target) == nullptr) {
    HiiStringPackage Fresh;
    Fresh.Language = Language;
    List->Packages.push_back(HiiPackage{EFI_HII_PACKAGE_STRINGS, {}, std::make_unique<HiiStringPackage>(Fresh)});
    Target = &List->Packages.back();
    Created = true;
  }
  auto Undo = [&] {
    if (Created) List->Packages.pop_back();
  };
  bool NameToo = LanguageName != nullptr && Target->Strings->LanguageName == 0;
  size_t First = IdsInUse(*List) + 1;
  size_t Id = First + (NameToo ? 1 : 0);
  if (Id > 0xFFFF) return Undo(), EFI_OUT_OF_RESOURCES;

  // Work on copies so that a failure leaves every language as it was.
  std::vector<std::pair<HiiPackage *, HiiStringPackage>> Changed;
  for (HiiPackage &P : List->Packages)
    if (P.Strings) Changed.emplace_back(&P, *P.Strings);
  bool Ok = true;
  for (auto &[Package, Copy] : Changed) {
    Copy.Strings.resize(First - 1);
    bool IsTarget = Package == Target;
    if (NameToo) {
      HiiStringEntry Name;
      if (IsTarget) {
        Name.Text.assign(LanguageName, StrLen16(LanguageName));
        Copy.LanguageName = (EFI_STRING_ID)First;
      }
      Copy.Strings.push_back(std::move(Name));
    }
    HiiStringEntry Entry;
    if (IsTarget) {
      Entry.Text.assign(String, StrLen16(String));
      if (StringFontInfo != nullptr) {
        UINT8 FontId = 0;
        if (!FontIdFor(Copy, StringFontInfo, &FontId)) Ok = false;
        Entry.FontId = FontId;
      }
    }
    Copy.Strings.push_back(std::move(Entry));
  }
  std::vector<std::vector<UINT8>> Bytes;
  for (auto &[Package, Copy] : Changed) {
    if (!Ok) break;
    Bytes.push_back(SerializeStringPackage(Copy));
    if (Bytes.back().size() > kMaxPackageLength) Ok = false;
  }
  if (!Ok) return Undo(), EFI_OUT_OF_RESOURCES;
  for (size_t I = 0; I < Changed.size(); ++I) {
    *Changed[I].first->Strings = std::move(Changed[I].second);
    Changed[I].first->Bytes = std::move(Bytes[I]);
  }
  *StringId = (EFI_STRING_ID)Id;
  if (Created) NotifyPackage(*Target, PackageList, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  ++List->Changes;
  return EFI_SUCCESS;
}

EFI_STATUS GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                     EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  if (Language == nullptr || StringSize == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  auto Lookup = [&](const HiiStringPackage &P) -> const HiiStringEntry * {
    if (StringId > P.Strings.size() || !P.Strings[StringId - 1]) return nullptr;
    return &*P.Strings[StringId - 1];
  };
  const HiiStringPackage *Package = FindLanguage(*List, Language);
  const HiiStringEntry *Entry = Package != nullptr ? Lookup(*Package) : nullptr;
  if (Entry == nullptr) {
    // Known in another language of the list: the language is what is missing.
    for (const HiiPackage &P : List->Packages)
      if (P.Strings && P.Strings.get() != Package && Lookup(*P.Strings) != nullptr) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  }
  UINTN Needed = (Entry->Text.size() + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, Entry->Text.data(), Entry->Text.size() * sizeof(CHAR16));
  String[Entry->Text.size()] = 0;
  *StringSize = Needed;
  if (StringFontInfo != nullptr) {
    *StringFontInfo = nullptr;
    const HiiFont *Font = Entry->FontId ? Package->Font(*Entry->FontId) : nullptr;
    if (Font != nullptr) {
      size_t Size = OFFSET_OF(EFI_FONT_INFO, FontName) + (Font->Name.size() + 1) * sizeof(CHAR16);
      auto *Info = static_cast<EFI_FONT_INFO *>(PoolAllocate(Size));
      if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
      Info->FontStyle = Font->Style;
      Info->FontSize = Font->Size;
      std::memcpy(Info->FontName, Font->Name.data(), Font->Name.size() * sizeof(CHAR16));
      *StringFontInfo = Info;
    }
  }
  return EFI_SUCCESS;
}

// Replaces the text of an id in one language. An id the list has handed out but this language skips
// is filled in; an id beyond them is not found.
EFI_STATUS SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                     const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  if (Language == nullptr || String == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  HiiPackage *Package = nullptr;
  if (FindLanguage(*List, Language, &Package) == nullptr) return EFI_NOT_FOUND;
  if (StringId > IdsInUse(*List)) return EFI_NOT_FOUND;
  HiiStringPackage Copy = *Package->Strings;
  if (Copy.Strings.size() < StringId) Copy.Strings.resize(StringId);
  HiiStringEntry Entry;
  Entry.Text.assign(String, StrLen16(String));
  if (StringFontInfo != nullptr) {
    UINT8 FontId;
    if (!FontIdFor(Copy, StringFontInfo, &FontId)) return EFI_OUT_OF_RESOURCES;
    Entry.FontId = FontId;
  }
  Copy.Strings[StringId - 1] = std::move(Entry);
  std::vector<UINT8> Bytes = SerializeStringPackage(Copy);
  if (Bytes.size() > kMaxPackageLength) return EFI_OUT_OF_RESOURCES;
  *Package->Strings = std::move(Copy);
  Package->Bytes = std::move(Bytes);
  ++List->Changes;
  return EFI_SUCCESS;
}

// Copies Text and its terminator when it fits; the size protocol of the HII string members.
EFI_STATUS CopyOut(const std::string &Text, CHAR8 *Buffer, UINTN *Size) {
  UINTN Needed = Text.size() + 1;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Text.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                        UINTN *LanguagesSize) {
  if (PackageList == nullptr || LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Languages == nullptr && *LanguagesSize != 0) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  std::string Text;
  for (const HiiPackage &P : List->Packages) {
    if (!P.Strings) continue;
    std::string Primary = P.Strings->Primary();
    if (FindLanguage(*List, Primary.c_str()) != P.Strings.get()) continue;  // listed once
    if (!Text.empty()) Text += ';';
    Text += Primary;
  }
  return CopyOut(Text, Languages, LanguagesSize);
}

EFI_STATUS GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList,
                                 const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                 UINTN *SecondaryLanguagesSize) {
  if (PackageList == nullptr || PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (SecondaryLanguages == nullptr && *SecondaryLanguagesSize != 0) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  const HiiStringPackage *Package = FindLanguage(*List, PrimaryLanguage);
  if (Package == nullptr) return EFI_INVALID_LANGUAGE;
  size_t Semicolon = Package->Language.find(';');
  std::string Secondary = Semicolon == std::string::npos ? std::string() : Package->Language.substr(Semicolon + 1);
  return CopyOut(Secondary, SecondaryLanguages, SecondaryLanguagesSize);
}

EFI_HII_STRING_PROTOCOL gString = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};

}  // namespace

EFI_HII_STRING_PROTOCOL *HiiString() { return &gString; }

}  // namespace host::services
