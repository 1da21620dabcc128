/*
 * Checks the protocol that queues procedures to run later at a chosen task priority level (TPL).
 * Each test boots the host, installs the protocol, queues calls and then dispatches them
 * explicitly. The procedures leave their marks in a shared trace or in their context, from which
 * the tests read the order, the level and the nesting depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace host::network {
namespace {

class DeferredCallTest : public ::testing::Test {
 protected:
  // The protocol can be installed after Boot has set up the system table; the ASSERT stops a test
  // from running on a null pointer.
  void SetUp() override {
    Boot();
    ASSERT_EQ(InstallDeferredCall(), EFI_SUCCESS);
    Dpc = DeferredCall();
    ASSERT_NE(Dpc, nullptr);
    BS = SystemTable()->BootServices;
  }
  void TearDown() override { Shutdown(); }
  DEFERRED_CALL_PROTOCOL *Dpc = nullptr;
  EFI_BOOT_SERVICES *BS = nullptr;
};

// Shared by the tests that use it, so each of them clears it first.
std::string gTrace;

struct Mark {
  char Name;
  EFI_TPL SeenTpl = 0;
};

void Record(VOID *Context) {
  auto *M = static_cast<Mark *>(Context);
  M->SeenTpl = CurrentTpl();
  gTrace += M->Name;
}

TEST_F(DeferredCallTest, RunsHighestLevelFirstAndQueueOrderWithinALevel) {
  gTrace.clear();
  Mark A{'a'}, B{'b'}, C{'c'};
  ASSERT_EQ(Dpc->QueueCall(TPL_CALLBACK, Record, &A), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueCall(TPL_NOTIFY, Record, &B), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueCall(TPL_CALLBACK, Record, &C), EFI_SUCCESS);
  EXPECT_EQ(gTrace, "");  // queued, not run
  EXPECT_EQ(Dpc->DispatchCalls(), EFI_SUCCESS);
  // b runs first because TPL_NOTIFY is above TPL_CALLBACK; a and c share a level and keep the
  // order in which they were queued.
  EXPECT_EQ(gTrace, "bac");
  EXPECT_EQ(A.SeenTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(B.SeenTpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  // The dispatch raised the level for each call, so it must put the caller's level back.
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // EFI_NOT_FOUND reports that nothing was queued.
  EXPECT_EQ(Dpc->DispatchCalls(), EFI_NOT_FOUND);
}

TEST_F(DeferredCallTest, RejectsBadLevelsAndProcedures) {
  Mark A{'a'};
  // TPL_APPLICATION is too low and anything above TPL_HIGH_LEVEL too high to be accepted for a
  // deferred call.
  EXPECT_EQ(Dpc->QueueCall(TPL_APPLICATION, Record, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueCall(TPL_HIGH_LEVEL + 1, Record, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueCall(TPL_CALLBACK, nullptr, &A), EFI_INVALID_PARAMETER);
}

TEST_F(DeferredCallTest, ADispatchAboveACallsLevelLeavesItQueued) {
  gTrace.clear();
  Mark A{'a'}, B{'b'};
  Dpc->QueueCall(TPL_CALLBACK, Record, &A);
  Dpc->QueueCall(TPL_NOTIFY, Record, &B);
  // At TPL_NOTIFY the dispatch can run b, but running a would mean lowering the level below the
  // caller's, so a waits for the second dispatch.
  EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  Dpc->DispatchCalls();
  EXPECT_EQ(gTrace, "b");
  BS->RestoreTPL(Old);
  Dpc->DispatchCalls();
  EXPECT_EQ(gTrace, "ba");
}

// A handler that queues more work and dispatches again: the inner dispatch returns at once and the outer
// one runs the new call after the handler, so handlers never nest.
struct Chain {
  DEFERRED_CALL_PROTOCOL *Dpc;
  int Remaining;
  int Depth = 0;
  int MaxDepth = 0;
};

void ChainStep(VOID *Context) {
  auto *C = static_cast<Chain *>(Context);
  ++C->Depth;
  // Were the inner dispatch to run the next step itself, Depth would reach 2 here and MaxDepth
  // would keep it.
  C->MaxDepth = std::max(C->MaxDepth, C->Depth);
  if (C->Remaining-- > 0) {
    C->Dpc->QueueCall(TPL_CALLBACK, ChainStep, C);
    C->Dpc->DispatchCalls();
  }
  --C->Depth;
}

TEST_F(DeferredCallTest, NestedDispatchDoesNotNestHandlers) {
  Chain C{Dpc, 1000};
  Dpc->QueueCall(TPL_CALLBACK, ChainStep, &C);
  Dpc->DispatchCalls();
  // The step runs 1001 times: Remaining goes from 1000 to 0 while work is queued, and the last run
  // lowers it to -1 without queuing more.
  EXPECT_EQ(C.Remaining, -1);
  EXPECT_EQ(C.MaxDepth, 1);
}

TEST_F(DeferredCallTest, InstallIsOncePerBoot) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // SetUp has already installed the protocol, so this second install must succeed without adding
  // another handle.
  EXPECT_EQ(InstallDeferredCall(), EFI_SUCCESS);
  ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &gDeferredCallProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  BS->FreePool(Handles);
  DEFERRED_CALL_PROTOCOL *Found = nullptr;
  EXPECT_EQ(BS->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Found)), EFI_SUCCESS);
  EXPECT_EQ(Found, Dpc);
}

}  // namespace
}  // namespace host::network
