/*
 * Emulates enough of the shell for client code to run in tests against files held in memory. Shell
 * functions pass a handle on to its EFI_FILE_PROTOCOL members or to the file-handle library, and
 * those members work on the bytes and position of a MemoryFile. A FakeShell installs its protocol
 * records on the image handle and binds the client library to them, then undoes both when
 * destroyed. Page break is one flag for the whole program, so only one FakeShell should be alive
 * at a time.
 */
#include "FakeShell.h"

#include <cstring>

#include "library/runtime/ImageGlobals.h"
#include "shell/support/ShellClient.h"

namespace shell_test {

namespace {

// The page break functions take no argument that could lead to an object, so the state has to live
// here.
bool gPageBreak = false;

// Valid only while Protocol sits at the very start of MemoryFile.
MemoryFile *AsMemory(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<MemoryFile *>(This); }

// Frees nothing: the bytes belong to the MemoryFile, which outlives its handle's closing.
EFI_STATUS FileClose(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
// A warning does not count as an error under EFI_ERROR; it says the handle was closed but the file
// was not deleted.
EFI_STATUS FileDelete(EFI_FILE_PROTOCOL *) { return EFI_WARN_DELETE_FAILURE; }
EFI_STATUS FileRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  MemoryFile *File = AsMemory(This);
  // A position beyond the end gives 0 instead of wrapping around. With 10 bytes and position 8, a
  // request for 4 returns 2, and the next one returns success with size 0, which marks the end of
  // the file.
  UINT64 Left = File->Data.size() > File->Position ? File->Data.size() - File->Position : 0;
  if (*Size > Left) *Size = static_cast<UINTN>(Left);
  if (*Size > 0) std::memcpy(Buffer, File->Data.data() + File->Position, *Size);
  File->Position += *Size;
  return EFI_SUCCESS;
}
EFI_STATUS FileWrite(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Buffer) {
  MemoryFile *File = AsMemory(This);
  // Lets a test force a write failure; data, position and *Size stay untouched.
  if (EFI_ERROR(File->WriteStatus)) return File->WriteStatus;
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  // Only ever grows, so overwriting the middle keeps the tail. With 4 bytes of data, writing 2 at
  // position 6 makes 8, and the gap is zero.
  if (File->Data.size() < File->Position + *Size) File->Data.resize(File->Position + *Size);
  if (*Size > 0) std::memcpy(File->Data.data() + File->Position, Bytes, *Size);
  File->Position += *Size;
  if (File->ToConsole) {
    // OutputString needs a terminator and Buffer has none, so the text is copied into a string
    // first.
    std::u16string Text(reinterpret_cast<const CHAR16 *>(Buffer), *Size / 2);
    gST->ConOut->OutputString(gST->ConOut, Text.c_str());
  }
  return EFI_SUCCESS;
}
EFI_STATUS FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  *Position = AsMemory(This)->Position;
  return EFI_SUCCESS;
}
EFI_STATUS FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  AsMemory(This)->Position = Position;
  return EFI_SUCCESS;
}
EFI_STATUS FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN *Size, VOID *Buffer) {
  // The extra 2 bytes hold the terminator of an empty file name.
  UINTN Needed = SIZE_OF_EFI_FILE_INFO + 2;
  // Reporting the needed size lets the caller allocate that much and call again.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(Buffer, 0, Needed);
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  Info->Size = Needed;
  Info->FileSize = AsMemory(This)->Data.size();
  return EFI_SUCCESS;
}
EFI_STATUS FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) { return EFI_SUCCESS; }
EFI_STATUS FileFlush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE Handle) { return static_cast<EFI_FILE_PROTOCOL *>(Handle); }

