// Text forms shared by the form and discovery: root paths and boot-file URLs, LUN text both ways,
// ISIDs, IPv6 text and target addresses; the DHCPv6 Reply options discovery reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/memory/testing/HostImage.h"
#include "network/iscsi/IscsiDiscovery.h"
#include "network/iscsi/IscsiText.h"

namespace {

// The tests are tables: each row gives an input text or option block, the expected status and, for
// accepted input, the expected fields. Binary results are turned into hex by Hex and CHAR16 text
// into plain strings by Narrow, so that a row can state them as literals. Output buffers are often
// filled with a junk byte first, which exposes a field the parser forgot to write. The DHCPv6 test
// builds its replies from Option6, Text6Option and Join, and its URLs use the same root-path form
// as the first table. The fixture brings the host image up and down around each test.
class IscsiText : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

// Each unit is cut to its low byte, which loses nothing for the ASCII digits, letters and
// separators compared here.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  while (*Text) Out += char(*Text++);
  return Out;
}

std::string Hex(const UINT8 *Bytes, size_t Size) {
  std::string Out;
  // Two hex digits and the closing zero that snprintf writes.
  char Two[3];
  for (size_t I = 0; I < Size; ++I) {
    snprintf(Two, sizeof Two, "%02x", Bytes[I]);
    Out += Two;
  }
  return Out;
}

TEST_F(IscsiText, RootPaths) {
  // One character above the longest server name accepted: the rows take 254 characters from it for
  // the success and all 255 for the refusal.
  const std::string LongName(255, 'h');
  // Refused rows leave out the trailing fields, which then are null or zero and must not be read.
  struct Row {
    // A string with its own length, so that rows can carry zeros. Zeros at the end of a root path
    // are accepted as padding, but one inside the target name is refused.
    std::string Text;
    UINT8 IpMode;
    // Set together with IpMode 1 in the rows that accept a bracketed IPv6 literal; with both off,
    // the same bracketed form is refused.
    BOOLEAN Ip6Url;
    EFI_STATUS Expected;
    const char *Server;  // address bytes in hex, or "url:<name>"
    // A text with an empty port field yields 3260.
    UINT16 Port;
    const char *Lun;
    const char *Name;
  };
  // The text is split at its first four colons behind "iscsi:" into server, protocol, port, LUN
  // and name; later colons belong to the name, as in "disk:part". An empty protocol or 6 passes, 7
  // and 17 do not. Names come out in lower case, and an empty LUN gives eight zero bytes.
  std::vector<Row> Rows = {
      {"iscsi:192.168.1.5::::iqn.2026-12.org.example:disk:part", 0, FALSE, EFI_SUCCESS, "c0a80105", 3260,
       "0000000000000000", "iqn.2026-12.org.example:disk:part"},
      {"iscsi:10.0.0.1:6:3261:4752:IQN.2026-12.ORG.EXAMPLE:D", 0, FALSE, EFI_SUCCESS, "0a000001", 3261,
       "4752000000000000", "iqn.2026-12.org.example:d"},
      {"iscsi:target.example:::1:iqn.2026-12.org.example:d", 0, FALSE, EFI_SUCCESS, "url:target.example", 3260,
       "0001000000000000", "iqn.2026-12.org.example:d"},
      {"iscsi:[fd00::1]::3260:6734-9-156f-127:iqn.2026-12.org.example:d", 1, TRUE, EFI_SUCCESS,
       "fd000000000000000000000000000001", 3260, "67340009156f0127", "iqn.2026-12.org.example:d"},
      {"iscsi:target.example::::iqn.2026-12.org.example:d", 1, TRUE, EFI_SUCCESS, "url:target.example", 3260,
       "0000000000000000", "iqn.2026-12.org.example:d"},
      {std::string("iscsi:10.0.0.1::::iqn.2026-12.org.example:d\0\0", 46), 0, FALSE, EFI_SUCCESS, "0a000001", 3260,
       "0000000000000000", "iqn.2026-12.org.example:d"},
      {"iscsi:10.0.0.1:17:::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1:7:::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1::65535::iqn.2026-12.org.example:d", 0, FALSE, EFI_SUCCESS, "0a000001", 65535, "0000000000000000",
       "iqn.2026-12.org.example:d"},
      {"iscsi:10.0.0.1::65536::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1::99999999999999999999::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1::32a0::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:" + LongName.substr(0, 254) + "::::iqn.2026-12.org.example:d", 0, FALSE, EFI_SUCCESS, nullptr, 3260,
       "0000000000000000", "iqn.2026-12.org.example:d"},
      {"iscsi:" + LongName + "::::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.300::::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1::::", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:::::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1:::", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1::::eui.0123", 0, FALSE, EFI_PROTOCOL_ERROR},
      {"iscsi:10.0.0.1::::" + std::string(224, 'a'), 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:10.0.0.1:::12345:iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:[fd00::1]::::iqn.2026-12.org.example:d", 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:[fd00::1::::iqn.2026-12.org.example:d", 1, TRUE, EFI_INVALID_PARAMETER},
      {std::string("iscsi:10.0.0.1::::iqn.2026-12.org.example:\0d", 44), 0, FALSE, EFI_INVALID_PARAMETER},
      {"iscsi:", 0, FALSE, EFI_NOT_FOUND},
      {"http://example/boot", 0, FALSE, EFI_NOT_FOUND},
  };
  for (const Row &R : Rows) {
    ISCSI_ROOT_PATH Out;
    // The junk makes stale fields visible: a TargetIsUrl left unset would read as true, and a
    // string without its closing zero would run on into 0x5A bytes.
    memset(&Out, 0x5A, sizeof Out);
    EFI_STATUS Status = ParseIscsiRootPath(R.Text.data(), R.Text.size(), R.IpMode, R.Ip6Url, &Out);
    EXPECT_EQ(Status, R.Expected) << R.Text;
    // Both statuses are tested because a row that should fail but succeeds has null expectations,
    // which can't be compared as strings.
    if (Status != EFI_SUCCESS || R.Expected != EFI_SUCCESS) continue;
    // The one accepted row with a null Server is the 254-character name, built here instead of
    // being written out in the table.
    std::string Server = R.Server ? R.Server : "url:" + LongName.substr(0, 254);
    if (Server.rfind("url:", 0) == 0) {
      EXPECT_TRUE(Out.TargetIsUrl) << R.Text;
      EXPECT_EQ(std::string(Out.TargetUrl), Server.substr(4)) << R.Text;
    } else {
      EXPECT_FALSE(Out.TargetIsUrl) << R.Text;
      // The expected text sets how many bytes count: 8 digits compare 4 bytes for IPv4, 32 digits
      // compare 16. The v6 view serves both because the address type is a union.
      EXPECT_EQ(Hex(Out.TargetIp.v6.Addr, Server.size() / 2), Server) << R.Text;
    }
    EXPECT_EQ(Out.TargetPort, R.Port) << R.Text;
    EXPECT_EQ(Hex(Out.BootLun, 8), R.Lun) << R.Text;
    EXPECT_EQ(std::string(Out.TargetName), R.Name) << R.Text;
  }
}

