// bcfg: the command line, and the dump, add, remove and move actions.
#include "BcfgInternal.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/menu/LoadOption.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Shell.h"

namespace {

// Carries out the bcfg shell command, which lists and edits the boot or driver load options held
// in global variables. ExecuteBcfgCommand resolves the target, loads that target's order variable,
// parses the action words against its entry count and then dispatches a single action. The steps
// share one BCFG_REQUEST, which owns the order copy and the duplicated operand texts until the
// command ends. The order has to be loaded before parsing, because positions are checked against
// it, and the remove and move actions index and edit that copy without checking again. Failures
// are mostly reported through BcfgFail, and its status travels back unchanged as the result of the
// command.
const ARG_OPTION kBcfgOptions[] = {{u"-v", ArgKindFlag}, {u"-opt", ArgKindRestOfLine}, {nullptr, ArgKindEnd}};

// One action word of the command line. Operands is the number of words that must follow it, so the
// parser can check the length and step over the whole group without knowing the action.
struct ACTION_WORD {
  const CHAR16 *Word;
  BCFG_ACTION Action;
  UINTN Operands;
};

// There is no row for the -opt action, because it arrives as a flag and ExecuteBcfgCommand sets
// it. In every row with operands the first operand is a position or option index in hexadecimal,
// which lets ParseActions decode it before looking at the action.
const ACTION_WORD kActionWords[] = {
    {u"dump", BcfgActionDump, 0}, {u"add", BcfgActionAdd, 3},   {u"addp", BcfgActionAddp, 3},
    {u"addh", BcfgActionAddh, 3}, {u"rm", BcfgActionRm, 1},     {u"mv", BcfgActionMv, 2},
    {u"mod", BcfgActionMod, 2},   {u"modf", BcfgActionModf, 2}, {u"modp", BcfgActionModp, 2},
    {u"modh", BcfgActionModh, 2},
};

// A hexadecimal operand that fits Limit; FALSE for anything else.
BOOLEAN HexOperand(const CHAR16 *Text, UINT64 Limit, UINT64 *Value) {
  // Operands are hexadecimal even without a prefix: "10" means 16. A missing operand is rejected
  // here too, so callers need no null check of their own.
  if (Text == nullptr || !IsNumberText(Text, TRUE)) return FALSE;
  if (TextToUint64(Text, Value, TRUE, FALSE) != EFI_SUCCESS) return FALSE;
  // With a limit of 0xFFFF, "FFFF" passes and "10000" fails, which is what makes the callers'
  // casts to UINT16 lossless. *Value has already been written when the limit check fails, so it is
  // meaningful only after TRUE.
  return *Value <= Limit;
}

// Frees what the request owns. Fields that were never filled are null from the initial MemoryZero
// and are passed on as they are. The pointers are not cleared, so this must run once, as the last
// use of the request.
VOID ReleaseRequest(BCFG_REQUEST *Request) {
  PoolRelease(Request->FileName);
  PoolRelease(Request->Description);
  PoolRelease(Request->Order);
  PoolRelease(Request->OptText);
}

// Reads the positional words from index 2 into the request; SHELL_SUCCESS or the failure (message printed).
COMMAND_STATUS ParseActions(const ARG_PACKAGE *Package, BOOLEAN Verbose, UINTN OrderCount, BCFG_REQUEST *Request) {
  // The count includes the command name at index 0 and the target at index 1, so action words
  // start at index 2. With -opt and no action word the loop does not run, and the action set by
  // the caller stays in place.
  UINTN Count = CountPositionalArgs(Package);
  // Each pass consumes one action word with its operands and overwrites the request. When several
  // actions are given, all of them are checked but only the last one is left to be executed.
  for (UINTN Index = 2; Index < Count;) {
    const CHAR16 *Word = GetPositionalArg(Package, Index);
    const ACTION_WORD *Found = nullptr;
    for (const ACTION_WORD &Row : kActionWords) {
      if (CommandStriColl(Word, Row.Word) == 0) Found = &Row;
    }
    // This test comes before the one for unknown words, so with -v an unrecognised word is also
    // reported as a misuse of -v.
    if (Verbose && (Found == nullptr || Found->Action != BcfgActionDump)) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, u"-v (without dump)");
    }
    if (Found == nullptr) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, Word);
    if (Found->Action == BcfgActionDump) {
      // Dump has to be the last word: "dump rm 1" fails here instead of ignoring the rest.
      if (Index + 1 < Count) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_TOO_MANY_ARGUMENTS);
      Request->Action = BcfgActionDump;
      Index++;
      continue;
    }
    // The last operand sits at Index + Operands and must be below Count. For "bcfg boot add 1 file
    // text", Index is 2 and Count is 6, so 2 + 3 = 5 passes; without the final text Count is 5 and
    // the command is refused.
    if (Index + Found->Operands >= Count) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_TOO_FEW_ARGUMENTS);
    const CHAR16 *First = GetPositionalArg(Package, Index + 1);
    // For rm this index lies beyond its single operand. Second is therefore used only in the cases
    // whose table row has two or more operands.
    const CHAR16 *Second = GetPositionalArg(Package, Index + 2);
    UINT64 Value = 0;
    if (!HexOperand(First, 0xFFFF, &Value)) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, First);
    }
    Request->Position = static_cast<UINT16>(Value);
    // The add actions may name a position past the end, since AddOption limits it to an append.
    // The other actions refer to an existing entry, so their position must be below OrderCount;
    // with an empty order they all fail here.
    BOOLEAN InOrder =
        Found->Action != BcfgActionAdd && Found->Action != BcfgActionAddp && Found->Action != BcfgActionAddh;
    if (InOrder && Request->Position >= OrderCount) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_NUMBER_TOO_LARGE, static_cast<UINT32>(OrderCount));
    }
    // An earlier action word in the same command line may have left texts behind. They are freed
    // and also set to null, because a failure return further down leads to ReleaseRequest, which
    // would otherwise free them a second time.
    PoolRelease(Request->FileName);
    PoolRelease(Request->Description);
    Request->FileName = nullptr;
    Request->Description = nullptr;
    switch (Found->Action) {
      case BcfgActionAdd:
      case BcfgActionAddp:
        Request->FileName = WideDuplicate(Second);
        Request->Description = WideDuplicate(GetPositionalArg(Package, Index + 3));
        // If just one of the two copies succeeded, it stays in the request and is freed by
        // ReleaseRequest at the end of the command.
        if (Request->FileName == nullptr || Request->Description == nullptr) {
          return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
        }
        break;
      case BcfgActionAddh:
      case BcfgActionModh:
        // The limit is the largest 64-bit value, so only the number format is checked here.
        // Whether the index names a handle is decided later, when it is looked up. Value can be
        // reused because the position has already been stored.
        if (!HexOperand(Second, ~static_cast<UINT64>(0), &Value)) {
          return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, Second);
        }
        Request->HandleIndex = static_cast<UINTN>(Value);
        if (Found->Action == BcfgActionAddh) {
          Request->Description = WideDuplicate(GetPositionalArg(Package, Index + 3));
          if (Request->Description == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
        }
        break;
      case BcfgActionMv:
        if (!HexOperand(Second, 0xFFFF, &Value)) {
          return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, Second);
        }
        Request->Position2 = static_cast<UINT16>(Value);
        // The destination must be an existing position other than the source. With 4 entries, 0 to
        // 3 are valid, so moving to the end means naming 3, not 4.
        if (Request->Position2 == Request->Position || Request->Position2 >= OrderCount) {
          return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_NUMBER_TOO_LARGE, static_cast<UINT32>(OrderCount));
        }
        break;
      case BcfgActionMod:
        Request->Description = WideDuplicate(Second);
        if (Request->Description == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
        break;
      case BcfgActionModf:
      case BcfgActionModp:
        Request->FileName = WideDuplicate(Second);
        if (Request->FileName == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
        break;
      default:
        break;
    }
    Request->Action = Found->Action;
    // Steps over the action word and its operands. An add at index 2 continues at index 6.
    Index += Found->Operands + 1;
  }
  return SHELL_SUCCESS;
}

