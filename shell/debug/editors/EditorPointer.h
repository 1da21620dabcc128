// The pointer device both editors follow: found once at start, its movement scaled to screen cells.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/SimplePointer.h"

struct EDITOR_POINTER {
  BOOLEAN InUse;
  EFI_SIMPLE_POINTER_PROTOCOL *Device;
  INT32 AccumulatedX;
  INT32 AccumulatedY;
};

// On the console-in handle, else the first handle that offers the protocol.
VOID LocateEditorPointer(EDITOR_POINTER *Pointer);

// Adds Movement to the accumulator and returns the whole cells it makes on an axis of Cells cells (a
// cell per 50 counts of Resolution, scaled by Cells); the remainder stays accumulated. An axis whose
// resolution is 0 does not report movement: it gives 0 steps and keeps nothing.
INT64 ScalePointerSteps(INT32 *Accumulated, INT32 Movement, UINT64 Resolution, UINTN Cells);

// Moves a 1-based position by Steps and keeps it in [Low, High].
UINT64 ClampPointerCell(UINT64 Position, INT64 Steps, UINT64 Low, UINT64 High);

// The events an editor's key loop waits on: the key event, and the pointer's when it is in use.
UINTN EditorWaitEvents(EFI_EVENT KeyEvent, const EDITOR_POINTER *Pointer, EFI_EVENT *Events);
