// The boot manager page: the boot options, legacy ones grouped by device type, each booted when chosen.
// The page is rebuilt each time it opens and after a boot that returns.
#include "BootManagerForms.h"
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
#include "setup/menu/BootLoad.h"
#include "setup/menu/FormUpdate.h"
#include "setup/menu/LoadOption.h"

namespace {

// The value is the four characters of the text as a little-endian UINT32: 0x42 'B' sits in the
// lowest byte, then 0x4D 'M', 0x43 'C', 0x42 'B'.
constexpr UINT32 kBootMenuSignature = 0x42434D42;  // "BMCB"
constexpr UINTN kLegacySlots = 7;                  // device types 0 to 6 keep a group of their own
// UEFI refuses to rewrite an existing variable with different attributes, so these have to match
// the ones BootOrder was created with.
constexpr UINT32 kGlobalAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Doubles as the "no group open" marker in BuildBootList, so a path whose device type were 0xFFFF
// would count as not legacy.
constexpr UINT16 kNoLegacyType = 0xFFFF;

// Nothing is extracted or routed because the page stores no settings; all its work happens in
// BootMenuOnAction.
MENU_FORM_SET gBootMenu = {
    kBootMenuSignature, nullptr, nullptr, {MenuExtractNothing, MenuRouteNothing, BootMenuOnAction}, {}};

// The option number behind each question (question n is entry n - 1), as it was when the page was built,
// so that a BootOrder changed meanwhile boots what the user saw.
UINT16 *gShownNumbers = nullptr;
// Changes together with gShownNumbers and bounds every lookup in it; 0 whenever the array is null.
UINTN gShownCount = 0;

// The BBS device type of a legacy option's path, or kNoLegacyType.
UINT16 LegacyType(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || Path->Type != BBS_DEVICE_PATH || Path->SubType != BBS_BBS_DP) return kNoLegacyType;
  // Six bytes are the 4-byte node header plus the 2-byte device type; a shorter node has no type
  // to read.
  if ((Path->Length[0] | (Path->Length[1] << 8)) < 6) return kNoLegacyType;
  // Device path nodes are byte-packed, so the field at offset 4 may not be aligned for a direct
  // UINT16 read.
  return GetUnaligned16(reinterpret_cast<const UINT8 *>(Path) + 4);
}

// Only the low four bits pick the title: 0x80 gives 0 and so the first entry, while 0x07 to 0x0F
// in those bits fall to the unknown title.
EFI_STRING_ID LegacyTitle(UINT16 Type) {
  static const EFI_STRING_ID Titles[] = {STR_LEGACY_BEV,    STR_LEGACY_FLOPPY, STR_LEGACY_HARD_DRIVE, STR_LEGACY_CD_ROM,
                                         STR_LEGACY_PCMCIA, STR_LEGACY_USB,    STR_LEGACY_NETWORK};
  UINT16 Low = Type & 0xF;
  return Low < kLegacySlots ? Titles[Low] : STR_LEGACY_UNKNOWN;
}

// An option that cannot be parsed counts as not legacy, so RegroupBootOrder leaves it in the order
// instead of dropping it. The type is taken before the release because the path belongs to the
// record.
UINT16 LegacyTypeOfOption(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_BOOT, Number);
  LOAD_OPTION_RECORD Record;
  if (EFI_ERROR(ParseLoadOptionVariable(Name, &gEfiGlobalVariableGuid, &Record))) return kNoLegacyType;
  UINT16 Type = LegacyType(Record.FilePath);
  ReleaseLoadOption(&Record);
  return Type;
}

