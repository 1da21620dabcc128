// Command dispatch: one command line becomes work here.
#include "shell/core/Dispatch.h"

#include "library/memory/Scoped.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandLine.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/FileRecords.h"
#include "shell/core/Redirection.h"
#include "shell/core/Script.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"

#include "ShellStrings.h"

namespace {

EFI_STATUS ErrorFromCommandStatus(UINT64 Status) {
  // Shell statuses are small numbers without the error bit; setting the bit turns them into EFI
  // errors. Status 3 becomes 0x8000000000000003, which is EFI_UNSUPPORTED, while 0 stays success.
  return Status == 0 ? EFI_SUCCESS : static_cast<EFI_STATUS>(Status | MAX_BIT);
}

void PrintNotRecognized(const CHAR16 *Word) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_NOT_RECOGNIZED, gShellSession.HiiHandle, Word);
}

// Streams and consoles of one command, put back once it ran.
struct SAVED_STREAMS {
  // These are the file handles in the shell's parameters record; the members below are the
  // consoles of the system table. A redirection can change either group.
  SHELL_FILE_HANDLE StdIn, StdOut, StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConInHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE ConOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErrOut;
  EFI_HANDLE StdErrHandle;
};

// Must run before pipe ends or redirections are put in place, and needs a non-null
// gShellSession.Parameters, which the caller checks.
void SaveStreams(SAVED_STREAMS *Saved) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellSession.Parameters;
  Saved->StdIn = Parameters->StdIn;
  Saved->StdOut = Parameters->StdOut;
  Saved->StdErr = Parameters->StdErr;
  Saved->ConIn = gST->ConIn;
  Saved->ConInHandle = gST->ConsoleInHandle;
  Saved->ConOut = gST->ConOut;
  Saved->ConOutHandle = gST->ConsoleOutHandle;
  Saved->StdErrOut = gST->StdErr;
  Saved->StdErrHandle = gST->StandardErrorHandle;
}

PIPE_STACK_NODE *ActivePipe() {
  LIST_LINK *Head = &gShellSession.PipeStack;
  // A null Next means the list head has not been set up yet, which counts as no pipe. The cast
  // below relies on the link being at the start of the node.
  if (Head->Next == nullptr || ListIsEmpty(Head)) return nullptr;
  return reinterpret_cast<PIPE_STACK_NODE *>(ListFirst(Head));
}

void RestoreStreams(const SAVED_STREAMS *Saved) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellSession.Parameters;
  PIPE_STACK_NODE *Pipe = ActivePipe();
  if (Parameters->StdIn != Saved->StdIn) {
    // A handle that differs from the saved one was opened for this command and is closed here,
    // unless it is the pipe's own end, which the pipe handling still needs.
    if (Pipe == nullptr || Parameters->StdIn != Pipe->PipeIn) gShellProtocolRecord.CloseFile(Parameters->StdIn);
    Parameters->StdIn = Saved->StdIn;
  }
  if (Parameters->StdOut != Saved->StdOut) {
    if (Pipe == nullptr || Parameters->StdOut != Pipe->PipeOut) gShellProtocolRecord.CloseFile(Parameters->StdOut);
    Parameters->StdOut = Saved->StdOut;
  }
  if (Parameters->StdErr != Saved->StdErr) {
    gShellProtocolRecord.CloseFile(Parameters->StdErr);
    Parameters->StdErr = Saved->StdErr;
  }
  // The comparison has to be made before the assignments below. The system table header carries a
  // checksum over the table, so changed pointers require a new one.
  bool Changed = gST->ConIn != Saved->ConIn || gST->ConOut != Saved->ConOut || gST->StdErr != Saved->StdErrOut;
  gST->ConIn = Saved->ConIn;
  gST->ConsoleInHandle = Saved->ConInHandle;
  gST->ConOut = Saved->ConOut;
  gST->ConsoleOutHandle = Saved->ConOutHandle;
  gST->StdErr = Saved->StdErrOut;
  gST->StandardErrorHandle = Saved->StdErrHandle;
  if (Changed) RefreshTableCrc(&gST->Hdr);
}

