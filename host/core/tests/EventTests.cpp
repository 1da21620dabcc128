// Events, TPL dispatch order, timers in virtual time, waiting, and the ways a wait can end the run.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CoreFixture.h"

namespace {

// Exercises events, TPLs, timers and waits through the boot services table. Tests on the fixture
// use the virtual clock, where a stall or wait moves time exactly, so times are compared for
// equality; the RealClock tests boot their own platform, really sleep, and compare with lower
// bounds or CPU shares. Notify functions leave their marks in globals or in the Context they are
// given: Record appends names to the Trace behind gTrace, which the fixture sets before and clears
// after each test. Runs that end inside a service call are caught with RunGuarded.
struct Trace {
  std::vector<std::string> Calls;
};
Trace *gTrace = nullptr;

// Passed to Record as a raw pointer, so a Note must stay alive while its event can still fire.
struct Note {
  const char *Name;
  EFI_TPL SeenTpl = 0;
};

void Record(EFI_EVENT, VOID *Context) {
  auto *N = static_cast<Note *>(Context);
  N->SeenTpl = host::CurrentTpl();
  gTrace->Calls.push_back(N->Name);
}

class EventTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    gTrace = &T;
  }
  void TearDown() override {
    gTrace = nullptr;
    CoreTest::TearDown();
  }
  EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, Note *N) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(Type, Tpl, N ? Record : nullptr, N, &Event), EFI_SUCCESS);
    return Event;
  }
  Trace T;
};

// Each row is one rule. Without a notify bit, TPL 0 and no function are accepted; with one, a
// function and a TPL above TPL_APPLICATION and up to TPL_HIGH_LEVEL are needed. Both notify bits
// together and an unknown type bit are refused.
TEST_F(EventTest, CreateEventChecksItsArguments) {
  EFI_EVENT Event;
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithFunction;
    EFI_STATUS Expected;
  } Cases[] = {
      {0, 0, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000400, 0, false, EFI_INVALID_PARAMETER},
  };
  Note N{"n"};
  for (const Case &C : Cases) {
    EFI_STATUS Status = Bs->CreateEvent(C.Type, C.Tpl, C.WithFunction ? Record : nullptr, &N, &Event);
    EXPECT_EQ(Status, C.Expected) << std::hex << C.Type;
    if (Status == EFI_SUCCESS) Bs->CloseEvent(Event);
  }
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The type already stands for the exit group, so naming a second group as well is refused.
  EXPECT_EQ(
      Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &N, &gEfiEventReadyToBootGuid, &Event),
      EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, NotificationsRunHighestTplFirstAndInOrderWithinALevel) {
  Note Callback1{"callback1"}, Callback2{"callback2"}, Notify1{"notify1"}, High{"high"};
  EFI_EVENT Events[] = {
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Callback1), Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &Notify1),
      Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Callback2), Make(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, &High)};
  // At the highest level signals only queue up, so all four are pending before the first one runs.
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  for (EFI_EVENT E : Events) ASSERT_EQ(Bs->SignalEvent(E), EFI_SUCCESS);
  EXPECT_TRUE(T.Calls.empty()) << "nothing runs at TPL_HIGH_LEVEL";
  // Only events above the new level run. The two at TPL_CALLBACK stay queued until the TPL drops
  // below that.
  Bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(T.Calls, (std::vector<std::string>{"high", "notify1"}));
  Bs->RestoreTPL(Old);
  // The signal order was callback1, notify1, callback2, high; the level sorts first, and the order
  // of signalling decides inside a level.
  EXPECT_EQ(T.Calls, (std::vector<std::string>{"high", "notify1", "callback1", "callback2"}));
  EXPECT_EQ(Callback1.SeenTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(Notify1.SeenTpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(EventTest, SignalAtApplicationLevelRunsTheNotificationAtOnceAndOnlyOnce) {
  Note N{"n"};
  EFI_EVENT Event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &N);
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(Event);
  Bs->SignalEvent(Event);  // still pending: one notification
  Bs->RestoreTPL(Old);
  EXPECT_EQ(T.Calls.size(), 1u);
  // Back at application level the notification runs before SignalEvent returns, and an event whose
  // notification has run can be signalled again.
  Bs->SignalEvent(Event);
  EXPECT_EQ(T.Calls.size(), 2u);
  EXPECT_EQ(Bs->CheckEvent(Event), EFI_INVALID_PARAMETER) << "CheckEvent refuses notify-signal events";
}

TEST_F(EventTest, SignallingOneGroupMemberSignalsAll) {
  EFI_GUID Group = TestGuid(40);
  Note A{"a"}, B{"b"};
  EFI_EVENT First, Second, Plain;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, &Group, &First), EFI_SUCCESS);
  // A group member without a notify function keeps its signalled state until CheckEvent reads it,
  // so it shows the group signal in another way.
  ASSERT_EQ(Bs->CreateEventEx(0, 0, nullptr, nullptr, &Group, &Second), EFI_SUCCESS);
  Note P{"plain"};
  Plain = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  // First now holds the newer event; the older one stays in the group and still runs when Second
  // is signalled.
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &B, &Group, &First), EFI_SUCCESS);
  ASSERT_EQ(Bs->SignalEvent(Second), EFI_SUCCESS);
  // TPL_NOTIFY comes before TPL_CALLBACK, so b precedes a although it was created later. Plain is
  // outside the group and stays silent.
  EXPECT_EQ(T.Calls, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Bs->CheckEvent(Second), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Second), EFI_NOT_READY);
  (void)Plain;
}

