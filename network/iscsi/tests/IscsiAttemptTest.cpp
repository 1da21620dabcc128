// Attempt records: layout, defaults, the checks on what the variable store returns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/runtime/Runtime.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiAttempt.h"
#include "network/iscsi/IscsiDriver.h"

namespace {

// Runs the attempt-record code against the host image's variable store: filling in defaults,
// checking what the store returns, list lookups, reordering and deletion. The base fixture boots
// the image and installs the runtime services, which have to be up before a test calls gRT.
// AttemptList adds a driver state, published through gIscsiDriverState because the commit and
// delete calls take no state argument. Each of its tests calls Load first, then compares two views
// of the result: the order kept in the variable store and the order of the in-memory list.
class Attempts : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    // A failed assertion here makes the framework skip the test body, though TearDown still runs.
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(Attempts, DefaultRecord) {
  ISCSI_ATTEMPT_RECORD R;
  // The 0xAA fill makes a field that InitDefaultAttempt leaves unwritten show up as garbage
  // instead of passing as a lucky zero.
  memset(&R, 0xAA, sizeof R);
  InitDefaultAttempt(&R, 3);
  EXPECT_EQ((int)R.TargetPort, 3260);
  EXPECT_EQ((int)R.ConnectTimeout, 1000);
  EXPECT_EQ((int)R.ConnectRetryCount, 0);
  EXPECT_EQ((int)R.AuthenticationType, ISCSI_AUTH_TYPE_CHAP);
  EXPECT_EQ((int)R.ChapType, ISCSI_CHAP_ONE_WAY);
  EXPECT_EQ((int)R.AttemptIndex, 3);
  EXPECT_STREQ(R.AttemptName, "Attempt 3");
  EXPECT_EQ((int)R.Configured, 0);
  // The record goes to the variable store as raw bytes, so field offsets matter as much as values:
  // 3260 is 0x0CBC, hence 0xBC at byte 182 and 0x0C at byte 183.
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&R);
  EXPECT_EQ(B[182], 0xBC);  // 3260 little-endian at its offset
  EXPECT_EQ(B[183], 0x0C);
  // An untouched default record has to pass the check although it is not configured.
  EXPECT_TRUE(CheckAttemptRecord(&R, sizeof R, 3));
}

TEST_F(Attempts, FirstLoadCreatesEightAndLaterLoadsNothing) {
  ASSERT_EQ(CreateDefaultAttempts(), EFI_SUCCESS);
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(u"InitialAttemptOrder", &Order, &Size);
  // Fatal, because the loop below indexes eight bytes of Order.
  ASSERT_EQ(Size, 8u);
  for (UINTN I = 0; I < 8; I++) EXPECT_EQ(static_cast<UINT8 *>(Order)[I], I + 1);
  PoolRelease(Order);
  for (UINT8 I = 1; I <= 8; I++) {
    ISCSI_ATTEMPT_RECORD *R = ReadAttemptVariable(I);
    ASSERT_NE(R, nullptr) << (int)I;
    EXPECT_EQ((int)R->AttemptIndex, I);
    PoolRelease(R);
  }
  // A changed record survives a second load.
  ISCSI_ATTEMPT_RECORD *R = ReadAttemptVariable(2);
  // 3261 differs from the default 3260, so a second load that rewrote the record would be noticed.
  R->TargetPort = 3261;
  ASSERT_EQ(SaveAttemptVariable(R), EFI_SUCCESS);
  PoolRelease(R);
  ASSERT_EQ(CreateDefaultAttempts(), EFI_SUCCESS);
  R = ReadAttemptVariable(2);
  EXPECT_EQ((int)R->TargetPort, 3261);
  PoolRelease(R);
  // Order still holds the pointer released above, so the null expected next must have been written
  // by this call for the missing variable.
  ReadConfigVariable(u"AttemptOrder", &Order, &Size);
  EXPECT_EQ(Order, nullptr);
  DeleteDefaultAttempts();
  EXPECT_EQ(ReadAttemptVariable(1), nullptr);
}

