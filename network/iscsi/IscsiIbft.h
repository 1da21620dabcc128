// The iSCSI Boot Firmware Table (published iBFT format, revision 1) of the driver's attempts.
#pragma once
#include "../../uefi/Uefi.h"

#define IBFT_HEADER_LENGTH 48
#define IBFT_CONTROL_LENGTH 18
#define IBFT_INITIATOR_LENGTH 74
#define IBFT_NIC_LENGTH 102
#define IBFT_TARGET_LENGTH 54
// The table is never shorter; it grows (by 8-byte steps) when eight attempts' strings need more.
#define IBFT_MIN_TABLE_LENGTH 2048

#define IBFT_ID_CONTROL 1
#define IBFT_ID_INITIATOR 2
#define IBFT_ID_NIC 3
#define IBFT_ID_TARGET 4

// Rebuilds the table from the driver state and replaces the one installed before (none is installed
// when nothing is to be described). EFI_SUCCESS without publishing when the platform has no ACPI root
// table; a failure of the ACPI table protocol is returned.
EFI_STATUS InstallBootFirmwareTable();
// Takes the installed table away (image unload).
EFI_STATUS RemoveBootFirmwareTable();

// Moves *Heap down by Length + 1 and copies Text there with a terminating zero. FALSE (nothing written)
// when the string would reach below Floor, where the structures end.
BOOLEAN PushIbftHeapString(UINT8 *Table, UINTN *Heap, UINTN Floor, const CHAR8 *Text, UINTN Length);
VOID StoreIp4AsMapped(const EFI_IPv4_ADDRESS *Address, UINT8 Out[16]);
UINT8 NegatedByteSum(const UINT8 *Bytes, UINTN Length);
// The length of a table with Entries NIC/target pairs and HeapBytes of strings.
UINTN IbftTableLength(UINTN Entries, UINTN HeapBytes);
