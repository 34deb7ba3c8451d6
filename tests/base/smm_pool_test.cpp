/*
 * Exercises the pool and page helpers, byte comparison and port access against a simulated
 * platform that counts live blocks and wrong frees. A booted driver already owns SMM blocks, so
 * tests compare counts with a value taken just before the step they check. Failures are forced
 * through an allocation limit on the platform, which is lifted again before the test ends.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver_state.h"
#include "base/smm_pool.h"
#include "base/mem_compare.h"
#include "base/port_io.h"
#include "entry/constructor_list.h"
#include "common/guid.h"
#include "harness/sim_driver.h"

namespace {

using simtest::SimDriver;

class SmmPool : public ::testing::Test {
 protected:
  SimDriver sim;
  VarDriver* d = sim.d();
  sim::Platform& p = sim.platform();
};

TEST_F(SmmPool, AllocationsLieInSmramAndAreCounted) {
  const size_t before = p.LiveSmmAllocations();
  void* a = AllocatePool(d, 100);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(p.InSmram(a, 100));
  EXPECT_EQ(p.LiveSmmAllocations(), before + 1);
  FreePool(d, a);
  EXPECT_EQ(p.LiveSmmAllocations(), before);
  EXPECT_EQ(p.InvalidFrees(), 0u);
}

// Teardown releases what the driver set up itself, but it keeps no record of blocks handed to
// callers. The count therefore ends at 1, not 0, and forgotten blocks stay visible to the leak
// checks.
TEST_F(SmmPool, AccountingCatchesADeliberateLeak) {
  const size_t before = p.LiveSmmAllocations();
  const size_t bytesBefore = p.LiveSmmBytes();
  void* leaked = AllocatePool(d, 48);
  ASSERT_NE(leaked, nullptr);
  EXPECT_EQ(p.LiveSmmAllocations(), before + 1);
  // A lower bound only, since the allocator may round the size up.
  EXPECT_GE(p.LiveSmmBytes(), bytesBefore + 48);
  SmmGlueTeardown(d);
  EXPECT_EQ(p.LiveSmmAllocations(), 1u) << "the leaked block must still be reported";
}

TEST_F(SmmPool, ZeroAndCopyVariants) {
  auto* z = static_cast<uint8_t*>(AllocateZeroPool(d, 64));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
  const char text[] = "copied bytes";
  // The size includes the terminator, 13 bytes here, so the copy can be read as a string.
  auto* c = static_cast<char*>(AllocateCopyPool(d, sizeof(text), text));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, text);
  FreePool(d, z);
  FreePool(d, c);
}

// The old size comes first, then the new one, and the smaller of the two decides how much is
// copied. Growing 16 to 80 keeps bytes 1 to 16 and zeroes indexes 16 to 79; shrinking to 4 keeps 1
// to 4, so index 3 holds 4.
TEST_F(SmmPool, ReallocateKeepsTheOldBytesAndZeroFillsTheRest) {
  auto* old = static_cast<uint8_t*>(AllocatePool(d, 16));
  ASSERT_NE(old, nullptr);
  for (int i = 0; i < 16; ++i) old[i] = static_cast<uint8_t>(i + 1);
  const size_t live = p.LiveSmmAllocations();
  auto* grown = static_cast<uint8_t*>(ReallocatePool(d, 16, 80, old));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(grown[i], i + 1);
  for (int i = 16; i < 80; ++i) EXPECT_EQ(grown[i], 0) << i;
  EXPECT_EQ(p.LiveSmmAllocations(), live) << "the old block is released";
  auto* shrunk = static_cast<uint8_t*>(ReallocatePool(d, 80, 4, grown));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[3], 4);
  FreePool(d, shrunk);
}

// The new block is obtained before the old one is given up. On failure the caller still owns the
// old block with its contents and must free it.
TEST_F(SmmPool, ReallocateFailureKeepsTheOldBlock) {
  auto* old = static_cast<uint8_t*>(AllocatePool(d, 16));
  ASSERT_NE(old, nullptr);
  old[0] = 0x5A;
  const size_t live = p.LiveSmmAllocations();
  // Zero means that the very next SMM allocation fails.
  p.FailSmmAllocationsAfter(0);
  EXPECT_EQ(ReallocatePool(d, 16, 80, old), nullptr);
  p.FailSmmAllocationsAfter(std::nullopt);
  EXPECT_EQ(p.LiveSmmAllocations(), live);
  EXPECT_EQ(old[0], 0x5A);
  FreePool(d, old);
}

TEST_F(SmmPool, ExhaustionAnswersNull) {
  p.FailSmmAllocationsAfter(0);
  EXPECT_EQ(AllocatePool(d, 8), nullptr);
  EXPECT_EQ(AllocateSmramPages(d, 1), nullptr);
  p.FailSmmAllocationsAfter(std::nullopt);
  // With the limit lifted, a request larger than the whole of SMRAM must still fail by itself.
  EXPECT_EQ(AllocatePool(d, p.SmramSize() + 1), nullptr);
}

// The caller does not say where a block came from. An address outside SMRAM goes back to boot
// services and one inside goes back to the SMM pool; a mix-up would raise the count of invalid
// frees.
TEST_F(SmmPool, FreePoolChoosesTheReleaseByAddress) {
  void* bootBlock = nullptr;
  ASSERT_EQ(p.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 32, &bootBlock), EFI_SUCCESS);
  EXPECT_FALSE(p.InSmram(bootBlock, 32));
  EXPECT_EQ(p.LiveBootAllocations(), 1u);
  void* smmBlock = AllocatePool(d, 32);
  const size_t smmLive = p.LiveSmmAllocations();
  FreePool(d, bootBlock);
  EXPECT_EQ(p.LiveBootAllocations(), 0u);
  EXPECT_EQ(p.LiveSmmAllocations(), smmLive);
  FreePool(d, smmBlock);
  EXPECT_EQ(p.LiveSmmAllocations(), smmLive - 1);
  EXPECT_EQ(p.InvalidFrees(), 0u);
}

TEST_F(SmmPool, PagesArePageAlignedInSmram) {
  void* pages = AllocateSmramPages(d, 3);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(p.InSmram(pages, 3 * EFI_PAGE_SIZE));
  const size_t live = p.LiveSmmAllocations();
  FreeSmramPages(d, pages, 3);
  // A run of three pages counts as one allocation, so releasing it lowers the count by one.
  EXPECT_EQ(p.LiveSmmAllocations(), live - 1);
}

TEST(CompareMem, AnswersTheFirstDifference) {
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {1, 2, 9, 0};
  EXPECT_EQ(CompareMem(a, b, 2), 0);
  // The result is the difference of the first unequal bytes, here -6, and not merely a sign. With
  // length 2 the comparison ends before that byte.
  EXPECT_EQ(CompareMem(a, b, 4), 3 - 9);
  EXPECT_EQ(CompareMem(b, a, 4), 9 - 3);
  EXPECT_EQ(CompareMem(a, b, 0), 0);
  EFI_GUID g1 = gEfiHobListGuid;
  EFI_GUID g2 = gEfiHobListGuid;
  EXPECT_TRUE(CompareGuid(&g1, &g2));
  // Changes one bit in the very last byte, which shows that all 16 bytes are compared.
  g2.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&g1, &g2));
}

TEST_F(SmmPool, PortIoReachesThePortSpace) {
  // Drops writes recorded earlier, so that exactly one is expected below.
  p.delayPort().Clear();
  IoWrite8(d, 0xED, 0x42);
  ASSERT_EQ(p.delayPort().Writes().size(), 1u);
  EXPECT_EQ(p.delayPort().Writes()[0], 0x42);
  EXPECT_EQ(IoRead8(d, 0x1234), 0xFF) << "unclaimed port reads all ones";
  const uint32_t t1 = IoRead32(d, 0x1808);
  const uint32_t t2 = IoRead32(d, 0x1808);
  // The timer has 24 bits, so the difference is masked. A step from 0xFFFFFF to 0x000002 would
  // still count as 3.
  EXPECT_EQ((t2 - t1) & 0xFFFFFF, p.Options().pmTimerTicksPerRead);
  EXPECT_EQ(t1 & 0xFF000000u, 0u);
}

}  // namespace
