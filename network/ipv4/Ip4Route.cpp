// Route tables with longest-prefix match and a per-table lookup cache.
#include "Ip4Route.h"

#include "../../library/memory/Memory.h"
#include "../common/Ip4Address.h"

namespace {

ROUTE_ENTRY *RouteOfLink(LIST_LINK *Link) { return BASE_CR(Link, ROUTE_ENTRY, Link); }
ROUTE_CACHE_ENTRY *CacheOfLink(LIST_LINK *Link) { return BASE_CR(Link, ROUTE_CACHE_ENTRY, Link); }

UINTN CacheBucket(UINT32 Dst, UINT32 Src) { return (Dst ^ Src) % ROUTE_CACHE_BUCKETS; }

// The route of this prefix list matching {Dest, Netmask, NextHop}, or null.
ROUTE_ENTRY *FindExactRoute(ROUTE_TABLE *Table, UINTN Prefix, UINT32 Dest, UINT32 Netmask, UINT32 NextHop) {
  LIST_LINK *Head = &Table->RouteLists[Prefix];
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    ROUTE_ENTRY *Route = RouteOfLink(Link);
    if (((Dest ^ Route->Dest) & Netmask) == 0 && Route->NextHop == NextHop) return Route;
  }
  return nullptr;
}

// Drops every cache entry of Table that was made from Route.
VOID FlushCacheOfRoute(ROUTE_TABLE *Table, const ROUTE_ENTRY *Route) {
  for (UINTN Bucket = 0; Bucket < ROUTE_CACHE_BUCKETS; ++Bucket) {
    LIST_LINK *Head = &Table->CacheBuckets[Bucket];
    LIST_LINK *Link = ListFirst(Head);
    while (!ListIsHead(Head, Link)) {
      LIST_LINK *Next = ListNext(Link);
      ROUTE_CACHE_ENTRY *Entry = CacheOfLink(Link);
      if (Entry->Tag == Route) {
        ListUnlink(Link);
        ReleaseRouteCacheEntry(Entry);
      }
      Link = Next;
    }
  }
}

// Made from a route that has since been deleted (possibly from a table chained behind this one).
BOOLEAN IsStale(const ROUTE_CACHE_ENTRY *Entry) {
  return Entry->Tag != nullptr && (Entry->Tag->Flags & ROUTE_FLAG_REMOVED) != 0;
}

// The first route, by longest prefix and within a prefix by chain order, that holds Dst; or null.
ROUTE_ENTRY *LongestPrefixRoute(ROUTE_TABLE *Table, UINT32 Dst) {
  for (UINTN Prefix = ROUTE_PREFIX_LISTS; Prefix-- > 0;) {
    for (ROUTE_TABLE *Walk = Table; Walk != nullptr; Walk = Walk->Next) {
      LIST_LINK *Head = &Walk->RouteLists[Prefix];
      for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
        ROUTE_ENTRY *Route = RouteOfLink(Link);
        if (((Dst ^ Route->Dest) & Route->Netmask) == 0) return Route;
      }
    }
  }
  return nullptr;
}

}  // namespace

ROUTE_TABLE *CreateRouteTable() {
  auto *Table = static_cast<ROUTE_TABLE *>(PoolAllocZeroed(sizeof(ROUTE_TABLE)));
  if (Table == nullptr) return nullptr;
  Table->RefCount = 1;
  for (LIST_LINK &Head : Table->RouteLists) ListInit(&Head);
  for (LIST_LINK &Head : Table->CacheBuckets) ListInit(&Head);
  return Table;
}

VOID ReleaseRouteTable(ROUTE_TABLE *Table) {
  if (Table == nullptr) return;
  if (--Table->RefCount > 0) return;
  for (LIST_LINK &Head : Table->CacheBuckets) {
    while (!ListIsEmpty(&Head)) {
      LIST_LINK *Link = ListFirst(&Head);
      ListUnlink(Link);
      ReleaseRouteCacheEntry(CacheOfLink(Link));
    }
  }
  for (LIST_LINK &Head : Table->RouteLists) {
    while (!ListIsEmpty(&Head)) {
      LIST_LINK *Link = ListFirst(&Head);
      ListUnlink(Link);
      // Other tables may still cache it; they must not go on using a route of a table that is gone.
      RouteOfLink(Link)->Flags |= ROUTE_FLAG_REMOVED;
      ReleaseRouteEntry(RouteOfLink(Link));
    }
  }
  PoolRelease(Table);
}

