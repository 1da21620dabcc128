// The script engine: reads a script into lines and runs them one by one through the dispatcher.
#include "shell/core/Script.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandLine.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Dispatch.h"
#include "shell/core/Environment.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

#include "ShellStrings.h"

namespace {

// Both working buffers hold a line of at most 7999 characters and its terminator.
constexpr UINTN kWorkBufferSize = 16000;
constexpr UINTN kWorkChars = kWorkBufferSize / sizeof(CHAR16);

SCRIPT_LINE *NextLine(SCRIPT_RECORD *Script, SCRIPT_LINE *Line) {
  LIST_LINK *Next = ListNext(&Line->Link);
  return ListIsHead(&Script->Lines, Next) ? nullptr : reinterpret_cast<SCRIPT_LINE *>(Next);
}

// Normal flow: the next line, which learns that it was reached that way.
void MoveOn(SCRIPT_RECORD *Script) {
  Script->Current = NextLine(Script, Script->Current);
  if (Script->Current != nullptr) Script->Current->Reset = TRUE;
}

// The record for ScriptPath with the words of CommandLine (quotes kept) as its arguments; every
// argument is kept, so that shift can bring later ones into %1-%9. Null when out of memory.
SCRIPT_RECORD *MakeScriptRecord(const CHAR16 *ScriptPath, CHAR16 **Words, UINTN WordCount) {
  auto *Script = static_cast<SCRIPT_RECORD *>(PoolAllocZeroed(sizeof(SCRIPT_RECORD)));
  if (Script == nullptr) return nullptr;
  ListInit(&Script->Lines);
  ListInit(&Script->LoopVars);
  Script->Argc = WordCount == 0 ? 1 : WordCount;
  Script->Name = WideDuplicate(ScriptPath);
  Script->Argv = static_cast<CHAR16 **>(PoolAllocZeroed(Script->Argc * sizeof(CHAR16 *)));
  bool Whole = Script->Name != nullptr && Script->Argv != nullptr;
  for (UINTN Index = 0; Whole && Index < Script->Argc; Index++) {
    Script->Argv[Index] = WideDuplicate(Index == 0 ? ScriptPath : Words[Index]);
    Whole = Script->Argv[Index] != nullptr;
  }
  if (!Whole) {
    FreeScriptRecord(Script);
    return nullptr;
  }
  return Script;
}

// Reads every line of File into Script; empty lines and lines beginning with "#" are not kept but
// still count. EFI_OUT_OF_RESOURCES.
EFI_STATUS ReadScriptLines(SHELL_FILE_HANDLE File, SCRIPT_RECORD *Script) {
  BOOLEAN IsAscii = FALSE;
  UINTN LineNumber = 0;
  for (;;) {
    CHAR16 *Text = ClientReadLineAlloc(File, &IsAscii);
    if (Text == nullptr) break;
    LineNumber++;
    if (Text[0] == 0 || Text[0] == u'#') {
      PoolRelease(Text);
      continue;
    }
    auto *Line = static_cast<SCRIPT_LINE *>(PoolAllocZeroed(sizeof(SCRIPT_LINE)));
    if (Line == nullptr) {
      PoolRelease(Text);
      return EFI_OUT_OF_RESOURCES;
    }
    Line->LineNumber = LineNumber;
    Line->Text = Text;
    ListAddTail(&Script->Lines, &Line->Link);
  }
  return EFI_SUCCESS;
}

// What the steps after the copy of a line into the work buffer need to look at.
struct WORK_MARKS {
  bool Comment;  // a "^" or "#": CutScriptComment has work
  bool Percent;  // a "%": there may be positional references
};

// Copies at most kWorkChars - 1 characters of Text into Work, noting the marks on the way.
WORK_MARKS CopyIntoWork(CHAR16 *Work, const CHAR16 *Text) {
  WORK_MARKS Marks = {false, false};
  UINTN Index = 0;
  for (; Index < kWorkChars - 1 && Text[Index] != 0; Index++) {
    CHAR16 Char = Text[Index];
    Work[Index] = Char;
    if (Char == u'^' || Char == u'#') {
      Marks.Comment = true;
    } else if (Char == u'%') {
      Marks.Percent = true;
    }
  }
  Work[Index] = 0;
  return Marks;
}

// Step 2 of a line: "^:" loses its caret, "^#" stays for the dispatcher, any other "#" ends the text.
void CutScriptComment(CHAR16 *Text) {
  // Text before the first "^" or "#" stays as it is.
  CHAR16 *First = Text;
  while (*First != 0 && *First != u'^' && *First != u'#') First++;
  if (*First == 0) return;
  CHAR16 *Out = First;
  for (CHAR16 *In = First; *In != 0; In++) {
    if (In[0] == u'^' && In[1] == u':') continue;
    if (In[0] == u'^' && In[1] == u'#') {
      *Out++ = *In++;
      *Out++ = *In;
      continue;
    }
    if (*In == u'#') break;
    *Out++ = *In;
  }
  *Out = 0;
}

// Replaces Search by Replace in Work (using Spare); FALSE when the result does not fit.
bool ReplaceInWork(CHAR16 *Work, CHAR16 *Spare, const CHAR16 *Search, const CHAR16 *Replace) {
  if (*Work == 0 || WideFind(Work, Search) == nullptr) return true;
  if (CopyReplacing(Work, Spare, kWorkBufferSize, Search, Replace, FALSE) != EFI_SUCCESS) return false;
  MemoryCopy(Work, Spare, kWorkBufferSize);
  return true;
}

// %0-%9 from the script's arguments, the highest first; references to missing ones become "".
bool SubstitutePositionals(SCRIPT_RECORD *Script, CHAR16 *Work, CHAR16 *Spare) {
  // Every reference is "%" and a digit; a line without one (most lines) is left as it is.
  bool Any = false;
  for (const CHAR16 *Walker = Work; *Walker != 0 && !Any; Walker++) {
    Any = Walker[0] == u'%' && Walker[1] >= u'0' && Walker[1] <= u'9';
  }
  if (!Any) return true;
  CHAR16 Reference[3] = {u'%', u'0', 0};
  UINTN Highest = Script->Argc == 0 ? 0 : Script->Argc - 1;
  if (Highest > 9) Highest = 9;
  for (UINTN Index = Highest + 1; Index-- > 0;) {
    Reference[1] = static_cast<CHAR16>(u'0' + Index);
    const CHAR16 *Value = Script->Argv[Index] != nullptr ? Script->Argv[Index] : u"";
    if (!ReplaceInWork(Work, Spare, Reference, Value)) return false;
  }
  for (CHAR16 Digit = u'1'; Digit <= u'9'; Digit++) {
    Reference[1] = Digit;
    if (!ReplaceInWork(Work, Spare, Reference, u"\"\"")) return false;
  }
  return true;
}

bool IsEchoSwitch(const CHAR16 *Text) {
  CHAR16 Copy[16] = {};
  if (WideLength(Text) >= ARRAY_SIZE(Copy)) return false;
  WideCopyChecked(Copy, ARRAY_SIZE(Copy), Text);
  TrimBlanks(Copy);
  return CommandStriColl(Copy, u"@echo -off") == 0 || CommandStriColl(Copy, u"@echo -on") == 0;
}

void EchoScriptLine(const CHAR16 *Text) {
  const CHAR16 *Cwd = GetEnv(u"cwd");
  if (Cwd != nullptr && WideLength(Cwd) >= 2) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_PROMPT_CWD, gShellSession.HiiHandle, Cwd);
  } else {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_PROMPT, gShellSession.HiiHandle);
  }
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s\r\n", Text);
}

