// The VLAN configuration driver's records and routines (the tests drive them through the image).
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/HiiConfig.h"
#include "uefi/Protocol/VlanConfig.h"

#define VLAN_FORM_PRIVATE_SIGNATURE SIGNATURE_32('V', 'C', 'P', 'D')
inline constexpr UINT16 VLAN_MAX_ID = 4094;
inline constexpr UINT8 VLAN_MAX_PRIORITY = 7;
inline constexpr UINTN VLAN_MAX_LISTED = 100;
// List row i is check box i + 3 over RemoveMarks[i] (offset i + 3).
inline constexpr UINTN VLAN_LIST_FIRST_QUESTION = 3;

#pragma pack(push, 1)
struct VLAN_NV_DATA {
  UINT16 VlanId;
  UINT8 Priority;
  UINT8 RemoveMarks[VLAN_MAX_LISTED];
  UINT8 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_NV_DATA) == 104);

// One per controller, installed on it under VlanPrivateTag.
struct VLAN_FORM_PRIVATE {
  UINT32 Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL VlanFormAccess;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE FormChild;
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath;
  EFI_HANDLE Controller;
  EFI_HANDLE DriverHandle;
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath;
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig;
  CHAR16 *MacText;
  UINT16 VlanCount;
  UINT16 VlanIds[VLAN_MAX_LISTED];
  // The string of each list row, reused at every rebuild (0: not made yet).
  EFI_STRING_ID ListStrings[VLAN_MAX_LISTED];
};

extern const EFI_GUID VlanPrivateTag;
extern EFI_DRIVER_BINDING_PROTOCOL VlanFormBinding;

EFI_STATUS InitializeVlanImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS VlanBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS VlanBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS VlanBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN ChildCount,
                           EFI_HANDLE *ChildHandles);
EFI_STATUS InstallVlanForm(VLAN_FORM_PRIVATE *Private);
EFI_STATUS RemoveVlanForm(VLAN_FORM_PRIVATE *Private);
// Regenerates the list of configured VLANs (the first 100 Find returns) between the form's labels.
EFI_STATUS RebuildVlanList(VLAN_FORM_PRIVATE *Private);
BOOLEAN IsVlanFormSet(const EFI_GUID *Guid);
