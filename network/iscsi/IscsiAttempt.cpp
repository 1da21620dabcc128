// Attempt records: defaults, checks of what the variable store hands back, and lookups.
#include "IscsiAttempt.h"
#include "IscsiDriver.h"

#include "../../library/hii/HiiHelpers.h"
#include "../../library/memory/Memory.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"

// Keeps iSCSI attempt records in the variable store and in step with the driver's in-memory list.
// Each record has its own variable, named after its index, while separate order variables hold
// arrays of one-byte indexes. Stored records pass a check before a caller gets them, and new or
// removed attempts are written as defaults. Reordering and deleting work on the list in this
// shared state as well as on the stored order, so the state must be set before either is called.
ISCSI_DRIVER_STATE *gIscsiDriverState = nullptr;

// Lists the attempts created as defaults, one byte each, so its length is also their count.
static const CHAR16 kInitialAttemptOrder[] = u"InitialAttemptOrder";

// Clears the whole record, including its list link, so it must not be called on a record that is
// still on a list. Zeroing also leaves Configured at 0, which exempts the record from the range
// checks on configured attempts.
VOID InitDefaultAttempt(ISCSI_ATTEMPT_RECORD *Record, UINT8 Index) {
  MemoryZero(Record, sizeof(*Record));
  Record->TargetPort = ISCSI_DEFAULT_TARGET_PORT;
  Record->ConnectTimeout = ISCSI_DEFAULT_CONNECT_TIMEOUT;
  Record->ConnectRetryCount = 0;
  Record->AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
  Record->ChapType = ISCSI_CHAP_ONE_WAY;
  Record->AttemptIndex = Index;
  FormatAsciiToBuffer(Record->AttemptName, sizeof(Record->AttemptName), "Attempt %d", (int)Index);
}

VOID FormatAttemptVariableName(UINT8 Index, CHAR16 Name[ISCSI_ATTEMPT_NAME_SIZE]) {
  // The size is passed in bytes, not characters. Index 3 gives "Attempt 3", the same text
  // InitDefaultAttempt puts in AttemptName.
  FormatWideToBuffer(Name, ISCSI_ATTEMPT_NAME_SIZE * sizeof(CHAR16), u"Attempt %d", (int)Index);
}

// TRUE when a zero byte ends the text inside its field.
static BOOLEAN FieldTerminated(const CHAR8 *Field, UINTN Size) {
  // Stops at Size, so a field with no terminator is never read past its end.
  for (UINTN I = 0; I < Size; I++) {
    if (Field[I] == 0) return TRUE;
  }
  return FALSE;
}

