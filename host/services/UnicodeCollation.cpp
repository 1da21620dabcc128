// EFI_UNICODE_COLLATION2_PROTOCOL for English: case folding of ASCII and Latin-1, wildcard matching,
// and FAT 8.3 short-name conversion.
#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"

namespace host::services {
namespace {

CHAR16 ToUpper(CHAR16 C) {
  if (C >= 'a' && C <= 'z') return (CHAR16)(C - 0x20);
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return (CHAR16)(C - 0x20);
  return C;
}
CHAR16 ToLower(CHAR16 C) {
  if (C >= 'A' && C <= 'Z') return (CHAR16)(C + 0x20);
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return (CHAR16)(C + 0x20);
  return C;
}

INTN StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S1, CHAR16 *S2) {
  if (S1 == nullptr || S2 == nullptr) return S1 == S2 ? 0 : (S1 == nullptr ? -1 : 1);
  while (*S1 != 0 && ToUpper(*S1) == ToUpper(*S2)) ++S1, ++S2;
  return (INTN)ToUpper(*S1) - (INTN)ToUpper(*S2);
}

// Matches one character against the set that starts after '['; *End receives the position after ']'.
// A set without its closing ']' is malformed and matches nothing.
bool MatchSet(const CHAR16 *Set, CHAR16 C, const CHAR16 **End) {
  CHAR16 Folded = ToUpper(C);
  bool Found = false;
  const CHAR16 *P = Set;
  CHAR16 Previous = 0;
  while (*P != 0 && *P != ']') {
    if (*P == '-' && Previous != 0 && P[1] != 0 && P[1] != ']') {
      if (Folded >= ToUpper(Previous) && Folded <= ToUpper(P[1])) Found = true;
      Previous = 0;
      P += 2;
      continue;
    }
    if (ToUpper(*P) == Folded) Found = true;
    Previous = *P++;
  }
  if (*P != ']') return false;
  *End = P + 1;
  return Found;
}

// Iterative matching with one backtrack point per '*', so long strings cannot blow up the run time.
BOOLEAN MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  const CHAR16 *S = String, *P = Pattern;
  const CHAR16 *StarP = nullptr, *StarS = nullptr;
  while (*S != 0) {
    if (*P == '*') {
      StarP = ++P;
      StarS = S;
      continue;
    }
    const CHAR16 *Next = nullptr;
    bool Matched = false;
    if (*P == '?') {
      Matched = true;
      Next = P + 1;
    } else if (*P == '[') {
      Matched = MatchSet(P + 1, *S, &Next);
    } else if (*P != 0 && ToUpper(*P) == ToUpper(*S)) {
      Matched = true;
      Next = P + 1;
    }
    if (Matched) {
      P = Next;
      ++S;
      continue;
    }
    if (StarP == nullptr) return FALSE;
    P = StarP;
    S = ++StarS;
  }
  while (*P == '*') ++P;
  return *P == 0 ? TRUE : FALSE;
}

VOID StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; Str != nullptr && *Str != 0; ++Str) *Str = ToLower(*Str);
}
VOID StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; Str != nullptr && *Str != 0; ++Str) *Str = ToUpper(*Str);
}

// FAT names use an OEM code page; this one is taken as Latin-1. String receives at most FatSize
// characters and a terminator.
VOID FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  if (String == nullptr) return;
  UINTN I = 0;
  for (; Fat != nullptr && I < FatSize && Fat[I] != 0; ++I) String[I] = (CHAR16)(UINT8)Fat[I];
  String[I] = 0;
}

bool IsFatChar(CHAR16 C) {
  if ((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  for (const char *Other = "$%'-_@~`!(){}^#&"; *Other != 0; ++Other)
    if (C == (CHAR16)*Other) return true;
  return false;
}

// Upper-cases into the short-name field. Blanks and dots are dropped (the caller splits name and
// extension); a character that has no place in a short name becomes '_', and the result says so.
// Bytes of Fat beyond the converted characters are left as the caller filled them.
BOOLEAN StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  if (String == nullptr || Fat == nullptr) return FALSE;
  BOOLEAN Replaced = FALSE;
  for (; *String != 0 && FatSize != 0; ++String) {
    if (*String == '.' || *String == ' ') continue;
    CHAR16 C = ToUpper(*String);
    if (IsFatChar(C)) {
      *Fat = (CHAR8)C;
    } else {
      *Fat = '_';
      Replaced = TRUE;
    }
    ++Fat;
    --FatSize;
  }
  return Replaced;
}

CHAR8 gLanguages[] = "en";
EFI_UNICODE_COLLATION_PROTOCOL gCollation = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, gLanguages};

}  // namespace

EFI_UNICODE_COLLATION2_PROTOCOL *UnicodeCollation() { return &gCollation; }

}  // namespace host::services
