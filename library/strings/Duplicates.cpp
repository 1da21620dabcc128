// Pool copies of text.
#include "library/memory/Memory.h"
#include "library/strings/Strings.h"

// Each routine sizes a pool block with room for the terminator, fills it through the memory
// helpers and hands it to the caller, or returns null when the allocation fails.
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

CHAR16 *WideJoin(const CHAR16 *Text, UINTN Count, const CHAR16 *Suffix) {
  UINTN SuffixLength = WideLength(Suffix);
  auto *Joined = static_cast<CHAR16 *>(PoolAlloc((Count + SuffixLength + 1) * sizeof(CHAR16)));
  if (Joined == nullptr) return nullptr;
  MemoryCopy(Joined, Text, Count * sizeof(CHAR16));
  // Copying SuffixLength + 1 characters brings the suffix's own terminator along, so an empty
  // Suffix still ends the string.
  MemoryCopy(Joined + Count, Suffix, (SuffixLength + 1) * sizeof(CHAR16));
  return Joined;
}
