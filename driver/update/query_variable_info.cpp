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

// Follows CopyStoreVariables(store, scratch store) step by step: the live records in walk order whose
// names can be handed out, each skipped when the copy already holds its variable, else read and
// sized as NvarCreateRecord would write it. The sizes go into `shadow`, a scratch store whose GUID
// table is real and whose records are only counted. Returns what the copy would return.
EFI_STATUS WalkAsCopy(VarDriver* d, VarStoreInfo* store, VarStoreInfo* shadow, CopiedNames* copied) {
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
    // and a GUID inside the store.
    UINTN nameLength = 0;
    if (!NvarNameLengthOf(r, &nameLength)) continue;
    if (nameLength <= ((NvarFlagsOf(r) & NVAR_ASCII_NAME) ? 1u : sizeof(CHAR16))) continue;
    const EFI_GUID* guid = NvarGuidOf(r, store);
    if (guid == nullptr) continue;
    StoredName name = NameOf(r, nameLength);
    // The copy's name buffer is one store size of UTF-16.
    if ((name.chars + 1) * sizeof(CHAR16) > store->size) return EFI_BUFFER_TOO_SMALL;
    if (!copied->Add(r, name, guid)) continue;  // an earlier record holds the same variable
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
    shadow->freePtr += plan.recordSize;
  }
  store->cursor = nullptr;  // as the copy's enumeration leaves it
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MeasureCompactedRoom(VarDriver* d, VarStoreInfo* store, UINT64* remaining) {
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
  EFI_STATUS s = WalkAsCopy(d, store, &shadow, &copied);
  if (!EFI_ERROR(s)) {
    *remaining = QueryRemainingSize(reinterpret_cast<UINT64>(shadow.base) + shadow.size,
                                    reinterpret_cast<UINT64>(shadow.freePtr), static_cast<UINT64>(shadow.guidCount));
  }
  FreeScratch(d, names);
  FreeScratch(d, image);
  return s;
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
  EFI_STATUS s = MeasureCompactedRoom(d, store, &remaining);
  if (EFI_ERROR(s)) return s;
  *maximumStorageSize = store->size;
  *remainingStorageSize = remaining;
  *maximumVariableSize = QueryMaximumVariableSize(remaining);
  return EFI_SUCCESS;
}