TEST_F(EventTest, TimersFireInDeadlineOrderDuringAStall) {
  Note Late{"late"}, Early{"early"}, Tie1{"tie1"}, Tie2{"tie2"}, Never{"never"};
  struct Timer {
    Note *N;
    EFI_TIMER_DELAY Type;
    UINT64 Delay;  // 100 ns units
  } Timers[] = {
      {&Late, TimerRelative, 30000},   // 3 ms
      {&Early, TimerRelative, 10000},  // 1 ms
      {&Tie1, TimerRelative, 20000},  {&Tie2, TimerRelative, 20000}, {&Never, TimerRelative, 50000},
  };
  std::vector<EFI_EVENT> Events;
  for (const Timer &Entry : Timers) {
    EFI_EVENT E = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Entry.N);
    ASSERT_EQ(Bs->SetTimer(E, Entry.Type, Entry.Delay), EFI_SUCCESS);
    Events.push_back(E);
  }
  ASSERT_EQ(Bs->SetTimer(Events[4], TimerCancel, 0), EFI_SUCCESS);
  UINT64 Start = host::NowNanoseconds();
  // 4000 microseconds reach past the last armed deadline of 3 ms. The two timers due at 2 ms keep
  // the order in which they were armed.
  ASSERT_EQ(Bs->Stall(4000), EFI_SUCCESS);
  EXPECT_EQ(host::NowNanoseconds() - Start, 4000000u);
  EXPECT_EQ(T.Calls, (std::vector<std::string>{"early", "tie1", "tie2", "late"}));
}

UINT64 gFiredAt[8];
int gFired = 0;
void StampTime(EFI_EVENT, VOID *) {
  // Firings past the eighth are counted but not stamped, so extra ones cannot write past the
  // array.
  if (gFired < 8) gFiredAt[gFired] = host::NowNanoseconds();
  ++gFired;
}

