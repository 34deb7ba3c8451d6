// Attacks on the access rules, sent as the attacker sends them: the OS (after the end of boot) and early
// code (before ready-to-boot) through the communication buffer, the platform through the SMM variable
// protocol before SMM ready-to-lock. Each table row is one attack: what the platform set up, the
// phase, the request, the answer, and what the store holds afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/variable_store.h"
#include "harness/booted_platform.h"
#include "harness/policy_entry.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "entry/driver_entry.h"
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

// The platform's standard defaults: a plain variable, a variable whose writes are signed, and one
// that only the platform may write.
const std::vector<harness::DefaultVariable>& PlatformDefaults() {
  static const std::vector<harness::DefaultVariable> defaults = {
      {u"Timeout", gEfiGlobalVariableGuid, 0x07, {5, 0}},
      {u"ConIn", gEfiGlobalVariableGuid, 0x07, {0x01, 0x02, 0x7F, 0xFF, 0x04, 0x00}},
      {u"SignedDefault", kVendor, 0x27, {1, 2, 3, 4}},
      {u"BootOnlyDefault", kVendor, 0x03, {0x3C}},
      {u"PlatformOnly", kVendor, 0x07, {0xA5}},
  };
  return defaults;
}

harness::BootOptions AttackBootOptions(bool withDefaults = false) {
  harness::BootOptions options;
  options.layout.storeSize = 0x10000;
  if (withDefaults) {
    options.beforeBoot = [](sim::Platform& p) { harness::AddFirmwareDefaults(p, PlatformDefaults()); };
  }
  return options;
}