// The exact size is tested first because every later test reads fields through the cast. The
// stored index must also match the one asked for, so a record saved under another attempt's name
// is refused.
BOOLEAN CheckAttemptRecord(const VOID *Data, UINTN Size, UINT8 Index) {
  if (Data == nullptr || Size != sizeof(ISCSI_ATTEMPT_RECORD)) return FALSE;
  const auto *R = static_cast<const ISCSI_ATTEMPT_RECORD *>(Data);
  if (Index < 1 || Index > ISCSI_MAX_ATTEMPTS || R->AttemptIndex != Index) return FALSE;
  // Code that treats these fields as strings would run into the next field if a terminator were
  // missing.
  if (!FieldTerminated(R->AttemptName, sizeof(R->AttemptName)) || !FieldTerminated(R->MacText, sizeof(R->MacText)) ||
      !FieldTerminated(R->TargetName, sizeof(R->TargetName)) || !FieldTerminated(R->TargetUrl, sizeof(R->TargetUrl)) ||
      !FieldTerminated(R->ChapName, sizeof(R->ChapName)) || !FieldTerminated(R->ChapSecret, sizeof(R->ChapSecret)) ||
      !FieldTerminated(R->ReverseChapName, sizeof(R->ReverseChapName)) ||
      !FieldTerminated(R->ReverseChapSecret, sizeof(R->ReverseChapSecret))) {
    return FALSE;
  }
  if (R->IscsiMode > ISCSI_MODE_ENABLED_FOR_MPIO || R->IpMode > ISCSI_IP_MODE_AUTOCONFIG ||
      R->AuthenticationType > ISCSI_AUTH_TYPE_KRB || R->ChapType > ISCSI_CHAP_MUTUAL) {
    return FALSE;
  }
  if (R->AutoConfigResult != 0 && R->AutoConfigResult != ISCSI_AUTOCONFIG_IP4 &&
      R->AutoConfigResult != ISCSI_AUTOCONFIG_IP6) {
    return FALSE;
  }
  // A configured attempt went through the form, whose ranges it must still hold.
  if (R->Configured > 1 || R->InitiatorInfoFromDhcp > 1 || R->TargetInfoFromDhcp > 1 || R->TargetIsUrl > 1) {
    return FALSE;
  }
  // Attempts that are not configured skip these ranges.
  if (R->Configured) {
    if (R->ConnectTimeout < ISCSI_CONNECT_TIMEOUT_MIN || R->ConnectTimeout > ISCSI_CONNECT_TIMEOUT_MAX) return FALSE;
    if (R->ConnectRetryCount > ISCSI_CONNECT_RETRY_MAX) return FALSE;
    // 128 is the number of bits in an IPv6 address, the longest prefix possible.
    if (R->PrefixLength > 128) return FALSE;
  }
  return TRUE;
}

VOID ReadConfigVariable(const CHAR16 *Name, VOID **Buffer, UINTN *Size) {
  *Buffer = nullptr;
  *Size = 0;
  UINTN Needed = 0;
  // Asking with no buffer yields the size: only EFI_BUFFER_TOO_SMALL means there is data to fetch.
  // Any other answer leaves the caller with null and 0.
  EFI_STATUS Status = gRT->GetVariable(Name, &IscsiFormSetGuid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return;
  VOID *Data = PoolAllocZeroed(Needed);
  if (Data == nullptr) return;
  *Buffer = Data;
  // If this second read fails, the caller still gets the buffer, with Size 0, and must release it.
  // Callers therefore test Size and not just the pointer.
  Status = gRT->GetVariable(Name, &IscsiFormSetGuid, nullptr, &Needed, Data);
  *Size = EFI_ERROR(Status) ? 0 : Needed;
}

// Returns a pool record the caller must release, or null when it cannot be read or fails the
// check. Its Link holds whatever bytes were saved and means nothing until the record is put on a
// list.
ISCSI_ATTEMPT_RECORD *ReadAttemptVariable(UINT8 Index) {
  CHAR16 Name[ISCSI_ATTEMPT_NAME_SIZE];
  FormatAttemptVariableName(Index, Name);
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadVariableToPool(Name, &gIscsiInitiatorNameGuid, &Data, &Size))) return nullptr;
  if (!CheckAttemptRecord(Data, Size, Index)) {
    PoolRelease(Data);
    return nullptr;
  }
  return static_cast<ISCSI_ATTEMPT_RECORD *>(Data);
}

// AttemptIndex picks the variable, so it must be set first. The whole structure is written because
// CheckAttemptRecord accepts no other size.
EFI_STATUS SaveAttemptVariable(const ISCSI_ATTEMPT_RECORD *Record) {
  CHAR16 Name[ISCSI_ATTEMPT_NAME_SIZE];
  FormatAttemptVariableName(Record->AttemptIndex, Name);
  return gRT->SetVariable(Name, &gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, sizeof(*Record),
                          const_cast<ISCSI_ATTEMPT_RECORD *>(Record));
}

