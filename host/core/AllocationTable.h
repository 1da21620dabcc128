// The live pool and page allocations by base address: an open-addressing hash table, so that each
// allocate and free costs a probe or two however many blocks are outstanding (a large directory listing
// keeps hundreds of thousands), without a node allocation of its own per block.
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/Uefi.h"

namespace host::core {

struct Allocation {
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;  // image handle, or nullptr for the firmware
  bool Pages;
  bool Mapped;  // pages from mmap (fixed or low addresses) rather than the heap
};

class AllocationTable {
 public:
  // Null when Base is not a live allocation.
  Allocation *Find(uintptr_t Base) {
    size_t Slot = SlotOf(Base);
    return Slot == kNone ? nullptr : &Slots[Slot].Block;
  }

  // Base is not in the table (the host allocator never hands out a live address twice).
  void Insert(uintptr_t Base, const Allocation &Block) {
    if ((Count + 1) * 4 > Capacity * 3) Grow();
    size_t Slot = Home(Base);
    while (Slots[Slot].Base != kEmpty) Slot = (Slot + 1) & Mask();
    Slots[Slot] = {Base, Block};
    ++Count;
  }

  // Removes Base; later entries of its probe run move back so that no lookup stops early at the hole.
  void Erase(uintptr_t Base) {
    size_t Hole = SlotOf(Base);
    if (Hole == kNone) return;
    for (size_t Next = (Hole + 1) & Mask(); Slots[Next].Base != kEmpty; Next = (Next + 1) & Mask()) {
      size_t Want = Home(Slots[Next].Base);
      // Next may fill the hole when its home does not lie cyclically in (Hole, Next].
      bool Between = Hole <= Next ? (Want > Hole && Want <= Next) : (Want > Hole || Want <= Next);
      if (Between) continue;
      Slots[Hole] = Slots[Next];
      Hole = Next;
    }
    Slots[Hole].Base = kEmpty;
    --Count;
  }

  size_t Size() const { return Count; }

  template <typename Visit>
  void ForEach(Visit &&Fn) {
    for (Entry &E : Slots) {
      if (E.Base != kEmpty) Fn(E.Base, E.Block);
    }
  }

  void Clear() {
    Slots.clear();
    Capacity = 0;
    Count = 0;
  }

 private:
  static constexpr uintptr_t kEmpty = 0;
  static constexpr size_t kNone = ~size_t(0);
  struct Entry {
    uintptr_t Base = kEmpty;
    Allocation Block{};
  };

  size_t Mask() const { return Capacity - 1; }
  size_t SlotOf(uintptr_t Base) const {
    if (Count == 0 || Base == kEmpty) return kNone;
    for (size_t Slot = Home(Base);; Slot = (Slot + 1) & Mask()) {
      if (Slots[Slot].Base == Base) return Slot;
      if (Slots[Slot].Base == kEmpty) return kNone;
    }
  }
  size_t Home(uintptr_t Base) const {
    // Blocks are at least 16-byte aligned. Blocks of one 1 KiB window keep their order in adjacent slots
    // (allocations made one after another, and freed so, then share cache lines); the windows themselves
    // are spread with a multiplier, so that probe runs stay short.
    uint64_t Window = (static_cast<uint64_t>(Base) >> 10) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((Window >> 32) + ((Base >> 4) & 0x3F)) & Mask();
  }
  void Grow() {
    std::vector<Entry> Old;
    Old.swap(Slots);
    Slots.resize(Old.empty() ? 1024 : Old.size() * 2);
    Capacity = Slots.size();
    Count = 0;
    for (Entry &E : Old) {
      if (E.Base != kEmpty) Insert(E.Base, E.Block);
    }
  }

  std::vector<Entry> Slots;
  size_t Capacity = 0;  // Slots.size(), kept apart: every probe masks with it
  size_t Count = 0;
};

}  // namespace host::core
