// The HII configuration access protocol a form publisher installs on its driver handle, and the browser
// actions of its Callback (UEFI Specification 2.10, section 35.5).
#pragma once
#include "../Base.h"
#include "FormBrowser.h"
#include "Hii.h"

// The driver's side of HII configuration: ExtractConfig turns stored settings into text,
// RouteConfig applies such text, and Callback handles browser events for one question. A driver
// fills in the table and installs it under this GUID, and callers pass the table back as This,
// from which the driver can recover its own state.
#define EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID                                        \
  {                                                                                \
    0x330d4706, 0xf2a0, 0x4e4f, { 0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85 } \
  }

typedef UINTN EFI_BROWSER_ACTION;
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_SUBMITTED 3
#define EFI_BROWSER_ACTION_FORM_OPEN 0x1000
#define EFI_BROWSER_ACTION_FORM_CLOSE 0x1001
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x2000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x2001
#define EFI_BROWSER_ACTION_DEFAULT_SAFE 0x2002
#define EFI_BROWSER_ACTION_DEFAULT_PLATFORM 0x3000
#define EFI_BROWSER_ACTION_DEFAULT_HARDWARE 0x4000
#define EFI_BROWSER_ACTION_DEFAULT_FIRMWARE 0x5000

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  // Request points to const characters, so literals can be passed. Progress is not const although
  // it points into Request, so treat what it points to as read-only.
  EFI_STATUS(*ExtractConfig)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results);
  EFI_STATUS(*RouteConfig)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, EFI_STRING *Progress);
  // Value can carry data both ways: the user's value in, or a value the driver supplies out.
  EFI_STATUS(*Callback)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
   EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
};

inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
