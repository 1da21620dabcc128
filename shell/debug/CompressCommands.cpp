// eficompress and efidecompress: a whole file through the compressor or the platform's decompress
// protocol. The output is written beside its target and then put in its place, so an older, longer
// file never keeps its tail.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/debug/Compress.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ReplaceFile.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Runs both commands along one path: parse the arguments, check the names and read the input
// whole, transform it in memory, then replace the output file. RunCompression owns the argument
// package and the input buffer for the whole run, while Compress and Decompress own only what they
// allocate. The file names come from the package, so it is freed after the last use of them.
// Nothing is written to an existing output until the complete result is in memory.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

// The input, whole, after the argument, lookup and open checks both commands share. TRUE with *Input
// (pool, may be null when empty) and *InputSize; FALSE with *Result set.
BOOLEAN OpenAndReadInput(const CHAR16 *Name, const ARG_PACKAGE *Package, BOOLEAN Decompressing, VOID **Input,
                         UINTN *InputSize, const CHAR16 **OutName, COMMAND_STATUS *Result) {
  // The command's own name counts as position 0, so exactly 3 means name, input and output.
  UINTN Count = CountPositionalArgs(Package);
  if (Count < 3) {
    *Result = Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, Name);
    return FALSE;
  }
  if (Count > 3) {
    *Result = Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, Name);
    return FALSE;
  }
  const CHAR16 *InName = GetPositionalArg(Package, 1);
  *OutName = GetPositionalArg(Package, 2);
  // The found path is pool memory owned here, so every exit below has to release it; messages use
  // InName, the text the user typed.
  CHAR16 *InPath = FindFileAlongPath(InName);
  if (InPath == nullptr) {
    // A directory never opens as a file; say so rather than "not found".
    *Result = IsDirectoryPath(InName) == EFI_SUCCESS
                  ? Fail(SHELL_INVALID_PARAMETER, STR_D1_NO_DIRECTORIES, Name, InName)
                  : Fail(SHELL_NOT_FOUND, STR_D1_FILE_NOT_FOUND, Name, InName);
    return FALSE;
  }
  if (IsDirectoryPath(*OutName) == EFI_SUCCESS) {
    PoolRelease(InPath);
    *Result = Fail(SHELL_INVALID_PARAMETER, STR_D1_NO_DIRECTORIES, Name, *OutName);
    return FALSE;
  }
  SHELL_FILE_HANDLE In = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(InPath, &In, EFI_FILE_MODE_READ))) {
    *Result = Fail(SHELL_NOT_FOUND, STR_D1_CANNOT_OPEN, Name, InName);
    PoolRelease(InPath);
    return FALSE;
  }
  PoolRelease(InPath);
  // The output must be openable for writing before any work is done; a file made only for this check
  // goes again, so a failure leaves no empty file behind.
  BOOLEAN Existed = FileExistsByName(*OutName);
  SHELL_FILE_HANDLE Out = nullptr;
  // This call creates a missing file, so Existed has to be sampled before it; afterwards the two
  // cases look the same.
  EFI_STATUS Status =
      gClientShell->OpenFileByName(*OutName, &Out, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Status)) {
    ClientCloseFile(&In);
    *Result = Decompressing ? Fail(SHELL_NOT_FOUND, STR_D1_DECOMPRESS_OPEN_FAILED, *OutName, Status)
                            : Fail(SHELL_NOT_FOUND, STR_D1_CANNOT_OPEN, Name, *OutName);
    return FALSE;
  }
  // Deleting also closes the handle, so neither branch leaves the output open when
  // ReplaceFileContents later works on the same name.
  if (Existed) {
    ClientCloseFile(&Out);
  } else {
    ClientDeleteFile(&Out);
  }
  // An empty file succeeds with a null buffer and size 0. On failure the buffer stays null too, so
  // the caller can release Input either way.
  Status = ReadWholeFile(In, Input, InputSize);
  ClientCloseFile(&In);
  if (EFI_ERROR(Status)) {
    *Result = Status == EFI_OUT_OF_RESOURCES ? Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, Name)
                                             : Fail(SHELL_DEVICE_ERROR, STR_D1_READ_ERROR, Name, InName);
    return FALSE;
  }
  return TRUE;
}

