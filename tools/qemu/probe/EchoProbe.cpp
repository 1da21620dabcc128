// A small image for checking our images on the real firmware: it prints a banner, whether its base
// relocations were applied, its load options and its HII strings as the firmware reads them back, then
// reads one line from ConIn (echoing it), prints the line back and returns. A driven test checks each.
#include "EchoProbeStrings.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/Hii.h"

namespace {

constexpr UINTN kLineMax = 80;

// An address stored in data needs a base relocation (code reaches it PC-relatively and needs none), so
// comparing the two shows whether the firmware applied our relocation directory. volatile keeps the
// compiler from folding the load.
const CHAR16 kRelocationTarget[] = u"relocated";
const CHAR16 *volatile gRelocatedAddress = kRelocationTarget;

void Print(const CHAR16 *Text) { gST->ConOut->OutputString(gST->ConOut, Text); }

void PrintNumber(UINT64 Value, UINT32 Base) {
  CHAR16 Digits[21];
  UINTN At = ARRAY_SIZE(Digits) - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = u"0123456789ABCDEF"[Value % Base];
    Value /= Base;
  } while (Value != 0);
  Print(Digits + At);
}

// Prints the load options when they hold text; the firmware passes its bootargs here.
void PrintLoadOptions(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))))
    return;
  if (Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < sizeof(CHAR16)) return;
  // The options need not end with a NUL inside their size; copy what fits and terminate it ourselves.
  CHAR16 Options[kLineMax + 1];
  const CHAR16 *From = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Count = Loaded->LoadOptionsSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Count && Length < kLineMax && From[Length] != 0) {
    Options[Length] = From[Length];
    ++Length;
  }
  Options[Length] = 0;
  Print(u"Load options: ");
  Print(Options);
  Print(u"\r\n");
}

// Publishes the compiled package array as a package list (GUID, length, the packages without the
// array's 4-byte length prefix, end package), the way every image of ours does it. Null on failure.
EFI_HII_HANDLE PublishStrings(EFI_HII_DATABASE_PROTOCOL *Database) {
  static constexpr EFI_GUID kProbePackageListGuid = {
      0x6A1C9F3E, 0x52B7, 0x4D0E, {0x9B, 0x41, 0x7E, 0x2F, 0x0C, 0x13, 0xA5, 0x88}};
  const UINT8 *Array = EchoProbeStrings;
  UINT32 ArrayLength = Array[0] | (Array[1] << 8) | (Array[2] << 16) | (static_cast<UINT32>(Array[3]) << 24);
  UINT32 ListLength = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + (ArrayLength - 4) + 4;
  UINT8 *List = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, ListLength, reinterpret_cast<VOID **>(&List)))) return nullptr;
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  Header->PackageListGuid = kProbePackageListGuid;
  Header->PackageLength = ListLength;
  __builtin_memcpy(List + sizeof(EFI_HII_PACKAGE_LIST_HEADER), Array + 4, ArrayLength - 4);
  const UINT8 End[4] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
  __builtin_memcpy(List + ListLength - 4, End, 4);
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Database->NewPackageList(Database, Header, nullptr, &Handle);
  gBS->FreePool(List);  // the database keeps its own copy
  if (EFI_ERROR(Status)) {
    Print(u"HII: NewPackageList failed, status 0x");
    PrintNumber(Status, 16);
    Print(u"\r\n");
    return nullptr;
  }
  return Handle;
}

// Prints the package list's languages, then "HII <language> #<id>: <text>" (or "not found") for each
// string in each language; string 1 is the language's own name.
void ShowStrings() {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database))) ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings)))) {
    Print(u"HII: no database or string protocol\r\n");
    return;
  }
  EFI_HII_HANDLE Handle = PublishStrings(Database);
  if (Handle == nullptr) return;
  CHAR8 Languages[64];
  UINTN LanguagesSize = sizeof(Languages);
  if (!EFI_ERROR(Strings->GetLanguages(Strings, Handle, Languages, &LanguagesSize))) {
    CHAR16 Wide[64];
    UINTN Index = 0;
    for (; Index + 1 < ARRAY_SIZE(Wide) && Languages[Index] != 0; ++Index)
      Wide[Index] = static_cast<UINT8>(Languages[Index]);
    Wide[Index] = 0;
    Print(u"HII languages: ");
    Print(Wide);
    Print(u"\r\n");
  }
  const CHAR8 *Tags[] = {"en-US", "fr-FR"};
  const CHAR16 *WideTags[] = {u"en-US", u"fr-FR"};
  const EFI_STRING_ID Ids[] = {1, STR_PROBE_GREETING, STR_PROBE_ESCAPES};
  for (UINTN Tag = 0; Tag < ARRAY_SIZE(Tags); ++Tag) {
    for (EFI_STRING_ID Id : Ids) {
      CHAR16 Text[kLineMax];
      UINTN Size = sizeof(Text);
      EFI_STATUS Status = Strings->GetString(Strings, Tags[Tag], Handle, Id, Text, &Size, nullptr);
      Print(u"HII ");
      Print(WideTags[Tag]);
      Print(u" #");
      PrintNumber(Id, 10);
      Print(u": ");
      Print(Status == EFI_SUCCESS ? Text : Status == EFI_NOT_FOUND ? u"not found" : u"error");
      Print(u"\r\n");
    }
  }
}

// Reads keys until Enter, echoing printable ones and honouring backspace. Line receives the text.
EFI_STATUS ReadLine(CHAR16 *Line, UINTN Capacity) {
  UINTN Length = 0;
  Line[0] = 0;
  while (true) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
    EFI_INPUT_KEY Key = {};
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status)) return Status;
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN || Key.UnicodeChar == CHAR_LINEFEED) return EFI_SUCCESS;
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Length > 0) {
        Line[--Length] = 0;
        Print(u"\b \b");
      }
      continue;
    }
    if (Key.UnicodeChar < 0x20 || Length + 1 >= Capacity) continue;
    Line[Length++] = Key.UnicodeChar;
    Line[Length] = 0;
    CHAR16 Echo[2] = {Key.UnicodeChar, 0};
    Print(Echo);
  }
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Print(u"EchoProbe: ready\r\n");
  Print(gRelocatedAddress == kRelocationTarget ? u"Relocations: applied\r\n" : u"Relocations: NOT applied\r\n");
  PrintLoadOptions(ImageHandle);
  ShowStrings();
  Print(u"Type a line: ");
  CHAR16 Line[kLineMax + 1];
  EFI_STATUS Status = ReadLine(Line, kLineMax + 1);
  if (EFI_ERROR(Status)) {
    Print(u"\r\nEchoProbe: reading the console failed\r\n");
    return Status;
  }
  Print(u"\r\nYou typed: ");
  Print(Line);
  Print(u"\r\n");
  return EFI_SUCCESS;
}
