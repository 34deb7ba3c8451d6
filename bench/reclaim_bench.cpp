// Reclaim and QueryVariableInfo on full two-bank stores, and the flash wear of repeated updates.
// Flash figures come from the flash part's counters and its timing model (default datasheet figures
// of a 128 Mbit SPI NOR part); they are deterministic, CPU time is what Google Benchmark measures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_workload.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"

namespace {

constexpr EFI_GUID kBenchGuid = {0xBE7C0001, 0x5EED, 0x4A11, {0x8C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

using benchwork::Data;
using benchwork::VarName;

// A two-bank store filled to the brim: about half its room holds live variables of 100 bytes, the
// rest superseded update records of them, so that the next update has to reclaim. Returns the flash
// bytes just before the update that would reclaim.
std::vector<UINT8> FullStore(uint32_t storeSize, unsigned* liveCount) {
  torture::SimNvPlatform p(2, storeSize);
  p.Boot(p.FreshFlash());
  unsigned live = storeSize / 2 / 130;
  for (unsigned i = 0; i < live; ++i) p.Set(VarName(i), kBenchGuid, kAttributes, Data(100, i));
  *liveCount = live;
  for (unsigned round = 1; round < 100000; ++round) {
    std::vector<UINT8> before = p.Part().Save();
    uint64_t erases = p.Part().Counters().blocksErased;
    p.Set(VarName(round % live), kBenchGuid, kAttributes, Data(100, round + 1000));
    if (p.Part().Counters().blocksErased != erases) return before;
  }
  return p.Part().Save();
}

void ReportFlash(benchmark::State& state, const sim::FlashCounters& c, uint64_t iterations) {
  double n = static_cast<double>(std::max<uint64_t>(iterations, 1));
  state.counters["bytes_programmed"] = static_cast<double>(c.bytesProgrammed) / n;
  state.counters["program_ops"] = static_cast<double>(c.programOperations) / n;
  state.counters["erases"] = static_cast<double>(c.blocksErased) / n;
  state.counters["erase_commands"] = static_cast<double>(c.EraseCommands()) / n;
  state.counters["flash_ms"] = sim::FlashTiming::Typical().Model(c).Total() * 1000 / n;
  state.counters["flash_ms_max"] = sim::FlashTiming::Maximum().Model(c).Total() * 1000 / n;
}

// The least flash work any layout needs to rebuild a bank: erasing it with the fewest commands the
// part has, and programming the bytes the rebuilt bank holds (headers, records, GUID table) in whole
// pages, one program cycle per 256 bytes.
sim::FlashCounters PhysicalFloor(uint32_t bankSize, uint64_t liveBytes) {
  sim::FlashCounters floor;
  for (const sim::EraseStep& step : sim::PlanErase(0, bankSize)) {
    floor.sectorErases += step.command == sim::EraseCommand::Sector4K;
    floor.block32KErases += step.command == sim::EraseCommand::Block32K;
    floor.block64KErases += step.command == sim::EraseCommand::Block64K;
  }
  floor.bytesProgrammed = liveBytes;
  floor.pagePrograms = (liveBytes + sim::kFlashPageSize - 1) / sim::kFlashPageSize;
  return floor;
}

// Bytes of a store image that hold something: headers and records up to freePtr, and the GUID table.
uint64_t LiveBytes(const VarStoreInfo* store) {
  return static_cast<uint64_t>(store->freePtr - store->base) + GUID_TABLE_ENTRY_SIZE * static_cast<uint64_t>(store->guidCount);
}

// Arguments: store size, and whether the part may use block erases (0: 4 KiB sector erases only, as
// before block erases were modeled).
void BM_ReclaimFullStore(benchmark::State& state) {
  uint32_t storeSize = static_cast<uint32_t>(state.range(0));
  const bool blockErases = state.range(1) != 0;
  unsigned live = 0;
  std::vector<UINT8> full = FullStore(storeSize, &live);
  torture::SimNvPlatform p(2, storeSize);
  sim::FlashCounters total;
  uint64_t iterations = 0;
  uint64_t liveBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.Boot(full);
    p.Part().SetEraseCommands(blockErases ? sim::kAllEraseCommands : sim::kSectorEraseOnly);
    p.Part().ResetCounters();
    state.ResumeTiming();
    // One more update of a 100-byte variable: it does not fit, so the store is reclaimed.
    EFI_STATUS s = p.Set(VarName(1), kBenchGuid, kAttributes, Data(100, 7));
    state.PauseTiming();
    if (s != EFI_SUCCESS) state.SkipWithError("the update that reclaims failed");
    if (p.Part().Counters().eraseOperations == 0) state.SkipWithError("the update did not reclaim");
    const sim::FlashCounters& c = p.Part().Counters();
    total += c;
    ++iterations;
    liveBytes = LiveBytes(p.d()->core.storeList.nvStore);
    state.ResumeTiming();
  }
  ReportFlash(state, total, iterations);
  const sim::FlashCounters floor = PhysicalFloor(storeSize, liveBytes);
  const double n = static_cast<double>(std::max<uint64_t>(iterations, 1));
  const double typical = sim::FlashTiming::Typical().Model(total).Total() / n;
  const double maximum = sim::FlashTiming::Maximum().Model(total).Total() / n;
  const double floorTypical = sim::FlashTiming::Typical().Model(floor).Total();
  const double floorMaximum = sim::FlashTiming::Maximum().Model(floor).Total();
  state.counters["live_variables"] = live;
  state.counters["live_bytes"] = static_cast<double>(liveBytes);
  state.counters["floor_ms"] = floorTypical * 1000;
  state.counters["floor_ms_max"] = floorMaximum * 1000;
  state.counters["over_floor_pct"] = (typical / floorTypical - 1) * 100;
  state.counters["over_floor_pct_max"] = (maximum / floorMaximum - 1) * 100;
  state.SetLabel(blockErases ? "block erases" : "sector erases only");
}
BENCHMARK(BM_ReclaimFullStore)
    ->ArgNames({"bytes", "block_erases"})
    ->ArgsProduct({{64 << 10, 256 << 10}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The room of QueryVariableInfo measured by one walk over the records (how the service answered before it
// kept running totals, and how it still sets them), and on a compacted copy, as it was answered before
// that: arguments store size, and 1 for the walk, 0 for the copy.
void BM_QueryVariableInfoFullStore(benchmark::State& state) {
  uint32_t storeSize = static_cast<uint32_t>(state.range(0));
  const bool walk = state.range(1) != 0;
  unsigned live = 0;
  torture::SimNvPlatform p(2, storeSize);
  p.Boot(FullStore(storeSize, &live));
  UINT64 remaining = 0;
  for (auto _ : state) {
    EFI_STATUS s = walk ? MeasureCompactedRoom(p.d(), p.NvStore(), &remaining)
                        : MeasureCompactedRoomByCopy(p.d(), p.NvStore(), &remaining);
    if (s != EFI_SUCCESS) state.SkipWithError("QueryVariableInfo failed");
    benchmark::DoNotOptimize(remaining);
  }
  state.counters["remaining"] = static_cast<double>(remaining);
  state.counters["live_variables"] = live;
  state.SetLabel(walk ? "one walk" : "compacted copy");
}
BENCHMARK(BM_QueryVariableInfoFullStore)
    ->ArgNames({"bytes", "walk"})
    ->ArgsProduct({{64 << 10, 256 << 10}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// QueryVariableInfo as the service answers it: from the store's running totals.
void BM_QueryVariableInfoTotals(benchmark::State& state) {
  uint32_t storeSize = static_cast<uint32_t>(state.range(0));
  unsigned live = 0;
  torture::SimNvPlatform p(2, storeSize);
  p.Boot(FullStore(storeSize, &live));
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  UINT64 walked = 0;
  if (MeasureCompactedRoom(p.d(), p.NvStore(), &walked) != EFI_SUCCESS) state.SkipWithError("the walk failed");
  for (auto _ : state) {
    EFI_STATUS s = QueryVariableInfo(p.d(), kAttributes, &maxStorage, &remaining, &maxVariable);
    if (s != EFI_SUCCESS) state.SkipWithError("QueryVariableInfo failed");
    benchmark::DoNotOptimize(remaining);
  }
  if (remaining != walked) state.SkipWithError("the totals differ from the walk");
  state.counters["remaining"] = static_cast<double>(remaining);
  state.counters["live_variables"] = live;
}
BENCHMARK(BM_QueryVariableInfoTotals)->ArgNames({"bytes"})->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

// Flash wear: 10,000 updates of one 100-byte variable in a 64 KiB two-bank store.
void BM_WearTenThousandUpdates(benchmark::State& state) {
  constexpr unsigned kUpdates = 10000;
  sim::FlashCounters last;
  for (auto _ : state) {
    torture::SimNvPlatform p(2, 64 << 10);
    p.Boot(p.FreshFlash());
    p.Part().ResetCounters();
    for (unsigned i = 0; i < kUpdates; ++i) p.Set(u"WearVar", kBenchGuid, kAttributes, Data(100, i));
    last = p.Part().Counters();
  }
  state.counters["erases_per_10000_updates"] = static_cast<double>(last.blocksErased);
  state.counters["erase_commands"] = static_cast<double>(last.EraseCommands());
  state.counters["max_erases_one_block"] =
      last.erasesPerBlock.empty() ? 0 : static_cast<double>(*std::max_element(last.erasesPerBlock.begin(), last.erasesPerBlock.end()));
  state.counters["bytes_programmed"] = static_cast<double>(last.bytesProgrammed);
  state.counters["program_ops"] = static_cast<double>(last.programOperations);
  state.counters["flash_s"] = sim::FlashTiming::Typical().Model(last).Total();
  state.counters["flash_s_max"] = sim::FlashTiming::Maximum().Model(last).Total();
}
BENCHMARK(BM_WearTenThousandUpdates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
