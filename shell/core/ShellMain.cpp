// Start-up, prompt loop and teardown of the shell.
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandLine.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/ConsoleLogger.h"
#include "shell/core/Dispatch.h"
#include "shell/core/Environment.h"
#include "shell/core/FileConsole.h"
#include "shell/core/FileOps.h"
#include "shell/core/Mappings.h"
#include "shell/core/FileRecords.h"
#include "shell/core/LineEditor.h"
#include "shell/core/Script.h"
#include "shell/core/ShellProtocol.h"
#include "shell/core/ShellSession.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ArgParser.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"

#include "ShellStrings.h"

// Brings the shell up on its image handle, runs a start file or startup.nsh, prompts until an exit
// is requested, then puts the consoles and protocols back. ShellImageEntry drives the sequence:
// logger, messages, parameters record, shell protocol, options, mappings, break keys, start file,
// prompt. The steps share gShellSession, which is zeroed at entry, so a null field tells Teardown
// that the step behind it left nothing to undo. Failures after the logger attempt and the normal
// end both leave through Teardown. The options come from the parameters record's Argv, so that
// record must be built before a step reads Start.Flags.
SHELL_SESSION gShellSession;

namespace {

// The older collation protocol, accepted when the second version is absent.
constexpr EFI_GUID kUnicodeCollationGuid = {
    0x1D85CD7F, 0xF43D, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kShellStringsGuid = SHELL_STRINGS_PACKAGE_GUID;

// ParseStartOptions compares a whole argument with Name, so the delay's number has to be an
// argument of its own.
struct START_OPTION_ROW {
  const CHAR16 *Name;
  START_FLAG Flag;
};

// An argument before the start file that begins with "-" and matches no row here stops start-up
// with EFI_INVALID_PARAMETER.
const START_OPTION_ROW kStartOptions[] = {
    {u"-startup", START_FLAG_STARTUP},
    {u"-nostartup", START_FLAG_NO_STARTUP},
    {u"-noconsoleout", START_FLAG_NO_CONSOLE_OUT},
    {u"-noconsolein", START_FLAG_NO_CONSOLE_IN},
    {u"-nointerrupt", START_FLAG_NO_INTERRUPT},
    {u"-nomap", START_FLAG_NO_MAP},
    {u"-noversion", START_FLAG_NO_VERSION},
    {u"-delay", START_FLAG_DELAY},
    {u"-exit", START_FLAG_EXIT},
    {u"-nonest", START_FLAG_NO_NEST},
};

// OnBreakKey compares these states for equality, so Ctrl held together with Shift, or both Ctrl
// keys at once, does not match them.
constexpr UINT32 kLeftCtrlState = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 kRightCtrlState = EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED;

// Counts the space character alone; a tab does not make the callers add quotes.
bool HasBlank(const CHAR16 *Text) {
  for (; *Text != 0; Text++) {
    if (*Text == u' ') return true;
  }
  return false;
}

// Appends Argument to *Text (pool, may be null), quoted when it holds a blank, after one blank when
// *Text is not empty. False when out of memory (*Text is then freed and null).
bool AppendArgument(CHAR16 **Text, const CHAR16 *Argument) {
  // With *Text `a` and Argument `b c` the result is `a "b c"`; with *Text null it is `"b c"`, with
  // no leading blank.
  const CHAR16 *Separator = (*Text != nullptr && **Text != 0) ? u" " : u"";
  CHAR16 *Joined = HasBlank(Argument) ? AppendFormat(*Text, u"%s\"%s\"", Separator, Argument)
                                      : AppendFormat(*Text, u"%s%s", Separator, Argument);
  // The old text is freed whether or not the join worked, so a caller must not keep its own copy
  // of the earlier pointer.
  PoolRelease(*Text);
  *Text = Joined;
  return Joined != nullptr;
}

// For messages without arguments. The package behind HiiHandle must already be published.
void PrintShellString(EFI_STRING_ID Id) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Id, gShellSession.HiiHandle);
}

void PrintBanner() {
  CHAR16 *Interactive = HiiFetchString(gShellSession.HiiHandle, STR_SHELL_INTERACTIVE, nullptr);
  CHAR16 *Supplier = HiiFetchString(gShellSession.HiiHandle, STR_SHELL_SUPPLIER, nullptr);
  // The title starts in column 0 of the current row; a console without a Mode record gets the
  // cursor position instead.
  UINTN Row = gST->ConOut->Mode != nullptr ? static_cast<UINTN>(gST->ConOut->Mode->CursorRow) : PRINT_AT_CURSOR;
  PrintHiiMarkedAt(0, Row, nullptr, STR_SHELL_BANNER_TITLE, gShellSession.HiiHandle,
                   static_cast<const CHAR16 *>(Interactive != nullptr ? Interactive : u""),
                   static_cast<INT32>(gShellProtocolRecord.MajorVersion),
                   static_cast<INT32>(gShellProtocolRecord.MinorVersion));
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_SUPPLIER_LINE, gShellSession.HiiHandle,
                   static_cast<const CHAR16 *>(Supplier != nullptr ? Supplier : u""));
  // The revision holds the major number in its high 16 bits and the minor in its low 16:
  // 0x00020046 gives 2 and 70.
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_UEFI_VERSION, gShellSession.HiiHandle,
                   static_cast<INT32>(gST->Hdr.Revision >> 16), static_cast<INT32>(gST->Hdr.Revision & 0xFFFF),
                   static_cast<const CHAR16 *>(gST->FirmwareVendor != nullptr ? gST->FirmwareVendor : u""),
                   static_cast<UINT32>(gST->FirmwareRevision));
  PoolRelease(Interactive);
  PoolRelease(Supplier);
}

