// Private state of the host firmware core, shared by its files (never included outside host/core).
#pragma once
#include "host/Firmware.h"
#include "host/core/AllocationTable.h"
#include "uefi/Protocol/DriverBinding.h"

#include <csetjmp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace host::core {

struct Handle;
struct Event;
struct ProtocolEntry;

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

struct GuidHash {
  size_t operator()(const EFI_GUID &G) const {
    UINT64 Parts[2];
    std::memcpy(Parts, &G, sizeof Parts);
    return std::hash<UINT64>()(Parts[0] ^ (Parts[1] * 0x9E3779B97F4A7C15ULL));
  }
};
struct GuidEqual {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const { return SameGuid(A, B); }
};

// ---- Handle database ----

struct OpenEntry {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// One protocol interface installed on one handle.
struct Interface {
  ProtocolEntry *Protocol;
  Handle *Owner;
  VOID *Pointer;
  std::vector<OpenEntry> Opens;
  EFI_HANDLE Installer = nullptr;  // image that installed it (nullptr: the firmware)
};

inline constexpr UINT64 kHandleSignature = SIGNATURE_64('h', 'o', 's', 't', 'h', 'n', 'd', 'l');
struct Handle {
  UINT64 Signature = kHandleSignature;
  UINT64 Order = 0;  // creation order: LocateHandle reports handles oldest first
  std::vector<Interface *> Interfaces;
};

inline constexpr UINT64 kRegistrationSignature = SIGNATURE_64('h', 'o', 's', 't', 'n', 'o', 't', 'e');
struct Registration {
  UINT64 Signature = kRegistrationSignature;
  ProtocolEntry *Protocol;
  Event *Notify;
  std::deque<Interface *> Fresh;  // interfaces installed since the last look-up through this registration
};

// Everything known about one protocol GUID; kept until Shutdown so GUID pointers handed out stay valid.
struct ProtocolEntry {
  EFI_GUID Guid;
  std::vector<Interface *> Interfaces;  // installation order
  std::vector<Registration *> Notifies;
};

// ---- Events ----

inline constexpr UINT64 kEventSignature = SIGNATURE_64('h', 'o', 's', 't', 'e', 'v', 'n', 't');
struct Event {
  UINT64 Signature = kEventSignature;
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY NotifyFunction = nullptr;
  VOID *NotifyContext = nullptr;
  bool Signaled = false;
  bool Queued = false;  // waiting in a notification queue
  bool HasGroup = false;
  EFI_GUID Group{};
  bool TimerArmed = false;
  UINT64 Deadline = 0;  // ns
  UINT64 Period = 0;    // ns, 0 for a one-shot timer
  UINT64 ArmOrder = 0;  // ties between equal deadlines fire in the order they were armed
  bool Input = false;
  std::function<bool()> InputExhausted;
};

struct WatchedDescriptor {
  int Fd;
  EFI_EVENT Event;
  short Events;  // poll(2) readiness
  bool Paced = false;
  UINT64 LastArrival = 0;  // platform clock; 0 before the first
  RecentGaps Gaps;
};

// ---- Memory ----

// ---- Images ----

inline constexpr UINT64 kImageSignature = SIGNATURE_64('h', 'o', 's', 't', 'i', 'm', 'g', ' ');
struct Image {
  UINT64 Signature = kImageSignature;
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Info{};
  EFI_DEVICE_PATH_PROTOCOL *LoadedDevicePath = nullptr;  // interface of the loaded-image device path
  VOID *OwnedLoadOptions = nullptr;                      // set through host::SetLoadOptions
  void *Library = nullptr;                               // dlopen handle (nullptr for the firmware)
  std::string TempPath;
  std::string Name;
  uintptr_t Low = 0, High = 0;  // mapped address range
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  UINT16 Subsystem = 10;
  bool Started = false;
  bool Running = false;
  std::jmp_buf ExitJump;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  EFI_HANDLE StartCaller = nullptr;  // owner of the exit data handed back by StartImage
  EFI_TPL StartTpl = TPL_APPLICATION;
  int StartTickDepth = 0;
};

// A library kept mapped after its image was unloaded, because something still points into it.
struct Zombie {
  void *Library;
  std::string TempPath;
};

struct RunGuard {
  std::jmp_buf Jump;
  RunOutcome Outcome;
  EFI_TPL Tpl;
  size_t StartDepth;
};

// The whole platform; one instance between Boot and Shutdown.
struct Platform {
  PlatformConfig Config;
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_CONFIGURATION_TABLE *PublishedTables = nullptr;  // what SystemTable.ConfigurationTable points at
  bool BootServicesEnded = false;