// Runs a registered or dynamic command with the line's words as the shell's Argv. Line is the
// caller's own buffer, which is not used again once the words are split.
EFI_STATUS RunBuiltin(CHAR16 *Line, const CHAR16 *Word, EFI_STATUS *CommandStatus) {
  // This edits the line in place and has to happen before the split, so that the words no longer
  // contain the escapes.
  DropEscapedHashCarets(Line);

  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellSession.Parameters;
  CHAR16 **SavedArgv = Parameters->Argv;
  UINTN SavedArgc = Parameters->Argc;
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  // The words of a usual line stay on the stack while the command runs.
  UINT64 Block[32];
  // Block holds 256 bytes. Argv comes back pointing into it when the words fit and elsewhere when
  // they do not, which the release at the end tells apart by address.
  EFI_STATUS Result = SplitCommandLineInto(Line, TRUE, Block, sizeof(Block), &Argv, &Argc);
  if (EFI_ERROR(Result)) return Result;
  Parameters->Argv = Argv;
  Parameters->Argc = Argc;

  UINT64 Status = 0;
  BOOLEAN AffectsLastError = FALSE;
  // Registered commands win over dynamic ones of the same name. Only a registered command can ask
  // for lasterror to be updated; a dynamic one leaves the variable alone.
  if (BUILTIN_COMMAND *Command = FindBuiltinCommand(Word)) {
    Status = Command->Handler(nullptr, gST);
    AffectsLastError = Command->AffectsLastError;
  } else if (EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic = LookupDynamicCommand(Word)) {
    Status = Dynamic->Handler(Dynamic, gST, Parameters, &gShellProtocolRecord);
  }
  if (CommandStatus != nullptr) *CommandStatus = ErrorFromCommandStatus(Status);
  if (AffectsLastError) RecordLastError(ErrorFromCommandStatus(Status));

  bool Keyword = IsScriptKeyword(Word);
  // The result says how dispatch goes on, not whether the command succeeded. A requested exit
  // passes the raw status up, a failing script keyword or an aborted command in a script gives
  // EFI_ABORTED, and any other failure is left to CommandStatus, so the caller prints no error
  // line for it.
  if (gCommandLibrary.Exit.Requested) {
    Result = static_cast<EFI_STATUS>(Status);
  } else if ((Status != 0 && Keyword) || (BatchIsActive() && Status == SHELL_ABORTED)) {
    Result = EFI_ABORTED;
  } else {
    Result = EFI_SUCCESS;
  }
  // Inside a script a command other than a keyword can thus end only as EFI_ABORTED or
  // EFI_SUCCESS.
  if (BatchIsActive() && !Keyword && Result != EFI_ABORTED) Result = EFI_SUCCESS;

  // Stack memory must not reach the pool, so the words are released only when they lie outside
  // Block.
  if (Parameters->Argv != reinterpret_cast<CHAR16 **>(Block)) PoolRelease(Parameters->Argv);
  Parameters->Argv = SavedArgv;
  Parameters->Argc = SavedArgc;
  return Result;
}

EFI_STATUS RunImage(const CHAR16 *Line, const CHAR16 *Path, EFI_STATUS *CommandStatus) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = gShellProtocolRecord.GetDevicePathFromFilePath(Path);
  if (DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Parent = gImageHandle;
  EFI_STATUS ImageStatus = EFI_SUCCESS;
  EFI_STATUS Status = StartImageWithParameters(&Parent, DevicePath, Line, nullptr, &ImageStatus);
  PoolRelease(DevicePath);
  // Two outcomes are told apart: Status says whether the image could be started, ImageStatus what
  // it returned. Own is the start failure if there was one, otherwise the image's result.
  EFI_STATUS Own = EFI_ERROR(Status) ? Status : ImageStatus;
  // Only the low 32 bits are handed on, so 0x800000000000000E becomes 0xE. The return value stays
  // Status, so an image that ran and failed is not reported as a dispatch error.
  if (CommandStatus != nullptr) *CommandStatus = Own & 0xFFFFFFFFULL;
  RecordLastError(Own);
  return Status;
}

