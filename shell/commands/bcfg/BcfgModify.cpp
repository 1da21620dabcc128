// bcfg: rewriting an option (mod, modf, modp, modh) and attaching optional data or a hot key (-opt).
#include "BcfgInternal.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "setup/menu/LoadOption.h"
#include "shell/support/ArgParser.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

// Rewrites load option variables and binds hot keys to boot options. Both public functions turn an
// index into Request->Order into an option number and from that a variable name; the order list
// itself is only read. ModifyLoadOption parses the variable into a record, swaps its description
// or file path and writes the record back. BcfgSetOptionalData takes an index and a value from
// OptText, then either replaces the bytes behind the file path list or, given several unquoted
// words, creates a Key#### variable. New content is gathered before SetVariable runs, so a bad
// argument leaves the stored option as it was.
constexpr UINTN kMaxKeys = 3;

// The new device path of modh.
COMMAND_STATUS PathForModh(const BCFG_REQUEST *Request, EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_HANDLE Handle = HandleFromIndex(Request->HandleIndex);
  if (Handle == nullptr) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, u"Handle Number");
  EFI_DEVICE_PATH_PROTOCOL *Own = DevicePathOfHandle(Handle);
  // A handle with neither relations nor a device path is treated as a driver image, any other as a
  // controller. A boot option refuses the first kind and a driver option refuses the second.
  BOOLEAN Bare = !BcfgHandleHasRelations(Handle) && Own == nullptr;
  if (Bare) {
    if (Request->Target == BcfgTargetBoot) {
      return BcfgFail(SHELL_NOT_FOUND, STR_BCFG_INVALID_ARGUMENT, u"Handle should point to controller.");
    }
    // Success needs a good status and a path, so the caller never gets SHELL_SUCCESS with a null
    // path.
    return GetDriverImagePath(Handle, Path) == EFI_SUCCESS && *Path != nullptr ? SHELL_SUCCESS : SHELL_NOT_FOUND;
  }
  if (Request->Target == BcfgTargetDriver) {
    return BcfgFail(SHELL_NOT_FOUND, STR_BCFG_INVALID_ARGUMENT, u"Handle should point to driver image.");
  }
  *Path = Own != nullptr ? DevicePathClone(Own) : nullptr;
  // Null when the handle has relations but no path of its own, or when the clone yields nothing.
  if (*Path == nullptr)
    return BcfgFail(SHELL_NOT_FOUND, STR_BCFG_NO_DEVICE_PATH, static_cast<UINT32>(Request->HandleIndex));
  return SHELL_SUCCESS;
}

const CHAR16 *SkipBlanks(const CHAR16 *Text) {
  while (IsBlank(*Text)) Text++;
  return Text;
}

// The number at *Text up to the next blank or the end (decimal, or hexadecimal with 0x when ForceHex is
// FALSE; always hexadecimal when TRUE); *Text moves past it. FALSE when there is none or it exceeds Limit.
BOOLEAN TakeNumber(const CHAR16 **Text, BOOLEAN ForceHex, UINT64 Limit, UINT64 *Value) {
  const CHAR16 *Start = SkipBlanks(*Text);
  const CHAR16 *End = Start;
  while (*End != 0 && !IsBlank(*End)) End++;
  UINTN Length = static_cast<UINTN>(End - Start);
  // The limit leaves room for the terminator: 24 characters fill Word[0] to Word[23] and the zero
  // goes to Word[24].
  if (Length == 0 || Length > 24) return FALSE;
  CHAR16 Word[26];
  MemoryCopy(Word, Start, Length * sizeof(CHAR16));
  Word[Length] = 0;
  // The prefix counts only with something behind it: 0x1F is hexadecimal, while a bare 0x goes to
  // the decimal check and fails at the x. With ForceHex a plain 10 means 16.
  BOOLEAN Hex = ForceHex || (Length > 2 && Word[0] == u'0' && (Word[1] == u'x' || Word[1] == u'X'));
  if (!Hex) {
    // The whole word must be digits, so 12ab is refused rather than read as 12.
    for (UINTN Index = 0; Index < Length; Index++) {
      if (Word[Index] < u'0' || Word[Index] > u'9') return FALSE;
    }
  } else if (!IsNumberText(Word, TRUE)) {
    return FALSE;
  }
  // *Value may already hold a number above Limit when this returns FALSE. *Text moves only on
  // success, which lets callers quote the word that failed.
  if (TextToUint64(Word, Value, Hex, FALSE) != EFI_SUCCESS || *Value > Limit) return FALSE;
  *Text = End;
  return TRUE;
}

