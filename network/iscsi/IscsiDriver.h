// Driver-wide state and the per-controller context of the iSCSI initiator, as far as the session and
// attempt code needs them (the driver binding fills in the rest).
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/ExtScsiPassThru.h"
#include "../../uefi/Protocol/DriverBinding.h"
#include "../../uefi/Protocol/Dhcp6.h"
#include "../../uefi/Protocol/Dns4.h"
#include "../../uefi/Protocol/Dns6.h"
#include "../../uefi/Protocol/Tcp6.h"
#include "../../library/lists/Lists.h"
#include "IscsiAttempt.h"

struct ISCSI_SESSION_RECORD;

#define ISCSI_DRIVER_STATE_SCRATCH_CHARS 224

struct ISCSI_DRIVER_STATE {
  CHAR16 Scratch[ISCSI_DRIVER_STATE_SCRATCH_CHARS];
  LIST_LINK NicList;
  UINT8 NicCount;
  UINT8 CurrentNicIndex;
  UINT8 HighestNicIndex;
  BOOLEAN BindingIsIp6;
  BOOLEAN AttemptSelected;
  BOOLEAN MpioMode;
  UINT8 MpioCount;
  UINT8 MpioKrbCount;
  UINT8 SinglePathCount;
  UINT8 ValidSinglePathCount;
  UINT8 SelectedAttemptIndex;
  UINT8 AttemptCount;
  LIST_LINK AttemptList;
  CHAR8 InitiatorName[ISCSI_NAME_MAX_SIZE];
  UINTN InitiatorNameSize;
  // The context whose pass-through carries the selected attempt's disk; kept here so a later Start
  // never has to find it among other drivers' pass-through interfaces.
  struct ISCSI_CONTROLLER_CONTEXT *SelectedContext;
  // The ACPI table key of the boot firmware table this driver installed; 0: none.
  UINTN IbftTableKey;
};

// The image's driver state; null until the entry allocated it.
extern ISCSI_DRIVER_STATE *gIscsiDriverState;

#define ISCSI_CONTROLLER_CONTEXT_SIGNATURE SIGNATURE_32('I', 'S', 'D', 'A')

struct ISCSI_NIC_ENTRY {
  LIST_LINK Link;
  UINT32 MacLength;
  EFI_MAC_ADDRESS Mac;
  UINT8 NicIndex;
  UINT16 VlanId;
  UINTN PciBus;
  UINTN PciDevice;
  UINTN PciFunction;
  BOOLEAN Ip6Available;
};

struct ISCSI_CONTROLLER_CONTEXT {
  UINT32 Signature;
  EFI_HANDLE BindingHandle;  // the driver-binding handle: agent of every open
  EFI_HANDLE Controller;     // the NIC
  UINTN TagPlaceholder;
  EFI_EVENT ExitBootServicesEvent;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE PassThruMode;
  EFI_HANDLE ChildHandle;
  EFI_DEVICE_PATH_PROTOCOL *ChildDevicePath;
  EFI_HANDLE TcpChildHandle;
  ISCSI_SESSION_RECORD *Session;
  UINT8 IpVersion;  // of the binding that started it: 4 or 6
};

// The form's new attempt order (up to ISCSI_MAX_ATTEMPTS indices, ended by 0): the listed records move
// to the tail of the driver state's attempt list in that order and AttemptOrder is rewritten, the
// unlisted indices behind the listed ones in their old order. EFI_NOT_FOUND (nothing written) when
// AttemptOrder is missing or an index is not on the list.
EFI_STATUS CommitAttemptOrder(const UINT8 *NewOrder);
// Deletes the records at the marked positions (0..7) of the attempt list: each gets a default record
// again and leaves AttemptOrder. EFI_ABORTED when a counter would go below 0 (the records deleted
// before stay deleted, AttemptOrder is not rewritten).
EFI_STATUS DeleteMarkedAttempts(const BOOLEAN Marks[ISCSI_MAX_ATTEMPTS]);

// ---- Driver model --------------------------------------------------------------------------------------