// The file a script or image word names: the word itself when it holds ":" and opens, else found along
// the path, else with the extensions. Pool, or null.
CHAR16 *ResolveCommandFile(const CHAR16 *Word) {
  // A word with a mapping is tried as it stands. It is opened only to see that it exists, then
  // closed again, and the name is duplicated because the caller releases the result.
  if (WideFind(Word, u":") != nullptr) {
    SHELL_FILE_HANDLE Handle = nullptr;
    if (gShellProtocolRecord.OpenFileByName(Word, &Handle, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
      gShellProtocolRecord.CloseFile(Handle);
      return WideDuplicate(Word);
    }
  }
  if (CHAR16 *Found = FindFileAlongPath(Word)) return Found;
  return FindFileWithExtensions(Word);
}

}  // namespace

VOID RecordLastError(EFI_STATUS Status) {
  // The buffer is zeroed and one character larger than the size passed to the formatter, so the
  // text ends in a zero in any case.
  CHAR16 Text[FORMAT_SHORT_BUFFER_SIZE / sizeof(CHAR16) + 1] = {};
  // The error bit is cut off with the upper half: 0x8000000000000003 is stored as "0x3".
  FormatWideToBuffer(Text, sizeof(Text) - sizeof(CHAR16), u"0x%Lx", static_cast<UINT64>(Status & 0xFFFFFFFFULL));
  StoreShellVar(u"lasterror", Text, TRUE);
}

BOOLEAN IsScriptKeyword(const CHAR16 *Word) {
  if (Word == nullptr) return FALSE;
  // Every keyword begins with one of these Latin letters: most command words are told apart by their
  // first one without a trip through the collation.
  CHAR16 First = UpcaseLatinChar(Word[0]);
  // "ls" is rejected here at once, while "echo" passes on its E and fails in the comparisons
  // below. A first character from 0x80 up is never rejected here, because the collation may still
  // treat it as equal to a Latin letter.
  if (First < 0x80 && First != u'F' && First != u'E' && First != u'I' && First != u'G') return FALSE;
  static const CHAR16 *const kKeywords[] = {u"for", u"endfor", u"if", u"else", u"endif", u"goto"};
  for (const CHAR16 *Keyword : kKeywords) {
    if (CommandStriColl(Word, Keyword) == 0) return TRUE;
  }
  return FALSE;
}

namespace {

// How many lines run inside one another now (pipe sides, aliases, scripts, Execute).
UINTN gNesting = 0;

// Characters a command line's working block holds at least, so that most lines and their substitutions
// fit in it.
constexpr UINTN kLineRoom = 128;

// Runs Line (pool, owned by the caller), whose references were substituted already. Only the outermost
// line of a pipe checks its commands before running; the sides of a pipe go straight to RunPipeline.
EFI_STATUS RunSubstitutedLine(CHAR16 *Line, EFI_STATUS *CommandStatus, bool PipeSide);

}  // namespace

UINTN ShellNestingDepth() { return gNesting; }

