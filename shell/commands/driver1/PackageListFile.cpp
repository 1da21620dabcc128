// Checking and walking drvcfg package-list files.
#include "PackageListFile.h"

namespace {

// Validates package lists by walking three nested levels: lists in the data, packages in a list,
// and nodes in a device path. Each level compares a length with the bytes that remain before
// stepping over it, so the offset never passes the end and the unsigned subtractions cannot wrap.
// The public entry point runs the walk once without a visitor and again with it, so callbacks
// start only after the whole input has been checked.
UINT32 ReadLe32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

constexpr UINTN kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN kNodeHeaderSize = 4;

// A device path inside [Path, Path + Size): whole nodes up to an end-of-path node.
bool DevicePathIsWhole(const UINT8 *Path, UINTN Size) {
  UINTN At = 0;
  while (Size - At >= kNodeHeaderSize) {
    UINTN Length = static_cast<UINTN>(Path[At + 2]) | (static_cast<UINTN>(Path[At + 3]) << 8);
    // A length below 4 could stall the walk, as 0 would never advance At. Testing before the
    // end-node check means the end node must fit as well.
    if (Length < kNodeHeaderSize || Length > Size - At) return false;
    if (Path[At] == END_DEVICE_PATH_TYPE && Path[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return true;
    At += Length;
  }
  return false;
}

// One list at List (ListSize bytes, already within the data). Visit null: check only.
EFI_STATUS WalkList(const UINT8 *List, UINTN ListSize, PACKAGE_LIST_VISIT Visit, VOID *Context) {
  UINTN At = kListHeaderSize;
  while (ListSize - At >= kPackageHeaderSize) {
    UINT32 Header = ReadLe32(List + At);
    // The low 24 bits are the length and the top byte is the type: bytes 1C 00 00 08 read as
    // 0x0800001C, so length 28 and type 8.
    UINTN Length = Header & 0xFFFFFF;
    UINT8 Type = static_cast<UINT8>(Header >> 24);
    if (Length < kPackageHeaderSize || Length > ListSize - At) return EFI_VOLUME_CORRUPTED;
    // Ends the list even if bytes remain inside ListSize; those are not examined.
    if (Type == EFI_HII_PACKAGE_END) return EFI_SUCCESS;
    if (Type == EFI_HII_PACKAGE_DEVICE_PATH) {
      const UINT8 *Path = List + At + kPackageHeaderSize;
      if (!DevicePathIsWhole(Path, Length - kPackageHeaderSize)) return EFI_VOLUME_CORRUPTED;
      if (Visit != nullptr) {
        EFI_STATUS Status = Visit(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List),
                                  reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), Context);
        if (EFI_ERROR(Status)) return Status;
      }
    }
    At += Length;
  }
  return EFI_VOLUME_CORRUPTED;  // no end package
}

EFI_STATUS WalkAll(const UINT8 *Data, UINTN Size, PACKAGE_LIST_VISIT Visit, VOID *Context) {
  UINTN At = 0;
  while (At < Size) {
    if (Size - At < kListHeaderSize + kPackageHeaderSize) return EFI_VOLUME_CORRUPTED;
    // The list length follows the GUID and counts the list header too, so adding it to At lands on
    // the next list.
    UINTN Length = ReadLe32(Data + At + sizeof(EFI_GUID));
    if (Length < kListHeaderSize + kPackageHeaderSize || Length > Size - At) return EFI_VOLUME_CORRUPTED;
    EFI_STATUS Status = WalkList(Data + At, Length, Visit, Context);
    if (EFI_ERROR(Status)) return Status;
    At += Length;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WalkPackageListFile(const UINT8 *Data, UINTN Size, PACKAGE_LIST_VISIT Visit, VOID *Context) {
  if (Data == nullptr || Size == 0) return EFI_VOLUME_CORRUPTED;
  EFI_STATUS Status = WalkAll(Data, Size, nullptr, nullptr);
  // A null Visit makes this a pure check, and the first pass has already answered it.
  if (EFI_ERROR(Status) || Visit == nullptr) return Status;
  return WalkAll(Data, Size, Visit, Context);
}
