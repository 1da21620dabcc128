// The shell's file operations by name: special names (>i >o >e NUL >v...), files by shell path, volume
// roots, wildcard search over directory trees, and EFI_SHELL_FILE_INFO lists. Also the open-file list
// that remembers, for each handle opened through the shell, the mapping names of its volume.
//
// Ownership: every list handed out is the caller's (FreeFileList); handles are closed with CloseFile.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/UnicodeCollation.h"

// Bytes of the directory-read buffer: an EFI_FILE_INFO with room for a 260-character name.
inline constexpr UINTN DIRECTORY_INFO_BUFFER_SIZE = 602;

// ---- Shell-protocol members ----
EFI_STATUS OpenFileByName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode);
EFI_STATUS CreateFile(const CHAR16 *FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS DeleteFileByName(const CHAR16 *FileName);
EFI_STATUS CloseFile(SHELL_FILE_HANDLE FileHandle);
// Deletes (and so closes) the file, forgetting its open-file entry.
EFI_STATUS DeleteFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS OpenRoot(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle);
EFI_STATUS OpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle);
// Pattern must hold a mapping name ("FS0:\*.txt"). EFI_NOT_FOUND (list null) when nothing matches.
EFI_STATUS FindFiles(const CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList);
// Every entry of the directory ("." and ".." included), FullName with the mapping name.
EFI_STATUS FindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList);
// The same for a directory whose full name (mapping name first, ending in a separator) is known.
EFI_STATUS ListDirectoryAt(SHELL_FILE_HANDLE FileDirHandle, const CHAR16 *Path, EFI_SHELL_FILE_INFO **FileList);
// Path may be relative; *FileList must be a list head the caller made. Matches are opened with
// OpenMode; per-entry failures show in their Status.
EFI_STATUS OpenFileList(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);

// ---- Internal, exposed for the tests ----
EFI_STATUS OpenByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                            UINT64 Attributes);
EFI_STATUS SearchTree(const CHAR16 *Pattern, EFI_UNICODE_COLLATION_PROTOCOL *Collation, SHELL_FILE_HANDLE Dir,
                      EFI_SHELL_FILE_INFO **FileList, EFI_SHELL_FILE_INFO *ParentEntry, const CHAR16 *MapName);
// A new entry: FullName = BasePath + FileName cleaned, copies of FileName and Info. Null on failure.
EFI_SHELL_FILE_INFO *NewShellFileInfo(const CHAR16 *BasePath, const CHAR16 *FileName, SHELL_FILE_HANDLE Handle,
                                      const EFI_FILE_INFO *Info);
SHELL_FILE_HANDLE RememberOpenFile(SHELL_FILE_HANDLE Handle, const CHAR16 *Path);
BOOLEAN ForgetOpenFile(SHELL_FILE_HANDLE Handle);
const CHAR16 *PathOfOpenFile(SHELL_FILE_HANDLE Handle);
// Frees the whole open-file list (the handles themselves are not closed).
VOID FreeOpenFileList();
// Entries on the open-file list (handles opened through the shell and not closed yet).
UINTN CountOpenFiles();
// First entry into a new DIRECTORY_INFO_BUFFER_SIZE buffer (EFI_NOT_FOUND for an empty directory);
// Next reads into the same buffer and frees it (NoMore TRUE) at the end.
EFI_STATUS FileProtoFirstEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO **InfoBuffer);
EFI_STATUS FileProtoNextEntry(SHELL_FILE_HANDLE DirHandle, EFI_FILE_INFO *InfoBuffer, BOOLEAN *NoMore);
CHAR16 *PrependToGrowingString(CHAR16 **String, UINTN *Size, const CHAR16 *Prefix);
