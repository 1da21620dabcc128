// The platform's deferred procedure call protocol: notification functions at TPL_NOTIFY queue their
// real work here, and whoever signals a consumer's event dispatches the queue right after.
#pragma once
#include "../Base.h"

#define DEFERRED_CALL_PROTOCOL_GUID                                                \
  {                                                                                \
    0x480F8AE9, 0x0C46, 0x4AA9, { 0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06 } \
  }

typedef VOID (*DEFERRED_PROCEDURE)(VOID *Context);

struct DEFERRED_CALL_PROTOCOL {
  // Keeps Procedure until DispatchCalls runs it at Tpl (TPL_APPLICATION < Tpl <= TPL_HIGH_LEVEL).
  // EFI_INVALID_PARAMETER for a bad level or a null procedure; EFI_OUT_OF_RESOURCES.
  EFI_STATUS (*QueueCall)(EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure, VOID *Context);
  // Runs every queued call whose level is at or above the current one, highest level first and in queue
  // order within a level, each at its own level; calls queued meanwhile run too. A call made while a
  // dispatch is already running returns at once (the running dispatch picks the new calls up), so
  // handlers never nest. EFI_NOT_FOUND when nothing ran.
  EFI_STATUS (*DispatchCalls)();
};

inline constexpr EFI_GUID gDeferredCallProtocolGuid = DEFERRED_CALL_PROTOCOL_GUID;
