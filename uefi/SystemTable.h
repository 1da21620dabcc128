// System table, boot services and runtime services (UEFI Specification 2.10, chapters 4, 7 and 8).
#pragma once
#include "Base.h"
#include "Protocol/DevicePath.h"
#include "Protocol/SimpleText.h"

// Lays out the tables through which an image reaches the firmware. The entry point receives the
// system table, which leads to the consoles, the configuration tables, the boot services and the
// runtime services. Boot services manage memory, events, protocols and images until
// ExitBootServices succeeds; runtime services stay available afterwards. The three main tables
// start with this header, and their members are found by offset alone, so their order and size are
// fixed and the assertions near the end check them.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// Major version in the high 16 bits, minor times ten in the low: 2.10 gives 0x20000 + 100 =
// 0x20064.
#define EFI_2_100_SYSTEM_TABLE_REVISION ((2 << 16) | 100)
#define EFI_SPECIFICATION_VERSION EFI_2_100_SYSTEM_TABLE_REVISION
#define EFI_SYSTEM_TABLE_REVISION EFI_SPECIFICATION_VERSION
#define EFI_BOOT_SERVICES_REVISION EFI_SPECIFICATION_VERSION
#define EFI_RUNTIME_SERVICES_REVISION EFI_SPECIFICATION_VERSION
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL

// Memory
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // One past the last type defined here, so 16; not a type to allocate.
  EfiMaxMemoryType
};
// Selects how AllocatePages reads *Memory on entry: ignored for any pages, the highest usable
// address for a maximum, or the exact start for a fixed address.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Walk a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof: firmware may
// use larger entries, and plain array indexing would then land inside one.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
#define EFI_MEMORY_DESCRIPTOR_VERSION 1
#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_SHIFT 12
// Rounds up: 0x1000 bytes give 1 page, 0x1001 give 1 + 1 = 2, and 0 gives 0. The argument is
// evaluated twice, so it must have no side effects.
#define EFI_SIZE_TO_PAGES(size) (((size) >> EFI_PAGE_SHIFT) + (((size) & (EFI_PAGE_SIZE - 1)) ? 1 : 0))
// The shift is done in the argument's own type, so pass a 64-bit count when the result may reach 4
// GiB.
#define EFI_PAGES_TO_SIZE(pages) ((pages) << EFI_PAGE_SHIFT)
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
// Marks regions that the operating system must keep mapped for runtime services. It is bit 63,
// hence the 64-bit constant.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// Events
#define EVT_TIMER 0x80000000
#define EVT_RUNTIME 0x40000000
#define EVT_NOTIFY_WAIT 0x00000100
#define EVT_NOTIFY_SIGNAL 0x00000200
// Contains the EVT_NOTIFY_SIGNAL bit plus a distinguishing low bit, so it is a complete event type
// and needs no further flags.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202
typedef VOID (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES                                         \
  {                                                                                \
    0x27ABF055, 0xB1B8, 0x4C26, { 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF } \
  }
#define EFI_EVENT_GROUP_READY_TO_BOOT                                              \
  {                                                                                \
    0x7CE88FB3, 0x4BD7, 0x4679, { 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B } \
  }

// Protocol handlers
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// LocateHandle ignores both Protocol and SearchKey for AllHandles, uses SearchKey for
// ByRegisterNotify and Protocol for ByProtocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Reset
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Variables
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
// Must be combined with boot service access; runtime access alone is rejected.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020
// Asks SetVariable to add the data to the existing value; it describes the write and is not kept
// as an attribute.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080

#define EFI_GLOBAL_VARIABLE                                                        \
  {                                                                                \
    0x8BE4DF61, 0x93CA, 0x11D2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } \
  }

