// Booting again: a boot writes only what start-up must write, so booting the same flash again with no
// call leaves it byte-identical; and boot after boot in one process leaves nothing allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "common/bytes.h"
#include "base/instance_slots.h"
#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/entry_rig.h"
#include "platform/firmware_volume.h"
#include "update/default_stores.h"

namespace entrytest {
namespace {

Bytes StoreWithDefaults(unsigned banks) {
  const Bytes std = StoreImage({Global(u"Timeout", {5, 0})});
  const Bytes mfg = StoreImage({Global(u"Timeout", {9, 0})}, 0x200);
  return Flash(Bank({DefaultStore(StdDefaultsName, std), DefaultStore(MfgDefaultsName, mfg), Global(u"Own", {1})}),
               banks);
}

enum class DefaultsFile { None, WithStdDefaults, OnlyMfgDefaults };

struct RebootCase {
  const char* label;
  std::function<Bytes()> flash;
  unsigned banks;
  uint32_t mode;
  DefaultsFile defaultsFile = DefaultsFile::None;
};

const RebootCase kReboots[] = {
    {"ErasedStoreOneBank", [] { return harness::FormattedFlash(Options(1).layout); }, 1, 0},
    {"ErasedStoreTwoBanks", [] { return harness::FormattedFlash(Options(2).layout); }, 2, 0},
    {"DefaultsMode0", [] { return StoreWithDefaults(1); }, 1, 0},
    {"DefaultsMode5TwoBanks", [] { return StoreWithDefaults(2); }, 2, kMfgFirst | kStdFirst},
    {"DefaultsRebuiltFromTheFirmwareFile", [] { return harness::FormattedFlash(Options(2).layout); }, 2, 0,
     DefaultsFile::WithStdDefaults},
    {"FirmwareFileWithoutStdDefaults", [] { return harness::FormattedFlash(Options(2).layout); }, 2, 0,
     DefaultsFile::OnlyMfgDefaults},
    {"RebuildRequestedEveryBoot", [] { return StoreWithDefaults(1); }, 1, kRebuild},
};

class Reboot : public ::testing::TestWithParam<RebootCase> {};

TEST_P(Reboot, SecondBootWithNoCallLeavesTheFlashByteIdentical) {
  const RebootCase& c = GetParam();
  EntryRig rig(c.flash(), Options(c.banks, c.mode));
  if (c.defaultsFile != DefaultsFile::None) {
    const CHAR16* name = c.defaultsFile == DefaultsFile::WithStdDefaults ? StdDefaultsName : MfgDefaultsName;
    const Bytes file = StoreImage({DefaultStore(name, StoreImage({Global(u"Timeout", {5, 0})}))}, 0x800);
    rig.platform().AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, file);
  }
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  rig.ShutDown();
  const Bytes afterFirst = rig.FlashBytes();
  for (int boot = 2; boot <= 3; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    EXPECT_EQ(rig.Get(HwErrRecSupportName, gEfiGlobalVariableGuid), (Bytes{1, 0}));
    rig.ShutDown();
    EXPECT_EQ(rig.FlashBytes(), afterFirst);
  }
}

INSTANTIATE_TEST_SUITE_P(Flashes, Reboot, ::testing::ValuesIn(kReboots),
                         [](const auto& info) { return std::string(info.param.label); });

// A reclaim has made the backup bank the current one: later boots read it and leave both banks alone.
TEST(BankSwitch, LaterBootsReadTheCurrentBankAndLeaveTheFlashByteIdentical) {
  EntryRig rig(QuietFlash(2), Options(2));
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  const Bytes bank0 = rig.BankBytes(0);
  bool switched = false;
  for (int i = 0; i < 400 && !switched; ++i) {
    ASSERT_EQ(rig.Set(u"Counter", simtest::kGuidA, kNvBsRt, Bytes(600, static_cast<uint8_t>(i))), EFI_SUCCESS);
    switched = rig.BankBytes(1) != Bytes(kStoreSize, 0xFF);
  }
  ASSERT_TRUE(switched);
  const auto counter = rig.Get(u"Counter", simtest::kGuidA);
  rig.ShutDown();
  const Bytes afterSwitch = rig.FlashBytes();
  for (int boot = 2; boot <= 3; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    EXPECT_EQ(rig.Get(u"Counter", simtest::kGuidA), counter);
    EXPECT_EQ(std::memcmp(rig.nv()->base, rig.BankBytes(1).data(), kStoreSize), 0) << "the current bank";
    rig.ShutDown();
    EXPECT_EQ(rig.FlashBytes(), afterSwitch);
  }
}

// Every instance takes one of a fixed number of slots: one too many fails cleanly, and a freed slot
// serves the next.
TEST(BootCycles, OneInstanceTooManyFailsAndLeavesNothing) {
  std::vector<std::unique_ptr<EntryRig>> running;
  for (UINTN i = 0; i < kMaxDriverInstances; ++i) {
    running.push_back(std::make_unique<EntryRig>(Options()));
    ASSERT_EQ(running.back()->Boot(), EFI_SUCCESS) << "instance " << i;
  }
  EntryRig extra(Options());
  EXPECT_EQ(extra.Boot(), EFI_OUT_OF_RESOURCES);
  extra.ExpectNothingLeft();
  EXPECT_EQ(extra.peer().CompletionCalls(), 0u);
  running.front()->ShutDown();
  EXPECT_EQ(extra.Boot(), EFI_SUCCESS);
}

// Boot, one write, shut down, a thousand times on one platform: every boot sees the last one's write,
// and every shut-down gives back all that the boot took.
TEST(BootCycles, AThousandBootsLeaveNothingAllocated) {
  EntryRig rig(QuietFlash());
  for (UINT32 cycle = 0; cycle < 1000; ++cycle) {
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS) << "cycle " << cycle;
    const auto last = rig.Get(u"Cycle", simtest::kGuidA);
    if (cycle > 0) {
      ASSERT_TRUE(last.has_value()) << "cycle " << cycle;
      ASSERT_EQ(ReadLe32(last->data()), cycle - 1);
    }
    UINT8 value[4];
    WriteLe32(value, cycle);
    ASSERT_EQ(rig.Set(u"Cycle", simtest::kGuidA, kNvBsRt, Bytes(value, value + 4)), EFI_SUCCESS);
    rig.ShutDown();
    const Holdings now = rig.Now();
    ASSERT_EQ(now.liveSmm, 0u) << "cycle " << cycle;
    ASSERT_EQ(now.liveBoot, rig.Before().liveBoot) << "cycle " << cycle << ": only the peer's blocks";
    ASSERT_EQ(now.smiHandlers, 0u) << "cycle " << cycle;
    ASSERT_EQ(now.notifications, 0u) << "cycle " << cycle;
    ASSERT_EQ(now.invalidFrees, 0u) << "cycle " << cycle;
  }
  rig.ExpectNothingLeft();
}

