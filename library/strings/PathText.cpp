// Shell-path clean-up, in place.
#include "Strings.h"
#include "../memory/Memory.h"

namespace {

// Edits shell paths inside the caller's buffer; no step makes the text longer, so no capacity is
// passed. PathNormalize first unifies the separators, then strips empty and dot items, and only
// then resolves parent items, because its searches look for backslash patterns alone. For a parent
// item it calls PathTrimLastItem to cut back the text in front.
const CHAR16 kDoubleBackslash[] = u"\\\\";
const CHAR16 kDotItem[] = u"\\.\\";
const CHAR16 kTrailingDot[] = u"\\.";
const CHAR16 kParentItem[] = u"\\..";

// Removes Count characters at Position; the rest of the string, terminator included, moves left.
void RemoveCharacters(CHAR16 *Position, UINTN Count) {
  MemoryCopy(Position, Position + Count, (WideLength(Position + Count) + 1) * sizeof(CHAR16));
}

}  // namespace

BOOLEAN PathTrimLastItem(CHAR16 *Path) {
  if (Path == nullptr) return FALSE;
  CHAR16 *Cut = nullptr;
  for (CHAR16 *Walk = Path; *Walk != 0; ++Walk) {
    // A colon followed by a backslash is no cut point, so "fs0:\" is left whole while "fs0:file"
    // becomes "fs0:".
    BOOLEAN Separator = *Walk == u'\\' || (*Walk == u':' && Walk[1] != u'\\');
    if (Separator && Walk[1] != 0) Cut = Walk + 1;
  }
  if (Cut == nullptr) return FALSE;
  *Cut = 0;
  return TRUE;
}

CHAR16 *PathNormalize(CHAR16 *Path) {
  if (Path == nullptr) return nullptr;

  for (CHAR16 *Walk = Path; *Walk != 0; ++Walk) {
    if (*Walk == u'/') *Walk = u'\\';
  }
  for (CHAR16 *Found; (Found = WideFind(Path, kDoubleBackslash)) != nullptr;) RemoveCharacters(Found, 1);
  for (CHAR16 *Found; (Found = WideFind(Path, kDotItem)) != nullptr;) RemoveCharacters(Found, 2);

  UINTN Length = WideLength(Path);
  if (Length >= 2 && WideCompare(Path + Length - 2, kTrailingDot) == 0) Path[Length - 1] = 0;

  for (;;) {
    CHAR16 *Found = WideFind(Path, kParentItem);
    if (Found == nullptr) break;
    // "\..x" is an ordinary name, and later items are left as they are.
    if (Found[3] != u'\\' && Found[3] != 0) break;
    CHAR16 *Rest = Found[3] == u'\\' ? Found + 4 : nullptr;
    // Keeping the backslash gives a trailing separator, which PathTrimLastItem passes over:
    // "fs0:\a\b\..\c" becomes "fs0:\a\b\", then "fs0:\a\", and Rest adds "c".
    Found[1] = 0;
    PathTrimLastItem(Path);
    if (Rest != nullptr) {
      CHAR16 *End = Path + WideLength(Path);
      // End lies at or before Found + 1, so Rest, at Found + 4, is still intact here.
      MemoryCopy(End, Rest, (WideLength(Rest) + 1) * sizeof(CHAR16));
    }
  }
  return Path;
}
