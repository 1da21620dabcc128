// Redirection and pipes.
#include "shell/core/Redirection.h"

#include "library/memory/Scoped.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandLine.h"
#include "shell/core/Dispatch.h"
#include "shell/core/Environment.h"
#include "shell/core/FileOps.h"
#include "shell/core/FileRecords.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

#include "ShellStrings.h"

namespace {

// The values index REDIRECT_PLAN's Streams, and StreamCount gives that array its size, so it has
// to stay last.
enum STREAM_KIND : UINT8 { StreamError, StreamOutput, StreamInput, StreamCount };
enum TARGET_KIND : UINT8 { TargetFile, TargetVariable };

// One spelling of a redirection and what it means for its stream. A match needs the blanks on both
// sides, so " > " is not found inside " >a ", and "a>b" holds no operator.
struct OPERATOR_ROW {
  const CHAR16 *Text;  // with its blank before and after
  STREAM_KIND Stream;
  TARGET_KIND Target;
  BOOLEAN Append;
  BOOLEAN Ascii;
  BOOLEAN Alternative;  // of the three output-variable spellings only the first found counts
};

// Searched in this order.
const OPERATOR_ROW kOperators[] = {
    {u" 2>>v ", StreamError, TargetVariable, TRUE, FALSE, FALSE},
    {u" 1>>v ", StreamOutput, TargetVariable, TRUE, FALSE, TRUE},
    {u" >>v ", StreamOutput, TargetVariable, TRUE, FALSE, TRUE},
    {u" >v ", StreamOutput, TargetVariable, FALSE, FALSE, TRUE},
    {u" 1>>a ", StreamOutput, TargetFile, TRUE, TRUE, FALSE},
    {u" 1>> ", StreamOutput, TargetFile, TRUE, FALSE, FALSE},
    {u" >> ", StreamOutput, TargetFile, TRUE, FALSE, FALSE},
    {u" >>a ", StreamOutput, TargetFile, TRUE, TRUE, FALSE},
    {u" 1>a ", StreamOutput, TargetFile, FALSE, TRUE, FALSE},
    {u" >a ", StreamOutput, TargetFile, FALSE, TRUE, FALSE},
    {u" 2>> ", StreamError, TargetFile, TRUE, FALSE, FALSE},
    {u" 2>v ", StreamError, TargetVariable, FALSE, FALSE, FALSE},
    {u" 1>v ", StreamOutput, TargetVariable, FALSE, FALSE, FALSE},
    {u" 2>a ", StreamError, TargetFile, FALSE, TRUE, FALSE},
    {u" 2> ", StreamError, TargetFile, FALSE, FALSE, FALSE},
    {u" 1> ", StreamOutput, TargetFile, FALSE, FALSE, FALSE},
    {u" > ", StreamOutput, TargetFile, FALSE, FALSE, FALSE},
    {u" < ", StreamInput, TargetFile, FALSE, FALSE, FALSE},
    {u" <a ", StreamInput, TargetFile, FALSE, TRUE, FALSE},
    {u" <v ", StreamInput, TargetVariable, FALSE, FALSE, FALSE},
};

// Where one stream goes. Both names null means the stream is left alone; both set can come out of
// ReadOperators but is refused by CheckPlan, so the code that opens targets finds exactly one.
struct STREAM_TARGET {
  CHAR16 *File;      // pool, or null
  CHAR16 *Variable;  // pool, or null
  BOOLEAN Append;
  BOOLEAN Ascii;
};

// Owns the target names of one command line from ReadOperators until FreePlan. It has to start
// zeroed, because a filled slot is how ReadOperators notices a second target.
struct REDIRECT_PLAN {
  STREAM_TARGET Streams[StreamCount];
};

// Releases the names but leaves the pointers as they are, so the plan must not be read afterwards.
VOID FreePlan(REDIRECT_PLAN *Plan) {
  for (STREAM_TARGET &Target : Plan->Streams) {
    PoolRelease(Target.File);
    PoolRelease(Target.Variable);
  }
}

// The line with every character between double quotes (a "^" before a quote escapes it) blanked.
CHAR16 *BlankQuoted(const CHAR16 *Line) {
  // The copy keeps the length of the line, so a position found in it is also valid in the real
  // text. In echo "a > b" > f the first ">" is blanked and the search finds the operator at index
  // 12.
  CHAR16 *Copy = WideDuplicateN(Line, WideLength(Line));
  if (Copy == nullptr) return nullptr;
  bool Quoted = false;
  for (CHAR16 *At = Copy; *At != 0; At++) {
    // The caret is looked up in Line because the copy may already hold a blank there. The quotes
    // themselves stay in the copy.
    bool Quote = *At == u'"' && (At == Copy || Line[At - Copy - 1] != u'^');
    if (Quote) {
      Quoted = !Quoted;
    } else if (Quoted) {
      *At = u' ';
    }
  }
  return Copy;
}

// The target after an operator, cut from the real text: a quoted target runs to the next quote,
// otherwise to the next blank. Variables may be written %name%. Pool, or null when empty or no memory.
CHAR16 *TakeTarget(const CHAR16 *Text, bool Variable) {
  while (*Text == u' ' || *Text == u'\t') Text++;
  const CHAR16 *End;
  if (*Text == u'"') {
    // Skipping the opening quote keeps it out of the name and lets the name contain blanks.
    Text++;
    End = Text;
    while (*End != 0 && *End != u'"') End++;
  } else {
    End = Text;
    while (*End != 0 && *End != u' ' && *End != u'\t') End++;
  }
  // Both percent signs must be present: %out% gives out, while %out keeps its sign. The length
  // test stops a lone "%" from serving as both ends; "%%" shrinks to nothing and is refused below.
  if (Variable && End - Text >= 2 && *Text == u'%' && End[-1] == u'%') {
    Text++;
    End--;
  }
  // The caller turns null into EFI_INVALID_PARAMETER, so an operator with nothing behind it
  // refuses the whole line.
  if (End == Text) return nullptr;
  return WideDuplicateN(Text, static_cast<UINTN>(End - Text));
}

// Finds every operator in the blanked copy and fills Plan; *CutAt receives the earliest operator's
// position (or the line's length).
EFI_STATUS ReadOperators(const CHAR16 *Line, CHAR16 *Blanked, REDIRECT_PLAN *Plan, UINTN *CutAt) {
  // Starting at the full length lets the minimum below work, and leaves nothing to cut when no
  // operator is found.
  UINTN Length = WideLength(Line);
  *CutAt = Length;
  bool AlternativeUsed = false;
  for (const OPERATOR_ROW &Row : kOperators) {
    if (Row.Alternative && AlternativeUsed) continue;
    // The search runs on the blanked copy, but the target is taken from Line at the same position,
    // where quoted names are still readable.
    CHAR16 *Found = WideFind(Blanked, Row.Text);
    if (Found == nullptr) continue;
    if (Row.Alternative) AlternativeUsed = true;
    UINTN OperatorLength = WideLength(Row.Text);
    UINTN At = static_cast<UINTN>(Found - Blanked);
    // Blanking the match makes the next search show a repeat: in "a > b > c" the match at 1
    // disappears and the one at 5 is found. The surrounding blanks survive for a neighbouring
    // operator.
    for (UINTN Index = 0; Index < OperatorLength; Index++) Found[Index] = u' ';
    // This status is kept for the repeated operator alone, since SetupRedirection derives
    // Redundant from it.
    if (WideFind(Blanked, Row.Text) != nullptr) return EFI_NOT_FOUND;
    if (At < *CutAt) *CutAt = At;

    STREAM_TARGET &Target = Plan->Streams[Row.Stream];
    CHAR16 *&Slot = Row.Target == TargetFile ? Target.File : Target.Variable;
    // Catches two spellings for one stream, such as "> a 1> b". A file and a variable for one
    // stream use different slots and get through to CheckPlan.
    if (Slot != nullptr) return EFI_INVALID_PARAMETER;
    // The target starts at the operator's closing blank.
    Slot = TakeTarget(Line + At + OperatorLength - 1, Row.Target == TargetVariable);
    if (Slot == nullptr) return EFI_INVALID_PARAMETER;
    Target.Append = Row.Append;
    Target.Ascii = Row.Ascii;
    if (Row.Stream == StreamInput) Target.Append = FALSE;
  }
  return EFI_SUCCESS;
}

// Null matches nothing, so two streams that are not redirected do not count as sharing a target.
bool SameName(const CHAR16 *A, const CHAR16 *B) { return A != nullptr && B != nullptr && CommandStriColl(A, B) == 0; }

// The names the file operations answer with the NUL device.
bool IsNulName(const CHAR16 *Name) { return CommandStriColl(Name, u"NUL") == 0 || CommandStriColl(Name, u"NULL") == 0; }

// Variables only the shell writes: a redirection must not overwrite them either.
bool IsReadOnlyVariable(const CHAR16 *Name) {
  // CheckPlan applies this to output and error only; reading one of these with "<v" stays
  // possible.
  static const CHAR16 *const kReadOnly[] = {
      u"cwd", u"lasterror", u"profiles", u"uefishellsupport", u"uefishellversion", u"uefiversion"};
  for (const CHAR16 *ReadOnly : kReadOnly) {
    if (WideCompare(Name, ReadOnly) == 0) return true;
  }
  return false;
}

// Whether an existing file that is appended to has the width asked for. A missing or empty file fits
// either width (an empty one gets its mark when it is opened).
bool FileWidthFits(const CHAR16 *Name, bool Ascii) {
  // The device has no stored width to compare, so it is not opened here.
  if (IsNulName(Name)) return true;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(gShellProtocolRecord.OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ)) || Handle == nullptr)
    return true;
  // If the size can't be read, Fits stays true and the width does not block the redirection.
  UINT64 Size = 0;
  bool Fits = true;
  if (!EFI_ERROR(gShellProtocolRecord.GetFileSize(Handle, &Size)) && Size != 0) {
    CHAR16 Mark = 0;
    UINTN Read = sizeof(Mark);
    // A file counts as Unicode only when its first two bytes are the mark. A file of one byte
    // gives a short read and therefore counts as 8-bit.
    bool Unicode =
        !EFI_ERROR(gShellProtocolRecord.ReadFile(Handle, &Read, &Mark)) && Read == sizeof(Mark) && Mark == 0xFEFF;
    // True when exactly one of the two holds: a marked file takes ">>" and refuses ">>a", an
    // unmarked one the reverse. Mixing widths would make part of the file unreadable.
    Fits = Unicode != Ascii;
  }
  gShellProtocolRecord.CloseFile(Handle);
  return Fits;
}

