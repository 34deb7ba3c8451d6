// State of this subsystem inside VarDriver: the store list, the name index and the runtime-access
// switch.
#pragma once

#include "common/efi_types.h"
#include "core/name_index.h"
#include "core/variable_store.h"

// QueryVariableInfo's figures for one store, kept in step with every write so that a query does not
// walk the store: the records and GUID table a compacted copy of the store would hold. inStep is
// cleared whenever the store changes in a way the write path does not account for (a rewrite from
// another image, a bank reload, a failed or partial write); the next query then walks the store.
inline constexpr UINT32 QUERY_TOTALS_GUIDS = 64;
struct QueryGuidShare {
  EFI_GUID guid;
  UINT32 variables;  // copied variables that reference this GUID through the table
};
struct QueryTotals {
  bool inStep;
  const UINT8* base;     // the store the figures describe, with its size and free pointer at the
  UINT64 size;           // last update: any other value means a write the totals did not see
  const UINT8* freePtr;
  UINT64 recordBytes;    // bytes of the compacted copy's records
  UINT64 variables;      // records the copy would hold
  UINT32 guidCount;      // entries of guids in use
  QueryGuidShare guids[QUERY_TOTALS_GUIDS];
};
inline constexpr UINT32 QUERY_TOTALS_NV = 0;
inline constexpr UINT32 QUERY_TOTALS_VOLATILE = 1;

struct CoreState {
  StoreList storeList;
  // QueryVariableInfo's running figures for the NV store and the volatile store.
  QueryTotals queryTotals[2];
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
