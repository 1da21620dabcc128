// The string and password editors: a text field in a dialog, the string stored in the form's package
// list, and the password exchange with the browser's check function.
//
// Passwords never reach an HII string: they live only in engine buffers that are zeroed before they are
// freed, and the accepted text is handed to the browser in the user input's buffer.
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"
#include "setup/display/Layout.h"
#include "setup/display/PopupDraw.h"

namespace {

// EFI_NOT_AVAILABLE_YET of the PI Specification: the password check has nothing to ask now.
inline constexpr EFI_STATUS kNotAvailableYet = 0xA000000000000002ull;

// Both limits count characters without the terminator, so callers allocate Maximum + 1. An opcode
// too short to hold them leaves both at 0, and the editor then takes no characters.
struct TEXT_LIMITS {
  UINTN Minimum;
  UINTN Maximum;
};

// The limits follow the 2-byte opcode header and the 11-byte question header, hence offset 13. A
// password opcode stores two 16-bit limits there, a string opcode two single bytes, so the opcode
// must be told apart before reading.
TEXT_LIMITS LimitsOf(const UINT8 *Op) {
  TEXT_LIMITS Limits = {0, 0};
  if (OpcodeOf(Op) == EFI_IFR_PASSWORD_OP) {
    if (OpcodeLength(Op) >= 17) {
      Limits.Minimum = GetUnaligned16(Op + 13);
      Limits.Maximum = GetUnaligned16(Op + 15);
    }
  } else if (OpcodeLength(Op) >= 15) {
    Limits.Minimum = Op[13];
    Limits.Maximum = Op[14];
  }
  return Limits;
}

// Zeroes and frees a text buffer of Characters characters.
void WipeText(CHAR16 *Text, UINTN Characters) {
  // Null is accepted so that EditPassword can wipe both of its buffers after just one allocation
  // succeeded.
  if (Text == nullptr) return;
  // Characters is the allocated size, not the text length, so the whole buffer is cleared whatever
  // was typed.
  MemoryZero(Text, Characters * sizeof(CHAR16));
  PoolRelease(Text);
}

// Blocks until Enter; any other key makes the loop show the pop-up again.
void WaitForEnterPopup(const CHAR16 *Message) {
  for (;;) {
    EFI_INPUT_KEY Key;
    ShowTextPopup(&Key, u"", Message, gEngineStrings.PressEnter, u"", nullptr);
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) return;
  }
}

// Sets Text as string Id (0: a new string) of the package list in every language but the x-UEFI ones.
// Returns the id used, or 0 when nothing could be stored.
EFI_STRING_ID StoreStringAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR16 *Text) {
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  if (Strings == nullptr || Handle == nullptr) return 0;
  CHAR8 *Languages = HiiQueryLanguages(Handle);
  if (Languages == nullptr) return 0;
  bool Stored = false;
  // Cuts the semicolon-separated list in place. For "en-US;fr-FR" the semicolon becomes a
  // terminator while en-US is stored, is put back, and Start moves on to fr-FR. At the last
  // language Saved is 0, so Start lands on the terminator and the loop ends.
  for (CHAR8 *Start = Languages; *Start != 0;) {
    CHAR8 *End = Start;
    while (*End != 0 && *End != ';') ++End;
    CHAR8 Saved = *End;
    *End = 0;
    if (AsciiCompareN(Start, reinterpret_cast<const CHAR8 *>("x-UEFI"), 6) != 0) {
      // NewString writes the new id into Id, so the languages after it take the SetString branch
      // and share that one id.
      EFI_STATUS Status = Id == 0 ? Strings->NewString(Strings, Handle, &Id, Start, nullptr, Text, nullptr)
                                  : Strings->SetString(Strings, Handle, Id, Start, Text, nullptr);
      if (Status == EFI_SUCCESS) Stored = true;
    }
    *End = Saved;
    Start = Saved == 0 ? End : End + 1;
  }
  PoolRelease(Languages);
  // One language stored is enough for success; failures in the others are not reported.
  return Stored ? Id : 0;
}

}  // namespace

