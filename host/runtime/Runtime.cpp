#include "host/runtime/Runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <functional>
#include <memory>

#include "host/runtime/Clock.h"

namespace host::runtime {
namespace {

struct RuntimeState {
  RuntimeConfig Config;
  std::unique_ptr<VariableStore> Variables;
  PersistentState Persistent;
  // Virtual mode: SetTime's offset and fields hold for this boot only, so every test starts at the same time.
  INT64 VirtualOffset = 0;
  INT16 VirtualTimeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 VirtualDaylight = 0;
  UINT64 VirtualBase = 0;     // platform clock at Install
  int LockFd = -1;            // holds the store's lock while this process uses it
  std::string ReadOnlyStore;  // a store read at Install that this process may not write
  ~RuntimeState() {
    if (LockFd >= 0) ::close(LockFd);  // closing drops the lock
  }
};

RuntimeState *gState = nullptr;

std::string StatePath() { return gState->Config.StorePath + ".state"; }
bool Persisting() { return gState != nullptr && !gState->Config.StorePath.empty(); }

void DropState() {
  delete gState;
  gState = nullptr;
}

// Writes one store file; a failure is shown on stderr and answered with EFI_DEVICE_ERROR.
EFI_STATUS WriteWholeStoreFile(const std::string &Path, const std::vector<UINT8> &Bytes) {
  std::string Why;
  if (ReplaceFileAtomically(Path, Bytes, &Why)) return EFI_SUCCESS;
  std::fprintf(stderr, "host firmware: cannot write %s: %s\n", Path.c_str(), Why.c_str());
  return EFI_DEVICE_ERROR;
}

EFI_STATUS WriteStoreFile(const std::string &Path, const char (&Magic)[8], const std::vector<UINT8> &Payload) {
  return WriteWholeStoreFile(Path, EncodeContainer(Magic, Payload));
}

// Loads the variables file. Damaged records are dropped: the file as it was is set aside, and the records
// that survived are written back at once, so the next boot finds them too.
EFI_STATUS LoadVariableFile(const std::string &Path, std::vector<Variable> *Loaded) {
  std::vector<UINT8> Bytes;
  std::string Why;
  switch (ReadWholeFile(Path, &Bytes, &Why)) {
    case ReadResult::Missing:
      return EFI_SUCCESS;
    case ReadResult::Failed:
      std::fprintf(stderr, "host firmware: cannot read %s: %s\n", Path.c_str(), Why.c_str());
      return EFI_DEVICE_ERROR;
    case ReadResult::Read:
      break;
  }
  UINTN Damaged = 0;
  bool Read = DecodeVariableFile(Bytes, Loaded, &Damaged, &Why);
  if (Read && Damaged == 0) return EFI_SUCCESS;
  if (!Read) Loaded->clear();
  std::string Aside = SetDamagedFileAside(Path);
  if (Aside.empty()) {
    std::fprintf(stderr, "host firmware: %s is damaged (%s) and cannot be set aside; not starting over it\n",
                 Path.c_str(), Read ? "damaged records" : Why.c_str());
    return EFI_VOLUME_CORRUPTED;
  }
  if (!Read) {
    std::fprintf(stderr, "host firmware: %s is damaged (%s); kept as %s, starting with an empty one\n", Path.c_str(),
                 Why.c_str(), Aside.c_str());
    return EFI_SUCCESS;
  }
  std::fprintf(stderr,
               "host firmware: %s has %llu damaged stretch(es); %llu variable(s) kept, the damaged ones dropped; "
               "the file as it was is kept as %s\n",
               Path.c_str(), static_cast<unsigned long long>(Damaged), static_cast<unsigned long long>(Loaded->size()),
               Aside.c_str());
  return WriteWholeStoreFile(Path, EncodeVariableFile(*Loaded));
}

EFI_STATUS SavePersistentState(const PersistentState &State) {
  if (!Persisting()) return EFI_SUCCESS;
  return WriteStoreFile(StatePath(), kStateFileMagic, EncodeState(State));
}

// Reads and checks one store file and hands its payload to Decode. A missing file is success with
// nothing decoded; so is a damaged one once it has been set aside.
EFI_STATUS LoadStoreFile(const std::string &Path, const char (&Magic)[8],
                         const std::function<bool(const std::vector<UINT8> &, std::string *)> &Decode) {
  std::vector<UINT8> Bytes, Payload;
  std::string Why;
  switch (ReadWholeFile(Path, &Bytes, &Why)) {
    case ReadResult::Missing:
      return EFI_SUCCESS;
    case ReadResult::Failed:
      std::fprintf(stderr, "host firmware: cannot read %s: %s\n", Path.c_str(), Why.c_str());
      return EFI_DEVICE_ERROR;
    case ReadResult::Read:
      break;
  }
  if (DecodeContainer(Magic, Bytes, &Payload, &Why) && Decode(Payload, &Why)) return EFI_SUCCESS;
  std::string Aside = SetDamagedFileAside(Path);
  if (Aside.empty()) {
    std::fprintf(stderr, "host firmware: %s is damaged (%s) and cannot be set aside; not starting over it\n",
                 Path.c_str(), Why.c_str());
    return EFI_VOLUME_CORRUPTED;
  }
  std::fprintf(stderr, "host firmware: %s is damaged (%s); kept as %s, starting with an empty one\n", Path.c_str(),
               Why.c_str(), Aside.c_str());
  return EFI_SUCCESS;
}

// ---- Clock ----

INT64 HostRealTimeSince1900() {
  timespec Now;
  clock_gettime(CLOCK_REALTIME, &Now);
  return UnixEpochSince1900() + static_cast<INT64>(Now.tv_sec);
}

INT64 VirtualStartSince1900() {
  EFI_TIME Start{};
  Start.Year = kVirtualStartYear;
  Start.Month = 1;
  Start.Day = 1;
  return SecondsSince1900(Start);
}

// The clock before SetTime's offset, in seconds since 1900.
INT64 RawClock() {
  if (gState->Config.Clock == ClockMode::Real) return HostRealTimeSince1900();
  return VirtualStartSince1900() + static_cast<INT64>((NowNanoseconds() - gState->VirtualBase) / 1000000000);
}

EFI_STATUS RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  const bool Real = gState->Config.Clock == ClockMode::Real;
  const INT64 Offset = Real ? gState->Persistent.ClockOffsetSeconds : gState->VirtualOffset;
  CalendarFromSeconds(RawClock() + Offset, Time);
  Time->TimeZone = Real ? gState->Persistent.TimeZone : gState->VirtualTimeZone;
  Time->Daylight = Real ? gState->Persistent.Daylight : gState->VirtualDaylight;
  if (Capabilities != nullptr) {
    Capabilities->Resolution = kClockResolution;
    Capabilities->Accuracy = kClockAccuracy;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RtSetTime(EFI_TIME *Time) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  if (Time == nullptr || !IsValidTime(*Time)) return EFI_INVALID_PARAMETER;
  const INT64 Offset = SecondsSince1900(*Time) - RawClock();
  if (gState->Config.Clock == ClockMode::Virtual) {
    gState->VirtualOffset = Offset;
    gState->VirtualTimeZone = Time->TimeZone;
    gState->VirtualDaylight = Time->Daylight;
    return EFI_SUCCESS;
  }
  PersistentState Next = gState->Persistent;
  Next.ClockOffsetSeconds = Offset;
  Next.TimeZone = Time->TimeZone;
  Next.Daylight = Time->Daylight;
  EFI_STATUS Status = SavePersistentState(Next);
  if (!EFI_ERROR(Status)) gState->Persistent = Next;
  return Status;
}

EFI_STATUS RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }

// ---- Variables ----

EFI_STATUS RtGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  return gState->Variables->GetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS RtGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  return gState->Variables->GetNextVariableName(NameSize, Name, Guid);
}

