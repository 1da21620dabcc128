// libFuzzer target for binary device paths with hostile node contents: the walkers (size, next node,
// instances, joins, copies) and the to-text conversion of whole paths and single nodes, in every form.
//
// The input is the path. Callers only walk a path whose nodes are at least a header long and whose end
// lies inside its buffer (the load-option and variable readers check that), so the input is cut at the
// first node that breaks either rule and an end node is put there; node contents stay as they came.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/Firmware.h"
#include "host/services/Services.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

// The input cut to a well-formed path in a buffer of exactly its size.
std::vector<UINT8> WellFormed(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Path;
  size_t At = 0;
  while (At + 4 <= Size) {
    size_t Length = Data[At + 2] | Data[At + 3] << 8;
    if (Length < 4 || Length > Size - At) break;
    Path.insert(Path.end(), Data + At, Data + At + Length);
    if (Data[At] == END_DEVICE_PATH_TYPE && Data[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Path;
    At += Length;
  }
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + 4);
  return Path;
}

void Free(VOID *Buffer) {
  if (Buffer != nullptr) PoolRelease(Buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  testing_support::BootHostImage();
  if (host::services::InstallAll() != EFI_SUCCESS) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Bytes = WellFormed(Data, Size);
  UINTN Before = host::OutstandingAllocations(nullptr);
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = host::services::DevicePathUtilities();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = host::services::DevicePathToText();
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = host::services::DevicePathFromText();

  // The size is the buffer's, and the node walk ends where the size says.
  if (DevicePathByteSize(Path) != Bytes.size()) __builtin_trap();
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevicePathNodeIsEnd(Node)) Node = DevicePathNodeNext(Node);
  if (reinterpret_cast<const UINT8 *>(Node) + GetUnaligned16(Node->Length) != Bytes.data() + Bytes.size())
    __builtin_trap();

  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(Path);
  if (Copy == nullptr || std::memcmp(Copy, Path, Bytes.size()) != 0) __builtin_trap();
  // The join holds the first path's nodes, then the second path whole (its end node as it came).
  UINTN EndSize = Bytes.size() - (reinterpret_cast<const UINT8 *>(Node) - Bytes.data());
  EFI_DEVICE_PATH_PROTOCOL *Twice = DevicePathJoin(Path, Copy);
  if (Twice == nullptr || DevicePathByteSize(Twice) != 2 * Bytes.size() - EndSize) __builtin_trap();
  Free(Twice);
  Free(Utilities->AppendDeviceNode(Path, Path));
  Free(Utilities->AppendDevicePathInstance(Path, Copy));

  // Instances: each one comes back with its own end, and together they cover the path.
  Utilities->IsDevicePathMultiInstance(Path);
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Copy;
  UINTN Covered = 0;
  for (int Count = 0; Cursor != nullptr && Count < 4096; ++Count) {
    UINTN InstanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL *Instance = Utilities->GetNextDevicePathInstance(&Cursor, &InstanceSize);
    if (Instance == nullptr) break;
    Covered += InstanceSize;
    Free(Instance);
  }
  if (Covered > Bytes.size()) __builtin_trap();
  Free(Copy);

  // Text of the whole path and of each node, in every form; the text goes back through from-text.
  for (BOOLEAN DisplayOnly : {FALSE, TRUE}) {
    for (BOOLEAN Shortcuts : {FALSE, TRUE}) {
      CHAR16 *Text = DevicePathAsText(Path, DisplayOnly, Shortcuts);
      if (Text != nullptr) {
        Free(FromText->ConvertTextToDevicePath(Text));
        Free(Text);
      }
      for (Node = Path; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
        CHAR16 *NodeText = ToText->ConvertDeviceNodeToText(Node, DisplayOnly, Shortcuts);
        if (NodeText != nullptr) {
          Free(FromText->ConvertTextToDeviceNode(NodeText));
          Free(NodeText);
        }
      }
    }
  }
  // Pool memory is tracked by the platform, not by the leak checker: count it here.
  if (host::OutstandingAllocations(nullptr) != Before) __builtin_trap();
  return 0;
}
