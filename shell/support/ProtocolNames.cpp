// The protocol-name table, the names registered at run time and the look-ups in both directions.
#include "ProtocolNames.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "uefi/Protocol/DriverBinding.h"

#include "ProtocolNamesStrings.h"

// Maps protocol GUIDs to localised names and back, and hands out dump text for a protocol on a
// handle. A row holds just a string number, so the functions that fetch text first make sure the
// HII package behind gProtocolNamesHiiHandle is published. A GUID look-up searches the run-time
// registrations, the extra rows and then the main rows, while a name look-up fetches and compares
// row texts. Registration adds a string to that same package and a row to a pool array, so the two
// are discarded together. Separate helpers choose driver names by language and convert memory
// types and GUID text.
EFI_HII_HANDLE gProtocolNamesHiiHandle;

namespace {

// The package-list GUID under which the names are published for the image.
constexpr EFI_GUID kProtocolNamesPackageGuid = {
    0xB8969637, 0x81DE, 0x43AF, {0xBC, 0x89, 0x24, 0xD9, 0x8F, 0x13, 0xF2, 0xF6}};

// The row files are included twice under different meanings of ROW. This pass keeps the GUID,
// taken as variadic arguments because its initializer contains commas. Both passes read the same
// files in the same order, so an index means the same protocol in the GUID array and in the row
// array.
#define ROW(Id, Dump, ...) {__VA_ARGS__},
const EFI_GUID kMainGuids[] = {
#include "ProtocolNameRows.inc"
};
const EFI_GUID kExtraGuids[] = {
#include "ExtraRows.inc"
};
#undef ROW

// The second pass keeps the string number and the dump routine; Guid stays null until LinkRows
// fills it in.
#define ROW(Id, Dump, ...) {Id, nullptr, Dump},
GUID_NAME_ENTRY kMainRows[] = {
#include "ProtocolNameRows.inc"
    {0, nullptr, nullptr}};
GUID_NAME_ENTRY kExtraRows[] = {
#include "ExtraRows.inc"
    {0, nullptr, nullptr}};
#undef ROW

// Counted from the GUID arrays, which have no closing zero row, so loops up to these counts stop
// before the empty last entry of the row arrays.
constexpr UINTN kMainCount = sizeof(kMainGuids) / sizeof(kMainGuids[0]);
constexpr UINTN kExtraCount = sizeof(kExtraGuids) / sizeof(kExtraGuids[0]);

// Names registered at run time: a pool array grown by one entry per registration.
GUID_NAME_ENTRY *gRegistered;
// Zero exactly while gRegistered is null. The Guid pointers of the registered entries are pool
// copies owned by this array.
UINTN gRegisteredCount;

// The rows point at their GUIDs from the first use on (the arrays stay in read-only data).
void LinkRows() {
  // The first main row doubles as the flag that linking was done, so repeated calls cost one test.
  if (kMainRows[0].Guid != nullptr) return;
  for (UINTN Index = 0; Index < kMainCount; ++Index) kMainRows[Index].Guid = &kMainGuids[Index];
  for (UINTN Index = 0; Index < kExtraCount; ++Index) kExtraRows[Index].Guid = &kExtraGuids[Index];
}

// A linear search that passes over rows without a GUID. The result points into Rows and lives no
// longer than that array.
const GUID_NAME_ENTRY *FindIn(const GUID_NAME_ENTRY *Rows, UINTN Count, const EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Rows[Index].Guid != nullptr && GuidEqual(Rows[Index].Guid, Guid)) return &Rows[Index];
  }
  return nullptr;
}

// Fetches the text of one row after another in Language and stops at the first that equals Name
// apart from case. A row with no string to fetch cannot match.
const GUID_NAME_ENTRY *MatchName(const GUID_NAME_ENTRY *Rows, UINTN Count, const CHAR16 *Name, const CHAR8 *Language) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16 *RowName =
        HiiFetchString(gProtocolNamesHiiHandle, static_cast<EFI_STRING_ID>(Rows[Index].StringId), Language);
    if (RowName == nullptr) continue;
    // The comparison has the shape of a sort callback and takes the addresses of two string
    // pointers, hence the pair.
    const CHAR16 *Pair[2] = {RowName, Name};
    INTN Order = CompareStringsNoCase(&Pair[0], &Pair[1]);
    PoolRelease(RowName);
    if (Order == 0) return &Rows[Index];
  }
  return nullptr;
}