EFI_STATUS RtSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                         const VOID *Data) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  return gState->Variables->SetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS RtQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining,
                               UINT64 *MaximumVariableSize) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  return gState->Variables->QueryVariableInfo(Attributes, MaximumStorage, Remaining, MaximumVariableSize);
}

// ---- Monotonic count ----

EFI_STATUS RtGetNextHighMonotonicCount(UINT32 *HighCount) {
  if (gState == nullptr) return EFI_DEVICE_ERROR;
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // Wrapping would repeat earlier counts; a counter at its end is a failed device.
  if (gState->Persistent.HighMonotonicCount == MAX_UINT32) return EFI_DEVICE_ERROR;
  PersistentState Next = gState->Persistent;
  ++Next.HighMonotonicCount;
  EFI_STATUS Status = SavePersistentState(Next);
  if (EFI_ERROR(Status)) return Status;
  gState->Persistent = Next;
  // Keep the boot-services count moving in step with ours.
  NextHighMonotonicCount();
  *HighCount = Next.HighMonotonicCount;
  return EFI_SUCCESS;
}

// ---- Reset ----

const char *ResetTypeName(EFI_RESET_TYPE Type) {
  switch (Type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    case EfiResetPlatformSpecific:
      return "platform-specific";
  }
  return "cold";
}

