/*
 * Walks and builds device-path nodes directly in memory, and leaves joining, copying, measuring
 * and text conversion to firmware protocols located through gBS. Each protocol pointer is looked
 * up at first use and kept; a failed lookup leaves it null, so the next call tries again.
 * DevicePathForFile brings the parts together: it builds a temporary node with its end, joins it
 * to the handle's path and frees the temporary. The kept pointers belong to one boot and must be
 * dropped before another platform is used in the same process.
 */
#include "DevicePath.h"

#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"
#include "../strings/Strings.h"

// The utilities protocol stays for the image's life once found; the to-text protocol may be installed
// later than the image starts, so it is looked for again until found.
static EFI_DEVICE_PATH_UTILITIES_PROTOCOL *gUtilities = nullptr;
static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *gToText = nullptr;

static EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities() {
  if (gUtilities == nullptr) {
    VOID *Interface = nullptr;
    if (gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
      gUtilities = static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(Interface);
    }
  }
  return gUtilities;
}

VOID DevicePathForgetProtocols() {
  gUtilities = nullptr;
  gToText = nullptr;
}

CHAR16 *DevicePathAsText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (gToText == nullptr) {
    VOID *Interface = nullptr;
    if (gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) return nullptr;
    gToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
  }
  if (gDevicePathTextFullForm) {
    DisplayOnly = FALSE;
    AllowShortcuts = FALSE;
  }
  return gToText->ConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathOfHandle(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathJoin(const EFI_DEVICE_PATH_PROTOCOL *First,
                                         const EFI_DEVICE_PATH_PROTOCOL *Second) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  // Null can mean that the protocol is absent or that the append itself failed; callers cannot
  // tell which.
  return Util == nullptr ? nullptr : Util->AppendDevicePath(First, Second);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathClone(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  return Util == nullptr ? nullptr : Util->DuplicateDevicePath(Path);
}

UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  return Util == nullptr ? 0 : Util->GetDevicePathSize(Path);
}

BOOLEAN DevicePathNodeIsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathNodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
  // Length counts the node's own 4-byte header, so a 6-byte node leads to offset 6. Callers should
  // test for the end node first, since nothing here stops at it.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Bytes + GetUnaligned16(Node->Length)));
}

VOID DevicePathSetEnd(VOID *Position) {
  auto *Bytes = static_cast<UINT8 *>(Position);
  Bytes[0] = END_DEVICE_PATH_TYPE;
  Bytes[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The length 4, low byte first. Writing single bytes lets Position have any alignment.
  Bytes[2] = 4;
  Bytes[3] = 0;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Handle, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN NameBytes = WideByteSize(FileName);
  // The node's Length field is 16 bits: a longer name cannot be described.
  if (NameBytes + 4 > MAX_UINT16) return nullptr;
  // Room for a 4-byte header, the name with its terminator and a 4-byte end node. For "x" that is
  // 4 + 4 + 4 = 12 bytes.
  auto *Node = static_cast<UINT8 *>(PoolAlloc(NameBytes + 8));
  if (Node == nullptr) return nullptr;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  // The end node is a node of its own, so its 4 bytes are not counted here.
  PutUnaligned16(Node + 2, static_cast<UINT16>(NameBytes + 4));
  MemoryCopy(Node + 4, FileName, NameBytes);
  DevicePathSetEnd(Node + 4 + NameBytes);
  EFI_DEVICE_PATH_PROTOCOL *HandlePath = Handle == nullptr ? nullptr : DevicePathOfHandle(Handle);
  EFI_DEVICE_PATH_PROTOCOL *Result = DevicePathJoin(HandlePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node));
  // The join returned a separate buffer or null, so the temporary is released in both cases.
  PoolRelease(Node);
  return Result;
}
