// Consoles, connecting every device, and the memory-usage bins kept for the next boot.
#include "BootLoad.h"
#include "BootPlatform.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Guid/DxeServices.h"
#include "uefi/Guid/HobList.h"
#include "uefi/Protocol/SimpleText.h"

namespace {

// Brings up the text consoles named by UEFI variables, points the system table at them, and sizes
// the memory bins for the next boot. AttachConsoleVariable walks a variable's multi-instance
// device path with TakeInstance, connects each instance and writes the variable back without those
// that failed. AttachStandardConsoles does this for the three active consoles before
// BindSystemConsoles looks for handles that carry the protocols. ConnectEverything wraps both
// around connecting all handles. UpdateMemoryTypeInformation stands apart: it compares this boot's
// memory use with the bins the boot started with.
const CHAR16 *const kConsoleNames[] = {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"};

constexpr UINTN kNodeHeader = 4;

UINT16 NodeLength(const UINT8 *Node) { return GetUnaligned16(Node + 2); }

// The end nodes are left out and only the shorter length is compared, so the test also holds when
// Path is itself the beginning of Prefix. With a 34-byte Path and a 22-byte Prefix, the first 18
// bytes decide.
BOOLEAN BeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  UINTN A = DevicePathByteSize(Path) - kNodeHeader;
  UINTN B = DevicePathByteSize(Prefix) - kNodeHeader;
  UINTN Shorter = A < B ? A : B;
  return MemoryCompare(Path, Prefix, Shorter) == 0;
}

// Where the controller of a display output ends: at an ACPI address node, or at a controller node directly
// followed by one. Null when the instance has neither.
const EFI_DEVICE_PATH_PROTOCOL *ControllerCut(const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Instance; !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_ADR_DP) return Node;
    // Node is not the end node here, so at least the end node follows and Next can be read.
    const EFI_DEVICE_PATH_PROTOCOL *Next = DevicePathNodeNext(Node);
    if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_CONTROLLER_DP && Next->Type == ACPI_DEVICE_PATH &&
        Next->SubType == ACPI_ADR_DP) {
      return Node;
    }
  }
  return nullptr;
}

// Connects one console instance; *Connected tells which prefix was tried (a new path the caller frees).
EFI_STATUS ConnectConsoleInstance(const EFI_DEVICE_PATH_PROTOCOL *Instance, EFI_DEVICE_PATH_PROTOCOL **Tried) {
  *Tried = nullptr;
  // USB class and WWID paths are short forms: they describe a device but not its place below a
  // root bridge, so they cannot be followed node by node and go through the host controllers
  // instead.
  if (Instance->Type == MESSAGING_DEVICE_PATH &&
      (Instance->SubType == MSG_USB_CLASS_DP || Instance->SubType == MSG_USB_WWID_DP)) {
    return ConnectUsbHostControllers(Instance);
  }
  const EFI_DEVICE_PATH_PROTOCOL *Cut = ControllerCut(Instance);
  if (Cut == nullptr) return ConnectDevicePathNodes(Instance, nullptr);
  // Cut points into Instance, so the difference is the length of the part to keep. A 12-byte ACPI
  // root node and a 6-byte PCI node before the cut give 18, and the new path takes 22 bytes with
  // its end node.
  UINTN Bytes = reinterpret_cast<const UINT8 *>(Cut) - reinterpret_cast<const UINT8 *>(Instance);
  auto *Controller = static_cast<UINT8 *>(PoolAlloc(Bytes + kNodeHeader));
  if (Controller == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Controller, Instance, Bytes);
  DevicePathSetEnd(Controller + Bytes);
  *Tried = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Controller);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = ConnectDevicePathNodes(*Tried, &Handle);
  // The display outputs are children that the controller's driver creates, so the controller
  // itself is connected, recursively, to bring them up.
  if (!EFI_ERROR(Status)) Status = gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
  // As along the path: a controller no driver takes is still reached.
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Kind indexes the name table unchecked, so the caller has to range-check it, and the order of the
// names must agree with values such as ConsoleConIn and ConsoleConOut.
EFI_STATUS ReadConsoleVariable(UINT32 Kind, UINT8 **Data, UINTN *Size) {
  return ReadVariableToPool(kConsoleNames[Kind], &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(Data), Size);
}

}  // namespace