// Lists the entries in order. An unreadable or malformed entry is reported and skipped, so one bad
// variable does not hide the others, but the command then ends with SHELL_INVALID_PARAMETER.
COMMAND_STATUS DumpOptions(const BCFG_REQUEST *Request, UINTN OrderCount, BOOLEAN Verbose) {
  if (OrderCount == 0) {
    BcfgSay(STR_BCFG_NO_OPTIONS);
    return SHELL_SUCCESS;
  }
  COMMAND_STATUS Result = SHELL_SUCCESS;
  for (UINTN Position = 0; Position < OrderCount; Position++) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    BcfgOptionName(Name, LOAD_OPTION_NAME_CHARS, Request->Target, GetUnaligned16(&Request->Order[Position]));
    UINT8 *Data = nullptr;
    UINTN Size = 0;
    if (ReadGlobalVariable(Name, reinterpret_cast<VOID **>(&Data), &Size) != EFI_SUCCESS) {
      BcfgSay(STR_BCFG_UNABLE_TO_READ, kBcfgName, Name);
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    UINTN DescriptionBytes = 0;
    UINT16 PathListLength = 0;
    // Lengths in a variable are outside input: nothing is decoded before the whole body is checked.
    if (Size < 8 || !CheckLoadOptionData(Data, Size, &DescriptionBytes, &PathListLength)) {
      BcfgSay(STR_BCFG_VARIABLE_CORRUPT, kBcfgName, Name);
      PoolRelease(Data);
      Result = SHELL_INVALID_PARAMETER;
      continue;
    }
    auto *Description = reinterpret_cast<const CHAR16 *>(Data + LOAD_OPTION_DESCRIPTION_OFFSET);
    // Whatever follows the path list is optional data. With a 6-byte header, a 10-byte description
    // including its terminator and a 30-byte path list, it starts at offset 46, so a 50-byte body
    // carries 4 bytes of it. The check above ensures that this offset does not exceed Size.
    UINTN OptionalOffset = LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionBytes + PathListLength;
    auto *Path =
        reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data + LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionBytes);
    CHAR16 *PathText = DevicePathAsText(Path, TRUE, FALSE);
    BOOLEAN HasOptional = Size > OptionalOffset;
    // Description and Path point into Data, so Data must stay allocated until the listing has been
    // printed. A path that could not be turned into text is shown as empty and does not fail the
    // entry.
    BcfgSay(STR_BCFG_OPTION_LISTING, static_cast<UINT32>(Position), static_cast<const CHAR16 *>(Name), Description,
            PathText != nullptr ? static_cast<const CHAR16 *>(PathText) : u"",
            static_cast<UINT32>(HasOptional ? u'Y' : u'N'));
    // The subtraction cannot wrap, because HasOptional is TRUE only when Size is greater than
    // OptionalOffset.
    if (Verbose && HasOptional) PrintHexDump(2, 0, Size - OptionalOffset, Data + OptionalOffset);
    PoolRelease(PathText);
    PoolRelease(Data);
  }
  return Result;
}

