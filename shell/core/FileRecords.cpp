// The shell's own file records: standard streams, NUL, memory files, variable files and 8-bit wrappers.
#include "FileRecords.h"

#include "Environment.h"
#include "LineEditor.h"
#include "ShellSession.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"

namespace {

// Frees a pool buffer that may not have been allocated.
constexpr CHAR16 kUnicodeMark = 0xFEFF;
// Bytes added on top of the request each time a memory file's buffer grows, so a run of small
// writes does not resize it every time.
constexpr UINT64 kGrowSlack = 1024;

// ---- The common set of the static records ----

EFI_STATUS OpenNotFound(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64) {
  return EFI_NOT_FOUND;
}
// Serves as Close, Delete and Flush of the static records, so closing a standard stream or NUL
// leaves the shared object usable for the next user.
EFI_STATUS NoEffect(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS ReadUnsupported(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS WriteUnsupported(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS GetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS SetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS GetInfoUnsupported(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS SetInfoUnsupported(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) { return EFI_UNSUPPORTED; }

// Zero bytes with success is how a file reports its end, so a reader that loops until it gets
// nothing stops at once.
EFI_STATUS NulRead(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *) {
  if (BufferSize != nullptr) *BufferSize = 0;
  return EFI_SUCCESS;
}
// BufferSize is left as it came, which tells the caller that everything was taken.
EFI_STATUS NulWrite(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { return EFI_SUCCESS; }

constexpr EFI_FILE_PROTOCOL MakeStaticRecord(EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *, UINTN *, VOID *),
                                             EFI_STATUS (*Write)(EFI_FILE_PROTOCOL *, UINTN *, const VOID *)) {
  // The initializer is positional and must follow the member order of EFI_FILE_PROTOCOL. The four
  // null members at the end are OpenEx, ReadEx, WriteEx and FlushEx, which these records do not
  // offer.
  return EFI_FILE_PROTOCOL{SHELL_FILE_RECORD_REVISION,
                           OpenNotFound,
                           NoEffect,
                           NoEffect,
                           Read,
                           Write,
                           GetPositionUnsupported,
                           SetPositionUnsupported,
                           GetInfoUnsupported,
                           SetInfoUnsupported,
                           NoEffect,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
}

// Prints at most Size bytes of Buffer (up to its first zero character) with one OutputString.
EFI_STATUS PrintBounded(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, UINTN Size, const VOID *Buffer, BOOLEAN SkipMark) {
  // A console that is not there gives EFI_UNSUPPORTED, checked before the buffer. A null Buffer is
  // refused even when Size is 0.
  if (Out == nullptr) return EFI_UNSUPPORTED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Text = static_cast<const CHAR16 *>(Buffer);
  UINTN Count = Size / sizeof(CHAR16);
  // The mark says how a file is encoded and is not text, so a caller that asks for it has the mark
  // stepped over rather than shown. The Count > 0 test keeps an empty buffer from being read.
  if (SkipMark && Count > 0 && Text[0] == kUnicodeMark) {
    ++Text;
    --Count;
  }
  UINTN Length = WideLengthBounded(Text, Count);
  // OutputString needs a zero character at the end. If one lies inside the buffer, the text can be
  // printed in place, without a copy.
  if (Length < Count) return Out->OutputString(Out, Text);  // terminated inside the buffer
  // No terminator within Size, so the text gets one in a zeroed copy. Ten bytes holding "abcde"
  // give Count 5 and Length 5, and the copy takes 12 bytes.
  auto *Copy = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Copy, Text, Length * sizeof(CHAR16));
  EFI_STATUS Status = Out->OutputString(Out, Copy);
  PoolRelease(Copy);
  return Status;
}

// UCS-2 characters to 8-bit ones (the low byte of each), as the print engine's %S writes them.
VOID NarrowText(const CHAR16 *Source, UINTN Count, CHAR8 *Destination) {
  // Characters above 0xFF lose their high byte: 0x0141 is written as 0x41. Nothing is terminated
  // here, so Destination needs exactly Count bytes.
  for (UINTN Index = 0; Index < Count; ++Index) Destination[Index] = static_cast<CHAR8>(Source[Index] & 0xFF);
}

// ---- Memory files ----

MEMORY_FILE *AsMemoryFile(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<MEMORY_FILE *>(This); }

// Makes room for Needed bytes from Position. The buffer at least doubles, so a pipe fed in small writes
// costs time in proportion to what it holds, not to its square.
BOOLEAN EnsureMemoryRoom(MEMORY_FILE *File, UINT64 Needed, UINT64 Extra) {
  // Position, not FileSize, is the base, so overwriting earlier content after a seek needs no new
  // room.
  if (File->Position + Needed <= File->BufferSize) return TRUE;
  // Starting from BufferSize 2 and Position 2, a 10-byte write gives 2 + 10 + 1024 = 1036. At 1036
  // with Position 1030, the next 10 bytes give 2070, and doubling raises that to 2072.
  UINT64 NewSize = File->BufferSize + Extra + kGrowSlack;
  if (NewSize < File->BufferSize * 2) NewSize = File->BufferSize * 2;
  // Both callers pass Extra equal to Needed and Position stays within BufferSize, so the sum above
  // already suffices for them. This line keeps the result large enough for a caller with a smaller
  // Extra.
  if (NewSize < File->Position + Needed) NewSize = File->Position + Needed;
  VOID *Grown = PoolResize(File->BufferSize, NewSize, File->Buffer);
  if (Grown == nullptr) return FALSE;
  // Buffer and BufferSize change together and only after the resize worked, so a failed write
  // leaves the record's fields as they were.
  File->Buffer = Grown;
  File->BufferSize = NewSize;
  return TRUE;
}

// Also Delete: like any file handle, a deleted memory file is closed by it, so nothing is left behind.
EFI_STATUS MemoryFileClose(EFI_FILE_PROTOCOL *This) {
  MEMORY_FILE *File = AsMemoryFile(This);
  PoolRelease(File->Buffer);
  PoolRelease(File);
  return EFI_SUCCESS;
}

// Copies from Position up to FileSize and moves Position on. At the end it succeeds with a size of
// 0.
EFI_STATUS MemoryFileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  MEMORY_FILE *File = AsMemoryFile(This);
  // A new Unicode memory file has Position 2 while FileSize is still 0. Without the comparison the
  // unsigned subtraction would wrap to a huge count.
  UINT64 Left = File->Position < File->FileSize ? File->FileSize - File->Position : 0;
  UINTN Count = *BufferSize < Left ? *BufferSize : static_cast<UINTN>(Left);
  if (Count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  MemoryCopy(Buffer, static_cast<UINT8 *>(File->Buffer) + File->Position, Count);
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// Callers pass UCS-2 text in either mode. A Unicode file stores the bytes unchanged, the other
// kind stores one byte per character, and BufferSize keeps the caller's count in both cases.
EFI_STATUS MemoryFileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  MEMORY_FILE *File = AsMemoryFile(This);
  UINT64 Written;
  if (File->Unicode) {
    Written = *BufferSize;
    if (!EnsureMemoryRoom(File, Written, Written)) return EFI_OUT_OF_RESOURCES;
    MemoryCopy(static_cast<UINT8 *>(File->Buffer) + File->Position, Buffer, *BufferSize);
  } else {
    // Eight input bytes are four characters and take four bytes in the file. Written therefore
    // counts stored bytes, which is what Position has to move by.
    Written = *BufferSize / sizeof(CHAR16);
    if (!EnsureMemoryRoom(File, Written, Written)) return EFI_OUT_OF_RESOURCES;
    NarrowText(static_cast<const CHAR16 *>(Buffer), static_cast<UINTN>(Written),
               static_cast<CHAR8 *>(File->Buffer) + File->Position);
  }
  File->Position += Written;
  // Writing inside the file after a SetPosition must not cut off what follows.
  if (File->Position > File->FileSize) File->FileSize = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryFileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = AsMemoryFile(This)->Position;
  return EFI_SUCCESS;
}

// Position may equal FileSize, for appending, but not pass it. That keeps it inside the buffer,
// which EnsureMemoryRoom and the copies in read and write count on.
EFI_STATUS MemoryFileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  MEMORY_FILE *File = AsMemoryFile(This);
  if (Position > File->FileSize) return EFI_INVALID_PARAMETER;
  File->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryFileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                             VOID *Buffer) {
  // EFI_FILE_INFO is the one kind of information a memory file can give.
  if (InformationType == nullptr || !GuidEqual(InformationType, &gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // The size is checked before Buffer, so a caller may ask with size 0 and a null Buffer to learn
  // how much to allocate.
  if (*BufferSize < sizeof(EFI_FILE_INFO)) {
    *BufferSize = sizeof(EFI_FILE_INFO);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Zeroing leaves the name empty and the times and attributes 0; only the sizes are filled in
  // below.
  MemoryZero(Buffer, sizeof(EFI_FILE_INFO));
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  Info->Size = sizeof(EFI_FILE_INFO);
  Info->FileSize = AsMemoryFile(This)->FileSize;
  Info->PhysicalSize = Info->FileSize;
  *BufferSize = sizeof(EFI_FILE_INFO);
  return EFI_SUCCESS;
}

// ---- Variable files ----

ENV_VAR_FILE *AsEnvVarFile(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<ENV_VAR_FILE *>(This); }

// The variable's value (pool, zero character after the data; the caller frees) and its size in bytes.
EFI_STATUS ReadShellVariable(const CHAR16 *Name, CHAR16 **Value, UINTN *Size) {
  *Value = nullptr;
  *Size = 0;
  UINTN Needed = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gShellVariableGuid, nullptr, &Needed, nullptr);
  // With a size of 0, an existing value answers EFI_BUFFER_TOO_SMALL and puts its size in Needed.
  // A plain success would mean there is no data, and callers see that as EFI_NOT_FOUND.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  // The size is rounded up to a whole character before the terminator is added: 5 bytes become 6,
  // plus 2 makes 8. The zeroed allocation supplies the terminator.
  auto *Buffer = static_cast<CHAR16 *>(PoolAllocZeroed(((Needed + 1) & ~static_cast<UINTN>(1)) + sizeof(CHAR16)));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, &gShellVariableGuid, nullptr, &Needed, Buffer);
  if (EFI_ERROR(Status)) {
    PoolRelease(Buffer);
    return Status;
  }
  *Value = Buffer;
  *Size = Needed;
  return EFI_SUCCESS;
}

// The file's content is the 0xFEFF mark followed by the value. Reads go on from the last one, so a
// reader that loops until it gets nothing comes to an end.
EFI_STATUS EnvVarFileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  ENV_VAR_FILE *File = AsEnvVarFile(This);
  // Only whole characters are handed out, so an odd size is rounded down and a size of 1 counts as
  // 0.
  UINTN Wanted = *BufferSize & ~static_cast<UINTN>(1);
  CHAR16 *Read = nullptr;
  UINTN ValueSize = 0;
  // The variable is read afresh on each call, so Position applies to the value as it stands now,
  // including what was written since the last read.
  EFI_STATUS Status = ReadShellVariable(File->Name, &Read, &ValueSize);
  PoolPtr<CHAR16> Value(Read);
  if (EFI_ERROR(Status)) {
    *BufferSize = 0;
    return Status;
  }
  // For the value "AB" the total is 2 + 4 = 6 bytes. Reads of 4 bytes then return the mark and
  // "A", next "B" alone, and after that 0 bytes.
  UINT64 Total = sizeof(CHAR16) + ValueSize;
  UINT64 Left = File->Position < Total ? Total - File->Position : 0;
  // An empty request while data remains reports how many bytes are left. At the end it falls
  // through and succeeds with 0.
  if (Wanted == 0 && Left != 0) {
    *BufferSize = static_cast<UINTN>(Left);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Wanted != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Count = Wanted < Left ? Wanted : static_cast<UINTN>(Left);
  auto *Out = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT64 At = File->Position + Index;
    // The mark is produced low byte first: At 0 gives 0xFF and At 1 gives 0xFE. From offset 2 on,
    // bytes come from the value, shifted back by the mark's two. Working by bytes also copes with
    // an odd Position.
    Out[Index] = At < sizeof(CHAR16) ? static_cast<UINT8>(kUnicodeMark >> (8 * At))
                                     : reinterpret_cast<const UINT8 *>(Value.Get())[At - sizeof(CHAR16)];
  }
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// Appends to the value whatever Position says, and does not move Position. The environment list
// and the variable store are both updated, and must end up agreeing.
EFI_STATUS EnvVarFileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  ENV_VAR_FILE *File = AsEnvVarFile(This);
  CHAR16 *Read = nullptr;
  UINTN OldSize = 0;
  EFI_STATUS Status = ReadShellVariable(File->Name, &Read, &OldSize);
  PoolPtr<CHAR16> Old(Read);
  // A variable that does not exist yet counts as an empty value: Old is null and OldSize 0. Other
  // errors stop the write before anything changes.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  UINTN NewSize = OldSize + *BufferSize;
  // Four spare zero bytes guarantee a whole, aligned zero character after the data even when
  // NewSize is odd.
  PoolPtr<UINT8> Joined(static_cast<UINT8 *>(PoolAllocZeroed(NewSize + 2 * sizeof(CHAR16))));
  if (!Joined) return EFI_OUT_OF_RESOURCES;
  MemoryCopy(Joined.Get(), Old.Get(), OldSize);
  MemoryCopy(Joined.Get() + OldSize, Buffer, *BufferSize);
  if (NewSize == 0) return EFI_SUCCESS;  // nothing old, nothing new: no variable to write
  // The list entry includes the terminator and the stored variable does not: "AB" plus "C" gives
  // NewSize 6, so the list gets 8 bytes and the store 6. The list goes first; if it fails, the
  // store is not touched.
  Status =
      PutEnvEntry(File->Name, reinterpret_cast<CHAR16 *>(Joined.Get()), NewSize + sizeof(CHAR16), File->Attributes);
  if (!EFI_ERROR(Status)) {
    Status = gRT->SetVariable(File->Name, &gShellVariableGuid, File->Attributes, NewSize, Joined.Get());
    if (EFI_ERROR(Status)) {
      // The store kept its old value; the list must say the same.
      if (Old) {
        PutEnvEntry(File->Name, Old.Get(), OldSize + sizeof(CHAR16), File->Attributes);
      } else {
        RemoveEnvEntry(File->Name);
      }
    }
  }
  return Status;
}

// Stores the collected value through StoreShellVar and frees the record. The record is gone even
// when an error is returned, so the handle must not be used again.
EFI_STATUS EnvVarFileClose(EFI_FILE_PROTOCOL *This) {
  ENV_VAR_FILE *File = AsEnvVarFile(This);
  BOOLEAN Volatile = TRUE;
  EFI_STATUS Status = QueryVarVolatility(File->Name, &Volatile);
  CHAR16 *Value = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(Status)) Status = ReadShellVariable(File->Name, &Value, &Size);
  if (!EFI_ERROR(Status)) {
    // The value is final only now: a command's last line end is not part of it.
    UINTN Length = Size / sizeof(CHAR16);
    // Cutting is done by placing a zero character, as StoreShellVar gets no size: "AB\r\n" has
    // Length 4, and index 2 becomes 0. Just one line end goes; earlier ones stay in the value.
    if (Length >= 2 && Value[Length - 2] == u'\r' && Value[Length - 1] == u'\n') Value[Length - 2] = 0;
    Status = StoreShellVar(File->Name, Value, Volatile);
  }
  PoolRelease(Value);
  PoolRelease(File);
  return Status;
}

EFI_STATUS EnvVarFileDelete(EFI_FILE_PROTOCOL *This) {
  ENV_VAR_FILE *File = AsEnvVarFile(This);
  // Setting a variable with size 0 deletes it.
  gRT->SetVariable(File->Name, &gShellVariableGuid, 0, 0, nullptr);
  RemoveEnvEntry(File->Name);
  // This must come last, because it frees the record that holds Name. With the variable gone, the
  // close finds no value to store again.
  return EnvVarFileClose(This);
}

EFI_STATUS EnvVarFileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = AsEnvVarFile(This)->Position;
  return EFI_SUCCESS;
}

// Lets a reader go back (the line reader rewinds to the start of a line it could not take whole).
EFI_STATUS EnvVarFileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  ENV_VAR_FILE *File = AsEnvVarFile(This);
  CHAR16 *Value = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadShellVariable(File->Name, &Value, &Size);
  // Only the size matters here, so the value is dropped at once.
  PoolRelease(Value);
  if (Status == EFI_NOT_FOUND)
    Size = 0;
  else if (EFI_ERROR(Status))
    return Status;
  // The mark counts as content: for "AB" positions 0 to 6 are accepted, and for a missing variable
  // 0 to 2.
  if (Position > sizeof(CHAR16) + Size) return EFI_INVALID_PARAMETER;
  File->Position = Position;
  return EFI_SUCCESS;
}

// ---- Wrapped (8-bit) files ----

WRAPPED_FILE *AsWrappedFile(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<WRAPPED_FILE *>(This); }

// The new handle comes straight from Inner and is not wrapped, so its reads and writes are not
// converted.
EFI_STATUS WrappedOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                       UINT64 Attributes) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  return Inner->Open(Inner, NewHandle, FileName, OpenMode, Attributes);
}
// Closes the wrapped file too, since the wrapper owns it. The wrapper is freed whatever Inner
// reports.
EFI_STATUS WrappedClose(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  EFI_STATUS Status = Inner->Close(Inner);
  PoolRelease(This);
  return Status;
}
// Delete also closes a file handle, so Inner must not be closed again afterwards and only the
// wrapper is left to free.
EFI_STATUS WrappedDelete(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  EFI_STATUS Status = Inner->Delete(Inner);
  PoolRelease(This);
  return Status;
}
// Positions are those of the 8-bit file: one per character, with the mark not counted.
EFI_STATUS WrappedGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  return Inner->GetPosition(Inner, Position);
}
EFI_STATUS WrappedSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  WRAPPED_FILE *File = AsWrappedFile(This);
  EFI_STATUS Status = File->Inner->SetPosition(File->Inner, Position);
  // Any successful seek allows the mark again, but WrappedRead places it only at position 0, so
  // this takes effect just for a rewind to the start.
  if (!EFI_ERROR(Status)) File->MarkGiven = FALSE;
  return Status;
}
EFI_STATUS WrappedGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  return Inner->GetInfo(Inner, Type, Size, Buffer);
}
EFI_STATUS WrappedSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN Size, const VOID *Buffer) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  return Inner->SetInfo(Inner, Type, Size, Buffer);
}
EFI_STATUS WrappedFlush(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  return Inner->Flush(Inner);
}

