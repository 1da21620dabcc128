// EFI_HII_CONFIG_ROUTING_PROTOCOL: block <-> configuration-string conversion, and requests and responses routed
// by their PATH to the configuration access of the driver handle with that device path.
//
// Strings follow the UEFI configuration syntax:
//   <ConfigHdr>      GUID=<32 hex>&NAME=<4 hex per character>&PATH=<2 hex per device-path byte>
//   <ConfigRequest>  <ConfigHdr>{&OFFSET=<hex>&WIDTH=<hex>}
//   <ConfigResp>     <ConfigHdr>{&OFFSET=<hex>&WIDTH=<hex>&VALUE=<hex>}   VALUE: the bytes, last one first
//   <Multi...>       several of them joined by "&"
// Progress points at the first character not accepted: the terminator on success, the "&" of the element in
// error for bad syntax, the "G" of the header no driver owns.
#include <cstring>
#include <string>
#include <vector>

#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"
#include "uefi/Protocol/HiiConfig.h"

namespace host::services {
namespace detail {
namespace {

using Text = std::u16string_view;

bool StartsWith(const CHAR16 *At, Text Prefix) {
  for (char16_t C : Prefix)
    if (*At++ != C) return false;
  return true;
}

int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Hex digits up to the next "&" or the end; false when there are none, one is not a digit, or they overflow.
bool ReadNumber(const CHAR16 *&At, UINT64 *Value) {
  const CHAR16 *Start = At;
  UINT64 V = 0;
  for (; *At != 0 && *At != u'&'; ++At) {
    int Digit = HexValue(*At);
    if (Digit < 0 || V > (MAX_UINT64 >> 4)) return false;
    V = V << 4 | (UINT64)Digit;
  }
  *Value = V;
  return At != Start;
}

const CHAR16 *EndOf(const CHAR16 *S) {
  while (*S != 0) ++S;
  return S;
}

// The header's end: the "&" that follows the PATH value (or the terminator). Null when the text does not
// begin with a header.
const CHAR16 *SkipHeader(const CHAR16 *S) {
  if (!StartsWith(S, u"GUID=")) return nullptr;
  const CHAR16 *At = S;
  for (; *At != 0; ++At)
    if (StartsWith(At, u"&PATH=")) break;
  if (*At == 0) return nullptr;
  At += 6;
  while (*At != 0 && *At != u'&') ++At;
  return At;
}

// One block element: "&OFFSET=x&WIDTH=y" and, when WithValue, "&VALUE=z". At points at its "&".
struct Element {
  const CHAR16 *Start;
  UINT64 Offset, Width;
  const CHAR16 *Value;  // first digit
  size_t ValueDigits;
};

bool ReadElement(const CHAR16 *&At, bool WithValue, Element *E) {
  E->Start = At;
  if (!StartsWith(At, u"&OFFSET=")) return false;
  At += 8;
  if (!ReadNumber(At, &E->Offset) || !StartsWith(At, u"&WIDTH=")) return false;
  At += 7;
  if (!ReadNumber(At, &E->Width) || E->Width == 0) return false;
  if (!WithValue) return true;
  if (!StartsWith(At, u"&VALUE=")) return false;
  At += 7;
  E->Value = At;
  while (*At != 0 && *At != u'&') {
    if (HexValue(*At) < 0) return false;
    ++At;
  }
  E->ValueDigits = (size_t)(At - E->Value);
  return E->ValueDigits != 0 && E->ValueDigits <= 2 * E->Width;
}

EFI_STATUS BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigRequest, const UINT8 *Block,
                         UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<CHAR16 *>(ConfigRequest);
  if (ConfigRequest == nullptr || Block == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
  *Config = nullptr;
  const CHAR16 *HeaderEnd = SkipHeader(ConfigRequest);
  if (HeaderEnd == nullptr) return EFI_INVALID_PARAMETER;
  // Names that are not block elements are left to the caller, as UEFI has it: only a block request converts.
  std::u16string Out(ConfigRequest, (size_t)(HeaderEnd - ConfigRequest));
  const CHAR16 *At = HeaderEnd;
  static const char16_t kDigits[] = u"0123456789abcdef";
  while (*At != 0) {
    Element E;
    const CHAR16 *Start = At;
    if (!ReadElement(At, false, &E)) {
      *Progress = const_cast<CHAR16 *>(Start);
      return EFI_INVALID_PARAMETER;
    }
    if (E.Offset > BlockSize || E.Width > BlockSize - E.Offset) {
      *Progress = const_cast<CHAR16 *>(Start);
      return EFI_DEVICE_ERROR;
    }
    Out.append(Start, (size_t)(At - Start));
    Out += u"&VALUE=";
    for (UINT64 Index = E.Width; Index > 0; --Index) {
      UINT8 Byte = Block[E.Offset + Index - 1];
      Out += kDigits[Byte >> 4];
      Out += kDigits[Byte & 0xF];
    }
  }
  *Config = PoolString(Out);
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = const_cast<CHAR16 *>(At);
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, UINT8 *Block,
                         UINTN *BlockSize, EFI_STRING *Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<CHAR16 *>(ConfigResp);
  if (ConfigResp == nullptr || BlockSize == nullptr || (Block == nullptr && *BlockSize != 0))
    return EFI_INVALID_PARAMETER;
  const CHAR16 *HeaderEnd = SkipHeader(ConfigResp);
  if (HeaderEnd == nullptr) return EFI_INVALID_PARAMETER;
  // Read everything first: a response that is wrong or too large writes nothing.
  std::vector<Element> Elements;
  UINT64 Needed = 0;
  for (const CHAR16 *At = HeaderEnd; *At != 0;) {
    Element E;
    const CHAR16 *Start = At;
    if (!ReadElement(At, true, &E) || E.Offset > MAX_UINT64 - E.Width) {
      *Progress = const_cast<CHAR16 *>(Start);
      return EFI_INVALID_PARAMETER;
    }
    if (E.Offset + E.Width > Needed) Needed = E.Offset + E.Width;
    Elements.push_back(E);
  }
  if (Needed > *BlockSize) {
    *BlockSize = (UINTN)Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (const Element &E : Elements) {
    // The digits are a number: the last two are byte 0. Missing leading digits are zeros.
    for (UINT64 Index = 0; Index < E.Width; ++Index) {
      size_t Low = 2 * Index;
      int Value = 0;
      if (Low < E.ValueDigits) Value = HexValue(E.Value[E.ValueDigits - 1 - Low]);
      if (Low + 1 < E.ValueDigits) Value |= HexValue(E.Value[E.ValueDigits - 2 - Low]) << 4;
      Block[E.Offset + Index] = (UINT8)Value;
    }
  }
  *Progress = const_cast<CHAR16 *>(EndOf(ConfigResp));
  return EFI_SUCCESS;
}

// The device path a header's PATH names, as bytes; false when its digits are not pairs of hex digits.
bool PathOfHeader(const CHAR16 *Header, const CHAR16 *HeaderEnd, std::vector<UINT8> *Path) {
  const CHAR16 *At = Header;
  while (At < HeaderEnd && !StartsWith(At, u"&PATH=")) ++At;
  if (At >= HeaderEnd) return false;
  At += 6;
  if ((HeaderEnd - At) % 2 != 0) return false;
  for (; At < HeaderEnd; At += 2) {
    int High = HexValue(At[0]), Low = HexValue(At[1]);
    if (High < 0 || Low < 0) return false;
    Path->push_back((UINT8)(High << 4 | Low));
  }
  return true;
}

// The configuration access on the handle whose device path is exactly Path, or null.
EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessForPath(const std::vector<UINT8> &Path) {
  if (Path.empty()) return nullptr;
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    void *DevicePath = nullptr, *Access = nullptr;
    if (Bs->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &DevicePath) != EFI_SUCCESS) continue;
    size_t Size = PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath));
    if (Size != Path.size() || std::memcmp(DevicePath, Path.data(), Size) != 0) continue;
    if (Bs->HandleProtocol(Handles[I], &gEfiHiiConfigAccessProtocolGuid, &Access) == EFI_SUCCESS)
      Found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
  }
  Bs->FreePool(Handles);
  return Found;
}