EFI_STATUS RunCommandLine(const CHAR16 *CommandLine, EFI_STATUS *CommandStatus) {
  // The status is preset, so lines that run no command, such as an empty one or a pure comment,
  // report success.
  if (CommandStatus != nullptr) *CommandStatus = EFI_SUCCESS;
  if (CommandLine == nullptr || *CommandLine == 0) return EFI_SUCCESS;
  // Room to spare, so that the substitutions of a usual line are made in this block.
  UINTN Length = WideLength(CommandLine);
  UINTN Room = Length + 1 < kLineRoom ? kLineRoom : Length + 1;
  auto *Line = static_cast<CHAR16 *>(PoolAlloc(Room * sizeof(CHAR16)));
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Line, CommandLine, (Length + 1) * sizeof(CHAR16));
  CHAR16 *Alias = nullptr;
  // The substitution replaces Line (and frees it on failure), so the guard frees whatever it holds last.
  auto Free = OnScopeExit([&] {
    PoolRelease(Alias);
    PoolRelease(Line);
  });
  // The comment goes before the substitutions, so this step sees only the text as typed and not
  // what a variable or alias brings in.
  DropComment(Line);
  if (*Line == 0) return EFI_SUCCESS;
  // Aliases, variables and "^%" are worked on once per line: the sides of a pipe are not substituted again.
  EFI_STATUS Result = PreprocessCommandLineInRoom(&Line, &Room, &Alias);
  if (EFI_ERROR(Result)) {
    if (Result == EFI_BAD_BUFFER_SIZE) {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_LINE_TOO_LONG, gShellSession.HiiHandle,
                       static_cast<INT32>(kShellMaxLineLength));
    }
    return Result;
  }
  // The alias stays marked as expanding while its text runs, so a pipe side made from that text
  // does not expand it again. It is popped only if the push succeeded.
  bool Pushed = Alias != nullptr && PushExpandingAlias(Alias);
  Result = RunSubstitutedLine(Line, CommandStatus, false);
  if (Pushed) PopExpandingAlias();
  return Result;
}

EFI_STATUS RunPipeSide(const CHAR16 *Side, EFI_STATUS *CommandStatus) {
  if (CommandStatus != nullptr) *CommandStatus = EFI_SUCCESS;
  // A duplicate is needed because resolving the alias may replace the line, while Side belongs to
  // the caller.
  CHAR16 *Line = WideDuplicate(Side);
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Alias = nullptr;
  auto Free = OnScopeExit([&] {
    PoolRelease(Alias);
    PoolRelease(Line);
  });
  // Only the first word's alias, and never one whose own text this side came from.
  EFI_STATUS Result = ResolveFirstWordAlias(&Line, &Alias);
  if (EFI_ERROR(Result)) return Result;
  bool Pushed = Alias != nullptr && PushExpandingAlias(Alias);
  // The true marks this as a side of a pipe, so a further pipe in it goes to RunPipeline without
  // the check of the outermost line.
  Result = RunSubstitutedLine(Line, CommandStatus, true);
  if (Pushed) PopExpandingAlias();
  return Result;
}

