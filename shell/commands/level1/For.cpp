// for and endfor: loops over words and file names, or over a numeric run.
#include "Level1Internal.h"

#include "library/memory/Scoped.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace {

using namespace level1;

constexpr UINT32 kForLoopSignature = 0x73494653;  // "SFIs"

// One pool block per active for line, hung on its SCRIPT_LINE.Data; the texts follow the fields.
struct FOR_LOOP_STATE {
  UINT32 Signature;
  INT64 Current;
  INT64 End;
  INT64 Step;            // 0: list form
  CHAR16 *VariableName;  // in the block
  CHAR16 *NextItem;      // list form: into the item text; numeric form: null
  BOOLEAN RemoveAtEnd;
};

// The item text of the list form starts right after the fields.
CHAR16 *ItemText(FOR_LOOP_STATE *State) { return reinterpret_cast<CHAR16 *>(State + 1); }

// A block with room for Texts (the item text, or null) and the variable name, both copied in.
FOR_LOOP_STATE *MakeLoopState(const CHAR16 *Items, const CHAR16 *Name) {
  UINTN ItemsSize = Items == nullptr ? 0 : WideByteSize(Items);
  UINTN NameSize = WideByteSize(Name);
  auto *State = static_cast<FOR_LOOP_STATE *>(PoolAllocZeroed(sizeof(FOR_LOOP_STATE) + ItemsSize + NameSize));
  if (State == nullptr) return nullptr;
  State->Signature = kForLoopSignature;
  auto *Texts = reinterpret_cast<UINT8 *>(State + 1);
  if (Items != nullptr) {
    MemoryCopy(Texts, Items, ItemsSize);
    State->NextItem = ItemText(State);
  }
  State->VariableName = reinterpret_cast<CHAR16 *>(Texts + ItemsSize);
  MemoryCopy(State->VariableName, Name, NameSize);
  return State;
}

bool IsIndexVariable(const CHAR16 *Text) {
  return Text[0] == u'%' && ((Text[1] >= u'a' && Text[1] <= u'z') || (Text[1] >= u'A' && Text[1] <= u'Z')) &&
         Text[2] == 0;
}

bool IsFilePattern(const CHAR16 *Word) {
  for (const CHAR16 *Walker = Word; *Walker != 0; Walker++) {
    if (*Walker == u'*' || *Walker == u'?' || *Walker == u'[' || *Walker == u']') return true;
  }
  return false;
}

// Appends Text to the growing buffer (an empty text adds nothing). FALSE when out of memory (the
// buffer is then freed).
bool Append(CHAR16 **Items, UINTN *Size, const CHAR16 *Text) {
  if (*Text == 0 || GrowAppend(Items, Size, Text, 0) != nullptr) return true;
  PoolRelease(*Items);
  *Items = nullptr;
  *Size = 0;
  return false;
}

// Appends blank, quote, Text, quote.
bool AppendQuoted(CHAR16 **Items, UINTN *Size, const CHAR16 *Text) {
  return Append(Items, Size, u" \"") && Append(Items, Size, Text) && Append(Items, Size, u"\"");
}

// The buffer, or an empty string when nothing was appended; null when out of memory.
CHAR16 *Finished(CHAR16 *Text) {
  return Text != nullptr ? Text : static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
}

