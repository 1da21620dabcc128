// Load-option records and variables.
#include "LoadOption.h"

#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "uefi/Protocol/VariableLock.h"

namespace {

// Reads, checks, builds and stores load options as UEFI variables, together with the order
// variables that list their numbers. Reading runs through ParseVariable, which splits the name,
// has CheckLoadOptionData vet the bytes and lets InitLoadOptionRecord copy them into a record.
// Writing goes back through BuildLoadOptionBody to WriteLoadOptionVariable, while AddLoadOptionAt
// and DropLoadOption change the order before the option variable. A record owns its pool buffers
// until ReleaseLoadOption frees them.
const CHAR16 *const kPrefixes[OPTION_KIND_COUNT] = {u"Driver", u"SysPrep", u"Boot", u"PlatformRecovery"};
// Both tables are indexed by kind, so their rows must keep the order of the OPTION_KIND values.
// Platform recovery has no order variable; its null name must not reach ReadOrder or WriteOrder.
const CHAR16 *const kOrderNames[OPTION_KIND_COUNT] = {u"DriverOrder", u"SysPrepOrder", u"BootOrder", nullptr};

constexpr UINTN kNodeHeaderSize = 4;

UINT16 NodeLength(const UINT8 *Node) { return GetUnaligned16(Node + 2); }

// The order variable as an array of numbers (null and 0 entries when absent). An odd trailing byte is
// ignored.
EFI_STATUS ReadOrder(UINT32 Kind, UINT16 **Order, UINTN *Count) {
  *Order = nullptr;
  *Count = 0;
  UINTN Size = 0;
  EFI_STATUS Status = ReadGlobalVariable(kOrderNames[Kind], reinterpret_cast<VOID **>(Order), &Size);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  *Count = Size / sizeof(UINT16);
  return EFI_SUCCESS;
}

EFI_STATUS WriteOrder(UINT32 Kind, const UINT16 *Order, UINTN Count) {
  // A Count of 0 makes this a SetVariable call with size 0, which deletes the order variable;
  // ReadOrder then reports an empty order.
  return gRT->SetVariable(kOrderNames[Kind], &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                          Count * sizeof(UINT16), Order);
}

BOOLEAN OrderHolds(const UINT16 *Order, UINTN Count, UINTN Number) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (GetUnaligned16(&Order[Index]) == Number) return TRUE;
  }
  return FALSE;
}

// A bitmap of the numbers an order holds (8 KiB, so a full order is not searched once per candidate);
// null when out of memory.
UINT8 *OrderBitmap(const UINT16 *Order, UINTN Count) {
  auto *Bits = static_cast<UINT8 *>(PoolAllocZeroed(LOAD_OPTION_NUMBER_UNASSIGNED / 8));
  if (Bits == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT16 Number = GetUnaligned16(&Order[Index]);
    // Number 10 sets bit 2 of byte 1, and 0xFFFF sets bit 7 of byte 8191, the last one.
    Bits[Number / 8] |= static_cast<UINT8>(1u << (Number % 8));
  }
  return Bits;
}

BOOLEAN BitmapHolds(const UINT8 *Bits, UINTN Number) { return (Bits[Number / 8] >> (Number % 8)) & 1; }

// TRUE when the variable exists (a size query answers anything but EFI_NOT_FOUND).
BOOLEAN GlobalVariableExists(const CHAR16 *Name) {
  UINTN Size = 0;
  // With a size of 0 an existing variable normally answers EFI_BUFFER_TOO_SMALL. Other errors
  // count as existing too, so a number in doubt is not given out as free.
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
  return Status != EFI_NOT_FOUND;
}

