// Driver-model helpers shared by the network drivers.
#include "NicHelpers.h"

#include "../../library/devicepath/DevicePath.h"
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../uefi/Protocol/DevicePath.h"
#include "../../uefi/Protocol/DriverBinding.h"
#include "../../uefi/Protocol/ManagedNetwork.h"
#include "../../uefi/Protocol/ServiceBinding.h"
#include "../../uefi/Protocol/SimpleNetwork.h"
#include "FormatNumbers.h"

// Wraps boot-services calls for network drivers: finding the NIC behind a child, making and
// destroying service-binding children, reading the MAC address and VLAN id, watching for protocols
// and unloading. The MAC string is built from the address reader and the VLAN walk. The address
// reader tries the simple network protocol first and falls back to a temporary managed-network
// child, which it makes and destroys through the binding helpers. Nothing is kept between calls,
// so what a helper returns, such as an event, a child or a string, is the caller's to release.
EFI_HANDLE FindNicHandle(EFI_HANDLE Controller, const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // The firmware allocates the entry list from pool, which is why it is released below whether or
  // not a match was found.
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, Protocol, &Entries, &Count))) return nullptr;
  EFI_HANDLE Nic = nullptr;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Nic = Entries[Index].ControllerHandle;
      break;
    }
  }
  PoolRelease(Entries);
  return Nic;
}

UINT16 VlanIdOfHandle(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathOfHandle(Handle);
  if (Node == nullptr) return 0;
  while (Node->Type != END_DEVICE_PATH_TYPE) {
    // The length is stored as two bytes with no alignment promised, hence the unaligned read.
    UINT16 Length = GetUnaligned16(Node->Length);
    // A node shorter than its header would never let the walk move on.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP) {
      // The id is the two bytes right after the node header, so a node too short to hold them
      // counts as having no VLAN.
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(UINT16)) return 0;
      return GetUnaligned16(reinterpret_cast<const UINT8 *>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    }
    Node = DevicePathNodeNext(Node);
  }
  return 0;
}

namespace {

EFI_STATUS OpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                              EFI_SERVICE_BINDING_PROTOCOL **Binding) {
  VOID *Interface = nullptr;
  // A GET_PROTOCOL open needs no matching close, so both callers can simply drop the interface
  // after use.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  *Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

// The mode of the simple network interface on Controller or along its device path; EFI_NOT_FOUND when
// there is none.
EFI_STATUS SimpleNetworkMode(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_MODE **Mode) {
  VOID *Interface = nullptr;
  // The controller itself is asked first; only when it lacks the protocol is its device path
  // searched.
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &Interface))) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Controller);
    if (Path == nullptr) return EFI_NOT_FOUND;
    EFI_HANDLE Device = nullptr;
    // This finds the handle with the protocol whose path is the longest leading part of Path, so a
    // controller whose path extends the NIC's path still reaches the NIC. Only the local Path
    // pointer is moved on.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Path, &Device))) return EFI_NOT_FOUND;
    if (EFI_ERROR(gBS->HandleProtocol(Device, &gEfiSimpleNetworkProtocolGuid, &Interface))) return EFI_NOT_FOUND;
  }
  auto *Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
  if (Snp->Mode == nullptr) return EFI_NOT_FOUND;
  *Mode = Snp->Mode;
  return EFI_SUCCESS;
}

// Reads the simple network mode through a managed-network child made for the purpose.
EFI_STATUS ManagedNetworkMode(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_MODE *Mode) {
  // A null handle asks the service binding to create a new handle for the child.
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      CreateBindingChild(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface);
  if (!EFI_ERROR(Status)) {
    auto *Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
    // Null means the managed-network configuration is not wanted, only the simple network mode.
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    // An unconfigured child still reports the interface's mode.
    if (Status == EFI_NOT_STARTED) Status = EFI_SUCCESS;
  }
  // Runs whether or not the read worked, so no child stays behind. Its own status is dropped in
  // favour of the read's result.
  DestroyBindingChild(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, Child);
  return Status;
}

}  // namespace

EFI_STATUS CreateBindingChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                              EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Binding);
  if (EFI_ERROR(Status)) return Status;
  return Binding->CreateChild(Binding, ChildHandle);
}

EFI_STATUS DestroyBindingChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                               EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Binding);
  if (EFI_ERROR(Status)) return Status;
  return Binding->DestroyChild(Binding, ChildHandle);
}

// Notify is signalled once even when no instance exists, so it must cope with finding none.
EFI_EVENT NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                  VOID **Registration) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, Context, &Event))) return nullptr;
  VOID *Local = nullptr;
  // The registration call needs somewhere to store its key. A caller that passes null gets its
  // event all the same, but the key is lost with Local on return.
  if (EFI_ERROR(gBS->RegisterProtocolNotify(Protocol, Event, Registration != nullptr ? Registration : &Local))) {
    // Without a registration the event would never fire for an installation, so it is closed
    // rather than handed out.
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // An instance installed before the registration is seen too.
  gBS->SignalEvent(Event);
  return Event;
}