// Builds the rows in an opcode stream and swaps them in for the label-bounded range of the form.
// Any failure ends the loop through Status, and the page and its number array then both stay as
// they were.
EFI_STATUS BuildBootList() {
  UINTN Count = 0;
  LOAD_OPTION_RECORD *Options = ReadAllBootOptions(&Count);
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  UINT16 *Numbers = Count > 0 ? static_cast<UINT16 *>(PoolAllocZeroed(sizeof(UINT16) * Count)) : nullptr;
  EFI_STATUS Status =
      Start != nullptr && End != nullptr && (Count == 0 || Numbers != nullptr) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  EFI_IFR_GUID_LABEL *Label = EFI_ERROR(Status) ? nullptr : AddLabelOpcode(Start);
  if (Label != nullptr) Label->Number = BOOT_OPTION_START_LABEL;
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label != nullptr) Label->Number = BOOT_OPTION_END_LABEL;
  // One test covers every earlier failure, since Label is non-null here only if both streams, the
  // number array and both labels were obtained.
  if (Label == nullptr) Status = EFI_OUT_OF_RESOURCES;
  UINT16 OpenGroup = kNoLegacyType;
  // The limit keeps Index + 1 within a 16-bit question id; the highest id is 0xFFFF and 0 is never
  // used.
  for (UINTN Index = 0; Index < Count && Index < 0xFFFF && !EFI_ERROR(Status); ++Index) {
    LOAD_OPTION_RECORD *Option = &Options[Index];
    // Stored before the skip below, so hidden and inactive options also take a place and question
    // n always maps to entry n - 1. If the second of three options is hidden, the rows carry ids 1
    // and 3.
    Numbers[Index] = static_cast<UINT16>(Option->Number);
    if ((Option->Attributes & LOAD_OPTION_ACTIVE) == 0 || (Option->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    UINT16 Type = LegacyType(Option->FilePath);
    // Groups come from neighbours only: a type that returns after another one gets a second
    // heading, which is why RegroupBootOrder runs before the page is built on opening.
    if (OpenGroup != kNoLegacyType && Type != OpenGroup) {
      if (AddEndOpcode(Start) == nullptr) Status = EFI_OUT_OF_RESOURCES;
      OpenGroup = kNoLegacyType;
    }
    // The subtitle is added with its scope open, so it needs a matching end opcode, either above
    // when the type changes or after the loop for the last group.
    if (Type != kNoLegacyType && OpenGroup == kNoLegacyType) {
      if (AddSubtitleOpcode(Start, LegacyTitle(Type), TRUE) == nullptr) Status = EFI_OUT_OF_RESOURCES;
      OpenGroup = Type;
    }
    CHAR16 *PathText = DevicePathAsText(Option->FilePath, FALSE, FALSE);
    CHAR16 *Prefix = HiiFetchString(gBootMenu.HiiHandle, STR_DEVICE_PATH, nullptr);
    CHAR16 *Help =
        AppendFormat(Prefix != nullptr ? Prefix : u"Device Path : ", u"%s", PathText != nullptr ? PathText : u"");
    EFI_STRING_ID PromptId = SetStringAllLanguages(gBootMenu.HiiHandle, 0, Option->Description);
    EFI_STRING_ID HelpId = Help != nullptr ? SetStringAllLanguages(gBootMenu.HiiHandle, 0, Help) : 0;
    if (PromptId == 0 || HelpId == 0 ||
        AddActionOpcode(Start, static_cast<EFI_QUESTION_ID>(Index + 1), PromptId, HelpId) == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
    PoolRelease(PathText);
    PoolRelease(Prefix);
    PoolRelease(Help);
  }
  if (OpenGroup != kNoLegacyType && !EFI_ERROR(Status) && AddEndOpcode(Start) == nullptr) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status))
    Status = ReplaceFormRange(gBootMenu.HiiHandle, &BootManagerFormSetId, BOOT_MANAGER_FORM_ID, Start, End);
  // The new numbers take over only once the form shows the new rows, so ids and numbers cannot
  // drift apart. Clearing Numbers hands over ownership and keeps the release below from freeing
  // the live array.
  if (!EFI_ERROR(Status)) {
    PoolRelease(gShownNumbers);
    gShownNumbers = Numbers;
    gShownCount = Count;
    Numbers = nullptr;
  }
  PoolRelease(Numbers);
  if (Start != nullptr) FreeOpcodeStream(Start);
  if (End != nullptr) FreeOpcodeStream(End);
  ReleaseLoadOptionArray(Options, Count);
  return Status;
}

// The key is read as well as awaited, so that it does not stay queued and act on the menu that
// returns.
VOID WaitForKey() {
  EFI_INPUT_KEY Key = {};
  UINTN Index = 0;
  gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
  gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
}

