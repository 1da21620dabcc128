// dmpstore: show, delete, save or load UEFI variables, limited by a name pattern and a vendor GUID.
//
// The walk collects every name first and then works from the last to the first, so deleting never
// disturbs the enumeration and no number of variables can exhaust the stack. A file given to -l is
// checked whole (record bounds, names, CRCs) before any variable is set; a save is gathered in memory
// and replaces an older file only once it is written whole. The CHAP secrets of iSCSI
// attempt records are masked in what is shown; saved files and the store keep the real bytes.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/iscsi/IscsiAttempt.h"
#include "shell/debug/DmpStoreFile.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ReplaceFile.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Turns the arguments into a FILTER and one action, then moves variables between the store, the
// screen and a file. Show, delete and save share one path: ProcessEachVariable takes the collected
// keys, reads each selected variable and acts on it. Load runs the other way, with LoadVariables
// walking the same record layout that SaveVariable writes. Both paths set a Found flag, which
// RunDmpStore uses to tell an empty selection from a result worth returning as it is. Options are
// checked for conflicts before a file is opened, and the save file is tested before any variable
// is read.
const ARG_OPTION kDmpStoreOptions[] = {{u"-d", ArgKindFlag},   {u"-l", ArgKindValue},    {u"-s", ArgKindValue},
                                       {u"-all", ArgKindFlag}, {u"-guid", ArgKindValue}, {u"-sfo", ArgKindFlag},
                                       {nullptr, ArgKindEnd}};

// Load has no mode here because it walks the file's records, not the variable store.
enum DMPSTORE_MODE { ModeShow, ModeDelete, ModeSave };

// Record layout of a save file (little-endian, records back to back).
constexpr UINTN kRecordHeader = 8;     // NameSize, DataSize
// 8 + 16 + 4 + 4 = 32. The literal offsets 24 and 28 used with NameSize below are 8 + 16 and 8 +
// 16 + 4, so a change of layout must touch them too, as well as the checks in DmpStoreFile.cpp.
constexpr UINTN kRecordOverhead = 32;  // header, GUID, attributes, CRC

// Name is a pool copy owned by the key and released by FreeKeys.
struct VARIABLE_KEY {
  CHAR16 *Name;
  EFI_GUID Guid;
};

struct FILTER {
  const CHAR16 *Pattern;  // null: every name
  const EFI_GUID *Guid;   // null: every GUID (-all)
};

// Both conditions must hold, and a null member of the filter counts as a match.
BOOLEAN Selected(const FILTER &Filter, const CHAR16 *Name, const EFI_GUID *Guid) {
  return (Filter.Pattern == nullptr || MatchPattern(Name, Filter.Pattern)) &&
         (Filter.Guid == nullptr || GuidEqual(Filter.Guid, Guid));
}

// "NV+RT+BS" and so on; "Invalid" without any known bit.
VOID FormatVariableAttributes(UINT32 Attributes, CHAR16 Text[40]) {
  Text[0] = 0;
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) WideAppendChecked(Text, 40, u"+NV");
  // Runtime access is written together with BS, so the boot-service bit is tested only when the
  // runtime bit is clear. Attributes 7 (NV, BS and RT) build "+NV+RT+BS", which ends as
  // "NV+RT+BS". With every tag present the text has 18 characters, well within the 40 units.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) {
    WideAppendChecked(Text, 40, u"+RT+BS");
  } else if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    WideAppendChecked(Text, 40, u"+BS");
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) WideAppendChecked(Text, 40, u"+HR");
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) WideAppendChecked(Text, 40, u"+AW");
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) WideAppendChecked(Text, 40, u"+AT");
  if (Text[0] == 0) {
    WideCopyChecked(Text, 40, u"Invalid");
  } else {
    // Each tag was added with a plus in front, so the text moves down one unit to drop the first
    // one.
    MemoryCopy(Text, Text + 1, WideByteSize(Text + 1));
  }
}

// An iSCSI attempt record: its secrets are shown as asterisks.
VOID MaskSecrets(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Data, UINTN Size) {
  // The exact size match matters beyond recognition: it guarantees that both fills below stay
  // inside Data.
  if (!GuidEqual(Guid, &gIscsiInitiatorNameGuid) || Size != sizeof(ISCSI_ATTEMPT_RECORD) ||
      WideCompareN(Name, u"Attempt ", 8) != 0) {
    return;
  }
  MemoryFill(Data + OFFSET_OF(ISCSI_ATTEMPT_RECORD, ChapSecret), ISCSI_CHAP_SECRET_SIZE, '*');
  MemoryFill(Data + OFFSET_OF(ISCSI_ATTEMPT_RECORD, ReverseChapSecret), ISCSI_CHAP_SECRET_SIZE, '*');
}

