// A test driver: "resident" stays and can be unloaded, "stubborn" refuses to unload, "fail" fails to start.
#include "CoreTestProtocol.h"
#include "library/runtime/ImageGlobals.h"

namespace {

// What the driver publishes while resident: a protocol that lives in the driver's own data.
CORE_TEST_PROTOCOL gPublished = {nullptr, nullptr, 0};
EFI_HANDLE gPublishedHandle = nullptr;
inline constexpr EFI_GUID kPublishedGuid = {
    0x9D3B7E20, 0x41C6, 0x4F0A, {0xB2, 0x5D, 0x6E, 0x18, 0xC4, 0x07, 0x3A, 0x91}};

bool OptionIs(EFI_LOADED_IMAGE_PROTOCOL *Self, const CHAR16 *Word) {
  const auto *Options = static_cast<const CHAR16 *>(Self->LoadOptions);
  if (Options == nullptr) return false;
  UINTN Index = 0;
  for (; Word[Index] != 0; ++Index) {
    if (Options[Index] != Word[Index]) return false;
  }
  return Options[Index] == 0;
}

EFI_STATUS UnloadResident(EFI_HANDLE ImageHandle) {
  return gBS->UninstallProtocolInterface(gPublishedHandle, &kPublishedGuid, &gPublished);
}

EFI_STATUS UnloadStubborn(EFI_HANDLE ImageHandle) { return EFI_ACCESS_DENIED; }

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (Status != EFI_SUCCESS) return Status;
  if (OptionIs(Self, u"fail")) return EFI_UNSUPPORTED;
  Status = gBS->InstallProtocolInterface(&gPublishedHandle, &kPublishedGuid, EFI_NATIVE_INTERFACE, &gPublished);
  if (Status != EFI_SUCCESS) return Status;
  Self->Unload = OptionIs(Self, u"stubborn") ? UnloadStubborn : UnloadResident;
  return EFI_SUCCESS;
}
