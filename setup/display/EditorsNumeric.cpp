// The numeric, date and time editor: typed digits or one "+"/"-" adjustment, range checks, and the
// day clamp of a date.
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"
#include "setup/display/Layout.h"

namespace {

// Edits one number in place: a numeric question, or a single part of a date or time.
// EditNumberDateTime fills a NUMBER_RANGE from the opcode or the stored date or time, then either
// steps the value with Adjust or collects typed digits, and hands the result to Accept. Which way
// it goes depends on the pending left or right key that the page leaves in gPendingScanCode.
// Values travel as UINT64; signed ones are sign-extended first, so comparisons between them have
// to go through Less. Leaving without acceptance returns EFI_DEVICE_ERROR and does not touch
// gUserInput.
struct NUMBER_RANGE {
  UINT64 Minimum;
  UINT64 Maximum;
  UINT64 Step;
  UINT64 Current;
  UINTN Size;   // bytes of a numeric; 0 for a date or time part
  bool Signed;  // values are INT64 sign-extended from Size
  bool Hex;
  UINTN Digits;  // most digits an entry may have
  UINTN Column;  // first digit column
  UINTN Row;
};

UINT64 ReadSized(const UINT8 *At, UINTN Size) {
  switch (Size) {
    case 1:
      return At[0];
    case 2:
      return GetUnaligned16(At);
    case 4:
      return GetUnaligned32(At);
    default:
      return GetUnaligned64(At);
  }
}

UINT64 SignExtend(UINT64 Value, UINTN Size) {
  // A full-width value needs no extension, and shifting by 64 bits below would be undefined. For a
  // smaller one, 0xFE at size 1 has its sign bit set and becomes -2 in 64 bits.
  if (Size >= 8) return Value;
  UINT64 SignBit = 1ull << (Size * 8 - 1);
  UINT64 Mask = (1ull << (Size * 8)) - 1;
  Value &= Mask;
  return (Value & SignBit) != 0 ? (Value | ~Mask) : Value;
}

UINT64 SizeMask(UINTN Size) { return Size >= 8 ? ~0ull : (1ull << (Size * 8)) - 1; }

bool Less(const NUMBER_RANGE &R, UINT64 A, UINT64 B) {
  return R.Signed ? static_cast<INT64>(A) < static_cast<INT64>(B) : A < B;
}

UINT8 DaysInMonth(UINTN Month, UINTN Year) {
  switch (Month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      // Century years are leap years only when divisible by 400: February has 29 days in 2000 and
      // 28 in 1900.
      return ((Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0) ? 29 : 28;
    default:
      return 31;
  }
}

void NumericRange(const UINT8 *Op, UINT64 CurrentRaw, UINTN ValueColumn, NUMBER_RANGE *R) {
  UINT8 Flags = Op[13];
  R->Size = 1u << (Flags & EFI_IFR_NUMERIC_SIZE);
  UINTN Display = Flags & EFI_IFR_DISPLAY;
  R->Signed = Display == EFI_IFR_DISPLAY_INT_DEC;
  R->Hex = Display == EFI_IFR_DISPLAY_UINT_HEX;
  // The limits follow the flags byte, each Size bytes wide. At size 2 the minimum is at 14, the
  // maximum at 16 and the step at 18. A field beyond the opcode's length reads as 0.
  UINTN MinAt = 14, MaxAt = 14 + R->Size, StepAt = 14 + 2 * R->Size;
  R->Minimum = OpcodeLength(Op) >= MaxAt ? ReadSized(Op + MinAt, R->Size) : 0;
  R->Maximum = OpcodeLength(Op) >= StepAt ? ReadSized(Op + MaxAt, R->Size) : 0;
  R->Step = OpcodeLength(Op) >= StepAt + R->Size ? ReadSized(Op + StepAt, R->Size) : 0;
  R->Current = CurrentRaw & SizeMask(R->Size);
  if (R->Signed) {
    R->Minimum = SignExtend(R->Minimum, R->Size);
    R->Current = SignExtend(R->Current, R->Size);
    bool NegativeFloor = static_cast<INT64>(R->Minimum) < 0;
    // A zero maximum means "none" unless the minimum is negative: in a range of -10 to 0 the zero
    // is a real limit. Without one, a signed one-byte question gets 127.
    if (R->Maximum == 0 && !NegativeFloor) {
      // No maximum given: the largest positive value of the question's size.
      R->Maximum = SizeMask(R->Size) >> 1;
    } else {
      R->Maximum = SignExtend(R->Maximum, R->Size);
    }
  } else if (R->Maximum == 0) {
    // No maximum given: all ones of the question's size, never wider.
    R->Maximum = SizeMask(R->Size);
  }
  // Decimal digits of the largest unsigned value of 1, 2, 4 and 8 bytes, such as 3 for 255. A
  // signed entry gets one more column for the minus sign.
  static const UINTN DecimalDigits[] = {3, 5, 10, 20};
  UINTN SizeIndex = Flags & EFI_IFR_NUMERIC_SIZE;
  R->Digits = R->Hex ? R->Size * 2 : DecimalDigits[SizeIndex] + (R->Signed ? 1 : 0);
  R->Column = ValueColumn + 1;
}

void DateTimeRange(SCREEN_MENU_ITEM *Item, bool Date, NUMBER_RANGE *R) {
  const UINT8 *Value = StatementValueBytes(Item->Statement);
  // Size, Signed and Hex stay zero, so date and time parts are compared as unsigned decimal
  // numbers.
  MemoryZero(R, sizeof(*R));
  R->Step = 1;
  R->Digits = 2;
  // Columns of the parts after the opening bracket: two digits and a separator each for the first
  // two, so they start at 1, 4 and 7.
  UINTN Offsets[] = {1, 4, 7};
  R->Column = Item->ValueColumn + Offsets[Item->Part];
  if (Date) {
    UINT16 Year = GetUnaligned16(Value);
    switch (Item->Part) {
      case 0:
        R->Minimum = 1;
        R->Maximum = 12;
        R->Current = Value[2];
        break;
      case 1:
        R->Minimum = 1;
        // The limit depends on the stored month and year, so a day of 30 is refused while the
        // month is February.
        R->Maximum = DaysInMonth(Value[2], Year);
        R->Current = Value[3];
        break;
      default:
        R->Minimum = 1;
        R->Maximum = 65535;
        R->Current = Year;
        R->Digits = 4;
        break;
    }
  } else {
    R->Minimum = 0;
    R->Maximum = Item->Part == 0 ? 23 : 59;
    R->Current = Value[Item->Part];
  }
}

// Draws the entry field: "[" digits "]" for a numeric, the digits alone for a date or time part.
void DrawEntry(const NUMBER_RANGE &R, bool Numeric, const CHAR16 *Digits) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, FD_ATTR_HIGHLIGHT);
  if (Numeric) {
    PrintAt(0, R.Column - 1, R.Row, u"[");
    // Padding to R.Digits wipes digits that a backspace removed and keeps the closing bracket in
    // place.
    PrintAt(R.Digits, R.Column, R.Row, Digits);
    PrintAt(0, R.Column + R.Digits, R.Row, u"]");
  } else {
    PrintAt(R.Digits, R.Column, R.Row, Digits);
  }
}

