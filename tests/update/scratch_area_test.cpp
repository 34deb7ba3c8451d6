// The scratch area: three slots, lent out first-free, limited to the slot size.
#include <gtest/gtest.h>

#include "harness/sim_driver.h"
#include "update/scratch_area.h"

namespace {

constexpr UINT32 kSlot = 0x10000;

class ScratchAreaTest : public ::testing::Test {
 protected:
  ScratchAreaTest() { EXPECT_EQ(ScratchAreaSetUp(d(), kSlot), EFI_SUCCESS); }
  ~ScratchAreaTest() override { ScratchAreaRelease(d()); }
  VarDriver* d() { return sim_.d(); }
  simtest::SimDriver sim_;
};

TEST_F(ScratchAreaTest, ThreeSlotsThenNone) {
  UINT8* a = static_cast<UINT8*>(AllocScratch(d(), kSlot));
  UINT8* b = static_cast<UINT8*>(AllocScratch(d(), 1));
  UINT8* c = static_cast<UINT8*>(AllocScratch(d(), 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + kSlot);
  EXPECT_EQ(c, a + 2 * kSlot);
  EXPECT_EQ(AllocScratch(d(), 1), nullptr);
  // Released slots are lent out again, lowest first.
  FreeScratch(d(), b);
  FreeScratch(d(), a);
  EXPECT_EQ(AllocScratch(d(), 16), a);
  EXPECT_EQ(AllocScratch(d(), 16), b);
}

TEST_F(ScratchAreaTest, RequestLargerThanASlotIsRefusedEvenWhenAllAreFree) {
  EXPECT_EQ(AllocScratch(d(), kSlot + 1), nullptr);
  EXPECT_EQ(d()->update.scratchBusy, 0);
}

TEST_F(ScratchAreaTest, FreeOfAnAddressThatIsNoSlotStartChangesNothing) {
  UINT8* a = static_cast<UINT8*>(AllocScratch(d(), 8));
  FreeScratch(d(), a + 1);
  FreeScratch(d(), a + kSlot);  // the start of a slot that is not lent out
  EXPECT_EQ(d()->update.scratchBusy, 0x01);
  FreeScratch(d(), nullptr);
  EXPECT_EQ(d()->update.scratchBusy, 0x01);
  FreeScratch(d(), a);
  EXPECT_EQ(d()->update.scratchBusy, 0x00);
}

TEST_F(ScratchAreaTest, WithoutAnAreaNothingIsLent) {
  size_t live = sim_.platform().LiveSmmAllocations();
  ScratchAreaRelease(d());
  EXPECT_EQ(sim_.platform().LiveSmmAllocations(), live - 1);  // the area's pages went back
  EXPECT_EQ(AllocScratch(d(), 1), nullptr);
}

}  // namespace