TEST_F(EventTest, PeriodicTimerFiresOncePerPeriodAtItsDeadlines) {
  gFired = 0;
  EFI_EVENT Event;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, StampTime, nullptr, &Event), EFI_SUCCESS);
  UINT64 Start = host::NowNanoseconds();
  ASSERT_EQ(Bs->SetTimer(Event, TimerPeriodic, 10000000), EFI_SUCCESS);  // 1 s
  // 3.5 s cover the deadlines at 1, 2 and 3 s. The advance that follows ends at 4.5 s and adds the
  // one at 4 s.
  ASSERT_EQ(Bs->Stall(3500000), EFI_SUCCESS);
  ASSERT_EQ(gFired, 3);
  for (int Index = 0; Index < 3; ++Index) EXPECT_EQ(gFiredAt[Index] - Start, (Index + 1) * 1000000000ULL);
  host::AdvanceTime(1000000000ULL);
  EXPECT_EQ(gFired, 4);
  ASSERT_EQ(Bs->SetTimer(Event, TimerCancel, 0), EFI_SUCCESS);
  host::AdvanceTime(5000000000ULL);
  EXPECT_EQ(gFired, 4);
  EXPECT_EQ(Bs->SetTimer(Event, static_cast<EFI_TIMER_DELAY>(9), 1), EFI_INVALID_PARAMETER);
  EFI_EVENT NotTimer;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &NotTimer), EFI_SUCCESS);
  EXPECT_EQ(Bs->SetTimer(NotTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, WaitForEventJumpsToTheTimerAndChecksItsArguments) {
  EFI_EVENT Plain, Timer;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 5 * 10000000ULL), EFI_SUCCESS);
  EFI_EVENT List[] = {Plain, Timer};
  // Preset to a value this wait could not give, so the check proves that it was written.
  UINTN Index = 99;
  UINT64 Start = host::NowNanoseconds();
  // 50000000 units of 100 ns are 5 s; the virtual clock moves straight there instead of sleeping.
  ASSERT_EQ(Bs->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(host::NowNanoseconds() - Start, 5000000000ULL);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY) << "the wait consumed the signal";

  Note N{"n"};
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &N);
  EFI_EVENT WithSignal[] = {Plain, Signal};
  EXPECT_EQ(Bs->WaitForEvent(2, WithSignal, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Bs->WaitForEvent(0, List, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->WaitForEvent(1, List, nullptr), EFI_INVALID_PARAMETER);
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Bs->WaitForEvent(1, List, &Index), EFI_UNSUPPORTED);
  Bs->RestoreTPL(Old);
}

int gWaitPolls = 0;
void SignalOnThirdPoll(EFI_EVENT Event, VOID *) {
  // Exactly the third poll signals. The fourth, from CheckEvent, must not, or the check after the
  // wait would succeed.
  if (++gWaitPolls == 3) host::SystemTable()->BootServices->SignalEvent(Event);
}

