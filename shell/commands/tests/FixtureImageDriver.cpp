// A bus driver image for the driver-model commands: loaded and started as a user loads a driver, it puts
// its binding and an "en-US" name on its image handle. Start opens the controller protocol BY_DRIVER and
// makes one child (opened BY_CHILD_CONTROLLER); Stop undoes both; Unload stops every controller first.
#include "FixtureImageDriver.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// The gChildren table carries the driver's state: Start fills an entry, Stop clears it, and Unload
// walks it to find what is still running. An entry counts as free while its Controller is null.
// ImageMain sets the handles in gBinding before publishing it, because Supported, Start and Stop
// all pass DriverBindingHandle as the agent of their opens and closes. The firmware then calls
// Supported before Start, and Stop through DisconnectController.
struct CHILD_RECORD {
  EFI_HANDLE Controller;
  EFI_HANDLE Child;
  EFI_DEVICE_PATH_PROTOCOL *Path;  // pool, installed on Child
};

// At most eight children exist at once; a ninth Start gets EFI_OUT_OF_RESOURCES.
constexpr UINTN kMostChildren = 8;
CHILD_RECORD gChildren[kMostChildren];
int gChildMarker;  // the child protocol's interface

// Tries the same BY_DRIVER open that Start makes, so a controller already held by a driver is
// refused with the firmware's own status. The open is closed again at once, or Start's open would
// fail.
EFI_STATUS Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &kFixtureImageControllerGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &kFixtureImageControllerGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// The controller's path with a Pci(0x1,0x0) node appended (pool), or null.
EFI_DEVICE_PATH_PROTOCOL *ChildPath(EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL *Parent = DevicePathOfHandle(Controller);
  if (Parent == nullptr) return nullptr;
  // Two nodes in one buffer: a 6-byte PCI node, whose function (0) comes before its device (1),
  // then the 4-byte end node, 10 bytes in all. Lengths are stored low byte first.
  UINT8 Node[10] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 1, END_DEVICE_PATH_TYPE,
                    END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  return DevicePathJoin(Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node));
}

EFI_STATUS Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  CHILD_RECORD *Record = nullptr;
  // The slot is looked for before anything is opened, so a full table needs no undo.
  for (CHILD_RECORD &Slot : gChildren) {
    if (Slot.Controller == nullptr) {
      Record = &Slot;
      break;
    }
  }
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &kFixtureImageControllerGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = ChildPath(Controller);
  // A null handle makes the install create a new one for the child.
  EFI_HANDLE Child = nullptr;
  Status = Path == nullptr ? EFI_OUT_OF_RESOURCES
                           : gBS->InstallMultipleProtocolInterfaces(&Child, &gEfiDevicePathProtocolGuid, Path,
                                                                    &kFixtureImageChildGuid, &gChildMarker, nullptr);
  if (!EFI_ERROR(Status)) {
    // Ties the child to the controller in the handle database; DisconnectController finds the
    // children to hand to Stop by these opens.
    Status = gBS->OpenProtocol(Controller, &kFixtureImageControllerGuid, &Interface, This->DriverBindingHandle, Child,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      // Must come before the path is released below, since the child handle still points to it.
      gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDevicePathProtocolGuid, Path, &kFixtureImageChildGuid,
                                               &gChildMarker, nullptr);
    }
  }
  // One undo for a missing path, a failed install and a failed child open. The table entry is
  // written only after this point, so a failed Start leaves its slot free.
  if (EFI_ERROR(Status)) {
    PoolRelease(Path);
    gBS->CloseProtocol(Controller, &kFixtureImageControllerGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  *Record = {Controller, Child, Path};
  return EFI_SUCCESS;
}

EFI_STATUS Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  // DisconnectController stops the children first, then calls again with none to give up the
  // controller itself.
  if (Count == 0) {
    return gBS->CloseProtocol(Controller, &kFixtureImageControllerGuid, This->DriverBindingHandle, Controller);
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    for (CHILD_RECORD &Slot : gChildren) {
      // A child that is not in the table is passed over without an error.
      if (Slot.Controller != Controller || Slot.Child != Children[Index]) continue;
      gBS->CloseProtocol(Controller, &kFixtureImageControllerGuid, This->DriverBindingHandle, Slot.Child);
      EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Slot.Child, &gEfiDevicePathProtocolGuid, Slot.Path,
                                                                   &kFixtureImageChildGuid, &gChildMarker, nullptr);
      // The path is released only once the uninstall succeeds; until then the handle still uses
      // it.
      if (EFI_ERROR(Status)) return Status;
      PoolRelease(Slot.Path);
      Slot = {};
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // Only the first two letters count, so "en", "en-US" and "en-GB" all match. The caller gets a
  // pointer to the literal, not a copy to free.
  if (Language[0] != 'e' || Language[1] != 'n') return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(FIXTURE_IMAGE_DRIVER_NAME);
  return EFI_SUCCESS;
}

EFI_STATUS GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

// The two null handles are filled in by ImageMain.
EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, 0x31, nullptr, nullptr};
EFI_COMPONENT_NAME2_PROTOCOL gNames = {GetDriverName, GetControllerName, "en-US"};

EFI_STATUS Unload(EFI_HANDLE ImageHandle) {
  for (CHILD_RECORD &Slot : gChildren) {
    if (Slot.Controller == nullptr) continue;
    // Ends in calls to Stop, which clears the slot in place. Passing ImageHandle selects this
    // driver because its binding sits on that same handle.
    EFI_STATUS Status = gBS->DisconnectController(Slot.Controller, ImageHandle, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  // Comes last: the disconnects above need the binding installed to reach Stop.
  return gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverBindingProtocolGuid, &gBinding,
                                                  &gEfiComponentName2ProtocolGuid, &gNames, nullptr);
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) return Status;
  gBinding.ImageHandle = ImageHandle;
  gBinding.DriverBindingHandle = ImageHandle;
  // The install takes the handle by address; a copy that is not null adds the protocols to the
  // existing image handle.
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gBinding,
                                                  &gEfiComponentName2ProtocolGuid, &gNames, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // Set only after the install succeeded, so Unload never has to remove protocols that were not
  // installed.
  Self->Unload = Unload;
  return EFI_SUCCESS;
}
