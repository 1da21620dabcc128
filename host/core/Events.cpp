// Events, task priority levels, timers, the two clocks, waiting and the watchdog.
#include "Core.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace host::core {
namespace {

// A periodic timer of period 0 fires on every tick of this length.
constexpr UINT64 kTickNs = 1000000;
// Real clock: a Stall up to this long waits without giving up the processor.
constexpr UINT64 kShortStallNs = 100000;
// Real clock: the longest a wait sleeps with no deadline and no descriptor to end it sooner.
constexpr UINT64 kLongestSleepNs = 1000000000;
// Virtual clock: a wait that sees this many timer firings without being satisfied is a deadlock.
constexpr UINTN kMaxFiringsPerWait = 1000000;

// Real clock: the watchdog must also catch an image that spins without calling the firmware, which the
// timer tick never sees. This thread ends the process a little after the deadline the tick would have used.
class WatchdogThread {
 public:
  ~WatchdogThread() { Stop(); }
  void Arm(UINT64 RealDeadline, std::string Message) {
    std::unique_lock<std::mutex> Lock(Mutex);
    Deadline = RealDeadline;
    Text = std::move(Message);
    Armed = true;
    if (!Worker.joinable()) {
      Quit = false;
      Worker = std::thread([this] { Run(); });
    }
    Wake.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> Lock(Mutex);
    Armed = false;
    Wake.notify_all();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Quit = true;
      Armed = false;
      Wake.notify_all();
    }
    if (Worker.joinable()) Worker.join();
  }

 private:
  static constexpr UINT64 kGraceNs = 2000000000ULL;
  void Run() {
    std::unique_lock<std::mutex> Lock(Mutex);
    while (!Quit) {
      if (!Armed) {
        Wake.wait(Lock);
        continue;
      }
      UINT64 Current = RealNanoseconds();
      if (Current >= Deadline + kGraceNs) {
        std::fprintf(stderr, "host firmware: %s (the image was not calling the firmware)\n", Text.c_str());
        std::fflush(stderr);
        _exit(1);
      }
      Wake.wait_for(Lock, std::chrono::nanoseconds(Deadline + kGraceNs - Current));
    }
  }
  std::mutex Mutex;
  std::condition_variable Wake;
  std::thread Worker;
  bool Armed = false;
  bool Quit = false;
  UINT64 Deadline = 0;
  std::string Text;
};
WatchdogThread gWatchdogThread;

std::string WatchdogMessage(UINT64 Code, const std::u16string &Data) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "watchdog timer expired (code 0x%llx)", static_cast<unsigned long long>(Code));
  std::string Message = Text;
  if (!Data.empty()) {
    Message += ": ";
    for (char16_t C : Data) Message += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Message;
}

UINT64 Now() { return P().Config.Clock == ClockMode::Virtual ? P().VirtualNow : RealNanoseconds() - P().RealStart; }

void SleepNs(UINT64 Ns) {
  timespec Ts{static_cast<time_t>(Ns / 1000000000ULL), static_cast<long>(Ns % 1000000000ULL)};
  nanosleep(&Ts, nullptr);
}

void QueueNotify(Event *E);

// A paced descriptor's arrivals closer than this to the last are one burst (a reply and the frames around
// it); its window opens up to this long before the next arrival is due.
constexpr UINT64 kPacedLeadNs = 250000;