// A query that fails gives false, so the redirection goes on as it would for a volatile variable.
bool VariableIsNonVolatile(const CHAR16 *Name) {
  BOOLEAN Volatile = TRUE;
  return !EFI_ERROR(QueryVarVolatility(Name, &Volatile)) && !Volatile;
}

// Step 5: what is refused before anything is opened.
EFI_STATUS CheckPlan(const CHAR16 *Line, const REDIRECT_PLAN *Plan) {
  const STREAM_TARGET &Err = Plan->Streams[StreamError];
  const STREAM_TARGET &Out = Plan->Streams[StreamOutput];
  const STREAM_TARGET &In = Plan->Streams[StreamInput];
  // Streams are opened separately, and output before input. With "< a > a" the file would be
  // deleted before it could be read.
  if (SameName(Err.File, Out.File) || SameName(Err.File, In.File) || SameName(Out.File, In.File)) {
    return EFI_INVALID_PARAMETER;
  }
  if (SameName(Err.Variable, Out.Variable) || SameName(Err.Variable, In.Variable) ||
      SameName(Out.Variable, In.Variable)) {
    return EFI_INVALID_PARAMETER;
  }
  // Next is null while the stack has not been initialised, and ListIsEmpty is reached only after
  // that test.
  LIST_LINK *Pipes = &gShellSession.PipeStack;
  if (Pipes->Next != nullptr && !ListIsEmpty(Pipes)) {
    // The cast relies on Link being the first member of the node.
    auto *Pipe = reinterpret_cast<PIPE_STACK_NODE *>(ListFirst(Pipes));
    // A stream taken by the pipe can't be redirected too. In "a > f | b" the left side runs with
    // PipeOut set and is refused; in "a | b > f" the right side has only PipeIn set and may write
    // to f.
    if (Pipe->PipeIn != nullptr && (In.File != nullptr || In.Variable != nullptr)) return EFI_INVALID_PARAMETER;
    if (Pipe->PipeOut != nullptr && (Out.File != nullptr || Out.Variable != nullptr)) return EFI_INVALID_PARAMETER;
  }
  for (const STREAM_TARGET &Target : Plan->Streams) {
    // Reached by a line such as "x > f >v y", which fills both slots of the output stream.
    if (Target.File != nullptr && Target.Variable != nullptr) return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Written[] = {Out.Variable, Err.Variable};
  for (const CHAR16 *Name : Written) {
    // Input is missing from this list because reading changes nothing. Output and error may only
    // go to variables that are volatile and not owned by the shell.
    if (Name != nullptr && (VariableIsNonVolatile(Name) || IsReadOnlyVariable(Name))) return EFI_INVALID_PARAMETER;
  }
  bool Writes = Out.File != nullptr || Out.Variable != nullptr || Err.File != nullptr || Err.Variable != nullptr;
  // This is a substring search in the whole unblanked line, so "reconnect -r" matches, and so does
  // the text inside quotes.
  if (Writes && WideFind(Line, u"connect -r") != nullptr) return EFI_INVALID_PARAMETER;
  const STREAM_TARGET *Writers[] = {&Err, &Out};
  for (const STREAM_TARGET *Target : Writers) {
    // Only appending needs the test: without it the old file is deleted, and its width with it.
    if (Target->File != nullptr && Target->Append && !FileWidthFits(Target->File, Target->Ascii)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// Opens an output or error file as step 6 asks. *Handle is null on failure.
// TRUE when Name opens as a directory.
bool IsExistingDirectory(const CHAR16 *Name) {
  SHELL_FILE_HANDLE File = nullptr;
  // A name that can't be opened counts as no directory; the later open with create then decides
  // what happens.
  if (gShellProtocolRecord.OpenFileByName(Name, &File, EFI_FILE_MODE_READ) != EFI_SUCCESS || File == nullptr)
    return false;
  EFI_FILE_INFO *Info = gShellProtocolRecord.GetFileInfo(File);
  bool Directory = Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolRelease(Info);
  gShellProtocolRecord.CloseFile(File);
  return Directory;
}

// Opens a file so that the next write lands in the right place: after a fresh mark, at the end of
// existing content, or at the start of an 8-bit file. The NUL device skips the deletion, the mark,
// the positioning and the wrapper.
EFI_STATUS OpenWriteTarget(const STREAM_TARGET &Target, SHELL_FILE_HANDLE *Handle) {
  *Handle = nullptr;
  bool Nul = IsNulName(Target.File);
  // Replacing a directory by the output would delete what it holds.
  if (!Nul && IsExistingDirectory(Target.File)) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_REDIRECT_TO_DIRECTORY,
                     gShellSession.HiiHandle, Target.File);
    return EFI_ACCESS_DENIED;
  }
  // Opening does not truncate, so a shorter output would leave the tail of the old file behind.
  // The result is ignored because the file often does not exist yet.
  if (!Target.Append && !Nul) gShellProtocolRecord.DeleteFileByName(Target.File);
  SHELL_FILE_HANDLE File = nullptr;
  // UEFI accepts the create flag only together with read and write.
  EFI_STATUS Status = gShellProtocolRecord.OpenFileByName(
      Target.File, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  if (EFI_ERROR(Status)) return Status;
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (!Nul) {
    if (!Target.Append) {
      if (!Target.Ascii) Status = WriteUnicodeMark(File);
    } else {
      UINT64 Size = 0;
      Status = gShellProtocolRecord.GetFileSize(File, &Size);
      if (!EFI_ERROR(Status)) {
        // An empty file gets its mark, as a new one does. Otherwise the position moves to the end:
        // content of 120 bytes is continued at offset 120.
        Status = Size == 0 && !Target.Ascii ? WriteUnicodeMark(File) : gShellProtocolRecord.SetFilePosition(File, Size);
      }
    }
  }
  if (!EFI_ERROR(Status) && Target.Ascii && !Nul) {
    // The wrapper closes the file itself, past the shell's list of open files: leave that list now.
    ForgetOpenFile(File);
    WRAPPED_FILE *Wrapped = WrapFileForShell(static_cast<EFI_FILE_PROTOCOL *>(File));
    if (Wrapped == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // From here on the caller holds the wrapper, and closing that closes the file beneath it.
      File = &Wrapped->Interface;
    }
  }
  // File is still the plain handle here, since a successful wrap leaves no error behind.
  if (EFI_ERROR(Status)) {
    gShellProtocolRecord.CloseFile(File);
    return Status;
  }
  *Handle = File;
  return EFI_SUCCESS;
}

// A variable's file view for writing; the variable is emptied first unless appended to.
EFI_STATUS OpenWriteVariable(const STREAM_TARGET &Target, SHELL_FILE_HANDLE *Handle) {
  *Handle = nullptr;
  // CheckPlan has already refused non-volatile names and those the shell owns, so neither kind is
  // emptied here.
  if (!Target.Append) StoreShellVar(Target.Variable, nullptr, TRUE);
  ENV_VAR_FILE *File = CreateEnvVarFile(Target.Variable);
  if (File == nullptr) return EFI_OUT_OF_RESOURCES;
  *Handle = &File->Interface;
  return EFI_SUCCESS;
}

// Opens the input without creating anything: a missing file hands its open error to the caller,
// and a variable has to show that it holds something.
EFI_STATUS OpenReadTarget(const STREAM_TARGET &Target, SHELL_FILE_HANDLE *Handle) {
  *Handle = nullptr;
  SHELL_FILE_HANDLE File = nullptr;
  if (Target.Variable != nullptr) {
    ENV_VAR_FILE *View = CreateEnvVarFile(Target.Variable);
    if (View == nullptr) return EFI_OUT_OF_RESOURCES;
    File = &View->Interface;
    UINTN Size = 0;
    // A read of zero bytes serves as a probe. A variable with content has to answer that the
    // buffer is too small; any other answer refuses the redirection.
    if (gShellProtocolRecord.ReadFile(File, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      gShellProtocolRecord.CloseFile(File);
      return EFI_INVALID_PARAMETER;
    }
  } else {
    EFI_STATUS Status = gShellProtocolRecord.OpenFileByName(Target.File, &File, EFI_FILE_MODE_READ);
    if (EFI_ERROR(Status)) return Status;
    if (File == nullptr) return EFI_INVALID_PARAMETER;
    if (Target.Ascii) {
      // Same order as for output: the file leaves the shell's list before the wrapper takes over
      // closing it.
      ForgetOpenFile(File);
      WRAPPED_FILE *Wrapped = WrapFileForShell(static_cast<EFI_FILE_PROTOCOL *>(File));
      if (Wrapped == nullptr) {
        gShellProtocolRecord.CloseFile(File);
        return EFI_OUT_OF_RESOURCES;
      }
      File = &Wrapped->Interface;
    }
  }
  *Handle = File;
  return EFI_SUCCESS;
}

void PrintShellMessage(EFI_STRING_ID Id) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Id, gShellSession.HiiHandle);
}

}  // namespace

// Works in two phases. Up to the cut nothing outside Consoles has changed and a refusal costs
// nothing; after it, targets are opened in the order error, output, input, and the first failure
// skips the rest.
EFI_STATUS SetupRedirection(CHAR16 *Line, REDIRECTION_CONSOLES *Consoles) {
  *Consoles = {};
  // Every operator holds "<" or ">": most lines have neither and need no copy or search.
  bool Angle = false;
  for (const CHAR16 *Walker = Line; *Walker != 0 && !Angle; Walker++) Angle = *Walker == u'<' || *Walker == u'>';
  if (!Angle) return EFI_SUCCESS;
  CHAR16 *Blanked = BlankQuoted(Line);
  if (Blanked == nullptr) return EFI_OUT_OF_RESOURCES;
  REDIRECT_PLAN Plan = {};
  UINTN CutAt = 0;
  EFI_STATUS Status = ReadOperators(Line, Blanked, &Plan, &CutAt);
  PoolRelease(Blanked);
  // Taken before anything is opened, so that an EFI_NOT_FOUND from a missing input file is not
  // mistaken for a repeated operator.
  Consoles->Redundant = Status == EFI_NOT_FOUND;
  bool Any = false;
  for (const STREAM_TARGET &Target : Plan.Streams) Any = Any || Target.File != nullptr || Target.Variable != nullptr;
  if (!EFI_ERROR(Status) && Any) Status = CheckPlan(Line, &Plan);
  // No target without an error means the angle bracket was plain text, as in "echo a<b" or between
  // quotes. The line then runs uncut.
  if (EFI_ERROR(Status) || !Any) {
    FreePlan(&Plan);
    return Status;
  }
  // The targets are already copied into the plan, so nothing needed is lost. "dir 2> e > o" is cut
  // at index 3 and leaves "dir".
  Line[CutAt] = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellSession.Parameters;
  const STREAM_TARGET &Err = Plan.Streams[StreamError];
  const STREAM_TARGET &Out = Plan.Streams[StreamOutput];
  const STREAM_TARGET &In = Plan.Streams[StreamInput];
  SHELL_FILE_HANDLE Handle = nullptr;
  if (Err.File != nullptr || Err.Variable != nullptr) {
    Status = Err.File != nullptr ? OpenWriteTarget(Err, &Handle) : OpenWriteVariable(Err, &Handle);
    if (!EFI_ERROR(Status)) {
      // The stream is set before the console is made, so the caller can still find and close the
      // handle if making the console fails.
      Parameters->StdErr = Handle;
      Consoles->StdErr = MakeFileConsoleOut(Handle, &gST->StandardErrorHandle, gST->StdErr);
      // A failed console leaves null in the system table on purpose; the check at the end turns it
      // into EFI_OUT_OF_RESOURCES.
      gST->StdErr = Consoles->StdErr != nullptr ? &Consoles->StdErr->TextOut : nullptr;
    }
  }
  if (!EFI_ERROR(Status) && (Out.File != nullptr || Out.Variable != nullptr)) {
    Status = Out.File != nullptr ? OpenWriteTarget(Out, &Handle) : OpenWriteVariable(Out, &Handle);
    if (!EFI_ERROR(Status)) {
      Parameters->StdOut = Handle;
      Consoles->ConOut = MakeFileConsoleOut(Handle, &gST->ConsoleOutHandle, gST->ConOut);
      gST->ConOut = Consoles->ConOut != nullptr ? &Consoles->ConOut->TextOut : nullptr;
    }
  }
  if (!EFI_ERROR(Status) && (In.File != nullptr || In.Variable != nullptr)) {
    Status = OpenReadTarget(In, &Handle);
    if (!EFI_ERROR(Status)) {
      Parameters->StdIn = Handle;
      // A single global flag, not one per console; DropRedirectionConsoles clears it again.
      gFileConsoleInIsAscii = In.Ascii;
      Consoles->ConIn = MakeFileConsoleIn(Handle, &gST->ConsoleInHandle);
      gST->ConIn = Consoles->ConIn != nullptr ? &Consoles->ConIn->TextIn : nullptr;
    }
  }
  FreePlan(&Plan);
  // The header's CRC covers the console fields just changed. It is refreshed on failure too,
  // because an earlier stream may already have been switched.
  RefreshTableCrc(&gST->Hdr);
  if (EFI_ERROR(Status)) return Status;
  if (gST->ConIn == nullptr || gST->ConOut == nullptr || gST->StdErr == nullptr) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// Works after a failed setup as well, since fields never reached are null, and a second call finds
// nothing left to drop.
VOID DropRedirectionConsoles(REDIRECTION_CONSOLES *Consoles) {
  if (Consoles == nullptr) return;
  if (Consoles->ConOut != nullptr) DropFileConsoleOut(Consoles->ConOut);
  if (Consoles->StdErr != nullptr) DropFileConsoleOut(Consoles->StdErr);
  if (Consoles->ConIn != nullptr) DropFileConsoleIn(Consoles->ConIn);
  *Consoles = {};
  gFileConsoleInIsAscii = FALSE;
}

// Skips escaped characters and quoted stretches as units, so the first bar it stops at is a real
// pipe.
const CHAR16 *FindPipe(const CHAR16 *Line) {
  if (Line == nullptr) return nullptr;
  for (const CHAR16 *Walker = Line; *Walker != 0; Walker++) {
    if (*Walker == u'^') {
      // Stepping over the terminator would send the walk past the end of the line. The caret
      // covers whatever follows it: "a^|b" has no pipe, but in "a^^|b" the bar counts.
      if (Walker[1] == 0) break;
      Walker++;
      continue;
    }
    if (*Walker == u'|') return Walker;
    if (*Walker == u'"') {
      const CHAR16 *Close = Walker + 1;
      while (*Close != 0 && !(*Close == u'"' && Close[-1] != u'^')) Close++;
      // An unclosed quote swallows the rest of the line, bars included.
      if (*Close == 0) return nullptr;
      Walker = Close;
    }
  }
  return nullptr;
}

// The sides run one after the other: the left one fills a memory file to its end, then the right
// one reads it from the start. Splitting at the first bar turns "a | b | c" into "a" and "b | c",
// so further pipes nest on the right.
EFI_STATUS RunPipeline(const CHAR16 *Line, SHELL_FILE_HANDLE PipeIn) {
  // Split at the first "|" outside quotes and not escaped: a "|" inside "a|b" belongs to its argument.
  const CHAR16 *Bar = FindPipe(Line);
  if (Bar == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<CHAR16> Left(WideDuplicateN(Line, static_cast<UINTN>(Bar - Line)));
  const CHAR16 *RightText = Bar + 1;
  BOOLEAN Unicode = TRUE;
  // The "a" is a width mark only when it stands alone: "x |a y" makes an 8-bit pipe, while "x
  // |attrib" keeps its command name.
  if (*RightText == u'a' && (RightText[1] == 0 || RightText[1] == u' ' || RightText[1] == u'\t')) {
    Unicode = FALSE;
    RightText++;
  }
  PoolPtr<CHAR16> Right(WideDuplicateN(RightText, WideLength(RightText)));
  if (!Left || !Right) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Left.Get());
  TrimBlanks(Right.Get());
  if (Left[0] == 0 || Right[0] == 0) return Unicode ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;

  PoolPtr<PIPE_STACK_NODE> Node(static_cast<PIPE_STACK_NODE *>(PoolAllocZeroed(sizeof(PIPE_STACK_NODE))));
  MEMORY_FILE *Memory = CreateMemoryFile(Unicode);
  if (!Node || Memory == nullptr) {
    // Left, Right and Node free themselves, but the memory file has to be closed by hand.
    if (Memory != nullptr) Memory->Interface.Close(&Memory->Interface);
    return EFI_OUT_OF_RESOURCES;
  }
  // An 8-bit pipe narrows what the left side writes; the right side reads the bytes.
  SHELL_FILE_HANDLE PipeFile = &Memory->Interface;
  Node->PipeOut = PipeFile;
  Node->PipeIn = PipeIn;
  // It goes to the head because the redirection check and nested pipes look only at the first
  // node.
  ListAddHead(&gShellSession.PipeStack, &Node->Link);

  EFI_STATUS Status = RunPipeSide(Left.Get(), nullptr);

  // The same node now serves the right side, with the memory file changing from its output to its
  // input.
  Node->PipeIn = PipeFile;
  Node->PipeOut = nullptr;  // the caller's PipeIn stays the caller's
  // The left side leaves the position behind its last write; without the rewind the right side
  // would find no data.
  gShellProtocolRecord.SetFilePosition(PipeFile, 0);
  if (!EFI_ERROR(Status)) Status = RunPipeSide(Right.Get(), nullptr);

  // The node is freed when this function returns, so it must leave the stack on the failure path
  // as well.
  ListUnlink(&Node->Link);
  if (Node->PipeOut != nullptr) gShellProtocolRecord.CloseFile(Node->PipeOut);
  if (Node->PipeIn != nullptr) gShellProtocolRecord.CloseFile(Node->PipeIn);
  return Status;
}

EFI_STATUS RunPipedLine(const CHAR16 *Line) {
  // Each pipe runs its right side one level deeper: a line with more pipes than may nest is refused whole.
  UINTN PipeCount = 0;
  for (const CHAR16 *Bar = FindPipe(Line); Bar != nullptr; Bar = FindPipe(Bar + 1)) PipeCount++;
  // "a | b | c" holds two pipes and needs two levels beyond the present depth.
  if (ShellNestingDepth() + PipeCount >= kShellMaxNesting) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_TOO_DEEP, gShellSession.HiiHandle,
                     static_cast<INT32>(kShellMaxNesting));
    return EFI_ABORTED;
  }
  // Every command that feeds a pipe must exist: otherwise nothing of the line runs. The line was
  // substituted already; only each side's own alias is looked at, as when it runs.
  for (const CHAR16 *Segment = Line;;) {
    const CHAR16 *Bar = FindPipe(Segment);
    if (Bar == nullptr) break;
    CHAR16 *Copy = WideDuplicateN(Segment, static_cast<UINTN>(Bar - Segment));
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    // The alias step gets the address of Copy and may replace it, so sizes are taken only
    // afterwards.
    EFI_STATUS Status = ResolveFirstWordAlias(&Copy, nullptr);
    // A single word can't be longer than the text it comes from, so the size of the segment is
    // enough.
    UINTN WordSize = Copy != nullptr ? WideByteSize(Copy) : 0;
    CHAR16 *Word = !EFI_ERROR(Status) ? static_cast<CHAR16 *>(PoolAllocZeroed(WordSize)) : nullptr;
    CHAR16 *Walker = Copy;
    // A segment without a first word, such as the empty left side of "| b", is reported as unknown
    // too.
    bool Unknown = Word != nullptr && (TakeNextArgument(&Walker, Word, WordSize, TRUE) != EFI_SUCCESS ||
                                       ClassifyCommandWord(Word) == CommandUnknown);
    if (Unknown) {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_NOT_RECOGNIZED, gShellSession.HiiHandle,
                       static_cast<const CHAR16 *>(Word));
      RecordLastError(EFI_NOT_FOUND);
    }
    PoolRelease(Word);
    PoolRelease(Copy);
    if (Unknown) return EFI_NOT_FOUND;
    // Word is released by now and only compared with null, to tell a failed allocation from a
    // known command.
    if (EFI_ERROR(Status) || Word == nullptr) return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
    Segment = Bar + 1;
    // Skips the width mark by the same rule as RunPipeline, so that "a" is not taken for a
    // command. The command after the last bar is not checked in this loop.
    if (*Segment == u'a' && (Segment[1] == 0 || Segment[1] == u' ' || Segment[1] == u'\t')) Segment++;
  }

  LIST_LINK *Pipes = &gShellSession.PipeStack;
  // When this line is itself the right side of a pipe, the outer pipe's data becomes the input of
  // its first command.
  SHELL_FILE_HANDLE PipeIn = nullptr;
  if (Pipes->Next != nullptr && !ListIsEmpty(Pipes))
    PipeIn = reinterpret_cast<PIPE_STACK_NODE *>(ListFirst(Pipes))->PipeIn;
  EFI_STATUS Status = RunPipeline(Line, PipeIn);
  // RunPipeline passes on the status of its sides, so a command that fails inside the pipe brings
  // up this message too.
  if (EFI_ERROR(Status)) PrintShellMessage(STR_SHELL_BAD_PIPE);
  return Status;
}
