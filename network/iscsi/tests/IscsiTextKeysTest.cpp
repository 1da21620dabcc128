// Text keys of login PDUs and serial-number arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/memory/testing/HostImage.h"
#include "network/iscsi/IscsiPdu.h"
#include "network/iscsi/IscsiSession.h"

namespace {

// The tests hand small literal inputs to the text-key, number and sequence-number helpers and
// compare the results, without a connection or a target. Key lists go through the local Split
// helper, or directly through SplitTextKeys, TakeTextKeyValue and FreeTextKeyList, where the test
// owns the list and has to free it. The fixture boots the host image before each test and shuts it
// down afterwards, so lists and packets must be released inside the test body.
class TextKeys : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

// Separates a refusal from an empty result: a null list sets *Ok to false, while a list holding
// only its head is a success with no pairs. Keys and values are copied into strings before the
// list is freed, so the result outlives it.
std::vector<std::pair<std::string, std::string>> Split(std::string Data, bool *Ok) {
  std::vector<std::pair<std::string, std::string>> Out;
  LIST_LINK *List = SplitTextKeys(Data.data(), (UINT32)Data.size());
  *Ok = List != nullptr;
  if (List == nullptr) return Out;
  // The list is circular and its head carries no entry, so the walk starts behind the head and
  // ends on returning to it.
  for (LIST_LINK *L = List->Next; L != List; L = L->Next) {
    auto *E = BASE_CR(L, TEXT_KEY_ENTRY, Link);
    Out.emplace_back(E->Key, E->Value);
  }
  FreeTextKeyList(List);
  return Out;
}

TEST_F(TextKeys, SplitCases) {
  struct Case {
    // The explicit lengths in the rows keep the embedded zeros, at which a plain literal would
    // end. "A=1\0B=two\0" is 4 + 6 = 10 bytes; the unterminated row passes 18 bytes, which leaves
    // out the literal's own closing zero.
    std::string Data;
    bool Ok;
    size_t Count;
  } Cases[] = {
      {std::string("A=1\0B=two\0", 10), true, 2},
      {std::string("A=\0", 3), true, 1},                   // empty value
      {std::string("A=1=2\0", 6), true, 1},                // first equals sign ends the key
      {std::string("A=1\0NoEquals\0", 13), false, 0},      // a key without '='
      {std::string("A=1\0B=unterminated", 18), false, 0},  // never read past the data
      {std::string("A=1\0\0\0\0", 7), true, 1},            // zero padding is skipped
      {std::string(""), true, 0},
  };
  for (const Case &C : Cases) {
    bool Ok = false;
    auto Keys = Split(C.Data, &Ok);
    EXPECT_EQ(Ok, C.Ok) << testing::PrintToString(C.Data);
    EXPECT_EQ(Keys.size(), C.Count) << testing::PrintToString(C.Data);
  }
  bool Ok;
  auto Keys = Split(std::string("A=1=2\0", 6), &Ok);
  ASSERT_EQ(Keys.size(), 1u);
  EXPECT_EQ(Keys[0].first, "A");
  EXPECT_EQ(Keys[0].second, "1=2");
}

TEST_F(TextKeys, TakeIsExactAndConsumes) {
  // Each pair takes 17 bytes with its zero, 51 in all. The middle one differs only in case.
  std::string Data("MaxBurstLength=1\0maxburstlength=2\0MaxBurstLength=3\0", 51);
  LIST_LINK *List = SplitTextKeys(Data.data(), (UINT32)Data.size());
  ASSERT_NE(List, nullptr);
  EXPECT_STREQ(TakeTextKeyValue(List, "MaxBurstLength"), "1");
  // The first take removed the pair with value 1, so the same name now finds the third pair,
  // passing over the lowercase one.
  EXPECT_STREQ(TakeTextKeyValue(List, "MaxBurstLength"), "3");
  EXPECT_EQ(TakeTextKeyValue(List, "MaxBurstLength"), nullptr);
  EXPECT_STREQ(TakeTextKeyValue(List, "maxburstlength"), "2");
  FreeTextKeyList(List);
}

TEST_F(TextKeys, AppendGrowsDataSegmentLength) {
  // The room behind the header, 32 bytes, decides which of the appends below fit.
  PACKET_BUFFER *Pdu = PacketAlloc(ISCSI_BHS_SIZE + 32);
  ASSERT_NE(Pdu, nullptr);
  EXPECT_EQ(AppendTextKey(Pdu, "A", "B"), EFI_PROTOCOL_ERROR);  // no header yet
  UINT8 *H = PacketClaimTail(Pdu, ISCSI_BHS_SIZE);
  memset(H, 0, ISCSI_BHS_SIZE);
  EXPECT_EQ(AppendTextKey(Pdu, "Key", "Value"), EFI_SUCCESS);
  EXPECT_EQ(IscsiGet24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH), 10u);
  // "K=", 25 digits and the closing zero need 28 bytes, but only 22 of the 32 are left after the
  // first key. The refused append must leave the length at 10.
  EXPECT_EQ(AppendTextKey(Pdu, "K", "0123456789012345678901234"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(IscsiGet24(H + ISCSI_BHS_DATA_SEGMENT_LENGTH), 10u);
  // Ten bytes are compared, so the zero that ends the pair is checked too.
  EXPECT_EQ(memcmp(H + ISCSI_BHS_SIZE, "Key=Value", 10), 0);
  PacketFree(Pdu);
}

TEST_F(TextKeys, Numbers) {
  EXPECT_EQ(ParseKeyNumber("8192"), 8192u);
  EXPECT_EQ(ParseKeyNumber("0xFF"), 255u);
  EXPECT_EQ(ParseKeyNumber("0Xff"), 255u);
  // ParseKeyNumber stops at the first character that is no digit and keeps what it has;
  // ParseKeyNumberInRange refuses the same text in the table below.
  EXPECT_EQ(ParseKeyNumber("12abc"), 12u);
  struct Case {
    const char *Text;
    // Both bounds are inclusive: 512 and 255 pass as limits, while 256 and 16777216 are one too
    // many.
    UINT64 Min, Max;
    bool Ok;
    UINT64 Value;
  } Cases[] = {
      {"255", 0, 255, true, 255},        {"0xFF", 0, 255, true, 255},
      {"256", 0, 255, false, 0},         {"0", 512, 16777215, false, 0},
      {"512", 512, 16777215, true, 512}, {"16777216", 512, 16777215, false, 0},
      {"12abc", 0, 1000, false, 0},      {"", 0, 10, false, 0},
      {"0x", 0, 10, false, 0},           {"99999999999999999999999", 0, MAX_UINT64, false, 0},
      {"-1", 0, 10, false, 0},
  };
  for (const Case &C : Cases) {
    UINT64 V = 0;
    EXPECT_EQ((bool)ParseKeyNumberInRange(C.Text, C.Min, C.Max, &V), C.Ok) << C.Text;
    if (C.Ok) EXPECT_EQ(V, C.Value) << C.Text;
  }
  UINT64 V;
  EXPECT_FALSE(ParseKeyNumberInRange(nullptr, 0, 1, &V));
}

TEST_F(TextKeys, SerialNumbers) {
  // Only an exact match advances the expected number. Order is judged modulo 2^32: with 0xFFFFFFF0
  // expected, 2 is 18 ahead and an error, whereas 0xFFFFFFFF against an expected 0 is one behind
  // and merely not ready.
  struct Case {
    UINT32 Expected, Received;
    EFI_STATUS Status;
    UINT32 After;
  } Cases[] = {
      {5, 5, EFI_SUCCESS, 6},
      {5, 4, EFI_NOT_READY, 5},
      {5, 6, EFI_PROTOCOL_ERROR, 5},
      {0xFFFFFFFF, 0xFFFFFFFF, EFI_SUCCESS, 0},         // wraps
      {0, 0xFFFFFFFF, EFI_NOT_READY, 0},                // behind across the wrap
      {0xFFFFFFF0, 2, EFI_PROTOCOL_ERROR, 0xFFFFFFF0},  // ahead across the wrap
  };
  for (const Case &C : Cases) {
    UINT32 E = C.Expected;
    EXPECT_EQ(MatchSequenceNumber(&E, C.Received), C.Status) << C.Expected << " " << C.Received;
    EXPECT_EQ(E, C.After);
  }
}

TEST_F(TextKeys, CommandWindowNeverMovesBack) {
  ISCSI_SESSION_RECORD S{};
  S.ExpCmdSN = 10;
  S.MaxCmdSN = 20;
  // The new MaxCmdSN is passed before the new ExpCmdSN.
  UpdateCommandWindow(&S, 25, 12);
  EXPECT_EQ(S.MaxCmdSN, 25u);
  EXPECT_EQ(S.ExpCmdSN, 12u);
  UpdateCommandWindow(&S, 22, 11);  // behind: kept
  EXPECT_EQ(S.MaxCmdSN, 25u);
  EXPECT_EQ(S.ExpCmdSN, 12u);
  // The pair is judged as a whole: 5 lies below 30 - 1 = 29, so ExpCmdSN stays at 12 although 30
  // alone would be ahead.
  UpdateCommandWindow(&S, 5, 30);  // MaxCmdSN below ExpCmdSN - 1: ignored
  EXPECT_EQ(S.MaxCmdSN, 25u);
  EXPECT_EQ(S.ExpCmdSN, 12u);
  UpdateCommandWindow(&S, 29, 30);  // MaxCmdSN = ExpCmdSN - 1: a closed window is still taken
  EXPECT_EQ(S.MaxCmdSN, 29u);
  EXPECT_EQ(S.ExpCmdSN, 30u);
  S.ExpCmdSN = 0xFFFFFFF0;
  S.MaxCmdSN = 0xFFFFFFFF;
  // Counted modulo 2^32, 5 is 6 past 0xFFFFFFFF and 1 is 17 past 0xFFFFFFF0, so both move forward
  // although they are smaller as plain numbers.
  UpdateCommandWindow(&S, 5, 1);  // ahead across the wrap
  EXPECT_EQ(S.MaxCmdSN, 5u);
  EXPECT_EQ(S.ExpCmdSN, 1u);
}

}  // namespace
