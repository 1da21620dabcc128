// Configuration routing against texts written by hand from the UEFI configuration-string syntax: block
// conversion both ways, Progress on errors, and requests routed by PATH to the drivers' configuration access.
#include <cstring>

#include "host/services/tests/ServicesFixture.h"
#include "uefi/Protocol/HiiConfig.h"

namespace host::services::testing {
namespace {

// GUID 01234567-89ab-cdef-0011-223344556677, name "Ab", path VenHw(...) of 20 bytes then the end node.
const std::u16string kGuidName = u"GUID=67452301ab89efcd0011223344556677&NAME=00410062";
// These digits must spell the same bytes that RoutingDispatchTest::Install builds for fill 0xAA: a
// 20-byte node (length 0x14, low byte first) and the end node. If one side changes, requests no
// longer find the driver.
const std::u16string kPathA = u"&PATH=01041400aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa7fff0400";
// Differs from kPathA in the 16 fill bytes alone. GUID and NAME are shared by both drivers, so
// PATH is what tells them apart.
const std::u16string kPathB = u"&PATH=01041400bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb7fff0400";
const std::u16string kHeader = kGuidName + kPathA;

// The protocol takes its strings as EFI_STRING (a non-const pointer) and never writes through it.
CHAR16 *Mut(const std::u16string &Text) { return const_cast<CHAR16 *>(Text.c_str()); }

class ConfigRoutingTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
    ASSERT_NE(Routing, nullptr);
  }
  // Offset of Progress in Text, or -1 when it points elsewhere.
  static long At(const std::u16string &Text, const CHAR16 *Progress) {
    // The position just past the last character counts as inside, because Progress points at the
    // terminator after a full success.
    if (Progress < Text.c_str() || Progress > Text.c_str() + Text.size()) return -1;
    return Progress - Text.c_str();
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
};

TEST_F(ConfigRoutingTest, BlockToConfigWritesEachValueLastByteFirst) {
  // The bytes 34 12 at offset 0 read as the number 0x1234, and AB CD at offset 4 as 0xCDAB. Offset
  // and width come back spelled as in the request (0002 stays 0002), while the value gets two
  // digits per byte.
  const UINT8 Block[6] = {0x34, 0x12, 0x00, 0x00, 0xAB, 0xCD};
  struct Case {
    std::u16string Request;
    EFI_STATUS Status;
    std::u16string Config;
    // The value -2 stands for the end of the request; -1 would clash with what At returns for a
    // foreign pointer. On errors Progress is at the ampersand that opens the failing element: the
    // element before OFFSET=zz is 9 + 8 = 17 characters long, hence the header size plus 17.
    long Progress;  // offset into Request
  } Cases[] = {
      {kHeader + u"&OFFSET=0&WIDTH=0002&OFFSET=4&WIDTH=1", EFI_SUCCESS,
       kHeader + u"&OFFSET=0&WIDTH=0002&VALUE=1234&OFFSET=4&WIDTH=1&VALUE=ab", -2},
      {kHeader + u"&OFFSET=0004&WIDTH=2", EFI_SUCCESS, kHeader + u"&OFFSET=0004&WIDTH=2&VALUE=cdab", -2},
      {kHeader, EFI_SUCCESS, kHeader, -2},  // a header alone: nothing to convert
      {kHeader + u"&OFFSET=5&WIDTH=2", EFI_DEVICE_ERROR, u"", (long)kHeader.size()},  // past the block
      {kHeader + u"&OFFSET=0&WIDTH=1&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, u"", (long)kHeader.size() + 17},
      {kHeader + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, u"", (long)kHeader.size()},
      {kHeader + u"&OFFSET=0", EFI_INVALID_PARAMETER, u"", (long)kHeader.size()},
      {kHeader + u"&Label", EFI_INVALID_PARAMETER, u"", (long)kHeader.size()},
      {u"OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, u"", 0},  // no header
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Request));
    // Config starts as null so that the failing cases can check that no result string is handed
    // out.
    EFI_STRING Config = nullptr, Progress = nullptr;
    EXPECT_EQ(Routing->BlockToConfig(Routing, Mut(C.Request), Block, sizeof Block, &Config, &Progress), C.Status);
    long Expected = C.Progress == -2 ? (long)C.Request.size() : C.Progress;
    EXPECT_EQ(At(C.Request, Progress), Expected);
    if (C.Status == EFI_SUCCESS)
      EXPECT_EQ(Take(Config), C.Config);
    else
      EXPECT_EQ(Config, nullptr);
  }
  // The request itself is valid here, so the missing place for the result is the reason for the
  // refusal.
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Routing->BlockToConfig(Routing, Mut(kHeader), Block, sizeof Block, nullptr, &Progress),
            EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, ConfigToBlockReadsValuesAsNumbers) {
  struct Case {
    std::u16string Response;
    EFI_STATUS Status;
    // The 0xEE filling shows which bytes a call touched. A value shorter than its width is
    // extended with zeros: VALUE=7 with WIDTH=4 stores 07 00 00 00.
    std::vector<UINT8> Block;  // after the call, from 8 bytes of 0xEE
    // Counted in characters of Response, with -2 again meaning its end. The bad VALUE=g0 is
    // reported at the start of its element, after the 26 characters of the first one, and not at
    // the wrong digit.
    long Progress;
  } Cases[] = {
      {kHeader + u"&OFFSET=0&WIDTH=2&VALUE=1234&OFFSET=4&WIDTH=1&VALUE=ab",
       EFI_SUCCESS,
       {0x34, 0x12, 0xEE, 0xEE, 0xAB, 0xEE, 0xEE, 0xEE},
       -2},
      {kHeader + u"&OFFSET=2&WIDTH=4&VALUE=7", EFI_SUCCESS, {0xEE, 0xEE, 0x07, 0x00, 0x00, 0x00, 0xEE, 0xEE}, -2},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, std::vector<UINT8>(8, 0xEE),
       (long)kHeader.size()},  // more digits than the width holds
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=1&VALUE=g0", EFI_INVALID_PARAMETER,
       std::vector<UINT8>(8, 0xEE), (long)kHeader.size() + 26},  // nothing written from a bad response
      {kHeader + u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, std::vector<UINT8>(8, 0xEE), (long)kHeader.size()},
      {u"&OFFSET=0&WIDTH=1&VALUE=01", EFI_INVALID_PARAMETER, std::vector<UINT8>(8, 0xEE), 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Narrow(C.Response));
    std::vector<UINT8> Block(8, 0xEE);
    // Size goes in as the capacity of the block and may be changed by the call, so it is set anew
    // for each case.
    UINTN Size = Block.size();
    EFI_STRING Progress = nullptr;
    EXPECT_EQ(Routing->ConfigToBlock(Routing, Mut(C.Response), Block.data(), &Size, &Progress), C.Status);
    EXPECT_EQ(Block, C.Block);
    EXPECT_EQ(At(C.Response, Progress), C.Progress == -2 ? (long)C.Response.size() : C.Progress);
  }
}