// Sleeps up to Ns, woken early by a watched descriptor becoming ready. Its event is then signalled, or, for
// a wait event, its notify function queued as CheckEvent would (it looks for itself whether anything came).
// A descriptor whose event is still pending (its notify waits for the TPL to drop) is left out, so that
// unread input cannot turn the wait into a spin. Within a paced descriptor's window the descriptors are
// looked at without sleeping.
void SleepOrWake(UINT64 Ns) {
  Platform &S = P();
  // Kept between calls: a wait runs this once per slice and should not allocate each time.
  static std::vector<pollfd> Fds;
  static std::vector<EFI_EVENT> Wake;
  static std::vector<WatchedDescriptor *> PacedEntries;  // beside Fds: the paced entry, else null
  Fds.clear();
  Wake.clear();
  PacedEntries.clear();
  UINT64 Current = Now();
  UINT64 SpinFrom = MAX_UINT64, SpinUntil = 0;
  for (auto It = S.Watched.begin(); It != S.Watched.end();) {
    Event *E = AsEvent(It->Event);
    if (E == nullptr) {
      It = S.Watched.erase(It);
      continue;
    }
    if (!E->Signaled && !E->Queued) {
      Fds.push_back({It->Fd, It->Events, 0});
      Wake.push_back(It->Event);
      PacedEntries.push_back(It->Paced ? &*It : nullptr);
      if (It->Paced && It->Gaps.Short != 0) {
        UINT64 From = It->LastArrival + It->Gaps.Short - std::min(It->Gaps.Short / 2, kPacedLeadNs);
        UINT64 Until = std::min(It->LastArrival + It->Gaps.Long + kPacedLeadNs, From + kPacedWindowNs);
        if (Current >= Until) {
          It->Gaps.Forget();  // nothing came in the window: asleep until arrivals are steady again
        } else {
          SpinFrom = std::min(SpinFrom, From);
          SpinUntil = std::max(SpinUntil, Until);
        }
      }
    }
    ++It;
  }
  if (Fds.empty()) {
    if (Ns != 0) SleepNs(Ns);
    return;
  }
  const UINT64 End = Current + Ns;
  int Found;
  for (;;) {
    bool Spin = Current >= SpinFrom && Current < SpinUntil;
    UINT64 Until = Current < SpinFrom ? std::min(End, SpinFrom) : End;
    UINT64 Sleep = Spin || Until <= Current ? 0 : Until - Current;
    timespec Ts{static_cast<time_t>(Sleep / 1000000000ULL), static_cast<long>(Sleep % 1000000000ULL)};
    Found = ppoll(Fds.data(), Fds.size(), &Ts, nullptr);
    if (Found != 0) break;
    Current = Now();
    if (Current >= End) return;
  }
  if (Found < 0) return;
  // Notify functions may wait themselves (and so come back here): the ready ones are taken out first.
  std::vector<EFI_EVENT> Ready;
  UINT64 Arrival = Now();
  for (size_t I = 0; I < Fds.size(); ++I) {
    if (Fds[I].revents == 0) continue;
    Ready.push_back(Wake[I]);
    WatchedDescriptor *W = PacedEntries[I];  // no notify has run yet, so the entry is still there
    if (W == nullptr || (W->LastArrival != 0 && Arrival - W->LastArrival < kPacedLeadNs)) continue;
    if (W->LastArrival != 0) W->Gaps.Note(Arrival - W->LastArrival);
    W->LastArrival = Arrival;
  }
  for (EFI_EVENT Handle : Ready) {
    Event *E = AsEvent(Handle);  // an earlier notify may have closed it, or shut the platform down
    if (E == nullptr) continue;
    if (E->Type & EVT_NOTIFY_WAIT) {
      EFI_TPL Old = RaiseTplCore(TPL_HIGH_LEVEL);
      QueueNotify(E);
      RestoreTplCore(Old);
    } else {
      SignalEventCore(E);
    }
  }
}

void QueueNotify(Event *E) {
  if (E->Queued) return;
  E->Queued = true;
  P().Pending[E->NotifyTpl].push_back(E);
}

void SignalOne(Event *E) {
  if (E->Signaled) return;
  E->Signaled = true;
  if (E->Type & EVT_NOTIFY_SIGNAL) QueueNotify(E);
}

int HighestPending() {
  for (int Level = TPL_HIGH_LEVEL; Level > 0; --Level) {
    if (!P().Pending[Level].empty()) return Level;
  }
  return 0;
}

// The armed timer that fires first (earliest deadline, then the one armed first).
Event *EarliestTimer() {
  const auto &Timers = P().ArmedTimers;
  return Timers.empty() ? nullptr : std::get<2>(*Timers.begin());
}

void DisarmTimer(Event *E) {
  if (!E->TimerArmed) return;
  P().ArmedTimers.erase({E->Deadline, E->ArmOrder, E});
  E->TimerArmed = false;
}

void ArmTimer(Event *E, UINT64 Deadline) {
  DisarmTimer(E);
  E->Deadline = Deadline;
  E->ArmOrder = P().NextArmOrder++;
  E->TimerArmed = true;
  P().ArmedTimers.insert({E->Deadline, E->ArmOrder, E});
}

bool NextDeadline(UINT64 &Deadline) {
  Event *Timer = EarliestTimer();
  bool Found = Timer != nullptr;
  if (Found) Deadline = Timer->Deadline;
  if (P().WatchdogArmed && (!Found || P().WatchdogDeadline < Deadline)) {
    Deadline = P().WatchdogDeadline;
    Found = true;
  }
  return Found;
}