bool BreakSignalled() {
  return gShellProtocolRecord.ExecutionBreak != nullptr &&
         gBS->CheckEvent(gShellProtocolRecord.ExecutionBreak) == EFI_SUCCESS;
}

// Moves the parked-buffer list into Saved and leaves an empty one for the line.
void ParkReturnedBuffers(LIST_LINK *Saved) {
  LIST_LINK *Head = &gShellSession.ReturnedBuffers;
  ListInit(Saved);
  if (Head->Next == nullptr || ListIsEmpty(Head)) {
    ListInit(Head);
    return;
  }
  Saved->Next = Head->Next;
  Saved->Prev = Head->Prev;
  Saved->Next->Prev = Saved;
  Saved->Prev->Next = Saved;
  ListInit(Head);
}

// Step 4: runs the lines of the record on top of the stack until its end, an error, an exit or a break.
void RunScriptLines(SCRIPT_RECORD *Script, CHAR16 *Work, CHAR16 *Spare) {
  Script->Current = reinterpret_cast<SCRIPT_LINE *>(ListFirst(&Script->Lines));
  if (ListIsHead(&Script->Lines, &Script->Current->Link)) Script->Current = nullptr;
  while (Script->Current != nullptr) {
    SCRIPT_LINE *Line = Script->Current;
    WORK_MARKS Marks = CopyIntoWork(Work, Line->Text);
    LIST_LINK SavedBuffers;
    ParkReturnedBuffers(&SavedBuffers);

    if (Marks.Comment) CutScriptComment(Work);
    if (*Work == 0) {
      MoveOn(Script);
      RestoreReturnedBuffers(&SavedBuffers);
      continue;
    }
    bool Ends = false;
    if (Marks.Percent && !SubstitutePositionals(Script, Work, Spare)) {
      // Refuse a line whose arguments do not fit rather than run a cut one.
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_SCRIPT_ERROR, gShellSession.HiiHandle,
                       EFI_BUFFER_TOO_SMALL, static_cast<INT32>(Line->LineNumber));
      Ends = true;
    }
    CHAR16 *Text = Work;
    while (*Text == u' ' || *Text == u'\t') Text++;
    EFI_STATUS Result = EFI_SUCCESS;
    if (!Ends && *Text != 0 && *Text != u':') {
      if (*Text == u'@') {
        BOOLEAN EchoBefore = gCommandLibrary.EchoOn;
        gCommandLibrary.EchoOn = FALSE;
        Result = RunCommandLine(Text + 1, nullptr);
        if (!IsEchoSwitch(Text)) gCommandLibrary.EchoOn = EchoBefore;
      } else {
        if (gCommandLibrary.EchoOn) EchoScriptLine(Text);
        Result = RunCommandLine(Text, nullptr);
      }
    }

    EXIT_REQUEST &Exit = gCommandLibrary.Exit;
    if (Exit.Requested && Exit.ScriptOnly) {
      CHAR16 Code[FORMAT_SHORT_BUFFER_SIZE / sizeof(CHAR16) + 1] = {};
      FormatWideToBuffer(Code, sizeof(Code) - sizeof(CHAR16), u"0x%Lx", Exit.ExitCode);
      StoreShellVar(u"lasterror", Code, TRUE);
      ToggleExitRequest(FALSE, 0);
      Ends = true;
    } else if (EFI_ERROR(Result) || Exit.Requested || BreakSignalled()) {
      Ends = true;
    } else if (Script->Current == Line) {
      MoveOn(Script);
    }
    RestoreReturnedBuffers(&SavedBuffers);
    if (Ends) break;
  }
}

}  // namespace