namespace {

EFI_STATUS RunSubstitutedLine(CHAR16 *Line, EFI_STATUS *CommandStatus, bool PipeSide) {
  if (*Line == 0) return EFI_SUCCESS;
  // Scripts, aliases and pipes come back through here, so this limit stops an alias or script that
  // runs itself. The test precedes the increment; from there on each way out has to decrement
  // gNesting again.
  if (gNesting >= kShellMaxNesting) {
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_TOO_DEEP, gShellSession.HiiHandle,
                     static_cast<INT32>(kShellMaxNesting));
    return EFI_ABORTED;
  }
  gNesting++;
  EFI_STATUS Result = EFI_SUCCESS;
  // The command word of a short line goes on the stack; a long line's word in a pool buffer of its size.
  UINTN WordSize = WideByteSize(Line);
  CHAR16 Short[128];
  PoolPtr<CHAR16> Long;
  CHAR16 *Word = Short;
  if (WordSize > sizeof(Short)) {
    Long.Reset(static_cast<CHAR16 *>(PoolAllocZeroed(WordSize)));
    Word = Long.Get();
    if (Word == nullptr) {
      gNesting--;
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    WordSize = sizeof(Short);
    Short[0] = 0;
  }

  // Stays true for failures nobody has reported yet. Branches that print their own message clear
  // it, which prevents a second, general one at the end.
  bool ReportError = true;
  CHAR16 *Walker = Line;
  if (HasUnquotedPipe(Line)) {
    // The pipe handling prints its own messages.
    if (PipeSide) {
      PIPE_STACK_NODE *Pipe = ActivePipe();
      // The side reads from the input of the pipe already active, so the commands after a further
      // "|" stay connected to those before it.
      Result = RunPipeline(Line, Pipe != nullptr ? Pipe->PipeIn : nullptr);
    } else {
      Result = RunPipedLine(Line);
    }
    ReportError = false;
  } else if (TakeNextArgument(&Walker, Word, WordSize, TRUE) != EFI_SUCCESS) {
    PrintNotRecognized(Line);
    // The failure is visible in the message and in lasterror; Result remains EFI_SUCCESS. The
    // unknown command below is handled the same way.
    RecordLastError(EFI_NOT_FOUND);
    ReportError = false;
  } else {
    COMMAND_KIND Kind = ClassifyCommandWord(Word);
    switch (Kind) {
      case CommandMapChange:
        // A word such as "fs0:" changes the current mapping. No file system is named, so the
        // mapping is taken from the word itself.
        Result = gShellProtocolRecord.SetCurDir(nullptr, Word);
        if (EFI_ERROR(Result)) {
          PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_BAD_MAPPING, gShellSession.HiiHandle,
                           static_cast<const CHAR16 *>(Word));
        }
        ReportError = false;
        break;
      case CommandUnknown:
        PrintNotRecognized(Word);
        RecordLastError(EFI_NOT_FOUND);
        ReportError = false;
        break;
      case CommandBuiltin:
      case CommandScript:
      case CommandImage: {
        // The streams live in the parameters record, so without one no command can be run; the
        // general message below reports it.
        if (gShellSession.Parameters == nullptr) {
          Result = EFI_INVALID_PARAMETER;
          break;
        }
        SAVED_STREAMS Saved;
        SaveStreams(&Saved);
        // The pipe ends go in after the streams were saved. RestoreStreams then sees them as
        // changed, recognises them as the pipe's and puts the old ones back without closing them.
        if (PIPE_STACK_NODE *Pipe = ActivePipe()) {
          if (Pipe->PipeIn != nullptr) gShellSession.Parameters->StdIn = Pipe->PipeIn;
          if (Pipe->PipeOut != nullptr) gShellSession.Parameters->StdOut = Pipe->PipeOut;
        }
        REDIRECTION_CONSOLES Consoles;
        Result = SetupRedirection(Line, &Consoles);
        if (EFI_ERROR(Result)) {
          // The streams are restored before the message is printed, so that it does not go into a
          // half-made redirection, and before the redirection consoles are dropped, while the
          // system table may still point to them.
          RestoreStreams(&Saved);
          // Read before DropRedirectionConsoles takes the record apart, because the choice of
          // message depends on it.
          bool Redundant = Consoles.Redundant;
          DropRedirectionConsoles(&Consoles);
          PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr,
                           Redundant ? STR_SHELL_REDUNDANT_REDIRECTION : STR_SHELL_NO_REDIRECTION,
                           gShellSession.HiiHandle);
          break;
        }
        TrimBlanks(Line);
        if (Kind == CommandBuiltin) {
          Result = RunBuiltin(Line, Word, CommandStatus);
        } else {
          // The word was classified as a script or image, but its file is looked up anew here; if
          // none is found the result is EFI_NOT_FOUND.
          CHAR16 *Path = ResolveCommandFile(Word);
          if (Path == nullptr) {
            Result = EFI_NOT_FOUND;
          } else if (Kind == CommandImage) {
            Result = RunImage(Line, Path, CommandStatus);
          } else {
            // If no full path can be made the script still runs under the path that was found.
            CHAR16 *FullPath = MakeFullPath(Path);
            Result = InterpretScript(FullPath != nullptr ? FullPath : Path, Line, gShellSession.Parameters);
            PoolRelease(FullPath);
          }
          PoolRelease(Path);
        }
        // The system table must stop pointing to the redirection consoles before they are
        // released, so this order has to stay.
        RestoreStreams(&Saved);
        DropRedirectionConsoles(&Consoles);
        break;
      }
    }
  }

  // After a requested exit Result carries the exit status, which is no failure of the line, so
  // nothing is printed for it.
  if (ReportError && EFI_ERROR(Result) && !gCommandLibrary.Exit.Requested) {
    SCRIPT_RECORD *Script = ActiveScript();
    // Inside a script the message also gives the number of the line that failed.
    if (Script != nullptr && Script->Current != nullptr) {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_SCRIPT_ERROR, gShellSession.HiiHandle,
                       Result, static_cast<INT32>(Script->Current->LineNumber));
    } else {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_COMMAND_ERROR, gShellSession.HiiHandle,
                       Result);
    }
  }
  gNesting--;
  return Result;
}

}  // namespace

