// NVM Express pass-thru protocol (UEFI Specification 2.10, section 13.15).
#pragma once
#include "../SystemTable.h"

// Declares the call table through which a caller sends raw NVMe commands to a controller. The
// caller fills a command, points a packet at it and at a completion record, and hands the packet
// to PassThru, which leaves the controller's answer in that record. Namespace ids come from
// GetNextNamespace or from a device path.
#define EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID                                    \
  {                                                                                \
    0x52C78312, 0x8EDC, 0x4233, { 0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5 } \
  }

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

// Cdw0: bits 0-7 opcode, 8-9 fused operation.
struct EFI_NVM_EXPRESS_COMMAND {
  UINT32 Cdw0;
  UINT8 Flags;  // which of the dwords below are valid
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
// A dword whose bit is clear in Flags is not taken from the command. Using Cdw10 and Cdw11 means
// Flags = 0x04 | 0x08 = 0x0C.
#define CDW2_VALID 0x01
#define CDW3_VALID 0x02
#define CDW10_VALID 0x04
#define CDW11_VALID 0x08
#define CDW12_VALID 0x10
#define CDW13_VALID 0x20
#define CDW14_VALID 0x40
#define CDW15_VALID 0x80

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

#define NVME_ADMIN_QUEUE 0x00
#define NVME_IO_QUEUE 0x01

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // units of 100 ns; 0 waits for ever
  VOID *TransferBuffer;
  UINT32 TransferLength;
  VOID *MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND *NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION *NvmeCompletion;
};

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE *Mode;
  // With a null Event the call blocks until the command ends; otherwise the packet and its buffers
  // must stay alive until Event is signalled.
  EFI_STATUS(*PassThru)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet,
   EFI_EVENT Event);
  // *NamespaceId is in and out: start with 0xFFFFFFFF, then pass back the previous answer.
  EFI_STATUS (*GetNextNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *NamespaceId);
  EFI_STATUS(*BuildDevicePath)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 NamespaceId, EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  EFI_STATUS(*GetNamespace)
  (EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT32 *NamespaceId);
};

inline constexpr EFI_GUID gEfiNvmExpressPassThruProtocolGuid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;
