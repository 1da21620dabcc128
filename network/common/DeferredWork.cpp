// Deferred calls through the platform's protocol, and the task-priority lock.
#include "DeferredWork.h"

#include "../../library/runtime/ImageGlobals.h"

namespace {

// Kept from image entry; every network image carries its own.
DEFERRED_CALL_PROTOCOL *gDeferredCall = nullptr;

DEFERRED_CALL_PROTOCOL *DeferredCalls() {
  // The lookup is repeated on each call while nothing is kept, so a protocol installed after an
  // earlier miss is still found.
  if (gDeferredCall == nullptr) LocateDeferredCalls();
  return gDeferredCall;
}

}  // namespace

EFI_STATUS LocateDeferredCalls() {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    // A failed lookup also drops a pointer kept from an earlier success, so the queue and dispatch
    // calls never go through an old interface.
    gDeferredCall = nullptr;
    return Status;
  }
  gDeferredCall = static_cast<DEFERRED_CALL_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

VOID ForgetDeferredCalls() { gDeferredCall = nullptr; }

EFI_STATUS QueueDeferredCall(DEFERRED_PROCEDURE Procedure, VOID *Context) {
  DEFERRED_CALL_PROTOCOL *Calls = DeferredCalls();
  if (Calls == nullptr) return EFI_NOT_FOUND;
  return Calls->QueueCall(TPL_CALLBACK, Procedure, Context);
}

EFI_STATUS RunDeferredCalls() {
  DEFERRED_CALL_PROTOCOL *Calls = DeferredCalls();
  if (Calls == nullptr) return EFI_NOT_FOUND;
  return Calls->DispatchCalls();
}

VOID InitTplLock(TPL_LOCK_RECORD *Lock, EFI_TPL Tpl) {
  Lock->Tpl = Tpl;
  Lock->SavedTpl = TPL_APPLICATION;
  Lock->State = TPL_LOCK_RELEASED;
}

EFI_STATUS TryTakeTplLock(TPL_LOCK_RECORD *Lock) {
  // Tested before the raise, so a refused attempt leaves the task priority as it was and must not
  // be paired with a release.
  if (Lock->State == TPL_LOCK_HELD) return EFI_ACCESS_DENIED;
  Lock->SavedTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->State = TPL_LOCK_HELD;
  return EFI_SUCCESS;
}

VOID ReleaseTplLock(TPL_LOCK_RECORD *Lock) {
  // Marked released while still at the raised level: RestoreTPL may run pending notifications
  // before it returns, and one that tries this lock must find it free.
  Lock->State = TPL_LOCK_RELEASED;
  gBS->RestoreTPL(Lock->SavedTpl);
}
