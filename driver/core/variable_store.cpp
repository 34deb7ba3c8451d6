// Store descriptors: deriving a descriptor from its image, finding its end, default views and the
// test that a record may be appended in place.
#include "core/variable_store.h"

#include "common/bytes.h"
#include "core/record_walk.h"

const EFI_GUID* StoreGuidEntry(const VarStoreInfo* store, UINT32 index) {
  UINT64 below = (static_cast<UINT64>(index) + 1) * GUID_TABLE_ENTRY_SIZE;
  if (store == nullptr || store->base == nullptr || store->size < below) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(store->base + (store->size - below));
}

bool StoreContains(const VarStoreInfo* store, const UINT8* p) {
  return p >= store->base && static_cast<UINT64>(p - store->base) < store->size;
}

UINT64 StoreBytesAfter(const VarStoreInfo* store, const UINT8* p) {
  if (!StoreContains(store, p)) return 0;
  return store->size - static_cast<UINT64>(p - store->base);
}

void StoreReset(VarStoreInfo* store) {
  UINT8* end = store->base + store->size;
  UINT8* first = store->firstRecordOffset <= store->size ? store->base + store->firstRecordOffset : end;
  store->firstLive = NvarAt(first);
  store->guidCount = 0;
  store->lastRecordSize = 0;
  // Computed as an offset so that a store smaller than one entry does not form a pointer below base.
  store->guidTop = reinterpret_cast<UINT8*>(reinterpret_cast<UINTN>(store->base) + store->size - GUID_TABLE_ENTRY_SIZE);
  store->cursor = nullptr;
  store->freePtr = end;

  NvarRecord* live = StoreFirstLive(store);
  if (live == store->firstLive) return;
  if (live != nullptr) {
    store->firstLive = live;
    return;
  }
  if (!NvarIsWellFormed(store->firstLive, store)) store->freePtr = first;
}

void ScanStoreEnd(VarStoreInfo* store) {
  if (!NvarIsWellFormed(store->firstLive, store)) return;
  NvarRecord* last = nullptr;
  UINT32 largestIndex = 0;
  for (NvarRecord* r = store->firstLive; r != nullptr; r = StoreNextRecord(r, store)) {
    last = r;
    UINT8 flags = NvarFlagsOf(r);
    if ((flags & (NVAR_UPDATE | NVAR_INLINE_GUID)) == 0) {
      UINT32 index = NvarBytes(r)[NVAR_GUID_REF_OFFSET];
      if (index > largestIndex) largestIndex = index;
    }
  }
  UINT16 lastSize = NvarSizeOf(last);
  store->lastRecordSize = lastSize;
  store->guidCount = static_cast<INT16>(largestIndex + 1);
  store->freePtr = NvarBytes(last) + lastSize;

  // A record begun at the end and never committed is stepped over when its size fits the free space.
  if (StoreBytesAfter(store, store->freePtr) < NVAR_SIZE_OFFSET + 2) return;
  UINT16 begun = ReadLe16(store->freePtr + NVAR_SIZE_OFFSET);
  if (begun == NVAR_SIZE_ERASED) return;
  INT64 freeBytes = static_cast<INT64>(store->guidTop - store->freePtr) -
                    static_cast<INT64>(GUID_TABLE_ENTRY_SIZE) * store->guidCount;
  if (static_cast<INT64>(begun) <= freeBytes) {
    store->lastRecordSize = static_cast<UINT16>(store->lastRecordSize + begun);
    store->freePtr += begun;
  }
}

VarStoreInfo* FindDefaultStore(const CHAR16* name, VarStoreInfo* store, VarStoreInfo* view) {
  if (name == nullptr || store == nullptr || view == nullptr) return nullptr;
  UINTN nameLength = 0;
  NvarRecord* head = StoreFindVariable(name, &DefaultsStoreGuid, &nameLength, store);
  if (head == nullptr) return nullptr;
  UINTN dataSize = 0;
  UINT8* data = NvarDataOf(head, nameLength, store, &dataSize);
  if (data == nullptr) return nullptr;
  view->base = data;
  view->size = dataSize;
  view->firstRecordOffset = 0;
  view->ops = nullptr;
  view->flags = STORE_DEFAULT_VIEW_FLAGS;
  StoreReset(view);
  return view;
}

bool StoreEndClean(const VarStoreInfo* store, UINT64* freeStart, UINT64* freeEnd) {
  if (store->lastRecordSize != 0) {
    if (static_cast<UINT64>(store->freePtr - store->base) < store->lastRecordSize) return false;
    if (!NvarIsWellFormed(NvarAt(store->freePtr - store->lastRecordSize), store)) return false;
  }
  if (StoreBytesAfter(store, store->freePtr) < NVAR_SIZE_OFFSET + 2) return false;
  if (ReadLe32(store->freePtr + NVAR_SIGNATURE_OFFSET) != NVAR_SIGNATURE_ERASED) return false;
  if (ReadLe16(store->freePtr + NVAR_SIZE_OFFSET) != NVAR_SIZE_ERASED) return false;
  if (store->guidCount < 0) return false;
  const EFI_GUID* entry = StoreGuidEntry(store, static_cast<UINT32>(store->guidCount));
  if (entry == nullptr || ReadLe32(entry) != GUID_ENTRY_ERASED_WORD) return false;
  const UINT8* tableStart = reinterpret_cast<const UINT8*>(entry) + GUID_TABLE_ENTRY_SIZE;
  if (tableStart < store->freePtr) return false;
  *freeStart = static_cast<UINT64>(store->freePtr - store->base);
  *freeEnd = static_cast<UINT64>(tableStart - store->base);
  return true;
}

bool StoreFreeSpaceClean(const VarStoreInfo* store) {
  UINT64 freeStart = 0;
  UINT64 freeEnd = 0;
  if (!StoreEndClean(store, &freeStart, &freeEnd)) return false;
  // Every byte a record or a GUID entry may take next: a program only clears bits, so one made over
  // bytes that are not erased would leave the flash holding other bytes than the image shows.
  if (!IsErased(store->base + freeStart, static_cast<UINTN>(freeEnd - freeStart))) return false;
  // No link may point into the free space (a damaged image): a record written where it points would
  // join that chain and become another variable's data.
  if (!NvarIsWellFormed(store->firstLive, store)) return true;
  for (NvarRecord* r = store->firstLive; r != nullptr; r = StoreNextRecord(r, store)) {
    const UINT32 next = NvarNextOf(r);
    if (next != NVAR_NEXT_NONE && next >= static_cast<UINT64>(store->freePtr - NvarBytes(r)) &&
        next < StoreBytesAfter(store, NvarBytes(r))) {
      return false;
    }
  }
  return true;
}

VarStoreInfo* StoreListAppend(StoreList* list, const VarStoreInfo* store) {
  if (list == nullptr || store == nullptr || list->count >= STORE_LIST_CAPACITY) return nullptr;
  VarStoreInfo* entry = &list->stores[list->count++];
  *entry = *store;
  return entry;
}