// Volatile read-only variables the shell publishes at every start.
EFI_STATUS StoreShellFacts() {
  for (LIST_LINK *Link = ListFirst(&gCommandLibrary.Aliases); !ListIsHead(&gCommandLibrary.Aliases, Link);
       Link = ListNext(Link)) {
    // The cast holds only while the list link is the first member of BUILTIN_ALIAS.
    auto *Alias = reinterpret_cast<BUILTIN_ALIAS *>(Link);
    StoreAlias(Alias->Command, Alias->Alias, TRUE);
  }
  if (gCommandLibrary.Profiles != nullptr) StoreShellVar(u"profiles", gCommandLibrary.Profiles, TRUE);
  StoreShellVar(u"uefishellsupport", u"3", TRUE);
  CHAR16 Version[50] = {};
  FormatWideToBuffer(Version, sizeof(Version), u"%d.%d", static_cast<INT32>(gShellProtocolRecord.MajorVersion),
                     static_cast<INT32>(gShellProtocolRecord.MinorVersion));
  StoreShellVar(u"uefishellversion", Version, TRUE);
  MemoryZero(Version, sizeof(Version));
  FormatWideToBuffer(Version, sizeof(Version), u"%d.%d", static_cast<INT32>(gST->Hdr.Revision >> 16),
                     static_cast<INT32>(gST->Hdr.Revision & 0xFFFF));
  // This last store alone decides the result; a failed alias or earlier variable does not stop
  // start-up.
  return StoreShellVar(u"uefiversion", Version, TRUE);
}

// Registers one Ctrl combination in four forms, because a console may report it as the letter with
// a shift state or as the control code, from either Ctrl key. The code is the letter's low five
// bits: 'c' is 0x63 and gives 0x03, 's' is 0x73 and gives 0x13. Handles must have room for four
// entries.
EFI_STATUS RegisterKeys(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx, CHAR16 Letter, CHAR16 Control,
                        EFI_HANDLE *Handles) {
  const struct {
    CHAR16 Char;
    UINT32 State;
  } kKeys[4] = {
      {Letter, kLeftCtrlState}, {Letter, kRightCtrlState}, {Control, kLeftCtrlState}, {Control, kRightCtrlState}};
  for (UINTN Index = 0; Index < 4; Index++) {
    EFI_KEY_DATA Key = {};
    Key.Key.UnicodeChar = kKeys[Index].Char;
    Key.KeyState.KeyShiftState = kKeys[Index].State;
    EFI_STATUS Status = InputEx->RegisterKeyNotify(InputEx, &Key, OnBreakKey, &Handles[Index]);
    // Handles obtained before the failure stay in the caller's array, where UnregisterBreakKeys
    // finds them.
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Looks on ConsoleInHandle rather than ConIn, so the answer does not change when ReplaceConsoleIn
// swaps ConIn. An open with GET_PROTOCOL needs no matching close.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *OpenInputEx() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface, gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
}

// -nointerrupt skips both key sets, while -noconsolein keeps Ctrl-C and skips Ctrl-S. A console
// without the extended input protocol gets a message and still counts as success. A missing
// ExecutionBreak event is an error, and ShellImageEntry ends the shell on it.
EFI_STATUS RegisterBreakKeys() {
  if ((gShellSession.Start.Flags & START_FLAG_NO_INTERRUPT) != 0) return EFI_SUCCESS;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = OpenInputEx();
  if (InputEx == nullptr) {
    PrintShellString(STR_SHELL_NO_INPUT_EX);
  } else if (gShellProtocolRecord.ExecutionBreak == nullptr) {
    return EFI_UNSUPPORTED;
  } else {
    EFI_STATUS Status = RegisterKeys(InputEx, u'c', 0x03, gShellSession.CtrlCNotify);
    if (EFI_ERROR(Status)) return Status;
  }
  if ((gShellSession.Start.Flags & START_FLAG_NO_CONSOLE_IN) != 0) return EFI_SUCCESS;
  if (InputEx == nullptr) {
    PrintShellString(STR_SHELL_NO_INPUT_EX);
    return EFI_SUCCESS;
  }
  return RegisterKeys(InputEx, u's', 0x13, gShellSession.CtrlSNotify);
}

// Clears each handle after use, so a second call does nothing. Entries that were not registered
// are null from the zeroed session and are skipped.
void UnregisterBreakKeys() {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InputEx = OpenInputEx();
  if (InputEx == nullptr) return;
  for (UINTN Index = 0; Index < 4; Index++) {
    if (gShellSession.CtrlCNotify[Index] != nullptr)
      InputEx->UnregisterKeyNotify(InputEx, gShellSession.CtrlCNotify[Index]);
    if (gShellSession.CtrlSNotify[Index] != nullptr)
      InputEx->UnregisterKeyNotify(InputEx, gShellSession.CtrlSNotify[Index]);
    gShellSession.CtrlCNotify[Index] = nullptr;
    gShellSession.CtrlSNotify[Index] = nullptr;
  }
}

// Counts down before startup.nsh. TRUE when the script should run (no ESC).
bool CountDown() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->EnableCursor(Out, FALSE);
  // Starts as an error so that the loop is entered. With a delay of 0, or with -noconsolein, it
  // stays one and the function returns TRUE, so the script runs.
  EFI_STATUS KeyStatus = EFI_UNSUPPORTED;
  EFI_INPUT_KEY Key = {};
  bool NoInput = (gShellSession.Start.Flags & START_FLAG_NO_CONSOLE_IN) != 0;
  for (UINTN Seconds = gShellSession.Start.DelaySeconds; Seconds > 0 && EFI_ERROR(KeyStatus); Seconds--) {
    UINTN Row = Out->Mode != nullptr ? static_cast<UINTN>(Out->Mode->CursorRow) : PRINT_AT_CURSOR;
    PrintHiiMarkedAt(0, Row, nullptr, STR_SHELL_COUNTDOWN, gShellSession.HiiHandle, static_cast<INT32>(Seconds));
    gBS->Stall(1000000);
    // One read after each one-second stall, without waiting for a key. Whichever key is read ends
    // the countdown, but only ESC cancels the script; another key just starts it sooner.
    if (!NoInput) KeyStatus = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
  }
  PrintShellString(STR_SHELL_NEW_LINE);
  Out->EnableCursor(Out, TRUE);
  return !(KeyStatus == EFI_SUCCESS && Key.ScanCode == SCAN_ESC && Key.UnicodeChar == 0);
}

