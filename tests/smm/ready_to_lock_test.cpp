// SMM ready-to-lock, as the SMM core signals it: the MOR variables written in their order, the filter
// on, the policy engine and the variable-check layer locked.
#include <gtest/gtest.h>

#include <vector>

#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "smm_fixture.h"
#include "update/mor_lock.h"

namespace smmtest {
namespace {

using Data = std::vector<uint8_t>;

TEST(ReadyToLock, WritesBothVariablesAndLocksEveryEngine) {
  BootedService service;
  ASSERT_EQ(service.Boot(), EFI_SUCCESS);
  VarDriver* d = service.d();
  EXPECT_FALSE(service.Get(MorLockName, gMorLockGuid).has_value());
  EXPECT_FALSE(service.Get(MorName, gMorGuid).has_value());
  service.ReadyToLock();
  EXPECT_TRUE(d->update.ReadyToLock);
  EXPECT_TRUE(d->update.MorEnabled);
  EXPECT_TRUE(d->access.policy.InterfaceLocked);
  EXPECT_TRUE(d->access.varCheck.VarCheckLocked);
  EXPECT_EQ(service.Get(MorLockName, gMorLockGuid), Data{0});
  EXPECT_EQ(service.Get(MorName, gMorGuid), Data{0});
  // The stored values are in flash.
  ASSERT_EQ(service.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(service.Get(MorLockName, gMorLockGuid), Data{0});
  EXPECT_EQ(service.Get(MorName, gMorGuid), Data{0});
}

TEST(ReadyToLock, ASecondSignalChangesNothing) {
  BootedService service;
  ASSERT_EQ(service.Boot(), EFI_SUCCESS);
  service.ReadyToLock();
  ASSERT_EQ(service.Set(Writer::Os, MorLockName, gMorLockGuid, MOR_ATTRIBUTES, Data{1}), EFI_SUCCESS);
  // The SMM core installs the protocol once; a second installation must not reopen the lock.
  service.ReadyToLock();
  EXPECT_EQ(service.Get(MorLockName, gMorLockGuid), Data{1});
  EXPECT_EQ(service.d()->update.MorLockState, 1);
  EXPECT_EQ(service.Set(Writer::Os, MorName, gMorGuid, MOR_ATTRIBUTES, Data{1}), EFI_ACCESS_DENIED);
  EXPECT_TRUE(service.d()->access.policy.InterfaceLocked);
}

TEST(ReadyToLock, KeepsAWellFormedMemoryOverwriteRequestAndResetsOneOfAnotherShape) {
  struct Case {
    const char* what;
    UINT32 attributes;
    Data mor;
    Data expected;
  } cases[] = {
      {"clear-memory request", 0x07, {0x01}, {0x01}},
      {"two bytes", 0x07, {0x01, 0x00}, {0}},
      {"boot-service attributes only", 0x03, {0x01}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootedService service;
    ASSERT_EQ(service.Boot(), EFI_SUCCESS);
    ASSERT_EQ(service.Set(Writer::SmmDriver, MorName, gMorGuid, c.attributes, c.mor), EFI_SUCCESS);
    service.ReadyToLock();
    UINT32 attributes = 0;
    EXPECT_EQ(service.Get(MorName, gMorGuid, &attributes), c.expected);
    EXPECT_EQ(attributes, MOR_ATTRIBUTES);
  }
}

}  // namespace
}  // namespace smmtest
