// QueryVariableInfo: the room a compacted copy of the store would leave, so the answer counts what a
// reclaim would recover. The copy is not built: one walk over the records takes the copy's decisions
// (which records it would copy, how large each new record would be, which GUIDs its table would get)
// and keeps only the sizes, which costs a few microseconds where building the copy costs milliseconds.
#include "update/query_variable_info.h"

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/record_writers.h"
#include "core/store_access.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/copied_names.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"

namespace {

bool FitsAscii(const StoredName& name) {
  for (UINTN i = 0; i < name.chars; ++i) {
    if (name.Unit(i) > 0xFF) return false;
  }
  return true;
}

// The records the copy's enumeration hands out: a terminated, non-empty name and a GUID inside the
// store.
bool CopyableName(const NvarRecord* r, const VarStoreInfo* store, UINTN* nameLength, const EFI_GUID** guid) {
  if (!NvarNameLengthOf(r, nameLength)) return false;
  if (*nameLength <= ((NvarFlagsOf(r) & NVAR_ASCII_NAME) ? 1u : sizeof(CHAR16))) return false;
  *guid = NvarGuidOf(r, store);
  return *guid != nullptr;
}

QueryGuidShare* FindGuidShare(QueryTotals* totals, const EFI_GUID* guid) {
  for (UINT32 i = 0; i < totals->guidCount; ++i) {
    if (CompareGuid(&totals->guids[i].guid, guid)) return &totals->guids[i];
  }
  return nullptr;
}

// One more copied variable refers to guid through the copy's GUID table.
void AddGuidShare(QueryTotals* totals, const EFI_GUID* guid) {
  QueryGuidShare* share = FindGuidShare(totals, guid);
  if (share == nullptr) {
    if (totals->guidCount == QUERY_TOTALS_GUIDS) {
      totals->inStep = false;  // more GUIDs than the totals hold: queries walk
      return;
    }
    share = &totals->guids[totals->guidCount++];
    CopyMem(&share->guid, guid, sizeof(EFI_GUID));
    share->variables = 0;
  }
  ++share->variables;
}

void DropGuidShare(QueryTotals* totals, const EFI_GUID* guid) {
  QueryGuidShare* share = FindGuidShare(totals, guid);
  if (share == nullptr) {
    totals->inStep = false;
    return;
  }
  if (--share->variables == 0) *share = totals->guids[--totals->guidCount];
}

// AddGuidShare for the walk, whose totals list the GUIDs in the order of the shadow's table: the
// plan's index finds the entry without a search.
void CountTableGuid(QueryTotals* totals, const NvarHeadPlan& plan, const EFI_GUID* guid) {
  if (!plan.newGuid && plan.guidIndex < totals->guidCount) {
    ++totals->guids[plan.guidIndex].variables;
    return;
  }
  if (plan.newGuid && plan.guidIndex == totals->guidCount) {
    AddGuidShare(totals, guid);
    return;
  }
  totals->inStep = false;  // the list stopped following the table (more GUIDs than it holds)
}

// Follows CopyStoreVariables(store, scratch store) step by step: the live records in walk order whose
// names can be handed out, each skipped when the copy already holds its variable, else read and
// sized as NvarCreateRecord would write it. The sizes go into `shadow`, a scratch store whose GUID
// table is real and whose records are only counted. Returns what the copy would return.
EFI_STATUS WalkAsCopy(VarDriver* d, VarStoreInfo* store, VarStoreInfo* shadow, CopiedNames* copied,
                      QueryTotals* totals) {
  // The copy takes its table of names at once when the table fits a slot, else a data buffer at its
  // first variable.
  bool dataBufferChecked = false;
  if (CopiedNamesCapacity(store) * sizeof(UINT32) <= store->size) {
    VOID* table = AllocScratch(d, store->size);
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    FreeScratch(d, table);
    dataBufferChecked = true;
  }
  for (NvarRecord* r = StoreFirstLive(store); r != nullptr; r = StoreNextLive(r, store)) {
    // The records the copy's enumeration hands out (NvarNameCopyable): a terminated, non-empty name
    // and a GUID inside the store. A store with records the copy skips cannot be kept in step by
    // the write path, which only sees the records it writes.
    UINTN nameLength = 0;
    const EFI_GUID* guid = nullptr;
    if (!CopyableName(r, store, &nameLength, &guid)) {
      totals->inStep = false;
      continue;
    }
    StoredName name = NameOf(r, nameLength);
    // The copy's name buffer is one store size of UTF-16.
    if ((name.chars + 1) * sizeof(CHAR16) > store->size) return EFI_BUFFER_TOO_SMALL;
    if (!copied->Add(r, name, guid)) {  // an earlier record holds the same variable
      totals->inStep = false;
      continue;
    }
    if (!dataBufferChecked) {
      VOID* data = AllocScratch(d, store->size);
      if (data == nullptr) return EFI_OUT_OF_RESOURCES;
      FreeScratch(d, data);
      dataBufferChecked = true;
    }
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    EFI_STATUS s = NvarReadData(r, nameLength, &attributes, &dataSize, nullptr, store);
    if (s == EFI_BUFFER_TOO_SMALL) s = dataSize > store->size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    if (EFI_ERROR(s)) return s;
    UINT8 flags = NvarFlagsOf(r);
    NvarHeadPlan plan;
    s = NvarPlanHeadRecord(shadow, name.chars, FitsAscii(name), guid, attributes, dataSize, 0,
                           (flags & NVAR_INLINE_GUID) != 0, (flags & NVAR_AUTHENTICATED) != 0, &plan);
    if (EFI_ERROR(s)) return s;
    if (!plan.inlineGuid && plan.newGuid) {
      CopyMem(shadow->base + shadow->size - GUID_TABLE_ENTRY_SIZE * (plan.guidIndex + 1), guid, sizeof(EFI_GUID));
      shadow->guidCount = static_cast<INT16>(shadow->guidCount + 1);
    }
    if (plan.inlineGuid != ((flags & NVAR_INLINE_GUID) != 0)) totals->inStep = false;  // the table overflowed
    if (!plan.inlineGuid) CountTableGuid(totals, plan, guid);
    totals->recordBytes += plan.recordSize;
    ++totals->variables;
    shadow->freePtr += plan.recordSize;
  }
  store->cursor = nullptr;  // as the copy's enumeration leaves it
  return EFI_SUCCESS;
}

}  // namespace

