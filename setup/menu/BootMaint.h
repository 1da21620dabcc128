// The boot maintenance manager: its buffer store BmmData as the form browser edits it, and the pages and
// changes built on it (boot and driver options, boot next, time-out, console devices and text mode).
#pragma once
#include "../../uefi/Protocol/DevicePath.h"
#include "../../uefi/Protocol/HiiConfig.h"
#include "../../uefi/Uefi.h"

inline constexpr UINTN MAINT_MENU_MAX = 100;
inline constexpr UINT32 MAINT_NO_BOOT_NEXT = 0x10000;
inline constexpr UINTN MAINT_DESCRIPTION_CHARS = 100;
inline constexpr UINTN MAINT_OPTIONAL_DATA_CHARS = 127;

#pragma pack(push, 1)
struct MAINT_FORM_DATA {
  UINT16 BootTimeout;  // 0
  UINT8 Reserved0[2];
  UINT32 BootNext;  // 4: index into the boot menu, or MAINT_NO_BOOT_NEXT
  UINT8 Reserved1[10];
  UINT8 HandleDriverDescription[200];  // 18: no form refers to these three
  UINT8 HandleDriverOptionalData[201];
  UINT8 HandleDriverReconnect;
  UINT8 Reserved2[106];
  UINT8 ConsoleInput[MAINT_MENU_MAX];  // 526
  UINT8 ConsoleOutput[MAINT_MENU_MAX];
  UINT8 ConsoleError[MAINT_MENU_MAX];
  UINT8 Reserved3[2];
  UINT32 BootOrder[MAINT_MENU_MAX];    // 828: option number + 1, 0 ends
  UINT32 DriverOrder[MAINT_MENU_MAX];  // 1228
  UINT8 BootDelete[MAINT_MENU_MAX];    // 1628
  UINT8 DriverDelete[MAINT_MENU_MAX];  // 1728
  UINT8 BootDeleteConfirmed[MAINT_MENU_MAX];
  UINT8 DriverDeleteConfirmed[MAINT_MENU_MAX];
  UINT8 BaudRate[MAINT_MENU_MAX];  // 2028
  UINT8 DataBits[MAINT_MENU_MAX];
  UINT8 StopBits[MAINT_MENU_MAX];
  UINT8 Parity[MAINT_MENU_MAX];
  UINT8 TerminalType[MAINT_MENU_MAX];
  UINT8 FlowControl[MAINT_MENU_MAX];
  UINT8 Reserved4[32];
  UINT16 ConsoleMode;                                    // 2660
  CHAR16 BootDescription[MAINT_DESCRIPTION_CHARS];       // 2662
  CHAR16 BootOptionalData[MAINT_OPTIONAL_DATA_CHARS];    // 2862
  CHAR16 DriverDescription[MAINT_DESCRIPTION_CHARS];     // 3116
  CHAR16 DriverOptionalData[MAINT_OPTIONAL_DATA_CHARS];  // 3316
  UINT8 BootEditing;                                     // 3570
  UINT8 DriverEditing;
  UINT8 Reserved5;
  UINT8 DriverReconnect;  // 3573
  UINT8 Reserved6[2];
};
#pragma pack(pop)
static_assert(sizeof(MAINT_FORM_DATA) == 3576);
static_assert(OFFSET_OF(MAINT_FORM_DATA, ConsoleInput) == 526);
static_assert(OFFSET_OF(MAINT_FORM_DATA, BootOrder) == 828);
static_assert(OFFSET_OF(MAINT_FORM_DATA, BootDelete) == 1628);
static_assert(OFFSET_OF(MAINT_FORM_DATA, BaudRate) == 2028);
static_assert(OFFSET_OF(MAINT_FORM_DATA, ConsoleMode) == 2660);
static_assert(OFFSET_OF(MAINT_FORM_DATA, BootOptionalData) == 2862);
static_assert(OFFSET_OF(MAINT_FORM_DATA, DriverOptionalData) == 3316);
static_assert(OFFSET_OF(MAINT_FORM_DATA, DriverReconnect) == 3573);

// Published at the application's start (menus loaded, data filled), withdrawn at its end.
EFI_STATUS PublishBootMaint();
VOID WithdrawBootMaint();

EFI_STATUS MaintMenuExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress,
                            EFI_STRING *Results);
EFI_STATUS MaintMenuRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                          EFI_STRING *Progress);
EFI_STATUS MaintMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                             EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The file explorer: lists the volumes, shows the explorer in a nested session and calls Handler with the
// chosen file's path while it is shown (TRUE closes it). *FilePath receives the last entry chosen (the
// caller frees it), or null.
typedef BOOLEAN (*FILE_CHOSEN_HANDLER)(EFI_DEVICE_PATH_PROTOCOL *FilePath);
EFI_STATUS PickFileFromVolumes(FILE_CHOSEN_HANDLER Handler, EFI_DEVICE_PATH_PROTOCOL **FilePath);
EFI_STATUS PublishFileExplorer();
VOID WithdrawFileExplorer();
// Path, then "\" unless Path is "\", then Name, with "\.\" and "\segment\..\" reduced; null when the
// sizes overflow or memory runs out.
CHAR16 *AppendPathSegment(const CHAR16 *Path, const CHAR16 *Name);