// Edits Text in place; the caller must supply room for Maximum + 1 characters. EFI_SUCCESS means
// Enter with at least Minimum characters. Escape, a failed key wait and a text that is too short
// all give EFI_DEVICE_ERROR, and Text may have changed by then.
EFI_STATUS EditTextField(SCREEN_MENU_ITEM *Item, const CHAR16 *Prompt, CHAR16 *Text) {
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  const UINT8 *Op = StatementOpcode(Item->Statement);
  bool Password = OpcodeOf(Op) == EFI_IFR_PASSWORD_OP;
  TEXT_LIMITS Limits = LimitsOf(Op);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN SavedAttribute = static_cast<UINTN>(Out->Mode->Attribute);
  BOOLEAN SavedCursor = Out->Mode->CursorVisible;

  // The field needs one column more than the longest text for the cursor; a longer prompt widens
  // the dialog, and the screen width caps it.
  UINTN Width = DisplayWidth(Prompt);
  if (Limits.Maximum + 1 > Width) Width = Limits.Maximum + 1;
  if (Width > G.Width - 2) Width = G.Width - 2;
  DrawDialogFrame(Width, 4, u"", Prompt, u" ", u"");
  // The third dialog line, the single blank, is the one the field is drawn over.
  UINTN FieldRow = gDialogFrame.FirstRow + 2;
  UINTN FieldStart = gDialogFrame.Left + 1;
  // The comparison keeps the unsigned subtraction from wrapping in a very narrow frame.
  UINTN Inside = gDialogFrame.Right > FieldStart ? gDialogFrame.Right - FieldStart : 1;
  UINTN FieldWidth = Inside > 1 ? Inside - 1 : 1;  // the cursor may stand after the last character

  // The scan is bounded by the buffer size, so a prefilled text without a terminator is not read
  // past its end; a longer one is cut to Maximum.
  UINTN Length = WideLengthBounded(Text, Limits.Maximum + 1);
  if (Length > Limits.Maximum) Length = Limits.Maximum;
  Text[Length] = 0;
  UINTN Cursor = Length;
  Out->EnableCursor(Out, TRUE);
  EFI_STATUS Result = EFI_DEVICE_ERROR;
  CHAR16 *Shown = static_cast<CHAR16 *>(PoolAllocZeroed((FieldWidth + 2) * sizeof(CHAR16)));
  if (Shown == nullptr) return EFI_OUT_OF_RESOURCES;
  for (;;) {
    // The end of a text wider than the field is shown.
    UINTN First = Cursor > FieldWidth ? Cursor - FieldWidth : 0;
    if (Length > FieldWidth && Length - First < FieldWidth && Length >= FieldWidth) First = Length - FieldWidth;
    if (First > Cursor) First = Cursor;
    UINTN Count = 0;
    // Copies the visible window. With a FieldWidth of 10 and the cursor at 15 behind the last
    // character, First is 5, characters 5 to 14 are shown and the cursor stands at column 10, the
    // spare one.
    for (UINTN Index = First; Index < Length && Count < FieldWidth; ++Index)
      Shown[Count++] = Password ? u'*' : Text[Index];
    Shown[Count] = 0;
    PrintAtWithAttribute(FieldWidth, FieldStart, FieldRow, POPUP_FIELD_ATTRIBUTE, Shown);
    Out->SetCursorPosition(Out, FieldStart + (Cursor - First), FieldRow);

    EFI_INPUT_KEY Key;
    if (EFI_ERROR(WaitForKey(&Key))) break;
    if (Key.ScanCode == SCAN_ESC) break;
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      // A text that is too short ends the editing after the message instead of resuming it, and
      // Result keeps its error.
      if (Length < Limits.Minimum) {
        Out->EnableCursor(Out, FALSE);
        WaitForEnterPopup(gEngineStrings.NotEnoughCharacters);
        break;
      }
      Result = EFI_SUCCESS;
      break;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Cursor > 0) {
        // Moves the tail and its terminator left: in "abc" with the cursor at 2, two characters
        // move to index 1 and leave "ac". Source and target overlap here and in the two shifts
        // below, so MemoryCopy has to cope with that.
        MemoryCopy(Text + Cursor - 1, Text + Cursor, (Length - Cursor + 1) * sizeof(CHAR16));
        --Cursor;
        --Length;
      }
      continue;
    }
    if (Key.ScanCode == SCAN_DELETE) {
      if (Cursor < Length) {
        MemoryCopy(Text + Cursor, Text + Cursor + 1, (Length - Cursor) * sizeof(CHAR16));
        --Length;
      }
      continue;
    }
    if (Key.ScanCode == SCAN_LEFT) {
      if (Cursor > 0) --Cursor;
      continue;
    }
    if (Key.ScanCode == SCAN_RIGHT) {
      if (Cursor < Length) ++Cursor;
      continue;
    }
    // Keys without a character are ignored, as is typing at Maximum. Below it, the shifted
    // terminator lands at index Maximum at the latest, the last cell of the buffer.
    if (Key.UnicodeChar != 0 && Length < Limits.Maximum) {
      MemoryCopy(Text + Cursor + 1, Text + Cursor, (Length - Cursor + 1) * sizeof(CHAR16));
      Text[Cursor++] = Key.UnicodeChar;
      ++Length;
    }
  }
  // For a string question this holds a plain copy of the text, for a password only asterisks; both
  // are cleared.
  MemoryZero(Shown, (FieldWidth + 2) * sizeof(CHAR16));
  PoolRelease(Shown);
  Out->SetAttribute(Out, SavedAttribute);
  Out->EnableCursor(Out, SavedCursor);
  return Result;
}

