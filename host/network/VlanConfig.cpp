// The host's VLAN configuration protocol (see VlanConfig.h).
#include "host/network/VlanConfig.h"

#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::network {
namespace {

// Ids 0 to 4094 pass the range checks in SetVlan, FindVlan and RemoveVlan; 4095 is reserved by
// IEEE 802.1Q and is refused.
constexpr UINT16 kMaxVlanId = 4094;
// The priority field of a VLAN tag is three bits wide, so 0 to 7 is its whole range.
constexpr UINT8 kMaxPriority = 7;

// Path's buffer is itself the installed device path interface, so it must neither be resized nor
// freed while the protocol is on Handle. Map nodes do not move, which keeps both Path and Handle
// in place as other VLANs come and go.
struct VlanChildRecord {
  UINT8 Priority = 0;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> Path;
  Nic *Network = nullptr;  // the tagged managed network on the handle (null over a handle that is no NIC)
};

// The firmware holds a pointer to Protocol inside this record, so the record must stay at one
// address; that is why the list holds unique_ptr and not the records themselves.
struct VlanConfigRecord {
  EFI_VLAN_CONFIG_PROTOCOL Protocol{};  // first: the interface leads back to the record
  EFI_HANDLE Nic = nullptr;
  std::map<UINT16, VlanChildRecord> Vlans;
};

std::vector<std::unique_ptr<VlanConfigRecord>> &Records() {
  static std::vector<std::unique_ptr<VlanConfigRecord>> All;
  return All;
}

VlanConfigRecord *RecordOf(EFI_HANDLE Nic) {
  for (auto &R : Records()) {
    if (R->Nic == Nic) return R.get();
  }
  return nullptr;
}

EFI_BOOT_SERVICES *BS() { return SystemTable()->BootServices; }

// The NIC's device path with a VLAN node before its end.
std::vector<UINT8> ChildPath(EFI_HANDLE Nic, UINT16 VlanId) {
  VOID *Interface = nullptr;
  std::vector<UINT8> Path;
  // A handle without a device path still gets a child path, made of just the VLAN node and the end
  // node.
  if (BS()->HandleProtocol(Nic, &gEfiDevicePathProtocolGuid, &Interface) == EFI_SUCCESS) {
    // Bytes 2 and 3 of a node are its length, low byte first; the walk copies whole nodes and
    // stops at the first end node, which is left out because a new one follows the VLAN node.
    for (auto *N = static_cast<const UINT8 *>(Interface); N[0] != END_DEVICE_PATH_TYPE; N += N[2] | N[3] << 8)
      Path.insert(Path.end(), N, N + (N[2] | N[3] << 8));
  }
  // The node is 6 bytes long and carries the id low byte first: VLAN 300 (0x012C) is stored as
  // 0x2C, 0x01.
  const UINT8 Node[6] = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, (UINT8)VlanId, (UINT8)(VlanId >> 8)};
  Path.insert(Path.end(), Node, Node + 6);
  const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  return Path;
}

