// The menu application's start-up and front page: the pages are published, the front page's banner and
// questions built, the page handed to the form browser once, and everything removed when it returns.
#include "FrontPageForms.h"
#include "BootMaint.h"
#include "MenuForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "setup/display/FormRenderer.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/BootLogo.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/Smbios.h"

namespace {

constexpr UINT32 kFrontPageSignature = 0x42435046;  // "FPCB"
// These three ids must stay consecutive: FrontPageOnAction accepts the range from Continue to
// Language and refuses the rest.
constexpr EFI_QUESTION_ID kContinueQuestionId = 0x1000;
constexpr EFI_QUESTION_ID kResetQuestionId = 0x1001;
constexpr EFI_QUESTION_ID kLanguageQuestionId = 0x1002;
// Ids from here up belong to the form set references. They lie above the range that
// FrontPageOnAction accepts, so it answers EFI_UNSUPPORTED for them.
constexpr EFI_QUESTION_ID kFirstReferenceQuestionId = 0x2000;
constexpr UINT32 kGlobalAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Used when PlatformLangCodes can't be read or is empty; codes are separated by semicolons, as
// NextLanguageCode expects.
const CHAR8 kBuiltInLanguageCodes[] = "en;fr;en-US;fr-FR";
// Counts the terminator, so a code longer than 15 characters is cut.
constexpr UINTN kLanguageCodeChars = 16;

// The simple-font package list the application publishes: one package of 3,484 bytes declaring eight
// narrow glyphs (seven letters from U+05D0, then an empty entry) and no wide ones; the rest is zeros.
constexpr EFI_GUID kSimpleFontListId = {0x78941450, 0x90AB, 0x4FB1, {0xB7, 0x5F, 0x58, 0x92, 0x14, 0xE2, 0x4A, 0x0C}};
// Covers the package alone, without the 4-byte prefix of the compiled array.
constexpr UINT32 kSimpleFontPackageLength = 3484;
#pragma pack(push, 1)
// Packed to 2 + 1 + 19 = 22 bytes; padding would shift each glyph after the first.
struct NARROW_GLYPH {
  CHAR16 UnicodeWeight;
  UINT8 Attributes;
  UINT8 GlyphCol1[19];  // rows from the top, bit 7 the leftmost column
};
struct SIMPLE_FONT_PACKAGE_ARRAY {
  UINT32 ArrayLength;  // the compiled-array prefix HiiPublishPackages reads
  UINT32 Header;       // length (24 bits) and type
  UINT16 NumberOfNarrowGlyphs;
  UINT16 NumberOfWideGlyphs;
  NARROW_GLYPH Narrow[8];
  // Fills the package up to its declared length: 3484 - 8 bytes of header and counts - 8 * 22
  // bytes of glyphs = 3300.
  UINT8 Padding[kSimpleFontPackageLength - 8 - 8 * sizeof(NARROW_GLYPH)];
};
#pragma pack(pop)
static_assert(sizeof(SIMPLE_FONT_PACKAGE_ARRAY) == 4 + kSimpleFontPackageLength);
const SIMPLE_FONT_PACKAGE_ARRAY kSimpleFontPackage = {
    4 + kSimpleFontPackageLength,
    kSimpleFontPackageLength | (static_cast<UINT32>(EFI_HII_PACKAGE_SIMPLE_FONTS) << 24),
    8,
    0,
    {
        {0x05D0,
         0,
         {0x00, 0x00, 0x00, 0x00, 0x62, 0x66, 0x36, 0x1C, 0x3C, 0x6C, 0x66, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D1,
         0,
         {0x00, 0x00, 0x00, 0x00, 0xFC, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D2,
         0,
         {0x00, 0x00, 0x00, 0x00, 0x38, 0x08, 0x08, 0x08, 0x08, 0x18, 0x28, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D3,
         0,
         {0x00, 0x00, 0x00, 0x00, 0xFE, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D4,
         0,
         {0x00, 0x00, 0x00, 0x00, 0xFC, 0x04, 0x04, 0x84, 0x84, 0x84, 0x84, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D5,
         0,
         {0x00, 0x00, 0x00, 0x00, 0x30, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0x05D6,
         0,
         {0x00, 0x00, 0x00, 0x00, 0x78, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00}},
        {0, 0, {}},
    },
    {},
};
EFI_HII_HANDLE gSimpleFont = nullptr;

// The null handles and the empty path are filled in by PublishMenuFormSet; the callbacks are ready
// from the start because the browser may call them as soon as the form set is published.
MENU_FORM_SET gFrontPage = {
    kFrontPageSignature, nullptr, nullptr, {MenuExtractNothing, MenuRouteNothing, FrontPageOnAction}, {}};
// A second publication of the front page's strings under its own handle. It outlives gFrontPage,
// so ResetWithPopup still has text to show after the page is withdrawn.
EFI_HII_HANDLE gStringCopy = nullptr;

// Languages of the one-of: the codes of PlatformLangCodes (or the built-in list), their name strings
// (built once per run) and the index of the current one.
CHAR8 *gLanguageCodes = nullptr;
// These ids belong to gFrontPage.HiiHandle and mean nothing once that package list is withdrawn.
EFI_STRING_ID *gLanguageNames = nullptr;
UINTN gLanguageCount = 0;
// Set while the options are built and again when the user picks a language; it stays 0 if no code
// matches PlatformLang.
UINT8 gLanguageIndex = 0;

// Console modes taken once at start.
BOOLEAN gModesCaptured = FALSE;
// The boot values are what SwitchConsoleMode(FALSE) returns to; the setup values come from PCDs.
UINT32 gBootHorizontal = 0, gBootVertical = 0, gSetupHorizontal = 0, gSetupVertical = 0;
UINTN gBootColumns = 0, gBootRows = 0;
constexpr UINTN kSetupColumns = 80, kSetupRows = 25;

// Returns a pool string that the caller owns, or null when memory runs out. If the copy of the
// variable can't be allocated, the built-in list is tried instead.
CHAR8 *ReadLanguageCodes() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(ReadVariableToPool(u"PlatformLangCodes", &gEfiGlobalVariableGuid, &Data, &Size)) && Size > 0) {
    // The extra zeroed byte ends the string even if the variable was stored without a terminator.
    CHAR8 *Codes = static_cast<CHAR8 *>(PoolAllocZeroed(Size + 1));
    if (Codes != nullptr) MemoryCopy(Codes, Data, Size);
    PoolRelease(Data);
    if (Codes != nullptr) return Codes;
  }
  return static_cast<CHAR8 *>(PoolAllocCopy(sizeof kBuiltInLanguageCodes, kBuiltInLanguageCodes));
}

// The language's own name: string 1 of the front page's package in that language, else the code.
EFI_STRING_ID AddLanguageName(const CHAR8 *Code) {
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  CHAR16 Name[64];
  UINTN Size = sizeof Name;
  // Any failure leads to the code itself being shown, including a name that doesn't fit in 64
  // characters with its terminator.
  if (Strings == nullptr ||
      Strings->GetString(Strings, Code, gFrontPage.HiiHandle, 1, Name, &Size, nullptr) != EFI_SUCCESS) {
    UINTN Index = 0;
    for (; Code[Index] != 0 && Index + 1 < 64; ++Index) Name[Index] = static_cast<CHAR16>(Code[Index]);
    Name[Index] = 0;
  }
  return SetStringAllLanguages(gFrontPage.HiiHandle, 0, Name);
}

// Adds the language one-of to Start. The code list and the name strings are built on the first
// call, while the options and the default mark are worked out on every call.
EFI_STATUS AddLanguageQuestion(OPCODE_STREAM *Start) {
  if (gLanguageCodes == nullptr) {
    gLanguageCodes = ReadLanguageCodes();
    if (gLanguageCodes == nullptr) return EFI_OUT_OF_RESOURCES;
    gLanguageCount = 0;
    // A first pass just counts, so that the array can be sized: the built-in list gives 4. The
    // second pass below starts again from the head of the list.
    for (const CHAR8 *Cursor = gLanguageCodes; *Cursor != 0;) {
      CHAR8 Code[kLanguageCodeChars];
      NextLanguageCode(&Cursor, Code, kLanguageCodeChars);
      ++gLanguageCount;
    }
    if (gLanguageCount > 0xFF) gLanguageCount = 0xFF;  // the question's value is 8-bit
    // The spare entry keeps the allocation above zero bytes when the list holds no codes.
    gLanguageNames = static_cast<EFI_STRING_ID *>(PoolAllocZeroed(sizeof(EFI_STRING_ID) * (gLanguageCount + 1)));
    if (gLanguageNames == nullptr) return EFI_OUT_OF_RESOURCES;
    const CHAR8 *Cursor = gLanguageCodes;
    for (UINTN Index = 0; Index < gLanguageCount; ++Index) {
      CHAR8 Code[kLanguageCodeChars];
      NextLanguageCode(&Cursor, Code, kLanguageCodeChars);
      gLanguageNames[Index] = AddLanguageName(Code);
    }
  }
  // If there is no current language, this stays null and no option is marked as the default.
  VOID *Current = nullptr;
  UINTN CurrentSize = 0;
  ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, &Current, &CurrentSize);
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  if (Options == nullptr) {
    PoolRelease(Current);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  const CHAR8 *Cursor = gLanguageCodes;
  for (UINTN Index = 0; Index < gLanguageCount && !EFI_ERROR(Status); ++Index) {
    CHAR8 Code[kLanguageCodeChars];
    NextLanguageCode(&Cursor, Code, kLanguageCodeChars);
    UINT8 Flags = 0;
    UINTN Length = AsciiLength(Code);
    // Accepts a value with or without a terminator but no mere prefix: for "en-US" the code "en"
    // matches two bytes, then finds '-' and is rejected. The size tests keep the reads inside the
    // variable's data.
    if (Current != nullptr && CurrentSize >= Length && MemoryCompare(Current, Code, Length) == 0 &&
        (CurrentSize == Length || static_cast<CHAR8 *>(Current)[Length] == 0)) {
      Flags = EFI_IFR_OPTION_DEFAULT;
      gLanguageIndex = static_cast<UINT8>(Index);
    }
    // An option's value is its position in the code list, which FrontPageOnAction turns back into
    // a code.
    if (AddOneOfOptionOpcode(Options, gLanguageNames[Index], Flags, EFI_IFR_TYPE_NUM_SIZE_8, Index) == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
  }
  PoolRelease(Current);
  // The question has store 0 and the callback flag, so its value comes from and goes to
  // FrontPageOnAction instead of a variable store.
  if (!EFI_ERROR(Status) &&
      AddOneOfOpcode(Start, kLanguageQuestionId, 0, 0, STR_LANGUAGE_SELECT, STR_LANGUAGE_SELECT_HELP,
                     FORM_QUESTION_CALLBACK, EFI_IFR_NUMERIC_SIZE_1, Options) == nullptr)
    Status = EFI_OUT_OF_RESOURCES;
  // The options were a separate stream and are released whether or not the one-of was added.
  FreeOpcodeStream(Options);
  return Status;
}

// A reference to every form set of the front page's class, in database order.
EFI_STATUS AddFormSetReferences(OPCODE_STREAM *Start) {
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  EFI_STATUS Status = EFI_SUCCESS;
  // The list ends with a null handle. The loop also ends at the first failure, after that round's
  // strings have been released.
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr && !EFI_ERROR(Status); ++Index) {
    EFI_STRING_ID Title = 0, Help = 0;
    EFI_GUID FormSet;
    // Skipped handles still advance Index, so the question ids can have gaps: matches at positions
    // 0 and 3 get 0x2000 and 0x2003.
    if (!FindClassFormSet(Handles[Index], &FrontPageClassId, &Title, &Help, &FormSet)) continue;
    CHAR16 *TitleText = MenuStringOrMissing(Handles[Index], Title);
    CHAR16 *HelpText = MenuStringOrMissing(Handles[Index], Help);
    CHAR16 *PathText = DriverPathOfHiiHandle(Handles[Index]);
    // String ids are valid only within their own package list, so the texts are copied into the
    // front page's list and get new ids there.
    EFI_STRING_ID TitleId = TitleText != nullptr ? SetStringAllLanguages(gFrontPage.HiiHandle, 0, TitleText) : 0;
    EFI_STRING_ID HelpId = HelpText != nullptr ? SetStringAllLanguages(gFrontPage.HiiHandle, 0, HelpText) : 0;
    EFI_STRING_ID PathId = PathText != nullptr ? SetStringAllLanguages(gFrontPage.HiiHandle, 0, PathText) : 0;
    // A missing device path is tolerated and passed on as 0; title and help are required.
    if (TitleId == 0 || HelpId == 0 ||
        AddGotoExOpcode(Start, TitleId, HelpId, static_cast<EFI_QUESTION_ID>(kFirstReferenceQuestionId + Index),
                        &FormSet, PathId) == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
    PoolRelease(TitleText);
    PoolRelease(HelpText);
    PoolRelease(PathText);
  }
  PoolRelease(Handles);
  return Status;
}

// Builds the replacement for the range between the two labels. The steps run in the order in which
// the items appear on the page, and after a failure the rest are skipped down to the frees.
EFI_STATUS BuildFrontPageQuestions() {
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  EFI_STATUS Status = Start != nullptr && End != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  EFI_IFR_GUID_LABEL *Label = EFI_ERROR(Status) ? nullptr : AddLabelOpcode(Start);
  if (Label != nullptr) Label->Number = FRONT_PAGE_START_LABEL;
  // The End label is tried only if the Start label was made, so the single null test below covers
  // both.
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label != nullptr) Label->Number = FRONT_PAGE_END_LABEL;
  if (Label == nullptr) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) Status = AddLanguageQuestion(Start);
  if (!EFI_ERROR(Status) && AddSubtitleOpcode(Start, STR_BLANK, FALSE) == nullptr) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) Status = AddFormSetReferences(Start);
  if (!EFI_ERROR(Status) && AddSubtitleOpcode(Start, STR_BLANK, FALSE) == nullptr) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status) && AddActionOpcode(Start, kContinueQuestionId, STR_CONTINUE, STR_CONTINUE) == nullptr)
    Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status) && AddActionOpcode(Start, kResetQuestionId, STR_RESET, STR_RESET) == nullptr)
    Status = EFI_OUT_OF_RESOURCES;
  // The form is changed here, once the whole stream exists; an earlier failure leaves it as
  // compiled.
  if (!EFI_ERROR(Status))
    Status = ReplaceFormRange(gFrontPage.HiiHandle, &FrontPageFormSetId, FRONT_PAGE_FORM_ID, Start, End);
  if (Start != nullptr) FreeOpcodeStream(Start);
  if (End != nullptr) FreeOpcodeStream(End);
  return Status;
}