// The instance at *Offset of a multi-instance path of Size bytes, as a new path ended by an end-of-entire
// node; *Offset moves past it. Null at the end or on a malformed path (the walk then stops).
EFI_DEVICE_PATH_PROTOCOL *TakeInstance(const UINT8 *Data, UINTN Size, UINTN *Offset) {
  UINTN Start = *Offset;
  UINTN At = Start;
  // Each length is checked against the bytes left, so At stays within Size and the unsigned
  // subtraction cannot wrap, provided the caller's offset is within Size too.
  while (Size - At >= kNodeHeader) {
    UINT16 Length = NodeLength(Data + At);
    // A length below the header size is refused because a zero would keep the walk on the same
    // node forever.
    if (Length < kNodeHeader || Length > Size - At) return nullptr;
    if (Data[At] == END_DEVICE_PATH_TYPE) {
      BOOLEAN Last = Data[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // For an 18-byte instance at offset 0, At is 18 here: the copy takes 22 bytes, and *Offset
      // becomes 22 when another instance follows or Size when this was the last.
      auto *Instance = static_cast<UINT8 *>(PoolAlloc(At - Start + kNodeHeader));
      if (Instance == nullptr) return nullptr;
      MemoryCopy(Instance, Data + Start, At - Start);
      DevicePathSetEnd(Instance + (At - Start));
      *Offset = Last ? Size : At + Length;
      return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Instance);
    }
    At += Length;
  }
  // Each null return leaves *Offset where it was, so a caller must leave its loop on null or it
  // would read the same place again.
  return nullptr;
}

// Appends Instance to a multi-instance buffer of *Size bytes (an end-of-instance node between instances).
BOOLEAN AppendInstance(UINT8 **Paths, UINTN *Size, const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  // This size counts the end node, so the buffer is a complete path after each append. On failure
  // *Paths and *Size are unchanged and the caller still owns the old buffer.
  UINTN Bytes = DevicePathByteSize(Instance);
  auto *Grown = static_cast<UINT8 *>(PoolResize(*Size, *Size + Bytes, *Paths));
  if (Grown == nullptr) return FALSE;
  // The subtype is the second byte of the 4-byte end node, hence *Size - 3. An empty buffer has no
  // earlier end node to change.
  if (*Size != 0) Grown[*Size - kNodeHeader + 1] = 0x01;  // the previous end becomes end-of-instance
  MemoryCopy(Grown + *Size, Instance, Bytes);
  *Paths = Grown;
  *Size += Bytes;
  return TRUE;
}

// Copies the instances that do not match into a new path, which the caller frees; Paths itself is
// not changed. The result is null when no instance remains. A malformed tail ends the walk, and
// what was kept up to there is returned.
EFI_DEVICE_PATH_PROTOCOL *RemoveMatchingInstances(const EFI_DEVICE_PATH_PROTOCOL *Paths,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Paths == nullptr || Instance == nullptr) return nullptr;
  const auto *Data = reinterpret_cast<const UINT8 *>(Paths);
  UINTN Size = DevicePathByteSize(Paths);
  UINT8 *Kept = nullptr;
  UINTN KeptSize = 0;
  UINTN Offset = 0;
  while (Offset < Size) {
    EFI_DEVICE_PATH_PROTOCOL *One = TakeInstance(Data, Size, &Offset);
    if (One == nullptr) break;
    if (!BeginsWith(One, Instance) && !AppendInstance(&Kept, &KeptSize, One)) {
      PoolRelease(One);
      PoolRelease(Kept);
      return nullptr;
    }
    PoolRelease(One);
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Kept);
}

