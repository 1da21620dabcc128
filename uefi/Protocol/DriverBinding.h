// Driver binding and component name protocols (UEFI Specification 2.10, sections 11.1 and 11.5).
#pragma once
#include "../SystemTable.h"

// Declares how a driver offers itself to the firmware and how it names itself and its devices. The
// firmware calls Supported to test a controller, Start to take it over and Stop to let it go; the
// name protocols serve only for display.
#define EFI_DRIVER_BINDING_PROTOCOL_GUID                                           \
  {                                                                                \
    0x18A031AB, 0xB443, 0x4D1A, { 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71 } \
  }
#define EFI_COMPONENT_NAME2_PROTOCOL_GUID                                          \
  {                                                                                \
    0x6A7A5CFF, 0xE8D9, 0x4F70, { 0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14 } \
  }
#define EFI_COMPONENT_NAME_PROTOCOL_GUID                                           \
  {                                                                                \
    0x107A772C, 0xD5E1, 0x11D4, { 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

struct EFI_DRIVER_BINDING_PROTOCOL {
  // May be called many times for the same controller, so it must leave the controller's state as
  // it found it.
  EFI_STATUS(*Supported)
  (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  EFI_STATUS(*Start)
  (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  // With NumberOfChildren at zero, the driver releases the controller itself; otherwise it
  // destroys only the listed children. A bus driver thus gets its children stopped first.
  EFI_STATUS(*Stop)
  (EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
   EFI_HANDLE *ChildHandleBuffer);
  // Among drivers that could manage the same controller, the higher version is tried first, unless
  // an override protocol says otherwise.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};

// Languages are RFC 4646 codes ("en-US") for the version-2 protocol, ISO 639-2 codes ("eng") for the older.
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS (*GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
  // A null ChildHandle asks for the name of the controller itself rather than of one of its
  // children.
  EFI_STATUS(*GetControllerName)
  (EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
   CHAR16 **ControllerName);
  // Codes are separated by semicolons, as in "en-US;fr-FR".
  const CHAR8 *SupportedLanguages;
};

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_STATUS (*GetDriverName)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
  EFI_STATUS(*GetControllerName)
  (EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
   CHAR16 **ControllerName);
  // Three-letter codes run together without a separator, as in "engfra", so the list is read in
  // steps of three.
  const CHAR8 *SupportedLanguages;
};

inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
