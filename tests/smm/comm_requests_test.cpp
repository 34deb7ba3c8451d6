// The requests beyond the four variable services, the flags the handler owns, and what ready-to-lock
// changes for them.
#include <gtest/gtest.h>

#include <vector>

#include "smm/comm_fixture.h"
#include "smm/variable_comm_handler.h"

namespace {

using namespace commtest;
using Bytes = std::vector<uint8_t>;

// Checks requests that act on the handler's own state and how ready-to-lock changes their answers.
// The tests go through the fixture's client, which builds well-formed requests, and use Send with
// raw bytes where a malformed one is needed. Driver flags are read directly to show which request
// set them. Order matters inside each test, because the state before a signal or first request is
// compared with the state after it.
class CommRequests : public CommTest {};

TEST_F(CommRequests, SetupLockEnforcementStartsOnce) {
  EXPECT_FALSE(d()->comm.SetupLockEnforced);
  EXPECT_EQ(client().EnforceSetupLock(), EFI_SUCCESS);
  EXPECT_TRUE(d()->comm.SetupLockEnforced);
  EXPECT_EQ(client().EnforceSetupLock(), EFI_ALREADY_STARTED);
  EXPECT_TRUE(d()->comm.SetupLockEnforced);
}

TEST_F(CommRequests, ReadyToLockRefusesLockAndPropertySetButNotPropertyGet) {
  const VAR_CHECK_VARIABLE_PROPERTY property = {VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, kNv, 1, 16};
  // Before the lock the requests reach the policy engine and the check layer.
  EXPECT_NE(client().RequestToLock(u"Target", kVendor), EFI_ACCESS_DENIED);
  // The exact answer before the lock is left open; the test needs just something other than the
  // refusal expected later.
  EXPECT_NE(client().VariablePropertySet(u"Target", kVendor, property), EFI_ACCESS_DENIED);
  // Kept so that the answer after the lock can be compared with it, whatever it is: ready-to-lock
  // must make no difference to this request.
  const EFI_STATUS getBefore = client().VariablePropertyGet(u"Target", kVendor, nullptr);

  platform().SignalSmmReadyToLock();
  ASSERT_TRUE(d()->update.ReadyToLock);
  EXPECT_EQ(client().RequestToLock(u"Target", kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(client().VariablePropertySet(u"Target", kVendor, property), EFI_ACCESS_DENIED);
  // The property set is refused before any other check: even a request too short to hold a name.
  Bytes headOnly = sim::PropertySetRequest(u"Target", kVendor, property);
  // Without the lock, a request cut to its head would fail the length check. EFI_ACCESS_DENIED
  // therefore shows that the lock is tested first.
  headOnly.resize(sizeof(VAR_COMM_PROPERTY));
  EXPECT_EQ(Send(headOnly).status, EFI_ACCESS_DENIED);
  EXPECT_EQ(client().VariablePropertyGet(u"Target", kVendor, nullptr), getBefore);
}

TEST_F(CommRequests, FirstWriteAfterReadyToLockLocksTheCheckLayer) {
  // A write before ready-to-lock must leave the flag clear, which shows that it takes the signal
  // and a later write together.
  ASSERT_EQ(client().SetVariable(u"Early", kVendor, kNv, Bytes{1}), EFI_SUCCESS);
  EXPECT_FALSE(d()->comm.VarCheckLockSeen);
  platform().SignalSmmReadyToLock();
  // Even a malformed write request counts.
  EXPECT_EQ(Send(Bytes(sizeof(VAR_COMM_ACCESS_VARIABLE), 0)).status, EFI_INVALID_PARAMETER);
  Bytes malformed = sim::SetVariableRequest(u"Late", kVendor, kNv, Bytes{2});
  // One byte short, so the length check refuses it. The flag is set all the same, and the intact
  // write below still succeeds.
  malformed.pop_back();
  EXPECT_EQ(Send(malformed).status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(d()->comm.VarCheckLockSeen);
  EXPECT_EQ(client().SetVariable(u"Late", kVendor, kNv, Bytes{2}), EFI_SUCCESS);
}

// Writes one variable to each store and then compares the full store images, so a stale byte
// outside the new entries is found too.
TEST_F(CommRequests, WritesKeepThePeersCopiesInStep) {
  ASSERT_EQ(client().SetVariable(u"Mirrored", kVendor, kNv, Bytes{4, 5}), EFI_SUCCESS);
  ASSERT_EQ(client().SetVariable(u"MirroredToo", kVendor, kVolatile, Bytes{6}), EFI_SUCCESS);
  const VarStoreInfo* nv = booted().NvStore();
  const VarStoreInfo* vol = booted().VolatileStore();
  EXPECT_TRUE(std::equal(nv->base, nv->base + nv->size, booted().peer()->NvImage().begin()));
  EXPECT_TRUE(std::equal(vol->base, vol->base + vol->size, booted().peer()->VolatileImage().begin()));
}

TEST_F(CommRequests, TheSmmCoreAlwaysHearsSuccess) {
  // Covers an empty buffer, an unknown code 0 and a request that is carried out: the outcome
  // belongs in the buffer and the handler's return value stays the same.
  for (const Bytes& sent : {Bytes{}, Bytes(8, 0), sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME)}) {
    client().Send(sent);
    EXPECT_EQ(platform().LastSmiHandlerStatus(), EFI_SUCCESS);
  }
  client().Send(sim::SetVariableRequest(u"X", kVendor, kNv, Bytes{1}), sim::CommPlacement::InSmram);
  EXPECT_EQ(platform().LastSmiHandlerStatus(), EFI_SUCCESS);
}

}  // namespace
