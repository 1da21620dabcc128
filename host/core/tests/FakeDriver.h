// A host-side driver for tests: binds to controllers carrying Consumes, optionally makes one child that
// carries Produces, and logs every binding call.
#pragma once
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "uefi/Protocol/DriverBinding.h"

// Supported, Start and Stop work through ordinary open-protocol calls, so the core's own open
// records decide whether the driver may bind, and the log shows the order of the calls that got
// through. Install has to run first, because its handle is the agent named when the thunks open
// and close Consumes. Start keeps the open that Supported only tries out, and Stop gives it back.
// Tests steer the outcome through Produces, MakeChild and RefuseStop.
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the binding pointer leads back to the record
  std::string Name;
  EFI_GUID Consumes;
  EFI_GUID Produces;
  std::vector<std::string> *Log;
  bool MakeChild = false;
  bool RefuseStop = false;
  EFI_HANDLE Child = nullptr;
  int ChildInterface = 0;

  FakeDriver(std::string DriverName, const EFI_GUID &Consumed, UINT32 Version, std::vector<std::string> *CallLog)
      : Binding{SupportedThunk, StartThunk, StopThunk, Version, nullptr, nullptr},
        Name(std::move(DriverName)),
        Consumes(Consumed),
        Produces{},
        Log(CallLog) {}

  // Publishes the binding on a new handle.
  EFI_STATUS Install() {
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status =
        Bs->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding);
    // The handle exists only once the install has returned; a connect before this point would open
    // protocols with a null agent.
    Binding.DriverBindingHandle = Handle;
    Binding.ImageHandle = Handle;
    return Status;
  }

  static FakeDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<FakeDriver *>(This); }

  static EFI_STATUS SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
    FakeDriver *Self = Of(This);
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    VOID *Interface;
    // A trial open: a missing protocol or a conflicting holder comes back as an error, which is
    // returned without a log entry.
    EFI_STATUS Status = Bs->OpenProtocol(Controller, &Self->Consumes, &Interface, This->DriverBindingHandle, Controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (Status != EFI_SUCCESS) return Status;
    // The trial must leave no record behind, or the same open in StartThunk would get
    // EFI_ALREADY_STARTED.
    Bs->CloseProtocol(Controller, &Self->Consumes, This->DriverBindingHandle, Controller);
    Self->Log->push_back(Self->Name + ".Supported");
    return EFI_SUCCESS;
  }

  static EFI_STATUS StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    FakeDriver *Self = Of(This);
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    VOID *Interface;
    EFI_STATUS Status = Bs->OpenProtocol(Controller, &Self->Consumes, &Interface, This->DriverBindingHandle, Controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (Status != EFI_SUCCESS) return Status;
    Self->Log->push_back(Self->Name + ".Start");
    if (Self->MakeChild) {
      Self->Child = nullptr;
      Bs->InstallProtocolInterface(&Self->Child, &Self->Produces, EFI_NATIVE_INTERFACE, &Self->ChildInterface);
      // This record ties the child to the controller, which is how the core knows what handles to
      // pass to StopThunk.
      Bs->OpenProtocol(Controller, &Self->Consumes, &Interface, This->DriverBindingHandle, Self->Child,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                              EFI_HANDLE *ChildBuffer) {
    FakeDriver *Self = Of(This);
    EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
    // Tested before anything is closed, so a refusal leaves the opens and the child in place.
    if (Self->RefuseStop) {
      Self->Log->push_back(Self->Name + ".Refused");
      return EFI_DEVICE_ERROR;
    }
    // With children given, the driver's own open stays; a call with zero children closes it.
    if (Children != 0) {
      for (UINTN Index = 0; Index < Children; ++Index) {
        // Closed before the uninstall, since the child's handle vanishes with its last protocol.
        Bs->CloseProtocol(Controller, &Self->Consumes, This->DriverBindingHandle, ChildBuffer[Index]);
        Bs->UninstallProtocolInterface(ChildBuffer[Index], &Self->Produces, &Self->ChildInterface);
      }
      Self->Child = nullptr;
      Self->Log->push_back(Self->Name + ".StopChildren");
      return EFI_SUCCESS;
    }
    Bs->CloseProtocol(Controller, &Self->Consumes, This->DriverBindingHandle, Controller);
    Self->Log->push_back(Self->Name + ".Stop");
    return EFI_SUCCESS;
  }
};
