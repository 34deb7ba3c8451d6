// What the store set-up of start-up makes of the NVRAM area it is handed: store and scratch sizes, the
// flash region that holds the banks, and a memory-only store that takes the peer's image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/nvram_area.h"
#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/entry_rig.h"
#include "platform/platform.h"
#include "update/flash_status_codes.h"
#include "update/scratch_area.h"
#include "core/record_format.h"

namespace entrytest {
namespace {

struct SizeCase {
  const char* label;
  std::optional<uint64_t> storeSize;  // none: no NVRAM area HOB
  uint64_t nvSize;
  uint32_t slotSize;
};

const SizeCase kSizes[] = {
    {"SmallStoreGetsTheSmallestSlots", 0x8000, 0x8000, 0x10000},
    {"StoreOfTheSmallestSlot", 0x10000, 0x10000, 0x10000},
    {"LargeStoreGetsSlotsOfItsSize", 0x40000, 0x40000, 0x40000},
    {"NoNvramArea", std::nullopt, NV_STORE_DEFAULT_SIZE, static_cast<uint32_t>(NV_STORE_DEFAULT_SIZE)},
};

class StoreSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StoreSizes, NvStoreAndScratchSlotsFollowTheHandedOverSize) {
  const SizeCase& c = GetParam();
  harness::BootOptions options = Options();
  std::optional<EntryRig> rig;
  if (c.storeSize) {
    options.layout.storeSize = *c.storeSize;
    rig.emplace(harness::FormattedFlash(options.layout), options);
  } else {
    rig.emplace(options);
  }
  ASSERT_EQ(rig->Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig->nv()->size, c.nvSize);
  EXPECT_EQ(rig->vol()->size, VOLATILE_STORE_SIZE);
  EXPECT_EQ(ScratchSlotSize(rig->d()), c.slotSize);
  EXPECT_EQ(rig->d()->core.storeList.StoreMode, c.storeSize ? 0u : kMemoryOnly);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreSizes, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.label); });

// The flash region recorded for the NVRAM update: the memory space that holds the main bank, when both
// banks lie inside it.
struct RegionCase {
  const char* label;
  uint64_t describedBanks;  // banks the memory space covers from the main bank on; 0: none described
  bool recorded;
};

const RegionCase kRegions[] = {
    {"BothBanksInside", 2, true},
    {"BackupBankBeyondTheRegion", 1, false},
    {"NoMemorySpace", 0, false},
};

class FlashRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(FlashRegion, IsRecordedOnlyWhenItHoldsBothBanks) {
  harness::BootOptions options = Options(2);
  options.describeArea = false;
  EntryRig rig(QuietFlash(2), options);
  rig.beforeBoot = [](EntryRig& r) {
    const uint64_t main = r.booted().MainBankAddress();
    r.platform().Hobs().AddNvramAreaHob(main, main + kStoreSize, kStoreSize, 0);
    if (GetParam().describedBanks != 0) {
      r.platform().AddMemorySpace(main, GetParam().describedBanks * kStoreSize, EfiGcdMemoryTypeMemoryMappedIo);
    }
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  const EntryState& e = rig.d()->entry;
  if (GetParam().recorded) {
    EXPECT_EQ(e.flashRegionBase, rig.booted().MainBankAddress());
    EXPECT_EQ(e.flashRegionLength, 2 * kStoreSize);
  } else {
    EXPECT_EQ(e.flashRegionBase, 0u);
    EXPECT_EQ(e.flashRegionLength, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, FlashRegion, ::testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.label); });

// A HOB whose data is too short for the NVRAM area is refused, not read past its end.
TEST(NvramAreaHob, TooShortIsRefused) {
  harness::BootOptions options = Options();
  options.describeArea = false;
  const Bytes flash = QuietFlash();
  EntryRig rig(flash, options);
  rig.beforeBoot = [](EntryRig& r) {
    NvramAreaHobData area{r.booted().MainBankAddress(), 0, static_cast<UINT32>(kStoreSize), 0, 0};
    r.platform().Hobs().AddGuidHob(gNvramAreaHobGuid, &area, NVRAM_AREA_MODE_OFFSET);
  };
  EXPECT_EQ(rig.Boot(), EFI_INVALID_PARAMETER);
  rig.ExpectNothingLeft();
  EXPECT_EQ(rig.FlashBytes(), flash);
}

// A cut link reads at least 0xFF0000, which only a smaller store can tell from a real one: an NVRAM
// area of that size or more is refused before anything is allocated or read, and said.
TEST(NvramAreaHob, StoreAtTheFormatsSizeLimitIsRefused) {
  for (uint64_t size : {static_cast<uint64_t>(NVAR_STORE_SIZE_LIMIT), uint64_t{0x1000000}, uint64_t{0x4000000}}) {
    harness::BootOptions options = Options();
    options.describeArea = false;
    const Bytes flash = QuietFlash();
    EntryRig rig(flash, options);
    rig.beforeBoot = [size](EntryRig& r) {
      NvramAreaHobData area{r.booted().MainBankAddress(), 0, static_cast<UINT32>(size), 0, 0};
      r.platform().Hobs().AddGuidHob(gNvramAreaHobGuid, &area, sizeof area);
    };
    EXPECT_EQ(rig.Boot(), EFI_UNSUPPORTED) << size;
    rig.ExpectNothingLeft();
    EXPECT_EQ(rig.FlashBytes(), flash);
    const auto& codes = rig.platform().StatusCodes();
    EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](const sim::StatusCodeRecord& r) {
      return r.value == StoreTooLargeCode && r.type == StatusTypeMajorError;
    })) << "the refusal is reported";
  }
}

// Memory-only mode with a flash: the store is read from the flash once, then the peer's image replaces
// it, the default views follow the peer's "StdDefaults", and nothing is ever written to the flash.
TEST(MemoryOnlyStore, TakesThePeersImageAndNeverWritesTheFlash) {
  auto stdDefaults = [](Bytes timeout) {
    return DefaultStore(StdDefaultsName, StoreImage({Global(u"Timeout", std::move(timeout))}));
  };
  const Bytes flash = Flash(Bank({stdDefaults({1, 0}), Global(u"OnFlash", {1})}));
  EntryRig rig(flash, Options(1, kMemoryOnly));
  rig.beforeBoot = [&](EntryRig& r) {
    // The peer's store holds more ahead of its defaults, so they lie elsewhere in the image.
    r.peer().LoadNvImage(Bank({Global(u"PeerFirst", Bytes(300, 3)), stdDefaults({7, 0}), HwErrRecSupportRecord()}));
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"OnFlash", gEfiGlobalVariableGuid), std::nullopt);
  EXPECT_EQ(rig.Get(u"PeerFirst", gEfiGlobalVariableGuid), Bytes(300, 3));
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{7, 0})) << "the view follows the peer's defaults";
  ASSERT_EQ(rig.Set(u"Later", simtest::kGuidA, kNvBsRt, {5}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"Later", simtest::kGuidA), (Bytes{5}));
  EXPECT_EQ(rig.FlashBytes(), flash);
  EXPECT_EQ(rig.booted().part().Counters().programOperations, 0u);
  EXPECT_EQ(std::memcmp(rig.peer().NvImage().data(), rig.nv()->base, kStoreSize), 0);
}

}  // namespace
}  // namespace entrytest
