// The variable store behind GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo: the UEFI
// attribute rules and the space accounting, with persistence left to a commit callback so the rules can be
// tested without files or tables.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Uefi.h"

namespace host::runtime {

// Bytes every variable costs on top of its name (terminator included) and data; matches the record header
// of the store file, so the configured size really bounds that file's payload.
inline constexpr UINT64 kVariableOverhead = 32;

struct Variable {
  std::u16string Name;  // without the terminator
  EFI_GUID Guid;
  UINT32 Attributes;  // never carries EFI_VARIABLE_APPEND_WRITE
  std::vector<UINT8> Data;
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// Space one variable takes in its store.
UINT64 VariableFootprint(const Variable &Var);

// Called with every non-volatile variable as it will be after a change, before the change is made visible.
// A failure aborts the change; SetVariable then answers with that status.
using CommitNonVolatile = std::function<EFI_STATUS(const std::vector<Variable> &NonVolatile)>;

class VariableStore {
 public:
  // Capacity applies to each of the two stores (non-volatile and volatile) separately.
  explicit VariableStore(UINT64 Capacity, CommitNonVolatile Commit = {});

  // Loads non-volatile variables read from a store file; no commit. Kept even when they exceed the
  // capacity (nothing is dropped; the store then simply has no room left).
  void LoadNonVolatile(std::vector<Variable> Variables);

  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                         VOID *Data) const;
  EFI_STATUS GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const;
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data);
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining,
                               UINT64 *MaximumVariableSize) const;

  // Every variable in walk order (the order GetNextVariableName reports them).
  const std::vector<Variable> &Variables() const { return Variables_; }
  std::vector<Variable> NonVolatileVariables() const;

 private:
  UINT64 UsedBytes(bool NonVolatile) const;
  // Index of a variable, or -1.
  long Find(std::u16string_view Name, const EFI_GUID &Guid) const;
  EFI_STATUS Commit(std::vector<Variable> Next, bool TouchesNonVolatile);

  UINT64 Capacity_;
  CommitNonVolatile Commit_;
  std::vector<Variable> Variables_;
};

}  // namespace host::runtime
