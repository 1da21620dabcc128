// if, else and endif: conditional blocks of a script.
#include "Level1Internal.h"

#include "library/strings/Strings.h"
#include "shell/support/ShellClient.h"

namespace {

using namespace level1;

// Decides which branch of a script block runs by moving the script's current line. RunIfCommand
// splits its words at and, or and then, evaluates the pieces from left to right, and skips to the
// else or endif when the outcome is false. RunElseCommand is met after a taken branch and jumps to
// the endif, while RunEndIfCommand only checks that an if precedes it. The handlers call
// BindAndCheckScript before they read the arguments or the script.
enum JOIN : UINT8 { JoinNone, JoinAnd, JoinOr, JoinThen };

JOIN JoinOf(const CHAR16 *Word) {
  if (WordsMatch(Word, u"and")) return JoinAnd;
  if (WordsMatch(Word, u"or")) return JoinOr;
  if (WordsMatch(Word, u"then")) return JoinThen;
  return JoinNone;
}

// Needs Argc of at least 3, since Argv[1] and Argv[2] are read unchecked.
bool IsOption(CHAR16 **Argv, UINTN Argc, const CHAR16 *Option) {
  return WordsMatch(Argv[1], Option) || WordsMatch(Argv[2], Option) || (Argc > 3 && WordsMatch(Argv[3], Option));
}

}  // namespace

COMMAND_STATUS RunIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!BindAndCheckScript()) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"if");
  CHAR16 **Argv = CommandArgv();
  UINTN Argc = CommandArgc();
  if (Argc < 3) return Fail(SHELL_INVALID_PARAMETER, STR_L1_TOO_FEW_ARGS, u"if");
  SCRIPT_RECORD *Script = ActiveScript();
  INT32 LineNumber = CurrentLineNumber();
  // A test-only search: a missing endif is reported before any condition is evaluated, and Current
  // stays on the if line.
  if (!MoveToMatchingTag(ListStepForward, u"endif", u"if", nullptr, Script, TRUE, TRUE, FALSE)) {
    return Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"EndIf", u"If", LineNumber);
  }

  BOOLEAN CaseInsensitive = IsOption(Argv, Argc, u"/i");
  BOOLEAN ForceString = IsOption(Argv, Argc, u"/s");
  // Index of the first condition word: "if /i /s a == b then" gives 2 + 1 = 3, the position of a.
  UINTN First = (CaseInsensitive ? 2 : 1) + (ForceString ? 1 : 0);

  BOOLEAN Result = FALSE;
  JOIN Before = JoinNone;
  for (;;) {
    UINTN Join = First;
    while (Join < Argc && JoinOf(Argv[Join]) == JoinNone) Join++;
    // No then after the last condition, even when the line ends right after "and" or "or": running
    // either branch would act on a condition that was never finished.
    if (Join >= Argc) return Fail(SHELL_INVALID_PARAMETER, STR_L1_NO_MATCHING_TAG, u"Then", u"If", LineNumber);
    // An empty condition, as in "if then", stops here; Join - 1 below would otherwise lie before
    // First.
    if (Join == First) return Fail(SHELL_INVALID_PARAMETER, STR_L1_SYNTAX_AFTER_ANALYZING, Argv[Join]);

    BOOLEAN Condition = FALSE;
    if (EvaluateCondition(Argv, First, Join - 1, CaseInsensitive, ForceString, &Condition) != EFI_SUCCESS) {
      return SHELL_INVALID_PARAMETER;
    }
    // An earlier and gets here only with Result TRUE, an earlier or only with Result FALSE,
    // because the opposite cases have already returned below.
    if (Before == JoinNone) {
      Result = Condition;
    } else if (Before == JoinAnd) {
      Result = Result && Condition;
    } else {
      Result = Result || Condition;
    }

    JOIN Next = JoinOf(Argv[Join]);
    // A true result before or, or a false one before and, settles the line, so later conditions
    // are not evaluated. There is no precedence between the two words.
    if ((Next == JoinOr && Result) || (Next == JoinAnd && !Result)) {
      if (SkipToElseOrEndif(Result, Script) != EFI_SUCCESS) {
        return Fail(SHELL_INVALID_PARAMETER, STR_L1_SYNTAX_AFTER_WORD, u"if", Argv[First]);
      }
      return 0;
    }
    if (Next == JoinThen) {
      if (Join + 1 != Argc) return Fail(SHELL_INVALID_PARAMETER, STR_L1_THEN_NOT_LAST, u"if");
      if (SkipToElseOrEndif(Result, Script) != EFI_SUCCESS) {
        return Fail(SHELL_INVALID_PARAMETER, STR_L1_SYNTAX_AFTER_WORD, u"if", Argv[Join]);
      }
      return 0;
    }
    Before = Next;
    // In "if a == b and c == d then" the first pass covers words 1 to 3 and stops at 4; the second
    // starts at 5 and stops at 8.
    First = Join + 1;
  }
}

COMMAND_STATUS RunElseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN InScript = BindAndCheckScript();
  if (CommandArgc() > 1) return Fail(SHELL_INVALID_PARAMETER, STR_L1_TOO_MANY_ARGS, u"if");
  if (!InScript) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"Else");
  SCRIPT_RECORD *Script = ActiveScript();
  INT32 LineNumber = CurrentLineNumber();
  // Both backward searches only test. In the second, an earlier else counts as nesting: from the
  // second else of "if, else, else" the depth goes 1, 2, 1 and never reaches 0, so it is refused.
  if (!MoveToMatchingTag(ListStepBack, u"if", u"endif", nullptr, Script, FALSE, TRUE, FALSE) ||
      !MoveToMatchingTag(ListStepBack, u"if", u"else", nullptr, Script, FALSE, TRUE, FALSE)) {
    return Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"If", u"Else", LineNumber);
  }
  // Current lands on the endif itself, not on the line after it.
  if (!MoveToMatchingTag(ListStepForward, u"endif", u"if", nullptr, Script, FALSE, FALSE, FALSE)) {
    return Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"EndIf", u"Else", LineNumber);
  }
  return 0;
}

COMMAND_STATUS RunEndIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOOLEAN InScript = BindAndCheckScript();
  if (CommandArgc() > 1) return Fail(SHELL_INVALID_PARAMETER, STR_L1_TOO_MANY_ARGS, u"if");
  if (!InScript) return Fail(SHELL_UNSUPPORTED, STR_L1_NOT_IN_SCRIPT, u"Endif");
  if (!MoveToMatchingTag(ListStepBack, u"if", u"endif", nullptr, ActiveScript(), FALSE, TRUE, FALSE)) {
    return Fail(SHELL_DEVICE_ERROR, STR_L1_NO_MATCHING_TAG, u"If", u"EndIf", CurrentLineNumber());
  }
  return 0;
}