// A thousand boots of one image, a few writes each, on two 64 KiB banks, so that a reclaim comes about
// every fifty boots: every write lands, reclaim keeps working, and the store never fills with what earlier
// boots left (the field failure of services that stop reclaiming after a few hundred reboots).
TEST(BootCycles, AThousandBootsWithWritesKeepReclaiming) {
  EntryRig rig(QuietFlash(2), Options(2));
  const std::u16string names[] = {u"Counter", u"Log", u"Settings"};
  uint64_t erasedBefore = 0;
  unsigned reclaimingBoots = 0;
  for (UINT32 cycle = 0; cycle < 1000; ++cycle) {
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS) << "cycle " << cycle;
    for (size_t i = 0; i < 3; ++i) {
      const Bytes data(300 + 100 * i, static_cast<uint8_t>(cycle + i));
      ASSERT_EQ(rig.Set(names[i], simtest::kGuidA, kNvBsRt, data), EFI_SUCCESS) << "cycle " << cycle;
    }
    ASSERT_EQ(rig.Get(u"Log", simtest::kGuidA), Bytes(400, static_cast<uint8_t>(cycle + 1))) << "cycle " << cycle;
    const uint64_t erased = rig.booted().part().Counters().blocksErased;
    if (erased != erasedBefore) ++reclaimingBoots;
    erasedBefore = erased;
    rig.ShutDown();
  }
  // Each boot writes 1,200 bytes of data and more of records: a 64 KiB bank holds about fifty boots.
  EXPECT_GE(reclaimingBoots, 15u);
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  const VarStoreInfo* nv = rig.nv();
  EXPECT_LT(static_cast<uint64_t>(nv->freePtr - nv->base), nv->size) << "the store did not fill up";
  EXPECT_EQ(rig.Get(u"Settings", simtest::kGuidA), Bytes(500, static_cast<uint8_t>(999 + 2)));
}

}  // namespace
}  // namespace entrytest
