// Choosing the best supported language for a list of wanted ones (RFC 4646 tags or ISO 639-2 codes).
#include "HiiHelpers.h"

#include "../memory/Memory.h"
#include "../strings/Strings.h"

static CHAR8 *CopyText(const CHAR8 *Text, UINTN Length) {
  auto *Copy = static_cast<CHAR8 *>(PoolAlloc(Length + 1));
  if (Copy == nullptr) return nullptr;
  MemoryCopy(Copy, Text, Length);
  Copy[Length] = 0;
  return Copy;
}

static UINTN LengthUpTo(const CHAR8 *Text, CHAR8 Stop) {
  UINTN Length = 0;
  while (Text[Length] != 0 && Text[Length] != Stop) ++Length;
  return Length;
}

// The first supported three-letter code that begins with Wanted's first Length characters.
static const CHAR8 *MatchIso639(const CHAR8 *Supported, const CHAR8 *Wanted, UINTN Length) {
  for (const CHAR8 *Code = Supported; AsciiLengthBounded(Code, 3) == 3; Code += 3) {
    if (AsciiCompareN(Code, Wanted, Length) == 0) return Code;
  }
  return nullptr;
}

// The first ";"-separated entry at least Length long that begins with Wanted's first Length characters.
static const CHAR8 *MatchRfc4646(const CHAR8 *Supported, const CHAR8 *Wanted, UINTN Length, UINTN *EntryLength) {
  const CHAR8 *Entry = Supported;
  while (*Entry != 0) {
    UINTN Size = LengthUpTo(Entry, ';');
    if (Size >= Length && AsciiCompareN(Entry, Wanted, Length) == 0) {
      *EntryLength = Size;
      return Entry;
    }
    Entry += Size;
    if (*Entry == ';') ++Entry;
  }
  return nullptr;
}

CHAR8 *ChooseBestLanguage(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Mode, const CHAR8 *FirstWanted, ...) {
  if (SupportedLanguages == nullptr) return nullptr;
  VA_LIST Args;
  VA_START(Args, FirstWanted);
  // The first wanted language that matches decides; running out of memory for the copy then gives
  // null rather than a worse language.
  const CHAR8 *Winner = nullptr;
  UINTN WinnerLength = 0;
  for (const CHAR8 *Wanted = FirstWanted; Wanted != nullptr && Winner == nullptr;
       Wanted = VA_ARG(Args, const CHAR8 *)) {
    if (Iso639Mode) {
      UINTN Length = AsciiLengthBounded(Wanted, 3);
      if (Length > 0) Winner = MatchIso639(SupportedLanguages, Wanted, Length);
      WinnerLength = 3;
      continue;
    }
    // A whole list passed as a wanted language stands for its first entry.
    UINTN Length = LengthUpTo(Wanted, ';');
    while (Length > 0 && Winner == nullptr) {
      Winner = MatchRfc4646(SupportedLanguages, Wanted, Length, &WinnerLength);
      // en-US-x, then en-US, then en.
      while (Length > 0 && Wanted[Length - 1] != '-') --Length;
      if (Length > 0) --Length;
    }
  }
  VA_END(Args);
  return Winner == nullptr ? nullptr : CopyText(Winner, WinnerLength);
}
