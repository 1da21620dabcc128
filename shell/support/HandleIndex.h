// Handle numbers (stable for the shell's lifetime, typed and shown in hexadecimal) and the roles of
// handles relative to a driver or a controller, derived from protocols and open-protocol records.
// Every array returned is pool memory the caller frees.
#pragma once
#include "uefi/Uefi.h"
#include "library/lists/Lists.h"

struct HANDLE_INDEX_NODE {
  LIST_LINK Link;
  EFI_HANDLE Handle;  // null once the handle is gone
  UINTN Index;        // from 1, never reused
};

typedef UINTN HANDLE_ROLE;
inline constexpr HANDLE_ROLE HANDLE_ROLE_IMAGE = 0x2;
inline constexpr HANDLE_ROLE HANDLE_ROLE_DRIVER_BINDING = 0x4;
inline constexpr HANDLE_ROLE HANDLE_ROLE_DEVICE_DRIVER = 0x8;
inline constexpr HANDLE_ROLE HANDLE_ROLE_BUS_DRIVER = 0x10;
inline constexpr HANDLE_ROLE HANDLE_ROLE_DRIVER_CONFIG = 0x20;
inline constexpr HANDLE_ROLE HANDLE_ROLE_DRIVER_DIAG = 0x40;
inline constexpr HANDLE_ROLE HANDLE_ROLE_COMPONENT_NAME = 0x80;
inline constexpr HANDLE_ROLE HANDLE_ROLE_DEVICE = 0x100;
inline constexpr HANDLE_ROLE HANDLE_ROLE_PARENT = 0x200;
inline constexpr HANDLE_ROLE HANDLE_ROLE_CONTROLLER = 0x400;
inline constexpr HANDLE_ROLE HANDLE_ROLE_CHILD = 0x800;

// The next number to give; 0 while the list has not been built.
extern UINTN HandleIndexNext;

EFI_STATUS BuildHandleIndex();
EFI_HANDLE HandleFromIndex(UINTN Index);
UINTN IndexFromHandle(EFI_HANDLE Handle);
// Frees the list (NextIndex back to 0).
VOID FreeHandleIndex();

// Null-ended arrays, or null when there is none.
EFI_HANDLE *GetHandlesWithProtocol(const EFI_GUID *Guid);
EFI_HANDLE *GetHandlesWithAnyProtocol(const EFI_GUID **Guids);

EFI_STATUS ClassifyHandles(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINTN *Count,
                           EFI_HANDLE **HandleBuffer, HANDLE_ROLE **RoleArray);
EFI_STATUS FindRelatedHandles(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, HANDLE_ROLE Mask, UINTN *Count,
                              EFI_HANDLE **HandleBuffer);
EFI_STATUS FindChildControllers(EFI_HANDLE ControllerHandle, UINTN *Count, EFI_HANDLE **Buffer);