// Turns the handle operand of addh into a new path that the caller must free. The two targets
// accept opposite kinds of handle: a boot option needs a handle with relations and a device path
// of its own, while a driver option needs one with neither and takes the path from its loaded
// image.
COMMAND_STATUS PathOfHandle(const BCFG_REQUEST *Request, EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_HANDLE Handle = HandleFromIndex(Request->HandleIndex);
  if (Handle == nullptr) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, u"Handle Number");
  BOOLEAN Related = BcfgHandleHasRelations(Handle);
  EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Handle);
  UINT32 Shown = static_cast<UINT32>(Request->HandleIndex);
  if (Request->Target == BcfgTargetBoot) {
    if (!Related || Own == nullptr) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_NO_DEVICE_PATH, Shown);
    *Path = DevicePathClone(Own);
  } else {
    if (Related || Own != nullptr)
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, u"Handle Number");
    // Success does not yet mean that there is a path, since joining the two parts can still yield
    // null. The shared check below covers this case as well as a failed clone.
    if (GetDriverImagePath(Handle, Path) != EFI_SUCCESS) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_NO_DEVICE_PATH, Shown);
    }
  }
  if (*Path == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  return SHELL_SUCCESS;
}

// Creates a new option variable and then inserts its number into the order. The option is written
// first, so a failure in between cannot leave the order naming an option that was never stored.
COMMAND_STATUS AddOption(const BCFG_REQUEST *Request, UINTN OrderCount) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  COMMAND_STATUS Result = Request->Action == BcfgActionAddh
                              ? PathOfHandle(Request, &Path)
                              : BcfgPathOfFile(Request->FileName, Request->Action == BcfgActionAddp, &Path);
  if (Result != SHELL_SUCCESS) return Result;

  UINT32 Kind = Request->Target == BcfgTargetBoot ? OPTION_KIND_BOOT : OPTION_KIND_DRIVER;
  UINTN Number = 0;
  // The library's numbering skips the order, existing variables and (boot) BootNext, so nothing stored is
  // overwritten.
  EFI_STATUS Status = FindFreeOptionNumber(Kind, &Number);
  // This status is treated as having no free option number left, so it gets its own message; other
  // errors are reported as a failure to read the order.
  if (Status == EFI_OUT_OF_RESOURCES) {
    PoolRelease(Path);
    return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_NO_UNUSED_INDEX);
  }
  if (EFI_ERROR(Status)) {
    PoolRelease(Path);
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_READ, BcfgOrderName(Request->Target));
  }
  BcfgSay(STR_BCFG_TARGET_LINE, static_cast<UINT32>(Number));

  LOAD_OPTION_RECORD Record;
  Status = InitLoadOptionRecord(&Record, Number, Kind, LOAD_OPTION_ACTIVE,
                                Request->Description != nullptr ? Request->Description : u"", Path, nullptr, 0);
  PoolRelease(Path);
  if (EFI_ERROR(Status)) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  // Name is used only in messages here. The write itself gets nothing but the record.
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BcfgOptionName(Name, LOAD_OPTION_NAME_CHARS, Request->Target, static_cast<UINT16>(Number));
  Status = WriteLoadOptionVariable(&Record);
  ReleaseLoadOption(&Record);
  if (EFI_ERROR(Status))
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_SET, static_cast<const CHAR16 *>(Name));

  // The new order is built in a separate buffer, which also covers an absent order variable, where
  // Request->Order is null.
  auto *NewOrder = static_cast<UINT16 *>(PoolAlloc((OrderCount + 1) * sizeof(UINT16)));
  if (NewOrder == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  // A position past the end becomes an append: with 3 entries, position 9 gives Insert = 3. With
  // the order 0, 1, 2 and the new number 3, position 1 gives 0, 3, 1, 2.
  UINTN Insert = Request->Position < OrderCount ? Request->Position : OrderCount;
  if (Insert != 0) MemoryCopy(NewOrder, Request->Order, Insert * sizeof(UINT16));
  NewOrder[Insert] = static_cast<UINT16>(Number);
  if (OrderCount > Insert) {
    MemoryCopy(&NewOrder[Insert + 1], &Request->Order[Insert], (OrderCount - Insert) * sizeof(UINT16));
  }
  // SetVariable replaces the whole variable, so the complete order including the new entry is
  // written.
  Status = gRT->SetVariable(BcfgOrderName(Request->Target), &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                            (OrderCount + 1) * sizeof(UINT16), NewOrder);
  PoolRelease(NewOrder);
  if (EFI_ERROR(Status)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_WRITE, BcfgOrderName(Request->Target));
  }
  BcfgSay(STR_BCFG_ADDED, static_cast<const CHAR16 *>(Name), static_cast<UINT32>(Insert));
  return SHELL_SUCCESS;
}

