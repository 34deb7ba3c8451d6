// The store-list entries the write path targets.
#pragma once

#include "core/variable_store.h"
#include "driver_state.h"

inline VarStoreInfo* NvStoreOf(VarDriver* d) { return d->core.storeList.nvStore; }
inline VarStoreInfo* VolatileStoreOf(VarDriver* d) { return d->core.storeList.volatileStore; }
inline UINT32 StoreModeOf(const VarDriver* d) { return d->core.storeList.StoreMode; }
