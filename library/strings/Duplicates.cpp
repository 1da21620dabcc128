// Pool copies of text.
#include "library/memory/Memory.h"
#include "library/strings/Strings.h"

CHAR16 *WideDuplicate(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(Text), Text));
}

CHAR16 *WideDuplicateN(const CHAR16 *Text, UINTN Length) {
  if (Text == nullptr) return nullptr;
  auto *Copy = static_cast<CHAR16 *>(PoolAlloc((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  MemoryCopy(Copy, Text, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}