// Builds the number four bits per digit: "1F" gives 0x1, then 0x1F. Count must not exceed 16, or
// the leading digits are shifted out. *Value is written only when all the characters were digits.
BOOLEAN HexDigitsToValue(const CHAR16 *Text, UINTN Count, UINT64 *Value) {
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (!CharIsHexDigit(Text[Index])) return FALSE;
    Result = (Result << 4) | HexDigitCharValue(Text[Index]);
  }
  *Value = Result;
  return TRUE;
}

}  // namespace

EFI_STATUS InitHandleParsingStrings() {
  // Linking does not depend on the package, so the rows can be searched by GUID even when
  // publishing fails.
  LinkRows();
  if (gProtocolNamesHiiHandle != nullptr) return EFI_SUCCESS;
  gProtocolNamesHiiHandle = HiiPublishPackages(&kProtocolNamesPackageGuid, gImageHandle, ProtocolNamesStrings, nullptr);
  return gProtocolNamesHiiHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

VOID FreeHandleParsingStrings() {
  if (gProtocolNamesHiiHandle != nullptr) HiiWithdrawPackages(gProtocolNamesHiiHandle);
  gProtocolNamesHiiHandle = nullptr;
  // The GUID copies go before the array that holds their addresses. Their string numbers belonged
  // to the withdrawn package and would mean nothing in one published later.
  for (UINTN Index = 0; Index < gRegisteredCount; ++Index) PoolRelease(const_cast<EFI_GUID *>(gRegistered[Index].Guid));
  PoolRelease(gRegistered);
  gRegistered = nullptr;
  gRegisteredCount = 0;
}

// Works without the package, as only GUIDs are compared. An entry found among the registered rows
// is valid until the next registration, which replaces that array, or until
// FreeHandleParsingStrings.
const GUID_NAME_ENTRY *FindGuidEntry(const EFI_GUID *Guid) {
  if (Guid == nullptr) return nullptr;
  LinkRows();
  const GUID_NAME_ENTRY *Entry = gRegistered != nullptr ? FindIn(gRegistered, gRegisteredCount, Guid) : nullptr;
  if (Entry == nullptr) Entry = FindIn(kExtraRows, kExtraCount, Guid);
  if (Entry == nullptr) Entry = FindIn(kMainRows, kMainCount, Guid);
  return Entry;
}

CHAR16 *ProtocolGuidToName(const EFI_GUID *Guid, const CHAR8 *Language) {
  const GUID_NAME_ENTRY *Entry = FindGuidEntry(Guid);
  if (Entry == nullptr || EFI_ERROR(InitHandleParsingStrings())) return nullptr;
  return HiiFetchString(gProtocolNamesHiiHandle, static_cast<EFI_STRING_ID>(Entry->StringId), Language);
}

// Searches the fixed tables before the registered names, so a registered name that repeats a table
// name does not hide it. The GUID handed back stays owned here: a table GUID is permanent, a
// registered one lasts until FreeHandleParsingStrings.
EFI_STATUS ProtocolNameToGuid(const CHAR16 *Name, const CHAR8 *Language, const EFI_GUID **Guid) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(InitHandleParsingStrings())) return EFI_NOT_FOUND;
  const GUID_NAME_ENTRY *Entry = MatchName(kExtraRows, kExtraCount, Name, Language);
  if (Entry == nullptr) Entry = MatchName(kMainRows, kMainCount, Name, Language);
  if (Entry == nullptr && gRegistered != nullptr) Entry = MatchName(gRegistered, gRegisteredCount, Name, Language);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  *Guid = Entry->Guid;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterProtocolName(const EFI_GUID *Guid, const CHAR16 *Name) {
  EFI_STATUS Status = InitHandleParsingStrings();
  if (EFI_ERROR(Status)) return Status;
  if (Guid == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // Refusing known GUIDs keeps a registration from shadowing a table row, although FindGuidEntry
  // looks at the registered rows first.
  if (FindGuidEntry(Guid) != nullptr) return EFI_ACCESS_DENIED;
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  CHAR8 *Languages = HiiQueryLanguages(gProtocolNamesHiiHandle);
  if (Strings == nullptr || Languages == nullptr) {
    PoolRelease(Languages);
    return EFI_OUT_OF_RESOURCES;
  }
  // The string gets its number in the first language and the same number in every other one.
  EFI_STRING_ID StringId = 0;
  // Stands as the result if the list holds no language that can take the name.
  Status = EFI_OUT_OF_RESOURCES;
  CHAR8 *Cursor = Languages;
  // Cuts the semicolon-separated list in place, one code at a time. For "en;x-UEFI-a;fr",
  // NewString assigns a number for "en", the private code is skipped, and SetString stores the
  // name for "fr" under that same number.
  while (*Cursor != 0) {
    CHAR8 *End = Cursor;
    while (*End != 0 && *End != ';') ++End;
    CHAR8 Saved = *End;
    *End = 0;
    // The test stops at the first mismatch, so a code shorter than the prefix is not read past its
    // terminator.
    bool Private = Cursor[0] == 'x' && Cursor[1] == '-' && Cursor[2] == 'U' && Cursor[3] == 'E' && Cursor[4] == 'F' &&
                   Cursor[5] == 'I';
    if (!Private) {
      Status = StringId == 0
                   ? Strings->NewString(Strings, gProtocolNamesHiiHandle, &StringId, Cursor, nullptr, Name, nullptr)
                   : Strings->SetString(Strings, gProtocolNamesHiiHandle, StringId, Cursor, Name, nullptr);
    }
    *End = Saved;
    if (!Private && EFI_ERROR(Status)) break;
    Cursor = Saved == 0 ? End : End + 1;
  }
  PoolRelease(Languages);
  if (EFI_ERROR(Status)) return Status;

  auto *Copy = static_cast<EFI_GUID *>(PoolAllocCopy(sizeof(EFI_GUID), Guid));
  auto *Grown = static_cast<GUID_NAME_ENTRY *>(PoolAlloc((gRegisteredCount + 1) * sizeof(GUID_NAME_ENTRY)));
  // The old array stays in use until both allocations have succeeded.
  if (Copy == nullptr || Grown == nullptr) {
    PoolRelease(Copy);
    PoolRelease(Grown);
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy carries the GUID pointers over to the new array, so just the old array is released
  // afterwards and not the GUIDs. Pointers returned by ProtocolNameToGuid therefore survive the
  // growth.
  if (gRegisteredCount != 0) MemoryCopy(Grown, gRegistered, gRegisteredCount * sizeof(GUID_NAME_ENTRY));
  Grown[gRegisteredCount] = {StringId, Copy, nullptr};
  PoolRelease(gRegistered);
  gRegistered = Grown;
  ++gRegisteredCount;
  return EFI_SUCCESS;
}

UINTN KnownGuidCount() { return kExtraCount + kMainCount + gRegisteredCount; }

EFI_STATUS ListKnownGuids(EFI_GUID *Guids, UINTN *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = KnownGuidCount();
  if (*Count < Needed || Guids == nullptr) {
    *Count = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Out = 0;
  // Same order as the sum in KnownGuidCount: extra, main, registered.
  for (UINTN Index = 0; Index < kExtraCount; ++Index) Guids[Out++] = kExtraGuids[Index];
  for (UINTN Index = 0; Index < kMainCount; ++Index) Guids[Out++] = kMainGuids[Index];
  for (UINTN Index = 0; Index < gRegisteredCount; ++Index) Guids[Out++] = *gRegistered[Index].Guid;
  return EFI_SUCCESS;
}

CHAR16 *DumpProtocolOnHandle(EFI_HANDLE Handle, const EFI_GUID *Guid, BOOLEAN Verbose) {
  if (Handle == nullptr || Guid == nullptr) return nullptr;
  const GUID_NAME_ENTRY *Entry = FindGuidEntry(Guid);
  // Registered names have no dump routine, so they end here with null, as do table rows without
  // one.
  if (Entry == nullptr || Entry->DumpFn == nullptr || EFI_ERROR(InitHandleParsingStrings())) return nullptr;
  return Entry->DumpFn(Handle, Verbose);
}

CHAR8 *PickDriverLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *Language) {
  if (SupportedLanguages == nullptr) return nullptr;
  CHAR8 *Platform = nullptr;
  ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Platform), nullptr);
  const CHAR8 *Empty = "";
  // Candidates run in order of preference: the caller's language, the platform's, then the
  // supported list itself as a last resort. The final null ends the arguments, so a missing
  // language must not be passed as null.
  CHAR8 *Best = ChooseBestLanguage(SupportedLanguages, FALSE, Language != nullptr ? Language : Empty,
                                   Platform != nullptr ? Platform : Empty, SupportedLanguages, nullptr);
  PoolRelease(Platform);
  return Best;
}