COMMAND_STATUS StatusOfVariable(EFI_STATUS Status) {
  if (Status == EFI_DEVICE_ERROR) return SHELL_DEVICE_ERROR;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  return 6;
}

// Count must cover only entries whose Name was filled in; CollectVariableKeys keeps to this when
// it fails half way.
VOID FreeKeys(VARIABLE_KEY *Keys, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) PoolRelease(Keys[Index].Name);
  PoolRelease(Keys);
}

// Every variable's name and GUID in enumeration order (a pool array the caller frees with FreeKeys).
// 0, or 7 when the enumeration fails or memory runs out.
COMMAND_STATUS CollectVariableKeys(VARIABLE_KEY **KeysOut, UINTN *CountOut) {
  *KeysOut = nullptr;
  *CountOut = 0;
  UINTN NameBytes = 128;
  // The zeroed buffer is an empty name, which is how GetNextVariableName is told to start from the
  // first variable.
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed(NameBytes));
  VARIABLE_KEY *Keys = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
  EFI_GUID Guid = {};
  COMMAND_STATUS Result = Name == nullptr ? SHELL_DEVICE_ERROR : 0;
  while (Result == 0) {
    // The call overwrites Size with the length of the name, so it is set back to the real capacity
    // on each round.
    UINTN Size = NameBytes;
    EFI_STATUS Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // The old contents must survive the resize, because the previous name and GUID tell the
      // firmware where to continue. A name of 80 characters needs 162 bytes, more than the initial
      // 128, so it takes this path and the same step is asked for again.
      auto *Larger = static_cast<CHAR16 *>(PoolResize(NameBytes, Size, Name));
      if (Larger == nullptr) {
        Result = SHELL_DEVICE_ERROR;
        break;
      }
      Name = Larger;
      NameBytes = Size;
      Status = gRT->GetNextVariableName(&Size, Name, &Guid);
    }
    // This is the normal end of the enumeration, not an error; Result stays 0.
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) {
      Result = SHELL_DEVICE_ERROR;
      break;
    }
    if (Count == Capacity) {
      // Capacity goes 64, 128, 256 and so on, so 200 variables cost three allocations.
      UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
      auto *Grown = static_cast<VARIABLE_KEY *>(
          PoolResize(Capacity * sizeof(VARIABLE_KEY), NewCapacity * sizeof(VARIABLE_KEY), Keys));
      if (Grown == nullptr) {
        Result = SHELL_DEVICE_ERROR;
        break;
      }
      Keys = Grown;
      Capacity = NewCapacity;
    }
    // Name is the working buffer that the next call overwrites, so the key needs a copy of its
    // own.
    Keys[Count].Name = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Name), Name));
    Keys[Count].Guid = Guid;
    if (Keys[Count].Name == nullptr) {
      Result = SHELL_DEVICE_ERROR;
      break;
    }
    // Counted only after the copy succeeded, so FreeKeys never meets an entry without a name.
    Count++;
  }
  PoolRelease(Name);
  if (Result != 0) {
    FreeKeys(Keys, Count);
    return Result;
  }
  *KeysOut = Keys;
  *CountOut = Count;
  return 0;
}

