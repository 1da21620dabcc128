// The text editor's document: a list of UCS-2 lines that each remember how they ended in the file, read
// from and written back to 8-bit or UCS-2 (byte-order-marked) files byte for byte.
#pragma once
#include "uefi/Uefi.h"
#include "library/lists/Lists.h"

enum LINE_END_KIND : UINT8 {
  LINE_END_NONE = 0,  // the text ran to the end of the file
  LINE_END_LF = 1,
  LINE_END_CR = 2,
  LINE_END_CRLF = 3,
  LINE_END_LFCR = 4,
};

inline constexpr UINT64 TEXT_EDIT_LINE_TAG = 0x6C6C6565;

struct TEXT_EDIT_LINE {
  UINT64 Tag;
  CHAR16 *Text;  // Length characters, then room up to Capacity; may hold U+0000
  UINTN Length;
  UINTN Capacity;
  LINE_END_KIND EndKind;
  LIST_LINK Entry;
};

inline constexpr UINT8 TEXT_ENCODING_ASCII = 1;
inline constexpr UINT8 TEXT_ENCODING_UNICODE = 2;

struct TEXT_POSITION {
  UINT64 Row;
  UINT64 Column;
};

struct TEXT_FILE_BUFFER {
  CHAR16 *Path;
  UINT8 Encoding;
  LIST_LINK *LineList;
  TEXT_EDIT_LINE *FirstLine;
  UINTN LineCount;
  TEXT_POSITION ScreenPos;
  TEXT_POSITION CursorPos;
  TEXT_POSITION PointerPos;
  TEXT_POSITION ViewOrigin;
  BOOLEAN Modified;
  BOOLEAN InsertMode;
  BOOLEAN ReadOnly;
  BOOLEAN RedrawAll;
  BOOLEAN RedrawLine;
  TEXT_EDIT_LINE *ActiveLine;
};

extern TEXT_FILE_BUFFER gFileBuffer;

// Size of the output buffer writes are gathered in.
inline constexpr UINTN TEXT_OUTPUT_BUFFER_SIZE = 0x200000;

// An empty buffer (UNICODE, insert mode) with an empty line list and no name.
EFI_STATUS InitFileBuffer();
VOID FreeFileBuffer();

TEXT_EDIT_LINE *AppendTextLine();
VOID FreeTextLines();
EFI_STATUS SetTextFileName(const CHAR16 *Name);

// Splits characters (8-bit bytes when Wide is FALSE, else UCS-2 units) into the buffer's lines.
EFI_STATUS SplitIntoTextLines(const VOID *Data, UINTN Count, BOOLEAN Wide);
// The bytes StoreFileBuffer writes for the buffer's lines (without a byte-order mark).
UINT64 TextFileContentSize();

EFI_STATUS LoadFileBuffer(const CHAR16 *Name, BOOLEAN Recover);
// Writes the buffer to Name. The new contents go to a temporary file beside the target first; the old
// file is replaced only once the new one is whole, so a failure leaves it as it was.
EFI_STATUS StoreFileBuffer(const CHAR16 *Name);

// Appends Next's characters to Line (by length: both may hold U+0000). The caller unlinks Next.
EFI_STATUS JoinTextLines(TEXT_EDIT_LINE *Line, const TEXT_EDIT_LINE *Next);
VOID DeleteTextChar(TEXT_EDIT_LINE *Line, UINTN Column);
// Room for at least Needed characters.
EFI_STATUS GrowTextLine(TEXT_EDIT_LINE *Line, UINTN Needed);