// One reachable instance is enough for success; EFI_NOT_FOUND means none could be connected, and
// EFI_UNSUPPORTED that the variable could not be read.
EFI_STATUS AttachConsoleVariable(UINT32 Kind) {
  if (Kind >= ARRAY_SIZE(kConsoleNames)) return EFI_INVALID_PARAMETER;
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (ReadConsoleVariable(Kind, &Data, &Size) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  BOOLEAN Any = FALSE;
  UINTN Offset = 0;
  while (Offset < Size) {
    EFI_DEVICE_PATH_PROTOCOL *Instance = TakeInstance(Data, Size, &Offset);
    if (Instance == nullptr) break;
    EFI_DEVICE_PATH_PROTOCOL *Tried = nullptr;
    if (!EFI_ERROR(ConnectConsoleInstance(Instance, &Tried))) {
      Any = TRUE;
    } else {
      // A device that cannot be reached leaves the variable, so the next boot does not try it again.
      UINT8 *Current = nullptr;
      UINTN CurrentSize = 0;
      // The variable is read again because Data dates from before the walk. An earlier turn of the
      // loop may have removed an instance already, and writing back from Data would restore it.
      if (ReadConsoleVariable(Kind, &Current, &CurrentSize) == EFI_SUCCESS &&
          DevicePathIsWellFormed(Current, CurrentSize, nullptr)) {
        // When only the controller part was tried, that prefix is removed, which takes out every
        // instance behind the same controller and not just the current one.
        EFI_DEVICE_PATH_PROTOCOL *Rest = RemoveMatchingInstances(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Current),
                                                                 Tried != nullptr ? Tried : Instance);
        // A size of zero makes SetVariable delete the variable, which is how the removal of its
        // last instance is stored.
        gRT->SetVariable(kConsoleNames[Kind], &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                         Rest == nullptr ? 0 : DevicePathByteSize(Rest), Rest);
        PoolRelease(Rest);
      }
      PoolRelease(Current);
    }
    PoolRelease(Tried);
    PoolRelease(Instance);
  }
  PoolRelease(Data);
  return Any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// TRUE means the two system table fields were changed, so that the caller knows the table checksum
// is stale. FALSE covers both a console that is still valid and one for which no instance has a
// handle with the protocol.
BOOLEAN BindSystemConsoles(const CHAR16 *Name, const EFI_GUID *Protocol, EFI_HANDLE *HandleField,
                           VOID **InterfaceField) {
  VOID *Current = nullptr;
  // The present console stays only if its handle still yields the very interface in the table; a
  // driver that was reconnected may have installed another one.
  if (*HandleField != nullptr && gBS->HandleProtocol(*HandleField, Protocol, &Current) == EFI_SUCCESS &&
      Current == *InterfaceField) {
    return FALSE;
  }
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (ReadVariableToPool(Name, &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Data), &Size) != EFI_SUCCESS) {
    return FALSE;
  }
  BOOLEAN Bound = FALSE;
  UINTN Offset = 0;
  while (!Bound && Offset < Size) {
    EFI_DEVICE_PATH_PROTOCOL *Instance = TakeInstance(Data, Size, &Offset);
    if (Instance == nullptr) break;
    // LocateDevicePath moves the pointer it is given, so a second pointer is passed and Instance
    // keeps the address to free.
    EFI_DEVICE_PATH_PROTOCOL *Cursor = Instance;
    EFI_HANDLE Handle = nullptr;
    VOID *Interface = nullptr;
    if (gBS->LocateDevicePath(Protocol, &Cursor, &Handle) == EFI_SUCCESS &&
        gBS->HandleProtocol(Handle, Protocol, &Interface) == EFI_SUCCESS) {
      *HandleField = Handle;
      *InterfaceField = Interface;
      if (GuidEqual(Protocol, &gEfiSimpleTextOutProtocolGuid)) {
        auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Interface);
        // Mode -1 says that no text mode is set yet. Mode 0, the 80 by 25 mode each text output
        // has to support, makes the console usable.
        if (Out->Mode != nullptr && Out->Mode->Mode == -1) Out->SetMode(Out, 0);
      }
      Bound = TRUE;
    }
    PoolRelease(Instance);
  }
  PoolRelease(Data);
  return Bound;
}

EFI_STATUS AttachStandardConsoles() {
  BOOLEAN Attached = FALSE;
  const UINT32 kKinds[] = {ConsoleConOut, ConsoleConIn, ConsoleErrOut};
  for (UINT32 Kind : kKinds) {
    if (!EFI_ERROR(AttachConsoleVariable(Kind))) Attached = TRUE;
  }
  BOOLEAN Changed = FALSE;
  // The compound assignment runs each call whatever Changed holds; a short-circuit OR would skip
  // the later consoles once one had changed.
  Changed |= BindSystemConsoles(u"ConIn", &gEfiSimpleTextInProtocolGuid, &gST->ConsoleInHandle,
                                reinterpret_cast<VOID **>(&gST->ConIn));
  Changed |= BindSystemConsoles(u"ConOut", &gEfiSimpleTextOutProtocolGuid, &gST->ConsoleOutHandle,
                                reinterpret_cast<VOID **>(&gST->ConOut));
  Changed |= BindSystemConsoles(u"ErrOut", &gEfiSimpleTextOutProtocolGuid, &gST->StandardErrorHandle,
                                reinterpret_cast<VOID **>(&gST->StdErr));
  if (Changed) {
    UINT32 Crc = 0;
    // The checksum is defined over the header with its own field at zero, so the field is cleared
    // before the calculation.
    gST->Hdr.CRC32 = 0;
    gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
    gST->Hdr.CRC32 = Crc;
  }
  return Attached ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Repeats connecting and dispatching until the dispatcher starts nothing more. Without the DXE
// services table there is a single pass. Results of single connections are ignored, as many
// handles have no driver to take them.
EFI_STATUS ConnectEverything() {
  AttachStandardConsoles();
  DXE_SERVICES *Dxe = nullptr;
  if (LookUpSystemConfigTable(&gDxeServicesTableGuid, reinterpret_cast<VOID **>(&Dxe)) != EFI_SUCCESS) Dxe = nullptr;
  for (;;) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
      PoolRelease(Handles);
    }
    // New drivers found by the dispatcher may manage controllers connected before: go round again.
    if (Dxe == nullptr || Dxe->Dispatch == nullptr || Dxe->Dispatch() != EFI_SUCCESS) break;
  }
  // Consoles whose drivers were started in the loop can only be attached and bound now.
  AttachStandardConsoles();
  return EFI_SUCCESS;
}

