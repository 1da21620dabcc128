// Pointer lookup and movement scaling shared by the editors.
#include "EditorPointer.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"

// Finds a pointer device for the editors and turns its raw movement into steps between screen
// cells. LocateEditorPointer fills the EDITOR_POINTER that EditorWaitEvents reads, and leaves
// InUse FALSE when no device answers; ScalePointerSteps and ClampPointerCell then do the
// arithmetic for one axis at a time.
VOID LocateEditorPointer(EDITOR_POINTER *Pointer) {
  MemoryZero(Pointer, sizeof(*Pointer));
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimplePointerProtocolGuid, &Interface)) &&
      Interface != nullptr) {
    Pointer->Device = static_cast<EFI_SIMPLE_POINTER_PROTOCOL *>(Interface);
    Pointer->InUse = TRUE;
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimplePointerProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimplePointerProtocolGuid, &Interface)) &&
        Interface != nullptr) {
      Pointer->Device = static_cast<EFI_SIMPLE_POINTER_PROTOCOL *>(Interface);
      Pointer->InUse = TRUE;
      break;
    }
  }
  gBS->FreePool(Handles);
}

INT64 ScalePointerSteps(INT32 *Accumulated, INT32 Movement, UINT64 Resolution, UINTN Cells) {
  // A device may leave an axis unreported (resolution 0); a huge resolution would overflow the unit.
  if (Resolution == 0 || Cells == 0 || Resolution > 0x7FFFFFFF) {
    *Accumulated = 0;
    return 0;
  }
  // With Resolution 4 and 80 cells, a movement of 6 gives 480 / 200 = 2 steps, and the 80 left
  // over goes back as 1 count. Division rounds toward zero, so leftward remainders stay negative.
  INT64 Sum = static_cast<INT64>(*Accumulated) + Movement;
  INT64 Scaled = Sum * static_cast<INT64>(Cells);
  INT64 Unit = static_cast<INT64>(Resolution) * 50;
  INT64 Steps = Scaled / Unit;
  INT64 Left = (Scaled - Steps * Unit) / static_cast<INT64>(Cells);
  if (Left > 0x7FFFFFFF) Left = 0x7FFFFFFF;
  if (Left < -0x7FFFFFFF) Left = -0x7FFFFFFF;
  *Accumulated = static_cast<INT32>(Left);
  return Steps;
}

UINT64 ClampPointerCell(UINT64 Position, INT64 Steps, UINT64 Low, UINT64 High) {
  // Signed, so a move below zero ends at Low instead of wrapping to a huge cell.
  INT64 Moved = static_cast<INT64>(Position) + Steps;
  if (Moved < static_cast<INT64>(Low)) return Low;
  if (Moved > static_cast<INT64>(High)) return High;
  return static_cast<UINT64>(Moved);
}

UINTN EditorWaitEvents(EFI_EVENT KeyEvent, const EDITOR_POINTER *Pointer, EFI_EVENT *Events) {
  Events[0] = KeyEvent;
  // Events needs room for two entries; the result says how many were filled.
  if (!Pointer->InUse || Pointer->Device->WaitForInput == nullptr) return 1;
  Events[1] = Pointer->Device->WaitForInput;
  return 2;
}