// Takes ownership of Text and releases it. A null Text leaves the string as it was.
VOID SetBannerString(EFI_STRING_ID Id, CHAR16 *Text) {
  if (Text != nullptr) SetStringAllLanguages(gFrontPage.HiiHandle, Id, Text);
  PoolRelease(Text);
}

// The banner's product, processor, firmware and memory strings from the SMBIOS records; without the
// protocol they stay empty.
VOID FillBannerStrings() {
  auto *Smbios = static_cast<EFI_SMBIOS_PROTOCOL *>(LocateProtocolOrNull(&gEfiSmbiosProtocolGuid));
  if (Smbios == nullptr) return;
  BOOLEAN ProcessorFound = FALSE;
  UINT64 MemoryMegabytes = 0;
  // This reserved value makes GetNext begin with the first record; each call then stores the
  // handle of the record it found, which the next call continues from.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Header = nullptr;
  while (Smbios->GetNext(Smbios, &Handle, nullptr, &Header, nullptr) == EFI_SUCCESS && Header != nullptr) {
    const auto *Record = reinterpret_cast<const UINT8 *>(Header);
    UINT8 Length = Header->Length;
    // The length test proves that byte 5 is inside the record. That byte is a string number, not
    // text.
    if (Header->Type == 0 && Length > 5) {
      SetBannerString(STR_FIRMWARE_VERSION, SmbiosStringByIndex(Record, Record[5]));
    } else if (Header->Type == 1 && Length > 5) {
      SetBannerString(STR_PRODUCT_NAME, SmbiosStringByIndex(Record, Record[5]));
    } else if (Header->Type == 4 && Length > 24 && !ProcessorFound && (Record[24] & 0x40) != 0) {
      // Bit 6 of byte 24 marks a populated socket. The first such processor is shown and later
      // ones are ignored.
      ProcessorFound = TRUE;
      SetBannerString(STR_PROCESSOR_VERSION, SmbiosStringByIndex(Record, Record[16]));
      // The speed is in MHz: 3050 gives 3 and 50 / 10 = 5, which %02d prints as "3.05 GHz";
      // without the zero padding it would read 3.5.
      UINT16 Megahertz = GetUnaligned16(Record + 22);
      CHAR16 Speed[32];
      FormatWideToBuffer(Speed, sizeof Speed, u"%d.%02d GHz", (UINT32)(Megahertz / 1000),
                         (UINT32)(Megahertz % 1000 / 10));
      SetBannerString(STR_PROCESSOR_SPEED, WideDuplicate(Speed));
    } else if (Header->Type == 19 && Length >= 15) {
      UINT32 Start = GetUnaligned32(Record + 4);
      // A start of 0xFFFFFFFF means that the real range is in the 64-bit fields, which records
      // shorter than 31 bytes don't have.
      if (Start == 0xFFFFFFFF && Length >= 31) {
        UINT64 ExtendedStart = GetUnaligned64(Record + 15), ExtendedEnd = GetUnaligned64(Record + 23);
        // Extended addresses are in bytes and the end is inclusive, hence the + 1 and the shift by
        // 20 to reach megabytes.
        if (ExtendedEnd >= ExtendedStart) MemoryMegabytes += (ExtendedEnd - ExtendedStart + 1) >> 20;
      } else if (Start != 0xFFFFFFFF) {
        UINT32 End = GetUnaligned32(Record + 8);
        // These addresses are in kilobytes: 0 to 0x3FFFFF is 0x400000 KB, shifted by 10 to 4096
        // MB. The 64-bit cast keeps the + 1 from wrapping when the range is at its largest.
        if (End >= Start) MemoryMegabytes += ((UINT64)End - Start + 1) >> 10;
      }
    }
  }
  // Ranges of all mapped-address records are summed first. If there were none, the page shows "0
  // MB RAM".
  CHAR16 Memory[40];
  FormatWideToBuffer(Memory, sizeof Memory, u"%Ld MB RAM", MemoryMegabytes);
  SetBannerString(STR_MEMORY_SIZE, WideDuplicate(Memory));
}