EFI_STATUS InterpretScript(const CHAR16 *ScriptPath, const CHAR16 *CommandLine,
                           EFI_SHELL_PARAMETERS_PROTOCOL *Parameters) {
  if (ScriptPath == nullptr || CommandLine == nullptr || Parameters == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = gShellProtocolRecord.OpenFileByName(ScriptPath, &File, EFI_FILE_MODE_READ);
  if (Status == EFI_NOT_FOUND) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Status)) return Status;

  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  CHAR16 **Words = nullptr;
  UINTN WordCount = 0;
  Status = SplitCommandLine(CommandLine, FALSE, &Words, &WordCount);
  if (EFI_ERROR(Status)) {
    FreeArgv(Words, WordCount);
    gShellProtocolRecord.CloseFile(File);
    return Status;
  }
  Parameters->Argv = Words;
  Parameters->Argc = WordCount;
  BOOLEAN EchoAtStart = gCommandLibrary.EchoOn;

  SCRIPT_RECORD *Script = MakeScriptRecord(ScriptPath, Words, WordCount);
  Status = Script == nullptr ? EFI_OUT_OF_RESOURCES : ReadScriptLines(File, Script);
  gShellProtocolRecord.CloseFile(File);
  auto *Work = static_cast<CHAR16 *>(PoolAllocZeroed(kWorkBufferSize));
  auto *Spare = static_cast<CHAR16 *>(PoolAllocZeroed(kWorkBufferSize));
  if (!EFI_ERROR(Status) && (Work == nullptr || Spare == nullptr)) Status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status) && PushPopScript(Script) == nullptr) Status = EFI_OUT_OF_RESOURCES;

  if (EFI_ERROR(Status)) {
    FreeScriptRecord(Script);
  } else {
    RunScriptLines(Script, Work, Spare);
    PushPopScript(nullptr);
    if (ActiveScript() == nullptr) gCommandLibrary.EchoOn = EchoAtStart;
  }
  PoolRelease(Work);
  PoolRelease(Spare);
  FreeArgv(Parameters->Argv, Parameters->Argc);
  Parameters->Argv = SavedArgv;
  Parameters->Argc = SavedArgc;
  return Status;
}
