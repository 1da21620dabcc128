/*
 * Provides graphics outputs that know only their list of modes: a caller can query a mode and
 * switch to it. Each output is one Gop record holding the protocol, the mode data it points to and
 * the mode list. gGops owns the records until the shutdown hook clears them.
 */
#include "host/forms/StandIns.h"

#include <cstring>
#include <map>
#include <memory>

#include "host/Firmware.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace host::forms {
namespace {

EFI_BOOT_SERVICES *Bs() { return host::SystemTable()->BootServices; }

// ---- Graphics output ----

struct Gop {
  // Must stay first: QueryMode and SetMode cast the protocol pointer back to the record.
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
  std::vector<std::pair<UINT32, UINT32>> Modes;
};
// Held by pointer so that records keep their addresses when the vector grows; the installed
// interfaces point into them.
std::vector<std::unique_ptr<Gop>> gGops;

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const std::pair<UINT32, UINT32> &M) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I{};
  I.HorizontalResolution = M.first;
  I.VerticalResolution = M.second;
  I.PixelFormat = PixelBltOnly;
  I.PixelsPerScanLine = M.first;
  return I;
}

EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode, UINTN *Size,
                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  Gop *G = reinterpret_cast<Gop *>(This);
  if (Size == nullptr || Info == nullptr || Mode >= G->Modes.size()) return EFI_INVALID_PARAMETER;
  VOID *Out = nullptr;
  // The caller gets its own pool copy, which it has to free, so later mode switches do not alter
  // it.
  if (Bs()->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &Out) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Out) = InfoOf(G->Modes[Mode]);
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Out);
  *Size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  return EFI_SUCCESS;
}

EFI_STATUS SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode) {
  Gop *G = reinterpret_cast<Gop *>(This);
  if (Mode >= G->Modes.size()) return EFI_UNSUPPORTED;
  G->Mode.Mode = Mode;
  // Mode.Info points at this field, so the new resolution shows through the pointer callers
  // already hold.
  G->Info = InfoOf(G->Modes[Mode]);
  return EFI_SUCCESS;
}

void ResetState() { gGops.clear(); }

void Hook() {
  // Registers the hook once per process, however many outputs are installed.
  static bool Hooked = false;
  if (!Hooked) host::AddShutdownHook(ResetState);
  Hooked = true;
}

}  // namespace

EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes, EFI_HANDLE Handle,
                                 EFI_GRAPHICS_OUTPUT_PROTOCOL **Installed) {
  Hook();
  auto G = std::make_unique<Gop>();
  G->Modes = Modes;
  G->Protocol.QueryMode = QueryMode;
  G->Protocol.SetMode = SetMode;
  G->Protocol.Mode = &G->Mode;
  G->Mode.MaxMode = (UINT32)Modes.size();
  G->Mode.Info = &G->Info;
  G->Mode.SizeOfInfo = sizeof G->Info;
  // With no modes the information stays zero, MaxMode is 0 and QueryMode rejects every number.
  if (!Modes.empty()) G->Info = InfoOf(Modes[0]);
  EFI_STATUS Status =
      Bs()->InstallProtocolInterface(&Handle, &gEfiGraphicsOutputProtocolGuid, EFI_NATIVE_INTERFACE, &G->Protocol);
  // The record is not yet in gGops here, so a failed installation frees it on return.
  if (EFI_ERROR(Status)) return Status;
  if (Installed != nullptr) *Installed = &G->Protocol;
  gGops.push_back(std::move(G));
  return Status;
}

}  // namespace host::forms