[[noreturn]] void FireWatchdog() {
  Platform &S = P();
  S.WatchdogArmed = false;
  RunOutcome Outcome;
  Outcome.How = RunEnd::Watchdog;
  Outcome.WatchdogCode = S.WatchdogCode;
  Outcome.Message = WatchdogMessage(S.WatchdogCode, S.WatchdogData);
  gWatchdogThread.Disarm();
  EndRun(std::move(Outcome));
}

// Signals every timer due at Time, in deadline order.
void FireDue(UINT64 Time) {
  for (;;) {
    Event *Timer = EarliestTimer();
    if (Timer == nullptr || Timer->Deadline > Time) return;
    if (Timer->Period != 0) {
      UINT64 Next = Timer->Deadline + Timer->Period;
      // A real clock that fell behind skips the missed periods rather than firing a burst.
      if (Next <= Time) Next = Time + Timer->Period;
      ArmTimer(Timer, Next);
    } else {
      DisarmTimer(Timer);
      Timer->ArmOrder = P().NextArmOrder++;
    }
    SignalEventCore(Timer);
  }
}

// Virtual clock: moves to Target, stopping at every deadline on the way.
void AdvanceTo(UINT64 Target) {
  Platform &S = P();
  UINT64 Deadline;
  while (gPlatform != nullptr && NextDeadline(Deadline) && Deadline <= Target) {
    if (Deadline > S.VirtualNow) S.VirtualNow = Deadline;
    TimerTick();
  }
  if (gPlatform == nullptr) return;
  if (Target > S.VirtualNow) S.VirtualNow = Target;
  TimerTick();
}

