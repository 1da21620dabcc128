// Shell variables and aliases in the variable store, and the in-memory variable list.
#include "Environment.h"

#include "ShellSession.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// Keeps a memory copy of the shell's variables beside the firmware store, so that most lookups
// need no runtime call, and handles aliases in the store alone. A lookup goes to the list first;
// only a miss probes the store and, if the name is there, rebuilds the list. StoreShellVar updates
// the list, then the store, and undoes the list when the store refuses. Replacing the whole set
// goes the other way: the store is rewritten and the list reloaded from it. A reload frees every
// entry, so no entry pointer may be held across one.
constinit LIST_LINK gEnvVarList = {&gEnvVarList, &gEnvVarList};

namespace {

// Frees a pool buffer that may not have been allocated.
constexpr UINTN kFirstNameBufferSize = 128;
// In bytes, like the name size above. LoadEnvList uses one value buffer for the whole walk, so it
// grows only when a larger value turns up.
constexpr UINTN kFirstValueBufferSize = 1024;

UINTN Larger(UINTN A, UINTN B) { return A > B ? A : B; }

UINT32 AttributesFor(BOOLEAN Volatile) {
  return Volatile ? SHELL_VAR_VOLATILE_ATTRIBUTES : SHELL_VAR_NON_VOLATILE_ATTRIBUTES;
}

// Bytes allocated for a value of Size bytes: rounded up to whole characters, plus a zero character.
UINTN TerminatedSize(UINTN Size) { return ((Size + 1) & ~static_cast<UINTN>(1)) + sizeof(CHAR16); }

// What an entry records of its value block's size; 0 (never written over) for one too large to record.
UINT32 RoomOf(UINTN Size) { return Size <= MAX_UINT32 ? static_cast<UINT32>(Size) : 0; }

// The cast relies on Link being the first member of ENV_VAR_ENTRY. Comparing the first character
// beforehand spares a call for most entries that differ. The entry found still belongs to the
// list.
ENV_VAR_ENTRY *FindEntry(LIST_LINK *Head, const CHAR16 *Name) {
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<ENV_VAR_ENTRY *>(Link);
    if (Entry->Name[0] == Name[0] && WideCompare(Entry->Name, Name) == 0) return Entry;
  }
  return nullptr;
}

// Does not unlink: a linked entry must be taken off its list first. MakeEntry also passes
// half-built entries here, whose name or value may be null.
VOID FreeEntry(ENV_VAR_ENTRY *Entry) {
  PoolRelease(Entry->Name);
  PoolRelease(Entry->Value);
  PoolRelease(Entry);
}

// A new entry (not linked) holding Name and Size bytes of Value; null when out of memory.
ENV_VAR_ENTRY *MakeEntry(const CHAR16 *Name, const VOID *Value, UINTN Size, UINT32 Attributes) {
  auto *Entry = static_cast<ENV_VAR_ENTRY *>(PoolAllocZeroed(sizeof(ENV_VAR_ENTRY)));
  if (Entry == nullptr) return nullptr;
  Entry->Name = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
  Entry->Value = static_cast<CHAR16 *>(PoolAllocZeroed(TerminatedSize(Size)));
  if (Entry->Name == nullptr || Entry->Value == nullptr) {
    FreeEntry(Entry);
    return nullptr;
  }
  // A recorded room of 0 is below any size PutEnvEntry can need, so such a value is always given a
  // new block instead of being written over.
  Entry->ValueRoom = RoomOf(TerminatedSize(Size));
  // The block was zeroed and is larger than the data, which terminates the value even for an odd
  // size: 5 bytes get a block of 8, leaving bytes 5 to 7 zero.
  MemoryCopy(Entry->Value, Value, Size);
  Entry->Attributes = Attributes;
  return Entry;
}