// Turns each UCS-2 character into one byte before passing it on. A trailing odd byte is ignored,
// and less than one character succeeds without touching Inner.
EFI_STATUS WrappedWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *Inner = AsWrappedFile(This)->Inner;
  UINTN Count = *BufferSize / sizeof(CHAR16);
  if (Count == 0) return EFI_SUCCESS;
  auto *Narrow = static_cast<CHAR8 *>(PoolAlloc(Count));
  if (Narrow == nullptr) return EFI_OUT_OF_RESOURCES;
  NarrowText(static_cast<const CHAR16 *>(Buffer), Count, Narrow);
  // Inner counts 8-bit bytes, so it gets its own variable and the caller's size, counted in UCS-2
  // bytes, is not overwritten.
  UINTN InnerSize = Count;
  EFI_STATUS Status = Inner->Write(Inner, &InnerSize, Narrow);
  PoolRelease(Narrow);
  return Status;
}

// At the file's start a 0xFEFF mark comes first, so UCS-2 readers see a Unicode file. The mark is
// given once per visit to the start: an empty file then reads as the mark and then nothing, instead of
// the mark forever.
EFI_STATUS WrappedRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  WRAPPED_FILE *File = AsWrappedFile(This);
  UINTN Wanted = *BufferSize & ~static_cast<UINTN>(1);
  if (Wanted == 0) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Position = 0;
  EFI_STATUS Status = File->Inner->GetPosition(File->Inner, &Position);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN PlaceMark = Position == 0 && !File->MarkGiven;
  // The mark uses up one character of the request. With 8 bytes wanted at the start, 3 bytes are
  // read from Inner and the caller gets the mark plus 3 characters.
  UINTN Count = Wanted / sizeof(CHAR16) - (PlaceMark ? 1 : 0);
  // Count is 0 when just 2 bytes are wanted at the start; the extra byte keeps the allocation from
  // being empty.
  auto *Narrow = static_cast<UINT8 *>(PoolAlloc(Count + 1));
  if (Narrow == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Count;
  // With no room beyond the mark, Inner is not read and its position stays 0. MarkGiven is then
  // what makes the next call return data instead of a second mark.
  if (Count != 0) {
    Status = File->Inner->Read(File->Inner, &Read, Narrow);
    if (EFI_ERROR(Status)) {
      PoolRelease(Narrow);
      return Status;
    }
  }
  auto *Out = static_cast<CHAR16 *>(Buffer);
  if (PlaceMark) {
    *Out++ = kUnicodeMark;
    // Set only after Inner's read succeeded, so a retry after an error still gets the mark.
    File->MarkGiven = TRUE;
  }
  // Each byte becomes one character with a zero high byte. Read may be less than Count, and the
  // size reported below follows Read.
  for (UINTN Index = 0; Index < Read; ++Index) Out[Index] = Narrow[Index];
  PoolRelease(Narrow);
  *BufferSize = (Read + (PlaceMark ? 1 : 0)) * sizeof(CHAR16);
  return EFI_SUCCESS;
}

}  // namespace

