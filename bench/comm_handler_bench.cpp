// What the communication buffer costs: each request of the peer sent through it (built, placed in
// boot-services memory, validated, copied into SMRAM, answered, decoded) against the same operation
// called directly in SMM, on a service booted through the module entry with 1,000 variables of 100 bytes.
// The names are spread over the name index's buckets as firmware names are (the workload of the direct
// GetVariable benchmarks); the ...OneBucket benchmarks use names that all start with the same letter,
// the worst case of an index bucketed by the first character.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_workload.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/peer_client.h"
#include "smm/variable_comm_handler.h"
#include "update/query_variable_info.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A3F1C20, 0x7B44, 0x4E0D, {0x9A, 0x61, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
constexpr UINT32 kNv = 0x07;
constexpr UINT32 kVolatile = 0x06;
// The store of the per-request figures: 1,000 variables of 100 bytes.
constexpr size_t kVariables = 1000;
constexpr size_t kDataSize = 100;

enum class Names { Firmware, OneBucket };

// "Var0" ... "Var999": one bucket of the name index.
std::u16string OneBucketName(size_t i) {
  const std::string n = "Var" + std::to_string(i);
  return std::u16string(n.begin(), n.end());
}

struct Service {
  std::unique_ptr<harness::BootedPlatform> booted;
  std::vector<std::u16string> names;
  std::vector<EFI_GUID> guids;
  explicit Service(Names kind) {
    harness::BootOptions options;
    options.layout.storeSize = 0x40000;
    booted = std::make_unique<harness::BootedPlatform>(harness::FormattedFlash(options.layout), options);
    if (EFI_ERROR(booted->Boot())) std::abort();
    const std::vector<uint8_t> data(kDataSize, 0x5A);
    for (size_t i = 0; i < kVariables; ++i) {
      names.push_back(kind == Names::Firmware ? benchwork::FirmwareName(i) : OneBucketName(i));
      guids.push_back(kind == Names::Firmware ? benchwork::FirmwareGuid(kVendor, i) : kVendor);
      if (EFI_ERROR(booted->Client().SetVariable(names[i], guids[i], kNv, data))) std::abort();
    }
  }
  VarDriver* d() { return booted->d(); }
  sim::PeerClient& client() { return booted->Client(); }
};

Service& Shared(Names kind = Names::Firmware) {
  if (kind == Names::OneBucket) {
    static Service oneBucket(Names::OneBucket);
    return oneBucket;
  }
  static Service service(Names::Firmware);
  return service;
}

void CountRequests(benchmark::State& state) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations())); }

// One iteration reads every variable once, so that a count per request is the average over the store.
void GetVariableDirect(benchmark::State& state) {
  Service& s = Shared();
  UINT8 data[kDataSize];
  for (auto _ : state) {
    for (size_t i = 0; i < kVariables; ++i) {
      UINTN size = sizeof data;
      UINT32 attributes = 0;
      benchmark::DoNotOptimize(GetVariable(s.d(), s.names[i].data(), &s.guids[i], &attributes, &size, data));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kVariables));
}

void GetVariableThroughBufferOf(benchmark::State& state, Names kind) {
  Service& s = Shared(kind);
  std::vector<uint8_t> data;
  for (auto _ : state) {
    for (size_t i = 0; i < kVariables; ++i) {
      uint64_t size = kDataSize;
      uint32_t attributes = 0;
      EFI_STATUS status = s.client().GetVariable(s.names[i], s.guids[i], &attributes, &size, &data);
      if (status != EFI_SUCCESS || size != kDataSize) state.SkipWithError("unexpected GetVariable result");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kVariables));
}

void GetVariableThroughBuffer(benchmark::State& state) { GetVariableThroughBufferOf(state, Names::Firmware); }
void GetVariableThroughBufferOneBucket(benchmark::State& state) { GetVariableThroughBufferOf(state, Names::OneBucket); }

