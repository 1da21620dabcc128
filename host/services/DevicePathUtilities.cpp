// EFI_DEVICE_PATH_UTILITIES_PROTOCOL. Every path returned is a new pool buffer owned by the caller.
// A malformed input (a node shorter than its 4-byte header) gives 0 or null rather than a walk off the end.
#include <cstring>

#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"

namespace host::services {
namespace detail {

size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (;;) {
    UINT16 Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (IsEndEntire(Node))
      return (size_t)(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path)) + Length;
    Node = NextNode(Node);
  }
}

}  // namespace detail

namespace {
using namespace detail;

constexpr EFI_DEVICE_PATH_PROTOCOL kEndEntire = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
constexpr size_t kEndSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) { return PathSize(DevicePath); }

// Bytes before the final end node of a well-formed path. That node is 4 bytes in paths we make, but one
// read from a variable may be longer: what follows the nodes must not be taken as its first 4 bytes.
size_t NodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!IsEndEntire(Node)) Node = NextNode(Node);
  return (size_t)(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Path));
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  size_t Size = PathSize(DevicePath);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(DevicePath, Size));
}

// Src1 without its final end node, then Src2 whole. Both null: just an end node.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Src1, const EFI_DEVICE_PATH_PROTOCOL *Src2) {
  if (Src1 == nullptr && Src2 == nullptr)
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(&kEndEntire, kEndSize));
  if (Src1 == nullptr) return DuplicateDevicePath(Src2);
  if (Src2 == nullptr) return DuplicateDevicePath(Src1);
  size_t Size1 = PathSize(Src1), Size2 = PathSize(Src2);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  size_t Nodes1 = NodesSize(Src1);
  auto *Out = static_cast<UINT8 *>(PoolAllocate(Nodes1 + Size2, false));
  if (Out == nullptr) return nullptr;
  std::memcpy(Out, Src1, Nodes1);
  std::memcpy(Out + Nodes1, Src2, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  if (DeviceNode == nullptr) return AppendDevicePath(DevicePath, nullptr);
  size_t NodeSize = NodeLength(DeviceNode);
  if (NodeSize < kEndSize) return nullptr;
  size_t PathBytes = 0;
  if (DevicePath != nullptr) {
    if (PathSize(DevicePath) == 0) return nullptr;
    PathBytes = NodesSize(DevicePath);
  }
  auto *Out = static_cast<UINT8 *>(PoolAllocate(PathBytes + NodeSize + kEndSize, false));
  if (Out == nullptr) return nullptr;
  if (PathBytes != 0) std::memcpy(Out, DevicePath, PathBytes);
  std::memcpy(Out + PathBytes, DeviceNode, NodeSize);
  std::memcpy(Out + PathBytes + NodeSize, &kEndEntire, kEndSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out);
}

// The path's final end node becomes an end-of-instance node, and the new instance follows.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance) {
  if (DevicePathInstance == nullptr) return nullptr;
  if (DevicePath == nullptr) return DuplicateDevicePath(DevicePathInstance);
  size_t Size1 = PathSize(DevicePath), Size2 = PathSize(DevicePathInstance);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  auto *Out = static_cast<UINT8 *>(PoolAllocate(Size1 + Size2, false));
  if (Out == nullptr) return nullptr;
  std::memcpy(Out, DevicePath, Size1);
  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out + NodesSize(DevicePath))->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  std::memcpy(Out + Size1, DevicePathInstance, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out);
}

// Copies the first instance (ended by an end-of-entire-path node) and moves *DevicePathInstance to the next
// instance, or to null after the last. The size counts the copy's end node.
EFI_DEVICE_PATH_PROTOCOL *GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                    UINTN *DevicePathInstanceSize) {
  if (DevicePathInstanceSize != nullptr) *DevicePathInstanceSize = 0;
  if (DevicePathInstance == nullptr || *DevicePathInstance == nullptr || DevicePathInstanceSize == nullptr)
    return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Start = *DevicePathInstance;
  if (PathSize(Start) == 0) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Start;
  while (!IsEndNode(Node)) Node = NextNode(Node);
  size_t Bytes = (size_t)(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(Start));
  auto *Out = static_cast<UINT8 *>(PoolAllocate(Bytes + kEndSize, false));
  if (Out == nullptr) return nullptr;
  std::memcpy(Out, Start, Bytes);
  std::memcpy(Out + Bytes, &kEndEntire, kEndSize);
  *DevicePathInstance = IsEndEntire(Node) ? nullptr : const_cast<EFI_DEVICE_PATH_PROTOCOL *>(NextNode(Node));
  *DevicePathInstanceSize = Bytes + kEndSize;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out);
}

BOOLEAN IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (PathSize(DevicePath) == 0) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsEndEntire(Node); Node = NextNode(Node))
    if (IsEndInstance(Node)) return TRUE;
  return FALSE;
}

// A zeroed node of the given length with its header filled in.
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < kEndSize) return nullptr;
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocate(NodeLength));
  if (Node == nullptr) return nullptr;
  Node->Type = NodeType;
  Node->SubType = NodeSubType;
  SetNodeLength(Node, NodeLength);
  return Node;
}

EFI_DEVICE_PATH_UTILITIES_PROTOCOL gUtilities = {
    GetDevicePathSize,        DuplicateDevicePath,       AppendDevicePath,          AppendDeviceNode,
    AppendDevicePathInstance, GetNextDevicePathInstance, IsDevicePathMultiInstance, CreateDeviceNode,
};

}  // namespace

EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DevicePathUtilities() { return &gUtilities; }

}  // namespace host::services
