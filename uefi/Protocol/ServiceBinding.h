// Service binding protocol (UEFI Specification 2.10, section 11.6): the shape every network service
// binding shares (managed network, ARP, IPv4, DHCPv4, ...). Each service names its own GUID in its header.
#pragma once
#include "../Base.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  // *ChildHandle null: a new handle is made; else the child protocol is added to that handle.
  EFI_STATUS (*CreateChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  EFI_STATUS (*DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
};
