// Stored attempt records: one way of reaching a target from one NIC, kept in "Attempt %d" variables,
// and the order variables that list them.
//
// Every record read from a variable is checked by CheckAttemptRecord before it is used: the variable
// store is outside input, and a broken record is skipped, never trusted.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../library/lists/Lists.h"

// Attempt indices 1 .. ISCSI_MAX_ATTEMPTS (PcdMaxIScsiAttemptNumber).
#define ISCSI_MAX_ATTEMPTS 8

#define ISCSI_NAME_MAX_SIZE 224
#define ISCSI_ATTEMPT_NAME_SIZE 12
#define ISCSI_MAC_TEXT_SIZE 96
#define ISCSI_TARGET_URL_SIZE 255
#define ISCSI_CHAP_NAME_SIZE 127
#define ISCSI_CHAP_SECRET_SIZE 17
#define ISCSI_CHAP_SECRET_MIN_LENGTH 12
#define ISCSI_CHAP_SECRET_MAX_LENGTH 16
#define ISCSI_DEFAULT_TARGET_PORT 3260
#define ISCSI_DEFAULT_CONNECT_TIMEOUT 1000
#define ISCSI_CONNECT_TIMEOUT_MIN 100
#define ISCSI_CONNECT_TIMEOUT_MAX 20000
#define ISCSI_CONNECT_RETRY_MAX 16

// Attributes of every attempt variable: non-volatile + boot-service access.
#define ISCSI_VARIABLE_ATTRIBUTES 3

#define ISCSI_MODE_DISABLED 0
#define ISCSI_MODE_ENABLED 1
#define ISCSI_MODE_ENABLED_FOR_MPIO 2

#define ISCSI_IP_MODE_IP4 0
#define ISCSI_IP_MODE_IP6 1
#define ISCSI_IP_MODE_AUTOCONFIG 2

// AutoConfigResult values.
#define ISCSI_AUTOCONFIG_IP4 3
#define ISCSI_AUTOCONFIG_IP6 4

#define ISCSI_AUTH_TYPE_NONE 0
#define ISCSI_AUTH_TYPE_CHAP 1
#define ISCSI_AUTH_TYPE_KRB 2

#define ISCSI_CHAP_ONE_WAY 0
#define ISCSI_CHAP_MUTUAL 1

// The initiator-name protocol GUID names the record variables and I_NAME.
inline constexpr EFI_GUID gIscsiInitiatorNameGuid = {
    0x59324945, 0xEC44, 0x4C0D, {0xB1, 0xCD, 0x9D, 0xB1, 0x39, 0xDF, 0x07, 0x0C}};
// AttemptOrder and InitialAttemptOrder.
inline constexpr EFI_GUID IscsiFormSetGuid = {
    0x4B47D616, 0xA8D6, 0x4552, {0x9D, 0x44, 0xCC, 0xAD, 0x2E, 0x0F, 0x4C, 0xF9}};

#pragma pack(push, 1)
struct ISCSI_ATTEMPT_RECORD {
  LIST_LINK Link;  // stored value meaningless; overwritten when the record is linked
  UINT8 NicIndex;
  UINT8 AttemptIndex;
  UINT8 DhcpSucceeded;
  UINT8 InIbft;
  UINT8 LoggedIn;
  UINT8 AutoConfigResult;
  UINT16 TitleStringId;
  UINT16 HelpStringId;
  CHAR8 AttemptName[ISCSI_ATTEMPT_NAME_SIZE];
  CHAR8 MacText[ISCSI_MAC_TEXT_SIZE];
  EFI_IP_ADDRESS PrimaryDns;
  EFI_IP_ADDRESS SecondaryDns;
  EFI_IP_ADDRESS DhcpServer;
  UINT16 TargetPort;
  UINT8 IscsiMode;
  UINT8 IpMode;
  EFI_IP_ADDRESS LocalIp;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IP_ADDRESS Gateway;
  UINT8 InitiatorInfoFromDhcp;
  UINT8 TargetInfoFromDhcp;
  CHAR8 TargetName[ISCSI_NAME_MAX_SIZE];
  EFI_IP_ADDRESS TargetIp;
  UINT8 PrefixLength;
  UINT8 BootLun[8];
  UINT16 ConnectTimeout;
  UINT8 ConnectRetryCount;
  UINT8 Isid[6];
  UINT8 Redirected;
  UINT16 SavedTargetPort;
  EFI_IP_ADDRESS SavedTargetIp;
  UINT8 TargetIsUrl;
  CHAR8 TargetUrl[ISCSI_TARGET_URL_SIZE];
  UINT8 AuthenticationType;
  UINT8 ChapType;
  CHAR8 ChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ChapSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR8 ReverseChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ReverseChapSecret[ISCSI_CHAP_SECRET_SIZE];
  UINT8 AutoConfigSucceeded;
  UINT8 Configured;
};
#pragma pack(pop)
static_assert(sizeof(ISCSI_ATTEMPT_RECORD) == 1049);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, MacText) == 38);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, TargetPort) == 182);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, TargetName) == 224);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, BootLun) == 465);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, TargetUrl) == 502);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, AuthenticationType) == 757);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, ChapSecret) == 886);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, ReverseChapSecret) == 1030);
static_assert(OFFSET_OF(ISCSI_ATTEMPT_RECORD, Configured) == 1048);

// Fills Record with the default record of Index: all zero but port 3260, connect time-out 1000 ms,
// CHAP one way, the index and its "Attempt %d" name.
VOID InitDefaultAttempt(ISCSI_ATTEMPT_RECORD *Record, UINT8 Index);

// Whether Size bytes at Data are a record that may be used for attempt Index: exact size, the index it
// names, every text field terminated inside its field, and every switch and number in its range.
// Secrets are checked for termination only (their length is checked at login).
BOOLEAN CheckAttemptRecord(const VOID *Data, UINTN Size, UINT8 Index);

// "Attempt %d" of Index into Name (ISCSI_ATTEMPT_NAME_SIZE CHAR16).
VOID FormatAttemptVariableName(UINT8 Index, CHAR16 Name[ISCSI_ATTEMPT_NAME_SIZE]);

// Reads a variable of IscsiFormSetGuid into a new zeroed pool buffer the caller frees. Missing: *Buffer
// null and *Size 0; the second read failing: *Size 0 and the buffer kept.
VOID ReadConfigVariable(const CHAR16 *Name, VOID **Buffer, UINTN *Size);

// Reads and checks the record variable of Index into a new pool record the caller frees. Null when the
// variable is missing or fails CheckAttemptRecord.
ISCSI_ATTEMPT_RECORD *ReadAttemptVariable(UINT8 Index);
// Saves Record as the variable of its AttemptIndex.
EFI_STATUS SaveAttemptVariable(const ISCSI_ATTEMPT_RECORD *Record);

// Default attempts at image load: creates the record variables 1..8 and InitialAttemptOrder 1..8 the
// first time; later loads change nothing. DeleteDefaultAttempts undoes it when the image entry fails.
EFI_STATUS CreateDefaultAttempts();
VOID DeleteDefaultAttempts();

// Lookups over an attempt list (a LIST_LINK head of ISCSI_ATTEMPT_RECORD).
ISCSI_ATTEMPT_RECORD *FindAttemptByIndex(LIST_LINK *List, UINT8 Index);
ISCSI_ATTEMPT_RECORD *FindSameNicAttempt(LIST_LINK *List, const ISCSI_ATTEMPT_RECORD *Record, UINT8 Mode);
