// Start-up on a full store: the firmware's module entry (the store load, the bank check, the name
// index, the query totals, the peer hand-over, everything up to a ready service) on a 256 KiB store
// that holds 1,000 variables, beside the work of one walk over the same store, the yardstick of the
// start-up figure (scripts/instruction-counts.sh counts both).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_workload.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "update/query_variable_info.h"

namespace {

constexpr EFI_GUID kVendor = {0x6B4E2D31, 0x8C55, 0x4F1E, {0xAB, 0x72, 0x24, 0x68, 0xAC, 0xE0, 0x35, 0x79}};
constexpr UINT32 kNv = 0x07;
constexpr size_t kVariables = 1000;
constexpr uint64_t kStoreSize = 0x40000;

harness::BootOptions Options() {
  harness::BootOptions options;
  options.layout.storeSize = kStoreSize;
  return options;
}

// The flash of a store filled with 1,000 variables whose data makes the store nearly full.
const std::vector<uint8_t>& FullFlash() {
  static const std::vector<uint8_t> flash = [] {
    harness::BootedPlatform p(harness::FormattedFlash(Options().layout), Options());
    if (EFI_ERROR(p.Boot())) std::abort();
    const std::vector<uint8_t> data(200, 0x3C);
    for (size_t i = 0; i < kVariables; ++i) {
      if (EFI_ERROR(p.Set(benchwork::FirmwareName(i), benchwork::FirmwareGuid(kVendor, i), kNv, data))) std::abort();
    }
    return p.part().Save();
  }();
  return flash;
}

// One boot per iteration, from the same flash bytes; the platform is built and torn down untimed.
void BM_BootFullStore(benchmark::State& state) {
  const std::vector<uint8_t>& flash = FullFlash();
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<harness::BootedPlatform>(flash, Options());
    state.ResumeTiming();
    if (EFI_ERROR(p->Boot())) state.SkipWithError("the boot failed");
    state.PauseTiming();
    state.counters["used_bytes"] = static_cast<double>(p->NvStore()->freePtr - p->NvStore()->base);
    p.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BootFullStore)->Unit(benchmark::kMillisecond)->Iterations(5);

harness::BootedPlatform& BootedFullStore() {
  static harness::BootedPlatform p(FullFlash(), Options());
  if (!p.Booted() && EFI_ERROR(p.Boot())) std::abort();
  return p;
}

// The yardstick of the start-up figure: one walk over every record of the same store that takes a
// decision per record, the walk QueryVariableInfo made on every call before it kept running totals
// (MeasureCompactedRoom: each record's name, GUID, data size, whether an earlier record holds the same
// variable, and the size of its compacted copy).
void BM_StoreWalkFullStore(benchmark::State& state) {
  harness::BootedPlatform& p = BootedFullStore();
  UINT64 remaining = 0;
  for (auto _ : state) {
    if (MeasureCompactedRoom(p.d(), p.NvStore(), &remaining) != EFI_SUCCESS) state.SkipWithError("the walk failed");
    benchmark::DoNotOptimize(remaining);
  }
}
BENCHMARK(BM_StoreWalkFullStore)->Unit(benchmark::kMicrosecond);

// The lightest walk over the same store: every record read as a lookup reads it (its form, name and
// GUID), StoreFindVariable of a name the store does not hold.
void BM_LookupWalkFullStore(benchmark::State& state) {
  harness::BootedPlatform& p = BootedFullStore();
  const EFI_GUID absent = benchwork::FirmwareGuid(kVendor, kVariables + 1);
  std::u16string name = u"NotInTheStore";
  for (auto _ : state) {
    benchmark::DoNotOptimize(StoreFindVariable(name.data(), &absent, nullptr, p.NvStore()));
  }
}
BENCHMARK(BM_LookupWalkFullStore)->Unit(benchmark::kMicrosecond);

}  // namespace