// The requests or responses of a multi-string: each begins at its "GUID=" (at the start, or after "&").
std::vector<std::pair<const CHAR16 *, const CHAR16 *>> SplitMulti(const CHAR16 *Multi) {
  std::vector<std::pair<const CHAR16 *, const CHAR16 *>> Parts;
  const CHAR16 *Start = Multi;
  for (const CHAR16 *At = Multi; *At != 0; ++At) {
    if (At != Multi && StartsWith(At, u"&GUID=")) {
      Parts.push_back({Start, At});
      Start = At + 1;
    }
  }
  Parts.push_back({Start, EndOf(Multi)});
  return Parts;
}

// Runs Call(access, single string, &progress) for every part, with Progress mapped back into Multi.
template <typename Fn>
EFI_STATUS Route(const CHAR16 *Multi, EFI_STRING *Progress, Fn Call) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<CHAR16 *>(Multi);
  if (Multi == nullptr) return EFI_INVALID_PARAMETER;
  for (auto [Start, End] : SplitMulti(Multi)) {
    std::u16string Single(Start, (size_t)(End - Start));
    const CHAR16 *HeaderEnd = SkipHeader(Single.c_str());
    if (HeaderEnd == nullptr) {
      *Progress = const_cast<CHAR16 *>(Start == Multi ? Multi : Start - 1);
      return EFI_INVALID_PARAMETER;
    }
    std::vector<UINT8> Path;
    if (!PathOfHeader(Single.c_str(), HeaderEnd, &Path)) {
      *Progress = const_cast<CHAR16 *>(Start);
      return EFI_INVALID_PARAMETER;
    }
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessForPath(Path);
    if (Access == nullptr) {
      *Progress = const_cast<CHAR16 *>(Start);
      return EFI_NOT_FOUND;
    }
    EFI_STRING DriverProgress = nullptr;
    EFI_STATUS Status = Call(Access, Single.c_str(), &DriverProgress);
    if (EFI_ERROR(Status)) {
      const CHAR16 *Copy = Single.c_str();
      bool Inside = DriverProgress >= Copy && DriverProgress <= Copy + Single.size();
      *Progress = const_cast<CHAR16 *>(Inside ? Start + (DriverProgress - Copy) : Start);
      return Status;
    }
  }
  *Progress = const_cast<CHAR16 *>(EndOf(Multi));
  return EFI_SUCCESS;
}

