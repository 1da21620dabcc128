// Helpers the Debug1 commands share: whole-file reads, safe file replacement and GUID text.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/support/ReplaceFile.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

EFI_HII_HANDLE gShellDebug1HiiHandle = nullptr;

namespace debug1 {

EFI_STATUS ReadWholeFile(SHELL_FILE_HANDLE File, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  UINT64 FileSize = 0;
  EFI_STATUS Status = ClientGetFileSize(File, &FileSize);
  if (EFI_ERROR(Status)) return Status;
  if (FileSize == 0) return EFI_SUCCESS;
  if (FileSize > MAX_UINTN / 2) return EFI_OUT_OF_RESOURCES;
  VOID *Buffer = PoolAlloc(static_cast<UINTN>(FileSize));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Read = static_cast<UINTN>(FileSize);
  Status = ClientReadFile(File, &Read, Buffer);
  if (!EFI_ERROR(Status) && Read != FileSize) Status = EFI_DEVICE_ERROR;
  if (EFI_ERROR(Status)) {
    PoolRelease(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = Read;
  return EFI_SUCCESS;
}

namespace {

// Flushes a written file; a file system without a flush of its own has written through already.
EFI_STATUS FlushWritten(SHELL_FILE_HANDLE File) {
  EFI_STATUS Status = gClientShell->FlushFile(File);
  return Status == EFI_UNSUPPORTED ? EFI_SUCCESS : Status;
}

// Writes all of Data to a new file Name (an old one is deleted first) and checks its size.
EFI_STATUS WriteFreshFile(const CHAR16 *Name, const VOID *Data, UINTN Size) {
  SHELL_FILE_HANDLE File = nullptr;
  if (gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) == EFI_SUCCESS) {
    EFI_STATUS Status = ClientDeleteFile(&File);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status =
      gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Status)) return Status;
  UINTN Written = Size;
  Status = Size == 0 ? EFI_SUCCESS : ClientWriteFile(File, &Written, const_cast<VOID *>(Data));
  if (!EFI_ERROR(Status) && Written != Size) Status = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(Status)) Status = FlushWritten(File);
  if (EFI_ERROR(Status)) {
    ClientDeleteFile(&File);
    return Status;
  }
  ClientCloseFile(&File);
  // What the volume holds, read back through a new handle.
  UINT64 Stored = 0;
  if (EFI_ERROR(gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_READ))) return EFI_DEVICE_ERROR;
  Status = ClientGetFileSize(File, &Stored);
  ClientCloseFile(&File);
  if (!EFI_ERROR(Status) && Stored != Size) Status = EFI_DEVICE_ERROR;
  return Status;
}

}  // namespace

EFI_STATUS ReplaceFileContents(const CHAR16 *Target, const VOID *Data, UINTN Size) {
  CHAR16 *TempName = FreeNameBeside(Target, u".part");
  if (TempName == nullptr) return EFI_OUT_OF_RESOURCES;
  SHELL_FILE_HANDLE Temp = nullptr;
  EFI_STATUS Status =
      gClientShell->OpenFileByName(TempName, &Temp, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (!EFI_ERROR(Status)) {
    UINTN Written = Size;
    Status = Size == 0 ? EFI_SUCCESS : ClientWriteFile(Temp, &Written, const_cast<VOID *>(Data));
    if (!EFI_ERROR(Status) && Written != Size) Status = EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status)) Status = FlushWritten(Temp);
    BOOLEAN Complete = !EFI_ERROR(Status);
    if (Complete) Status = ReplaceWithTemporary(Temp, Target);
    if (Complete && EFI_ERROR(Status)) {
      // A file system that cannot rename (or refused to): the complete copy stays beside the target while
      // the target is written afresh, and goes only once the target holds all of it.
      ClientCloseFile(&Temp);
      Status = WriteFreshFile(Target, Data, Size);
      if (!EFI_ERROR(Status)) DeleteByName(TempName);
    } else if (EFI_ERROR(Status)) {
      ClientDeleteFile(&Temp);
    } else {
      ClientCloseFile(&Temp);
    }
  }
  PoolRelease(TempName);
  return Status;
}

EFI_STATUS ParseGuidText(const CHAR16 *Text, EFI_GUID *Guid) {
  // Groups of 8, 4, 4, 4 and 12 digits.
  static const UINT8 kGroupEnd[] = {8, 13, 18, 23, 36};
  if (Text == nullptr || WideLength(Text) != 36) return EFI_INVALID_PARAMETER;
  UINT8 Bytes[16] = {};
  UINTN Nibble = 0;
  UINTN Group = 0;
  for (UINTN Index = 0; Index < 36; Index++) {
    if (Index == kGroupEnd[Group]) {
      if (Text[Index] != u'-') return EFI_INVALID_PARAMETER;
      Group++;
      continue;
    }
    if (!CharIsHexDigit(Text[Index])) return EFI_INVALID_PARAMETER;
    UINT8 Value = static_cast<UINT8>(HexDigitCharValue(Text[Index]));
    Bytes[Nibble / 2] = static_cast<UINT8>(Bytes[Nibble / 2] | (Nibble % 2 == 0 ? Value << 4 : Value));
    Nibble++;
  }
  // The text is big-endian throughout; the first three fields are stored little-endian.
  Guid->Data1 = static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
                static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
  Guid->Data2 = static_cast<UINT16>(Bytes[4] << 8 | Bytes[5]);
  Guid->Data3 = static_cast<UINT16>(Bytes[6] << 8 | Bytes[7]);
  for (UINTN Index = 0; Index < 8; Index++) Guid->Data4[Index] = Bytes[8 + Index];
  return EFI_SUCCESS;
}

}  // namespace debug1
