// libFuzzer target for the text a user or a script file hands the shell: command-line preprocessing
// (aliases, variables, escapes, quotes), argument splitting, pipe detection, the option parser with its
// number rules, and the line reader scripts are read with (UCS-2 and 8-bit files).
//
// Byte 0 of the input picks the road; the rest is the text (UCS-2, little-endian, for the line roads). The
// last road runs "echo" with the text through the whole line path, redirection included (no volume is
// mapped, so file targets fail; variable and NUL targets work); text holding "|" is left out, so no
// other command can run.
#include <cstdint>
#include <cstring>
#include <vector>

#include "shell/core/Redirection.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/ArgParser.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

std::vector<CHAR16> Wide(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Text;
  for (size_t At = 0; At + 1 < Size; At += 2) {
    CHAR16 Char = static_cast<CHAR16>(Data[At] | Data[At + 1] << 8);
    if (Char == 0) break;
    Text.push_back(Char);
  }
  Text.push_back(0);
  return Text;
}

CHAR16 *PoolCopy(const std::vector<CHAR16> &Text) {
  return static_cast<CHAR16 *>(PoolAllocCopy(Text.size() * sizeof(CHAR16), Text.data()));
}

void Preprocess(const std::vector<CHAR16> &Text) {
  CHAR16 *Line = PoolCopy(Text);
  if (Line == nullptr) return;
  DropComment(Line);
  HasUnquotedPipe(Line);
  FindPipe(Line);
  if (EFI_ERROR(PreprocessCommandLine(&Line))) {
    PoolRelease(Line);
    return;
  }
  for (BOOLEAN Strip : {TRUE, FALSE}) {
    CHAR16 **Argv = nullptr;
    UINTN Argc = 0;
    SplitCommandLine(Line, Strip, &Argv, &Argc);
    FreeArgv(Argv, Argc);
  }
  HasUnquotedPipe(Line);
  for (const CHAR16 *Bar = FindPipe(Line); Bar != nullptr; Bar = FindPipe(Bar + 1)) {
  }
  // The argument walker with a small buffer, as commands use it.
  CHAR16 Argument[16];
  CHAR16 *Walker = Line;
  while (TakeNextArgument(&Walker, Argument, sizeof Argument, TRUE) == EFI_SUCCESS) {
  }
  PoolRelease(Line);
}

const ARG_OPTION kTable[] = {{u"-f", ArgKindFlag},       {u"-v", ArgKindValue},     {u"-p", ArgKindPosition},
                             {u"-x", ArgKindPrefix},     {u"-t", ArgKindTwoValues}, {u"-r", ArgKindRestOfLine},
                             {u"-tm", ArgKindTimeValue}, {u"-sfo", ArgKindFlag},    {nullptr, ArgKindEnd}};

void ParseOptions(const std::vector<CHAR16> &Text, BOOLEAN AllowNumbers) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  if (SplitCommandLine(Text.data(), TRUE, &Argv, &Argc) == EFI_SUCCESS && Argc != 0) {
    ARG_PACKAGE *Package = static_cast<ARG_PACKAGE *>(PoolAllocZeroed(sizeof(ARG_PACKAGE)));
    if (Package != nullptr) {
      ListInit(Package);
      CHAR16 *Problem = nullptr;
      if (ParseArgVector(kTable, &Package, &Problem, Argv, Argc, AllowNumbers) == EFI_SUCCESS) {
        for (const ARG_OPTION *Row = kTable; Row->Name != nullptr; Row++) {
          GetArgValue(Package, Row->Name);
          HasArgFlag(Package, Row->Name);
        }
        UINTN Count = CountPositionalArgs(Package);
        for (UINTN Index = 0; Index <= Count; Index++) GetPositionalArg(Package, Index);
        FreeArgPackage(Package);
      }
      PoolRelease(Problem);
    }
  }
  for (UINTN Index = 0; Index < Argc; Index++) {
    UINT64 Value = 0;
    for (BOOLEAN Hex : {TRUE, FALSE}) {
      TextToUint64(Argv[Index], &Value, Hex, FALSE);
      TextToUint64(Argv[Index], &Value, Hex, TRUE);
      IsNumberText(Argv[Index], Hex);
      CheckNumberSyntax(Argv[Index], Hex, TRUE, TRUE);
    }
    TextToUintn(Argv[Index]);
    LooksLikeOption(Argv[Index], AllowNumbers, TRUE);
  }
  FreeArgv(Argv, Argc);
}

void ReadLines(const uint8_t *Data, size_t Size) {
  MEMORY_FILE *File = CreateMemoryFile(TRUE);
  if (File == nullptr) return;
  UINTN Bytes = Size;
  File->Interface.Write(&File->Interface, &Bytes, Data);
  File->Interface.SetPosition(&File->Interface, 0);
  BOOLEAN Ascii = FALSE;
  for (int Lines = 0; Lines < 10000; Lines++) {
    CHAR16 *Line = ClientReadLineAlloc(&File->Interface, &Ascii);
    if (Line == nullptr) break;
    PoolRelease(Line);
  }
  // The fixed-buffer reader too, cutting long lines.
  File->Interface.SetPosition(&File->Interface, 0);
  CHAR16 Buffer[40];
  for (int Lines = 0; Lines < 10000; Lines++) {
    UINTN BufferSize = sizeof Buffer;
    EFI_STATUS Status = ClientReadLine(&File->Interface, Buffer, &BufferSize, TRUE, &Ascii);
    if (EFI_ERROR(Status)) break;
  }
  File->Interface.Close(&File->Interface);
}

void RunEcho(const std::vector<CHAR16> &Text) {
  for (CHAR16 Char : Text) {
    if (Char == u'|') return;
  }
  std::vector<CHAR16> Line = {u'e', u'c', u'h', u'o', u' '};
  Line.insert(Line.end(), Text.begin(), Text.end());
  RunCommandLine(Line.data(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (EFI_ERROR(in_process_shell::Start())) abort();
  // Variables and aliases for the substitution to find: one that holds a reference, one a pipe.
  StoreShellVar(u"a", u"x y", TRUE);
  StoreShellVar(u"b", u"%a%^%a^%", TRUE);
  StoreShellVar(u"p", u"echo | echo %b%", TRUE);
  gShellProtocolRecord.SetAlias(u"echo %p% |", u"pp", TRUE, TRUE);
  RestoreReturnedBuffers(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  switch (Data[0] % 5) {
    case 0:
      Preprocess(Wide(Data + 1, Size - 1));
      break;
    case 1:
      ParseOptions(Wide(Data + 1, Size - 1), TRUE);
      break;
    case 2:
      ParseOptions(Wide(Data + 1, Size - 1), FALSE);
      break;
    case 3:
      ReadLines(Data + 1, Size - 1);
      break;
    case 4:
      RunEcho(Wide(Data + 1, Size - 1));
      break;
  }
  RestoreReturnedBuffers(nullptr);
  return 0;
}
