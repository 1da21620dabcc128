// Question values: value widths and comparison, option lookup, the display text of every question type,
// and the dispatch to the editors.
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/display/Editors.h"
#include "setup/display/Layout.h"

namespace {

// A display text under construction: appends that do not fit are cut, never overrun.
struct TEXT_BUFFER {
  // Pool memory from TextInit. ShowOrEditValue passes it to its caller on success and releases it
  // on error.
  CHAR16 *Text;
  UINTN Capacity;  // characters, terminator included
  // Characters written so far; it stays below Capacity, which leaves room for the terminator.
  UINTN Length;
};

// Capacity must be at least 1, because TextAppend writes a terminator even when nothing fits.
bool TextInit(TEXT_BUFFER *B, UINTN Capacity) {
  B->Text = static_cast<CHAR16 *>(PoolAllocZeroed(Capacity * sizeof(CHAR16)));
  B->Capacity = Capacity;
  B->Length = 0;
  return B->Text != nullptr;
}

// A null piece adds nothing, so a string that could not be fetched needs no check by the caller.
// With a Capacity of 5, appending "abcdef" to an empty buffer leaves "abcd".
void TextAppend(TEXT_BUFFER *B, const CHAR16 *Piece) {
  if (Piece == nullptr) return;
  for (; *Piece != 0 && B->Length + 1 < B->Capacity; ++Piece) B->Text[B->Length++] = *Piece;
  B->Text[B->Length] = 0;
}

void TextAppendChar(TEXT_BUFFER *B, CHAR16 Char) {
  CHAR16 Piece[2] = {Char, 0};
  TextAppend(B, Piece);
}

}  // namespace

// The option's value as a RENDER_VALUE (no buffer).
VOID OptionValue(const RENDER_OPTION *Option, RENDER_VALUE *Value) {
  // Clearing first leaves the bytes above a narrow value at zero, and the buffer pointer null.
  MemoryZero(Value, sizeof(*Value));
  const UINT8 *Op = reinterpret_cast<const UINT8 *>(Option->OptionOpCode);
  // In the option opcode the text's string id is at offset 2, the type at 5 and the value from 6
  // on. A 7-byte opcode thus carries a one-byte value; the copy is capped at the size of the value
  // union.
  Value->Type = Op[5];
  UINTN Length = OpcodeLength(Op);
  UINTN Bytes = Length > 6 ? Length - 6 : 0;
  if (Bytes > sizeof(Value->Value)) Bytes = sizeof(Value->Value);
  MemoryCopy(&Value->Value, Op + 6, Bytes);
}

// The ordered-list code takes the element type from this option, so it has to handle null for a
// question without options.
RENDER_OPTION *FirstOption(RENDER_STATEMENT *Statement) {
  LIST_LINK *Head = &Statement->OptionList;
  return ListIsEmpty(Head) ? nullptr : OptionFromLink(ListFirst(Head));
}

// Offset 13 has this meaning only in an ordered-list opcode; other questions keep different data
// there. An opcode that ends earlier counts as 0 containers.
UINT8 MaxContainers(const UINT8 *Op) { return OpcodeLength(Op) > 13 ? Op[13] : 0; }