// Deletes the option variable and then takes its number out of the order. ParseActions has already
// made sure that Position is below OrderCount, so the order is not empty here.
COMMAND_STATUS RemoveOption(const BCFG_REQUEST *Request, UINTN OrderCount) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BcfgOptionName(Name, LOAD_OPTION_NAME_CHARS, Request->Target, Request->Order[Request->Position]);
  // A data size of 0 tells SetVariable to delete the variable.
  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, 0, nullptr);
  // An entry whose variable is already gone is still taken out of the order.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_WRITE, static_cast<const CHAR16 *>(Name));
  }
  // Closes the gap by moving the later entries down one place. Removing position 1 of A, B, C
  // moves one entry and leaves A, C; removing the last position moves nothing. Source and
  // destination overlap, so the copy has to cope with that.
  MemoryCopy(&Request->Order[Request->Position], &Request->Order[Request->Position + 1],
             (OrderCount - Request->Position - 1) * sizeof(UINT16));
  Status = gRT->SetVariable(BcfgOrderName(Request->Target), &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                            (OrderCount - 1) * sizeof(UINT16), Request->Order);
  // Removing the only entry writes an order of size 0, which deletes the order variable. If that
  // variable is no longer there, the desired state is already reached, so EFI_NOT_FOUND counts as
  // success in this case alone.
  if (EFI_ERROR(Status) && !(OrderCount == 1 && Status == EFI_NOT_FOUND)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_WRITE, BcfgOrderName(Request->Target));
  }
  return SHELL_SUCCESS;
}

