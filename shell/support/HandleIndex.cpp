// Handle numbers and handle roles.
#include "shell/support/HandleIndex.h"

#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverSupport.h"
#include "uefi/Protocol/LoadedImage.h"

// Gives firmware handles small numbers that a user can type, and works out what each handle is to
// a driver or controller. The numbering half keeps one list, built on first lookup, and this
// counter both holds the next number and tells whether the list exists. Lookups ask the firmware
// again before they answer, because handles can vanish at any time. The role half keeps no state:
// ClassifyHandles takes a snapshot and gathers role bits, FindRelatedHandles filters it by a mask,
// and FindChildControllers runs that filter first for the drivers and then once per driver.
UINTN HandleIndexNext;

namespace {

LIST_LINK gHandleIndexList;

// TRUE while Handle is still in the firmware's handle database.
BOOLEAN HandleStillExists(EFI_HANDLE Handle) {
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) return FALSE;
  // Only the status matters, but the firmware allocated the array and leaves it to the caller to
  // free.
  PoolRelease(Protocols);
  return TRUE;
}

VOID EmptyIndexList() {
  // The static list head starts zeroed, and a null Next means it was never linked to itself. It
  // must be initialised before the list helpers may walk it.
  if (gHandleIndexList.Next == nullptr) {
    ListInit(&gHandleIndexList);
    return;
  }
  while (!ListIsEmpty(&gHandleIndexList)) {
    LIST_LINK *Link = ListFirst(&gHandleIndexList);
    ListUnlink(Link);
    // Link is the first member of HANDLE_INDEX_NODE, so its address is also that of the
    // allocation. The casts in the lookups below depend on the same layout.
    PoolRelease(Link);
  }
}

BOOLEAN AppendIndexNode(EFI_HANDLE Handle, UINTN Index) {
  auto *Node = static_cast<HANDLE_INDEX_NODE *>(PoolAllocZeroed(sizeof(HANDLE_INDEX_NODE)));
  if (Node == nullptr) return FALSE;
  Node->Handle = Handle;
  Node->Index = Index;
  ListAddTail(&gHandleIndexList, &Node->Link);
  return TRUE;
}

// The first lookup builds the list; later ones see a nonzero counter and skip the work.
BOOLEAN EnsureIndexBuilt() { return HandleIndexNext != 0 || BuildHandleIndex() == EFI_SUCCESS; }

// LocateHandle with a size query first; Count receives the number of handles. Null when none.
EFI_HANDLE *LocateIntoTerminatedArray(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID *Guid, UINTN *Count) {
  *Count = 0;
  UINTN Size = 0;
  EFI_STATUS Status = gBS->LocateHandle(Search, Guid, nullptr, &Size, nullptr);
  // With no buffer, "too small" is the only answer that means there are handles to fetch.
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  // One extra slot holds the closing null. Handles can come or go between the two calls: if the
  // set has grown, the second call fails and the result is null; if it has shrunk, Count follows
  // the updated Size.
  auto *Handles = static_cast<EFI_HANDLE *>(PoolAllocZeroed(Size + sizeof(EFI_HANDLE)));
  if (Handles == nullptr) return nullptr;
  if (EFI_ERROR(gBS->LocateHandle(Search, Guid, nullptr, &Size, Handles))) {
    PoolRelease(Handles);
    return nullptr;
  }
  *Count = Size / sizeof(EFI_HANDLE);
  Handles[*Count] = nullptr;
  return Handles;
}

// Returns Count, one past the last valid index, when Handle is absent; callers test for exactly
// that value.
UINTN PositionOf(EFI_HANDLE *Handles, UINTN Count, EFI_HANDLE Handle) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) return Index;
  }
  return Count;
}

// Handles and Roles are parallel arrays. A handle outside the snapshot, such as one created after
// it was taken, is ignored.
VOID Mark(EFI_HANDLE *Handles, HANDLE_ROLE *Roles, UINTN Count, EFI_HANDLE Handle, HANDLE_ROLE Bits) {
  UINTN Position = PositionOf(Handles, Count, Handle);
  if (Position < Count) Roles[Position] |= Bits;
}

