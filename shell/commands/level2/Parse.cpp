// parse: pick one column of one kind of record out of standard-format ("-sfo") output.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"

namespace level2 {

namespace {

// Reads standard-format text line by line, from standard input when that holds data and otherwise
// from a named file. RunParse first skips forward to the wanted command header, then looks at the
// records below it until an empty line, another header or the end of input. IsRecordOf picks the
// lines of the requested table and PrintColumn cuts one value out of each chosen line. Both loops
// share the input position and the text encoding flag, so the second continues just where the
// first stopped.
const ARG_OPTION kParseOptions[] = {{u"-i", ArgKindValue}, {u"-s", ArgKindValue}, {nullptr, ArgKindEnd}};

// A comma alone doesn't separate fields, so a value such as "a,b" stays in one piece. An escaped
// quote after a comma doesn't match either, because the ^ stands between them.
BOOLEAN IsSeparatorAt(const CHAR16 *Text) { return Text[0] == u',' && Text[1] == u'"'; }

// The next separator at or after Text, or null.
const CHAR16 *FindSeparator(const CHAR16 *Text) {
  for (; *Text != 0; ++Text) {
    if (IsSeparatorAt(Text)) return Text;
  }
  return nullptr;
}

BOOLEAN StartsWith(const CHAR16 *Text, const CHAR16 *Prefix) {
  for (; *Prefix != 0; ++Text, ++Prefix) {
    // A Text shorter than Prefix fails here on its closing zero, so the walk never runs past its
    // end.
    if (*Text != *Prefix) return FALSE;
  }
  return TRUE;
}

// A record of Table: its first field is the table name, whole.
BOOLEAN IsRecordOf(const CHAR16 *Line, const CHAR16 *Table) {
  if (!StartsWith(Line, Table)) return FALSE;
  // Looking at the character after the name keeps table "Volume" from matching a record of
  // "VolumeInfo". Reading it is in bounds because the prefix has already matched.
  CHAR16 After = Line[WideLength(Table)];
  return After == 0 || After == u',';
}

BOOLEAN IsHeaderLine(const CHAR16 *Line) { return StartsWith(Line, u"ShellCommand,"); }

// Prints column Column of Line. FALSE when the column is one past the line's last value.
BOOLEAN PrintColumn(const CHAR16 *Line, UINTN Column) {
  // Columns count from 1, the table name being column 1. Column 0 prints nothing and isn't an
  // error.
  if (Column == 0) return TRUE;
  const CHAR16 *At = Line;
  for (UINTN Move = 1; Move < Column; ++Move) {
    const CHAR16 *Separator = FindSeparator(At);
    // A line T,"a","b" has three columns. Asking for 4 runs out of separators at Move 3 and gives
    // FALSE, while asking for 5 also stops at Move 3 but gives TRUE, so nothing is printed or
    // reported.
    if (Separator == nullptr) return Move + 1 != Column;
    // Stepping over the comma only leaves At on the opening quote, which is removed further down.
    At = Separator + 1;
  }
  const CHAR16 *End = FindSeparator(At);
  UINTN Length = End != nullptr ? static_cast<UINTN>(End - At) : WideLength(At);
  // Blanks are dropped before the opening quote is, so those inside the quotes are kept.
  while (Length > 0 && (*At == u' ' || *At == u'\t')) {
    ++At;
    --Length;
  }
  if (Length > 0 && *At == u'"') {
    ++At;
    --Length;
  }
  if (Length > 0 && At[Length - 1] == u'"') --Length;
  auto *Value = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Value == nullptr) return TRUE;
  UINTN Out = 0;
  for (UINTN Index = 0; Index < Length; ++Index) {
    // The escape is skipped and the character after it is copied: ^" becomes " and ^^ becomes ^. A
    // ^ before anything else is kept. The text can only shrink, so Length + 1 characters are
    // enough.
    if (At[Index] == u'^' && Index + 1 < Length && (At[Index + 1] == u'^' || At[Index + 1] == u'"')) ++Index;
    Value[Out++] = At[Index];
  }
  Value[Out] = 0;
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s\r\n", static_cast<const CHAR16 *>(Value));
  PoolRelease(Value);
  return TRUE;
}

// TRUE when standard input holds data. The console has no position, so it is never read (reading it
// would wait for a key); a pipe or a redirected file is read for two bytes and then put back.
BOOLEAN StandardInputHoldsData(SHELL_FILE_HANDLE *Input) {
  *Input = nullptr;
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(u">i", &Handle, EFI_FILE_MODE_READ)) || Handle == nullptr) return FALSE;
  UINT64 Position = 0;
  if (EFI_ERROR(gClientShell->GetFilePosition(Handle, &Position))) return FALSE;
  UINT16 Bytes = 0;
  UINTN Size = sizeof(Bytes);
  EFI_STATUS Status = gClientShell->ReadFile(Handle, &Size, &Bytes);
  // The position is restored before the outcome is checked, so the probe takes no data away from
  // the real reading.
  gClientShell->SetFilePosition(Handle, Position);
  if (EFI_ERROR(Status) || Size != sizeof(Bytes)) return FALSE;
  *Input = Handle;
  return TRUE;
}