// Boots the option the user saw under question n, found again by its number.
VOID BootShownOption(EFI_QUESTION_ID QuestionId) {
  // Id 0 would index before the array, and ids above the count belong to no row.
  if (QuestionId == 0 || QuestionId > gShownCount) return;
  UINT16 Number = gShownNumbers[QuestionId - 1];
  UINTN Count = 0;
  // The options are read afresh, so one deleted since the page was built is not found and nothing
  // is booted.
  LOAD_OPTION_RECORD *Options = ReadAllBootOptions(&Count);
  LOAD_OPTION_RECORD *Chosen = nullptr;
  for (UINTN Index = 0; Index < Count && Chosen == nullptr; ++Index)
    if (Options[Index].Number == Number) Chosen = &Options[Index];
  if (Chosen != nullptr) {
    gST->ConOut->SetAttribute(gST->ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
    gST->ConOut->ClearScreen(gST->ConOut);
    auto *Control =
        static_cast<FORM_BROWSER_CONTROL_PROTOCOL *>(LocateProtocolOrNull(&gFormBrowserControlProtocolGuid));
    // Asked before the boot, while changes that need a reset can still be dealt with.
    if (Control != nullptr && Control->QueryResetNeeded()) ResetWithPopup();
    SwitchConsoleMode(FALSE);
    BootLoadOption(Chosen);
    SwitchConsoleMode(TRUE);
    // Reached only when the boot returns. The prompt holds whatever is on the screen until a key
    // is pressed; a successful return goes straight back to the menu.
    if (EFI_ERROR(Chosen->BootStatus)) {
      CHAR16 *Message = HiiFetchString(gBootMenu.HiiHandle, STR_ANY_KEY_CONTINUE, nullptr);
      gST->ConOut->OutputString(gST->ConOut,
                                Message != nullptr ? Message : const_cast<CHAR16 *>(u"Press any key to continue..."));
      PoolRelease(Message);
      WaitForKey();
    }
  }
  ReleaseLoadOptionArray(Options, Count);
}

}  // namespace

// Moves each legacy option up behind the earlier ones of its type, in place. Groups keep the
// position of their first member, members keep their relative order, and other options are only
// shifted.
EFI_STATUS RegroupBootOrder() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadGlobalVariable(u"BootOrder", &Data, &Size))) return EFI_NOT_FOUND;
  auto *Order = static_cast<UINT16 *>(Data);
  UINTN Count = Size / sizeof(UINT16);
  UINTN Slots[kLegacySlots];
  BOOLEAN HasSlot[kLegacySlots] = {};
  BOOLEAN Changed = FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT16 Type = LegacyTypeOfOption(Order[Index]);
    if (Type == kNoLegacyType || (Type & 0xF) >= kLegacySlots) continue;
    UINTN Slot = Type & 0xF;
    if (!HasSlot[Slot]) {
      HasSlot[Slot] = TRUE;
      // A slot is the index just past the group's last member, where the next member belongs.
      Slots[Slot] = Index + 1;
      continue;
    }
    UINTN Target = Slots[Slot];
    // Equality means the option already follows its group. With types 2, 3, 2 the third entry has
    // Target 1 and Index 2, so it moves to 1 and the order becomes 2, 2, 3.
    if (Target < Index) {
      UINT16 Moved = Order[Index];
      for (UINTN At = Index; At > Target; --At) Order[At] = Order[At - 1];
      Order[Target] = Moved;
      Changed = TRUE;
    }
    // The insertion pushes every group ending beyond Target one place down, and this group grows
    // by one. In the example, slot 2 goes from 1 to 2 and slot 3 from 2 to 3.
    for (UINTN Other = 0; Other < kLegacySlots; ++Other)
      if (HasSlot[Other] && Slots[Other] >= Target) ++Slots[Other];
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // Entries are only permuted, so Size still fits, and an order that was already grouped costs no
  // non-volatile write.
  if (Changed)
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                              kGlobalAttributes, Size, Data);
  PoolRelease(Data);
  return Status;
}

EFI_STATUS PublishBootManager() {
  return PublishMenuFormSet(&gBootMenu, &BootManagerPathId, BootManagerForms, BootManagerStrings);
}

// Clearing the count along with the array makes BootShownOption reject any id until the page is
// built again.
VOID WithdrawBootManager() {
  WithdrawMenuFormSet(&gBootMenu);
  PoolRelease(gShownNumbers);
  gShownNumbers = nullptr;
  gShownCount = 0;
}

EFI_STATUS BootMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                            EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                            EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
    if (QuestionId != BOOT_MANAGER_OPEN_QUESTION_ID) return EFI_SUCCESS;
    // The order matters: refreshing can change the options, regrouping works on the resulting
    // BootOrder, and the list is built from both. Their results are ignored, so the page opens
    // even if a step fails.
    RefreshAutoBootOptions();
    RegroupBootOrder();
    BuildBootList();
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  BootShownOption(QuestionId);
  // What the boot changed (new options, a new order) shows when the page comes back.
  BuildBootList();
  return EFI_SUCCESS;
}