// EFI_ISCSI_INITIATOR_NAME_PROTOCOL (UEFI 2.10, section 16.2).
struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL {
  EFI_STATUS (*Get)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS (*Set)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
};
// EFI_AUTHENTICATION_INFO_PROTOCOL (UEFI 2.10, section 36.8).
struct EFI_AUTHENTICATION_INFO_PROTOCOL {
  EFI_STATUS (*Get)(EFI_AUTHENTICATION_INFO_PROTOCOL *This, EFI_HANDLE ControllerHandle, VOID **Buffer);
  EFI_STATUS (*Set)(EFI_AUTHENTICATION_INFO_PROTOCOL *This, EFI_HANDLE ControllerHandle, VOID *Buffer);
};
inline constexpr EFI_GUID gEfiAuthenticationInfoProtocolGuid = {
    0x7671D9D0, 0x53DB, 0x4173, {0xAA, 0x69, 0x23, 0x27, 0xF2, 0x1F, 0x0B, 0xC7}};
inline constexpr EFI_GUID gIscsiIp4ControllerTagGuid = {
    0xFA3CDE4C, 0x87C2, 0x427D, {0xAE, 0xDE, 0x7D, 0xD0, 0x96, 0xC8, 0x8C, 0x58}};
inline constexpr EFI_GUID gIscsiIp6ControllerTagGuid = {
    0x28BE27E5, 0x66CC, 0x4A31, {0xA3, 0x15, 0xDB, 0x14, 0xC3, 0x74, 0x4D, 0x85}};

extern EFI_DRIVER_BINDING_PROTOCOL IscsiBindingV4;
extern EFI_DRIVER_BINDING_PROTOCOL IscsiBindingV6;
extern EFI_ISCSI_INITIATOR_NAME_PROTOCOL IscsiInitiatorNameService;

// The image entry: bindings, component names, the initiator-name protocol, the driver state, the
// default attempts and the authentication-info stub. EFI_ACCESS_DENIED when an iSCSI driver is loaded.
EFI_STATUS InitializeIscsiImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS UnloadIscsiImage(EFI_HANDLE ImageHandle);

// Supported, Start and Stop of both bindings, IpVersion 4 or 6.
EFI_STATUS CheckControllerForIscsi(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, UINT8 IpVersion);
EFI_STATUS StartIscsiOnController(EFI_HANDLE Agent, EFI_HANDLE Controller, UINT8 IpVersion);
EFI_STATUS StopIscsiOnController(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 IpVersion,
                                 UINTN ChildCount, EFI_HANDLE *Children);

ISCSI_NIC_ENTRY *FindNicByIndex(UINT8 Index);
// Whether the NIC can carry IPv6: the Ipv6Supported member of its network interface identifier (3.1), or
// the first byte of its adapter information's UNDI IPv6 support record; EFI_NOT_FOUND when neither tells.
EFI_STATUS NicSupportsIp6(EFI_HANDLE Controller, EFI_HANDLE Agent, BOOLEAN *Supported);
EFI_STATUS DropNicEntry(EFI_HANDLE Controller);

// "XX:XX:..:XX" of the MAC, then "\%04x" of a non-zero VLAN id (Text: ISCSI_MAC_TEXT_SIZE bytes).
VOID MacToText(const EFI_MAC_ADDRESS *Mac, UINT32 Length, UINT16 VlanId, CHAR8 Text[ISCSI_MAC_TEXT_SIZE]);
// The attempts of the started controller's NIC (the driver state's current NIC and binding version):
// loaded, refreshed and ordered by AttemptOrder. EFI_NOT_FOUND when none is usable.
EFI_STATUS LoadAttemptsForNic(ISCSI_CONTROLLER_CONTEXT *Context);
BOOLEAN NicNeedsDns(EFI_HANDLE Controller);
BOOLEAN NicNeedsDhcp(EFI_HANDLE Controller, UINT8 IpVersion);

// Exit-boot-services notification: resets the session's connections, nothing else.
VOID AbortOnExitBootServices(EFI_EVENT Event, VOID *Context);

// ---- Pass-through and initiator name -------------------------------------------------------------------

extern const EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThruSlotsTemplate;
// The context of a pass-through interface of this driver, or null when the signature does not match.
ISCSI_CONTROLLER_CONTEXT *ContextOfPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru);
// Lower-cases A-Z of Length bytes in place; a-z, 0-9, '.', '-', ':' only, at least 4 and "iqn." first.
EFI_STATUS LowerAndCheckIscsiName(CHAR8 *Text, UINTN Length);
