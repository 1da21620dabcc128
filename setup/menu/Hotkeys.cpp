// The hot-key service: key strokes matched against the hot keys, a completed one picking a boot option.
#include "BootPlatform.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"

// Matches key strokes against the linked list of hot keys and turns a completed sequence into a
// boot option number, which TakeHotkeyOption later loads as a record. OnHotkeyStroke runs as the
// key notification and only notes the number in gPickedNumber. The list is walked and emptied at
// TPL_NOTIFY, between LockHotkeyList and UnlockHotkeyList. StopHotkeyService withdraws the
// registrations and frees the entries.
LIST_LINK gHotkeyList = {&gHotkeyList, &gHotkeyList};

namespace {

constexpr UINTN kHotkeyFree = 1;
constexpr UINTN kHotkeyHeld = 2;
UINTN gHotkeyState = kHotkeyFree;
// Holds one saved level, so the lock must not be nested: a second LockHotkeyList would store
// TPL_NOTIFY here and the original level would be lost.
EFI_TPL gHotkeySavedTpl = TPL_APPLICATION;
// The number a completed hot key picked; recorded at TPL_NOTIFY, parsed later by TakeHotkeyOption.
UINTN gPickedNumber = LOAD_OPTION_NUMBER_UNASSIGNED;

BOOLEAN StrokeMatches(const EFI_KEY_DATA &Stroke, const EFI_KEY_DATA &Key) {
  if (Stroke.Key.ScanCode != Key.Key.ScanCode || Stroke.Key.UnicodeChar != Key.Key.UnicodeChar) return FALSE;
  // Shift keys count only when the stroke reports a valid shift state; otherwise scan code and
  // character decide alone.
  if ((Stroke.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) != 0 &&
      Stroke.KeyState.KeyShiftState != Key.KeyState.KeyShiftState) {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

VOID LockHotkeyList() {
  gHotkeySavedTpl = gBS->RaiseTPL(TPL_NOTIFY);
  gHotkeyState = kHotkeyHeld;
}

VOID UnlockHotkeyList() {
  gHotkeyState = kHotkeyFree;
  gBS->RestoreTPL(gHotkeySavedTpl);
}

EFI_STATUS OnHotkeyStroke(EFI_KEY_DATA *KeyData) {
  if (KeyData == nullptr || gPickedNumber != LOAD_OPTION_NUMBER_UNASSIGNED) return EFI_SUCCESS;
  LockHotkeyList();
  for (LIST_LINK *Link = ListFirst(&gHotkeyList); !ListIsHead(&gHotkeyList, Link); Link = ListNext(Link)) {
    // The cast needs Link to be the first member of HOTKEY_ENTRY.
    auto *Entry = reinterpret_cast<HOTKEY_ENTRY *>(Link);
    if (Entry->KeyCount == 0 || Entry->KeyCount > ARRAY_SIZE(Entry->Keys)) continue;
    // A stroke that misses restarts the sequence and is not tried as its first key: for A, B the
    // strokes A, A, B complete nothing.
    if (!StrokeMatches(*KeyData, Entry->Keys[Entry->Position])) {
      Entry->Position = 0;
      continue;
    }
    if (++Entry->Position < Entry->KeyCount) continue;
    Entry->Position = 0;
    // Only the number is taken here: reading the variable waits for a lower priority.
    if (!Entry->SelectsNoOption && gPickedNumber == LOAD_OPTION_NUMBER_UNASSIGNED) gPickedNumber = Entry->BootOption;
  }
  UnlockHotkeyList();
  return EFI_SUCCESS;
}

EFI_STATUS TakeHotkeyOption(LOAD_OPTION_RECORD *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // Reading and clearing in one raised section keeps a stroke from recording a number in between
  // that would then be wiped.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  UINTN Number = gPickedNumber;
  gPickedNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
  gBS->RestoreTPL(Old);
  if (Number == LOAD_OPTION_NUMBER_UNASSIGNED) return EFI_NOT_FOUND;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_BOOT, Number);
  return ParseLoadOptionVariable(Name, &gEfiGlobalVariableGuid, Record);
}

VOID StopHotkeyService() {
  UINTN Count = 0;
  EFI_HANDLE *Inputs = nullptr;
  if (gST->ConsoleInHandle != nullptr) {
    // A pool copy gives both branches a buffer that the final PoolRelease can free.
    Inputs = static_cast<EFI_HANDLE *>(PoolAllocCopy(sizeof(EFI_HANDLE), &gST->ConsoleInHandle));
    Count = Inputs == nullptr ? 0 : 1;
  } else if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextInputExProtocolGuid, nullptr, &Count, &Inputs) !=
             EFI_SUCCESS) {
    Count = 0;
    Inputs = nullptr;
  }
  LockHotkeyList();
  while (!ListIsEmpty(&gHotkeyList)) {
    auto *Entry = reinterpret_cast<HOTKEY_ENTRY *>(ListFirst(&gHotkeyList));
    for (UINTN Input = 0; Input < Count; Input++) {
      VOID *Interface = nullptr;
      if (gBS->HandleProtocol(Inputs[Input], &gEfiSimpleTextInputExProtocolGuid, &Interface) != EFI_SUCCESS) continue;
      auto *TextIn = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
      for (UINTN Key = 0; Key < Entry->KeyCount && Key < ARRAY_SIZE(Entry->Keys); Key++) {
        // Registering again yields the handle of the registration already there.
        VOID *Handle = nullptr;
        if (TextIn->RegisterKeyNotify(TextIn, &Entry->Keys[Key], OnHotkeyStroke, &Handle) == EFI_SUCCESS) {
          TextIn->UnregisterKeyNotify(TextIn, Handle);
        }
      }
    }
    ListUnlink(&Entry->Link);
    PoolRelease(Entry);
  }
  UnlockHotkeyList();
  PoolRelease(Inputs);
}