TEST_F(IscsiText, LunTextBothWays) {
  struct Row {
    const char *Text;
    EFI_STATUS Expected;
    const char *Bytes;
    // The text form is normalised: upper case, no leading zeros in a group and no trailing zero
    // groups. "1-0-0-0" returns as "1", while "0-0-1" keeps its leading zeros because a later
    // group is set. The first group stays even when it is zero.
    const char *Back;
  };
  std::vector<Row> Rows = {
      {"", EFI_SUCCESS, "0000000000000000", "0"},
      {"0", EFI_SUCCESS, "0000000000000000", "0"},
      {"4752", EFI_SUCCESS, "4752000000000000", "4752"},
      {"6734-9-156f-127", EFI_SUCCESS, "67340009156f0127", "6734-9-156F-127"},
      {"4752-3A4F-6b7e-2F99", EFI_SUCCESS, "47523a4f6b7e2f99", "4752-3A4F-6B7E-2F99"},
      {"0-0-1", EFI_SUCCESS, "0000000000010000", "0-0-1"},
      {"1-0-0-0", EFI_SUCCESS, "0001000000000000", "1"},
      {"12345", EFI_INVALID_PARAMETER},
      {"1--2", EFI_INVALID_PARAMETER},
      {"-1", EFI_INVALID_PARAMETER},
      {"1-", EFI_INVALID_PARAMETER},
      {"1-2-3-4-5", EFI_INVALID_PARAMETER},
      {"12g4", EFI_INVALID_PARAMETER},
  };
  for (const Row &R : Rows) {
    UINT8 Lun[8];
    // Groups missing from the text must be written as zero: for "4752" the last six bytes have to
    // change from 0xAA to 0.
    memset(Lun, 0xAA, 8);
    EXPECT_EQ(TextToLun(R.Text, Lun), R.Expected) << R.Text;
    if (R.Expected != EFI_SUCCESS) continue;
    EXPECT_EQ(Hex(Lun, 8), R.Bytes) << R.Text;
    // Four groups of four digits, three dashes and the closing zero need 20 characters. The size
    // passed on is in bytes, 42 here.
    CHAR16 Back[21];
    LunToText(Lun, Back, sizeof Back);
    EXPECT_EQ(Narrow(Back), R.Back) << R.Text;
  }
}

