// Vendor GUID under which hardware error records (HwErrRec####) are stored (UEFI Specification 2.10,
// section 8.2.4.2).
#pragma once
#include "../Base.h"

#define EFI_HARDWARE_ERROR_VARIABLE                                                \
  {                                                                                \
    0x414E6BDD, 0xE47B, 0x47CC, { 0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16 } \
  }

inline constexpr EFI_GUID gEfiHardwareErrorVariableGuid = EFI_HARDWARE_ERROR_VARIABLE;
