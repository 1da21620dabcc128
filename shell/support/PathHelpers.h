// Path and file-list helpers of the command library, built on the shell protocol (and the older shell
// environment where the Part allows). Every returned string is a new pool buffer the caller frees.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"

// Full shell path: "x" against "cwd", "FS1:x" against FS1's own current directory, "\x" from the root.
CHAR16 *MakeFullPath(const CHAR16 *Path);
// Success for a file; EFI_NOT_FOUND for a directory; the open error otherwise.
EFI_STATUS IsFilePath(const CHAR16 *Name);
// Success for a directory or a bare known mapping name ("FS2:" or "FS2:\").
EFI_STATUS IsDirectoryPath(const CHAR16 *Name);
// The name as given, in "cwd", then along "path"; first that opens as a file, or null.
CHAR16 *FindFileAlongPath(const CHAR16 *Name);

// Opens every match of Pattern (quotes removed) into *FileList (made when null); duplicates removed.
// EFI_NOT_FOUND (and *FileList null) when nothing matched.
EFI_STATUS OpenFilesByPattern(const CHAR16 *Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList);
// Success when the pattern matches at least one file.
EFI_STATUS FileExistsByPattern(const CHAR16 *Pattern);
// Deletes the named file when it exists; errors are ignored.
VOID DeleteNamedFile(const CHAR16 *Name);
EFI_STATUS ReleaseFileList(EFI_SHELL_FILE_INFO **FileList);
// Pool copy of Text with every double quote removed.
EFI_STATUS CopyWithoutQuotes(const CHAR16 *Text, CHAR16 **CopyOut);

// Iteration over an EFI_SHELL_FILE_INFO list (the head's Link chains the entries); null at the end.
inline EFI_SHELL_FILE_INFO *FirstEntry(EFI_SHELL_FILE_INFO *List) {
  if (List == nullptr || List->Link.Next == &List->Link) return nullptr;
  return reinterpret_cast<EFI_SHELL_FILE_INFO *>(List->Link.Next);
}
inline EFI_SHELL_FILE_INFO *NextEntry(EFI_SHELL_FILE_INFO *List, EFI_SHELL_FILE_INFO *Entry) {
  if (Entry->Link.Next == &List->Link) return nullptr;
  return reinterpret_cast<EFI_SHELL_FILE_INFO *>(Entry->Link.Next);
}
