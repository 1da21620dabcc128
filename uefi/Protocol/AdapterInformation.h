// Adapter information protocol (UEFI Specification 2.10, section 11.12) and the media-state block.
#pragma once
#include "../Base.h"

#define EFI_ADAPTER_INFORMATION_PROTOCOL_GUID                                      \
  {                                                                                \
    0xE5DD1403, 0xD622, 0xC24E, { 0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02 } \
  }
#define EFI_ADAPTER_INFO_MEDIA_STATE_GUID                                          \
  {                                                                                \
    0xD7C74207, 0xA831, 0x4A26, { 0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6 } \
  }

#define EFI_ADAPTER_INFO_NETWORK_BOOT_GUID                                         \
  {                                                                                \
    0x1FBD2960, 0x4130, 0x41E5, { 0x94, 0xAC, 0xD2, 0xCF, 0x03, 0x7F, 0xB3, 0x7C } \
  }

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  // InformationBlock is a new pool buffer the caller frees.
  EFI_STATUS(*GetInformation)
  (EFI_ADAPTER_INFORMATION_PROTOCOL *This, const EFI_GUID *InformationType, VOID **InformationBlock,
   UINTN *InformationBlockSize);
  EFI_STATUS(*SetInformation)
  (EFI_ADAPTER_INFORMATION_PROTOCOL *This, const EFI_GUID *InformationType, VOID *InformationBlock,
   UINTN InformationBlockSize);
  EFI_STATUS(*GetSupportedTypes)
  (EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID **InfoTypesBuffer, UINTN *InfoTypesBufferCount);
};

// EFI_SUCCESS when media is connected, EFI_NO_MEDIA when not, EFI_NOT_READY while it is being detected.
struct EFI_ADAPTER_INFO_MEDIA_STATE {
  EFI_STATUS MediaState;
};

// What a NIC can boot by itself (iSCSI and FCoE); OffloadCapability: it runs iSCSI on its own.
struct EFI_ADAPTER_INFO_NETWORK_BOOT {
  BOOLEAN iScsiIpv4BootCapablity;
  BOOLEAN iScsiIpv6BootCapablity;
  BOOLEAN FCoeBootCapablity;
  BOOLEAN OffloadCapability;
  BOOLEAN iScsiMpioCapability;
  BOOLEAN iScsiIpv4Boot;
  BOOLEAN iScsiIpv6Boot;
  BOOLEAN FCoeBoot;
};

inline constexpr EFI_GUID gEfiAdapterInformationProtocolGuid = EFI_ADAPTER_INFORMATION_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiAdapterInfoMediaStateGuid = EFI_ADAPTER_INFO_MEDIA_STATE_GUID;
inline constexpr EFI_GUID gEfiAdapterInfoNetworkBootGuid = EFI_ADAPTER_INFO_NETWORK_BOOT_GUID;
// The UNDI IPv6 support record: one BOOLEAN, Ipv6Support.
inline constexpr EFI_GUID gEfiAdapterInfoUndiIpv6SupportGuid = {
    0x4BD56BE3, 0x4975, 0x4D8A, {0xA0, 0xAD, 0xC4, 0x91, 0x20, 0x4B, 0x5D, 0x4D}};
