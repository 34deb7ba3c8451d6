// The name index: buckets by first character, a seven-character prefix filter, a fixed node pool.
#include "core/name_index.h"

#include "common/bytes.h"
#include "core/core_state.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "base/smm_pool.h"
#include "base/mem_compare.h"
#include "common/guid.h"

namespace {

UINT32 BucketOf(CHAR16 first) {
  if (first >= u'A' && first <= u'Z') return static_cast<UINT32>(first - u'A');
  if (first >= u'a' && first <= u'z') return static_cast<UINT32>(first - u'a');
  return INDEX_OTHER_BUCKET;
}

// Stored name character i of head record r, zero-extended; false when it lies beyond the record.
bool StoredNameChar(const NvarRecord* r, UINT32 i, CHAR16* c) {
  UINT32 size = NvarSizeOf(r);
  UINT32 start = NvarNameOffsetOf(r);
  const UINT8* b = NvarBytes(r);
  if (NvarFlagsOf(r) & NVAR_ASCII_NAME) {
    if (start + i >= size) return false;
    *c = b[start + i];
    return true;
  }
  if (start + 2 * i + 1 >= size) return false;
  *c = static_cast<CHAR16>(ReadLe16(b + start + 2 * i));
  return true;
}

UINT32 RecordBucket(const NvarRecord* r) {
  CHAR16 first = 0;
  return StoredNameChar(r, 0, &first) ? BucketOf(first) : INDEX_OTHER_BUCKET;
}

// Characters 2..8 of a requested name, 0 beyond its terminator.
void RequestPrefix(const CHAR16* name, UINT16 prefix[INDEX_PREFIX_CHARS + 1]) {
  UINT32 k = 0;
  if (name[0] != 0) {
    for (; k < INDEX_PREFIX_CHARS && name[k + 1] != 0; ++k) prefix[k] = name[k + 1];
  }
  for (; k <= INDEX_PREFIX_CHARS; ++k) prefix[k] = 0;
}

// Four prefix slots as one word, the first slot in the low 16 bits, so that a bucket walk compares
// four characters at once.
UINT64 PrefixWord(const UINT16* slots) {
  return static_cast<UINT64>(slots[0]) | static_cast<UINT64>(slots[1]) << 16 | static_cast<UINT64>(slots[2]) << 32 |
         static_cast<UINT64>(slots[3]) << 48;
}

struct RequestWords {
  UINT64 low, high;  // slots 0..3 and 4..7
};

// True when the stored word ends (has a 0 slot) at or before the first slot where it differs from the
// request's; *equal is set when all four slots are the same.
bool StoredEndsFirst(UINT64 stored, UINT64 request, bool* equal) {
  const UINT64 diff = stored ^ request;
  *equal = diff == 0;
  if (*equal) return false;
  const UINT32 firstDifference = static_cast<UINT32>(__builtin_ctzll(diff)) & ~15u;  // bit offset of its slot
  return ((stored >> firstDifference) & 0xFFFF) == 0;
}

// The stored prefix is a prefix of the request's characters 2..8. A stored prefix is 0 from its first
// 0 slot on (RecordKey), so it is one exactly when, at the first slot where the two differ, the
// stored slot is 0; when slots 0..3 are equal that is decided by slots 4..7 (all 0 if the stored
// prefix ended earlier), and a stored prefix equal in all eight slots is one too.
bool PrefixCandidate(const UINT16 stored[INDEX_PREFIX_CHARS + 1], const RequestWords& request) {
  bool equal = false;
  if (StoredEndsFirst(PrefixWord(stored), request.low, &equal)) return true;
  if (!equal) return false;
  return StoredEndsFirst(PrefixWord(stored + 4), request.high, &equal) || equal;
}

// True when a and b answer the same lookups: equal GUIDs and equal names as NvarMatch compares them
// (ASCII characters zero-extended). Unlike SameVariable this ignores the name encoding and the store
// kind, so that a rebuild leaves one node per name on the copy that the first store in list order
// holds, as a store walk would answer.
bool SameLookupName(const NvarRecord* a, const VarStoreInfo* sa, const NvarRecord* b, const VarStoreInfo* sb) {
  const EFI_GUID* ga = NvarGuidOf(a, sa);
  const EFI_GUID* gb = NvarGuidOf(b, sb);
  if (ga == nullptr || gb == nullptr || !CompareGuid(ga, gb)) return false;
  if ((NvarFlagsOf(a) & NVAR_ASCII_NAME) == (NvarFlagsOf(b) & NVAR_ASCII_NAME)) {
    // Same encoding: the stored names, terminators included, must be the same bytes.
    UINTN la = 0, lb = 0;
    if (!NvarNameLengthOf(a, &la) || !NvarNameLengthOf(b, &lb) || la != lb) return false;
    return CompareMem(NvarBytes(a) + NvarNameOffsetOf(a), NvarBytes(b) + NvarNameOffsetOf(b), la) == 0;
  }
  for (UINT32 i = 0;; ++i) {
    CHAR16 ca = 0, cb = 0;
    if (!StoredNameChar(a, i, &ca) || !StoredNameChar(b, i, &cb)) return false;
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

VarStoreInfo* NodeStore(VarDriver* d, const IndexNode* node) {
  StoreList* list = &d->core.storeList;
  if (node->store >= list->count || node->store >= STORE_LIST_CAPACITY) return nullptr;
  return &list->stores[node->store];
}

// A 16-bit hash of the name's 16-bit units up to its terminator (ASCII-stored characters
// zero-extended, as NvarMatch compares them); equal lookup names hash equal.
struct NameHasher {
  UINT32 h = 0x811C9DC5u;
  void Add(CHAR16 c) { h = (h ^ c) * 0x01000193u; }
  UINT16 Value() const { return static_cast<UINT16>(h ^ (h >> 16)); }
};

UINT16 RequestHash(const CHAR16* name) {
  NameHasher hasher;
  for (UINTN i = 0; name[i] != 0; ++i) hasher.Add(name[i]);
  return hasher.Value();
}


// What the index files a head record under, read in one pass over its stored name: the bucket of
// its first character, characters 2..8 (0 from the end of the name on), and the hash of the whole name.
struct NameKey {
  UINT32 bucket;
  UINT16 prefix[INDEX_PREFIX_CHARS + 1];
  UINT16 hash;
};

void RecordKey(const NvarRecord* r, NameKey* key) {
  const UINT32 size = NvarSizeOf(r);
  const UINT32 start = NvarNameOffsetOf(r);
  const UINT8* b = NvarBytes(r);
  const bool ascii = (NvarFlagsOf(r) & NVAR_ASCII_NAME) != 0;
  // Characters that lie wholly inside the record.
  const UINT32 chars = start >= size ? 0 : ascii ? size - start : (size - start) / 2;
  const UINT8* at = b + start;
  auto unit = [&](UINT32 i) -> CHAR16 { return ascii ? at[i] : static_cast<CHAR16>(at[2 * i] | at[2 * i + 1] << 8); };
  key->bucket = INDEX_OTHER_BUCKET;
  for (UINT32 k = 0; k <= INDEX_PREFIX_CHARS; ++k) key->prefix[k] = 0;
  NameHasher hasher;
  UINT32 i = 0;
  for (; i < chars && i <= INDEX_PREFIX_CHARS; ++i) {
    const CHAR16 c = unit(i);
    if (c == 0) break;
    if (i == 0) {
      key->bucket = BucketOf(c);
    } else {
      key->prefix[i - 1] = c;
    }
    hasher.Add(c);
  }
  if (i > INDEX_PREFIX_CHARS) {
    if (ascii) {
      for (; i < chars && at[i] != 0; ++i) hasher.Add(at[i]);
    } else {
      for (CHAR16 c; i < chars && (c = unit(i)) != 0; ++i) hasher.Add(c);
    }
  }
  key->hash = hasher.Value();
}

bool Express(const IndexNode* node) { return (node->hash & INDEX_EXPRESS_MASK) == 0; }

// The node of a pool number + 1 (0: none), the form of skip links.
IndexNode* NodeAtNumber(const NameIndex* index, UINT16 number) {
  if (number == 0) return nullptr;
  return reinterpret_cast<IndexNode*>(index->poolBase + static_cast<UINT64>(number - 1) * INDEX_NODE_SIZE);
}

IndexNode* SkipOf(const NameIndex* index, const IndexNode* node) { return NodeAtNumber(index, node->skip); }

UINT16 SkipTo(const NameIndex* index, const IndexNode* target) {
  if (target == nullptr) return 0;
  return static_cast<UINT16>((reinterpret_cast<const UINT8*>(target) - index->poolBase) / INDEX_NODE_SIZE + 1);
}

// The first node of bucket whose hash is at least target (null when there is none): express links
// while they stay below target, then single steps.
IndexNode* Seek(const NameIndex* index, const IndexBucket* bucket, UINT32 target) {
  IndexNode* node = bucket->head;
  while (node != nullptr && node->hash < target) {
    IndexNode* skip = SkipOf(index, node);
    node = skip != nullptr && skip->hash < target ? skip : node->next;
  }
  return node;
}

// Sets the skip link of the nodes before `from` (from included) up to and including the first express
// node met going back: the nodes whose next express node is the one that changed.
void RelinkBackTo(NameIndex* index, IndexNode* from, IndexNode* target) {
  UINT16 link = SkipTo(index, target);
  for (IndexNode* q = from; q != nullptr; q = q->prev) {
    q->skip = link;
    if (Express(q)) return;
  }
}

void LinkTail(IndexBucket* bucket, IndexNode* node) {
  node->next = nullptr;
  node->prev = bucket->tail;
  if (bucket->tail != nullptr) {
    bucket->tail->next = node;
  } else {
    bucket->head = node;
  }
  bucket->tail = node;
}

void Unlink(IndexBucket* bucket, IndexNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    bucket->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    bucket->tail = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
}

// Files node (hash set) into bucket before next, the first node of a larger hash (null: at the tail).
void LinkBefore(NameIndex* index, IndexBucket* bucket, IndexNode* node, IndexNode* next) {
  IndexNode* prev = next != nullptr ? next->prev : bucket->tail;
  node->prev = prev;
  node->next = next;
  if (prev != nullptr) {
    prev->next = node;
  } else {
    bucket->head = node;
  }
  if (next != nullptr) {
    next->prev = node;
  } else {
    bucket->tail = node;
  }
  node->skip = next == nullptr ? 0 : Express(next) ? SkipTo(index, next) : next->skip;
  if (Express(node)) RelinkBackTo(index, prev, node);
}

// Files node behind every node of a hash at most its own.
void LinkOrdered(NameIndex* index, IndexBucket* bucket, IndexNode* node) {
  LinkBefore(index, bucket, node, Seek(index, bucket, static_cast<UINT32>(node->hash) + 1));
}

void UnlinkOrdered(NameIndex* index, IndexBucket* bucket, IndexNode* node) {
  if (Express(node)) RelinkBackTo(index, node->prev, SkipOf(index, node));
  Unlink(bucket, node);
  node->skip = 0;
}

bool BucketHolds(const NameIndex* index, const IndexBucket* bucket, const IndexNode* node) {
  for (const IndexNode* n = Seek(index, bucket, node->hash); n != nullptr && n->hash == node->hash; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

// The bucket walk of a lookup. acceptDeleted lets a node whose head record was just deleted count as a
// hit (the deletion path needs to find that node); lookups for readers never return a deleted record.
IndexNode* FindNode(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, bool acceptDeleted, UINTN* nameLength,
                    bool* uncertain) {
  NameIndex* index = d->core.nameIndex;
  IndexBucket* bucket = &index->buckets[BucketOf(name[0])];
  UINT16 requestPrefix[INDEX_PREFIX_CHARS + 1];
  RequestPrefix(name, requestPrefix);
  const RequestWords request = {PrefixWord(requestPrefix), PrefixWord(requestPrefix + 4)};
  const UINT16 hash = RequestHash(name);
  bool stale = false;
  // Only the nodes of the request's hash can hold its name; the bucket's order puts them together.
  for (IndexNode* node = Seek(index, bucket, hash); node != nullptr && node->hash == hash; node = node->next) {
    if (!PrefixCandidate(node->prefix, request)) continue;
    VarStoreInfo* store = NodeStore(d, node);
    bool usable = store != nullptr && (acceptDeleted ? NvarIsWellFormed(node->record, store)
                                                     : NvarIsLiveVariable(node->record, store));
    if (!usable) {
      stale = true;
      continue;
    }
    UINTN length = 0;
    if (NvarMatch(node->record, name, guid, store, &length)) {
      if (nameLength != nullptr) *nameLength = length;
      return node;
    }
  }
  *uncertain = stale || (index->shortBuckets & (1u << BucketOf(name[0]))) != 0;
  return nullptr;
}

IndexNode* TakeNode(NameIndex* index) {
  if (index->poolSize - index->poolUsed >= INDEX_NODE_SIZE) {
    IndexNode* node = reinterpret_cast<IndexNode*>(index->poolBase + index->poolUsed);
    index->poolUsed += INDEX_NODE_SIZE;
    return node;
  }
  IndexNode* node = index->freeList.tail;
  if (node == nullptr) return nullptr;
  Unlink(&index->freeList, node);
  --index->freeList.count;
  return node;
}

void ClearBuckets(NameIndex* index) {
  for (UINT32 i = 0; i < INDEX_BUCKET_COUNT; ++i) index->buckets[i] = IndexBucket{0, nullptr, nullptr};
  index->freeList = IndexBucket{0, nullptr, nullptr};
  index->poolUsed = 0;
  index->shortBuckets = 0;
}

}  // namespace

UINT32 StorePositionOf(VarDriver* d, const VarStoreInfo* store) {
  StoreList* list = &d->core.storeList;
  for (UINT32 i = 0; i < list->count && i < STORE_LIST_CAPACITY; ++i) {
    if (&list->stores[i] == store) return i;
  }
  return list->count;
}

EFI_STATUS IndexCreate(VarDriver* d) {
  NameIndex* index = &d->core.nameIndexStorage;
  d->core.nameIndex = nullptr;
  UINT8* pool = static_cast<UINT8*>(AllocatePool(d, INDEX_POOL_SIZE));
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(index, sizeof(*index));
  index->poolBase = pool;
  index->poolSize = INDEX_POOL_SIZE;
  d->core.nameIndex = index;
  return EFI_SUCCESS;
}

void IndexDetach(VarDriver* d) { d->core.nameIndex = nullptr; }

void IndexAttach(VarDriver* d) {
  NameIndex* index = &d->core.nameIndexStorage;
  d->core.nameIndex = index->poolBase != nullptr ? index : nullptr;
}

void IndexDestroy(VarDriver* d) {
  NameIndex* index = &d->core.nameIndexStorage;
  if (index->poolBase != nullptr) FreePool(d, index->poolBase);
  ZeroMem(index, sizeof(*index));
  d->core.nameIndex = nullptr;
}

IndexNode* IndexLookup(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                       UINT32* storePosition, bool* uncertain) {
  bool dummy = false;
  if (uncertain == nullptr) uncertain = &dummy;
  *uncertain = true;
  if (d->core.nameIndex == nullptr || name == nullptr || guid == nullptr) return nullptr;
  *uncertain = false;
  IndexNode* node = FindNode(d, name, guid, false, nameLength, uncertain);
  if (node == nullptr) return nullptr;
  VarStoreInfo* store = NodeStore(d, node);
  // Advance the cached newest record: update records appended since are picked up here.
  NvarRecord* newest = node->newest != nullptr ? NvarNewest(node->newest, store) : nullptr;
  if (newest == nullptr) newest = NvarNewest(node->record, store);
  node->newest = newest;
  if (storePosition != nullptr) *storePosition = node->store;
  return node;
}

namespace {

// A filled node for r, not linked yet; its bucket counts it in any case (null when the pool ran out).
IndexNode* NewNode(NameIndex* index, NvarRecord* r, UINT32 storePosition, const NameKey& key) {
  const UINT32 bucketNumber = key.bucket;
  ++index->buckets[bucketNumber].count;  // counted even without a node, so misses in this bucket stay uncertain
  IndexNode* node = TakeNode(index);
  if (node == nullptr) {
    index->shortBuckets |= 1u << bucketNumber;
    return nullptr;
  }
  node->record = r;
  node->newest = nullptr;
  node->store = storePosition;
  CopyMem(node->prefix, key.prefix, sizeof(node->prefix));
  node->hash = key.hash;
  node->skip = 0;
  return node;
}

// Files a node for r; next is the bucket's first node of a hash above key.hash, when the caller has
// sought it already (else found here).
void InsertKeyed(NameIndex* index, NvarRecord* r, UINT32 storePosition, const NameKey& key, IndexNode* next,
                 bool nextKnown) {
  IndexBucket* bucket = &index->buckets[key.bucket];
  IndexNode* node = NewNode(index, r, storePosition, key);
  if (node == nullptr) return;
  if (nextKnown) {
    LinkBefore(index, bucket, node, next);
  } else {
    LinkOrdered(index, bucket, node);
  }
}

}  // namespace

void IndexInsert(VarDriver* d, NvarRecord* r, UINT32 storePosition) {
  NameIndex* index = d->core.nameIndex;
  if (index == nullptr || r == nullptr) return;
  NameKey key;
  RecordKey(r, &key);
  InsertKeyed(index, r, storePosition, key, nullptr, false);
}

namespace {

// Re-points the node of r's variable at r, or files a new one. With keepEarlierInStore a node that
// already holds a copy from r's own store is left alone: a rebuild files each store in address order,
// and a store walk answers the first live copy of a store (an image can hold two, e.g. one written by
// another tool), so that copy must keep the node.
void FileRecord(VarDriver* d, NvarRecord* r, UINT32 storePosition, bool keepEarlierInStore) {
  NameIndex* index = d->core.nameIndex;
  if (index == nullptr || r == nullptr) return;
  StoreList* list = &d->core.storeList;
  if (storePosition >= list->count || storePosition >= STORE_LIST_CAPACITY) return;
  const VarStoreInfo* store = &list->stores[storePosition];
  NameKey key;
  RecordKey(r, &key);
  IndexBucket* bucket = &index->buckets[key.bucket];
  // Equal names have equal hashes and prefixes, so those rule out almost every node without reading
  // their records; a rebuild files every variable through here.
  IndexNode* node = Seek(index, bucket, key.hash);
  for (; node != nullptr && node->hash == key.hash; node = node->next) {
    if (CompareMem(node->prefix, key.prefix, sizeof(key.prefix)) != 0) continue;
    VarStoreInfo* nodeStore = NodeStore(d, node);
    if (nodeStore == nullptr || !NvarIsWellFormed(node->record, nodeStore)) continue;
    if (!SameLookupName(node->record, nodeStore, r, store)) continue;
    if (keepEarlierInStore && node->store == storePosition) return;
    node->record = r;
    node->newest = nullptr;
    node->store = storePosition;
    return;
  }
  // node is now the first node of a larger hash: the new node's place.
  InsertKeyed(index, r, storePosition, key, node, true);
}

}  // namespace

void IndexReplace(VarDriver* d, NvarRecord* r, UINT32 storePosition) { FileRecord(d, r, storePosition, false); }

void IndexRemove(VarDriver* d, IndexNode* node) {
  NameIndex* index = d->core.nameIndex;
  if (index == nullptr || node == nullptr) return;
  IndexBucket* bucket = nullptr;
  VarStoreInfo* store = NodeStore(d, node);
  if (store != nullptr && NvarIsWellFormed(node->record, store)) {
    IndexBucket* guess = &index->buckets[RecordBucket(node->record)];
    if (BucketHolds(index, guess, node)) bucket = guess;
  }
  for (UINT32 i = 0; bucket == nullptr && i < INDEX_BUCKET_COUNT; ++i) {
    if (BucketHolds(index, &index->buckets[i], node)) bucket = &index->buckets[i];
  }
  if (bucket == nullptr) return;  // not linked: nothing to give back
  UnlinkOrdered(index, bucket, node);
  if (bucket->count != 0) --bucket->count;
  LinkTail(&index->freeList, node);
  ++index->freeList.count;
}

void IndexDropDeleted(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 storePosition) {
  if (d->core.nameIndex == nullptr || name == nullptr || guid == nullptr) return;
  bool uncertain = false;
  IndexNode* node = FindNode(d, name, guid, true, nullptr, &uncertain);
  if (node == nullptr) return;
  StoreList* list = &d->core.storeList;
  bool deletedFromNv = storePosition < list->count && storePosition < STORE_LIST_CAPACITY &&
                       (list->stores[storePosition].flags & STORE_NV);
  if (deletedFromNv) {
    for (UINT32 i = 0; i < list->count && i < STORE_LIST_CAPACITY; ++i) {
      VarStoreInfo* view = &list->stores[i];
      if (i == storePosition || (view->flags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) continue;
      NvarRecord* head = StoreFindVariable(name, guid, nullptr, view);
      if (head == nullptr) continue;
      node->record = head;
      node->newest = nullptr;
      node->store = i;
      return;
    }
  }
  IndexRemove(d, node);
}

namespace {

// A rebuild files every variable in one walk, however many names share their first characters: an
// equal name is found through chains of the nodes of one name hash (the chain heads on the stack, the
// links in the nodes' skip fields while the rebuild runs), new nodes are appended, and each bucket is
// then put in hash order and given its skip links.
constexpr UINT32 RebuildChains = 256;

// Stable merge of two runs ordered by hash; a's nodes come first among equal hashes.
IndexNode* MergeRuns(IndexNode* a, IndexNode* b) {
  IndexNode* head = nullptr;
  IndexNode** tail = &head;
  while (a != nullptr && b != nullptr) {
    IndexNode** from = b->hash < a->hash ? &b : &a;
    *tail = *from;
    tail = &(*from)->next;
    *from = (*from)->next;
  }
  *tail = a != nullptr ? a : b;
  return head;
}

// Orders bucket by hash, keeping the filing order among equal hashes (a bottom-up merge sort of the
// list: runs[i] holds 2^i nodes filed before the ones that follow), then sets the prev links and, from
// the back, every node's skip link.
void OrderBucket(const NameIndex* index, IndexBucket* bucket) {
  IndexNode* runs[32];
  for (IndexNode*& run : runs) run = nullptr;
  for (IndexNode* n = bucket->head; n != nullptr;) {
    IndexNode* next = n->next;
    n->next = nullptr;
    IndexNode* run = n;
    UINT32 i = 0;
    for (; i < 31 && runs[i] != nullptr; ++i) {
      run = MergeRuns(runs[i], run);
      runs[i] = nullptr;
    }
    runs[i] = runs[i] != nullptr ? MergeRuns(runs[i], run) : run;
    n = next;
  }
  IndexNode* sorted = nullptr;
  for (IndexNode* run : runs) {
    if (run != nullptr) sorted = MergeRuns(run, sorted);
  }
  IndexNode* prev = nullptr;
  bucket->head = sorted;
  for (IndexNode* n = sorted; n != nullptr; n = n->next) {
    n->prev = prev;
    prev = n;
  }
  bucket->tail = prev;
  const IndexNode* express = nullptr;
  for (IndexNode* n = bucket->tail; n != nullptr; n = n->prev) {
    n->skip = SkipTo(index, express);
    if (Express(n)) express = n;
  }
}

}  // namespace

void IndexRebuild(VarDriver* d) {
  // Every caller rebuilds because a store's contents or the set of stores changed as a whole.
  d->core.queryTotals[QUERY_TOTALS_NV].inStep = false;
  d->core.queryTotals[QUERY_TOTALS_VOLATILE].inStep = false;
  NameIndex* index = d->core.nameIndex;
  if (index == nullptr) return;
  ClearBuckets(index);
  static_assert(INDEX_POOL_SIZE / INDEX_NODE_SIZE < 0xFFFF, "node numbers fit 16 bits");
  UINT16 chains[RebuildChains];
  SetMem(chains, sizeof chains, 0);
  StoreList* list = &d->core.storeList;
  UINT32 count = list->count < STORE_LIST_CAPACITY ? list->count : STORE_LIST_CAPACITY;
  for (UINT32 i = count; i-- > 0;) {
    VarStoreInfo* store = &list->stores[i];
    for (NvarRecord* r = StoreFirstLive(store); r != nullptr; r = StoreNextLive(r, store)) {
      NameKey key;
      RecordKey(r, &key);
      UINT16* chain = &chains[key.hash % RebuildChains];
      IndexNode* same = nullptr;
      for (UINT16 number = *chain; number != 0 && same == nullptr;) {
        IndexNode* node = NodeAtNumber(index, number);
        VarStoreInfo* nodeStore = NodeStore(d, node);
        if (node->hash == key.hash && nodeStore != nullptr && SameLookupName(node->record, nodeStore, r, store)) {
          same = node;
        }
        number = node->skip;
      }
      if (same != nullptr) {
        // The first live copy of a store keeps the node (a store walk answers it); a copy of an
        // earlier store in list order takes it over.
        if (same->store != i) {
          same->record = r;
          same->newest = nullptr;
          same->store = i;
        }
        continue;
      }
      IndexNode* node = NewNode(index, r, i, key);
      if (node == nullptr) continue;
      LinkTail(&index->buckets[key.bucket], node);
      node->skip = *chain;
      *chain = SkipTo(index, node);
    }
  }
  for (UINT32 b = 0; b < INDEX_BUCKET_COUNT; ++b) OrderBucket(index, &index->buckets[b]);
}
