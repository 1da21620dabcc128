// Publishing the image's compiled packages and fetching its strings from the HII database.
#include "HiiHelpers.h"

#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"

// Package-list header (GUID and length) plus the end package.
static constexpr UINTN kListOverhead = 24;

// The package bytes an array holds after its 4-byte length prefix; a prefix below 4 holds none.
static UINTN PackageBytes(const UINT8 *Array) {
  UINT32 Total = GetUnaligned32(Array);
  return Total < 4 ? 0 : Total - 4;
}

EFI_HII_HANDLE HiiPublishPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  VA_LIST Args;
  UINTN Sum = 0;
  VA_START(Args, DeviceHandle);
  for (const UINT8 *Array = VA_ARG(Args, const UINT8 *); Array != nullptr; Array = VA_ARG(Args, const UINT8 *)) {
    Sum += PackageBytes(Array);
  }
  VA_END(Args);
  // The list length is a UINT32: a sum that does not fit cannot be described.
  if (Sum == 0 || Sum > MAX_UINT32 - kListOverhead) return nullptr;

  auto *List = static_cast<UINT8 *>(PoolAllocZeroed(Sum + kListOverhead));
  if (List == nullptr) return nullptr;
  GuidCopy(reinterpret_cast<EFI_GUID *>(List), PackageListGuid);
  PutUnaligned32(List + 16, static_cast<UINT32>(Sum + kListOverhead));
  UINT8 *At = List + 20;
  VA_START(Args, DeviceHandle);
  for (const UINT8 *Array = VA_ARG(Args, const UINT8 *); Array != nullptr; Array = VA_ARG(Args, const UINT8 *)) {
    UINTN Bytes = PackageBytes(Array);
    MemoryCopy(At, Array + 4, Bytes);
    At += Bytes;
  }
  VA_END(Args);
  // End package: length 4, type 0xDF.
  At[0] = 0x04;
  At[3] = 0xDF;

  EFI_HII_HANDLE Handle = nullptr;
  auto *Database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid));
  if (Database == nullptr || Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List),
                                                      DeviceHandle, &Handle) != EFI_SUCCESS) {
    Handle = nullptr;
  }
  PoolRelease(List);
  return Handle;
}

EFI_STATUS HiiWithdrawPackages(EFI_HII_HANDLE HiiHandle) {
  auto *Database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid));
  if (Database == nullptr) return EFI_NOT_FOUND;
  return Database->RemovePackageList(Database, HiiHandle);
}

CHAR8 *HiiQueryLanguages(EFI_HII_HANDLE HiiHandle) {
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  if (Strings == nullptr) return nullptr;
  CHAR8 Probe = 0;
  UINTN Size = 0;
  if (Strings->GetLanguages(Strings, HiiHandle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto *Languages = static_cast<CHAR8 *>(PoolAllocZeroed(Size));
  if (Languages == nullptr) return nullptr;
  if (Strings->GetLanguages(Strings, HiiHandle, Languages, &Size) != EFI_SUCCESS) {
    PoolRelease(Languages);
    return nullptr;
  }
  return Languages;
}

// PlatformLang as a terminated 8-bit string, or null.
static CHAR8 *ReadPlatformLanguage() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, &Data, &Size) != EFI_SUCCESS) return nullptr;
  // The stored value normally ends with its terminator; one more zero byte makes sure of it.
  VOID *Terminated = PoolResize(Size, Size + 1, Data);
  if (Terminated == nullptr) PoolRelease(Data);
  return static_cast<CHAR8 *>(Terminated);
}

CHAR16 *HiiFetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  CHAR8 *Supported = HiiQueryLanguages(HiiHandle);
  if (Supported == nullptr) return nullptr;
  CHAR8 *PlatformLanguage = ReadPlatformLanguage();
  CHAR8 *Best = ChooseBestLanguage(Supported, FALSE, Language != nullptr ? Language : "",
                                   PlatformLanguage != nullptr ? PlatformLanguage : "", Supported, nullptr);
  CHAR16 *Result = nullptr;
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  if (Best != nullptr && Strings != nullptr) {
    CHAR16 Probe = 0;
    UINTN Size = 0;
    if (Strings->GetString(Strings, Best, HiiHandle, StringId, &Probe, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) {
      Result = static_cast<CHAR16 *>(PoolAlloc(Size));
      if (Result != nullptr &&
          Strings->GetString(Strings, Best, HiiHandle, StringId, Result, &Size, nullptr) != EFI_SUCCESS) {
        PoolRelease(Result);
        Result = nullptr;
      }
    }
  }
  PoolRelease(Best);
  PoolRelease(PlatformLanguage);
  PoolRelease(Supported);
  return Result;
}