const CHAR16 *GetDriverNameOfHandle(EFI_HANDLE ImageHandle, const CHAR8 *Language) {
  if (ImageHandle == nullptr) return nullptr;
  // The newer protocol is tried first; a missing interface, no usable language or a failing driver
  // call moves on to the older one.
  const EFI_GUID *Guids[2] = {&gEfiComponentName2ProtocolGuid, &gEfiComponentNameProtocolGuid};
  for (const EFI_GUID *Guid : Guids) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(
            gBS->OpenProtocol(ImageHandle, Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        Interface == nullptr) {
      continue;
    }
    // Both protocols lay out their members alike, so one type serves for either; they differ in
    // the format of the language codes.
    auto *Names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
    // Version 1 names its languages in ISO 639-2 codes; pick among them by prefix as the driver expects.
    CHAR8 *Best = Guid == Guids[0]
                      ? PickDriverLanguage(Names->SupportedLanguages, Language)
                      : ChooseBestLanguage(Names->SupportedLanguages, TRUE, Language != nullptr ? Language : "",
                                           Names->SupportedLanguages, nullptr);
    CHAR16 *Name = nullptr;
    EFI_STATUS Status = Best != nullptr ? Names->GetDriverName(Names, Best, &Name) : EFI_UNSUPPORTED;
    PoolRelease(Best);
    if (!EFI_ERROR(Status) && Name != nullptr) return Name;
  }
  return nullptr;
}

