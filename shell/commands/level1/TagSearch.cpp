// The tag search of the script-control commands, and what they share.
#include "Level1Internal.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// Moves a script's current line by scanning its linked list of lines and comparing first words.
// MoveToMatchingTag walks in either direction and gives each line to TestLineForTag, which keeps
// the nesting depth and, unless only testing, updates Script->Current. SkipToElseOrEndif is a
// separate forward walk, because a false if may stop at either of two words. BindAndCheckScript
// has to run before the rest, as it sets up the shell client and the collation that WordsMatch
// compares with.
EFI_HII_HANDLE gShellLevel1HiiHandle = nullptr;

namespace level1 {

namespace {

// The list head is not a line, so it maps to null. The cast relies on Link being the first member
// of SCRIPT_LINE.
SCRIPT_LINE *LineOf(SCRIPT_RECORD *Script, LIST_LINK *Link) {
  return ListIsHead(&Script->Lines, Link) ? nullptr : reinterpret_cast<SCRIPT_LINE *>(Link);
}

// The settings that stay fixed during one search; only the line and the depth change.
struct TAG_SEARCH {
  LIST_STEP Step;
  const CHAR16 *CloseTag;
  const CHAR16 *OpenTag;
  const CHAR16 *Label;
  SCRIPT_RECORD *Script;
  BOOLEAN MoveBeyond;
  BOOLEAN TestOnly;
};

// Tests one line; Depth is the nesting counter the caller carries from line to line.
BOOLEAN TestLineForTag(const TAG_SEARCH &Search, SCRIPT_LINE *Line, UINTN *Depth) {
  // Each loop pass tests its lines: a short first word is compared from the stack, not a pool copy.
  CHAR16 Short[32];
  CHAR16 *Long = nullptr;
  const CHAR16 *Word = FirstWordIn(Line, Short, ARRAY_SIZE(Short), &Long);
  if (Word == nullptr) return FALSE;
  BOOLEAN Matched = FALSE;
  bool Checked = false;
  if (WordsMatch(Word, Search.OpenTag)) {
    (*Depth)++;
  } else if (WordsMatch(Word, Search.CloseTag)) {
    // In a label search a close tag at depth 0 is ignored. This keeps the unsigned counter from
    // wrapping and lets goto leave the loop it stands in.
    if (*Depth > 0) {
      (*Depth)--;
    } else if (Search.Label == nullptr) {
      Matched = TRUE;
      Checked = true;
    }
  }
  if (!Checked) {
    // A block search starts at depth 1, so the lines if, endif, endif give 2, 1, 0 and the last
    // one matches here.
    Matched = (Search.Label == nullptr || WordsMatch(Word, Search.Label)) && *Depth == 0;
  }
  PoolRelease(Long);
  if (Matched && !Search.TestOnly) {
    LIST_LINK *Target = &Line->Link;
    if (Search.MoveBeyond) Target = Search.Step(&Search.Script->Lines, Target);
    Search.Script->Current = LineOf(Search.Script, Target);
  }
  return Matched;
}

}  // namespace

BOOLEAN BindAndCheckScript() {
  RebindShellClient();
  EnsureCommandCollation();
  return gClientShell != nullptr && gClientShell->BatchIsActive() && ActiveScript() != nullptr;
}

CHAR16 **CommandArgv() { return gClientParameters != nullptr ? gClientParameters->Argv : nullptr; }
UINTN CommandArgc() { return gClientParameters != nullptr ? gClientParameters->Argc : 0; }

INT32 CurrentLineNumber() {
  SCRIPT_RECORD *Script = ActiveScript();
  if (Script == nullptr || Script->Current == nullptr) return 0;
  return static_cast<INT32>(Script->Current->LineNumber);
}

const CHAR16 *FirstWordIn(const SCRIPT_LINE *Line, CHAR16 *Buffer, UINTN Capacity, CHAR16 **Allocated) {
  *Allocated = nullptr;
  const CHAR16 *Text = Line->Text;
  while (*Text == u' ' || *Text == u'\t') Text++;
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != u' ') Length++;
  CHAR16 *Word = Buffer;
  // With room for 32 characters, a word of 31 fits beside its terminator and one of 32 goes to the
  // pool.
  if (Length >= Capacity) {
    Word = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
    if (Word == nullptr) return nullptr;
    *Allocated = Word;
  }
  MemoryCopy(Word, Text, Length * sizeof(CHAR16));
  Word[Length] = 0;
  return Word;
}