TEST_F(ConfigRoutingTest, ConfigToBlockTellsTheSizeItNeeds) {
  // Offsets are hexadecimal: the second element covers 4 bytes from 0x20, so the block must have
  // 0x24 bytes. The first element would fit into the 8 bytes given, yet it must not be written
  // either.
  std::u16string Response = kHeader + u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=20&WIDTH=4&VALUE=00000002";
  UINT8 Block[8] = {};
  UINTN Size = sizeof Block;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Mut(Response), Block, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 0x24u);
  EXPECT_EQ(Block[0], 0) << "nothing written";
}

TEST_F(ConfigRoutingTest, RoundTripThroughBothConversions) {
  UINT8 Block[36];
  // I * 7 + 1 reaches 246 at most, so no two bytes are equal and a swapped or shifted byte cannot
  // go unnoticed.
  for (UINT8 I = 0; I < 36; ++I) Block[I] = (UINT8)(I * 7 + 1);
  // WIDTH=0024 is hexadecimal for 36 bytes. The single value has 72 digits, more than any integer
  // type holds, so both directions have to work through it byte by byte.
  std::u16string Request = kHeader + u"&OFFSET=0&WIDTH=0024";
  EFI_STRING Config = nullptr, Progress = nullptr;
  ASSERT_EQ(Routing->BlockToConfig(Routing, Mut(Request), Block, sizeof Block, &Config, &Progress), EFI_SUCCESS);
  UINT8 Back[36] = {};
  UINTN Size = sizeof Back;
  ASSERT_EQ(Routing->ConfigToBlock(Routing, Config, Back, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Block, Back, sizeof Block), 0);
  // Config is freed last because it was the input of the second conversion, and Progress points
  // into it.
  BS->FreePool(Config);
}