// A whole file into a new pool buffer.
COMMAND_STATUS ReadWholeFile(const CHAR16 *Name, UINT8 **Data, UINTN *Size) {
  *Data = nullptr;
  *Size = 0;
  SHELL_FILE_HANDLE File = nullptr;
  if (OpenNamedFile(Name, &File, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_FILE_NOT_FOUND, Name);
  }
  UINT64 FileSize = 0;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (ClientGetFileSize(File, &FileSize) != EFI_SUCCESS || FileSize > 0xFFFFFFFF) {
    Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_FILE_DID_NOT_OPEN, Name);
  } else {
    // An empty file still gets a one-byte buffer, so a null pointer below means that memory ran
    // out, not that the file was empty.
    UINTN Wanted = static_cast<UINTN>(FileSize);
    *Data = static_cast<UINT8 *>(PoolAlloc(Wanted == 0 ? 1 : Wanted));
    if (*Data == nullptr) {
      Result = BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
    } else {
      UINTN Read = Wanted;
      // A short read counts as a failure, so the caller never receives a partly filled buffer.
      if (ClientReadFile(File, &Read, *Data) != EFI_SUCCESS || Read != Wanted) {
        PoolRelease(*Data);
        *Data = nullptr;
        Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_FILE_DID_NOT_OPEN, Name);
      } else {
        *Size = Wanted;
      }
    }
  }
  // Success and every failure after the open meet here, so the file is closed exactly once.
  ClientCloseFile(&File);
  return Result;
}

// Replaces the optional data of the option named Name by Data.
COMMAND_STATUS ReplaceOptionalData(const CHAR16 *Name, const UINT8 *Data, UINTN DataSize) {
  UINT8 *Old = nullptr;
  UINTN OldSize = 0;
  if (ReadGlobalVariable(Name, reinterpret_cast<VOID **>(&Old), &OldSize) != EFI_SUCCESS) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_SET, Name);
  }
  UINTN DescriptionBytes = 0;
  UINT16 PathListLength = 0;
  // The two lengths locate the end of the file path list; without them the optional data cannot be
  // told from the rest, so nothing is written.
  if (!CheckLoadOptionData(Old, OldSize, &DescriptionBytes, &PathListLength)) {
    PoolRelease(Old);
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_VARIABLE_CORRUPT, Name);
  }
  // With 20 description bytes and a 40-byte path list, the description offset plus 60 bytes are
  // carried over. Old optional data behind that point is dropped.
  UINTN Kept = LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionBytes + PathListLength;
  auto *Body = static_cast<UINT8 *>(PoolAlloc(Kept + DataSize));
  if (Body == nullptr) {
    PoolRelease(Old);
    return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
  }
  MemoryCopy(Body, Old, Kept);
  // An empty file gives DataSize 0, and the option is then written without optional data.
  if (DataSize != 0) MemoryCopy(Body + Kept, Data, DataSize);
  PoolRelease(Old);
  EFI_STATUS Status =
      gRT->SetVariable(Name, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, Kept + DataSize, Body);
  PoolRelease(Body);
  return EFI_ERROR(Status) ? BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_SET, Name) : SHELL_SUCCESS;
}

