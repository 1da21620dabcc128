// Token maps: used items in insertion order, removed items kept for reuse.
#include "TokenMap.h"

#include "../../library/memory/Memory.h"

namespace {

// Keeps key/value items on two lists: between calls an item is on Used or on Recycled, from its
// allocation until the map is cleaned. Insertion moves an item from Recycled to the tail of Used
// and removal moves it back, so a pointer to a removed item still refers to allocated memory, but
// the next insertion may refill it. Initialise the map before any other call; cleaning is what
// returns memory to the pool.
TOKEN_MAP_ITEM *ItemOfLink(LIST_LINK *Link) { return BASE_CR(Link, TOKEN_MAP_ITEM, Link); }

// Unlinks each item before freeing it, since the link lies inside the memory being freed.
VOID FreeItems(LIST_LINK *Head) {
  while (!ListIsEmpty(Head)) {
    LIST_LINK *Link = ListFirst(Head);
    ListUnlink(Link);
    PoolRelease(ItemOfLink(Link));
  }
}

}  // namespace

VOID TokenMapInit(TOKEN_MAP *Map) {
  ListInit(&Map->Used);
  ListInit(&Map->Recycled);
  Map->Count = 0;
}

EFI_STATUS TokenMapInsertTail(TOKEN_MAP *Map, VOID *Key, VOID *Value) {
  if (ListIsEmpty(&Map->Recycled)) {
    // A batch at a time; a short batch is kept for later.
    for (UINTN Index = 0; Index < TOKEN_MAP_BATCH; ++Index) {
      auto *Item = static_cast<TOKEN_MAP_ITEM *>(PoolAllocZeroed(sizeof(TOKEN_MAP_ITEM)));
      if (Item == nullptr) break;
      ListAddTail(&Map->Recycled, &Item->Link);
    }
    // Still empty only when the first allocation of the batch failed; Used and Count are then
    // untouched.
    if (ListIsEmpty(&Map->Recycled)) return EFI_OUT_OF_RESOURCES;
  }
  LIST_LINK *Link = ListFirst(&Map->Recycled);
  ListUnlink(Link);
  TOKEN_MAP_ITEM *Item = ItemOfLink(Link);
  Item->Key = Key;
  Item->Value = Value;
  ListAddTail(&Map->Used, &Item->Link);
  ++Map->Count;
  return EFI_SUCCESS;
}

EFI_STATUS TokenMapForEach(TOKEN_MAP *Map, TOKEN_MAP_CALLBACK Callback, VOID *Context) {
  LIST_LINK *Link = ListFirst(&Map->Used);
  while (!ListIsHead(&Map->Used, Link)) {
    // Read the next item first: the callback may remove the one it is given.
    LIST_LINK *Next = ListNext(Link);
    EFI_STATUS Status = Callback(Map, ItemOfLink(Link), Context);
    if (EFI_ERROR(Status)) return Status;
    Link = Next;
  }
  return EFI_SUCCESS;
}

TOKEN_MAP_ITEM *TokenMapFindKey(const TOKEN_MAP *Map, const VOID *Key) {
  for (LIST_LINK *Link = ListFirst(&Map->Used); !ListIsHead(&Map->Used, Link); Link = ListNext(Link)) {
    TOKEN_MAP_ITEM *Item = ItemOfLink(Link);
    if (Item->Key == Key) return Item;
  }
  return nullptr;
}

VOID TokenMapRemoveItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item) {
  ListUnlink(&Item->Link);
  --Map->Count;
  // Head insertion means the next insert reuses this very item, overwriting Key and Value.
  ListAddHead(&Map->Recycled, &Item->Link);
}

VOID *TokenMapTakeHead(TOKEN_MAP *Map) {
  if (ListIsEmpty(&Map->Used)) return nullptr;
  TOKEN_MAP_ITEM *Item = ItemOfLink(ListFirst(&Map->Used));
  VOID *Key = Item->Key;
  TokenMapRemoveItem(Map, Item);
  return Key;
}

VOID TokenMapClean(TOKEN_MAP *Map) {
  FreeItems(&Map->Used);
  FreeItems(&Map->Recycled);
  Map->Count = 0;
}
