// comp: compare two files byte by byte, report each difference as a block of bytes from both, and
// realign after it so that an inserted or dropped run is reported once rather than to the end.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace debug1;

// Both options take a value, which RunComp reads as text and converts itself; the null row ends
// the table.
const ARG_OPTION kCompOptions[] = {{u"-n", ArgKindValue}, {u"-s", ArgKindValue}, {nullptr, ArgKindEnd}};

// Each BYTE_READER embeds a buffer of this size, so RunComp takes the pair from the pool rather
// than the stack.
constexpr UINTN kReadChunk = 4096;

// A file read one byte at a time through a buffer.
struct BYTE_READER {
  SHELL_FILE_HANDLE File;
  UINT8 Buffer[kReadChunk];
  // Filled is the number of valid bytes in Buffer and Next the index of the one to hand out. Next
  // == Filled means the buffer is used up and must be refilled.
  UINTN Filled;
  UINTN Next;
  // Stays set after the end of the file or a failed read, so NextByte does not read the file
  // again.
  BOOLEAN Ended;
};

// Returns FALSE at the end and leaves *Byte untouched. A read error counts as the end of the file,
// so the caller sees a shorter file, not an error.
BOOLEAN NextByte(BYTE_READER *Reader, UINT8 *Byte) {
  if (Reader->Next == Reader->Filled && !Reader->Ended) {
    UINTN Size = kReadChunk;
    if (EFI_ERROR(ClientReadFile(Reader->File, &Size, Reader->Buffer)) || Size == 0) {
      Reader->Ended = TRUE;
      Size = 0;
    }
    Reader->Filled = Size;
    Reader->Next = 0;
  }
  if (Reader->Next == Reader->Filled) return FALSE;
  *Byte = Reader->Buffer[Reader->Next++];
  return TRUE;
}

// Decimal only; 0 when the text is no decimal number.
UINT64 DecimalValue(const CHAR16 *Text) {
  UINT64 Value = 0;
  if (Text == nullptr || *Text == 0) return 0;
  for (; *Text != 0; Text++) {
    if (*Text < u'0' || *Text > u'9') return 0;
    // Checked before the multiplication, so Value * 10 + 9 cannot wrap. The largest result is
    // 18446744073709551609. A typed 0 also gives 0, which RunComp refuses like any bad text.
    if (Value > (MAX_UINT64 - 9) / 10) return 0;
    Value = Value * 10 + (*Text - u'0');
  }
  return Value;
}

// Bytes has room for the block size chosen in CompareFiles; Count says how many of them are
// filled, starting at index 0.
struct BLOCK {
  UINT8 *Bytes;
  UINTN Count;
};

// Moves the remaining bytes to the front, so index 0 is again the first byte kept. Count is capped
// first, as Block->Count - Count would wrap otherwise.
VOID DropLeading(BLOCK *Block, UINTN Count) {
  if (Count > Block->Count) Count = Block->Count;
  MemoryCopy(Block->Bytes, Block->Bytes + Count, Block->Count - Count);
  Block->Count -= Count;
}

// Characters is scratch space from the caller and must hold Block.Count + 1 characters. The bytes
// are printed first as numbers, then as text.
VOID PrintBlock(const CHAR16 *Label, const CHAR16 *Name, UINT64 Start, const BLOCK &Block, UINTN Size,
                CHAR16 *Characters) {
  Say(STR_D1_COMP_FILE, Label, Name, Start);
  for (UINTN Index = 0; Index < Block.Count; Index++) Say(STR_D1_COMP_BYTE, static_cast<UINT32>(Block.Bytes[Index]));
  // Both blocks fill at the same pace, so a block shorter than Size means that its file ended.
  if (Block.Count < Size) Say(STR_D1_COMP_EOF);
  for (UINTN Index = 0; Index < Block.Count; Index++) {
    UINT8 Byte = Block.Bytes[Index];
    // Bytes outside printable ASCII become a dot: 0x41 shows as A, 0x0A as a dot.
    Characters[Index] = Byte >= 0x20 && Byte <= 0x7E ? Byte : u'.';
  }
  Characters[Block.Count] = 0;
  Say(STR_D1_COMP_CHARS, Characters);
}

// InStep reads equal pairs, Collecting fills both blocks from a difference on, and Skipping drops
// pairs until one is equal again.
enum COMPARE_STATE { InStep, Collecting, Skipping };

