/*
 * Boots the service for each test and provides what the tests share: the boot options, a snapshot
 * of both stores and the flash, and a send that checks the request's side effects.
 */
#include "smm/comm_fixture.h"

#include <cstring>

namespace commtest {

harness::BootOptions CommBootOptions() {
  harness::BootOptions options;
  options.layout.storeSize = 0x10000;
  options.platform.extraSmramRegions = {kTestRegionSize};
  return options;
}

// The flash must be formatted with the layout the boot expects, so both take it from
// CommBootOptions. A failed boot is recorded but doesn't stop the constructor, where ASSERT can't
// be used.
CommTest::CommTest() : booted_(harness::FormattedFlash(CommBootOptions().layout), CommBootOptions()) {
  EXPECT_EQ(booted_.Boot(), EFI_SUCCESS);
}

std::vector<uint8_t> CommTest::Stores() {
  std::vector<uint8_t> bytes;
  for (const VarStoreInfo* store : {booted_.NvStore(), booted_.VolatileStore()}) {
    bytes.insert(bytes.end(), store->base, store->base + store->size);
  }
  auto flash = booted_.part().Contents();
  bytes.insert(bytes.end(), flash.begin(), flash.end());
  return bytes;
}

sim::CommReply CommTest::Send(const std::vector<uint8_t>& bytes, sim::CommPlacement placement) {
  const size_t live = platform().LiveSmmAllocations();
  sim::CommReply reply = client().Send(bytes, placement);
  EXPECT_TRUE(reply.outsideUntouched) << "a byte next to the buffer changed";
  EXPECT_EQ(platform().LiveSmmAllocations(), live) << "the request kept an SMM allocation";
  return reply;
}

}  // namespace commtest
