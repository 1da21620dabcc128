// The hex editor's rows, its three readers and its writer, and the drawing of the data rows.
#include "HexBuffer.h"

#include "EditorFrame.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/debug/Debug1Internal.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/Shell.h"

// Keeps the edited bytes as a list of 16-byte rows, fills it from a file, disk blocks or memory,
// and writes it back. Each reader gathers its bytes first and ends in TakeReadBytes; the source
// fields change after that has worked. Inserting and deleting flatten the rows, change the flat
// copy and rebuild, so every row but the last stays full. CursorPos.Row and ActiveRow name the
// same row and must change together. DrawBufferImage compares the image with gShown to decide how
// much to redraw. InitHexImage has to run first, because rows need the list head it sets.
HEX_BUFFER_IMAGE gHexImage = {};

namespace {

// Rows come from slabs: a 16 MiB file is a million rows, and one pool call each would cost more than the
// reading. Rows are never freed one by one (every change of the row structure rebuilds them all).
struct HEX_ROW_SLAB {
  HEX_ROW_SLAB *Next;
  UINTN Used;
  UINTN Capacity;
  // First of Capacity rows; AppendHexRow allocates the others directly behind the struct.
  HEX_EDIT_ROW Rows[1];
};

// Newest slab first. Only this head slab can have free rows, so AppendHexRow looks no further.
HEX_ROW_SLAB *gSlabs = nullptr;
LIST_LINK gRowHead;

// What the data rows showed at the last drawing.
struct HEX_SHOWN {
  // FALSE forces the next drawing to be a full one, whatever the other fields hold.
  BOOLEAN Valid;
  UINT64 TopRow;
  UINT64 CursorRow;
  UINT64 MarkStart;
  UINT64 MarkEnd;
  UINTN RowCount;
};
HEX_SHOWN gShown = {};

// Link must belong to a row. The list head is a bare link with no row around it, so callers test
// for the head first.
HEX_EDIT_ROW *RowOf(LIST_LINK *Link) { return BASE_CR(Link, HEX_EDIT_ROW, Entry); }

HEX_EDIT_ROW *PreviousHexRow(HEX_EDIT_ROW *Row) {
  LIST_LINK *Previous = Row->Entry.Prev;
  return ListIsHead(gHexImage.RowList, Previous) ? nullptr : RowOf(Previous);
}

// The list is circular, so the link before the head is the last row and no walk is needed.
HEX_EDIT_ROW *LastHexRow() {
  if (gHexImage.RowList == nullptr || ListIsEmpty(gHexImage.RowList)) return nullptr;
  return RowOf(gHexImage.RowList->Prev);
}

// Puts rows holding Data in place of the buffer's rows. The new rows are built beside the old ones, so a
// failed allocation leaves the buffer as it was (an edit never saves a half-built buffer later).
EFI_STATUS ReplaceRows(const UINT8 *Data, UINTN Length) {
  HEX_BUFFER_IMAGE &I = gHexImage;
  HEX_ROW_SLAB *OldSlabs = gSlabs;
  // Saves the two end links. The old rows themselves are not touched while the new list is built,
  // so this copy is enough to bring the old list back.
  LIST_LINK OldHead = *I.RowList;
  BOOLEAN OldEmpty = ListIsEmpty(I.RowList);
  HEX_EDIT_ROW *OldFirst = I.FirstRow;
  HEX_EDIT_ROW *OldActive = I.ActiveRow;
  UINTN OldCount = I.RowCount;
  // With no current slab, AppendHexRow opens new ones instead of filling up an old one. That keeps
  // the two sets of rows apart, so either can be released whole.
  gSlabs = nullptr;
  ListInit(I.RowList);
  I.FirstRow = nullptr;
  I.RowCount = 0;
  EFI_STATUS Status = BuildHexRowsFromBuffer(Data, Length);
  HEX_ROW_SLAB *Drop = OldSlabs;
  // On failure the half-built slabs become the ones to drop, and the list, first row, active row
  // and count return to their old values.
  if (EFI_ERROR(Status)) {
    Drop = gSlabs;
    gSlabs = OldSlabs;
    if (OldEmpty) {
      ListInit(I.RowList);
    } else {
      *I.RowList = OldHead;
      // The end rows must link to the real head, not to the local copy.
      OldHead.Next->Prev = I.RowList;
      OldHead.Prev->Next = I.RowList;
    }
    I.FirstRow = OldFirst;
    I.ActiveRow = OldActive;
    I.RowCount = OldCount;
  }
  // After a successful build ActiveRow still points into the slabs released here. Both callers set
  // it from FirstRow straight afterwards, and any new caller must do the same.
  while (Drop != nullptr) {
    HEX_ROW_SLAB *Next = Drop->Next;
    PoolRelease(Drop);
    Drop = Next;
  }
  return Status;
}

// Flattens the buffer into a new pool buffer (null and *Size 0 for an empty one; EFI_OUT_OF_RESOURCES).
EFI_STATUS FlattenRows(UINT8 **Data, UINTN *Size, UINTN Extra) {
  UINT64 Total = CountHexBufferBytes();
  *Data = nullptr;
  *Size = 0;
  // The first test catches a sum that wraps; the second keeps the size within half the address
  // range, so the casts to UINTN below lose nothing. Extra bytes are room at the end for the
  // caller to fill and are not counted in *Size.
  if (Total + Extra < Total || Total + Extra > static_cast<UINTN>(-1) / 2) return EFI_OUT_OF_RESOURCES;
  if (Total + Extra == 0) return EFI_SUCCESS;
  *Data = static_cast<UINT8 *>(PoolAlloc(static_cast<UINTN>(Total + Extra)));
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  *Size = CopyHexRowsToBuffer(*Data, static_cast<UINTN>(Total));
  return EFI_SUCCESS;
}

// The row at a 1-based number, walking from the active row.
HEX_EDIT_ROW *RowAt(UINT64 Number) {
  // Gives null for a number outside the buffer. The distance is right only while CursorPos.Row is
  // the number of ActiveRow.
  return StepHexRows(static_cast<INT64>(Number) - static_cast<INT64>(gHexImage.CursorPos.Row));
}

// Rebuilds the rows from Data and puts the cursor on 1-based byte position Position (at most the end).
EFI_STATUS RebuildAt(const UINT8 *Data, UINTN Length, UINT64 Position) {
  EFI_STATUS Status = ReplaceRows(Data, Length);
  if (EFI_ERROR(Status)) return Status;
  // The old active row is gone, so the cursor restarts at row 1, which is where the StepHexRows
  // call below counts from.
  gHexImage.ActiveRow = gHexImage.FirstRow;
  gHexImage.CursorPos.Row = 1;
  gHexImage.CursorPos.Column = 1;
  if (Position < 1) Position = 1;
  // One past the last byte is allowed: that is where typing appends.
  if (Position > Length + 1) Position = Length + 1;
  // With 16-byte rows, position 17 becomes row 2, byte 1. In a buffer of exactly 16 bytes that is
  // the empty row BuildHexRowsFromBuffer adds at the end.
  UINT64 Row = (Position - 1) / HEX_ROW_BYTES + 1;
  UINT64 Byte = (Position - 1) % HEX_ROW_BYTES + 1;
  // Keep the screen row: the view stays where it was unless the row is now out of reach.
  UINT64 Top = gHexImage.TopRow;
  gHexImage.ActiveRow = StepHexRows(static_cast<INT64>(Row) - 1);
  gHexImage.CursorPos.Row = Row;
  gHexImage.CursorPos.Column = Byte;
  // Data occupies screen rows 2 to Rows - 1, which leaves out the top and bottom rows.
  UINT64 Visible = gHexImage.Rows - 2;
  if (Row < Top || Row >= Top + Visible) Top = Row;
  gHexImage.TopRow = Top;
  gHexImage.ScreenPos.Row = Row - Top + 2;
  gHexImage.ScreenPos.Column = HexByteColumn(Byte);
  gHexImage.OnHighNibble = TRUE;
  gHexImage.RedrawAll = TRUE;
  return EFI_SUCCESS;
}

VOID SetStatusMessage(const CHAR16 *Message) { SetStatusBarText(Message); }

// Where the reading of every source ends: the rows, the cursor and the view at the start.
EFI_STATUS TakeReadBytes(const UINT8 *Data, UINTN Length, BOOLEAN Recover) {
  EFI_STATUS Status = ReplaceRows(Data, Length);
  if (EFI_ERROR(Status)) {
    SetStatusMessage(u"Error parsing file.");
    return Status;
  }
  // Row 2, column 10 is the high digit of byte 1, the same column HexByteColumn(1) gives.
  gHexImage.ScreenPos = {2, 10};
  gHexImage.PointerPos = {2, 10};
  gHexImage.CursorPos = {1, 1};
  gHexImage.TopRow = 1;
  gHexImage.OnHighNibble = TRUE;
  gHexImage.ActiveRow = gHexImage.FirstRow;
  gHexImage.Modified = FALSE;
  gHexImage.RedrawAll = TRUE;
  // A recovering read keeps the message on the status bar and the selection; an ordinary read
  // replaces the one and clears the other.
  if (!Recover) {
    CHAR16 Message[40];
    FormatWideToBuffer(Message, sizeof(Message), u"%lu Lines Read", static_cast<UINT64>(gHexImage.RowCount));
    SetStatusMessage(Message);
    gHexImage.MarkStart = 0;
    gHexImage.MarkEnd = 0;
  }
  return EFI_SUCCESS;
}

// Hands Status back unchanged so a caller can report and return in one statement. If the message
// cannot be allocated, a fixed text without the name is shown.
EFI_STATUS FileReadError(const CHAR16 *Name, EFI_STATUS Status) {
  CHAR16 *Message = AppendFormat(nullptr, u"Read error on file %s: %r", Name, Status);
  SetStatusMessage(Message != nullptr ? Message : u"Read error on file");
  PoolRelease(Message);
  return Status;
}

// The Block I/O protocol of the device with this mapping name.
EFI_STATUS FindBlockIo(const CHAR16 *Name, EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  const EFI_DEVICE_PATH_PROTOCOL *Mapped =
      gClientShell != nullptr && Name != nullptr ? gClientShell->GetDevicePathFromMap(Name) : nullptr;
  // Stands for a name with no mapping. SaveDisk passes this code on and turns the other lookup
  // failures into EFI_LOAD_ERROR.
  if (Mapped == nullptr) return EFI_INVALID_PARAMETER;
  // LocateDevicePath moves the pointer it is given along the path, so it gets this local one. The
  // path itself belongs to the shell and is not released here.
  auto *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Mapped);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Path, &Handle);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(BlockIo), gImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// Blocks [First, First + Count) on the medium, checked without overflow.
