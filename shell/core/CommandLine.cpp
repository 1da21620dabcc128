// Command-line text routines of the shell core.
#include "shell/core/CommandLine.h"

#include "library/memory/Scoped.h"
#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/Script.h"
#include "shell/core/ShellProtocol.h"
#include "shell/support/ShellClient.h"

namespace {

constexpr CHAR16 kCaret = u'^';
constexpr CHAR16 kQuote = u'"';

BOOLEAN IsBlankOrTab(CHAR16 Char) { return Char == u' ' || Char == u'\t'; }

BOOLEAN IsNameChar(CHAR16 Char) {
  return (Char >= u'A' && Char <= u'Z') || (Char >= u'a' && Char <= u'z') || (Char >= u'0' && Char <= u'9') ||
         Char == u'_';
}

// Occurrences of Search in Text not directly preceded by "^", counted as CopyReplacing replaces them.
UINTN CountMatches(const CHAR16 *Text, const CHAR16 *Search) {
  UINTN Count = 0;
  UINTN SearchLength = WideLength(Search);
  for (const CHAR16 *Walker = Text; *Walker != 0;) {
    if (*Walker == *Search && WideCompareN(Walker, Search, SearchLength) == 0 &&
        (Walker == Text || Walker[-1] != kCaret)) {
      Count++;
      Walker += SearchLength;
    } else {
      Walker++;
    }
  }
  return Count;
}

// What the reference expansion looks for in a line, found in one walk: whether it holds a "%" and a "?",
// and the characters that follow a "%" as a set of their low six bits (a variable whose name does not
// begin with one of them cannot be referenced, and is passed over without a search).
struct LINE_MARKS {
  bool Percent;
  bool Question;
  UINT64 Followers;
};

LINE_MARKS MarksOf(const CHAR16 *Text) {
  LINE_MARKS Marks = {false, false, 0};
  for (; *Text != 0; Text++) {
    if (Text[0] == u'%') {
      Marks.Percent = true;
      if (Text[1] != 0) Marks.Followers |= 1ULL << (Text[1] & 63);
    } else if (Text[0] == u'?') {
      Marks.Question = true;
    }
  }
  return Marks;
}

// Replaces every unescaped Search in *Line by Replace, reallocating *Line unless the result fits in the
// *Room characters its block holds (Room null: unknown); *Replaced tells whether there was a match.
// EFI_BAD_BUFFER_SIZE when the result would pass
// kShellMaxLineLength, EFI_OUT_OF_RESOURCES without memory (*Line is then freed and null).
EFI_STATUS ReplaceInLine(CHAR16 **Line, const CHAR16 *Search, const CHAR16 *Replace, UINTN *Room = nullptr,
                         bool *Replaced = nullptr) {
  UINTN Matches = CountMatches(*Line, Search);
  if (Matches == 0) return EFI_SUCCESS;
  if (Replaced != nullptr) *Replaced = true;
  UINTN ReplaceLength = WideLength(Replace);
  UINTN SearchLength = WideLength(Search);
  UINTN Length = WideLength(*Line);
  UINTN Needed = Length + 1;
  if (ReplaceLength > SearchLength) {
    // Bounded before multiplying: a chain of variables that each double the line stops here.
    UINTN Growth = ReplaceLength - SearchLength;
    if (Matches > kShellMaxLineLength / Growth || Length + Matches * Growth > kShellMaxLineLength) {
      PoolRelease(*Line);
      *Line = nullptr;
      return EFI_BAD_BUFFER_SIZE;
    }
    Needed += Matches * Growth;
  }
  // A result that fits the line's own block is made on the stack and copied back.
  CHAR16 Short[256];
  bool InPlace = Room != nullptr && Needed <= *Room && Needed <= ARRAY_SIZE(Short);
  CHAR16 *Result = InPlace ? Short : static_cast<CHAR16 *>(PoolAlloc(Needed * sizeof(CHAR16)));
  if (Result == nullptr) {
    PoolRelease(*Line);
    *Line = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // The same matches CountMatches found (and CopyReplacing would make), copied in runs.
  const CHAR16 *Text = *Line;
  CHAR16 *Out = Result;
  const CHAR16 *Run = Text;
  for (const CHAR16 *Walker = Text; *Walker != 0;) {
    if (*Walker == *Search && WideCompareN(Walker, Search, SearchLength) == 0 &&
        (Walker == Text || Walker[-1] != kCaret)) {
      MemoryCopy(Out, Run, static_cast<UINTN>(Walker - Run) * sizeof(CHAR16));
      Out += Walker - Run;
      MemoryCopy(Out, Replace, ReplaceLength * sizeof(CHAR16));
      Out += ReplaceLength;
      Walker += SearchLength;
      Run = Walker;
    } else {
      Walker++;
    }
  }
  UINTN Tail = WideLength(Run);
  MemoryCopy(Out, Run, Tail * sizeof(CHAR16));
  Out[Tail] = 0;
  if (InPlace) {
    MemoryCopy(*Line, Short, Needed * sizeof(CHAR16));
    return EFI_SUCCESS;
  }
  PoolRelease(*Line);
  *Line = Result;
  if (Room != nullptr) *Room = Needed;
  return EFI_SUCCESS;
}

// Next double quote at or after Text not directly preceded by "^" (Start is the line's first char).
CHAR16 *NextUnescapedChar(CHAR16 *Text, const CHAR16 *Start, CHAR16 Wanted) {
  for (CHAR16 *Walker = Text; *Walker != 0; Walker++) {
    if (*Walker == Wanted && (Walker == Start || Walker[-1] != kCaret)) return Walker;
  }
  return nullptr;
}

// Removes every "%name%" reference that no substitution consumed. Quoted text is stepped over the way
// the quotes pair, so a "%" inside quotes does not pair with one outside.
void RemoveUnknownReferences(CHAR16 *Line) {
  CHAR16 *Position = Line;
  for (;;) {
    CHAR16 *Quote = NextUnescapedChar(Position, Line, kQuote);
    CHAR16 *First = NextUnescapedChar(Position, Line, u'%');
    if (First == nullptr) return;
    CHAR16 *Second = NextUnescapedChar(First + 1, Line, u'%');
    if (Second == nullptr) return;
    if (Quote != nullptr && Quote < First) {
      CHAR16 *Close = NextUnescapedChar(Quote + 1, Line, kQuote);
      if (Close == nullptr) return;
      Position = First <= Close ? First : Close + 1;
      continue;
    }
    if (Quote != nullptr && Quote <= Second) {
      Position = Quote;
      continue;
    }
    if (Second == First + 1) {
      Position = Second + 1;
      continue;
    }
    bool IsName = !(First[1] >= u'0' && First[1] <= u'9');
    for (CHAR16 *Walker = First + 1; Walker < Second && IsName; Walker++) IsName = IsNameChar(*Walker);
    if (IsName) {
      MemoryCopy(First, Second + 1, (WideLength(Second + 1) + 1) * sizeof(CHAR16));
    } else {
      Position = Second + 1;
    }
  }
}

// "^%" becomes "%", unless its "^" is itself escaped.
void UnescapePercents(CHAR16 *Line) {
  CHAR16 *Out = Line;
  for (CHAR16 *In = Line; *In != 0; In++) {
    if (In[0] == kCaret && In[1] == u'%' && !(In > Line && In[-1] == kCaret)) continue;
    *Out++ = *In;
  }
  *Out = 0;
}

// Looks Name up as given and in each directory of "path"; returns the pool name that opened, or null.
CHAR16 *FindOnPath(const CHAR16 *Name) {
  EFI_SHELL_PROTOCOL *Shell = &gShellProtocolRecord;
  if (Shell->OpenFileByName == nullptr || Name == nullptr || *Name == 0) return nullptr;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (Shell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
    Shell->CloseFile(Handle);
    return WideDuplicate(Name);
  }
  const CHAR16 *Path = Shell->GetEnv != nullptr ? Shell->GetEnv(u"path") : nullptr;
  if (Path == nullptr) return nullptr;
  UINTN NameLength = WideLength(Name);
  for (const CHAR16 *Walker = Path; *Walker != 0;) {
    const CHAR16 *End = Walker;
    while (*End != 0 && *End != u';') End++;
    UINTN DirLength = static_cast<UINTN>(End - Walker);
    if (DirLength != 0) {
      CHAR16 *Candidate = static_cast<CHAR16 *>(PoolAlloc((DirLength + NameLength + 2) * sizeof(CHAR16)));
      if (Candidate == nullptr) return nullptr;
      MemoryCopy(Candidate, Walker, DirLength * sizeof(CHAR16));
      UINTN At = DirLength;
      if (Candidate[At - 1] != u'\\') Candidate[At++] = u'\\';
      MemoryCopy(Candidate + At, Name, (NameLength + 1) * sizeof(CHAR16));
      if (Shell->OpenFileByName(Candidate, &Handle, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
        Shell->CloseFile(Handle);
        return Candidate;
      }
      PoolRelease(Candidate);
    }
    Walker = *End == 0 ? End : End + 1;
  }
  return nullptr;
}

}  // namespace

VOID TrimBlanks(CHAR16 *Text) {
  if (Text == nullptr) return;
  CHAR16 *Start = Text;
  while (IsBlankOrTab(*Start)) Start++;
  UINTN Length = WideLength(Start);
  while (Length > 0 && IsBlankOrTab(Start[Length - 1])) Length--;
  if (Start != Text) MemoryCopy(Text, Start, Length * sizeof(CHAR16));
  Text[Length] = 0;
}

VOID DropComment(CHAR16 *Line) {
  if (Line == nullptr) return;
  TrimBlanks(Line);
  for (CHAR16 *Walker = Line; *Walker != 0; Walker++) {
    if (*Walker == u'#' && (Walker == Line || Walker[-1] != kCaret)) {
      *Walker = 0;
      // Only a cut can leave blanks at the end.
      TrimBlanks(Line);
      return;
    }
  }
}

VOID DropEscapedHashCarets(CHAR16 *Line) {
  if (Line == nullptr) return;
  // Text before the first caret stays as it is.
  CHAR16 *First = Line;
  while (*First != 0 && *First != kCaret) First++;
  if (*First == 0) return;
  CHAR16 *Out = First;
  for (CHAR16 *In = First; *In != 0; In++) {
    if (In[0] == kCaret && In[1] == u'#') continue;
    *Out++ = *In;
  }
  *Out = 0;
}

EFI_STATUS CopyReplacing(const CHAR16 *Source, CHAR16 *Dest, UINTN DestSize, const CHAR16 *Search,
                         const CHAR16 *Replace, BOOLEAN SkipEscaped) {
  if (Source == nullptr || Dest == nullptr || Search == nullptr || *Search == 0 || Replace == nullptr || *Source == 0) {
    return EFI_INVALID_PARAMETER;
  }
  MemoryZero(Dest, DestSize);
  UINTN Capacity = DestSize / sizeof(CHAR16);  // characters, terminator included
  UINTN Used = 0;
  UINTN SearchLength = WideLength(Search);
  UINTN ReplaceLength = WideLength(Replace);
  for (const CHAR16 *Walker = Source; *Walker != 0;) {
    bool Match =
        WideCompareN(Walker, Search, SearchLength) == 0 && (!SkipEscaped || Walker == Source || Walker[-1] != kCaret);
    const CHAR16 *Piece = Match ? Replace : Walker;
    UINTN PieceLength = Match ? ReplaceLength : 1;
    if (Used + PieceLength + 1 > Capacity) return EFI_BUFFER_TOO_SMALL;
    MemoryCopy(Dest + Used, Piece, PieceLength * sizeof(CHAR16));
    Used += PieceLength;
    Walker += Match ? SearchLength : 1;
  }
  return EFI_SUCCESS;
}

CHAR16 *FindNextUnescaped(CHAR16 *Text, const CHAR16 *Search) {
  if (Text == nullptr || Search == nullptr) return nullptr;
  for (CHAR16 *Walker = Text;;) {
    CHAR16 *Found = WideFind(Walker, Search);
    if (Found == nullptr) return nullptr;
    if (Found == Text || Found[-1] != kCaret) return Found;
    Walker = Found + 1;
  }
}

CHAR16 *FindFirstOfSet(CHAR16 *Text, const CHAR16 *Set, CHAR16 EscapeChar) {
  CHAR16 *Walker = Text;
  for (; *Walker != 0; Walker++) {
    if (*Walker == EscapeChar) {
      if (Walker[1] == 0) break;
      Walker++;
      continue;
    }
    for (const CHAR16 *S = Set; *S != 0; S++) {
      if (*Walker == *S) return Walker;
    }
  }
  while (*Walker != 0) Walker++;
  return Walker;
}

namespace {

// FindFirstOfSet(Text, " \"", '^') for the one set every word is split on.
CHAR16 *NextBlankOrQuote(CHAR16 *Text) {
  for (;; Text++) {
    CHAR16 Char = *Text;
    if (Char == 0 || Char == u' ' || Char == kQuote) return Text;
    if (Char == kCaret && *++Text == 0) return Text;
  }
}

// TakeNextArgument, also giving the length of the argument taken.
EFI_STATUS TakeArgument(CHAR16 **Walker, CHAR16 *ArgBuffer, UINTN ArgBufferSize, BOOLEAN StripQuotes, UINTN *Taken) {
  if (Walker == nullptr || *Walker == nullptr || ArgBuffer == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Start = *Walker;
  while (*Start == u' ') Start++;
  if (*Start == 0) return EFI_INVALID_PARAMETER;

  CHAR16 *End = Start;
  for (;;) {
    End = NextBlankOrQuote(End);
    if (*End != kQuote) break;
    CHAR16 *Close = FindFirstOfSet(End + 1, u"\"", kCaret);
    if (*Close != kQuote) return EFI_NOT_FOUND;
    End = Close + 1;
  }

  UINTN Capacity = ArgBufferSize / sizeof(CHAR16);
  if (Capacity == 0) return EFI_BUFFER_TOO_SMALL;
  UINTN Length = static_cast<UINTN>(End - Start);
  if (Length + 1 > Capacity) Length = Capacity - 1;
  UINTN Out = 0;
  for (UINTN In = 0; In < Length; In++) {
    CHAR16 Char = Start[In];
    if (Char == kCaret) {
      if (In + 1 < Length) ArgBuffer[Out++] = Start[++In];
      continue;
    }
    if (Char == kQuote && StripQuotes) continue;
    ArgBuffer[Out++] = Char;
  }
  ArgBuffer[Out] = 0;
  *Walker = End;
  *Taken = Out;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TakeNextArgument(CHAR16 **Walker, CHAR16 *ArgBuffer, UINTN ArgBufferSize, BOOLEAN StripQuotes) {
  UINTN Taken = 0;
  return TakeArgument(Walker, ArgBuffer, ArgBufferSize, StripQuotes, &Taken);
}

VOID FreeArgv(CHAR16 **Argv, UINTN Argc) {
  if (Argv == nullptr) return;
  for (UINTN Index = 0; Index < Argc; Index++) PoolRelease(Argv[Index]);
  PoolRelease(Argv);
}

namespace {

// Splits Line into Argv; with Packed, the pointer array and the words share one block: Into when they
// fit in its IntoSize bytes, else pool.
EFI_STATUS SplitLine(const CHAR16 *Line, BOOLEAN StripQuotes, BOOLEAN Packed, CHAR16 ***Argv, UINTN *Argc,
                     VOID *Into = nullptr, UINTN IntoSize = 0) {
  if (Argv == nullptr || Argc == nullptr) return EFI_INVALID_PARAMETER;
  *Argv = nullptr;
  *Argc = 0;
  if (Line == nullptr || *Line == 0) return EFI_SUCCESS;

  // One walk over a trimmed copy takes every argument into Taken, one after another with their
  // terminators: arguments are separated by blanks and never grow, so the line's size holds them all.
  // A usual line is worked on in a stack buffer; only a long one takes a pool block.
  UINTN LineSize = WideByteSize(Line);
  CHAR16 Short[256];
  PoolPtr<CHAR16> Long;
  CHAR16 *Copy = Short;
  if (LineSize * 2 > sizeof(Short)) {
    Long.Reset(static_cast<CHAR16 *>(PoolAlloc(LineSize * 2)));
    if (!Long) return EFI_OUT_OF_RESOURCES;
    Copy = Long.Get();
  }
  // A line that is trimmed already (what the dispatcher passes) is read where it is: the walk only reads.
  UINTN LineChars = LineSize / sizeof(CHAR16) - 1;
  CHAR16 *Words = const_cast<CHAR16 *>(Line);
  CHAR16 *Taken = Copy + LineSize / sizeof(CHAR16);
  UINTN TakenSize = LineSize;
  if (IsBlankOrTab(Line[0]) || IsBlankOrTab(Line[LineChars - 1])) {
    MemoryCopy(Copy, Line, LineSize);
    TrimBlanks(Copy);
    Words = Copy;
    TakenSize = WideByteSize(Copy);
  }

  UINTN Count = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Used = 0;  // characters of Taken in use
  // Where each of the first words starts in Taken, so that the pointers need no second walk.
  UINTN Starts[32];
  for (CHAR16 *Walker = Words;; Count++) {
    UINTN Length = 0;
    Status = TakeArgument(&Walker, Taken + Used, TakenSize - Used * sizeof(CHAR16), StripQuotes, &Length);
    if (Status != EFI_SUCCESS) break;
    if (Count < ARRAY_SIZE(Starts)) Starts[Count] = Used;
    Used += Length + 1;
  }
  // A quote without its partner makes the whole line unusable, not just its tail.
  if (Status == EFI_NOT_FOUND) return EFI_INVALID_PARAMETER;
  if (Count == 0) return EFI_SUCCESS;
  if (Packed) {
    UINTN BlockSize = Count * sizeof(CHAR16 *) + Used * sizeof(CHAR16);
    auto *Block = static_cast<CHAR16 **>(BlockSize <= IntoSize ? Into : PoolAlloc(BlockSize));
    if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
    auto *Words = reinterpret_cast<CHAR16 *>(Block + Count);
    MemoryCopy(Words, Taken, Used * sizeof(CHAR16));
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Index < ARRAY_SIZE(Starts)) {
        Block[Index] = Words + Starts[Index];
      } else {
        Block[Index] = Block[Index - 1] + WideLength(Block[Index - 1]) + 1;
      }
    }
    *Argv = Block;
    *Argc = Count;
    return EFI_SUCCESS;
  }
  *Argv = static_cast<CHAR16 **>(PoolAllocZeroed(Count * sizeof(CHAR16 *)));
  if (*Argv == nullptr) return EFI_OUT_OF_RESOURCES;
  const CHAR16 *Argument = Taken;
  for (UINTN Index = 0; Index < Count; Index++) {
    (*Argv)[Index] = WideDuplicate(Argument);
    if ((*Argv)[Index] == nullptr) return EFI_OUT_OF_RESOURCES;
    (*Argc)++;
    Argument += WideLength(Argument) + 1;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SplitCommandLine(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc) {
  return SplitLine(Line, StripQuotes, FALSE, Argv, Argc);
}

EFI_STATUS SplitCommandLinePacked(const CHAR16 *Line, BOOLEAN StripQuotes, CHAR16 ***Argv, UINTN *Argc) {
  return SplitLine(Line, StripQuotes, TRUE, Argv, Argc);
}

EFI_STATUS SplitCommandLineInto(const CHAR16 *Line, BOOLEAN StripQuotes, UINT64 *Block, UINTN BlockSize, CHAR16 ***Argv,
                                UINTN *Argc) {
  return SplitLine(Line, StripQuotes, TRUE, Argv, Argc, Block, Block == nullptr ? 0 : BlockSize);
}

BOOLEAN HasUnquotedPipe(const CHAR16 *Line) {
  if (Line == nullptr) return FALSE;
  for (const CHAR16 *Walker = Line; *Walker != 0; Walker++) {
    if (*Walker == kCaret) {
      if (Walker[1] == 0) break;
      Walker++;
      continue;
    }
    if (*Walker == u'|') return TRUE;
    if (*Walker == kQuote) {
      const CHAR16 *Close = Walker + 1;
      while (*Close != 0 && !(*Close == kQuote && Close[-1] != kCaret)) Close++;
      if (*Close == 0) return FALSE;
      Walker = Close;
    }
  }
  return FALSE;
}

namespace {

// The aliases whose text is running now, innermost last; a line never expands one of them again.
const CHAR16 *gExpandingAliases[kShellMaxNesting];
UINTN gExpandingCount = 0;

bool IsExpanding(const CHAR16 *Name) {
  for (UINTN I = 0; I < gExpandingCount; I++) {
    if (CommandStriColl(gExpandingAliases[I], Name) == 0) return true;
  }
  return false;
}

}  // namespace

BOOLEAN PushExpandingAlias(const CHAR16 *Name) {
  if (gExpandingCount == kShellMaxNesting) return FALSE;
  gExpandingAliases[gExpandingCount++] = Name;
  return TRUE;
}

VOID PopExpandingAlias() {
  if (gExpandingCount != 0) gExpandingCount--;
}

EFI_STATUS ResolveFirstWordAlias(CHAR16 **Line, CHAR16 **Used) {
  if (Used != nullptr) *Used = nullptr;
  if (Line == nullptr || *Line == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SHELL_PROTOCOL *Shell = &gShellProtocolRecord;
  TrimBlanks(*Line);
  CHAR16 *Blank = *Line;
  while (*Blank != 0 && *Blank != u' ') Blank++;
  // The first word is looked up in place for the usual short word; only an alias that is used keeps a
  // pool copy of it.
  UINTN WordLength = static_cast<UINTN>(Blank - *Line);
  CHAR16 Short[64];
  PoolPtr<CHAR16> Long;
  CHAR16 *FirstWord = Short;
  if (WordLength < sizeof(Short) / sizeof(Short[0])) {
    MemoryCopy(Short, *Line, WordLength * sizeof(CHAR16));
    Short[WordLength] = 0;
  } else {
    Long.Reset(WideDuplicateN(*Line, WordLength));
    FirstWord = Long.Get();
  }
  if (FirstWord == nullptr) {
    PoolRelease(*Line);
    *Line = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16 *AliasCommand = nullptr;
  if (*FirstWord != 0 && !IsKnownCommand(FirstWord) && Shell->GetAlias != nullptr && !IsExpanding(FirstWord)) {
    AliasCommand = Shell->GetAlias(FirstWord, nullptr);
  }
  // Without an alias the line is as trimmed above.
  if (AliasCommand == nullptr) return EFI_SUCCESS;
  CHAR16 *Kept = nullptr;
  if (Used != nullptr) {
    Kept = Long ? Long.Release() : WideDuplicate(FirstWord);
    if (Kept == nullptr) {
      PoolRelease(*Line);
      *Line = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINTN CommandLength = WideLength(AliasCommand);
  UINTN RestLength = WideLength(Blank);
  CHAR16 *Replaced = static_cast<CHAR16 *>(PoolAlloc((CommandLength + RestLength + 1) * sizeof(CHAR16)));
  if (Replaced == nullptr) {
    PoolRelease(Kept);
    PoolRelease(*Line);
    *Line = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(Replaced, AliasCommand, CommandLength * sizeof(CHAR16));
  MemoryCopy(Replaced + CommandLength, Blank, (RestLength + 1) * sizeof(CHAR16));
  PoolRelease(*Line);
  *Line = Replaced;
  TrimBlanks(*Line);
  if (Used != nullptr) *Used = Kept;
  return EFI_SUCCESS;
}

EFI_STATUS PreprocessCommandLine(CHAR16 **Line) { return PreprocessCommandLineNamingAlias(Line, nullptr); }

namespace {

// Steps after the alias: variables, loop variables, unknown references, "^%", the help request. Room as
// for ReplaceInLine.
EFI_STATUS ExpandReferences(CHAR16 **Line, UINTN *Room) {
  // The line comes trimmed (ResolveFirstWordAlias); only a substitution can leave blanks at its ends.
  bool Replaced = false;
  LINE_MARKS Marks = MarksOf(*Line);

  // Every substitution and removal below needs a "%" in the line, so a line without one skips them.
  if (Marks.Percent) {
    // Shell variables, in the order the variable list gives them, read in place: nothing is copied or
    // parked for a variable the line does not name.
    CHAR16 Short[64];
    UINT64 &Followers = Marks.Followers;
    for (LIST_LINK *Link = ListFirst(&gEnvVarList); !ListIsHead(&gEnvVarList, Link); Link = ListNext(Link)) {
      const auto *Entry = reinterpret_cast<const ENV_VAR_ENTRY *>(Link);
      if (Entry->Name[0] != 0 && (Followers & (1ULL << (Entry->Name[0] & 63))) == 0) continue;
      UINTN NameLength = WideLength(Entry->Name);
      PoolPtr<CHAR16> Long;
      CHAR16 *Reference = Short;
      if (NameLength + 3 > sizeof(Short) / sizeof(Short[0])) {
        Long.Reset(static_cast<CHAR16 *>(PoolAlloc((NameLength + 3) * sizeof(CHAR16))));
        if (!Long) {
          PoolRelease(*Line);
          *Line = nullptr;
          return EFI_OUT_OF_RESOURCES;
        }
        Reference = Long.Get();
      }
      Reference[0] = u'%';
      MemoryCopy(Reference + 1, Entry->Name, NameLength * sizeof(CHAR16));
      Reference[NameLength + 1] = u'%';
      Reference[NameLength + 2] = 0;
      bool Matched = false;
      EFI_STATUS Status = ReplaceInLine(Line, Reference, Entry->Value, Room, &Matched);
      if (EFI_ERROR(Status)) return Status;
      // A value may bring references of its own for the variables after it.
      if (Matched) {
        Marks = MarksOf(*Line);
        Replaced = true;
      }
    }
  }

  // Loop variables of the running script, in the order the loops made them.
  if (SCRIPT_RECORD *Script = ActiveScript()) {
    LIST_LINK *Head = &Script->LoopVars;
    bool Matched = false;
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      auto *Variable = reinterpret_cast<SCRIPT_LOOP_VARIABLE *>(Link);
      // A name of the usual form can only be found in a line that holds a "%".
      if (!Marks.Percent && Variable->Name[0] == u'%') continue;
      EFI_STATUS Status = ReplaceInLine(Line, Variable->Name, Variable->Value, Room, &Matched);
      if (EFI_ERROR(Status)) return Status;
    }
    if (Matched) {
      Marks = MarksOf(*Line);
      Replaced = true;
    }
  }

  if (Marks.Percent) {
    // Neither step removes or adds a "?".
    RemoveUnknownReferences(*Line);
    UnescapePercents(*Line);
    Replaced = true;
  }
  if (Replaced) TrimBlanks(*Line);

  // A "-?" argument asks for the command's help page.
  if (Marks.Question) {
    UINTN Size = WideByteSize(*Line);
    CHAR16 *Argument = static_cast<CHAR16 *>(PoolAlloc(Size));
    if (Argument == nullptr) {
      PoolRelease(*Line);
      *Line = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    bool WantsHelp = false;
    for (CHAR16 *Walker = *Line; TakeNextArgument(&Walker, Argument, Size, TRUE) == EFI_SUCCESS;) {
      if (Argument[0] == u'-' && Argument[1] == u'?') {
        WantsHelp = true;
        break;
      }
    }
    PoolRelease(Argument);
    if (WantsHelp) {
      UINTN Length = WideLength(*Line);
      CHAR16 *Help = static_cast<CHAR16 *>(PoolAlloc((Length + 6) * sizeof(CHAR16)));
      if (Help == nullptr) {
        PoolRelease(*Line);
        *Line = nullptr;
        return EFI_OUT_OF_RESOURCES;
      }
      MemoryCopy(Help, u"help ", 5 * sizeof(CHAR16));
      MemoryCopy(Help + 5, *Line, (Length + 1) * sizeof(CHAR16));
      PoolRelease(*Line);
      *Line = Help;
      if (Room != nullptr) *Room = Length + 6;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PreprocessCommandLineNamingAlias(CHAR16 **Line, CHAR16 **AliasUsed) {
  return PreprocessCommandLineInRoom(Line, nullptr, AliasUsed);
}

EFI_STATUS PreprocessCommandLineInRoom(CHAR16 **Line, UINTN *Room, CHAR16 **AliasUsed) {
  if (AliasUsed != nullptr) *AliasUsed = nullptr;
  if (Line == nullptr || *Line == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Before = *Line;
  EFI_STATUS Status = ResolveFirstWordAlias(Line, AliasUsed);
  // An alias gives the line a block of its own size.
  if (!EFI_ERROR(Status) && Room != nullptr && *Line != Before) *Room = WideLength(*Line) + 1;
  if (!EFI_ERROR(Status)) Status = ExpandReferences(Line, Room);
  if (EFI_ERROR(Status) && AliasUsed != nullptr) {
    PoolRelease(*AliasUsed);
    *AliasUsed = nullptr;
  }
  return Status;
}

CHAR16 *FindFileWithExtensions(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  static const CHAR16 *const kExtensions[] = {u".NSH", u".EFI"};
  UINTN Length = WideLength(Name);
  for (const CHAR16 *Extension : kExtensions) {
    CHAR16 *Candidate = static_cast<CHAR16 *>(PoolAlloc((Length + 5) * sizeof(CHAR16)));
    if (Candidate == nullptr) return nullptr;
    MemoryCopy(Candidate, Name, Length * sizeof(CHAR16));
    MemoryCopy(Candidate + Length, Extension, 5 * sizeof(CHAR16));
    CHAR16 *Found = FindOnPath(Candidate);
    PoolRelease(Candidate);
    if (Found != nullptr) return Found;
  }
  return nullptr;
}

COMMAND_KIND ClassifyCommandWord(const CHAR16 *Word) {
  if (Word == nullptr || *Word == 0) return CommandUnknown;
  if (IsKnownCommand(Word)) return CommandBuiltin;
  UINTN Length = WideLength(Word);
  if (Word[Length - 1] == u':') {
    for (const CHAR16 *Walker = Word; *Walker != 0; Walker++) {
      if (*Walker == u' ') return CommandUnknown;
    }
    const CHAR16 *FirstColon = Word;
    while (*FirstColon != u':') FirstColon++;
    return FirstColon == Word + Length - 1 ? CommandMapChange : CommandUnknown;
  }
  CHAR16 *Found = FindOnPath(Word);
  if (Found == nullptr) Found = FindFileWithExtensions(Word);
  if (Found == nullptr) return CommandUnknown;
  UINTN FoundLength = WideLength(Found);
  bool IsScript = FoundLength > 4 && CommandStriColl(Found + FoundLength - 4, u".NSH") == 0;
  PoolRelease(Found);
  return IsScript ? CommandScript : CommandImage;
}
