// EDID discovered and EDID active protocols (UEFI Specification, graphics output chapter).
#pragma once
#include "../Base.h"

// Exposes a display's EDID bytes under two GUIDs: discovered for the data read from the display,
// active for the data in effect, which may be an override.
#define EFI_EDID_DISCOVERED_PROTOCOL_GUID                                          \
  {                                                                                \
    0x1C0C34F6, 0xD380, 0x41FA, { 0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA } \
  }
#define EFI_EDID_ACTIVE_PROTOCOL_GUID                                              \
  {                                                                                \
    0xBD8C1056, 0x9F36, 0x44EC, { 0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86 } \
  }

// Both protocols share this record.
struct EFI_EDID_DISCOVERED_PROTOCOL {
  // Counts bytes, so a 128-byte base block with one extension gives 256. With 0 there is no EDID
  // and Edid is null.
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
typedef EFI_EDID_DISCOVERED_PROTOCOL EFI_EDID_ACTIVE_PROTOCOL;

inline constexpr EFI_GUID gEfiEdidDiscoveredProtocolGuid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiEdidActiveProtocolGuid = EFI_EDID_ACTIVE_PROTOCOL_GUID;