EFI_STATUS CheckEventCore(EFI_EVENT Handle) {
  Event *E = AsEvent(Handle);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    EFI_TPL Old = RaiseTplCore(TPL_HIGH_LEVEL);
    QueueNotify(E);
    RestoreTplCore(Old);
    E = AsEvent(Handle);  // the notify function may have closed it
    if (E == nullptr) return EFI_NOT_READY;
  }
  if (!E->Signaled) return EFI_NOT_READY;
  E->Signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS WaitForEventCore(UINTN Count, EFI_EVENT *List, UINTN *Index) {
  if (Count == 0 || List == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (P().Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  UINTN Firings = 0;
  for (;;) {
    for (UINTN I = 0; I < Count; ++I) {
      Event *E = AsEvent(List[I]);
      if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) {
        *Index = I;
        return EFI_INVALID_PARAMETER;
      }
      if (CheckEventCore(List[I]) == EFI_SUCCESS) {
        *Index = I;
        return EFI_SUCCESS;
      }
    }
    bool AllExhausted = true;
    bool LiveInput = false;
    for (UINTN I = 0; I < Count; ++I) {
      Event *E = AsEvent(List[I]);
      if (E == nullptr || !E->Input) {
        AllExhausted = false;
      } else if (!E->InputExhausted || !E->InputExhausted()) {
        AllExhausted = false;
        LiveInput = true;
      }
    }
    if (AllExhausted) {
      RunOutcome Outcome;
      Outcome.How = RunEnd::InputExhausted;
      Outcome.Message = "input exhausted while an image waits for a key";
      EndRun(std::move(Outcome));
    }
    UINT64 Deadline = 0;
    bool HaveDeadline = NextDeadline(Deadline);
    if (P().Config.Clock == ClockMode::Virtual) {
      if (LiveInput) {
        SleepNs(kTickNs);  // input may still arrive from outside; virtual time stands still meanwhile
        continue;
      }
      if (HaveDeadline && Firings < kMaxFiringsPerWait) {
        ++Firings;
        AdvanceTo(Deadline);
        continue;
      }
      char Text[160];
      std::snprintf(Text, sizeof Text, "deadlock: WaitForEvent on %llu event(s) that nothing can signal (%s)",
                    static_cast<unsigned long long>(Count),
                    HaveDeadline ? "timers keep firing but none signals them" : "no timer is armed");
      RunOutcome Outcome;
      Outcome.How = RunEnd::Deadlock;
      Outcome.Message = Text;
      EndRun(std::move(Outcome));
    }
    FlushOutput();
    // Asleep until the next deadline or a watched descriptor; a source nobody registered is still looked
    // at now and then.
    UINT64 Sleep = kLongestSleepNs;
    UINT64 Current = Now();
    if (HaveDeadline) Sleep = Deadline > Current ? std::min(Sleep, Deadline - Current) : 0;
    if (Sleep != 0) SleepOrWake(Sleep);
    TimerTick();
  }
}

bool ValidNotifyTpl(EFI_TPL Tpl) { return Tpl > TPL_APPLICATION && Tpl <= TPL_HIGH_LEVEL; }

// ---- boot-service entry points ----

EFI_TPL BsRaiseTPL(EFI_TPL NewTpl) {
  if (gPlatform == nullptr) return TPL_APPLICATION;
  return RaiseTplCore(NewTpl);
}

VOID BsRestoreTPL(EFI_TPL OldTpl) {
  if (gPlatform == nullptr) return;
  if (OldTpl < TPL_HIGH_LEVEL) TimerTick();
  RestoreTplCore(OldTpl);
}

EFI_STATUS BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                         EFI_EVENT *Event) {
  HOST_ENTER();
  return CreateEventCore(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                           const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  HOST_ENTER();
  if (EventGroup != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  return CreateEventCore(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS BsSetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  HOST_ENTER();
  Event *E = AsEvent(Handle);
  if (E == nullptr || !(E->Type & EVT_TIMER) || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  DisarmTimer(E);
  if (Type == TimerCancel) return EFI_SUCCESS;
  UINT64 Ns = TriggerTime > MAX_UINT64 / 100 ? MAX_UINT64 / 2 : TriggerTime * 100;
  if (Type == TimerPeriodic && Ns == 0) Ns = kTickNs;
  UINT64 Current = Now();
  E->Period = Type == TimerPeriodic ? Ns : 0;
  ArmTimer(E, Ns > MAX_UINT64 - Current ? MAX_UINT64 : Current + Ns);
  return EFI_SUCCESS;
}

EFI_STATUS BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  HOST_ENTER();
  return WaitForEventCore(NumberOfEvents, Event, Index);
}

EFI_STATUS BsSignalEvent(EFI_EVENT Event) {
  HOST_ENTER();
  return SignalEventCore(Event);
}

EFI_STATUS BsCloseEvent(EFI_EVENT Event) {
  HOST_ENTER();
  return CloseEventCore(Event);
}

EFI_STATUS BsCheckEvent(EFI_EVENT Event) {
  HOST_ENTER();
  return CheckEventCore(Event);
}

EFI_STATUS BsStall(UINTN Microseconds) {
  HOST_ENTER();
  UINT64 Ns = Microseconds > MAX_UINT64 / 1000 ? MAX_UINT64 / 2 : Microseconds * 1000ULL;
  FlushOutput();
  if (P().Config.Clock == ClockMode::Virtual) {
    AdvanceTo(P().VirtualNow + Ns);
    return EFI_SUCCESS;
  }
  UINT64 End = Now() + Ns;
  for (;;) {
    UINT64 Current = Now();
    if (Current >= End) break;
    // A short stall keeps the processor, as a stall is meant to: sleeping and waking again would take
    // longer than it, and leave the code that runs next to a cold processor. Watched descriptors are
    // still looked at on every turn.
    UINT64 Slice = Ns <= kShortStallNs ? 0 : End - Current;
    UINT64 Deadline;
    if (Slice != 0 && NextDeadline(Deadline) && Deadline > Current) Slice = std::min(Slice, Deadline - Current);
    SleepOrWake(Slice);
    TimerTick();
  }
  return EFI_SUCCESS;
}

EFI_STATUS BsSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  HOST_ENTER();
  Platform &S = P();
  S.WatchdogArmed = false;
  gWatchdogThread.Disarm();
  if (Timeout == 0) return EFI_SUCCESS;
  S.WatchdogCode = WatchdogCode;
  S.WatchdogData.clear();
  if (WatchdogData != nullptr) {
    for (UINTN I = 0; I * sizeof(CHAR16) < DataSize && WatchdogData[I] != 0; ++I) S.WatchdogData += WatchdogData[I];
  }
  UINT64 Ns = Timeout > MAX_UINT64 / 2000000000ULL ? MAX_UINT64 / 2 : Timeout * 1000000000ULL;
  S.WatchdogDeadline = Now() + Ns;
  S.WatchdogArmed = true;
  if (S.Config.Clock == ClockMode::Real) {
    gWatchdogThread.Arm(S.WatchdogDeadline + S.RealStart, WatchdogMessage(WatchdogCode, S.WatchdogData));
  }
  return EFI_SUCCESS;
}

}  // namespace

UINT64 RealNanoseconds() {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<UINT64>(Ts.tv_sec) * 1000000000ULL + static_cast<UINT64>(Ts.tv_nsec);
}

Event *AsEvent(EFI_EVENT Handle) {
  if (gPlatform == nullptr || Handle == nullptr) return nullptr;
  auto *E = static_cast<Event *>(Handle);
  return P().LiveEvents.count(E) ? E : nullptr;
}

EFI_STATUS CreateEventCore(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *Context,
                           const EFI_GUID *Group, EFI_EVENT *Result) {
  if (Result == nullptr) return EFI_INVALID_PARAMETER;
  bool Special = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if (!Special) {
    if (Type & ~static_cast<UINT32>(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  }
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (NotifyFunction == nullptr || !ValidNotifyTpl(NotifyTpl)) return EFI_INVALID_PARAMETER;
  }
  auto *E = new Event;
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->NotifyFunction = NotifyFunction;
  E->NotifyContext = const_cast<VOID *>(Context);
  if (Group != nullptr) {
    E->HasGroup = true;
    E->Group = *Group;
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    E->HasGroup = true;
    E->Group = gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    E->HasGroup = true;
    E->Group = EFI_GUID{0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
  }
  P().Events.push_back(E);
  P().LiveEvents.insert(E);
  *Result = E;
  return EFI_SUCCESS;
}

EFI_STATUS SignalEventCore(EFI_EVENT Handle) {
  Event *E = AsEvent(Handle);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = RaiseTplCore(TPL_HIGH_LEVEL);
  if (E->HasGroup) {
    for (Event *Member : P().Events) {
      if (Member->HasGroup && SameGuid(Member->Group, E->Group)) SignalOne(Member);
    }
  } else {
    SignalOne(E);
  }
  RestoreTplCore(Old);
  return EFI_SUCCESS;
}

void SignalGroup(const EFI_GUID &Group) {
  EFI_TPL Old = RaiseTplCore(TPL_HIGH_LEVEL);
  for (Event *Member : P().Events) {
    if (Member->HasGroup && SameGuid(Member->Group, Group)) SignalOne(Member);
  }
  RestoreTplCore(Old);
}

EFI_STATUS CloseEventCore(EFI_EVENT Handle) {
  Event *E = AsEvent(Handle);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  Platform &S = P();
  if (E->Queued) {
    auto &Queue = S.Pending[E->NotifyTpl];
    Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
  }
  DropRegistrationsOf(E);
  DisarmTimer(E);
  S.Events.erase(std::remove(S.Events.begin(), S.Events.end(), E), S.Events.end());
  S.LiveEvents.erase(E);
  delete E;
  return EFI_SUCCESS;
}

EFI_TPL RaiseTplCore(EFI_TPL NewTpl) {
  Platform &S = P();
  EFI_TPL Old = S.Tpl;
  if (NewTpl > TPL_HIGH_LEVEL) NewTpl = TPL_HIGH_LEVEL;
  // Lowering through RaiseTPL is a caller bug; keeping the level is the safe reading.
  if (NewTpl > Old) S.Tpl = NewTpl;
  return Old;
}

void RestoreTplCore(EFI_TPL OldTpl) {
  Platform &S = P();
  if (OldTpl > S.Tpl) return;  // raising through RestoreTPL is a caller bug
  for (;;) {
    int Level = HighestPending();
    if (Level <= static_cast<int>(OldTpl)) break;
    S.Tpl = static_cast<EFI_TPL>(Level);
    while (!S.Pending[Level].empty()) {
      Event *E = S.Pending[Level].front();
      S.Pending[Level].pop_front();
      E->Queued = false;
      if (E->Type & EVT_NOTIFY_SIGNAL) E->Signaled = false;
      E->NotifyFunction(E, E->NotifyContext);
      if (gPlatform == nullptr) return;  // a notify function shut the platform down
      S.Tpl = static_cast<EFI_TPL>(Level);
      if (HighestPending() > Level) break;
    }
  }
  S.Tpl = OldTpl;
}

// Every boot-service call ticks, so the precise clock is read only when a deadline may have come: the
// coarse clock (cheap to read, behind the precise one by at most its resolution) rules out the rest.
bool NothingDueYet() {
  if (P().Config.Clock == ClockMode::Virtual) return false;
  UINT64 Deadline;
  if (!NextDeadline(Deadline) || Deadline >= MAX_UINT64 - P().RealStart) return true;
  static const UINT64 Resolution = []() -> UINT64 {
    timespec Res{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &Res) != 0) return UINT64(1) << 62;
    return static_cast<UINT64>(Res.tv_sec) * 1000000000ULL + static_cast<UINT64>(Res.tv_nsec);
  }();
  timespec Ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &Ts) != 0) return false;
  UINT64 Coarse = static_cast<UINT64>(Ts.tv_sec) * 1000000000ULL + static_cast<UINT64>(Ts.tv_nsec);
  return Coarse + Resolution < Deadline + P().RealStart;
}