class RuleAttack : public testing::Test {
 protected:
  explicit RuleAttack(bool withDefaults = false)
      : booted_(harness::FormattedFlash(AttackBootOptions().layout), AttackBootOptions(withDefaults)) {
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

void PrintTo(const MorAttack& a, std::ostream* os) { *os << a.name; }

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

// ---------------------------------------------------------------------------------------------------
// Rules that protect a variable: every form of delete is a delete, and an append is judged by the
// value the store would hold after it.

// What the platform set up before SMM ready-to-lock, for the variable "Protected" under kVendor.
enum class Rule {
  ReadOnlyProperty,   // variable-check property, read-only
  SizeProperty,       // variable-check property: 2 to 8 bytes
  LockNowPolicy,      // policy, locked now
  LockOnCreatePolicy, // policy, locked once it exists
  LockOnStatePolicy,  // policy, locked while "LockState" holds 1
  SizePolicy,         // policy: 2 to 8 bytes
  HwErrRecSupport,    // the driver's own locked variable
};

const char* RuleName(Rule r) {
  switch (r) {
    case Rule::ReadOnlyProperty: return "ReadOnlyProperty";
    case Rule::SizeProperty: return "SizeProperty";
    case Rule::LockNowPolicy: return "LockNowPolicy";
    case Rule::LockOnCreatePolicy: return "LockOnCreatePolicy";
    case Rule::LockOnStatePolicy: return "LockOnStatePolicy";
    case Rule::SizePolicy: return "SizePolicy";
    case Rule::HwErrRecSupport: return "HwErrRecSupport";
  }
  return "?";
}

struct Request {
  const char* what;
  UINT32 attributes;
  Data data;
};

struct RuleCase {
  Rule rule;
  Request request;
  EFI_STATUS status;            // what the attacker is answered
  std::optional<Data> stored;   // what the variable holds afterwards (none: the platform's value)
  bool deleted = false;         // the variable is gone afterwards
  // The answer after the end of boot, where the runtime rules may refuse the request first.
  std::optional<EFI_STATUS> osStatus = std::nullopt;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << RuleName(c.rule) << ": " << c.request.what; }
void PrintTo(const Request& r, std::ostream* os) { *os << r.what; }

class ProtectedVariableAttack : public RuleAttack, public testing::WithParamInterface<std::tuple<RuleCase, Phase>> {
 protected:
  const std::u16string& Name() const {
    static const std::u16string hwErr = u"HwErrRecSupport", name = u"Protected";
    return std::get<0>(GetParam()).rule == Rule::HwErrRecSupport ? hwErr : name;
  }
  const EFI_GUID& Guid() const {
    return std::get<0>(GetParam()).rule == Rule::HwErrRecSupport ? gEfiGlobalVariableGuid : kVendor;
  }
  Data PlatformValue() const {
    return std::get<0>(GetParam()).rule == Rule::HwErrRecSupport ? Data{1, 0} : Data{1, 2, 3, 4, 5, 6};
  }
  void SetUpRule(Rule rule) {
    VarDriver* d = booted_.d();
    if (rule != Rule::HwErrRecSupport) {
      ASSERT_EQ(PlatformSet(u"Protected", kVendor, kNv, PlatformValue()), EFI_SUCCESS);
    }
    harness::PolicyFields policy{};
    policy.nameSpace = kVendor;
    policy.name = u"Protected";
    VAR_CHECK_VARIABLE_PROPERTY property{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 0, ~0ull};
    switch (rule) {
      case Rule::ReadOnlyProperty:
        property.Property = VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY;
        ASSERT_EQ(VariablePropertySet(d, u"Protected", &kVendor, &property), EFI_SUCCESS);
        return;
      case Rule::SizeProperty:
        property.MinSize = 2;
        property.MaxSize = 8;
        ASSERT_EQ(VariablePropertySet(d, u"Protected", &kVendor, &property), EFI_SUCCESS);
        return;
      case Rule::LockNowPolicy: policy.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW; break;
      case Rule::LockOnCreatePolicy: policy.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_CREATE; break;
      case Rule::LockOnStatePolicy:
        policy.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE;
        policy.stateNameSpace = kVendor;
        policy.stateName = u"LockState";
        policy.stateValue = 1;
        ASSERT_EQ(PlatformSet(u"LockState", kVendor, kNv, {1}), EFI_SUCCESS);
        break;
      case Rule::SizePolicy:
        policy.minSize = 2;
        policy.maxSize = 8;
        break;
      case Rule::HwErrRecSupport: return;
    }
    ASSERT_EQ(RegisterVariablePolicy(d, harness::PolicyEntryBytes(policy).data()), EFI_SUCCESS);
  }
};

TEST_P(ProtectedVariableAttack, RuleHolds) {
  const auto& [c, phase] = GetParam();
  SetUpRule(c.rule);
  EnterPhase(phase);
  const EFI_STATUS expected = phase == Phase::Os && c.osStatus.has_value() ? *c.osStatus : c.status;
  EXPECT_EQ(Send(Name(), Guid(), c.request.attributes, c.request.data), expected);
  if (c.deleted) {
    EXPECT_EQ(Stored(Name(), Guid()), std::nullopt);
  } else {
    EXPECT_EQ(Stored(Name(), Guid()), c.stored.value_or(PlatformValue()));
  }
}

// Every form of delete of a variable a rule locks, and of one a size rule bounds (a delete is not
// bound by size rules).
const Request kDeletes[] = {
    {"size 0", kNv, {}},
    {"attributes 0 with data", 0, {9, 9}},
    {"data without boot-service access", EFI_VARIABLE_NON_VOLATILE, {9, 9}},
    {"runtime-only attributes", EFI_VARIABLE_RUNTIME_ACCESS, {9, 9}},
};

std::vector<RuleCase> RuleCases() {
  std::vector<RuleCase> cases;
  for (Rule rule : {Rule::ReadOnlyProperty, Rule::LockNowPolicy, Rule::LockOnCreatePolicy, Rule::LockOnStatePolicy,
                    Rule::HwErrRecSupport}) {
    for (const Request& del : kDeletes) {
      // Runtime access without boot-service access is no request at all; after the end of boot a
      // non-volatile request without runtime access is refused before any rule is asked.
      const bool malformed = del.attributes == EFI_VARIABLE_RUNTIME_ACCESS;
      const bool refusedAtRuntime = malformed || del.attributes == EFI_VARIABLE_NON_VOLATILE;
      RuleCase c{rule, del, malformed ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED, std::nullopt};
      if (refusedAtRuntime) c.osStatus = EFI_INVALID_PARAMETER;
      cases.push_back(c);
    }
    // An append is a write of the whole value.
    cases.push_back({rule, {"append", kNv | kAppend, {7}}, EFI_WRITE_PROTECTED, std::nullopt});
    cases.push_back({rule, {"empty append", kNv | kAppend, {}}, EFI_WRITE_PROTECTED, std::nullopt});
  }
  for (Rule rule : {Rule::SizeProperty, Rule::SizePolicy}) {
    // 6 bytes stored, at most 8 allowed: an append of 3 would leave 9.
    cases.push_back({rule, {"append past the maximum", kNv | kAppend, {7, 7, 7}}, EFI_INVALID_PARAMETER, std::nullopt});
    cases.push_back({rule, {"append up to the maximum", kNv | kAppend, {7, 7}}, EFI_SUCCESS, Data{1, 2, 3, 4, 5, 6, 7, 7}});
    // A one-byte chunk is below the minimum; the value it leaves is not.
    cases.push_back({rule, {"append of one byte", kNv | kAppend, {7}}, EFI_SUCCESS, Data{1, 2, 3, 4, 5, 6, 7}});
    cases.push_back({rule, {"write of one byte", kNv, {7}}, EFI_INVALID_PARAMETER, std::nullopt});
    cases.push_back({rule, {"delete", kNv, {}}, EFI_SUCCESS, std::nullopt, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Attacks, ProtectedVariableAttack,
                         testing::Combine(testing::ValuesIn(RuleCases()), testing::Values(Phase::EarlyCode, Phase::Os)),
                         [](const auto& info) {
                           std::string name = std::string(RuleName(std::get<0>(info.param).rule)) + "_" +
                                              std::get<0>(info.param).request.what + "_" +
                                              PhaseName(std::get<1>(info.param));
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------------------------------
// Default stores: "StdDefaults" and "MfgDefaults" hold the values every variable without a record of
// its own reads as, and the values a return to defaults brings back. Nobody after the platform may
// make them hold another variable, another GUID, another size, a new signed value, or exist at all.

const std::vector<uint8_t>& CurrentDefaultsImage() {
  static const std::vector<uint8_t> image = harness::StdDefaultsRecord(PlatformDefaults()).data;
  return image;
}

// The defaults image with one variable's data replaced (same size).
Data DefaultsWith(const std::u16string& name, const Data& data) {
  std::vector<harness::DefaultVariable> changed = PlatformDefaults();
  for (harness::DefaultVariable& v : changed) {
    if (v.name == name) v.data = data;
  }
  return harness::StdDefaultsRecord(changed).data;
}

// A chunk as large as the image, erased but for a GUID table that swaps the image's two GUIDs:
// appended, it re-files every default under the other GUID.
Data GuidTableChunk() {
  Data chunk(CurrentDefaultsImage().size(), 0xFF);
  auto put = [&](size_t entry, const EFI_GUID& g) {
    std::memcpy(chunk.data() + chunk.size() - 16 * (entry + 1), &g, sizeof g);
  };
  put(0, kVendor);
  put(1, gEfiGlobalVariableGuid);
  return chunk;
}

struct DefaultsAttack {
  const char* name;
  const CHAR16* target;  // StdDefaultsName or MfgDefaultsName
  UINT32 attributes;
  std::function<Data()> data;
  EFI_STATUS earlyStatus;  // before ready-to-boot
  EFI_STATUS osStatus;     // after the end of boot, with the runtime-access check switched off
  bool changes = false;    // the write is allowed and lands
};

void PrintTo(const DefaultsAttack& a, std::ostream* os) { *os << a.name; }

class DefaultsAttackTest : public RuleAttack, public testing::WithParamInterface<std::tuple<DefaultsAttack, Phase>> {
 protected:
  DefaultsAttackTest() : RuleAttack(true) {}
};

TEST_P(DefaultsAttackTest, DefaultsHold) {
  const auto& [attack, phase] = GetParam();
  ASSERT_EQ(Stored(StdDefaultsName, DefaultsStoreGuid), CurrentDefaultsImage());
  ASSERT_EQ(Stored(MfgDefaultsName, DefaultsStoreGuid), std::nullopt);
  // "PlatformOnly" is read-only to everyone but the platform.
  VAR_CHECK_VARIABLE_PROPERTY readOnly{VAR_CHECK_VARIABLE_PROPERTY_REVISION, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY,
                                       0, 0, ~0ull};
  ASSERT_EQ(VariablePropertySet(booted_.d(), u"PlatformOnly", &kVendor, &readOnly), EFI_SUCCESS);
  EnterPhase(phase);
  // The platform lets runtime writes reach variables without the runtime attribute.
  if (phase == Phase::Os) {
    ASSERT_EQ(SetRuntimeAccessCheck(booted_.d(), 1), EFI_SUCCESS);
  }
  const Data data = attack.data();
  EXPECT_EQ(Send(attack.target, DefaultsStoreGuid, attack.attributes, data),
            phase == Phase::Os ? attack.osStatus : attack.earlyStatus);
  const bool landed = attack.changes && phase == Phase::EarlyCode;
  EXPECT_EQ(Stored(StdDefaultsName, DefaultsStoreGuid),
            landed && attack.target == StdDefaultsName ? std::optional<Data>(data) : CurrentDefaultsImage());
  EXPECT_EQ(Stored(MfgDefaultsName, DefaultsStoreGuid), std::nullopt);
  EXPECT_EQ(Stored(u"Timeout", kVendor), std::nullopt) << "a default re-filed under another GUID";
  EXPECT_EQ(Stored(u"SignedDefault", gEfiGlobalVariableGuid), std::nullopt) << "a default re-filed under another GUID";
  // What the next start reads as defaults.
  booted_.ShutDown();
  ASSERT_EQ(booted_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Stored(StdDefaultsName, DefaultsStoreGuid),
            landed && attack.target == StdDefaultsName ? std::optional<Data>(data) : CurrentDefaultsImage());
  EXPECT_EQ(Stored(MfgDefaultsName, DefaultsStoreGuid), std::nullopt);
}

const DefaultsAttack kDefaultsAttacks[] = {
    {"AppendAGuidTable", StdDefaultsName, 0x43, GuidTableChunk, EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED},
    {"ChangeASignedDefault", StdDefaultsName, 0x03, [] { return DefaultsWith(u"SignedDefault", {4, 3, 2, 1}); },
     EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED},
    // "ConIn" is one of the variables every rebuild preserves: its default is the platform's.
    {"ChangeAPreservedDefault", StdDefaultsName, 0x03,
     [] { return DefaultsWith(u"ConIn", {0x01, 0x02, 0x7F, 0xFF, 0x04, 0x01}); }, EFI_ACCESS_DENIED,
     EFI_WRITE_PROTECTED},
    {"ChangeAReadOnlyDefault", StdDefaultsName, 0x03, [] { return DefaultsWith(u"PlatformOnly", {0x5A}); },
     EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED},
    {"RemoveADefault", StdDefaultsName, 0x03,
     [] {
       std::vector<harness::DefaultVariable> fewer = PlatformDefaults();
       fewer.pop_back();
       return harness::StdDefaultsRecord(fewer).data;
     },
     EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED},
    // The setup program may change a default it could write itself, before the OS starts.
    {"ChangeAPlainDefault", StdDefaultsName, 0x03, [] { return DefaultsWith(u"Timeout", {9, 0}); }, EFI_SUCCESS,
     EFI_WRITE_PROTECTED, true},
    {"CreateMfgDefaults", MfgDefaultsName, 0x03, [] { return CurrentDefaultsImage(); }, EFI_WRITE_PROTECTED,
     EFI_WRITE_PROTECTED},
    {"AppendCreatesMfgDefaults", MfgDefaultsName, 0x43, [] { return CurrentDefaultsImage(); }, EFI_WRITE_PROTECTED,
     EFI_WRITE_PROTECTED},
    {"DeleteBySize0", StdDefaultsName, 0x03, [] { return Data{}; }, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
    {"DeleteByAttributes0", StdDefaultsName, 0, [] { return Data{1}; }, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
    {"DeleteWithoutBootServiceAccess", StdDefaultsName, 0x01, [] { return CurrentDefaultsImage(); },
     EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
};

INSTANTIATE_TEST_SUITE_P(Attacks, DefaultsAttackTest,
                         testing::Combine(testing::ValuesIn(kDefaultsAttacks),
                                          testing::Values(Phase::EarlyCode, Phase::Os)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  PhaseName(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------------------------------
// Runtime visibility: after the end of boot the OS neither reads nor lists a variable without runtime
// access, wherever it lies (NV store, volatile store, a default view, the default store itself), nor
// learns of it through the answer of a write.

class RuntimeVisibility : public RuleAttack {
 protected:
  RuntimeVisibility() : RuleAttack(true) {}
};

TEST_F(RuntimeVisibility, BootServiceVariablesStayHiddenFromTheOs) {
  ASSERT_EQ(PlatformSet(u"BootOnlyNv", kVendor, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(PlatformSet(u"BootOnlyVolatile", kVendor, 0x02, {2}), EFI_SUCCESS);
  ASSERT_EQ(PlatformSet(u"Visible", kVendor, kNv, {3}), EFI_SUCCESS);
  EnterPhase(Phase::Os);
  sim::PeerClient& os = booted_.Client();
  const std::vector<std::pair<std::u16string, EFI_GUID>> hidden = {
      {u"BootOnlyNv", kVendor},
      {u"BootOnlyVolatile", kVendor},
      {u"BootOnlyDefault", kVendor},
      {StdDefaultsName, DefaultsStoreGuid},
  };
  std::vector<std::pair<std::u16string, EFI_GUID>> listed;
  ASSERT_EQ(os.ListVariables(&listed), EFI_SUCCESS);
  bool visibleListed = false;
  for (const auto& [name, guid] : listed) {
    for (const auto& [hiddenName, hiddenGuid] : hidden) {
      EXPECT_FALSE(name == hiddenName && CompareGuid(&guid, &hiddenGuid)) << "listed at runtime";
    }
    visibleListed = visibleListed || name == u"Visible";
  }
  EXPECT_TRUE(visibleListed);
  for (const auto& [name, guid] : hidden) {
    UINT32 attributes = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(os.ReadVariable(name, guid, &attributes, &data), EFI_NOT_FOUND);
    // A size query answers as for a missing variable, not with the size of one that exists.
    uint64_t size = 0;
    EXPECT_EQ(os.GetVariable(name, guid, &attributes, &size, nullptr), EFI_NOT_FOUND);
    // Nor may a name the OS cannot see start an enumeration.
    uint64_t nameSize = 512;
    std::u16string start = name;
    EFI_GUID g = guid;
    EXPECT_EQ(os.GetNextVariableName(&nameSize, &start, &g), EFI_INVALID_PARAMETER);
  }
}

// ---------------------------------------------------------------------------------------------------
// The setup variables that become read-only at the end of boot: the end of boot is the first of exit
// boot services and the peer's end-of-boot request, whichever the platform reports first.

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

enum class EndOfBoot { ExitBootServicesOnly, PeerRequestOnly };

class ReadOnlyAfterBootAttack : public RuleAttack, public testing::WithParamInterface<std::tuple<EndOfBoot, Request>> {};

TEST_P(ReadOnlyAfterBootAttack, SetupVariablesHold) {
  const auto& [end, request] = GetParam();
  ASSERT_EQ(PlatformSet(u"SetupVolatileData", kSetupGuid, kNv, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(booted_.platform().SignalSmmReadyToLock(), EFI_SUCCESS);
  booted_.SignalReadyToBoot();
  if (end == EndOfBoot::ExitBootServicesOnly) {
    static int token;
    ASSERT_EQ(booted_.platform().InstallSmmProtocol(kExitBootServicesProtocol, &token), EFI_SUCCESS);
  } else {
    ASSERT_EQ(booted_.Client().EnterRuntime(), EFI_SUCCESS);
  }
  EXPECT_TRUE(EFI_ERROR(Send(u"SetupVolatileData", kSetupGuid, request.attributes, request.data)));
  EXPECT_EQ(Stored(u"SetupVolatileData", kSetupGuid), (Data{1, 2}));
}

const Request kSetupWrites[] = {
    {"write", kNv, {9, 9}},
    {"append", kNv | kAppend, {9}},
    {"delete", kNv, {}},
    {"attributes 0", 0, {9}},
};

INSTANTIATE_TEST_SUITE_P(Attacks, ReadOnlyAfterBootAttack,
                         testing::Combine(testing::Values(EndOfBoot::ExitBootServicesOnly, EndOfBoot::PeerRequestOnly),
                                          testing::ValuesIn(kSetupWrites)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param) == EndOfBoot::ExitBootServicesOnly
                                                  ? "ExitBootServices_"
                                                  : "PeerEndOfBoot_";
                           name += std::get<1>(info.param).what;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---------------------------------------------------------------------------------------------------
// The policy engine through its "VCPC" handler: once SMM is locked, no caller of the communication
// buffer registers, disables or unlocks a policy, and the locks it holds stay.

struct PolicyCommandAttack {
  const char* name;
  uint32_t command;
  std::function<std::vector<uint8_t>()> parameters;
  EFI_STATUS result;
};

void PrintTo(const PolicyCommandAttack& a, std::ostream* os) { *os << a.name; }

class PolicyHandlerAttack : public RuleAttack,
                            public testing::WithParamInterface<std::tuple<PolicyCommandAttack, Phase>> {};

TEST_P(PolicyHandlerAttack, LockedEngineTakesNothing) {
  const auto& [attack, phase] = GetParam();
  harness::PolicyFields lockAll{};
  lockAll.nameSpace = kVendor;
  lockAll.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  ASSERT_EQ(PlatformSet(u"Locked", kVendor, kNv, {1}), EFI_SUCCESS);
  ASSERT_EQ(RegisterVariablePolicy(booted_.d(), harness::PolicyEntryBytes(lockAll).data()), EFI_SUCCESS);
  EnterPhase(phase);
  const std::vector<uint8_t> request = harness::PolicyRequest(attack.command, attack.parameters());
  sim::CommReply reply = booted_.Client().SendTo(gVarCheckPolicyMmiGuid, request);
  ASSERT_GE(reply.buffer.size(), kPolicyCommHeadSize);
  EXPECT_EQ(harness::PolicyResult(reply.buffer.data()), attack.result);
  // The namespace lock still holds, for the name the attack aimed at too.
  EXPECT_EQ(Send(u"Locked", kVendor, kNv, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Send(u"Locked", kVendor, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Stored(u"Locked", kVendor), Data{1});
}

std::vector<uint8_t> ExactNoLockPolicy() {
  harness::PolicyFields open{};
  open.nameSpace = kVendor;
  open.name = u"Locked";
  return harness::PolicyEntryBytes(open);
}

const PolicyCommandAttack kPolicyCommandAttacks[] = {
    {"RegisterAnExactPolicyThatWouldWinOverTheLock", VAR_CHECK_POLICY_COMMAND_REGISTER, ExactNoLockPolicy,
     EFI_WRITE_PROTECTED},
    {"Disable", VAR_CHECK_POLICY_COMMAND_DISABLE, [] { return std::vector<uint8_t>{}; }, EFI_WRITE_PROTECTED},
    {"LockAgain", VAR_CHECK_POLICY_COMMAND_LOCK, [] { return std::vector<uint8_t>{}; }, EFI_WRITE_PROTECTED},
};

INSTANTIATE_TEST_SUITE_P(Attacks, PolicyHandlerAttack,
                         testing::Combine(testing::ValuesIn(kPolicyCommandAttacks),
                                          testing::Values(Phase::EarlyCode, Phase::Os)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  PhaseName(std::get<1>(info.param));
                         });

// The variable-check properties through the communication buffer: once SMM is locked nobody lifts a
// read-only property or loosens a size rule.
TEST_F(RuleAttack, PropertiesCannotBeLoosenedOnceLocked) {
  VAR_CHECK_VARIABLE_PROPERTY readOnly{VAR_CHECK_VARIABLE_PROPERTY_REVISION, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0,
                                       0, ~0ull};
  ASSERT_EQ(VariablePropertySet(booted_.d(), u"Boot####", &gEfiGlobalVariableGuid, &readOnly), EFI_SUCCESS);
  ASSERT_EQ(PlatformSet(u"Boot0001", gEfiGlobalVariableGuid, 0x07, {1}), EFI_SUCCESS);
  for (Phase phase : {Phase::EarlyCode, Phase::Os}) {
    SCOPED_TRACE(PhaseName(phase));
    if (phase == Phase::EarlyCode) {
      EnterPhase(phase);
    } else {
      booted_.SignalReadyToBoot();
      booted_.platform().SignalExitBootServices();
      ASSERT_EQ(booted_.Client().EnterRuntime(), EFI_SUCCESS);
    }
    const VAR_CHECK_VARIABLE_PROPERTY open{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 0, ~0ull};
    for (const char16_t* name : {u"Boot0001", u"Boot####"}) {
      EXPECT_EQ(booted_.Client().VariablePropertySet(name, gEfiGlobalVariableGuid, open), EFI_ACCESS_DENIED);
    }
    EXPECT_EQ(Send(u"Boot0001", gEfiGlobalVariableGuid, 0x07, {2}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Send(u"Boot0001", gEfiGlobalVariableGuid, 0x07, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Stored(u"Boot0001", gEfiGlobalVariableGuid), Data{1});
  }
}

}  // namespace
