// The iSCSI configuration form: its variable store, the form context, and the set-up and removal the
// image entry and unload call.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/HiiConfig.h"
#include "IscsiAttempt.h"

#pragma pack(push, 1)
// Per attempt, the texts of the keyword area (UCS-2, terminators included).
struct ISCSI_KEYWORD_TEXTS {
  CHAR16 Isid[13];
  CHAR16 LocalIp[16];
  CHAR16 SubnetMask[16];
  CHAR16 Gateway[16];
  CHAR16 TargetName[ISCSI_NAME_MAX_SIZE];
  CHAR16 TargetIp[ISCSI_TARGET_URL_SIZE];
  CHAR16 BootLun[21];
  CHAR16 ChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR16 ChapSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 ReverseChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR16 ReverseChapSecret[ISCSI_CHAP_SECRET_SIZE];
};

struct ISCSI_CONFIG_IFR_NVDATA {
  CHAR16 InitiatorName[ISCSI_NAME_MAX_SIZE];
  CHAR16 AttemptName[ISCSI_ATTEMPT_NAME_SIZE];
  UINT8 IscsiMode;
  UINT8 IpMode;
  UINT8 ConnectRetryCount;
  UINT8 Reserved1;
  UINT16 ConnectTimeout;
  UINT8 InitiatorInfoFromDhcp;
  UINT8 TargetInfoFromDhcp;
  CHAR16 LocalIp[16];
  CHAR16 SubnetMask[16];
  CHAR16 Gateway[16];
  CHAR16 TargetName[ISCSI_NAME_MAX_SIZE];
  CHAR16 TargetIp[ISCSI_TARGET_URL_SIZE];
  UINT16 TargetPort;
  CHAR16 BootLun[21];
  UINT8 AuthenticationType;
  UINT8 ChapType;
  CHAR16 ChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR16 ChapSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 ReverseChapName[ISCSI_CHAP_NAME_SIZE];
  CHAR16 ReverseChapSecret[ISCSI_CHAP_SECRET_SIZE];
  UINT8 Reserved2[694];
  UINT8 DynamicOrderedList[ISCSI_MAX_ATTEMPTS];
  UINT8 DeleteAttemptList[ISCSI_MAX_ATTEMPTS];
  UINT8 AddAttemptList[ISCSI_MAX_ATTEMPTS];
  CHAR16 IsId[13];
  CHAR16 KeywordMacAddr[96];
  CHAR16 KeywordAttemptOrder[96];
  CHAR16 KeywordAddAttempts[96];
  CHAR16 KeywordDeleteAttempts[96];
  CHAR16 KeywordAttemptList[96];
  CHAR16 KeywordAttemptName[ISCSI_MAX_ATTEMPTS][ISCSI_ATTEMPT_NAME_SIZE];
  UINT8 KeywordMode[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordIpMode[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordRetry[ISCSI_MAX_ATTEMPTS];
  UINT16 KeywordTimeout[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordInitiatorDhcp[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordTargetDhcp[ISCSI_MAX_ATTEMPTS];
  UINT16 KeywordPort[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordAuth[ISCSI_MAX_ATTEMPTS];
  UINT8 KeywordChapType[ISCSI_MAX_ATTEMPTS];
  ISCSI_KEYWORD_TEXTS KeywordTexts[ISCSI_MAX_ATTEMPTS];
};
#pragma pack(pop)
static_assert(sizeof(ISCSI_KEYWORD_TEXTS) == 1698);
static_assert(sizeof(ISCSI_CONFIG_IFR_NVDATA) == 17724);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, TargetIp) == 1024);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, ChapSecret) == 1834);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, DynamicOrderedList) == 2850);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, IsId) == 2874);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMacAddr) == 2900);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordAttemptName) == 3860);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordMode) == 4052);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordPort) == 4108);
static_assert(OFFSET_OF(ISCSI_CONFIG_IFR_NVDATA, KeywordTexts) == 4140);

// Question ids of the run-time gotos: a NIC of the chooser, an attempt of the list. The attempt gotos
// stay clear of 0x9000 + varstore offset, the ids of the questions with storage.
#define ISCSI_NIC_GOTO_BASE 0x2000
#define ISCSI_ATTEMPT_GOTO_BASE 0x7000

#define ISCSI_FORM_CONTEXT_SIGNATURE SIGNATURE_32('I', 'f', 'c', 'i')

struct ISCSI_FORM_CONTEXT {
  UINT32 Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HII_HANDLE HiiHandle;
  // The attempt of the attempt page; a new one (not yet on the attempt list) is owned here.
  ISCSI_ATTEMPT_RECORD *Current;
  BOOLEAN CurrentIsNew;
  UINT8 CurrentNicIndex;  // the NIC the keyword area binds new attempts to
  UINT8 SavedOrder[ISCSI_MAX_ATTEMPTS];
  UINT8 SavedMarks[ISCSI_MAX_ATTEMPTS];
};

extern ISCSI_FORM_CONTEXT *gIscsiFormContext;

// Publishes the form on a new handle with its vendor device path and configuration access.
EFI_STATUS InstallAttemptForm(EFI_HANDLE ImageHandle);
VOID UnloadAttemptForm();
// Rebuilds the attempt list of the main page.
EFI_STATUS RebuildAttemptList();
// The attempt page's attempt goes away (it was deleted, or its NIC stopped).
VOID ForgetCurrentAttempt(const ISCSI_ATTEMPT_RECORD *Attempt);
