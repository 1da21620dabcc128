// The variable-lock protocol: lock requests are recorded; once EnforceVariableLocks is called, SetVariable of a
// locked variable answers EFI_WRITE_PROTECTED and later requests EFI_ACCESS_DENIED.
#include <cstring>

#include "host/Firmware.h"
#include "host/platform/PlatformInternal.h"
#include "uefi/Protocol/VariableLock.h"

namespace host::platform {
namespace {

// Filled by RequestToLock and read by the SetVariable wrapper; it holds for one boot, since Forget
// empties it at Shutdown and at the next install.
std::vector<LockRequest> gRequests;
bool gEnforced = false;
decltype(EFI_RUNTIME_SERVICES::SetVariable) gUnlockedSetVariable = nullptr;

// The whole name and the GUID must both match. Null arguments count as not locked, so
// LockedSetVariable passes them on and the wrapped service answers for them.
bool Locked(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return false;
  for (const LockRequest &R : gRequests)
    if (R.Name == Name && std::memcmp(&R.Guid, Guid, sizeof *Guid) == 0) return true;
  return false;
}

EFI_STATUS LockedSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                             const VOID *Data) {
  if (Locked(Name, Guid)) return EFI_WRITE_PROTECTED;
  return gUnlockedSetVariable(Name, Guid, Attributes, DataSize, Data);
}

// Arguments are checked first, so a bad request gets EFI_INVALID_PARAMETER even after enforcement.
// A repeated request succeeds but is recorded once.
EFI_STATUS RequestToLock(const VARIABLE_LOCK_PROTOCOL *, const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (gEnforced) return EFI_ACCESS_DENIED;
  if (!Locked(VariableName, VendorGuid)) gRequests.push_back({VariableName, *VendorGuid});
  return EFI_SUCCESS;
}

VARIABLE_LOCK_PROTOCOL gLock = {RequestToLock};

void Forget() {
  gRequests.clear();
  gEnforced = false;
  gUnlockedSetVariable = nullptr;
}

}  // namespace

EFI_STATUS InstallVariableLock() {
  // The static registers the hook once per process, however many boots call this function.
  static const int Hook = host::AddShutdownHook(Forget);
  (void)Hook;
  Forget();
  EFI_HANDLE Handle = nullptr;
  return host::SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gVariableLockProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &gLock);
}

const std::vector<LockRequest> &LockRequests() { return gRequests; }

// Call this after runtime::Install, which writes its own SetVariable into the table and would
// replace the wrapper.
EFI_STATUS EnforceVariableLocks() {
  EFI_RUNTIME_SERVICES *Rt = host::SystemTable()->RuntimeServices;
  // A second pass would save LockedSetVariable as its own target, and a write to an unlocked
  // variable would then recurse without end.
  if (gEnforced) return EFI_SUCCESS;
  if (Rt->SetVariable == nullptr) return EFI_NOT_READY;
  gUnlockedSetVariable = Rt->SetVariable;
  Rt->SetVariable = LockedSetVariable;
  // The header's CRC covers the function pointers, so it is recomputed after the swap.
  host::UpdateTableCrc(&Rt->Hdr);
  gEnforced = true;
  return EFI_SUCCESS;
}

}  // namespace host::platform