// The newer and older forms of a protocol map to the same role. A protocol outside the table gives
// 0, which changes nothing when it is ORed in.
HANDLE_ROLE RoleOfProtocol(const EFI_GUID *Guid) {
  struct ROW {
    const EFI_GUID *Guid;
    HANDLE_ROLE Role;
  };
  static const ROW kRows[] = {
      {&gEfiLoadedImageProtocolGuid, HANDLE_ROLE_IMAGE},
      {&gEfiDriverBindingProtocolGuid, HANDLE_ROLE_DRIVER_BINDING},
      {&gEfiDriverConfiguration2ProtocolGuid, HANDLE_ROLE_DRIVER_CONFIG},
      {&gEfiDriverConfigurationProtocolGuid, HANDLE_ROLE_DRIVER_CONFIG},
      {&gEfiDriverDiagnostics2ProtocolGuid, HANDLE_ROLE_DRIVER_DIAG},
      {&gEfiDriverDiagnosticsProtocolGuid, HANDLE_ROLE_DRIVER_DIAG},
      {&gEfiComponentName2ProtocolGuid, HANDLE_ROLE_COMPONENT_NAME},
      {&gEfiComponentNameProtocolGuid, HANDLE_ROLE_COMPONENT_NAME},
      {&gEfiDevicePathProtocolGuid, HANDLE_ROLE_DEVICE},
  };
  for (const ROW &Row : kRows) {
    if (GuidEqual(Row.Guid, Guid)) return Row.Role;
  }
  return 0;
}

// Combined bits, since a handle seen in one of these positions is also a device: controller 0x500,
// child 0x900, parent 0x300. A bus driver is also a device driver, 0x18.
constexpr HANDLE_ROLE kDeviceController = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CONTROLLER;
constexpr HANDLE_ROLE kDeviceChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;
constexpr HANDLE_ROLE kDeviceParent = HANDLE_ROLE_DEVICE | HANDLE_ROLE_PARENT;
constexpr HANDLE_ROLE kBusDriver = HANDLE_ROLE_DEVICE_DRIVER | HANDLE_ROLE_BUS_DRIVER;

// Roles from the open records of one protocol on Handle, relative to Driver and/or Controller.
VOID MarkFromOpenRecords(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Driver, EFI_HANDLE Controller,
                         EFI_HANDLE *Handles, HANDLE_ROLE *Roles, UINTN Count) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Records = nullptr;
  UINTN RecordCount = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, Guid, &Records, &RecordCount))) return;
  for (UINTN Index = 0; Index < RecordCount; Index++) {
    const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Record = Records[Index];
    BOOLEAN ByDriver = (Record.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    BOOLEAN ByChild = (Record.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
    // With only a driver given, its own records tell everything. If it opened Handle by driver,
    // Handle gains 0x500 and the driver 0x8. If it opened Handle for a child, the driver gains
    // 0x18 and the record's ControllerHandle, which names the child in such a record, gains 0x900.
    if (Driver != nullptr && Controller == nullptr) {
      if (Record.AgentHandle != Driver) continue;
      if (ByDriver) {
        Mark(Handles, Roles, Count, Handle, kDeviceController);
        Mark(Handles, Roles, Count, Driver, HANDLE_ROLE_DEVICE_DRIVER);
      }
      if (ByChild) {
        Mark(Handles, Roles, Count, Handle, kDeviceController);
        Mark(Handles, Roles, Count, Driver, kBusDriver);
        Mark(Handles, Roles, Count, Record.ControllerHandle, kDeviceChild);
      }
    } else if (Controller != nullptr) {
      // Records on the controller itself show who manages it and which children were made from it.
      // When a driver is also given, the device driver and child bits are limited to that driver's
      // records.
      if (Handle == Controller) {
        Mark(Handles, Roles, Count, Handle, kDeviceController);
        if (ByDriver && (Driver == nullptr || Record.AgentHandle == Driver)) {
          Mark(Handles, Roles, Count, Record.AgentHandle, HANDLE_ROLE_DEVICE_DRIVER);
        }
        if (ByChild) {
          Mark(Handles, Roles, Count, Record.AgentHandle, kBusDriver);
          if (Driver == nullptr || Record.AgentHandle == Driver) {
            Mark(Handles, Roles, Count, Record.ControllerHandle, kDeviceChild);
          }
        }
      } else if (ByChild && Record.ControllerHandle == Controller) {
        Mark(Handles, Roles, Count, Handle, kDeviceParent);
      }
    }
  }
  PoolRelease(Records);
}

}  // namespace

EFI_STATUS BuildHandleIndex() {
  // The old nodes go first, so numbering restarts at 1 and a rebuild can give a handle a different
  // number.
  EmptyIndexList();
  HandleIndexNext = 1;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A node that cannot be made still uses up its number, so later numbers do not shift.
    AppendIndexNode(Handles[Index], HandleIndexNext++);
  }
  PoolRelease(Handles);
  return EFI_SUCCESS;
}

VOID FreeHandleIndex() {
  EmptyIndexList();
  HandleIndexNext = 0;
}

