// The host's VLAN configuration protocol on a NIC: the VLANs (id and priority) live in the platform, so
// they stay across driver reconnects, and each configured VLAN has a child handle of the NIC whose device
// path is the NIC's path plus a VLAN node. Over a host NIC the child also carries the NIC's service
// bindings for that VLAN (InstallVlanNic): its frames are tagged on the wire.
#pragma once
#include <map>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/VlanConfig.h"

namespace host::network {

// Installs EFI_VLAN_CONFIG_PROTOCOL on the NIC handle with no VLAN configured.
EFI_STATUS InstallVlanConfig(EFI_HANDLE Nic);
// The VLAN ids configured on the NIC with their priorities, and their child handles.
std::map<UINT16, UINT8> VlansOf(EFI_HANDLE Nic);
EFI_HANDLE VlanChild(EFI_HANDLE Nic, UINT16 VlanId);

}  // namespace host::network
