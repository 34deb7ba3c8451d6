// The memory-overwrite request and its lock through the TCG flow, as the OS and as another SMM driver
// write them: each step's answer and the stored bytes after it, and again after a new start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/policy_entry.h"
#include "smm/variable_policy.h"
#include "smm_fixture.h"
#include "update/mor_lock.h"

namespace smmtest {
namespace {

using Data = std::vector<uint8_t>;
// Writes the memory-overwrite variable and its lock in sequences and checks, after each write,
// both the answer and the bytes stored for the two variables. Steps are listed as data and Run
// plays them in order, so each one starts from the state the step before it left. Most tests
// signal ready-to-lock first, because the special rules start there, and some reboot to show which
// state survives. The suite is run once per writer, so the OS and another SMM driver must get the
// same answers.
const Data kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Data kOtherKey = {0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27, 0x18};
const Data kWrongKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89};

enum class Target { Lock, Mor };

struct Step {
  const char* what;
  Target target;
  UINT32 attributes;
  Data data;
  EFI_STATUS status;
  Data storedLock;  // MOR lock after the step
  Data storedMor;   // MOR after the step
};

// Parameterised by the writer; Write sends under the identity of the current one, while reads and
// the ready-to-lock signal do not depend on it.
class MorLockTest : public PerWriterTest {
 protected:
  EFI_STATUS Write(Target t, UINT32 attributes, const Data& data) {
    return t == Target::Lock ? service_.Set(writer(), MorLockName, gMorLockGuid, attributes, data)
                             : service_.Set(writer(), MorName, gMorGuid, attributes, data);
  }
  // Checks both variables even when a step touched one, which catches a write that spills over to
  // the other. The attributes are compared as well, so a value stored with the wrong ones fails.
  void ExpectStored(const Data& lock, const Data& mor) {
    UINT32 attributes = 0;
    EXPECT_EQ(service_.Get(MorLockName, gMorLockGuid, &attributes), lock) << "MOR lock";
    EXPECT_EQ(attributes, MOR_ATTRIBUTES);
    EXPECT_EQ(service_.Get(MorName, gMorGuid, &attributes), mor) << "MOR";
    EXPECT_EQ(attributes, MOR_ATTRIBUTES);
  }
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(Write(s.target, s.attributes, s.data), s.status);
      ExpectStored(s.storedLock, s.storedMor);
    }
  }
  // Both parts are needed: after the reboot the rules apply again only once ready-to-lock has been
  // signalled. The assertion leaves just this helper when it fails, so the calling test goes on.
  void RebootAndLock() {
    ASSERT_EQ(service_.Reboot(), EFI_SUCCESS);
    service_.ReadyToLock();
  }
};

// Two bytes for the lock and 0x10 for MOR are refused after ready-to-lock, as the malformed-writes
// test shows, but pass here. The signal then rewrites the lock to {0} with MOR_ATTRIBUTES,
// although it was written with 0x03, and leaves the MOR value alone.
TEST_P(MorLockTest, BeforeReadyToLockTheVariablesAreOrdinary) {
  EXPECT_EQ(Write(Target::Lock, 0x03, {7, 7}), EFI_SUCCESS);
  EXPECT_EQ(Write(Target::Mor, 0x07, {0x10}), EFI_SUCCESS);
  service_.ReadyToLock();
  // Ready-to-lock makes the stored lock agree with the lock state, which starts unlocked.
  ExpectStored({0}, {0x10});
}

TEST_P(MorLockTest, LockWithoutKeyHoldsUntilTheNextStart) {
  service_.ReadyToLock();
  ExpectStored({0}, {0});
  // A lock taken by value stores 1 and cannot be undone by writing 0, by a key or by locking
  // again.
  Run({
      {"lock without key", Target::Lock, 0x07, {1}, EFI_SUCCESS, {1}, {0}},
      {"a key once locked", Target::Lock, 0x07, kKey, EFI_ACCESS_DENIED, {1}, {0}},
      {"unlock by value", Target::Lock, 0x07, {0}, EFI_ACCESS_DENIED, {1}, {0}},
      {"lock again", Target::Lock, 0x07, {1}, EFI_ACCESS_DENIED, {1}, {0}},
      {"MOR while locked", Target::Mor, 0x07, {1}, EFI_ACCESS_DENIED, {1}, {0}},
  });
  RebootAndLock();
  ExpectStored({0}, {0});
  // The same write was refused before the reboot, so success here shows that the lock is gone and
  // not just its stored value.
  EXPECT_EQ(Write(Target::Mor, 0x07, {1}), EFI_SUCCESS);
  ExpectStored({0}, {1});
}