// The directory text of the image's first file-path node, up to and with its last "\\"; pool, or null.
CHAR16 *ImageDirectoryText() {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = gShellSession.ImageFilePath;
       Node != nullptr && !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) continue;
    // The node length is stored low byte first and includes the header. For `\EFI\Tools\Shell.efi`
    // with its terminator the bytes 0x2E, 0x00 mean 46; less the 4-byte header that is 42 bytes,
    // or 21 characters. A node no longer than its header gives 0.
    UINTN NodeLength = static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
    UINTN Chars = NodeLength <= SIZE_OF_FILEPATH_DEVICE_PATH ? 0 : (NodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) / 2;
    // One character more than the node holds, because its text need not be terminated.
    auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed((Chars + 1) * sizeof(CHAR16)));
    if (Text == nullptr) return nullptr;
    MemoryCopy(Text, reinterpret_cast<const FILEPATH_DEVICE_PATH *>(Node)->PathName, Chars * sizeof(CHAR16));
    Text[Chars] = 0;
    // Cut ends up just past the last backslash: for `\EFI\Tools\Shell.efi` it is 11, which leaves
    // `\EFI\Tools\`. Without a backslash it stays 0 and the text becomes empty.
    UINTN Cut = 0;
    for (UINTN Index = 0; Text[Index] != 0; Index++) {
      if (Text[Index] == u'\\') Cut = Index + 1;
    }
    Text[Cut] = 0;
    return Text;
  }
  return nullptr;
}

// startup.nsh beside the shell image on its file system (which becomes "homefilesystem"), else the
// one found along the path. Pool, or null.
CHAR16 *FindStartupScript() {
  CHAR16 *Candidate = nullptr;
  // A local copy, because GetMapFromDevicePath moves the pointer it is given past the mapped part,
  // and Teardown still has to free ImagePath from its start.
  EFI_DEVICE_PATH_PROTOCOL *Device = gShellSession.ImagePath;
  const CHAR16 *Maps = Device != nullptr ? gShellProtocolRecord.GetMapFromDevicePath(&Device) : nullptr;
  if (Maps != nullptr && *Maps != 0) {
    // The map names are separated by semicolons and the first is taken: `FS0:;BLK3:` gives a
    // Length of 4 and the name `FS0:`.
    UINTN Length = 0;
    while (Maps[Length] != 0 && Maps[Length] != u';') Length++;
    auto *Home = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
    if (Home != nullptr) {
      MemoryCopy(Home, Maps, Length * sizeof(CHAR16));
      StoreShellVar(u"homefilesystem", Home, TRUE);
      CHAR16 *Directory = ImageDirectoryText();
      // `FS0:` and `\EFI\Tools\` give `FS0:\EFI\Tools\startup.nsh`. Without a directory text the
      // name follows the mapping directly, as in `FS0:startup.nsh`.
      Candidate = AppendFormat(nullptr, u"%s%sstartup.nsh", static_cast<const CHAR16 *>(Home),
                               static_cast<const CHAR16 *>(Directory != nullptr ? Directory : u""));
      PoolRelease(Directory);
      PoolRelease(Home);
      // The candidate is dropped and nulled when it is not a file, which lets the path search
      // below run; homefilesystem keeps its value even then.
      if (Candidate != nullptr && IsFilePath(Candidate) != EFI_SUCCESS) {
        PoolRelease(Candidate);
        Candidate = nullptr;
      }
    }
  }
  if (Candidate == nullptr) Candidate = FindFileAlongPath(u"startup.nsh");
  return Candidate;
}

