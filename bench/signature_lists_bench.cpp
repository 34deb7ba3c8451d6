// Cost of the key-database checks: one certificate parse, a payload of X.509 lists, and the in-place
// removal of known hashes from a dbx-sized append.
#include <benchmark/benchmark.h>

#include "auth/certificate_parser.h"
#include "harness/der_builder.h"
#include "harness/esl_builder.h"
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "base/cert_arena.h"
#include "harness/sim_driver.h"

namespace {

using dertest::Bytes;

Bytes TypicalCertificate() { return dertest::CertParts{}.Build(); }

// Twenty attributes of 64 bytes in both names: the parser copies every string into the arena.
Bytes NameHeavyCertificate() {
  dertest::CertParts p;
  Bytes rdns;
  for (int i = 0; i < 20; ++i) {
    const Bytes rdn = dertest::Rdn("2.5.4.3", std::string(64, static_cast<char>('a' + i)));
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  p.issuer = dertest::Tlv(0x30, rdns);
  p.subject = p.issuer;
  return p.Build();
}

void ParseOne(benchmark::State& state, const Bytes& der) {
  simtest::SimDriver sim;
  for (auto _ : state) {
    ArenaReset(sim.d());
    benchmark::DoNotOptimize(ParseCertificate(sim.d(), der.data(), der.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void BM_ParseTypicalCertificate(benchmark::State& state) { ParseOne(state, TypicalCertificate()); }
void BM_ParseNameHeavyCertificate(benchmark::State& state) { ParseOne(state, NameHeavyCertificate()); }

void BM_ValidateX509Lists(benchmark::State& state) {
  simtest::SimDriver sim;
  Bytes payload;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const Bytes list = esltest::List(gEfiCertX509Guid, {{esltest::Owner(1), TypicalCertificate()}}).Build();
    payload.insert(payload.end(), list.begin(), list.end());
  }
  for (auto _ : state) {
    UINTN count = 0;
    benchmark::DoNotOptimize(ValidateSignatureLists(sim.d(), payload.data(), payload.size(), &count));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An append of n SHA-256 hashes of which every other one is already stored among n stored hashes.
void BM_RemoveKnownHashes(benchmark::State& state) {
  const int64_t n = state.range(0);
  esltest::List stored, incoming;
  for (int64_t i = 0; i < n; ++i) {
    Bytes hash(32, 0);
    for (int b = 0; b < 8; ++b) hash[b] = static_cast<uint8_t>(i >> (8 * (b % 4)));
    stored.entries.push_back({esltest::Owner(1), hash});
    hash[31] = static_cast<uint8_t>(i & 1);  // odd entries differ from every stored one
    incoming.entries.push_back({esltest::Owner(2), hash});
  }
  const Bytes storedBytes = stored.Build();
  const Bytes incomingBytes = incoming.Build();
  Bytes work = incomingBytes;
  for (auto _ : state) {
    state.PauseTiming();
    work = incomingBytes;
    state.ResumeTiming();
    UINTN size = work.size();
    benchmark::DoNotOptimize(RemoveKnownSignatures(work.data(), &size, storedBytes.data(), storedBytes.size()));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_ParseTypicalCertificate);
BENCHMARK(BM_ParseNameHeavyCertificate);
BENCHMARK(BM_ValidateX509Lists)->Arg(1)->Arg(64);
BENCHMARK(BM_RemoveKnownHashes)->Arg(64)->Arg(512);

}  // namespace