// Reads both files in lockstep, one pair of bytes per pass. Limit 0 means no limit on reported
// differences; Size must be at least 1. The readers belong to the caller.
COMMAND_STATUS CompareFiles(BYTE_READER *First, BYTE_READER *Second, const CHAR16 *FirstName, const CHAR16 *SecondName,
                            UINT64 Limit, UINTN Size) {
  BLOCK One = {static_cast<UINT8 *>(PoolAlloc(Size)), 0};
  BLOCK Two = {static_cast<UINT8 *>(PoolAlloc(Size)), 0};
  auto *Characters = static_cast<CHAR16 *>(PoolAlloc((Size + 1) * sizeof(CHAR16)));
  if (One.Bytes == nullptr || Two.Bytes == nullptr || Characters == nullptr) {
    PoolRelease(One.Bytes);
    PoolRelease(Two.Bytes);
    PoolRelease(Characters);
    return SHELL_OUT_OF_RESOURCES;
  }
  COMPARE_STATE State = InStep;
  UINT64 Position = 0;
  UINT64 Start = 0;
  UINT64 Reported = 0;
  BOOLEAN Done = FALSE;
  while (!Done && (Limit == 0 || Reported < Limit)) {
    if (IsBreakRequested()) break;
    UINT8 A = 0;
    UINT8 B = 0;
    BOOLEAN HasA = NextByte(First, &A);
    BOOLEAN HasB = NextByte(Second, &B);
    BOOLEAN BothEnded = !HasA && !HasB;
    // Counts the pair just read, so positions start at 1. It still advances when one of the files
    // has ended.
    if (!BothEnded) Position++;
    if (State == InStep) {
      if (BothEnded) break;
      if (HasA && HasB && A == B) continue;
      // The differing pair is not skipped: control falls through to the stores below, and it
      // becomes index 0 of both blocks.
      Start = Position;
      One.Count = Two.Count = 0;
      State = Collecting;
    } else if (State == Skipping) {
      if (BothEnded) break;
      // The equal pair that ends the skipping is consumed here. Differing pairs met while skipping
      // are not reported.
      if (HasA && HasB && A == B) State = InStep;
      continue;
    }
    // A file that has ended adds nothing, which leaves its block short for PrintBlock to mark.
    if (HasA && One.Count < Size) One.Bytes[One.Count++] = A;
    if (HasB && Two.Count < Size) Two.Bytes[Two.Count++] = B;
    // Keeps collecting until a block is full or both files are at their end. With Size 4 and no
    // end in sight, that takes four pairs.
    if (One.Count < Size && Two.Count < Size && !BothEnded) continue;

    Reported++;
    Say(STR_D1_COMP_DIFFERENCE, static_cast<UINT32>(Reported));
    PrintBlock(u"File1", FirstName, Start, One, Size, Characters);
    PrintBlock(u"File2", SecondName, Start, Two, Size, Characters);
    // An empty block means that its file ended before this difference, so all that follows in the
    // other file is one difference and the comparison stops.
    if (One.Count == 0 || Two.Count == 0 || BothEnded) {
      Done = TRUE;
      continue;
    }
    // Realign: the first index past the start at which the blocks agree again ...
    UINTN Shorter = One.Count < Two.Count ? One.Count : Two.Count;
    UINTN Longer = One.Count < Two.Count ? Two.Count : One.Count;
    // Index 0 is known to differ, or to be missing in one block, so the search starts at 1.
    UINTN Agree = 1;
    while (Agree < Shorter && One.Bytes[Agree] != Two.Bytes[Agree]) Agree++;
    if (Agree >= Shorter) {
      DropLeading(&One, Shorter);
      DropLeading(&Two, Shorter);
      // The blocks agree nowhere, so equality has to come from later pairs. Bytes left in the
      // blocks are discarded when the next difference resets both counts.
      State = Skipping;
      continue;
    }
    // ... and from there the first at which they differ once more.
    UINTN Differ = Agree;
    while (Differ < Longer && Differ < One.Count && Differ < Two.Count && One.Bytes[Differ] == Two.Bytes[Differ]) {
      Differ++;
    }
    // With Size 4, "Xbcd" and "Ybce" give Agree 1 and Differ 3: "d" and "e" stay as the start of
    // the next difference. "Xbcd" and "Ybcd" give Differ 4, so both blocks are emptied and the
    // files are in step.
    if (Differ < Longer) {
      DropLeading(&One, Differ);
      DropLeading(&Two, Differ);
      // Start must move with the dropped bytes, since it names the file position of index 0.
      Start += Differ;
      State = Collecting;
    } else {
      One.Count = Two.Count = 0;
      State = InStep;
    }
  }
  PoolRelease(One.Bytes);
  PoolRelease(Two.Bytes);
  PoolRelease(Characters);
  if (Reported != 0) return Fail(SHELL_NOT_EQUAL, STR_D1_COMP_DIFFERENT);
  return Fail(SHELL_SUCCESS, STR_D1_COMP_SAME);
}