void DrawValue(const NUMBER_RANGE &R, bool Numeric, const UINT8 *Op, UINT64 Value) {
  CHAR16 Text[32];
  if (Numeric) {
    FormatNumericText(Op, Value, Text, sizeof(Text));
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
    Out->SetAttribute(Out, FD_ATTR_HIGHLIGHT);
    UINTN Used = PrintAt(0, R.Column, R.Row, Text);
    PrintAt(0, R.Column + Used, R.Row, u"]");
  } else {
    if (R.Digits == 4) {
      FormatWideToBuffer(Text, sizeof(Text), u"%04d", static_cast<UINT32>(Value));
    } else {
      FormatWideToBuffer(Text, sizeof(Text), u"%02d", static_cast<UINT32>(Value));
    }
    DrawEntry(R, false, Text);
  }
}

// One "+" or "-" step with the wrap rules.
UINT64 Adjust(const NUMBER_RANGE &R, UINT64 Value, bool Increment) {
  if (Increment) {
    UINT64 Next = Value + R.Step;
    // The sum wraps at 64 bits, so a result below the starting value reveals an overflow that the
    // limit test alone could miss.
    bool Overflow = R.Signed ? static_cast<INT64>(Next) < static_cast<INT64>(Value) : Next < Value;
    if (Overflow || Less(R, R.Maximum, Next)) return Less(R, Value, R.Maximum) ? R.Maximum : R.Minimum;
    return Next;
  }
  UINT64 Next = Value - R.Step;
  bool Underflow = R.Signed ? static_cast<INT64>(Next) > static_cast<INT64>(Value) : Next > Value;
  if (Underflow || Less(R, Next, R.Minimum)) return Less(R, R.Minimum, Value) ? R.Minimum : R.Maximum;
  return Next;
}