// Rereads the order on each pass and appends one index, then saves that attempt's default record.
// From an empty store the order grows as 1, then 1 2, up to ISCSI_MAX_ATTEMPTS entries. The first
// failed write ends the run.
EFI_STATUS CreateDefaultAttempts() {
  for (UINT8 I = 1; I <= ISCSI_MAX_ATTEMPTS; I++) {
    VOID *Order = nullptr;
    UINTN Size = 0;
    ReadConfigVariable(kInitialAttemptOrder, &Order, &Size);
    // A full order means the defaults exist already. The test also keeps the copy and the append
    // below inside NewOrder.
    if (Size >= ISCSI_MAX_ATTEMPTS) {
      PoolRelease(Order);
      return EFI_SUCCESS;
    }
    UINT8 NewOrder[ISCSI_MAX_ATTEMPTS];
    if (Size > 0) MemoryCopy(NewOrder, Order, Size);
    PoolRelease(Order);
    NewOrder[Size] = I;
    EFI_STATUS Status =
        gRT->SetVariable(kInitialAttemptOrder, &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, Size + 1, NewOrder);
    if (EFI_ERROR(Status)) return Status;
    ISCSI_ATTEMPT_RECORD Record;
    InitDefaultAttempt(&Record, I);
    Status = SaveAttemptVariable(&Record);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

VOID DeleteDefaultAttempts() {
  VOID *Order = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(kInitialAttemptOrder, &Order, &Size);
  // Only the length is needed: a Size of 3 deletes attempts 1 to 3, and a missing variable deletes
  // none.
  PoolRelease(Order);
  for (UINTN I = 1; I <= Size && I <= ISCSI_MAX_ATTEMPTS; I++) {
    CHAR16 Name[ISCSI_ATTEMPT_NAME_SIZE];
    FormatAttemptVariableName((UINT8)I, Name);
    // Writing zero bytes deletes the variable.
    gRT->SetVariable(Name, &gIscsiInitiatorNameGuid, 0, 0, nullptr);
  }
}

// The result still belongs to the list; callers must unlink it before releasing it.
ISCSI_ATTEMPT_RECORD *FindAttemptByIndex(LIST_LINK *List, UINT8 Index) {
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L); L = ListNext(L)) {
    auto *R = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (R->AttemptIndex == Index) return R;
  }
  return nullptr;
}

ISCSI_ATTEMPT_RECORD *FindSameNicAttempt(LIST_LINK *List, const ISCSI_ATTEMPT_RECORD *Record, UINT8 Mode) {
  for (LIST_LINK *L = ListFirst(List); !ListIsHead(List, L); L = ListNext(L)) {
    auto *R = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // Record itself is skipped by address, so it may be on the list being searched.
    if (R != Record && R->NicIndex == Record->NicIndex && R->IscsiMode == Mode) return R;
  }
  return nullptr;
}

static const CHAR16 kAttemptOrder[] = u"AttemptOrder";