// Compresses in two passes, one to measure and one to write, so the output buffer is exactly as
// large as needed. Input stays the caller's.
COMMAND_STATUS Compress(const VOID *Input, UINTN InputSize, const CHAR16 *OutName) {
  UINT64 Size = 0;
  // With no room given, the expected answer is EFI_BUFFER_TOO_SMALL and the needed size in Size.
  // Another error skips the allocation and is reported below.
  EFI_STATUS Status = CompressBuffer(Input, InputSize, nullptr, &Size);
  VOID *Output = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Output = PoolAlloc(static_cast<UINTN>(Size));
    Status = Output == nullptr ? EFI_OUT_OF_RESOURCES : CompressBuffer(Input, InputSize, Output, &Size);
  }
  COMMAND_STATUS Result = 0;
  if (EFI_ERROR(Status)) {
    Result = Fail(Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR, STR_D1_COMPRESS_FAILED,
                  Status);
  } else if (EFI_ERROR(ReplaceFileContents(OutName, Output, static_cast<UINTN>(Size)))) {
    Result = Fail(SHELL_DEVICE_ERROR, STR_D1_WRITE_ERROR, u"eficompress", OutName);
  }
  PoolRelease(Output);
  return Result;
}

// Asks the platform's protocol for the sizes first, then expands into a buffer of that size. Input
// stays the caller's.
COMMAND_STATUS Decompress(VOID *Input, UINTN InputSize, const CHAR16 *InName, const CHAR16 *OutName) {
  EFI_DECOMPRESS_PROTOCOL *Decompressor = nullptr;
  UINT32 OutSize = 0;
  UINT32 ScratchSize = 0;
  // The order matters: the size is checked before it is narrowed, as 0x100000001 bytes would
  // otherwise pass as 1, and the protocol must be located before GetInfo is called through it. An
  // empty input or an output size of 0 gets the same message as a bad header.
  if (InputSize > 0xFFFFFFFFU || Input == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Decompressor))) ||
      EFI_ERROR(Decompressor->GetInfo(Decompressor, Input, static_cast<UINT32>(InputSize), &OutSize, &ScratchSize)) ||
      OutSize == 0) {
    return Fail(SHELL_NOT_FOUND, STR_D1_NOT_COMPRESSED, InName);
  }
  VOID *Output = PoolAlloc(OutSize);
  // At least one byte is requested, so a null pointer here means only that memory ran out.
  VOID *Scratch = PoolAlloc(ScratchSize == 0 ? 1 : ScratchSize);
  // Stays in force when either allocation failed, since the decompressor is then not called.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Output != nullptr && Scratch != nullptr) {
    Status = Decompressor->Decompress(Decompressor, Input, static_cast<UINT32>(InputSize), Output, OutSize, Scratch,
                                      ScratchSize);
  }
  COMMAND_STATUS Result = 0;
  if (EFI_ERROR(Status)) {
    Result = Fail(Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR,
                  STR_D1_DECOMPRESS_FAILED, Status);
  } else if (EFI_ERROR(ReplaceFileContents(OutName, Output, OutSize))) {
    Result = Fail(SHELL_DEVICE_ERROR, STR_D1_WRITE_ERROR, u"efidecompress", OutName);
  }
  PoolRelease(Output);
  PoolRelease(Scratch);
  return Result;
}

// Name goes into the messages, and Decompressing selects both the transform and the wording of one
// open error.
COMMAND_STATUS RunCompression(const CHAR16 *Name, BOOLEAN Decompressing) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kNoOptions, TRUE, Name, gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  VOID *Input = nullptr;
  UINTN InputSize = 0;
  const CHAR16 *OutName = nullptr;
  if (OpenAndReadInput(Name, Package, Decompressing, &Input, &InputSize, &OutName, &Result)) {
    Result = Decompressing ? Decompress(Input, InputSize, GetPositionalArg(Package, 1), OutName)
                           : Compress(Input, InputSize, OutName);
  }
  // Reached on success and failure alike; Input is still null if the checks failed.
  PoolRelease(Input);
  FreeArgPackage(Package);
  return Result;
}

}  // namespace

COMMAND_STATUS RunEfiCompressCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return RunCompression(u"eficompress", FALSE); }

COMMAND_STATUS RunEfiDecompressCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return RunCompression(u"efidecompress", TRUE);
}