// Each case starts from a sound record for attempt 5 and changes one thing. The verdict has to be
// the same from CheckAttemptRecord directly and from ReadAttemptVariable after a trip through the
// variable store.
TEST_F(Attempts, BrokenRecordsAreSkipped) {
  using Edit = std::function<void(ISCSI_ATTEMPT_RECORD &)>;
  struct Case {
    const char *What;
    Edit Change;
    bool Ok;
  } Cases[] = {
      {"configured and sound", [](ISCSI_ATTEMPT_RECORD &) {}, true},
      {"index of another variable", [](ISCSI_ATTEMPT_RECORD &R) { R.AttemptIndex = 4; }, false},
      {"unterminated target name", [](ISCSI_ATTEMPT_RECORD &R) { memset(R.TargetName, 'a', sizeof R.TargetName); },
       false},
      {"unterminated MAC text", [](ISCSI_ATTEMPT_RECORD &R) { memset(R.MacText, 'a', sizeof R.MacText); }, false},
      {"unterminated secret", [](ISCSI_ATTEMPT_RECORD &R) { memset(R.ChapSecret, 'a', sizeof R.ChapSecret); }, false},
      {"unterminated URL", [](ISCSI_ATTEMPT_RECORD &R) { memset(R.TargetUrl, 'a', sizeof R.TargetUrl); }, false},
      {"iSCSI mode 3", [](ISCSI_ATTEMPT_RECORD &R) { R.IscsiMode = 3; }, false},
      {"IP mode 3", [](ISCSI_ATTEMPT_RECORD &R) { R.IpMode = 3; }, false},
      {"authentication 3", [](ISCSI_ATTEMPT_RECORD &R) { R.AuthenticationType = 3; }, false},
      {"Kerberos carried", [](ISCSI_ATTEMPT_RECORD &R) { R.AuthenticationType = 2; }, true},
      {"CHAP type 2", [](ISCSI_ATTEMPT_RECORD &R) { R.ChapType = 2; }, false},
      {"connect time-out 0", [](ISCSI_ATTEMPT_RECORD &R) { R.ConnectTimeout = 0; }, false},
      {"connect time-out 20001", [](ISCSI_ATTEMPT_RECORD &R) { R.ConnectTimeout = 20001; }, false},
      {"retries 17", [](ISCSI_ATTEMPT_RECORD &R) { R.ConnectRetryCount = 17; }, false},
      {"auto-config result 5", [](ISCSI_ATTEMPT_RECORD &R) { R.AutoConfigResult = 5; }, false},
      {"prefix 129", [](ISCSI_ATTEMPT_RECORD &R) { R.PrefixLength = 129; }, false},
  };
  for (const Case &C : Cases) {
    ISCSI_ATTEMPT_RECORD R;
    // The index 5 matches both the variable name and the last argument of the check; the case that
    // sets it to 4 fails on that mismatch alone.
    InitDefaultAttempt(&R, 5);
    R.Configured = 1;
    strcpy(R.TargetName, "iqn.2026-12.org.example:disk");
    C.Change(R);
    EXPECT_EQ((bool)CheckAttemptRecord(&R, sizeof R, 5), C.Ok) << C.What;
    // Through the variable store as well.
    ASSERT_EQ(gRT->SetVariable(u"Attempt 5", &gIscsiInitiatorNameGuid, 3, sizeof R, &R), EFI_SUCCESS);
    ISCSI_ATTEMPT_RECORD *Read = ReadAttemptVariable(5);
    EXPECT_EQ(Read != nullptr, C.Ok) << C.What;
    // Read is null for the refused records, so this relies on PoolRelease accepting null.
    PoolRelease(Read);
  }
  // Wrong sizes.
  std::vector<UINT8> Short(1048), Long(1050);
  ISCSI_ATTEMPT_RECORD R;
  InitDefaultAttempt(&R, 5);
  // The bytes copied come from a sound record, so only the length, one byte short here and one
  // byte long below, can cause the refusal.
  memcpy(Short.data(), &R, 1048);
  EXPECT_FALSE(CheckAttemptRecord(Short.data(), Short.size(), 5));
  memcpy(Long.data(), &R, 1049);
  EXPECT_FALSE(CheckAttemptRecord(Long.data(), Long.size(), 5));
  ASSERT_EQ(gRT->SetVariable(u"Attempt 5", &gIscsiInitiatorNameGuid, 3, Long.size(), Long.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadAttemptVariable(5), nullptr);
}

TEST_F(Attempts, Lookups) {
  LIST_LINK List;
  ListInit(&List);
  ISCSI_ATTEMPT_RECORD A, B, C;
  InitDefaultAttempt(&A, 1);
  InitDefaultAttempt(&B, 2);
  InitDefaultAttempt(&C, 3);
  // A and B share NIC 1 and C is alone on NIC 2, all in the same mode.
  A.NicIndex = B.NicIndex = 1;
  C.NicIndex = 2;
  A.IscsiMode = B.IscsiMode = C.IscsiMode = ISCSI_MODE_ENABLED;
  // The links live inside stack records, so nothing is released here; list and records end
  // together with the test.
  ListAddTail(&List, &A.Link);
  ListAddTail(&List, &B.Link);
  ListAddTail(&List, &C.Link);
  EXPECT_EQ(FindAttemptByIndex(&List, 2), &B);
  EXPECT_EQ(FindAttemptByIndex(&List, 4), nullptr);
  // The search skips the record it is given: A finds B, while C, alone on its NIC, finds nothing
  // rather than itself.
  EXPECT_EQ(FindSameNicAttempt(&List, &A, ISCSI_MODE_ENABLED), &B);
  EXPECT_EQ(FindSameNicAttempt(&List, &C, ISCSI_MODE_ENABLED), nullptr);
  // B is on the same NIC, but its mode is not the one asked for.
  EXPECT_EQ(FindSameNicAttempt(&List, &A, ISCSI_MODE_ENABLED_FOR_MPIO), nullptr);
}

// A driver state holding the loaded records of the given indices (in that order) and an AttemptOrder.
class AttemptList : public Attempts {
 protected:
  // Modes runs parallel to Indices and must be at least as long. The assertions in here leave only
  // this helper, so a test goes on after a failed Load.
  void Load(std::vector<UINT8> Indices, std::vector<UINT8> Modes) {
    State = static_cast<ISCSI_DRIVER_STATE *>(PoolAllocZeroed(sizeof(ISCSI_DRIVER_STATE)));
    ListInit(&State->AttemptList);
    ListInit(&State->NicList);
    gIscsiDriverState = State;
    for (size_t I = 0; I < Indices.size(); I++) {
      auto *R = static_cast<ISCSI_ATTEMPT_RECORD *>(PoolAllocZeroed(sizeof(ISCSI_ATTEMPT_RECORD)));
      InitDefaultAttempt(R, Indices[I]);
      R->Configured = 1;
      R->IscsiMode = Modes[I];
      ListAddTail(&State->AttemptList, &R->Link);
      // The counters are kept in step with the list because deletion counts them down and aborts
      // when one would pass below zero.
      State->AttemptCount++;
      if (R->IscsiMode == ISCSI_MODE_ENABLED) State->SinglePathCount++;
      if (R->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) {
        State->MpioCount++;
        State->MpioMode = TRUE;
      }
      ASSERT_EQ(SaveAttemptVariable(R), EFI_SUCCESS);
    }
    // One byte per attempt, so the variable's size is also the number of entries.
    ASSERT_EQ(gRT->SetVariable(u"AttemptOrder", &IscsiFormSetGuid, 3, Indices.size(), Indices.data()), EFI_SUCCESS);
  }
  void TearDown() override {
    // State is null when no Load followed the last TearDown, as at the end of CommitOrder, which
    // tears down by itself.
    while (State != nullptr && !ListIsEmpty(&State->AttemptList)) {
      LIST_LINK *L = ListFirst(&State->AttemptList);
      ListUnlink(L);
      // Releasing the link's address frees the whole record only as long as Link is its first
      // member.
      PoolRelease(L);
    }
    PoolRelease(State);
    State = nullptr;
    gIscsiDriverState = nullptr;
    Attempts::TearDown();
  }
  std::vector<UINT8> Order() {
    VOID *B = nullptr;
    UINTN Size = 0;
    ReadConfigVariable(u"AttemptOrder", &B, &Size);
    std::vector<UINT8> V(static_cast<UINT8 *>(B), static_cast<UINT8 *>(B) + Size);
    PoolRelease(B);
    return V;
  }
  // Gives the in-memory order, which can differ from the stored one that Order returns.
  std::vector<UINT8> ListOrder() {
    std::vector<UINT8> V;
    for (LIST_LINK *L = ListFirst(&State->AttemptList); !ListIsHead(&State->AttemptList, L); L = ListNext(L)) {
      V.push_back(BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link)->AttemptIndex);
    }
    return V;
  }
  // Owned by the fixture from Load to TearDown, and null outside that span.
  ISCSI_DRIVER_STATE *State = nullptr;
};