// Parses "KeyData ScanCode Char ..." and writes the first free Key####.
COMMAND_STATUS WriteHotKey(const BCFG_REQUEST *Request, UINT16 BootNumber, const CHAR16 *Text) {
  if (Request->Target != BcfgTargetBoot) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_BOOT_ONLY_HOT_KEY);
  // Sized for the largest key count; the unused tail is not written to the variable.
  UINT8 Body[sizeof(EFI_KEY_OPTION) + kMaxKeys * sizeof(EFI_INPUT_KEY)];
  MemoryZero(Body, sizeof(Body));
  UINT64 KeyData = 0;
  if (!TakeNumber(&Text, FALSE, 0xFFFFFFFF, &KeyData)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, SkipBlanks(Text));
  }
  // The top two bits of the key data hold the number of keys. KeyData is at most 0xFFFFFFFF, so
  // Keys is 0 to 3 and cannot pass kMaxKeys: 0x40000000 asks for one key, 0x80000000 for two.
  UINTN Keys = static_cast<UINTN>(KeyData >> 30);
  for (UINTN Index = 0; Index < Keys; Index++) {
    UINT64 Scan = 0;
    UINT64 Char = 0;
    // The scan code is taken before the character, and each must fit 16 bits. A missing or bad
    // number stops the command before any variable is written.
    if (!TakeNumber(&Text, FALSE, 0xFFFF, &Scan) || !TakeNumber(&Text, FALSE, 0xFFFF, &Char)) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, SkipBlanks(Text));
    }
    UINT8 *Key = Body + sizeof(EFI_KEY_OPTION) + Index * sizeof(EFI_INPUT_KEY);
    PutUnaligned16(Key, static_cast<UINT16>(Scan));
    PutUnaligned16(Key + 2, static_cast<UINT16>(Char));
  }
  // The fixed part is laid out by hand: key data at byte 0, the option's CRC at 4, the boot option
  // number at 8.
  PutUnaligned32(Body, static_cast<UINT32>(KeyData));
  PutUnaligned16(Body + 8, BootNumber);

  CHAR16 BootName[LOAD_OPTION_NAME_CHARS];
  BcfgOptionName(BootName, LOAD_OPTION_NAME_CHARS, BcfgTargetBoot, BootNumber);
  UINT8 *Option = nullptr;
  UINTN OptionSize = 0;
  // A key bound to a CRC of nothing would never match its option: refuse it instead.
  if (ReadGlobalVariable(BootName, reinterpret_cast<VOID **>(&Option), &OptionSize) != EFI_SUCCESS) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_READ, static_cast<const CHAR16 *>(BootName));
  }
  UINT32 Crc = 0;
  // The CRC covers the whole variable, optional data included, so a later change to the option no
  // longer agrees with the value stored in the key.
  EFI_STATUS Status = gBS->CalculateCrc32(Option, OptionSize, &Crc);
  PoolRelease(Option);
  if (EFI_ERROR(Status)) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_READ, static_cast<const CHAR16 *>(BootName));
  }
  PutUnaligned32(Body + 4, Crc);

  for (UINTN Number = 0; Number <= 0xFFFF; Number++) {
    CHAR16 KeyName[LOAD_OPTION_NAME_CHARS];
    FormatWideToBuffer(KeyName, sizeof(KeyName), u"Key%04x", static_cast<UINT32>(Number));
    UINTN Size = 0;
    // A probe with size 0 and no buffer: an existing variable answers with an error other than
    // EFI_NOT_FOUND, so only a number proven free is used and no existing key is overwritten.
    if (gRT->GetVariable(KeyName, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) != EFI_NOT_FOUND) continue;
    // Only the keys asked for are stored: two keys add 8 bytes to the fixed part.
    Status = gRT->SetVariable(KeyName, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES,
                              sizeof(EFI_KEY_OPTION) + Keys * sizeof(EFI_INPUT_KEY), Body);
    if (EFI_ERROR(Status)) {
      return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_SET, static_cast<const CHAR16 *>(KeyName));
    }
    return SHELL_SUCCESS;
  }
  return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_KEY_NUMBERS_USED);
}

}  // namespace

// Replaces one part of the option at Request->Position: the description for mod, the file path for
// the other actions. The rest of the record is written back as it was parsed.
COMMAND_STATUS ModifyLoadOption(const BCFG_REQUEST *Request, UINTN OrderCount) {
  BOOLEAN NeedsFile = Request->Action == BcfgActionModf || Request->Action == BcfgActionModp;
  if ((Request->Action == BcfgActionMod && Request->Description == nullptr) ||
      (NeedsFile && Request->FileName == nullptr)) {
    return SHELL_INVALID_PARAMETER;
  }
  // Position indexes the order list and is not the option number: position 1 in the order 0003,
  // 0007 means option 0007.
  if (Request->Position >= OrderCount) return SHELL_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *NewPath = nullptr;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  // The new path is built first, so a missing file or unsuitable handle ends the command before
  // the option is read.
  if (NeedsFile) {
    Result = BcfgPathOfFile(Request->FileName, Request->Action == BcfgActionModp, &NewPath);
  } else if (Request->Action == BcfgActionModh) {
    Result = PathForModh(Request, &NewPath);
  }
  if (Result != SHELL_SUCCESS) return Result;

  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BcfgOptionName(Name, LOAD_OPTION_NAME_CHARS, Request->Target, Request->Order[Request->Position]);
  LOAD_OPTION_RECORD Record;
  MemoryZero(&Record, sizeof(Record));
  if (ParseLoadOptionVariable(Name, &gEfiGlobalVariableGuid, &Record) != EFI_SUCCESS) {
    PoolRelease(NewPath);
    BcfgSay(STR_BCFG_NO_OPTIONS);
    return SHELL_NOT_FOUND;
  }
  if (Request->Action == BcfgActionMod) {
    // The record releases its description, so it needs a pool copy of its own; the text in Request
    // stays with the caller.
    CHAR16 *Description =
        static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Request->Description), Request->Description));
    // The record still holds its old description here, so releasing the record frees that one.
    if (Description == nullptr) {
      ReleaseLoadOption(&Record);
      return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
    }
    PoolRelease(Record.Description);
    Record.Description = Description;
  } else {
    PoolRelease(Record.FilePath);
    // NewPath now belongs to the record and is released with it below.
    Record.FilePath = NewPath;
  }
  EFI_STATUS Status = WriteLoadOptionVariable(&Record);
  // Released before the status is looked at, so both outcomes free it.
  ReleaseLoadOption(&Record);
  if (EFI_ERROR(Status))
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_UNABLE_TO_SET, static_cast<const CHAR16 *>(Name));
  return SHELL_SUCCESS;
}

