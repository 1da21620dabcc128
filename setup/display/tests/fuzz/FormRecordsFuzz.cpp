// libFuzzer target for the records the browser hands the display engine: a form of statements whose
// opcodes, values and options come from a package, drawn by RenderForm while keys are typed at it.
//
// Input: byte 0 sets the form (changed flag, modal, grayed, hot keys, a browser status), byte 1 is the
// number of key bytes taken from the end of the input; the rest is records of kind (1 byte), length (1),
// value (8) and opcode body (length). The browser only hands over opcodes it has checked to be at least
// the size of their layout, so a body is padded with zeros to that size; its contents stay as they came.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "library/runtime/ImageGlobals.h"
#include "host/console/Console.h"
#include "setup/display/DisplayEngine.h"
#include "setup/display/FormLayout.h"
#include "setup/display/tests/fixture/FormFixture.h"

using namespace display_test;

namespace {

struct Kind {
  UINT8 Opcode;
  size_t Minimum;  // the layout's size (one-of and numeric add three values of their width)
  UINT8 ValueType;
};

const Kind kKinds[] = {
    {EFI_IFR_SUBTITLE_OP, 7, EFI_IFR_TYPE_OTHER},
    {EFI_IFR_TEXT_OP, 8, EFI_IFR_TYPE_OTHER},
    {EFI_IFR_CHECKBOX_OP, 14, EFI_IFR_TYPE_BOOLEAN},
    {EFI_IFR_ONE_OF_OP, 14, EFI_IFR_TYPE_NUM_SIZE_8},
    {EFI_IFR_NUMERIC_OP, 14, EFI_IFR_TYPE_NUM_SIZE_8},
    {EFI_IFR_PASSWORD_OP, 17, EFI_IFR_TYPE_STRING},
    {EFI_IFR_STRING_OP, 16, EFI_IFR_TYPE_STRING},
    {EFI_IFR_DATE_OP, 14, EFI_IFR_TYPE_DATE},
    {EFI_IFR_TIME_OP, 14, EFI_IFR_TYPE_TIME},
    {EFI_IFR_ORDERED_LIST_OP, 15, EFI_IFR_TYPE_BUFFER},
    {EFI_IFR_REF_OP, 13, EFI_IFR_TYPE_REF},
    {EFI_IFR_ACTION_OP, 13, EFI_IFR_TYPE_ACTION},
    {EFI_IFR_RESET_BUTTON_OP, 8, EFI_IFR_TYPE_OTHER},
    {EFI_IFR_NO_SUBMIT_IF_OP, 4, EFI_IFR_TYPE_OTHER},
    {EFI_IFR_INCONSISTENT_IF_OP, 4, EFI_IFR_TYPE_OTHER},
    {EFI_IFR_WARNING_IF_OP, 5, EFI_IFR_TYPE_OTHER},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
// Kinds beyond the table add an option to the last one-of or ordered list.

size_t Width(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

const char *const kKeys[] = {"{up}",  "{down}", "{left}", "{right}", "{pgup}", "{pgdn}", "{enter}", "{esc}",
                             " ",     "+",      "-",      "{f9}",    "{f10}",  "{bs}",   "{del}",   "{home}",
                             "{end}", "{tab}",  "0",      "5",       "9",      "a",      "Z",       "y",
                             "n",     "{f1}",   "{ins}",  "x",       "1",      "7",      "{f2}",    "."};

EFI_STATUS PasswordAnswer(RENDER_FORM *, RENDER_STATEMENT *, CHAR16 *Password) {
  if (Password == nullptr) return EFI_SUCCESS;
  return Password[0] == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  BeginSession();
  return 0;
}

namespace {

// Draws the form the input describes and types its keys; the outcome of the run.
host::RunEnd RunInput(const uint8_t *Data, size_t Size) {
  UINT8 FormBits = Data[0];
  size_t KeyCount = Data[1] % 48;
  if (KeyCount > Size - 2) KeyCount = Size - 2;
  const uint8_t *Keys = Data + Size - KeyCount;
  size_t End = Size - KeyCount;
  FormBuilder B;
  B.Form()->SettingChangedFlag = (FormBits & 1) != 0;
  if (FormBits & 2) B.Form()->Attribute |= FORM_ATTRIBUTE_MODAL;
  if (FormBits & 4) B.Form()->Attribute |= FORM_ATTRIBUTE_GRAYED;
  if (FormBits & 8) {
    B.HotKey(SCAN_F10, RENDER_ACTION_SUBMIT, 0, u"F10=Save");
    B.HotKey(SCAN_F9, RENDER_ACTION_DEFAULT, 0, u"F9=Defaults");
  }
  static const UINT32 kStatus[] = {0,
                                   0,
                                   BROWSER_STATUS_SUBMIT_FAIL,
                                   BROWSER_STATUS_INCONSISTENT_IF,
                                   BROWSER_STATUS_NO_SUBMIT_IF,
                                   BROWSER_STATUS_WARNING_IF,
                                   BROWSER_STATUS_RECONNECT_REQUIRED,
                                   BROWSER_STATUS_FORM_NOT_FOUND};
  B.Form()->BrowserStatus = kStatus[FormBits >> 5];
  static CHAR16 Error[] = u"Value out of range";
  if (FormBits & 16) B.Form()->ErrorString = Error;

  RENDER_STATEMENT *Last = nullptr;
  RENDER_STATEMENT *Listed = nullptr;  // the last one-of or ordered list, which options go to
  RENDER_STATEMENT *Ordered = nullptr;
  UINT8 OrderedType = EFI_IFR_TYPE_NUM_SIZE_8;
  size_t At = 2;
  for (int Count = 0; At + 10 <= End && Count < 40; ++Count) {
    UINT8 Which = Data[At];
    size_t Length = Data[At + 1];
    UINT64 Value = 0;
    std::memcpy(&Value, Data + At + 2, 8);
    At += 10;
    if (Length > End - At) Length = End - At;
    std::vector<uint8_t> Body(Data + At, Data + At + Length);
    At += Length;
    if ((Which & 0x7F) % (kKindCount + 1) == kKindCount) {
      if (Listed == nullptr) continue;
      // An option: text id, flags, type, value of the type's width (what the browser checked). The
      // elements of an ordered list are all of the type its buffer was sized for.
      Body.resize(std::max<size_t>(Body.size(), 4), 0);
      UINT8 Type = Listed == Ordered ? OrderedType : (UINT8)(Body[3] % 4);
      std::vector<uint8_t> Op = {EFI_IFR_ONE_OF_OPTION_OP, 0, Body[0], Body[1], Body[2], Type};
      for (size_t I = 0; I < Width(Type); ++I) Op.push_back((UINT8)(Value >> (8 * I)));
      Op.insert(Op.end(), Body.begin() + 4, Body.end());
      Op.resize(std::min<size_t>(Op.size(), 255));
      Op[1] = (UINT8)Op.size();
      B.AddOptionOpcode(Listed, std::move(Op));
      continue;
    }
    const Kind &K = kKinds[(Which & 0x7F) % (kKindCount + 1)];
    std::vector<uint8_t> Op = {K.Opcode, 0};
    Op.insert(Op.end(), Body.begin(), Body.end());
    size_t Need = K.Minimum;
    UINT8 Type = K.ValueType;
    if (K.Opcode == EFI_IFR_ONE_OF_OP || K.Opcode == EFI_IFR_NUMERIC_OP) {
      if (Op.size() < 14) Op.resize(14, 0);
      Type = Op[13] & EFI_IFR_NUMERIC_SIZE;
      Need = 14 + 3 * Width(Type);
    }
    if (Op.size() < Need) Op.resize(Need, 0);
    if (Op.size() > 255) Op.resize(255);
    Op[1] = (UINT8)(Op.size() | (Op[1] & 0x80));
    RENDER_STATEMENT *Statement = B.AddStatement(Op, (Which & 0x80) && Last != nullptr ? Last : nullptr);
    Statement->Attribute = (UINT32)(Value >> 56) & (STATEMENT_ATTRIBUTE_GRAYED | STATEMENT_ATTRIBUTE_READ_ONLY);
    Statement->CurrentValue.Type = Type;
    std::memcpy(&Statement->CurrentValue.Value, &Value, sizeof Value);
    const UINT8 *Stored = Statement->OpCode;
    if (K.Opcode == EFI_IFR_STRING_OP || K.Opcode == EFI_IFR_PASSWORD_OP) {
      // The browser's buffer holds the largest text the question allows, and its terminator.
      size_t MaxSize = K.Opcode == EFI_IFR_STRING_OP ? Stored[14] : (Stored[15] | Stored[16] << 8);
      std::vector<uint8_t> Text((MaxSize + 1) * 2, 0);
      for (size_t I = 0; I + 2 < Text.size() && I < 16; ++I) Text[I] = (UINT8)(Value >> (8 * (I % 8)));
      Statement->CurrentValue.BufferLen = (UINT16)Text.size();
      Statement->CurrentValue.Buffer = B.OwnBuffer(std::move(Text));
      if (K.Opcode == EFI_IFR_PASSWORD_OP) Statement->PasswordCheck = PasswordAnswer;
    } else if (K.Opcode == EFI_IFR_ORDERED_LIST_OP) {
      Listed = Ordered = Statement;
      OrderedType = (UINT8)(Value & 3);
      size_t Containers = Stored[13];
      size_t Element = Width(OrderedType);
      std::vector<uint8_t> Contents(Containers * Element);
      for (size_t I = 0; I < Contents.size(); ++I) Contents[I] = (UINT8)(Value >> (8 * (I % 8)));
      Statement->CurrentValue.Type = EFI_IFR_TYPE_BUFFER;
      Statement->CurrentValue.BufferLen = (UINT16)Contents.size();
      Statement->CurrentValue.Buffer = B.OwnBuffer(std::move(Contents));
    } else if (K.Opcode == EFI_IFR_ONE_OF_OP) {
      Listed = Statement;
    }
    Last = Statement;
  }

  std::string Typed;
  for (size_t I = 0; I < KeyCount; ++I) Typed += kKeys[Keys[I] % (sizeof kKeys / sizeof kKeys[0])];
  // Enough ways out of any dialog for the run to end.
  for (int I = 0; I < 12; ++I) Typed += "{esc}{enter}n";
  host::ConsoleKeys()->PushText(Typed);
  RENDER_USER_INPUT Input = FreshUserInput();
  host::RunOutcome Outcome = host::RunGuarded([&] { RenderForm(B.Form(), &Input); });
  host::ConsoleKeys()->Clear();
  // Nothing reads the transcript here; kept, it would grow by every frame of every input.
  host::ConsoleGrid()->ClearTranscript();
  return Outcome.How;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  // A modal form cannot be left with Esc, so some inputs end waiting for keys; that run's frames were
  // abandoned with what they held, and only a new session gives it back.
  if (RunInput(Data, Size) != host::RunEnd::Normal) {
    EndSession();
    BeginSession();
  }
  // What the engine keeps from one form to the next, as a test session starts it; the highlight it
  // remembers is for a package list no later input has (every form gets a handle of its own).
  gScreenGeometry = {};
  gRepaintRequired = TRUE;
  gKeepHighlight = FALSE;
  gPendingKeyValid = FALSE;
  gPendingScanCode = 0;
  return 0;
}
