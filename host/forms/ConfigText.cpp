/*
 * Turns buffer-store settings into configuration strings and parses such strings back into byte
 * blocks. Writing builds a header from raw GUID, name and device path bytes, then adds offset,
 * width and value fields. Reading moves one position through the text field by field, and the
 * first malformed field discards the blocks gathered so far. Values are written last byte first
 * and reversed again on reading, so both directions must change together.
 */
#include "host/forms/ConfigText.h"

#include <cstring>

#include "uefi/Protocol/DevicePath.h"

namespace host::forms {
namespace {

const char16_t kDigits[] = u"0123456789abcdef";

void AppendHexByte(std::u16string &Out, UINT8 Byte) {
  Out.push_back(kDigits[Byte >> 4]);
  Out.push_back(kDigits[Byte & 0xF]);
}

// Pads to at least four digits but never truncates: 0x2c gives "002c", 0x12345 gives "12345".
std::u16string Hex(UINT64 Value) {
  std::u16string Out;
  do {
    Out.insert(Out.begin(), kDigits[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  while (Out.size() < 4) Out.insert(Out.begin(), u'0');
  return Out;
}

int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Walks the nodes up to and including the end node. A node's length covers its own 4-byte header,
// so a smaller one returns 0; a length of zero would otherwise loop forever.
size_t PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *At = reinterpret_cast<const UINT8 *>(Path);
  size_t Total = 0;
  for (;;) {
    size_t Length = At[Total + 2] | (At[Total + 3] << 8);
    if (Length < 4) return 0;
    bool End = At[Total] == END_DEVICE_PATH_TYPE && At[Total + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Total += Length;
    if (End) return Total;
  }
}

// Reads "<Label>=<hex>" at Pos (Label includes nothing before it); the digits go to Digits.
bool ReadField(const std::u16string &Text, size_t &Pos, const std::u16string &Label, std::u16string *Digits) {
  // Pos may equal Text.size(), where the label just fails to match; beyond that compare would
  // throw.
  if (Text.compare(Pos, Label.size(), Label) != 0) return false;
  Pos += Label.size();
  size_t End = Text.find(u'&', Pos);
  if (End == std::u16string::npos) End = Text.size();
  *Digits = Text.substr(Pos, End - Pos);
  Pos = End;
  if (Digits->empty()) return false;
  for (char16_t C : *Digits)
    if (HexDigit(C) < 0) return false;
  return true;
}

// Expects digits already checked by ReadField, because HexDigit's -1 would set every bit of the
// value.
std::optional<UINT64> Number(const std::u16string &Digits) {
  UINT64 Value = 0;
  size_t Significant = 0;
  for (char16_t C : Digits) {
    // Leading zeros don't count towards the 16 digits that fit in 64 bits, so zero-padded numbers
    // of any length are accepted.
    if (Significant > 0 || C != u'0') ++Significant;
    if (Significant > 16) return std::nullopt;
    Value = (Value << 4) | (UINT64)HexDigit(C);
  }
  return Value;
}

}  // namespace

std::u16string ConfigHeader(const EFI_GUID &Guid, const std::u16string &Name, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::u16string Out = u"GUID=";
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&Guid);
  for (size_t I = 0; I < sizeof(EFI_GUID); ++I) AppendHexByte(Out, G[I]);
  Out += u"&NAME=";
  for (char16_t C : Name) {
    // High byte first, so u'A' becomes "0041".
    AppendHexByte(Out, (UINT8)(C >> 8));
    AppendHexByte(Out, (UINT8)C);
  }
  Out += u"&PATH=";
  if (Path != nullptr) {
    const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
    size_t Size = PathBytes(Path);
    for (size_t I = 0; I < Size; ++I) AppendHexByte(Out, P[I]);
  }
  return Out;
}

std::u16string BlockRequest(const std::u16string &Header, UINTN Offset, UINTN Width) {
  return Header + u"&OFFSET=" + Hex(Offset) + u"&WIDTH=" + Hex(Width);
}

std::u16string BlockText(const UINT8 *Block, UINTN Offset, UINTN Size) {
  std::u16string Out = u"OFFSET=" + Hex(Offset) + u"&WIDTH=" + Hex(Size) + u"&VALUE=";
  for (UINTN I = Size; I > 0; --I) AppendHexByte(Out, Block[Offset + I - 1]);
  return Out;
}

bool HeaderNamesStore(const std::u16string &Text, const EFI_GUID &Guid, const std::u16string &Name) {
  std::u16string Expected = ConfigHeader(Guid, Name, nullptr);
  Expected.resize(Expected.size() - std::u16string(u"&PATH=").size());
  if (Text.size() < Expected.size()) return false;
  auto Lower = [](char16_t C) { return C >= u'A' && C <= u'Z' ? (char16_t)(C - u'A' + u'a') : C; };
  for (size_t I = 0; I < Expected.size(); ++I)
    if (Lower(Text[I]) != Lower(Expected[I])) return false;
  // Requiring the path label right here rejects a longer name that merely starts with Name.
  return Text.compare(Expected.size(), 6, u"&PATH=") == 0;
}

std::optional<std::vector<ConfigBlock>> ReadConfigBlocks(const std::u16string &Text) {
  size_t Pos = 0;
  if (Text.compare(0, 5, u"GUID=") == 0) {
    size_t Path = Text.find(u"&PATH=");
    if (Path == std::u16string::npos) return std::nullopt;
    // Starts past the '&' of "&PATH=" itself; finding no other means a header without blocks,
    // which is valid and yields an empty list.
    Pos = Text.find(u'&', Path + 1);
    if (Pos == std::u16string::npos) return std::vector<ConfigBlock>{};
    ++Pos;
  }
  std::vector<ConfigBlock> Blocks;
  while (Pos < Text.size()) {
    if (Text.compare(Pos, 5, u"GUID=") == 0 || Text.compare(Pos, 7, u"ALTCFG=") == 0) break;
    std::u16string Offset, Width, Value;
    if (!ReadField(Text, Pos, u"OFFSET=", &Offset)) return std::nullopt;
    if (Pos >= Text.size() || Text[Pos] != u'&') return std::nullopt;
    ++Pos;
    if (!ReadField(Text, Pos, u"WIDTH=", &Width)) return std::nullopt;
    if (Pos >= Text.size() || Text[Pos] != u'&') return std::nullopt;
    ++Pos;
    if (!ReadField(Text, Pos, u"VALUE=", &Value)) return std::nullopt;
    std::optional<UINT64> O = Number(Offset), W = Number(Width);
    // Width is bounded before it is doubled, so the product can't overflow. Offset and width are
    // limited separately, and their sum is not compared with any store size.
    if (!O || !W || *W == 0 || *W > 0xFFFF || *O > 0xFFFF || Value.size() != 2 * *W) return std::nullopt;
    ConfigBlock Block{(UINTN)*O, std::vector<UINT8>((size_t)*W)};
    for (size_t I = 0; I < *W; ++I) {
      // Takes digit pairs from the end: "1234" with width 2 gives bytes 0x34, 0x12.
      size_t Digit = Value.size() - 2 * (I + 1);
      Block.Bytes[I] = (UINT8)(HexDigit(Value[Digit]) << 4 | HexDigit(Value[Digit + 1]));
    }
    Blocks.push_back(std::move(Block));
    if (Pos < Text.size()) {
      if (Text[Pos] != u'&') return std::nullopt;
      ++Pos;
      // A separator must be followed by something, so a trailing '&' is malformed.
      if (Pos == Text.size()) return std::nullopt;
    }
  }
  return Blocks;
}

}  // namespace host::forms