// A driver's configuration access that answers with a fixed text and records what it was handed.
struct FakeDriver {
  // Has to stay the first member: DriverOf turns the address of this field back into the address
  // of the whole FakeDriver.
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  std::u16string Answer;
  EFI_STATUS Status = EFI_SUCCESS;
  size_t FailAt = 0;  // where its Progress points on failure
  // Holds copies of the strings, so the tests can look at them after the router has released its
  // own.
  std::vector<std::u16string> Seen;
};

FakeDriver *DriverOf(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return reinterpret_cast<FakeDriver *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
}
EFI_STATUS FakeExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress,
                       EFI_STRING *Results) {
  FakeDriver *D = DriverOf(This);
  // The copy runs up to the terminator. If the router passed a pointer into a longer multi-part
  // string, the following parts would be recorded too and the comparisons in the tests would fail.
  D->Seen.push_back(Request);
  *Progress = const_cast<CHAR16 *>(Request) + (D->Status == EFI_SUCCESS ? D->Seen.back().size() : D->FailAt);
  // A failing driver returns before it allocates, so Results stays as the caller left it and there
  // is nothing to free.
  if (D->Status != EFI_SUCCESS) return D->Status;
  void *Out = nullptr;
  // The answer comes from the boot services pool because the receiver of Results is the one who
  // frees it. The size is in bytes, two per character, with the terminator included.
  host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, (D->Answer.size() + 1) * 2, &Out);
  std::memcpy(Out, D->Answer.c_str(), (D->Answer.size() + 1) * 2);
  *Results = static_cast<CHAR16 *>(Out);
  return EFI_SUCCESS;
}
// Records and reports Progress as FakeExtract does, but has no answer to give. On success Progress
// is at the end of the text, otherwise FailAt characters into it.
EFI_STATUS FakeRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration, EFI_STRING *Progress) {
  FakeDriver *D = DriverOf(This);
  D->Seen.push_back(Configuration);
  *Progress = const_cast<CHAR16 *>(Configuration) + (D->Status == EFI_SUCCESS ? D->Seen.back().size() : D->FailAt);
  return D->Status;
}

class RoutingDispatchTest : public ConfigRoutingTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since Install uses the boot services.
    ConfigRoutingTest::SetUp();
    Install(&A, 0xAA);
    Install(&B, 0xBB);
  }
  void Install(FakeDriver *D, UINT8 Fill) {
    D->Access = {FakeExtract, FakeRoute, nullptr};
    // Installing a protocol stores the pointer and does not copy what it points to. The path bytes
    // are therefore kept in members of the fixture, which live as long as the test body runs.
    auto &Path = Fill == 0xAA ? PathA : PathB;
    Path = {0x01, 0x04, 0x14, 0x00};
    // The resize keeps the 4 header bytes and adds 16 fill bytes, which makes up the 20 bytes
    // stated in the header.
    Path.resize(20, Fill);
    Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
    EFI_HANDLE Handle = nullptr;
    // The null handle asks for a new one, so the two drivers end up on separate handles. Path and
    // configuration access go onto the same handle, which is how a PATH leads to its driver.
    ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path.data(),
                                                    &gEfiHiiConfigAccessProtocolGuid, &D->Access, nullptr),
              EFI_SUCCESS);
  }
  FakeDriver A, B;
  std::vector<UINT8> PathA, PathB;
};