// Reads a variable into a new zeroed pool buffer that ends in a zero character beyond the data. The
// caller frees *Data. Absent: EFI_NOT_FOUND.
EFI_STATUS ReadVariableTerminated(const CHAR16 *Name, const EFI_GUID *Guid, CHAR16 **Data, UINTN *Size,
                                  UINT32 *Attributes) {
  *Data = nullptr;
  UINTN BufferSize = 0;
  // With a size of 0 an existing variable answers EFI_BUFFER_TOO_SMALL and puts its real size in
  // BufferSize, which starts the loop below. Any other error skips the loop and is returned.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &BufferSize, nullptr);
  // The size may change between the two calls when a notification writes the variable; try again then.
  for (UINTN Attempt = 0; Attempt < 4 && Status == EFI_BUFFER_TOO_SMALL; ++Attempt) {
    auto *Buffer = static_cast<CHAR16 *>(PoolAllocZeroed(TerminatedSize(BufferSize)));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT32 Attr = 0;
    // A separate size keeps BufferSize as the room on offer. If the variable has grown meanwhile,
    // the call puts the new need in DataSize, and the next attempt allocates that much.
    UINTN DataSize = BufferSize;
    Status = gRT->GetVariable(Name, Guid, &Attr, &DataSize, Buffer);
    if (Status == EFI_SUCCESS) {
      *Data = Buffer;
      if (Size != nullptr) *Size = DataSize;
      if (Attributes != nullptr) *Attributes = Attr;
      return EFI_SUCCESS;
    }
    PoolRelease(Buffer);
    BufferSize = DataSize;
  }
  // A variable of no data cannot exist (writing no data deletes), so success here would be a fault of
  // the store; treat it as absent.
  return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
}

// Walks every variable name of the store, growing the name buffer as asked while keeping the name it
// holds, so the walk goes on where it was. Visit returns an error to stop the walk with it.
template <typename VisitFn>
EFI_STATUS WalkVariableNames(VisitFn Visit) {
  UINTN NameBufferSize = kFirstNameBufferSize;
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed(NameBufferSize));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // An empty name, from the zeroed buffer, asks GetNextVariableName for the first variable. After
  // that, Name and Guid together are the position of the walk and must go back in unchanged.
  EFI_GUID Guid = {};
  EFI_STATUS Status;
  for (;;) {
    // The call overwrites Size, so it is set to the full room again on each round.
    UINTN Size = NameBufferSize;
    Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // At least doubling keeps the number of resizes low: from 128 bytes, a request for 200 gives
      // 256, while a request for 300 gives 300.
      UINTN NewSize = Larger(Size, NameBufferSize * 2);
      auto *Grown = static_cast<CHAR16 *>(PoolResize(NameBufferSize, NewSize, Name));
      // Name still points to the old block here, and the release after the loop frees it.
      if (Grown == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Name = Grown;
      NameBufferSize = NewSize;
      continue;
    }
    // This is how the firmware reports the end of the names, so it counts as success. The same
    // status coming from Visit is not translated and ends the walk as an error.
    if (Status == EFI_NOT_FOUND) {
      Status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(Status)) break;
    Status = Visit(static_cast<const CHAR16 *>(Name), static_cast<const EFI_GUID &>(Guid));
    if (EFI_ERROR(Status)) break;
  }
  PoolRelease(Name);
  return Status;
}

// Lowers A-Z only (the alias store's names); a new pool string or null.
CHAR16 *LoweredCopy(const CHAR16 *Text) {
  auto *Copy = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Text), Text));
  if (Copy == nullptr) return nullptr;
  for (CHAR16 *Char = Copy; *Char != 0; ++Char) {
    if (*Char >= u'A' && *Char <= u'Z') *Char = static_cast<CHAR16>(*Char - u'A' + u'a');
  }
  return Copy;
}

// A pool copy of Text parked until the end of the command line, or null.
const CHAR16 *ParkCopy(const CHAR16 *Text) {
  VOID *Copy = PoolAllocCopy(WideByteSize(Text), Text);
  if (Copy == nullptr) return nullptr;
  return static_cast<const CHAR16 *>(KeepReturnedBuffer(Copy));
}

