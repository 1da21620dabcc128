// Address text parsers: every check is explicit, nothing is skipped silently (no blanks, no dotted
// IPv4 inside IPv6).
#include "IpText.h"

#include "../memory/Memory.h"
#include "../strings/Strings.h"

static BOOLEAN IsDecimalDigit(CHAR16 Char) { return Char >= u'0' && Char <= u'9'; }

// A decimal number that must begin with a digit (the checked conversion would skip blanks and tabs).
static EFI_STATUS ReadDecimal(const CHAR16 *String, CHAR16 **End, UINT64 *Value) {
  if (!IsDecimalDigit(*String)) return EFI_UNSUPPORTED;
  if (WideDecimalToUintnChecked(String, End, Value) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpv4Text(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv4_ADDRESS *Address) {
  if (String == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Bytes[4];
  CHAR16 *Cursor = const_cast<CHAR16 *>(String);
  for (int Octet = 0; Octet < 4; ++Octet) {
    if (Octet > 0) {
      if (*Cursor != u'.') return EFI_UNSUPPORTED;
      ++Cursor;
    }
    UINT64 Value;
    if (ReadDecimal(Cursor, &Cursor, &Value) != EFI_SUCCESS || Value > 255) return EFI_UNSUPPORTED;
    Bytes[Octet] = static_cast<UINT8>(Value);
  }
  if (*Cursor == u'/') {
    ++Cursor;
    // A bare "/" is taken as part of the address.
    if (IsDecimalDigit(*Cursor)) {
      UINT64 Prefix;
      if (ReadDecimal(Cursor, &Cursor, &Prefix) != EFI_SUCCESS || Prefix > 32) return EFI_UNSUPPORTED;
    }
  }
  MemoryCopy(Address->Addr, Bytes, 4);
  if (EndPointer != nullptr) *EndPointer = Cursor;
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpv4TextWhole(const CHAR16 *String, EFI_IPv4_ADDRESS *Address) {
  CHAR16 *End = nullptr;
  if (ParseIpv4Text(String, &End, Address) != EFI_SUCCESS || *End != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// One group: hex digits, at most four characters from its start ("0x" after a leading zero counts).
static EFI_STATUS ReadGroup(CHAR16 **Cursor, UINT16 *Value) {
  CHAR16 *Start = *Cursor;
  CHAR16 *At = Start;
  if (At[0] == u'0' && (At[1] == u'x' || At[1] == u'X')) At += 2;
  UINT32 Sum = 0;
  while (CharIsHexDigit(*At)) {
    if (At - Start >= 4) return EFI_UNSUPPORTED;
    Sum = Sum * 16 + static_cast<UINT32>(HexDigitCharValue(*At));
    ++At;
  }
  if (At - Start > 4) return EFI_UNSUPPORTED;
  *Value = static_cast<UINT16>(Sum);
  *Cursor = At;
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpv6Text(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv6_ADDRESS *Address) {
  if (String == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 Groups[8];
  UINTN Count = 0;
  INTN Gap = -1;  // groups before the double colon, when there is one
  CHAR16 *Cursor = const_cast<CHAR16 *>(String);
  if (Cursor[0] == u':') {
    if (Cursor[1] != u':') return EFI_UNSUPPORTED;
    Gap = 0;
    Cursor += 2;
    if (*Cursor == u':') return EFI_UNSUPPORTED;
  }
  while (CharIsHexDigit(*Cursor)) {
    if (Count == 8) return EFI_UNSUPPORTED;
    if (ReadGroup(&Cursor, &Groups[Count]) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    ++Count;
    if (*Cursor != u':') break;
    if (Cursor[1] == u':') {
      if (Gap >= 0) return EFI_UNSUPPORTED;
      Gap = static_cast<INTN>(Count);
      Cursor += 2;
      if (*Cursor == u':') return EFI_UNSUPPORTED;
    } else if (CharIsHexDigit(Cursor[1])) {
      ++Cursor;
    } else {
      return EFI_UNSUPPORTED;
    }
  }
  if (Gap < 0 ? Count != 8 : Count >= 8) return EFI_UNSUPPORTED;
  if (*Cursor == u'/') {
    ++Cursor;
    UINT64 Prefix;
    if (ReadDecimal(Cursor, &Cursor, &Prefix) != EFI_SUCCESS || Prefix > 128) return EFI_UNSUPPORTED;
  }
  UINT8 Bytes[16];
  MemoryZero(Bytes, sizeof Bytes);
  UINTN Front = Gap < 0 ? Count : static_cast<UINTN>(Gap);
  for (UINTN Index = 0; Index < Count; ++Index) {
    // Groups after the double colon are placed at the end of the address.
    UINTN Slot = Index < Front ? Index : 8 - (Count - Index);
    Bytes[Slot * 2] = static_cast<UINT8>(Groups[Index] >> 8);
    Bytes[Slot * 2 + 1] = static_cast<UINT8>(Groups[Index]);
  }
  MemoryCopy(Address->Addr, Bytes, 16);
  if (EndPointer != nullptr) *EndPointer = Cursor;
  return EFI_SUCCESS;
}

EFI_STATUS ParseIpv6TextWhole(const CHAR16 *String, EFI_IPv6_ADDRESS *Address) {
  CHAR16 *End = nullptr;
  if (ParseIpv6Text(String, &End, Address) != EFI_SUCCESS || *End != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

BOOLEAN Ipv6HasLinkLocalPrefix(const EFI_IPv6_ADDRESS *Address) {
  if (Address->Addr[0] != 0xFE || Address->Addr[1] != 0x80) return FALSE;
  for (int Index = 2; Index < 8; ++Index) {
    if (Address->Addr[Index] != 0) return FALSE;
  }
  return TRUE;
}