// Parses one variable. *Invalid tells a check failure (or a missing variable) from a failure to read.
EFI_STATUS ParseVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, LOAD_OPTION_RECORD *Record, BOOLEAN *Invalid) {
  *Invalid = FALSE;
  UINT32 Kind = 0;
  UINT16 Number = 0;
  if (!ParseOptionVariableName(Name, &Kind, &Number)) {
    *Invalid = TRUE;
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToPool(Name, VendorGuid, reinterpret_cast<VOID **>(&Data), &Size);
  if (Status == EFI_NOT_FOUND) *Invalid = TRUE;
  if (EFI_ERROR(Status)) return Status;

  UINTN DescriptionBytes = 0;
  UINT16 PathListLength = 0;
  if (!CheckLoadOptionData(Data, Size, &DescriptionBytes, &PathListLength)) {
    PoolRelease(Data);
    *Invalid = TRUE;
    return EFI_INVALID_PARAMETER;
  }
  // For the description u"Shell" (12 bytes with its NUL) and a path list of 30 bytes, the path
  // starts at 6 + 12 = 18 and the optional data at 48; a Size of 52 leaves 4 optional bytes.
  UINTN PathOffset = LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionBytes;
  UINTN OptionalOffset = PathOffset + PathListLength;
  // The description may sit at an odd offset in the pool copy of the data; the record gets its own copy.
  auto *Description = static_cast<CHAR16 *>(PoolAllocCopy(DescriptionBytes, Data + LOAD_OPTION_DESCRIPTION_OFFSET));
  UINTN PathSize = 0;
  // The list may hold more than one path; PathSize ends at the first one's end node, and only that
  // path is copied. The result needs no test because CheckLoadOptionData has already walked the
  // same bytes.
  DevicePathIsWellFormed(Data + PathOffset, PathListLength, &PathSize);
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(PathSize, Data + PathOffset));
  UINT32 OptionalSize = static_cast<UINT32>(Size - OptionalOffset);
  if (Description == nullptr || Path == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    // The record takes its own copies, so the temporary buffers are released on success and
    // failure alike. Empty optional data must be passed as null, since InitLoadOptionRecord
    // refuses a pointer with size 0.
    Status = InitLoadOptionRecord(Record, Number, Kind, GetUnaligned32(Data), Description, Path,
                                  OptionalSize == 0 ? nullptr : Data + OptionalOffset, OptionalSize);
  }
  PoolRelease(Description);
  PoolRelease(Path);
  PoolRelease(Data);
  // This has to follow InitLoadOptionRecord, which zeroes the whole record first.
  if (Status == EFI_SUCCESS) GuidCopy(&Record->VendorGuid, VendorGuid);
  return Status;
}

}  // namespace

const CHAR16 *LoadOptionPrefix(UINT32 Kind) { return Kind < OPTION_KIND_COUNT ? kPrefixes[Kind] : nullptr; }

const CHAR16 *LoadOptionOrderName(UINT32 Kind) { return Kind < OPTION_KIND_COUNT ? kOrderNames[Kind] : nullptr; }

// NameChars counts characters while the formatter takes bytes. Kind must be below
// OPTION_KIND_COUNT, or the prefix would be null. Boot number 18 gives u"Boot0012"; the longest
// name, a platform recovery one, needs 21 characters with its NUL.
VOID FormatLoadOptionName(CHAR16 *Name, UINTN NameChars, UINT32 Kind, UINTN Number) {
  FormatWideToBuffer(Name, NameChars * sizeof(CHAR16), u"%s%04x", LoadOptionPrefix(Kind), static_cast<UINT32>(Number));
}

BOOLEAN ParseOptionVariableName(const CHAR16 *Name, UINT32 *Kind, UINT16 *Number) {
  if (Name == nullptr) return FALSE;
  UINTN Length = WideLengthBounded(Name, 32);
  if (Length < 5) return FALSE;
  for (UINT32 Index = 0; Index < OPTION_KIND_COUNT; Index++) {
    UINTN PrefixLength = WideLength(kPrefixes[Index]);
    // The exact length leaves four digits after the prefix, so Value cannot overflow 16 bits. For
    // u"Boot0012" it runs 0, 0, 1, 18.
    if (Length != PrefixLength + 4 || WideCompareN(Name, kPrefixes[Index], PrefixLength) != 0) continue;
    UINT16 Value = 0;
    for (UINTN Digit = PrefixLength; Digit < Length; Digit++) {
      CHAR16 Char = Name[Digit];
      if (Char >= u'0' && Char <= u'9') {
        Value = static_cast<UINT16>(Value * 16 + (Char - u'0'));
      } else if (Char >= u'A' && Char <= u'F') {
        Value = static_cast<UINT16>(Value * 16 + (Char - u'A' + 10));
      } else {
        return FALSE;
      }
    }
    if (Kind != nullptr) *Kind = Index;
    if (Number != nullptr) *Number = Value;
    return TRUE;
  }
  return FALSE;
}

