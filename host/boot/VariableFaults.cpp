/*
 * Replaces GetVariable and SetVariable in the runtime services table with wrappers that count
 * calls and make one chosen call fail, passing the others to the saved originals. Arming a fault
 * or asking for a call count installs the wrappers if they are not in place, so counting starts
 * there. Each kind of call has its own slot in the shared state, indexed by the VariableCall
 * value, and a shutdown hook resets it all.
 */
#include "host/boot/VariableFaults.h"

#include "host/Firmware.h"

namespace host::boot {
namespace {

struct Fault {
  UINTN Remaining = 0;  // 0: none armed
  EFI_STATUS Status = EFI_SUCCESS;
  std::u16string Name;
  bool Happened = false;
  UINTN Calls = 0;
};

struct State {
  EFI_SYSTEM_TABLE *Table = nullptr;  // the platform the wrappers are installed on
  decltype(EFI_RUNTIME_SERVICES::GetVariable) Get = nullptr;
  decltype(EFI_RUNTIME_SERVICES::SetVariable) Set = nullptr;
  Fault Faults[2];
};

State &Current() {
  static State Instance;
  return Instance;
}

// True when this call is the one to fail.
bool Trips(Fault &F, const CHAR16 *Name) {
  F.Calls++;
  if (F.Remaining == 0) return false;
  // With N = 2 and a name, calls for other names leave Remaining at 2; the first match lowers it
  // to 1 and passes, the second reaches 0 and fails. At 0 the fault is spent.
  if (!F.Name.empty() && (Name == nullptr || F.Name != std::u16string(Name))) return false;
  if (--F.Remaining != 0) return false;
  F.Happened = true;
  return true;
}

EFI_STATUS FaultyGet(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  Fault &F = Current().Faults[static_cast<int>(VariableCall::Get)];
  if (Trips(F, Name)) return F.Status;
  return Current().Get(Name, Guid, Attributes, Size, Data);
}

EFI_STATUS FaultySet(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size, const VOID *Data) {
  Fault &F = Current().Faults[static_cast<int>(VariableCall::Set)];
  if (Trips(F, Name)) return F.Status;
  return Current().Set(Name, Guid, Attributes, Size, Data);
}

// Puts the wrappers in front of the platform's variable services once per boot.
void Wrap() {
  State &S = Current();
  EFI_SYSTEM_TABLE *Table = host::SystemTable();
  // Wrapping twice would save FaultyGet as the original and make it call itself without end.
  if (S.Table == Table && Table->RuntimeServices->GetVariable == FaultyGet) return;
  static bool HookAdded = false;
  if (!HookAdded) {
    HookAdded = true;
    host::AddShutdownHook([] { Current() = State{}; });
  }
  S = State{};
  S.Table = Table;
  S.Get = Table->RuntimeServices->GetVariable;
  S.Set = Table->RuntimeServices->SetVariable;
  Table->RuntimeServices->GetVariable = FaultyGet;
  Table->RuntimeServices->SetVariable = FaultySet;
  host::UpdateTableCrc(&Table->RuntimeServices->Hdr);
}

}  // namespace

void FailVariableCall(VariableCall Which, UINTN N, EFI_STATUS Status, const std::u16string &Name) {
  Wrap();
  Fault &F = Current().Faults[static_cast<int>(Which)];
  F.Remaining = N;
  F.Status = Status;
  F.Name = Name;
  F.Happened = false;
}

bool VariableFailureHappened(VariableCall Which) { return Current().Faults[static_cast<int>(Which)].Happened; }

UINTN VariableCallCount(VariableCall Which) {
  Wrap();
  return Current().Faults[static_cast<int>(Which)].Calls;
}

}  // namespace host::boot
