// Pool and page allocation with per-image accounting, fault injection and a synthetic memory map.
#include "Core.h"

#include <sys/mman.h>

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_POOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(HOST_POOL_SANITIZED)
#define HOST_POOL_SANITIZED 1
#endif

namespace host::core {
namespace {

// Freed small pool blocks by size class, for reuse: a command line allocates and frees dozens of short
// strings, and the host allocator's free path costs more than all the pool's own bookkeeping. A small
// block always comes from the host allocator at its class's size, so any block of a class fits any
// request of it. Under the address sanitizer every block goes straight to the host allocator, whose
// quarantine and redzones catch uses after free and past the end that a reused block would hide.
struct PoolCache {
  static constexpr UINTN kGrain = 16;
  static constexpr UINTN kClasses = 16;  // up to 256 bytes
  static constexpr UINTN kKeep = 256;    // blocks kept per class
  // Kept beside the blocks, not inside them, so that a freed block is never written and the leak checker
  // sees every cached block referenced.
  void *Blocks[kClasses][kKeep] = {};
  UINTN Counts[kClasses] = {};

  // 0 for a request too large to cache, else its class (1-based).
  static UINTN ClassOf(UINTN Size) {
#ifdef HOST_POOL_SANITIZED
    (void)Size;
    return 0;
#else
    if (Size > kClasses * kGrain) return 0;
    return Size == 0 ? 1 : (Size + kGrain - 1) / kGrain;
#endif
  }

