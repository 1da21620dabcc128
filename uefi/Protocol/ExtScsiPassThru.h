// Extended SCSI pass-through protocol (UEFI Specification 2.10, section 15.7).
#pragma once
#include "../Base.h"
#include "DevicePath.h"

// Sends SCSI commands to the targets on a channel and enumerates those targets. A caller finds a
// target with GetNextTargetLun or GetNextTarget, fills a request packet for PassThru, then reads
// transfer lengths and status bytes back from the same packet. BuildDevicePath and GetTargetLun
// convert between a target address and its device path node.
#define EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID                                       \
  {                                                                                \
    0x143B7632, 0xB81B, 0x4CB7, { 0xAB, 0xD3, 0xB6, 0x25, 0xA5, 0xB9, 0xBF, 0xFE } \
  }

#define TARGET_MAX_BYTES 0x10

#define EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL 0x0001
#define EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL 0x0002
#define EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO 0x0004

#define EFI_EXT_SCSI_DATA_DIRECTION_READ 0
#define EFI_EXT_SCSI_DATA_DIRECTION_WRITE 1
#define EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL 2

struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;
  UINT32 Attributes;
  // 0 and 1 both mean no alignment; otherwise a power of two, so 4 requires buffer addresses
  // divisible by 4.
  UINT32 IoAlign;
};

struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  UINT64 Timeout;  // 100 ns units; 0 waits without limit
  VOID *InDataBuffer;
  VOID *OutDataBuffer;
  VOID *SenseData;
  VOID *Cdb;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  UINT8 SenseDataLength;
};

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE *Mode;
  // With an Event and non-blocking support the call can return before the command completes, so
  // the packet and its buffers must stay valid until the event is signalled.
  EFI_STATUS(*PassThru)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet,
   EFI_EVENT Event);
  // Enumeration starts with all 16 Target bytes set to 0xFF; passing each result back in yields
  // the next pair, until EFI_NOT_FOUND.
  EFI_STATUS (*GetNextTargetLun)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target, UINT64 *Lun);
  EFI_STATUS(*BuildDevicePath)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS(*GetTargetLun)
  (EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT8 **Target, UINT64 *Lun);
  EFI_STATUS (*ResetChannel)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This);
  EFI_STATUS (*ResetTargetLun)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 *Target, UINT64 Lun);
  EFI_STATUS (*GetNextTarget)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *This, UINT8 **Target);
};

inline constexpr EFI_GUID gEfiExtScsiPassThruProtocolGuid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
