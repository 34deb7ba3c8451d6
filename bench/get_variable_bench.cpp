// GetVariable hit and miss on an NV store of 100 or 1000 variables, with the name index and after the
// runtime phase detached it, against the same lookups in a std::unordered_map. Two kinds of miss: a
// name the index's prefix filter turns away ("BootAbsent12"), and a near miss that passes the filter
// and fails only the full comparison (a present name with one more character, "Boot12Z").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_workload.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "core/variable_read.h"
#include "common/bytes.h"
#include "driver_state.h"
#include "entry/store_setup.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"

namespace {

constexpr size_t kDataSize = 16;

enum class Lookup { Hit, Miss, NearMiss };

std::u16string NameOf(size_t i, bool present) { return benchwork::FirmwareName(i, present); }
EFI_GUID GuidOf(size_t i) { return benchwork::FirmwareGuid(simtest::kGuidA, i); }

struct Fixture {
  harness::BootedPlatform booted{harness::BootOptions{}};
  std::vector<uint8_t> nvImage;
  std::vector<std::u16string> hits, misses, nearMisses;

  Fixture(size_t count, bool indexed, size_t dataSize = kDataSize) {
    simtest::StoreBuilder b(NV_STORE_DEFAULT_SIZE);
    for (size_t i = 0; i < count; ++i) {
      hits.push_back(NameOf(i, true));
      misses.push_back(NameOf(i, false));
      nearMisses.push_back(hits.back() + u"Z");
      b.Add(hits.back(), GuidOf(i), std::vector<uint8_t>(dataSize, static_cast<uint8_t>(i)));
    }
    nvImage = b.Image();
    // The NV store in memory only: the lookups read the image as start-up left it.
    if (EFI_ERROR(booted.BootFromImage({nvImage.data(), nvImage.size(), 0, 0}))) std::abort();
    VarDriver* d = booted.d();
    if (!indexed) {
      // The runtime phase: the index is detached and every lookup walks the stores. The variables have
      // runtime access, so runtime-only mode (RuntimeAccessCheck stays on) keeps them all visible.
      IndexDetach(d);
      d->smm.AtRuntime = true;
    }
  }
};

void Lookups(benchmark::State& state, Lookup lookup) {
  size_t count = static_cast<size_t>(state.range(0));
  bool indexed = state.range(1) != 0;
  Fixture f(count, indexed);
  const bool hit = lookup == Lookup::Hit;
  std::vector<std::u16string>& names = hit ? f.hits : lookup == Lookup::Miss ? f.misses : f.nearMisses;
  UINT8 data[64];
  size_t i = 0;
  for (auto _ : state) {
    UINTN size = sizeof(data);
    UINT32 attributes = 0;
    size_t k = i++ % count;
    EFI_GUID guid = GuidOf(k);
    EFI_STATUS s = GetVariable(f.booted.d(), names[k].data(), &guid, &attributes, &size, data);
    benchmark::DoNotOptimize(s);
    if ((s == EFI_SUCCESS) != hit) state.SkipWithError("unexpected lookup result");
  }
  state.SetLabel(indexed ? "name index" : "store walk");
}

void BM_GetVariableHit(benchmark::State& state) { Lookups(state, Lookup::Hit); }
void BM_GetVariableMiss(benchmark::State& state) { Lookups(state, Lookup::Miss); }
void BM_GetVariableNearMiss(benchmark::State& state) { Lookups(state, Lookup::NearMiss); }

BENCHMARK(BM_GetVariableHit)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000}, {1, 0}});
BENCHMARK(BM_GetVariableMiss)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000}, {1, 0}});
BENCHMARK(BM_GetVariableNearMiss)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000}, {1, 0}});