EFI_HANDLE HandleFromIndex(UINTN Index) {
  // Index 0 passes this test but matches no node, so it ends in null like any unknown number.
  if (!EnsureIndexBuilt() || Index >= HandleIndexNext) return nullptr;
  for (LIST_LINK *Link = ListFirst(&gHandleIndexList); !ListIsHead(&gHandleIndexList, Link); Link = ListNext(Link)) {
    auto *Node = reinterpret_cast<HANDLE_INDEX_NODE *>(Link);
    if (Node->Index != Index) continue;
    if (Node->Handle == nullptr) return nullptr;
    if (!HandleStillExists(Node->Handle)) {
      // The node stays with a null handle, so the number remains taken. If the firmware later
      // reuses the same handle value, IndexFromHandle will not match this node and gives a new
      // number.
      Node->Handle = nullptr;
      return nullptr;
    }
    return Node->Handle;
  }
  return nullptr;
}

// Returns 0 when there is no number to give, which cannot clash with a real one because numbering
// starts at 1.
UINTN IndexFromHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr || !EnsureIndexBuilt()) return 0;
  for (LIST_LINK *Link = ListFirst(&gHandleIndexList); !ListIsHead(&gHandleIndexList, Link); Link = ListNext(Link)) {
    auto *Node = reinterpret_cast<HANDLE_INDEX_NODE *>(Link);
    if (Node->Handle != Handle) continue;
    if (!HandleStillExists(Handle)) {
      // The dead node is dropped, but the counter is not moved back, so its number is not handed
      // out again before a rebuild.
      ListUnlink(Link);
      PoolRelease(Node);
      return 0;
    }
    return Node->Index;
  }
  // A live handle missing from the list appeared after it was built. It gets the next number, and
  // existing numbers stay as they are.
  if (!HandleStillExists(Handle)) return 0;
  UINTN Index = HandleIndexNext++;
  return AppendIndexNode(Handle, Index) ? Index : 0;
}

// A null Guid asks for every handle in the system.
EFI_HANDLE *GetHandlesWithProtocol(const EFI_GUID *Guid) {
  UINTN Count = 0;
  return LocateIntoTerminatedArray(Guid == nullptr ? AllHandles : ByProtocol, Guid, &Count);
}

// Merges the handles of a null-ended list of protocols and drops duplicates. If the first protocol
// gives 3 handles and the second gives 2, one of them shared, the buffer grows from 4 slots to 6,
// Total ends at 4 and slot 4 holds the null.
EFI_HANDLE *GetHandlesWithAnyProtocol(const EFI_GUID **Guids) {
  if (Guids == nullptr) return nullptr;
  PoolPtr<EFI_HANDLE> Combined;
  UINTN Total = 0;
  for (UINTN Which = 0; Guids[Which] != nullptr; Which++) {
    UINTN Count = 0;
    PoolPtr<EFI_HANDLE> Found(LocateIntoTerminatedArray(ByProtocol, Guids[Which], &Count));
    if (!Found) continue;
    auto *Grown = static_cast<EFI_HANDLE *>(PoolResize(!Combined ? 0 : (Total + 1) * sizeof(EFI_HANDLE),
                                                       (Total + Count + 1) * sizeof(EFI_HANDLE), Combined.Get()));
    if (Grown == nullptr) return nullptr;  // the old buffer is still held, and goes with Combined
    // A successful resize has already disposed of the old buffer, so ownership is dropped without
    // freeing before the new pointer is stored.
    Combined.Release();
    Combined.Reset(Grown);
    for (UINTN Index = 0; Index < Count; Index++) {
      // Only the first Total entries are compared, since the slots beyond them are not filled yet.
      if (PositionOf(Combined.Get(), Total, Found[Index]) == Total) Combined[Total++] = Found[Index];
    }
    Combined[Total] = nullptr;
  }
  if (Total == 0) return nullptr;
  return Combined.Release();
}

EFI_STATUS ClassifyHandles(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINTN *Count,
                           EFI_HANDLE **HandleBuffer, HANDLE_ROLE **RoleArray) {
  if (Count == nullptr || HandleBuffer == nullptr || RoleArray == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *HandleBuffer = nullptr;
  *RoleArray = nullptr;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> OwnedHandles(Handles);
  // Zeroed because roles are only ever ORed in. The outputs stay null until everything has
  // succeeded, and the scoped owners clean up on the early returns.
  PoolPtr<HANDLE_ROLE> Roles(static_cast<HANDLE_ROLE *>(PoolAllocZeroed((HandleCount + 1) * sizeof(HANDLE_ROLE))));
  if (!Roles) return EFI_OUT_OF_RESOURCES;
  // Examining one handle can add bits to others, such as the driver or child named in its records,
  // so no role is final until the whole loop has ended. A handle that vanished since the snapshot
  // is passed over but keeps its slot, which holds the two arrays in step.
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_GUID **Found = nullptr;
    UINTN ProtocolCount = 0;
    if (EFI_ERROR(gBS->ProtocolsPerHandle(Handles[Index], &Found, &ProtocolCount))) continue;
    PoolPtr<EFI_GUID *> Protocols(Found);
    for (UINTN Which = 0; Which < ProtocolCount; Which++) {
      Roles[Index] |= RoleOfProtocol(Protocols[Which]);
      if (DriverHandle != nullptr || ControllerHandle != nullptr) {
        MarkFromOpenRecords(Handles[Index], Protocols[Which], DriverHandle, ControllerHandle, Handles, Roles.Get(),
                            HandleCount);
      }
    }
  }
  *Count = HandleCount;
  *HandleBuffer = OwnedHandles.Release();
  *RoleArray = Roles.Release();
  return EFI_SUCCESS;
}

