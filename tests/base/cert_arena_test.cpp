/*
 * Drives the arena calls on the state of a simulated driver and checks the results through
 * returned addresses and the raw header at the start of the 64 KiB block. Requests are rounded up
 * to 128-byte units and placed upward from the data base, while their 16-byte entries grow down
 * from the top. The first allocation sets up the entry list, so header checks made before it see a
 * different state from those made after.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_state.h"
#include "base/cert_arena.h"
#include "entry/constructor_list.h"
#include "harness/sim_driver.h"

namespace {

class CertArena : public ::testing::Test {
 protected:
  // Must stay first: the members below are initialised in declaration order and read the booted
  // driver.
  simtest::SimDriver sim;
  VarDriver* d = sim.d();
  uint8_t* block = d->smm.certArena;
  uint8_t* dataBase = block + CERT_ARENA_HEADER_SIZE;
  const CertArenaHeader* header() const { return reinterpret_cast<const CertArenaHeader*>(block); }
};

TEST_F(CertArena, HeaderAfterSetUp) {
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(header()->dataBase, reinterpret_cast<uint64_t>(dataBase));
  EXPECT_EQ(header()->dataSize, 65496u);
  EXPECT_EQ(header()->lowestEntry, 0u) << "not reset until first use";
  EXPECT_EQ(header()->topEntry, reinterpret_cast<uint64_t>(block + 65536 - 16));
  EXPECT_EQ(header()->highWater, header()->dataBase);
}

// The unit count is the size rounded up, so 1 and 128 give 1 unit and 129 gives 2. The blocks
// start at offsets 0, 128, 256 and 512 from the data base, and the high-water mark ends at 640.
TEST_F(CertArena, OneAndOneHundredTwentyEightBytesTakeOneUnit) {
  auto* a = static_cast<uint8_t*>(ArenaAllocate(d, 1));
  auto* b = static_cast<uint8_t*>(ArenaAllocate(d, 128));
  auto* c = static_cast<uint8_t*>(ArenaAllocate(d, 129));
  auto* e = static_cast<uint8_t*>(ArenaAllocate(d, 1));
  EXPECT_EQ(a, dataBase);
  EXPECT_EQ(b, a + 128);
  EXPECT_EQ(c, b + 128);
  EXPECT_EQ(e, c + 256) << "129 bytes take two units";
  EXPECT_EQ(header()->highWater, reinterpret_cast<uint64_t>(e + 128));
}

// The limit is 255 units, or 32640 bytes; one byte more would need 256 units.
TEST_F(CertArena, RequestAbove255UnitsAnswersNull) {
  EXPECT_EQ(ArenaAllocate(d, 255 * 128 + 1), nullptr);
  EXPECT_NE(ArenaAllocate(d, 255 * 128), nullptr);
}

// A covers offsets 0 to 255 and B 256 to 383. The 100-byte request takes all of A without
// splitting it, so the next one starts at 384.
TEST_F(CertArena, FirstFitFromTheLowestEntryReusesAFreedBlock) {
  void* a = ArenaAllocate(d, 200);  // 2 units
  void* b = ArenaAllocate(d, 100);  // 1 unit
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ArenaFree(d, a);
  EXPECT_EQ(ArenaAllocate(d, 100), a) << "A keeps its two units and is found first";
  EXPECT_EQ(ArenaAllocate(d, 100), static_cast<uint8_t*>(b) + 128) << "then a new block after B";
}

TEST_F(CertArena, BlocksAreZeroFilledAndFreeZeroesThem) {
  auto* a = static_cast<uint8_t*>(ArenaAllocate(d, 300));
  ASSERT_NE(a, nullptr);
  // 300 bytes occupy 3 units, so all 384 bytes are checked, including the tail beyond the request.
  for (int i = 0; i < 384; ++i) ASSERT_EQ(a[i], 0) << i;
  std::memset(a, 0x77, 384);
  ArenaFree(d, a);
  for (int i = 0; i < 384; ++i) ASSERT_EQ(a[i], 0) << i;
  auto* again = static_cast<uint8_t*>(ArenaAllocate(d, 10));
  EXPECT_EQ(again, a);
}

TEST_F(CertArena, FreeOfAnUnknownAddressChangesNothing) {
  auto* a = static_cast<uint8_t*>(ArenaAllocate(d, 10));
  a[0] = 0x11;
  // Only the exact start address identifies a block. Had either call freed it, the zeroing would
  // have wiped the 0x11.
  ArenaFree(d, a + 1);
  ArenaFree(d, nullptr);
  EXPECT_EQ(a[0], 0x11);
  EXPECT_NE(ArenaAllocate(d, 10), a) << "a is still in use";
}

TEST_F(CertArena, FillsUpAndResetEmptiesIt) {
  std::vector<void*> blocks;
  for (;;) {
    void* p = ArenaAllocate(d, 128);
    if (p == nullptr) break;
    blocks.push_back(p);
    // Stops the loop if the arena never answers null.
    ASSERT_LT(blocks.size(), 1000u);
  }
  // Data grows up from 40 bytes, 16-byte entries grow down from the top: 454 one-unit blocks fit.
  EXPECT_EQ(blocks.size(), 454u);
  for (size_t i = 1; i < blocks.size(); ++i) {
    ASSERT_LT(static_cast<uint8_t*>(blocks[i - 1]), static_cast<uint8_t*>(blocks[i]));
  }
  const uint8_t* lastEnd = static_cast<uint8_t*>(blocks.back()) + 128;
  // Data and entries share one region, so the last block must end at or below the lowest entry.
  EXPECT_LE(lastEnd, reinterpret_cast<const uint8_t*>(header()->lowestEntry));
  ArenaReset(d);
  EXPECT_EQ(header()->lowestEntry, header()->topEntry);
  EXPECT_EQ(header()->highWater, header()->dataBase);
  EXPECT_EQ(ArenaAllocate(d, 1), dataBase);
}

TEST_F(CertArena, ZeroByteRequestsStillOwnTheirBlock) {
  void* empty = ArenaAllocate(d, 0);
  void* next = ArenaAllocate(d, 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, next) << "two live blocks never share an address";
  ArenaFree(d, empty);
  EXPECT_EQ(ArenaAllocate(d, 1), empty);
}

TEST_F(CertArena, ArenaIsOneSmmPoolBlockReleasedAtTeardown) {
  EXPECT_TRUE(sim.platform().InSmram(block, CERT_ARENA_SIZE));
  ArenaAllocate(d, 1000);
  // Counted after the arena is already in use, so only the second request could change the number.
  const size_t live = sim.platform().LiveSmmAllocations();
  ArenaAllocate(d, 1000);
  EXPECT_EQ(sim.platform().LiveSmmAllocations(), live) << "arena blocks do not touch the pool";
  SmmGlueTeardown(d);
  EXPECT_EQ(sim.platform().LiveSmmAllocations(), 0u);
  EXPECT_EQ(ArenaAllocate(d, 1), nullptr) << "no arena after teardown";
}

}  // namespace
