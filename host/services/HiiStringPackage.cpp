// String packages: parsing every string information block type, SCSU decoding, and writing back.
#include <cstring>

#include "host/services/HiiStore.h"
#include "host/services/ServicesInternal.h"

namespace host::services::detail {
namespace {

// Converts a string package between its packed bytes and a HiiStringPackage. ParseStringPackage
// checks the header, then walks the information blocks through a bounds-checked Reader; DecodeScsu
// or ReadUcs2 turns text into UTF-16 and reports the bytes consumed, so the reader can step over
// them. A string's id is its index in Strings plus one, so blocks must be applied in stream order.
// SerializeStringPackage writes the model back in a plainer form, with strings as single UCS-2
// blocks, and keeps the ids.
constexpr UINT32 kStaticWindows[8] = {0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000};
// Starting offsets only: DecodeScsu works on its own copy, since a stream may move its windows and
// that must not carry over to the next string.
constexpr UINT32 kInitialDynamic[8] = {0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00};

// Window offset of an SDn/UDn byte; nullopt for the reserved values.
std::optional<UINT32> WindowOffset(UINT8 X) {
  if (X >= 0x01 && X <= 0x67) return (UINT32)X * 0x80;
  // The added constant jumps over 0x3400 to 0xDFFF, which no window can select: 0x67 gives 0x3380,
  // while 0x68 gives 0x3400 + 0xAC00 = 0xE000.
  if (X >= 0x68 && X <= 0xA7) return (UINT32)X * 0x80 + 0xAC00;
  switch (X) {
    case 0xF9:
      return 0x00C0;
    case 0xFA:
      return 0x0250;
    case 0xFB:
      return 0x0370;
    case 0xFC:
      return 0x0530;
    case 0xFD:
      return 0x3040;
    case 0xFE:
      return 0x30A0;
    case 0xFF:
      return 0xFF60;
  }
  return std::nullopt;
}

void PutCodePoint(std::u16string &Out, UINT32 C) {
  // Above the 16-bit range a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into
  // 0xD83D and 0xDE00.
  if (C >= 0x10000) {
    C -= 0x10000;
    Out += (char16_t)(0xD800 + (C >> 10));
    Out += (char16_t)(0xDC00 + (C & 0x3FF));
  } else {
    Out += (char16_t)C;
  }
}

// Reads a zero-terminated UCS-2 string that may sit at an odd address.
std::optional<std::u16string> ReadUcs2(const UINT8 *At, size_t Size, size_t *Used) {
  std::u16string Out;
  // Both bytes of a unit must lie inside Size, so a lone last byte is not read. Running out before
  // a zero unit fails and leaves *Used unset; on success *Used includes the terminator.
  for (size_t I = 0; I + 1 < Size; I += 2) {
    char16_t C = LoadLe<char16_t>(At + I);
    if (C == 0) {
      *Used = I + 2;
      return Out;
    }
    Out += C;
  }
  return std::nullopt;
}

// Cursor over the unread bytes. At and Left move together, and a failed Take or Read moves
// neither.
struct Reader {
  const UINT8 *At;
  size_t Left;
  bool Take(size_t N) {
    if (N > Left) return false;
    At += N;
    Left -= N;
    return true;
  }
  template <typename T>
  bool Read(T *Value) {
    if (sizeof(T) > Left) return false;
    *Value = LoadLe<T>(At);
    return Take(sizeof(T));
  }
};

}  // namespace

// A state machine with a single-byte mode, where it starts, and a Unicode mode of big-endian
// pairs. Input that ends before the terminator, or a reserved byte, fails the whole string; *Used
// is written only on success.
std::optional<std::u16string> DecodeScsu(const UINT8 *Bytes, size_t Size, size_t *Used) {
  UINT32 Dynamic[8];
  std::memcpy(Dynamic, kInitialDynamic, sizeof Dynamic);
  int Window = 0;
  bool UnicodeMode = false;
  std::u16string Out;
  size_t I = 0;
  auto Next = [&](UINT8 *B) {
    if (I >= Size) return false;
    *B = Bytes[I++];
    return true;
  };
  for (;;) {
    UINT8 B;
    if (!Next(&B)) return std::nullopt;
    if (UnicodeMode) {
      // Tags are tested before character pairs, so a high byte from 0xE0 to 0xF2 is not taken as
      // text unless it is quoted.
      if (B >= 0xE0 && B <= 0xE7) {  // UCn
        Window = B - 0xE0;
        UnicodeMode = false;
      } else if (B >= 0xE8 && B <= 0xEF) {  // UDn
        UINT8 X;
        if (!Next(&X)) return std::nullopt;
        auto Offset = WindowOffset(X);
        if (!Offset) return std::nullopt;
        Window = B - 0xE8;
        Dynamic[Window] = *Offset;
        UnicodeMode = false;
      } else if (B == 0xF1) {  // UDX
        UINT8 Hi, Lo;
        if (!Next(&Hi) || !Next(&Lo)) return std::nullopt;
        Window = Hi >> 5;
        // The top three bits of Hi pick the window and the other 13 bits its offset in steps of
        // 0x80: 0x61 0xEC sets window 3 to 0x10000 + (0x1EC << 7) = 0x1F600.
        Dynamic[Window] = 0x10000 + (((UINT32)(Hi & 0x1F) << 8 | Lo) << 7);
        UnicodeMode = false;
      } else if (B == 0xF2) {
        return std::nullopt;
      } else {
        UINT8 Hi = B, Lo;
        // For example, 0xF0 0xE0 0x41 yields 0xE041, where a bare 0xE0 would have switched to
        // window 0.
        if (B == 0xF0 && !Next(&Hi)) return std::nullopt;  // UQU quotes the next pair
        if (!Next(&Lo)) return std::nullopt;
        char16_t C = (char16_t)(Hi << 8 | Lo);
        // In this mode the terminator is a whole zero pair; a zero high byte alone is ordinary, as
        // in 0x00 0x41 for 'A'.
        if (C == 0) break;
        Out += C;
      }
      continue;
    }
    if (B == 0x00) break;
    if (B == 0x09 || B == 0x0A || B == 0x0D || (B >= 0x20 && B <= 0x7F)) {
      Out += (char16_t)B;
    } else if (B >= 0x80) {
      // With window 0 at its initial 0x0080, bytes from 0x80 up map to themselves: 0xE9 gives 0x80
      // + 0x69 = 0xE9.
      PutCodePoint(Out, Dynamic[Window] + (B - 0x80));
    } else if (B >= 0x01 && B <= 0x08) {  // SQn: one character from window n
      UINT8 X;
      if (!Next(&X)) return std::nullopt;
      int N = B - 0x01;
      // The lower half quotes from the fixed windows and the upper half from the movable ones,
      // leaving Window as it was: 0x05 0x14 gives 0x2000 + 0x14 = 0x2014.
      PutCodePoint(Out, X < 0x80 ? kStaticWindows[N] + X : Dynamic[N] + (X - 0x80));
    } else if (B == 0x0B) {  // SDX
      UINT8 Hi, Lo;
      if (!Next(&Hi) || !Next(&Lo)) return std::nullopt;
      Window = Hi >> 5;
      Dynamic[Window] = 0x10000 + (((UINT32)(Hi & 0x1F) << 8 | Lo) << 7);
    } else if (B == 0x0E) {  // SQU
      UINT8 Hi, Lo;
      if (!Next(&Hi) || !Next(&Lo)) return std::nullopt;
      // Appends one UTF-16 unit and stays in single-byte mode, so a surrogate pair takes two of
      // these.
      Out += (char16_t)(Hi << 8 | Lo);
    } else if (B == 0x0F) {  // SCU
      UnicodeMode = true;
    } else if (B >= 0x10 && B <= 0x17) {  // SCn
      Window = B - 0x10;
    } else if (B >= 0x18 && B <= 0x1F) {  // SDn
      UINT8 X;
      if (!Next(&X)) return std::nullopt;
      auto Offset = WindowOffset(X);
      if (!Offset) return std::nullopt;
      // Defining a window also selects it, so following bytes from 0x80 up use the new offset at
      // once.
      Window = B - 0x18;
      Dynamic[Window] = *Offset;
    } else {
      return std::nullopt;  // 0x0C is reserved
    }
  }
  *Used = I;
  return Out;
}

// All or nothing: a malformed header or block yields nullopt, never a partly filled package.
std::optional<HiiStringPackage> ParseStringPackage(const UINT8 *Package, size_t Size) {
  constexpr size_t Fixed = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE;
  if (Size < Fixed + 1) return std::nullopt;
  UINT32 HdrSize = LoadLe<UINT32>(Package + 4), InfoOffset = LoadLe<UINT32>(Package + 8);
  // These bounds keep the language scan inside the package and Size - InfoOffset from wrapping. A
  // gap between header and blocks is accepted and ignored.
  if (HdrSize < Fixed + 1 || HdrSize > Size || InfoOffset < HdrSize || InfoOffset > Size) return std::nullopt;
  HiiStringPackage Out;
  size_t LanguageEnd = Fixed;
  while (LanguageEnd < HdrSize && Package[LanguageEnd] != 0) ++LanguageEnd;
  // The language must be non-empty and end within the header.
  if (LanguageEnd == HdrSize || LanguageEnd == Fixed) return std::nullopt;
  Out.Language.assign(reinterpret_cast<const char *>(Package + Fixed), LanguageEnd - Fixed);
  std::memcpy(Out.LanguageWindow, Package + 12, sizeof Out.LanguageWindow);
  Out.LanguageName = LoadLe<UINT16>(Package + 44);

  Reader R{Package + InfoOffset, Size - InfoOffset};
  auto Add = [&](std::u16string Text, std::optional<UINT8> Font) {
    // The limit keeps the highest id, 0xFFFF, within the 16 bits that a duplicate block has for
    // it.
    if (Out.Strings.size() >= 0xFFFF) return false;
    Out.Strings.push_back(HiiStringEntry{std::move(Text), Font});
    return true;
  };
  // Skipped ids become empty entries so that later strings keep their numbers: after two strings
  // and a skip of 3, the next string gets id 6.
  auto Skip = [&](size_t Count) {
    if (Out.Strings.size() + Count > 0xFFFF) return false;
    Out.Strings.resize(Out.Strings.size() + Count);
    return true;
  };
  for (;;) {
    UINT8 Type;
    if (!R.Read(&Type)) return std::nullopt;  // no end block
    switch (Type) {
      case EFI_HII_SIBT_END:
        return Out;
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: {
        // Relies on the numbering of the block types: the font variants are odd, and the SCSU
        // types come before the UCS-2 ones.
        bool HasFont = Type & 1;
        bool Many = Type == EFI_HII_SIBT_STRINGS_SCSU || Type == EFI_HII_SIBT_STRINGS_SCSU_FONT ||
                    Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        bool Scsu = Type <= EFI_HII_SIBT_STRINGS_SCSU_FONT;
        std::optional<UINT8> Font;
        if (HasFont) {
          UINT8 Id;
          if (!R.Read(&Id)) return std::nullopt;
          Font = Id;
        }
        UINT16 Count = 1;
        // The count follows the font id in the block, so the two reads cannot be swapped. A count
        // of zero adds no strings.
        if (Many && !R.Read(&Count)) return std::nullopt;
        for (UINT16 I = 0; I < Count; ++I) {
          size_t Used = 0;
          auto Text = Scsu ? DecodeScsu(R.At, R.Left, &Used) : ReadUcs2(R.At, R.Left, &Used);
          if (!Text || !R.Take(Used) || !Add(std::move(*Text), Font)) return std::nullopt;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        UINT16 Id;
        if (!R.Read(&Id)) return std::nullopt;
        // Only an id defined earlier can be duplicated; zero, a later id or a skipped one fails
        // the parse.
        if (Id == 0 || Id > Out.Strings.size() || !Out.Strings[Id - 1]) return std::nullopt;
        // Moving the text straight out of the entry would empty the original string, hence the
        // copy.
        HiiStringEntry Copy = *Out.Strings[Id - 1];
        if (!Add(std::move(Copy.Text), Copy.FontId)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_SKIP2: {
        UINT16 Count;
        if (!R.Read(&Count) || !Skip(Count)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_SKIP1: {
        UINT8 Count;
        if (!R.Read(&Count) || !Skip(Count)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Length counts from the type byte, which has already been read, so the block starts one
        // byte back.
        const UINT8 *Block = R.At - 1;
        UINT8 Type2;
        UINT32 Length;
        if (!R.Read(&Type2)) return std::nullopt;
        size_t HeaderSize;
        if (Type == EFI_HII_SIBT_EXT1) {
          UINT8 L;
          if (!R.Read(&L)) return std::nullopt;
          Length = L, HeaderSize = 3;
        } else if (Type == EFI_HII_SIBT_EXT2) {
          UINT16 L;
          if (!R.Read(&L)) return std::nullopt;
          Length = L, HeaderSize = 4;
        } else {
          if (!R.Read(&Length)) return std::nullopt;
          HeaderSize = 6;
        }
        // The first test must come before the subtraction, which is unsigned and would wrap for a
        // Length shorter than the header.
        if (Length < HeaderSize || !R.Take(Length - HeaderSize)) return std::nullopt;
        if (Type == EFI_HII_SIBT_EXT2 && Type2 == EFI_HII_SIBT_FONT) {
          constexpr size_t FontFixed = OFFSET_OF(EFI_HII_SIBT_FONT_BLOCK, FontName);
          // Leaves room for at least the name's terminator, and also covers the fixed fields read
          // below.
          if (Length < FontFixed + 2) return std::nullopt;
          size_t Used = 0;
          // Bounded by the block's own length, so an unterminated name cannot run on into the next
          // block.
          auto Name = ReadUcs2(Block + FontFixed, Length - FontFixed, &Used);
          if (!Name) return std::nullopt;
          HiiFont F{Block[4], LoadLe<UINT16>(Block + 5), LoadLe<UINT32>(Block + 7), std::move(*Name)};
          bool Redefined = false;  // the later definition of an id wins
          for (HiiFont &Old : Out.Fonts)
            if (Old.Id == F.Id) Old = F, Redefined = true;
          if (!Redefined) Out.Fonts.push_back(std::move(F));
        } else {
          // Kept whole, header included, so that the serializer can append it unchanged.
          Out.Extensions.emplace_back(Block, Block + Length);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

// Text from SCSU, multi-string and duplicate blocks comes out as separate UCS-2 strings, so the
// bytes may differ from those parsed.
std::vector<UINT8> SerializeStringPackage(const HiiStringPackage &P) {
  std::vector<UINT8> Out(EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE, 0);
  Out.insert(Out.end(), P.Language.begin(), P.Language.end());
  Out.push_back(0);
  // Blocks start right after the language and its terminator, so header size and string offset are
  // equal.
  UINT32 HdrSize = (UINT32)Out.size();
  StoreLe<UINT32>(Out.data() + 4, HdrSize);
  StoreLe<UINT32>(Out.data() + 8, HdrSize);
  std::memcpy(Out.data() + 12, P.LanguageWindow, sizeof P.LanguageWindow);
  StoreLe<UINT16>(Out.data() + 44, P.LanguageName);
  auto Put8 = [&](UINT8 V) { Out.push_back(V); };
  auto Put16 = [&](UINT16 V) { Out.push_back((UINT8)V), Out.push_back((UINT8)(V >> 8)); };
  auto Put32 = [&](UINT32 V) { Put16((UINT16)V), Put16((UINT16)(V >> 16)); };
  auto PutText = [&](const std::u16string &S) {
    for (char16_t C : S) Put16(C);
    Put16(0);
  };
  for (const HiiFont &F : P.Fonts) {
    Put8(EFI_HII_SIBT_EXT2);
    Put8(EFI_HII_SIBT_FONT);
    // The length covers the whole block, with the name's terminator: four characters add (4 + 1) *
    // 2 = 10 bytes to the fixed part.
    Put16((UINT16)(OFFSET_OF(EFI_HII_SIBT_FONT_BLOCK, FontName) + (F.Name.size() + 1) * 2));
    Put8(F.Id);
    Put16(F.Size);
    Put32(F.Style);
    PutText(F.Name);
  }
  for (const std::vector<UINT8> &E : P.Extensions) Out.insert(Out.end(), E.begin(), E.end());
  for (size_t I = 0; I < P.Strings.size();) {
    if (!P.Strings[I]) {
      // The current entry is empty, so Run ends up at least 1 and the outer loop advances. The cap
      // fits the 16-bit count; a longer run continues in another block.
      size_t Run = 0;
      while (I + Run < P.Strings.size() && !P.Strings[I + Run] && Run < 0xFFFF) ++Run;
      // A run of 255 still fits the one-byte form, while 256 needs the two-byte one.
      if (Run <= 0xFF) {
        Put8(EFI_HII_SIBT_SKIP1);
        Put8((UINT8)Run);
      } else {
        Put8(EFI_HII_SIBT_SKIP2);
        Put16((UINT16)Run);
      }
      I += Run;
      continue;
    }
    const HiiStringEntry &S = *P.Strings[I++];
    if (S.FontId) {
      Put8(EFI_HII_SIBT_STRING_UCS2_FONT);
      Put8(*S.FontId);
    } else {
      Put8(EFI_HII_SIBT_STRING_UCS2);
    }
    PutText(S.Text);
  }
  Put8(EFI_HII_SIBT_END);
  EFI_HII_PACKAGE_HEADER Header;
  // Written last because the total length is known only after the end block; the copy fills the
  // space reserved at the front.
  Header.Length = (UINT32)Out.size();
  Header.Type = EFI_HII_PACKAGE_STRINGS;
  std::memcpy(Out.data(), &Header, sizeof Header);
  return Out;
}

// Compares whole tags, ignoring ASCII case: "en-US" equals "EN-us", but "en" does not match
// "en-US" in either order. B must be non-null and zero-terminated.
bool SameLanguage(const std::string &A, const char *B) {
  size_t I = 0;
  for (; B[I] != 0; ++I) {
    if (I >= A.size()) return false;
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = (char)(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = (char)(Y + 32);
    if (X != Y) return false;
  }
  return I == A.size();
}

}  // namespace host::services::detail
