// GUIDs of the driver configuration and driver diagnostics protocols, both versions (UEFI
// Specification 2.10, chapter 11). Their records are not needed by the code that only detects them.
#pragma once
#include "../Base.h"

#define EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID                                    \
  {                                                                                \
    0xBF4B9D10, 0x13EC, 0x43DD, { 0x88, 0x80, 0xE9, 0x0B, 0x71, 0x8F, 0x27, 0xDE } \
  }
#define EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID                                     \
  {                                                                                \
    0x107A772B, 0xD5E1, 0x11D4, { 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }
#define EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID                                      \
  {                                                                                \
    0x4D330321, 0x025F, 0x4AAC, { 0x90, 0xD8, 0x5E, 0xD9, 0x00, 0x17, 0x3B, 0x63 } \
  }
#define EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID                                       \
  {                                                                                \
    0x0784924F, 0xE296, 0x11D4, { 0x9A, 0x49, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

inline constexpr EFI_GUID gEfiDriverConfiguration2ProtocolGuid = EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDriverConfigurationProtocolGuid = EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDriverDiagnostics2ProtocolGuid = EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDriverDiagnosticsProtocolGuid = EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID;