VOID UpdateMemoryTypeInformation() {
  const EFI_HOB_GENERIC_HEADER *Hob = nullptr;
  if (LookUpSystemConfigTable(&gHobListGuid, reinterpret_cast<VOID **>(const_cast<EFI_HOB_GENERIC_HEADER **>(&Hob))) !=
          EFI_SUCCESS ||
      Hob == nullptr || Hob->HobType != EFI_HOB_TYPE_HANDOFF) {
    return;
  }
  UINT32 BootMode = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Hob)->BootMode;
  if (BootMode == BOOT_IN_RECOVERY_MODE) return;
  BOOLEAN Exists = FALSE;
  if (BootMode != BOOT_WITH_DEFAULT_SETTINGS) {
    UINTN Size = 0;
    // With a zero size and no buffer, an existing variable answers EFI_BUFFER_TOO_SMALL, so its
    // presence is learned without reading it.
    Exists = gRT->GetVariable(u"MemoryTypeInformation", &gMemoryTypeInformationGuid, nullptr, &Size, nullptr) ==
             EFI_BUFFER_TOO_SMALL;
  }
  const MEMORY_TYPE_BIN *Current = nullptr;
  if (LookUpSystemConfigTable(&gMemoryTypeInformationGuid,
                              reinterpret_cast<VOID **>(const_cast<MEMORY_TYPE_BIN **>(&Current))) != EFI_SUCCESS ||
      Current == nullptr) {
    return;
  }
  const EFI_HOB_GUID_TYPE *Found = nullptr;
  // The 8 bytes are the generic HOB header; a shorter length, above all zero, would stop the walk
  // from advancing.
  for (const EFI_HOB_GENERIC_HEADER *At = Hob; At->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && At->HobLength >= 8;
       At = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(At) + At->HobLength)) {
    const auto *Guided = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(At);
    if (At->HobType == EFI_HOB_TYPE_GUID_EXTENSION && At->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(&Guided->Name, &gMemoryTypeInformationGuid)) {
      Found = Guided;
      break;
    }
  }
  if (Found == nullptr) return;
  UINTN DataSize = Found->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  UINTN Bins = DataSize / sizeof(MEMORY_TYPE_BIN);
  // The bins follow the GUID header directly. They are changed in a copy, so the HOB keeps this
  // boot's values.
  auto *Updated = static_cast<MEMORY_TYPE_BIN *>(PoolAllocCopy(DataSize, Found + 1));
  if (Updated == nullptr) return;
  BOOLEAN Changed = FALSE;
  // Type 15 ends a table. The HOB data is also bounded by its length, while the search in Current
  // relies on that end entry alone.
  for (UINTN Index = 0; Index < Bins && Updated[Index].Type != 15; Index++) {
    const MEMORY_TYPE_BIN *Use = Current;
    while (Use->Type != 15 && Use->Type != Updated[Index].Type) Use++;
    if (Use->Type == 15) continue;
    UINT32 Before = Updated[Index].NumberOfPages;
    UINT32 Used = Use->NumberOfPages;
    UINT32 Next = Before;
    // A bin grows to 1.25 times the use once the use exceeds it: 100 pages with 120 used become
    // 150. With 80 used, 100 stays. With 40 used, 60 is below 100, and the bin shrinks to 50, but
    // only when booting with default settings.
    if (Used + Used / 2 < Before) {
      Next = BootMode == BOOT_WITH_DEFAULT_SETTINGS ? Used + Used / 4 : Before;
    } else if (Before < Used) {
      Next = Used + Used / 4;
    }
    // Small bins are raised to 4 pages, while an empty one stays at 0.
    if (Next >= 1 && Next <= 3) Next = 4;
    if (Next != Before) Changed = TRUE;
    Updated[Index].NumberOfPages = Next;
  }
  // A missing variable is written even if no bin changed, so the next boot finds one.
  if (Changed || !Exists || BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    gRT->SetVariable(u"MemoryTypeInformation", &gMemoryTypeInformationGuid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, DataSize, Updated);
  }
  PoolRelease(Updated);
}