// Checks the session flag first, so with console output turned off nothing is printed and the
// caller gets EFI_UNSUPPORTED. A leading mark is skipped.
EFI_STATUS WriteStdOutFile(EFI_FILE_PROTOCOL *, UINTN *BufferSize, const VOID *Buffer) {
  if ((gShellSession.Start.Flags & START_FLAG_NO_CONSOLE_OUT) != 0) return EFI_UNSUPPORTED;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  return PrintBounded(gST->ConOut, *BufferSize, Buffer, TRUE);
}

// Unlike standard output, this ignores the no-console-output flag and does not skip a leading
// mark.
EFI_STATUS WriteStdErrFile(EFI_FILE_PROTOCOL *, UINTN *BufferSize, const VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  return PrintBounded(gST->StdErr, *BufferSize, Buffer, FALSE);
}

// These four are single shared objects, set up at compile time, so they need no start-up code
// before use. Their Close and Delete do nothing, which makes handing out the same address
// repeatedly harmless.
constinit EFI_FILE_PROTOCOL StdInFileObject = MakeStaticRecord(ReadStdInLine, WriteUnsupported);
constinit EFI_FILE_PROTOCOL StdOutFileObject = MakeStaticRecord(ReadUnsupported, WriteStdOutFile);
constinit EFI_FILE_PROTOCOL StdErrFileObject = MakeStaticRecord(ReadUnsupported, WriteStdErrFile);
constinit EFI_FILE_PROTOCOL NulFileObject = MakeStaticRecord(NulRead, NulWrite);

