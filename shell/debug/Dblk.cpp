// dblk: dump blocks of a mapped block device.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Reads up to 16 blocks from a mapped device and prints them as a hex dump. RunDblkCommand owns
// the argument package, RunDblk turns the arguments into a block range and a Block I/O interface,
// and DumpBlocks does the read and the printing. The device is only read.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};
constexpr UINT64 kMostBlocks = 16;

COMMAND_STATUS DumpBlocks(EFI_BLOCK_IO_PROTOCOL *BlockIo, UINT64 Lba, UINT64 Blocks) {
  // Two blocks of 512 bytes give 1024. RunDblk passes at least one block, so from there 0 means
  // the media reports a block size of 0.
  UINT64 Size = Blocks * BlockIo->Media->BlockSize;
  if (Size == 0) {
    Say(STR_D1_DBLK_EMPTY, BlockIo->Media->BlockSize, static_cast<UINT32>(Blocks));
    return SHELL_SUCCESS;
  }
  // IoAlign 0 means any address will do; 1 keeps the modulo below valid. The extra Align bytes
  // leave room to move the start up.
  UINTN Align = BlockIo->Media->IoAlign == 0 ? 1 : BlockIo->Media->IoAlign;
  auto *Raw = static_cast<UINT8 *>(PoolAllocZeroed(static_cast<UINTN>(Size) + Align));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  UINT8 *Buffer = nullptr;
  if (Raw != nullptr) {
    // With Align 512 and Raw 24 bytes past a boundary, this adds 488; an aligned Raw adds 0. Raw
    // must be kept, as it is the pointer to release.
    Buffer = Raw + (Align - reinterpret_cast<UINTN>(Raw) % Align) % Align;
    Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, static_cast<UINTN>(Size), Buffer);
  }
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (EFI_ERROR(Status)) {
    Result = Fail(SHELL_DEVICE_ERROR, STR_D1_READ_ERROR, u"dblk", u"BlockIo");
  } else {
    Say(STR_D1_DBLK_HEADER, Lba, static_cast<UINT32>(Size), static_cast<UINT64>(reinterpret_cast<UINTN>(BlockIo)));
    PrintHexDump(2, 0, static_cast<UINTN>(Size), Buffer);
  }
  PoolRelease(Raw);
  return Result;
}

COMMAND_STATUS RunDblk(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  if (Count < 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"dblk");
  if (Count > 4) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"dblk");
  UINT64 Lba = 0;
  UINT64 Blocks = 1;
  // Position 2 is the first block and position 3 the count; left out, they stay 0 and 1. An
  // explicit count of 0 is refused.
  for (UINTN Position = 2; Position < Count; Position++) {
    const CHAR16 *Text = GetPositionalArg(Package, Position);
    UINT64 *Into = Position == 2 ? &Lba : &Blocks;
    if (EFI_ERROR(TextToUint64(Text, Into, TRUE, FALSE)) || (Position == 3 && Blocks == 0)) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"dblk", Text);
    }
  }
  // A larger count is cut down silently: asking for 40 blocks dumps 16.
  if (Blocks > kMostBlocks) Blocks = kMostBlocks;
  const CHAR16 *Device = GetPositionalArg(Package, 1);
  const EFI_DEVICE_PATH_PROTOCOL *Mapped = gClientShell->GetDevicePathFromMap(Device);
  if (Mapped == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"dblk", Device);
  // LocateDevicePath moves the pointer it is given, so it gets this local copy and the mapping's
  // own path is not changed.
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Mapped);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Path, &Handle))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_DBLK_NO_BLOCK_IO, u"dblk", Device, u"BlockIo");
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo), gImageHandle,
                                  nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return SHELL_NOT_FOUND;
  }
  COMMAND_STATUS Result = DumpBlocks(BlockIo, Lba, Blocks);
  gBS->CloseProtocol(Handle, &gEfiBlockIoProtocolGuid, gImageHandle, nullptr);
  return Result;
}

}  // namespace

COMMAND_STATUS RunDblkCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kNoOptions, TRUE, u"dblk", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  Result = RunDblk(Package);
  FreeArgPackage(Package);
  return Result;
}
