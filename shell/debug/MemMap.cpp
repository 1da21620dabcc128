// memmap: the UEFI memory map, one line per descriptor, with page totals per type.
#include "Debug1Internal.h"

#include "library/memory/Scoped.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"

namespace {

using namespace debug1;

// Fetches the memory map from the boot services, prints a line for the descriptors and sums their
// pages by type, as plain text or, with -sfo, in the shell's standard output format. RunMemMap
// does this in one pass: types below kKnownTypes are added up in a fixed array, higher ones go
// through AddOtherType into a sorted list. The summary printed afterwards depends on both having
// been filled by that pass.
const ARG_OPTION kMemMapOptions[] = {{u"-sfo", ArgKindFlag}, {nullptr, ArgKindEnd}};

// Bounds both name tables and the Pages array in RunMemMap. A descriptor's type is used directly
// as their index, so the names must stay in EFI_MEMORY_TYPE order and the three must grow
// together.
constexpr UINT32 kKnownTypes = 15;
const CHAR16 *const kShortNames[kKnownTypes] = {u"Reserved", u"LoaderCode", u"LoaderData", u"BS_Code",  u"BS_Data",
                                                u"RT_Code",  u"RT_Data",    u"Available",  u"Unusable", u"ACPI_Recl",
                                                u"ACPI_NVS", u"MMIO",       u"MMIO_Port",  u"PalCode",  u"Persistent"};
const CHAR16 *const kLongNames[kKnownTypes] = {u"Reserved",
                                               u"LoaderCode",
                                               u"LoaderData",
                                               u"BootServiceCode",
                                               u"BootServiceData",
                                               u"RuntimeCode",
                                               u"RuntimeData",
                                               u"Available",
                                               u"UnusableMemory",
                                               u"ACPIReclaimMemory",
                                               u"ACPIMemoryNVS",
                                               u"MemoryMappedIO",
                                               u"MemoryMappedIOPortSpace",
                                               u"PalCode",
                                               u"Persistent"};

struct OTHER_TYPE {
  UINT32 Type;
  UINT64 Pages;
};

// Adds Pages to Type's entry, keeping the list in ascending type order.
VOID AddOtherType(OTHER_TYPE *List, UINTN *Count, UINT32 Type, UINT64 Pages) {
  // The search stops at the first entry not below Type, which is either its own entry or the place
  // to insert. There is no capacity check: the caller must provide room for one entry per
  // descriptor.
  UINTN At = 0;
  while (At < *Count && List[At].Type < Type) At++;
  if (At < *Count && List[At].Type == Type) {
    List[At].Pages += Pages;
    return;
  }
  // Moves the tail up from the end, so that no entry is overwritten before it is copied. Adding
  // type 0x40 to {0x20, 0x80} moves 0x80 to slot 2 and frees slot 1.
  for (UINTN Move = *Count; Move > At; Move--) List[Move] = List[Move - 1];
  List[At] = {Type, Pages};
  (*Count)++;
}

COMMAND_STATUS RunMemMap(ARG_PACKAGE *Package) {
  if (CountPositionalArgs(Package) > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"memmap");
  BOOLEAN Sfo = HasArgFlag(Package, u"-sfo");
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // Asked with size 0, the service answers EFI_BUFFER_TOO_SMALL and stores the size needed.
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  PoolPtr<UINT8> Map;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Allocating the buffer can itself split memory regions and add descriptors, so the second
    // call gets some slack.
    Size += 1024;
    Map.Reset(static_cast<UINT8 *>(PoolAllocZeroed(Size)));
    Status = !Map ? EFI_OUT_OF_RESOURCES
                  : gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.Get()), &Key,
                                      &DescriptorSize, &Version);
  }
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return Fail(SHELL_ACCESS_DENIED, STR_D1_MEMMAP_FAILED, u"memmap");
  }
  UINTN Count = Size / DescriptorSize;
  // At most Count different types can occur, so AddOtherType cannot run past the end. The extra
  // entry keeps the request above zero bytes for an empty map.
  PoolPtr<OTHER_TYPE> OtherTypes(static_cast<OTHER_TYPE *>(PoolAllocZeroed((Count + 1) * sizeof(OTHER_TYPE))));
  if (!OtherTypes) return Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, u"memmap");
  OTHER_TYPE *Others = OtherTypes.Get();
  UINTN OtherCount = 0;
  UINT64 Pages[kKnownTypes] = {};
  UINT64 TotalPages = 0;
  if (Sfo) {
    Say(STR_D1_SFO_HEADER, u"memmap");
  } else {
    Say(STR_D1_MEMMAP_HEADER);
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    // Entries are DescriptorSize apart, which firmware may make larger than the structure. With a
    // stride of 48, entry 2 starts at byte 96; indexing a descriptor array would drift off.
    MemoryCopy(&Descriptor, Map.Get() + Index * DescriptorSize, sizeof(Descriptor));
    // The last byte, inclusive: 16 pages from 0x100000 end at 0x10FFFF.
    UINT64 End = Descriptor.PhysicalStart + Descriptor.NumberOfPages * EFI_PAGE_SIZE - 1;
    if (Descriptor.Type < kKnownTypes) {
      if (Sfo) {
        Say(STR_D1_MEMMAP_SFO_LINE, kLongNames[Descriptor.Type], Descriptor.PhysicalStart, End,
            Descriptor.NumberOfPages, Descriptor.Attribute);
      } else {
        Say(STR_D1_MEMMAP_LINE, kShortNames[Descriptor.Type], Descriptor.PhysicalStart, End, Descriptor.NumberOfPages,
            Descriptor.Attribute);
      }
      Pages[Descriptor.Type] += Descriptor.NumberOfPages;
    } else {
      if (!Sfo) {
        Say(STR_D1_MEMMAP_OTHER_LINE, Descriptor.Type, Descriptor.PhysicalStart, End, Descriptor.NumberOfPages,
            Descriptor.Attribute);
      }
      AddOtherType(Others, &OtherCount, Descriptor.Type, Descriptor.NumberOfPages);
    }
    // The total leaves out reserved, unusable and memory-mapped ranges, as these are not usable
    // RAM. Types from 15 upwards do count.
    if (Descriptor.Type != EfiReservedMemoryType && Descriptor.Type != EfiUnusableMemory &&
        Descriptor.Type != EfiMemoryMappedIO && Descriptor.Type != EfiMemoryMappedIOPortSpace) {
      TotalPages += Descriptor.NumberOfPages;
    }
  }
  auto Bytes = [](UINT64 Count) { return Count * EFI_PAGE_SIZE; };
  UINT64 TotalBytes = Bytes(TotalPages);
  if (Sfo) {
    // The arguments follow the message's field order, not the type order: boot services code (3)
    // comes right after reserved (0). Reordering them would put numbers under wrong names.
    Say(STR_D1_MEMMAP_SFO_SUMMARY, TotalBytes, Bytes(Pages[0]), Bytes(Pages[3]), Bytes(Pages[4]), Bytes(Pages[5]),
        Bytes(Pages[6]), Bytes(Pages[1]), Bytes(Pages[2]), Bytes(Pages[7]), Bytes(Pages[11]), Bytes(Pages[12]),
        Bytes(Pages[8]), Bytes(Pages[9]), Bytes(Pages[10]), Bytes(Pages[13]), Bytes(Pages[14]));
  } else {
    Say(STR_D1_MEMMAP_SUMMARY, Pages[0], Bytes(Pages[0]), Pages[1], Bytes(Pages[1]), Pages[2], Bytes(Pages[2]),
        Pages[3], Bytes(Pages[3]), Pages[4], Bytes(Pages[4]), Pages[5], Bytes(Pages[5]), Pages[6], Bytes(Pages[6]),
        Pages[9], Bytes(Pages[9]), Pages[10], Bytes(Pages[10]), Pages[11], Bytes(Pages[11]), Pages[12],
        Bytes(Pages[12]), Pages[13], Bytes(Pages[13]), Pages[7], Bytes(Pages[7]), Pages[14], Bytes(Pages[14]));
    for (UINTN Index = 0; Index < OtherCount; Index++) {
      Say(STR_D1_MEMMAP_OTHER_SUMMARY, Others[Index].Type, Others[Index].Pages, Bytes(Others[Index].Pages));
    }
    // The first figure is whole mebibytes, rounded down; the second is the exact byte count.
    Say(STR_D1_MEMMAP_TOTAL, TotalBytes / (1024 * 1024), TotalBytes);
  }
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS RunMemMapCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kMemMapOptions, FALSE, u"memmap", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunMemMap(Package);
  FreeArgPackage(Package);
  return Result;
}