// Works on a copy and puts the result into gUserInput; the statement's current value is only read.
EFI_STATUS EditString(SCREEN_MENU_ITEM *Item) {
  RENDER_STATEMENT *Statement = Item->Statement;
  TEXT_LIMITS Limits = LimitsOf(StatementOpcode(Statement));
  if (gUserInput == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Characters = Limits.Maximum + 1;
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  const CHAR16 *Current = reinterpret_cast<const CHAR16 *>(Statement->CurrentValue.Buffer);
  if (Current != nullptr) {
    // BufferLen is in bytes and the stored string may fill it without a terminator, so the length
    // is bounded; the zeroed allocation terminates the copy.
    UINTN Length = WideLengthBounded(Current, Statement->CurrentValue.BufferLen / sizeof(CHAR16));
    if (Length > Limits.Maximum) Length = Limits.Maximum;
    MemoryCopy(Text, Current, Length * sizeof(CHAR16));
  }
  EFI_STATUS Status = EditTextField(Item, gEngineStrings.EnterData, Text);
  if (Status == EFI_SUCCESS) {
    UINTN BufferLength = Statement->CurrentValue.BufferLen;
    UINTN Needed = (WideLength(Text) + 1) * sizeof(CHAR16);
    // The buffer keeps the question's size unless the text needs more: with a BufferLen of 40,
    // "abc" needs 8 bytes and 40 are allocated, the rest zero.
    if (BufferLength < Needed) BufferLength = Needed;
    UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(BufferLength));
    if (Buffer == nullptr) {
      PoolRelease(Text);
      return EFI_OUT_OF_RESOURCES;
    }
    MemoryCopy(Buffer, Text, Needed);
    SetUserInputStatement(gUserInput, Statement);
    RENDER_VALUE &Input = gUserInput->InputValue;
    Input.Type = Statement->CurrentValue.Type;
    // Ownership of Buffer passes to the user input, so it is not released here. The string id
    // becomes 0 if no language could be stored, while the edit still succeeds.
    Input.Buffer = Buffer;
    Input.BufferLen = static_cast<UINT16>(BufferLength);
    // The question's own string is the one rewritten; whatever id the browser left here is not ours.
    Input.Value.string = StoreStringAllLanguages(Item->Handle, Statement->CurrentValue.Value.string, Text);
  }
  PoolRelease(Text);
  return Status;
}