TEST_F(EventTest, WaitCallsNotifyWaitFunctionsWhilePolling) {
  gWaitPolls = 0;
  EFI_EVENT Key, Tick;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalOnThirdPoll, nullptr, &Key), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Tick), EFI_SUCCESS);
  // The tick is not in the list. It gives the virtual clock a deadline each 1 ms to move to while
  // Key is polled again.
  ASSERT_EQ(Bs->SetTimer(Tick, TimerPeriodic, 10000), EFI_SUCCESS);
  EFI_EVENT List[] = {Key};
  UINTN Index;
  ASSERT_EQ(Bs->WaitForEvent(1, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(gWaitPolls, 3);
  EXPECT_EQ(Bs->CheckEvent(Key), EFI_NOT_READY);
  EXPECT_EQ(gWaitPolls, 4) << "CheckEvent polls a notify-wait event too";
}

TEST_F(EventTest, WaitingOnNothingThatCanSignalIsADeadlock) {
  EFI_EVENT Plain;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  host::RunOutcome Outcome = host::RunGuarded([&] {
    UINTN Index;
    // No timer is armed and Plain is not registered as input, so time could pass forever without a
    // signal.
    Bs->WaitForEvent(1, &Plain, &Index);
    // Reached only if the wait comes back; ending the run jumps out of the lambda.
    ADD_FAILURE() << "the wait returned";
  });
  EXPECT_EQ(Outcome.How, host::RunEnd::Deadlock);
  EXPECT_NE(Outcome.Message.find("deadlock"), std::string::npos);
}

TEST_F(EventTest, WaitingOnlyForExhaustedInputEndsTheRun) {
  EFI_EVENT Key, Timer;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Key), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  bool Exhausted = false;
  host::MarkInputEvent(Key, [&] { return Exhausted; });
  // A timer among the waited events could still end the wait: not exhaustion.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 100), EFI_SUCCESS);
  EFI_EVENT Both[] = {Key, Timer};
  Exhausted = true;
  UINTN Index = 0;
  // Key is already exhausted here, but the timer at 10 microseconds still ends the wait with index
  // 1.
  ASSERT_EQ(Bs->WaitForEvent(2, Both, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  // Key alone has no other way to be signalled, and being marked as input turns what would be a
  // deadlock into InputExhausted.
  host::RunOutcome Outcome = host::RunGuarded([&] {
    UINTN I;
    Bs->WaitForEvent(1, &Key, &I);
  });
  EXPECT_EQ(Outcome.How, host::RunEnd::InputExhausted);
}

TEST_F(EventTest, WatchdogEndsTheRunWhenItExpires) {
  host::RunOutcome Outcome = host::RunGuarded([&] {
    CHAR16 Why[] = u"stuck";
    // Would expire at 5 s, but the call at 4 s replaces it and moves the expiry to 9 s.
    ASSERT_EQ(Bs->SetWatchdogTimer(5, 0x10001, sizeof Why, Why), EFI_SUCCESS);
    Bs->Stall(4000000);
    Bs->SetWatchdogTimer(5, 0x10002, 0, nullptr);  // re-arming restarts the count
    Bs->Stall(4000000);
    // Time stands at 8 s here; the run ends inside this stall at 9 s, before the stall's own end
    // at 10 s.
    Bs->Stall(2000000);
    ADD_FAILURE() << "the watchdog did not fire";
  });
  EXPECT_EQ(Outcome.How, host::RunEnd::Watchdog);
  EXPECT_EQ(Outcome.WatchdogCode, 0x10002u);
  EXPECT_EQ(host::NowNanoseconds(), 9000000000ULL);
  // Disarmed, time passes freely.
  ASSERT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  // A full minute passes and the run still ends normally, so the timeout of 0 disarmed the
  // watchdog.
  EXPECT_EQ(host::RunGuarded([&] { Bs->Stall(60000000); }).How, host::RunEnd::Normal);
}

TEST_F(EventTest, ClosingAPendingEventDropsItsNotification) {
  Note N{"n"};
  EFI_EVENT Event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &N);
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(Event);
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(T.Calls.empty());
  EXPECT_EQ(Bs->CloseEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SignalEvent(Event), EFI_INVALID_PARAMETER);
}

// Boots by itself because the fixture would start a virtual clock, and so must also call Shutdown
// itself.
TEST(RealClock, StallSleepsAndTimersFireInsideServiceCalls) {
  host::PlatformConfig Config;
  Config.Clock = host::ClockMode::Real;
  EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
  EFI_EVENT Timer;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 500000), EFI_SUCCESS);  // 50 ms
  UINT64 Start = host::NowNanoseconds();
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_NOT_READY);
  // 60 ms pass the 50 ms deadline. Sleeping can take longer than asked, so the elapsed time only
  // has a lower bound.
  ASSERT_EQ(Bs->Stall(60000), EFI_SUCCESS);
  EXPECT_GE(host::NowNanoseconds() - Start, 60000000u);
  EXPECT_EQ(Bs->CheckEvent(Timer), EFI_SUCCESS);
  // Read before arming: the deadline counts from inside SetTimer.
  Start = host::NowNanoseconds();
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 30000), EFI_SUCCESS);  // 3 ms
  UINTN Index = 1;
  ASSERT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_GE(host::NowNanoseconds() - Start, 3000000u);
  host::Shutdown();
}

// Context is an int array: element 0 is the read end, element 2 the count. At most one byte is
// taken per call, so the count also tells how many notifications found data.
void ReadOneByte(EFI_EVENT, VOID *Context) {
  auto *Pipe = static_cast<int *>(Context);
  char Byte;
  if (read(Pipe[0], &Byte, 1) == 1) ++Pipe[2];
}

