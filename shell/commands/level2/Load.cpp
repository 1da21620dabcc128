// load: load and start driver images.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"

namespace level2 {

namespace {

// Loads the driver images named on the command line and starts them, then by default connects
// drivers to the system's handles. RunLoadCommand parses the options, RunLoad expands each
// argument into a list of files, and LoadAndStartDriver takes one file through load, type check,
// start and connect. A failing file or argument does not stop the ones after it.
const ARG_OPTION kLoadOptions[] = {{u"-nc", ArgKindFlag}, {nullptr, ArgKindEnd}};

COMMAND_STATUS RunLoad(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  // The command name takes position 0, so a bare "load" counts as 1 and is refused.
  if (Count < 2) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_FEW_ARGS, u"load");
  BOOLEAN Connect = !HasArgFlag(Package, u"-nc");
  // Every argument is tried and reported; the first failure decides the result.
  COMMAND_STATUS Result = 0;
  for (UINTN Position = 1; Position < Count; ++Position) {
    const CHAR16 *Argument = GetPositionalArg(Package, Position);
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(OpenFilesByPattern(Argument, EFI_FILE_MODE_READ, &List))) {
      Say(STR_L2_FILE_NOT_FOUND, u"load", Argument);
      if (Result == 0) Result = SHELL_NOT_FOUND;
      continue;
    }
    BOOLEAN Failed = FALSE;
    for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
      // A bad file only marks its argument as failed; the rest of the list is still loaded.
      if (EFI_ERROR(LoadAndStartDriver(Entry->FullName, Connect))) Failed = TRUE;
    }
    if (EFI_ERROR(ReleaseFileList(&List))) Failed = TRUE;
    if (Failed && Result == 0) Result = SHELL_DEVICE_ERROR;
  }
  return Result;
}

}  // namespace

EFI_STATUS LoadAndStartDriver(const CHAR16 *FileName, BOOLEAN Connect) {
  EFI_DEVICE_PATH_PROTOCOL *Path = gClientShell->GetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Image = nullptr;
  // With no source buffer given, the firmware reads the image through Path, which is released as
  // soon as the call returns, whatever the outcome.
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Image);
  PoolRelease(Path);
  if (EFI_ERROR(Status)) {
    Say(STR_L2_NOT_AN_IMAGE, FileName);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  // LoadImage also accepts applications, whose code type is loader code; only boot service and
  // runtime drivers pass this test.
  if (EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded == nullptr ||
      (Loaded->ImageCodeType != EfiBootServicesCode && Loaded->ImageCodeType != EfiRuntimeServicesCode)) {
    Say(STR_L2_NOT_A_DRIVER, FileName);
    // Exit on an image that has not been started unloads it, so a refused file does not stay in
    // memory.
    gBS->Exit(Image, EFI_INVALID_PARAMETER, 0, nullptr);
    return EFI_INVALID_PARAMETER;
  }
  Status = gBS->StartImage(Image, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    Say(STR_L2_START_FAILED, FileName, Status);
    return Status;
  }
  // The message shows the low 32 bits of the base, as its %x asks.
  Say(STR_L2_IMAGE_LOADED, FileName, static_cast<UINT32>(reinterpret_cast<UINTN>(Loaded->ImageBase)), Status);
  if (!Connect) return Status;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    // The connect is recursive, and its status is ignored because a handle may simply have no
    // driver to bind.
    for (UINTN Index = 0; Index < Count; ++Index) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    PoolRelease(Handles);
  }
  return EFI_SUCCESS;
}

}  // namespace level2

COMMAND_STATUS RunLoadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(level2::kLoadOptions, FALSE, u"load", gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, &Package,
                           &Result)) {
    // A parse failure other than an unknown option is a device error here.
    return Result == 0 ? SHELL_DEVICE_ERROR : Result;
  }
  Result = level2::RunLoad(Package);
  FreeArgPackage(Package);
  return Result;
}
