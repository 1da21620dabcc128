// The HII pop-up protocol: a modal message box any driver can show (UEFI Specification 2.10, 35.8).
#pragma once
#include "../Base.h"
#include "Hii.h"

// Shows a message box whose text is a string already in the HII database. The caller picks a style
// and a button set, passes the package list handle and string ID, and gets the pressed button back
// through UserSelection.
#define EFI_HII_POPUP_PROTOCOL_GUID                                                \
  {                                                                                \
    0x4311edc0, 0x6054, 0x46d4, { 0x9e, 0x40, 0x89, 0x3e, 0xa9, 0x52, 0xfc, 0xcc } \
  }

#define EFI_HII_POPUP_PROTOCOL_REVISION 1

// The fixed INT32 base keeps the argument's size the same for caller and firmware.
enum EFI_HII_POPUP_STYLE : INT32 {
  EfiHiiPopupStyleInfo = 0,
  EfiHiiPopupStyleWarning = 1,
  EfiHiiPopupStyleError = 2,
};

enum EFI_HII_POPUP_TYPE : INT32 {
  EfiHiiPopupTypeOk = 0,
  EfiHiiPopupTypeOkCancel = 1,
  EfiHiiPopupTypeYesNo = 2,
  EfiHiiPopupTypeYesNoCancel = 3,
};

// Numbered independently of EFI_HII_POPUP_TYPE: a YesNo box answers 2 or 3, never 0 or 1. Compare
// with these names and do not treat the result as a boolean.
enum EFI_HII_POPUP_SELECTION : INT32 {
  EfiHiiPopupSelectionOk = 0,
  EfiHiiPopupSelectionCancel = 1,
  EfiHiiPopupSelectionYes = 2,
  EfiHiiPopupSelectionNo = 3,
};

struct EFI_HII_POPUP_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(*CreatePopup)
  (EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
   EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);
};

inline constexpr EFI_GUID gEfiHiiPopupProtocolGuid = EFI_HII_POPUP_PROTOCOL_GUID;