EFI_STATUS ReadNicMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *AddressSize) {
  if (Controller == nullptr || Mac == nullptr || AddressSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  // Mode points at the interface's own data here, so the address is copied out and the pointer is
  // not kept.
  if (!EFI_ERROR(SimpleNetworkMode(Controller, &Mode))) {
    *AddressSize = Mode->HwAddressSize;
    // The whole fixed-size address field is copied; only the first *AddressSize bytes are
    // meaningful.
    MemoryCopy(Mac, &Mode->CurrentAddress, sizeof(EFI_MAC_ADDRESS));
    return EFI_SUCCESS;
  }
  EFI_SIMPLE_NETWORK_MODE Read;
  MemoryZero(&Read, sizeof Read);
  // Read is filled by copy, so it stays usable after the temporary child is gone.
  EFI_STATUS Status = ManagedNetworkMode(Controller, &Read);
  if (EFI_ERROR(Status)) return Status;
  *AddressSize = Read.HwAddressSize;
  MemoryCopy(Mac, &Read.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  return EFI_SUCCESS;
}

EFI_STATUS FormatNicMacString(EFI_HANDLE Controller, CHAR16 **String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS Mac;
  UINTN AddressSize = 0;
  EFI_STATUS Status = ReadNicMacAddress(Controller, &Mac, &AddressSize);
  if (EFI_ERROR(Status)) return Status;
  // The size comes from the network driver and bounds the loop over Mac.Addr, so a larger one must
  // stop here.
  if (AddressSize > sizeof(Mac.Addr)) return EFI_DEVICE_ERROR;
  // Two digits per byte, and room for "\" and four VLAN digits and the terminator.
  UINTN Characters = 2 * (AddressSize + 3);
  // For a 6-byte address this is 2 * (6 + 3) = 18 characters: 12 digits, the backslash, 4 VLAN
  // digits and the terminator, with none to spare.
  auto *Text = static_cast<CHAR16 *>(PoolAlloc(Characters * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Cursor = Text;
  for (UINTN Index = 0; Index < AddressSize; ++Index) {
    // The room left is passed in bytes. Each call also writes a terminator, which the next pair of
    // digits overwrites because Cursor moves by only two.
    FormatHexFixedWidth(Cursor, (Characters - (Cursor - Text)) * sizeof(CHAR16), Mac.Addr[Index], 2);
    Cursor += 2;
  }
  *Cursor = 0;
  UINT16 VlanId = VlanIdOfHandle(Controller);
  // Id 0 stands for no VLAN, so the string then ends after the MAC digits.
  if (VlanId != 0) {
    *Cursor++ = u'\\';
    FormatHexFixedWidth(Cursor, (Characters - (Cursor - Text)) * sizeof(CHAR16), VlanId, 4);
  }
  *String = Text;
  return EFI_SUCCESS;
}

EFI_STATUS UnloadNetworkDriver(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Bindings = nullptr;
  UINTN BindingCount = 0;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &BindingCount, &Bindings);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  // The handle list is taken once, before any disconnecting, and serves every binding of the
  // image.
  Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    PoolRelease(Bindings);
    return Status;
  }
  for (UINTN Index = 0; Index < BindingCount; ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Bindings[Index], &gEfiDriverBindingProtocolGuid, &Interface))) continue;
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
    // Bindings of other images are left alone.
    if (Binding->ImageHandle != ImageHandle) continue;
    // Each handle is tried, since nothing here records which ones the driver manages. The null
    // child asks for all children to go too, and the status is ignored so that one handle cannot
    // stop the rest.
    for (UINTN Handle = 0; Handle < HandleCount; ++Handle) {
      gBS->DisconnectController(Handles[Handle], Binding->DriverBindingHandle, nullptr);
    }
    // Everything on the binding's handle is read before anything goes: the handle may vanish with its
    // last protocol.
    EFI_HANDLE BindingHandle = Bindings[Index];
    VOID *Name = nullptr;
    VOID *Name2 = nullptr;
    // Null marks a protocol that is absent, and its uninstall is then skipped.
    if (EFI_ERROR(gBS->HandleProtocol(BindingHandle, &gEfiComponentNameProtocolGuid, &Name))) Name = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(BindingHandle, &gEfiComponentName2ProtocolGuid, &Name2))) Name2 = nullptr;
    if (Name != nullptr) gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentNameProtocolGuid, Name);
    if (Name2 != nullptr) gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentName2ProtocolGuid, Name2);
    gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
  }
  PoolRelease(Handles);
  PoolRelease(Bindings);
  return EFI_SUCCESS;
}
