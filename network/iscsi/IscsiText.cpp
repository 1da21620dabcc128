// Text forms of target addresses, LUNs, ISIDs and root paths (see IscsiText.h).
#include "IscsiText.h"

#include "../../library/iptext/IpText.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/strings/Strings.h"
#include "IscsiDriver.h"

namespace {

// The ASCII text as UCS-2 for the address parsers; FALSE when it does not fit or holds a '/' (the
// parsers would take a prefix length, which no target address has).
BOOLEAN Widen(const CHAR8 *Text, UINTN Length, CHAR16 *Wide, UINTN WideChars) {
  // One place stays free for the terminating zero, so 48 wide characters take at most 47 of text.
  if (Length >= WideChars) return FALSE;
  for (UINTN I = 0; I < Length; ++I) {
    if (Text[I] == 0 || Text[I] == '/' || (UINT8)Text[I] >= 0x80) return FALSE;
    Wide[I] = (CHAR16)Text[I];
  }
  Wide[Length] = 0;
  return TRUE;
}

// Parses into a local value and copies it at the end, so Address is unchanged on failure. Whatever
// error a parser gives, the caller sees EFI_INVALID_PARAMETER.
EFI_STATUS ParseAddress(const CHAR8 *Text, UINTN Length, UINT8 IpMode, EFI_IP_ADDRESS *Address) {
  CHAR16 Wide[48];
  if (!Widen(Text, Length, Wide, sizeof Wide / sizeof Wide[0])) return EFI_INVALID_PARAMETER;
  EFI_IP_ADDRESS Parsed;
  // An IPv4 address fills only the first four bytes; the rest of the copied union must not be
  // stack garbage.
  MemoryZero(&Parsed, sizeof Parsed);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  switch (IpMode) {
    case ISCSI_IP_MODE_IP4:
    case ISCSI_AUTOCONFIG_IP4:
      Status = ParseIpv4TextWhole(Wide, &Parsed.v4);
      break;
    case ISCSI_IP_MODE_IP6:
    case ISCSI_AUTOCONFIG_IP6:
      Status = ParseIpv6TextWhole(Wide, &Parsed.v6);
      break;
    case ISCSI_IP_MODE_AUTOCONFIG:
      // IPv4 is tried first; no text is valid as both, so the order cannot change the result.
      Status = ParseIpv4TextWhole(Wide, &Parsed.v4);
      if (EFI_ERROR(Status)) Status = ParseIpv6TextWhole(Wide, &Parsed.v6);
      break;
    default:
      break;
  }
  if (EFI_ERROR(Status)) return EFI_INVALID_PARAMETER;
  MemoryCopy(Address, &Parsed, sizeof Parsed);
  return EFI_SUCCESS;
}

// Gives 16, which is no digit value, for any other character; TextToLun tests for more than 15.
UINTN HexValue(CHAR8 C) {
  if (C >= '0' && C <= '9') return (UINTN)(C - '0');
  if (C >= 'a' && C <= 'f') return (UINTN)(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return (UINTN)(C - 'A' + 10);
  return 16;
}

// Finds the next ':' in [At, End); End when there is none.
const CHAR8 *NextColon(const CHAR8 *At, const CHAR8 *End) {
  while (At < End && *At != ':') ++At;
  return At;
}

}  // namespace

EFI_STATUS TextToTargetIp(const CHAR8 *Text, UINT8 IpMode, EFI_IP_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  // The bound of 64 lies above the 47 characters that Widen takes, so an overlong text is refused
  // instead of being cut to a valid beginning.
  return ParseAddress(Text, AsciiLengthBounded(Text, 64), IpMode, Address);
}

// Both versions are read through the IPv6 bytes of the union, where an IPv4 address takes the
// first four. Any other mode, autoconfigure included, gives FALSE, so the caller has to name a
// definite version.
BOOLEAN IsValidUnicastForMode(const EFI_IP_ADDRESS *Address, UINT8 IpMode) {
  const UINT8 *B = Address->v6.Addr;
  if (IpMode == ISCSI_IP_MODE_IP4 || IpMode == ISCSI_AUTOCONFIG_IP4) {
    BOOLEAN Zero = B[0] == 0 && B[1] == 0 && B[2] == 0 && B[3] == 0;
    BOOLEAN Broadcast = B[0] == 0xFF && B[1] == 0xFF && B[2] == 0xFF && B[3] == 0xFF;
    return !Zero && !Broadcast;
  }
  if (IpMode == ISCSI_IP_MODE_IP6 || IpMode == ISCSI_AUTOCONFIG_IP6) {
    if (B[0] == 0xFF) return FALSE;
    BOOLEAN HeadZero = TRUE;
    // With the first 15 bytes zero, only the last byte tells the unspecified address (0) and
    // loopback (1) from others.
    for (UINTN I = 0; I < 15; ++I) HeadZero = HeadZero && B[I] == 0;
    return !(HeadZero && (B[15] == 0 || B[15] == 1));
  }
  return FALSE;
}

// Reads the groups into a local array, so Lun changes only on success. "1-2a" closes group 0 with
// value 1 and group 1 with 0x2A, giving the bytes 00 01 00 2A and four zeros.
EFI_STATUS TextToLun(const CHAR8 *Text, UINT8 Lun[8]) {
  if (Text == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Out[8] = {};
  UINTN Group = 0, Digits = 0;
  UINT32 Value = 0;
  for (const CHAR8 *At = Text;; ++At) {
    // The end of the text closes a group just as a hyphen does, so the last group takes the same
    // path.
    if (*At == 0 || *At == '-') {
      // A group without digits is refused, which covers "-1", "1-" and "1--2".
      if (Digits == 0) {
        if (*At == 0 && At == Text) break;  // the empty text is LUN 0
        return EFI_INVALID_PARAMETER;
      }
      Out[2 * Group] = (UINT8)(Value >> 8);
      Out[2 * Group + 1] = (UINT8)Value;
      ++Group;
      if (*At == 0) break;
      if (Group == 4) return EFI_INVALID_PARAMETER;  // a fifth group
      Digits = 0;
      Value = 0;
      continue;
    }
    UINTN Digit = HexValue(*At);
    // Refusing a fifth digit keeps Value within 16 bits.
    if (Digit > 15 || Digits == 4) return EFI_INVALID_PARAMETER;
    Value = (Value << 4) | (UINT32)Digit;
    ++Digits;
  }
  MemoryCopy(Lun, Out, 8);
  return EFI_SUCCESS;
}

// Prints up to the last non-zero group and keeps zero groups in between, so TextToLun reads the
// same LUN back: groups 1, 0, 2A, 0 become "1-0-2A".
VOID LunToText(const UINT8 Lun[8], CHAR16 *Text, UINTN TextSize) {
  UINTN Last = 0;  // groups up to the last non-zero one
  for (UINTN G = 0; G < 4; ++G) {
    if (Lun[2 * G] != 0 || Lun[2 * G + 1] != 0) Last = G + 1;
  }
  if (Last == 0) Last = 1;
  UINTN At = 0;
  Text[0] = 0;
  for (UINTN G = 0; G < Last; ++G) {
    UINT32 Value = (UINT32)Lun[2 * G] << 8 | Lun[2 * G + 1];
    // At counts characters while TextSize and Room count bytes, hence the multiplication.
    UINTN Room = TextSize - At * sizeof(CHAR16);
    At +=
        G == 0 ? FormatWideToBuffer(Text + At, Room, u"%X", Value) : FormatWideToBuffer(Text + At, Room, u"-%X", Value);
  }
}

VOID Ip6ToText(const EFI_IPv6_ADDRESS *Address, CHAR16 *Text, UINTN TextSize) {
  UINT16 Groups[8];
  for (UINTN G = 0; G < 8; ++G) Groups[G] = (UINT16)(Address->Addr[2 * G] << 8 | Address->Addr[2 * G + 1]);
  // The first zero group and the zero groups after it become "::".
  UINTN RunStart = 8, RunEnd = 8;
  // Takes the first zero run, even a single group, and not the longest. Groups 1, 0, 2, 0, 0, 3,
  // 4, 5 become "1::2:0:0:3:4:5".
  for (UINTN G = 0; G < 8; ++G) {
    if (Groups[G] != 0) continue;
    RunStart = G;
    RunEnd = G;
    while (RunEnd < 8 && Groups[RunEnd] == 0) ++RunEnd;
    break;
  }
  UINTN At = 0;
  Text[0] = 0;
  for (UINTN G = 0; G < 8; ++G) {
    if (G == RunStart) {
      At += FormatWideToBuffer(Text + At, TextSize - At * sizeof(CHAR16), u"::");
      // The loop's own increment then moves on to RunEnd, the first group after the run.
      G = RunEnd - 1;
      continue;
    }
    // "::" already ends in a colon, so the group after it is printed without one of its own.
    BOOLEAN AfterRun = RunEnd != 8 && G == RunEnd;
    UINTN Room = TextSize - At * sizeof(CHAR16);
    At += G == 0 || AfterRun ? FormatWideToBuffer(Text + At, Room, u"%x", (UINT32)Groups[G])
                             : FormatWideToBuffer(Text + At, Room, u":%x", (UINT32)Groups[G]);
  }
  // The print engine writes hexadecimal digits in upper case.
  for (CHAR16 *C = Text; *C != 0; ++C) {
    if (*C >= u'A' && *C <= u'F') *C = (CHAR16)(*C - u'A' + u'a');
  }
}

VOID IsidToText(const UINT8 Isid[6], CHAR16 *Text) {
  FormatWideToBuffer(Text, 13 * sizeof(CHAR16), u"%02X%02X%02X%02X%02X%02X", (UINT32)Isid[0], (UINT32)Isid[1],
                     (UINT32)Isid[2], (UINT32)Isid[3], (UINT32)Isid[4], (UINT32)Isid[5]);
}

// Accepts the whole ISID or just its last half. Either way only bytes 3 to 5 are taken, so the
// first six digits of a long text are checked but not used.
EFI_STATUS ParseIsidText(const CHAR16 *Text, UINT8 Isid[6]) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  // The bound of 13 is one above the longest valid text, so a longer one shows up as 13 and is
  // refused.
  UINTN Length = WideLengthBounded(Text, 13);
  if (Length != 6 && Length != 12) return EFI_INVALID_PARAMETER;
  UINT8 Last[3];
  for (UINTN I = 0; I < Length; ++I) {
    if (!CharIsHexDigit(Text[I])) return EFI_INVALID_PARAMETER;
  }
  // The last six digits start at index 6 of a 12-digit text and at index 0 of a short one.
  const CHAR16 *Tail = Text + Length - 6;
  for (UINTN I = 0; I < 3; ++I) {
    Last[I] = (UINT8)(HexDigitCharValue(Tail[2 * I]) << 4 | HexDigitCharValue(Tail[2 * I + 1]));
  }
  MemoryCopy(Isid + 3, Last, 3);
  return EFI_SUCCESS;
}

// Splits the text by colons into a local record and copies it out only when every field is valid.
// "iscsi:san::3260:1:iqn.a:b" gives host name "san", an empty protocol, port 3260, LUN 1 and
// target name "iqn.a:b".
EFI_STATUS ParseIscsiRootPath(const CHAR8 *Text, UINTN Length, UINT8 IpMode, BOOLEAN Ip6Url, ISCSI_ROOT_PATH *Out) {
  if (Text == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  while (Length > 0 && Text[Length - 1] == 0) --Length;
  static const CHAR8 Prefix[] = "iscsi:";
  const UINTN PrefixLength = sizeof Prefix - 1;
  // The length test comes first so that the comparison stays inside the given bytes.
  if (Length <= PrefixLength || AsciiCompareN(Text, Prefix, PrefixLength) != 0) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < Length; ++I) {
    if (Text[I] == 0) return EFI_INVALID_PARAMETER;  // a zero inside the text
  }
  const CHAR8 *At = Text + PrefixLength, *End = Text + Length;
  ISCSI_ROOT_PATH R;
  MemoryZero(&R, sizeof R);

  // Server: a bracketed IPv6 literal, else up to the next colon.
  const CHAR8 *Server = At, *ServerEnd;
  // An IPv6 literal has colons of its own, so the brackets and not the next colon must mark its
  // end.
  BOOLEAN Bracketed = At < End && *At == '[';
  if (Bracketed) {
    const CHAR8 *Close = At;
    while (Close < End && *Close != ']') ++Close;
    if (Close == End) return EFI_INVALID_PARAMETER;
    Server = At + 1;
    ServerEnd = Close;
    At = Close + 1;
    if (At < End && *At != ':') return EFI_INVALID_PARAMETER;
  } else {
    ServerEnd = NextColon(At, End);
    At = ServerEnd;
  }
  if (ServerEnd == Server || At == End) return EFI_INVALID_PARAMETER;
  ++At;
  // Protocol, port and LUN, each up to the next colon; the rest is the target name.
  const CHAR8 *Fields[3][2];
  // Each of these fields may be empty, but its closing colon must be there.
  for (auto &F : Fields) {
    const CHAR8 *Colon = NextColon(At, End);
    if (Colon == End) return EFI_INVALID_PARAMETER;
    F[0] = At;
    F[1] = Colon;
    At = Colon + 1;
  }
  const CHAR8 *Name = At;
  UINTN NameLength = (UINTN)(End - Name);
  // A name must leave room for a terminating zero in TargetName.
  if (NameLength == 0 || NameLength >= ISCSI_NAME_MAX_SIZE) return EFI_INVALID_PARAMETER;

  UINTN ServerLength = (UINTN)(ServerEnd - Server);
  // In the DHCPv4 reading a first digit is enough to make the server an address, so a host name
  // such as "1st" is then parsed as an address and refused. With Ip6Url only brackets count.
  BOOLEAN Literal = Ip6Url ? Bracketed : (Bracketed || (*Server >= '0' && *Server <= '9'));
  if (Literal) {
    UINT8 Mode = Bracketed ? (UINT8)ISCSI_IP_MODE_IP6 : IpMode;
    if (Bracketed && IpMode == ISCSI_IP_MODE_IP4) return EFI_INVALID_PARAMETER;
    EFI_STATUS Status = ParseAddress(Server, ServerLength, Mode, &R.TargetIp);
    if (EFI_ERROR(Status)) return Status;
  } else {
    // The host name must fit TargetUrl with its terminating zero.
    if (ServerLength >= ISCSI_TARGET_URL_SIZE) return EFI_INVALID_PARAMETER;
    // R was zeroed, so the copied name is already terminated.
    R.TargetIsUrl = 1;
    MemoryCopy(R.TargetUrl, Server, ServerLength);
  }

  UINTN ProtocolLength = (UINTN)(Fields[0][1] - Fields[0][0]);
  if (ProtocolLength > 1 || (ProtocolLength == 1 && Fields[0][0][0] != '6')) return EFI_INVALID_PARAMETER;

  R.TargetPort = ISCSI_DEFAULT_TARGET_PORT;
  if (Fields[1][1] != Fields[1][0]) {
    UINT32 Port = 0;
    for (const CHAR8 *P = Fields[1][0]; P < Fields[1][1]; ++P) {
      if (*P < '0' || *P > '9') return EFI_INVALID_PARAMETER;
      Port = Port * 10 + (UINT32)(*P - '0');
      // Checking after each digit also keeps Port from overflowing, however many digits follow.
      if (Port > 65535) return EFI_INVALID_PARAMETER;
    }
    R.TargetPort = (UINT16)Port;
  }

  UINTN LunLength = (UINTN)(Fields[2][1] - Fields[2][0]);
  // TextToLun needs a zero-terminated text, hence the copy. The longest valid LUN has 19
  // characters: four groups of four and three hyphens.
  CHAR8 LunText[24];
  if (LunLength >= sizeof LunText) return EFI_INVALID_PARAMETER;
  MemoryCopy(LunText, Fields[2][0], LunLength);
  LunText[LunLength] = 0;
  EFI_STATUS Status = TextToLun(LunText, R.BootLun);
  if (EFI_ERROR(Status)) return Status;

  MemoryCopy(R.TargetName, Name, NameLength);
  Status = LowerAndCheckIscsiName(R.TargetName, NameLength);
  if (EFI_ERROR(Status)) return Status;
  MemoryCopy(Out, &R, sizeof R);
  return EFI_SUCCESS;
}

// Lower-cases in place before checking, so "IQN." passes too. Letters already changed stay changed
// when a later character fails. At least four bytes are needed for the prefix comparison.
EFI_STATUS LowerAndCheckIscsiName(CHAR8 *Text, UINTN Length) {
  if (Text == nullptr || Length < 4) return EFI_PROTOCOL_ERROR;
  for (UINTN I = 0; I < Length; ++I) {
    CHAR8 C = Text[I];
    if (C >= 'A' && C <= 'Z') Text[I] = C = (CHAR8)(C - 'A' + 'a');
    BOOLEAN Allowed = (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' || C == '-' || C == ':';
    if (!Allowed) return EFI_PROTOCOL_ERROR;
  }
  return AsciiCompareN(Text, "iqn.", 4) == 0 ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}
