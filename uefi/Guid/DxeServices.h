// The DXE services table (PI Specification, volume 2), found in the system configuration table; only
// Dispatch is typed.
#pragma once
#include "../SystemTable.h"

#define DXE_SERVICES_TABLE_GUID                                                    \
  {                                                                                \
    0x05AD34BA, 0x6F02, 0x4214, { 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9 } \
  }

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *MemoryAndIoSpaceServices[13];  // add, allocate, free, remove, describe and map memory and I/O space
  // Loads and starts the drivers of the firmware volumes that became dispatchable; EFI_NOT_FOUND when
  // there were none.
  EFI_STATUS (*Dispatch)();
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};

inline constexpr EFI_GUID gDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;
