// EFI_VLAN_CONFIG_PROTOCOL: the VLANs configured on a NIC (UEFI 2.10, 28.4).
#pragma once
#include "../Uefi.h"

// Gives access to the VLANs of one network interface: Set adds a VLAN or changes its priority,
// Find lists them and Remove deletes one by its ID.
#define EFI_VLAN_CONFIG_PROTOCOL_GUID                                              \
  {                                                                                \
    0x9e23d768, 0xd2f3, 0x4366, { 0x9f, 0xc3, 0x3a, 0x7a, 0xba, 0x86, 0x43, 0x74 } \
  }

struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};

struct EFI_VLAN_CONFIG_PROTOCOL;
typedef EFI_STATUS (*EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority);
// A null VlanId asks for all VLANs; otherwise just that one is looked up. Entries receives a pool
// array of NumberOfVlan records, which the caller frees.
typedef EFI_STATUS (*EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                           EFI_VLAN_FIND_DATA **Entries);
typedef EFI_STATUS (*EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);

struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};

inline constexpr EFI_GUID gEfiVlanConfigProtocolGuid = EFI_VLAN_CONFIG_PROTOCOL_GUID;