// Strings 14 to 17 keep their own text, except the test-key warning on line 5.
VOID ApplyTestKeyBanner() {
  static const EFI_STRING_ID Lines[] = {STR_BANNER_LINE4_LEFT, STR_BANNER_LINE4_RIGHT, STR_BANNER_LINE5_LEFT,
                                        STR_BANNER_LINE5_RIGHT};
  for (EFI_STRING_ID Id : Lines) {
    EFI_STRING_ID Source =
        Id == STR_BANNER_LINE5_LEFT && GetPcdBoolByToken(TestKeyBannerPcdToken) ? STR_TEST_KEY_WARNING : Id;
    CHAR16 *Text = HiiFetchString(gFrontPage.HiiHandle, Source, nullptr);
    if (Text != nullptr) SetStringAllLanguages(gFrontPage.HiiHandle, Id, Text);
    PoolRelease(Text);
  }
}

// The first graphics mode of H x V; with Tc x Tr the text mode too.
EFI_STATUS SetConsoleModes(UINT32 Horizontal, UINT32 Vertical, UINTN Columns, UINTN Rows) {
  // Reused for both protocols. The console must offer graphics and text output, otherwise nothing
  // is changed.
  VOID *Interface = nullptr;
  if (gST->ConsoleOutHandle == nullptr ||
      gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &Interface) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  if (gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, &Interface) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Interface);
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (Gop->QueryMode(Gop, Mode, &Size, &Info) != EFI_SUCCESS || Info == nullptr) continue;
    BOOLEAN Matches = Info->HorizontalResolution == Horizontal && Info->VerticalResolution == Vertical;
    // QueryMode allocates the description for its caller, so it is released for every mode,
    // matching or not.
    PoolRelease(Info);
    if (!Matches) continue;
    // With the graphics mode already right, just the text mode may need changing. This is the one
    // branch that uses Columns and Rows; after a graphics switch the text mode is left to the
    // rebuilt consoles.
    if (Gop->Mode->Info->HorizontalResolution == Horizontal && Gop->Mode->Info->VerticalResolution == Vertical) {
      UINTN CurrentColumns = 0, CurrentRows = 0;
      Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &CurrentColumns, &CurrentRows);
      if (CurrentColumns == Columns && CurrentRows == Rows) return EFI_SUCCESS;
      for (INT32 Text = 0; Text < Out->Mode->MaxMode; ++Text) {
        if (Out->QueryMode(Out, static_cast<UINTN>(Text), &CurrentColumns, &CurrentRows) == EFI_SUCCESS &&
            CurrentColumns == Columns && CurrentRows == Rows)
          return Out->SetMode(Out, static_cast<UINTN>(Text));
      }
      return EFI_UNSUPPORTED;
    }
    // If the mode can't be set, the search goes on, as a later mode may have the same size.
    if (Gop->SetMode(Gop, Mode) != EFI_SUCCESS) continue;
    // The new size is stored before the consoles are reconnected, so drivers that start then can
    // read it.
    SetPcd32ByToken(ScreenWidthPcdToken, Horizontal);
    SetPcd32ByToken(ScreenHeightPcdToken, Vertical);
    // The consoles are made again in the new mode.
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      // Every console is disconnected before the first is connected again, so none starts while
      // another still runs in the old mode. The handles come from a list taken beforehand, as
      // these calls change which handles carry the protocol.
      for (UINTN Index = 0; Index < Count; ++Index) gBS->DisconnectController(Handles[Index], nullptr, nullptr);
      for (UINTN Index = 0; Index < Count; ++Index) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
      PoolRelease(Handles);
    }
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

