// File-system mappings: the shell's one list of mapping names (FS0:, BLK1:, HD0a1: ...) and the device
// paths they stand for, the consistent names derived from device paths, and the shell-protocol members
// that translate between names and device paths.
//
// Ownership: GetDevicePathFromMap hands out the entry's own path (never free it); GetMapFromDevicePath
// hands out a string parked with KeepReturnedBuffer (never free it). Everything else that returns a
// pool buffer hands it to the caller (PoolRelease; a consistent table with FreeConsistentTable).
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"
#include "library/lists/Lists.h"
#include "library/print/Print.h"

struct MAP_ENTRY {
  LIST_LINK Link;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy
  CHAR16 *Name;                          // pool, with the colon ("FS0:")
  CHAR16 *CurrentDir;                    // pool or null: "\dir\sub", no mapping name, no trailing "\"
  UINT64 Flags;                          // 0 at creation
};
static_assert(sizeof(MAP_ENTRY) == 48);

enum MEDIA_KIND : UINT32 {
  MediaUnknown = 0,
  MediaFloppy = 1,
  MediaHardDisk = 2,
  MediaCdRom = 3,
  MediaEnd = 4,
};

// Working record while one consistent name is built.
struct CONSISTENT_NAME_STATE {
  UINTN Index;       // the device's position in the consistent table
  UINT32 MediaType;  // MEDIA_KIND
  CHAR16 *Serial;    // growing pool string (null while empty)
  UINTN SerialSize;  // bytes allocated for Serial
  BOOLEAN Digital;   // FALSE: the next number is written as letters
};

// ---- The list ----
// Appends an entry with copies of Name and DevicePath. With ExtendPath, "path" gains
// Name\efi\tools\;Name\efi\boot\;Name\ (the SetEnv status is returned). EFI_OUT_OF_RESOURCES: nothing added.
EFI_STATUS AddMapEntry(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN ExtendPath);
// The entry whose Name equals Name (case-insensitive, colon included), or null.
MAP_ENTRY *FindMapEntry(const CHAR16 *Name);
// Rebuilds the whole list: FSn: (with consistent names) for every file system, BLKn: for every block
// device; CurrentMap is found again from "cwd" (or cleared). EFI_NOT_FOUND when there is neither.
EFI_STATUS BuildStartupMappings();
// Frees every entry; CurrentMap becomes null (shell teardown).
VOID FreeMappings();

// ---- Consistent names ----
// Null-ended pool array of key paths of every block-I/O or file-system handle, without duplicates,
// sorted by text. Free with FreeConsistentTable.
EFI_STATUS BuildConsistentTable(EFI_DEVICE_PATH_PROTOCOL ***TableOut);
VOID FreeConsistentTable(EFI_DEVICE_PATH_PROTOCOL **Table);
// "HD0a1:" style name (pool, caller frees), or null when the device's key path is not in Table.
CHAR16 *BuildConsistentName(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table);
// The controller part of a path (hardware and ACPI nodes, see the .cpp); pool, caller frees; null on
// failure.
EFI_DEVICE_PATH_PROTOCOL *MappingKeyPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Helpers of the name builder. *String/*Size describe a growing pool string (*Size 0: empty, null).
EFI_STATUS AppendPoolText(CHAR16 **String, UINTN *Size, const CHAR16 *Text);
template <typename... Args>
EFI_STATUS AppendPoolFormat(CHAR16 **String, UINTN *Size, print_check::WideFormat<Args...> Format, Args... Values);
// Base 25 with the digits a..y, most significant first (0 a, 24 y, 25 ba).
EFI_STATUS AppendLetterNumber(CHAR16 **String, UINTN *Size, UINT64 Value);
// The value in the spelling State->Digital selects (decimal or letters); flips Digital.
EFI_STATUS AppendSerialNumber(CONSISTENT_NAME_STATE *State, UINT64 Value);
// The hex text in the selected spelling (see the .cpp); flips Digital.
EFI_STATUS AppendSerialHexText(CONSISTENT_NAME_STATE *State, const CHAR16 *HexText);

// ---- Shell-protocol members ----
const EFI_DEVICE_PATH_PROTOCOL *GetDevicePathFromMap(const CHAR16 *Mapping);
const CHAR16 *GetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
EFI_STATUS SetMap(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping);
EFI_STATUS GetDeviceName(EFI_HANDLE DeviceHandle, UINT32 Flags, CHAR8 *Language, CHAR16 **BestDeviceName);

// ---- Template body ----
inline constexpr UINTN MAP_FORMAT_SCRATCH_BYTES = 4096;
CHAR16 *AllocMapScratch();
VOID ReleaseMapScratch(CHAR16 *Scratch);
template <typename... Args>
EFI_STATUS AppendPoolFormat(CHAR16 **String, UINTN *Size, print_check::WideFormat<Args...> Format, Args... Values) {
  CHAR16 *Scratch = AllocMapScratch();
  if (Scratch == nullptr) return EFI_OUT_OF_RESOURCES;
  FormatWideToBuffer<Args...>(Scratch, MAP_FORMAT_SCRATCH_BYTES, Format, Values...);
  EFI_STATUS Status = AppendPoolText(String, Size, Scratch);
  ReleaseMapScratch(Scratch);
  return Status;
}
