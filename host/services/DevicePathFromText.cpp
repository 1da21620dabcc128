// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: reads the text forms that the to-text protocol writes.
// Text is outside input: every number is range-checked against its field, and a known node name with
// arguments that do not fit makes the whole conversion fail (null) rather than guess.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/services/DevicePathText.h"
#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"

namespace host::services {
namespace {
using namespace detail;

using Bytes = std::vector<UINT8>;
using Args = std::vector<std::u16string_view>;

bool Equals(std::u16string_view S, const char *Ascii) {
  size_t I = 0;
  for (; Ascii[I] != 0; ++I)
    if (I >= S.size() || S[I] != (char16_t)(unsigned char)Ascii[I]) return false;
  // Rejects an S that merely starts with Ascii, so "FvFile" does not match the name "Fv".
  return I == S.size();
}
// Folds only a to z, on both sides, so other UTF-16 characters have to match exactly.
bool EqualsNoCase(std::u16string_view S, const char *Ascii) {
  size_t I = 0;
  for (; Ascii[I] != 0; ++I) {
    if (I >= S.size()) return false;
    char16_t A = S[I], B = (char16_t)(unsigned char)Ascii[I];
    if (A >= 'a' && A <= 'z') A = (char16_t)(A - 32);
    if (B >= 'a' && B <= 'z') B = (char16_t)(B - 32);
    if (A != B) return false;
  }
  return I == S.size();
}

// The value 0 to 15 of a digit in either case. The -1 for anything else has to be tested before
// the result is shifted or stored as unsigned.
int HexDigit(char16_t C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Decimal, or hexadecimal after "0x"; surrounding blanks are allowed.
std::optional<UINT64> Number(std::u16string_view S, UINT64 Max) {
  while (!S.empty() && S.front() == ' ') S.remove_prefix(1);
  while (!S.empty() && S.back() == ' ') S.remove_suffix(1);
  // A missing argument, as in "Pci(,0)", arrives here as empty text and is refused rather than
  // read as 0.
  if (S.empty()) return std::nullopt;
  UINT64 Value = 0;
  // More than two characters are required, so a bare "0x" falls to the decimal branch and fails at
  // the "x".
  if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    S.remove_prefix(2);
    for (char16_t C : S) {
      int D = HexDigit(C);
      // Tested before the shift: a value above MAX_UINT64 >> 4 still has bits in its top four, and
      // the next digit would push them out.
      if (D < 0 || Value > (MAX_UINT64 >> 4)) return std::nullopt;
      Value = Value << 4 | (UINT64)D;
    }
  } else {
    for (char16_t C : S) {
      if (C < '0' || C > '9') return std::nullopt;
      // Asks whether Value * 10 + digit would overflow without computing it. After
      // 1844674407370955161 a 5 still fits and gives MAX_UINT64; for a 6 the limit drops to
      // 1844674407370955160 and the text is refused.
      if (Value > (MAX_UINT64 - (UINT64)(C - '0')) / 10) return std::nullopt;
      Value = Value * 10 + (UINT64)(C - '0');
    }
  }
  // Max is the largest value the target field holds, which lets callers narrow the result with a
  // plain cast.
  if (Value > Max) return std::nullopt;
  return Value;
}

// An even run of hex digits, first byte first.
std::optional<Bytes> HexString(std::u16string_view S) {
  // Makes S[I + 1] below a valid read. Empty text passes and gives an empty result, so an empty
  // data argument means no data, not an error.
  if (S.size() % 2 != 0) return std::nullopt;
  Bytes Out;
  for (size_t I = 0; I < S.size(); I += 2) {
    int Hi = HexDigit(S[I]), Lo = HexDigit(S[I + 1]);
    if (Hi < 0 || Lo < 0) return std::nullopt;
    Out.push_back((UINT8)(Hi << 4 | Lo));
  }
  return Out;
}

std::optional<EFI_GUID> Guid(std::u16string_view S) {
  // 8-4-4-4-12 hex digits.
  if (S.size() != 36 || S[8] != '-' || S[13] != '-' || S[18] != '-' || S[23] != '-') return std::nullopt;
  // Reads Count digits from a fixed position. The length check above keeps each position in range,
  // and a dash in the wrong place fails as a non-digit.
  auto Field = [&](size_t At, size_t Count) -> std::optional<UINT64> {
    UINT64 V = 0;
    for (size_t I = 0; I < Count; ++I) {
      int D = HexDigit(S[At + I]);
      if (D < 0) return std::nullopt;
      V = V << 4 | (UINT64)D;
    }
    return V;
  };
  auto A = Field(0, 8), B = Field(9, 4), C = Field(14, 4), D = Field(19, 4), E = Field(24, 12);
  if (!A || !B || !C || !D || !E) return std::nullopt;
  EFI_GUID G;
  G.Data1 = (UINT32)*A;
  G.Data2 = (UINT16)*B;
  G.Data3 = (UINT16)*C;
  // The first three fields are integers, but Data4 is a byte array in text order, so the high byte
  // goes first: "c0a8" gives C0, A8. The twelve-digit group follows the same way, shifted down
  // from bit 40 to bit 0.
  G.Data4[0] = (UINT8)(*D >> 8);
  G.Data4[1] = (UINT8)*D;
  for (int I = 0; I < 6; ++I) G.Data4[2 + I] = (UINT8)(*E >> (40 - 8 * I));
  return G;
}

// Four decimal parts in text order, the order the address bytes have in the node.
std::optional<std::array<UINT8, 4>> Ipv4(std::u16string_view S) {
  std::array<UINT8, 4> Out{};
  for (int Part = 0; Part < 4; ++Part) {
    // The last part takes all the remaining text, so a fifth part leaves a dot in Digits and fails
    // the digit check.
    size_t Dot = Part < 3 ? S.find(u'.') : S.size();
    if (Dot == std::u16string_view::npos) return std::nullopt;
    std::u16string_view Digits = S.substr(0, Dot);
    if (Digits.empty() || Digits.size() > 3) return std::nullopt;
    // Number alone would also take blanks and a "0x" prefix; "0x1" is only three characters long
    // and would pass the size check.
    for (char16_t C : Digits)
      if (C < '0' || C > '9') return std::nullopt;
    auto V = Number(Digits, 255);
    if (!V) return std::nullopt;
    Out[Part] = (UINT8)*V;
    S.remove_prefix(Part < 3 ? Dot + 1 : Dot);
  }
  return Out;
}

// Splits at "::" into the groups before and after it, then sets the first from the front and the
// second against the end of the zeroed 16 bytes. Dotted IPv4 tails are not accepted.
std::optional<std::array<UINT8, 16>> Ipv6(std::u16string_view S) {
  std::vector<UINT16> Head, Tail;
  bool Compressed = false;
  size_t DoubleColon = S.find(u"::");
  std::u16string_view First = S, Second;
  if (DoubleColon != std::u16string_view::npos) {
    Compressed = true;
    First = S.substr(0, DoubleColon);
    Second = S.substr(DoubleColon + 2);
    if (Second.find(u"::") != std::u16string_view::npos) return std::nullopt;
  }
  // Appends the groups of one side to Out. An empty side is fine, as in "::1", but an empty group
  // is not, so a single leading or trailing colon fails.
  auto Groups = [](std::u16string_view Part, std::vector<UINT16> &Out) {
    if (Part.empty()) return true;
    for (;;) {
      size_t Colon = Part.find(u':');
      std::u16string_view G = Part.substr(0, Colon);
      if (G.empty() || G.size() > 4) return false;
      UINT16 V = 0;
      for (char16_t C : G) {
        int D = HexDigit(C);
        if (D < 0) return false;
        V = (UINT16)(V << 4 | D);
      }
      Out.push_back(V);
      if (Colon == std::u16string_view::npos) return true;
      Part.remove_prefix(Colon + 1);
    }
  };
  if (!Groups(First, Head) || !Groups(Second, Tail)) return std::nullopt;
  size_t Count = Head.size() + Tail.size();
  // With "::" at most seven groups may be written, because it has to stand for at least one;
  // without it there must be exactly eight.
  if (Compressed ? Count > 7 : Count != 8) return std::nullopt;
  std::array<UINT8, 16> Out{};
  for (size_t I = 0; I < Head.size(); ++I) Out[2 * I] = (UINT8)(Head[I] >> 8), Out[2 * I + 1] = (UINT8)Head[I];
  for (size_t I = 0; I < Tail.size(); ++I) {
    // Right-aligns the tail: in "fe80::1" it has one group, so At is 8 - 1 + 0 = 7 and the 1 lands
    // in bytes 14 and 15.
    size_t At = 8 - Tail.size() + I;
    Out[2 * At] = (UINT8)(Tail[I] >> 8), Out[2 * At + 1] = (UINT8)Tail[I];
  }
  return Out;
}

// Builds a node of a fixed length; fields are stored little-endian at their offsets.
struct Node {
  // All bytes start as zero, so a field a parser does not set reads as 0. Bytes 2 and 3, the node
  // length, stay zero until FinishNode, since Append can still grow the node.
  explicit Node(UINT8 Type, UINT8 SubType, size_t Length) : Data(Length, 0) {
    Data[0] = Type;
    Data[1] = SubType;
  }
  // The field has to lie inside the Length given to the constructor; neither Set nor Put grows
  // Data. T decides how many bytes are written, which is why callers name it for integers.
  template <typename T>
  void Set(size_t At, T Value) {
    StoreLe<T>(Data.data() + At, Value);
  }
  void Put(size_t At, const void *Src, size_t Size) { std::memcpy(Data.data() + At, Src, Size); }
  // Adds variable data behind the fixed part. Offsets already used stay valid, but pointers into
  // Data may not.
  void Append(const void *Src, size_t Size) {
    const UINT8 *P = static_cast<const UINT8 *>(Src);
    Data.insert(Data.end(), P, P + Size);
  }
  Bytes Data;
};

using Result = std::optional<Bytes>;
// Declares var as an optional in the caller's scope, to be read as *var, and leaves the calling
// function on bad text. It expands to two statements, so it needs a braced block, and the caller
// must return an optional.
#define NUM(var, text, max)         \
  auto var = Number((text), (max)); \
  if (!var) return std::nullopt

// Moves the bytes out and leaves N empty, so it has to be the last use of the node.
Result Fixed(Node &N) { return std::move(N.Data); }

// GUID, then optional hex data of any even length. The data follows the fixed structure directly,
// and the node length is the only record of its size.
Result VendorNode(UINT8 Type, UINT8 SubType, const Args &A) {
  if (A.size() < 1 || A.size() > 2) return std::nullopt;
  auto G = Guid(A[0]);
  if (!G) return std::nullopt;
  Node N(Type, SubType, sizeof(VENDOR_DEVICE_PATH));
  N.Set(4, *G);
  if (A.size() == 2) {
    auto Data = HexString(A[1]);
    if (!Data) return std::nullopt;
    N.Append(Data->data(), Data->size());
  }
  return Fixed(N);
}

Result GuidNode(UINT8 Type, UINT8 SubType, const Args &A) {
  if (A.size() != 1) return std::nullopt;
  auto G = Guid(A[0]);
  if (!G) return std::nullopt;
  Node N(Type, SubType, 20);
  N.Set(4, *G);
  return Fixed(N);
}

// TCP and UDP become their IP protocol numbers in any letter case; other protocols are written as
// a number up to 65535.
std::optional<UINT16> NetworkProtocol(std::u16string_view S) {
  if (EqualsNoCase(S, "TCP")) return 6;
  if (EqualsNoCase(S, "UDP")) return 17;
  auto V = Number(S, MAX_UINT16);
  if (!V) return std::nullopt;
  return (UINT16)*V;
}

Result AcpiNode(UINT32 Hid, std::u16string_view UidText) {
  NUM(Uid, UidText, MAX_UINT32);
  Node N(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  N.Set<UINT32>(4, Hid);
  N.Set<UINT32>(8, (UINT32)*Uid);
  return Fixed(N);
}

// The first argument is either "PNP" and four hex digits or the raw 32-bit id. PNP0A03 gives Id
// 0x0A03, which EISA_PNP_ID packs with the PNP vendor code to 0x0A0341D0.
Result Acpi(const Args &A) {
  if (A.size() != 2) return std::nullopt;
  UINT32 Hid;
  if (A[0].size() == 7 && A[0].substr(0, 3) == u"PNP") {
    UINT32 Id = 0;
    for (char16_t C : A[0].substr(3)) {
      int D = HexDigit(C);
      if (D < 0) return std::nullopt;
      Id = Id << 4 | (UINT32)D;
    }
    Hid = EISA_PNP_ID(Id);
  } else {
    NUM(V, A[0], MAX_UINT32);
    Hid = (UINT32)*V;
  }
  return AcpiNode(Hid, A[1]);
}

// The one-argument form names only the LUN and leaves controller and drive at 0, so Ata(0) and
// Ata(Primary,Master,0) give the same node.
Result Ata(const Args &A) {
  UINT8 Controller = 0, Drive = 0;
  std::u16string_view LunText;
  if (A.size() == 1) {
    LunText = A[0];
  } else if (A.size() == 3) {
    if (Equals(A[0], "Primary"))
      Controller = 0;
    else if (Equals(A[0], "Secondary"))
      Controller = 1;
    else
      return std::nullopt;
    if (Equals(A[1], "Master"))
      Drive = 0;
    else if (Equals(A[1], "Slave"))
      Drive = 1;
    else
      return std::nullopt;
    LunText = A[2];
  } else {
    return std::nullopt;
  }
  NUM(Lun, LunText, MAX_UINT16);
  Node N(MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH));
  N.Set<UINT8>(4, Controller);
  N.Set<UINT8>(5, Drive);
  N.Set<UINT16>(6, (UINT16)*Lun);
  return Fixed(N);
}

Result UsbClass(const Args &A, int Class, int SubClass) {
  // Full form: VID,PID,Class,SubClass,Protocol; shortcuts drop the class (and, for 0xFE, the subclass).
  size_t Expected = Class < 0 ? 5 : SubClass < 0 ? 4 : 3;
  if (A.size() != Expected) return std::nullopt;
  NUM(Vid, A[0], MAX_UINT16);
  NUM(Pid, A[1], MAX_UINT16);
  size_t I = 2;
  // A negative value is meaningless after this cast, but the matching block below replaces it
  // before it is stored.
  UINT64 C = (UINT64)Class, S = (UINT64)SubClass;
  if (Class < 0) {
    NUM(V, A[I], MAX_UINT8);
    C = *V;
    ++I;
  }
  if (SubClass < 0) {
    NUM(V, A[I], MAX_UINT8);
    S = *V;
    ++I;
  }
  NUM(Proto, A[I], MAX_UINT8);
  Node N(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
  N.Set<UINT16>(4, (UINT16)*Vid);
  N.Set<UINT16>(6, (UINT16)*Pid);
  N.Set<UINT8>(8, (UINT8)C);
  N.Set<UINT8>(9, (UINT8)S);
  N.Set<UINT8>(10, (UINT8)*Proto);
  return Fixed(N);
}

Result Nvme(const Args &A) {
  if (A.size() != 2) return std::nullopt;
  NUM(Nsid, A[0], MAX_UINT32);
  std::u16string_view Eui = A[1];
  // Eight pairs of hex digits and seven dashes make 23 characters.
  if (Eui.size() != 23) return std::nullopt;
  Node N(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH));
  N.Set<UINT32>(4, (UINT32)*Nsid);
  for (int I = 0; I < 8; ++I) {
    size_t At = (size_t)I * 3;
    // The last pair has no dash after it; for I = 7 the index would be 23, one past the end.
    if (I < 7 && Eui[At + 2] != '-') return std::nullopt;
    int Hi = HexDigit(Eui[At]), Lo = HexDigit(Eui[At + 1]);
    if (Hi < 0 || Lo < 0) return std::nullopt;
    // The text runs from the highest byte down, so the first pair goes to offset 15 and the last
    // to offset 8.
    N.Set<UINT8>(8 + 7 - I, (UINT8)(Hi << 4 | Lo));
  }
  return Fixed(N);
}

Result Mac(const Args &A) {
  if (A.size() != 2) return std::nullopt;
  auto Address = HexString(A[0]);
  // The address field is 32 bytes wide, from offset 4 to 35. A shorter address, such as the usual
  // 6 bytes, leaves the rest zero, and the interface type sits behind it at 36.
  if (!Address || Address->empty() || Address->size() > 32) return std::nullopt;
  NUM(IfType, A[1], MAX_UINT8);
  Node N(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
  N.Put(4, Address->data(), Address->size());
  N.Set<UINT8>(36, (UINT8)*IfType);
  return Fixed(N);
}

// Takes the remote address alone, adds protocol, origin and local address with four arguments, and
// gateway and mask with six. The text names the remote address first although the node holds the
// local one first, at 4. The ports at 12 and 14 have no text form here and stay 0.
Result Ipv4Node(const Args &A) {
  if (A.size() != 1 && A.size() != 4 && A.size() != 6) return std::nullopt;
  Node N(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
  auto Remote = Ipv4(A[0]);
  if (!Remote) return std::nullopt;
  N.Put(8, Remote->data(), 4);
  if (A.size() >= 4) {
    auto Protocol = NetworkProtocol(A[1]);
    if (!Protocol) return std::nullopt;
    N.Set<UINT16>(16, *Protocol);
    if (Equals(A[2], "Static"))
      N.Set<UINT8>(18, 1);
    else if (!Equals(A[2], "DHCP"))
      return std::nullopt;
    auto Local = Ipv4(A[3]);
    if (!Local) return std::nullopt;
    N.Put(4, Local->data(), 4);
  }
  if (A.size() == 6) {
    auto Gateway = Ipv4(A[4]), Mask = Ipv4(A[5]);
    if (!Gateway || !Mask) return std::nullopt;
    N.Put(19, Gateway->data(), 4);
    N.Put(23, Mask->data(), 4);
  }
  return Fixed(N);
}

// Same argument counts as Ipv4Node, but the last two are prefix length and gateway, in that order.
Result Ipv6Node(const Args &A) {
  if (A.size() != 1 && A.size() != 4 && A.size() != 6) return std::nullopt;
  Node N(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, sizeof(IPv6_DEVICE_PATH));
  auto Remote = Ipv6(A[0]);
  if (!Remote) return std::nullopt;
  N.Put(20, Remote->data(), 16);
  if (A.size() >= 4) {
    auto Protocol = NetworkProtocol(A[1]);
    if (!Protocol) return std::nullopt;
    N.Set<UINT16>(40, *Protocol);
    // The position of the name in kIpv6Origins is the value stored, so the order of that table is
    // part of the node format.
    size_t Origin = 0;
    while (Origin < ARRAY_SIZE(kIpv6Origins) && !Equals(A[2], kIpv6Origins[Origin])) ++Origin;
    if (Origin == ARRAY_SIZE(kIpv6Origins)) return std::nullopt;
    N.Set<UINT8>(42, (UINT8)Origin);
    auto Local = Ipv6(A[3]);
    if (!Local) return std::nullopt;
    N.Put(4, Local->data(), 16);
  }
  if (A.size() == 6) {
    NUM(Prefix, A[4], 128);
    auto Gateway = Ipv6(A[5]);
    if (!Gateway) return std::nullopt;
    N.Set<UINT8>(43, (UINT8)*Prefix);
    N.Put(44, Gateway->data(), 16);
  }
  return Fixed(N);
}

// "DEFAULT" for baud rate or data bits leaves the field 0. Bytes 4 to 7 are reserved, which is why
// the baud rate starts at 8.
Result Uart(const Args &A) {
  if (A.size() != 4) return std::nullopt;
  Node N(MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH));
  if (!Equals(A[0], "DEFAULT")) {
    NUM(Baud, A[0], MAX_UINT64);
    N.Set<UINT64>(8, *Baud);
  }
  if (!Equals(A[1], "DEFAULT")) {
    NUM(DataBits, A[1], MAX_UINT8);
    N.Set<UINT8>(16, (UINT8)*DataBits);
  }
  // Parity and stop bits are stored as positions in their tables. A search that runs to the
  // table's end found nothing, and both are checked together below.
  size_t Parity = 0;
  while (Parity < sizeof kUartParity && !(A[2].size() == 1 && A[2][0] == (char16_t)kUartParity[Parity])) ++Parity;
  size_t Stop = 0;
  while (Stop < ARRAY_SIZE(kUartStopBits) && !Equals(A[3], kUartStopBits[Stop])) ++Stop;
  if (Parity == sizeof kUartParity || Stop == ARRAY_SIZE(kUartStopBits)) return std::nullopt;
  N.Set<UINT8>(17, (UINT8)Parity);
  N.Set<UINT8>(18, (UINT8)Stop);
  return Fixed(N);
}

// Arguments come as name, portal group, LUN, header digest, data digest, authentication and
// protocol. The name is of variable length and goes last in the node, after the fixed fields.
Result Iscsi(const Args &A) {
  if (A.size() != 7) return std::nullopt;
  NUM(Tpgt, A[1], MAX_UINT16);
  NUM(Lun, A[2], MAX_UINT64);
  UINT16 Options = 0;
  if (Equals(A[3], "CRC32C"))
    Options |= kIscsiHeaderDigestCrc;
  else if (!Equals(A[3], "None"))
    return std::nullopt;
  if (Equals(A[4], "CRC32C"))
    Options |= kIscsiDataDigestCrc;
  else if (!Equals(A[4], "None"))
    return std::nullopt;
  // The choices share one Options word, so each only adds its own bit; "None" for a digest and
  // "CHAP_BI" add nothing.
  if (Equals(A[5], "None"))
    Options |= kIscsiAuthNone;
  else if (Equals(A[5], "CHAP_UNI"))
    Options |= kIscsiChapUni;
  else if (!Equals(A[5], "CHAP_BI"))
    return std::nullopt;
  // TCP is 0 in this node, not the IP protocol number that NetworkProtocol gives.
  UINT16 Protocol = 0;
  if (!Equals(A[6], "TCP")) {
    NUM(P, A[6], MAX_UINT16);
    Protocol = (UINT16)*P;
  }
  Node N(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH));
  N.Set<UINT16>(4, Protocol);
  N.Set<UINT16>(6, Options);
  // The LUN is stored high byte first, unlike the little-endian fields around it: LUN 1 puts the 1
  // in byte 15.
  for (int I = 0; I < 8; ++I) N.Set<UINT8>(8 + I, (UINT8)(*Lun >> (56 - 8 * I)));
  N.Set<UINT16>(16, (UINT16)*Tpgt);
  for (char16_t C : A[0]) {
    // Only ASCII fits the one-byte name. A zero would end it early, since readers find its end by
    // the terminator appended below.
    if (C == 0 || C > 0x7F) return std::nullopt;
    UINT8 B = (UINT8)C;
    N.Append(&B, 1);
  }
  UINT8 Zero = 0;
  N.Append(&Zero, 1);
  return Fixed(N);
}

// The signature field at 24 is 16 bytes wide: a GPT GUID fills it, an MBR signature takes the
// first four bytes and leaves the rest zero.
Result HardDrive(const Args &A) {
  if (A.size() != 3 && A.size() != 5) return std::nullopt;
  NUM(Part, A[0], MAX_UINT32);
  Node N(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
  N.Set<UINT32>(4, (UINT32)*Part);
  if (Equals(A[1], "MBR")) {
    NUM(Sig, A[2], MAX_UINT32);
    N.Set<UINT32>(24, (UINT32)*Sig);
    N.Set<UINT8>(40, MBR_TYPE_PCAT);
    N.Set<UINT8>(41, SIGNATURE_TYPE_MBR);
  } else if (Equals(A[1], "GPT")) {
    auto G = Guid(A[2]);
    if (!G) return std::nullopt;
    N.Set(24, *G);
    N.Set<UINT8>(40, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
    N.Set<UINT8>(41, SIGNATURE_TYPE_GUID);
  } else {
    NUM(SigType, A[1], MAX_UINT8);
    N.Set<UINT8>(41, (UINT8)*SigType);
  }
  // Without these two arguments the start and size of the partition stay 0.
  if (A.size() == 5) {
    NUM(Start, A[3], MAX_UINT64);
    NUM(Size, A[4], MAX_UINT64);
    N.Set<UINT64>(8, *Start);
    N.Set<UINT64>(16, *Size);
  }
  return Fixed(N);
}

Result Bbs(const Args &A) {
  if (A.size() != 2 && A.size() != 3) return std::nullopt;
  // The table size serves as "no name matched", because no index can reach it; the text is then
  // read as a number.
  UINT64 Type = ARRAY_SIZE(kBbsTypes);
  for (size_t I = 1; I < ARRAY_SIZE(kBbsTypes); ++I)
    if (Equals(A[0], kBbsTypes[I])) Type = I;
  if (Type == ARRAY_SIZE(kBbsTypes)) {
    NUM(V, A[0], MAX_UINT16);
    Type = *V;
  }
  Node N(BBS_DEVICE_PATH, BBS_BBS_DP, 8);
  N.Set<UINT16>(4, (UINT16)Type);
  if (A.size() == 3) {
    NUM(Flags, A[2], MAX_UINT16);
    N.Set<UINT16>(6, (UINT16)*Flags);
  }
  // The description is stored one byte per character, so values up to 0xFF are taken, and it ends
  // with the zero appended below.
  for (char16_t C : A[1]) {
    if (C == 0 || C > 0xFF) return std::nullopt;
    UINT8 B = (UINT8)C;
    N.Append(&B, 1);
  }
  UINT8 Zero = 0;
  N.Append(&Zero, 1);
  return Fixed(N);
}

Result GenericNode(std::optional<UINT8> Type, const Args &A) {
  size_t I = 0;
  UINT64 T;
  if (Type) {
    T = *Type;
  } else {
    if (A.empty()) return std::nullopt;
    NUM(V, A[I], MAX_UINT8);
    T = *V;
    ++I;
  }
  if (A.size() != I + 1 && A.size() != I + 2) return std::nullopt;
  NUM(SubType, A[I], MAX_UINT8);
  Node N((UINT8)T, (UINT8)*SubType, 4);
  if (A.size() == I + 2) {
    auto Data = HexString(A[I + 1]);
    if (!Data) return std::nullopt;
    N.Append(Data->data(), Data->size());
  }
  return Fixed(N);
}

// Nodes whose arguments are plain numbers: each field's offset and width.
struct Field {
  UINT8 Offset, Width;
};
// Fields lists the arguments in text order, which need not be node order: Pci(0x1F,2) stores
// device 0x1F at offset 5 and function 2 at offset 4. Count is how many entries of Fields are in
// use, and Length covers the 4-byte header too.
struct NumericForm {
  const char *Name;
  UINT8 Type, SubType, Length;
  Field Fields[3];
  UINT8 Count;
};
// Each field has to end within the Length of its row, since NumericNode writes there without a
// check of its own. Bytes that no field covers, such as 4 to 7 of Offset, stay zero.
constexpr NumericForm kNumericForms[] = {
    {"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, {{5, 1}, {4, 1}}, 2},
    {"PcCard", HARDWARE_DEVICE_PATH, HW_PCCARD_DP, 5, {{4, 1}}, 1},
    {"MemoryMapped", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, {{4, 4}, {8, 8}, {16, 8}}, 3},
    {"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8, {{4, 4}}, 1},
    {"AcpiAdr", ACPI_DEVICE_PATH, ACPI_ADR_DP, 8, {{4, 4}}, 1},
    {"Scsi", MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, {{4, 2}, {6, 2}}, 2},
    {"Usb", MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, {{4, 1}, {5, 1}}, 2},
    {"Sata", MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, {{4, 2}, {6, 2}, {8, 2}}, 3},
    {"Vlan", MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, {{4, 2}}, 1},
    {"CDROM", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 24, {{4, 4}, {8, 8}, {16, 8}}, 3},
    {"Offset", MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, {{8, 8}, {16, 8}}, 2},
};

Result NumericNode(const NumericForm &F, const Args &A) {
  // A display-only CDROM(entry) leaves start and size zero.
  bool ShortCdrom = F.SubType == MEDIA_CDROM_DP && F.Type == MEDIA_DEVICE_PATH && A.size() == 1;
  // This also bounds the loop below: A never has more entries than the row has fields in use.
  if (A.size() != F.Count && !ShortCdrom) return std::nullopt;
  Node N(F.Type, F.SubType, F.Length);
  for (size_t I = 0; I < A.size(); ++I) {
    UINT8 Width = F.Fields[I].Width;
    // A width of 2 gives 65535. Width 8 is handled apart because shifting a 64-bit value by 64 is
    // undefined.
    UINT64 Max = Width == 8 ? MAX_UINT64 : ((1ULL << (8 * Width)) - 1);
    NUM(V, A[I], Max);
    UINT64 Value = *V;
    N.Put(F.Fields[I].Offset, &Value, Width);  // little-endian host: the low bytes come first
  }
  return Fixed(N);
}

// One node from "Name(args)"; nullopt when Name is known but the arguments are wrong. Unknown names
// and text without the Name(...) shape make a file-path node.
Result ParseNode(std::u16string_view Text) {
  // The name ends at the first parenthesis and the text has to end with a closing one. A character
  // outside letters, digits and "_" before it, as in "\dir(1)", makes the text a file path.
  size_t Open = Text.find(u'(');
  bool Shaped = Open != std::u16string_view::npos && Open > 0 && Text.back() == u')';
  if (Shaped)
    for (size_t I = 0; I < Open; ++I) {
      char16_t C = Text[I];
      if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_')) Shaped = false;
    }
  std::u16string_view Name, Inner;
  Args A;
  if (Shaped) {
    Name = Text.substr(0, Open);
    Inner = Text.substr(Open + 1, Text.size() - Open - 2);
    // "Name()" has no arguments rather than one empty one. Otherwise the loop runs one step past
    // the end to close the last argument, and empty ones are kept, so the count checks see each
    // comma.
    if (!Inner.empty()) {
      size_t Start = 0;
      for (size_t I = 0; I <= Inner.size(); ++I)
        if (I == Inner.size() || Inner[I] == ',') {
          A.push_back(Inner.substr(Start, I - Start));
          Start = I + 1;
        }
    }
    // From here on a matching name settles the result: its parser's nullopt is returned and the
    // text does not fall back to a file path.
    for (const NumericForm &F : kNumericForms)
      if (Equals(Name, F.Name)) return NumericNode(F, A);
    for (const AcpiName &S : kAcpiShortcuts)
      if (Equals(Name, S.Name)) {
        if (A.size() != 1) return std::nullopt;
        return AcpiNode(EISA_PNP_ID(S.PnpId), A[0]);
      }
    // These names stand for a vendor messaging node with a known GUID and are written with empty
    // parentheses.
    for (const NamedGuid &S : kTerminalShortcuts)
      if (Equals(Name, S.Name)) {
        if (!A.empty()) return std::nullopt;
        Node N(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH));
        N.Set(4, *S.Guid);
        return Fixed(N);
      }
    for (const UsbClassName &C : kUsbClassShortcuts)
      if (Equals(Name, C.Name)) return UsbClass(A, C.Class, C.SubClass);
    if (Equals(Name, "Acpi")) return Acpi(A);
    if (Equals(Name, "VenHw")) return VendorNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, A);
    if (Equals(Name, "VenMsg")) return VendorNode(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, A);
    if (Equals(Name, "VenMedia")) return VendorNode(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, A);
    if (Equals(Name, "Media")) return GuidNode(MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, A);
    if (Equals(Name, "FvFile")) return GuidNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, A);
    if (Equals(Name, "Fv")) return GuidNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, A);
    if (Equals(Name, "Ata")) return Ata(A);
    if (Equals(Name, "UsbClass")) return UsbClass(A, -1, -1);
    if (Equals(Name, "NVMe")) return Nvme(A);
    if (Equals(Name, "MAC")) return Mac(A);
    if (Equals(Name, "IPv4")) return Ipv4Node(A);
    if (Equals(Name, "IPv6")) return Ipv6Node(A);
    if (Equals(Name, "Uart")) return Uart(A);
    if (Equals(Name, "iSCSI")) return Iscsi(A);
    if (Equals(Name, "HD")) return HardDrive(A);
    if (Equals(Name, "BBS")) return Bbs(A);
    // Uses Inner rather than the split arguments, because commas belong to the URI. No terminator
    // is added; the node length marks its end.
    if (Equals(Name, "Uri")) {
      Node N(MESSAGING_DEVICE_PATH, MSG_URI_DP, 4);
      for (char16_t C : Inner) {
        if (C == 0 || C > 0x7F) return std::nullopt;
        UINT8 B = (UINT8)C;
        N.Append(&B, 1);
      }
      return Fixed(N);
    }
    if (Equals(Name, "Path")) return GenericNode(std::nullopt, A);
    if (Equals(Name, "HardwarePath")) return GenericNode(HARDWARE_DEVICE_PATH, A);
    if (Equals(Name, "AcpiPath")) return GenericNode(ACPI_DEVICE_PATH, A);
    if (Equals(Name, "Msg")) return GenericNode(MESSAGING_DEVICE_PATH, A);
    if (Equals(Name, "MediaPath")) return GenericNode(MEDIA_DEVICE_PATH, A);
    if (Equals(Name, "BbsPath")) return GenericNode(BBS_DEVICE_PATH, A);
  }
  // The whole text is kept, including the parentheses of an unknown name. The characters are
  // stored as UTF-16 with a terminator: "\EFI" makes 4 + 2 * 5 = 14 bytes.
  Node N(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4);
  N.Append(Text.data(), Text.size() * sizeof(char16_t));
  char16_t Zero = 0;
  N.Append(&Zero, sizeof Zero);
  return Fixed(N);
}

// Has to run after the last Append, as it records the final size. The length field is 16 bits
// wide, so a larger node fails the conversion instead of being cut short.
bool FinishNode(Bytes &Node) {
  if (Node.size() > MAX_UINT16) return false;
  SetNodeLength(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.data()), Node.size());
  return true;
}

size_t Length(const CHAR16 *S) {
  size_t N = 0;
  while (S[N] != 0) ++N;
  return N;
}

// One node (no end node) as a new pool buffer the caller frees.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  // Empty text gives null, not an empty file-path node.
  if (TextDeviceNode == nullptr || TextDeviceNode[0] == 0) return nullptr;
  // The text is not split at "/" here: "Pci(1,0)/Pci(2,0)" is read as one Pci node with three
  // arguments and gives null.
  Result Node = ParseNode(std::u16string_view(TextDeviceNode, Length(TextDeviceNode)));
  if (!Node || !FinishNode(*Node)) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(Node->data(), Node->size()));
}