  // handles
  UINT64 NextHandleOrder = 1;
  std::vector<Handle *> Handles;  // creation order
  std::unordered_set<Handle *> LiveHandles;
  Handle *LastLiveHandles[2] = {};  // the two handles last found live; cleared when they go
  std::unordered_map<EFI_GUID, ProtocolEntry *, GuidHash, GuidEqual> Protocols;
  std::vector<ProtocolEntry *> ProtocolOrder;
  std::unordered_set<Registration *> Registrations;

  // events
  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<Event *> Events;
  std::unordered_set<Event *> LiveEvents;
  std::deque<Event *> Pending[TPL_HIGH_LEVEL + 1];
  UINT64 NextArmOrder = 1;
  // The armed timers by deadline, then arm order: the next to fire is the first, found without a scan.
  std::set<std::tuple<UINT64, UINT64, Event *>> ArmedTimers;
  UINT64 VirtualNow = 0;
  UINT64 RealStart = 0;
  bool WatchdogArmed = false;
  UINT64 WatchdogDeadline = 0;
  UINT64 WatchdogCode = 0;
  std::u16string WatchdogData;
  UINT64 MonotonicCount = 0;
  // Real clock: descriptors whose readiness ends a wait early and signals their event.
  std::vector<WatchedDescriptor> Watched;

  // memory
  AllocationTable Allocations;
  UINTN MapKey = 1;
  UINTN FailCountdown = 0;
  EFI_HANDLE FailImage = nullptr;
  bool FailHappened = false;
  std::vector<LeakReport> Leaks;

