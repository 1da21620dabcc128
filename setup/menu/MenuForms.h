// The menu application's pages: the front page and its start-up, the boot manager and the device manager.
// Each page is a form set behind a config-access interface on a handle of its own; strings handed out are
// new pool buffers owned by the caller (PoolRelease).
#pragma once
#include "../../uefi/Protocol/DevicePath.h"
#include "../../uefi/Protocol/FormBrowser.h"
#include "../../uefi/Protocol/HiiConfig.h"
#include "../../uefi/Uefi.h"

// The class of the form sets the front page lists (the boot manager and device manager among them); their
// form descriptions carry it as text.
inline constexpr EFI_GUID FrontPageClassId = {
    0x5B1C2A4E, 0x7D3F, 0x4C8A, {0x9E, 0x21, 0x6F, 0x0B, 0x83, 0xD4, 0x57, 0xA9}};

struct MENU_VENDOR_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// One published page: its handle carries the vendor path and the config access.
struct MENU_FORM_SET {
  UINT32 Signature;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  MENU_VENDOR_PATH Path;
};

// Installs the set's vendor path (PathGuid) and config access on a new handle and publishes the compiled
// packages for it. A failed install publishes nothing; a failed publish leaves HiiHandle null.
EFI_STATUS PublishMenuFormSet(MENU_FORM_SET *Set, const EFI_GUID *PathGuid, const UINT8 *Forms, const UINT8 *Strings);
VOID WithdrawMenuFormSet(MENU_FORM_SET *Set);
// The config-access members of the pages that keep no data.
EFI_STATUS MenuExtractNothing(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                              EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS MenuRouteNothing(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                            EFI_STRING *Progress);
// Text of a string of another package list in the current language, or "Missing String".
CHAR16 *MenuStringOrMissing(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId);

// The graphics and text modes of the console output handle: the setup resolution (TRUE) or the boot
// resolution taken at start (FALSE). EFI_UNSUPPORTED without graphics or text output there, or without
// a mode of that resolution.
EFI_STATUS SwitchConsoleMode(BOOLEAN IsSetup);
// Takes the boot and setup resolutions once, before the first switch.
VOID CaptureConsoleModes();
// The reset pop-up: shown until Enter, then a cold reset.
VOID ResetWithPopup();

// The application's entry work (publish, show the front page, clean up).
EFI_STATUS StartMenuApplication(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS FrontPageOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                             EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Copies the code at *Cursor up to ";" or the end into Buffer (BufferChars with the zero; a longer code is
// cut) and moves *Cursor behind the ";".
VOID NextLanguageCode(const CHAR8 **Cursor, CHAR8 *Buffer, UINTN BufferChars);
// The n-th string (n >= 1) of an SMBIOS record's string area; 0 gives "", a missing or empty one
// "Missing String".
CHAR16 *SmbiosStringByIndex(const UINT8 *Record, UINT8 Index);

// Boot manager.
EFI_STATUS PublishBootManager();
VOID WithdrawBootManager();
EFI_STATUS BootMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                            EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                            EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Moves legacy options of one device type together after the first of them; BootOrder is written only
// when that changed it.
EFI_STATUS RegroupBootOrder();

// Device manager.
EFI_STATUS PublishDeviceManager();
VOID WithdrawDeviceManager();
EFI_STATUS BuildDeviceMenuForm(EFI_FORM_ID FormId);
EFI_STATUS DeviceMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                              EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                              EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// "MAC:xx:xx:..." of the first MAC node of the path, with "\vvvv" of the last non-zero VLAN after it; null
// without a MAC node.
CHAR16 *MacTextOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path);
