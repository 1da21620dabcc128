// DEFERRED_CALL_PROTOCOL: queued procedures run later at the level they asked for.
#include <deque>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace host::network {
namespace {

struct QueuedCall {
  DEFERRED_PROCEDURE Procedure;
  VOID *Context;
};

struct DeferredCallState {
  DEFERRED_CALL_PROTOCOL Protocol;
  EFI_HANDLE Handle = nullptr;
  std::deque<QueuedCall> Queues[TPL_HIGH_LEVEL + 1];
  bool Dispatching = false;
};

DeferredCallState *gState = nullptr;

void Forget() {
  delete gState;
  gState = nullptr;
}

EFI_STATUS QueueCall(EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure, VOID *Context) {
  if (gState == nullptr || Procedure == nullptr || Tpl <= TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  EFI_TPL Old = BS->RaiseTPL(TPL_HIGH_LEVEL);
  gState->Queues[Tpl].push_back({Procedure, Context});
  BS->RestoreTPL(Old);
  return EFI_SUCCESS;
}

EFI_STATUS DispatchCalls() {
  if (gState == nullptr) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  EFI_TPL Current = CurrentTpl();
  // A handler that dispatches again returns here at once; the outer loop runs what it queued. Handlers run
  // above TPL_APPLICATION, so a call from there finds no dispatch under way (a run that ended inside a
  // handler leaves the flag behind).
  if (gState->Dispatching && Current > TPL_APPLICATION) return EFI_SUCCESS;
  gState->Dispatching = true;
  bool Ran = false;
  for (;;) {
    // Highest pending level first; a call queued at a higher level meanwhile is taken next.
    EFI_TPL Level = 0;
    for (EFI_TPL L = TPL_HIGH_LEVEL; L >= Current && L > TPL_APPLICATION; --L) {
      if (!gState->Queues[L].empty()) {
        Level = L;
        break;
      }
    }
    if (Level == 0) break;
    EFI_TPL Old = BS->RaiseTPL(TPL_HIGH_LEVEL);
    QueuedCall Call = gState->Queues[Level].front();
    gState->Queues[Level].pop_front();
    BS->RestoreTPL(Old);
    Old = BS->RaiseTPL(Level);
    Call.Procedure(Call.Context);
    BS->RestoreTPL(Old);
    if (gState == nullptr) return EFI_SUCCESS;  // the platform went away under a handler
    Ran = true;
  }
  gState->Dispatching = false;
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS InstallDeferredCall() {
  static bool HookRegistered = false;
  if (!HookRegistered) {
    AddShutdownHook(Forget);
    HookRegistered = true;
  }
  if (gState != nullptr) return EFI_SUCCESS;
  gState = new DeferredCallState;
  gState->Protocol = {QueueCall, DispatchCalls};
  EFI_STATUS Status = SystemTable()->BootServices->InstallProtocolInterface(&gState->Handle, &gDeferredCallProtocolGuid,
                                                                            EFI_NATIVE_INTERFACE, &gState->Protocol);
  if (EFI_ERROR(Status)) Forget();
  return Status;
}

DEFERRED_CALL_PROTOCOL *DeferredCall() { return gState ? &gState->Protocol : nullptr; }

}  // namespace host::network
