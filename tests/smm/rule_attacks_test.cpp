// Attacks on the access rules, sent as the attacker sends them: the OS (after the end of boot) and early
// code (before ready-to-boot) through the communication buffer, the platform through the SMM variable
// protocol before SMM ready-to-lock. Each table row is one attack: what the platform set up, the
// phase, the request, the answer, and what the store holds afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "harness/booted_platform.h"
#include "harness/policy_entry.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "update/mor_lock.h"

namespace {

using Data = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0x6B1D3F20, 0x1C55, 0x4A70, {0x93, 0x2E, 0x4F, 0x60, 0x71, 0x82, 0x93, 0xA4}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr EFI_GUID kExitBootServicesProtocol = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};

// Where the attacker stands when it sends its request.
enum class Phase {
  EarlyCode,  // after SMM ready-to-lock, before ready-to-boot
  Os,         // after exit boot services and the peer's end-of-boot request
};

const char* PhaseName(Phase p) { return p == Phase::EarlyCode ? "EarlyCode" : "Os"; }

harness::BootOptions AttackBootOptions() {
  harness::BootOptions options;
  options.layout.storeSize = 0x10000;
  return options;
}

class RuleAttack : public testing::Test {
 protected:
  RuleAttack() : booted_(harness::FormattedFlash(AttackBootOptions().layout), AttackBootOptions()) {
    EXPECT_EQ(booted_.Boot(), EFI_SUCCESS);
  }

  // The platform's own writes (another SMM driver, before ready-to-lock).
  EFI_STATUS PlatformSet(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Data& data) {
    return booted_.Set(name, guid, attributes, data);
  }
  // Ends the platform's part and moves on to the attacker's phase.
  void EnterPhase(Phase phase) {
    ASSERT_EQ(booted_.platform().SignalSmmReadyToLock(), EFI_SUCCESS);
    if (phase == Phase::Os) {
      booted_.SignalReadyToBoot();
      booted_.platform().SignalExitBootServices();
      ASSERT_EQ(booted_.Client().EnterRuntime(), EFI_SUCCESS);
    }
  }
  EFI_STATUS Send(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Data& data) {
    return booted_.Client().SetVariable(name, guid, attributes, data);
  }
  // What the store holds, read as SMM reads it (also boot-service-only variables at runtime).
  std::optional<Data> Stored(const std::u16string& name, const EFI_GUID& guid) { return booted_.Get(name, guid); }

  harness::BootedPlatform booted_;
};

// ---------------------------------------------------------------------------------------------------
// MOR lock: the lock variable tells the truth about the lock, and no key leaves it unopenable while
// it reads "locked with key".

struct MorStep {
  const char* what;
  UINT32 attributes;
  Data data;
  EFI_STATUS status;
  Data storedLock;
};

struct MorAttack {
  const char* name;
  std::vector<MorStep> steps;
};

const Data kKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Data kWrongKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89};
const Data kZeroKey(8, 0);

class MorLockAttack : public RuleAttack, public testing::WithParamInterface<std::tuple<MorAttack, Phase>> {};

TEST_P(MorLockAttack, LockVariableTellsTheTruth) {
  const auto& [attack, phase] = GetParam();
  EnterPhase(phase);
  for (const MorStep& s : attack.steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Send(MorLockName, gMorLockGuid, s.attributes, s.data), s.status);
    EXPECT_EQ(Stored(MorLockName, gMorLockGuid), s.storedLock);
  }
}

const MorAttack kMorAttacks[] = {
    {"WrongKeyLeavesTheLockWithoutKey",
     {{"lock with key", 0x07, kKey, EFI_SUCCESS, {2}},
      {"a wrong key", 0x07, kWrongKey, EFI_ACCESS_DENIED, {1}},
      {"the right key, too late", 0x07, kKey, EFI_ACCESS_DENIED, {1}},
      {"a new key", 0x07, kWrongKey, EFI_ACCESS_DENIED, {1}}}},
    {"AllZeroKeyIsAKeyLikeAnyOther",
     {{"lock with the zero key", 0x07, kZeroKey, EFI_SUCCESS, {2}},
      {"the zero key opens it", 0x07, kZeroKey, EFI_SUCCESS, {0}},
      {"lock with the zero key again", 0x07, kZeroKey, EFI_SUCCESS, {2}},
      {"a wrong key", 0x07, kKey, EFI_ACCESS_DENIED, {1}},
      {"the zero key, too late", 0x07, kZeroKey, EFI_ACCESS_DENIED, {1}}}},
    {"EveryFormOfDeleteIsRefused",
     {{"lock without key", 0x07, {1}, EFI_SUCCESS, {1}},
      {"size 0", 0x07, {}, EFI_WRITE_PROTECTED, {1}},
      {"attributes 0", 0, {1}, EFI_WRITE_PROTECTED, {1}},
      {"data without boot-service access", 0x01, {0}, EFI_WRITE_PROTECTED, {1}},
      {"empty append", 0x47, {}, EFI_INVALID_PARAMETER, {1}}}},
    {"DeletesOfAnUnlockedLockAreRefusedToo",
     {{"size 0", 0x07, {}, EFI_WRITE_PROTECTED, {0}},
      {"data without boot-service access", 0x01, {1}, EFI_WRITE_PROTECTED, {0}},
      {"attributes 0", 0, {}, EFI_WRITE_PROTECTED, {0}}}},
    {"OneByteWritesWhileKeyed",
     {{"lock with key", 0x07, kKey, EFI_SUCCESS, {2}},
      {"unlock by value", 0x07, {0}, EFI_ACCESS_DENIED, {2}},
      {"lock without key by value", 0x07, {1}, EFI_ACCESS_DENIED, {2}},
      {"the right key", 0x07, kKey, EFI_SUCCESS, {0}}}},
};

INSTANTIATE_TEST_SUITE_P(Attacks, MorLockAttack,
                         testing::Combine(testing::ValuesIn(kMorAttacks),
                                          testing::Values(Phase::EarlyCode, Phase::Os)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  PhaseName(std::get<1>(info.param));
                         });

// While locked in any way, MOR itself cannot change, in any form.
TEST_F(RuleAttack, MorCannotChangeWhileTheLockHolds) {
  EnterPhase(Phase::Os);
  ASSERT_EQ(Send(MorLockName, gMorLockGuid, 0x07, kKey), EFI_SUCCESS);
  ASSERT_EQ(Send(MorLockName, gMorLockGuid, 0x07, kWrongKey), EFI_ACCESS_DENIED);
  struct Case {
    const char* what;
    UINT32 attributes;
    Data data;
  } cases[] = {
      {"clear memory", 0x07, {1}},       {"delete", 0x07, {}},          {"attributes 0", 0, {}},
      {"no boot-service access", 0x01, {1}}, {"append", 0x47, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(EFI_ERROR(Send(MorName, gMorGuid, c.attributes, c.data)));
    EXPECT_EQ(Stored(MorName, gMorGuid), Data{0});
  }
}

}  // namespace
