// Scope-bound cleanup: a move-only owner of one pool buffer and a guard that runs a cleanup when the
// scope ends, so that early returns need not free by hand.
//
//   PoolPtr<CHAR16> Name(WideDuplicate(Text));
//   if (!Name) return EFI_OUT_OF_RESOURCES;
//   ...
//   Entry->Name = Name.Release();  // ownership handed on; nothing freed here
//
//   auto Close = OnScopeExit([&] { gBS->CloseEvent(Event); });
//   ...
//   Close.Dismiss();  // the event lives on
#pragma once
#include "library/memory/Memory.h"

template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *Pointer) : Held(Pointer) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&Other) : Held(Other.Release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  ~PoolPtr() { PoolRelease(Held); }

  T *Get() const { return Held; }
  T *operator->() const { return Held; }
  template <typename U = T>
  U &operator*() const {
    return *Held;
  }
  template <typename U = T>
  U &operator[](UINTN Index) const {
    return Held[Index];
  }
  explicit operator bool() const { return Held != nullptr; }

  // Hands the buffer to the caller, who frees it from now on.
  T *Release() {
    T *Pointer = Held;
    Held = nullptr;
    return Pointer;
  }
  // Frees the held buffer and holds Pointer instead.
  void Reset(T *Pointer = nullptr) {
    if (Pointer == Held) return;
    PoolRelease(Held);
    Held = Pointer;
  }

 private:
  T *Held = nullptr;
};

template <typename CLEANUP>
class ScopeExit {
 public:
  explicit ScopeExit(CLEANUP Action) : Cleanup(Action) {}
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  ~ScopeExit() {
    if (Armed) Cleanup();
  }
  // The cleanup will not run.
  void Dismiss() { Armed = false; }

 private:
  CLEANUP Cleanup;
  bool Armed = true;
};

template <typename CLEANUP>
ScopeExit<CLEANUP> OnScopeExit(CLEANUP Action) {
  return ScopeExit<CLEANUP>(Action);
}
