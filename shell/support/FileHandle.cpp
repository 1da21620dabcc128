// File-handle library: the shell's file operations on raw EFI_FILE_PROTOCOL handles, used when no
// shell protocol is bound and by the shell protocol's own file members.
#include "ShellClient.h"

#include "library/memory/Memory.h"

namespace {

// Thin wrappers that turn an opaque shell file handle back into the firmware's file protocol and
// call the matching member. Each wrapper rejects null arguments it would have to dereference, then
// passes the firmware's status through unchanged. The size and directory queries go through
// FileProtoGetInfo, which allocates the record they read and release.
EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE File) { return static_cast<EFI_FILE_PROTOCOL *>(File); }

}  // namespace

EFI_STATUS FileProtoFlush(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->Flush(AsFile(File));
}

// In UEFI, Delete closes the handle even when the file could not be removed, so the caller must
// neither use nor close File afterwards.
EFI_STATUS FileProtoDelete(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->Delete(AsFile(File));
}

EFI_STATUS FileProtoClose(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->Close(AsFile(File));
}

EFI_STATUS FileProtoGetPosition(SHELL_FILE_HANDLE File, UINT64 *Position) {
  if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->GetPosition(AsFile(File), Position);
}

EFI_STATUS FileProtoSetPosition(SHELL_FILE_HANDLE File, UINT64 Position) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->SetPosition(AsFile(File), Position);
}

// Size is in and out: the buffer's capacity going in, the bytes delivered coming back. Buffer is
// passed on unchecked.
EFI_STATUS FileProtoRead(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->Read(AsFile(File), Size, Buffer);
}

EFI_STATUS FileProtoWrite(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->Write(AsFile(File), Size, Buffer);
}

// Returns a pool record the caller must release, or null on any failure; the status itself is
// lost.
EFI_FILE_INFO *FileProtoGetInfo(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return nullptr;
  UINTN Size = 0;
  // The record ends in a file name of varying length, so this call with no buffer only asks for
  // the size. Any answer other than "too small" leaves nothing to allocate for.
  EFI_STATUS Status = AsFile(File)->GetInfo(AsFile(File), &gEfiFileInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  auto *Info = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(Size));
  if (Info == nullptr) return nullptr;
  if (EFI_ERROR(AsFile(File)->GetInfo(AsFile(File), &gEfiFileInfoGuid, &Size, Info))) {
    PoolRelease(Info);
    return nullptr;
  }
  return Info;
}

// The byte count comes from the record's own Size field, so it must cover the structure together
// with its trailing name.
EFI_STATUS FileProtoSetInfo(SHELL_FILE_HANDLE File, const EFI_FILE_INFO *Info) {
  if (File == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  return AsFile(File)->SetInfo(AsFile(File), &gEfiFileInfoGuid, static_cast<UINTN>(Info->Size), Info);
}

EFI_STATUS FileProtoGetSize(SHELL_FILE_HANDLE File, UINT64 *Size) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *Info = FileProtoGetInfo(File);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  PoolRelease(Info);
  return EFI_SUCCESS;
}

// The answer is a status, not a BOOLEAN: success means a directory, not found means an ordinary
// file, and invalid parameter also covers a handle whose information cannot be read.
EFI_STATUS FileProtoIsDirectory(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *Info = FileProtoGetInfo(File);
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolRelease(Info);
  return Directory ? EFI_SUCCESS : EFI_NOT_FOUND;
}
