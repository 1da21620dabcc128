// iSCSI PDUs on the wire (RFC 3720, section 10): the 48-byte basic header segment is read and written
// by byte offset in network order, so no packed structs are needed.
#pragma once
#include "../../uefi/Uefi.h"

#define ISCSI_BHS_SIZE 48

// Opcodes (byte 0, low six bits). Initiator opcodes:
#define ISCSI_OPCODE_NOP_OUT 0x00
#define ISCSI_OPCODE_SCSI_COMMAND 0x01
#define ISCSI_OPCODE_LOGIN_REQUEST 0x03
#define ISCSI_OPCODE_DATA_OUT 0x05
// Target opcodes:
#define ISCSI_OPCODE_NOP_IN 0x20
#define ISCSI_OPCODE_SCSI_RESPONSE 0x21
#define ISCSI_OPCODE_LOGIN_RESPONSE 0x23
#define ISCSI_OPCODE_TEXT_RESPONSE 0x24
#define ISCSI_OPCODE_DATA_IN 0x25
#define ISCSI_OPCODE_R2T 0x31
#define ISCSI_OPCODE_ASYNC_MESSAGE 0x32
#define ISCSI_OPCODE_VENDOR_FIRST 0x3C
#define ISCSI_OPCODE_VENDOR_LAST 0x3E
#define ISCSI_OPCODE_REJECT 0x3F
#define ISCSI_OPCODE_MASK 0x3F
#define ISCSI_IMMEDIATE_BIT 0x40

// Byte 1 flags.
#define ISCSI_FLAG_FINAL 0x80
#define ISCSI_LOGIN_FLAG_TRANSIT 0x80
#define ISCSI_LOGIN_FLAG_CONTINUE 0x40
#define ISCSI_COMMAND_FLAG_READ 0x40
#define ISCSI_COMMAND_FLAG_WRITE 0x20
#define ISCSI_TASK_ATTR_SIMPLE 0x01
#define ISCSI_RESPONSE_FLAG_BIDI_OVERFLOW 0x10   // o
#define ISCSI_RESPONSE_FLAG_BIDI_UNDERFLOW 0x08  // u
#define ISCSI_RESPONSE_FLAG_OVERFLOW 0x04        // O
#define ISCSI_RESPONSE_FLAG_UNDERFLOW 0x02       // U
#define ISCSI_DATA_IN_FLAG_STATUS 0x01           // S

// Login stages.
#define ISCSI_SECURITY_NEGOTIATION 0
#define ISCSI_LOGIN_OPERATIONAL_NEGOTIATION 1
#define ISCSI_FULL_FEATURE_PHASE 3

#define ISCSI_RESERVED_TAG 0xFFFFFFFF

// Common offsets.
#define ISCSI_BHS_OPCODE 0
#define ISCSI_BHS_FLAGS 1
#define ISCSI_BHS_TOTAL_AHS_LENGTH 4
#define ISCSI_BHS_DATA_SEGMENT_LENGTH 5  // 24 bits
#define ISCSI_BHS_LUN 8
#define ISCSI_BHS_ISID 8   // login
#define ISCSI_BHS_TSIH 14  // login
#define ISCSI_BHS_TASK_TAG 16
#define ISCSI_BHS_TRANSFER_TAG 20     // data, R2T, NOP
#define ISCSI_BHS_CID 20              // login request
#define ISCSI_BHS_EXPECTED_LENGTH 20  // SCSI command
#define ISCSI_BHS_CMD_SN 24           // initiator PDUs
#define ISCSI_BHS_EXP_STAT_SN 28      // initiator PDUs
#define ISCSI_BHS_STAT_SN 24          // target PDUs
#define ISCSI_BHS_EXP_CMD_SN 28       // target PDUs
#define ISCSI_BHS_MAX_CMD_SN 32       // target PDUs
#define ISCSI_BHS_CDB 32              // SCSI command
#define ISCSI_BHS_STATUS_CLASS 36     // login response
#define ISCSI_BHS_STATUS_DETAIL 37
#define ISCSI_BHS_DATA_SN 36  // Data-In, Data-Out, R2T (R2TSN)
#define ISCSI_BHS_BUFFER_OFFSET 40
#define ISCSI_BHS_RESIDUAL_COUNT 44       // SCSI response, Data-In
#define ISCSI_BHS_BIDI_RESIDUAL_COUNT 40  // SCSI response
#define ISCSI_BHS_DESIRED_LENGTH 44       // R2T
#define ISCSI_BHS_RESPONSE 2              // SCSI response
#define ISCSI_BHS_STATUS 3                // SCSI response, Data-In

inline UINT32 IscsiGet32(const UINT8 *P) {
  return ((UINT32)P[0] << 24) | ((UINT32)P[1] << 16) | ((UINT32)P[2] << 8) | P[3];
}
inline UINT16 IscsiGet16(const UINT8 *P) { return (UINT16)(((UINT16)P[0] << 8) | P[1]); }
inline UINT32 IscsiGet24(const UINT8 *P) { return ((UINT32)P[0] << 16) | ((UINT32)P[1] << 8) | P[2]; }
inline VOID IscsiPut32(UINT8 *P, UINT32 V) {
  P[0] = (UINT8)(V >> 24);
  P[1] = (UINT8)(V >> 16);
  P[2] = (UINT8)(V >> 8);
  P[3] = (UINT8)V;
}
inline VOID IscsiPut16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}
inline VOID IscsiPut24(UINT8 *P, UINT32 V) {
  P[0] = (UINT8)(V >> 16);
  P[1] = (UINT8)(V >> 8);
  P[2] = (UINT8)V;
}
// Bytes of a data segment of Length with its pad to a multiple of 4.
inline UINT32 IscsiPaddedLength(UINT32 Length) { return (Length + 3u) & ~3u; }