// Element Index of an ordered-list buffer of elements of Type.
UINT64 ListElement(const UINT8 *Buffer, UINTN BufferLength, UINT8 Type, UINTN Index) {
  // An element outside the buffer reads as 0, which callers take as the end of the list. With
  // 2-byte elements in 6 bytes, index 2 ends exactly at 6 and is read, while index 3 gives 0. A
  // type without a fixed width also gives 0.
  UINTN Width = ValueTypeWidth(Type);
  if (Width == 0 || (Index + 1) * Width > BufferLength) return 0;
  const UINT8 *At = Buffer + Index * Width;
  switch (Width) {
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

VOID SetListElement(UINT8 *Buffer, UINTN BufferLength, UINT8 Type, UINTN Index, UINT64 Value) {
  UINTN Width = ValueTypeWidth(Type);
  // Elements that do not fit are dropped silently, so callers may loop up to the container count
  // without checking the buffer size.
  if (Width == 0 || (Index + 1) * Width > BufferLength) return;
  // Copies the low bytes of Value, which relies on little-endian order.
  MemoryCopy(Buffer + Index * Width, &Value, Width);
}

// The option of Statement whose number equals Value, or null.
RENDER_OPTION *OptionByNumber(RENDER_STATEMENT *Statement, UINT64 Value) {
  LIST_LINK *Head = &Statement->OptionList;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_VALUE OptionNumber;
    OptionValue(OptionFromLink(Link), &OptionNumber);
    // Numbers are compared unsigned and widened to 64 bits; with duplicate values the first option
    // in list order wins.
    if (QuestionValueAsNumber(&OptionNumber) == Value) return OptionFromLink(Link);
  }
  return nullptr;
}

namespace {

// A buffer of the statement's length with the option values in list order (a 0 follows when there
// are fewer than MaxContainers). Caller frees.
UINT8 *BufferFromOptions(RENDER_STATEMENT *Statement) {
  const UINT8 *Op = StatementOpcode(Statement);
  RENDER_OPTION *First = FirstOption(Statement);
  UINTN Length = Statement->CurrentValue.BufferLen;
  // At least one byte is requested, so a null result means the allocation failed and not that the
  // question's buffer is empty.
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Length == 0 ? 1 : Length));
  if (Buffer == nullptr || First == nullptr) return Buffer;
  RENDER_VALUE FirstValue;
  OptionValue(First, &FirstValue);
  UINTN Index = 0;
  LIST_LINK *Head = &Statement->OptionList;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link) && Index < MaxContainers(Op); Link = ListNext(Link)) {
    RENDER_VALUE Value;
    OptionValue(OptionFromLink(Link), &Value);
    // The first option's type sets the width of all elements, the same rule by which
    // OrderedListText reads them back.
    SetListElement(Buffer, Length, FirstValue.Type, Index++, QuestionValueAsNumber(&Value));
  }
  return Buffer;
}

// Pop-up "Question value mismatch with Option value!" until Enter.
void ShowMismatch() {
  for (;;) {
    EFI_INPUT_KEY Key;
    ShowTextPopup(&Key, u"", gEngineStrings.ValueMismatch, gEngineStrings.PressEnter, u"", nullptr);
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) return;
  }
}

// Without a matching option the first one stands in. When KeepSilent is set it is merely
// displayed; otherwise it is put into gUserInput as the corrected value and EFI_NOT_FOUND is
// returned instead of a text.
EFI_STATUS OneOfText(SCREEN_MENU_ITEM *Item, TEXT_BUFFER *B, BOOLEAN KeepSilent) {
  RENDER_STATEMENT *Statement = Item->Statement;
  RENDER_OPTION *Option = FindOptionByValue(Statement, &Statement->CurrentValue, Item->Handle);
  if (Option == nullptr) {
    Option = FirstOption(Statement);
    // A question without options succeeds with an empty text.
    if (Option == nullptr) return EFI_SUCCESS;
    if (!KeepSilent) {
      ShowMismatch();
      SetUserInputStatement(gUserInput, Statement);
      if (gUserInput != nullptr) {
        // The whole current value is copied first so that the fields besides type and value, such
        // as the buffer, keep what the question had.
        MemoryCopy(&gUserInput->InputValue, &Statement->CurrentValue, sizeof(RENDER_VALUE));
        RENDER_VALUE Fixed;
        OptionValue(Option, &Fixed);
        gUserInput->InputValue.Type = Fixed.Type;
        gUserInput->InputValue.Value = Fixed.Value;
      }
      gKeepHighlight = TRUE;
      return EFI_NOT_FOUND;
    }
  }
  const UINT8 *OptionOp = reinterpret_cast<const UINT8 *>(Option->OptionOpCode);
  CHAR16 *Text = HelpStringById(GetUnaligned16(OptionOp + 2), Item->Handle);
  TextAppendChar(B, NARROW_CHAR);
  TextAppend(B, u"<");
  TextAppend(B, Text);
  TextAppend(B, u">");
  PoolRelease(Text);
  return EFI_SUCCESS;
}

