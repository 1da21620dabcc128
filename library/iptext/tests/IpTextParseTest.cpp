// IP text parsers: the fixed cases that pin what is accepted and refused, then random text against
// inet_pton where the two grammars agree.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "library/iptext/IpText.h"

namespace {

std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

struct V4Case {
  const char *Text;
  EFI_STATUS Status;
  UINT8 Bytes[4];
  size_t Consumed;  // characters before EndPointer, on success
};

TEST(ParseIpv4Text, Cases) {
  const V4Case Cases[] = {
      {"192.168.1.10/24", EFI_SUCCESS, {192, 168, 1, 10}, 15},
      {"192.168.1.10", EFI_SUCCESS, {192, 168, 1, 10}, 12},
      {"010.001.000.255", EFI_SUCCESS, {10, 1, 0, 255}, 15},  // leading zeros are allowed
      {"1.2.3.4/32", EFI_SUCCESS, {1, 2, 3, 4}, 10},
      {"1.2.3.4/", EFI_SUCCESS, {1, 2, 3, 4}, 8},  // a bare slash is taken and passed over
      {"1.2.3.4x", EFI_SUCCESS, {1, 2, 3, 4}, 7},  // the prefix form stops at the x
      {"1.2.3.4 5", EFI_SUCCESS, {1, 2, 3, 4}, 7},
      {"192.168.1.256", EFI_UNSUPPORTED, {}, 0},
      {"1.2.3", EFI_UNSUPPORTED, {}, 0},
      {"1.2.3.4/33", EFI_UNSUPPORTED, {}, 0},
      {"1.2..4", EFI_UNSUPPORTED, {}, 0},
      {".1.2.3", EFI_UNSUPPORTED, {}, 0},
      {" 1.2.3.4", EFI_UNSUPPORTED, {}, 0},  // each octet must begin with a digit
      {"1. 2.3.4", EFI_UNSUPPORTED, {}, 0},
      {"1.2.3.99999999999999999999", EFI_UNSUPPORTED, {}, 0},  // overflow of the number itself
      {"1.2.3.4/99999999999999999999", EFI_UNSUPPORTED, {}, 0},
      {"", EFI_UNSUPPORTED, {}, 0},
  };
  for (const V4Case &C : Cases) {
    std::u16string Text = Wide(C.Text);
    EFI_IPv4_ADDRESS Address = {{0xEE, 0xEE, 0xEE, 0xEE}};
    CHAR16 *End = nullptr;
    EXPECT_EQ(ParseIpv4Text(Text.c_str(), &End, &Address), C.Status) << C.Text;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(Address.Addr, C.Bytes, 4)) << C.Text;
      EXPECT_EQ(static_cast<size_t>(End - Text.c_str()), C.Consumed) << C.Text;
    } else {
      const UINT8 Untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      EXPECT_EQ(0, std::memcmp(Address.Addr, Untouched, 4)) << C.Text;
    }
  }
}