// Runs the start file, or startup.nsh after the countdown. The result is what ends the shell on error.
EFI_STATUS RunStartFile() {
  START_OPTIONS &Start = gShellSession.Start;
  if ((Start.Flags & START_FLAG_STARTUP) == 0 && Start.StartFile != nullptr) {
    CHAR16 *Line = Start.StartFileArgs == nullptr
                       ? AppendFormat(nullptr, u"%s", Start.StartFile)
                       : AppendFormat(nullptr, u"%s %s", Start.StartFile, Start.StartFileArgs);
    if (Line == nullptr) return EFI_OUT_OF_RESOURCES;
    // Two results are kept apart: Status says whether the line could be run and is what the caller
    // acts on, CommandStatus is what the command itself returned.
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    EFI_STATUS Status = RunCommandLine(Line, &CommandStatus);
    PoolRelease(Line);
    // Under -exit the command's own result goes along with the exit request; Teardown returns the
    // exit code of a pending request in place of its Status.
    if ((Start.Flags & START_FLAG_EXIT) != 0) ToggleExitRequest(BatchIsActive(), CommandStatus);
    return Status;
  }
  if ((Start.Flags & START_FLAG_NO_STARTUP) != 0) return EFI_SUCCESS;
  if (!CountDown()) return EFI_SUCCESS;
  CHAR16 *Script = FindStartupScript();
  if (Script == nullptr) return EFI_SUCCESS;
  CHAR16 *FullPath = MakeFullPath(Script);
  // Falls back to the name as found when no full path could be made. Path may point into either
  // string, so both are released only after the script has run.
  const CHAR16 *Path = FullPath != nullptr ? FullPath : Script;
  EFI_STATUS Status = InterpretScript(Path, Path, gShellSession.Parameters);
  PoolRelease(FullPath);
  PoolRelease(Script);
  return Status;
}

// Reads and runs one line per pass until a command sets Exit.Requested. A failed read skips the
// command and prompts again, and a command's result does not end the loop.
void PromptLoop() {
  while (!gCommandLibrary.Exit.Requested) {
    RestoreReturnedBuffers(nullptr);
    gShellSession.PageBreakOn = FALSE;
    ScreenLogNewCommand(gShellSession.Logger);

    // These values stand when the console has no Mode record to query.
    UINTN Columns = 80;
    UINTN Rows = 25;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
    if (Out->Mode != nullptr) Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows);
    // The line buffer holds one screenful: 80 by 25 gives 2000 characters, or 4000 bytes.
    UINTN Size = Columns * Rows * sizeof(CHAR16);
    auto *Buffer = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
    if (Buffer == nullptr) continue;

    UINTN Row = Out->Mode != nullptr ? static_cast<UINTN>(Out->Mode->CursorRow) : 0;
    Out->SetCursorPosition(Out, 0, Row);
    const CHAR16 *Cwd = GetEnv(u"cwd");
    if (Cwd != nullptr && WideLength(Cwd) >= 2) {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_PROMPT_CWD, gShellSession.HiiHandle, Cwd);
    } else {
      PrintShellString(STR_SHELL_PROMPT);
    }

    // Keeps two characters back for the terminator: of 4000 bytes at most 3996 are read, so the 0
    // lands at index 1998 at the latest, inside the 2000 characters.
    UINTN ReadSize = Size - 2 * sizeof(CHAR16);
    EFI_STATUS Status = gShellProtocolRecord.ReadFile(gShellSession.Parameters->StdIn, &ReadSize, Buffer);
    if (!EFI_ERROR(Status)) {
      // CheckEvent resets a signalled event, so a Ctrl-C pressed while the line was being typed
      // does not stop the command about to run.
      gBS->CheckEvent(gShellProtocolRecord.ExecutionBreak);
      // ReadSize is in bytes; an odd count is rounded down before it becomes a character index, so
      // 7 bytes put the terminator at index 3.
      Buffer[(ReadSize & ~static_cast<UINTN>(1)) / sizeof(CHAR16)] = 0;
      RunCommandLine(Buffer, nullptr);
    }

    // Buffers handed out while the command ran live until here, so nothing may hold on to one
    // across prompts.
    RestoreReturnedBuffers(nullptr);
    PoolRelease(Buffer);
  }
}

// Also cleans up after a ParseStartOptions that failed halfway, since that leaves its strings in
// Start.
void FreeStartOptions() {
  PoolRelease(gShellSession.Start.StartFile);
  PoolRelease(gShellSession.Start.StartFileArgs);
  gShellSession.Start.StartFile = nullptr;
  gShellSession.Start.StartFileArgs = nullptr;
}

