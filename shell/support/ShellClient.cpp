// Binding of the client library to the shell, the wrappers commands call, line reading and output.
#include "ShellClient.h"

#include "ArgParser.h"
#include "LegacyShell.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/sort/Sort.h"
#include "library/strings/Strings.h"
#include "uefi/Protocol/Shell.h"

// Connects an image to the shell that started it and gives commands one set of calls over two
// kinds of shell. BindShellClient prefers the shell protocol and falls back to the older
// environment and interface pair, which counts as bound only when both are found. The globals here
// record what was bound, and the wrappers choose their path by which of them are set. Basic file
// calls go through gClientFileOps, which has to be refilled whenever the bound shell changes. Line
// reading, end-of-file tests and opening by name need the shell protocol itself.
EFI_SHELL_PROTOCOL *gClientShell = nullptr;
EFI_SHELL_PARAMETERS_PROTOCOL *gClientParameters = nullptr;
LEGACY_SHELL_ENVIRONMENT *gClientLegacyEnvironment = nullptr;
EFI_HANDLE gClientLegacyEnvironmentHandle = nullptr;
LEGACY_SHELL_INTERFACE *gClientLegacyInterface = nullptr;
// Starts out with the file-protocol routines, so the table can be called before anything is bound.
// The initializers are positional and must keep the same order here and in FillFileOps.
CLIENT_FILE_OPS gClientFileOps = {FileProtoGetInfo, FileProtoSetInfo, FileProtoRead,        FileProtoWrite,
                                  FileProtoClose,   FileProtoDelete,  FileProtoGetPosition, FileProtoSetPosition,
                                  FileProtoFlush,   FileProtoGetSize};

namespace {

// Writes *Out on success only, so a global passed in keeps its value when the protocol is absent.
template <typename T>
EFI_STATUS OpenOnImage(EFI_HANDLE Handle, const EFI_GUID &Guid, EFI_HANDLE Agent, T **Out) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &Guid, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) *Out = static_cast<T *>(Interface);
  return Status;
}

// Finding the GUID on a handle is not enough: an environment is accepted only if the signature
// inside it matches as well.
BOOLEAN HasLegacySignature(const LEGACY_SHELL_ENVIRONMENT *Environment) {
  return Environment != nullptr && GuidEqual(&Environment->SGuid, &gLegacyShellEnvironmentSignature);
}

// Looks on the image's own handle first, then takes the first handle in the system whose
// environment has the right signature. The handle is stored along with the pointer because
// UnbindShellClient must close the protocol on the handle where it was opened.
VOID BindLegacyEnvironment(EFI_HANDLE ImageHandle) {
  LEGACY_SHELL_ENVIRONMENT *Environment = nullptr;
  if (!EFI_ERROR(OpenOnImage(ImageHandle, gLegacyShellEnvironmentGuid, ImageHandle, &Environment)) &&
      HasLegacySignature(Environment)) {
    gClientLegacyEnvironment = Environment;
    gClientLegacyEnvironmentHandle = ImageHandle;
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gLegacyShellEnvironmentGuid, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    Environment = nullptr;
    if (!EFI_ERROR(OpenOnImage(Handles[Index], gLegacyShellEnvironmentGuid, ImageHandle, &Environment)) &&
        HasLegacySignature(Environment)) {
      gClientLegacyEnvironment = Environment;
      gClientLegacyEnvironmentHandle = Handles[Index];
      break;
    }
  }
  PoolRelease(Handles);
}

// Copies function pointers out of the shell's record. A later change to gClientShell, or to the
// record's members, does not reach the table until this runs again.
VOID FillFileOps() {
  if (gClientShell != nullptr) {
    gClientFileOps = {gClientShell->GetFileInfo,     gClientShell->SetFileInfo,     gClientShell->ReadFile,
                      gClientShell->WriteFile,       gClientShell->CloseFile,       gClientShell->DeleteFile,
                      gClientShell->GetFilePosition, gClientShell->SetFilePosition, gClientShell->FlushFile,
                      gClientShell->GetFileSize};
  } else {
    gClientFileOps = {FileProtoGetInfo, FileProtoSetInfo,     FileProtoRead,        FileProtoWrite, FileProtoClose,
                      FileProtoDelete,  FileProtoGetPosition, FileProtoSetPosition, FileProtoFlush, FileProtoGetSize};
  }
}