TEST_F(AttemptList, CommitOrder) {
  struct Case {
    // Ended by a 0, since the call gets a bare pointer. With 1, 2, 3, 4 loaded, the order 3, 1
    // moves 3 to the tail (1, 2, 4, 3) and then 1 (2, 4, 3, 1), while the stored order puts 3, 1
    // in front of the remaining 2, 4.
    std::vector<UINT8> NewOrder;
    EFI_STATUS Status;
    std::vector<UINT8> Stored;
    std::vector<UINT8> Listed;  // the listed records go to the list's tail
  } Cases[] = {
      {{3, 1, 0}, EFI_SUCCESS, {3, 1, 2, 4}, {2, 4, 3, 1}},  // a shorter order keeps the rest behind
      {{4, 3, 2, 1, 0}, EFI_SUCCESS, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {{2, 7, 0}, EFI_NOT_FOUND, {1, 2, 3, 4}, {1, 2, 3, 4}},  // 7 is not loaded: nothing moves
      {{0}, EFI_SUCCESS, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case &C : Cases) {
    Load({1, 2, 3, 4}, {1, 1, 1, 1});
    EXPECT_EQ(CommitAttemptOrder(C.NewOrder.data()), C.Status);
    EXPECT_EQ(Order(), C.Stored);
    EXPECT_EQ(ListOrder(), C.Listed);
    // A commit changes both the list and the variable, so each case gets a new image. The last
    // SetUp leaves one for the framework's own TearDown to shut down.
    TearDown();
    SetUp();
  }
}

TEST_F(AttemptList, CommitOrderNeverWritesPastTheStoredLength) {
  Load({1, 2}, {1, 1});
  // Eight entries against a two-entry variable: duplicates of loaded indices.
  const UINT8 Long[8] = {2, 1, 2, 1, 2, 1, 2, 1};
  // Long has no closing 0, and its repeats must not lengthen the two-byte order.
  EXPECT_EQ(CommitAttemptOrder(Long), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<UINT8>{2, 1}));
}

TEST_F(AttemptList, DeleteMarked) {
  Load({5, 2, 7}, {ISCSI_MODE_ENABLED, ISCSI_MODE_ENABLED_FOR_MPIO, ISCSI_MODE_DISABLED});
  // Marks go by position in the list, not by attempt index: positions 1 and 2 are attempts 2 and
  // 7. The entries not written out are FALSE.
  const BOOLEAN Marks[8] = {FALSE, TRUE, TRUE};
  EXPECT_EQ(DeleteMarkedAttempts(Marks), EFI_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<UINT8>{5}));
  EXPECT_EQ(ListOrder(), (std::vector<UINT8>{5}));
  EXPECT_EQ(State->AttemptCount, 1);
  // Attempt 2 was the one multipath record, so its removal takes the count from 1 to 0 and
  // switches the mode off. Attempt 7 was disabled and counted only in AttemptCount.
  EXPECT_EQ(State->MpioCount, 0);
  EXPECT_FALSE(State->MpioMode);
  ISCSI_ATTEMPT_RECORD *R = ReadAttemptVariable(2);
  ASSERT_NE(R, nullptr);
  EXPECT_EQ((int)R->Configured, 0);  // a default record again
  PoolRelease(R);
}

TEST_F(AttemptList, DeleteStopsWhenACounterWouldUnderflow) {
  Load({1, 2}, {ISCSI_MODE_ENABLED, ISCSI_MODE_ENABLED});
  State->SinglePathCount = 1;  // out of step with the list
  const BOOLEAN Marks[8] = {TRUE, TRUE};
  // The first deletion takes the counter from 1 to 0; the second finds 0 and ends the call.
  EXPECT_EQ(DeleteMarkedAttempts(Marks), EFI_ABORTED);
  EXPECT_EQ(ListOrder(), (std::vector<UINT8>{2}));  // the first stays deleted
  EXPECT_EQ(Order(), (std::vector<UINT8>{1, 2}));   // the order is not rewritten
}

}  // namespace