EFI_STATUS SetVlan(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) {
  if (This == nullptr || VlanId > kMaxVlanId || Priority > kMaxPriority) return EFI_INVALID_PARAMETER;
  auto *Record = reinterpret_cast<VlanConfigRecord *>(This);
  auto Found = Record->Vlans.find(VlanId);
  // Setting a VLAN that exists changes just its priority; its child handle and path stay, so
  // whatever is bound to them is not disturbed.
  if (Found != Record->Vlans.end()) {
    Found->second.Priority = Priority;
    if (Found->second.Network != nullptr) SetVlanPriority(Found->second.Network, Priority);
    return EFI_SUCCESS;
  }
  // The entry goes into the map before the install, because the firmware is given addresses inside
  // it; both failure paths below must therefore erase it again.
  VlanChildRecord &Child = Record->Vlans[VlanId];
  Child.Priority = Priority;
  Child.Path = ChildPath(Record->Nic, VlanId);
  // Child.Handle is still null here, which asks the firmware to create a new handle and store it
  // in the entry.
  EFI_STATUS Status = BS()->InstallProtocolInterface(&Child.Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     Child.Path.data());
  if (EFI_ERROR(Status)) {
    Record->Vlans.erase(VlanId);
    return Status;
  }
  if (Nic *Parent = NicOfHandle(Record->Nic)) {
    Child.Network = InstallVlanNic(Parent, Child.Handle, VlanId, Priority);
    // Undo in reverse order: the path comes off the handle while its buffer is alive, and then the
    // entry that owns the buffer goes.
    if (Child.Network == nullptr) {
      BS()->UninstallProtocolInterface(Child.Handle, &gEfiDevicePathProtocolGuid, Child.Path.data());
      Record->Vlans.erase(VlanId);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindVlan(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                    EFI_VLAN_FIND_DATA **Entries) {
  if (This == nullptr || NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
  if (VlanId != nullptr && *VlanId > kMaxVlanId) return EFI_INVALID_PARAMETER;
  auto *Record = reinterpret_cast<VlanConfigRecord *>(This);
  std::vector<EFI_VLAN_FIND_DATA> Out;
  // The map is ordered, so entries come out by ascending id; a null VlanId selects all of them,
  // otherwise at most one matches.
  for (const auto &[Id, Child] : Record->Vlans) {
    if (VlanId == nullptr || *VlanId == Id) Out.push_back({Id, Child.Priority});
  }
  *NumberOfVlan = 0;
  *Entries = nullptr;
  // The outputs are cleared above, so a caller that gets an error from here on sees a count of 0
  // and a null list.
  if (Out.empty()) return EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  // The result is copied to pool memory, which outlives this call and is the caller's to free.
  EFI_STATUS Status = BS()->AllocatePool(EfiBootServicesData, Out.size() * sizeof(EFI_VLAN_FIND_DATA), &Buffer);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Buffer, Out.data(), Out.size() * sizeof(EFI_VLAN_FIND_DATA));
  *NumberOfVlan = (UINT16)Out.size();
  *Entries = static_cast<EFI_VLAN_FIND_DATA *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveVlan(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) {
  if (This == nullptr || VlanId > kMaxVlanId) return EFI_INVALID_PARAMETER;
  auto *Record = reinterpret_cast<VlanConfigRecord *>(This);
  auto Found = Record->Vlans.find(VlanId);
  if (Found == Record->Vlans.end()) return EFI_NOT_FOUND;
  EFI_HANDLE Handle = Found->second.Handle;
  // Whatever runs on the VLAN device goes first; a VLAN still in use stays.
  BS()->DisconnectController(Handle, nullptr, nullptr);
  if (Found->second.Network != nullptr) {
    EFI_STATUS Status = RemoveVlanNic(Found->second.Network);
    if (EFI_ERROR(Status)) return Status;
    // Cleared at once, so that if the uninstall below fails, a second RemoveVlan does not remove
    // the same network again.
    Found->second.Network = nullptr;
  }
  // The uninstall must name the very pointer that was installed, so the entry that owns Path is
  // erased after it succeeds.
  EFI_STATUS Status = BS()->UninstallProtocolInterface(Handle, &gEfiDevicePathProtocolGuid, Found->second.Path.data());
  if (EFI_ERROR(Status)) return Status;
  Record->Vlans.erase(Found);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallVlanConfig(EFI_HANDLE Nic) {
  std::vector<std::unique_ptr<VlanConfigRecord>> &All = Records();
  for (auto It = All.begin(); It != All.end(); ++It) {
    if ((*It)->Nic == Nic) {
      All.erase(It);  // a handle of an earlier boot
      break;
    }
  }
  auto Record = std::make_unique<VlanConfigRecord>();
  Record->Protocol = {SetVlan, FindVlan, RemoveVlan};
  Record->Nic = Nic;
  // The install takes the handle by address; a handle that is not null gets the protocol added to
  // it instead of a new handle being made.
  EFI_HANDLE Handle = Nic;
  EFI_STATUS Status =
      BS()->InstallProtocolInterface(&Handle, &gEfiVlanConfigProtocolGuid, EFI_NATIVE_INTERFACE, &Record->Protocol);
  // Moving the unique_ptr does not move the record, so the installed interface pointer stays
  // valid. After a failed install the record is freed on return.
  if (!EFI_ERROR(Status)) All.push_back(std::move(Record));
  return Status;
}

std::map<UINT16, UINT8> VlansOf(EFI_HANDLE Nic) {
  std::map<UINT16, UINT8> Out;
  if (VlanConfigRecord *Record = RecordOf(Nic)) {
    for (const auto &[Id, Child] : Record->Vlans) Out[Id] = Child.Priority;
  }
  return Out;
}

// Null stands both for a NIC without a record and for an id that is not configured.
EFI_HANDLE VlanChild(EFI_HANDLE Nic, UINT16 VlanId) {
  VlanConfigRecord *Record = RecordOf(Nic);
  if (Record == nullptr) return nullptr;
  auto Found = Record->Vlans.find(VlanId);
  return Found == Record->Vlans.end() ? nullptr : Found->second.Handle;
}

}  // namespace host::network
