// The name index: one node per visible variable in a fixed 64 KiB pool, hashed by the first character
// of the name (27 buckets, letters case-folded) and filtered by the next seven characters. Each
// bucket is kept ordered by a 16-bit hash of the whole name, and every node links to the next
// "express" node of its bucket (one whose hash ends in four zero bits, about one in sixteen), so that a
// lookup skips to the nodes of its hash in a few dozen steps and stops behind them. It is
// advisory: a lookup answers a hit, a certain miss or an uncertain miss, and on an uncertain miss the
// caller walks the stores. d->core.nameIndex is null when there is no index (allocation failed, or
// the runtime phase began).
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"

struct VarDriver;

inline constexpr UINT32 INDEX_BUCKET_COUNT = 27;
inline constexpr UINT32 INDEX_OTHER_BUCKET = 26;  // first character not a letter
inline constexpr UINT32 INDEX_PREFIX_CHARS = 7;   // name characters 2 to 8
inline constexpr UINT64 INDEX_POOL_SIZE = 0x10000;

struct IndexNode {
  IndexNode* next;
  IndexNode* prev;
  NvarRecord* record;  // head record of the visible copy
  NvarRecord* newest;  // cached newest record of the chain, or null until first used
  UINT32 store;        // StoreList position of the store holding record
  UINT16 prefix[INDEX_PREFIX_CHARS + 1];  // characters 2..8, then 0
  UINT16 hash;         // IndexNameHash of the whole name: the bucket's order
  UINT16 skip;         // the next express node of the bucket, as pool node number + 1; 0: none
};
static_assert(sizeof(IndexNode) == 56);
inline constexpr UINT64 INDEX_NODE_SIZE = sizeof(IndexNode);

struct IndexBucket {
  UINT64 count;  // variables filed here; can exceed the nodes linked when the pool ran out
  IndexNode* head;
  IndexNode* tail;
};

struct NameIndex {
  IndexBucket buckets[INDEX_BUCKET_COUNT];
  IndexBucket freeList;  // nodes given back by IndexRemove, reused last-in first-out
  UINT8* poolBase;
  UINT64 poolUsed;
  UINT64 poolSize;
  UINT32 shortBuckets;  // bit b: bucket b counted a variable that got no node (pool and free list empty)
};

inline constexpr UINT16 INDEX_EXPRESS_MASK = 0xF;  // hash & mask == 0: an express node

// Allocates the node pool from the SMM pool and makes d->core.nameIndex point at the index (empty).
// EFI_OUT_OF_RESOURCES leaves the service without an index.
EFI_STATUS IndexCreate(VarDriver* d);
// Drops the index for good (the runtime phase): the pointer becomes null; the pool stays allocated
// because the service lives as long as the platform.
void IndexDetach(VarDriver* d);
// Points d->core.nameIndex at the index again after a detach at start-up, when its pool exists; the
// caller rebuilds it. Not for the runtime phase, whose detach is for good.
void IndexAttach(VarDriver* d);
// Releases the pool (driver teardown).
void IndexDestroy(VarDriver* d);

// The node of name/guid, or null with *uncertain telling an uncertain miss (true) from a certain
// one. On a hit the cached newest record is refreshed, and nameLength / storePosition are filled.
IndexNode* IndexLookup(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                       UINT32* storePosition, bool* uncertain);
// Files a new node for head record r of store position storePosition.
void IndexInsert(VarDriver* d, NvarRecord* r, UINT32 storePosition);
// Re-points the node that holds the same variable as r at r; IndexInsert when there is none.
void IndexReplace(VarDriver* d, NvarRecord* r, UINT32 storePosition);
// Unlinks node into the free list.
void IndexRemove(VarDriver* d, IndexNode* node);
// After SetVariable deleted name/guid from the store at storePosition: a deleted NV variable that a
// default view also holds is re-pointed at the view's copy; otherwise its node is removed.
void IndexDropDeleted(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 storePosition);
// Empties the index and files every live variable of every store, back to front. Each node ends on the
// copy a store walk answers: the first store in list order, the first live copy in that store.
void IndexRebuild(VarDriver* d);

// StoreList position of store (which must be an entry of d->core.storeList).
UINT32 StorePositionOf(VarDriver* d, const VarStoreInfo* store);