EFI_STATUS StartImageWithParameters(EFI_HANDLE *ParentImageHandle, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    const CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *ImageStatus) {
  if (ParentImageHandle == nullptr || DevicePath == nullptr || CommandLine == nullptr) return EFI_INVALID_PARAMETER;
  // A private copy is made because the caret removal edits it. It also serves as the image's load
  // options, so it must live until the image has finished.
  CHAR16 *Line = WideDuplicate(CommandLine);
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
  DropEscapedHashCarets(Line);

  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status =
      gBS->LoadImage(FALSE, *ParentImageHandle, const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), nullptr, 0, &Image);
  if (EFI_ERROR(Status)) {
    // LoadImage can return an error and still hand out a handle, as with EFI_SECURITY_VIOLATION;
    // such an image has to be unloaded.
    if (Image != nullptr) gBS->UnloadImage(Image);
    PoolRelease(Line);
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded), gImageHandle,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The code type is read only when the protocol was opened, since Loaded is null otherwise. If
  // the open failed its own error is returned, else EFI_UNSUPPORTED.
  if (EFI_ERROR(Status) || Loaded->ImageCodeType != EfiLoaderCode) {
    // A driver started from the prompt would stay resident unasked; refuse it as an error.
    PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_NOT_APPLICATION, gShellSession.HiiHandle);
    gBS->UnloadImage(Image);
    PoolRelease(Line);
    return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
  }
  Loaded->LoadOptions = Line;
  // The size is in bytes and includes the terminating zero.
  Loaded->LoadOptionsSize = static_cast<UINT32>(WideByteSize(Line));

  LIST_LINK SavedSet;
  ListInit(&SavedSet);
  bool SetSaved = false;
  if (Environment != nullptr) {
    // The current variables are saved before the given ones are applied, and put back after the
    // run. With a null Environment nothing is saved, and changes the image makes to the variables
    // remain.
    Status = LoadEnvList(&SavedSet);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Image);
      PoolRelease(Line);
      return Status;
    }
    SetSaved = true;
    ApplyEnvAssignments(Environment);
  }

  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {};
  EFI_SHELL_PARAMETERS_PROTOCOL *Own = gShellSession.Parameters;
  auto *Record = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(PoolAllocZeroed(sizeof(Parameters)));
  if (Record == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    // The image starts with the streams the shell has at this moment, so redirections and pipe
    // ends set up for the line reach it.
    if (Own != nullptr) {
      Record->StdIn = Own->StdIn;
      Record->StdOut = Own->StdOut;
      Record->StdErr = Own->StdErr;
    }
    Status = SplitCommandLine(Line, TRUE, &Record->Argv, &Record->Argc);
  }
  if (!EFI_ERROR(Status)) {
    CHAR16 *FilePath = gShellProtocolRecord.GetFilePathFromDevicePath(DevicePath);
    if (FilePath != nullptr) {
      // An empty command line gives no words, so an array with one slot is made to hold the
      // program name. If that allocation fails Argc stays 0 and the path is released below.
      if (Record->Argc == 0) {
        PoolRelease(Record->Argv);
        Record->Argv = static_cast<CHAR16 **>(PoolAllocZeroed(sizeof(CHAR16 *)));
        if (Record->Argv != nullptr) Record->Argc = 1;
      }
      if (Record->Argc != 0) {
        // The typed name gives way to the full path: "app -v" can arrive as "fs0:\app.efi" and
        // "-v". The array now owns FilePath, and FreeArgv releases it.
        PoolRelease(Record->Argv[0]);
        Record->Argv[0] = FilePath;
      } else {
        PoolRelease(FilePath);
      }
    }
    EFI_HANDLE Handle = Image;
    // The record goes on the image's own handle before the start, because the program looks there
    // for its arguments and streams.
    Status = gBS->InstallProtocolInterface(&Handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, Record);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Image);
    } else {
      // What the image returned goes to ImageStatus only; Status then becomes success, meaning
      // that the image was started. If it never starts, ImageStatus is left untouched.
      EFI_STATUS Returned = gBS->StartImage(Image, nullptr, nullptr);
      if (ImageStatus != nullptr) *ImageStatus = Returned;
      // The image is gone once StartImage returned; its handle no longer carries the record.
      gBS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, Record);
      Status = EFI_SUCCESS;
    }
  } else {
    gBS->UnloadImage(Image);
  }
  // All paths after the load meet here. Record is null only when its allocation failed, and in
  // that case the image was already unloaded above.
  if (Record != nullptr) {
    FreeArgv(Record->Argv, Record->Argc);
    PoolRelease(Record);
  }
  if (SetSaved) ReplaceEnvSet(&SavedSet);
  PoolRelease(Line);
  return Status;
}