// Walks the nodes by their length fields up to the end-of-path node and reports the bytes
// including it, so data after the first path is allowed. For a 26-byte node followed by the 4-byte
// end node, *PathSize becomes 30.
BOOLEAN DevicePathIsWellFormed(const VOID *Path, UINTN Size, UINTN *PathSize) {
  if (Path == nullptr) return FALSE;
  const auto *Bytes = static_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  // Nodes shorter than their own header would let a walk stand still or read past the data.
  while (Size - Offset >= kNodeHeaderSize) {
    const UINT8 *Node = Bytes + Offset;
    UINT16 Length = NodeLength(Node);
    // Since Length never exceeds what is left, Offset stays within Size and the unsigned Size -
    // Offset cannot wrap.
    if (Length < kNodeHeaderSize || Length > Size - Offset) return FALSE;
    Offset += Length;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      if (Length != kNodeHeaderSize) return FALSE;
      if (PathSize != nullptr) *PathSize = Offset;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN CheckLoadOptionData(const UINT8 *Data, UINTN Size, UINTN *DescriptionBytes, UINT16 *PathListLength) {
  if (Data == nullptr || Size <= LOAD_OPTION_DESCRIPTION_OFFSET) return FALSE;
  UINT16 ListLength = GetUnaligned16(Data + 4);
  if (ListLength == 0) return FALSE;
  // The description ends with a NUL character inside the data.
  UINTN Offset = LOAD_OPTION_DESCRIPTION_OFFSET;
  for (;;) {
    // Offset starts below Size and each pass first tests for two more bytes, so the subtraction
    // cannot wrap and a missing NUL ends in FALSE.
    if (Size - Offset < sizeof(CHAR16)) return FALSE;
    UINT16 Char = GetUnaligned16(Data + Offset);
    Offset += sizeof(CHAR16);
    if (Char == 0) break;
  }
  if (Size - Offset < ListLength) return FALSE;
  if (!DevicePathIsWellFormed(Data + Offset, ListLength, nullptr)) return FALSE;
  if (DescriptionBytes != nullptr) *DescriptionBytes = Offset - LOAD_OPTION_DESCRIPTION_OFFSET;
  if (PathListLength != nullptr) *PathListLength = ListLength;
  return TRUE;
}

EFI_STATUS ParseLoadOptionVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, LOAD_OPTION_RECORD *Record) {
  if (Record == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Invalid = FALSE;
  return ParseVariable(Name, VendorGuid, Record, &Invalid);
}

LOAD_OPTION_RECORD *ReadAllBootOptions(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  UINT16 *Order = nullptr;
  UINTN OrderCount = 0;
  if (ReadOrder(OPTION_KIND_BOOT, &Order, &OrderCount) != EFI_SUCCESS || Order == nullptr) return nullptr;
  auto *Array = static_cast<LOAD_OPTION_RECORD *>(PoolAllocZeroed((OrderCount + 1) * sizeof(LOAD_OPTION_RECORD)));
  if (Array == nullptr) {
    PoolRelease(Order);
    return nullptr;
  }
  UINTN Valid = 0;
  // The walk uses a private copy of the order, so DropLoadOption can rewrite the variable without
  // shifting the entries. With BootOrder 3, 1, 5 and Boot0001 missing, the array gets 3 and 5,
  // Valid ends at 2 and the variable becomes 3, 5.
  for (UINTN Index = 0; Index < OrderCount; Index++) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    UINT16 Number = GetUnaligned16(&Order[Index]);
    FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_BOOT, Number);
    BOOLEAN Invalid = FALSE;
    // Valid moves on only after success, so the next option reuses the slot of a failed one; that
    // slot holds no buffers, as InitLoadOptionRecord frees its partial copies.
    if (ParseVariable(Name, &gEfiGlobalVariableGuid, &Array[Valid], &Invalid) == EFI_SUCCESS) {
      Valid++;
    } else if (Invalid) {
      // Only a missing or malformed option is repaired away; one that could not be read this time stays.
      DropLoadOption(Number, OPTION_KIND_BOOT);
    }
  }
  PoolRelease(Order);
  if (Valid == 0) {
    PoolRelease(Array);
    *Count = 0;
    return nullptr;
  }
  *Count = Valid;
  return Array;
}

