// A sequence of writes on a flash-backed NV store, checked against a model of what the store must hold.
// Each input boots the store layers (constructor list and store set-up) from a flash part (one or two
// banks) whose main bank holds a formatted store with the input's records over its record area and the
// input's GUID table at its end, reads what that store holds into the model, then runs the input's
// operations: SetVariable with names, GUIDs, attributes, sizes and data from the input, deletes,
// appends, restarts (tear-down and store set-up on the same flash) and full comparisons. After every
// write: one that answered success reads back, one that failed changed nothing, every SMM allocation
// it took is given back, and the NV image equals the bank it came from. A write that went through a
// reclaim may have dropped variables of the store it rebuilt (the second, filtered attempt does so on
// purpose); everything the store still holds must be unchanged. At the end and after each restart the
// store lists exactly the model's variables, each reading as the model says, and a restart keeps every
// non-volatile one.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_certificate_seeds.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace {

using fuzzseed::Check;
using fuzzseed::Reader;

using Bytes = std::vector<uint8_t>;

const EFI_GUID* const kGuids[] = {&simtest::kGuidA, &simtest::kGuidB};
const char16_t* const kNames[] = {u"A", u"Config", u"BootNext", u"LongVariableName0123456789", u"Gr\u00fc\u00dfe",
                                  u"\u540d\u524d", u"x"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
// Valid and invalid combinations: NV+BS+RT, NV+BS, BS+RT, BS, RT alone, none, a hardware-error record,
// time-based authenticated, NV alone, NV+BS+RT+append.
constexpr UINT32 kAttributes[] = {0x07, 0x03, 0x06, 0x02, 0x04, 0x00, 0x0F, 0x27, 0x01, 0x47};
constexpr size_t kAttributeCount = sizeof kAttributes / sizeof kAttributes[0];
constexpr uint64_t kSmallStore = 0x2000;

enum Op : uint8_t { kSet0, kSet1, kSet2, kDelete, kAppend, kRestart, kCompare, kSetRaw };

struct Value {
  UINT32 attributes;
  Bytes data;
  bool operator==(const Value&) const = default;
};
using Key = std::pair<std::u16string, EFI_GUID>;
struct KeyLess {
  bool operator()(const Key& a, const Key& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::memcmp(&a.second, &b.second, sizeof(EFI_GUID)) < 0;
  }
};
using Model = std::map<Key, Value, KeyLess>;

bool Same(const Model& a, const Model& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return !KeyLess()(x.first, y.first) && !KeyLess()(y.first, x.first) && x.second == y.second;
         });
}

std::optional<Value> Read(harness::BootedPlatform& booted, const Key& key) {
  UINT32 attributes = 0;
  std::optional<Bytes> data = booted.Get(key.first, key.second, &attributes);
  if (!data) return std::nullopt;
  return Value{attributes, *data};
}

// Everything the store lists, each read; a listed variable that does not read is a finding, unless
// `unreadable` is given (the store as the input made it, where a damaged chain may list a variable
// whose data cannot be located).
Model ReadAll(harness::BootedPlatform& booted, bool* unreadable = nullptr) {
  Model all;
  for (const Key& key : booted.List()) {
    std::optional<Value> value = Read(booted, key);
    if (!value && unreadable != nullptr) {
      *unreadable = true;
      continue;
    }
    Check(value.has_value());
    all[key] = *value;
  }
  return all;
}

// The variable named by the input: one of the fixed names, or (bit 7) 1 to 8 characters from the input.
Key Name(Reader& in) {
  const uint8_t b = in.Byte();
  const EFI_GUID& guid = *kGuids[(b >> 6) & 1];
  if ((b & 0x80) == 0) return {kNames[(b & 0x3F) % kNameCount], guid};
  std::u16string name;
  const size_t length = 1 + (b & 0x07);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = in.Byte();
    name.push_back(c < 0x20 ? static_cast<char16_t>(0x41 + c) : c < 0xF0 ? c : static_cast<char16_t>(0x4E00 + c));
  }
  return {name, guid};
}

Bytes Data(Reader& in) {
  const uint8_t s = in.Byte();
  const uint8_t pattern = in.Byte();
  const size_t size = (s & 0x80) != 0 ? static_cast<size_t>(s & 0x7F) * 32 : s;
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(pattern + i * 7);
  return data;
}

// What a successful SetVariable leaves for the key: a request with boot-service access that appends or
// carries data (under non-zero attributes) writes; every other request deletes.
void Apply(Model& model, const Key& key, UINT32 attributes, const Bytes& data) {
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool writes = (append || (!data.empty() && attributes != 0)) && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  auto it = model.find(key);
  if (!writes) {
    model.erase(key);
  } else if (append && it != model.end()) {
    it->second.data.insert(it->second.data.end(), data.begin(), data.end());
  } else {
    model[key] = {stored, data};  // an append of nothing to a missing variable stores it empty
  }
}