// Keeps the handles that carry all the bits of Mask: for 0x900, a role of 0x800 alone does not
// match. HandleBuffer may be null when only the number is wanted, and no match gives not found
// with Count 0.
EFI_STATUS FindRelatedHandles(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, HANDLE_ROLE Mask, UINTN *Count,
                              EFI_HANDLE **HandleBuffer) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (HandleBuffer != nullptr) *HandleBuffer = nullptr;
  // Child roles are asked for relative to a driver, so this mask is refused without one.
  if ((Mask & HANDLE_ROLE_CHILD) != 0 && DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  UINTN All = 0;
  EFI_HANDLE *HandleArray = nullptr;
  HANDLE_ROLE *RoleArray = nullptr;
  EFI_STATUS Status = ClassifyHandles(DriverHandle, ControllerHandle, &All, &HandleArray, &RoleArray);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> Handles(HandleArray);
  PoolPtr<HANDLE_ROLE> Roles(RoleArray);
  UINTN Matches = 0;
  for (UINTN Index = 0; Index < All; Index++) {
    if ((Roles[Index] & Mask) == Mask) Matches++;
  }
  if (Matches == 0) {
    Status = EFI_NOT_FOUND;
  } else if (HandleBuffer != nullptr) {
    auto *Out = static_cast<EFI_HANDLE *>(PoolAllocZeroed((Matches + 1) * sizeof(EFI_HANDLE)));
    if (Out == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      UINTN Next = 0;
      for (UINTN Index = 0; Index < All; Index++) {
        if ((Roles[Index] & Mask) == Mask) Out[Next++] = Handles[Index];
      }
      *HandleBuffer = Out;
    }
  }
  if (!EFI_ERROR(Status)) *Count = Matches;
  return Status;
}

EFI_STATUS FindChildControllers(EFI_HANDLE ControllerHandle, UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (Buffer != nullptr) *Buffer = nullptr;
  UINTN DriverCount = 0;
  EFI_HANDLE *DriverArray = nullptr;
  // Needing both bits keeps agents that manage the controller and also carry a driver binding, and
  // leaves out applications that merely opened it.
  constexpr HANDLE_ROLE kManagingDriver = HANDLE_ROLE_DRIVER_BINDING | HANDLE_ROLE_DEVICE_DRIVER;
  EFI_STATUS Status = FindRelatedHandles(nullptr, ControllerHandle, kManagingDriver, &DriverCount, &DriverArray);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> Drivers(DriverArray);
  UINTN AllCount = 0;
  // This array serves as storage for the result: it has room for every handle, and its old
  // contents are overwritten from the front.
  PoolPtr<EFI_HANDLE> Children(LocateIntoTerminatedArray(AllHandles, nullptr, &AllCount));
  if (!Children) return EFI_NOT_FOUND;
  UINTN Found = 0;
  for (UINTN Which = 0; Which < DriverCount; Which++) {
    UINTN ChildCount = 0;
    EFI_HANDLE *ChildArray = nullptr;
    if (EFI_ERROR(FindRelatedHandles(Drivers[Which], ControllerHandle, kDeviceChild, &ChildCount, &ChildArray))) {
      continue;
    }
    PoolPtr<EFI_HANDLE> DriverChildren(ChildArray);
    for (UINTN Index = 0; Index < ChildCount; Index++) {
      // A child reported by several drivers is stored once; only the Found entries written so far
      // are compared.
      if (PositionOf(Children.Get(), Found, DriverChildren[Index]) == Found) Children[Found++] = DriverChildren[Index];
    }
  }
  // Clears the leftover handles, including the closing slot. With 50 handles and 3 children, slots
  // 3 to 50 become null.
  for (UINTN Index = Found; Index <= AllCount; Index++) Children[Index] = nullptr;
  *Count = Found;
  // Drivers without children still give success, with Count 0 and a null Buffer.
  if (Buffer != nullptr && Found > 0) *Buffer = Children.Release();
  return EFI_SUCCESS;
}
