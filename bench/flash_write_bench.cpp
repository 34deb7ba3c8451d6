// Flash cost of the four kinds of SetVariable on a flash-backed NV store: bytes programmed, program
// operations, erases (from the flash part's counters, which are deterministic) and the modeled flash
// time with the timing model's default figures (a common 128 Mbit SPI NOR part: page program 0.7 ms
// per 256 bytes, first byte 30 us, 4 KiB sector erase 45 ms, reads at 50 MB/s). The CPU time that
// Google Benchmark reports is the driver's own work on the simulated platform.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/flash_part.h"
#include "harness/flash_nv_rig.h"

namespace {

const EFI_GUID kBenchGuid = {0xBE4C0001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNv = 0x07;

enum class WriteKind { Create, Update, Append, Delete };

void FlashWrite(benchmark::State& state, WriteKind kind) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> oldData(size, 0x11), newData(size, 0x22);
  sim::FlashCounters total;
  double modeledSeconds = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      updatetest::FlashNvRig rig(0x40000);
      // A store in use: another variable under the same GUID, and the target unless it is created.
      rig.Set(u"Neighbour", kBenchGuid, kNv, std::vector<uint8_t>(32, 0x33));
      if (kind != WriteKind::Create) rig.Set(u"BenchVar", kBenchGuid, kNv, oldData);
      rig.part().ResetCounters();
      state.ResumeTiming();
      EFI_STATUS status = EFI_SUCCESS;
      switch (kind) {
        case WriteKind::Create:
        case WriteKind::Update:
          status = rig.Set(u"BenchVar", kBenchGuid, kNv, newData);
          break;
        case WriteKind::Append:
          status = rig.Set(u"BenchVar", kBenchGuid, kNv | EFI_VARIABLE_APPEND_WRITE, newData);
          break;
        case WriteKind::Delete:
          status = rig.Set(u"BenchVar", kBenchGuid, 0, {});
          break;
      }
      state.PauseTiming();
      if (status != EFI_SUCCESS) state.SkipWithError("SetVariable failed");
      const sim::FlashCounters& c = rig.part().Counters();
      total += c;
      modeledSeconds += sim::FlashTiming{}.Model(c).Total();
      ++writes;
    }
    state.ResumeTiming();
  }
  if (writes == 0) return;
  auto perWrite = [&](double v) { return benchmark::Counter(v / static_cast<double>(writes)); };
  state.counters["bytes_programmed"] = perWrite(static_cast<double>(total.bytesProgrammed));
  state.counters["program_ops"] = perWrite(static_cast<double>(total.programOperations));
  state.counters["page_programs"] = perWrite(static_cast<double>(total.pagePrograms));
  state.counters["erases"] = perWrite(static_cast<double>(total.blocksErased));
  state.counters["flash_reads"] = perWrite(static_cast<double>(total.readOperations));
  state.counters["modeled_flash_us"] = perWrite(modeledSeconds * 1e6);
  state.counters["flash_ms"] = perWrite(modeledSeconds * 1e3);
  state.counters["flash_ms_max"] = perWrite(sim::FlashTiming::Maximum().Model(total).Total() * 1e3);
}

void BM_FlashCreate(benchmark::State& state) { FlashWrite(state, WriteKind::Create); }
void BM_FlashUpdate(benchmark::State& state) { FlashWrite(state, WriteKind::Update); }
void BM_FlashAppend(benchmark::State& state) { FlashWrite(state, WriteKind::Append); }
void BM_FlashDelete(benchmark::State& state) { FlashWrite(state, WriteKind::Delete); }

BENCHMARK(BM_FlashCreate)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);
BENCHMARK(BM_FlashUpdate)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);
BENCHMARK(BM_FlashAppend)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);
BENCHMARK(BM_FlashDelete)->Arg(16)->Arg(100)->Arg(1000)->Iterations(50);

}  // namespace
