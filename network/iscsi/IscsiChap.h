// CHAP for the security stage of a login (RFC 3720 section 11.1.4, RFC 1994; MD5 only), one way and
// mutual. Secrets never leave the attempt record and the digest context.
#pragma once
#include "IscsiSession.h"

#define ISCSI_CHAP_STEP_START 0
#define ISCSI_CHAP_STEP_METHOD_ACCEPTED 1
#define ISCSI_CHAP_STEP_ALGORITHM_PROPOSED 2
#define ISCSI_CHAP_STEP_RESPONDED 3
#define ISCSI_CHAP_STEP_CHALLENGED 4

// Text of BytesToHexText: "0x", 32 digits, zero.
#define ISCSI_CHAP_RESPONSE_TEXT_SIZE 35

EFI_STATUS AddSecurityKeys(ISCSI_CONNECTION_RECORD *Connection, PACKET_BUFFER *Pdu);
// Processes the complete text of a security-stage response (the list is freed by the caller).
EFI_STATUS ProcessSecurityResponse(ISCSI_CONNECTION_RECORD *Connection, LIST_LINK *Keys);

EFI_STATUS ComputeChapResponse(UINT32 Identifier, const UINT8 *Secret, UINT32 SecretLength, const UINT8 *Challenge,
                               UINT32 ChallengeLength, UINT8 Result[ISCSI_CHAP_RESPONSE_SIZE]);
EFI_STATUS BytesToHexText(const UINT8 Bytes[ISCSI_CHAP_RESPONSE_SIZE], CHAR8 *Text, UINT32 *Size);
// Decodes hex text (optional "0x"/"0X") into at most Capacity bytes. EFI_BUFFER_TOO_SMALL when the
// text holds more (nothing beyond Capacity is written); EFI_INVALID_PARAMETER for text that is empty or
// has characters other than hex digits.
EFI_STATUS HexTextToBytes(UINT8 *Bytes, UINT32 Capacity, UINT32 *Length, const CHAR8 *Text);
// Fills Buffer from the RNG protocol when there is one, else from a digest of the platform's clocks and
// counters.
VOID FillRandomBytes(UINT8 *Buffer, UINTN Length);