// Step 4: the console logger in front of the console output, installed on the image handle.
EFI_STATUS InstallConsoleLogger(EFI_HANDLE ImageHandle) {
  SCREEN_LOG *Log = MakeScreenLog(gST->ConOut, gST->ConsoleOutHandle, gShellSession.ScreensKept);
  if (Log == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Handle = ImageHandle;
  // The interface is installed before gST is touched, so a failure here needs nothing more than
  // freeing the log.
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE, &Log->TextOut);
  if (EFI_ERROR(Status)) {
    FreeScreenLog(Log);
    return Status;
  }
  gShellSession.Logger = Log;
  gST->ConsoleOutHandle = ImageHandle;
  gST->ConOut = &Log->TextOut;
  // The table header carries a checksum over the whole table, which the two changed pointers have
  // made stale.
  RefreshTableCrc(&gST->Hdr);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  return EFI_SUCCESS;
}

// Points gST back at the prior console before the logger's interface is uninstalled and freed, so
// output does not go through a released record. Does nothing when no logger was installed.
void RemoveConsoleLogger(EFI_HANDLE ImageHandle) {
  SCREEN_LOG *Log = gShellSession.Logger;
  if (Log == nullptr) return;
  gST->ConOut = Log->PriorTextOut;
  gST->ConsoleOutHandle = Log->PriorTextOutHandle;
  RefreshTableCrc(&gST->Hdr);
  gBS->UninstallProtocolInterface(ImageHandle, &gEfiSimpleTextOutProtocolGuid, &Log->TextOut);
  FreeScreenLog(Log);
  gShellSession.Logger = nullptr;
}

// Step 15: under -noconsolein key reads come from the NUL file; the console-input handle is kept.
struct NO_CONSOLE_IN {
  FILE_CONSOLE_IN *Console;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *PriorConIn;
};
// Kept outside gShellSession; a null Console means that ConIn was not replaced.
NO_CONSOLE_IN gNoConsoleIn;

EFI_STATUS ReplaceConsoleIn() {
  if ((gShellSession.Start.Flags & START_FLAG_NO_CONSOLE_IN) == 0) return EFI_SUCCESS;
  EFI_HANDLE Handle = nullptr;
  FILE_CONSOLE_IN *Console = MakeFileConsoleIn(&NulFileObject, &Handle);
  if (Console == nullptr) return EFI_OUT_OF_RESOURCES;
  // The current ConIn has to be saved before the next line overwrites it, as RestoreConsoleIn has
  // no other source for it.
  gNoConsoleIn = {Console, gST->ConIn};
  gST->ConIn = &Console->TextIn;
  RefreshTableCrc(&gST->Hdr);
  return EFI_SUCCESS;
}

void RestoreConsoleIn() {
  if (gNoConsoleIn.Console == nullptr) return;
  gST->ConIn = gNoConsoleIn.PriorConIn;
  RefreshTableCrc(&gST->Hdr);
  DropFileConsoleIn(gNoConsoleIn.Console);
  gNoConsoleIn = {};
}

// Everything replaced or made after the console clear, undone in reverse. Returns Status, or the exit
// code of a pending exit request.
EFI_STATUS Teardown(EFI_HANDLE ImageHandle, EFI_STATUS Status) {
  SHELL_SESSION &Session = gShellSession;
  RestoreConsoleIn();
  PoolRelease(Session.ImagePath);
  PoolRelease(Session.ImageFilePath);
  Session.ImagePath = nullptr;
  Session.ImageFilePath = nullptr;

  if (Session.Parameters != nullptr) {
    // A nested shell gives the handle back the parent's record, a root shell takes the protocol
    // off. Either way our record leaves the handle before its Argv and memory are freed.
    if (Session.ParentParameters != nullptr) {
      gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Session.Parameters,
                                      Session.ParentParameters);
    } else {
      gBS->UninstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Session.Parameters);
    }
    FreeArgv(Session.Parameters->Argv, Session.Parameters->Argc);
    PoolRelease(Session.Parameters);
    Session.Parameters = nullptr;
  }

  if (Session.ShellRecord != nullptr) {
    // Only a root shell touches cwd here; a nested one leaves the variable as it stands.
    if (Session.IsRoot) StoreShellVar(u"cwd", nullptr, TRUE);
    RestoreDisplacedShells(Session.ShellRecord);
    gBS->CloseEvent(Session.ShellRecord->ExecutionBreak);
    Session.ShellRecord->ExecutionBreak = nullptr;
    UnregisterBreakKeys();
    Session.ShellRecord = nullptr;
  }

  RestoreReturnedBuffers(nullptr);
  while (!ListIsEmpty(&Session.PipeStack)) {
    LIST_LINK *Node = ListFirst(&Session.PipeStack);
    // Unlinks before freeing, as the list still points at the node until then.
    ListUnlink(Node);
    PoolRelease(Node);
  }
  FreeStartOptions();
  if (Session.HiiHandle != nullptr) HiiWithdrawPackages(Session.HiiHandle);
  Session.HiiHandle = nullptr;
  FreeCommandHistory();
  // Console output passes through the logger up to here, so it goes only after the steps above
  // that may still print.
  RemoveConsoleLogger(ImageHandle);

  FreeEnvList(&gEnvVarList);
  UnbindShellClient(ImageHandle);

  // Must be read before FreeCommandLibrary below, because the exit request is part of the
  // library's state.
  if (gCommandLibrary.Exit.Requested) Status = static_cast<EFI_STATUS>(gCommandLibrary.Exit.ExitCode);
  WithdrawCommandSetPackages();
  FreeMappings();
  FreeOpenFileList();
  FreeHandleIndex();
  FreeAllScripts();
  FreeCommandLibrary();
  return Status;
}

}  // namespace

