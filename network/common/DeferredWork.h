// Deferred calls and the task-priority lock. Completion notifications at TPL_NOTIFY only queue the real
// work, which runs at TPL_CALLBACK when the queued calls are dispatched; whoever signals a consumer's
// event dispatches right after, so work the consumer's notification queued runs before control returns.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/DeferredCall.h"

// Finds DEFERRED_CALL_PROTOCOL and keeps it for the calls below (done once at image entry; the calls
// below also look it up on first use). EFI_NOT_FOUND when the platform has none.
EFI_STATUS LocateDeferredCalls();
// Forgets the kept interface (when the platform that provided it goes away, e.g. between host tests
// that boot a new platform in one process).
VOID ForgetDeferredCalls();

// Queues Procedure(Context) to run at TPL_CALLBACK. The protocol's status (EFI_NOT_FOUND without it).
EFI_STATUS QueueDeferredCall(DEFERRED_PROCEDURE Procedure, VOID *Context);
// Runs the queued calls. The protocol's status (EFI_NOT_FOUND without it).
EFI_STATUS RunDeferredCalls();

#define TPL_LOCK_RELEASED 1
#define TPL_LOCK_HELD 2

struct TPL_LOCK_RECORD {
  EFI_TPL Tpl;       // the level to raise to
  EFI_TPL SavedTpl;  // the level before the raise
  UINTN State;       // TPL_LOCK_RELEASED or TPL_LOCK_HELD
};

// A released lock that raises to Tpl.
VOID InitTplLock(TPL_LOCK_RECORD *Lock, EFI_TPL Tpl);
// EFI_ACCESS_DENIED when held; else raises to Tpl and holds it.
EFI_STATUS TryTakeTplLock(TPL_LOCK_RECORD *Lock);
// Releases the lock and restores the level saved when it was taken.
VOID ReleaseTplLock(TPL_LOCK_RECORD *Lock);