TEST_F(RoutingDispatchTest, EachRequestGoesToTheDriverOfItsPath) {
  A.Answer = kGuidName + kPathA + u"&OFFSET=0&WIDTH=1&VALUE=01";
  B.Answer = kGuidName + kPathB + u"&OFFSET=0&WIDTH=1&VALUE=02";
  std::u16string First = kGuidName + kPathA + u"&OFFSET=0&WIDTH=1";
  std::u16string Second = kGuidName + kPathB + u"&OFFSET=0&WIDTH=1";
  std::u16string Multi = First + u"&" + Second;
  EFI_STRING Progress = nullptr, Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, Mut(Multi), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(At(Multi, Progress), (long)Multi.size());
  EXPECT_EQ(Take(Results), A.Answer + u"&" + B.Answer);
  // The recorded text equals First exactly, so neither the joining ampersand nor B's part reached
  // A.
  EXPECT_EQ(A.Seen, std::vector<std::u16string>{First});
  EXPECT_EQ(B.Seen, std::vector<std::u16string>{Second});

  std::u16string Response = B.Answer;
  ASSERT_EQ(Routing->RouteConfig(Routing, Mut(Response), &Progress), EFI_SUCCESS);
  EXPECT_EQ(B.Seen.back(), Response);
  // The one entry is left from the extraction above; routing B's response added none.
  EXPECT_EQ(A.Seen.size(), 1u) << "A was not asked";
}

TEST_F(RoutingDispatchTest, ProgressPointsWhereRoutingStopped) {
  std::u16string Known = kGuidName + kPathA + u"&OFFSET=0&WIDTH=1";
  std::u16string Unknown = kGuidName + u"&PATH=01041400cccccccccccccccccccccccccccccccc7fff0400&OFFSET=0&WIDTH=1";
  std::u16string Multi = Known + u"&" + Unknown;
  EFI_STRING Progress = nullptr, Results = nullptr;
  // No driver owns the second header: Progress at its "G".
  EXPECT_EQ(Routing->ExtractConfig(Routing, Mut(Multi), &Progress, &Results), EFI_NOT_FOUND);
  // Known.size() is the index of the joining ampersand, and the second header begins one character
  // later.
  EXPECT_EQ(At(Multi, Progress), (long)Known.size() + 1);
  // No partial result is handed out, although the first request names an installed driver.
  EXPECT_EQ(Results, nullptr);
  // A header without a device path names no driver either.
  std::u16string NoPath = kGuidName + u"&PATH=&OFFSET=0&WIDTH=1";
  EXPECT_EQ(Routing->RouteConfig(Routing, Mut(NoPath), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(At(NoPath, Progress), 0);
  // The driver's own Progress is carried back into the whole string.
  B.Status = EFI_INVALID_PARAMETER;
  // Counted from the start of the piece B receives. In the whole string that piece begins after
  // Known and the ampersand, which gives Known.size() + 1 + 5.
  B.FailAt = 5;
  std::u16string Two = Known + u"&" + kGuidName + kPathB + u"&OFFSET=0&WIDTH=1&VALUE=zz";
  EXPECT_EQ(Routing->RouteConfig(Routing, Mut(Two), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(At(Two, Progress), (long)Known.size() + 1 + 5);
  // Bad syntax.
  std::u16string Garbage = u"NAME=0041";
  EXPECT_EQ(Routing->RouteConfig(Routing, Mut(Garbage), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(At(Garbage, Progress), 0);
  // Three digits do not make whole bytes, so this is a syntax error, unlike the empty PATH above,
  // which is well formed but finds no driver.
  std::u16string OddPath = kGuidName + u"&PATH=010&OFFSET=0&WIDTH=1";
  EXPECT_EQ(Routing->RouteConfig(Routing, Mut(OddPath), &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->RouteConfig(Routing, nullptr, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->ExtractConfig(Routing, Mut(Known), &Progress, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host::services::testing
