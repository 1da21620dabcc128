// A key/value list of pending completion tokens and notification events. Removed items are recycled,
// never freed, while the map lives. Not locked: users change a map at TPL_CALLBACK.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../library/lists/Lists.h"

// Items allocated at once when the recycled list runs dry.
#define TOKEN_MAP_BATCH 64

struct TOKEN_MAP_ITEM {
  LIST_LINK Link;
  VOID *Key;    // the token or event
  VOID *Value;  // caller data, may be null
};

struct TOKEN_MAP {
  LIST_LINK Used;      // TOKEN_MAP_ITEM, in insertion order
  LIST_LINK Recycled;  // free items, most recently removed first
  UINTN Count;         // used items
};

// Called by TokenMapForEach on each used item; may remove the item it is given.
typedef EFI_STATUS (*TOKEN_MAP_CALLBACK)(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID *Context);

VOID TokenMapInit(TOKEN_MAP *Map);
// Appends {Key, Value}. EFI_OUT_OF_RESOURCES only when not a single item could be had.
EFI_STATUS TokenMapInsertTail(TOKEN_MAP *Map, VOID *Key, VOID *Value);
// Calls Callback on every used item in order, stopping at (and returning) the first error status.
EFI_STATUS TokenMapForEach(TOKEN_MAP *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context);
// The first used item whose Key is Key, or null.
TOKEN_MAP_ITEM *TokenMapFindKey(const TOKEN_MAP *Map, const VOID *Key);
// Unlinks a used item and puts it at the head of Recycled.
VOID TokenMapRemoveItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item);
// Removes the first used item and returns its Key; null when the map is empty.
VOID *TokenMapTakeHead(TOKEN_MAP *Map);
// Frees every used and recycled item; the map is left empty and can be used again.
VOID TokenMapClean(TOKEN_MAP *Map);