// Stores the accepted number in the user input.
EFI_STATUS Accept(SCREEN_MENU_ITEM *Item, const NUMBER_RANGE &R, UINT64 Value) {
  if (gUserInput == nullptr) return EFI_INVALID_PARAMETER;
  RENDER_STATEMENT *Statement = Item->Statement;
  UINT8 Code = OpcodeOf(StatementOpcode(Statement));
  SetUserInputStatement(gUserInput, Statement);
  // The whole current value is copied first, so changing one part of a date or time keeps the
  // others.
  MemoryCopy(&gUserInput->InputValue, &Statement->CurrentValue, sizeof(RENDER_VALUE));
  RENDER_VALUE &Input = gUserInput->InputValue;
  if (Code == EFI_IFR_NUMERIC_OP) {
    // Drops the sign extension again: -2 in a one-byte question is stored as 0xFE.
    Input.Value.u64 = Value & SizeMask(R.Size);
  } else if (Code == EFI_IFR_DATE_OP) {
    EFI_HII_DATE &Date = Input.Value.date;
    if (Item->Part == 0) {
      Date.Month = static_cast<UINT8>(Value);
      UINT8 Last = DaysInMonth(Date.Month, Date.Year);
      // Changing January 31 to February in 2023 gives day 28.
      if (Date.Day > Last) Date.Day = Last;
    } else if (Item->Part == 1) {
      Date.Day = static_cast<UINT8>(Value);
    } else {
      Date.Year = static_cast<UINT16>(Value);
      // A changed year sets the day to 1 instead of the month's last: February 29, 2024 becomes
      // February 1 in 2023.
      if (Date.Day > DaysInMonth(Date.Month, Date.Year)) Date.Day = 1;
    }
  } else {
    UINT8 *Time = reinterpret_cast<UINT8 *>(&Input.Value.time);
    Time[Item->Part] = static_cast<UINT8>(Value);
  }
  return EFI_SUCCESS;
}

UINTN DigitValue(CHAR16 Char, bool Hex) {
  if (Char >= u'0' && Char <= u'9') return Char - u'0';
  if (Hex && Char >= u'a' && Char <= u'f') return Char - u'a' + 10;
  if (Hex && Char >= u'A' && Char <= u'F') return Char - u'A' + 10;
  // 16 is outside both bases, so the caller's test against Base rejects the character.
  return 16;
}

}  // namespace

