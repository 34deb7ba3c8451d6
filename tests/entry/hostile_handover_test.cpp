// The peer's hand-over comes from memory outside SMRAM and is not trusted: every range it names must
// lie outside SMRAM and must not wrap, and an NV image the entry is asked to commit must match the store
// and read as a clean store, or the store and the flash stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/entry_rig.h"
#include "platform/platform.h"
#include "update/banks.h"

namespace entrytest {
namespace {

constexpr size_t kExtraSmram = 0x20000;
constexpr uint8_t kPattern = 0xC3;

enum class Place { InSmram, StraddlesSmramStart, StraddlesSmramEnd, Wraps, Null };

// An address for a range of `size` bytes placed as asked, around the test's own SMRAM region (1).
uint64_t AddressFor(sim::Platform& p, Place place, uint64_t size) {
  const uint64_t base = reinterpret_cast<uint64_t>(p.SmramRegionBase(1));
  switch (place) {
    case Place::InSmram: return base;
    case Place::StraddlesSmramStart: return base - size / 2;
    case Place::StraddlesSmramEnd: return base + p.SmramRegionSize(1) - size / 2;
    case Place::Wraps: return std::numeric_limits<uint64_t>::max() - size / 2;
    case Place::Null: return 0;
  }
  return 0;
}

// What the hand-over names, with the size the service reads there.
struct Target {
  const char* label;
  uint64_t size;
  std::function<void(EntryRig&, uint64_t)> point;
};

const Target kTargets[] = {
    {"Context", PEER_CONTEXT_SIZE,
     [](EntryRig& r, uint64_t a) {
       r.peer().Record().PeerContext = a;
       r.peer().Publish();
     }},
    {"NvDescriptor", sizeof(VarStoreInfo), [](EntryRig& r, uint64_t a) { r.peer().SetContextNvStore(a); }},
    {"VolatilePair", sizeof(PeerVolatileStore), [](EntryRig& r, uint64_t a) { r.peer().SetContextVolatileStore(a); }},
    {"NvImage", kStoreSize,
     [](EntryRig& r, uint64_t a) { r.peer().NvDescriptor().base = reinterpret_cast<UINT8*>(static_cast<uintptr_t>(a)); }},
    {"VolatileImage", VOLATILE_STORE_SIZE, [](EntryRig& r, uint64_t a) { r.peer().VolatileStore().Address = a; }},
    {"SyncFlags", 2,
     [](EntryRig& r, uint64_t a) {
       r.peer().Record().SyncFlags = a;
       r.peer().Publish();
     }},
    {"CompletionFunction", 1,
     [](EntryRig& r, uint64_t a) {
       r.peer().Record().CompletionFunction = a;
       r.peer().Publish();
     }},
};

struct HostileCase {
  std::string label;
  std::function<void(EntryRig&)> make;
};

std::vector<HostileCase> HostileCases() {
  const std::pair<Place, const char*> places[] = {{Place::InSmram, "InSmram"},
                                                  {Place::StraddlesSmramStart, "StraddlesSmramStart"},
                                                  {Place::StraddlesSmramEnd, "StraddlesSmramEnd"},
                                                  {Place::Wraps, "Wraps"},
                                                  {Place::Null, "Null"}};
  std::vector<HostileCase> cases;
  for (const Target& t : kTargets) {
    for (const auto& [place, name] : places) {
      const bool straddles = place == Place::StraddlesSmramStart || place == Place::StraddlesSmramEnd;
      if (straddles && t.size < 2) continue;  // a one-byte range cannot straddle an edge
      cases.push_back({std::string(t.label) + name, [&t, place = place](EntryRig& r) {
                         t.point(r, AddressFor(r.platform(), place, t.size));
                       }});
    }
  }
  // Ranges that start in the peer's memory and wrap by their size.
  cases.push_back({"NvImageSizeWraps", [](EntryRig& r) {
                     r.peer().NvDescriptor().size = std::numeric_limits<uint64_t>::max() -
                                                    reinterpret_cast<uint64_t>(r.peer().NvImage().data()) + 0x10;
                   }});
  cases.push_back({"VolatileImageSizeWraps", [](EntryRig& r) {
                     r.peer().VolatileStore().Size =
                         std::numeric_limits<uint64_t>::max() - r.peer().VolatileStore().Address + 0x10;
                   }});
  cases.push_back({"NvImageEmpty", [](EntryRig& r) { r.peer().NvDescriptor().size = 0; }});
  return cases;
}

// The test's SMRAM region and the host memory right around it, filled with a pattern.
struct Watched {
  uint8_t* start;
  size_t size;
};

Watched AroundRegion(sim::Platform& p) {
  const size_t guard = p.SmramGuardSize();
  return {p.MemoryBelowSmram(1, guard), guard + p.SmramRegionSize(1) + guard};
}

class HostileHandOver : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHandOver, IsRefusedBeforeAnythingIsTouched) {
  harness::BootOptions options = Options();
  options.platform.extraSmramRegions = {kExtraSmram};
  const Bytes flash = QuietFlash();
  EntryRig rig(flash, options);
  rig.beforeBoot = [](EntryRig& r) {
    const Watched w = AroundRegion(r.platform());
    std::memset(w.start, kPattern, w.size);
    GetParam().make(r);
  };
  EXPECT_EQ(rig.Boot(), EFI_SECURITY_VIOLATION);
  EXPECT_FALSE(rig.Booted());
  rig.ExpectNothingLeft();
  EXPECT_EQ(rig.peer().CompletionCalls(), 0u);
  EXPECT_EQ(rig.FlashBytes(), flash);
  const Watched w = AroundRegion(rig.platform());
  EXPECT_TRUE(std::all_of(w.start, w.start + w.size, [](uint8_t b) { return b == kPattern; }))
      << "SMRAM and the memory around it are as they were";
}

INSTANTIATE_TEST_SUITE_P(Ranges, HostileHandOver, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return info.param.label; });

