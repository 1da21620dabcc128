// Unicode collation protocol (UEFI Specification 2.10, section 19.2).
#pragma once
#include "../Base.h"

#define EFI_UNICODE_COLLATION_PROTOCOL2_GUID                                       \
  {                                                                                \
    0xA4C751FC, 0x23AE, 0x4C3E, { 0x92, 0xE9, 0x49, 0x64, 0xCF, 0x63, 0xF3, 0x49 } \
  }

struct EFI_UNICODE_COLLATION_PROTOCOL {
  // <0, 0 or >0 as s1 sorts before, equal to or after s2, ignoring case.
  INTN (*StriColl)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *s1, CHAR16 *s2);
  // TRUE when String matches Pattern ('*', '?', '[set]'), ignoring case.
  BOOLEAN (*MetaiMatch)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern);
  VOID (*StrLwr)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  VOID (*StrUpr)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  VOID (*FatToStr)(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat, CHAR16 *String);
  // TRUE when a character had to be replaced by '_'.
  BOOLEAN (*StrToFat)(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, UINTN FatSize, CHAR8 *Fat);
  CHAR8 *SupportedLanguages;  // RFC 4646 tags, ";"-separated
};
typedef EFI_UNICODE_COLLATION_PROTOCOL EFI_UNICODE_COLLATION2_PROTOCOL;

inline constexpr EFI_GUID gEfiUnicodeCollation2ProtocolGuid = EFI_UNICODE_COLLATION_PROTOCOL2_GUID;
