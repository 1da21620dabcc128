// Connecting drivers to controllers through their driver binding protocols, and disconnecting them.
#include "Core.h"

#include <algorithm>

namespace host::core {
namespace {

// Only compares pointers and never reads through Binding, so ConnectCore can ask about a binding
// whose interface was removed after its list was built.
bool BindingInstalled(EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  auto It = P().Protocols.find(gEfiDriverBindingProtocolGuid);
  if (It == P().Protocols.end()) return false;
  for (Interface *I : It->second->Interfaces) {
    if (I->Pointer == Binding) return true;
  }
  return false;
}

// Null covers both a handle that is not live and a live one without a driver binding. ConnectCore
// drops such an entry from its candidates and DisconnectCore skips that driver.
EFI_DRIVER_BINDING_PROTOCOL *BindingOn(EFI_HANDLE H) {
  Handle *Record = AsHandle(H);
  if (Record == nullptr) return nullptr;
  Interface *I = FindInterface(Record, gEfiDriverBindingProtocolGuid);
  return I ? static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(I->Pointer) : nullptr;
}

// Handles that the controller's drivers created as its children.
std::vector<EFI_HANDLE> ChildrenOf(Handle *Controller, EFI_HANDLE Driver) {
  std::vector<EFI_HANDLE> Children;
  for (Interface *I : Controller->Interfaces) {
    for (const OpenEntry &O : I->Opens) {
      if (!(O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) continue;
      // A null Driver accepts the children of every agent, which the recursive connect relies on.
      if (Driver != nullptr && O.Agent != Driver) continue;
      if (!ValidHandle(O.Controller)) continue;
      // A child that opened several protocols of the controller has one entry for each, but is
      // listed once so that Stop receives it once.
      if (std::find(Children.begin(), Children.end(), O.Controller) == Children.end()) {
        Children.push_back(O.Controller);
      }
    }
  }
  return Children;
}

EFI_STATUS BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  // A due timer may run notify functions here, so the handle is checked only afterwards, in
  // ConnectCore.
  HOST_ENTER();
  return ConnectCore(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}

EFI_STATUS BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  HOST_ENTER();
  return DisconnectCore(ControllerHandle, DriverImageHandle, ChildHandle);
}

}  // namespace

EFI_STATUS ConnectCore(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                       BOOLEAN Recursive) {
  if (AsHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  // Candidates in priority order: the caller's list first, then every binding by descending Version.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Drivers;
  // The first position wins: if the caller lists B and the sorted bindings are A, B, the result is
  // B, A.
  auto Add = [&](EFI_DRIVER_BINDING_PROTOCOL *Binding) {
    if (Binding != nullptr && std::find(Drivers.begin(), Drivers.end(), Binding) == Drivers.end()) {
      Drivers.push_back(Binding);
    }
  };
  if (DriverImageHandle != nullptr) {
    for (UINTN Index = 0; DriverImageHandle[Index] != nullptr; ++Index) Add(BindingOn(DriverImageHandle[Index]));
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Others;
  auto It = P().Protocols.find(gEfiDriverBindingProtocolGuid);
  if (It != P().Protocols.end()) {
    for (Interface *I : It->second->Interfaces)
      Others.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(I->Pointer));
  }
  // Stable, so bindings of equal Version keep their installation order.
  std::stable_sort(Others.begin(), Others.end(), [](EFI_DRIVER_BINDING_PROTOCOL *A, EFI_DRIVER_BINDING_PROTOCOL *B) {
    return A->Version > B->Version;
  });
  for (EFI_DRIVER_BINDING_PROTOCOL *Binding : Others) Add(Binding);

  // After each start the controller may suit drivers that declined it before, so scan again from the top.
  std::vector<bool> Used(Drivers.size(), false);
  bool Started = false;
  // Each pass starts at most one driver. With A, B where A declines and B starts, the next pass
  // asks A again. The loop ends when a pass finds no taker.
  for (;;) {
    bool Found = false;
    for (size_t Index = 0; Index < Drivers.size(); ++Index) {
      EFI_DRIVER_BINDING_PROTOCOL *Binding = Drivers[Index];
      // An earlier Start may have uninstalled this binding, so this test must come before Binding
      // is dereferenced.
      if (Used[Index] || !BindingInstalled(Binding)) continue;
      if (Binding->Supported(Binding, Controller, Remaining) != EFI_SUCCESS) continue;
      // Marked before Start and kept even if Start fails, so no driver is started twice and the
      // loop must end.
      Used[Index] = true;
      Found = true;
      if (Binding->Start(Binding, Controller, Remaining) == EFI_SUCCESS) Started = true;
      break;
    }
    if (!Found || AsHandle(Controller) == nullptr) break;
    // A remaining path names one child: the first driver that starts it is enough.
    if (Started && Remaining != nullptr && !IsEndNode(Remaining)) break;
  }
  // Reflects this controller alone; results from the recursive calls below are dropped.
  EFI_STATUS Status = Started ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (Recursive) {
    Handle *Record = AsHandle(Controller);
    if (Record != nullptr) {
      // ChildrenOf returns a separate list, so nested connects may change the open entries while
      // it is walked.
      for (EFI_HANDLE Child : ChildrenOf(Record, nullptr)) ConnectCore(Child, nullptr, nullptr, TRUE);
    }
  }
  return Status;
}

EFI_STATUS DisconnectCore(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  Handle *Record = AsHandle(Controller);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  if (DriverImageHandle != nullptr && !ValidHandle(DriverImageHandle)) return EFI_INVALID_PARAMETER;
  if (ChildHandle != nullptr && !ValidHandle(ChildHandle)) return EFI_INVALID_PARAMETER;

  // Agents are collected before any Stop call, because stopping a driver can change the open
  // entries being walked here.
  std::vector<EFI_HANDLE> Drivers;
  for (Interface *I : Record->Interfaces) {
    for (const OpenEntry &O : I->Opens) {
      if (!(O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) continue;
      if (DriverImageHandle != nullptr && O.Agent != DriverImageHandle) continue;
      if (std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end()) Drivers.push_back(O.Agent);
    }
  }
  // A controller that no matching driver manages counts as already disconnected.
  if (Drivers.empty()) return EFI_SUCCESS;

  UINTN Stopped = 0;
  for (EFI_HANDLE Driver : Drivers) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOn(Driver);
    // Looked up again for each driver, since the previous Stop may have removed the controller's
    // handle.
    Record = AsHandle(Controller);
    if (Binding == nullptr || Record == nullptr) continue;
    std::vector<EFI_HANDLE> Children = ChildrenOf(Record, Driver);
    // A driver that did not create ChildHandle is left running; if that holds for all of them, the
    // result is EFI_NOT_FOUND.
    if (ChildHandle != nullptr && std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) {
      continue;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    size_t ToStop = 0;
    if (!Children.empty()) {
      if (ChildHandle != nullptr) {
        // With three children, 1 differs from 3 and the controller stays started; if this was the
        // only child, 1 equals 1 and the controller is stopped too.
        ToStop = 1;
        Status = Binding->Stop(Binding, Controller, 1, &ChildHandle);
      } else {
        ToStop = Children.size();
        Status = Binding->Stop(Binding, Controller, Children.size(), Children.data());
      }
    }
    // The controller itself stops when all its children from this driver are gone.
    if (!EFI_ERROR(Status) && (ChildHandle == nullptr || ToStop == Children.size())) {
      Status = Binding->Stop(Binding, Controller, 0, nullptr);
    }
    if (!EFI_ERROR(Status)) ++Stopped;
  }
  // One driver stopped completely is enough for success, even if others failed or were skipped.
  return Stopped != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void InstallDriverServices(EFI_BOOT_SERVICES &Bs) {
  Bs.ConnectController = BsConnectController;
  Bs.DisconnectController = BsDisconnectController;
}

}  // namespace host::core