// Reads FALSE until ParseStartOptions has run, since the session starts out zeroed.
BOOLEAN ShellNestingOff() { return (gShellSession.Start.Flags & START_FLAG_NO_NEST) != 0; }

// Takes ownership of a pool buffer so that the receiver need not free it; RestoreReturnedBuffers
// does that later. When no list node can be allocated the buffer is released and null comes back,
// so a caller must use the returned pointer and not the one it passed in.
VOID *KeepReturnedBuffer(VOID *Buffer) {
  if (Buffer == nullptr) return nullptr;
  auto *Node = static_cast<POOL_BUFFER_NODE *>(PoolAllocZeroed(sizeof(POOL_BUFFER_NODE)));
  if (Node == nullptr) {
    PoolRelease(Buffer);
    return nullptr;
  }
  Node->Buffer = Buffer;
  // A zeroed list head has a null Next and is not yet a valid empty list, so it is initialised on
  // first use.
  if (gShellSession.ReturnedBuffers.Next == nullptr) ListInit(&gShellSession.ReturnedBuffers);
  ListAddTail(&gShellSession.ReturnedBuffers, &Node->Link);
  return Buffer;
}

// Releases the buffers now on the list, then moves in those of SavedHead, if given. This lets a
// caller set its list aside, have buffers collected during nested work dropped, and get its own
// back. SavedHead must be an initialised list; it is left empty, so the nodes have one owner.
VOID RestoreReturnedBuffers(LIST_LINK *SavedHead) {
  LIST_LINK *Head = &gShellSession.ReturnedBuffers;
  if (Head->Next != nullptr) ReleaseBufferNodes(Head);
  ListInit(Head);
  if (SavedHead != nullptr && !ListIsEmpty(SavedHead)) {
    Head->Next = SavedHead->Next;
    Head->Prev = SavedHead->Prev;
    // The first and last nodes still point at SavedHead, so both must be turned to the new head.
    // With one node, both lines change that same node.
    Head->Next->Prev = Head;
    Head->Prev->Next = Head;
    ListInit(SavedHead);
  }
}

// Runs as a key notification, so it only signals the event or sets a flag and leaves the reaction
// to code that checks them.
EFI_STATUS OnBreakKey(EFI_KEY_DATA *KeyData) {
  if (KeyData == nullptr) return EFI_SUCCESS;
  CHAR16 Char = KeyData->Key.UnicodeChar;
  UINT32 State = KeyData->KeyState.KeyShiftState;
  bool CtrlState = State == kLeftCtrlState || State == kRightCtrlState;
  // The control code 0x03 counts under whatever shift state is reported, while the letter needs
  // one of the two exact Ctrl states.
  if ((Char == u'c' && CtrlState) || Char == 0x03) {
    if (gShellProtocolRecord.ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
    gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak);
  } else if (Char == u's' && CtrlState && OutputHaltEnabled()) {
    gShellSession.OutputHalted = TRUE;
  }
  return EFI_SUCCESS;
}

