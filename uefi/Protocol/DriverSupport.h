// GUIDs of the driver configuration and driver diagnostics protocols, both versions (UEFI
// Specification, driver model chapter) and their records.
#pragma once
#include "../Base.h"

// Describes how a caller has a driver edit, check or reset its settings, and how it has the driver
// test a controller. The caller finds a record by GUID, picks a language from SupportedLanguages
// and passes it to SetOptions or RunDiagnostics. Both versions have the same layout, so the GUID a
// record was found under is what tells which language format it expects.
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

// Both versions of each protocol share one record; version 1 names languages in ISO 639-2 codes,
// version 2 in RFC 4646 tags.
typedef UINT32 EFI_DRIVER_DIAGNOSTIC_TYPE;
// The type is a plain UINT32, so the compiler accepts other numbers where one of these constants
// is meant.
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeStandard = 0;
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeExtended = 1;
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeManufacturing = 2;

struct EFI_DRIVER_DIAGNOSTICS2_PROTOCOL {
  // *ErrorType and *Buffer are pool memory the caller frees.
  EFI_STATUS(*RunDiagnostics)
  (EFI_DRIVER_DIAGNOSTICS2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
   EFI_DRIVER_DIAGNOSTIC_TYPE DiagnosticType, const CHAR8 *Language, EFI_GUID **ErrorType, UINTN *BufferSize,
   CHAR16 **Buffer);
  // Version 1 packs three-letter codes without separators, as in engfra; version 2 puts semicolons
  // between tags, as in en;fr. A parser must know the version before it splits the string.
  const CHAR8 *SupportedLanguages;
};
typedef EFI_DRIVER_DIAGNOSTICS2_PROTOCOL EFI_DRIVER_DIAGNOSTICS_PROTOCOL;

typedef UINT32 EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED;
// Success from SetOptions or ForceDefaults may leave work to the caller, who carries out the
// action returned, from nothing at 0 to a platform restart at 3.
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionNone = 0;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionStopController = 1;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionRestartController = 2;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionRestartPlatform = 3;

struct EFI_DRIVER_CONFIGURATION2_PROTOCOL {
  // A null ChildHandle addresses the controller itself rather than one of its children. The
  // members must keep this order, because drivers and callers built separately reach them by
  // offset.
  EFI_STATUS(*SetOptions)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
   EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);
  // The status is the answer: success means the current options are valid for the controller, so
  // there is no output argument.
  EFI_STATUS(*OptionsValid)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
  EFI_STATUS(*ForceDefaults)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, UINT32 DefaultType,
   EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);
  const CHAR8 *SupportedLanguages;
};
typedef EFI_DRIVER_CONFIGURATION2_PROTOCOL EFI_DRIVER_CONFIGURATION_PROTOCOL;
