// The scripted simple-pointer device.
#include "host/console/Pointer.h"

#include "host/Firmware.h"
#include "host/console/Console.h"

#include <memory>

namespace host {
namespace {

// Protocol.Mode points at the Mode beside it, so the device must stay at one address while
// installed; it lives on the heap and only its owning pointer moves.
struct PointerDevice {
  EFI_SIMPLE_POINTER_PROTOCOL Protocol;
  EFI_SIMPLE_POINTER_MODE Mode;
  PointerScript Script;
  EFI_HANDLE Handle = nullptr;
};

std::unique_ptr<PointerDevice> gPointer;
int gHook = -1;

EFI_STATUS PointerReset(EFI_SIMPLE_POINTER_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS PointerGetState(EFI_SIMPLE_POINTER_PROTOCOL *, EFI_SIMPLE_POINTER_STATE *State) {
  // Checked before Take, so a bad call does not use up a scripted move.
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  PointerMove Move;
  if (gPointer == nullptr || !gPointer->Script.Take(&Move)) return EFI_NOT_READY;
  *State = {Move.X, Move.Y, 0, Move.Left ? TRUE : FALSE, Move.Right ? TRUE : FALSE};
  return EFI_SUCCESS;
}

// Signals only when a move is due and leaves it in the script; GetState is what removes it.
void OnWaitForInput(EFI_EVENT Event, VOID *) {
  if (gPointer != nullptr && gPointer->Script.Ready()) SystemTable()->BootServices->SignalEvent(Event);
}

}  // namespace

// Only the front entry is looked at, so moves keep their pushed order. With 5 keys pending and
// KeysLeft 2, the move waits until three keys have arrived. Without a key script the count is 0
// and any move is due.
bool PointerScript::Ready() const {
  if (Moves.empty()) return false;
  KeyScript *Keys = ConsoleKeys();
  return (Keys != nullptr ? Keys->Pending() : 0) <= Moves.front().KeysLeft;
}

bool PointerScript::Take(PointerMove *Move) {
  if (!Ready()) return false;
  *Move = Moves.front().Move;
  Moves.pop_front();
  return true;
}

EFI_HANDLE InstallPointer(const PointerConfig &Config) {
  EFI_BOOT_SERVICES *Services = SystemTable()->BootServices;
  // gHook keeps the shutdown hook from being added again when a later boot installs a pointer.
  if (gHook < 0) {
    gHook = AddShutdownHook([] { gPointer.reset(); });
  }
  if (gPointer != nullptr) return nullptr;  // one device per boot
  auto Device = std::make_unique<PointerDevice>();
  Device->Mode = {Config.ResolutionX, Config.ResolutionY, Config.ResolutionZ, TRUE, TRUE};
  Device->Protocol = {PointerReset, PointerGetState, nullptr, &Device->Mode};
  if (Services->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForInput, nullptr, &Device->Protocol.WaitForInput) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  // A null handle makes InstallProtocolInterface create a new one and store it in Handle.
  EFI_HANDLE Handle = Config.OnConsoleIn ? SystemTable()->ConsoleInHandle : nullptr;
  if (Services->InstallProtocolInterface(&Handle, &gEfiSimplePointerProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Device->Protocol) != EFI_SUCCESS) {
    Services->CloseEvent(Device->Protocol.WaitForInput);
    return nullptr;
  }
  Device->Handle = Handle;
  PointerDevice *Raw = Device.get();
  // The lambda holds the raw pointer because Device is emptied by the move below; the object
  // itself stays put. It reports whether the script has run out of moves.
  MarkInputEvent(Raw->Protocol.WaitForInput, [Raw] { return Raw->Script.Pending() == 0; });
  gPointer = std::move(Device);
  return Handle;
}

PointerScript *ConsolePointer() { return gPointer != nullptr ? &gPointer->Script : nullptr; }

EFI_SIMPLE_POINTER_PROTOCOL *PointerProtocol() { return gPointer != nullptr ? &gPointer->Protocol : nullptr; }

}  // namespace host