TEST_F(IscsiText, IsidIpv6AndTargetAddresses) {
  // The first three bytes must survive each parse below; the other three are replaced by F07901
  // and then by 445566.
  UINT8 Isid[6] = {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(ParseIsidText(u"F07901", Isid), EFI_SUCCESS);
  CHAR16 Text[13];
  IsidToText(Isid, Text);
  EXPECT_EQ(Narrow(Text), "0ABBCCF07901");
  EXPECT_EQ(ParseIsidText(u"112233445566", Isid), EFI_SUCCESS);
  IsidToText(Isid, Text);
  EXPECT_EQ(Narrow(Text), "0ABBCC445566") << "only the last three bytes are configurable";
  // One digit short, one too many, a character that is not hex, and empty text.
  for (const CHAR16 *Bad : {u"F0790", u"F079011", u"F0790G", u""})
    EXPECT_EQ(ParseIsidText(Bad, Isid), EFI_INVALID_PARAMETER);

  // The longest run of zero groups becomes "::". In the fe80 row two runs of three groups tie and
  // the first is shortened, so the second is written out as 0:0:0.
  struct Six {
    UINT8 Bytes[16];
    const char *Text;
  };
  for (const Six &S :
       std::vector<Six>{{{0}, "::"},
                        {{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fd00::1"},
                        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
                        {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "fe80::1:0:0:0"},
                        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, "2001:db8:1:2:3:4:5:6"}}) {
    EFI_IPv6_ADDRESS A;
    memcpy(A.Addr, S.Bytes, 16);
    // Eight groups of four digits, seven colons and the closing zero make 40.
    CHAR16 Out[40];
    Ip6ToText(&A, Out, sizeof Out);
    EXPECT_EQ(Narrow(Out), S.Text);
  }

  struct Target {
    const char *Text;
    UINT8 Mode;
    EFI_STATUS Expected;
    bool Unicast;
  };
  for (const Target &T : std::vector<Target>{{"10.0.0.1", 0, EFI_SUCCESS, true},
                                             {"0.0.0.0", 0, EFI_SUCCESS, false},
                                             {"255.255.255.255", 0, EFI_SUCCESS, false},
                                             {"10.0.0.256", 0, EFI_INVALID_PARAMETER, false},
                                             {"10.0.0.1/8", 0, EFI_INVALID_PARAMETER, false},
                                             {"fd00::1", 0, EFI_INVALID_PARAMETER, false},
                                             {"fd00::1", 1, EFI_SUCCESS, true},
                                             {"::1", 1, EFI_SUCCESS, false},
                                             {"ff02::1", 1, EFI_SUCCESS, false},
                                             {"fd00::1", 2, EFI_SUCCESS, false},  // autoconfigure: no mode yet
                                             {"10.0.0.1", 9, EFI_INVALID_PARAMETER, false}}) {
    EFI_IP_ADDRESS A;
    EXPECT_EQ(TextToTargetIp(T.Text, T.Mode, &A), T.Expected) << T.Text;
    // The address is looked at only after a successful parse, since A starts uninitialised.
    if (T.Expected == EFI_SUCCESS) EXPECT_EQ(IsValidUnicastForMode(&A, T.Mode), T.Unicast) << T.Text;
  }
}

// ---- The options of a DHCPv6 Reply that discovery reads ----------------------------------------------

std::vector<UINT8> Option6(UINT16 Code, const std::vector<UINT8> &Data) {
  // Code and length are two bytes each, high byte first: code 59 with 300 bytes of data starts 0,
  // 59, 1, 44. The length counts the data without these four bytes.
  std::vector<UINT8> Out = {UINT8(Code >> 8), UINT8(Code), UINT8(Data.size() >> 8), UINT8(Data.size())};
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}
std::vector<UINT8> Text6Option(UINT16 Code, const std::string &Text) {
  // No closing zero is added, so the reader has to go by the option's length.
  return Option6(Code, std::vector<UINT8>(Text.begin(), Text.end()));
}
std::vector<UINT8> Join(std::initializer_list<std::vector<UINT8>> Parts) {
  std::vector<UINT8> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

TEST_F(IscsiText, Dhcpv6ReplyOptions) {
  // Repeated bytes make a mix-up of the addresses easy to see: 0x11 sixteen times prints as 32
  // ones.
  const std::vector<UINT8> Dns1(16, 0x11), Dns2(16, 0x22);
  std::vector<UINT8> TwoServers = Dns1;
  TwoServers.insert(TwoServers.end(), Dns2.begin(), Dns2.end());
  std::vector<UINT8> ServerParam = {0, 16};  // one boot-file parameter of 16 bytes: the DHCP server
  ServerParam.insert(ServerParam.end(), 16, 0x33);
  const std::string Name = "iqn.2026-12.org.example:six";
  // The parts reappear in the checks below: fd00::7 as the address, 3261 as the port and 2 as the
  // LUN bytes 00 02 followed by six zeros.
  const std::vector<UINT8> Url = Text6Option(59, "iscsi:[fd00::7]::3261:2:" + Name);
  struct Row {
    const char *What;
    std::vector<UINT8> Options;
    EFI_STATUS Status;
    // Whether the target is kept as a name in TargetUrl or as an address in TargetIp.
    bool ByName;
  };
  // Several refused rows put a valid URL before the bad option, so a reader that stored fields as
  // it went would be caught changing the attempt. The overrunning option declares 32 bytes of data
  // but carries 2.
  const std::vector<Row> Rows = {
      {"DNS servers, URL and the server parameter", Join({Option6(23, TwoServers), Url, Option6(60, ServerParam)}),
       EFI_SUCCESS, false},
      {"a URL alone", Url, EFI_SUCCESS, false},
      {"a host name", Text6Option(59, "iscsi:target6.test::3261:2:" + Name), EFI_SUCCESS, true},
      {"an IPv4 literal is a host name in a boot-file URL", Text6Option(59, "iscsi:10.0.0.1::3261:2:" + Name),
       EFI_SUCCESS, true},
      {"no boot-file URL", Option6(23, Dns1), EFI_UNSUPPORTED, false},
      {"DNS servers not a multiple of 16 bytes", Join({Option6(23, std::vector<UINT8>(15, 1)), Url}), EFI_UNSUPPORTED,
       false},
      {"empty DNS servers", Join({Option6(23, {}), Url}), EFI_UNSUPPORTED, false},
      {"boot-file parameters of one byte", Join({Url, Option6(60, {7})}), EFI_UNSUPPORTED, false},
      {"an option that runs past the reply", Join({Url, {0, 23, 0, 32, 1, 2}}), EFI_NOT_READY, false},
      {"a URL that is no iscsi: text", Text6Option(59, "http://[fd00::7]/boot.efi"), EFI_NOT_FOUND, false},
      {"a port above 65535", Text6Option(59, "iscsi:[fd00::7]::65536:2:" + Name), EFI_INVALID_PARAMETER, false},
      {"a literal without its closing bracket", Text6Option(59, "iscsi:[fd00::7::3261:2:" + Name),
       EFI_INVALID_PARAMETER, false},
  };
  for (const Row &R : Rows) {
    ISCSI_ATTEMPT_RECORD A;
    // With junk in the record, an accepted reply must set TargetIsUrl and end its strings itself.
    // IpMode is filled in afterwards because it is an input to the call.
    memset(&A, 0x5A, sizeof A);
    A.IpMode = ISCSI_IP_MODE_IP6;
    ISCSI_ATTEMPT_RECORD Before = A;
    EXPECT_EQ(ReadDhcp6BootOptions(R.Options.data(), R.Options.size(), &A), R.Status) << R.What;
    if (R.Status != EFI_SUCCESS) {
      // A refused reply leaves the attempt as it was.
      EXPECT_EQ(memcmp(&A, &Before, sizeof A), 0) << R.What;
      continue;
    }
    EXPECT_EQ(A.TargetIsUrl, R.ByName ? 1 : 0) << R.What;
    EXPECT_EQ(A.TargetPort, 3261) << R.What;
    EXPECT_EQ(Hex(A.BootLun, 8), "0002000000000000") << R.What;
    EXPECT_EQ(std::string(A.TargetName), Name) << R.What;
    if (R.ByName) {
      EXPECT_NE(std::string(A.TargetUrl).find('.'), std::string::npos) << R.What;
    } else {
      EXPECT_EQ(Hex(A.TargetIp.v6.Addr, 16), "fd000000000000000000000000000007") << R.What;
      // An address target also empties the name, which held 0x5A before the call.
      EXPECT_EQ(A.TargetUrl[0], 0) << R.What;
    }
  }
  // The fields of the first row.
  ISCSI_ATTEMPT_RECORD A;
  memset(&A, 0, sizeof A);
  A.IpMode = ISCSI_IP_MODE_IP6;
  // The first row carries all three options. Its 32 bytes of DNS data give the primary and then
  // the secondary server, and the DHCP server is read from behind the two length bytes of the
  // parameter.
  ASSERT_EQ(ReadDhcp6BootOptions(Rows[0].Options.data(), Rows[0].Options.size(), &A), EFI_SUCCESS);
  EXPECT_EQ(Hex(A.PrimaryDns.v6.Addr, 16), std::string(32, '1'));
  EXPECT_EQ(Hex(A.SecondaryDns.v6.Addr, 16), std::string(32, '2'));
  EXPECT_EQ(Hex(A.DhcpServer.v6.Addr, 16), std::string(32, '3'));
}

}  // namespace
