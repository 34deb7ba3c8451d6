// What every byte of a store holds, for the map command: the headers in front of the records, each
// record (or span the record walk steps over) by offset with its kind, the update chains, the free
// space and the GUID table at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/variable_store.h"

namespace smmvar {

enum class RegionKind {
  Headers,      // firmware-volume and file headers in front of the records
  Live,         // the newest record of a live variable: its current data
  Superseded,   // an older record of a live variable's chain, replaced by an update
  Deleted,      // a record of a deleted variable, or an update record marked deleted
  Uncommitted,  // a record begun and never committed, or torn (the walk steps over it by size)
  Unlinked,     // a well-formed update record that no chain reaches (its link was never written)
  Unreadable,   // bytes below the free pointer the walk cannot step over
  Free,         // erased bytes between the records and the GUID table
  NotErased,    // bytes in the free space that are not erased
  GuidTable,    // one entry of the GUID table
};
// "live", "superseded", ... (the names the map's data-kind attributes carry).
const char* RegionKindName(RegionKind kind);
// True for the kinds that are records or record-sized spans.
bool IsRecordKind(RegionKind kind);

struct MapRegion {
  RegionKind kind;
  uint64_t offset;  // from the store's start
  uint64_t size;
  // Records (well-formed ones; spans the walk steps over have only offset and size).
  uint8_t flags = 0;
  bool update = false;
  std::string name;                    // the variable's name, when its head's is readable
  std::string guid;                    // the variable's GUID, when readable; GUID-table entries
  std::optional<uint64_t> successor;   // offset of the next record of the chain
  uint32_t guidIndex = 0;              // GUID-table entries
};

struct StoreMap {
  uint64_t size = 0;
  uint64_t firstRecordOffset = 0;
  uint64_t freePtr = 0;
  std::vector<MapRegion> regions;  // by offset, covering the whole store
};

// The map of a store that StoreReset and ScanStoreEnd have set up.
StoreMap MapStore(const VarStoreInfo* store);

}  // namespace smmvar
