// A host memory map for the memory commands: each range is real host memory the platform owns (so a
// command may read what the map lists), with the types and attributes a test chooses and a descriptor
// size larger than the structure, as firmware is allowed to report.
#include "host/debug/Debug.h"

#include "host/Firmware.h"

#include <cstdlib>
#include <cstring>

namespace host::debug {
namespace {

struct MappedRange {
  MemoryRange Range;
  void *Memory = nullptr;
};

std::vector<MappedRange> gRanges;
UINTN gDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
int gHook = -1;

void Release() {
  for (MappedRange &Each : gRanges) std::free(Each.Memory);
  gRanges.clear();
}

EFI_STATUS EFIAPI GetMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                         UINT32 *DescriptorVersion) {
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = gRanges.size() * gDescriptorSize;
  if (DescriptorSize != nullptr) *DescriptorSize = gDescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(Map, 0xA5, Needed);  // the padding past the structure is not zero on real firmware either
  auto *Cursor = reinterpret_cast<UINT8 *>(Map);
  for (const MappedRange &Each : gRanges) {
    EFI_MEMORY_DESCRIPTOR Descriptor = {};
    Descriptor.Type = Each.Range.Type;
    Descriptor.PhysicalStart = reinterpret_cast<UINTN>(Each.Memory);
    Descriptor.NumberOfPages = Each.Range.Pages;
    Descriptor.Attribute = Each.Range.Attribute;
    std::memcpy(Cursor, &Descriptor, sizeof(Descriptor));
    Cursor += gDescriptorSize;
  }
  *MapSize = Needed;
  if (MapKey != nullptr) *MapKey = 1;
  return EFI_SUCCESS;
}

}  // namespace

std::vector<UINT64> InstallMemoryMap(const std::vector<MemoryRange> &Ranges, UINTN DescriptorSize) {
  if (gHook < 0) gHook = AddShutdownHook(Release);
  Release();
  std::vector<UINT64> Starts;
  for (const MemoryRange &Range : Ranges) {
    size_t Bytes = static_cast<size_t>(Range.Pages) * EFI_PAGE_SIZE;
    void *Memory = std::aligned_alloc(EFI_PAGE_SIZE, Bytes == 0 ? EFI_PAGE_SIZE : Bytes);
    if (Memory == nullptr) return {};
    for (size_t Offset = 0; Offset < Bytes; Offset++)
      static_cast<UINT8 *>(Memory)[Offset] = static_cast<UINT8>(Offset * 7 + Range.Type);
    gRanges.push_back({Range, Memory});
    Starts.push_back(reinterpret_cast<UINTN>(Memory));
  }
  gDescriptorSize = DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) ? sizeof(EFI_MEMORY_DESCRIPTOR) : DescriptorSize;
  SystemTable()->BootServices->GetMemoryMap = GetMap;
  UpdateTableCrc(&SystemTable()->BootServices->Hdr);
  return Starts;
}

}  // namespace host::debug