// The NV image equals the bank it was loaded from, as the flash holds it now.
bool ImageFollowsFlash(harness::BootedPlatform& booted) {
  const VarStoreInfo* nv = booted.NvStore();
  const uint64_t bank = booted.d()->update.flashStoreAccess.mainBank;
  const auto contents = booted.part().Contents();
  if (bank < booted.FlashBase() || bank - booted.FlashBase() + nv->size > contents.size()) return false;
  return std::memcmp(contents.data() + (bank - booted.FlashBase()), nv->base, nv->size) == 0;
}

// Where a store's records end, which bank holds it and how many erases the flash has seen: a write
// that erased, moved to the other bank or left the records ending earlier went through a reclaim.
struct StoreMark {
  uint64_t end;
  uint64_t bank;
  uint64_t erases;
};
StoreMark Mark(harness::BootedPlatform& booted, const VarStoreInfo* store) {
  const bool nv = store == booted.NvStore();
  return {static_cast<uint64_t>(store->freePtr - store->base), nv ? booted.d()->update.flashStoreAccess.mainBank : 0,
          nv ? booted.part().Counters().eraseOperations : 0};
}
bool Rebuilt(const StoreMark& before, const StoreMark& after) {
  return after.end < before.end || after.bank != before.bank || after.erases != before.erases;
}

