/*
 * Boots simulated drivers under different platform options and checks what the start-up steps
 * leave in the driver state: platform handles, SMRAM map, certificate arena and the
 * exit-boot-services notification. Optional parts that are absent or fail leave null or zero
 * behind while the rest of the start-up goes on. Other tests call the teardown by hand, because
 * the platform's counters can be read only while the simulated driver still exists.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver_state.h"
#include "base/cert_arena.h"
#include "base/port_io.h"
#include "entry/constructor_list.h"
#include "harness/sim_driver.h"

namespace {

using simtest::SimDriver;

TEST(ConstructorList, KeepsThePlatformHandles) {
  SimDriver sim;
  VarDriver* d = sim.d();
  EXPECT_EQ(d->smm.systemTable, sim.platform().SystemTable());
  EXPECT_EQ(d->smm.bootServices, sim.platform().SystemTable()->BootServices);
  EXPECT_EQ(d->smm.smst, sim.platform().Smst());
  EXPECT_EQ(d->smm.dxeServices, sim.platform().DxeServices());
  EXPECT_NE(d->smm.bufferValidation, nullptr);
  ASSERT_EQ(d->smm.smramMapCount, 1u);
  EXPECT_EQ(d->smm.smramMap[0].CpuStart, reinterpret_cast<uint64_t>(sim.platform().SmramBase()));
  EXPECT_EQ(d->smm.smramMap[0].PhysicalSize, sim.platform().SmramSize());
  EXPECT_NE(d->smm.certArena, nullptr);
  EXPECT_TRUE(sim.platform().InSmram(d->smm.certArena, 65536));
  // The driver's own data section lives in SMRAM, as the image does.
  EXPECT_TRUE(sim.platform().InSmram(d, sizeof(VarDriver)));
}

TEST(ConstructorList, WaitsOnThePmTimerUnlessTheReadyHobIsThere) {
  SimDriver waited;
  // The timer advances by a fixed number of ticks per read, so a wait of 363 ticks needs at least
  // 363 divided by that number of reads, rounded down.
  EXPECT_GE(waited.platform().pmTimer().Reads(), 363u / waited.platform().Options().pmTimerTicksPerRead);

  sim::PlatformOptions options;
  options.timerReadyHob = true;
  SimDriver skipped(options);
  EXPECT_EQ(skipped.platform().pmTimer().Reads(), 0u);
}

TEST(ConstructorList, PmTimerWaitCrossesTheCounterWrap) {
  SimDriver sim;
  sim::Platform& p = sim.platform();
  // The timer starts just below 2^24, so a wait of 363 ticks spans the wrap to 0.
  p.pmTimer().SetTicksPerRead(1);
  // Start-up has already read the timer, so only the difference counts.
  const uint64_t before = p.pmTimer().Reads();
  PmTimerWait(sim.d(), 363);
  const uint64_t reads = p.pmTimer().Reads() - before;
  // One read takes the starting value and 363 more let 363 ticks pass, which makes 364; the upper
  // bound leaves room for two extra reads. Elapsed time has to be taken modulo 2^24, or the wrap
  // would upset the count.
  EXPECT_GE(reads, 364u);
  EXPECT_LE(reads, 366u);
}

// Without the access protocol the map pointer and its count must agree on "nothing", so that a
// loop over the count never touches the null pointer.
TEST(ConstructorList, MissingOptionalServicesLeaveNoHandle) {
  sim::PlatformOptions options;
  options.bufferValidation = false;
  options.smmAccess = false;
  SimDriver sim(options);
  EXPECT_EQ(sim.d()->smm.bufferValidation, nullptr);
  EXPECT_EQ(sim.d()->smm.smramMap, nullptr);
  EXPECT_EQ(sim.d()->smm.smramMapCount, 0u);
  EXPECT_NE(sim.d()->smm.smst, nullptr);
}

// The hook limits the platform before the driver starts: one SMM allocation succeeds and the
// second fails. Start-up still completes, and later arena requests answer null.
TEST(ConstructorList, ArenaAbsentWhenThePoolIsExhausted) {
  // Allocations in order: SMRAM map, then the arena.
  SimDriver sim(sim::PlatformOptions{}, [](sim::Platform& p) { p.FailSmmAllocationsAfter(1); });
  EXPECT_NE(sim.d()->smm.smramMap, nullptr);
  EXPECT_EQ(sim.d()->smm.certArena, nullptr);
  EXPECT_EQ(ArenaAllocate(sim.d(), 1), nullptr);
  // Lifts the limit again before the driver is torn down.
  sim.platform().FailSmmAllocationsAfter(std::nullopt);
}

TEST(ConstructorList, ExitBootServicesInSmmSetsBootEndSeen) {
  SimDriver sim;
  EXPECT_FALSE(sim.d()->smm.BootEndSeen);
  EXPECT_EQ(sim.platform().SmmProtocolNotifyCount(), 1u);
  // Only the address matters here; it serves as a non-null interface pointer.
  int exitBootServicesProtocol = 0;
  sim.platform().InstallSmmProtocol(gEfiSmmExitBootServicesProtocolGuid, &exitBootServicesProtocol);
  EXPECT_TRUE(sim.d()->smm.BootEndSeen);
}

// Outside SMM the driver listens to an event group instead, so installing the SMM protocol must
// leave the flag alone and only the signal may set it.
TEST(ConstructorList, ExitBootServicesOutsideSmmUsesTheEventGroup) {
  sim::PlatformOptions options;
  options.inSmm = false;
  SimDriver sim(options);
  EXPECT_EQ(sim.platform().SmmProtocolNotifyCount(), 0u);
  EXPECT_EQ(sim.platform().OpenEvents(), 1u);
  int exitBootServicesProtocol = 0;
  sim.platform().InstallSmmProtocol(gEfiSmmExitBootServicesProtocolGuid, &exitBootServicesProtocol);
  EXPECT_FALSE(sim.d()->smm.BootEndSeen);
  sim.platform().SignalEventGroup(gEfiEventExitBootServicesGuid);
  EXPECT_TRUE(sim.d()->smm.BootEndSeen);
}

// An SMM protocol notification carries no context pointer, so the handler has to find its driver
// instance by other means. Signalling one platform must not set the flag of the other instance.
TEST(ConstructorList, TwoInstancesAtOnceSeeOnlyTheirOwnNotification) {
  SimDriver smm;
  SimDriver other;
  int exitBootServicesProtocol = 0;
  other.platform().InstallSmmProtocol(gEfiSmmExitBootServicesProtocolGuid, &exitBootServicesProtocol);
  EXPECT_TRUE(other.d()->smm.BootEndSeen);
  EXPECT_FALSE(smm.d()->smm.BootEndSeen);
}

TEST(ConstructorList, TeardownReleasesEverythingAndCancelsTheNotification) {
  SimDriver sim;
  EXPECT_GT(sim.platform().LiveSmmAllocations(), 0u);
  SmmGlueTeardown(sim.d());
  EXPECT_EQ(sim.platform().LiveSmmAllocations(), 0u);
  EXPECT_EQ(sim.platform().SmmProtocolNotifyCount(), 0u);
  // A double release during the explicit teardown would show up in this count.
  EXPECT_EQ(sim.platform().InvalidFrees(), 0u);
  // Teardown twice (the fixture's destructor runs it again) must be harmless.
}

// Tears down explicitly so that the counts are taken while the platform is alive. SMM blocks,
// boot-time blocks and events must be back at zero after every round.
TEST(ConstructorList, ManyBootsInOneProcessLeaveNothingBehind) {
  for (int i = 0; i < 500; ++i) {
    SimDriver sim;
    ASSERT_NE(sim.d()->smm.certArena, nullptr);
    SmmGlueTeardown(sim.d());
    ASSERT_EQ(sim.platform().LiveSmmAllocations(), 0u) << "boot " << i;
    ASSERT_EQ(sim.platform().LiveBootAllocations(), 0u) << "boot " << i;
    ASSERT_EQ(sim.platform().OpenEvents(), 0u);
  }
}

}  // namespace

namespace {

// The 16 live drivers take all the slots, so the seventeenth gets none and registers no
// notification. Its arena is still created, because a missing slot does not stop the start-up.
TEST(ConstructorList, InstanceBeyondTheSlotTableBootsWithoutNotification) {
  std::vector<std::unique_ptr<simtest::SimDriver>> live;
  for (int i = 0; i < 16; ++i) live.push_back(std::make_unique<simtest::SimDriver>());
  simtest::SimDriver extra;
  EXPECT_FALSE(extra.d()->smm.hasInstanceSlot);
  EXPECT_EQ(extra.platform().SmmProtocolNotifyCount(), 0u);
  EXPECT_NE(extra.d()->smm.certArena, nullptr) << "every other step still runs";
  // Destroying the 16 gives their slots back; the extra driver stays alive but holds none.
  live.clear();
  simtest::SimDriver after;
  EXPECT_TRUE(after.d()->smm.hasInstanceSlot) << "slots come back at teardown";
}

}  // namespace