EFI_STATUS ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress,
                         EFI_STRING *Results) {
  if (Results == nullptr) {
    if (Progress != nullptr) *Progress = const_cast<CHAR16 *>(Request);
    return EFI_INVALID_PARAMETER;
  }
  *Results = nullptr;
  std::u16string Out;
  EFI_STATUS Status = Route(
      Request, Progress, [&](EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const CHAR16 *Single, EFI_STRING *DriverProgress) {
        EFI_STRING Answer = nullptr;
        EFI_STATUS S = Access->ExtractConfig(Access, const_cast<CHAR16 *>(Single), DriverProgress, &Answer);
        if (!EFI_ERROR(S) && Answer != nullptr) {
          if (!Out.empty()) Out += u'&';
          Out += Answer;
        }
        PoolFree(Answer);
        return S;
      });
  if (EFI_ERROR(Status)) return Status;
  *Results = PoolString(Out);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Configuration, EFI_STRING *Progress) {
  return Route(Configuration, Progress,
               [](EFI_HII_CONFIG_ACCESS_PROTOCOL *Access, const CHAR16 *Single, EFI_STRING *DriverProgress) {
                 return Access->RouteConfig(Access, const_cast<CHAR16 *>(Single), DriverProgress);
               });
}

// Exporting every store and alternative configurations are not used by the images.
EFI_STATUS ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *Results) {
  if (Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, const EFI_GUID *,
                        const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *AltCfgResp) {
  if (ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  *AltCfgResp = nullptr;
  return EFI_NOT_FOUND;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL gRouting = {ExtractConfig, ExportConfig,  RouteConfig,
                                            BlockToConfig, ConfigToBlock, GetAltConfig};

}  // namespace
}  // namespace detail

EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting() { return &detail::gRouting; }

}  // namespace host::services
