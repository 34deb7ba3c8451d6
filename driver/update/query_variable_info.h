// QueryVariableInfo: the size of the store a set of attributes selects, the room left in it once it
// is compacted, and the largest single variable that room allows.
//
// The figures come from running totals that the write path keeps in step (QueryTotalsAfterWrite); a
// store the totals do not follow (after a rewrite of it as a whole, or with records the copy skips) is
// walked once, and that walk sets the totals again.
//
// The room is what a compacted copy of the store (BuildCompactedImage without filter) would leave.
// It is measured by one walk over the store's records that follows the copy's steps without writing
// the copy; the walk takes the scratch slots the copy would (the copy's image, its name buffer, and
// a check that its data buffer is free), so that it fails where the copy fails, with the same status.
#pragma once

#include "common/efi_types.h"
#include "core/variable_store.h"

struct VarDriver;

inline constexpr UINT32 QUERY_ATTRIBUTES_LIMIT = 0x80;       // any bit at or above is refused
inline constexpr UINT64 QUERY_DATA_SIZE_LIMIT = 0xFFFF;      // largest variable data
inline constexpr UINT64 QUERY_RECORD_OVERHEAD = 26;          // header, GUID index and the writers' margin

// True for the attribute sets QueryVariableInfo answers.
constexpr bool QueryAttributesValid(UINT32 attributes) {
  if (attributes == 0 || attributes == EFI_VARIABLE_NON_VOLATILE) return false;
  if (attributes >= QUERY_ATTRIBUTES_LIMIT) return false;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return false;
  return true;
}

// Room between the end of the last record and the GUID table of a compacted store, less one more
// GUID entry. storeEnd and freePtr are addresses (or offsets on the same base).
constexpr UINT64 QueryRemainingSize(UINT64 storeEnd, UINT64 freePtr, UINT64 guidCount) {
  UINT64 reserved = GUID_TABLE_ENTRY_SIZE * (guidCount + 1);
  if (storeEnd < freePtr || storeEnd - freePtr < reserved) return 0;
  return storeEnd - freePtr - reserved;
}

// The largest variable that fits into the remaining room.
constexpr UINT64 QueryMaximumVariableSize(UINT64 remaining) {
  UINT64 limited = remaining < QUERY_DATA_SIZE_LIMIT ? remaining : QUERY_DATA_SIZE_LIMIT;
  return limited > QUERY_RECORD_OVERHEAD ? limited - QUERY_RECORD_OVERHEAD : 0;
}

// The room left by a compacted copy of store, by one walk (no copy is written); the running totals are
// left as they are.
EFI_STATUS MeasureCompactedRoom(VarDriver* d, VarStoreInfo* store, UINT64* remaining);
// Brings the running totals of store in step by one walk (start-up, after a reclaim or bank reload).
void QueryTotalsRefresh(VarDriver* d, VarStoreInfo* store);
// The same for the NV store and the volatile store.
void QueryTotalsRefreshAll(VarDriver* d);
// True when a query of store is answered from its totals without a walk.
bool QueryTotalsInStep(VarDriver* d, const VarStoreInfo* store);

// What one variable adds to the compacted copy: its head record as the copy would write it, and the
// GUID it refers to through the copy's table.
struct QueryShare {
  bool present;    // there is a head record
  bool counted;    // the copy would hold it (else the totals cannot follow the store)
  bool tableGuid;  // referenced through the GUID table (not inline)
  UINT64 recordSize;
  UINT64 dataSize;  // of the newest record, which recordSize includes
  UINT64 limit;     // largest data the record may hold (its size field, the store's size)
  EFI_GUID guid;
};
// The share of the variable whose head record is head (null: no variable) in store. chainFrom, when not
// null, is a record of head's chain from which its newest record is looked for (the cached newest).
void QueryShareOf(VarStoreInfo* store, NvarRecord* head, NvarRecord* chainFrom, QueryShare* share);
// After a write of one variable to store: before is its share taken before the write, headAfter its
// head record now (null once deleted). written false (the write failed or landed only in part) puts the
// totals out of step, so that the next query walks the store.
void QueryTotalsAfterWrite(VarDriver* d, VarStoreInfo* store, const QueryShare& before, NvarRecord* headAfter,
                           NvarRecord* chainFrom, bool written);
// The same after an update record was appended to the chain of a variable whose share before was
// before: only its data size changed, found from chainFrom (the newest record before the write).
void QueryTotalsAfterUpdate(VarDriver* d, VarStoreInfo* store, const QueryShare& before, NvarRecord* chainFrom,
                            bool written);
// The same room measured on a compacted copy built in a scratch slot: the reference for the walk.
EFI_STATUS MeasureCompactedRoomByCopy(VarDriver* d, VarStoreInfo* store, UINT64* remaining);

// The store is the NV store when the attributes have EFI_VARIABLE_NON_VOLATILE, else the volatile
// store. EFI_INVALID_PARAMETER for refused attributes or a missing out pointer; a failure of the
// compacted copy (EFI_OUT_OF_RESOURCES when no scratch slot is free) leaves the outputs untouched.
EFI_STATUS QueryVariableInfo(VarDriver* d, UINT32 attributes, UINT64* maximumStorageSize,
                             UINT64* remainingStorageSize, UINT64* maximumVariableSize);