// Nodes are separated by "/" and instances by ",", both only outside parentheses. The path, with its
// end node, is a new pool buffer the caller frees.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr || TextDevicePath[0] == 0) return nullptr;
  std::u16string_view Text(TextDevicePath, Length(TextDevicePath));
  Bytes Path;
  auto AddEnd = [&](UINT8 SubType) {
    // An end node is a bare 4-byte header whose length is already filled in, so it does not pass
    // through FinishNode.
    const UINT8 End[4] = {END_DEVICE_PATH_TYPE, SubType, 4, 0};
    Path.insert(Path.end(), End, End + 4);
  };
  size_t Start = 0;
  int Depth = 0;
  // Runs one step past the text so that the last node is closed like the others.
  // "Pci(2,0)/Usb(1,0)" gives two nodes of 6 bytes and the end node, 16 bytes in all.
  for (size_t I = 0; I <= Text.size(); ++I) {
    char16_t C = I < Text.size() ? Text[I] : 0;
    if (C == '(') ++Depth;
    // A closing parenthesis without a partner leaves Depth at 0, so later separators still count.
    if (C == ')' && Depth > 0) --Depth;
    // The end of the text is a boundary at any depth, so a node with an unclosed parenthesis still
    // reaches ParseNode. A backslash is no separator: "\EFI\BOOT" stays one file-path node.
    bool Boundary = C == 0 || (Depth == 0 && (C == '/' || C == ','));
    if (!Boundary) continue;
    // Skips empty pieces, so a leading or doubled "/" adds nothing.
    if (I > Start) {
      Result Node = ParseNode(Text.substr(Start, I - Start));
      // One bad node drops the whole path; nothing has been allocated from the pool yet, so there
      // is nothing to free.
      if (!Node || !FinishNode(*Node)) return nullptr;
      Path.insert(Path.end(), Node->begin(), Node->end());
    }
    if (C == ',') AddEnd(END_INSTANCE_DEVICE_PATH_SUBTYPE);
    Start = I + 1;
  }
  AddEnd(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(Path.data(), Path.size()));
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

}  // namespace

// One static instance is shared by all callers, and they do not free it.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *DevicePathFromText() { return &gFromText; }

}  // namespace host::services
