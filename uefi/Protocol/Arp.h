// ARP protocol and its service binding (UEFI Specification 2.10, section 29.1).
#pragma once
#include "../Base.h"
#include "ServiceBinding.h"

#define EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID                                      \
  {                                                                                \
    0xF44C00EE, 0x1F2C, 0x4A00, { 0xAA, 0x09, 0x1C, 0x9F, 0x3E, 0x08, 0x00, 0xA3 } \
  }
#define EFI_ARP_PROTOCOL_GUID                                                      \
  {                                                                                \
    0xF4B427BB, 0xBA21, 0x4F16, { 0xBC, 0x4E, 0x43, 0xE4, 0x16, 0xAB, 0x61, 0x9C } \
  }

// One cache entry as Find returns it: this record, then SwAddressLength bytes of the protocol address,
// then HwAddressLength bytes of the hardware address.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;  // bytes of the whole entry
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;  // 0x0800 for IPv4
  UINT8 SwAddressLength;
  VOID *StationAddress;  // network order
  UINT32 EntryTimeOut;   // 100 ns units; 0: the driver's default
  UINT32 RetryCount;     // 0: the driver's default
  UINT32 RetryTimeOut;   // 100 ns units; 0: the driver's default
};

struct EFI_ARP_PROTOCOL {
  EFI_STATUS (*Configure)(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);
  EFI_STATUS(*Add)
  (EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress, UINT32 TimeoutValue,
   BOOLEAN Overwrite);
  // *Entries is a new pool buffer the caller frees.
  EFI_STATUS(*Find)
  (EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength, UINT32 *EntryCount,
   EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh);
  EFI_STATUS (*Delete)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer);
  EFI_STATUS (*Flush)(EFI_ARP_PROTOCOL *This);
  // EFI_SUCCESS: *TargetHwAddress holds the answer. EFI_NOT_READY: resolution goes on; when it ends,
  // TargetHwAddress (which must stay valid) is written on success, left untouched on failure, and
  // ResolvedEvent is signalled either way.
  EFI_STATUS (*Request)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent, VOID *TargetHwAddress);
  EFI_STATUS (*Cancel)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent);
};

inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiArpProtocolGuid = EFI_ARP_PROTOCOL_GUID;
