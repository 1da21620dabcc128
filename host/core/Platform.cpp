// Platform lifetime: Boot builds the tables, Shutdown tears everything down; how a run ends.
#include "Core.h"

#include <cstdio>
#include <cstdlib>

namespace host::core {

// Creates and tears down the single platform that gPlatform points to, and decides where control
// goes when a run ends. Boot discards an earlier platform, fills the boot, runtime and system
// tables and adds their CRCs; Shutdown calls the registered hooks first and then releases timers,
// images, events, handles and memory in that order. A run that stops early passes through EndRun,
// which jumps back to the innermost RunGuarded call or, with none active, exits the process. Hooks
// and guards live outside the platform and so outlast a reboot.
Platform *gPlatform = nullptr;
void (*gOutputFlush)() = nullptr;

void FlushOutput() {
  if (gOutputFlush != nullptr) gOutputFlush();
}

namespace {

struct HookEntry {
  int Id;
  std::function<void()> Fn;
};
std::vector<HookEntry> &Hooks() {
  // Built on first use, so a hook added while other files' statics are being set up still finds a
  // constructed list.
  static std::vector<HookEntry> Instance;
  return Instance;
}
int gNextHookId = 1;

// Outside Platform: a guarded function may Shutdown and Boot again before the run ends.
std::vector<RunGuard *> &Guards() {
  static std::vector<RunGuard *> Instance;
  return Instance;
}

CHAR16 gVendor[] = u"Host Firmware";

// Runtime services until the runtime area installs its own.
EFI_STATUS RtGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtSetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS RtGetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtGetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtSetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtGetNextHighMonotonicCount(UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS RtQueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

const char *ResetName(EFI_RESET_TYPE Type) {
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
  return "unknown";
}

// Packs the reset into an outcome and hands it to EndRun, which jumps or exits, so control does
// not come back to the caller.
VOID RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const VOID *Data) {
  RunOutcome Outcome;
  Outcome.How = RunEnd::Reset;
  Outcome.ResetType = Type;
  Outcome.ResetStatus = Status;
  // The bytes are copied because the caller's buffer may sit in a frame that EndRun abandons.
  if (Data != nullptr && DataSize != 0) {
    const auto *Bytes = static_cast<const UINT8 *>(Data);
    Outcome.ResetData.assign(Bytes, Bytes + DataSize);
  }
  // The longest text, platform-specific with 16 hex digits, takes 53 bytes with its terminator.
  char Text[96];
  std::snprintf(Text, sizeof Text, "reset (%s, status 0x%llx)", ResetName(Type),
                static_cast<unsigned long long>(Status));
  Outcome.Message = Text;
  EndRun(std::move(Outcome));
}

}  // namespace

void InitSystemTable() {
  Platform &S = P();
  EFI_BOOT_SERVICES &Bs = S.BootServices;
  Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision = EFI_BOOT_SERVICES_REVISION;
  Bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  InstallEventServices(Bs);
  InstallMemoryServices(Bs);
  InstallHandleServices(Bs);
  InstallImageServices(Bs);
  InstallDriverServices(Bs);
  InstallMiscServices(Bs);

  EFI_RUNTIME_SERVICES &Rt = S.RuntimeServices;
  Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  Rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Rt.GetTime = RtGetTime;
  Rt.SetTime = RtSetTime;
  Rt.GetWakeupTime = RtGetWakeupTime;
  Rt.SetWakeupTime = RtSetWakeupTime;
  Rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt.ConvertPointer = RtConvertPointer;
  Rt.GetVariable = RtGetVariable;
  Rt.GetNextVariableName = RtGetNextVariableName;
  Rt.SetVariable = RtSetVariable;
  Rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt.ResetSystem = RtResetSystem;
  Rt.UpdateCapsule = RtUpdateCapsule;
  Rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = RtQueryVariableInfo;

  EFI_SYSTEM_TABLE &St = S.SystemTable;
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // Copied afresh at each boot, since the table hands out a writable pointer and an earlier run
  // may have changed the text.
  std::memcpy(gVendor, u"Host Firmware", sizeof gVendor);
  St.FirmwareVendor = gVendor;
  St.FirmwareRevision = 0x00010000;
  St.RuntimeServices = &Rt;
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;

  // The CRCs come last because each covers its table up to HeaderSize; a pointer changed
  // afterwards needs UpdateTableCrc again.
  UpdateTableCrc(&Bs.Hdr);
  UpdateTableCrc(&Rt.Hdr);
  UpdateTableCrc(&St.Hdr);
}

// Call after each change to ConfigTables: growth can move the vector's storage, and both the count
// and the pointer are covered by the header CRC.
void PublishConfigTables() {
  Platform &S = P();
  S.SystemTable.NumberOfTableEntries = S.ConfigTables.size();
  S.SystemTable.ConfigurationTable = S.ConfigTables.empty() ? nullptr : S.ConfigTables.data();
  UpdateTableCrc(&S.SystemTable.Hdr);
}

}  // namespace host::core

