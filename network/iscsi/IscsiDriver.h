// Driver-wide state and the per-controller context of the iSCSI initiator, as far as the session and
// attempt code needs them (the driver binding fills in the rest).
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/ExtScsiPassThru.h"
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
};

// The image's driver state; null until the entry allocated it.
extern ISCSI_DRIVER_STATE *gIscsiDriverState;

#define ISCSI_CONTROLLER_CONTEXT_SIGNATURE SIGNATURE_32('I', 'S', 'D', 'A')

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