// The payload starts HeaderSize bytes in, which may be more than this struct, and CapsuleImageSize
// counts the header too: 4128 with a 32-byte header leaves 4096 bytes.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS (*GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
  EFI_STATUS (*SetTime)(EFI_TIME *Time);
  EFI_STATUS (*GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
  EFI_STATUS (*SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);
  EFI_STATUS(*SetVirtualAddressMap)
  (UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
  // Valid only while the address map is being switched, from a virtual address change
  // notification; it rewrites the pointer in place.
  EFI_STATUS (*ConvertPointer)(UINTN DebugDisposition, VOID **Address);
  // DataSize is the buffer's size on entry and the value's size on return. If the buffer is too
  // small, the call fails but still reports the size needed.
  EFI_STATUS(*GetVariable)
  (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  // Each call takes the previous name and GUID and replaces them with the next, so both buffers
  // must be kept between calls. The size is in bytes, not characters.
  EFI_STATUS (*GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
  // With neither append nor authenticated attributes, a DataSize of 0 deletes the variable.
  EFI_STATUS(*SetVariable)
  (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, const VOID *Data);
  EFI_STATUS (*GetNextHighMonotonicCount)(UINT32 *HighCount);
  VOID (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const VOID *ResetData);
  EFI_STATUS(*UpdateCapsule)
  (EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(*QueryCapsuleCapabilities)
  (EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount, UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
  EFI_STATUS(*QueryVariableInfo)
  (UINT32 Attributes, UINT64 *MaximumVariableStorageSize, UINT64 *RemainingVariableStorageSize,
   UINT64 *MaximumVariableSize);
};

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
  // Takes the value RaiseTPL returned; nested pairs must be undone in reverse order.
  VOID (*RestoreTPL)(EFI_TPL OldTpl);
  // Memory
  EFI_STATUS(*AllocatePages)
  (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // Usually called twice: first to learn the size, then with a buffer somewhat larger, because
  // allocating that buffer can itself add entries to the map.
  EFI_STATUS(*GetMemoryMap)
  (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize,
   UINT32 *DescriptorVersion);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS (*FreePool)(VOID *Buffer);
  // Events and timers
  EFI_STATUS(*CreateEvent)
  (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event);
  // TriggerTime counts 100 ns units, so one second is 10,000,000; Stall takes microseconds.
  EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
  // Success also clears the signalled state, so a second call reports not ready until the event is
  // signalled again.
  EFI_STATUS (*CheckEvent)(EFI_EVENT Event);
  // Protocol handlers
  EFI_STATUS(*InstallProtocolInterface)
  (EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(*ReinstallProtocolInterface)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);
  EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Holds a slot: without it every later member would move down by 8 bytes.
  VOID *Reserved;
  EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS(*LocateHandle)
  (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  // On success *DevicePath is moved to the part that was not matched, so pass a copy of the
  // pointer if the start is still needed.
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);
  // Images
  EFI_STATUS(*LoadImage)
  (BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
   UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey must come from the latest memory map. Any allocation or free in between makes it stale
  // and the call fails; fetch the map again and retry.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  // Miscellaneous
  EFI_STATUS (*GetNextMonotonicCount)(UINT64 *Count);
  EFI_STATUS (*Stall)(UINTN Microseconds);
  // Timeout is in seconds; 0 turns the watchdog off.
  EFI_STATUS (*SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);
  // Driver support
  EFI_STATUS(*ConnectController)
  (EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
   BOOLEAN Recursive);
  EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
  // Open and close protocol
  EFI_STATUS(*OpenProtocol)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
   UINT32 Attributes);
  // The agent and controller must be the ones given to OpenProtocol, or the matching open is not
  // found.
  EFI_STATUS(*CloseProtocol)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
  EFI_STATUS(*OpenProtocolInformation)
  (EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
  // Library
  EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
  // Allocates the handle array from pool, unlike LocateHandle, which fills the caller's buffer;
  // the caller frees it.
  EFI_STATUS(*LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // The arguments are pairs of GUID pointer and interface, ended by a null. If one pair fails,
  // those already installed are removed again.
  EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  // CRC
  EFI_STATUS (*CalculateCrc32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
  // Memory utilities
  VOID (*CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
  // Size comes before Value, the reverse of the C memset order.
  VOID (*SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(*CreateEventEx)
  (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
   const EFI_GUID *EventGroup, EFI_EVENT *Event);
};

// Looked up by comparing VendorGuid over NumberOfTableEntries entries; there is no terminating
// entry to stop at.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// The firmware and every image share these layouts (64-bit).
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
// 4 bytes of Type, 4 of padding and four 8-byte fields: 8 + 32 = 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
// The 24-byte header and 14 pointers make 136. A member added or dropped fails here; the offset
// checks below also catch some that have been moved.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 24 + 10 * 8);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 24 + 13 * 8);
// 44 slots counting Reserved, so 24 + 352 = 376 bytes.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 24 + 32 * 8);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 8);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * 8);
// Includes 4 bytes of padding after FirmwareRevision, which put ConsoleInHandle at offset 40.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 96);

typedef EFI_STATUS (*EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef EFI_STATUS (*EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

inline constexpr EFI_GUID gEfiGlobalVariableGuid = EFI_GLOBAL_VARIABLE;
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;