  void *Take(UINTN Class) {
    UINTN &Count = Counts[Class - 1];
    if (Count == 0) return std::malloc(Class * kGrain);
    return Blocks[Class - 1][--Count];
  }
  void Give(void *Block, UINTN Class) {
    UINTN &Count = Counts[Class - 1];
    if (Count == kKeep) {
      std::free(Block);
      return;
    }
    Blocks[Class - 1][Count++] = Block;
  }
  void Release() {
    for (UINTN Class = 1; Class <= kClasses; ++Class) {
      for (UINTN Index = 0; Index < Counts[Class - 1]; ++Index) {
        std::free(Blocks[Class - 1][Index]);
      }
      Counts[Class - 1] = 0;
    }
  }
};

PoolCache gPoolCache;

// Bigger requests fail cleanly instead of reaching the host allocator (the sanitizers abort on them).
constexpr UINTN kLargestAllocation = 1ULL << 30;
// The memory map describes RAM where the virtual machine has it.
constexpr UINT64 kRamBase = 0x40000000;
constexpr UINT64 kRamPages = (1ULL << 31) / EFI_PAGE_SIZE;
// Larger than the record so that callers step by DescriptorSize, as they must on real firmware.
constexpr UINTN kDescriptorSize = 48;

bool ValidMemoryType(UINT32 Type) {
  if (Type >= 0x70000000) return true;  // OEM and operating-system ranges
  return Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory &&
         Type != EfiUnacceptedMemoryType;
}

// Counts down the injected failure; true when this allocation is the one that fails.
bool InjectFailure(EFI_HANDLE Owner) {
  Platform &S = P();
  if (S.FailCountdown == 0) return false;
  if (S.FailImage != nullptr && S.FailImage != Owner) return false;
  if (--S.FailCountdown != 0) return false;
  S.FailHappened = true;
  return true;
}

EFI_STATUS AllocatePagesCore(EFI_HANDLE Owner, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                             EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidMemoryType(MemoryType)) return EFI_INVALID_PARAMETER;
  if (Pages == 0) return EFI_INVALID_PARAMETER;
  if (Pages > kLargestAllocation / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  if (InjectFailure(Owner)) return EFI_OUT_OF_RESOURCES;
  UINTN Size = Pages * EFI_PAGE_SIZE;
  void *Base = nullptr;
  bool Mapped = false;
  if (Type == AllocateAddress) {
    if ((*Memory & (EFI_PAGE_SIZE - 1)) != 0) return EFI_NOT_FOUND;
    void *Want = reinterpret_cast<void *>(*Memory);
    Base = mmap(Want, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Base == MAP_FAILED) return EFI_NOT_FOUND;
    if (Base != Want) {
      munmap(Base, Size);
      return EFI_NOT_FOUND;
    }
    Mapped = true;
  } else if (Type == AllocateMaxAddress && *Memory < 0x7FFFFFFFFFFFULL) {
#ifdef MAP_32BIT
    constexpr int kLowFlag = MAP_32BIT;  // below 2 GiB, where most limits asked for lie
#else
    constexpr int kLowFlag = 0;
#endif
    Base = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kLowFlag, -1, 0);
    if (Base == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
    if (reinterpret_cast<uintptr_t>(Base) + Size - 1 > *Memory) {
      munmap(Base, Size);
      return EFI_NOT_FOUND;
    }
    Mapped = true;
  } else {
    Base = std::aligned_alloc(EFI_PAGE_SIZE, Size);
    if (Base == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  P().Allocations.Insert(reinterpret_cast<uintptr_t>(Base), Allocation{Size, MemoryType, Owner, true, Mapped});
  ++P().MapKey;
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Base);
  return EFI_SUCCESS;
}

void Release(uintptr_t Base, const Allocation &A) {
  if (A.Mapped) {
    munmap(reinterpret_cast<void *>(Base), A.Size);
  } else {
    std::free(reinterpret_cast<void *>(Base));
  }
}

EFI_STATUS FreePagesCore(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
  auto Base = static_cast<uintptr_t>(Memory);
  Allocation *Found = P().Allocations.Find(Base);
  if (Found == nullptr || !Found->Pages) return EFI_NOT_FOUND;
  if (Pages == 0 || Found->Size != Pages * EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  Release(Base, *Found);
  P().Allocations.Erase(Base);
  ++P().MapKey;
  return EFI_SUCCESS;
}

struct Region {
  UINT32 Type;
  UINT64 Pages;
};

// One region per memory type in use, then the free rest: plausible, never overlapping.
std::vector<Region> BuildMap() {
  UINT64 Bytes[EfiMaxMemoryType] = {};
  P().Allocations.ForEach([&](uintptr_t, const Allocation &A) {
    UINT32 Type = A.Type < EfiMaxMemoryType ? A.Type : EfiBootServicesData;
    Bytes[Type] += A.Pages ? A.Size : (A.Size + 7) & ~7ULL;
  });
  for (auto &[Handle, Img] : P().Images) {
    if (Img->Info.ImageSize != 0 && Img->Info.ImageCodeType < EfiMaxMemoryType) {
      Bytes[Img->Info.ImageCodeType] += Img->Info.ImageSize;
    }
  }
  // The firmware's own code and the runtime services always exist.
  Bytes[EfiBootServicesCode] += 1 << 20;
  Bytes[EfiRuntimeServicesCode] += 64 << 10;
  Bytes[EfiRuntimeServicesData] += 64 << 10;
  std::vector<Region> Map;
  UINT64 Used = 0;
  for (UINT32 Type = 0; Type < EfiMaxMemoryType; ++Type) {
    if (Bytes[Type] == 0) continue;
    UINT64 Pages = EFI_SIZE_TO_PAGES(Bytes[Type]);
    Map.push_back({Type, Pages});
    Used += Pages;
  }
  if (Used < kRamPages) Map.push_back({EfiConventionalMemory, kRamPages - Used});
  return Map;
}

EFI_STATUS GetMemoryMapCore(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                            UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Region> Map = BuildMap();
  UINTN Needed = Map.size() * kDescriptorSize;
  if (DescriptorSize != nullptr) *DescriptorSize = kDescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(MemoryMap, 0, Needed);
  UINT64 Address = kRamBase;
  auto *Cursor = reinterpret_cast<UINT8 *>(MemoryMap);
  for (const Region &R : Map) {
    auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Cursor);
    D->Type = R.Type;
    D->PhysicalStart = Address;
    D->VirtualStart = 0;
    D->NumberOfPages = R.Pages;
    D->Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (R.Type == EfiRuntimeServicesCode || R.Type == EfiRuntimeServicesData) D->Attribute |= EFI_MEMORY_RUNTIME;
    Address += R.Pages * EFI_PAGE_SIZE;
    Cursor += kDescriptorSize;
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) *MapKey = P().MapKey;
  return EFI_SUCCESS;
}

// ---- boot-service entry points ----

EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  HOST_ENTER();
  return PoolAllocate(HOST_CALLER(), PoolType, Size, Buffer);
}

EFI_STATUS BsFreePool(VOID *Buffer) {
  HOST_ENTER();
  return PoolFree(Buffer);
}

EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory) {
  HOST_ENTER();
  return AllocatePagesCore(HOST_CALLER(), Type, MemoryType, Pages, Memory);
}

EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  HOST_ENTER();
  return FreePagesCore(Memory, Pages);
}

