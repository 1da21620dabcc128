// Driver-model chores every network driver repeats: from a child handle to its NIC, service-binding
// children, the NIC's MAC address and VLAN id, protocol-install notifications and the unload routine.
#pragma once
#include "../../uefi/Uefi.h"

// The controller of the first BY_DRIVER opening of Protocol on Controller (the NIC a driver was started
// on, seen from one of its children), or null.
EFI_HANDLE FindNicHandle(EFI_HANDLE Controller, const EFI_GUID *Protocol);

// VLAN id of the first messaging VLAN node of the handle's device path; 0 when there is none.
UINT16 VlanIdOfHandle(EFI_HANDLE Handle);

// Opens the service binding ServiceBindingGuid on Controller (GET_PROTOCOL, agent Image) and creates a
// child; *ChildHandle in: a handle to install on or null, out: the child. The first failing status.
EFI_STATUS CreateBindingChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                              EFI_HANDLE *ChildHandle);
// The same with DestroyChild.
EFI_STATUS DestroyBindingChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                               EFI_HANDLE ChildHandle);

// A signal event at TPL_CALLBACK running Notify(event, Context) for every installation of Protocol,
// signalled once at once so that an instance installed earlier is seen too. Null on failure. The
// caller closes the event.
EFI_EVENT NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                  VOID **Registration);

// The NIC's current MAC address and its size: from the simple network protocol on the controller or
// along its device path, else through a temporary managed-network child. The first failing status.
EFI_STATUS ReadNicMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *AddressSize);

// A new string of the MAC bytes as upper-case hex digits, then "\" and four hex digits of the VLAN id
// when there is one (e.g. 001122AABBCC\0005). Names the NIC's stored IPv4 configuration. The caller
// frees it. EFI_INVALID_PARAMETER for a null String.
EFI_STATUS FormatNicMacString(EFI_HANDLE Controller, CHAR16 **String);

// Unload routine of a network driver: for every driver binding of ImageHandle, disconnects its driver
// from every handle, then uninstalls the binding and the component-name protocols on its handle.
// Success once the handle list could be read.
EFI_STATUS UnloadNetworkDriver(EFI_HANDLE ImageHandle);