// The item text of the list form from Argv[3] on; pool, or null when out of memory.
CHAR16 *BuildItemText(CHAR16 **Argv, UINTN Argc) {
  CHAR16 *Items = nullptr;
  UINTN Size = 0;
  for (UINTN Index = 3; Index < Argc; Index++) {
    const CHAR16 *Word = Argv[Index];
    UINTN Length = WideLength(Word);
    bool Whole = true;
    if (IsFilePattern(Word)) {
      EFI_SHELL_FILE_INFO *Files = nullptr;
      bool Any = false;
      if (OpenFilesByPattern(Word, EFI_FILE_MODE_READ, &Files) == EFI_SUCCESS && Files != nullptr) {
        LIST_LINK *Head = &Files->Link;
        for (LIST_LINK *Link = ListFirst(Head); Whole && !ListIsHead(Head, Link); Link = ListNext(Link)) {
          Whole = AppendQuoted(&Items, &Size, reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName);
          Any = true;
        }
        ReleaseFileList(&Files);
      }
      if (Whole && !Any) Whole = AppendQuoted(&Items, &Size, Word);
    } else if (Length >= 2 && Word[0] == u'"' && Word[Length - 1] == u'"') {
      Whole = Append(&Items, &Size, u" ") && Append(&Items, &Size, Word);
    } else {
      Whole = AppendQuoted(&Items, &Size, Word);
    }
    if (!Whole) return nullptr;
  }
  return Finished(Items);
}

// An operand of a run: at most six characters (a "-" aside), beginning with a decimal digit.
bool CheckRunOperand(const CHAR16 *Text) {
  if (Text == nullptr || *Text == 0) return false;
  if (*Text == u'-') Text++;
  if (*Text == 0) return false;
  if (WideLengthBounded(Text, 7) > 6) {
    bool Blank = false;
    for (UINTN Index = 0; Index < 7; Index++) Blank = Blank || Text[Index] == u' ';
    if (!Blank) return false;
  }
  return *Text >= u'0' && *Text <= u'9';
}

// The operand's value (negated with a leading "-"); FALSE when it does not convert.
bool RunOperandValue(const CHAR16 *Text, INT64 *Value) {
  bool Negative = *Text == u'-';
  UINT64 Magnitude = 0;
  if (TextToUint64(Negative ? Text + 1 : Text, &Magnitude, FALSE, TRUE) != EFI_SUCCESS) return false;
  *Value = Negative ? -static_cast<INT64>(Magnitude) : static_cast<INT64>(Magnitude);
  return true;
}

const CHAR16 *SkipBlanks(const CHAR16 *Text) {
  while (*Text == u' ') Text++;
  return Text;
}

const CHAR16 *SkipOperand(const CHAR16 *Text) {
  while (*Text != 0 && *Text != u' ') Text++;
  return Text;
}

// Parses "(start end [step])" (already cut at the ")") into State. FALSE on any fault.
bool ParseRun(const CHAR16 *Text, FOR_LOOP_STATE *State) {
  const CHAR16 *Walker = SkipBlanks(Text + 1);
  INT64 Start = 0;
  INT64 End = 0;
  if (!CheckRunOperand(Walker) || !RunOperandValue(Walker, &Start)) return false;
  Walker = SkipOperand(Walker);
  if (*Walker != u' ') return false;
  Walker = SkipBlanks(Walker);
  if (!CheckRunOperand(Walker) || !RunOperandValue(Walker, &End)) return false;
  State->Step = Start < End ? 1 : -1;
  Walker = SkipBlanks(SkipOperand(Walker));
  if (*Walker != 0) {
    INT64 Step = 0;
    if (!CheckRunOperand(Walker) || !RunOperandValue(Walker, &Step)) return false;
    if (*SkipOperand(Walker) != 0) return false;
    // A step of 0 would never reach the end, and 0 also marks the list form.
    if (Step == 0) return false;
    State->Step = Step;
  }
  State->Current = Start;
  State->End = End;
  return true;
}

// The words from Argv[3] on, joined with single blanks; pool, or null.
CHAR16 *JoinRunWords(CHAR16 **Argv, UINTN Argc) {
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  for (UINTN Index = 3; Index < Argc; Index++) {
    if (Index > 3 && !Append(&Text, &Size, u" ")) return nullptr;
    if (!Append(&Text, &Size, Argv[Index])) return nullptr;
  }
  return Finished(Text);
}