// Probes the check with an empty text, verifies the old password if there is one, then asks for
// the new one twice. Only two equal entries reach gUserInput.
EFI_STATUS EditPassword(SCREEN_MENU_ITEM *Item) {
  RENDER_STATEMENT *Statement = Item->Statement;
  if (gUserInput == nullptr) return EFI_INVALID_PARAMETER;
  RENDER_PASSWORD_CHECK Check = Statement->PasswordCheck;
  if (Check == nullptr) return EFI_UNSUPPORTED;
  TEXT_LIMITS Limits = LimitsOf(StatementOpcode(Statement));
  UINTN Characters = Limits.Maximum + 1;
  CHAR16 Empty[1] = {0};
  EFI_STATUS Status = Check(gCurrentForm, Statement, Empty);
  if (Status == EFI_UNSUPPORTED) {
    WaitForEnterPopup(gEngineStrings.PasswordUnsupported);
    return EFI_SUCCESS;
  }
  if (Status == kNotAvailableYet) return EFI_SUCCESS;
  // Errors other than the two handled above are taken to mean that a password exists.
  if (EFI_ERROR(Status)) {
    // A password is set: the old one first.
    CHAR16 *Old = static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)));
    if (Old == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Edit = EditTextField(Item, gEngineStrings.EnterPassword, Old);
    if (Edit != EFI_SUCCESS) {
      WipeText(Old, Characters);
      // An abandoned entry returns the error of the probe, not that of the editor.
      return Status;
    }
    EFI_STATUS Checked = Check(gCurrentForm, Statement, Old);
    WipeText(Old, Characters);
    // Only EFI_NOT_READY is reported as a wrong password; other errors end the exchange silently,
    // with no input set.
    if (Checked == EFI_NOT_READY) {
      WaitForEnterPopup(gEngineStrings.PasswordIncorrect);
      return EFI_NOT_READY;
    }
    if (EFI_ERROR(Checked)) return EFI_SUCCESS;
  }
  CHAR16 *New = static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)));
  CHAR16 *Confirm = static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)));
  if (New == nullptr || Confirm == nullptr) {
    WipeText(New, Characters);
    WipeText(Confirm, Characters);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Result = EditTextField(Item, gEngineStrings.EnterNewPassword, New);
  if (Result == EFI_SUCCESS) Result = EditTextField(Item, gEngineStrings.ConfirmNewPassword, Confirm);
  // Without an agreed new password the check gets a null text, unlike the empty text of the probe.
  if (Result != EFI_SUCCESS) {
    Check(gCurrentForm, Statement, nullptr);
  } else if (WideCompare(New, Confirm) != 0) {
    Check(gCurrentForm, Statement, nullptr);
    WaitForEnterPopup(gEngineStrings.PasswordMismatch);
    Result = EFI_INVALID_PARAMETER;
  } else {
    UINTN BufferLength = Statement->CurrentValue.BufferLen;
    UINTN Needed = (WideLength(New) + 1) * sizeof(CHAR16);
    if (BufferLength < Needed) BufferLength = Needed;
    UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(BufferLength));
    if (Buffer == nullptr) {
      Result = EFI_OUT_OF_RESOURCES;
    } else {
      MemoryCopy(Buffer, New, Needed);
      SetUserInputStatement(gUserInput, Statement);
      RENDER_VALUE &Input = gUserInput->InputValue;
      Input.Type = Statement->CurrentValue.Type;
      Input.Buffer = Buffer;
      Input.BufferLen = static_cast<UINT16>(BufferLength);
      Input.Value.string = 0;  // the text travels in the buffer only
    }
  }
  // The common exit for success, mismatch and failure clears both entries; on success the text
  // survives in the user input's buffer.
  WipeText(New, Characters);
  WipeText(Confirm, Characters);
  return Result;
}