// A first pass checks the stored order against the options and a second builds the text, one entry
// per element. A mismatch is corrected through gUserInput unless KeepSilent is set.
EFI_STATUS OrderedListText(SCREEN_MENU_ITEM *Item, TEXT_BUFFER *B, BOOLEAN KeepSilent) {
  RENDER_STATEMENT *Statement = Item->Statement;
  const UINT8 *Op = StatementOpcode(Statement);
  RENDER_OPTION *First = FirstOption(Statement);
  if (First == nullptr) return EFI_SUCCESS;
  RENDER_VALUE FirstValue;
  OptionValue(First, &FirstValue);
  const RENDER_VALUE &Current = Statement->CurrentValue;
  // Every element must name an option, and every option must be listed.
  bool Mismatch = false;
  UINTN Listed = 0;
  for (UINTN Index = 0; Index < MaxContainers(Op); ++Index) {
    UINT64 Element = ListElement(Current.Buffer, Current.BufferLen, FirstValue.Type, Index);
    // Zero ends the list, so an option whose value is 0 cannot appear as an element.
    if (Element == 0) break;
    if (OptionByNumber(Statement, Element) == nullptr) Mismatch = true;
    ++Listed;
  }
  UINTN Options = 0;
  for (LIST_LINK *Link = ListFirst(&Statement->OptionList); !ListIsHead(&Statement->OptionList, Link);
       Link = ListNext(Link)) {
    ++Options;
  }
  // With 3 options and 8 containers, 2 listed elements are a mismatch. With 10 options and 8
  // containers, 8 elements are accepted, since no more can fit.
  if (Listed < Options && Listed < MaxContainers(Op)) Mismatch = true;
  if (Mismatch && !KeepSilent) {
    ShowMismatch();
    UINT8 *Fixed = BufferFromOptions(Statement);
    if (Fixed == nullptr) return EFI_OUT_OF_RESOURCES;
    SetUserInputStatement(gUserInput, Statement);
    if (gUserInput != nullptr) {
      MemoryCopy(&gUserInput->InputValue, &Current, sizeof(RENDER_VALUE));
      // The user input takes over Fixed; without a user input it is released below. The copy made
      // just before still pointed to the statement's own buffer, so this assignment has to come
      // after it.
      gUserInput->InputValue.Buffer = Fixed;
      gUserInput->InputValue.BufferLen = Current.BufferLen;
    } else {
      PoolRelease(Fixed);
    }
    gKeepHighlight = TRUE;
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < MaxContainers(Op); ++Index) {
    UINT64 Element = ListElement(Current.Buffer, Current.BufferLen, FirstValue.Type, Index);
    if (Element == 0) break;
    RENDER_OPTION *Option = OptionByNumber(Statement, Element);
    // Reached with an unknown element only in silent mode; it is left out of the text.
    if (Option == nullptr) continue;
    CHAR16 *Text =
        HelpStringById(GetUnaligned16(reinterpret_cast<const UINT8 *>(Option->OptionOpCode) + 2), Item->Handle);
    TextAppend(B, u"<");
    TextAppendChar(B, NARROW_CHAR);
    TextAppend(B, Text);
    TextAppend(B, u">\r");
    PoolRelease(Text);
  }
  return EFI_SUCCESS;
}

void TwoDigits(TEXT_BUFFER *B, UINT8 Value) {
  // 0xFF marks a field that is not set and is shown as question marks instead of 255.
  if (Value == 0xFF) {
    TextAppend(B, u"??");
    return;
  }
  CHAR16 Digits[8];
  FormatWideToBuffer(Digits, sizeof(Digits), u"%02d", static_cast<UINT32>(Value));
  TextAppend(B, Digits);
}

// Each call draws only the part that Item stands for. A date holds a 16-bit year, then month and
// day, but is shown month first: bytes E8 07 03 0F give "[03/", "15/" and "2024]" for parts 0, 1
// and 2. A time is shown in its stored order.
void DateTimeText(SCREEN_MENU_ITEM *Item, TEXT_BUFFER *B) {
  const UINT8 *Value = StatementValueBytes(Item->Statement);
  bool Date = OpcodeOf(StatementOpcode(Item->Statement)) == EFI_IFR_DATE_OP;
  CHAR16 Separator = Date ? u'/' : u':';
  switch (Item->Part) {
    case 0:
      TextAppend(B, u"[");
      TwoDigits(B, Date ? Value[2] : Value[0]);
      TextAppendChar(B, Separator);
      break;
    case 1:
      // The padding equals the width of the parts before it: "[03/" takes 4 columns and "15/" 3
      // more, hence 7 for the last part.
      TextAppend(B, u"    ");
      TwoDigits(B, Date ? Value[3] : Value[1]);
      TextAppendChar(B, Separator);
      break;
    default:
      TextAppend(B, u"       ");
      if (Date) {
        UINT16 Year = GetUnaligned16(Value);
        // Both the one-byte and the two-byte all-ones pattern count as a year that is not set.
        if (Year == 0xFF || Year == 0xFFFF) {
          TextAppend(B, u"????");
        } else {
          CHAR16 Digits[8];
          FormatWideToBuffer(Digits, sizeof(Digits), u"%04d", static_cast<UINT32>(Year));
          TextAppend(B, Digits);
        }
      } else {
        TwoDigits(B, Value[2]);
      }
      TextAppend(B, u"]");
      break;
  }
}

}  // namespace