// Matches the whole name without regard to case, so "nul" is the device but a path ending in it is
// not. The locals exist because the comparison takes the addresses of string pointers.
BOOLEAN IsNulDeviceName(const CHAR16 *Name) {
  const CHAR16 *Nul = u"NUL";
  const CHAR16 *Null = u"NULL";
  return CompareStringsNoCase(&Name, &Nul) == 0 || CompareStringsNoCase(&Name, &Null) == 0;
}

}  // namespace

// Fills in just the globals that are still null, so calling it again keeps the existing bindings.
EFI_STATUS BindShellClient(EFI_HANDLE ImageHandle) {
  if (gClientShell == nullptr &&
      EFI_ERROR(OpenOnImage(ImageHandle, gEfiShellProtocolGuid, ImageHandle, &gClientShell))) {
    VOID *Interface = nullptr;
    // The image need not carry the shell protocol itself; any instance in the system will do.
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface))) {
      gClientShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
    }
  }
  if (gClientParameters == nullptr) {
    // The result is not checked: with a shell bound, missing parameters do not fail the binding,
    // and later code tests the pointer.
    OpenOnImage(ImageHandle, gEfiShellParametersProtocolGuid, ImageHandle, &gClientParameters);
  }
  if (gClientShell == nullptr) {
    if (gClientLegacyEnvironment == nullptr) BindLegacyEnvironment(ImageHandle);
    if (gClientLegacyInterface == nullptr) {
      OpenOnImage(ImageHandle, gLegacyShellInterfaceGuid, ImageHandle, &gClientLegacyInterface);
    }
  }
  // The older shell is usable only as a pair, since the environment supplies services and the
  // interface supplies the arguments and output.
  if (gClientShell == nullptr && (gClientLegacyEnvironment == nullptr || gClientLegacyInterface == nullptr)) {
    return EFI_NOT_FOUND;
  }
  FillFileOps();
  return EFI_SUCCESS;
}

// Drops a pointer only after its protocol was closed successfully. One that stays set is kept by
// the next BindShellClient, which opens only what is null.
VOID UnbindShellClient(EFI_HANDLE ImageHandle) {
  if (gClientShell != nullptr &&
      !EFI_ERROR(gBS->CloseProtocol(ImageHandle, &gEfiShellProtocolGuid, ImageHandle, nullptr))) {
    gClientShell = nullptr;
  }
  if (gClientParameters != nullptr &&
      !EFI_ERROR(gBS->CloseProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, ImageHandle, nullptr))) {
    gClientParameters = nullptr;
  }
  if (gClientLegacyEnvironment != nullptr &&
      !EFI_ERROR(
          gBS->CloseProtocol(gClientLegacyEnvironmentHandle, &gLegacyShellEnvironmentGuid, ImageHandle, nullptr))) {
    gClientLegacyEnvironment = nullptr;
    gClientLegacyEnvironmentHandle = nullptr;
  }
  if (gClientLegacyInterface != nullptr &&
      !EFI_ERROR(gBS->CloseProtocol(ImageHandle, &gLegacyShellInterfaceGuid, ImageHandle, nullptr))) {
    gClientLegacyInterface = nullptr;
  }
  // Without this the table would go on calling the shell just released.
  FillFileOps();
}

namespace {

// True when the image still carries, under both protocols, the very interfaces bound last: closing and
// opening them again (as every built-in command would, twice each) would bind the same ones.
BOOLEAN BindingStillCurrent() {
  if (gClientShell == nullptr || gClientParameters == nullptr) return FALSE;
  // A binding to the older shell always takes the full unbind and bind.
  if (gClientLegacyEnvironment != nullptr || gClientLegacyInterface != nullptr) return FALSE;
  VOID *Shell = nullptr;
  VOID *Parameters = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiShellProtocolGuid, &Shell))) {
    return FALSE;
  }
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiShellParametersProtocolGuid, &Parameters))) {
    return FALSE;
  }
  // Compares addresses, so a new interface installed on the image under the same GUID counts as a
  // change.
  return Shell == gClientShell && Parameters == gClientParameters;
}

}  // namespace

