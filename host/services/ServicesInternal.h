// Shared helpers of the services area: pool buffers handed to callers, and device-path node access.
#pragma once
#include <cstring>
#include <string>
#include <string_view>

#include "host/Firmware.h"
#include "uefi/Uefi.h"

namespace host::services::detail {

// A buffer from the boot-services pool; the caller of the protocol member that returns it frees it.
inline void *PoolAllocate(size_t Size, bool Zero = true) {
  void *Buffer = nullptr;
  EFI_SYSTEM_TABLE *St = host::SystemTable();
  if (St == nullptr ||
      St->BootServices->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer) != EFI_SUCCESS)
    return nullptr;
  if (Zero) std::memset(Buffer, 0, Size == 0 ? 1 : Size);
  return Buffer;
}
inline void PoolFree(void *Buffer) {
  if (Buffer != nullptr) host::SystemTable()->BootServices->FreePool(Buffer);
}
inline CHAR16 *PoolString(std::u16string_view Text) {
  auto *Out = static_cast<CHAR16 *>(PoolAllocate((Text.size() + 1) * sizeof(CHAR16), false));
  if (Out == nullptr) return nullptr;
  std::memcpy(Out, Text.data(), Text.size() * sizeof(CHAR16));
  Out[Text.size()] = 0;
  return Out;
}
inline void *PoolCopy(const void *Data, size_t Size) {
  void *Out = PoolAllocate(Size, false);
  if (Out != nullptr && Size != 0) std::memcpy(Out, Data, Size);
  return Out;
}

// Fields of packed records may sit at any address: always read and write them bytewise.
template <typename T>
inline T LoadLe(const void *At) {
  T Value;
  std::memcpy(&Value, At, sizeof(T));
  return Value;
}
template <typename T>
inline void StoreLe(void *At, T Value) {
  std::memcpy(At, &Value, sizeof(T));
}

inline UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}
inline void SetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, size_t Length) {
  Node->Length[0] = (UINT8)(Length & 0xFF);
  Node->Length[1] = (UINT8)(Length >> 8);
}
inline bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type == END_DEVICE_PATH_TYPE; }
inline bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsEndInstance(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}
inline const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + NodeLength(Node));
}

// Bytes of a whole path up to and including its end-of-entire-path node; 0 for null or a malformed
// path (a node shorter than its header).
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace host::services::detail