// Fills Start from the arguments. `shell.efi -nomap -delay 3 test.nsh "a b"` sets the map, delay
// and no-startup flags, DelaySeconds 3, StartFile `test.nsh` and StartFileArgs `"a b"` with its
// quotes. Flags and delay are reset here, but the two strings are not, so they must be null on
// entry. With Argc 0 the defaults remain.
EFI_STATUS ParseStartOptions(CHAR16 **Argv, UINTN Argc, START_OPTIONS *Start) {
  Start->Flags = 0;
  Start->DelaySeconds = 5;
  for (UINTN Index = 0; Index < Argc; Index++) {
    const CHAR16 *Argument = Argv[Index];
    START_FLAG Flag = 0;
    for (const START_OPTION_ROW &Row : kStartOptions) {
      if (CommandStriColl(Argument, Row.Name) == 0) Flag = Row.Flag;
    }
    if (Flag != 0) {
      Start->Flags |= Flag;
      if (Flag == START_FLAG_DELAY && Index + 1 < Argc) {
        const CHAR16 *Next = Argv[Index + 1];
        // The number may carry a leading colon, as in `-delay :3`.
        if (*Next == u':') Next++;
        UINT64 Value = 0;
        // When the next argument is no number the delay stays as it was and Index does not move,
        // so that argument is then examined in its own right.
        if (TextToUint64(Next, &Value, FALSE, FALSE) == EFI_SUCCESS) {
          Start->DelaySeconds = Value;
          Index++;
        }
      }
      continue;
    }
    if (Argument[0] == u'-') {
      PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_BAD_ARGUMENT, gShellSession.HiiHandle,
                       Argument);
      return EFI_INVALID_PARAMETER;
    }
    // Comes after the option checks, so an option in first place still counts; only a plain first
    // word is skipped as the image name.
    if (Index == 0) continue;  // the image's own name
    Start->StartFile =
        HasBlank(Argument) ? AppendFormat(nullptr, u"\"%s\"", Argument) : AppendFormat(nullptr, u"%s", Argument);
    if (Start->StartFile == nullptr) return EFI_OUT_OF_RESOURCES;
    // A start file takes the place of startup.nsh.
    Start->Flags |= START_FLAG_NO_STARTUP;
    // Everything after the start file belongs to it, options included: in `test.nsh -exit` the
    // `-exit` goes to the script and not to the shell. Index moves on with the inner loop.
    for (Index++; Index < Argc; Index++) {
      if (!AppendArgument(&Start->StartFileArgs, Argv[Index])) return EFI_OUT_OF_RESOURCES;
    }
    break;
  }
  // Done after the loop so that it overrides -delay in whichever order the two were given; the
  // countdown then offers no chance to press ESC.
  if ((Start->Flags & START_FLAG_NO_INTERRUPT) != 0) Start->DelaySeconds = 0;
  return EFI_SUCCESS;
}

