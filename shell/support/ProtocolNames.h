// Protocol names and dumps: the table that maps protocol GUIDs to names (with a dump routine for the
// protocols worth describing), the names registered at run time, look-ups in both directions, and the
// helpers that name drivers in the platform language.
//
// Ownership: every string returned is a new pool string the caller frees, except GetDriverNameOfHandle's
// (owned by the driver).
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/LoadedImage.h"

// Builds the dump text of one protocol on a handle: a new pool string, or null.
typedef CHAR16 *(*DUMP_PROTOCOL_FN)(EFI_HANDLE Handle, BOOLEAN Verbose);

struct GUID_NAME_ENTRY {
  UINT64 StringId;  // of the protocol-name package
  const EFI_GUID *Guid;
  DUMP_PROTOCOL_FN DumpFn;
};

// The protocol-name package's handle (null until InitHandleParsingStrings succeeded).
extern EFI_HII_HANDLE gProtocolNamesHiiHandle;

// Publishes the protocol-name package once for the image (retried on the next call after a failure).
EFI_STATUS InitHandleParsingStrings();
// Withdraws the package and forgets the registered names (the shell's exit, and tests).
VOID FreeHandleParsingStrings();

const GUID_NAME_ENTRY *FindGuidEntry(const EFI_GUID *Guid);
CHAR16 *ProtocolGuidToName(const EFI_GUID *Guid, const CHAR8 *Language);
// *Guid receives the row's own GUID pointer. EFI_NOT_FOUND.
EFI_STATUS ProtocolNameToGuid(const CHAR16 *Name, const CHAR8 *Language, const EFI_GUID **Guid);
// EFI_INVALID_PARAMETER for null arguments, EFI_ACCESS_DENIED for a GUID already known.
EFI_STATUS RegisterProtocolName(const EFI_GUID *Guid, const CHAR16 *Name);
// Copies every known GUID (extra rows, main table, registered ones); EFI_BUFFER_TOO_SMALL with *Count
// set to the number needed.
EFI_STATUS ListKnownGuids(EFI_GUID *Guids, UINTN *Count);
UINTN KnownGuidCount();
CHAR16 *DumpProtocolOnHandle(EFI_HANDLE Handle, const EFI_GUID *Guid, BOOLEAN Verbose);

CHAR8 *PickDriverLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *Language);
// The driver's own name string (not a copy), or null.
const CHAR16 *GetDriverNameOfHandle(EFI_HANDLE ImageHandle, const CHAR8 *Language);
CHAR16 *MemoryTypeName(UINT32 MemoryType);
// The user-interface name of an image: the user-interface section of the first firmware-volume file node
// of its file path, read from the volume it was loaded from. A new pool string, or null.
CHAR16 *GetImageUiName(const EFI_LOADED_IMAGE_PROTOCOL *Image);
// 8-4-4-4-12 hexadecimal digits; characters after the 36th are not examined. EFI_UNSUPPORTED otherwise.
EFI_STATUS TextToGuid(const CHAR16 *Text, EFI_GUID *Guid);

// The dump routines of the table.
CHAR16 *DumpLoadedImage(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpBusSpecificDriverOverride(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpSupportedEfiSpecVersion(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpSimpleTextOut(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpGraphicsOutput(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpEdidDiscovered(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpEdidActive(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpBlockIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpPciRootBridgeIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpPciIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpUsbIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpDebugSupport(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpFirmwareManagement(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpAdapterInfo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16 *DumpPartitionInfo(EFI_HANDLE Handle, BOOLEAN Verbose);