// The library version returns a pool buffer for the caller to free, as the shell protocol's member
// must.
EFI_FILE_INFO *ShellGetFileInfo(SHELL_FILE_HANDLE Handle) { return FileProtoGetInfo(Handle); }
EFI_STATUS ShellSetFileInfo(SHELL_FILE_HANDLE Handle, const EFI_FILE_INFO *Info) {
  return FileProtoSetInfo(Handle, Info);
}
EFI_STATUS ShellRead(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  return AsFile(Handle)->Read(AsFile(Handle), Size, Buffer);
}
EFI_STATUS ShellWrite(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  return AsFile(Handle)->Write(AsFile(Handle), Size, Buffer);
}
EFI_STATUS ShellClose(SHELL_FILE_HANDLE Handle) { return AsFile(Handle)->Close(AsFile(Handle)); }
EFI_STATUS ShellDelete(SHELL_FILE_HANDLE Handle) { return AsFile(Handle)->Delete(AsFile(Handle)); }
EFI_STATUS ShellGetPosition(SHELL_FILE_HANDLE Handle, UINT64 *Position) {
  return AsFile(Handle)->GetPosition(AsFile(Handle), Position);
}
EFI_STATUS ShellSetPosition(SHELL_FILE_HANDLE Handle, UINT64 Position) {
  return AsFile(Handle)->SetPosition(AsFile(Handle), Position);
}
EFI_STATUS ShellFlush(SHELL_FILE_HANDLE Handle) { return AsFile(Handle)->Flush(AsFile(Handle)); }
EFI_STATUS ShellGetSize(SHELL_FILE_HANDLE Handle, UINT64 *Size) { return FileProtoGetSize(Handle, Size); }
VOID ShellEnablePageBreak() { gPageBreak = true; }
VOID ShellDisablePageBreak() { gPageBreak = false; }
BOOLEAN ShellGetPageBreak() { return gPageBreak; }

}  // namespace

MemoryFile::MemoryFile() {
  // Members not set below, such as Open, stay null and must not be called.
  Protocol = {};
  Protocol.Close = FileClose;
  Protocol.Delete = FileDelete;
  Protocol.Read = FileRead;
  Protocol.Write = FileWrite;
  Protocol.GetPosition = FileGetPosition;
  Protocol.SetPosition = FileSetPosition;
  Protocol.GetInfo = FileGetInfo;
  Protocol.SetInfo = FileSetInfo;
  Protocol.Flush = FileFlush;
}

std::u16string MemoryFile::Text() const {
  // Covers all the data whatever the position, including a leading 0xFEFF mark if one was written;
  // an odd last byte is dropped.
  return std::u16string(reinterpret_cast<const CHAR16 *>(Data.data()), Data.size() / 2);
}

// The records are filled before they are installed, and installed before BindShellClient, which
// has to find them on the image handle.
FakeShell::FakeShell() {
  gPageBreak = false;
  Record.GetFileInfo = ShellGetFileInfo;
  Record.SetFileInfo = ShellSetFileInfo;
  Record.ReadFile = ShellRead;
  Record.WriteFile = ShellWrite;
  Record.CloseFile = ShellClose;
  Record.DeleteFile = ShellDelete;
  Record.GetFilePosition = ShellGetPosition;
  Record.SetFilePosition = ShellSetPosition;
  Record.FlushFile = ShellFlush;
  Record.GetFileSize = ShellGetSize;
  Record.EnablePageBreak = ShellEnablePageBreak;
  Record.DisablePageBreak = ShellDisablePageBreak;
  Record.GetPageBreak = ShellGetPageBreak;
  Record.MajorVersion = 2;
  Record.MinorVersion = 2;
  gBS->CreateEvent(0, 0, nullptr, nullptr, &Record.ExecutionBreak);
  Params.StdOut = StdOut.Handle();
  // A copy, because the call takes the handle by address; being non-null, it gets the protocols
  // added to it instead of a new handle being made.
  EFI_HANDLE Handle = gImageHandle;
  gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &Record);
  gBS->InstallProtocolInterface(&Handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &Params);
  BindShellClient(gImageHandle);
}

FakeShell::~FakeShell() {
  // Unbinding comes first, while the protocols are still installed. They must then be removed
  // before this object goes, since the firmware holds plain pointers to Record and Params.
  UnbindShellClient(gImageHandle);
  gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellParametersProtocolGuid, &Params);
  gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, &Record);
  gBS->CloseEvent(Record.ExecutionBreak);
  // The library keeps what it could not close; a new test starts unbound.
  gClientShell = nullptr;
  gClientParameters = nullptr;
}

void FakeShell::SetArgs(const std::vector<std::u16string> &Args) {
  // The copy keeps the characters alive for Argv. The pointers are rebuilt after it because the
  // assignment may move the strings. Params is changed in place, so a bound client sees the new
  // arguments without binding again.
  ArgText = Args;
  ArgPointers.clear();
  for (auto &Text : ArgText) ArgPointers.push_back(Text.data());
  Params.Argv = ArgPointers.data();
  Params.Argc = ArgPointers.size();
}

bool FakeShell::PageBreakOn() const { return gPageBreak; }

}  // namespace shell_test