// Skips the close and reopen when the image still carries the same interfaces; otherwise
// everything is released before binding again, because BindShellClient would keep pointers that
// are still set.
EFI_STATUS RebindShellClient() {
  if (BindingStillCurrent()) {
    // The record may have been changed in place (a displaced shell put back).
    FillFileOps();
    return EFI_SUCCESS;
  }
  UnbindShellClient(gImageHandle);
  return BindShellClient(gImageHandle);
}

// Takes the arguments from the shell parameters if bound, otherwise from the older interface. With
// no arguments at all it returns success and leaves *Package null, so callers must allow for that.
EFI_STATUS ParseCommandArgs(const ARG_OPTION *Table, ARG_PACKAGE **Package, CHAR16 **ProblemParam,
                            BOOLEAN AllowNumbers) {
  if (Package == nullptr) return EFI_INVALID_PARAMETER;
  *Package = nullptr;
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  if (gClientParameters != nullptr) {
    Argv = gClientParameters->Argv;
    Argc = gClientParameters->Argc;
  } else if (gClientLegacyInterface != nullptr) {
    Argv = gClientLegacyInterface->Argv;
    Argc = gClientLegacyInterface->Argc;
  }
  if (Argc == 0) return EFI_SUCCESS;
  return ParseArgVector(Table, Package, ProblemParam, Argv, Argc, AllowNumbers);
}

const CHAR16 *ClientGetCurDir(const CHAR16 *Mapping) {
  if (gClientShell != nullptr) return gClientShell->GetCurDir(Mapping);
  if (gClientLegacyEnvironment != nullptr) return gClientLegacyEnvironment->CurDir(Mapping);
  return nullptr;
}

// There is no look-up through the older environment, so null there does not prove the variable is
// unset.
const CHAR16 *ClientGetEnv(const CHAR16 *Name) {
  if (gClientShell != nullptr) return gClientShell->GetEnv(Name);
  return nullptr;
}

BOOLEAN IsBreakRequested() {
  if (gClientShell != nullptr) {
    // CheckEvent clears the signal it reports, so one break request yields TRUE once and the
    // caller must act on it or remember it.
    return gClientShell->ExecutionBreak != nullptr && gBS->CheckEvent(gClientShell->ExecutionBreak) == EFI_SUCCESS;
  }
  if (gClientLegacyEnvironment != nullptr) return gClientLegacyEnvironment->GetExecutionBreak();
  return FALSE;
}

VOID ClientEnablePageBreak() {
  if (gClientShell != nullptr) {
    gClientShell->EnablePageBreak();
  } else if (gClientLegacyEnvironment != nullptr) {
    gClientLegacyEnvironment->EnablePageBreak(1, FALSE);
  }
}

// This and the plain wrappers below call through the table, so they work the same whichever shell
// is bound.
EFI_FILE_INFO *ClientGetFileInfo(SHELL_FILE_HANDLE File) { return gClientFileOps.GetFileInfo(File); }

EFI_STATUS ClientReadFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  return gClientFileOps.ReadFile(File, Size, Buffer);
}

EFI_STATUS ClientWriteFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  return gClientFileOps.WriteFile(File, Size, Buffer);
}

// The caller's handle is cleared even if the close reports an error, so it cannot be used or
// closed again.
EFI_STATUS ClientCloseFile(SHELL_FILE_HANDLE *File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = gClientFileOps.CloseFile(*File);
  *File = nullptr;
  return Status;
}

EFI_STATUS ClientDeleteFile(SHELL_FILE_HANDLE *File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  // Deleting also closes the handle, whether or not the file could be removed, hence the clearing
  // below.
  EFI_STATUS Status = gClientFileOps.DeleteFile(*File);
  *File = nullptr;
  return Status;
}

EFI_STATUS ClientGetFileSize(SHELL_FILE_HANDLE File, UINT64 *Size) { return gClientFileOps.GetFileSize(File, Size); }

