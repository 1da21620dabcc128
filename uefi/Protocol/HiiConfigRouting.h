// The HII configuration routing protocol: configuration strings between the form browser and the drivers
// that own the variable stores (UEFI Specification 2.10, section 35.4).
#pragma once
#include "../Base.h"
#include "Hii.h"

// Routes configuration text between callers and drivers, and converts between that text and raw
// storage blocks. ExtractConfig, ExportConfig and RouteConfig reach other drivers, while
// BlockToConfig and ConfigToBlock only work on the buffers they are given.
#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID                                       \
  {                                                                                \
    0x587e72d7, 0xcc50, 0x4f79, { 0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f } \
  }

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(*ExtractConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results);
  EFI_STATUS (*ExportConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
  EFI_STATUS(*RouteConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Configuration, EFI_STRING *Progress);
  // OFFSET=4&WIDTH=2 in ConfigRequest selects bytes 4 and 5, so BlockSize must be at least 6.
  // Bytes 34 12 there become VALUE=1234, since the number is written most significant digit first.
  EFI_STATUS(*BlockToConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
   EFI_STRING *Config, EFI_STRING *Progress);
  // Only the ranges named in ConfigResp are written, so fill Block beforehand. BlockSize is
  // rewritten on return; reload it before another call.
  EFI_STATUS(*ConfigToBlock)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
   EFI_STRING *Progress);
  EFI_STATUS(*GetAltConfig)
  (const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, const EFI_GUID *Guid, const CHAR16 *Name,
   const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId, EFI_STRING *AltCfgResp);
};

inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