VOID ClearBootLogo() {
  auto *Logo = static_cast<BOOT_LOGO_PROTOCOL *>(LocateProtocolOrNull(&gBootLogoProtocolGuid));
  // A null image with zero sizes clears the registered logo.
  if (Logo != nullptr) Logo->SetBootLogo(Logo, nullptr, 0, 0, 0, 0);
}

}  // namespace

// The protocol database keeps pointers to Path and ConfigAccess, so Set must stay in place until
// WithdrawMenuFormSet. If publishing the packages fails, the protocols remain installed and the
// caller still has to withdraw the set.
EFI_STATUS PublishMenuFormSet(MENU_FORM_SET *Set, const EFI_GUID *PathGuid, const UINT8 *Forms, const UINT8 *Strings) {
  Set->Path.Vendor = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, *PathGuid};
  Set->Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  // A null handle makes the install call create a new one.
  Set->DriverHandle = nullptr;
  Set->HiiHandle = nullptr;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Set->DriverHandle, &gEfiDevicePathProtocolGuid, &Set->Path,
                                             &gEfiHiiConfigAccessProtocolGuid, &Set->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    Set->DriverHandle = nullptr;
    return Status;
  }
  Set->HiiHandle = HiiPublishPackages(PathGuid, Set->DriverHandle, Forms, Strings, nullptr);
  return Set->HiiHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Undoes PublishMenuFormSet in reverse. The null tests let it run on a set that was published in