void TimerTick() {
  if (gPlatform == nullptr || P().TickDepth > 8) return;
  if (NothingDueYet()) return;
  ++P().TickDepth;
  UINT64 Time = Now();
  if (P().WatchdogArmed && Time >= P().WatchdogDeadline) {
    P().TickDepth = 0;
    FireWatchdog();
  }
  FireDue(Time);
  if (gPlatform != nullptr) --P().TickDepth;
}

void StopAllTimers() {
  if (gPlatform == nullptr) return;
  for (Event *E : P().Events) E->TimerArmed = false;
  P().ArmedTimers.clear();
  P().WatchdogArmed = false;
  gWatchdogThread.Stop();
}

UINTN EventsNotifyingInto(uintptr_t Low, uintptr_t High, bool Close) {
  std::vector<Event *> Found;
  for (Event *E : P().Events) {
    auto Address = reinterpret_cast<uintptr_t>(E->NotifyFunction);
    if (E->NotifyFunction != nullptr && Address >= Low && Address < High) Found.push_back(E);
  }
  if (Close) {
    for (Event *E : Found) CloseEventCore(E);
  }
  return Found.size();
}

void FreeAllEvents() {
  for (Event *E : P().Events) delete E;
  P().Events.clear();
  P().LiveEvents.clear();
  for (auto &Queue : P().Pending) Queue.clear();
}

