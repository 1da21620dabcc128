// The platform's variable-lock service: a variable named here cannot be written once the lock takes effect.
#pragma once
#include "../Base.h"

#define VARIABLE_LOCK_PROTOCOL_GUID                                                \
  {                                                                                \
    0xCD3D0A05, 0x9E24, 0x437C, { 0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38 } \
  }

struct VARIABLE_LOCK_PROTOCOL {
  EFI_STATUS(*RequestToLock)
  (const VARIABLE_LOCK_PROTOCOL *This, const CHAR16 *VariableName, const EFI_GUID *VendorGuid);
};

inline constexpr EFI_GUID gVariableLockProtocolGuid = VARIABLE_LOCK_PROTOCOL_GUID;
