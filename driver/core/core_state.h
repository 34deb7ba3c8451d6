// State of this subsystem inside VarDriver: the store list, the name index and the runtime-access
// switch.
#pragma once

#include "common/efi_types.h"
#include "core/name_index.h"
#include "core/variable_store.h"

struct CoreState {
  StoreList storeList;
  // The name index, reached through nameIndex (null when there is none); nameIndexStorage holds it.
  NameIndex nameIndexStorage;
  NameIndex* nameIndex;
  // On at start; switched through the runtime-access configuration table. Together with AtRuntime it
  // makes non-runtime variables invisible.
  bool RuntimeAccessCheck;
  // The default-store variable each store-list entry is a view of (null for other entries), so that
  // re-pointing a view after the NV image changed finds the variable it showed.
  const CHAR16* defaultViewNames[STORE_LIST_CAPACITY];
  // The variable store HOB of an earlier phase, from FindVariableStoreHob until it is imported.
  VOID* variableStoreHob;
};

struct VarDriver;
// Puts the core state into its start value: empty store list, no index, RuntimeAccessCheck on.
void CoreStateInit(VarDriver* d);