// The rewrite flag: the service commits the peer's NV image only when it has the store's size and first
// record offset and, copied into SMRAM, reads as a clean store.
struct RewriteCase {
  const char* label;
  std::function<void(EntryRig&)> spoil;  // applied to a clean peer image holding "FromPeer"
  bool syncStops;                        // the peer's image does not match the store: mirroring stops
};

Bytes PeerBank() { return Bank({HwErrRecSupportRecord(), Global(u"FromPeer", {9, 9})}); }

size_t PeerFreeSpace(EntryRig& r) {
  return static_cast<size_t>(r.peer().NvDescriptor().freePtr - r.peer().NvImage().data());
}

const RewriteCase kRefusedRewrites[] = {
    {"AnotherSize", [](EntryRig& r) { r.peer().NvDescriptor().size = kStoreSize / 2; }, true},
    {"AnotherFirstRecordOffset",
     [](EntryRig& r) {
       // A clean store of its own whose records start behind an extended firmware-volume header.
       simtest::StoreBuilder store(kStoreSize);
       store.WithFvHeader(0, 0x20, BANK_STORED_IN_USE);
       store.AddVariable(HwErrRecSupportRecord());
       store.AddVariable(Global(u"FromPeer", {9, 9}));
       r.peer().LoadNvImage(store.Image());
       r.peer().NvDescriptor().firstRecordOffset = static_cast<UINT32>(store.FirstRecordOffset());
     },
     true},
    {"GarbageAfterTheHeaders",
     [](EntryRig& r) {
       auto image = r.peer().NvImage();
       uint32_t x = 0x12345678;
       for (size_t i = r.peer().NvDescriptor().firstRecordOffset; i < image.size(); ++i) {
         x = x * 1103515245u + 12345u;
         image[i] = static_cast<uint8_t>(x >> 16);
       }
     },
     false},
    {"ZerosBehindTheRecords",
     [](EntryRig& r) {
       auto image = r.peer().NvImage();
       std::fill(image.begin() + PeerFreeSpace(r), image.begin() + PeerFreeSpace(r) + 64, 0);
     },
     false},
    {"RecordBehindTheRecordsLargerThanTheFreeSpace",
     [](EntryRig& r) {
       // Not a record the scan could step over as one that was never committed.
       uint8_t* at = r.peer().NvImage().data() + PeerFreeSpace(r);
       WriteLe32(at, 0x5241564E);  // "NVAR"
       WriteLe16(at + 4, static_cast<UINT16>(kStoreSize - 16));
       for (size_t i = 6; i < 64; ++i) at[i] = static_cast<uint8_t>(i * 37);
     },
     false},
    {"NextGuidTableEntryInUse",
     [](EntryRig& r) {
       auto image = r.peer().NvImage();
       const size_t entry = image.size() - 16 * (r.peer().NvDescriptor().guidCount + 1);
       std::fill(image.begin() + entry, image.begin() + entry + 16, 0x42);
     },
     false},
};

class RefusedRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RefusedRewrite, LeavesTheStoreAndTheFlashAsTheyWere) {
  const Bytes flash = Flash(Bank({HwErrRecSupportRecord(), Global(u"OnFlash", {1})}));
  EntryRig rig(flash);
  rig.beforeBoot = [](EntryRig& r) {
    r.peer().LoadNvImage(PeerBank());
    GetParam().spoil(r);
    r.peer().Record().RewriteNvStore = 1;
    r.peer().Publish();
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS) << "a refused rewrite does not stop the entry";
  EXPECT_EQ(rig.FlashBytes(), flash);
  EXPECT_EQ(std::memcmp(rig.nv()->base, rig.BankBytes().data(), kStoreSize), 0);
  EXPECT_EQ(rig.Get(u"OnFlash", gEfiGlobalVariableGuid), (Bytes{1}));
  EXPECT_EQ(rig.Get(u"FromPeer", gEfiGlobalVariableGuid), std::nullopt);
  EXPECT_EQ(rig.peer().SyncFlags()[0], GetParam().syncStops ? 1 : 0);
  if (!GetParam().syncStops) {
    EXPECT_EQ(std::memcmp(rig.peer().NvImage().data(), rig.nv()->base, kStoreSize), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PeerImages, RefusedRewrite, ::testing::ValuesIn(kRefusedRewrites),
                         [](const auto& info) { return std::string(info.param.label); });

class CleanRewrite : public ::testing::TestWithParam<unsigned> {};

TEST_P(CleanRewrite, PeerImageReplacesTheNvStore) {
  const unsigned banks = GetParam();
  EntryRig rig(Flash(Bank({HwErrRecSupportRecord(), Global(u"OnFlash", {1})}), banks), Options(banks));
  rig.beforeBoot = [](EntryRig& r) {
    r.peer().LoadNvImage(PeerBank());
    r.peer().Record().RewriteNvStore = 1;
    r.peer().Publish();
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"FromPeer", gEfiGlobalVariableGuid), (Bytes{9, 9}));
  EXPECT_EQ(rig.Get(u"OnFlash", gEfiGlobalVariableGuid), std::nullopt);
  // With two banks the image went into the other one, which is current now.
  const Bytes current = rig.BankBytes(banks - 1);
  EXPECT_EQ(simtest::ReadBankVariable(current, u"FromPeer", gEfiGlobalVariableGuid), (Bytes{9, 9}));
  EXPECT_EQ(simtest::ReadBankVariable(current, u"OnFlash", gEfiGlobalVariableGuid), std::nullopt);
  EXPECT_EQ(std::memcmp(rig.nv()->base, current.data(), kStoreSize), 0);
  EXPECT_EQ(rig.peer().SyncFlags()[0], 0);
  EXPECT_EQ(std::memcmp(rig.peer().NvImage().data(), rig.nv()->base, kStoreSize), 0);
}

INSTANTIATE_TEST_SUITE_P(Banks, CleanRewrite, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param) + "Banks"; });

// Images whose contents are garbage: the service takes them over as stores (the volatile image always,
// the NV image in memory-only mode), starts, and keeps answering reads, enumerations and writes.
struct GarbageCase {
  const char* label;
  uint32_t seed;
  bool nvImage;     // memory-only mode with the peer's NV image spoilt, else the volatile image
  bool recordLike;  // signatures and small sizes every few bytes, so that walks follow them
};

const GarbageCase kGarbage[] = {
    {"VolatileNoise", 1, false, false},     {"VolatileNoiseOtherSeed", 2, false, false},
    {"VolatileRecordLikeNoise", 3, false, true}, {"MemoryOnlyNvNoise", 4, true, false},
    {"MemoryOnlyNvRecordLikeNoise", 5, true, true},
};

class GarbageImage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageImage, IsTakenOverWithoutHarm) {
  const GarbageCase& c = GetParam();
  EntryRig rig(QuietFlash(), Options(1, c.nvImage ? kMemoryOnly : 0));
  rig.beforeBoot = [&c](EntryRig& r) {
    auto image = c.nvImage ? r.peer().NvImage() : r.peer().VolatileImage();
    const size_t from = c.nvImage ? r.peer().NvDescriptor().firstRecordOffset : 0;
    uint32_t x = c.seed * 2654435761u;
    for (size_t i = from; i < image.size(); ++i) {
      x = x * 1103515245u + 12345u;
      image[i] = static_cast<uint8_t>(x >> 16);
    }
    if (c.recordLike) {
      for (size_t i = from; i + 10 < image.size(); i += 48) {
        WriteLe32(&image[i], 0x5241564E);
        WriteLe16(&image[i + 4], static_cast<UINT16>(10 + (i / 48) % 80));
      }
    }
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  rig.booted().List();
  rig.Get(u"Anything", simtest::kGuidA);
  const UINT32 attributes = kBsRt | (c.nvImage ? EFI_VARIABLE_NON_VOLATILE : 0);
  for (int i = 0; i < 20; ++i) {
    const EFI_STATUS s = rig.Set(u"After", simtest::kGuidC, attributes, Bytes(100 + i, static_cast<uint8_t>(i)));
    ASSERT_EQ(s, EFI_SUCCESS) << "write " << i;
    ASSERT_EQ(rig.Get(u"After", simtest::kGuidC), Bytes(100 + i, static_cast<uint8_t>(i)));
  }
  rig.ShutDown();
  rig.ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Images, GarbageImage, ::testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace entrytest
