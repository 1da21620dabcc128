// Variable, HII, protocol and configuration-table helpers every image uses, and the debug file name
// recorded in a loaded image. Buffers and strings returned are new pool buffers owned by the caller
// (free with PoolRelease) unless a line says otherwise; a missing item is a null result.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/Hii.h"

// *Buffer receives a new pool buffer with the variable's data (null on failure), *Size (may be null)
// its size. EFI_NOT_FOUND for a missing variable, EFI_OUT_OF_RESOURCES, or GetVariable's error.
EFI_STATUS ReadVariableToPool(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Buffer, UINTN *Size);

// Publishes compiled package arrays (each a UINT32 total length, those 4 bytes included, then the
// package) as one package list for DeviceHandle (may be null). The argument list ends with a null
// pointer. Null when there is nothing to publish or the database refuses.
EFI_HII_HANDLE HiiPublishPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
EFI_STATUS HiiWithdrawPackages(EFI_HII_HANDLE HiiHandle);
// The list's languages, ";"-separated (8-bit).
CHAR8 *HiiQueryLanguages(EFI_HII_HANDLE HiiHandle);
// The supported language that best matches the first matching wanted language (tried in order; the
// list ends with a null pointer). RFC 4646 mode: ";"-separated tags, a wanted tag is cut back at its last
// "-" until something matches. ISO 639-2 mode: a run of three-letter codes.
// (The first wanted language is a named parameter only so that va_start never sees a promoted BOOLEAN.)
CHAR8 *ChooseBestLanguage(const CHAR8 *SupportedLanguages, BOOLEAN Iso639Mode, const CHAR8 *FirstWanted, ...);
// The string in the best language for Language (may be null), then PlatformLang, then the list's first.
CHAR16 *HiiFetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);

// The interface of the first instance of the protocol, or null.
VOID *LocateProtocolOrNull(const EFI_GUID *Protocol);
// *Table receives the VendorTable of the first configuration table with that GUID; EFI_NOT_FOUND.
EFI_STATUS LookUpSystemConfigTable(const EFI_GUID *TableGuid, VOID **Table);
// The 8-bit debug file name in the CodeView record of a loaded PE or TE image (points into the image:
// do not free), or null when it has none.
const CHAR8 *FindImagePdbName(const VOID *ImageBase);
