// Text consoles on shell files.
#include "shell/core/FileConsole.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/ShellProtocol.h"

// Presents an open shell file as a UEFI text console, so code that knows only the console
// protocols reads or writes the file. Each record begins with its protocol interface, and the
// callbacks cast This back to the record to reach the file. The Make functions fill a record and
// install it on a handle; the Drop functions uninstall and free it. Output passes whole strings to
// the shell protocol's WriteFile, while input reads one character per key and counts down
// RemainingBytes. gFileConsoleInIsAscii has to be set before MakeFileConsoleIn and kept until the
// last key, since both the starting count and the cost of each key depend on it.
BOOLEAN gFileConsoleInIsAscii = FALSE;

namespace {

constexpr CHAR16 kUnicodeMark = 0xFEFF;

// Valid only while TextOut is the first member of FILE_CONSOLE_OUT, so both share one address;
// AsConsoleIn relies on TextIn in the same way.
FILE_CONSOLE_OUT *AsConsoleOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return reinterpret_cast<FILE_CONSOLE_OUT *>(This);
}
FILE_CONSOLE_IN *AsConsoleIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return reinterpret_cast<FILE_CONSOLE_IN *>(This); }

EFI_STATUS OutNothing(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
// Success without effect: the attribute and cursor fields in the Mode copy keep the values they
// had when the console was made.
EFI_STATUS OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS OutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior = AsConsoleOut(This)->Prior;
  if (Prior == nullptr) return EFI_UNSUPPORTED;
  // Prior gets its own pointer, not This, because its implementation expects its own interface. It
  // must therefore outlive this console.
  return Prior->QueryMode(Prior, Mode, Columns, Rows);
}

EFI_STATUS OutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  // A byte count without the terminator: "ab" gives 4.
  UINTN Size = WideLength(String) * sizeof(CHAR16);
  return gShellProtocolRecord.WriteFile(AsConsoleOut(This)->File, &Size, const_cast<CHAR16 *>(String));
}

EFI_STATUS InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// One character of the file per key, scan code 0. The end shows as EFI_NOT_READY: when the counted
// bytes are used up or the file gives no more (the count alone would cut the last character of an
// 8-bit file, whose reader adds a 0xFEFF mark the file does not hold).
EFI_STATUS InReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  FILE_CONSOLE_IN *Console = AsConsoleIn(This);
  if (Console->RemainingBytes == 0) return EFI_NOT_READY;
  CHAR16 Char = 0;
  UINTN Size = sizeof(Char);
  EFI_STATUS Status = gShellProtocolRecord.ReadFile(Console->File, &Size, &Char);
  // Zeroing the count makes the end permanent: later calls return at the check above without
  // reading the file again.
  if (EFI_ERROR(Status) || Size < sizeof(Char)) {
    Console->RemainingBytes = 0;
    return EFI_NOT_READY;
  }
  // Example: an 8-bit file "abc" starts at 3. The mark costs 0, then the letters leave 2, 1 and 0,
  // so four keys arrive before the end.
  UINT64 Used = gFileConsoleInIsAscii ? (Char == kUnicodeMark ? 0 : 1) : 2;
  // The count is unsigned: taking 2 from a remaining 1 would wrap to a huge value, so it stops at
  // 0.
  Console->RemainingBytes = Console->RemainingBytes > Used ? Console->RemainingBytes - Used : 0;
  Key->ScanCode = SCAN_NULL;
  Key->UnicodeChar = Char;
  return EFI_SUCCESS;
}

// A wait on the input never blocks: the end is told by ReadKeyStroke.
VOID SignalSelf(EFI_EVENT Event, VOID *) { gBS->SignalEvent(Event); }

}  // namespace

