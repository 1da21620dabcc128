// Small helpers of the client library: growing strings, buffer lists and hex dumps.
#include "ShellClient.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"

CHAR16 *GrowAppend(CHAR16 **String, UINTN *Size, const CHAR16 *Source, UINTN Count) {
  if (String == nullptr || Source == nullptr) return String == nullptr ? nullptr : *String;
  if (Size != nullptr && *Size == 0) *String = nullptr;
  if (Count == 0) Count = WideLength(Source);

  UINTN Capacity = 0;
  if (Size != nullptr) {
    UINTN Used = *String == nullptr ? 0 : WideLength(*String) * sizeof(CHAR16);
    UINTN Needed = Used + Count * sizeof(CHAR16) + sizeof(CHAR16);
    if (*Size < Needed) {
      UINTN NewSize = *Size;
      // An empty Source still needs room for the terminator: never grow by nothing.
      UINTN Step = (Count == 0 ? 1 : Count) * 2 * sizeof(CHAR16);
      while (NewSize < Needed) NewSize += Step;
      CHAR16 *Grown = *String == nullptr ? static_cast<CHAR16 *>(PoolAllocZeroed(NewSize))
                                         : static_cast<CHAR16 *>(PoolResize(*Size, NewSize, *String));
      // The text cannot grow: it stays as it was, still the caller's.
      if (Grown == nullptr) return nullptr;
      *String = Grown;
      *Size = NewSize;
    }
    Capacity = *Size / sizeof(CHAR16);
  } else {
    Capacity = Count + 1;
    auto *Fresh = static_cast<CHAR16 *>(PoolAllocZeroed(Capacity * sizeof(CHAR16)));
    if (Fresh == nullptr) return nullptr;
    *String = Fresh;
  }
  WideAppendNChecked(*String, Capacity, Source, Count);
  return *String;
}

VOID ReleaseBufferNodes(LIST_LINK *Head) {
  if (Head == nullptr) return;
  while (!ListIsEmpty(Head)) {
    LIST_LINK *Link = ListFirst(Head);
    ListUnlink(Link);
    auto *Node = reinterpret_cast<POOL_BUFFER_NODE *>(Link);
    PoolRelease(Node->Buffer);
    PoolRelease(Node);
  }
}

namespace {

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";

// One dump row: the bytes in hex (a "-" after the eighth) and as characters up to LastShown.
VOID FormatHexRow(const UINT8 *Bytes, UINTN Count, UINT8 LastShown, CHAR8 *Hex, CHAR8 *Chars) {
  UINTN HexUsed = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    Hex[HexUsed++] = kHexDigits[Bytes[Index] >> 4];
    Hex[HexUsed++] = kHexDigits[Bytes[Index] & 0x0F];
    Hex[HexUsed++] = Index == 7 ? '-' : ' ';
    Chars[Index] = (Bytes[Index] >= 0x20 && Bytes[Index] <= LastShown) ? static_cast<CHAR8>(Bytes[Index]) : '.';
  }
  Hex[HexUsed] = 0;
  Chars[Count] = 0;
}

}  // namespace

VOID PrintHexDump(UINTN Indent, UINTN Offset, UINTN Size, const VOID *Data) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  // Indent, offset, ": ", the 48 hex columns, " *", 16 characters, "*", CR LF and the terminator.
  UINTN RowBytes = (Indent + 8 + 2 + 48 + 2 + 16 + 1 + 2 + 1) * sizeof(CHAR16);
  auto *Row = static_cast<CHAR16 *>(PoolAlloc(RowBytes));
  if (Row == nullptr) return;
  CHAR8 Hex[16 * 3 + 1];
  CHAR8 Chars[16 + 1];
  while (Size > 0) {
    UINTN Count = Size < 16 ? Size : 16;
    FormatHexRow(Bytes, Count, 0x7E, Hex, Chars);
    // Written as it is: a "%H" among the data bytes must show as data, not switch the colour.
    FormatWideToBuffer(Row, RowBytes, u"%*a%08X: %-48a *%a*\r\n", static_cast<UINT64>(Indent), "",
                       static_cast<UINT32>(Offset), static_cast<const CHAR8 *>(Hex), static_cast<const CHAR8 *>(Chars));
    WriteToStdOut(Row);
    Bytes += Count;
    Offset += Count;
    Size -= Count;
  }
  PoolRelease(Row);
}

CHAR16 *HexDumpToString(CHAR16 *String, UINTN Size, const VOID *Data) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  CHAR8 Hex[16 * 3 + 1];
  CHAR8 Chars[16 + 1];
  UINTN Offset = 0;
  while (Size > 0) {
    UINTN Count = Size < 16 ? Size : 16;
    FormatHexRow(Bytes, Count, 0x7A, Hex, Chars);
    CHAR16 *Longer =
        AppendFormat(String, u"%*a%08X: %-48a *%a*\r\n", static_cast<UINT64>(4), "", static_cast<UINT32>(Offset),
                     static_cast<const CHAR8 *>(Hex), static_cast<const CHAR8 *>(Chars));
    PoolRelease(String);
    String = Longer;
    if (String == nullptr) return nullptr;
    Bytes += Count;
    Offset += Count;
    Size -= Count;
  }
  return String;
}
