// Helpers shared by the host volumes and the disk images: text conversion, name folding, device paths and
// the list of devices that live until the platform shuts down.
#pragma once
#include "host/storage/Storage.h"

#include <functional>
#include <string>

namespace host::storage {

// UTF-16 (CHAR16) to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const std::u16string &Text, std::string &Out);
// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD so any host name can be shown.
std::u16string ToUtf16(const std::string &Text);
// Simple case folding for name comparison (ASCII, Latin-1, Greek and Cyrillic letters).
CHAR16 FoldChar(CHAR16 C);
bool SameNameNoCase(const std::u16string &A, const std::u16string &B);
// Ordering of names in a directory listing: case-insensitive, then by code unit so the order is total.
bool NameLess(const std::u16string &A, const std::u16string &B);
// A name FAT accepts for a new entry: no control or reserved characters, not only dots, at most 255 units.
bool IsValidNewName(const std::u16string &Name);

// A device-path instance: one host storage node and the end node.
#pragma pack(push, 1)
struct STORAGE_DEVICE_PATH {
  HOST_STORAGE_DEVICE_PATH Node;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
void BuildDevicePath(STORAGE_DEVICE_PATH &Path, const EFI_GUID &Guid, UINT32 Index);

// Keeps a device until the platform shuts down: Retire runs at shutdown (boot services still work) to take it
// out of the handle database; Destroy frees it at the following shutdown, once no image can hold it any more.
void KeepUntilShutdown(std::function<void()> Retire, std::function<void()> Destroy);

EFI_BOOT_SERVICES *BootServices();

}  // namespace host::storage
