// HII configuration access and configuration routing protocols (UEFI Specification 2.10, 35.4 and 35.5).
#pragma once
#include "../Base.h"
#include "FormBrowser.h"
#include "Hii.h"

// Declares the two ends of HII configuration traffic. The form browser talks to the routing
// protocol, which uses the device path in a configuration string to find the driver's access
// protocol and forwards the request there. Settings travel as text of name=value pairs joined by
// '&'. Callback is the separate path by which the browser reports user events for a single
// question.
typedef UINTN EFI_BROWSER_ACTION;
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5
// Values from 0x1000 up ask Callback to supply a default through Value; the lower ones report
// browser events.
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001

#define EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID                                        \
  {                                                                                \
    0x330d4706, 0xf2a0, 0x4e4f, { 0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85 } \
  }

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  // const EFI_STRING is a constant pointer to writable characters, so passing a const CHAR16 *
  // needs a cast. On failure Progress points into Request near the part that was not processed.
  // Results is allocated by the callee and freed by the caller.
  EFI_STATUS(*ExtractConfig)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results);
  EFI_STATUS(*RouteConfig)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration, EFI_STRING *Progress);
  // Type says which member of Value is meaningful. ActionRequest is an output that tells the
  // browser what to do next.
  EFI_STATUS(*Callback)
  (const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
   EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
};

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID                                       \
  {                                                                                \
    0x587e72d7, 0xcc50, 0x4f79, { 0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f } \
  }

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(*ExtractConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress, EFI_STRING *Results);
  // Takes no request because it gathers the current configuration of the whole system.
  EFI_STATUS (*ExportConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
  EFI_STATUS(*RouteConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration, EFI_STRING *Progress);
  EFI_STATUS(*BlockToConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigRequest, const UINT8 *Block, UINTN BlockSize,
   EFI_STRING *Config, EFI_STRING *Progress);
  EFI_STATUS(*ConfigToBlock)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp, UINT8 *Block, UINTN *BlockSize,
   EFI_STRING *Progress);
  // Null Guid, Name or DevicePath leaves that field out of the match. AltCfgId is a pointer so
  // that null, meaning the current settings, stays distinct from ID 0.
  EFI_STATUS(*GetAltConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp, const EFI_GUID *Guid,
   const EFI_STRING Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId, EFI_STRING *AltCfgResp);
};

inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