// part or not at all, and clearing the handles makes a second call harmless.
VOID WithdrawMenuFormSet(MENU_FORM_SET *Set) {
  if (Set->HiiHandle != nullptr) HiiWithdrawPackages(Set->HiiHandle);
  Set->HiiHandle = nullptr;
  if (Set->DriverHandle != nullptr)
    gBS->UninstallMultipleProtocolInterfaces(Set->DriverHandle, &gEfiDevicePathProtocolGuid, &Set->Path,
                                             &gEfiHiiConfigAccessProtocolGuid, &Set->ConfigAccess, nullptr);
  Set->DriverHandle = nullptr;
}

// For pages without stored settings: Progress pointing at the start of the request says that none
// of it was processed. Results is required but not written.
EFI_STATUS MenuExtractNothing(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress,
                              EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  return EFI_NOT_FOUND;
}

// The counterpart for writing: nothing is stored, and Progress points back at the start of the
// configuration string.
EFI_STATUS MenuRouteNothing(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Configuration,
                            EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}

// The caller owns the result in both cases; it is null when the substitute text can't be allocated
// either.
CHAR16 *MenuStringOrMissing(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId) {
  CHAR16 *Text = StringId != 0 ? HiiFetchString(HiiHandle, StringId, nullptr) : nullptr;
  return Text != nullptr ? Text : WideDuplicate(u"Missing String");
}

