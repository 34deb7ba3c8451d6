/*
 * Checks the layout of the NVRAM-area HOB from both sides: values the builder writes are found by
 * the driver's own walk and read at raw offsets, and a change made in the HOB's bytes shows up in
 * the builder's mode query.
 */
#include "platform/hob_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/table_lookup.h"
#include "driver_state.h"
#include "harness/sim_driver.h"

namespace {

// Copies with memcpy because base plus offset need not be aligned for T.
template <typename T>
T At(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

// The driver's own HOB walk finds the NVRAM-area HOB, and its bytes sit at the offsets the driver reads.
TEST(NvramAreaHob, TheDriverFindsItWithEveryFieldAtItsOffset) {
  // The last row sets high bits in each field, so a value cut to fewer bits on the way would not
  // match.
  struct Row {
    const char* what;
    uint64_t main, backup;
    uint32_t size, mode;
  } rows[] = {
      {"two banks", 0xFF800000, 0xFF840000, 0x40000, 0x00},
      {"one bank, rebuild requested", 0xFFE00000, 0, 0x30000, 0x02},
      {"memory-only store", 0xFF000000, 0, 0x8000, 0x08},
      {"every field at its widest", ~uint64_t{0} - 0xFFF, ~uint64_t{0}, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Row& r : rows) {
    simtest::SimDriver sim({}, [&](sim::Platform& p) { p.Hobs().AddNvramAreaHob(r.main, r.backup, r.size, r.mode); });
    VOID* hob = nullptr;
    ASSERT_EQ(GetNextGuidHob(sim.d(), &gNvramAreaHobGuid, &hob), EFI_SUCCESS) << r.what;
    auto* header = static_cast<EFI_HOB_GUID_TYPE*>(hob);
    // The last field read starts at offset 24 and takes 4 bytes, which gives the 28.
    EXPECT_GE(header->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 28) << r.what << ": room for the 28 data bytes";
    const void* data = header + 1;
    EXPECT_EQ(At<uint64_t>(data, 0), r.main) << r.what;
    EXPECT_EQ(At<uint64_t>(data, 8), r.backup) << r.what;
    EXPECT_EQ(At<uint32_t>(data, 16), r.size) << r.what;
    EXPECT_EQ(At<uint32_t>(data, 24), r.mode) << r.what;
    EXPECT_EQ(sim.platform().Hobs().NvramAreaMode(), r.mode) << r.what;
  }
}

TEST(NvramAreaHob, AWriteIntoTheHobIsWhatTheModeReadsBack) {
  sim::HobListBuilder hobs(4096);
  EXPECT_EQ(hobs.NvramAreaMode(), std::nullopt) << "no HOB yet";
  const uint32_t other = 7;
  // An unrelated HOB goes in first, so the lookup has to match on the GUID and not take the first
  // entry.
  hobs.AddGuidHob(gPmTimerReadyHobGuid, &other, sizeof(other));
  NvramAreaHobData* data = hobs.AddNvramAreaHob(0xFF000000, 0, 0x10000, 0x0B);
  // The returned pointer addresses the data, so stepping back one header must land on the HOB
  // itself.
  ASSERT_EQ(hobs.FindGuidHob(gNvramAreaHobGuid), reinterpret_cast<EFI_HOB_GUID_TYPE*>(data) - 1);
  // Clears one bit in place: 0x0B becomes 0x09, which the query must read from the list and not
  // from a saved copy.
  data->Mode &= ~uint32_t{0x02};  // as the driver does after reading it
  EXPECT_EQ(hobs.NvramAreaMode(), 0x09u);
  hobs.Clear();
  EXPECT_EQ(hobs.NvramAreaMode(), std::nullopt);
}

}  // namespace
