// Text forms of the attempt's values, shared by the form and by discovery: target addresses, LUNs,
// ISIDs, IPv6 addresses, and the "iscsi:" root path of DHCPv4 option 17 and the DHCPv6 boot-file URL.
#pragma once
#include "../../uefi/Uefi.h"
#include "IscsiAttempt.h"

// The address text for the attempt's IP mode: IPv4 (0, 3), IPv6 (1, 4), autoconfigure (2: IPv4, else
// IPv6). The whole text must be the address; EFI_INVALID_PARAMETER otherwise or for another mode.
EFI_STATUS TextToTargetIp(const CHAR8 *Text, UINT8 IpMode, EFI_IP_ADDRESS *Address);
// IPv4: neither 0.0.0.0 nor 255.255.255.255; IPv6: not multicast, unspecified or ::1.
BOOLEAN IsValidUnicastForMode(const EFI_IP_ADDRESS *Address, UINT8 IpMode);

// Up to four hyphen-separated groups of 1 to 4 hexadecimal digits, each a big-endian 16-bit value;
// missing groups are 0. EFI_INVALID_PARAMETER for anything else.
EFI_STATUS TextToLun(const CHAR8 *Text, UINT8 Lun[8]);
// The groups in upper-case hexadecimal without leading zeros, trailing zero groups dropped ("0" for 0).
VOID LunToText(const UINT8 Lun[8], CHAR16 *Text, UINTN TextSize);
// Lower-case groups, the first run of zero groups as "::".
VOID Ip6ToText(const EFI_IPv6_ADDRESS *Address, CHAR16 *Text, UINTN TextSize);
// 12 upper-case hexadecimal digits (Text: 13 characters).
VOID IsidToText(const UINT8 Isid[6], CHAR16 *Text);
// 6 or 12 hexadecimal digits; the last six become ISID bytes 3 to 5. EFI_INVALID_PARAMETER otherwise
// (the ISID is left as it was).
EFI_STATUS ParseIsidText(const CHAR16 *Text, UINT8 Isid[6]);

// What an "iscsi:" root path says. The server is a literal (TargetIp) or a host name (TargetUrl).
struct ISCSI_ROOT_PATH {
  BOOLEAN TargetIsUrl;
  EFI_IP_ADDRESS TargetIp;
  CHAR8 TargetUrl[ISCSI_TARGET_URL_SIZE];
  UINT16 TargetPort;
  UINT8 BootLun[8];
  CHAR8 TargetName[ISCSI_NAME_MAX_SIZE];
};

// Parses Length bytes of "iscsi:<server>:<protocol>:<port>:<lun>:<target name>" (the name keeps any
// further colons; a text may end with zero bytes, which are not part of it). IpMode is the attempt's,
// Ip6Url selects the DHCPv6 reading (a bracketed IPv6 literal, any other server a host name).
// EFI_NOT_FOUND: not an iscsi: text; EFI_INVALID_PARAMETER: a field that cannot be used (no server or
// name, a protocol other than empty or 6, a port above 65535, a host name of 255 bytes or more, a bad
// LUN or address); a target name that is no iSCSI name gives its check's status.
EFI_STATUS ParseIscsiRootPath(const CHAR8 *Text, UINTN Length, UINT8 IpMode, BOOLEAN Ip6Url, ISCSI_ROOT_PATH *Out);
