// The changed ranges of the two store images.
#include "update/image_changes.h"

#include "core/variable_store.h"
#include "driver_state.h"

namespace {

// The image kind address lies in, with its offset; false for any other memory.
bool ImageOf(VarDriver* d, const UINT8* address, UINT8* kind, UINT64* offset) {
  const StoreList& list = d->core.storeList;
  const VarStoreInfo* stores[IMAGE_KINDS] = {list.nvStore, list.volatileStore};
  for (UINT8 k = 0; k < IMAGE_KINDS; ++k) {
    const VarStoreInfo* s = stores[k];
    if (s == nullptr || s->base == nullptr || address < s->base || address >= s->base + s->size) continue;
    *kind = k;
    *offset = static_cast<UINT64>(address - s->base);
    return true;
  }
  return false;
}

VOID AddRange(ImageChanges* c, UINT32 start, UINT32 end) {
  if (c->whole) return;
  // Merge with every range it overlaps or touches; the list stays sorted and disjoint.
  UINT32 i = 0;
  while (i < c->count && c->ranges[i].end < start) ++i;
  UINT32 j = i;
  while (j < c->count && c->ranges[j].start <= end) {
    if (c->ranges[j].start < start) start = c->ranges[j].start;
    if (c->ranges[j].end > end) end = c->ranges[j].end;
    ++j;
  }
  const UINT32 merged = j - i;
  if (merged == 0 && c->count == IMAGE_CHANGE_RANGES) {
    c->whole = true;
    return;
  }
  if (merged == 0) {
    for (UINT32 k = c->count; k > i; --k) c->ranges[k] = c->ranges[k - 1];
    ++c->count;
  } else if (merged > 1) {
    for (UINT32 k = j; k < c->count; ++k) c->ranges[k - merged + 1] = c->ranges[k];
    c->count -= merged - 1;
  }
  c->ranges[i] = {start, end};
}

// Keeps [from, to) true of an image whose bytes [start, end) change: see KnownCleanSpace.
VOID NarrowKnownClean(KnownCleanSpace* k, UINT64 start, UINT64 end) {
  if (k->image == nullptr || end <= k->from || start >= k->to) return;
  if (start <= k->from) {
    k->from = end < k->to ? end : k->to;
  } else if (end >= k->to) {
    k->to = start;
  } else {
    *k = KnownCleanSpace{};
  }
}

}  // namespace

VOID NoteImageChange(VarDriver* d, const UINT8* address, UINTN size) {
  if (d == nullptr || size == 0) return;
  UINT8 kind = 0;
  UINT64 offset = 0;
  if (!ImageOf(d, address, &kind, &offset)) return;
  const VarStoreInfo* store = kind == IMAGE_NV ? d->core.storeList.nvStore : d->core.storeList.volatileStore;
  const UINT64 end = size > store->size - offset ? store->size : offset + size;
  AddRange(&d->update.imageChanges[kind], static_cast<UINT32>(offset), static_cast<UINT32>(end));
  NarrowKnownClean(&d->update.knownCleanSpace[kind], offset, end);
}

VOID NoteWholeImageChange(VarDriver* d, const UINT8* image) {
  if (d == nullptr) return;
  UINT8 kind = 0;
  UINT64 offset = 0;
  if (ImageOf(d, image, &kind, &offset)) {
    d->update.imageChanges[kind].whole = true;
    d->update.knownCleanSpace[kind] = KnownCleanSpace{};
  }
}

VOID ForgetKnownCleanSpace(VarDriver* d, const UINT8* address) {
  if (d == nullptr) return;
  UINT8 kind = 0;
  UINT64 offset = 0;
  if (ImageOf(d, address, &kind, &offset)) d->update.knownCleanSpace[kind] = KnownCleanSpace{};
}

bool StoreReadyForAppend(VarDriver* d, const VarStoreInfo* store) {
  const StoreList& list = d->core.storeList;
  KnownCleanSpace* known = store == list.nvStore         ? &d->update.knownCleanSpace[IMAGE_NV]
                           : store == list.volatileStore ? &d->update.knownCleanSpace[IMAGE_VOLATILE]
                                                         : nullptr;
  UINT64 freeStart = 0;
  UINT64 freeEnd = 0;
  if (!StoreEndClean(store, &freeStart, &freeEnd)) return false;
  if (known != nullptr && known->image == store->base && known->from == freeStart && known->to == freeEnd) {
    return true;
  }
  const bool clean = StoreFreeSpaceClean(store);
  if (known != nullptr) *known = clean ? KnownCleanSpace{store->base, freeStart, freeEnd} : KnownCleanSpace{};
  return clean;
}

VOID TakeImageChanges(VarDriver* d, UINT8 kind, ImageChanges* out) {
  ImageChanges& c = d->update.imageChanges[kind];
  *out = c;
  c.whole = false;
  c.count = 0;
}