// Reads a variable into a new pool buffer (the caller frees it).
EFI_STATUS ReadVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, VOID **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  UINTN DataSize = 0;
  // With no buffer and a size of 0 the firmware answers EFI_BUFFER_TOO_SMALL and puts the needed
  // size in DataSize.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, Attributes, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) return Status;
  // At least one byte is requested, so null means a lack of memory even for a variable without
  // data.
  VOID *Buffer = PoolAlloc(DataSize == 0 ? 1 : DataSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // DataSize is passed again and may be updated, so the size handed back is the one from this
  // second read.
  Status = gRT->GetVariable(Name, Guid, Attributes, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    PoolRelease(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = DataSize;
  return EFI_SUCCESS;
}

VOID ShowVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT8 *Data, UINTN Size, BOOLEAN Sfo) {
  // Masking comes before both output forms and overwrites the caller's buffer in place. That
  // buffer is the copy made by ReadVariable, so the stored variable is untouched.
  MaskSecrets(Name, Guid, Data, Size);
  CHAR16 AttributeText[40];
  FormatVariableAttributes(Attributes, AttributeText);
  if (!Sfo) {
    const CHAR16 *GuidName = nullptr;
    // A GUID known to the shell is shown by name; without a shell protocol or a name, the GUID
    // itself is printed.
    if (gClientShell != nullptr && gClientShell->GetGuidName(Guid, &GuidName) == EFI_SUCCESS && GuidName != nullptr) {
      Say(STR_D1_DMPSTORE_HEADER_NAMED, AttributeText, GuidName, Name, static_cast<UINT32>(Size));
    } else {
      Say(STR_D1_DMPSTORE_HEADER, AttributeText, Guid, Name, static_cast<UINT32>(Size));
    }
    PrintHexDump(2, 0, Size, Data);
    return;
  }
  // Two digits for each byte and a terminator: 3 bytes of data need 7 units, or 14 bytes. A byte
  // of 0xA5 becomes "a5", high half first.
  auto *Hex = static_cast<CHAR16 *>(PoolAlloc((Size * 2 + 1) * sizeof(CHAR16)));
  if (Hex == nullptr) return;
  static const CHAR16 kDigits[] = u"0123456789abcdef";
  for (UINTN Index = 0; Index < Size; Index++) {
    Hex[2 * Index] = kDigits[Data[Index] >> 4];
    Hex[2 * Index + 1] = kDigits[Data[Index] & 15];
  }
  Hex[2 * Size] = 0;
  Say(STR_D1_DMPSTORE_SFO_LINE, Name, Guid, Attributes, static_cast<UINT32>(Size), Hex);
  PoolRelease(Hex);
}

// The records of a save, gathered in memory and written in one replacement at the end, so that a failed
// save leaves an older file as it was.
struct SAVE_BUFFER {
  UINT8 *Bytes = nullptr;
  UINTN Size = 0;
  UINTN Capacity = 0;
  // Releases the bytes on every way out of the owning scope. The struct must not be copied, since
  // two copies would release the same buffer; it is therefore passed by pointer.
  ~SAVE_BUFFER() { PoolRelease(Bytes); }
};

// Appends one record (CRC over its preceding bytes) to Out.
EFI_STATUS SaveVariable(SAVE_BUFFER *Out, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, const VOID *Data,
                        UINTN Size) {
  // NameSize includes the terminator. For the name "Lang" with 4 bytes of data it is 10 and the
  // record takes 46 bytes: name at 8, GUID at 18, attributes at 34, data at 38 and CRC at 42.
  UINTN NameSize = WideByteSize(Name);
  UINTN RecordSize = NameSize + Size + kRecordOverhead;
  // Unsigned sums wrap silently, so a total smaller than one of its parts means overflow. Without
  // this test the copies below could run past a buffer that is too small.
  if (RecordSize < Size || Out->Size + RecordSize < Out->Size) return EFI_OUT_OF_RESOURCES;
  if (Out->Size + RecordSize > Out->Capacity) {
    // Doubles when that is enough, otherwise takes the needed size plus 4096. A first record of 46
    // bytes therefore allocates 4142.
    UINTN Capacity = Out->Capacity * 2 > Out->Size + RecordSize ? Out->Capacity * 2 : Out->Size + RecordSize + 4096;
    auto *Grown = static_cast<UINT8 *>(PoolResize(Out->Size, Capacity, Out->Bytes));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    Out->Bytes = Grown;
    Out->Capacity = Capacity;
  }
  UINT8 *Record = Out->Bytes + Out->Size;
  PutUnaligned32(Record, static_cast<UINT32>(NameSize));
  PutUnaligned32(Record + 4, static_cast<UINT32>(Size));
  MemoryCopy(Record + kRecordHeader, Name, NameSize);
  MemoryCopy(Record + kRecordHeader + NameSize, Guid, sizeof(EFI_GUID));
  PutUnaligned32(Record + 24 + NameSize, Attributes);
  MemoryCopy(Record + 28 + NameSize, Data, Size);
  UINT32 Crc = 0;
  // The CRC covers everything before its own four bytes, so all other fields must be in place
  // first.
  EFI_STATUS Status = gBS->CalculateCrc32(Record, RecordSize - 4, &Crc);
  if (EFI_ERROR(Status)) return Status;
  PutUnaligned32(Record + RecordSize - 4, Crc);
  // Size moves only now, so a record whose CRC failed stays outside the used part and is
  // overwritten by the next one.
  Out->Size += RecordSize;
  return EFI_SUCCESS;
}

// Show, delete or save every selected variable, last to first. *Found tells whether any matched.
COMMAND_STATUS ProcessEachVariable(const FILTER &Filter, DMPSTORE_MODE Mode, SAVE_BUFFER *Save, BOOLEAN Sfo,
                                   BOOLEAN *Found) {
  VARIABLE_KEY *Keys = nullptr;
  UINTN Count = 0;
  COMMAND_STATUS Result = CollectVariableKeys(&Keys, &Count);
  if (Result != 0) return Result;
  // The decrement sits in the condition because Index is unsigned: with 3 keys it visits 2, 1 and
  // 0, and with none the body never runs.
  for (UINTN Index = Count; Index-- > 0;) {
    // Stopping here does not undo earlier work; variables already deleted stay deleted.
    if (IsBreakRequested()) {
      Result = SHELL_ABORTED;
      break;
    }
    const CHAR16 *Name = Keys[Index].Name;
    const EFI_GUID *Guid = &Keys[Index].Guid;
    if (!Selected(Filter, Name, Guid)) continue;
    *Found = TRUE;
    UINT32 Attributes = 0;
    VOID *Data = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = ReadVariable(Name, Guid, &Attributes, &Data, &Size);
    if (!EFI_ERROR(Status)) {
      if (Mode == ModeShow) {
        ShowVariable(Name, Guid, Attributes, static_cast<UINT8 *>(Data), Size, Sfo);
      } else if (Mode == ModeDelete) {
        // Setting a variable with a data size of 0 deletes it. The attributes just read are passed
        // back unchanged.
        Status = gRT->SetVariable(Name, Guid, Attributes, 0, nullptr);
        // The plain form prints the status of failed deletions too, while the -sfo form prints a
        // line only for a successful one.
        if (!Sfo) {
          Say(STR_D1_DMPSTORE_DELETE, Guid, Name, Status);
        } else if (!EFI_ERROR(Status)) {
          Say(STR_D1_DMPSTORE_SFO_DELETED, Name, Guid);
        }
      } else {
        CHAR16 AttributeText[40];
        FormatVariableAttributes(Attributes, AttributeText);
        Say(STR_D1_DMPSTORE_HEADER, AttributeText, Guid, Name, static_cast<UINT32>(Size));
        Status = SaveVariable(Save, Name, Guid, Attributes, Data, Size);
      }
    }
    PoolRelease(Data);
    // One failure does not end the walk. The last failure decides the result, and a later success
    // does not clear it.
    if (EFI_ERROR(Status)) Result = StatusOfVariable(Status);
  }
  FreeKeys(Keys, Count);
  return Result;
}

COMMAND_STATUS LoadVariables(SHELL_FILE_HANDLE File, const FILTER &Filter, BOOLEAN *Found) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(File, &Buffer, &Size);
  if (Status == EFI_OUT_OF_RESOURCES) return SHELL_OUT_OF_RESOURCES;
  if (EFI_ERROR(Status)) return Fail(SHELL_VOLUME_CORRUPTED, STR_D1_DMPSTORE_BAD_FILE, u"dmpstore");
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  // The whole file first: a damaged file sets nothing.
  if (!DmpStoreFileIsSound(Bytes, Size)) {
    PoolRelease(Buffer);
    return Fail(SHELL_VOLUME_CORRUPTED, STR_D1_DMPSTORE_BAD_FILE, u"dmpstore");
  }
  COMMAND_STATUS Result = 0;
  // No bounds are tested in this loop: it relies on the check above, which proved that every
  // record lies inside the buffer and ends where the next begins. An empty file passes that check
  // and sets nothing.
  for (UINT64 Offset = 0; Offset < Size;) {
    const UINT8 *Record = Bytes + Offset;
    UINT32 NameSize = GetUnaligned32(Record);
    UINT32 DataSize = GetUnaligned32(Record + 4);
    // The name's units may be unaligned in the buffer: copy it out.
    auto *Name = static_cast<CHAR16 *>(PoolAllocCopy(NameSize, Record + kRecordHeader));
    EFI_GUID Guid;
    // The GUID follows a name of varying length and may be unaligned, so it is copied to a local
    // before use.
    MemoryCopy(&Guid, Record + kRecordHeader + NameSize, sizeof(Guid));
    UINT32 Attributes = GetUnaligned32(Record + 24 + NameSize);
    const UINT8 *Data = Record + 28 + NameSize;
    // Advances before the early exit and the filter, so a skipped record still moves on. The sum
    // is made in 64 bits; a name of 10 bytes with 4 of data moves on by 46.
    Offset += static_cast<UINT64>(NameSize) + DataSize + kRecordOverhead;
    if (Name == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    // The filter limits a load too: without -guid or -all, only records with the global variable
    // GUID are set.
    if (Selected(Filter, Name, &Guid)) {
      CHAR16 AttributeText[40];
      FormatVariableAttributes(Attributes, AttributeText);
      Say(STR_D1_DMPSTORE_HEADER, AttributeText, &Guid, Name, DataSize);
      *Found = TRUE;
      Status = gRT->SetVariable(Name, &Guid, Attributes, DataSize, const_cast<UINT8 *>(Data));
      // A variable the firmware refuses is reported and the remaining records are still tried.
      if (EFI_ERROR(Status)) {
        Say(STR_D1_DMPSTORE_SET_FAILED, u"dmpstore", Name, Status);
        Result = StatusOfVariable(Status);
      }
    }
    PoolRelease(Name);
  }
  PoolRelease(Buffer);
  return Result;
}

// Picks the message by which parts of the filter were given, so the user sees the name or GUID
// that matched nothing.
COMMAND_STATUS ReportNothingFound(const FILTER &Filter, BOOLEAN Sfo) {
  const CHAR16 *Name = Filter.Pattern;
  if (Filter.Guid == nullptr) {
    if (Name == nullptr) {
      Sfo ? Say(STR_D1_DMPSTORE_SFO_NONE) : Say(STR_D1_DMPSTORE_NONE, u"dmpstore");
    } else {
      Sfo ? Say(STR_D1_DMPSTORE_SFO_NONE_NAME, Name) : Say(STR_D1_DMPSTORE_NONE_NAME, u"dmpstore", Name);
    }
  } else if (Name == nullptr) {
    Sfo ? Say(STR_D1_DMPSTORE_SFO_NONE_GUID, Filter.Guid) : Say(STR_D1_DMPSTORE_NONE_GUID, u"dmpstore", Filter.Guid);
  } else {
    Sfo ? Say(STR_D1_DMPSTORE_SFO_DELETED, Name, Filter.Guid)
        : Say(STR_D1_DMPSTORE_NONE_GUID_NAME, u"dmpstore", Filter.Guid, Name);
  }
  return SHELL_NOT_FOUND;
}

// Checks that the save file can be written (an old file is kept until the new one replaces it; a file
// made only for this check goes again).
COMMAND_STATUS CheckSaveFile(const CHAR16 *FileName) {
  if (IsDirectoryPath(FileName) == EFI_SUCCESS) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_IS_DIRECTORY, u"dmpstore", FileName);
  }
  // Must be asked before the open below, whose create flag would make the file exist in any case.
  BOOLEAN Existed = FileExistsByName(FileName);
  SHELL_FILE_HANDLE File = nullptr;
  if (EFI_ERROR(gClientShell->OpenFileByName(FileName, &File,
                                             EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_CANNOT_OPEN, u"dmpstore", FileName);
  }
  if (Existed) {
    ClientCloseFile(&File);
  } else {
    ClientDeleteFile(&File);
  }
  return 0;
}

