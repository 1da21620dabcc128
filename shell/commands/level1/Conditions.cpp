// The conditions of if: negation, test functions, and comparisons of two operands.
#include "Level1Internal.h"

#include "library/memory/Scoped.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level1 {

namespace {

// When Text begins with Keyword (case-insensitive), the position after it and any blanks; else null.
const CHAR16 *SkipKeyword(const CHAR16 *Text, const CHAR16 *Keyword) {
  CHAR16 Prefix[16] = {};
  UINTN Length = WideLength(Keyword);
  if (Length >= ARRAY_SIZE(Prefix) || WideLengthBounded(Text, Length) < Length) return nullptr;
  MemoryCopy(Prefix, Text, Length * sizeof(CHAR16));
  if (!WordsMatch(Prefix, Keyword)) return nullptr;
  Text += Length;
  while (*Text == u' ') Text++;
  return Text;
}

CHAR16 *CopyRange(const CHAR16 *Start, UINTN Length) {
  auto *Copy = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  MemoryCopy(Copy, Start, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

// "(argument)" making up all of Text: a pool copy of the argument, else null (*Bad tells why).
CHAR16 *ParenthesisArgument(const CHAR16 *Text, bool *Bad) {
  UINTN Length = WideLength(Text);
  *Bad = Length < 2 || Text[0] != u'(' || Text[Length - 1] != u')';
  if (*Bad) return nullptr;
  return CopyRange(Text + 1, Length - 2);
}

enum FUNCTION_RESULT : UINT8 { NotAFunction, FunctionTrue, FunctionFalse, FunctionFailed };

FUNCTION_RESULT Verdict(bool Holds) { return Holds ? FunctionTrue : FunctionFalse; }

FUNCTION_RESULT Refuse(const CHAR16 *Keyword) {
  Say(STR_L1_SYNTAX_AFTER_ANALYZING, Keyword);
  return FunctionFailed;
}

bool IsAvailable(const CHAR16 *Name) {
  if (IsFilePath(Name) == EFI_SUCCESS) return true;
  CHAR16 *Found = FindFileAlongPath(Name);
  bool Holds = Found != nullptr && IsFilePath(Found) == EFI_SUCCESS;
  PoolRelease(Found);
  return Holds;
}

// The profile name must stand whole between two ";" somewhere in "profiles".
bool HasProfile(const CHAR16 *Name) {
  const CHAR16 *Profiles = ClientGetEnv(u"profiles");
  if (Profiles == nullptr || *Name == 0) return false;
  CHAR16 *Wanted = AppendFormat(nullptr, u";%s;", Name);
  if (Wanted == nullptr) return false;
  bool Holds = WideFind(Profiles, Wanted) != nullptr;
  PoolRelease(Wanted);
  return Holds;
}

// A number as the comparisons read it: a leading minus is allowed (the value is then negated).
bool IsSignedNumber(const CHAR16 *Text) { return IsNumberText(Text[0] == u'-' ? Text + 1 : Text, FALSE); }

// Step 2: the test functions on T = Words[At] (NextWords: how many words follow T).
FUNCTION_RESULT TryTestFunction(CHAR16 **Words, UINTN At, UINTN NextWords) {
  const CHAR16 *Word = Words[At];
  bool Bad = false;
  if (const CHAR16 *Rest = SkipKeyword(Word, u"isint")) {
    PoolPtr<CHAR16> Argument(ParenthesisArgument(Rest, &Bad));
    if (Bad) return Refuse(u"isint");
    if (!Argument) return FunctionFalse;
    // As the comparisons take it: "-5" is an integer, though it never converts silently to 0.
    return Verdict(IsSignedNumber(Argument.Get()));
  }
  const CHAR16 *Rest = SkipKeyword(Word, u"exists");
  if (Rest == nullptr) Rest = SkipKeyword(Word, u"exist");
  if (Rest != nullptr) {
    PoolPtr<CHAR16> Argument;
    if (*Rest == 0 && NextWords == 1) {
      Argument.Reset(CopyRange(Words[At + 1], WideLength(Words[At + 1])));
    } else {
      Argument.Reset(ParenthesisArgument(Rest, &Bad));
      if (Bad) return Refuse(u"exist(s)");
    }
    if (!Argument) return FunctionFalse;
    return Verdict(FileExistsByPattern(Argument.Get()) == EFI_SUCCESS);
  }
  if ((Rest = SkipKeyword(Word, u"available")) != nullptr) {
    PoolPtr<CHAR16> Argument(ParenthesisArgument(Rest, &Bad));
    if (Bad) return Refuse(u"available");
    if (!Argument) return FunctionFalse;
    return Verdict(IsAvailable(Argument.Get()));
  }
  if ((Rest = SkipKeyword(Word, u"profile")) != nullptr) {
    PoolPtr<CHAR16> Argument(ParenthesisArgument(Rest, &Bad));
    if (Bad) return Refuse(u"profile");
    if (!Argument) return FunctionFalse;
    return Verdict(HasProfile(Argument.Get()));
  }
  return NotAFunction;
}

// An operand: the error-code forms give "0x" and the low 32 bits in hexadecimal, anything else the word.
// EFI_INVALID_PARAMETER (message printed) for a bad error-code form; *Operand null when out of memory.
EFI_STATUS ReadOperand(const CHAR16 *Word, bool *IsErrorCode, CHAR16 **Operand) {
  *Operand = nullptr;
  static const CHAR16 *const kErrorKeywords[] = {u"efierror", u"pierror", u"oemerror"};
  for (const CHAR16 *Keyword : kErrorKeywords) {
    const CHAR16 *Rest = SkipKeyword(Word, Keyword);
    if (Rest == nullptr) continue;
    *IsErrorCode = true;
    const CHAR16 *Close = Rest[0] == u'(' ? WideFind(Rest, u")") : nullptr;
    CHAR16 *Inside = Close != nullptr ? CopyRange(Rest + 1, static_cast<UINTN>(Close - Rest - 1)) : nullptr;
    if (Close != nullptr && Inside == nullptr) return EFI_SUCCESS;
    if (Inside == nullptr || !IsNumberText(Inside, FALSE)) {
      PoolRelease(Inside);
      Say(STR_L1_SYNTAX_AFTER_ANALYZING, Keyword);
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Low = static_cast<UINT32>(TextToUintn(Inside) & 0xFFFFFFFFULL);
    PoolRelease(Inside);
    *Operand = AppendFormat(nullptr, u"0x%X", Low);
    return EFI_SUCCESS;
  }
  *IsErrorCode = false;
  *Operand = CopyRange(Word, WideLength(Word));
  return EFI_SUCCESS;
}

enum OPERATOR : UINT8 { OpGt, OpLt, OpEq, OpNe, OpGe, OpLe, OpEqual, OpUgt, OpUlt, OpUge, OpUle, OpNone };

OPERATOR ReadOperator(const CHAR16 *Word) {
  static const CHAR16 *const kOperators[] = {u"gt", u"lt",  u"eq",  u"ne",  u"ge", u"le",
                                             u"==", u"ugt", u"ult", u"uge", u"ule"};
  for (UINT8 Index = 0; Index < ARRAY_SIZE(kOperators); Index++) {
    if (SkipKeyword(Word, kOperators[Index]) != nullptr) return static_cast<OPERATOR>(Index);
  }
  return OpNone;
}

// The value of such a number.
UINT64 SignedValue(const CHAR16 *Text) {
  return Text[0] == u'-' ? static_cast<UINT64>(0) - TextToUintn(Text + 1) : TextToUintn(Text);
}

// Holds when Order (negative, 0, positive) satisfies the operator.
bool OrderHolds(OPERATOR Operator, INTN Order) {
  switch (Operator) {
    case OpGt:
    case OpUgt:
      return Order > 0;
    case OpLt:
    case OpUlt:
      return Order < 0;
    case OpGe:
    case OpUge:
      return Order >= 0;
    case OpLe:
    case OpUle:
      return Order <= 0;
    case OpEq:
    case OpEqual:
      return Order == 0;
    case OpNe:
      return Order != 0;
    case OpNone:
      break;
  }
  return false;
}

bool Compare(const CHAR16 *Left, OPERATOR Operator, const CHAR16 *Right, BOOLEAN CaseInsensitive, BOOLEAN ForceString) {
  if (!ForceString && IsSignedNumber(Left) && IsSignedNumber(Right)) {
    UINT64 A = SignedValue(Left);
    UINT64 B = SignedValue(Right);
    INTN Signed = static_cast<INT64>(A) < static_cast<INT64>(B) ? -1 : (A == B ? 0 : 1);
    INTN Unsigned = A < B ? -1 : (A == B ? 0 : 1);
    bool IsUnsigned = Operator == OpUgt || Operator == OpUlt || Operator == OpUge || Operator == OpUle;
    return OrderHolds(Operator, IsUnsigned ? Unsigned : Signed);
  }
  // With /i only the case-insensitive order decides: "abc ne ABC" must not hold.
  if (CaseInsensitive) return OrderHolds(Operator, CompareStringsNoCase(&Left, &Right));
  return OrderHolds(Operator, WideCompare(Left, Right));
}

}  // namespace

EFI_STATUS EvaluateCondition(CHAR16 **Words, UINTN First, UINTN Last, BOOLEAN CaseInsensitive, BOOLEAN ForceString,
                             BOOLEAN *Result) {
  *Result = FALSE;
  UINTN At = First;
  bool Negate = false;
  if (SkipKeyword(Words[At], u"not") != nullptr) {
    Negate = true;
    if (At == Last) {
      Say(STR_L1_SYNTAX_AFTER_ANALYZING, Words[At]);
      return EFI_INVALID_PARAMETER;
    }
    At++;
  }

  FUNCTION_RESULT Function = TryTestFunction(Words, At, Last - At);
  if (Function == FunctionFailed) return EFI_INVALID_PARAMETER;
  if (Function != NotAFunction) {
    *Result = (Function == FunctionTrue) != Negate;
    return EFI_SUCCESS;
  }

  if (Last - At + 1 < 3) {
    Say(STR_L1_SYNTAX_AFTER_ANALYZING, Words[At]);
    return EFI_INVALID_PARAMETER;
  }
  bool LeftIsCode = false;
  CHAR16 *Left = nullptr;
  if (ReadOperand(Words[At], &LeftIsCode, &Left) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  if (!LeftIsCode && Last - At + 1 > 3) {
    PoolRelease(Left);
    Say(STR_L1_SYNTAX_AFTER, Words[At + 2]);
    return EFI_INVALID_PARAMETER;
  }
  OPERATOR Operator = ReadOperator(Words[At + 1]);
  if (Operator == OpNone) Say(STR_L1_NO_OPERATOR, Words[At + 1]);
  bool RightIsCode = false;
  CHAR16 *Right = nullptr;
  EFI_STATUS Status = ReadOperand(Words[At + 2], &RightIsCode, &Right);
  if (Operator == OpNone) Status = EFI_INVALID_PARAMETER;
  if (Status == EFI_SUCCESS) {
    // A failed copy of an operand makes the comparison FALSE.
    bool Holds = Left != nullptr && Right != nullptr && Compare(Left, Operator, Right, CaseInsensitive, ForceString);
    *Result = Holds != Negate;
  }
  PoolRelease(Left);
  PoolRelease(Right);
  return Status;
}

}  // namespace level1