// Load options win over the "ShellOpt" variable. With 32 bytes of `-nomap -delay 2` and 20 bytes
// of `shell.efi`, the buffer has 56 bytes, the load options overwrite the first 20 and a 0 at
// index 10 cuts off the rest. With neither source, *Line stays null and the result is still
// success, so the caller must test the pointer. The caller frees *Line.
EFI_STATUS BuildShellCommandLine(const VOID *LoadOptions, UINT32 LoadOptionsSize, CHAR16 **Line) {
  *Line = nullptr;
  if (LoadOptions == nullptr) LoadOptionsSize = 0;
  UINTN VariableSize = 0;
  // Asks for the size only: with no buffer and size 0, an existing variable answers
  // EFI_BUFFER_TOO_SMALL and sets VariableSize.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"ShellOpt"), const_cast<EFI_GUID *>(&gShellVariableGuid),
                                       nullptr, &VariableSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) VariableSize = 0;
  if (VariableSize == 0 && LoadOptionsSize == 0) return EFI_SUCCESS;
  // Zeroed, with room for a terminator the stored text may lack.
  UINTN Size = VariableSize + LoadOptionsSize + 2 * sizeof(CHAR16);
  auto *Buffer = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  if (VariableSize != 0) {
    UINTN ReadSize = VariableSize;
    if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"ShellOpt"), const_cast<EFI_GUID *>(&gShellVariableGuid),
                                   nullptr, &ReadSize, Buffer))) {
      // A variable that could not be read counts as empty, and a partial read is wiped so that it
      // does not reach the parser.
      MemoryZero(Buffer, Size);
    }
  }
  if (LoadOptionsSize != 0) {
    MemoryCopy(Buffer, LoadOptions, LoadOptionsSize);
    // Load options shorter than the variable text end at their own terminator.
    UINTN End = LoadOptionsSize / sizeof(CHAR16);
    if (End * sizeof(CHAR16) < Size) Buffer[End] = 0;
  }
  *Line = Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_SESSION &Session = gShellSession;
  // Must come before the list heads are set up. The nulls it leaves are what Teardown tests when
  // start-up stops early.
  MemoryZero(&Session, sizeof(Session));
  ListInit(&Session.ReturnedBuffers);
  ListInit(&Session.History.Lines);
  ListInit(&Session.PipeStack);
  ListInit(&Session.DisplacedShells);
  ListInit(&gEnvVarList);

  // The command library and every command set.
  InitCommandLibrary();
  BindCommandCollation();
  RegisterBuiltinCommands(ImageHandle);

  // A console that cannot be cleared cannot be used.
  EFI_STATUS Status = SystemTable->ConOut->ClearScreen(SystemTable->ConOut);
  // Nothing has been installed on the handle yet, so only the command library and its packages are
  // undone, without Teardown.
  if (EFI_ERROR(Status)) {
    WithdrawCommandSetPackages();
    FreeCommandLibrary();
    return Status;
  }

  // Line editing on, three screens of output kept, no watchdog while a user types.
  Session.History.InsertOn = TRUE;
  // InstallConsoleLogger passes this on when it makes the log, so it has to be set first.
  Session.ScreensKept = 3;
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  SystemTable->ConOut->EnableCursor(SystemTable->ConOut, TRUE);

  // The console logger (output kept for scrolling back).
  Status = InstallConsoleLogger(ImageHandle);
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // The shell's own messages.
  Session.HiiHandle = HiiPublishPackages(&kShellStringsGuid, ImageHandle, ShellStrings, nullptr);
  if (Session.HiiHandle == nullptr) return Teardown(ImageHandle, EFI_NOT_STARTED);

  // Our own shell-parameters record, from the load options and "ShellOpt", in place of the parent's.
  VOID *Parent = nullptr;
  // A parent shell leaves a parameters record on the image it starts; finding none marks this
  // shell as the root.
  Session.IsRoot = EFI_ERROR(gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Parent, ImageHandle,
                                               nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  if (!Session.IsRoot) Session.ParentParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Parent);
  Session.Parameters =
      static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(PoolAllocZeroed(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (Session.Parameters == nullptr) return Teardown(ImageHandle, EFI_OUT_OF_RESOURCES);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded), ImageHandle, nullptr,
                    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  CHAR16 *CommandLine = nullptr;
  Status = BuildShellCommandLine(Loaded != nullptr ? Loaded->LoadOptions : nullptr,
                                 Loaded != nullptr ? Loaded->LoadOptionsSize : 0, &CommandLine);
  if (EFI_ERROR(Status)) {
    PoolRelease(Session.Parameters);
    // The null tells Teardown that there is no record to take off the handle or free.
    Session.Parameters = nullptr;
    return Teardown(ImageHandle, Status);
  }
  if (CommandLine != nullptr) {
    Status = SplitCommandLine(CommandLine, TRUE, &Session.Parameters->Argv, &Session.Parameters->Argc);
    PoolRelease(CommandLine);
    if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);
  }
  // A nested shell goes on with its parent's standard files, so a redirection made there holds
  // here too.
  if (Session.ParentParameters != nullptr) {
    Session.Parameters->StdIn = Session.ParentParameters->StdIn;
    Session.Parameters->StdOut = Session.ParentParameters->StdOut;
    Session.Parameters->StdErr = Session.ParentParameters->StdErr;
    Status = gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid, Session.ParentParameters,
                                             Session.Parameters);
  } else {
    Session.Parameters->StdIn = &StdInFileObject;
    Session.Parameters->StdOut = &StdOutFileObject;
    Session.Parameters->StdErr = &StdErrFileObject;
    EFI_HANDLE Handle = ImageHandle;
    Status = gBS->InstallProtocolInterface(&Handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE,
                                           Session.Parameters);
  }
  if (EFI_ERROR(Status)) {
    FreeArgv(Session.Parameters->Argv, Session.Parameters->Argc);
    PoolRelease(Session.Parameters);
    Session.Parameters = nullptr;
    return Teardown(ImageHandle, Status);
  }

  // The shell protocol.
  Status = InstallShellProtocol(ImageHandle);
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // Our own commands reach the shell like any application.
  BindShellClient(ImageHandle);
  BindCommandCollation();
  LoadEnvList(&gEnvVarList);

  // A collation instance is required; then the start-up options.
  VOID *Collation = nullptr;
  // Only the presence of the protocol is tested here; the pointer itself is not used afterwards.
  Status = gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Collation);
  if (EFI_ERROR(Status)) Status = gBS->LocateProtocol(&kUnicodeCollationGuid, nullptr, &Collation);
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);
  Status = ParseStartOptions(Session.Parameters->Argv, Session.Parameters->Argc, &Session.Start);
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // Mappings (with "path"), nesting and where the image came from. No file system at all is no
  // reason to stop.
  BuildStartupMappings();
  StoreShellVar(u"nonesting", ShellNestingOff() ? u"True" : u"False", TRUE);
  if (Loaded != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathOfHandle(Loaded->DeviceHandle);
    // Cloned so that the session owns both paths and Teardown can free them without touching the
    // loaded-image record.
    if (DevicePath != nullptr) Session.ImagePath = DevicePathClone(DevicePath);
    if (Loaded->FilePath != nullptr) Session.ImageFilePath = DevicePathClone(Loaded->FilePath);
  }

  // The version banner unless -noversion.
  if ((Session.Start.Flags & START_FLAG_NO_VERSION) == 0) PrintBanner();

  // The start-up map, once the map command is built.
  if ((Session.Start.Flags & START_FLAG_NO_MAP) == 0 && !IsUnbuiltCommand(FindBuiltinCommand(u"map"))) {
    RunCommandLine(u"map", nullptr);
  }

  // The built-in aliases and the read-only facts: profiles, versions, support level.
  Status = StoreShellFacts();
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // Ctrl-C stops a command, Ctrl-S halts output (unless -nointerrupt).
  Status = RegisterBreakKeys();
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // With -noconsolein, standard input reads from NUL.
  Status = ReplaceConsoleIn();
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // The start-up script (startup.nsh or the file given), after the countdown.
  Status = RunStartFile();
  // An error here ends the shell before the prompt; a start-up script cancelled with ESC or not
  // found counts as success and goes on to it.
  if (EFI_ERROR(Status)) return Teardown(ImageHandle, Status);

  // The prompt, unless -exit or there is no console input.
  if ((Session.Start.Flags & (START_FLAG_EXIT | START_FLAG_NO_CONSOLE_IN)) == 0) PromptLoop();
  return Teardown(ImageHandle, Status);
}