// On success the caller owns the open handle; the failures after the open close it before
// returning.
COMMAND_STATUS OpenLoadFile(const CHAR16 *FileName, SHELL_FILE_HANDLE *File) {
  if (EFI_ERROR(gClientShell->OpenFileByName(FileName, File, EFI_FILE_MODE_READ))) {
    // The open has already failed here; this test only chooses the more exact message.
    if (IsDirectoryPath(FileName) == EFI_SUCCESS)
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_IS_DIRECTORY, u"dmpstore", FileName);
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_CANNOT_OPEN, u"dmpstore", FileName);
  }
  EFI_FILE_INFO *Info = ClientGetFileInfo(*File);
  if (Info == nullptr) {
    ClientCloseFile(File);
    return Fail(SHELL_DEVICE_ERROR, STR_D1_CANNOT_OPEN, u"dmpstore", FileName);
  }
  // The attribute is read before Info is released. It catches a directory that could be opened
  // like a file.
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolRelease(Info);
  if (Directory) {
    ClientCloseFile(File);
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_IS_DIRECTORY, u"dmpstore", FileName);
  }
  return 0;
}

COMMAND_STATUS RunDmpStore(const ARG_PACKAGE *Package) {
  const CHAR16 *Me = u"dmpstore";
  // The command name is counted, so at most one name pattern may follow it.
  if (CountPositionalArgs(Package) > 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, Me);
  BOOLEAN All = HasArgFlag(Package, u"-all");
  BOOLEAN HasGuid = HasArgFlag(Package, u"-guid");
  BOOLEAN Load = HasArgFlag(Package, u"-l");
  BOOLEAN Save = HasArgFlag(Package, u"-s");
  BOOLEAN Delete = HasArgFlag(Package, u"-d");
  BOOLEAN Sfo = HasArgFlag(Package, u"-sfo");
  // These conflicts are settled before any file is touched, and after them at most one of Load,
  // Save and Delete is set.
  if (All && HasGuid) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, Me, u"-all", u"-guid");
  if (Load && Save) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, Me, u"-l", u"-s");
  if ((Load || Save) && Delete) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, Me, u"-l or -s", u"-d");
  if ((Load || Save) && Sfo) return Fail(SHELL_INVALID_PARAMETER, STR_D1_FLAG_CONFLICT, Me, u"-l or -s", u"-sfo");

  EFI_GUID Guid = gEfiGlobalVariableGuid;
  if (HasGuid) {
    const CHAR16 *Text = GetArgValue(Package, u"-guid");
    if (Text == nullptr || EFI_ERROR(ParseGuidText(Text, &Guid))) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, Me, Text != nullptr ? Text : u"-guid");
    }
  }
  // Filter points at the local Guid, so it must not outlive this call. Without -guid that is the
  // global variable GUID; -all replaces it with null.
  FILTER Filter = {GetPositionalArg(Package, 1), All ? nullptr : &Guid};

  SHELL_FILE_HANDLE File = nullptr;
  const CHAR16 *FileName = nullptr;
  if (Save || Load) {
    FileName = GetArgValue(Package, Save ? u"-s" : u"-l");
    if (FileName == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, Me, Save ? u"-s" : u"-l");
    COMMAND_STATUS Opened = Save ? CheckSaveFile(FileName) : OpenLoadFile(FileName, &File);
    // Nothing is left open on this return: a save check closes its own handle and a failed load
    // open leaves none to close.
    if (Opened != 0) return Opened;
  }

  if (Sfo) Say(STR_D1_SFO_HEADER, Me);
  BOOLEAN Found = FALSE;
  COMMAND_STATUS Result = 0;
  if (Load) {
    Say(STR_D1_DMPSTORE_LOAD, FileName);
    Result = LoadVariables(File, Filter, &Found);
  } else {
    if (Save) Say(STR_D1_DMPSTORE_SAVE, FileName);
    SAVE_BUFFER Saved;
    // Saved is passed in every mode but filled only by ModeSave.
    Result = ProcessEachVariable(Filter, Save ? ModeSave : Delete ? ModeDelete : ModeShow, &Saved, Sfo, &Found);
    // An interrupted save, or one that matched nothing, leaves an older file alone.
    if (Save && Found && Result != SHELL_ABORTED && EFI_ERROR(ReplaceFileContents(FileName, Saved.Bytes, Saved.Size))) {
      Result = Fail(SHELL_DEVICE_ERROR, STR_D1_WRITE_ERROR, Me, FileName);
    }
  }
  // File is set only by a load; the save path works with the file name.
  if (File != nullptr) ClientCloseFile(&File);
  // An abort or a damaged file must not be reported as "nothing found", even though Found may
  // still be FALSE.
  if (Found || Result == SHELL_ABORTED || Result == SHELL_VOLUME_CORRUPTED) return Result;
  if (Result == SHELL_OUT_OF_RESOURCES) return Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, Me);
  return ReportNothingFound(Filter, Sfo);
}

}  // namespace

COMMAND_STATUS RunDmpStoreCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kDmpStoreOptions, FALSE, u"dmpstore", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  // Every early return inside RunDmpStore comes back here, so the package is released in one
  // place. When StartBuiltinCommand returns false, the command ends with the status it left in
  // Result.
  Result = RunDmpStore(Package);
  FreeArgPackage(Package);
  return Result;
}