// Copies one code and moves the cursor past its semicolon: on "en;fr" it gives "en" and leaves the
// cursor at 'f'. Characters that don't fit are dropped but still stepped over, so the next call
// starts at the next code. At the end of the list it gives an empty string and doesn't move.
VOID NextLanguageCode(const CHAR8 **Cursor, CHAR8 *Buffer, UINTN BufferChars) {
  const CHAR8 *At = *Cursor;
  UINTN Length = 0;
  for (; *At != 0 && *At != ';'; ++At)
    if (Length + 1 < BufferChars) Buffer[Length++] = *At;
  if (BufferChars > 0) Buffer[Length] = 0;
  if (*At == ';') ++At;
  *Cursor = At;
}

// Returns a string the caller must release, or null when memory runs out. Numbers start at 1, and
// 0 means that the record names no string.
CHAR16 *SmbiosStringByIndex(const UINT8 *Record, UINT8 Index) {
  if (Index == 0) return WideDuplicate(u"");
  // The strings follow the fixed part, whose length is byte 1 of the record. Each ends with a
  // zero, and an empty one ends the set.
  const CHAR8 *At = reinterpret_cast<const CHAR8 *>(Record + Record[1]);
  // For string 3 this steps over two strings. It stops early at the end of the set, which the next
  // test turns into the substitute text.
  for (UINT8 Number = 1; Number < Index && *At != 0; ++Number) At += AsciiLength(At) + 1;
  if (*At == 0) return WideDuplicate(u"Missing String");
  UINTN Length = AsciiLength(At);
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
  // Going through UINT8 keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it to
  // 0xFFE9.
  for (UINTN I = 0; Text != nullptr && I < Length; ++I) Text[I] = static_cast<UINT8>(At[I]);
  return Text;
}