// The second word of the line's text as read (blanks and tabs separate words); pool, or null.
CHAR16 *SecondWordOf(const SCRIPT_LINE *Line) {
  const CHAR16 *Text = Line->Text;
  while (*Text == u' ' || *Text == u'\t') Text++;
  while (*Text != 0 && *Text != u' ' && *Text != u'\t') Text++;
  while (*Text == u' ' || *Text == u'\t') Text++;
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != u' ' && Text[Length] != u'\t') Length++;
  auto *Word = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Word == nullptr) return nullptr;
  MemoryCopy(Word, Text, Length * sizeof(CHAR16));
  Word[Length] = 0;
  return Word;
}

// First pass of a for line: checks the line and builds its state into *StateOut.
COMMAND_STATUS StartLoop(SCRIPT_RECORD *Script, CHAR16 **Argv, UINTN Argc, FOR_LOOP_STATE **StateOut) {
  INT32 LineNumber = CurrentLineNumber();
  if (!MoveToMatchingTag(ListStepForward, u"endfor", u"for", nullptr, Script, TRUE, TRUE, FALSE)) {
    return Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"EndFor", u"For", LineNumber);
  }
  // The variable as written: the preprocessing has already put the value of an enclosing loop of the
  // same name (or an argument) in place of Argv[1].
  PoolPtr<CHAR16> Written(SecondWordOf(Script->Current));
  if (!Written) return SHELL_OUT_OF_RESOURCES;
  if (!IsIndexVariable(Written.Get())) {
    Say(STR_L1_BAD_INDEX_VAR, static_cast<const CHAR16 *>(Written.Get()));
    return SHELL_INVALID_PARAMETER;
  }
  CHAR16 Name[3] = {Written[0], Written[1], 0};

  if (WordsMatch(Argv[2], u"in")) {
    PoolPtr<CHAR16> Items(BuildItemText(Argv, Argc));
    if (!Items) return SHELL_OUT_OF_RESOURCES;
    FOR_LOOP_STATE *State = MakeLoopState(Items.Get(), Name);
    if (State == nullptr) return SHELL_OUT_OF_RESOURCES;
    State->RemoveAtEnd = !IsLoopVariableSet(Script, Name);
    *StateOut = State;
    return 0;
  }
  if (!WordsMatch(Argv[2], u"run")) return Fail(SHELL_INVALID_PARAMETER, STR_L1_BAD_ARGUMENT_LINE, Argv[2], LineNumber);

  for (UINTN Index = 3; Index + 1 < Argc; Index++) {
    if (WideFind(Argv[Index], u")") != nullptr) return SHELL_INVALID_PARAMETER;
  }
  PoolPtr<CHAR16> Text(JoinRunWords(Argv, Argc));
  if (!Text) return SHELL_OUT_OF_RESOURCES;
  PoolPtr<FOR_LOOP_STATE> State(MakeLoopState(nullptr, Name));
  if (!State) return SHELL_OUT_OF_RESOURCES;
  CHAR16 *Close = WideFind(Text.Get(), u")");
  bool Good = Text[0] == u'(' && Close != nullptr && *SkipBlanks(Close + 1) == 0;
  if (Close != nullptr) *Close = 0;
  if (Good) Good = ParseRun(Text.Get(), State.Get());
  if (!Good) {
    Say(STR_L1_BAD_ARGUMENT_LINE, static_cast<const CHAR16 *>(Text.Get()), LineNumber);
    return SHELL_INVALID_PARAMETER;
  }
  State->RemoveAtEnd = !IsLoopVariableSet(Script, Name);
  *StateOut = State.Release();
  return 0;
}