// A 100-byte variable among 1,000: the request the SMI budget is usually quoted for. One iteration looks
// up every variable once, so that a count per lookup is the average over the whole store whatever the
// number of iterations; the counter `lookups` gives the lookups per iteration.
void BM_GetVariable100Bytes(benchmark::State& state) {
  constexpr size_t kCount = 1000;
  Fixture f(kCount, state.range(0) != 0, 100);
  std::vector<EFI_GUID> guids;
  for (size_t k = 0; k < kCount; ++k) guids.push_back(GuidOf(k));
  UINT8 data[128];
  // One pass before the timed ones fills the index's cache of each chain's newest record, so that
  // every timed pass does the same work.
  for (size_t k = 0; k < kCount; ++k) {
    UINTN size = sizeof(data);
    GetVariable(f.booted.d(), f.hits[k].data(), &guids[k], nullptr, &size, data);
  }
  for (auto _ : state) {
    for (size_t k = 0; k < kCount; ++k) {
      UINTN size = sizeof(data);
      UINT32 attributes = 0;
      EFI_STATUS s = GetVariable(f.booted.d(), f.hits[k].data(), &guids[k], &attributes, &size, data);
      benchmark::DoNotOptimize(s);
      if (s != EFI_SUCCESS || size != 100) state.SkipWithError("unexpected lookup result");
    }
  }
  state.counters["lookups"] = static_cast<double>(kCount);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  state.SetLabel(state.range(0) != 0 ? "name index" : "store walk");
}
BENCHMARK(BM_GetVariable100Bytes)->ArgNames({"index"})->Arg(1)->Arg(0);

// GetNextVariableName from the empty name to EFI_NOT_FOUND: one iteration lists the whole store.
void BM_GetNextVariableNameWholeStore(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  Fixture f(count, state.range(1) != 0);
  CHAR16 name[64];
  EFI_GUID guid;
  uint64_t listed = 0;
  auto listAll = [&] {
    name[0] = 0;
    ZeroMem(&guid, sizeof guid);
    size_t n = 0;
    for (;;) {
      UINTN size = sizeof(name);
      if (GetNextVariableName(f.booted.d(), &size, name, &guid) != EFI_SUCCESS) break;
      ++n;
    }
    return n;
  };
  listAll();  // one listing before the timed ones, so that every timed listing finds the same state
  for (auto _ : state) listed = listAll();
  if (listed < count) state.SkipWithError("the listing missed variables");
  state.counters["names"] = static_cast<double>(listed);
  state.SetLabel(state.range(1) != 0 ? "name index" : "store walk");
}
BENCHMARK(BM_GetNextVariableNameWholeStore)->ArgNames({"vars", "index"})->ArgsProduct({{100, 1000}, {1, 0}});

struct MapKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const MapKey& o) const { return name == o.name && CompareGuid(&guid, &o.guid); }
};
struct MapKeyHash {
  size_t operator()(const MapKey& k) const {
    return std::hash<std::u16string>()(k.name) ^ (static_cast<size_t>(k.guid.Data4[7]) * 0x9E3779B97F4A7C15ull);
  }
};

void MapLookups(benchmark::State& state, bool hit) {
  size_t count = static_cast<size_t>(state.range(0));
  std::unordered_map<MapKey, std::vector<uint8_t>, MapKeyHash> map;
  std::vector<MapKey> keys;
  for (size_t i = 0; i < count; ++i) {
    map[MapKey{NameOf(i, true), GuidOf(i)}] = std::vector<uint8_t>(kDataSize, static_cast<uint8_t>(i));
    keys.push_back(MapKey{NameOf(i, hit), GuidOf(i)});
  }
  UINT8 data[64];
  size_t i = 0;
  for (auto _ : state) {
    const MapKey& key = keys[i++ % count];
    auto it = map.find(key);
    if (it != map.end()) std::memcpy(data, it->second.data(), it->second.size());
    benchmark::DoNotOptimize(data);
    if ((it != map.end()) != hit) state.SkipWithError("unexpected lookup result");
  }
  state.SetLabel("std::unordered_map");
}

void BM_UnorderedMapHit(benchmark::State& state) { MapLookups(state, true); }
void BM_UnorderedMapMiss(benchmark::State& state) { MapLookups(state, false); }

BENCHMARK(BM_UnorderedMapHit)->ArgNames({"vars"})->Arg(100)->Arg(1000);
BENCHMARK(BM_UnorderedMapMiss)->ArgNames({"vars"})->Arg(100)->Arg(1000);

}  // namespace