  // images
  std::map<EFI_HANDLE, Image *> Images;
  // The code ranges of the images with a library, kept beside Images: every boot service that allocates
  // asks which image called it, and a flat array answers that without walking the map.
  struct CodeRange {
    uintptr_t Low, High;
    EFI_HANDLE Handle;
  };
  std::vector<CodeRange> CodeRanges;
  std::vector<Image *> StartStack;  // images whose entry point is running, innermost last
  Image *FirmwareImage = nullptr;
  std::vector<Zombie> Zombies;
  int TickDepth = 0;  // nested timer ticks (a timer notify calling a boot service)
};

// Null between Shutdown and Boot.
extern Platform *gPlatform;
inline Platform &P() { return *gPlatform; }

// Platform.cpp
void InitSystemTable();
void PublishConfigTables();

// Memory.cpp
void InstallMemoryServices(EFI_BOOT_SERVICES &Bs);
EFI_STATUS PoolAllocate(EFI_HANDLE Owner, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
EFI_STATUS PoolFree(VOID *Buffer);
bool IsPool(const VOID *Buffer);
void SetOwner(const VOID *Buffer, EFI_HANDLE Owner);
void FreeAllMemory();
void CountOwned(EFI_HANDLE Owner, UINTN &Count, UINTN &Bytes);

// Handles.cpp
void InstallHandleServices(EFI_BOOT_SERVICES &Bs);
bool ValidHandle(EFI_HANDLE H);
Handle *AsHandle(EFI_HANDLE H);  // nullptr when not a live handle
Interface *FindInterface(Handle *H, const EFI_GUID &Protocol);
EFI_STATUS InstallInterface(EFI_HANDLE *UserHandle, const EFI_GUID *Protocol, VOID *Pointer, bool Notify,
                            EFI_HANDLE Installer = nullptr);
// Interfaces an image installed that are still installed; with NewInstaller set, they change hands.
UINTN InterfacesInstalledBy(EFI_HANDLE Installer, EFI_HANDLE NewInstaller);
EFI_STATUS UninstallInterface(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, VOID *Pointer);
// Removes an interface whatever its opens (the firmware's own image protocols at unload).
void ForceRemoveInterface(Handle *H, Interface *I);
EFI_STATUS Open(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, VOID **Pointer, EFI_HANDLE Agent,
                EFI_HANDLE Controller, UINT32 Attributes);
EFI_STATUS Close(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
EFI_STATUS LocateDevicePathCore(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
void CloseOpensByAgent(EFI_HANDLE Agent);
void DropRegistrationsOf(Event *E);
bool AnyInterfaceIn(uintptr_t Low, uintptr_t High);
void FreeAllHandles();

// Events.cpp
void InstallEventServices(EFI_BOOT_SERVICES &Bs);
Event *AsEvent(EFI_EVENT E);
EFI_STATUS CreateEventCore(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *Context,
                           const EFI_GUID *Group, EFI_EVENT *Result);
EFI_STATUS SignalEventCore(EFI_EVENT E);
EFI_STATUS CloseEventCore(EFI_EVENT E);
void SignalGroup(const EFI_GUID &Group);
EFI_TPL RaiseTplCore(EFI_TPL NewTpl);
void RestoreTplCore(EFI_TPL OldTpl);
// Fires every timer that is due (and the watchdog): the host's stand-in for the timer interrupt.
void TimerTick();
// Pushes out held console output (Platform.cpp).
void FlushOutput();
void StopAllTimers();
UINT64 RealNanoseconds();
void FreeAllEvents();
UINTN EventsNotifyingInto(uintptr_t Low, uintptr_t High, bool Close);

// Images.cpp
void InstallImageServices(EFI_BOOT_SERVICES &Bs);
EFI_HANDLE OwnerOf(const void *ReturnAddress);
Image *AsImage(EFI_HANDLE H);
void CreateFirmwareImage();
void UnloadAllImages();
void ResetStartStack(size_t Depth);
// Rebuilds Platform::CodeRanges after Images changed.
void RefreshCodeRanges();

// Drivers.cpp
void InstallDriverServices(EFI_BOOT_SERVICES &Bs);
EFI_STATUS ConnectCore(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                       BOOLEAN Recursive);
EFI_STATUS DisconnectCore(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);

// Misc.cpp
void InstallMiscServices(EFI_BOOT_SERVICES &Bs);
UINT32 Crc32(const void *Data, UINTN Size);

// Device path helpers (Handles.cpp)
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);  // bytes including the end node
inline UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}
inline bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type == END_DEVICE_PATH_TYPE; }

// On the virtual clock, true when neither a timer nor the watchdog is due: TimerTick would do nothing,
// and every boot service asks this before calling it. The real clock leaves the question to TimerTick.
inline bool VirtualTickIdle() {
  const Platform &S = P();
  if (S.Config.Clock != ClockMode::Virtual) return false;
  if (S.WatchdogArmed && S.VirtualNow >= S.WatchdogDeadline) return false;
  return S.ArmedTimers.empty() || std::get<0>(*S.ArmedTimers.begin()) > S.VirtualNow;
}

// Where the caller of a boot service lives; used by every entry point that allocates on a caller's behalf.
#define HOST_CALLER() ::host::core::OwnerOf(__builtin_return_address(0))
// Every boot service: refuse after ExitBootServices, and let due timers fire (no interrupts here).
#define HOST_ENTER()                                                                                       \
  do {                                                                                                     \
    if (::host::core::gPlatform == nullptr || ::host::core::P().BootServicesEnded) return EFI_UNSUPPORTED; \
    if (!::host::core::VirtualTickIdle()) ::host::core::TimerTick();                                       \
  } while (0)
#define HOST_ENTER_NO_TICK()                                                                               \
  do {                                                                                                     \
    if (::host::core::gPlatform == nullptr || ::host::core::P().BootServicesEnded) return EFI_UNSUPPORTED; \
  } while (0)

}  // namespace host::core
