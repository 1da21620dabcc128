// The entry point of every image, host shared object and PE/COFF alike.
#include "ImageGlobals.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

#if defined(_WIN32)
// The PE loader calls nobody's static constructors; run those the compiler placed in .CRT$XCU.
typedef void (*CONSTRUCTOR)();
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) static CONSTRUCTOR gConstructorsStart = nullptr;
__declspec(allocate(".CRT$XCZ")) static CONSTRUCTOR gConstructorsEnd = nullptr;

static void RunConstructors() {
  for (CONSTRUCTOR *Entry = &gConstructorsStart + 1; Entry < &gConstructorsEnd; ++Entry) {
    if (*Entry != nullptr) (*Entry)();
  }
}
#define IMAGE_EXPORT extern "C"
#else
static void RunConstructors() {}
#define IMAGE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

IMAGE_EXPORT EFI_STATUS EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  RunConstructors();
  return ImageMain(ImageHandle, SystemTable);
}
