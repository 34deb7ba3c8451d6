// Arbitrary bytes as variable-entry HOBs: the input is cut into HOB payloads (a 16-bit length, then
// that many bytes), each gathered from an exactly sized heap copy, so that AddressSanitizer sees any
// read outside an entry's HOB data; then the same payloads go into the platform's HOB list and the
// whole gathering runs with a writer that reads every byte it is given and checks the gathered
// layout (the count, entries back to back, each name terminated inside its entry, no duplicate).
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/pre_smm_import.h"
#include "driver_state.h"
#include "entry/constructor_list.h"
#include "harness/sim_driver.h"
#include "platform/platform.h"
#include "platform/pre_smm_variables.h"

namespace {

// One driver instance on its own platform, with the constructor list run, for the whole fuzzing run.
simtest::SimDriver& Booted() {
  static simtest::SimDriver instance;
  return instance;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

size_t NameBytes(const uint8_t* name, size_t limit) {
  for (size_t at = 0; at + 2 <= limit; at += 2) {
    if (Get16(name + at) == 0) return at + 2;
  }
  __builtin_trap();  // an entry whose name is not terminated inside it was gathered
}

EFI_STATUS CheckGathered(VarDriver*, CHAR16* name, EFI_GUID*, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || name[0] == 0 || attributes != PEI_VARIABLE_STORE_ATTRIBUTES) __builtin_trap();
  if (dataSize < 2 || dataSize > PEI_VARIABLE_STORE_MAX_SIZE) __builtin_trap();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const size_t count = Get16(bytes);
  size_t at = 2, seen = 0;
  std::vector<std::pair<size_t, size_t>> entries;
  while (at < dataSize) {
    if (dataSize - at < PEI_ENTRY_HEADER_SIZE) __builtin_trap();
    const size_t length = Get16(bytes + at);
    if (length > dataSize - at - PEI_ENTRY_HEADER_SIZE) __builtin_trap();
    const size_t name = NameBytes(bytes + at + PEI_ENTRY_HEADER_SIZE, length);
    for (const auto& e : entries) {
      if (std::memcmp(bytes + e.first + 2, bytes + at + 2, 16) == 0 && e.second == name &&
          std::memcmp(bytes + e.first + PEI_ENTRY_HEADER_SIZE, bytes + at + PEI_ENTRY_HEADER_SIZE, name) == 0) {
        __builtin_trap();  // a duplicate was gathered
      }
    }
    entries.push_back({at, name});
    at += PEI_ENTRY_HEADER_SIZE + length;
    ++seen;
  }
  if (at != dataSize || seen != count) __builtin_trap();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simtest::SimDriver& instance = Booted();
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t at = 0; at + 2 <= size && payloads.size() < 64;) {
    size_t length = Get16(data + at);
    at += 2;
    if (length > size - at) length = size - at;
    payloads.emplace_back(data + at, data + at + length);
    at += length;
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[PEI_VARIABLE_STORE_MAX_SIZE]);
  PeiEntryGathering gathering = {buffer.get(), PEI_VARIABLE_STORE_COUNT_SIZE, 0};
  for (const std::vector<uint8_t>& p : payloads) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.empty() ? 1 : p.size()]);
    if (!p.empty()) std::memcpy(exact.get(), p.data(), p.size());
    if (PeiEntryGather(&gathering, exact.get(), p.size()) == EFI_OUT_OF_RESOURCES) break;
    if (gathering.used > PEI_VARIABLE_STORE_MAX_SIZE) __builtin_trap();
  }

  sim::HobListBuilder& hobs = instance.platform().Hobs();
  hobs.Clear();
  for (const std::vector<uint8_t>& p : payloads) {
    if (p.size() + 24 > 0xFFF8) continue;
    hobs.AddGuidHob(sim::kPeiVariableEntryHobName, p.data(), p.size());
  }
  const size_t boot = instance.platform().LiveBootAllocations();
  GatherPeiVariableEntries(instance.d(), CheckGathered);
  if (instance.platform().LiveBootAllocations() != boot) __builtin_trap();
  return 0;
}