// Moves one entry within the order and leaves the option variables untouched. Position2 is the
// index the entry has afterwards: moving 0 to 2 in A, B, C, D gives B, C, A, D, and moving 3 to 1
// gives A, D, B, C.
COMMAND_STATUS MoveOption(const BCFG_REQUEST *Request, UINTN OrderCount) {
  UINT16 *Order = Request->Order;
  // The number must be saved first, because the next copy can overwrite its slot.
  UINT16 Moved = Order[Request->Position];
  // Takes the entry out by shifting the later ones down. The last slot then holds a leftover value
  // until the second shift or the final store replaces it, or it already holds the right one.
  MemoryCopy(&Order[Request->Position], &Order[Request->Position + 1],
             (OrderCount - Request->Position - 1) * sizeof(UINT16));
  // Opens a slot at Position2 by shifting the entries from there up one place. One entry fewer is
  // live at this point, so the count of OrderCount - Position2 - 1 ends exactly at the last slot
  // and the order keeps its length.
  MemoryCopy(&Order[Request->Position2 + 1], &Order[Request->Position2],
             (OrderCount - Request->Position2 - 1) * sizeof(UINT16));
  Order[Request->Position2] = Moved;
  EFI_STATUS Status = gRT->SetVariable(BcfgOrderName(Request->Target), &gEfiGlobalVariableGuid,
                                       LOAD_OPTION_VARIABLE_ATTRIBUTES, OrderCount * sizeof(UINT16), Order);
  if (EFI_ERROR(Status)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_WRITE, BcfgOrderName(Request->Target));
  }
  return SHELL_SUCCESS;
}

// Reads the target's order variable (absent: empty) into the request.
COMMAND_STATUS ReadTargetOrder(BCFG_REQUEST *Request, UINTN *Count) {
  *Count = 0;
  UINT16 *Order = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadGlobalVariable(BcfgOrderName(Request->Target), reinterpret_cast<VOID **>(&Order), &Size);
  // An absent variable leaves the count at 0 and Request->Order null. Code that uses the order
  // must therefore test the count before touching the pointer.
  if (Status == EFI_NOT_FOUND) return SHELL_SUCCESS;
  if (Status == EFI_OUT_OF_RESOURCES) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  // Any other failure must not pass for an empty order: an add would then write over the real one.
  if (EFI_ERROR(Status)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_READ, BcfgOrderName(Request->Target));
  }
  *Count = Size / sizeof(UINT16);
  // Room for one more entry, so that insertions and moves work in place.
  Request->Order = static_cast<UINT16 *>(PoolAllocZeroed((*Count + 4) * sizeof(UINT16)));
  if (Request->Order == nullptr) {
    PoolRelease(Order);
    *Count = 0;
    return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  }
  // From here on the request's larger copy is the one in use, and the buffer from the variable
  // read can go.
  if (*Count != 0) MemoryCopy(Request->Order, Order, *Count * sizeof(UINT16));
  PoolRelease(Order);
  return SHELL_SUCCESS;
}

}  // namespace