// Frees every entry, so pointers from an earlier FindEntry are dead afterwards. If loading fails
// the list stays empty, and later lookups miss and try the store again.
VOID ReloadEnvList() {
  FreeEnvList(&gEnvVarList);
  LoadEnvList(&gEnvVarList);
}

}  // namespace

EFI_STATUS LoadEnvList(LIST_LINK *Head) {
  if (Head == nullptr) return EFI_INVALID_PARAMETER;
  // A null Next marks a head that was never set up; a list in use, even an empty one, links back
  // to itself.
  if (Head->Next == nullptr) ListInit(Head);
  UINTN ValueBufferSize = kFirstValueBufferSize;
  auto *Value = static_cast<UINT8 *>(PoolAlloc(ValueBufferSize + sizeof(CHAR16)));
  if (Value == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = WalkVariableNames([&](const CHAR16 *Name, const EFI_GUID &Guid) -> EFI_STATUS {
    // The store holds the variables of every vendor GUID; returning success passes over a foreign
    // one and lets the walk go on.
    if (!GuidEqual(&Guid, &gShellVariableGuid)) return EFI_SUCCESS;
    for (;;) {
      MemoryZero(Value, ValueBufferSize + sizeof(CHAR16));
      UINTN Size = ValueBufferSize;
      UINT32 Attributes = 0;
      EFI_STATUS ReadStatus = gRT->GetVariable(Name, &gShellVariableGuid, &Attributes, &Size, Value);
      if (ReadStatus == EFI_BUFFER_TOO_SMALL) {
        UINTN NewSize = Larger(Size, ValueBufferSize * 2);
        // The old contents are not needed, so this is a plain allocation, not a resize. The old
        // buffer goes only once the new one exists, so Value is valid on every path to the release
        // after the walk.
        auto *Grown = static_cast<UINT8 *>(PoolAlloc(NewSize + sizeof(CHAR16)));
        if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
        PoolRelease(Value);
        Value = Grown;
        ValueBufferSize = NewSize;
        continue;
      }
      if (EFI_ERROR(ReadStatus)) return ReadStatus;
      ENV_VAR_ENTRY *Entry = MakeEntry(Name, Value, Size, Attributes);
      if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
      ListAddTail(Head, &Entry->Link);
      return EFI_SUCCESS;
    }
  });
  PoolRelease(Value);
  // This also frees entries that Head held before the call, so a caller cannot keep a partly
  // loaded list.
  if (EFI_ERROR(Status)) FreeEnvList(Head);
  return Status;
}

VOID FreeEnvList(LIST_LINK *Head) {
  if (Head == nullptr || Head->Next == nullptr) return;
  while (!ListIsEmpty(Head)) {
    LIST_LINK *Link = ListFirst(Head);
    // Unlinking comes before freeing because the link lies inside the entry's own memory.
    ListUnlink(Link);
    FreeEntry(reinterpret_cast<ENV_VAR_ENTRY *>(Link));
  }
  ListInit(Head);
}

// Changes the list only; writing the store is the caller's part. When memory runs out, an existing
// entry keeps its old value and attributes.
EFI_STATUS PutEnvEntry(const CHAR16 *Name, const CHAR16 *Value, UINTN ValueSize, UINT32 Attributes) {
  if (Name == nullptr || Value == nullptr || ValueSize == 0) return EFI_INVALID_PARAMETER;
  ENV_VAR_ENTRY *Existing = FindEntry(&gEnvVarList, Name);
  if (Existing != nullptr) {
    UINTN Needed = TerminatedSize(ValueSize);
    // An entry made from 8 bytes ("abc" with its terminator) has a room of 10. Storing "de" later
    // passes 6 bytes and needs 8, so it is written in place.
    if (Needed <= Existing->ValueRoom) {
      // Value may be the entry's own block (a value read back and stored again).
      auto *Room = reinterpret_cast<UINT8 *>(Existing->Value);
      if (Value != Existing->Value) MemoryCopy(Room, Value, ValueSize);
      // Clears everything after the new data, which terminates the value and removes the rest of a
      // longer old one. ValueRoom stays as it is, since the block keeps its size.
      MemoryZero(Room + ValueSize, Existing->ValueRoom - ValueSize);
      Existing->Attributes = Attributes;
      return EFI_SUCCESS;
    }
    auto *Copy = static_cast<CHAR16 *>(PoolAllocZeroed(Needed));
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    // The copy is made before the old block is released, because Value may point into that block.
    MemoryCopy(Copy, Value, ValueSize);
    PoolRelease(Existing->Value);
    Existing->Value = Copy;
    Existing->ValueRoom = RoomOf(Needed);
    Existing->Attributes = Attributes;
    return EFI_SUCCESS;
  }
  ENV_VAR_ENTRY *Entry = MakeEntry(Name, Value, ValueSize, Attributes);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  ListAddTail(&gEnvVarList, &Entry->Link);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveEnvEntry(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  ENV_VAR_ENTRY *Entry = FindEntry(&gEnvVarList, Name);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  ListUnlink(&Entry->Link);
  FreeEntry(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS ReplaceEnvSet(LIST_LINK *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  if (List->Next == nullptr) ListInit(List);
  EFI_STATUS FirstError = EFI_SUCCESS;
  // Remembers the first failure but lets the work go on, so one variable that cannot be written
  // does not stop the others.
  auto Keep = [&FirstError](EFI_STATUS Status) {
    if (EFI_ERROR(Status) && !EFI_ERROR(FirstError)) FirstError = Status;
  };

  LIST_LINK Current;
  ListInit(&Current);
  // The names are collected before anything is deleted, since deleting variables during a
  // GetNextVariableName walk can upset the walk.
  Keep(LoadEnvList(&Current));
  for (LIST_LINK *Link = ListFirst(&Current); !ListIsHead(&Current, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<ENV_VAR_ENTRY *>(Link);
    EFI_STATUS Status = gRT->SetVariable(Entry->Name, &gShellVariableGuid, Entry->Attributes, 0, nullptr);
    // A variable that is already gone is the state wanted here, so it is no error.
    if (Status != EFI_NOT_FOUND) Keep(Status);
  }
  FreeEnvList(&Current);

  for (LIST_LINK *Link = ListFirst(List); !ListIsHead(List, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<ENV_VAR_ENTRY *>(Link);
    // The size is taken from the text, up to its first zero character, because the store holds
    // values without a terminator while entries from ApplyEnvAssignments include one.
    UINTN Size = WideLength(Entry->Value) * sizeof(CHAR16);
    if (Size == 0) continue;  // an empty value is no variable
    BOOLEAN Volatile = (Entry->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
    Keep(gRT->SetVariable(Entry->Name, &gShellVariableGuid, AttributesFor(Volatile), Size, Entry->Value));
  }
  FreeEnvList(List);
  // The in-memory list follows the store at once rather than waiting for the next miss.
  ReloadEnvList();
  return FirstError;
}

EFI_STATUS ApplyEnvAssignments(CHAR16 **Assignments) {
  LIST_LINK List;
  ListInit(&List);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Assignments != nullptr && Assignments[Index] != nullptr; ++Index) {
    const CHAR16 *Text = Assignments[Index];
    const CHAR16 *Equals = Text;
    while (*Equals != 0 && *Equals != u'=') ++Equals;
    if (*Equals == 0 || Equals == Text) continue;  // no name
    UINTN NameLength = static_cast<UINTN>(Equals - Text);
    auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed((NameLength + 1) * sizeof(CHAR16)));
    ENV_VAR_ENTRY *Entry = nullptr;
    if (Name != nullptr) {
      MemoryCopy(Name, Text, NameLength * sizeof(CHAR16));
      // Only the first "=" splits the string: "x=a=b" gives the name x and the value "a=b". "x="
      // gives an entry with an empty value, which ReplaceEnvSet then leaves out of the store. If a
      // name occurs twice, the later string wins, as entries are written in order.
      Entry = MakeEntry(Name, Equals + 1, WideByteSize(Equals + 1), SHELL_VAR_VOLATILE_ATTRIBUTES);
      PoolRelease(Name);
    }
    if (Entry == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ListAddTail(&List, &Entry->Link);
  }
  // Runs after an allocation failure too, with the entries made so far; it also frees them. The
  // allocation error is then returned ahead of any error from here.
  EFI_STATUS ApplyStatus = ReplaceEnvSet(&List);
  return EFI_ERROR(Status) ? Status : ApplyStatus;
}

EFI_STATUS QueryVarVolatility(const CHAR16 *Name, BOOLEAN *Volatile) {
  if (Name == nullptr || Volatile == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Data = nullptr;
  UINT32 Attributes = 0;
  // Asks the store and not the list, so a change made directly by another program is seen. Only
  // the attributes matter; the data is released at once.
  EFI_STATUS Status = ReadVariableTerminated(Name, &gShellVariableGuid, &Data, nullptr, &Attributes);
  PoolRelease(Data);
  if (Status == EFI_NOT_FOUND) {
    *Volatile = TRUE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
  return EFI_SUCCESS;
}

EFI_STATUS StoreShellVar(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  if (Name == nullptr || *Name == 0) return EFI_INVALID_PARAMETER;
  if (Value == nullptr || *Value == 0) {
    EFI_STATUS Status = gRT->SetVariable(Name, &gShellVariableGuid, 0, 0, nullptr);
    // The list entry goes only after the store has accepted the deletion, so a refused one leaves
    // the list unchanged.
    if (!EFI_ERROR(Status)) RemoveEnvEntry(Name);
    return Status;
  }

  // The old value is kept so that a failed write loses nothing: the store must only be emptied first
  // when the attributes change (a variable cannot be rewritten with other attributes).
  // A short old value (the usual one) is read straight into a stack buffer, zero beyond its data.
  CHAR16 Short[64] = {};
  PoolPtr<CHAR16> Long;
  CHAR16 *Old = nullptr;
  // 126 of the 128 bytes are offered, so the last character stays zero and the old value is
  // terminated whatever its length.
  UINTN OldSize = sizeof(Short) - sizeof(CHAR16);
  UINT32 OldAttributes = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gShellVariableGuid, &OldAttributes, &OldSize, Short);
  if (Status == EFI_SUCCESS) {
    // No data cannot be a variable (writing none deletes): treat it as absent.
    if (OldSize != 0) Old = Short;
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = ReadVariableTerminated(Name, &gShellVariableGuid, &Old, &OldSize, &OldAttributes);
    // Long owns the pool buffer so that each return below frees it; Old merely points to it.
    Long.Reset(Old);
  }
  // Absence is fine, but with any other read error the old value could not be put back, so nothing
  // is changed.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  BOOLEAN HadOld = Old != nullptr;

  UINT32 Attributes = AttributesFor(Volatile);
  // Without the terminator, as the store wants it; the list gets one character more. For "abc"
  // that is 6 bytes to the store and 8 to the list.
  UINTN Size = WideLength(Value) * sizeof(CHAR16);
  // The list comes first because it may run out of memory: at this point the store is untouched
  // and the failure can simply be returned.
  Status = PutEnvEntry(Name, Value, Size + sizeof(CHAR16), Attributes);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Deleted = FALSE;
  if (HadOld && OldAttributes != Attributes) {
    // The result is not checked: if the deletion fails, the write below is refused for its
    // differing attributes and the old value is restored.
    gRT->SetVariable(Name, &gShellVariableGuid, OldAttributes, 0, nullptr);
    Deleted = TRUE;
  }
  Status = gRT->SetVariable(Name, &gShellVariableGuid, Attributes, Size, Value);
  if (EFI_ERROR(Status)) {
    if (HadOld) {
      // Needed only after a deletion; otherwise the refused write left the old value in the store,
      // and just the list has to be set back.
      if (Deleted) gRT->SetVariable(Name, &gShellVariableGuid, OldAttributes, OldSize, Old);
      PutEnvEntry(Name, Old, OldSize + sizeof(CHAR16), OldAttributes);
    } else {
      RemoveEnvEntry(Name);
    }
  }
  return Status;
}

const CHAR16 *GetEnvEx(const CHAR16 *Name, UINT32 *Attributes) {
  if (gEnvVarList.Next == nullptr) ListInit(&gEnvVarList);
  if (Name == nullptr) {
    // Four bytes beyond the names leave room for the closing zero and make an empty list come out
    // as two zero characters. For "a" and "bc" the size is 4 + 4 + 6 = 14 bytes, of which names
    // and separators fill 10.
    UINTN Size = 4;
    for (LIST_LINK *Link = ListFirst(&gEnvVarList); !ListIsHead(&gEnvVarList, Link); Link = ListNext(Link)) {
      Size += WideByteSize(reinterpret_cast<ENV_VAR_ENTRY *>(Link)->Name);
    }
    auto *Names = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
    if (Names == nullptr) return nullptr;
    CHAR16 *Out = Names;
    for (LIST_LINK *Link = ListFirst(&gEnvVarList); !ListIsHead(&gEnvVarList, Link); Link = ListNext(Link)) {
      const CHAR16 *EntryName = reinterpret_cast<ENV_VAR_ENTRY *>(Link)->Name;
      UINTN Length = WideLength(EntryName);
      MemoryCopy(Out, EntryName, Length * sizeof(CHAR16));
      Out += Length + 1;  // the zeroed buffer already holds each separator and the final zero
    }
    return static_cast<const CHAR16 *>(KeepReturnedBuffer(Names));
  }

  // A name found here is not checked against the store, so a value that another program changed
  // directly shows up only after the next reload.
  ENV_VAR_ENTRY *Entry = FindEntry(&gEnvVarList, Name);
  if (Entry == nullptr) {
    // Another program may have written the variable straight into the store.
    CHAR16 *Data = nullptr;
    // Only a probe, whose data is dropped. It keeps lookups of unset names from rebuilding the
    // whole list each time.
    if (EFI_ERROR(ReadVariableTerminated(Name, &gShellVariableGuid, &Data, nullptr, nullptr))) return nullptr;
    PoolRelease(Data);
    ReloadEnvList();
    Entry = FindEntry(&gEnvVarList, Name);
    if (Entry == nullptr) return nullptr;
  }
  if (Attributes != nullptr) *Attributes = Entry->Attributes;
  // The caller gets a copy because the entry's block may be overwritten or freed by the next write
  // or reload. Null can therefore also mean that memory ran out.
  return ParkCopy(Entry->Value);
}

const CHAR16 *GetEnv(const CHAR16 *Name) { return GetEnvEx(Name, nullptr); }

EFI_STATUS SetEnv(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile) {
  // The check applies to SetEnv alone; the shell itself changes these names through StoreShellVar.
  static const CHAR16 *const kReadOnly[] = {
      u"cwd", u"lasterror", u"profiles", u"uefishellsupport", u"uefishellversion", u"uefiversion"};
  if (Name == nullptr || *Name == 0) return EFI_INVALID_PARAMETER;
  for (const CHAR16 *ReadOnly : kReadOnly) {
    if (ReadOnly[0] == Name[0] && WideCompare(Name, ReadOnly) == 0) return EFI_INVALID_PARAMETER;
  }
  // The name "nonesting" can be set only while ShellNestingOff() reports true.
  if (WideCompare(Name, u"nonesting") == 0 && !ShellNestingOff()) return EFI_INVALID_PARAMETER;
  return StoreShellVar(Name, Value, Volatile);
}

EFI_STATUS StoreAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Volatile) {
  const CHAR16 *Target = Alias != nullptr ? Alias : Command;
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  // Storing, reading and the existence check in SetAlias all lower the name in this way, so "LS"
  // and "ls" mean the same alias.
  CHAR16 *Name = LoweredCopy(Target);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status;
  if (Alias != nullptr) {
    Status = gRT->SetVariable(Name, &gShellAliasGuid, AttributesFor(Volatile), WideByteSize(Command), Command);
  } else {
    Status = gRT->SetVariable(Name, &gShellAliasGuid, 0, 0, nullptr);
  }
  PoolRelease(Name);
  return Status;
}

const CHAR16 *GetAlias(const CHAR16 *Alias, BOOLEAN *Volatile) {
  if (Alias == nullptr) {
    UINTN Size = sizeof(CHAR16);
    auto *List = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
    if (List == nullptr) return nullptr;
    EFI_STATUS Status = WalkVariableNames([&](const CHAR16 *Name, const EFI_GUID &Guid) -> EFI_STATUS {
      if (!GuidEqual(&Guid, &gShellAliasGuid)) return EFI_SUCCESS;
      UINTN Length = WideLength(List);
      // The 2 stands for the ";" and the terminator: adding "cd" to "ls;" takes 3 + 2 + 2 = 7
      // characters, or 14 bytes.
      UINTN NewSize = (Length + WideLength(Name) + 2) * sizeof(CHAR16);
      auto *Grown = static_cast<CHAR16 *>(PoolResize(Size, NewSize, List));
      if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
      List = Grown;
      Size = NewSize;
      WideAppendChecked(List, Size / sizeof(CHAR16), Name);
      WideAppendChecked(List, Size / sizeof(CHAR16), u";");
      return EFI_SUCCESS;
    });
    if (EFI_ERROR(Status)) {
      // A failed resize leaves List pointing to the previous block, so this release is right for
      // each way the walk can fail.
      PoolRelease(List);
      return nullptr;
    }
    return static_cast<const CHAR16 *>(KeepReturnedBuffer(List));
  }

  CHAR16 *Name = LoweredCopy(Alias);
  if (Name == nullptr) return nullptr;
  CHAR16 *Command = nullptr;
  UINT32 Attributes = 0;
  EFI_STATUS Status = ReadVariableTerminated(Name, &gShellAliasGuid, &Command, nullptr, &Attributes);
  PoolRelease(Name);
  // Command is null on any error, so there is nothing to free, and *Volatile is left unwritten.
  if (EFI_ERROR(Status)) return nullptr;
  if (Volatile != nullptr) *Volatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
  return static_cast<const CHAR16 *>(KeepReturnedBuffer(Command));
}

EFI_STATUS SetAlias(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  const CHAR16 *Target = Alias != nullptr ? Alias : Command;
  // Comes before the Replace test, so not even Replace can change or delete a built-in alias.
  if (Target != nullptr && IsBuiltinAliasName(Target)) return EFI_ACCESS_DENIED;
  if (Command == nullptr || *Command == 0) return EFI_INVALID_PARAMETER;
  if (!Replace) {
    CHAR16 *Name = LoweredCopy(Target);
    if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Size = 0;
    // Probes for existence with no buffer: EFI_BUFFER_TOO_SMALL means the alias exists. With a
    // null Alias the name tested is Command, so deleting an existing alias needs Replace as well.
    EFI_STATUS Status = gRT->GetVariable(Name, &gShellAliasGuid, nullptr, &Size, nullptr);
    PoolRelease(Name);
    if (Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS) return EFI_ACCESS_DENIED;
  }
  return StoreAlias(Command, Alias, Volatile);
}
