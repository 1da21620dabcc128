// IPv4 route tables: routes kept per prefix length for longest-prefix match, with a cache of recent
// lookups keyed by (destination, source). One default table per NIC service and one per configured
// protocol instance; an instance using the default address chains the default table behind its own so
// that its own routes win within a prefix length. Addresses are host-order values.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../library/lists/Lists.h"

#define ROUTE_PREFIX_LISTS 33
#define ROUTE_CACHE_BUCKETS 31
// Entries a cache bucket keeps; the least recently found go first.
#define ROUTE_CACHE_BUCKET_LIMIT 63

// ROUTE_ENTRY Flags.
#define ROUTE_FLAG_DIRECT 0x01   // NextHop is 0: directly connected
#define ROUTE_FLAG_REMOVED 0x02  // deleted: cache entries naming it are stale in every table

struct ROUTE_ENTRY {
  LIST_LINK Link;
  INTN RefCount;  // 1 for the table, one per cache entry naming it as Tag
  UINT32 Dest;
  UINT32 Netmask;  // contiguous
  UINT32 NextHop;  // 0 for a directly connected network
  UINT32 Flags;
};

struct ROUTE_CACHE_ENTRY {
  LIST_LINK Link;
  INTN RefCount;  // 1 for the bucket, one per holder
  UINT32 Dest;
  UINT32 Src;
  UINT32 NextHop;
  ROUTE_ENTRY *Tag;  // the route it came from (referenced), or null when made without one
};

struct ROUTE_TABLE {
  INTN RefCount;  // 1 at creation, one more per instance table chaining it
  UINT32 TotalNum;
  LIST_LINK RouteLists[ROUTE_PREFIX_LISTS];  // index = prefix length
  ROUTE_TABLE *Next;                         // the table chained behind, or null
  LIST_LINK CacheBuckets[ROUTE_CACHE_BUCKETS];
};

// A new empty table (RefCount 1), or null.
ROUTE_TABLE *CreateRouteTable();
// Drops one reference; at the last, releases every route and cache entry and frees the table. The
// chained table is not released (its holder does that).
VOID ReleaseRouteTable(ROUTE_TABLE *Table);

// Puts {Dest, Netmask, NextHop} first in its prefix list. Netmask must be contiguous.
// EFI_ACCESS_DENIED: the same network with the same next hop is there; EFI_OUT_OF_RESOURCES. Cached
// lookups are kept.
EFI_STATUS AddRoute(ROUTE_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 NextHop);
// Removes the route and this table's cache entries made from it. Tables chaining this one found the
// route through the chain and cached it in their own buckets: those entries are stale from now on and
// are dropped when their bucket is next searched, so no lookup uses them again. EFI_NOT_FOUND when there
// is no such route.
EFI_STATUS DeleteRoute(ROUTE_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 NextHop);

// The cache entry of this table (not the chained ones) for (Dst, Src), with a reference for the caller;
// null when there is none (or only a stale one, made from a deleted route).
ROUTE_CACHE_ENTRY *FindRouteCacheEntry(ROUTE_TABLE *Table, UINT32 Dst, UINT32 Src);
// The next hop for Dst from Src, as a cache entry with a reference for the caller (who releases it with
// ReleaseRouteCacheEntry). InterfaceMask 255.255.255.255 sends to Dst itself first; with Fallback set
// such an interface also gets Dst when no route matches. Null when no route matches (or on allocation
// failure).
ROUTE_CACHE_ENTRY *LookUpRoute(ROUTE_TABLE *Table, UINT32 Dst, UINT32 Src, UINT32 InterfaceMask, BOOLEAN Fallback);

// Drop one reference; freed at the last.
VOID ReleaseRouteCacheEntry(ROUTE_CACHE_ENTRY *Entry);
VOID ReleaseRouteEntry(ROUTE_ENTRY *Entry);
