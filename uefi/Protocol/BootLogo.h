// The platform's boot-logo service: the image shown on the screen during boot. A null image clears it.
#pragma once
#include "../Base.h"

#define BOOT_LOGO_PROTOCOL_GUID                                                    \
  {                                                                                \
    0xCDEA2BD3, 0xFC25, 0x4C1C, { 0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x06, 0x49, 0x90 } \
  }

struct BOOT_LOGO_PROTOCOL {
  // BltBuffer: Width x Height pixels of 4 bytes (blue, green, red, reserved), drawn at (DestinationX, DestinationY).
  EFI_STATUS(*SetBootLogo)
  (const BOOT_LOGO_PROTOCOL *This, const VOID *BltBuffer, UINTN DestinationX, UINTN DestinationY, UINTN Width,
   UINTN Height);
};

inline constexpr EFI_GUID gBootLogoProtocolGuid = BOOT_LOGO_PROTOCOL_GUID;
