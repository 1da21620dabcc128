// The hex editor's document: the bytes of a file, of a range of disk blocks or of a range of memory, held
// as a list of 16-byte rows, read whole and written back whole.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/CpuIo2.h"
#include "library/lists/Lists.h"

inline constexpr UINT64 HEX_EDIT_ROW_TAG = 0x6C6C6565;
inline constexpr UINTN HEX_ROW_BYTES = 16;

// Every row but the last holds 16 bytes; the last holds 0 to 15, so there is always room to type past
// the end.
struct HEX_EDIT_ROW {
  UINT64 Tag;
  UINT8 Bytes[HEX_ROW_BYTES];
  UINTN Used;
  LIST_LINK Entry;
};

// Also the kind the title bar is given.
enum HEX_SOURCE_KIND : UINT8 {
  HEX_SOURCE_NONE = 0,
  HEX_SOURCE_DISK = 3,
  HEX_SOURCE_MEMORY = 4,
  HEX_SOURCE_FILE = 5,
};

struct HEX_POSITION {
  UINT64 Row;
  UINT64 Column;
};

struct HEX_FILE_SOURCE {
  CHAR16 *Path;
  UINT64 Size;
  BOOLEAN ReadOnly;
};

struct HEX_DISK_SOURCE {
  CHAR16 *Name;  // the device's mapping name
  UINT32 BlockSize;
  UINT64 BlockCount;
  UINT64 FirstBlock;
  UINT32 MediaId;  // of the medium the blocks were read from
};

struct HEX_MEMORY_SOURCE {
  EFI_CPU_IO2_PROTOCOL *CpuIo;
  UINT64 Address;
  UINT64 Length;
};

struct HEX_BUFFER_IMAGE {
  LIST_LINK *RowList;
  HEX_EDIT_ROW *FirstRow;
  UINTN RowCount;
  HEX_EDIT_ROW *ActiveRow;
  HEX_POSITION ScreenPos;   // 1-based screen cell of the cursor; data on rows 2 to (rows - 1)
  HEX_POSITION PointerPos;  // 1-based screen cell of the pointer
  HEX_POSITION CursorPos;   // buffer row (from 1) and byte in the row (1 to 16, or Used + 1 at the end)
  UINT64 TopRow;
  BOOLEAN OnHighNibble;
  BOOLEAN Modified;
  UINT8 SourceKind;
  HEX_FILE_SOURCE FileSource;
  HEX_DISK_SOURCE DiskSource;
  HEX_MEMORY_SOURCE MemorySource;
  // Selection: 1-based byte positions ((row - 1) x 16 + byte), 0 when unset.
  UINT64 MarkStart;
  UINT64 MarkEnd;
  // Screen size the view works with.
  UINTN Rows;
  UINTN Columns;
  // What to draw at the next refresh.
  BOOLEAN RedrawAll;
  BOOLEAN RedrawRow;
};

extern HEX_BUFFER_IMAGE gHexImage;

// An empty image (no rows, no source) for a screen of Rows x Columns.
EFI_STATUS InitHexImage(UINTN Rows, UINTN Columns);
VOID FreeHexImage();

HEX_EDIT_ROW *AppendHexRow();
VOID FreeHexRows();
UINT64 CountHexBufferBytes();
// Copies the used bytes of the rows in order while they fit in Length; returns how many were copied.
UINTN CopyHexRowsToBuffer(UINT8 *Buffer, UINTN Length);
EFI_STATUS BuildHexRowsFromBuffer(const UINT8 *Data, UINTN Length);
HEX_EDIT_ROW *StepHexRows(INT64 Count);
HEX_EDIT_ROW *NextHexRow(HEX_EDIT_ROW *Row);

VOID MoveHexCursor(UINT64 Row, UINT64 Byte, BOOLEAN HighNibble);
// The 1-based cursor position of the byte: (row - 1) x 16 + byte.
UINT64 HexCursorPosition();
// TRUE when the cursor is at the place after the last used byte of the last row.
BOOLEAN HexCursorAtEnd();
// The byte (1 to 16) under a 1-based screen column and whether it is its high digit; FALSE on a blank.
BOOLEAN HexColumnToByte(UINT64 Column, UINTN *Byte, BOOLEAN *High);
// The 1-based screen column of a byte's high digit.
UINT64 HexByteColumn(UINT64 Byte);
// Removes Count bytes from 0-based Position, into Out when given (Count bytes).
EFI_STATUS DeleteHexBytes(UINT64 Position, UINT64 Count, UINT8 *Out);
// Inserts Count bytes before 0-based Position; the cursor stays on the byte it was on.
EFI_STATUS InsertHexBytes(UINT64 Position, const UINT8 *Data, UINT64 Count);
BOOLEAN IsInHexSelection(UINT64 ScreenRow, UINT64 ScreenColumn);

// One data row as the screen shows it (Columns cells at most, no line end), for drawing and tests.
VOID FormatHexRow(const HEX_EDIT_ROW *Row, UINT64 RowNumber, CHAR16 *Text, UINTN Size);
EFI_STATUS DrawBufferImage();
VOID PlaceHexCursor();

EFI_STATUS SetHexFileName(const CHAR16 *Name);
EFI_STATUS ReadFileIntoImage(const CHAR16 *Name, BOOLEAN Recover);
EFI_STATUS ReadDiskIntoImage(const CHAR16 *Name, UINT64 FirstBlock, UINT64 BlockCount, BOOLEAN Recover);
EFI_STATUS ReadMemoryIntoImage(UINT64 Address, UINT64 Length, BOOLEAN Recover);
// Writes the buffer back to the source in force. A file goes to FileName (the open file, or another name
// to save as): the new contents are written beside it and replace it only when whole. A read-only file
// is EFI_ACCESS_DENIED; a disk whose medium changed since it was read is EFI_MEDIA_CHANGED.
EFI_STATUS SaveBufferImage(const CHAR16 *FileName);
