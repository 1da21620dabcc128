/*
 * Reads firmware variables into pool buffers and looks up protocol interfaces and configuration
 * tables through the boot, runtime and system table globals.
 */
#include "HiiHelpers.h"

#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"

EFI_STATUS ReadVariableToPool(const CHAR16 *Name, const EFI_GUID *VendorGuid, VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size != nullptr) *Size = 0;
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, nullptr);
  // The zero-size probe should fail with the needed size; any other status, even success, goes
  // back with *Buffer null and *Size 0.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  VOID *Data = PoolAlloc(DataSize);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, VendorGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    // *Buffer is still null here, so the caller never sees the released pointer.
    PoolRelease(Data);
    return Status;
  }
  *Buffer = Data;
  if (Size != nullptr) *Size = DataSize;
  return Status;
}

VOID *LocateProtocolOrNull(const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol(Protocol, nullptr, &Interface) != EFI_SUCCESS) return nullptr;
  return Interface;
}

EFI_STATUS LookUpSystemConfigTable(const EFI_GUID *TableGuid, VOID **Table) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (GuidEqual(&gST->ConfigurationTable[Index].VendorGuid, TableGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  // *Table keeps its old value in this case.
  return EFI_NOT_FOUND;
}