EFI_STATUS Execute(EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *StatusCode) {
  const CHAR16 *Nesting = GetEnv(u"nonesting");
  // Running in this shell takes both conditions: nesting switched off for the shell, and the
  // variable nonesting set to "True" in any case. A missing variable means a nested shell.
  bool InPlace = ShellNestingOff() && Nesting != nullptr && CommandStriColl(Nesting, u"True") == 0;
  if (!InPlace) {
    // A nested shell is started from this shell's own image, so its device path must be known.
    if (gShellSession.ImagePath == nullptr || gShellSession.ImageFilePath == nullptr) return EFI_UNSUPPORTED;
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathJoin(gShellSession.ImagePath, gShellSession.ImageFilePath);
    if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
    // "ls" becomes "Shell.efi -exit ls": the new shell runs the one command and ends. A null
    // command line adds nothing behind -exit.
    CHAR16 *Line = AppendFormat(nullptr, u"Shell.efi -exit %s", CommandLine == nullptr ? u"" : CommandLine);
    if (Line == nullptr) {
      PoolRelease(Path);
      return EFI_OUT_OF_RESOURCES;
    }
    // StatusCode receives what the nested shell returned. The environment is saved and restored
    // inside this call.
    EFI_STATUS Status = StartImageWithParameters(ParentImageHandle, Path, Line, Environment, StatusCode);
    PoolRelease(Line);
    PoolRelease(Path);
    return Status;
  }

  LIST_LINK SavedSet;
  ListInit(&SavedSet);
  bool SetSaved = false;
  if (Environment != nullptr) {
    EFI_STATUS Status = LoadEnvList(&SavedSet);
    // Nothing has been changed yet at this point, so the early return needs no restoring.
    if (EFI_ERROR(Status)) return Status;
    SetSaved = true;
    ApplyEnvAssignments(Environment);
  }
  // The command runs in this shell itself, so without an Environment the variables it sets stay
  // set for the shell.
  EFI_STATUS Status = RunCommandLine(CommandLine, StatusCode);
  if (SetSaved) ReplaceEnvSet(&SavedSet);
  return Status;
}