// NewOrder ends at its first zero or after ISCSI_MAX_ATTEMPTS entries. Its indexes go first in the
// variable and stored ones it does not name follow in their old order: 1 2 3 4 with a new order of
// 3 1 becomes 3 1 2 4.
EFI_STATUS CommitAttemptOrder(const UINT8 *NewOrder) {
  ISCSI_DRIVER_STATE *State = gIscsiDriverState;
  if (State == nullptr || NewOrder == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(kAttemptOrder, &Buffer, &Size);
  if (Buffer == nullptr || Size == 0) {
    PoolRelease(Buffer);
    return EFI_NOT_FOUND;
  }
  auto *Old = static_cast<UINT8 *>(Buffer);
  auto *New = static_cast<UINT8 *>(PoolAllocZeroed(Size));
  if (New == nullptr) {
    PoolRelease(Old);
    return EFI_OUT_OF_RESOURCES;
  }
  // Every index must be on the list before anything moves.
  for (UINTN I = 0; I < ISCSI_MAX_ATTEMPTS && NewOrder[I] != 0; I++) {
    if (FindAttemptByIndex(&State->AttemptList, NewOrder[I]) == nullptr) {
      PoolRelease(Old);
      PoolRelease(New);
      return EFI_NOT_FOUND;
    }
  }
  UINTN Slot = 0;
  for (UINTN I = 0; I < ISCSI_MAX_ATTEMPTS && NewOrder[I] != 0; I++) {
    ISCSI_ATTEMPT_RECORD *R = FindAttemptByIndex(&State->AttemptList, NewOrder[I]);
    // Moving each named record to the tail in turn leaves them in the new order relative to one
    // another.
    ListUnlink(&R->Link);
    ListAddTail(&State->AttemptList, &R->Link);
    // The variable keeps its length: an order longer than it has no slot left.
    if (Slot < Size) New[Slot++] = NewOrder[I];
    for (UINTN J = 0; J < Size; J++) {
      if (Old[J] == NewOrder[I]) {
        // Zero marks the entry as placed, so the last loop copies only what NewOrder left out.
        Old[J] = 0;
        break;
      }
    }
  }
  for (UINTN J = 0; J < Size && Slot < Size; J++) {
    if (Old[J] != 0) New[Slot++] = Old[J];
  }
  EFI_STATUS Status = gRT->SetVariable(kAttemptOrder, &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, Size, New);
  PoolRelease(Old);
  PoolRelease(New);
  return Status;
}

// Marks go by position in the attempt list, not by attempt index.
EFI_STATUS DeleteMarkedAttempts(const BOOLEAN Marks[ISCSI_MAX_ATTEMPTS]) {
  ISCSI_DRIVER_STATE *State = gIscsiDriverState;
  if (State == nullptr || Marks == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  ReadConfigVariable(kAttemptOrder, &Buffer, &Size);
  if (Buffer == nullptr || Size == 0) {
    PoolRelease(Buffer);
    return EFI_NOT_FOUND;
  }
  auto *Order = static_cast<UINT8 *>(Buffer);
  UINTN Position = 0;
  LIST_LINK *Next;
  for (LIST_LINK *L = ListFirst(&State->AttemptList);
       !ListIsHead(&State->AttemptList, L) && Position < ISCSI_MAX_ATTEMPTS; L = Next, Position++) {
    // Taken now because the record holding this link may be released below.
    Next = ListNext(L);
    if (!Marks[Position]) continue;
    auto *R = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    // Stops before a decrement would take a counter below zero.
    if ((R->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO && State->MpioCount == 0) ||
        (R->IscsiMode == ISCSI_MODE_ENABLED && State->SinglePathCount == 0) || State->AttemptCount == 0) {
      PoolRelease(Order);
      return EFI_ABORTED;
    }
    ListUnlink(L);
    State->AttemptCount--;
    if (R->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) {
      // Multipath mode ends with its last attempt.
      if (--State->MpioCount == 0) State->MpioMode = FALSE;
    } else if (R->IscsiMode == ISCSI_MODE_ENABLED) {
      State->SinglePathCount--;
    }
    // Copied out because the record is gone before the index is last used.
    UINT8 Index = R->AttemptIndex;
    PoolRelease(R);
    ISCSI_ATTEMPT_RECORD Default;
    InitDefaultAttempt(&Default, Index);
    // The stored attempt is reset to defaults, not deleted, so its variable stays readable under
    // the same name.
    SaveAttemptVariable(&Default);
    for (UINTN J = 0; J < Size; J++) {
      if (Order[J] == Index) Order[J] = 0;
    }
  }
  UINTN Kept = 0;
  for (UINTN J = 0; J < Size; J++) {
    // Closes the gaps in place: 2 0 4 becomes 2 4 with Kept at 2. Kept never passes J, so no entry
    // is overwritten before it is read.
    if (Order[J] != 0) Order[Kept++] = Order[J];
  }
  // The variable shrinks to the entries kept; with none left, the zero size deletes it.
  EFI_STATUS Status = gRT->SetVariable(kAttemptOrder, &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, Kept, Order);
  PoolRelease(Order);
  return Status;
}