TEST(RealClock, WatchedDescriptorSignalsItsEventInsideWaits) {
  host::PlatformConfig Config;
  Config.Clock = host::ClockMode::Real;
  EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
  int Pipe[3] = {-1, -1, 0};  // read end, write end, bytes the notify read
  ASSERT_EQ(pipe(Pipe), 0);
  EFI_EVENT Reader, Waiter, Fallback;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadOneByte, Pipe, &Reader), EFI_SUCCESS);
  host::WatchDescriptor(Pipe[0], Reader);
  // Input waiting when a stall begins runs the notify inside the stall.
  ASSERT_EQ(write(Pipe[1], "x", 1), 1);
  ASSERT_EQ(Bs->Stall(2000), EFI_SUCCESS);
  EXPECT_EQ(Pipe[2], 1);
  // At a raised TPL the notify waits for the TPL to drop; the stall still ends.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(write(Pipe[1], "x", 1), 1);
  ASSERT_EQ(Bs->Stall(3000), EFI_SUCCESS);
  EXPECT_EQ(Pipe[2], 1);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Pipe[2], 2);
  // A wait event watched in its place ends WaitForEvent before the timer beside it.
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Waiter), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Fallback), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Fallback, TimerRelative, 50000000), EFI_SUCCESS);  // 5 s
  // Watching the same descriptor again replaces Reader with Waiter, which is why the read count
  // stays at 2 from here on.
  host::WatchDescriptor(Pipe[0], Waiter);
  ASSERT_EQ(write(Pipe[1], "x", 1), 1);
  // The ready descriptor belongs to the second entry; index 0 would mean that the 5 s timer ended
  // the wait.
  EFI_EVENT List[2] = {Fallback, Waiter};
  UINTN Index = 0;
  ASSERT_EQ(Bs->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  // Unwatched, the descriptor no longer signals anything.
  host::UnwatchDescriptor(Pipe[0]);
  // The last byte was never read, so the pipe is still readable and only the missing watch keeps
  // Waiter unsignalled.
  ASSERT_EQ(Bs->Stall(2000), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Waiter), EFI_NOT_READY);
  EXPECT_EQ(Pipe[2], 2);
  host::Shutdown();
  close(Pipe[0]);
  close(Pipe[1]);
}

// With CLOCK_THREAD_CPUTIME_ID this counts the calling thread alone, so the writing peer does not
// add to the measured share.
double Seconds(clockid_t Clock) {
  timespec T{};
  clock_gettime(Clock, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

// A peer writing every 5 ms, as a ping would, gets every byte read by waits that look for the next one
// without sleeping; that looking is bounded per arrival, and stops when the peer does.
TEST(RealClock, PacedDescriptorIsLookedAtNearItsNextArrivalOnly) {
  host::PlatformConfig Config;
  Config.Clock = host::ClockMode::Real;
  EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
  int Pipe[3] = {-1, -1, 0};
  ASSERT_EQ(pipe(Pipe), 0);
  EFI_EVENT Reader;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadOneByte, Pipe, &Reader), EFI_SUCCESS);
  host::WatchDescriptor(Pipe[0], Reader, host::kWatchReadable | host::kWatchPaced);
  constexpr int kWrites = 60;
  // The peer reads only Pipe[1], while the notify on the main thread changes Pipe[2], so the two
  // need no lock. 60 writes with 5 ms pauses last at least 300 ms.
  std::thread Peer([&Pipe] {
    for (int K = 0; K < kWrites; ++K) {
      usleep(5000);
      if (write(Pipe[1], "x", 1) != 1) return;
    }
  });
  // Start stamps for now; each is turned into an elapsed time below. The loop gives up after 5 s,
  // so lost bytes fail the count check instead of hanging the test.
  double Wall = Seconds(CLOCK_MONOTONIC), Cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  while (Pipe[2] < kWrites && Seconds(CLOCK_MONOTONIC) - Wall < 5) Bs->Stall(1000);
  Wall = Seconds(CLOCK_MONOTONIC) - Wall;
  Cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - Cpu;
  Peer.join();
  EXPECT_EQ(Pipe[2], kWrites);
  EXPECT_LT(Cpu, 0.6 * Wall) << "looking without sleeping is bounded per arrival";
  // The peer has stopped: after the window it was due in, the waits sleep again.
  Bs->Stall(10000);
  Wall = Seconds(CLOCK_MONOTONIC);
  Cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int K = 0; K < 200; ++K) Bs->Stall(1000);
  Wall = Seconds(CLOCK_MONOTONIC) - Wall;
  Cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - Cpu;
  EXPECT_LT(Cpu, 0.3 * Wall) << "a quiet descriptor is waited for asleep";
  host::Shutdown();
  close(Pipe[0]);
  close(Pipe[1]);
}