// Widths in bytes. Types without a fixed numeric width, such as strings, dates and times, give 0,
// which ListElement and SetListElement treat as no access.
UINTN ValueTypeWidth(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    default:
      return 0;
  }
}

// Reads only as many bytes as the type has, so leftovers above a narrow value do not matter. The
// result is unsigned; FormatNumericText restores the sign for display.
UINT64 QuestionValueAsNumber(const RENDER_VALUE *Value) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Value->Value);
  switch (Value->Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return Bytes[0];
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return GetUnaligned16(Bytes);
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return GetUnaligned32(Bytes);
    case EFI_IFR_TYPE_TIME:
      // The first byte is the lowest: 01:02:03 becomes 0x030201. The number serves equality but
      // does not sort by time.
      return Bytes[0] | (static_cast<UINT64>(Bytes[1]) << 8) | (static_cast<UINT64>(Bytes[2]) << 16);
    default:
      return GetUnaligned64(Bytes);
  }
}

// Compares strings by text, block types by bytes and numbers by unsigned value. Result is
// negative, zero or positive for A below, equal to or above B, and is written only when
// EFI_SUCCESS is returned.
EFI_STATUS CompareQuestionValues(const RENDER_VALUE *A, const RENDER_VALUE *B, INTN *Result, EFI_HII_HANDLE HiiHandle) {
  if (A == nullptr || B == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  if (A->Type == EFI_IFR_TYPE_STRING && B->Type == EFI_IFR_TYPE_STRING) {
    if (A->Value.string == 0 || B->Value.string == 0) return EFI_INVALID_PARAMETER;
    // Equal ids name the same string in one package list, so nothing needs to be fetched.
    if (A->Value.string == B->Value.string) {
      *Result = 0;
      return EFI_SUCCESS;
    }
    CHAR16 *TextA = HiiFetchString(HiiHandle, A->Value.string, nullptr);
    CHAR16 *TextB = HiiFetchString(HiiHandle, B->Value.string, nullptr);
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (TextA != nullptr && TextB != nullptr) {
      *Result = WideCompare(TextA, TextB);
      Status = EFI_SUCCESS;
    }
    PoolRelease(TextA);
    PoolRelease(TextB);
    return Status;
  }
  // Byte counts of the block types. Time, date and reference lie inside the value union and have
  // fixed sizes; a buffer brings its own length.
  auto BlockLength = [](const RENDER_VALUE *V) -> UINTN {
    switch (V->Type) {
      case EFI_IFR_TYPE_TIME:
        return 3;
      case EFI_IFR_TYPE_DATE:
        return 4;
      case EFI_IFR_TYPE_REF:
        return 22;
      case EFI_IFR_TYPE_BUFFER:
        return V->BufferLen;
      default:
        return 0;
    }
  };
  auto IsBlock = [](UINT8 Type) {
    return Type == EFI_IFR_TYPE_TIME || Type == EFI_IFR_TYPE_DATE || Type == EFI_IFR_TYPE_BUFFER ||
           Type == EFI_IFR_TYPE_REF;
  };
  // The two types need not be the same: a date can be compared with a buffer holding the same four
  // bytes.
  if (IsBlock(A->Type) && IsBlock(B->Type)) {
    UINTN LengthA = BlockLength(A), LengthB = BlockLength(B);
    const VOID *BytesA = A->Type == EFI_IFR_TYPE_BUFFER ? static_cast<const VOID *>(A->Buffer) : &A->Value;
    const VOID *BytesB = B->Type == EFI_IFR_TYPE_BUFFER ? static_cast<const VOID *>(B->Buffer) : &B->Value;
    UINTN Common = LengthA < LengthB ? LengthA : LengthB;
    INTN Compared = (BytesA != nullptr && BytesB != nullptr) ? MemoryCompare(BytesA, BytesB, Common) : 0;
    // If the common part is equal, the shorter value is the smaller: 01 02 against 01 02 03 gives
    // -1. A null pointer skips the byte comparison, and the lengths alone decide.
    if (Compared == 0) Compared = LengthA == LengthB ? 0 : (LengthA > LengthB ? 1 : -1);
    *Result = Compared;
    return EFI_SUCCESS;
  }
  // The four number types and boolean have the lowest type codes, so this one limit covers them;
  // different widths compare by value. As both are unsigned, an 8-bit 0xFF is greater than 1.
  if (A->Type <= EFI_IFR_TYPE_BOOLEAN && B->Type <= EFI_IFR_TYPE_BOOLEAN) {
    UINT64 NumberA = QuestionValueAsNumber(A), NumberB = QuestionValueAsNumber(B);
    *Result = NumberA == NumberB ? 0 : (NumberA > NumberB ? 1 : -1);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

RENDER_OPTION *FindOptionByValue(RENDER_STATEMENT *Statement, const RENDER_VALUE *Value, EFI_HII_HANDLE HiiHandle) {
  LIST_LINK *Head = &Statement->OptionList;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    RENDER_VALUE OptionNumber;
    OptionValue(OptionFromLink(Link), &OptionNumber);
    INTN Result = 1;
    // A failed comparison, for example of a number with a string, counts as no match and the
    // search goes on.
    if (!EFI_ERROR(CompareQuestionValues(&OptionNumber, Value, &Result, HiiHandle)) && Result == 0) {
      return OptionFromLink(Link);
    }
  }
  return nullptr;
}

EFI_STATUS FormatNumericText(const UINT8 *Op, UINT64 Raw, CHAR16 *Buffer, UINTN BufferBytes) {
  // An opcode without the flags byte is treated as flags 0, a one-byte signed decimal.
  UINT8 Flags = OpcodeLength(Op) > 13 ? Op[13] : 0;
  UINTN Size = 1u << (Flags & EFI_IFR_NUMERIC_SIZE);
  // A shift by 64 is undefined in C++, so the 8-byte mask is written out instead of computed.
  UINT64 Mask = Size == 8 ? ~0ull : ((1ull << (Size * 8)) - 1);
  Raw &= Mask;
  switch (Flags & EFI_IFR_DISPLAY) {
    case EFI_IFR_DISPLAY_INT_DEC: {
      UINT64 SignBit = 1ull << (Size * 8 - 1);
      if ((Raw & SignBit) != 0) {
        // The two's complement gives the magnitude, and the minus sign comes from the format
        // string. For one byte, 0xFE becomes 2 and prints as -2, while 0x80 becomes 128 and prints
        // as -128.
        UINT64 Magnitude = (~Raw + 1) & Mask;
        if (Size == 8) Magnitude = ~Raw + 1;
        FormatWideToBuffer(Buffer, BufferBytes, u"-%ld", Magnitude);
      } else {
        FormatWideToBuffer(Buffer, BufferBytes, u"%ld", Raw);
      }
      return EFI_SUCCESS;
    }
    case EFI_IFR_DISPLAY_UINT_DEC:
      FormatWideToBuffer(Buffer, BufferBytes, u"%ld", Raw);
      return EFI_SUCCESS;
    case EFI_IFR_DISPLAY_UINT_HEX:
      FormatWideToBuffer(Buffer, BufferBytes, u"%lx", Raw);
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

// Select picks between editing the question and building its display text. Editing reports through
// gUserInput and leaves the text null; displaying returns a pool string that the caller must
// release.
EFI_STATUS ShowOrEditValue(SCREEN_MENU_ITEM *Item, BOOLEAN Select, CHAR16 **Text, BOOLEAN KeepSilent) {
  if (Item == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  *Text = nullptr;
  RENDER_STATEMENT *Statement = Item->Statement;
  const UINT8 *Op = StatementOpcode(Statement);
  UINT8 Code = OpcodeOf(Op);
  if (Select) {
    switch (Code) {
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_ORDERED_LIST_OP:
        if (FirstOption(Statement) == nullptr) return EFI_DEVICE_ERROR;
        return ChooseFromList(Item);
      case EFI_IFR_CHECKBOX_OP:
        if (gUserInput == nullptr) return EFI_INVALID_PARAMETER;
        SetUserInputStatement(gUserInput, Statement);
        MemoryCopy(&gUserInput->InputValue, &Statement->CurrentValue, sizeof(RENDER_VALUE));
        // The toggled state goes only into the user input; the statement keeps its old value.
        gUserInput->InputValue.Value.b = Statement->CurrentValue.Value.b != 0 ? FALSE : TRUE;
        return EFI_SUCCESS;
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_DATE_OP:
      case EFI_IFR_TIME_OP:
        return EditNumberDateTime(Item);
      case EFI_IFR_STRING_OP:
        return EditString(Item);
      case EFI_IFR_PASSWORD_OP:
        return EditPassword(Item);
      default:
        return EFI_SUCCESS;
    }
  }
  const SCREEN_GEOMETRY &G = gScreenGeometry;
  // Room for one option column, plus a character per row, over the height of the frame. Zero
  // factors count as 1, an ordered list gets this room for each container, and the minimum of 64
  // keeps short texts whole on a tiny layout.
  UINTN Capacity = (G.OptionWidth + 1) * (G.FrameRow == 0 ? 1 : G.FrameRow);
  if (Code == EFI_IFR_ORDERED_LIST_OP) Capacity *= (MaxContainers(Op) == 0 ? 1 : MaxContainers(Op));
  if (Capacity < 64) Capacity = 64;
  TEXT_BUFFER B;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (Code) {
    case EFI_IFR_PASSWORD_OP:
      // A password has no display text; success with a null text says so.
      return EFI_SUCCESS;
    case EFI_IFR_ONE_OF_OP:
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      Status = OneOfText(Item, &B, KeepSilent);
      break;
    case EFI_IFR_ORDERED_LIST_OP:
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      Status = OrderedListText(Item, &B, KeepSilent);
      break;
    case EFI_IFR_CHECKBOX_OP:
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      TextAppend(&B, Statement->CurrentValue.Value.u8 != 0 ? u"[X]" : u"[ ]");
      break;
    case EFI_IFR_NUMERIC_OP: {
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      // A 64-bit decimal takes at most 20 digits, so the sign and terminator fit as well.
      CHAR16 Number[32];
      Status = FormatNumericText(Op, QuestionValueAsNumber(&Statement->CurrentValue), Number, sizeof(Number));
      if (!EFI_ERROR(Status)) {
        TextAppend(&B, u"[");
        TextAppend(&B, Number);
        TextAppend(&B, u"]");
      }
      break;
    }
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      DateTimeText(Item, &B);
      break;
    case EFI_IFR_STRING_OP: {
      if (!TextInit(&B, Capacity)) return EFI_OUT_OF_RESOURCES;
      const CHAR16 *Current = reinterpret_cast<const CHAR16 *>(Statement->CurrentValue.Buffer);
      CHAR16 *Fetched = nullptr;
      // The text in the value's buffer takes precedence; the HII string is fetched only when there
      // is no buffer. An empty or missing text is shown as an underscore so that the field stays
      // visible.
      if (Current == nullptr && Statement->CurrentValue.Value.string != 0) {
        Fetched = HiiFetchString(Item->Handle, Statement->CurrentValue.Value.string, nullptr);
        Current = Fetched;
      }
      TextAppend(&B, (Current == nullptr || Current[0] == 0) ? u"_" : Current);
      PoolRelease(Fetched);
      break;
    }
    default:
      // Returns instead of breaking because B has not been initialized for these opcodes, and the
      // code below uses B.Text.
      return EFI_SUCCESS;
  }
  // This includes EFI_NOT_FOUND after a mismatch, when the corrected value is already in
  // gUserInput and the unfinished text is dropped.
  if (EFI_ERROR(Status)) {
    PoolRelease(B.Text);
    return Status;
  }
  *Text = B.Text;
  return EFI_SUCCESS;
}