BOOLEAN WordsMatch(const CHAR16 *First, const CHAR16 *Second) {
  return First != nullptr && Second != nullptr && CommandStriColl(First, Second) == 0;
}

BOOLEAN MoveToMatchingTag(LIST_STEP Step, const CHAR16 *CloseTag, const CHAR16 *OpenTag, const CHAR16 *Label,
                          SCRIPT_RECORD *Script, BOOLEAN MoveBeyond, BOOLEAN TestOnly, BOOLEAN Wrap) {
  if (Script == nullptr || Script->Current == nullptr) return FALSE;
  TAG_SEARCH Search = {Step, CloseTag, OpenTag, Label, Script, MoveBeyond, TestOnly};
  // Without a label the search begins inside the block to be closed; with one it begins at the
  // level of the current line.
  UINTN Depth = Label == nullptr ? 1 : 0;
  SCRIPT_LINE *Start = Script->Current;
  for (LIST_LINK *Link = Step(&Script->Lines, &Start->Link); !ListIsHead(&Script->Lines, Link);
       Link = Step(&Script->Lines, Link)) {
    if (TestLineForTag(Search, reinterpret_cast<SCRIPT_LINE *>(Link), &Depth)) return TRUE;
  }
  if (!Wrap) return FALSE;
  // Depth carries over from the first pass. For ":top, for, goto top, endfor" it is still 0 after
  // the endfor, so :top matches. Wrap needs a forward Step, since a step back from the first line
  // reaches the head at once.
  for (LIST_LINK *Link = ListFirst(&Script->Lines); !ListIsHead(&Script->Lines, Link) && Link != &Start->Link;
       Link = Step(&Script->Lines, Link)) {
    if (TestLineForTag(Search, reinterpret_cast<SCRIPT_LINE *>(Link), &Depth)) return TRUE;
  }
  return FALSE;
}

EFI_STATUS SkipToElseOrEndif(BOOLEAN Condition, SCRIPT_RECORD *Script) {
  if (Script == nullptr || Script->Current == nullptr) return EFI_NOT_FOUND;
  if (Condition) return EFI_SUCCESS;
  UINTN Depth = 1;
  for (LIST_LINK *Link = ListNext(&Script->Current->Link); !ListIsHead(&Script->Lines, Link); Link = ListNext(Link)) {
    CHAR16 Short[32];
    CHAR16 *Long = nullptr;
    const CHAR16 *Word = FirstWordIn(reinterpret_cast<SCRIPT_LINE *>(Link), Short, ARRAY_SIZE(Short), &Long);
    if (Word == nullptr) return EFI_OUT_OF_RESOURCES;
    if (WordsMatch(Word, u"if")) {
      // An else counts only at depth 1. For the following lines if, else, endif, else the depth
      // goes 2, 2, 1, 0, so the inner else is passed over.
      Depth++;
    } else if (Depth == 1 && WordsMatch(Word, u"else")) {
      Depth = 0;
    } else if (WordsMatch(Word, u"endif")) {
      Depth--;
    }
    PoolRelease(Long);
    if (Depth == 0) {
      // Current goes beyond the else, because RunElseCommand on that line would skip the very
      // branch wanted here. It becomes null when the match is the last line.
      Script->Current = LineOf(Script, ListNext(Link));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace level1