BOOLEAN BlocksOnMedium(const EFI_BLOCK_IO_MEDIA *Media, UINT64 First, UINT64 Count) {
  // First is tested first so the subtraction cannot go below zero. With LastBlock 99 and First 90,
  // a Count of up to 10 passes.
  return First <= Media->LastBlock && Count <= Media->LastBlock - First + 1;
}

// A buffer of Size bytes aligned as the device wants; Block owns the allocation.
UINT8 *AlignedBuffer(PoolPtr<UINT8> &Block, UINTN Size, UINT32 IoAlign) {
  // An IoAlign of 0 or 1 means the device has no alignment need.
  UINTN Align = IoAlign > 1 ? IoAlign : 1;
  if (Size > static_cast<UINTN>(-1) - Align) return nullptr;
  // The Align spare bytes give room to move the start up. They also make the allocation non-empty
  // for Size 0, so a null result means failure and not an empty range.
  Block.Reset(static_cast<UINT8 *>(PoolAllocZeroed(Size + Align)));
  if (!Block) return nullptr;
  UINTN Address = reinterpret_cast<UINTN>(Block.Get());
  // Rounds up to a multiple of Align: 0x1008 with Align 16 becomes 0x1010. The result points
  // inside Block, so it must not outlive Block or be released itself.
  return reinterpret_cast<UINT8 *>((Address + Align - 1) / Align * Align);
}