namespace host {
using namespace host::core;

// The returned table lives inside the platform, so the pointer is good only until the next
// Shutdown or Boot.
EFI_SYSTEM_TABLE *Boot(const PlatformConfig &Config) {
  Shutdown();
  gPlatform = new Platform;
  P().Config = Config;
  P().RealStart = RealNanoseconds();
  InitSystemTable();
  CreateFirmwareImage();
  return &P().SystemTable;
}

void Shutdown() {
  if (gPlatform == nullptr) return;
  // Hooks run while boot services still work (even after ExitBootServices, so areas can clean up);
  // copy first in case a hook registers or removes one.
  P().BootServicesEnded = false;
  // The list itself is not emptied, so a hook runs again at each later Shutdown until it is
  // removed.
  std::vector<HookEntry> Copy = Hooks();
  for (HookEntry &Hook : Copy) Hook.Fn();
  // A hook may have called Shutdown itself, which leaves nothing to free here.
  if (gPlatform == nullptr) return;
  StopAllTimers();
  UnloadAllImages();
  FreeAllEvents();
  FreeAllHandles();
  FreeAllMemory();
  delete gPlatform;
  gPlatform = nullptr;
}

bool Booted() { return gPlatform != nullptr; }

EFI_SYSTEM_TABLE *SystemTable() { return gPlatform ? &P().SystemTable : nullptr; }

EFI_HANDLE FirmwareHandle() { return gPlatform && P().FirmwareImage ? P().FirmwareImage->Handle : nullptr; }

void UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  if (Header == nullptr) return;
  // The field lies inside the summed bytes, so it must be 0 while the sum is taken. HeaderSize has
  // to be set beforehand, since it gives the length.
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

int AddShutdownHook(std::function<void()> Hook) {
  int Id = gNextHookId++;
  Hooks().push_back({Id, std::move(Hook)});
  return Id;
}

void RemoveShutdownHook(int Id) {
  auto &List = Hooks();
  for (auto It = List.begin(); It != List.end(); ++It) {
    if (It->Id == Id) {
      List.erase(It);
      return;
    }
  }
}

EFI_TPL CurrentTpl() { return gPlatform ? P().Tpl : TPL_APPLICATION; }

void SetOutputFlush(void (*Flush)()) { core::gOutputFlush = Flush; }

void EndRun(RunOutcome Outcome) {
  FlushOutput();
  // Running out of scripted or piped keys is how most runs end; a process that boots many times (a
  // benchmark, a test binary) says so once. The outcome always carries the message.
  static bool InputEndReported = false;
  // Taken before the flag is set, so the first input end is still printed.
  bool Repeat = Outcome.How == RunEnd::InputExhausted && InputEndReported;
  if (Outcome.How == RunEnd::InputExhausted) InputEndReported = true;
  // A reset is left out here and printed further down only when no guard receives it.
  if (Outcome.How != RunEnd::Reset && !Outcome.Message.empty() && !Repeat) {
    std::fprintf(stderr, "host firmware: %s\n", Outcome.Message.c_str());
  }
  if (!Guards().empty()) {
    RunGuard *Guard = Guards().back();
    Guard->Outcome = std::move(Outcome);
    std::longjmp(Guard->Jump, 1);
  }
  if (Outcome.How == RunEnd::Reset) std::fprintf(stderr, "host firmware: %s\n", Outcome.Message.c_str());
  // Exit code 0 needs a reset with EFI_SUCCESS; a deadlock or a reset with an error status gives
  // 1.
  bool Clean = Outcome.How == RunEnd::Reset && Outcome.ResetStatus == EFI_SUCCESS;
  std::exit(Clean ? 0 : 1);
}

RunOutcome RunGuarded(const std::function<void()> &Fn) {
  // On the heap, so the outcome written by EndRun outlives the frames the jump drops. The pointer
  // is not changed after setjmp and so keeps its value.
  RunGuard *Guard = new RunGuard;
  Guard->Tpl = CurrentTpl();
  Guard->StartDepth = gPlatform ? P().StartStack.size() : 0;
  Guards().push_back(Guard);
  // Gives 0 on the first pass and 1 when EndRun jumps back, by which time Fn may have booted
  // another platform or shut it down.
  if (setjmp(Guard->Jump) == 0) {
    try {
      Fn();
    } catch (...) {
      // A host exception leaves normally: the guard must not outlive this frame.
      Guards().pop_back();
      delete Guard;
      throw;
    }
    Guard->Outcome = RunOutcome{};
  } else if (gPlatform != nullptr) {
    // The abandoned frames may have been inside images and at a raised TPL.
    ResetStartStack(Guard->StartDepth);
    // Only lowered, so a TPL that is already at or below the one at entry stands.
    if (P().Tpl > Guard->Tpl) P().Tpl = Guard->Tpl;
    P().TickDepth = 0;
  }
  Guards().pop_back();
  RunOutcome Result = std::move(Guard->Outcome);
  delete Guard;
  return Result;
}

}  // namespace host
