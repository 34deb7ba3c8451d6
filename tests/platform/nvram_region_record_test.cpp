// The platform's record of the current NVRAM region: the newest whole entry names the region, an entry
// torn by a power cut is skipped (and the next one goes behind it), and a full block hands over to the
// other one without a moment in which neither names the region.
#include "platform/nvram_region_record.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/flash_part.h"

namespace {

constexpr uint64_t kBase = 0xFFFF0000;
constexpr uint64_t kRegionA = 0x0;
constexpr uint64_t kRegionB = 0x10000;

std::optional<uint64_t> Current(sim::FlashPart& part) {
  return sim::CurrentNvramRegion(part.At(kBase, sim::kRegionRecordSize));
}

TEST(NvramRegionRecord, TheNewestWholeEntryNamesTheRegion) {
  sim::FlashPart part(kBase, sim::kRegionRecordSize);
  EXPECT_EQ(Current(part), std::nullopt);
  ASSERT_EQ(sim::RecordNvramRegion(part, kBase, kRegionB), EFI_SUCCESS);
  EXPECT_EQ(Current(part), kRegionB);
  ASSERT_EQ(sim::RecordNvramRegion(part, kBase, kRegionA), EFI_SUCCESS);
  EXPECT_EQ(Current(part), kRegionA);
  EXPECT_FALSE(part.WriteEnabled());
}

TEST(NvramRegionRecord, AnEntryTornAtAnyByteLeavesTheRegionBefore) {
  for (size_t bytes = 0; bytes < sim::kRegionRecordEntrySize; ++bytes) {
    sim::FlashPart part(kBase, sim::kRegionRecordSize);
    ASSERT_EQ(sim::RecordNvramRegion(part, kBase, kRegionB), EFI_SUCCESS);
    part.CutPowerDuringWrite(1, bytes);
    EXPECT_EQ(sim::RecordNvramRegion(part, kBase, kRegionA), EFI_DEVICE_ERROR);
    part.PowerUp();
    EXPECT_EQ(Current(part), kRegionB) << bytes << " bytes programmed";
    // The next entry goes behind the torn one and counts.
    ASSERT_EQ(sim::RecordNvramRegion(part, kBase, kRegionA), EFI_SUCCESS);
    EXPECT_EQ(Current(part), kRegionA) << bytes << " bytes programmed";
  }
}

TEST(NvramRegionRecord, AFullBlockHandsOverToTheOtherWithoutAGap) {
  const uint64_t perBlock = sim::kRegionRecordBlockSize / sim::kRegionRecordEntrySize;
  for (const bool cutTheErase : {false, true}) {
    sim::FlashPart part(kBase, sim::kRegionRecordSize);
    for (uint64_t i = 0; i < 3 * perBlock; ++i) {
      const uint64_t region = i % 2 == 0 ? kRegionB : kRegionA;
      if (cutTheErase && i % perBlock == 0 && i != 0) {
        // The erase of the other block is cut: the full block still names the region before.
        part.CutPowerDuringErase(1, 0);
        EXPECT_TRUE(EFI_ERROR(sim::RecordNvramRegion(part, kBase, region)));
        part.PowerUp();
        EXPECT_EQ(Current(part), i % 2 == 0 ? kRegionA : kRegionB) << "entry " << i;
      }
      ASSERT_EQ(sim::RecordNvramRegion(part, kBase, region), EFI_SUCCESS) << "entry " << i;
      ASSERT_EQ(Current(part), region) << "entry " << i;
    }
  }
}

}  // namespace