EFI_STATUS ClientRewindFile(SHELL_FILE_HANDLE File) { return gClientFileOps.SetFilePosition(File, 0); }

// FALSE also covers a null handle, the older shell and any failed query, so a read loop must check
// its read status too.
BOOLEAN ClientAtEndOfFile(SHELL_FILE_HANDLE File) {
  if (gClientShell == nullptr || File == nullptr) return FALSE;
  UINT64 Position = 0;
  if (EFI_ERROR(gClientShell->GetFilePosition(File, &Position))) return FALSE;
  EFI_FILE_INFO *Info = gClientShell->GetFileInfo(File);
  // Puts the position back in case the query moved it, and does so before the null test so that
  // the failure path is covered too.
  gClientShell->SetFilePosition(File, Position);
  if (Info == nullptr) return FALSE;
  BOOLEAN AtEnd = Position == Info->FileSize;
  PoolRelease(Info);
  return AtEnd;
}

// Reads one character at a time up to a newline. *Size is in bytes. *IsAscii is set at the start
// of the file and read as input further on, so a caller reading several lines must pass the same
// variable each time; without one, text past the start is taken as 16-bit.
EFI_STATUS ClientReadLine(SHELL_FILE_HANDLE File, CHAR16 *Buffer, UINTN *Size, BOOLEAN Truncate, BOOLEAN *IsAscii) {
  if (File == nullptr || Size == nullptr || gClientShell == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN LocalAscii = FALSE;
  if (IsAscii == nullptr) IsAscii = &LocalAscii;
  UINTN Capacity = Buffer == nullptr ? 0 : *Size / sizeof(CHAR16);
  if (Capacity > 0) Buffer[0] = 0;

  UINT64 Position = 0;
  EFI_STATUS Status = gClientShell->GetFilePosition(File, &Position);
  if (EFI_ERROR(Status)) return Status;
  if (Position == 0) {
    UINT16 Mark = 0;
    UINTN MarkSize = sizeof(Mark);
    Status = gClientShell->ReadFile(File, &MarkSize, &Mark);
    // A file without the byte-order mark is treated as 8-bit text, and the two bytes read for the
    // test are given back by rewinding.
    if (!EFI_ERROR(Status) && MarkSize == sizeof(Mark) && Mark == 0xFEFF) {
      *IsAscii = FALSE;
      // Asked, not assumed: a file that widens 8-bit text gives the mark without moving past a byte.
      if (EFI_ERROR(gClientShell->GetFilePosition(File, &Position))) Position = sizeof(Mark);
    } else {
      *IsAscii = TRUE;
      gClientShell->SetFilePosition(File, 0);
    }
  }
  UINT64 LineStart = Position;

  // Count the whole line even when it does not fit, so that the size asked for is enough at once.
  UINTN Count = 0;
  BOOLEAN EndOfFile = FALSE;
  for (;;) {
    // Must be zero on each pass: an 8-bit read fills just the low byte.
    CHAR16 Char = 0;
    UINTN CharSize = *IsAscii ? 1 : 2;
    Status = gClientShell->ReadFile(File, &CharSize, &Char);
    if (EFI_ERROR(Status)) return Status;
    if (CharSize == 0) {
      EndOfFile = TRUE;
      break;
    }
    if (Char == u'\n') break;
    // Keeps one place free for the terminator: with room for 4 characters, indexes 0 to 2 are
    // stored and 3 is left.
    if (Count + 1 < Capacity) Buffer[Count] = Char;
    ++Count;
  }
  if (EndOfFile && Count == 0) return EFI_END_OF_FILE;

  // For "abc" and a newline the need is (3 + 1) * 2 = 8 bytes, so a 6-byte buffer fails and *Size
  // becomes 8. A carriage return counts towards the size even though it is stripped later.
  if ((Count + 1) * sizeof(CHAR16) > *Size || Buffer == nullptr) {
    if (Capacity > 0) Buffer[Capacity - 1] = 0;
    *Size = (Count + 1) * sizeof(CHAR16);
    // Going back lets the caller retry the same line with a larger buffer. With Truncate the cut
    // text is accepted and the next call reads the following line.
    if (!Truncate) gClientShell->SetFilePosition(File, LineStart);
    return EFI_BUFFER_TOO_SMALL;
  }
  Buffer[Count] = 0;
  while (Count > 0 && Buffer[Count - 1] == u'\r') Buffer[--Count] = 0;
  // A last line without a newline arrives together with EFI_END_OF_FILE, so callers must look at
  // the buffer before stopping.
  return EndOfFile ? EFI_END_OF_FILE : EFI_SUCCESS;
}

// Reads the line twice: the first pass has no buffer and just learns the size, then returns to the
// line's start. An empty line inside the file still needs 2 bytes and comes back as an empty
// string, while null means the end of the file or a failure.
CHAR16 *ClientReadLineAlloc(SHELL_FILE_HANDLE File, BOOLEAN *IsAscii) {
  UINTN Size = 0;
  EFI_STATUS Status = ClientReadLine(File, nullptr, &Size, FALSE, IsAscii);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Line = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
  if (Line == nullptr) return nullptr;
  Status = ClientReadLine(File, Line, &Size, FALSE, IsAscii);
  if (Status == EFI_SUCCESS || (Status == EFI_END_OF_FILE && Line[0] != 0)) return Line;
  PoolRelease(Line);
  return nullptr;
}

EFI_STATUS WriteToStdOut(const CHAR16 *Text) {
  if (Text == nullptr || Text[0] == 0) return EFI_SUCCESS;
  UINTN Length = WideLength(Text);
  if (gClientParameters != nullptr && gClientShell != nullptr) {
    // The shell counts bytes without the terminator, so five characters are written as 10.
    UINTN Size = Length * sizeof(CHAR16);
    return gClientShell->WriteFile(gClientParameters->StdOut, &Size, const_cast<CHAR16 *>(Text));
  }
  if (gClientLegacyInterface != nullptr && gClientLegacyInterface->StdOut != nullptr) {
    // The older interface takes bytes when RedirArgc is set and characters otherwise: 10 or 5 for
    // the same text.
    UINTN Size = gClientLegacyInterface->RedirArgc != 0 ? Length * sizeof(CHAR16) : Length;
    return gClientLegacyInterface->StdOut->Write(gClientLegacyInterface->StdOut, &Size, Text);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS MakeDirectory(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle) {
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;
  return gClientShell->CreateFile(Name, EFI_FILE_DIRECTORY, Handle);
}

EFI_STATUS OpenNamedFile(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 OpenMode, UINT64 Attributes) {
  if (Name == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // Opening by name under the older environment needs its name-to-path service, which is not bound.
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;

  BOOLEAN Create = (OpenMode & EFI_FILE_MODE_CREATE) != 0;
  if (Create) {
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) return MakeDirectory(Name, Handle);
    // Works on a copy because normalising and trimming change the path in place.
    auto *Parent = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
    if (Parent == nullptr) return EFI_OUT_OF_RESOURCES;
    PathNormalize(Parent);
    SHELL_FILE_HANDLE ParentHandle = nullptr;
    // Tries to make the containing directory first. A failure is ignored, since the open below
    // reports whether the file could be created.
    if (PathTrimLastItem(Parent) && !EFI_ERROR(MakeDirectory(Parent, &ParentHandle))) {
      gClientShell->CloseFile(ParentHandle);
    }
    PoolRelease(Parent);
  }

  EFI_STATUS Status = gClientShell->OpenFileByName(Name, Handle, OpenMode);
  if (EFI_ERROR(Status)) return Status;
  // The null device is no real file, so no attributes are set on it.
  if (!Create || IsNulDeviceName(Name)) return EFI_SUCCESS;

  EFI_FILE_INFO *Info = gClientShell->GetFileInfo(*Handle);
  Status = EFI_DEVICE_ERROR;
  if (Info != nullptr) {
    Info->Attribute = Attributes;
    Status = gClientShell->SetFileInfo(*Handle, Info);
    PoolRelease(Info);
  }
  // Closes the file again so that a failure to set the attributes does not leave the caller with
  // an open handle.
  if (EFI_ERROR(Status)) {
    gClientShell->CloseFile(*Handle);
    *Handle = nullptr;
  }
  return Status;
}