namespace {

// The walk behind MeasureCompactedRoom; totals receives the copy's figures, and stays inStep only
// when the store is one the write path can keep in step (every live record copied).
EFI_STATUS MeasureByWalk(VarDriver* d, VarStoreInfo* store, UINT64* remaining, QueryTotals* totals) {
  ZeroMem(totals, sizeof(*totals));
  totals->inStep = true;
  // The copy's own image, whose GUID table the walk fills.
  UINT8* image = static_cast<UINT8*>(AllocScratch(d, store->size));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  // The copy's name buffer: here the table of names copied so far.
  UINT32* names = static_cast<UINT32*>(AllocScratch(d, store->size));
  if (names == nullptr) {
    FreeScratch(d, image);
    return EFI_OUT_OF_RESOURCES;
  }
  VarStoreInfo shadow;
  ZeroMem(&shadow, sizeof shadow);
  shadow.base = image;
  shadow.size = store->size;
  shadow.flags = store->flags;
  shadow.firstRecordOffset = store->firstRecordOffset;
  shadow.ops = &MemoryStoreAccess;
  shadow.freePtr = store->firstRecordOffset <= store->size ? image + store->firstRecordOffset : image + store->size;

  // At most one name per record of the smallest size, at half load.
  CopiedNames copied(names, CopiedNamesCapacity(store), store);
  EFI_STATUS s = WalkAsCopy(d, store, &shadow, &copied, totals);
  if (EFI_ERROR(s)) totals->inStep = false;
  if (!EFI_ERROR(s)) {
    *remaining = QueryRemainingSize(reinterpret_cast<UINT64>(shadow.base) + shadow.size,
                                    reinterpret_cast<UINT64>(shadow.freePtr), static_cast<UINT64>(shadow.guidCount));
  }
  FreeScratch(d, names);
  FreeScratch(d, image);
  totals->base = store->base;
  totals->size = store->size;
  totals->freePtr = store->freePtr;
  return s;
}

QueryTotals* TotalsOf(VarDriver* d, const VarStoreInfo* store) {
  if (store == nullptr) return nullptr;
  if (store == d->core.storeList.nvStore) return &d->core.queryTotals[QUERY_TOTALS_NV];
  if (store == d->core.storeList.volatileStore) return &d->core.queryTotals[QUERY_TOTALS_VOLATILE];
  return nullptr;
}

bool TotalsInStep(const QueryTotals* totals, const VarStoreInfo* store) {
  return totals != nullptr && totals->inStep && totals->base == store->base && totals->size == store->size &&
         totals->freePtr == store->freePtr;
}

UINT32 FreeScratchSlots(const VarDriver* d) {
  if (d->update.scratchBase == nullptr) return 0;
  UINT32 free = 0;
  for (UINT32 i = 0; i < ScratchSlotCount; ++i) free += (d->update.scratchBusy & (1u << i)) == 0 ? 1 : 0;
  return free;
}

// The walk's answer from the totals, without walking. The walk takes two scratch slots (three once it
// copies a variable) and fails where the copy would not fit its image: since every copied record and
// every new GUID entry only moves the copy's free pointer and table toward each other, it fails
// somewhere exactly when the whole copy does not fit.
EFI_STATUS MeasureByTotals(VarDriver* d, const VarStoreInfo* store, const QueryTotals* totals, UINT64* remaining) {
  // The data buffer is checked at once when the table of names fits a slot, else at the first variable.
  const bool tableFits = CopiedNamesCapacity(store) * sizeof(UINT32) <= store->size;
  UINT32 needed = tableFits || totals->variables != 0 ? 3 : 2;
  if (store->size > ScratchSlotSize(d) || FreeScratchSlots(d) < needed) return EFI_OUT_OF_RESOURCES;
  UINT64 firstFree = store->firstRecordOffset <= store->size ? store->firstRecordOffset : store->size;
  UINT64 freeOffset = firstFree + totals->recordBytes;
  UINT64 tableBytes = GUID_TABLE_ENTRY_SIZE * static_cast<UINT64>(totals->guidCount);
  if (totals->variables != 0 && freeOffset + tableBytes + GUID_TABLE_ENTRY_SIZE + NvarGuidTableGap > store->size)
    return EFI_OUT_OF_RESOURCES;
  *remaining = QueryRemainingSize(store->size, freeOffset, totals->guidCount);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MeasureCompactedRoom(VarDriver* d, VarStoreInfo* store, UINT64* remaining) {
  QueryTotals figures;
  return MeasureByWalk(d, store, remaining, &figures);
}

void QueryTotalsRefreshAll(VarDriver* d) {
  if (d->core.storeList.nvStore != nullptr) QueryTotalsRefresh(d, d->core.storeList.nvStore);
  if (d->core.storeList.volatileStore != nullptr) QueryTotalsRefresh(d, d->core.storeList.volatileStore);
}

bool QueryTotalsInStep(VarDriver* d, const VarStoreInfo* store) { return TotalsInStep(TotalsOf(d, store), store); }

void QueryTotalsRefresh(VarDriver* d, VarStoreInfo* store) {
  QueryTotals* totals = TotalsOf(d, store);
  UINT64 remaining = 0;
  if (totals != nullptr) MeasureByWalk(d, store, &remaining, totals);
}

void QueryShareOf(VarStoreInfo* store, NvarRecord* head, NvarRecord* chainFrom, QueryShare* share) {
  ZeroMem(share, sizeof(*share));
  if (head == nullptr) return;
  share->present = true;
  UINTN nameLength = 0;
  const EFI_GUID* guid = nullptr;
  if (!CopyableName(head, store, &nameLength, &guid)) return;
  StoredName name = NameOf(head, nameLength);
  if ((name.chars + 1) * sizeof(CHAR16) > store->size) return;
  // What NvarReadData reads, with the chain followed from chainFrom.
  if (!NvarIsWellFormed(head, store)) return;
  UINT32 attributes = 0;
  NvarAttributesOf(head, store, &attributes);
  UINTN dataSize = 0;
  NvarRecord* newest = NvarNewest(chainFrom != nullptr ? chainFrom : head, store);
  if (NvarDataOfNewest(newest, nameLength, &dataSize) == nullptr || dataSize > store->size) return;
  // Sized as in an empty copy: the record's size does not depend on the table while the GUID gets an
  // index, which the totals' bound on GUIDs keeps true.
  VarStoreInfo sizing;
  ZeroMem(&sizing, sizeof sizing);
  UINT8 anchor = 0;
  sizing.base = &anchor;
  sizing.freePtr = &anchor;
  sizing.size = 2 * (NVAR_MAX_SIZE + GUID_TABLE_ENTRY_SIZE + NvarGuidTableGap);
  UINT8 flags = NvarFlagsOf(head);
  NvarHeadPlan plan;
  EFI_STATUS s = NvarPlanHeadRecord(&sizing, name.chars, FitsAscii(name), guid, attributes, dataSize, 0,
                         (flags & NVAR_INLINE_GUID) != 0, (flags & NVAR_AUTHENTICATED) != 0, &plan);
  if (EFI_ERROR(s)) return;
  share->counted = true;
  share->recordSize = plan.recordSize;
  share->dataSize = dataSize;
  share->limit = store->size < NVAR_MAX_SIZE - (plan.recordSize - dataSize) ? store->size
                                                                            : NVAR_MAX_SIZE - (plan.recordSize - dataSize);
  share->tableGuid = !plan.inlineGuid;
  if (share->tableGuid) CopyMem(&share->guid, guid, sizeof(EFI_GUID));
}

void QueryTotalsAfterWrite(VarDriver* d, VarStoreInfo* store, const QueryShare& before, NvarRecord* headAfter,
                           NvarRecord* chainFrom, bool written) {
  QueryTotals* totals = TotalsOf(d, store);
  if (totals == nullptr) return;
  if (!written || !totals->inStep || totals->base != store->base || totals->size != store->size) {
    totals->inStep = false;
    return;
  }
  QueryShare after;
  QueryShareOf(store, headAfter, chainFrom, &after);
  if ((before.present && !before.counted) || (after.present && !after.counted)) {
    totals->inStep = false;
    return;
  }
  if (before.counted) {
    totals->recordBytes -= before.recordSize;
    --totals->variables;
    if (before.tableGuid) DropGuidShare(totals, &before.guid);
  }
  if (after.counted) {
    totals->recordBytes += after.recordSize;
    ++totals->variables;
    if (after.tableGuid) AddGuidShare(totals, &after.guid);
  }
  totals->freePtr = store->freePtr;
}

EFI_STATUS MeasureCompactedRoomByCopy(VarDriver* d, VarStoreInfo* store, UINT64* remaining) {
  VarStoreInfo compacted;
  EFI_STATUS s = BuildCompactedImage(d, store, &compacted, nullptr, nullptr, nullptr);
  if (EFI_ERROR(s)) return s;
  *remaining = QueryRemainingSize(reinterpret_cast<UINT64>(compacted.base) + compacted.size,
                                  reinterpret_cast<UINT64>(compacted.freePtr),
                                  static_cast<UINT64>(compacted.guidCount));
  FreeScratch(d, compacted.base);
  return EFI_SUCCESS;
}

EFI_STATUS QueryVariableInfo(VarDriver* d, UINT32 attributes, UINT64* maximumStorageSize,
                             UINT64* remainingStorageSize, UINT64* maximumVariableSize) {
  if (!QueryAttributesValid(attributes)) return EFI_INVALID_PARAMETER;
  if (maximumStorageSize == nullptr || remainingStorageSize == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  VarStoreInfo* store = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? d->core.storeList.nvStore
                                                                      : d->core.storeList.volatileStore;
  if (store == nullptr) return EFI_NOT_READY;
  UINT64 remaining = 0;
  QueryTotals* totals = TotalsOf(d, store);
  QueryTotals figures;
  EFI_STATUS s = TotalsInStep(totals, store)
                     ? MeasureByTotals(d, store, totals, &remaining)
                     : MeasureByWalk(d, store, &remaining, totals != nullptr ? totals : &figures);
  if (EFI_ERROR(s)) return s;
  *maximumStorageSize = store->size;
  *remainingStorageSize = remaining;
  *maximumVariableSize = QueryMaximumVariableSize(remaining);
  return EFI_SUCCESS;
}

void QueryTotalsAfterUpdate(VarDriver* d, VarStoreInfo* store, const QueryShare& before, NvarRecord* chainFrom,
                            bool written) {
  QueryTotals* totals = TotalsOf(d, store);
  if (totals == nullptr) return;
  UINTN dataSize = 0;
  NvarRecord* newest = chainFrom != nullptr ? NvarNewest(chainFrom, store) : nullptr;
  // A rewrite of equal data appends nothing.
  if (written && newest == chainFrom && TotalsInStep(totals, store)) return;
  if (!written || !before.counted || !totals->inStep || totals->base != store->base || totals->size != store->size ||
      NvarDataOfNewest(newest, 0, &dataSize) == nullptr || (NvarFlagsOf(newest) & NVAR_UPDATE) == 0 ||
      dataSize > before.limit) {
    totals->inStep = false;
    return;
  }
  totals->recordBytes = totals->recordBytes - before.recordSize + (before.recordSize - before.dataSize + dataSize);
  totals->freePtr = store->freePtr;
}