TEST(ParseIpv4Text, NullArgumentsAndWholeForm) {
  EFI_IPv4_ADDRESS Address;
  EXPECT_EQ(ParseIpv4Text(nullptr, nullptr, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv4Text(u"1.2.3.4", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv4TextWhole(u"1.2.3.4x", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv4TextWhole(u"1.2.3", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv4TextWhole(nullptr, &Address), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ParseIpv4TextWhole(u"10.0.0.1/8", &Address), EFI_SUCCESS);
  const UINT8 Expected[4] = {10, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(Address.Addr, Expected, 4));
}

struct V6Case {
  const char *Text;
  EFI_STATUS Status;
  UINT8 Bytes[16];
};

TEST(ParseIpv6Text, Cases) {
  const V6Case Cases[] = {
      {"fe80::1", EFI_SUCCESS, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1", EFI_SUCCESS, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", EFI_SUCCESS, {}},
      {"1::", EFI_SUCCESS, {0, 1}},
      {"1:2:3:4:5:6:7:8", EFI_SUCCESS, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", EFI_SUCCESS, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::2:3:4:5:6:7:8", EFI_SUCCESS, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"ABCD:ef01::0002", EFI_SUCCESS, {0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"fe80::/64", EFI_SUCCESS, {0xFE, 0x80}},
      {"fe80::1/128", EFI_SUCCESS, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"0x1::", EFI_SUCCESS, {0, 1}},     // an x after a leading zero, as the hex reader takes it
      {"00001::1", EFI_UNSUPPORTED, {}},  // five characters in the first group
      {"1::2::3", EFI_UNSUPPORTED, {}},
      {"1:2:3:4:5:6:7", EFI_UNSUPPORTED, {}},  // seven groups and no double colon
      {"1:2:3:4:5:6:7:8:9", EFI_UNSUPPORTED, {}},
      {"1:2:3:4:5:6:7:8::", EFI_UNSUPPORTED, {}},  // eight groups leave nothing for the double colon
      {"fe80::/129", EFI_UNSUPPORTED, {}},
      {"fe80::/", EFI_UNSUPPORTED, {}},
      {":1::2", EFI_UNSUPPORTED, {}},
      {"1:", EFI_UNSUPPORTED, {}},
      {"1:::2", EFI_UNSUPPORTED, {}},
      {":::", EFI_UNSUPPORTED, {}},
      {"", EFI_UNSUPPORTED, {}},
      {"g::", EFI_UNSUPPORTED, {}},
  };
  for (const V6Case &C : Cases) {
    std::u16string Text = Wide(C.Text);
    EFI_IPv6_ADDRESS Address;
    std::memset(&Address, 0xEE, sizeof Address);
    CHAR16 *End = nullptr;
    EXPECT_EQ(ParseIpv6Text(Text.c_str(), &End, &Address), C.Status) << C.Text;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(Address.Addr, C.Bytes, 16)) << C.Text;
      EXPECT_EQ(*End, 0) << C.Text;
    }
  }
}

TEST(ParseIpv6Text, WholeFormAndLinkLocal) {
  EFI_IPv6_ADDRESS Address;
  EXPECT_EQ(ParseIpv6TextWhole(u"fe80::1 ", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv6TextWhole(u"1::2::3", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseIpv6Text(nullptr, nullptr, &Address), EFI_INVALID_PARAMETER);
  struct {
    const char16_t *Text;
    BOOLEAN LinkLocal;
  } Cases[] = {{u"fe80::1", TRUE}, {u"fe80:0:0:1::1", FALSE}, {u"fe81::1", FALSE}, {u"fe80::", TRUE}, {u"::1", FALSE}};
  for (const auto &C : Cases) {
    ASSERT_EQ(ParseIpv6TextWhole(C.Text, &Address), EFI_SUCCESS);
    EXPECT_EQ(Ipv6HasLinkLocalPrefix(&Address), C.LinkLocal);
  }
}

// Random addresses, some mangled, written the ways both grammars share (no prefix, no dotted IPv4 tail):
// ours accepts exactly what inet_pton accepts and gives the same bytes. IPv4 octets with leading zeros
// are ours alone and only have their bytes compared.
TEST(ParseIpText, AgreesWithInetPton) {
  std::mt19937 Random(1107);
  for (int Trial = 0; Trial < 20000; ++Trial) {
    // IPv4: four octets, sometimes out of range or mangled.
    std::string V4;
    for (int Octet = 0; Octet < 4; ++Octet) {
      if (Octet) V4 += '.';
      V4 += std::to_string(Random() % (Trial % 7 == 0 ? 300 : 256));
    }
    if (Trial % 11 == 0) V4.erase(Random() % V4.size(), 1);
    // Leading zeros ("05") are ours alone: the oracle reads the text with them dropped.
    std::string Plain;
    for (size_t At = 0; At < V4.size(); ++At) {
      bool StartsOctet = At == 0 || V4[At - 1] == '.';
      while (StartsOctet && V4[At] == '0' && At + 1 < V4.size() && V4[At + 1] != '.') ++At;
      Plain += V4[At];
    }
    UINT8 Theirs[16];
    bool TheyAccept = inet_pton(AF_INET, Plain.c_str(), Theirs) == 1;
    EFI_IPv4_ADDRESS Ours4;
    bool WeAccept = ParseIpv4TextWhole(Wide(V4).c_str(), &Ours4) == EFI_SUCCESS;
    ASSERT_EQ(WeAccept, TheyAccept) << V4;
    if (WeAccept) ASSERT_EQ(0, std::memcmp(Ours4.Addr, Theirs, 4)) << V4;

    // IPv6: eight random groups, a random run of zero groups compressed, random case.
    UINT16 Groups[8];
    for (auto &G : Groups) G = (Random() % 3 == 0) ? 0 : static_cast<UINT16>(Random());
    int RunStart = Random() % 9, RunLength = Random() % (9 - RunStart);
    std::string V6;
    char Digits[8];
    for (int Index = 0; Index < 8; ++Index) {
      if (RunLength > 0 && Index == RunStart) {
        V6 += "::";
        Index += RunLength - 1;
        continue;
      }
      if (!V6.empty() && V6.back() != ':') V6 += ':';
      std::snprintf(Digits, sizeof Digits, Random() % 2 ? "%x" : "%X", Groups[Index]);
      V6 += Digits;
    }
    if (RunLength > 0) {
      for (int Index = RunStart; Index < RunStart + RunLength; ++Index) Groups[Index] = 0;
    }
    if (Trial % 13 == 0) V6.insert(Random() % (V6.size() + 1), 1, ":g5"[Random() % 3]);
    TheyAccept = inet_pton(AF_INET6, V6.c_str(), Theirs) == 1;
    EFI_IPv6_ADDRESS Ours6;
    WeAccept = ParseIpv6TextWhole(Wide(V6).c_str(), &Ours6) == EFI_SUCCESS;
    ASSERT_EQ(WeAccept, TheyAccept) << V6;
    if (WeAccept) ASSERT_EQ(0, std::memcmp(Ours6.Addr, Theirs, 16)) << V6;
  }
}

}  // namespace
