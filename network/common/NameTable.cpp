// Language/name tables of the component-name protocols.
#include "NameTable.h"

#include "../../library/memory/Memory.h"
#include "../../library/strings/Strings.h"

namespace {

// Whether Language appears in List: three bytes at a time for ISO 639-2 codes, else as one of the
// ";"-separated RFC 4646 tags exactly.
BOOLEAN LanguageInList(const CHAR8 *Language, const CHAR8 *List, BOOLEAN Iso639) {
  // A null list holds nothing, so a null SupportedLanguages ends as EFI_UNSUPPORTED in both
  // callers.
  if (Language == nullptr || List == nullptr) return FALSE;
  if (Iso639) {
    // The 24-bit read below takes three bytes, so a shorter code must be turned away first.
    if (AsciiLengthBounded(Language, 3) < 3) return FALSE;
    UINT32 Wanted = GetUnaligned24(Language);
    UINTN Length = AsciiLength(List);
    // Whole codes only: "engfra" is compared at offsets 0 and 3, never across a boundary as "ngf",
    // and a tail of one or two characters is ignored.
    for (UINTN Offset = 0; Offset + 3 <= Length; Offset += 3) {
      if (GetUnaligned24(List + Offset) == Wanted) return TRUE;
    }
    return FALSE;
  }
  UINTN Wanted = AsciiLength(Language);
  const CHAR8 *Tag = List;
  while (*Tag != 0) {
    UINTN TagLength = 0;
    while (Tag[TagLength] != 0 && Tag[TagLength] != ';') ++TagLength;
    // The length test keeps "en" from matching the start of "en-US".
    if (TagLength == Wanted && AsciiCompareN(Tag, Language, Wanted) == 0) return TRUE;
    Tag += TagLength;
    if (*Tag == ';') ++Tag;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS LookupNameByLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                const LANGUAGE_NAME_ENTRY *Table, CHAR16 **Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (!LanguageInList(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  // No table yet is a table without entries.
  for (const LANGUAGE_NAME_ENTRY *Entry = Table; Entry != nullptr && Entry->Language != nullptr; ++Entry) {
    // An entry's Language may itself be a list; the first entry that contains the code wins.
    if (LanguageInList(Language, Entry->Language, Iso639)) {
      *Name = Entry->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS NameTableAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages, LANGUAGE_NAME_ENTRY **Table,
                        const CHAR16 *Name, BOOLEAN Iso639) {
  if (Language == nullptr || Table == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (!LanguageInList(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  UINTN Count = 0;
  if (*Table != nullptr) {
    for (; (*Table)[Count].Language != nullptr; ++Count) {
      // When no entry matches, the loop leaves Count at the index of the terminating entry.
      if (LanguageInList(Language, (*Table)[Count].Language, Iso639)) return EFI_ALREADY_STARTED;
    }
  }
  // Room for the old entries, the new one and the terminating entry.
  auto *Grown = static_cast<LANGUAGE_NAME_ENTRY *>(PoolAllocZeroed((Count + 2) * sizeof(LANGUAGE_NAME_ENTRY)));
  auto *LanguageCopy = static_cast<CHAR8 *>(PoolAllocCopy(AsciiByteSize(Language), Language));
  auto *NameCopy = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
  // *Table is not touched until all three allocations exist, so a failure only has to drop the new
  // pieces.
  if (Grown == nullptr || LanguageCopy == nullptr || NameCopy == nullptr) {
    PoolRelease(Grown);
    PoolRelease(LanguageCopy);
    PoolRelease(NameCopy);
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy is shallow: the string pointers move to the new array, so only the old array is freed
  // below, not its strings.
  if (Count > 0) MemoryCopy(Grown, *Table, Count * sizeof(LANGUAGE_NAME_ENTRY));
  // This overwrites the old end position; the entry after it stays zero from the allocation and
  // ends the table.
  Grown[Count].Language = LanguageCopy;
  Grown[Count].Name = NameCopy;
  if (*Table != nullptr) PoolRelease(*Table);
  *Table = Grown;
  return EFI_SUCCESS;
}

VOID NameTableFree(LANGUAGE_NAME_ENTRY *Table) {
  if (Table == nullptr) return;
  for (LANGUAGE_NAME_ENTRY *Entry = Table; Entry->Language != nullptr; ++Entry) {
    // Both strings belong to the table, being the copies made by NameTableAdd, so a name obtained
    // from a lookup dies here as well.
    PoolRelease(Entry->Language);
    PoolRelease(Entry->Name);
  }
  PoolRelease(Table);
}

UINT32 GetUnaligned24(const VOID *Address) {
  const auto *Bytes = static_cast<const UINT8 *>(Address);
  // Reading single bytes needs no alignment. "eng" (0x65, 0x6E, 0x67) gives 0x676E65.
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16);
}
