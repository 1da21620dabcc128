// Test application started by the shell: reports what the shell gave it through its exit status.
// Argv[1] "fail" makes it return EFI_NOT_FOUND; otherwise it returns its Argc as a warning code.
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/Shell.h"

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Interface = nullptr;
  if (SystemTable->BootServices->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface) !=
      EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  auto Equal = [](const CHAR16 *A, const CHAR16 *B) {
    while (*A != 0 && *A == *B) {
      A++;
      B++;
    }
    return *A == *B;
  };
  if (Parameters->Argc > 1 && Equal(Parameters->Argv[1], u"fail")) return EFI_NOT_FOUND;
  return static_cast<EFI_STATUS>(Parameters->Argc);
}