// Every target other than boot is treated as driver, including the unset value, so the target has
// to be resolved before this is called. The same holds for BcfgOrderName.
VOID BcfgOptionName(CHAR16 *Name, UINTN NameChars, UINT32 Target, UINT16 Number) {
  FormatLoadOptionName(Name, NameChars, Target == BcfgTargetBoot ? OPTION_KIND_BOOT : OPTION_KIND_DRIVER, Number);
}

const CHAR16 *BcfgOrderName(UINT32 Target) {
  return LoadOptionOrderName(Target == BcfgTargetBoot ? OPTION_KIND_BOOT : OPTION_KIND_DRIVER);
}

// Resolves the file name to exactly one file that opens, then converts its full name to a device
// path. With FromPartition the path is cut to begin at its hard-drive node, so it no longer
// depends on the hardware nodes leading to the disk. *Path stays null on failure.
COMMAND_STATUS BcfgPathOfFile(const CHAR16 *FileName, BOOLEAN FromPartition, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (OpenFilesByPattern(FileName, EFI_FILE_MODE_READ, &List) != EFI_SUCCESS || List == nullptr ||
      ListIsEmpty(&List->Link)) {
    ReleaseFileList(&List);
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_CANNOT_OPEN_FILE, FileName);
  }
  auto *Match = reinterpret_cast<EFI_SHELL_FILE_INFO *>(ListFirst(&List->Link));
  COMMAND_STATUS Result = SHELL_SUCCESS;
  // The list is circular with List as its head, so a first entry whose successor is not the head
  // means that the pattern matched more than one file.
  if (ListNext(&Match->Link) != &List->Link) {
    Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_MULTIPLE_FILES, FileName);
  } else if (EFI_ERROR(Match->Status)) {
    // The pattern can match a file that still could not be opened; each entry carries its own
    // status for this.
    Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_FILE_DID_NOT_OPEN, FileName);
  } else {
    EFI_DEVICE_PATH_PROTOCOL *Full = gClientShell->GetDevicePathFromFilePath(Match->FullName);
    if (Full == nullptr) {
      Result = BcfgFail(SHELL_UNSUPPORTED, STR_BCFG_NO_CONVERSION, FileName);
    } else if (FromPartition) {
      const EFI_DEVICE_PATH_PROTOCOL *Node = Full;
      // Skips the nodes in front of the first hard-drive node. A path of the form
      // PciRoot/Pci/HD/file ends up as HD/file. The end-node test comes first so that the walk
      // cannot run past the path.
      while (!DevicePathNodeIsEnd(Node) && !(Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP)) {
        Node = DevicePathNodeNext(Node);
      }
      if (DevicePathNodeIsEnd(Node)) {
        Result = SHELL_INVALID_PARAMETER;
      } else {
        *Path = DevicePathClone(Node);
      }
      // Node points into Full, which is why the partition path had to be cloned before this
      // release. In the branch without FromPartition, Full itself is handed to the caller and must
      // not be freed here.
      PoolRelease(Full);
    } else {
      *Path = Full;
    }
    // Full is known to be non-null by now, so a null path with a successful result can only come
    // from a failed clone.
    if (Result == SHELL_SUCCESS && *Path == nullptr)
      Result = BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  }
  // The list is released on every outcome, and not before the messages and the conversion, because
  // Match points into it.
  ReleaseFileList(&List);
  return Result;
}

// Asks three questions in turn and stops at the first yes: drivers, then parents, then child
// controllers. Passing null for the result buffer asks for the count only, so there is nothing to
// free.
BOOLEAN BcfgHandleHasRelations(EFI_HANDLE Handle) {
  UINTN Count = 0;
  if (FindRelatedHandles(nullptr, Handle, HANDLE_ROLE_DRIVER_BINDING | HANDLE_ROLE_DEVICE_DRIVER, &Count, nullptr) ==
          EFI_SUCCESS &&
      Count != 0) {
    return TRUE;
  }
  // The count is reset before each query, so that a value left by the previous one cannot be taken
  // for an answer.
  Count = 0;
  if (FindRelatedHandles(nullptr, Handle, HANDLE_ROLE_PARENT, &Count, nullptr) == EFI_SUCCESS && Count != 0) {
    return TRUE;
  }
  Count = 0;
  return FindChildControllers(Handle, &Count, nullptr) == EFI_SUCCESS && Count != 0;
}