// On success the caller owns the open handle and must close it. On failure the message is out,
// *Result holds the status and no handle stays open.
BOOLEAN OpenForCompare(const CHAR16 *Name, SHELL_FILE_HANDLE *File, UINT64 *Size, COMMAND_STATUS *Result) {
  CHAR16 *Path = FindFileAlongPath(Name);
  if (Path == nullptr) {
    *Result = Fail(SHELL_NOT_FOUND, STR_D1_FILE_NOT_FOUND, u"comp", Name);
    return FALSE;
  }
  EFI_STATUS Status = gClientShell->OpenFileByName(Path, File, EFI_FILE_MODE_READ);
  PoolRelease(Path);
  if (EFI_ERROR(Status) || EFI_ERROR(ClientGetFileSize(*File, Size))) {
    // The open may have worked and only the size query failed; the handle is closed in that case
    // alone.
    if (!EFI_ERROR(Status)) ClientCloseFile(File);
    *Result = Fail(SHELL_NOT_FOUND, STR_D1_CANNOT_OPEN, u"comp", Name);
    return FALSE;
  }
  return TRUE;
}

COMMAND_STATUS RunComp(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  // The two file names are positions 1 and 2, so a correct call counts three.
  if (Count < 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"comp");
  if (Count > 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"comp");
  UINT64 Limit = 10;
  if (HasArgFlag(Package, u"-n")) {
    const CHAR16 *Text = GetArgValue(Package, u"-n");
    if (Text == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"comp", u"-n");
    if (CommandStriColl(Text, u"all") == 0) {
      // "all" is the one way to get 0, no limit; a number that converts to 0 is rejected below.
      Limit = 0;
    } else if ((Limit = DecimalValue(Text)) == 0) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_BAD_VALUE, u"comp", Text, u"-n");
    }
  }
  UINT64 Size = 4;
  const CHAR16 *SizeText = nullptr;
  if (HasArgFlag(Package, u"-s")) {
    SizeText = GetArgValue(Package, u"-s");
    if (SizeText == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"comp", u"-s");
    if ((Size = DecimalValue(SizeText)) == 0) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_BAD_VALUE, u"comp", SizeText, u"-s");
    }
  }
  const CHAR16 *FirstName = GetPositionalArg(Package, 1);
  const CHAR16 *SecondName = GetPositionalArg(Package, 2);
  SHELL_FILE_HANDLE First = nullptr;
  SHELL_FILE_HANDLE Second = nullptr;
  UINT64 FirstSize = 0;
  UINT64 SecondSize = 0;
  COMMAND_STATUS Result = 0;
  if (!OpenForCompare(FirstName, &First, &FirstSize, &Result)) return Result;
  if (!OpenForCompare(SecondName, &Second, &SecondSize, &Result)) {
    // The first file is already open here and would leak without this close.
    ClientCloseFile(&First);
    return Result;
  }
  UINT64 Larger = FirstSize > SecondSize ? FirstSize : SecondSize;
  // A block cannot hold more than the larger file, so a huge value does not force a huge
  // allocation: files of 3 and 7 bytes turn 100 into 7. Two empty files still get size 1.
  if (Size > Larger) Size = Larger == 0 ? 1 : Larger;
  // Zeroed memory is the valid start state: Next equals Filled and Ended is false, so the first
  // NextByte fills the buffer.
  auto *Readers = static_cast<BYTE_READER *>(PoolAllocZeroed(2 * sizeof(BYTE_READER)));
  // The size limit keeps (Size + 1) * sizeof(CHAR16) in CompareFiles from overflowing, and the
  // cast to UINTN below from losing bits.
  if (Readers == nullptr || Size > MAX_UINTN / 4) {
    Result = SHELL_OUT_OF_RESOURCES;
  } else {
    Readers[0].File = First;
    Readers[1].File = Second;
    Result = CompareFiles(&Readers[0], &Readers[1], FirstName, SecondName, Limit, static_cast<UINTN>(Size));
  }
  PoolRelease(Readers);
  ClientCloseFile(&First);
  ClientCloseFile(&Second);
  return Result;
}

}  // namespace

COMMAND_STATUS RunCompCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  // On a false return, Result is already set and there is no package to free here.
  if (!StartBuiltinCommand(kCompOptions, FALSE, u"comp", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunComp(Package);
  FreeArgPackage(Package);
  return Result;
}