CHAR16 *MemoryTypeName(UINT32 MemoryType) {
  static const CHAR16 *const kNames[] = {u"EfiReservedMemoryType",
                                         u"EfiLoaderCode",
                                         u"EfiLoaderData",
                                         u"EfiBootServicesCode",
                                         u"EfiBootServicesData",
                                         u"EfiRuntimeServicesCode",
                                         u"EfiRuntimeServicesData",
                                         u"EfiConventionalMemory",
                                         u"EfiUnusableMemory",
                                         u"EfiACPIReclaimMemory",
                                         u"EfiACPIMemoryNVS",
                                         u"EfiMemoryMappedIO",
                                         u"EfiMemoryMappedIOPortSpace",
                                         u"EfiPalCode"};
  // Types 0 to 13 index the table directly and 15 is named separately; other values give null.
  const CHAR16 *Name = MemoryType < 14 ? kNames[MemoryType] : MemoryType == 15 ? u"EfiMaxMemoryType" : nullptr;
  return Name == nullptr ? nullptr : static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
}

EFI_STATUS TextToGuid(const CHAR16 *Text, EFI_GUID *Guid) {
  if (Text == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  static const UINTN kGroups[5] = {8, 4, 4, 4, 12};
  UINT64 Values[5];
  UINTN Offset = 0;
  // The groups start at offsets 0, 9, 14, 19 and 24. Guid is written after the last group has
  // parsed, so a rejected text leaves it unchanged.
  for (UINTN Group = 0; Group < 5; ++Group) {
    for (UINTN Index = 0; Index < kGroups[Group]; ++Index) {
      if (Text[Offset + Index] == 0) return EFI_UNSUPPORTED;
    }
    if (!HexDigitsToValue(Text + Offset, kGroups[Group], &Values[Group])) return EFI_UNSUPPORTED;
    Offset += kGroups[Group];
    if (Group < 4) {
      if (Text[Offset] != u'-') return EFI_UNSUPPORTED;
      ++Offset;
    }
  }
  Guid->Data1 = static_cast<UINT32>(Values[0]);
  Guid->Data2 = static_cast<UINT16>(Values[1]);
  Guid->Data3 = static_cast<UINT16>(Values[2]);
  // Data4 keeps the order of the text, high byte first: a fourth group of "BC89" gives 0xBC and
  // then 0x89.
  Guid->Data4[0] = static_cast<UINT8>(Values[3] >> 8);
  Guid->Data4[1] = static_cast<UINT8>(Values[3]);
  // The shifts run 40, 32, 24, 16, 8, 0, taking the twelve digits of the last group two at a time
  // from the left.
  for (UINTN Index = 0; Index < 6; ++Index) Guid->Data4[2 + Index] = static_cast<UINT8>(Values[4] >> (40 - 8 * Index));
  return EFI_SUCCESS;
}