// Builds the path from the loaded image protocol on the handle. On an error *DevicePath is null,
// but it can also be null with a success status when the join yields nothing, so callers must
// check both.
EFI_STATUS GetDriverImagePath(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  *DevicePath = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image),
                                        gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  Status = gBS->OpenProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Device),
                             gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    *DevicePath = DevicePathJoin(Device, Image->FilePath);
    gBS->CloseProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid, gImageHandle, nullptr);
  }
  // Reached whether or not the device path could be opened, so the first open is always paired
  // with its close. Status still holds the result of the second open.
  gBS->CloseProtocol(Handle, &gEfiLoadedImageProtocolGuid, gImageHandle, nullptr);
  return Status;
}

COMMAND_STATUS ExecuteBcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  // On FALSE, Result already holds the status to return, and neither the request nor the package
  // needs cleaning up here.
  if (!StartBuiltinCommand(kBcfgOptions, FALSE, kBcfgName, gShellBcfgHiiHandle, STR_BCFG_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  BCFG_REQUEST Request;
  // Zeroing makes every owned pointer null, so ReleaseRequest can run after a failure at any later
  // step. Target and Action need their explicit unset values, because 0 means boot and dump.
  MemoryZero(&Request, sizeof(Request));
  Request.Target = BcfgTargetUnset;
  Request.Action = BcfgActionUnset;
  UINTN OrderCount = 0;
  BOOLEAN HasOpt = HasArgFlag(Package, u"-opt");
  UINTN Positional = CountPositionalArgs(Package);
  // Read before the word count is checked, but used only once that check has passed.
  const CHAR16 *Target = GetPositionalArg(Package, 1);
  if (HasOpt) {
    const CHAR16 *Value = GetArgValue(Package, u"-opt");
    if (Value == nullptr || *Value == 0) {
      Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_MISSING_ARGUMENT, u"-opt");
    } else {
      Request.OptText = WideDuplicate(Value);
      Request.Action = BcfgActionOpt;
      if (Request.OptText == nullptr) Result = BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
    }
  }
  // The command name and the target are enough with -opt, since its text is the operand. Otherwise
  // an action word is required as a third word.
  if (Result == SHELL_SUCCESS && Positional < (HasOpt ? 2u : 3u)) {
    Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_TOO_FEW_ARGUMENTS);
  }
  if (Result == SHELL_SUCCESS) {
    if (CommandStriColl(Target, u"driver") == 0) {
      Request.Target = BcfgTargetDriver;
    } else if (CommandStriColl(Target, u"boot") == 0) {
      Request.Target = BcfgTargetBoot;
    } else {
      Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_TARGET_NOT_SELECTED);
    }
  }
  // Must come after the target is resolved, which selects the variable, and before parsing, which
  // needs the entry count to judge positions.
  if (Result == SHELL_SUCCESS) Result = ReadTargetOrder(&Request, &OrderCount);
  BOOLEAN Verbose = HasArgFlag(Package, u"-v");
  if (Result == SHELL_SUCCESS) Result = ParseActions(Package, Verbose, OrderCount, &Request);
  if (Result == SHELL_SUCCESS) {
    switch (Request.Action) {
      case BcfgActionDump:
        Result = DumpOptions(&Request, OrderCount, Verbose);
        break;
      case BcfgActionAdd:
      case BcfgActionAddp:
      case BcfgActionAddh:
        Result = AddOption(&Request, OrderCount);
        break;
      case BcfgActionRm:
        Result = RemoveOption(&Request, OrderCount);
        break;
      case BcfgActionMv:
        Result = MoveOption(&Request, OrderCount);
        break;
      case BcfgActionOpt:
        Result = BcfgSetOptionalData(&Request, OrderCount);
        break;
      case BcfgActionMod:
      case BcfgActionModf:
      case BcfgActionModp:
      case BcfgActionModh:
        Result = ModifyLoadOption(&Request, OrderCount);
        break;
      default:
        break;
    }
  }
  // Every path after the request was set up ends here, so the steps above record a failure in
  // Result instead of returning.
  ReleaseRequest(&Request);
  FreeArgPackage(Package);
  return Result;
}
