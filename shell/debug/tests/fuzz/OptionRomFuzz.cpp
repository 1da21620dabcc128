// libFuzzer target for PCI option-ROM files as loadpcirom walks them: the chain of ROM images, each one's
// header and PCI data structure, and the EFI images in them (compressed ones through the platform
// decoder). The input is the file. Starting what a ROM holds is the command's purpose, not a parser's:
// the loader here takes a copy of the bytes it is handed (so a range past the file shows) and refuses.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/Firmware.h"
#include "host/debug/Debug.h"
#include "host/services/Services.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/debug/Debug1Internal.h"

namespace {

const uint8_t *gRom = nullptr;
size_t gRomSize = 0;

EFI_STATUS EFIAPI RefuseImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN Size,
                              EFI_HANDLE *) {
  if (Path == nullptr) __builtin_trap();
  const auto *Bytes = static_cast<const uint8_t *>(Source);
  // An image not expanded from the file must lie inside it.
  if (Bytes >= gRom && Bytes < gRom + gRomSize && Size > static_cast<size_t>(gRom + gRomSize - Bytes)) __builtin_trap();
  std::vector<uint8_t> Copy(Bytes, Bytes + Size);
  return EFI_LOAD_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  testing_support::BootHostImage();
  if (host::services::InstallAll() != EFI_SUCCESS || host::debug::InstallDecompress() != EFI_SUCCESS) __builtin_trap();
  gBS->LoadImage = RefuseImage;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // An exact-size copy, as the command reads the whole file into a pool buffer of its size.
  std::vector<uint8_t> File(Data, Data + Size);
  gRom = File.data();
  gRomSize = Size;
  UINTN Before = host::OutstandingAllocations(nullptr);
  debug1::StartRomImages(File.data(), Size, u"rom.bin");
  if (host::OutstandingAllocations(nullptr) != Before) __builtin_trap();
  return 0;
}
