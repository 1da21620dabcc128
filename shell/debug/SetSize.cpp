// setsize: give files a new size (made when missing), through their file information.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Sets files to a given byte length by reading their file information, changing the size field and
// writing it back. The entry function parses the command line into a package, passes it to
// RunSetSize and frees it afterwards. The size is parsed once, then the names go through ResizeOne
// in typed order. The first failure ends the run, so files already handled keep their new size and
// later names are left alone.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

COMMAND_STATUS ResizeOne(const CHAR16 *Name, UINT64 Size, BOOLEAN First) {
  SHELL_FILE_HANDLE File = nullptr;
  // Creation is tried when the plain open fails, and an error is reported when both attempts fail.
  if (EFI_ERROR(gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)) &&
      EFI_ERROR(
          gClientShell->OpenFileByName(Name, &File, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE))) {
    return First ? Fail(SHELL_INVALID_PARAMETER, STR_D1_FILE_NOT_SPECIFIED, u"setsize")
                 : Fail(SHELL_INVALID_PARAMETER, STR_D1_CANNOT_OPEN, u"setsize", Name);
  }
  // With no file information, Status keeps its starting error and the general failure message is
  // printed.
  EFI_FILE_INFO *Info = ClientGetFileInfo(File);
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  if (Info != nullptr) {
    Info->FileSize = Size;
    Status = gClientShell->SetFileInfo(File, Info);
    PoolRelease(Info);
  }
  ClientCloseFile(&File);
  if (Status == EFI_VOLUME_FULL) return Fail(SHELL_VOLUME_FULL, STR_D1_VOLUME_FULL, u"setsize");
  if (EFI_ERROR(Status)) return Fail(SHELL_INVALID_PARAMETER, STR_D1_SETSIZE_FAILED, u"setsize", Name);
  Say(STR_D1_SETSIZE_DONE, Name);
  return SHELL_SUCCESS;
}

COMMAND_STATUS RunSetSize(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  // Position 1 is the size and names start at position 2, so the smallest valid count is 3.
  if (Count < 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"setsize");
  UINT64 Size = 0;
  if (EFI_ERROR(TextToUint64(GetPositionalArg(Package, 1), &Size, FALSE, FALSE))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_SETSIZE_BAD_SIZE, u"setsize");
  }
  for (UINTN Position = 2; Position < Count; Position++) {
    COMMAND_STATUS Result = ResizeOne(GetPositionalArg(Package, Position), Size, Position == 2);
    if (Result != SHELL_SUCCESS) return Result;
  }
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS RunSetSizeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kNoOptions, FALSE, u"setsize", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunSetSize(Package);
  FreeArgPackage(Package);
  return Result;
}