// One full enumeration per iteration.
void GetNextVariableNameDirect(benchmark::State& state) {
  Service& s = Shared();
  for (auto _ : state) {
    CHAR16 name[128] = {0};
    EFI_GUID guid{};
    UINTN size = sizeof name;
    while (GetNextVariableName(s.d(), &size, name, &guid) == EFI_SUCCESS) size = sizeof name;
  }
  CountRequests(state);
}

void GetNextVariableNameThroughBuffer(benchmark::State& state) {
  Service& s = Shared();
  for (auto _ : state) {
    std::u16string name;
    EFI_GUID guid{};
    uint64_t size = 256;
    while (s.client().GetNextVariableName(&size, &name, &guid) == EFI_SUCCESS) size = 256;
  }
  CountRequests(state);
}

// A rewrite with the same data: the whole write path, no flash program.
void SetVariableDirect(benchmark::State& state) {
  Service& s = Shared();
  std::u16string name = s.names[1];
  std::vector<uint8_t> data(kDataSize, 0x5A);
  EFI_GUID guid = s.guids[1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.d()->comm.SetVariable(s.d(), name.data(), &guid, kNv, data.size(), data.data()));
  }
  CountRequests(state);
}

void SetVariableThroughBuffer(benchmark::State& state) {
  Service& s = Shared();
  const std::vector<uint8_t> data(kDataSize, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(s.client().SetVariable(s.names[1], s.guids[1], kNv, data));
  CountRequests(state);
}

// A volatile variable that changes every time: a record is written (and the volatile store reclaimed
// now and then) on both roads alike.
void SetVolatileDirect(benchmark::State& state) {
  Service& s = Shared();
  std::u16string name = u"Changing";
  EFI_GUID guid = kVendor;
  UINT8 value = 0;
  for (auto _ : state) {
    ++value;
    benchmark::DoNotOptimize(s.d()->comm.SetVariable(s.d(), name.data(), &guid, kVolatile, 1, &value));
  }
  CountRequests(state);
}

void SetVolatileThroughBuffer(benchmark::State& state) {
  Service& s = Shared();
  uint8_t value = 0;
  for (auto _ : state) {
    ++value;
    benchmark::DoNotOptimize(s.client().SetVariable(u"Changing", kVendor, kVolatile, std::span<const uint8_t>(&value, 1)));
  }
  CountRequests(state);
}

void QueryVariableInfoDirect(benchmark::State& state) {
  Service& s = Shared();
  for (auto _ : state) {
    UINT64 maximum = 0, remaining = 0, variable = 0;
    benchmark::DoNotOptimize(QueryVariableInfo(s.d(), kNv, &maximum, &remaining, &variable));
  }
  CountRequests(state);
}

void QueryVariableInfoThroughBuffer(benchmark::State& state) {
  Service& s = Shared();
  for (auto _ : state) {
    uint64_t maximum = 0, remaining = 0, variable = 0;
    benchmark::DoNotOptimize(s.client().QueryVariableInfo(kNv, &maximum, &remaining, &variable));
  }
  CountRequests(state);
}

// The least a request costs: a malformed one, refused after the validation and the length check.
void RefusedRequestThroughBuffer(benchmark::State& state) {
  Service& s = Shared();
  std::vector<uint8_t> request = sim::GetVariableRequest(u"Var1", kVendor, 4);
  request.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(s.client().Send(request).status);
  CountRequests(state);
}

BENCHMARK(GetVariableDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetVariableThroughBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetVariableThroughBufferOneBucket)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetNextVariableNameDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetNextVariableNameThroughBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(SetVariableDirect);
BENCHMARK(SetVariableThroughBuffer);
BENCHMARK(SetVolatileDirect);
BENCHMARK(SetVolatileThroughBuffer);
BENCHMARK(QueryVariableInfoDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(QueryVariableInfoThroughBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(RefusedRequestThroughBuffer);

}  // namespace
