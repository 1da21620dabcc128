// The shell client library: what every built-in command (and any application started by the shell)
// uses to reach the shell. It binds to the shell protocol and the shell-parameters protocol (or, when
// they are absent, to the older shell-environment and shell-interface protocols), routes file
// operations through CLIENT_FILE_OPS, and offers line reading, output and small text helpers.
//
// Ownership: strings from ClientGetEnv and ClientGetCurDir belong to the shell (parked until the end of
// the command line; copy what you keep, never free them). Everything else that returns a new buffer
// hands it to the caller, who frees it with PoolRelease.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UnicodeCollation.h"
#include "library/lists/Lists.h"

struct EFI_SHELL_PROTOCOL;
struct EFI_SHELL_PARAMETERS_PROTOCOL;
struct EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL;
struct LEGACY_SHELL_ENVIRONMENT;
struct LEGACY_SHELL_INTERFACE;
typedef VOID *SHELL_FILE_HANDLE;

// The file operations a command uses; bound to the shell protocol's members, or to the file-handle
// library on raw EFI_FILE_PROTOCOL handles when no shell protocol is present.
struct CLIENT_FILE_OPS {
  EFI_FILE_INFO *(*GetFileInfo)(SHELL_FILE_HANDLE File);
  EFI_STATUS (*SetFileInfo)(SHELL_FILE_HANDLE File, const EFI_FILE_INFO *Info);
  EFI_STATUS (*ReadFile)(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
  EFI_STATUS (*WriteFile)(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
  EFI_STATUS (*CloseFile)(SHELL_FILE_HANDLE File);
  EFI_STATUS (*DeleteFile)(SHELL_FILE_HANDLE File);
  EFI_STATUS (*GetFilePosition)(SHELL_FILE_HANDLE File, UINT64 *Position);
  EFI_STATUS (*SetFilePosition)(SHELL_FILE_HANDLE File, UINT64 Position);
  EFI_STATUS (*FlushFile)(SHELL_FILE_HANDLE File);
  EFI_STATUS (*GetFileSize)(SHELL_FILE_HANDLE File, UINT64 *Size);
};

// A list node that owns one pool buffer.
struct POOL_BUFFER_NODE {
  LIST_LINK Link;
  VOID *Buffer;
};

// Interfaces bound by BindShellClient (null when absent). One set per image.
extern EFI_SHELL_PROTOCOL *gClientShell;
extern EFI_SHELL_PARAMETERS_PROTOCOL *gClientParameters;
extern LEGACY_SHELL_ENVIRONMENT *gClientLegacyEnvironment;
extern EFI_HANDLE gClientLegacyEnvironmentHandle;
extern LEGACY_SHELL_INTERFACE *gClientLegacyInterface;
extern CLIENT_FILE_OPS gClientFileOps;

// ---- Binding ----
// EFI_NOT_FOUND when neither the shell protocol nor both older protocols can be bound.
EFI_STATUS BindShellClient(EFI_HANDLE ImageHandle);
VOID UnbindShellClient(EFI_HANDLE ImageHandle);
// Unbinds and binds again for gImageHandle; every built-in command calls it first.
EFI_STATUS RebindShellClient();

// ---- Client wrappers ----
const CHAR16 *ClientGetCurDir(const CHAR16 *Mapping);
const CHAR16 *ClientGetEnv(const CHAR16 *Name);
BOOLEAN IsBreakRequested();
// Turns page break on for the current command (the shell protocol's, or the older environment's).
VOID ClientEnablePageBreak();
// Pool EFI_FILE_INFO (caller frees) or null.
EFI_FILE_INFO *ClientGetFileInfo(SHELL_FILE_HANDLE File);
EFI_STATUS ClientReadFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
EFI_STATUS ClientWriteFile(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
// Close or delete *File and clear it.
EFI_STATUS ClientCloseFile(SHELL_FILE_HANDLE *File);
EFI_STATUS ClientDeleteFile(SHELL_FILE_HANDLE *File);
EFI_STATUS ClientGetFileSize(SHELL_FILE_HANDLE File, UINT64 *Size);
EFI_STATUS ClientRewindFile(SHELL_FILE_HANDLE File);
BOOLEAN ClientAtEndOfFile(SHELL_FILE_HANDLE File);
// Reads one line (LF consumed, trailing CRs dropped). *Size in bytes. At position 0 a 0xFEFF mark
// selects UCS-2 (and is consumed), anything else 8-bit. EFI_BUFFER_TOO_SMALL with the size needed (the
// position goes back to the line's start unless Truncate); EFI_END_OF_FILE at the end.
EFI_STATUS ClientReadLine(SHELL_FILE_HANDLE File, CHAR16 *Buffer, UINTN *Size, BOOLEAN Truncate, BOOLEAN *IsAscii);
// The next line as a new pool string, or null at the end or on an error.
CHAR16 *ClientReadLineAlloc(SHELL_FILE_HANDLE File, BOOLEAN *IsAscii);
// Writes Text (no terminator) to the shell's standard output. EFI_UNSUPPORTED without a shell.
EFI_STATUS WriteToStdOut(const CHAR16 *Text);
EFI_STATUS OpenNamedFile(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS MakeDirectory(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle);

// ---- File-handle library on raw EFI_FILE_PROTOCOL handles ----
// EFI_INVALID_PARAMETER for a null handle or required pointer, otherwise the member's status.
EFI_STATUS FileProtoFlush(SHELL_FILE_HANDLE File);
EFI_STATUS FileProtoDelete(SHELL_FILE_HANDLE File);
EFI_STATUS FileProtoClose(SHELL_FILE_HANDLE File);
EFI_STATUS FileProtoGetPosition(SHELL_FILE_HANDLE File, UINT64 *Position);
EFI_STATUS FileProtoSetPosition(SHELL_FILE_HANDLE File, UINT64 Position);
EFI_STATUS FileProtoRead(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
EFI_STATUS FileProtoWrite(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
// Pool EFI_FILE_INFO (caller frees) or null.
EFI_FILE_INFO *FileProtoGetInfo(SHELL_FILE_HANDLE File);
EFI_STATUS FileProtoSetInfo(SHELL_FILE_HANDLE File, const EFI_FILE_INFO *Info);
// EFI_DEVICE_ERROR when the info cannot be read.
EFI_STATUS FileProtoGetSize(SHELL_FILE_HANDLE File, UINT64 *Size);
// Success for a directory, EFI_NOT_FOUND for a file, EFI_INVALID_PARAMETER without info.
EFI_STATUS FileProtoIsDirectory(SHELL_FILE_HANDLE File);

// ---- Other helpers ----
// Appends at most Count characters (0: all) of Source to *String and returns it. With Size, *Size is
// the buffer's byte size (0: *String is taken as empty) and the buffer grows as needed; without Size a
// new buffer of Count x 2 + 2 bytes replaces *String (the old one is not freed). On failure the result
// is null and, as with PoolResize, *String and *Size are left as they were (the text still the
// caller's to free).
CHAR16 *GrowAppend(CHAR16 **String, UINTN *Size, const CHAR16 *Source, UINTN Count);
// Frees every node's buffer and the node; the list ends empty.
VOID ReleaseBufferNodes(LIST_LINK *Head);
// Rows of 16 bytes: offset, hex bytes with a "-" after the eighth, the printable characters.
VOID PrintHexDump(UINTN Indent, UINTN Offset, UINTN Size, const VOID *Data);
// The same rows (indent 4, offsets from 0) appended to String (may be null; it is freed): a new string.
CHAR16 *HexDumpToString(CHAR16 *String, UINTN Size, const VOID *Data);