EFI_STATUS EditNumberDateTime(SCREEN_MENU_ITEM *Item) {
  const UINT8 *Op = StatementOpcode(Item->Statement);
  UINT8 Code = OpcodeOf(Op);
  bool Numeric = Code == EFI_IFR_NUMERIC_OP;
  // The flags byte at offset 13 has to exist before the next test and NumericRange read it.
  if (Numeric && OpcodeLength(Op) < 14) return EFI_UNSUPPORTED;
  if (Numeric && (Op[13] & EFI_IFR_DISPLAY) > EFI_IFR_DISPLAY_UINT_HEX) return EFI_UNSUPPORTED;
  NUMBER_RANGE R;
  if (Numeric) {
    MemoryZero(&R, sizeof(R));
    NumericRange(Op, QuestionValueAsNumber(&Item->Statement->CurrentValue), Item->ValueColumn, &R);
  } else {
    DateTimeRange(Item, Code == EFI_IFR_DATE_OP, &R);
  }
  R.Row = Item->Row;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN SavedAttribute = static_cast<UINTN>(Out->Mode->Attribute);

  EFI_INPUT_KEY Key = {0, 0};
  bool HavePending = gPendingKeyValid;
  UINT16 Pending = gPendingScanCode;
  // The pending key is used up here, so it cannot act on a later editor as well.
  gPendingKeyValid = FALSE;
  gPendingScanCode = 0;
  EFI_STATUS Result = EFI_DEVICE_ERROR;

  if (HavePending && (Pending == SCAN_RIGHT || Pending == SCAN_LEFT)) {
    // Adjusted from the page: one step now, more with "+"/"-" for a numeric.
    UINT64 Value = R.Step == 0 ? R.Current : Adjust(R, R.Current, Pending == SCAN_RIGHT);
    DrawValue(R, Numeric, Op, Value);
    // A date or time part, or a numeric without a step, is stored after this one adjustment and
    // does not wait for Enter.
    if (!Numeric || R.Step == 0) {
      Result = Accept(Item, R, Value);
    } else {
      for (;;) {
        if (EFI_ERROR(WaitForKey(&Key))) break;
        if (Key.ScanCode == SCAN_ESC) break;
        if (Key.UnicodeChar == u'+' || Key.UnicodeChar == u'-') {
          Value = Adjust(R, Value, Key.UnicodeChar == u'+');
          DrawValue(R, Numeric, Op, Value);
          continue;
        }
        // Up and Down accept the value just as Enter does. Keys not handled in this loop are
        // ignored.
        if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN || Key.ScanCode == SCAN_UP || Key.ScanCode == SCAN_DOWN) {
          Result = Accept(Item, R, Value);
          break;
        }
      }
    }
    Out->SetAttribute(Out, SavedAttribute);
    return Result;
  }

  // Typed entry.
  CHAR16 Echo[32];
  MemoryZero(Echo, sizeof(Echo));
  UINTN EchoLength = 0;
  UINTN Count = 0;
  bool Negative = false;
  UINT64 Magnitude = 0;
  UINT64 Base = R.Hex ? 16 : 10;
  // The magnitude before each digit, so that backspace restores it exactly without dividing.
  UINT64 Saved[24];
  DrawEntry(R, Numeric, u"");
  bool Error = false;
  for (;;) {
    if (EFI_ERROR(WaitForKey(&Key))) break;
    if (Error) {
      ShowInputError(FALSE);
      Error = false;
    }
    if (Key.ScanCode == SCAN_ESC) break;
    CHAR16 Char = Key.UnicodeChar;
    // Enter and the four arrow keys end the entry, and so do "+" and "-". The exception is a "-"
    // typed first in a signed question, which starts a negative number.
    bool Ends = Char == CHAR_CARRIAGE_RETURN || (Key.ScanCode >= SCAN_UP && Key.ScanCode <= SCAN_LEFT) ||
                ((Char == u'+' || Char == u'-') && !(R.Signed && Count == 0 && !Negative && Char == u'-'));
    if (Char == u'+' && Negative) continue;
    if (Ends) {
      UINT64 Value = Negative ? (0 - Magnitude) : Magnitude;
      // The minimum can be judged only at the end, since "1" may be the start of "15". A negative
      // entry may also lie above the maximum: in a range of -20 to -10, "-5" passes the digit
      // checks but is refused here. The text stays for further editing.
      bool Refused = Negative ? Less(R, R.Maximum, Value) || Less(R, Value, R.Minimum) : Less(R, Value, R.Minimum);
      if (Refused) {
        ShowInputError(TRUE);
        Error = true;
        continue;
      }
      Result = Accept(Item, R, Value);
      break;
    }
    if (Char == u'-' && R.Signed && Count == 0 && !Negative) {
      Negative = true;
      Echo[EchoLength++] = u'-';
      DrawEntry(R, Numeric, Echo);
      continue;
    }
    if (Char == CHAR_BACKSPACE) {
      if (Count > 0) {
        Magnitude = Saved[--Count];
        Echo[--EchoLength] = 0;
      } else if (Negative) {
        // With all digits gone, backspace removes the minus sign, and the next number is positive
        // again unless "-" is typed once more.
        Negative = false;
        Echo[--EchoLength] = 0;
      }
      DrawEntry(R, Numeric, Echo);
      continue;
    }
    if (Char == 0) continue;  // other scan codes
    UINTN Digit = DigitValue(Char, R.Hex);
    bool Accepted = false;
    if (Digit < Base && Count < R.Digits && Count < 24) {
      // value x base + digit, refused on overflow or past the limit of the entry's sign.
      UINT64 Next = 0;
      bool Overflow = __builtin_mul_overflow(Magnitude, Base, &Next) || __builtin_add_overflow(Next, Digit, &Next);
      if (!Overflow) {
        if (Negative) {
          // -Next must not pass the minimum.
          UINT64 Floor = 0 - R.Minimum;
          Accepted = static_cast<INT64>(R.Minimum) < 0 && Next <= Floor;
        } else if (R.Signed) {
          // A magnitude past the signed range would read as negative and slip under the maximum,
          // hence the first test.
          Accepted = static_cast<INT64>(Next) >= 0 && !Less(R, R.Maximum, Next);
        } else {
          // With a maximum of 255, typing 2, 5, 6 gives 25 x 10 + 6 = 256, so the 6 is refused and
          // the entry stays at 25.
          Accepted = Next <= R.Maximum;
        }
      }
      if (Accepted) {
        Saved[Count++] = Magnitude;
        Magnitude = Next;
        Echo[EchoLength++] = Char;
        DrawEntry(R, Numeric, Echo);
      }
    }
    if (!Accepted) {
      // A refused key leaves Echo, Count and Magnitude as they were, and the message stays until
      // the next key arrives.
      ShowInputError(TRUE);
      Error = true;
    }
  }
  // Error is still set here only when the key read failed right after a refusal; other exits have
  // already cleared the message.
  if (Error) ShowInputError(FALSE);
  Out->SetAttribute(Out, SavedAttribute);
  return Result;
}