// Has to run before the first switch to the setup mode. The flag makes later calls do nothing;
// otherwise the setup mode would be recorded as the one to return to.
VOID CaptureConsoleModes() {
  if (gModesCaptured) return;
  gModesCaptured = TRUE;
  VOID *Interface = nullptr;
  if (gST->ConsoleOutHandle != nullptr &&
      gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, &Interface) == EFI_SUCCESS) {
    auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
    gBootHorizontal = Gop->Mode->Info->HorizontalResolution;
    gBootVertical = Gop->Mode->Info->VerticalResolution;
  }
  if (gST->ConOut != nullptr)
    gST->ConOut->QueryMode(gST->ConOut, static_cast<UINTN>(gST->ConOut->Mode->Mode), &gBootColumns, &gBootRows);
  gSetupHorizontal = GetPcd32ByToken(SetupHorizontalResolutionPcdToken);
  gSetupVertical = GetPcd32ByToken(SetupVerticalResolutionPcdToken);
}

// The capture comes first, so the mode to return to is known even if this is the first call.
// EFI_UNSUPPORTED comes back when no mode fits.
EFI_STATUS SwitchConsoleMode(BOOLEAN IsSetup) {
  CaptureConsoleModes();
  return IsSetup ? SetConsoleModes(gSetupHorizontal, gSetupVertical, kSetupColumns, kSetupRows)
                 : SetConsoleModes(gBootHorizontal, gBootVertical, gBootColumns, gBootRows);
}

// Prefers gStringCopy because the front page's own strings are already withdrawn when
// StartMenuApplication calls this. The built-in English text is used if a fetch fails.
VOID ResetWithPopup() {
  CHAR16 *Changed =
      HiiFetchString(gStringCopy != nullptr ? gStringCopy : gFrontPage.HiiHandle, STR_RESET_CHANGED, nullptr);
  CHAR16 *Enter =
      HiiFetchString(gStringCopy != nullptr ? gStringCopy : gFrontPage.HiiHandle, STR_RESET_PRESS_ENTER, nullptr);
  const CHAR16 *First = Changed != nullptr ? Changed : u"Configuration changed. Reset to apply it Now.";
  const CHAR16 *Second = Enter != nullptr ? Enter : u"Press ENTER to reset";
  EFI_INPUT_KEY Key = {};
  // Any key but Enter draws the box again, so the reset can't be declined here.
  do {
    ShowPopupBox(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, First, Second, nullptr);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
  PoolRelease(Changed);
  PoolRelease(Enter);
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

// Answers the browser for the three questions of this page: RETRIEVE supplies the language index,
// CHANGED carries out a choice, and other actions are unsupported.
EFI_STATUS FrontPageOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                             EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (QuestionId < kContinueQuestionId || QuestionId > kLanguageQuestionId) return EFI_UNSUPPORTED;
  if (Action == EFI_BROWSER_ACTION_RETRIEVE) {
    if (QuestionId != kLanguageQuestionId) return EFI_SUCCESS;
    if (Value == nullptr) return EFI_INVALID_PARAMETER;
    Value->u8 = gLanguageIndex;
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  // The exit request ends the browser's session, after which SendForm returns to
  // StartMenuApplication for the clean-up.
  if (QuestionId == kContinueQuestionId) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
    return EFI_SUCCESS;
  }
  if (QuestionId == kResetQuestionId) {
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  }
  // An index outside the list is ignored and reported as success, so the loop below can't run past
  // the last code.
  if (gLanguageCodes == nullptr || Value->u8 >= gLanguageCount) return EFI_SUCCESS;
  const CHAR8 *Cursor = gLanguageCodes;
  CHAR8 Code[kLanguageCodeChars];
  // Codes are read up to and including the chosen one: value 2 takes three rounds on the built-in
  // list and leaves "en-US" in Code.
  for (UINTN Index = 0; Index <= Value->u8; ++Index) NextLanguageCode(&Cursor, Code, kLanguageCodeChars);
  if (gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                       kGlobalAttributes, AsciiLength(Code) + 1, Code) != EFI_SUCCESS)
    return EFI_DEVICE_ERROR;
  // Updated after the variable has been written, so a failed write keeps the earlier choice.
  gLanguageIndex = Value->u8;
  return EFI_SUCCESS;
}