// A reclaim keeps every variable it copies unchanged; when the store cannot take the write even
// compacted, the second attempt keeps only the variables its keep rule accepts (preserved names and
// GUIDs, variables with defaults: none of this target's own) and drops the rest of that store.
void AfterReclaim(harness::BootedPlatform& booted, Model& model, bool nvStore, const Key& written) {
  const Model now = ReadAll(booted);
  Check((model.find(written) == model.end()) == (now.find(written) == now.end()));
  for (const auto& [key, value] : now) {
    auto it = model.find(key);
    Check(it != model.end() && it->second == value);
  }
  for (const auto& [key, value] : model) {
    if (now.find(key) == now.end()) Check(((value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nvStore);
  }
  model = now;
}

void DropVolatile(Model& model) {
  std::erase_if(model, [](const auto& entry) { return (entry.second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}

void Restart(harness::BootedPlatform& booted, Model& model) {
  booted.ShutDown();
  Check(booted.Boot() == EFI_SUCCESS);
  DropVolatile(model);
  const Model now = ReadAll(booted);
  Check(Same(now, model));
}

// Encodes seed inputs: the head, then operations.
struct SeedWriter {
  Bytes bytes;
  SeedWriter(uint8_t control, const Bytes& records, const Bytes& guidTable) {
    bytes = {control, static_cast<uint8_t>(records.size()), static_cast<uint8_t>(records.size() >> 8)};
    bytes.insert(bytes.end(), records.begin(), records.end());
    bytes.push_back(static_cast<uint8_t>(guidTable.size()));
    bytes.insert(bytes.end(), guidTable.begin(), guidTable.end());
  }
  SeedWriter& Set(Op op, uint8_t name, uint8_t attributes, uint8_t size, uint8_t pattern) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(op), name, attributes, size, pattern});
    return *this;
  }
  SeedWriter& Do(Op op) {
    bytes.push_back(op);
    return *this;
  }
};

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  SeedWriter basic(0, {}, {});
  basic.Set(kSet0, 0, 0, 4, 1).Set(kSet1, 1, 2, 8, 2).Set(kAppend, 0, 0, 3, 3).Set(kDelete, 1, 2, 0, 0);
  basic.Do(kRestart).Do(kCompare);
  seeds.push_back(basic.bytes);

  // A store that holds variables already: an ASCII and a UTF-16 name, an update chain, a deleted head.
  simtest::StoreBuilder store(kSmallStore);
  const size_t config = store.Add(u"Config", simtest::kGuidA, {1, 2, 3, 4});
  simtest::UpdateDescription update;
  update.data = {5, 6, 7, 8};
  store.AddUpdate(config, update);
  store.Add(u"Gr\u00fc\u00dfe", simtest::kGuidB, {9});
  const size_t gone = store.Add(u"x", simtest::kGuidA, {0});
  store.Delete(gone);
  const Bytes& image = store.Image();
  const Bytes records(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(store.End()));
  const Bytes guids(image.end() - static_cast<std::ptrdiff_t>(16 * store.GuidCount()), image.end());
  SeedWriter held(0, records, guids);
  held.Set(kAppend, 1, 0, 2, 4).Set(kSet0, 0x45, 0, 0x81, 5).Set(kDelete, 1, 0, 0, 0).Do(kRestart).Do(kCompare);
  seeds.push_back(held.bytes);

  // Enough large writes to the same names to fill the small store several times over (reclaim), on two
  // banks.
  SeedWriter fill(1, {}, {});
  for (uint8_t i = 0; i < 24; ++i) fill.Set(i % 2 ? kSet0 : kSet1, static_cast<uint8_t>(i % 3), 0, 0x88, i);
  fill.Do(kRestart).Set(kSetRaw, 3, 0, 0, 0);
  seeds.push_back(fill.bytes);
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::WriteSeeds(*argc, *argv, Seeds());
  return 0;
}

// The platform each layout boots on, built once: its snapshot holds the platform and flash part after
// a first boot and tear-down, the HOBs and flash mapping published but no driver entered. An input
// restores it, puts its own flash image in the part and boots the store layers from that.
struct Built {
  std::unique_ptr<harness::BootedPlatform> booted;
  std::shared_ptr<const harness::BootedPlatform::Snapshot> beforeEntry;
};

harness::BootedPlatform& BuiltFor(const harness::BootOptions& options, unsigned layout, Bytes flash) {
  static Built built[4];
  Built& b = built[layout];
  if (b.booted != nullptr) {
    b.booted->ShutDown();
    if (b.booted->Restore(*b.beforeEntry)) {
      b.booted->part().Load(flash);
      return *b.booted;
    }
  }
  b.booted.reset();
  b.booted = std::make_unique<harness::BootedPlatform>(harness::FormattedFlash(options.layout), options);
  if (EFI_ERROR(b.booted->Boot())) __builtin_trap();
  b.booted->ShutDown();
  b.beforeEntry = b.booted->TakeSnapshot();
  b.booted->part().Load(flash);
  return *b.booted;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t control = in.Byte();
  harness::BootOptions options;
  options.fullEntry = false;
  options.layout.banks = (control & 0x01) != 0 ? 2 : 1;
  options.layout.storeSize = (control & 0x02) != 0 ? 0x8000 : kSmallStore;
  options.smramSize = 3u << 20;
  options.platform.timerReadyHob = true;
  // The main bank: a formatted store, the input's records from its first record on, the input's GUID
  // table ending at the store's end.
  Bytes flash = harness::FormattedFlash(options.layout);
  const size_t storeSize = options.layout.storeSize;
  const size_t first = StoreHeaderLengthBounded(flash.data(), flash.size()) + FFS_FILE_HEADER_SIZE;
  const size_t recordBytes = in.Word();
  for (size_t i = 0; i < recordBytes && in.More(); ++i) {
    const uint8_t b = in.Byte();
    if (first + i < storeSize) flash[first + i] = b;
  }
  const size_t tableBytes = in.Byte();
  for (size_t i = 0; i < tableBytes && in.More(); ++i) flash[storeSize - tableBytes + i] = in.Byte();

  harness::BootedPlatform& booted = BuiltFor(options, control & 0x03, std::move(flash));
  if (EFI_ERROR(booted.Boot())) return 0;
  bool unreadable = false;
  Model model = ReadAll(booted, &unreadable);
  if (unreadable) return 0;  // the writes are checked on stores that read
  Check(ImageFollowsFlash(booted));
  sim::Platform& platform = booted.platform();

  for (size_t ops = 0; in.More() && ops < 256; ++ops) {
    const Op op = static_cast<Op>(in.Byte() % 8);
    if (op == kRestart) {
      Restart(booted, model);
      continue;
    }
    if (op == kCompare) {
      Check(Same(ReadAll(booted), model));
      continue;
    }
    const Key key = Name(in);
    UINT32 attributes = op == kSetRaw ? in.Long() : kAttributes[in.Byte() % kAttributeCount];
    if (op == kAppend) attributes |= EFI_VARIABLE_APPEND_WRITE;
    const Bytes bytes = op == kDelete ? Bytes() : Data(in);
    const size_t allocations = platform.LiveSmmAllocations();
    const std::optional<Value> before = Read(booted, key);
    const StoreMark nvBefore = Mark(booted, booted.NvStore());
    const StoreMark volatileBefore = Mark(booted, booted.VolatileStore());
    const EFI_STATUS status = booted.Set(key.first, key.second, attributes, bytes);
    Check(platform.LiveSmmAllocations() == allocations);
    Check(ImageFollowsFlash(booted));
    if (status == EFI_SUCCESS) {
      Apply(model, key, attributes, bytes);
      const bool nvRebuilt = Rebuilt(nvBefore, Mark(booted, booted.NvStore()));
      if (nvRebuilt || Rebuilt(volatileBefore, Mark(booted, booted.VolatileStore()))) {
        AfterReclaim(booted, model, nvRebuilt, key);
      }
    }
    const std::optional<Value> after = Read(booted, key);
    if (status != EFI_SUCCESS) Check(after == before);
    auto expected = model.find(key);
    Check(expected == model.end() ? !after.has_value() : after == expected->second);
  }
  Check(Same(ReadAll(booted), model));
  Restart(booted, model);
  return 0;
}
