/*
 * Checks that a platform with several SMRAM regions describes them alike through its own calls,
 * the SMM access protocol and the driver's map, and that buffer validation refuses ranges touching
 * a region. The tests build their platforms from one set of three-region options, except the
 * logging test, which uses the defaults. Region indexes mean the same in the protocol's map as in
 * the platform's calls, with the main region at 0. The range test holds the protocol's answer
 * against the platform's own check, so the two must change together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "driver_state.h"
#include "harness/sim_driver.h"
#include "platform/platform.h"

namespace {

sim::PlatformOptions ThreeRegions() {
  sim::PlatformOptions options;
  options.smramSize = 64 * 1024;
  options.extraSmramRegions = {0x2800, 0x10000};  // the first rounds up to 0x3000
  return options;
}

TEST(SmramMap, ExtraRegionsAreReportedAfterTheFirst) {
  sim::Platform p(ThreeRegions());
  ASSERT_EQ(p.SmramRegionCount(), 3u);
  EXPECT_EQ(p.SmramRegionBase(0), p.SmramBase());
  EXPECT_EQ(p.SmramRegionSize(1), 0x3000u);
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(p.FindBootProtocol(gEfiSmmAccess2ProtocolGuid));
  UINTN size = 0;
  // With room for 0 bytes the protocol fails but writes the size it needs, three descriptors, into
  // size, which the second call then passes back in.
  ASSERT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 3 * sizeof(EFI_SMRAM_DESCRIPTOR));
  std::vector<EFI_SMRAM_DESCRIPTOR> map(3);
  ASSERT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_SUCCESS);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(map[i].CpuStart, reinterpret_cast<uint64_t>(p.SmramRegionBase(i))) << i;
    EXPECT_EQ(map[i].PhysicalStart, map[i].CpuStart) << i;
    EXPECT_EQ(map[i].PhysicalSize, p.SmramRegionSize(i)) << i;
  }
}

TEST(SmramMap, TheDriverSeesEveryRegion) {
  simtest::SimDriver sim(ThreeRegions());
  ASSERT_EQ(sim.d()->smm.smramMapCount, 3u);
  EXPECT_EQ(sim.d()->smm.smramMap[2].CpuStart, reinterpret_cast<uint64_t>(sim.platform().SmramRegionBase(2)));
}

// For every region, ranges at both of its edges, in memory the test may use.
TEST(BufferValidation, RefusesEveryRangeThatTouchesAnyRegion) {
  sim::Platform p(ThreeRegions());
  auto* service = static_cast<BUFFER_VALIDATION_PROTOCOL*>(p.FindSmmProtocol(gBufferValidationProtocolGuid));
  ASSERT_NE(service, nullptr);
  for (size_t i = 0; i < p.SmramRegionCount(); ++i) {
    SCOPED_TRACE(i);
    // The 64 bytes end where the region begins, so below + 64 is the region's first byte, and
    // above is the first byte behind the region. The rows count from these: below with size 65 has
    // one byte inside, and above - 8 with size 16 has 8 inside and 8 outside.
    uint8_t* below = p.MemoryBelowSmram(i, 64);
    uint8_t* above = p.MemoryAboveSmram(i);
    std::memset(below, 0x11, 64);  // really the test's to write
    std::memset(above, 0x22, p.SmramGuardSize());
    uint8_t* region = p.SmramRegionBase(i);
    const size_t size = p.SmramRegionSize(i);
    struct Row {
      const char* what;
      const void* buffer;
      UINTN size;
      EFI_STATUS expected;
    } rows[] = {
        {"ends just below the region", below, 64, EFI_SUCCESS},
        {"ends in the region's first byte", below, 65, sim::kBufferInSmramStatus},
        {"straddles the lower edge", below + 32, 64, sim::kBufferInSmramStatus},
        {"inside", region + 16, 16, sim::kBufferInSmramStatus},
        {"starts in the region's last byte", region + size - 1, 2, sim::kBufferInSmramStatus},
        {"straddles the upper edge", above - 8, 16, sim::kBufferInSmramStatus},
        {"starts just above the region", above, 16, EFI_SUCCESS},
        {"covers the region", below, 64 + size + 16, sim::kBufferInSmramStatus},
    };
    for (const Row& r : rows) {
      EXPECT_EQ(service->ValidateBuffer(r.buffer, r.size), r.expected) << r.what;
      EXPECT_EQ(p.InSmram(r.buffer, r.size), r.expected != EFI_SUCCESS) << r.what;
    }
  }
  // One byte more than the guard area holds, and index 3 where the regions are 0 to 2, are both
  // just past the limit.
  EXPECT_THROW(p.MemoryBelowSmram(0, p.SmramGuardSize() + 1), std::out_of_range);
  EXPECT_THROW(p.MemoryAboveSmram(3), std::out_of_range);
}

TEST(BufferValidation, CallsAreLoggedWhileRecordingIsOn) {
  sim::Platform p;
  auto* service = static_cast<BUFFER_VALIDATION_PROTOCOL*>(p.FindSmmProtocol(gBufferValidationProtocolGuid));
  std::vector<uint8_t> outside(32);
  service->ValidateBuffer(outside.data(), outside.size());
  EXPECT_TRUE(p.BufferValidationCalls().empty()) << "off at first";
  p.RecordBufferValidation(true);
  service->ValidateBuffer(outside.data(), outside.size());
  service->ValidateBuffer(p.SmramBase(), 8);
  // A null buffer with a size is refused as a bad parameter and is logged like the others, with
  // address 0.
  service->ValidateBuffer(nullptr, 4);
  const std::vector<sim::BufferValidationCall> expected = {
      {reinterpret_cast<uint64_t>(outside.data()), 32, EFI_SUCCESS},
      {reinterpret_cast<uint64_t>(p.SmramBase()), 8, sim::kBufferInSmramStatus},
      {0, 4, EFI_INVALID_PARAMETER},
  };
  EXPECT_EQ(p.BufferValidationCalls(), expected);
  p.ClearBufferValidationCalls();
  // The log is cleared before this, so it stays empty below just because recording is off.
  p.RecordBufferValidation(false);
  service->ValidateBuffer(outside.data(), outside.size());
  EXPECT_TRUE(p.BufferValidationCalls().empty());
}

}  // namespace