// ResetData is a CHAR16 string, optionally followed by a GUID; only what lies within DataSize is read.
RunOutcome BuildResetOutcome(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID *Data) {
  RunOutcome Outcome;
  Outcome.How = RunEnd::Reset;
  // A type the platform does not know is performed as a cold reset.
  Outcome.ResetType = Type <= EfiResetPlatformSpecific ? Type : EfiResetCold;
  Outcome.ResetStatus = Status;
  if (Data == nullptr) DataSize = 0;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  if (DataSize != 0) Outcome.ResetData.assign(Bytes, Bytes + DataSize);

  char Text[128];
  std::snprintf(Text, sizeof Text, "reset (%s, status 0x%llx)", ResetTypeName(Outcome.ResetType),
                static_cast<unsigned long long>(Status));
  Outcome.Message = Text;
  std::u16string Reason;
  size_t Chars = DataSize / sizeof(CHAR16);
  size_t End = 0;
  for (; End < Chars; ++End) {
    CHAR16 C;
    __builtin_memcpy(&C, Bytes + End * sizeof(CHAR16), sizeof C);
    if (C == 0) break;
    Reason.push_back(C);
  }
  if (!Reason.empty()) {
    Outcome.Message += ": ";
    for (CHAR16 C : Reason) Outcome.Message.push_back(C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?');
  }
  const size_t GuidAt = (End + 1) * sizeof(CHAR16);
  if (End < Chars && DataSize >= GuidAt + sizeof(EFI_GUID)) {
    EFI_GUID G;
    __builtin_memcpy(&G, Bytes + GuidAt, sizeof G);
    std::snprintf(Text, sizeof Text, " {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.Data1, G.Data2, G.Data3,
                  G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
    Outcome.Message += Text;
  }
  return Outcome;
}

VOID RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID *Data) {
  // Every variable and clock change was written through (and fsynced) when it was made, so the stores
  // are already complete on disk: nothing is pending here.
  EndRun(BuildResetOutcome(Type, Status, DataSize, Data));
}

// Takes the store's lock (a lock on Path + ".lock", held until the process ends or the platform shuts
// down), after checking that the store can be written. -1 (with the reason) when it cannot be had.
int LockStore(const std::string &Path, std::string *Why) {
  // The permission bits say what the user meant, even to a process that could write anyway (root).
  struct stat St;
  if (::stat(Path.c_str(), &St) == 0 && ((St.st_mode & S_IWUSR) == 0 || ::access(Path.c_str(), W_OK) != 0)) {
    *Why = "is read-only";
    return -1;
  }
  size_t Slash = Path.rfind('/');
  std::string Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  if (::stat(Folder.c_str(), &St) == 0 && ((St.st_mode & S_IWUSR) == 0 || ::access(Folder.c_str(), W_OK) != 0)) {
    *Why = "is in a read-only folder";
    return -1;
  }
  std::string LockPath = Path + ".lock";
  int Fd = ::open(LockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (Fd < 0) {
    *Why = std::string("cannot be locked (") + LockPath + ": " + std::strerror(errno) + ")";
    return -1;
  }
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    *Why = errno == EWOULDBLOCK ? "is in use by another firmware process"
                                : std::string("cannot be locked (") + std::strerror(errno) + ")";
    ::close(Fd);
    return -1;
  }
  return Fd;
}

}  // namespace

