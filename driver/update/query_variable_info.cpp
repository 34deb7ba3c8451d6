// QueryVariableInfo: measured on a compacted copy, so the answer counts what a reclaim would recover.
#include "update/query_variable_info.h"

#include "core/variable_store.h"
#include "driver_state.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"

EFI_STATUS QueryVariableInfo(VarDriver* d, UINT32 attributes, UINT64* maximumStorageSize,
                             UINT64* remainingStorageSize, UINT64* maximumVariableSize) {
  if (!QueryAttributesValid(attributes)) return EFI_INVALID_PARAMETER;
  if (maximumStorageSize == nullptr || remainingStorageSize == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  VarStoreInfo* store = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? d->core.storeList.nvStore
                                                                      : d->core.storeList.volatileStore;
  if (store == nullptr) return EFI_NOT_READY;
  VarStoreInfo compacted;
  EFI_STATUS s = BuildCompactedImage(d, store, &compacted, nullptr, nullptr, nullptr);
  if (EFI_ERROR(s)) return s;
  UINT64 remaining = QueryRemainingSize(reinterpret_cast<UINT64>(compacted.base) + compacted.size,
                                        reinterpret_cast<UINT64>(compacted.freePtr),
                                        static_cast<UINT64>(compacted.guidCount));
  FreeScratch(d, compacted.base);
  *maximumStorageSize = store->size;
  *remainingStorageSize = remaining;
  *maximumVariableSize = QueryMaximumVariableSize(remaining);
  return EFI_SUCCESS;
}