// Handles the text after -opt: an index, then a quoted string, a file name or hot key numbers. A
// quoted string or single word replaces the optional data; several unquoted words go to
// WriteHotKey.
COMMAND_STATUS BcfgSetOptionalData(const BCFG_REQUEST *Request, UINTN OrderCount) {
  const CHAR16 *Text = SkipBlanks(Request->OptText);
  UINT64 Index = 0;
  const CHAR16 *AfterIndex = Text;
  // The index is read as hexadecimal even without 0x, so 10 selects entry 16. TakeNumber stops at
  // a blank or the end; requiring a blank rejects an index with nothing behind it.
  if (!TakeNumber(&AfterIndex, TRUE, 0xFFFF, &Index) || !IsBlank(*AfterIndex) || Index >= OrderCount) {
    return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, u"Option Index");
  }
  UINT16 OptionNumber = Request->Order[Index];
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BcfgOptionName(Name, LOAD_OPTION_NAME_CHARS, Request->Target, OptionNumber);
  Text = SkipBlanks(AfterIndex);

  UINT8 *Data = nullptr;
  UINTN DataSize = 0;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (*Text == u'"') {
    const CHAR16 *Close = Text + 1;
    while (*Close != 0 && *Close != u'"') Close++;
    // The closing quote must be the last character; even a blank after it is refused.
    if (*Close != u'"' || Close[1] != 0) return BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_INVALID_ARGUMENT, Text);
    // For "abc" Close is 4 characters past Text, which gives a Length of 3.
    UINTN Length = static_cast<UINTN>(Close - Text - 1);
    auto *Quoted = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
    if (Quoted == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_ALLOCATION_FAILED);
    MemoryCopy(Quoted, Text + 1, Length * sizeof(CHAR16));
    // A quoted name of an existing file stands for the file's contents; otherwise the text itself
    // becomes the data.
    if (Length != 0 && FileExistsByPattern(Quoted) == EFI_SUCCESS) {
      Result = ReadWholeFile(Quoted, &Data, &DataSize);
      PoolRelease(Quoted);
    } else {
      // Data takes over the Quoted buffer, which is why this branch does not release it. The
      // terminator is stored too: abc gives 8 bytes.
      Data = reinterpret_cast<UINT8 *>(Quoted);
      DataSize = (Length + 1) * sizeof(CHAR16);
    }
  } else {
    const CHAR16 *End = Text;
    while (*End != 0 && !IsBlank(*End)) End++;
    // A second word means hot key numbers. Nothing has been allocated yet, so returning directly
    // leaks nothing.
    if (*SkipBlanks(End) != 0) return WriteHotKey(Request, OptionNumber, Text);
    UINTN Length = static_cast<UINTN>(End - Text);
    auto *Word = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
    if (Word == nullptr) return BcfgFail(SHELL_OUT_OF_RESOURCES, STR_BCFG_MEMORY_NOT_AVAILABLE);
    MemoryCopy(Word, Text, Length * sizeof(CHAR16));
    if (FileExistsByPattern(Word) != EFI_SUCCESS) {
      Result = BcfgFail(SHELL_INVALID_PARAMETER, STR_BCFG_FILE_NOT_FOUND, static_cast<const CHAR16 *>(Word));
    } else {
      Result = ReadWholeFile(Word, &Data, &DataSize);
    }
    PoolRelease(Word);
  }
  if (Result == SHELL_SUCCESS) Result = ReplaceOptionalData(Name, Data, DataSize);
  // ReplaceOptionalData works on a copy, so the buffer is still owned here whether the write
  // succeeded or not.
  PoolRelease(Data);
  return Result;
}