// The caller owns the result until it calls the record's Close or Delete, which frees both buffer
// and record. Null means out of memory.
MEMORY_FILE *CreateMemoryFile(BOOLEAN Unicode) {
  auto *File = static_cast<MEMORY_FILE *>(PoolAllocZeroed(sizeof(MEMORY_FILE)));
  if (File == nullptr) return nullptr;
  // The methods get back to the record by casting the protocol pointer, so Interface has to be at
  // offset 0 of MEMORY_FILE.
  File->Interface = EFI_FILE_PROTOCOL{SHELL_FILE_RECORD_REVISION,
                                      OpenNotFound,
                                      MemoryFileClose,
                                      MemoryFileClose,
                                      MemoryFileRead,
                                      MemoryFileWrite,
                                      MemoryFileGetPosition,
                                      MemoryFileSetPosition,
                                      MemoryFileGetInfo,
                                      SetInfoUnsupported,
                                      NoEffect,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  File->Unicode = Unicode;
  // The other kind starts with no buffer at all; its first write allocates one through
  // EnsureMemoryRoom.
  if (Unicode) {
    File->Buffer = PoolAlloc(sizeof(CHAR16));
    if (File->Buffer == nullptr) {
      PoolRelease(File);
      return nullptr;
    }
    *static_cast<CHAR16 *>(File->Buffer) = kUnicodeMark;
    // Writing begins after the mark. FileSize stays 0 until the first write, which takes it to
    // Position: 4 bytes of text give 6, mark included. A reader has to seek to 0 first.
    File->Position = sizeof(CHAR16);
    File->BufferSize = sizeof(CHAR16);
  }
  return File;
}

ENV_VAR_FILE *CreateEnvVarFile(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  BOOLEAN Volatile = TRUE;
  // A variable whose volatility cannot be determined gets no file, since the attributes for later
  // writes depend on it.
  if (EFI_ERROR(QueryVarVolatility(Name, &Volatile))) return nullptr;
  // The name is copied into the same allocation as the record, so one release frees both and the
  // caller's string need not outlive the call.
  auto *File = static_cast<ENV_VAR_FILE *>(PoolAllocZeroed(sizeof(ENV_VAR_FILE) + WideByteSize(Name)));
  if (File == nullptr) return nullptr;
  File->Interface = EFI_FILE_PROTOCOL{SHELL_FILE_RECORD_REVISION,
                                      OpenNotFound,
                                      EnvVarFileClose,
                                      EnvVarFileDelete,
                                      EnvVarFileRead,
                                      EnvVarFileWrite,
                                      EnvVarFileGetPosition,
                                      EnvVarFileSetPosition,
                                      GetInfoUnsupported,
                                      SetInfoUnsupported,
                                      NoEffect,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  // Fixed here for every later write through this record; the close queries the volatility again
  // for itself.
  File->Attributes = Volatile ? SHELL_VAR_VOLATILE_ATTRIBUTES : SHELL_VAR_NON_VOLATILE_ATTRIBUTES;
  MemoryCopy(File->Name, Name, WideByteSize(Name));
  return File;
}

// On success the wrapper takes over Inner, and closing or deleting it does the same to Inner. On
// null, Inner is untouched and still the caller's. MarkGiven starts FALSE from the zeroed
// allocation.
WRAPPED_FILE *WrapFileForShell(EFI_FILE_PROTOCOL *Inner) {
  if (Inner == nullptr) return nullptr;
  auto *File = static_cast<WRAPPED_FILE *>(PoolAllocZeroed(sizeof(WRAPPED_FILE)));
  if (File == nullptr) return nullptr;
  File->Interface = EFI_FILE_PROTOCOL{SHELL_FILE_RECORD_REVISION,
                                      WrappedOpen,
                                      WrappedClose,
                                      WrappedDelete,
                                      WrappedRead,
                                      WrappedWrite,
                                      WrappedGetPosition,
                                      WrappedSetPosition,
                                      WrappedGetInfo,
                                      WrappedSetInfo,
                                      WrappedFlush,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  File->Unicode = FALSE;
  File->Inner = Inner;
  return File;
}

EFI_STATUS WriteUnicodeMark(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 Mark = kUnicodeMark;
  UINTN Size = sizeof(Mark);
  EFI_SHELL_PROTOCOL *Shell = gShellSession.ShellRecord;
  // The shell protocol's writer is preferred when there is one. Otherwise the handle itself is
  // used as an EFI_FILE_PROTOCOL.
  if (Shell != nullptr && Shell->WriteFile != nullptr) return Shell->WriteFile(Handle, &Size, &Mark);
  auto *File = static_cast<EFI_FILE_PROTOCOL *>(Handle);
  return File->Write(File, &Size, &Mark);
}

// Success means the mark is there. EFI_BUFFER_TOO_SMALL means the file was opened but no mark was
// found, which also covers a failed seek or read. Other errors come from the checks or the open.
EFI_STATUS StartsWithUnicodeMark(const CHAR16 *FileName) {
  EFI_SHELL_PROTOCOL *Shell = gShellSession.ShellRecord;
  if (FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell == nullptr || Shell->OpenFileByName == nullptr) return EFI_UNSUPPORTED;
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = Shell->OpenFileByName(FileName, &Handle, EFI_FILE_MODE_READ);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Saved = 0;
  CHAR16 First = 0;
  UINTN Size = sizeof(First);
  BOOLEAN Marked = FALSE;
  if (!EFI_ERROR(Shell->GetFilePosition(Handle, &Saved)) && !EFI_ERROR(Shell->SetFilePosition(Handle, 0)) &&
      !EFI_ERROR(Shell->ReadFile(Handle, &Size, &First))) {
    // The size is tested as well, because a file shorter than two bytes cannot fill First.
    Marked = Size == sizeof(First) && First == kUnicodeMark;
  }
  Shell->SetFilePosition(Handle, Saved);
  Shell->CloseFile(Handle);
  return Marked ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

// Call this after changing a system table such as the boot or runtime services, whose header
// carries a checksum over its own contents.
VOID RefreshTableCrc(EFI_TABLE_HEADER *Header) {
  if (Header == nullptr) return;
  UINT32 Crc = 0;
  // The checksum is defined with its own field taken as zero; leaving the old value in would give
  // a different result.
  Header->CRC32 = 0;
  gBS->CalculateCrc32(Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Crc;
}