COMMAND_STATUS RunParse(ARG_PACKAGE *Package) {
  SHELL_FILE_HANDLE Input = nullptr;
  BOOLEAN FromStdIn = StandardInputHoldsData(&Input);
  // The count includes the command name: "parse table column" makes 3 when reading standard input,
  // and a file name in front makes 4.
  UINTN Expected = FromStdIn ? 3 : 4;
  UINTN Count = CountPositionalArgs(Package);
  if (Count < Expected) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"parse");
  if (Count > Expected) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"parse");

  UINTN First = FromStdIn ? 1 : 2;
  const CHAR16 *Table = GetPositionalArg(Package, First);
  UINTN Column = static_cast<UINTN>(TextToUintn(GetPositionalArg(Package, First + 1)));
  const CHAR16 *InstanceText = GetArgValue(Package, u"-i");
  BOOLEAN AllInstances = InstanceText == nullptr;
  // Instances count from 1, so "-i 2" prints only the second matching record.
  UINTN Instance = AllInstances ? 0 : static_cast<UINTN>(TextToUintn(InstanceText));
  const CHAR16 *CommandText = GetArgValue(Package, u"-s");
  UINTN CommandInstance = CommandText != nullptr ? static_cast<UINTN>(TextToUintn(CommandText)) : 1;

  BOOLEAN OwnFile = FALSE;
  if (!FromStdIn) {
    const CHAR16 *Name = GetPositionalArg(Package, 1);
    if (EFI_ERROR(OpenNamedFile(Name, &Input, EFI_FILE_MODE_READ, 0))) {
      return Fail(SHELL_NOT_FOUND, STR_L2_CANNOT_OPEN, u"parse", Name);
    }
    // A directory can be opened like a file, so it has to be turned away separately, and its
    // handle closed first.
    if (FileProtoIsDirectory(Input) == EFI_SUCCESS) {
      ClientCloseFile(&Input);
      return Fail(SHELL_NOT_FOUND, STR_L2_NOT_A_FILE, u"parse", Name);
    }
    // Marks the handle as one to close at the end. A standard input handle was not opened for this
    // command's own use and is left alone.
    OwnFile = TRUE;
  }

  COMMAND_STATUS Result = 0;
  BOOLEAN IsAscii = FALSE;  // learnt from the first line, kept for the rest
  UINTN Headers = 0;
  BOOLEAN Found = FALSE;
  while (!Found) {
    CHAR16 *Line = ClientReadLineAlloc(Input, &IsAscii);
    if (Line == nullptr) break;
    BOOLEAN Stop = FromStdIn && *Line == 0;
    // Headers grows only on header lines. With "-s 2" the first header makes it 1 and the search
    // goes on; the second makes it 2 and ends the loop with the records next in line.
    if (!Stop && IsHeaderLine(Line) && ++Headers == CommandInstance) Found = TRUE;
    PoolRelease(Line);
    if (Stop) break;
  }
  UINTN Seen = 0;
  while (Found) {
    CHAR16 *Line = ClientReadLineAlloc(Input, &IsAscii);
    if (Line == nullptr) break;
    // Either kind of line ends the chosen command's output, so records of a later command are
    // never counted or printed.
    if (*Line == 0 || IsHeaderLine(Line)) {
      PoolRelease(Line);
      break;
    }
    if (IsRecordOf(Line, Table)) {
      ++Seen;
      if ((AllInstances || Seen == Instance) && !PrintColumn(Line, Column)) {
        Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_MISSING_FLAG_VALUE, u"parse", u"Column Index");
      }
    }
    PoolRelease(Line);
  }
  if (OwnFile) ClientCloseFile(&Input);
  return Result;
}

}  // namespace

}  // namespace level2

COMMAND_STATUS RunParseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // No argument limits are passed here, since the right count depends on where the input comes
  // from and RunParse checks it.
  return level2::RunWithParsedOptions(level2::kParseOptions, u"parse", level2::RunParse);
}