// Runs the whole menu once. The order matters: pages are published before the front page looks for
// them, the console modes are captured before they are changed, and the clean-up runs whether or
// not a page was shown.
EFI_STATUS StartMenuApplication(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  // These come first so that AddFormSetReferences can find in the database those form sets that
  // carry the front page's class.
  PublishDeviceManager();
  PublishBootManager();
  PublishBootMaint();
  PublishFileExplorer();
  CaptureConsoleModes();
  // A timeout of 0 turns the watchdog off; otherwise it could reset the machine while the menu
  // waits for input.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  if (gST->ConOut != nullptr) gST->ConOut->ClearScreen(gST->ConOut);
  gSimpleFont = HiiPublishPackages(&kSimpleFontListId, ImageHandle,
                                   reinterpret_cast<const UINT8 *>(&kSimpleFontPackage), nullptr);
  gStringCopy = HiiPublishPackages(&FrontPageStringListId, ImageHandle, FrontPageStrings, nullptr);
  SwitchConsoleMode(TRUE);
  // The boot list follows the devices present before any page is shown; a failure leaves it as it was.
  RefreshAutoBootOptions();
  ClearBootLogo();

  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
  BOOLEAN ResetNeeded = FALSE;
  if (!EFI_ERROR(PublishMenuFormSet(&gFrontPage, &FrontPagePathId, FrontPageForms, FrontPageStrings))) {
    // The banner and the questions are completed before SendForm, so the browser opens the
    // finished form. Their failures don't stop the page from being shown.
    FillBannerStrings();
    ApplyTestKeyBanner();
    BuildFrontPageQuestions();
    if (Browser != nullptr) {
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      EFI_HII_HANDLE Handle = gFrontPage.HiiHandle;
      EFI_GUID FormSet = FrontPageFormSetId;
      Browser->SendForm(Browser, &Handle, 1, &FormSet, 0, nullptr, &Request);
      // The request is only noted here; the reset waits until the page has been withdrawn.
      ResetNeeded = Request == EFI_BROWSER_ACTION_REQUEST_RESET;
    }
  }
  // Also runs after a failed publish, which may have left the protocols installed.
  WithdrawMenuFormSet(&gFrontPage);
  // Must come before gStringCopy is withdrawn, since the popup takes its text from there, and
  // while the setup mode is still active.
  if (ResetNeeded) ResetWithPopup();

  SwitchConsoleMode(FALSE);
  if (gStringCopy != nullptr) HiiWithdrawPackages(gStringCopy);
  gStringCopy = nullptr;
  if (gSimpleFont != nullptr) HiiWithdrawPackages(gSimpleFont);
  gSimpleFont = nullptr;
  // The name ids died with the front page's package list. Clearing both pointers makes
  // AddLanguageQuestion build them anew in another run.
  PoolRelease(gLanguageCodes);
  PoolRelease(gLanguageNames);
  gLanguageCodes = nullptr;
  gLanguageNames = nullptr;
  // The pages are withdrawn in the reverse of the order in which they were published.
  WithdrawFileExplorer();
  WithdrawBootMaint();
  WithdrawBootManager();
  WithdrawDeviceManager();
  return EFI_SUCCESS;
}