EFI_STATUS AddRoute(ROUTE_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 NextHop) {
  UINTN Prefix = Ip4PrefixOfMask(Netmask);
  if (Prefix == IP4_MASK_NOT_CONTIGUOUS) return EFI_INVALID_PARAMETER;
  if (FindExactRoute(Table, Prefix, Dest, Netmask, NextHop) != nullptr) return EFI_ACCESS_DENIED;
  auto *Route = static_cast<ROUTE_ENTRY *>(PoolAllocZeroed(sizeof(ROUTE_ENTRY)));
  if (Route == nullptr) return EFI_OUT_OF_RESOURCES;
  Route->RefCount = 1;
  Route->Dest = Dest;
  Route->Netmask = Netmask;
  Route->NextHop = NextHop;
  Route->Flags = NextHop == 0 ? ROUTE_FLAG_DIRECT : 0;
  ListAddHead(&Table->RouteLists[Prefix], &Route->Link);
  ++Table->TotalNum;
  return EFI_SUCCESS;
}

EFI_STATUS DeleteRoute(ROUTE_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 NextHop) {
  UINTN Prefix = Ip4PrefixOfMask(Netmask);
  if (Prefix == IP4_MASK_NOT_CONTIGUOUS) return EFI_NOT_FOUND;
  ROUTE_ENTRY *Route = FindExactRoute(Table, Prefix, Dest, Netmask, NextHop);
  if (Route == nullptr) return EFI_NOT_FOUND;
  FlushCacheOfRoute(Table, Route);
  // Chaining tables hold references to it in their caches: they see the mark at their next search.
  Route->Flags |= ROUTE_FLAG_REMOVED;
  ListUnlink(&Route->Link);
  ReleaseRouteEntry(Route);
  --Table->TotalNum;
  return EFI_SUCCESS;
}

ROUTE_CACHE_ENTRY *FindRouteCacheEntry(ROUTE_TABLE *Table, UINT32 Dst, UINT32 Src) {
  LIST_LINK *Head = &Table->CacheBuckets[CacheBucket(Dst, Src)];
  LIST_LINK *Link = ListFirst(Head);
  while (!ListIsHead(Head, Link)) {
    LIST_LINK *Next = ListNext(Link);
    ROUTE_CACHE_ENTRY *Entry = CacheOfLink(Link);
    if (IsStale(Entry)) {
      ListUnlink(Link);
      ReleaseRouteCacheEntry(Entry);
    } else if (Entry->Dest == Dst && Entry->Src == Src) {
      ++Entry->RefCount;
      return Entry;
    }
    Link = Next;
  }
  return nullptr;
}

ROUTE_CACHE_ENTRY *LookUpRoute(ROUTE_TABLE *Table, UINT32 Dst, UINT32 Src, UINT32 InterfaceMask, BOOLEAN Fallback) {
  LIST_LINK *Head = &Table->CacheBuckets[CacheBucket(Dst, Src)];
  ROUTE_CACHE_ENTRY *Cached = FindRouteCacheEntry(Table, Dst, Src);
  if (Cached != nullptr) {
    // Most recently found first, so the bucket sheds the least recently used.
    ListUnlink(&Cached->Link);
    ListAddHead(Head, &Cached->Link);
    return Cached;
  }

  ROUTE_ENTRY *Route = LongestPrefixRoute(Table, Dst);
  UINT32 NextHop;
  if (Route != nullptr) {
    // A host-route interface tries the destination itself first; the sender falls back to the route's
    // gateway when ARP fails.
    BOOLEAN Direct = (Route->Flags & ROUTE_FLAG_DIRECT) != 0 || InterfaceMask == 0xFFFFFFFFu;
    NextHop = Direct ? Dst : Route->NextHop;
  } else if (Fallback && InterfaceMask == 0xFFFFFFFFu) {
    NextHop = Dst;
  } else {
    return nullptr;
  }

  auto *Entry = static_cast<ROUTE_CACHE_ENTRY *>(PoolAllocZeroed(sizeof(ROUTE_CACHE_ENTRY)));
  if (Entry == nullptr) return nullptr;
  Entry->RefCount = 2;  // the bucket's and the caller's
  Entry->Dest = Dst;
  Entry->Src = Src;
  Entry->NextHop = NextHop;
  Entry->Tag = Route;
  if (Route != nullptr) ++Route->RefCount;
  ListAddHead(Head, &Entry->Link);

  UINTN Kept = 0;
  LIST_LINK *Link = ListFirst(Head);
  while (!ListIsHead(Head, Link)) {
    LIST_LINK *Next = ListNext(Link);
    if (++Kept > ROUTE_CACHE_BUCKET_LIMIT) {
      ListUnlink(Link);
      ReleaseRouteCacheEntry(CacheOfLink(Link));
    }
    Link = Next;
  }
  return Entry;
}

VOID ReleaseRouteCacheEntry(ROUTE_CACHE_ENTRY *Entry) {
  if (Entry == nullptr) return;
  if (--Entry->RefCount > 0) return;
  if (Entry->Tag != nullptr) ReleaseRouteEntry(Entry->Tag);
  PoolRelease(Entry);
}

VOID ReleaseRouteEntry(ROUTE_ENTRY *Entry) {
  if (Entry == nullptr) return;
  if (--Entry->RefCount > 0) return;
  PoolRelease(Entry);
}