// The loop ran out: the script goes on after the matching endfor.
COMMAND_STATUS FinishLoop(SCRIPT_RECORD *Script, SCRIPT_LINE *Line, FOR_LOOP_STATE *State) {
  Line->Data = nullptr;
  COMMAND_STATUS Result = 0;
  if (!MoveToMatchingTag(ListStepForward, u"endfor", u"for", nullptr, Script, TRUE, FALSE, FALSE)) {
    Result = Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"EndFor", u"For", static_cast<INT32>(Line->LineNumber));
  }
  if (State->RemoveAtEnd) RemoveLoopVariable(Script, State->VariableName);
  PoolRelease(State);
  return Result;
}

// The next item of the list form, or null at the end; *Failed on out of memory.
CHAR16 *TakeNextItem(FOR_LOOP_STATE *State, bool *Failed) {
  *Failed = false;
  if (State->NextItem == nullptr || *State->NextItem == 0) return nullptr;
  CHAR16 *Walker = State->NextItem;
  if (*Walker == u' ') Walker++;
  if (*Walker == u'"') Walker++;
  CHAR16 *Cut = WideFind(Walker, u"\" \"");
  UINTN Length = Cut != nullptr ? static_cast<UINTN>(Cut - Walker) : WideLength(Walker);
  auto *Item = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Item == nullptr) {
    *Failed = true;
    return nullptr;
  }
  MemoryCopy(Item, Walker, Length * sizeof(CHAR16));
  Item[Length] = 0;
  while (Length > 0 && Item[Length - 1] == u'"') Item[--Length] = 0;
  Walker += Length;
  if (*Walker == u'"') Walker++;
  State->NextItem = Walker;
  return Item;
}

}  // namespace

COMMAND_STATUS RunForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"for");
  CHAR16 **Argv = CommandArgv();
  UINTN Argc = CommandArgc();
  if (Argc < 4) return Fail(SHELL_INVALID_PARAMETER, STR_L1_TOO_FEW_ARGS, u"for");
  SCRIPT_RECORD *Script = ActiveScript();
  SCRIPT_LINE *Line = Script->Current;

  auto *State = static_cast<FOR_LOOP_STATE *>(Line->Data);
  bool Fresh = false;
  if (State == nullptr || State->Signature != kForLoopSignature) {
    State = nullptr;
    COMMAND_STATUS Result = StartLoop(Script, Argv, Argc, &State);
    if (Result != 0) return Result;
    Line->Data = State;
    Fresh = true;
  }
  if (Line->Reset) {
    if (State->Step == 0) State->NextItem = ItemText(State);
    Line->Reset = FALSE;
    Fresh = true;
  }

  if (State->Step != 0) {
    if (!Fresh) State->Current += State->Step;
    CHAR16 Value[50] = {};
    FormatWideToBuffer(Value, sizeof(Value), u"%Ld", State->Current);
    if (SetLoopVariable(Script, State->VariableName, Value) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
    bool Going = State->Step > 0 ? State->Current <= State->End : State->Current >= State->End;
    if (Going) return 0;
    return FinishLoop(Script, Line, State);
  }

  bool Failed = false;
  CHAR16 *Item = TakeNextItem(State, &Failed);
  if (Failed) return SHELL_OUT_OF_RESOURCES;
  if (Item == nullptr) return FinishLoop(Script, Line, State);
  EFI_STATUS Status = SetLoopVariable(Script, State->VariableName, Item);
  PoolRelease(Item);
  return EFI_ERROR(Status) ? SHELL_OUT_OF_RESOURCES : 0;
}

COMMAND_STATUS RunEndForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"endfor");
  if (CommandArgc() > 1) return Fail(SHELL_INVALID_PARAMETER, STR_L1_TOO_MANY_ARGS, u"endfor");
  SCRIPT_RECORD *Script = ActiveScript();
  INT32 LineNumber = CurrentLineNumber();
  if (!MoveToMatchingTag(ListStepBack, u"for", u"endfor", nullptr, Script, FALSE, FALSE, FALSE)) {
    return Fail(SHELL_NOT_FOUND, STR_L1_NO_MATCHING_TAG, u"For", u"EndFor", LineNumber);
  }
  return 0;
}
