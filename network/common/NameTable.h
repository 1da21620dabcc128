// Language/name tables behind the component-name protocols.
#pragma once
#include "../../uefi/Uefi.h"

// Language: ";"-separated RFC 4646 tags, or concatenated three-letter ISO 639-2 codes. A table is an
// array ended by an entry whose Language is null.
struct LANGUAGE_NAME_ENTRY {
  CHAR8 *Language;
  CHAR16 *Name;
};

// The name for Language in Table. EFI_UNSUPPORTED when Language is not in SupportedLanguages or no entry
// holds it (a null Table holds nothing). Iso639 selects three-letter codes, else RFC 4646 tags. *Name
// points into the table. EFI_INVALID_PARAMETER for a null Language or Name.
EFI_STATUS LookupNameByLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                const LANGUAGE_NAME_ENTRY *Table, CHAR16 **Name, BOOLEAN Iso639);
// Replaces *Table by a table one entry longer holding copies of Language and Name (the old one is
// freed). EFI_UNSUPPORTED: Language not supported; EFI_ALREADY_STARTED: already in the table;
// EFI_OUT_OF_RESOURCES (the table is left as it was).
EFI_STATUS NameTableAdd(const CHAR8 *Language, const CHAR8 *SupportedLanguages, LANGUAGE_NAME_ENTRY **Table,
                        const CHAR16 *Name, BOOLEAN Iso639);
// Frees every Language and Name and the table (null allowed).
VOID NameTableFree(LANGUAGE_NAME_ENTRY *Table);
// The little-endian 24-bit value at Address.
UINT32 GetUnaligned24(const VOID *Address);
