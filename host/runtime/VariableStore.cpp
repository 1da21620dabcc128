/*
 * Keeps volatile and non-volatile variables in one in-memory list, whose order is also the
 * enumeration order, and applies the attribute and size rules to it. Lookups go by name and GUID
 * together. A write is checked in full first; it then changes the list in place, or, for a
 * non-volatile variable with a callback set, changes a copy that becomes the list once the
 * callback has accepted it. Space is summed from the list on demand, separately for each kind, so
 * there is no running total to keep in step.
 */
#include "host/runtime/VariableStore.h"

#include <cstring>
#include <utility>

#include "uefi/Guid/HardwareErrorVariable.h"

namespace host::runtime {
namespace {

// Tested before the check for unknown bits, which would otherwise answer EFI_INVALID_PARAMETER for
// them instead of EFI_UNSUPPORTED.
constexpr UINT32 kAuthenticatedBits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kStoredBits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
// A hardware error record has to carry all four storable attributes, hence the same value.
constexpr UINT32 kHardwareErrorBits = kStoredBits;

// Reads a caller's name, looking at no more than MaxChars characters (terminator included). False when no
// terminator lies within them: such a name is longer than anything the store can hold.
bool ReadBoundedName(const CHAR16 *Name, UINT64 MaxChars, std::u16string_view *Out) {
  // With MaxChars 0 the name is not touched at all. On success the view points into the caller's
  // buffer, so it is valid only as long as that is.
  for (UINT64 I = 0; I < MaxChars; ++I) {
    if (Name[I] == 0) {
      *Out = std::u16string_view(Name, I);
      return true;
    }
  }
  return false;
}

// A four-character name takes (4 + 1) * 2 = 10 bytes.
UINT64 NameBytes(std::u16string_view Name) { return (Name.size() + 1) * sizeof(CHAR16); }

}  // namespace

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

UINT64 VariableFootprint(const Variable &Var) { return kVariableOverhead + NameBytes(Var.Name) + Var.Data.size(); }

// Without a callback, non-volatile changes are applied in memory just like volatile ones.
VariableStore::VariableStore(UINT64 Capacity, CommitNonVolatile Commit)
    : Capacity_(Capacity), Commit_(std::move(Commit)) {}

// Replaces the non-volatile variables held so far and keeps the volatile ones, which move behind
// the loaded ones in walk order. The loaded list is taken as it is, without checks for attributes
// or duplicates.
void VariableStore::LoadNonVolatile(std::vector<Variable> Loaded) {
  std::vector<Variable> Volatile;
  for (Variable &Var : Variables_)
    if (!(Var.Attributes & EFI_VARIABLE_NON_VOLATILE)) Volatile.push_back(std::move(Var));
  Variables_ = std::move(Loaded);
  for (Variable &Var : Volatile) Variables_.push_back(std::move(Var));
}

std::vector<Variable> VariableStore::NonVolatileVariables() const {
  std::vector<Variable> Out;
  for (const Variable &Var : Variables_)
    if (Var.Attributes & EFI_VARIABLE_NON_VOLATILE) Out.push_back(Var);
  return Out;
}

UINT64 VariableStore::UsedBytes(bool NonVolatile) const {
  UINT64 Used = 0;
  for (const Variable &Var : Variables_)
    if (((Var.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) Used += VariableFootprint(Var);
  return Used;
}

// Names must match exactly, case included. The index holds only until the list changes.
long VariableStore::Find(std::u16string_view Name, const EFI_GUID &Guid) const {
  for (size_t I = 0; I < Variables_.size(); ++I)
    if (Variables_[I].Name == Name && SameGuid(Variables_[I].Guid, Guid)) return static_cast<long>(I);
  return -1;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                      VOID *Data) const {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string_view Key;
  if (!ReadBoundedName(Name, Capacity_ / sizeof(CHAR16) + 1, &Key) || Key.empty()) return EFI_NOT_FOUND;
  long Index = Find(Key, *Guid);
  if (Index < 0) return EFI_NOT_FOUND;
  const Variable &Var = Variables_[Index];
  // Comes before the null check on Data, so a caller can ask for the size with *DataSize 0 and no
  // buffer; the attributes are filled in on that path too.
  if (*DataSize < Var.Data.size()) {
    *DataSize = Var.Data.size();
    if (Attributes != nullptr) *Attributes = Var.Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Data, Var.Data.data(), Var.Data.size());
  *DataSize = Var.Data.size();
  if (Attributes != nullptr) *Attributes = Var.Attributes;
  return EFI_SUCCESS;
}

// The caller's last name and GUID are the only cursor; the store remembers no position between
// calls.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string_view Current;
  // The buffer size bounds the search for the terminator, so a name that does not end inside the
  // buffer is refused.
  if (!ReadBoundedName(Name, *NameSize / sizeof(CHAR16), &Current)) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  // An empty name starts the walk at the first variable, and the GUID is then not read.
  if (!Current.empty()) {
    long Index = Find(Current, *Guid);
    // Also the answer when the variable the walk stood on has been deleted in the meantime.
    if (Index < 0) return EFI_INVALID_PARAMETER;
    Next = static_cast<size_t>(Index) + 1;
  }
  if (Next >= Variables_.size()) return EFI_NOT_FOUND;
  const Variable &Var = Variables_[Next];
  UINT64 Needed = NameBytes(Var.Name);
  // Name and GUID stay untouched here, so the same step can be repeated with a larger buffer.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Var.Name.c_str(), Needed);
  *Guid = Var.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      const VOID *Data) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes & kAuthenticatedBits) return EFI_UNSUPPORTED;
  if (Attributes & ~(kStoredBits | EFI_VARIABLE_APPEND_WRITE)) return EFI_INVALID_PARAMETER;
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes this one write and not the variable, so it is removed before attributes are
  // compared or stored.
  const UINT32 Wanted = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // No attributes means deletion, which has no combination to check.
  if (Wanted != 0) {
    // Runtime access needs boot-service access, and so does anything stored (NV or a hardware error record).
    if (!(Wanted & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
    if (Wanted & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
      if (Wanted != kHardwareErrorBits || !SameGuid(*Guid, gEfiHardwareErrorVariableGuid)) return EFI_INVALID_PARAMETER;
    }
  }
  // Room for name and data together: 65536 bytes of capacity leave 65504. The test keeps a
  // capacity below the overhead from wrapping.
  const UINT64 MaximumSize = Capacity_ > kVariableOverhead ? Capacity_ - kVariableOverhead : 0;
  std::u16string_view Key;
  if (!ReadBoundedName(Name, MaximumSize / sizeof(CHAR16) + 1, &Key)) return EFI_INVALID_PARAMETER;
  if (Key.empty()) return EFI_INVALID_PARAMETER;
  // Bounding DataSize alone first keeps the sums further down from overflowing.
  if (DataSize > MaximumSize) return EFI_INVALID_PARAMETER;

  const long Index = Find(Key, *Guid);
  // An existing variable cannot change its attributes through a write; zero passes because it
  // deletes.
  if (Index >= 0 && Wanted != 0 && Wanted != Variables_[Index].Attributes) return EFI_INVALID_PARAMETER;
  // Has to precede the deletion test, which would take the missing data as a request to delete. It
  // succeeds even when no such variable exists.
  if (Append && DataSize == 0) return EFI_SUCCESS;
  const bool Delete = Wanted == 0 || DataSize == 0;
  if (Index < 0 && Delete) return EFI_NOT_FOUND;

  // Only a change to a committed non-volatile variable needs the next contents built aside first: the
  // commit may fail, and then nothing may have changed. Any other change cannot fail once checked.
  auto NeedsCommit = [&](UINT32 Attrs) { return (Attrs & EFI_VARIABLE_NON_VOLATILE) != 0 && Commit_; };
  if (Delete) {
    const bool NonVolatile = (Variables_[Index].Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    if (!NeedsCommit(Variables_[Index].Attributes)) {
      Variables_.erase(Variables_.begin() + Index);
      return EFI_SUCCESS;
    }
    // The copy has the same order, so Index is valid in it as well.
    std::vector<Variable> Next = Variables_;
    Next.erase(Next.begin() + Index);
    return Commit(std::move(Next), NonVolatile);
  }

  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  const UINT32 Kept = Index >= 0 ? Variables_[Index].Attributes : Wanted;
  // A replacement drops the old data, so only an append counts it towards the new size.
  const UINT64 KeptData = Index >= 0 && Append ? Variables_[Index].Data.size() : 0;
  const UINT64 OldFootprint = Index >= 0 ? VariableFootprint(Variables_[Index]) : 0;
  if (NameBytes(Key) + KeptData + DataSize > MaximumSize) return EFI_INVALID_PARAMETER;

  const bool NonVolatile = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0;
  const UINT64 NewFootprint = kVariableOverhead + NameBytes(Key) + KeptData + DataSize;
  // Only growth is checked, so a store loaded beyond its capacity still accepts writes that shrink
  // a variable or keep its size. With capacity 100, 90 used and an old footprint of 40, a new one
  // of 45 gives 95 and fits, while 55 gives 105 and fails.
  if (NewFootprint > OldFootprint && UsedBytes(NonVolatile) - OldFootprint + NewFootprint > Capacity_)
    return EFI_OUT_OF_RESOURCES;
  auto Apply = [&](std::vector<Variable> &List) {
    // An existing variable keeps its place in the walk; a new one goes to the end.
    if (Index >= 0) {
      std::vector<UINT8> &Stored = List[Index].Data;
      if (!Append) Stored.clear();
      Stored.insert(Stored.end(), Bytes, Bytes + DataSize);
    } else {
      List.push_back({std::u16string(Key), *Guid, Wanted, std::vector<UINT8>(Bytes, Bytes + DataSize)});
    }
  };
  if (!NeedsCommit(Kept)) {
    Apply(Variables_);
    return EFI_SUCCESS;
  }

  std::vector<Variable> Next = Variables_;
  Apply(Next);
  return Commit(std::move(Next), NonVolatile);
}

// Takes the complete next list, volatile variables included, but passes just the non-volatile ones
// to the callback.
EFI_STATUS VariableStore::Commit(std::vector<Variable> Next, bool TouchesNonVolatile) {
  if (TouchesNonVolatile && Commit_) {
    std::vector<Variable> NonVolatile;
    for (const Variable &Var : Next)
      if (Var.Attributes & EFI_VARIABLE_NON_VOLATILE) NonVolatile.push_back(Var);
    EFI_STATUS Status = Commit_(NonVolatile);
    // Next is dropped here and Variables_ has not been touched, so readers still see the old
    // contents.
    if (EFI_ERROR(Status)) return Status;
  }
  Variables_ = std::move(Next);
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining,
                                            UINT64 *MaximumVariableSize) const {
  if (MaximumStorage == nullptr || Remaining == nullptr || MaximumVariableSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes & kAuthenticatedBits) return EFI_UNSUPPORTED;
  if (Attributes & ~(kStoredBits | EFI_VARIABLE_APPEND_WRITE)) return EFI_INVALID_PARAMETER;
  if (!(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  // The mask takes the append bit out of the comparison, so it may accompany a query.
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Attributes & kHardwareErrorBits) != kHardwareErrorBits)
    return EFI_INVALID_PARAMETER;
  // The non-volatile bit picks the store being asked about. With 65536 bytes of capacity and 45
  // used, 65491 remain while the largest variable stays 65504; usage above capacity reports 0
  // remaining instead of wrapping.
  const UINT64 Used = UsedBytes((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  *MaximumStorage = Capacity_;
  *Remaining = Used < Capacity_ ? Capacity_ - Used : 0;
  *MaximumVariableSize = Capacity_ > kVariableOverhead ? Capacity_ - kVariableOverhead : 0;
  return EFI_SUCCESS;
}

}  // namespace host::runtime
