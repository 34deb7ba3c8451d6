// The alternative layout (alternative_layout.h) on the same flash part and timing model as our
// store, with the workloads of flash_write_bench.cpp and reclaim_bench.cpp and the same counter
// names, so that the two can be set side by side: per create, update and delete; a reclaim of a full
// store; 10,000 updates of one 100-byte variable in a 64 KiB store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_workload.h"
#include "alternative_layout.h"
#include "platform/flash_part.h"

namespace {

constexpr uint64_t kFlashBase = 0xFF800000;

// A part holding the store at offset 0 and its spare right after it.
struct Rig {
  explicit Rig(size_t size) : part(kFlashBase, 2 * size), store(part, 0, size, size) { store.Format(); }
  sim::FlashPart part;
  alternative::Store store;
};

void Report(benchmark::State& state, const sim::FlashCounters& c, double writes) {
  state.counters["bytes_programmed"] = static_cast<double>(c.bytesProgrammed) / writes;
  state.counters["program_ops"] = static_cast<double>(c.programOperations) / writes;
  state.counters["page_programs"] = static_cast<double>(c.pagePrograms) / writes;
  state.counters["erases"] = static_cast<double>(c.blocksErased) / writes;
  state.counters["erase_commands"] = static_cast<double>(c.EraseCommands()) / writes;
  state.counters["flash_ms"] = sim::FlashTiming::Typical().Model(c).Total() * 1000 / writes;
  state.counters["flash_ms_max"] = sim::FlashTiming::Maximum().Model(c).Total() * 1000 / writes;
  state.counters["modeled_flash_us"] = sim::FlashTiming::Typical().Model(c).Total() * 1e6 / writes;
}

enum class WriteKind { Create, Update, Delete };

void AlternativeWrite(benchmark::State& state, WriteKind kind) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> oldData(size, 0x11), newData(size, 0x22);
  sim::FlashCounters total;
  double writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Rig rig(0x40000);
      rig.store.Set(u"Neighbour", std::vector<uint8_t>(32, 0x33));
      if (kind != WriteKind::Create) rig.store.Set(u"BenchVar", oldData);
      rig.part.ResetCounters();
      state.ResumeTiming();
      const bool ok = kind == WriteKind::Delete ? rig.store.Delete(u"BenchVar") : rig.store.Set(u"BenchVar", newData);
      state.PauseTiming();
      if (!ok) state.SkipWithError("the write failed");
      total += rig.part.Counters();
      ++writes;
    }
    state.ResumeTiming();
  }
  if (writes > 0) Report(state, total, writes);
}

void BM_AlternativeCreate(benchmark::State& state) { AlternativeWrite(state, WriteKind::Create); }
void BM_AlternativeUpdate(benchmark::State& state) { AlternativeWrite(state, WriteKind::Update); }
void BM_AlternativeDelete(benchmark::State& state) { AlternativeWrite(state, WriteKind::Delete); }
BENCHMARK(BM_AlternativeCreate)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);
BENCHMARK(BM_AlternativeUpdate)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);
BENCHMARK(BM_AlternativeDelete)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);

using benchwork::Data;
using benchwork::VarName;

// The reclaim of a full store: the same live variables as BM_ReclaimFullStore (half the store in
// 100-byte variables), updated round by round until the next update does not fit; that update is
// measured.
void BM_AlternativeReclaimFullStore(benchmark::State& state) {
  const size_t storeSize = static_cast<size_t>(state.range(0));
  const unsigned live = static_cast<unsigned>(storeSize / 2 / 130);
  sim::FlashCounters total;
  double reclaims = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(storeSize);
    for (unsigned i = 0; i < live; ++i) rig.store.Set(VarName(i), Data(100, i));
    unsigned round = 1;
    while (rig.store.FreeBytes() >= alternative::RecordSize(VarName(round % live).size(), 100)) {
      rig.store.Set(VarName(round % live), Data(100, round + 1000));
      ++round;
    }
    rig.part.ResetCounters();
    const uint64_t before = rig.store.Reclaims();
    state.ResumeTiming();
    rig.store.Set(VarName(round % live), Data(100, 7));
    state.PauseTiming();
    if (rig.store.Reclaims() != before + 1) state.SkipWithError("the update did not reclaim");
    total += rig.part.Counters();
    ++reclaims;
    state.ResumeTiming();
  }
  if (reclaims > 0) Report(state, total, reclaims);
  state.counters["live_variables"] = live;
}
BENCHMARK(BM_AlternativeReclaimFullStore)->ArgNames({"bytes"})->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

void BM_AlternativeWearTenThousandUpdates(benchmark::State& state) {
  constexpr unsigned kUpdates = 10000;
  sim::FlashCounters last;
  for (auto _ : state) {
    Rig rig(64 << 10);
    rig.part.ResetCounters();
    for (unsigned i = 0; i < kUpdates; ++i) rig.store.Set(u"WearVar", Data(100, i));
    last = rig.part.Counters();
  }
  state.counters["erases_per_10000_updates"] = static_cast<double>(last.blocksErased);
  state.counters["erase_commands"] = static_cast<double>(last.EraseCommands());
  state.counters["max_erases_one_block"] =
      static_cast<double>(*std::max_element(last.erasesPerBlock.begin(), last.erasesPerBlock.end()));
  state.counters["bytes_programmed"] = static_cast<double>(last.bytesProgrammed);
  state.counters["program_ops"] = static_cast<double>(last.programOperations);
  state.counters["flash_s"] = sim::FlashTiming::Typical().Model(last).Total();
  state.counters["flash_s_max"] = sim::FlashTiming::Maximum().Model(last).Total();
}
BENCHMARK(BM_AlternativeWearTenThousandUpdates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