// One row of the readiness table: which end is watched and for what, whether a byte waits, and
// whether the event must be signalled after the stall.
struct ReadinessCase {
  const char *Name;
  bool WriteEnd;  // watch the pipe's write end rather than its read end
  unsigned Readiness;
  bool Data;  // a byte waits in the pipe
  bool Signalled;
  UINTN StallUs = 2000;  // a short stall keeps the processor but still looks at the descriptors
};

TEST(RealClock, WatchedDescriptorSignalsForTheReadinessAsked) {
  const ReadinessCase Cases[] = {
      {"readable, empty", false, host::kWatchReadable, false, false},
      {"readable, a byte waiting", false, host::kWatchReadable, true, true},
      {"writable end, asked for writing", true, host::kWatchWritable, false, true},
      {"writable end, asked for reading", true, host::kWatchReadable, false, false},
      {"read end, asked for either", false, host::kWatchReadable | host::kWatchWritable, true, true},
      {"readable, a byte waiting, short stall", false, host::kWatchReadable, true, true, 50},
      {"readable, empty, short stall", false, host::kWatchReadable, false, false, 50},
  };
  for (const ReadinessCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    host::PlatformConfig Config;
    Config.Clock = host::ClockMode::Real;
    EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    if (Case.Data) ASSERT_EQ(write(Pipe[1], "x", 1), 1);
    EFI_EVENT Event;
    ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
    host::WatchDescriptor(Pipe[Case.WriteEnd ? 1 : 0], Event, Case.Readiness);
    UINT64 Start = host::NowNanoseconds();
    ASSERT_EQ(Bs->Stall(Case.StallUs), EFI_SUCCESS);
    // Microseconds to nanoseconds: a stall of 50 must last at least 50000 ns even when the
    // descriptor is ready at once.
    EXPECT_GE(host::NowNanoseconds() - Start, Case.StallUs * 1000);
    EXPECT_EQ(Bs->CheckEvent(Event) == EFI_SUCCESS, Case.Signalled);
    host::Shutdown();
    close(Pipe[0]);
    close(Pipe[1]);
  }
}

// A wait event's notify function looks for itself; a descriptor's readiness only makes it look.
void CountLooks(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST(RealClock, WatchedWaitEventIsAskedNotSignalled) {
  host::PlatformConfig Config;
  Config.Clock = host::ClockMode::Real;
  EFI_BOOT_SERVICES *Bs = host::Boot(Config)->BootServices;
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  int Looks = 0;
  EFI_EVENT Waiter;
  // Unlike a plain event, this one has a notify-wait function, and that function counts without
  // signalling.
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, CountLooks, &Looks, &Waiter), EFI_SUCCESS);
  host::WatchDescriptor(Pipe[0], Waiter);
  ASSERT_EQ(Bs->Stall(2000), EFI_SUCCESS);
  EXPECT_EQ(Looks, 0) << "nothing to read: nobody asked";
  ASSERT_EQ(write(Pipe[1], "x", 1), 1);
  ASSERT_EQ(Bs->Stall(2000), EFI_SUCCESS);
  EXPECT_GT(Looks, 0);
  int Before = Looks;
  EXPECT_EQ(Bs->CheckEvent(Waiter), EFI_NOT_READY) << "the notify did not signal";
  // CheckEvent on an unsignalled notify-wait event calls the function once more, and that is the
  // only call after the count was saved.
  EXPECT_EQ(Looks, Before + 1);
  host::Shutdown();
  close(Pipe[0]);
  close(Pipe[1]);
}

}  // namespace