EFI_STATUS BsGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize,
                          UINT32 *DescriptorVersion) {
  HOST_ENTER();
  return GetMemoryMapCore(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

}  // namespace

void InstallMemoryServices(EFI_BOOT_SERVICES &Bs) {
  Bs.AllocatePool = BsAllocatePool;
  Bs.FreePool = BsFreePool;
  Bs.AllocatePages = BsAllocatePages;
  Bs.FreePages = BsFreePages;
  Bs.GetMemoryMap = BsGetMemoryMap;
}

EFI_STATUS PoolAllocate(EFI_HANDLE Owner, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !ValidMemoryType(Type)) return EFI_INVALID_PARAMETER;
  if (Size > kLargestAllocation) return EFI_OUT_OF_RESOURCES;
  if (InjectFailure(Owner)) return EFI_OUT_OF_RESOURCES;
  // malloc aligns to 16, more than the 8 the pool promises; a zero-byte request still gets a unique block.
  UINTN Class = PoolCache::ClassOf(Size);
  void *Block = Class != 0 ? gPoolCache.Take(Class) : std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  P().Allocations.Insert(reinterpret_cast<uintptr_t>(Block), Allocation{Size, Type, Owner, false, false});
  ++P().MapKey;
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS PoolFree(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto Base = reinterpret_cast<uintptr_t>(Buffer);
  Allocation *Found = P().Allocations.Find(Base);
  if (Found == nullptr || Found->Pages) return EFI_INVALID_PARAMETER;
  if (UINTN Class = PoolCache::ClassOf(Found->Size)) {
    gPoolCache.Give(Buffer, Class);
  } else {
    std::free(Buffer);
  }
  P().Allocations.Erase(Base);
  ++P().MapKey;
  return EFI_SUCCESS;
}

bool IsPool(const VOID *Buffer) {
  Allocation *Found = P().Allocations.Find(reinterpret_cast<uintptr_t>(Buffer));
  return Found != nullptr && !Found->Pages;
}

void SetOwner(const VOID *Buffer, EFI_HANDLE Owner) {
  Allocation *Found = P().Allocations.Find(reinterpret_cast<uintptr_t>(Buffer));
  if (Found != nullptr) Found->Owner = Owner;
}

void CountOwned(EFI_HANDLE Owner, UINTN &Count, UINTN &Bytes) {
  Count = 0;
  Bytes = 0;
  P().Allocations.ForEach([&](uintptr_t, const Allocation &A) {
    if (A.Owner != Owner) return;
    ++Count;
    Bytes += A.Size;
  });
}

void FreeAllMemory() {
  P().Allocations.ForEach([](uintptr_t Base, const Allocation &A) { Release(Base, A); });
  P().Allocations.Clear();
  gPoolCache.Release();
}

}  // namespace host::core

namespace host {
using namespace host::core;

UINTN OutstandingAllocations(EFI_HANDLE Image) {
  if (gPlatform == nullptr) return 0;
  UINTN Count, Bytes;
  CountOwned(Image, Count, Bytes);
  return Count;
}

UINTN OutstandingBytes(EFI_HANDLE Image) {
  if (gPlatform == nullptr) return 0;
  UINTN Count, Bytes;
  CountOwned(Image, Count, Bytes);
  return Bytes;
}

void FailAllocationAfter(UINTN N, EFI_HANDLE Image) {
  if (gPlatform == nullptr) return;
  P().FailCountdown = N;
  P().FailImage = Image;
  P().FailHappened = false;
}

bool AllocationFailureHappened() { return gPlatform != nullptr && P().FailHappened; }

std::optional<LeakReport> ImageLeaks(EFI_HANDLE Image) {
  if (gPlatform == nullptr) return std::nullopt;
  // Newest first: a later image may have been given the same handle value.
  for (auto It = P().Leaks.rbegin(); It != P().Leaks.rend(); ++It) {
    if (It->Image == Image) return *It;
  }
  return std::nullopt;
}

const std::vector<LeakReport> &LeakReports() {
  static const std::vector<LeakReport> Empty;
  return gPlatform ? P().Leaks : Empty;
}

}  // namespace host