EFI_STATUS Install(const RuntimeConfig &Config) {
  if (!Booted()) return EFI_NOT_READY;
  if (Config.StoreSize <= kVariableOverhead + 2 * sizeof(CHAR16) || Config.StoreSize > MAX_UINT32)
    return EFI_INVALID_PARAMETER;
  static bool HookAdded = false;
  if (!HookAdded) {
    AddShutdownHook(DropState);
    HookAdded = true;
  }
  DropState();

  auto *State = new RuntimeState;
  State->Config = Config;
  if (!Config.StorePath.empty()) {
    std::string Why;
    State->LockFd = LockStore(Config.StorePath, &Why);
    if (State->LockFd < 0) {
      // Another process owns the store (or it cannot be written): read it, but never write over it.
      std::fprintf(stderr, "host firmware: %s %s; variables are read from it but changes are kept for this run only\n",
                   Config.StorePath.c_str(), Why.c_str());
      State->Config.StorePath.clear();
      State->ReadOnlyStore = Config.StorePath;
    }
  }
  std::vector<Variable> Loaded;
  if (!State->ReadOnlyStore.empty()) {
    // Only read: a damaged file is left where it is for its owner to deal with.
    std::vector<UINT8> Bytes;
    std::string Why;
    UINTN Damaged = 0;
    if (ReadWholeFile(State->ReadOnlyStore, &Bytes, &Why) != ReadResult::Read ||
        !DecodeVariableFile(Bytes, &Loaded, &Damaged, &Why))
      Loaded.clear();
  }
  if (!State->Config.StorePath.empty()) {
    EFI_STATUS Status = LoadVariableFile(Config.StorePath, &Loaded);
    if (!EFI_ERROR(Status))
      Status = LoadStoreFile(Config.StorePath + ".state", kStateFileMagic,
                             [&](auto &Payload, auto *Why) { return DecodeState(Payload, &State->Persistent, Why); });
    if (EFI_ERROR(Status)) {
      delete State;
      return Status;
    }
  }
  const std::string StorePath = State->Config.StorePath;
  State->Variables = std::make_unique<VariableStore>(
      Config.StoreSize, [StorePath](const std::vector<Variable> &NonVolatile) -> EFI_STATUS {
        if (StorePath.empty()) return EFI_SUCCESS;
        return WriteWholeStoreFile(StorePath, EncodeVariableFile(NonVolatile));
      });
  State->Variables->LoadNonVolatile(std::move(Loaded));
  State->VirtualBase = NowNanoseconds();
  gState = State;

  // The high count goes up at every boot, so no count of this boot repeats one of an earlier boot.
  if (State->Persistent.HighMonotonicCount != MAX_UINT32) {
    PersistentState Next = State->Persistent;
    ++Next.HighMonotonicCount;
    EFI_STATUS Status = SavePersistentState(Next);
    if (EFI_ERROR(Status)) {
      DropState();
      return Status;
    }
    State->Persistent = Next;
  }

  EFI_RUNTIME_SERVICES *Rt = SystemTable()->RuntimeServices;
  Rt->GetTime = RtGetTime;
  Rt->SetTime = RtSetTime;
  Rt->GetWakeupTime = RtGetWakeupTime;
  Rt->SetWakeupTime = RtSetWakeupTime;
  Rt->GetVariable = RtGetVariable;
  Rt->GetNextVariableName = RtGetNextVariableName;
  Rt->SetVariable = RtSetVariable;
  Rt->QueryVariableInfo = RtQueryVariableInfo;
  Rt->GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt->ResetSystem = RtResetSystem;
  UpdateTableCrc(&Rt->Hdr);
  return EFI_SUCCESS;
}

bool Installed() { return gState != nullptr; }

std::vector<Variable> SnapshotVariables() {
  if (gState == nullptr) return {};
  return gState->Variables->Variables();
}

EFI_STATUS ReadVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<UINT8> *Data,
                        UINT32 *Attributes) {
  if (gState == nullptr) return EFI_NOT_READY;
  UINTN Size = 0;
  EFI_STATUS Status = gState->Variables->GetVariable(Name.c_str(), &Guid, Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  Data->resize(Size);
  return gState->Variables->GetVariable(Name.c_str(), &Guid, Attributes, &Size, Data->data());
}

EFI_STATUS WriteVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                         const std::vector<UINT8> &Data) {
  if (gState == nullptr) return EFI_NOT_READY;
  return gState->Variables->SetVariable(Name.c_str(), &Guid, Attributes, Data.size(), Data.data());
}

PersistentState CurrentPersistentState() {
  if (gState == nullptr) return {};
  return gState->Persistent;
}

}  // namespace host::runtime