FILE_CONSOLE_OUT *MakeFileConsoleOut(SHELL_FILE_HANDLE File, EFI_HANDLE *Handle,
                                     EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Prior) {
  if (File == nullptr || Handle == nullptr) return nullptr;
  auto *Record = static_cast<FILE_CONSOLE_OUT *>(PoolAllocZeroed(sizeof(FILE_CONSOLE_OUT)));
  if (Record == nullptr) return nullptr;
  auto *Mode = static_cast<SIMPLE_TEXT_OUTPUT_MODE *>(PoolAllocZeroed(sizeof(SIMPLE_TEXT_OUTPUT_MODE)));
  if (Mode == nullptr) {
    PoolRelease(Record);
    return nullptr;
  }
  // Without a Prior mode record the copy stays all zero.
  if (Prior != nullptr && Prior->Mode != nullptr) *Mode = *Prior->Mode;
  // Positional, in the protocol's member order; OutNothing fills the ClearScreen slot.
  Record->TextOut = {OutReset,        OutOutputString, OutTestString,        OutQueryMode,    OutSetMode,
                     OutSetAttribute, OutNothing,      OutSetCursorPosition, OutEnableCursor, Mode};
  Record->File = File;
  Record->Prior = Prior;
  // A null handle on entry makes InstallProtocolInterface create a new one. The caller's *Handle
  // is written only after success.
  EFI_HANDLE New = nullptr;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&New, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &Record->TextOut))) {
    PoolRelease(Mode);
    PoolRelease(Record);
    return nullptr;
  }
  Record->Handle = New;
  *Handle = New;
  return Record;
}

EFI_STATUS DropFileConsoleOut(FILE_CONSOLE_OUT *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  // Uninstalled while the interface memory still exists. The record is freed whatever the status,
  // so the caller must not use it afterwards.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Record->Handle, &gEfiSimpleTextOutProtocolGuid, &Record->TextOut);
  PoolRelease(Record->TextOut.Mode);
  PoolRelease(Record);
  return Status;
}

FILE_CONSOLE_IN *MakeFileConsoleIn(SHELL_FILE_HANDLE File, EFI_HANDLE *Handle) {
  if (File == nullptr || Handle == nullptr) return nullptr;
  auto *Record = static_cast<FILE_CONSOLE_IN *>(PoolAllocZeroed(sizeof(FILE_CONSOLE_IN)));
  if (Record == nullptr) return nullptr;
  UINT64 Size = 0;
  UINT64 Position = 0;
  if (!EFI_ERROR(gShellProtocolRecord.GetFileSize(File, &Size)) &&
      !EFI_ERROR(gShellProtocolRecord.GetFilePosition(File, &Position))) {
    // Counts from the current position, without rewinding: size 10 at position 4 leaves 6, and a
    // position past the end leaves 0.
    Record->RemainingBytes = Size > Position ? Size - Position : 0;
  } else {
    // No size to tell (a variable's file view): read until the file gives no more.
    Record->RemainingBytes = ~static_cast<UINT64>(0);
  }
  // An 8-bit file's reader gives a 0xFEFF mark first even when the file is empty.
  if (gFileConsoleInIsAscii && Record->RemainingBytes == 0 && Position == 0) Record->RemainingBytes = 1;
  Record->TextIn.Reset = InReset;
  Record->TextIn.ReadKeyStroke = InReadKeyStroke;
  Record->File = File;
  // The notify function runs when the event is waited on or checked, and signals it at once. The
  // event is created before the installation so that the published interface already has a valid
  // WaitForKey.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalSelf, nullptr, &Record->TextIn.WaitForKey))) {
    PoolRelease(Record);
    return nullptr;
  }
  EFI_HANDLE New = nullptr;
  if (EFI_ERROR(
          gBS->InstallProtocolInterface(&New, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, &Record->TextIn))) {
    gBS->CloseEvent(Record->TextIn.WaitForKey);
    PoolRelease(Record);
    return nullptr;
  }
  Record->Handle = New;
  *Handle = New;
  return Record;
}

EFI_STATUS DropFileConsoleIn(FILE_CONSOLE_IN *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Closed = gBS->CloseEvent(Record->TextIn.WaitForKey);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Record->Handle, &gEfiSimpleTextInProtocolGuid, &Record->TextIn);
  PoolRelease(Record);
  // Both steps are attempted even if the first fails; an error from closing the event takes
  // precedence.
  return EFI_ERROR(Closed) ? Closed : Status;
}
