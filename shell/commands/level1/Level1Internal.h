// Shared by the Level1 commands of this folder: messages, the running script, and the tag search.
#pragma once
#include "Level1Commands.h"
#include "Level1Strings.h"
#include "library/lists/Lists.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"

namespace level1 {

// Prints a message of the set's package at the cursor with the given arguments.
template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel1HiiHandle, Values...);
}

template <typename... Args>
COMMAND_STATUS Fail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  Say(Message, Values...);
  return Result;
}

// Binds the client library and the collation instance; TRUE when a script is running.
BOOLEAN BindAndCheckScript();
// The words of the command line (the shell-parameters record's Argv/Argc).
CHAR16 **CommandArgv();
UINTN CommandArgc();

// LineNumber of the running script's current line, 0 when there is none.
INT32 CurrentLineNumber();
// The line's first word (blanks and tabs skipped, cut at the first blank): in Buffer when it fits in Capacity
// characters with its terminator, else in a pool copy returned in *Allocated for the caller to free. Null only
// when that copy fails.
const CHAR16 *FirstWordIn(const SCRIPT_LINE *Line, CHAR16 *Buffer, UINTN Capacity, CHAR16 **Allocated);
// Case-insensitive equality of the command library's collation.
BOOLEAN WordsMatch(const CHAR16 *First, const CHAR16 *Second);

typedef LIST_LINK *(*LIST_STEP)(const LIST_LINK *Head, const LIST_LINK *Entry);

// Searches from the line after Script->Current in the direction of Step for the line that closes the
// current block (CloseTag at nesting depth 0, OpenTag nesting deeper) or, with a Label, the line whose
// first word is the Label at depth 0. Unless TestOnly, Current moves onto the match (MoveBeyond: the
// line after it in the search direction, null past the end). Wrap goes on from the script's first line
// up to Current.
BOOLEAN MoveToMatchingTag(LIST_STEP Step, const CHAR16 *CloseTag, const CHAR16 *OpenTag, const CHAR16 *Label,
                          SCRIPT_RECORD *Script, BOOLEAN MoveBeyond, BOOLEAN TestOnly, BOOLEAN Wrap);

// For a FALSE condition moves Current past the matching else (or endif) of the current if; nothing for
// TRUE. EFI_NOT_FOUND when there is none, or no script.
EFI_STATUS SkipToElseOrEndif(BOOLEAN Condition, SCRIPT_RECORD *Script);

// Evaluates the condition Words[First..Last] (inclusive) into *Result. EFI_INVALID_PARAMETER after a
// message of the set was printed.
EFI_STATUS EvaluateCondition(CHAR16 **Words, UINTN First, UINTN Last, BOOLEAN CaseInsensitive, BOOLEAN ForceString,
                             BOOLEAN *Result);

}  // namespace level1
