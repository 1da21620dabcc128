// A host test application that records what it was started with: BootCurrent (0xFFFF when absent),
// whether it has a parent, and its load options, in the variable "BootProbeRecord". Load options that
// are the UCS-2 text "exit" make it leave through Exit with EFI_ABORTED and exit data.
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {
constexpr EFI_GUID kProbeGuid = {0x6C2F0D5E, 0x2B7A, 0x4E1D, {0x9A, 0x51, 0x0B, 0x07, 0x7A, 0x11, 0x22, 0x33}};
}

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) !=
      EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  UINT16 Current = 0xFFFF;
  UINTN Size = sizeof(Current);
  if (gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &Size, &Current) != EFI_SUCCESS) {
    Current = 0xFFFF;
  }
  UINTN Total = 3 + Loaded->LoadOptionsSize;
  auto *Record = static_cast<UINT8 *>(PoolAlloc(Total));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  PutUnaligned16(Record, Current);
  Record[2] = Loaded->ParentHandle == nullptr ? 0 : 1;
  if (Loaded->LoadOptionsSize != 0) MemoryCopy(Record + 3, Loaded->LoadOptions, Loaded->LoadOptionsSize);
  gRT->SetVariable(u"BootProbeRecord", &kProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Total, Record);
  PoolRelease(Record);
  static const CHAR16 kExit[] = u"exit";
  if (Loaded->LoadOptionsSize == sizeof(kExit) && MemoryCompare(Loaded->LoadOptions, kExit, sizeof(kExit)) == 0) {
    static const CHAR16 kText[] = u"probe refused";
    VOID *ExitData = nullptr;
    // Exit data is pool memory the caller frees.
    if (gBS->AllocatePool(EfiBootServicesData, sizeof(kText), &ExitData) == EFI_SUCCESS) {
      MemoryCopy(ExitData, kText, sizeof(kText));
      gBS->Exit(ImageHandle, EFI_ABORTED, sizeof(kText), static_cast<CHAR16 *>(ExitData));
    }
  }
  return EFI_SUCCESS;
}
