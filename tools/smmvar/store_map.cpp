#include "smmvar/store_map.h"

#include <algorithm>
#include <map>

#include "core/record_format.h"
#include "core/record_walk.h"
#include "smmvar/image_store.h"
#include "smmvar/variable_text.h"

namespace smmvar {

namespace {

constexpr uint8_t kErasedByte = 0xFF;
// Runs of bytes that are not erased closer than this are shown as one.
constexpr uint64_t kNotErasedMergeGap = 16;

MapRegion Span(RegionKind kind, uint64_t offset, uint64_t size) {
  MapRegion region{};
  region.kind = kind;
  region.offset = offset;
  region.size = size;
  return region;
}

// The spans the record walk steps over between two well-formed records (or up to freePtr): records
// begun and never committed, or torn, each by its size field; what has no plausible size is unreadable.
void AddSkippedSpans(uint64_t from, uint64_t to, const VarStoreInfo* store, std::vector<MapRegion>* regions) {
  while (from < to) {
    const uint64_t room = to - from;
    const uint32_t size = room >= NVAR_MIN_SIZE ? NvarSizeOf(NvarAt(store->base + from)) : 0;
    if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > room) {
      regions->push_back(Span(RegionKind::Unreadable, from, room));
      return;
    }
    regions->push_back(Span(RegionKind::Uncommitted, from, size));
    from += size;
  }
}

// The records area: every well-formed record the walk finds from the first-record offset, with the
// spans it steps over between them.
std::vector<MapRegion> RecordRegions(const VarStoreInfo* store) {
  std::vector<MapRegion> regions;
  const uint64_t end = OffsetIn(store, store->freePtr);
  uint64_t at = store->firstRecordOffset;
  if (at >= end) return regions;
  NvarRecord* r = NvarAt(store->base + at);
  if (!NvarIsWellFormed(r, store)) r = StoreNextRecord(r, store);
  for (; r != nullptr; r = StoreNextRecord(r, store)) {
    const RecordView view = RecordViewOf(r, store);
    AddSkippedSpans(at, view.offset, store, &regions);
    MapRegion region = Span(RegionKind::Live, view.offset, view.size);
    region.flags = view.flags;
    region.update = view.update;
    if (view.hasName) region.name = view.name;
    if (view.hasGuid) region.guid = GuidText(view.guid);
    regions.push_back(region);
    at = view.offset + view.size;
  }
  AddSkippedSpans(at, end, store, &regions);
  return regions;
}

// Gives each well-formed record its kind by the chain it belongs to, followed from its head as the
// service follows it (plausible links to well-formed update records only).
void ClassifyChains(const VarStoreInfo* store, std::vector<MapRegion>* regions) {
  std::map<uint64_t, MapRegion*> byOffset;
  for (MapRegion& region : *regions) {
    if (region.kind == RegionKind::Live) byOffset[region.offset] = &region;
  }
  std::map<uint64_t, bool> claimed;
  for (MapRegion& head : *regions) {
    if (head.kind != RegionKind::Live || head.update || claimed.count(head.offset)) continue;
    const bool deleted = (head.flags & NVAR_LIVE) == 0;
    std::vector<MapRegion*> chain = {&head};
    claimed[head.offset] = true;
    for (;;) {
      NvarRecord* r = NvarAt(store->base + chain.back()->offset);
      if (!NvarLinkUsable(r, store)) break;
      auto next = byOffset.find(chain.back()->offset + NvarNextOf(r));
      // Only update records continue a chain: a link to a head record ends it, as in the service.
      if (next == byOffset.end() || claimed.count(next->first) || !next->second->update) break;
      chain.back()->successor = next->first;
      chain.push_back(next->second);
      claimed[next->first] = true;
    }
    for (MapRegion* member : chain) {
      member->kind = deleted ? RegionKind::Deleted : member == chain.back() ? RegionKind::Live : RegionKind::Superseded;
      // An update record carries no name: it shows its variable's.
      if (member != &head) {
        member->name = head.name;
        member->guid = head.guid;
      }
    }
  }
  // Update records no chain reached.
  for (MapRegion& region : *regions) {
    if (region.kind != RegionKind::Live || claimed.count(region.offset)) continue;
    region.kind = (region.flags & NVAR_LIVE) == 0 ? RegionKind::Deleted : RegionKind::Unlinked;
  }
}

// The free space from..to: erased runs, and the runs of bytes that are not erased.
void AddFreeSpace(uint64_t from, uint64_t to, const VarStoreInfo* store, std::vector<MapRegion>* regions) {
  uint64_t at = from;
  while (at < to) {
    uint64_t end = at;
    if (store->base[at] == kErasedByte) {
      while (end < to && store->base[end] == kErasedByte) ++end;
      regions->push_back(Span(RegionKind::Free, at, end - at));
    } else {
      uint64_t lastDirty = at;
      for (end = at; end < to && end - lastDirty <= kNotErasedMergeGap; ++end) {
        if (store->base[end] != kErasedByte) lastDirty = end;
      }
      end = lastDirty + 1;
      regions->push_back(Span(RegionKind::NotErased, at, end - at));
    }
    at = end;
  }
}

}  // namespace

const char* RegionKindName(RegionKind kind) {
  switch (kind) {
    case RegionKind::Headers: return "headers";
    case RegionKind::Live: return "live";
    case RegionKind::Superseded: return "superseded";
    case RegionKind::Deleted: return "deleted";
    case RegionKind::Uncommitted: return "uncommitted";
    case RegionKind::Unlinked: return "unlinked";
    case RegionKind::Unreadable: return "unreadable";
    case RegionKind::Free: return "free";
    case RegionKind::NotErased: return "not-erased";
    case RegionKind::GuidTable: return "guid";
  }
  return "?";
}

bool IsRecordKind(RegionKind kind) {
  switch (kind) {
    case RegionKind::Live:
    case RegionKind::Superseded:
    case RegionKind::Deleted:
    case RegionKind::Uncommitted:
    case RegionKind::Unlinked:
      return true;
    default:
      return false;
  }
}

StoreMap MapStore(const VarStoreInfo* store) {
  StoreMap map;
  map.size = store->size;
  map.firstRecordOffset = store->firstRecordOffset;
  map.freePtr = OffsetIn(store, store->freePtr);
  if (map.firstRecordOffset > 0) map.regions.push_back(Span(RegionKind::Headers, 0, map.firstRecordOffset));
  std::vector<MapRegion> records = RecordRegions(store);
  ClassifyChains(store, &records);
  map.regions.insert(map.regions.end(), records.begin(), records.end());

  const std::vector<EFI_GUID> guids = GuidTable(store);
  const uint64_t tableStart = map.size - std::min<uint64_t>(map.size, GUID_TABLE_ENTRY_SIZE * guids.size());
  AddFreeSpace(map.freePtr, std::max(map.freePtr, tableStart), store, &map.regions);
  // Entry 0 is at the very end: the table grows downward, so the regions end with entry 0.
  for (size_t i = guids.size(); i-- > 0;) {
    MapRegion entry = Span(RegionKind::GuidTable, map.size - GUID_TABLE_ENTRY_SIZE * (i + 1), GUID_TABLE_ENTRY_SIZE);
    entry.guidIndex = static_cast<uint32_t>(i);
    entry.guid = GuidText(guids[i]);
    map.regions.push_back(entry);
  }
  return map;
}

}  // namespace smmvar