EFI_STATUS InitLoadOptionRecord(LOAD_OPTION_RECORD *Record, UINTN Number, UINT32 Kind, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize) {
  if (Record == nullptr || Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if ((OptionalData == nullptr) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  if (Kind >= OPTION_KIND_COUNT) return EFI_INVALID_PARAMETER;
  // Zeroing first lets the failure path hand a half-filled record to ReleaseLoadOption. Buffers
  // the record held before are not freed here, so a used record must be released first.
  MemoryZero(Record, sizeof(*Record));
  Record->Number = Number;
  Record->Kind = Kind;
  Record->Attributes = Attributes;
  Record->Description = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Description), Description));
  Record->FilePath = DevicePathClone(FilePath);
  if (OptionalData != nullptr) {
    Record->OptionalData = static_cast<UINT8 *>(PoolAllocCopy(OptionalDataSize, OptionalData));
    Record->OptionalDataSize = OptionalDataSize;
  }
  if (Record->Description == nullptr || Record->FilePath == nullptr ||
      (OptionalData != nullptr && Record->OptionalData == nullptr)) {
    ReleaseLoadOption(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReleaseLoadOption(LOAD_OPTION_RECORD *Record) {
  if (Record == nullptr) return EFI_NOT_FOUND;
  PoolRelease(Record->Description);
  PoolRelease(Record->FilePath);
  PoolRelease(Record->OptionalData);
  // Exit data a started image handed back belongs to the record too; nobody else would free it.
  PoolRelease(Record->ExitData);
  // Clearing the pointers keeps a second release from freeing the same buffers again. The memory
  // of the record itself stays with the caller.
  Record->Description = nullptr;
  Record->FilePath = nullptr;
  Record->OptionalData = nullptr;
  Record->OptionalDataSize = 0;
  Record->ExitData = nullptr;
  Record->ExitDataSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS ReleaseLoadOptionArray(LOAD_OPTION_RECORD *Array, UINTN Count) {
  if (Array == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) ReleaseLoadOption(&Array[Index]);
  PoolRelease(Array);
  return EFI_SUCCESS;
}

EFI_STATUS BuildLoadOptionBody(const LOAD_OPTION_RECORD *Record, UINT8 **Body, UINTN *Size) {
  *Body = nullptr;
  *Size = 0;
  // A null description is stored as a lone NUL, because CheckLoadOptionData insists on a
  // terminator.
  const CHAR16 *Description = Record->Description != nullptr ? Record->Description : u"";
  UINTN DescriptionBytes = WideByteSize(Description);
  UINTN PathBytes = DevicePathByteSize(Record->FilePath);
  // The path length goes into a 16-bit field, so a longer path would be cut off by the cast below.
  if (PathBytes < kNodeHeaderSize || PathBytes > 0xFFFF) return EFI_INVALID_PARAMETER;
  UINTN Total = LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionBytes + PathBytes + Record->OptionalDataSize;
  auto *Data = static_cast<UINT8 *>(PoolAlloc(Total));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  PutUnaligned32(Data, Record->Attributes);
  PutUnaligned16(Data + 4, static_cast<UINT16>(PathBytes));
  UINT8 *At = Data + LOAD_OPTION_DESCRIPTION_OFFSET;
  MemoryCopy(At, Description, DescriptionBytes);
  At += DescriptionBytes;
  MemoryCopy(At, Record->FilePath, PathBytes);
  At += PathBytes;
  if (Record->OptionalDataSize != 0) MemoryCopy(At, Record->OptionalData, Record->OptionalDataSize);
  *Body = Data;
  *Size = Total;
  return EFI_SUCCESS;
}

EFI_STATUS WriteLoadOptionVariable(const LOAD_OPTION_RECORD *Record) {
  if (Record == nullptr || Record->Number >= LOAD_OPTION_NUMBER_UNASSIGNED || Record->FilePath == nullptr ||
      Record->Kind >= OPTION_KIND_COUNT) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Body = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = BuildLoadOptionBody(Record, &Body, &Size);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, Record->Kind, Record->Number);
  UINT32 Attributes = LOAD_OPTION_VARIABLE_ATTRIBUTES;
  // Platform recovery options are written without EFI_VARIABLE_NON_VOLATILE, so they do not
  // outlast a reset. The lock is optional: without the protocol the variable is still written.
  if (Record->Kind == OPTION_KIND_PLATFORM_RECOVERY) {
    auto *Lock = static_cast<VARIABLE_LOCK_PROTOCOL *>(LocateProtocolOrNull(&gVariableLockProtocolGuid));
    if (Lock != nullptr) Lock->RequestToLock(Lock, Name, &gEfiGlobalVariableGuid);
    Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, Attributes, Size, Body);
  PoolRelease(Body);
  return Status;
}

// Serves just the kinds with an order variable. The number is not reserved: it stays free until
// the caller writes the order or the option.
EFI_STATUS FindFreeOptionNumber(UINT32 Kind, UINTN *Number) {
  if (Number == nullptr || Kind > OPTION_KIND_BOOT) return EFI_INVALID_PARAMETER;
  UINT16 *Order = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = ReadOrder(Kind, &Order, &Count);
  if (EFI_ERROR(Status)) return Status;
  UINTN Next = LOAD_OPTION_NUMBER_UNASSIGNED;
  if (Kind == OPTION_KIND_BOOT) {
    UINT16 *BootNext = nullptr;
    UINTN Size = 0;
    Status = ReadGlobalVariable(u"BootNext", reinterpret_cast<VOID **>(&BootNext), &Size);
    // A pending BootNext keeps its number out of use, or the next boot would start the new option
    // in place of the one it was meant for.
    if (Status == EFI_SUCCESS && Size >= sizeof(UINT16)) Next = GetUnaligned16(BootNext);
    PoolRelease(BootNext);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      PoolRelease(Order);
      return Status;
    }
  }
  UINT8 *Used = OrderBitmap(Order, Count);
  PoolRelease(Order);
  if (Used == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = EFI_OUT_OF_RESOURCES;
  // With 0, 1 and 3 in the order, BootNext at 2 and an unlisted Boot0004, the result is 5. The
  // bitmap is tested first because the existence test costs a firmware call.
  for (UINTN Candidate = 0; Candidate < LOAD_OPTION_NUMBER_UNASSIGNED; Candidate++) {
    if (Candidate == Next || BitmapHolds(Used, Candidate)) continue;
    // An option stored outside the order is someone's data: never hand out its number.
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, Kind, Candidate);
    if (GlobalVariableExists(Name)) continue;
    *Number = Candidate;
    Status = EFI_SUCCESS;
    break;
  }
  PoolRelease(Used);
  return Status;
}

EFI_STATUS AddLoadOptionAt(LOAD_OPTION_RECORD *Record) {
  if (Record == nullptr || Record->Kind > OPTION_KIND_BOOT) return EFI_INVALID_PARAMETER;
  if (Record->Number == LOAD_OPTION_NUMBER_UNASSIGNED) {
    UINTN Number = 0;
    EFI_STATUS Status = FindFreeOptionNumber(Record->Kind, &Number);
    if (EFI_ERROR(Status)) return Status;
    Record->Number = Number;
  } else if (Record->Number > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINT16 *Order = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = ReadOrder(Record->Kind, &Order, &Count);
  if (EFI_ERROR(Status)) return Status;
  if (OrderHolds(Order, Count, Record->Number)) {
    PoolRelease(Order);
    return EFI_ALREADY_STARTED;
  }
  auto *Longer = static_cast<UINT16 *>(PoolAlloc((Count + 1) * sizeof(UINT16)));
  if (Longer == nullptr) {
    PoolRelease(Order);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Count != 0) MemoryCopy(Longer, Order, Count * sizeof(UINT16));
  PutUnaligned16(&Longer[Count], static_cast<UINT16>(Record->Number));
  PoolRelease(Order);
  Status = WriteOrder(Record->Kind, Longer, Count + 1);
  PoolRelease(Longer);
  if (EFI_ERROR(Status)) return Status;
  // The order is written before the option. If the option then fails, DropLoadOption takes the
  // entry out again, and the caller gets the status of the write, not of the clean-up.
  Status = WriteLoadOptionVariable(Record);
  if (EFI_ERROR(Status)) DropLoadOption(Record->Number, Record->Kind);
  return Status;
}

EFI_STATUS DropLoadOption(UINTN Number, UINT32 Kind) {
  if (Kind >= OPTION_KIND_COUNT || Number > 0xFFFF) return EFI_INVALID_PARAMETER;
  if (Kind != OPTION_KIND_PLATFORM_RECOVERY) {
    UINT16 *Order = nullptr;
    UINTN Count = 0;
    EFI_STATUS Status = ReadOrder(Kind, &Order, &Count);
    if (EFI_ERROR(Status)) return Status;
    for (UINTN Index = 0; Index < Count; Index++) {
      if (GetUnaligned16(&Order[Index]) != Number) continue;
      // Dropping 1 from 3, 1, 5 moves one entry down and writes two; dropping the sole entry
      // writes none, which deletes the order variable.
      MemoryCopy(&Order[Index], &Order[Index + 1], (Count - Index - 1) * sizeof(UINT16));
      Status = WriteOrder(Kind, Order, Count - 1);
      break;
    }
    PoolRelease(Order);
    // A failed order write stops here with the option still stored, so the order is not left
    // naming a deleted one. A number not found in the order leaves Status at success, and its
    // variable is still deleted.
    if (EFI_ERROR(Status)) return Status;
  }
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, Kind, Number);
  return DeleteGlobalVariable(Name);
}

// Returns the index of the first equal option, or -1. Numbers are not compared, so an option
// stored under another number is found; a null description on either side never matches.
INTN SearchLoadOptions(const LOAD_OPTION_RECORD *Record, const LOAD_OPTION_RECORD *Array, UINTN Count) {
  if (Record == nullptr || Array == nullptr || Record->FilePath == nullptr) return -1;
  UINTN PathSize = DevicePathByteSize(Record->FilePath);
  for (UINTN Index = 0; Index < Count; Index++) {
    const LOAD_OPTION_RECORD &Other = Array[Index];
    if (Other.Kind != Record->Kind || Other.Attributes != Record->Attributes) continue;
    if (Other.Description == nullptr || Record->Description == nullptr ||
        WideCompare(Other.Description, Record->Description) != 0) {
      continue;
    }
    // Equal sizes first, so a shorter path is never read past its end.
    if (Other.FilePath == nullptr || DevicePathByteSize(Other.FilePath) != PathSize ||
        MemoryCompare(Other.FilePath, Record->FilePath, PathSize) != 0) {
      continue;
    }
    if (Other.OptionalDataSize != Record->OptionalDataSize) continue;
    if (Record->OptionalDataSize != 0 &&
        MemoryCompare(Other.OptionalData, Record->OptionalData, Record->OptionalDataSize) != 0) {
      continue;
    }
    return static_cast<INTN>(Index);
  }
  return -1;
}

// Takes the prefix as text, so it is not tied to the kind table. An unreadable order counts as
// empty, and the existence test still keeps stored options out. The result 0 is also what callers
// get when memory runs out or no number is free.
UINT16 MaintFreeOptionNumber(const CHAR16 *Prefix) {
  CHAR16 OrderName[LOAD_OPTION_NAME_CHARS];
  FormatWideToBuffer(OrderName, sizeof(OrderName), u"%sOrder", Prefix);
  UINT16 *Order = nullptr;
  UINTN Size = 0;
  if (ReadGlobalVariable(OrderName, reinterpret_cast<VOID **>(&Order), &Size) != EFI_SUCCESS) Order = nullptr;
  UINTN Count = Order == nullptr ? 0 : Size / sizeof(UINT16);
  UINT8 *Used = OrderBitmap(Order, Count);
  PoolRelease(Order);
  if (Used == nullptr) return 0;
  UINT16 Result = 0;
  // The counter is wider than 16 bits, so it can pass 0xFFFF and end the loop; a UINT16 would wrap
  // to 0.
  for (UINTN Candidate = 0; Candidate <= 0xFFFF; Candidate++) {
    if (BitmapHolds(Used, Candidate)) continue;
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatWideToBuffer(Name, sizeof(Name), u"%s%04x", Prefix, static_cast<UINT32>(Candidate));
    if (GlobalVariableExists(Name)) continue;
    Result = static_cast<UINT16>(Candidate);
    break;
  }
  PoolRelease(Used);
  return Result;
}

EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Data, UINTN *Size) {
  return ReadVariableToPool(Name, &gEfiGlobalVariableGuid, Data, Size);
}

EFI_STATUS DeleteGlobalVariable(const CHAR16 *Name) {
  // Size 0 is what makes SetVariable delete the variable.
  return gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}