TEST_P(MorLockTest, AKeyedLockOpensOnceForTheRightKeyAndAWrongKeyConsumesIt) {
  service_.ReadyToLock();
  Run({
      {"lock with key", Target::Lock, 0x07, kKey, EFI_SUCCESS, {2}, {0}},
      {"MOR while locked", Target::Mor, 0x07, {1}, EFI_ACCESS_DENIED, {2}, {0}},
      {"one byte while locked", Target::Lock, 0x07, {0}, EFI_ACCESS_DENIED, {2}, {0}},
      {"the right key", Target::Lock, 0x07, kKey, EFI_SUCCESS, {0}, {0}},
      {"MOR while unlocked", Target::Mor, 0x07, {0x11}, EFI_SUCCESS, {0}, {0x11}},
      {"a new key", Target::Lock, 0x07, kOtherKey, EFI_SUCCESS, {2}, {0x11}},
      // A consumed key leaves a lock that nothing opens: locked without key, and stored so.
      {"a wrong key", Target::Lock, 0x07, kWrongKey, EFI_ACCESS_DENIED, {1}, {0x11}},
      {"the right key after a wrong one", Target::Lock, 0x07, kOtherKey, EFI_ACCESS_DENIED, {1}, {0x11}},
      {"MOR still locked", Target::Mor, 0x07, {0}, EFI_ACCESS_DENIED, {1}, {0x11}},
  });
  RebootAndLock();
  // The key lived in SMRAM only; a new start is unlocked and keeps the stored MOR.
  ExpectStored({0}, {0x11});
  EXPECT_EQ(Write(Target::Lock, 0x07, kOtherKey), EFI_SUCCESS);
  ExpectStored({2}, {0x11});
}

TEST_P(MorLockTest, AnAllZeroKeyIsAKey) {
  service_.ReadyToLock();
  Run({
      {"lock with the zero key", Target::Lock, 0x07, Data(8, 0), EFI_SUCCESS, {2}, {0}},
      {"the zero key opens it", Target::Lock, 0x07, Data(8, 0), EFI_SUCCESS, {0}, {0}},
  });
  EXPECT_EQ(d()->update.MorLockState, MOR_LOCK_UNLOCKED);
}

TEST_P(MorLockTest, MalformedWritesChangeNothingLockedOrNot) {
  service_.ReadyToLock();
  const std::vector<Step> malformed = {
      {"delete the lock", Target::Lock, 0x07, {}, EFI_WRITE_PROTECTED, {}, {}},
      {"lock with no attributes", Target::Lock, 0, {1}, EFI_WRITE_PROTECTED, {}, {}},
      {"lock without boot-service access", Target::Lock, 0x01, {1}, EFI_WRITE_PROTECTED, {}, {}},
      {"lock with 0x03", Target::Lock, 0x03, {1}, EFI_INVALID_PARAMETER, {}, {}},
      {"lock with append", Target::Lock, 0x47, {1}, EFI_INVALID_PARAMETER, {}, {}},
      {"lock of two bytes", Target::Lock, 0x07, {1, 0}, EFI_INVALID_PARAMETER, {}, {}},
      {"lock of nine bytes", Target::Lock, 0x07, Data(9, 1), EFI_INVALID_PARAMETER, {}, {}},
      {"MOR 0x10", Target::Mor, 0x07, {0x10}, EFI_INVALID_PARAMETER, {}, {}},
      {"MOR 0x02", Target::Mor, 0x07, {0x02}, EFI_INVALID_PARAMETER, {}, {}},
      {"MOR of two bytes", Target::Mor, 0x07, {1, 0}, EFI_INVALID_PARAMETER, {}, {}},
      {"MOR with 0x03", Target::Mor, 0x03, {1}, EFI_INVALID_PARAMETER, {}, {}},
      {"delete MOR", Target::Mor, 0, {}, EFI_INVALID_PARAMETER, {}, {}},
  };
  for (const Data& lockedBy : {Data{}, Data{1}}) {
    SCOPED_TRACE(lockedBy.empty() ? "unlocked" : "locked");
    if (!lockedBy.empty()) {
      ASSERT_EQ(Write(Target::Lock, 0x07, lockedBy), EFI_SUCCESS);
    }
    const Data lock = lockedBy.empty() ? Data{0} : lockedBy;
    for (Step s : malformed) {
      s.storedLock = lock;
      s.storedMor = {0};
      Run({s});
    }
  }
  EXPECT_EQ(Write(Target::Lock, 0x07, {3}), EFI_ACCESS_DENIED) << "locked: every other value is refused";
}

TEST_P(MorLockTest, TheLockChangesOnlyOnceItsValueIsStored) {
  // A policy that refuses every non-volatile write of the lock variable once the rules apply.
  harness::PolicyFields refuse{};
  refuse.nameSpace = gMorLockGuid;
  refuse.name = MorLockName;
  refuse.cantHave = 0x01;
  // Registered before ready-to-lock.
  ASSERT_EQ(RegisterVariablePolicy(d(), harness::PolicyEntryBytes(refuse).data()), EFI_SUCCESS);
  service_.ReadyToLock();
  ExpectStored({0}, {0});
  // The store is refused, so the lock must not take hold in memory either; otherwise MOR would be
  // blocked while the variable still reads 0. The third step shows that MOR can be written.
  Run({
      {"lock that cannot be stored", Target::Lock, 0x07, {1}, EFI_INVALID_PARAMETER, {0}, {0}},
      {"keyed lock that cannot be stored", Target::Lock, 0x07, kKey, EFI_INVALID_PARAMETER, {0}, {0}},
      {"MOR stays writable", Target::Mor, 0x07, {1}, EFI_SUCCESS, {0}, {1}},
  });
  EXPECT_EQ(d()->update.MorLockState, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, MorLockTest, ::testing::Values(Writer::Os, Writer::SmmDriver),
                         [](const auto& info) { return WriterName(info.param); });

}  // namespace
}  // namespace smmtest
