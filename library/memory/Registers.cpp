// Memory-mapped register access. Each access is a single volatile load or store of its width; barriers
// keep device accesses in program order (dmb on Arm; on the host build a compiler and thread fence).
#include "Memory.h"

#if defined(__aarch64__)
// Loads are followed by a barrier and stores preceded by one, which orders register accesses
// against the memory accesses around them. The Mmio functions forward to the fixed-width ones,
// which instantiate the two templates; the port reads touch no hardware.
#define LOAD_BARRIER() __asm__ volatile("dmb ld" ::: "memory")
// Orders stores against stores only; a load made through FencedLoad is already ordered by its own
// barrier.
#define STORE_BARRIER() __asm__ volatile("dmb st" ::: "memory")
#else
#define LOAD_BARRIER() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define STORE_BARRIER() __atomic_thread_fence(__ATOMIC_RELEASE)
#endif

// Address must be a multiple of the size of T: Arm faults on unaligned access to device memory.
template <typename T>
static T FencedLoad(UINTN Address) {
  T Value = *reinterpret_cast<volatile T *>(Address);
  // Placed after the load, so that a status read here takes effect before the data accesses that
  // depend on it.
  LOAD_BARRIER();
  return Value;
}

template <typename T>
static T FencedStore(UINTN Address, T Value) {
  // Placed before the store, so that data prepared in memory is visible before the register write
  // that announces it.
  STORE_BARRIER();
  *reinterpret_cast<volatile T *>(Address) = Value;
  // Hands back the argument; the register is not read again.
  return Value;
}

UINT8 FencedLoad8(UINTN Address) { return FencedLoad<UINT8>(Address); }
UINT16 FencedLoad16(UINTN Address) { return FencedLoad<UINT16>(Address); }
UINT32 FencedLoad32(UINTN Address) { return FencedLoad<UINT32>(Address); }
UINT64 FencedLoad64(UINTN Address) { return FencedLoad<UINT64>(Address); }
UINT8 FencedStore8(UINTN Address, UINT8 Value) { return FencedStore<UINT8>(Address, Value); }
UINT16 FencedStore16(UINTN Address, UINT16 Value) { return FencedStore<UINT16>(Address, Value); }
UINT32 FencedStore32(UINTN Address, UINT32 Value) { return FencedStore<UINT32>(Address, Value); }
UINT64 FencedStore64(UINTN Address, UINT64 Value) { return FencedStore<UINT64>(Address, Value); }

UINT8 MmioGet8(UINTN Address) { return FencedLoad8(Address); }
UINT16 MmioGet16(UINTN Address) { return FencedLoad16(Address); }
UINT32 MmioGet32(UINTN Address) { return FencedLoad32(Address); }
UINT64 MmioGet64(UINTN Address) { return FencedLoad64(Address); }
UINT8 MmioPut8(UINTN Address, UINT8 Value) { return FencedStore8(Address, Value); }
UINT16 MmioPut16(UINTN Address, UINT16 Value) { return FencedStore16(Address, Value); }
UINT32 MmioPut32(UINTN Address, UINT32 Value) { return FencedStore32(Address, Value); }
UINT64 MmioPut64(UINTN Address, UINT64 Value) { return FencedStore64(Address, Value); }

UINT8 PortGet8(UINTN) { return 0; }
UINT16 PortGet16(UINTN) { return 0; }
UINT32 PortGet32(UINTN) { return 0; }
UINT64 PortGet64(UINTN) { return 0; }