void InstallEventServices(EFI_BOOT_SERVICES &Bs) {
  Bs.RaiseTPL = BsRaiseTPL;
  Bs.RestoreTPL = BsRestoreTPL;
  Bs.CreateEvent = BsCreateEvent;
  Bs.CreateEventEx = BsCreateEventEx;
  Bs.SetTimer = BsSetTimer;
  Bs.WaitForEvent = BsWaitForEvent;
  Bs.SignalEvent = BsSignalEvent;
  Bs.CloseEvent = BsCloseEvent;
  Bs.CheckEvent = BsCheckEvent;
  Bs.Stall = BsStall;
  Bs.SetWatchdogTimer = BsSetWatchdogTimer;
}

}  // namespace host::core

namespace host {
using namespace host::core;

UINT64 NowNanoseconds() { return gPlatform ? Now() : 0; }

UINT64 HostNanoseconds() { return RealNanoseconds(); }

void AdvanceTime(UINT64 Nanoseconds) {
  if (gPlatform == nullptr || P().Config.Clock != ClockMode::Virtual) return;
  AdvanceTo(P().VirtualNow + Nanoseconds);
}

void WatchDescriptor(int Fd, EFI_EVENT Event, unsigned Readiness) {
  if (gPlatform == nullptr || Fd < 0) return;
  short Events =
      static_cast<short>(((Readiness & kWatchReadable) ? POLLIN : 0) | ((Readiness & kWatchWritable) ? POLLOUT : 0));
  bool Paced = (Readiness & kWatchPaced) != 0;
  for (WatchedDescriptor &W : P().Watched) {
    if (W.Fd == Fd) {
      W.Event = Event;
      W.Events = Events;
      W.Paced = Paced;
      return;
    }
  }
  P().Watched.push_back({Fd, Event, Events, Paced});
}

void UnwatchDescriptor(int Fd) {
  if (gPlatform == nullptr) return;
  auto &Watched = P().Watched;
  Watched.erase(std::remove_if(Watched.begin(), Watched.end(), [Fd](const auto &W) { return W.Fd == Fd; }),
                Watched.end());
}

void MarkInputEvent(EFI_EVENT Handle, std::function<bool()> Exhausted) {
  Event *E = AsEvent(Handle);
  if (E == nullptr) return;
  E->Input = true;
  E->InputExhausted = std::move(Exhausted);
}

}  // namespace host