// Bytes of a disk range, or EFI_OUT_OF_RESOURCES when they cannot be held.
EFI_STATUS DiskRangeSize(UINT64 Count, UINT32 BlockSize, UINTN *Size) {
  // Dividing the limit by BlockSize checks the product before it is formed, so the multiplication
  // below cannot overflow.
  if (BlockSize == 0 || Count > (static_cast<UINTN>(-1) / 2) / BlockSize) return EFI_OUT_OF_RESOURCES;
  *Size = static_cast<UINTN>(Count * BlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS SaveFile(const CHAR16 *Name) {
  HEX_FILE_SOURCE &File = gHexImage.FileSource;
  BOOLEAN Own = SameFileName(Name, File.Path);
  // Only an unchanged buffer under its own name can be skipped; a different name is written even
  // without edits.
  if (Own && !gHexImage.Modified) return EFI_SUCCESS;
  if (Own && File.ReadOnly) {
    // Reporting success here would let Exit drop the edits the user chose to keep.
    SetStatusMessage(u"Read Only File Can Not Be Saved");
    return EFI_ACCESS_DENIED;
  }
  SHELL_FILE_HANDLE Handle = nullptr;
  // Opened for reading just to learn whether the name is a directory. A failed open is no error
  // here, since the file may not exist yet.
  if (!EFI_ERROR(OpenNamedFile(Name, &Handle, EFI_FILE_MODE_READ, 0))) {
    EFI_FILE_INFO *Info = ClientGetFileInfo(Handle);
    ClientCloseFile(&Handle);
    BOOLEAN Directory = Info != nullptr && (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    PoolRelease(Info);
    if (Directory) {
      SetStatusMessage(u"Directory Can Not Be Saved");
      return EFI_LOAD_ERROR;
    }
  }
  UINT8 *Raw = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = FlattenRows(&Raw, &Size, 0);
  // Takes ownership before the status test, so each later return releases the bytes.
  PoolPtr<UINT8> Data(Raw);
  if (EFI_ERROR(Status)) return Status;
  // The old file stays whole until the new contents are all on the volume.
  Status = debug1::ReplaceFileContents(Name, Data.Get(), Size);
  if (EFI_ERROR(Status)) {
    SetStatusMessage(Status == EFI_OUT_OF_RESOURCES ? u"Create File Failed" : u"Write File Failed");
    return EFI_LOAD_ERROR;
  }
  // Saving under another name makes that file the source, so the next save without a name goes
  // there. The copy is made before the old path is released.
  if (!Own) {
    CHAR16 *Copy = WideDuplicate(Name);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    PoolRelease(File.Path);
    File.Path = Copy;
  }
  File.ReadOnly = FALSE;
  File.Size = Size;
  gHexImage.Modified = FALSE;
  CHAR16 Message[40];
  FormatWideToBuffer(Message, sizeof(Message), u"%lu Lines Wrote", static_cast<UINT64>(gHexImage.RowCount));
  SetStatusMessage(Message);
  return EFI_SUCCESS;
}

EFI_STATUS SaveDisk() {
  if (!gHexImage.Modified) return EFI_SUCCESS;
  HEX_DISK_SOURCE &Disk = gHexImage.DiskSource;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // The device is looked up again by name at each save, so the medium found now may differ from
  // the one that was read.
  EFI_STATUS Status = FindBlockIo(Disk.Name, &BlockIo);
  if (EFI_ERROR(Status)) return Status == EFI_INVALID_PARAMETER ? Status : EFI_LOAD_ERROR;
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  // Another medium (or one of another shape) would be overwritten with bytes that were never on it.
  if (!Media->MediaPresent || Media->MediaId != Disk.MediaId || Media->BlockSize != Disk.BlockSize) {
    return EFI_MEDIA_CHANGED;
  }
  if (!BlocksOnMedium(Media, Disk.FirstBlock, Disk.BlockCount)) return EFI_LOAD_ERROR;
  UINTN Size = 0;
  if (EFI_ERROR(DiskRangeSize(Disk.BlockCount, Disk.BlockSize, &Size))) return EFI_OUT_OF_RESOURCES;
  // A range of no blocks has nothing to write and counts as saved.
  if (Size == 0) {
    gHexImage.Modified = FALSE;
    return EFI_SUCCESS;
  }
  PoolPtr<UINT8> Block;
  UINT8 *Buffer = AlignedBuffer(Block, Size, Media->IoAlign);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // Zeroed: a buffer that was shortened is padded with zeros.
  CopyHexRowsToBuffer(Buffer, Size);
  // The size written is that of the range read, so bytes past it are left out. Passing the
  // remembered MediaId lets the driver refuse if the medium changes after the check above.
  Status = BlockIo->WriteBlocks(BlockIo, Disk.MediaId, Disk.FirstBlock, Size, Buffer);
  if (!EFI_ERROR(Status)) {
    // A device without a write cache may not offer flushing.
    Status = BlockIo->FlushBlocks(BlockIo);
    if (Status == EFI_UNSUPPORTED) Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;
  gHexImage.Modified = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS SaveMemory() {
  if (!gHexImage.Modified) return EFI_SUCCESS;
  HEX_MEMORY_SOURCE &Memory = gHexImage.MemorySource;
  // CpuIo is null until the owner of the image sets it, and without it there is no way to reach
  // memory.
  if (Memory.CpuIo == nullptr || Memory.Length > static_cast<UINTN>(-1) / 2) return EFI_LOAD_ERROR;
  UINTN Size = static_cast<UINTN>(Memory.Length);
  if (Size == 0) {
    gHexImage.Modified = FALSE;
    return EFI_SUCCESS;
  }
  // Zeroed so that a buffer shortened by deletions writes zeros over the rest of the range. Bytes
  // beyond Size are not written.
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAllocZeroed(Size)));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  CopyHexRowsToBuffer(Buffer.Get(), Size);
  // The length read is the length written, whatever the buffer holds now.
  if (EFI_ERROR(Memory.CpuIo->Mem.Write(Memory.CpuIo, EfiCpuIoWidthUint8, Memory.Address, Size, Buffer.Get()))) {
    return EFI_LOAD_ERROR;
  }
  gHexImage.Modified = FALSE;
  return EFI_SUCCESS;
}

// FormatHexRow makes lines of 75 characters; a narrower screen cuts them.
UINTN ScreenWidthFor(UINTN Columns) { return Columns < 75 ? Columns : 75; }

// Draws one data row at a 1-based screen row: offset, digits (selected bytes highlighted) and characters.
VOID DrawHexRow(const HEX_EDIT_ROW *Row, UINT64 RowNumber, UINTN ScreenRow) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  CHAR16 Text[80];
  FormatHexRow(Row, RowNumber, Text, ARRAY_SIZE(Text));
  UINTN Width = ScreenWidthFor(gHexImage.Columns);
  // Read before the highlight is set, because it is what the row must go back to afterwards.
  UINTN Normal = static_cast<UINTN>(Out->Mode->Attribute);
  UINT64 First = (RowNumber - 1) * HEX_ROW_BYTES + 1;
  UINT64 Start = gHexImage.MarkStart;
  UINT64 End = gHexImage.MarkEnd;
  UINTN SelectedFrom = 0;
  UINTN SelectedTo = 0;  // screen columns (0-based) [From, To) in the highlight
  // A mark of 0 means it is not set, since positions count from 1. An empty row has no bytes to
  // highlight.
  if (Row != nullptr && Start != 0 && End != 0 && Row->Used != 0) {
    // Cuts the selection to this row. For row 2 (bytes 17 to 32) and marks 20 to 40, Low is 20 and
    // High is 32, so 0-based columns 18 to 56 are highlighted.
    UINT64 Low = Start > First ? Start : First;
    UINT64 High = End < First + Row->Used - 1 ? End : First + Row->Used - 1;
    if (Low <= High) {
      SelectedFrom = static_cast<UINTN>(HexByteColumn(Low - First + 1) - 1);
      SelectedTo = static_cast<UINTN>(HexByteColumn(High - First + 1) + 1);
    }
  }
  // Without a visible highlight the line goes out in one piece; otherwise it is written in three,
  // with only the middle one inverted.
  if (SelectedTo == 0 || SelectedFrom >= Width) {
    PutTextAt(0, ScreenRow - 1, Text, Width);
  } else {
    if (SelectedTo > Width) SelectedTo = Width;
    PutTextAt(0, ScreenRow - 1, Text, SelectedFrom);
    Out->SetAttribute(Out, InverseAttribute(Normal, FALSE));
    PutTextAt(SelectedFrom, ScreenRow - 1, Text + SelectedFrom, SelectedTo - SelectedFrom);
    Out->SetAttribute(Out, Normal);
    PutTextAt(SelectedTo, ScreenRow - 1, Text + SelectedTo, Width - SelectedTo);
  }
}

}  // namespace

EFI_STATUS InitHexImage(UINTN Rows, UINTN Columns) {
  // Must come first: it releases the rows and names of an earlier session and zeroes the whole
  // image. That includes MemorySource.CpuIo, which has to be set after this call before memory can
  // be read.
  FreeHexImage();
  ListInit(&gRowHead);
  gHexImage.RowList = &gRowHead;
  gHexImage.ScreenPos = {2, 10};
  gHexImage.PointerPos = {2, 10};
  gHexImage.CursorPos = {1, 1};
  gHexImage.TopRow = 1;
  gHexImage.OnHighNibble = TRUE;
  gHexImage.Rows = Rows;
  gHexImage.Columns = Columns;
  gShown.Valid = FALSE;
  return EFI_SUCCESS;
}

// The rows go first, while RowList is still set. The image owns the file path and disk name, so
// they are released before zeroing loses the pointers. Afterwards no row can be added until
// InitHexImage runs again.
VOID FreeHexImage() {
  FreeHexRows();
  PoolRelease(gHexImage.FileSource.Path);
  PoolRelease(gHexImage.DiskSource.Name);
  MemoryZero(&gHexImage, sizeof(gHexImage));
}

HEX_EDIT_ROW *AppendHexRow() {
  if (gHexImage.RowList == nullptr) return nullptr;
  if (gSlabs == nullptr || gSlabs->Used == gSlabs->Capacity) {
    // Slabs grow with the buffer, so a small file costs little and a large one few allocations.
    UINTN Capacity = gSlabs == nullptr ? 32 : (gSlabs->Capacity < 65536 ? gSlabs->Capacity * 2 : 65536);
    // The struct already holds one row, hence Capacity - 1 more. Capacities run 32, 64 and so on
    // up to 65536, so the 1,048,577 rows of a 16 MiB file take 27 slabs.
    auto *Slab = static_cast<HEX_ROW_SLAB *>(PoolAlloc(sizeof(HEX_ROW_SLAB) + (Capacity - 1) * sizeof(HEX_EDIT_ROW)));
    if (Slab == nullptr) return nullptr;
    Slab->Next = gSlabs;
    Slab->Used = 0;
    Slab->Capacity = Capacity;
    gSlabs = Slab;
  }
  // Slabs are not moved or resized, so pointers to a row stay valid until its slab is released.
  HEX_EDIT_ROW *Row = &gSlabs->Rows[gSlabs->Used++];
  // PoolAlloc does not clear the memory; the row must start with Used 0.
  MemoryZero(Row, sizeof(*Row));
  Row->Tag = HEX_EDIT_ROW_TAG;
  ListAddTail(gHexImage.RowList, &Row->Entry);
  if (gHexImage.FirstRow == nullptr) gHexImage.FirstRow = Row;
  gHexImage.RowCount++;
  return Row;
}

VOID FreeHexRows() {
  while (gSlabs != nullptr) {
    HEX_ROW_SLAB *Next = gSlabs->Next;
    PoolRelease(gSlabs);
    gSlabs = Next;
  }
  // The links lead into released memory by now, so the head is reset before anything walks the
  // list.
  if (gHexImage.RowList != nullptr) ListInit(gHexImage.RowList);
  gHexImage.FirstRow = nullptr;
  gHexImage.ActiveRow = nullptr;
  gHexImage.RowCount = 0;
}

// Needs no walk because each row before the last is full: 3 rows with 5 bytes in the last make 2 *
// 16 + 5 = 37.
UINT64 CountHexBufferBytes() {
  HEX_EDIT_ROW *Last = LastHexRow();
  if (Last == nullptr) return 0;
  return static_cast<UINT64>(gHexImage.RowCount - 1) * HEX_ROW_BYTES + Last->Used;
}

UINTN CopyHexRowsToBuffer(UINT8 *Buffer, UINTN Length) {
  UINTN Done = 0;
  if (gHexImage.RowList == nullptr) return 0;
  for (LIST_LINK *Link = ListFirst(gHexImage.RowList); !ListIsHead(gHexImage.RowList, Link); Link = ListNext(Link)) {
    HEX_EDIT_ROW *Row = RowOf(Link);
    // Length caps the copy, so a buffer that has grown is cut off. When the rows hold less, the
    // rest of Buffer is left as it was, and the result tells how much was copied.
    UINTN Count = Row->Used < Length - Done ? Row->Used : Length - Done;
    MemoryCopy(Buffer + Done, Row->Bytes, Count);
    Done += Count;
    if (Done == Length) break;
  }
  return Done;
}

EFI_STATUS BuildHexRowsFromBuffer(const UINT8 *Data, UINTN Length) {
  for (UINTN Done = 0; Done < Length;) {
    HEX_EDIT_ROW *Row = AppendHexRow();
    // The rows added so far stay in the list; ReplaceRows discards them.
    if (Row == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Count = Length - Done < HEX_ROW_BYTES ? Length - Done : HEX_ROW_BYTES;
    MemoryCopy(Row->Bytes, Data + Done, Count);
    Row->Used = Count;
    Done += Count;
  }
  // A full last row has no place for the cursor to append, so an empty one follows it. 16 bytes
  // give 2 rows, 17 bytes also 2, and an empty buffer 1.
  if (Length == 0 || Length % HEX_ROW_BYTES == 0) {
    if (AppendHexRow() == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

HEX_EDIT_ROW *NextHexRow(HEX_EDIT_ROW *Row) {
  LIST_LINK *Next = ListNext(&Row->Entry);
  return ListIsHead(gHexImage.RowList, Next) ? nullptr : RowOf(Next);
}

// Walks from ActiveRow without moving it, and gives null when Count leads past either end. The
// cost grows with the distance.
HEX_EDIT_ROW *StepHexRows(INT64 Count) {
  HEX_EDIT_ROW *Row = gHexImage.ActiveRow;
  for (; Row != nullptr && Count > 0; Count--) Row = NextHexRow(Row);
  for (; Row != nullptr && Count < 0; Count++) Row = PreviousHexRow(Row);
  return Row;
}

// 1-based screen column of a byte's high digit, three columns per byte with one more gap after the
// eighth: byte 1 is at 10, byte 8 at 31, byte 9 at 35, byte 16 at 56.
UINT64 HexByteColumn(UINT64 Byte) { return 3 * Byte + (Byte > 8 ? 1 : 0) + 7; }

VOID MoveHexCursor(UINT64 Row, UINT64 Byte, BOOLEAN HighNibble) {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // With 25 screen rows and TopRow 1 this is row 23, drawn on screen row 24.
  UINT64 LastVisible = I.TopRow + I.Rows - 3;
  if (Row <= LastVisible) {
    if (Row >= I.TopRow) {
      I.ScreenPos.Row = Row - I.TopRow + 2;
    } else if (Row + 1 < I.ScreenPos.Row) {
      I.ScreenPos.Row = Row + 1;
    }
  }
  // Has to run before CursorPos.Row changes, because the distance is measured from the old row.
  // Row must exist, or ActiveRow becomes null.
  HEX_EDIT_ROW *Active = StepHexRows(static_cast<INT64>(Row) - static_cast<INT64>(I.CursorPos.Row));
  I.CursorPos.Row = Row;
  I.CursorPos.Column = Byte;
  // Follows from the screen row chosen above: row 30 kept on screen row 10 gives TopRow 22.
  I.TopRow = Row - I.ScreenPos.Row + 2;
  I.ScreenPos.Column = HexByteColumn(Byte) + (HighNibble ? 0 : 1);
  I.OnHighNibble = HighNibble;
  I.ActiveRow = Active;
}

// 1-based, so row 2, column 3 is position 19. The insert and delete functions take 0-based
// positions and subtract 1 from it.
UINT64 HexCursorPosition() { return (gHexImage.CursorPos.Row - 1) * HEX_ROW_BYTES + gHexImage.CursorPos.Column; }

BOOLEAN HexCursorAtEnd() {
  HEX_EDIT_ROW *Row = gHexImage.ActiveRow;
  return Row != nullptr && NextHexRow(Row) == nullptr && gHexImage.CursorPos.Column > Row->Used;
}

// The reverse of HexByteColumn for a 1-based column. Byte and High are set only when the result is
// TRUE.
BOOLEAN HexColumnToByte(UINT64 Column, UINTN *Byte, BOOLEAN *High) {
  if (Column < 10) return FALSE;
  UINT64 Base = 0;
  UINT64 Offset = Column - 10;
  if (Column >= 35) {
    Base = 8;
    Offset = Column - 35;
  }
  UINT64 Index = Offset / 3;
  // Every third column is a gap, and an index past 7 is the wider middle gap or the character
  // area. Columns 10 and 11 are byte 1, 12 is a gap, 34 is refused and 35 is byte 9.
  if (Offset % 3 == 2 || Index > 7) return FALSE;
  *Byte = static_cast<UINTN>(Base + Index + 1);
  *High = Offset % 3 == 0;
  return TRUE;
}

EFI_STATUS DeleteHexBytes(UINT64 Position, UINT64 Count, UINT8 *Out) {
  UINT64 Total = CountHexBufferBytes();
  // Position is 0-based. Count is compared first so that Total - Count cannot wrap.
  if (Total < Count || Position > Total - Count) return EFI_LOAD_ERROR;
  if (Total == 0 || Count == 0) return EFI_SUCCESS;
  UINT64 Cursor = HexCursorPosition() - 1;
  UINT8 *Raw = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = FlattenRows(&Raw, &Size, 0);
  PoolPtr<UINT8> Data(Raw);
  if (EFI_ERROR(Status)) return Status;
  // Must precede the move below, which overwrites these bytes. Out needs room for Count bytes.
  if (Out != nullptr) MemoryCopy(Out, Data.Get() + Position, static_cast<UINTN>(Count));
  // Source and target overlap when the tail is longer than Count, so this depends on MemoryCopy
  // accepting overlapping ranges.
  MemoryCopy(Data.Get() + Position, Data.Get() + Position + Count, static_cast<UINTN>(Total - Position - Count));
  // Keeps the cursor on its byte, or on the first byte after the gap. Deleting 4 bytes at 10 moves
  // a cursor at 20 to 16 and one at 12 to 10, and leaves one at 5 alone.
  if (Cursor >= Position + Count) {
    Cursor -= Count;
  } else if (Cursor > Position) {
    Cursor = Position;
  }
  Status = RebuildAt(Data.Get(), static_cast<UINTN>(Total - Count), Cursor + 1);
  // A failed rebuild keeps the old rows, so there is no change to mark.
  if (!EFI_ERROR(Status)) gHexImage.Modified = TRUE;
  return Status;
}

EFI_STATUS InsertHexBytes(UINT64 Position, const UINT8 *Bytes, UINT64 Count) {
  UINT64 Total = CountHexBufferBytes();
  // Position equal to Total is allowed and appends.
  if (Position > Total) return EFI_LOAD_ERROR;
  if (Count == 0) return EFI_SUCCESS;
  if (Count > static_cast<UINTN>(-1) / 4) return EFI_OUT_OF_RESOURCES;
  UINT64 Cursor = HexCursorPosition() - 1;
  UINT8 *Raw = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = FlattenRows(&Raw, &Size, static_cast<UINTN>(Count));
  PoolPtr<UINT8> Data(Raw);
  if (EFI_ERROR(Status)) return Status;
  // The tail moves up before Bytes goes in, or the new bytes would overwrite it. FlattenRows
  // reserved the Count bytes of room.
  MemoryCopy(Data.Get() + Position + Count, Data.Get() + Position, static_cast<UINTN>(Total - Position));
  MemoryCopy(Data.Get() + Position, Bytes, static_cast<UINTN>(Count));
  // A cursor exactly at Position moves as well, so it stays on the same byte behind the inserted
  // ones.
  if (Cursor >= Position) Cursor += Count;
  Status = RebuildAt(Data.Get(), static_cast<UINTN>(Total + Count), Cursor + 1);
  if (!EFI_ERROR(Status)) gHexImage.Modified = TRUE;
  return Status;
}

BOOLEAN IsInHexSelection(UINT64 ScreenRow, UINT64 ScreenColumn) {
  UINT64 Start = gHexImage.MarkStart;
  UINT64 End = gHexImage.MarkEnd;
  // Screen row 1 holds the title, so it cannot be part of the selection.
  if (Start == 0 || End == 0 || ScreenRow < 2) return FALSE;
  UINT64 Row = gHexImage.TopRow + ScreenRow - 2;
  UINT64 First = (Row - 1) * HEX_ROW_BYTES + 1;
  UINT64 Low = Start > First ? Start : First;
  UINT64 High = End < First + HEX_ROW_BYTES - 1 ? End : First + HEX_ROW_BYTES - 1;
  if (Low > High) return FALSE;
  // The + 1 takes in the low digit of the last byte. Gaps between selected bytes count as inside;
  // the character area does not.
  return ScreenColumn >= HexByteColumn(Low - First + 1) && ScreenColumn <= HexByteColumn(High - First + 1) + 1;
}

VOID FormatHexRow(const HEX_EDIT_ROW *Row, UINT64 RowNumber, CHAR16 *Text, UINTN Size) {
  CHAR16 Line[80];
  MemoryFill16(Line, sizeof(Line), u' ');
  UINTN Length = 75;
  if (Row != nullptr) {
    CHAR16 Offset[24];
    // Row 2 shows 10, padded to 8 characters. At most 9 are copied, because the digits of byte 1
    // start at index 9.
    UINTN Digits = FormatWideToBuffer(Offset, sizeof(Offset), u"%8lX", (RowNumber - 1) * HEX_ROW_BYTES);
    MemoryCopy(Line, Offset, (Digits < 9 ? Digits : 9) * sizeof(CHAR16));
    static const CHAR16 kHex[] = u"0123456789abcdef";
    for (UINTN Byte = 1; Byte <= Row->Used; Byte++) {
      UINT8 Value = Row->Bytes[Byte - 1];
      UINTN Column = static_cast<UINTN>(HexByteColumn(Byte) - 1);
      Line[Column] = kHex[Value >> 4];
      Line[Column + 1] = kHex[Value & 0x0F];
      // Characters fill indexes 59 to 74, the end of the 75. Values below 0x20 appear as a dot;
      // the others are used directly as character codes.
      Line[58 + Byte] = Value < 0x20 ? u'.' : static_cast<CHAR16>(Value);
    }
  }
  // Size counts characters and must be at least 1, which leaves room for the terminator.
  if (Length > Size - 1) Length = Size - 1;
  MemoryCopy(Text, Line, Length * sizeof(CHAR16));
  Text[Length] = 0;
}

VOID PlaceHexCursor() {
  gST->ConOut->SetCursorPosition(gST->ConOut, static_cast<UINTN>(gHexImage.ScreenPos.Column - 1),
                                 static_cast<UINTN>(gHexImage.ScreenPos.Row - 1));
}

EFI_STATUS DrawBufferImage() {
  HEX_BUFFER_IMAGE &I = gHexImage;
  // A scroll, a changed row count or a moved mark can alter many rows, so any of them leads to a
  // full drawing.
  BOOLEAN Full = I.RedrawAll || !gShown.Valid || gShown.TopRow != I.TopRow || gShown.RowCount != I.RowCount ||
                 gShown.MarkStart != I.MarkStart || gShown.MarkEnd != I.MarkEnd;
  if (!Full && !I.RedrawRow) {
    PlaceHexCursor();
    return EFI_SUCCESS;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->EnableCursor(Out, FALSE);
  if (!Full) {
    // The row typed on and the row the cursor moved to.
    UINT64 Rows[2] = {gShown.CursorRow, I.CursorPos.Row};
    for (UINTN Index = 0; Index < 2; Index++) {
      if (Index == 1 && Rows[1] == Rows[0]) break;
      // A row outside the view has no screen row to be drawn on.
      if (Rows[Index] < I.TopRow || Rows[Index] > I.TopRow + I.Rows - 3) continue;
      DrawHexRow(RowAt(Rows[Index]), Rows[Index], static_cast<UINTN>(Rows[Index] - I.TopRow + 2));
    }
  } else {
    HEX_EDIT_ROW *Row = RowAt(I.TopRow);
    if (Row == nullptr) {
      Out->EnableCursor(Out, TRUE);
      // RedrawAll is still set here, so the next call tries a full drawing again.
      return EFI_LOAD_ERROR;
    }
    UINT64 Number = I.TopRow;
    // Stops before the last screen row, and blanks the rows below the end of the buffer so that no
    // old text remains there.
    for (UINTN Screen = 2; Screen < I.Rows; Screen++, Number++) {
      if (Row != nullptr) {
        DrawHexRow(Row, Number, Screen);
        Row = NextHexRow(Row);
      } else {
        ClearScreenRow(Screen, I.Columns, I.Rows);
      }
    }
  }
  // Recorded only after the rows are on screen, as the state the next call compares with.
  gShown = {TRUE, I.TopRow, I.CursorPos.Row, I.MarkStart, I.MarkEnd, I.RowCount};
  I.RedrawAll = FALSE;
  I.RedrawRow = FALSE;
  PlaceHexCursor();
  Out->EnableCursor(Out, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS SetHexFileName(const CHAR16 *Name) {
  if (gHexImage.FileSource.Path != nullptr && WideCompare(gHexImage.FileSource.Path, Name) == 0) return EFI_SUCCESS;
  // Copied before the old path is released, so a failed allocation leaves the old name in place.
  CHAR16 *Copy = WideDuplicate(Name);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolRelease(gHexImage.FileSource.Path);
  gHexImage.FileSource.Path = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFileIntoImage(const CHAR16 *Name, BOOLEAN Recover) {
  SHELL_FILE_HANDLE File = nullptr;
  EFI_STATUS Status = OpenForEditing(Name, &File);
  PoolPtr<UINT8> Data;
  UINTN Size = 0;
  BOOLEAN ReadOnly = FALSE;
  // A missing file is opened as an empty buffer: Size stays 0, and TakeReadBytes builds a single
  // empty row.
  if (Status == EFI_NOT_FOUND) {
    // Prove the name can be written, then leave no trace of it.
    Status = ProveFileCanBeMade(Name);
    if (EFI_ERROR(Status)) return FileReadError(Name, Status);
  } else if (EFI_ERROR(Status) || File == nullptr) {
    return FileReadError(Name, EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR);
  } else {
    EFI_FILE_INFO *Info = ClientGetFileInfo(File);
    if (Info == nullptr || (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      // The status is chosen before Info is released, because the choice depends on it.
      Status = Info == nullptr ? EFI_LOAD_ERROR : EFI_INVALID_PARAMETER;
      PoolRelease(Info);
      ClientCloseFile(&File);
      return FileReadError(Name, Status);
    }
    ReadOnly = (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
    UINT64 FileSize = Info->FileSize;
    PoolRelease(Info);
    if (FileSize > static_cast<UINTN>(-1) / 4) {
      ClientCloseFile(&File);
      return FileReadError(Name, EFI_OUT_OF_RESOURCES);
    }
    Size = static_cast<UINTN>(FileSize);
    if (Size != 0) {
      Data.Reset(static_cast<UINT8 *>(PoolAlloc(Size)));
      if (!Data) {
        ClientCloseFile(&File);
        return FileReadError(Name, EFI_OUT_OF_RESOURCES);
      }
      UINTN Read = Size;
      Status = ClientReadFile(File, &Read, Data.Get());
      // A short read counts as a failure; otherwise the end of Data would hold bytes that did not
      // come from the file.
      if (!EFI_ERROR(Status) && Read != Size) Status = EFI_DEVICE_ERROR;
    }
    ClientCloseFile(&File);
    if (EFI_ERROR(Status)) return FileReadError(Name, Status);
  }
  // The source changes only with its bytes: a failure keeps the buffer and the source it came from.
  PoolPtr<CHAR16> Copy(WideDuplicate(Name));
  if (!Copy) return FileReadError(Name, EFI_OUT_OF_RESOURCES);
  Status = TakeReadBytes(Data.Get(), Size, Recover);
  if (EFI_ERROR(Status)) return Status;
  PoolRelease(gHexImage.FileSource.Path);
  gHexImage.FileSource.Path = Copy.Release();
  gHexImage.FileSource.ReadOnly = ReadOnly;
  gHexImage.FileSource.Size = Size;
  gHexImage.SourceKind = HEX_SOURCE_FILE;
  return EFI_SUCCESS;
}

EFI_STATUS ReadDiskIntoImage(const CHAR16 *Name, UINT64 FirstBlock, UINT64 BlockCount, BOOLEAN Recover) {
  const EFI_DEVICE_PATH_PROTOCOL *Mapped =
      gClientShell != nullptr && Name != nullptr ? gClientShell->GetDevicePathFromMap(Name) : nullptr;
  // FindBlockIo makes the same lookup, but doing it here first gives an unknown name its own
  // message.
  if (Mapped == nullptr) {
    SetStatusMessage(u"Cannot Find Device");
    return EFI_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = FindBlockIo(Name, &BlockIo);
  if (EFI_ERROR(Status)) {
    SetStatusMessage(u"Read Disk Failed");
    return Status;
  }
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (!BlocksOnMedium(Media, FirstBlock, BlockCount)) {
    SetStatusMessage(u"Invalid Offset + Size");
    return EFI_LOAD_ERROR;
  }
  UINTN Size = 0;
  PoolPtr<UINT8> Block;
  // Stays null both when the range is too large and when the allocation fails, so one test below
  // covers the two.
  UINT8 *Buffer = nullptr;
  if (!EFI_ERROR(DiskRangeSize(BlockCount, Media->BlockSize, &Size))) {
    Buffer = AlignedBuffer(Block, Size, Media->IoAlign);
  }
  if (Buffer == nullptr) {
    SetStatusMessage(u"Read Disk Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  // Remembered with the block size so that SaveDisk can tell whether the same medium is still
  // there.
  UINT32 MediaId = Media->MediaId;
  if (Size != 0 && EFI_ERROR(BlockIo->ReadBlocks(BlockIo, MediaId, FirstBlock, Size, Buffer))) {
    SetStatusMessage(u"Read Disk Failed");
    return EFI_LOAD_ERROR;
  }
  // Made before the rows are replaced, so running out of memory here leaves the buffer and its
  // source untouched.
  PoolPtr<CHAR16> Copy(WideDuplicate(Name));
  if (!Copy) {
    SetStatusMessage(u"Read Disk Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  Status = TakeReadBytes(Buffer, Size, Recover);
  if (EFI_ERROR(Status)) return Status;
  HEX_DISK_SOURCE &Disk = gHexImage.DiskSource;
  PoolRelease(Disk.Name);
  Disk.Name = Copy.Release();
  Disk.FirstBlock = FirstBlock;
  Disk.BlockCount = BlockCount;
  Disk.BlockSize = Media->BlockSize;
  Disk.MediaId = MediaId;
  gHexImage.SourceKind = HEX_SOURCE_DISK;
  return EFI_SUCCESS;
}

EFI_STATUS ReadMemoryIntoImage(UINT64 Address, UINT64 Length, BOOLEAN Recover) {
  // The check uses Length - 1 so that a range may end on the very last address: one byte at 2^64 -
  // 1 passes, while two bytes wrap to 0 and are refused.
  HEX_MEMORY_SOURCE &Memory = gHexImage.MemorySource;
  // A range that wraps past the top of the address space names no memory.
  if (Memory.CpuIo == nullptr || (Length != 0 && Address + (Length - 1) < Address)) {
    SetStatusMessage(u"Memory Specified Not Accessible");
    return EFI_LOAD_ERROR;
  }
  if (Length > static_cast<UINTN>(-1) / 4) {
    SetStatusMessage(u"Read Memory Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = static_cast<UINTN>(Length);
  // At least one byte is requested, so a null result means failure even for a range of length 0.
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAllocZeroed(Size != 0 ? Size : 1)));
  if (!Buffer) {
    SetStatusMessage(u"Read Memory Failed");
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size != 0 && EFI_ERROR(Memory.CpuIo->Mem.Read(Memory.CpuIo, EfiCpuIoWidthUint8, Address, Size, Buffer.Get()))) {
    SetStatusMessage(u"Memory Specified Not Accessible");
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS Status = TakeReadBytes(Buffer.Get(), Size, Recover);
  if (EFI_ERROR(Status)) return Status;
  // Set only after the rows are in, so SaveMemory writes to the range the bytes came from.
  Memory.Address = Address;
  Memory.Length = Length;
  gHexImage.SourceKind = HEX_SOURCE_MEMORY;
  return EFI_SUCCESS;
}

// FileName matters only for a file source, where null means the file's current path. An image that
// has not been read from any source gives EFI_NOT_FOUND.
EFI_STATUS SaveBufferImage(const CHAR16 *FileName) {
  switch (gHexImage.SourceKind) {
    case HEX_SOURCE_FILE:
      return SaveFile(FileName != nullptr ? FileName : gHexImage.FileSource.Path);
    case HEX_SOURCE_DISK:
      return SaveDisk();
    case HEX_SOURCE_MEMORY:
      return SaveMemory();
    default:
      return EFI_NOT_FOUND;
  }
}
