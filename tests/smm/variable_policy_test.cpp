// The variable-policy engine on a booted service: structure checks, matching and best match, the
// size, attribute and lock rules, the lock requests of start-up and of the OS, and the interface lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "harness/policy_entry.h"
#include "smm/access_state.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "smm_fixture.h"

namespace smmtest {
namespace {

using harness::PolicyEntryBytes;
using harness::PolicyFields;

// Exercises the policy engine with raw policy entries: fields are filled in, encoded to bytes by
// PolicyEntryBytes and registered, and then the engine is asked about a name. PolicyTest mostly
// calls ValidateSetVariable directly, which gives the engine's verdict without writing and needs
// no ready-to-lock. PolicyWritesTest sends real writes through the service, where policies count
// only after ready-to-lock. Entries collect in one table in the driver state, behind those that
// start-up registered, so tests compare counts or the tail of a dump. Registration must come
// before the interface is locked.
PolicyFields Named(const std::u16string& name, uint8_t lockType = VARIABLE_POLICY_TYPE_NO_LOCK,
                 const EFI_GUID& ns = kVendor) {
  PolicyFields s;
  s.nameSpace = ns;
  s.name = name;
  s.lockType = lockType;
  return s;
}

class PolicyTest : public BootedServiceTest {
 protected:
  // Encodes the fields and passes them to the byte overload. That one hands over only a pointer,
  // so the length of an entry comes from its own Size field.
  EFI_STATUS Register(const PolicyFields& policy) { return Register(PolicyEntryBytes(policy)); }
  EFI_STATUS Register(const std::vector<uint8_t>& entry) { return RegisterVariablePolicy(d(), entry.data()); }
  // Only asks for a verdict and stores nothing, so a success does not create the variable. Tests
  // that need it to exist must write it with service_.Set.
  EFI_STATUS Validate(const std::u16string& name, UINT32 attributes = 0x07, UINTN size = 4,
                      const EFI_GUID& guid = kVendor) {
    std::vector<uint8_t> data(size, 1);
    return ValidateSetVariable(d(), reinterpret_cast<const CHAR16*>(name.c_str()), &guid, attributes, size,
                               data.data());
  }
  // Reads the table in two calls: a null buffer with size 0 asks for the length, and the second
  // call fills a buffer of that length. The first answers EFI_BUFFER_TOO_SMALL if there is
  // anything to return and EFI_SUCCESS for an empty table.
  std::vector<uint8_t> Dump() {
    // Must start at 0, because a null buffer with a nonzero size is refused as an invalid
    // parameter.
    UINT32 size = 0;
    const EFI_STATUS sizing = DumpVariablePolicy(d(), nullptr, &size);
    EXPECT_EQ(sizing, size == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(DumpVariablePolicy(d(), out.data(), &size), EFI_SUCCESS);
    out.resize(size);
    return out;
  }
};

// Boot00FF fills four wildcards with hex digits, which gives priority 4. Unlike the pattern rows
// of the variable-check properties, lower-case digits match here, and a literal # does not match
// the wildcard.
TEST_F(PolicyTest, WildcardDigitsMatchHexDigitsOnlyWithOnePriorityStepEach) {
  const auto entry = PolicyEntryBytes(Named(u"Boot####"));
  struct Case {
    const char16_t* name;
    bool matches;
    UINT8 priority;
  } cases[] = {
      {u"Boot00FF", true, 4}, {u"Boot00ff", true, 4},  {u"Boot####", false, 0},
      {u"Boot0001X", false, 0}, {u"Boot001", false, 0}, {u"boot0001", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // 99 is not an expected priority, so a match that failed to set the value would be noticed.
    UINT8 priority = 99;
    EXPECT_EQ(PolicyMatch(entry.data(), reinterpret_cast<const CHAR16*>(c.name), &kVendor, &priority), c.matches);
    if (c.matches) {
      EXPECT_EQ(priority, c.priority);
    }
  }
  UINT8 priority = 0;
  EXPECT_FALSE(PolicyMatch(entry.data(), u"Boot0001", &kOtherVendor, &priority));
}

// The lock types reveal the winner: the exact and namespace-wide policies lock, the pattern does
// not. Boot0002 can succeed only if the pattern is chosen over the namespace-wide policy, and
// Boot0001 can be refused only if the pattern is not chosen.
TEST_F(PolicyTest, TheBestMatchWinsWhateverTheRegistrationOrder) {
  for (bool exactFirst : {true, false}) {
    SCOPED_TRACE(exactFirst ? "exact first" : "pattern first");
    // Each order needs its own service, since the entries of the first round would otherwise still
    // be in the table.
    BootedService fresh;
    ASSERT_EQ(fresh.Boot(), EFI_SUCCESS);
    const auto exact = PolicyEntryBytes(Named(u"Boot0001", VARIABLE_POLICY_TYPE_LOCK_NOW));
    const auto pattern = PolicyEntryBytes(Named(u"Boot####"));
    auto namespaceWide = Named(u"", VARIABLE_POLICY_TYPE_LOCK_NOW);
    // Having no name at all is what makes the policy cover its whole namespace, so the optional is
    // emptied rather than left holding an empty string.
    namespaceWide.name.reset();
    const auto wide = PolicyEntryBytes(namespaceWide);
    ASSERT_EQ(RegisterVariablePolicy(fresh.d(), wide.data()), EFI_SUCCESS);
    ASSERT_EQ(RegisterVariablePolicy(fresh.d(), (exactFirst ? exact : pattern).data()), EFI_SUCCESS);
    ASSERT_EQ(RegisterVariablePolicy(fresh.d(), (exactFirst ? pattern : exact).data()), EFI_SUCCESS);
    std::vector<uint8_t> data(4, 1);
    auto validate = [&](const char16_t* name) {
      return ValidateSetVariable(fresh.d(), reinterpret_cast<const CHAR16*>(name), &kVendor, 0x07, data.size(),
                                 data.data());
    };
    EXPECT_EQ(validate(u"Boot0001"), EFI_WRITE_PROTECTED);
    EXPECT_EQ(validate(u"Boot0002"), EFI_SUCCESS) << "the pattern beats the namespace-wide lock";
    EXPECT_EQ(validate(u"Other"), EFI_WRITE_PROTECTED) << "only the namespace-wide policy matches";
    UINT8 priority = 0;
    // The returned pointer leads to an entry in its encoded form, so it can be compared byte for
    // byte with what was registered.
    const UINT8* best = BestPolicyMatch(fresh.d(), u"Other", &kVendor, &priority);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(best, best + wide.size()), wide);
    EXPECT_EQ(priority, kPolicyPriorityNamespace);
  }
}

TEST_F(PolicyTest, OnlyExactDuplicatesAreRefused) {
  ASSERT_EQ(Register(Named(u"Once")), EFI_SUCCESS);
  // The lock type differs, yet this counts as a duplicate: an exact entry is identified by
  // namespace and name alone. The same name in another namespace is a separate entry.
  EXPECT_EQ(Register(Named(u"Once", VARIABLE_POLICY_TYPE_LOCK_NOW)), EFI_ALREADY_STARTED);
  EXPECT_EQ(Register(Named(u"Once", VARIABLE_POLICY_TYPE_NO_LOCK, kOtherVendor)), EFI_SUCCESS);
  EXPECT_EQ(Register(Named(u"Boot####")), EFI_SUCCESS);
  // Pattern and namespace-wide policies may be stored twice, unlike exact names.
  EXPECT_EQ(Register(Named(u"Boot####")), EFI_SUCCESS);
  PolicyFields wide;
  wide.nameSpace = kVendor;
  EXPECT_EQ(Register(wide), EFI_SUCCESS);
  EXPECT_EQ(Register(wide), EFI_SUCCESS);
  // Decoding the whole dump checks that the entries still follow one another correctly. The count
  // includes those from start-up.
  auto entries = harness::DecodePolicyEntries(Dump());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), d()->access.policy.TableCount);
}

// Mutations of a well-formed entry that the structure check must refuse.
TEST_F(PolicyTest, MalformedEntriesAreRefused) {
  using harness::policy_bytes::Put16;
  using harness::policy_bytes::Put32;
  PolicyFields state = Named(u"Locked", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  state.stateNameSpace = kOtherVendor;
  state.stateName = u"State";
  const auto named = PolicyEntryBytes(Named(u"Name"));
  const auto onState = PolicyEntryBytes(state);
  const UINT32 count = d()->access.policy.TableCount;
  // Each mutation works on a copy of a base entry that is first asserted to be valid, so a refusal
  // is due to that one change. The entry for Name is 44 + 2 x 5 = 54 bytes long, so lowering Size
  // by 2 cuts off exactly its NUL.
  struct Case {
    const char* what;
    std::vector<uint8_t> base;
    void (*mutate)(std::vector<uint8_t>&);
  } cases[] = {
      {"MaxSize 0", named, [](std::vector<uint8_t>& b) { Put32(b, kPolicyMaxSizeOffset, 0); }},
      {"lock type 4", named, [](std::vector<uint8_t>& b) { b[kPolicyLockTypeOffset] = 4; }},
      {"version", named, [](std::vector<uint8_t>& b) { Put32(b, kPolicyVersionOffset, 0x00020000); }},
      {"Size below the head", named, [](std::vector<uint8_t>& b) { Put16(b, kPolicySizeOffset, 43); }},
      {"name without NUL inside Size",
       named, [](std::vector<uint8_t>& b) { Put16(b, kPolicySizeOffset, static_cast<uint16_t>(b.size() - 2)); }},
      {"name ends before Size",
       named, [](std::vector<uint8_t>& b) {
         // The added zero bytes raise Size from 54 to 56 while the name still ends at 54, which
         // leaves two bytes belonging to nothing.
         b.resize(b.size() + 2, 0);
         Put16(b, kPolicySizeOffset, static_cast<uint16_t>(b.size()));
       }},
      {"odd Size", named, [](std::vector<uint8_t>& b) {
         b.push_back(0);
         Put16(b, kPolicySizeOffset, static_cast<uint16_t>(b.size()));
       }},
      {"OffsetToName past Size", named, [](std::vector<uint8_t>& b) {
         Put16(b, kPolicyOffsetToNameOffset, static_cast<uint16_t>(b.size() + 2));
       }},
      {"OffsetToName not 44 without lock data", named, [](std::vector<uint8_t>& b) {
         // Offset 46 would still give a properly terminated string, the name without its first
         // letter. Only the rule that the name directly follows the 44-byte head when there is no
         // lock data refuses it.
         Put16(b, kPolicyOffsetToNameOffset, 46);
       }},
      {"state name without NUL before the name",
       onState, [](std::vector<uint8_t>& b) {
         // Puts the start of the name two bytes into the state name, so just the first character
         // of State lies before it and no NUL.
         Put16(b, kPolicyOffsetToNameOffset, kPolicyHeadSize + kLockStateNameOffset + 2);
       }},
      {"state lock without room for its name", onState, [](std::vector<uint8_t>& b) {
         // Cuts the entry right where the state name would begin and lets the name start at the
         // same place, so no bytes are left for either.
         b.resize(kPolicyHeadSize + kLockStateNameOffset);
         Put16(b, kPolicySizeOffset, static_cast<uint16_t>(b.size()));
         Put16(b, kPolicyOffsetToNameOffset, static_cast<uint16_t>(b.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> entry = c.base;
    ASSERT_TRUE(PolicyStructureIsValid(entry.data()));
    c.mutate(entry);
    EXPECT_FALSE(PolicyStructureIsValid(entry.data()));
    EXPECT_EQ(Register(entry), EFI_INVALID_PARAMETER);
  }
  // The refused entries must not have been counted in the table.
  EXPECT_EQ(d()->access.policy.TableCount, count);
}

TEST_F(PolicyTest, AtMost255WildcardsInAName) {
  std::u16string name(255, u'#');
  EXPECT_EQ(Register(Named(name)), EFI_SUCCESS);
  EXPECT_EQ(Register(Named(name + u"#")), EFI_INVALID_PARAMETER);
  // 255 wildcard digits and more keep the priority at 255.
  std::u16string digits(255, u'A');
  // A is a hex digit, so every wildcard matches and adds one step. The result, 255, is the largest
  // value a UINT8 holds.
  UINT8 priority = 0;
  EXPECT_NE(BestPolicyMatch(d(), reinterpret_cast<const CHAR16*>(digits.c_str()), &kVendor, &priority), nullptr);
  EXPECT_EQ(priority, 255);
}

// Attributes 0x06 lack the required bit 0x01, and 0x47 contains the forbidden bit 0x40. Size 0
// with 0x07 is a delete and passes despite the minimum of 2, but size 0 with 0x47 is an append, so
// the rules do apply. The locked name refuses deletes in both forms, by size 0 and by attributes
// 0.
TEST_F(PolicyTest, SizeAndAttributeRulesSkipDeletesButLocksDoNot) {
  PolicyFields shaped = Named(u"Shaped");
  shaped.minSize = 2;
  shaped.maxSize = 8;
  shaped.mustHave = 0x01;
  shaped.cantHave = 0x40;
  ASSERT_EQ(Register(shaped), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"LockedNow", VARIABLE_POLICY_TYPE_LOCK_NOW)), EFI_SUCCESS);
  struct Case {
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {u"Shaped", 0x07, 2, EFI_SUCCESS},        {u"Shaped", 0x07, 8, EFI_SUCCESS},
      {u"Shaped", 0x07, 1, EFI_INVALID_PARAMETER}, {u"Shaped", 0x07, 9, EFI_INVALID_PARAMETER},
      {u"Shaped", 0x06, 4, EFI_INVALID_PARAMETER}, {u"Shaped", 0x47, 4, EFI_INVALID_PARAMETER},
      {u"Shaped", 0x07, 0, EFI_SUCCESS},        {u"Shaped", 0x47, 0, EFI_INVALID_PARAMETER},
      {u"LockedNow", 0x07, 4, EFI_WRITE_PROTECTED}, {u"LockedNow", 0x07, 0, EFI_WRITE_PROTECTED},
      {u"LockedNow", 0, 0, EFI_WRITE_PROTECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attributes " << c.attributes << " size " << c.size);
    EXPECT_EQ(Validate(c.name, c.attributes, c.size), c.status);
  }
}

TEST_F(PolicyTest, LockOnCreateAllowsTheCreationOnly) {
  ASSERT_EQ(Register(Named(u"Once", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE)), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"EmptyOnce", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE)), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"Once"), EFI_SUCCESS);
  // This write precedes ready-to-lock, so the service does not enforce the policy on it. It only
  // makes the variable exist, which is what turns the engine's next verdict into a refusal.
  ASSERT_EQ(service_.Set(Writer::SmmDriver, u"Once", kVendor, 0x07, Bytes(4)), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"Once"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Validate(u"Once", 0, 0), EFI_WRITE_PROTECTED) << "delete";
  // An empty variable exists as much as any other.
  ASSERT_EQ(service_.Set(Writer::SmmDriver, u"EmptyOnce", kVendor, 0x47, {}), EFI_SUCCESS);
  ASSERT_TRUE(service_.Get(u"EmptyOnce", kVendor).has_value());
  EXPECT_EQ(Validate(u"EmptyOnce"), EFI_WRITE_PROTECTED);
}

// The lock needs a state variable of exactly one byte that equals stateValue. Two bytes that both
// hold 0x5C do not lock, and neither does a missing or empty variable.
TEST_F(PolicyTest, LockOnStateComparesTheStateVariablesOneByte) {
  PolicyFields policy = Named(u"Guarded", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  policy.stateNameSpace = kOtherVendor;
  policy.stateName = u"Gate";
  policy.stateValue = 0x5C;
  ASSERT_EQ(Register(policy), EFI_SUCCESS);
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> state;
    EFI_STATUS status;
  } cases[] = {
      {"no state variable", std::nullopt, EFI_SUCCESS},
      {"the locking value", std::vector<uint8_t>{0x5C}, EFI_WRITE_PROTECTED},
      {"another value", std::vector<uint8_t>{0x5D}, EFI_SUCCESS},
      {"two bytes", std::vector<uint8_t>{0x5C, 0x5C}, EFI_SUCCESS},
      {"empty", std::vector<uint8_t>{}, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left behind. The status is ignored because the first round
    // has nothing to delete.
    service_.Set(Writer::SmmDriver, u"Gate", kOtherVendor, 0, {});
    if (c.state) {
      // An empty variable can be made only with the append bit: 0x07 without data would be a
      // delete.
      ASSERT_EQ(service_.Set(Writer::SmmDriver, u"Gate", kOtherVendor, c.state->empty() ? 0x47 : 0x07, *c.state),
                EFI_SUCCESS);
      ASSERT_EQ(service_.Get(u"Gate", kOtherVendor), c.state);
    }
    EXPECT_EQ(Validate(u"Guarded"), c.status);
  }
}

TEST_F(PolicyTest, LocksHoldWhenTheRuntimePhaseHidesTheirVariables) {
  PolicyFields onState = Named(u"Guarded", VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE);
  onState.stateNameSpace = kOtherVendor;
  onState.stateName = u"Gate";
  onState.stateValue = 1;
  ASSERT_EQ(Register(onState), EFI_SUCCESS);
  ASSERT_EQ(Register(Named(u"Once", VARIABLE_POLICY_TYPE_LOCK_ON_CREATE)), EFI_SUCCESS);
  // Boot-service variables, which the OS cannot read once the runtime phase has begun.
  ASSERT_EQ(service_.Set(Writer::SmmDriver, u"Gate", kOtherVendor, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(service_.Set(Writer::SmmDriver, u"Once", kVendor, 0x03, {1}), EFI_SUCCESS);
  // Sets the phase directly. The failed read below confirms that the variables are now hidden from
  // an ordinary lookup.
  d()->smm.AtRuntime = true;
  ASSERT_FALSE(service_.Get(u"Gate", kOtherVendor).has_value());
  // The engine must look past that hiding. If it took the hidden variables for missing, the state
  // lock would open and Once could be created anew, as both are allowed when no variable exists.
  EXPECT_EQ(Validate(u"Guarded"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Validate(u"Once"), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyTest, RequestToLockAddsAnExactLockNowPolicy) {
  // Start-up locked these two already.
  EXPECT_EQ(ValidateSetVariable(d(), u"HwErrRecSupport", &gEfiGlobalVariableGuid, 0x07, 0, nullptr),
            EFI_WRITE_PROTECTED);
  // Size 0 with null data asks about a delete, which a lock refuses too.
  EXPECT_EQ(ValidateSetVariable(d(), u"OrvPeiVarStr", &gPeiVariableStoreGuid, 0x07, 0, nullptr),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(RequestToLock(d(), u"Lockable", &kVendor), EFI_SUCCESS);
  EXPECT_EQ(Validate(u"Lockable"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(RequestToLock(d(), u"Lockable", &kVendor), EFI_SUCCESS) << "already locked";
  ASSERT_EQ(Register(Named(u"Open")), EFI_SUCCESS);
  // An exact policy that does not lock is already registered for this name, so the request can
  // neither add a second one nor report the variable as locked.
  EXPECT_EQ(RequestToLock(d(), u"Open", &kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(RequestToLock(d(), u"", &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestToLock(d(), nullptr, &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestToLock(d(), u"Lockable", nullptr), EFI_INVALID_PARAMETER);
  // The sum is 0xFFD6 + 0x2C = 0x10002. The 16-bit Size field cannot hold it and would wrap around
  // to 2.
  std::u16string tooLong(0x7FEA, u'N');  // 44 + 2 x 0x7FEB bytes passes 0xFFFF
  EXPECT_EQ(RequestToLock(d(), reinterpret_cast<const CHAR16*>(tooLong.c_str()), &kVendor), EFI_BUFFER_TOO_SMALL);
  service_.ReadyToLock();
  // Ready-to-lock also closes the policy interface, so lock requests have to arrive before it.
  EXPECT_EQ(RequestToLock(d(), u"TooLate", &kVendor), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyTest, TheLockedInterfaceTakesNothingAndTheEngineCannotBeDisabled) {
  // Refused even while the interface is still open, so the refusal does not depend on
  // LockVariablePolicy.
  EXPECT_EQ(DisableVariablePolicy(d()), EFI_WRITE_PROTECTED);
  // Starts at the opposite of the expected answer, so the check fails if the call does not write
  // it.
  BOOLEAN enabled = 0;
  ASSERT_EQ(IsVariablePolicyEnabled(d(), &enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 1);
  ASSERT_EQ(LockVariablePolicy(d()), EFI_SUCCESS);
  EXPECT_EQ(LockVariablePolicy(d()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Register(Named(u"Late")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(DisableVariablePolicy(d()), EFI_WRITE_PROTECTED);
  ASSERT_EQ(IsVariablePolicyEnabled(d(), &enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 1);
}

TEST_F(PolicyTest, TheProtocolServesTheEngine) {
  auto* protocol =
      static_cast<VARIABLE_POLICY_PROTOCOL*>(service_.platform().FindSmmProtocol(gVariablePolicyProtocolGuid));
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->Revision, 0x10000u);
  const auto entry = PolicyEntryBytes(Named(u"ViaProtocol", VARIABLE_POLICY_TYPE_LOCK_NOW));
  ASSERT_EQ(protocol->RegisterVariablePolicy(entry.data()), EFI_SUCCESS);
  EXPECT_EQ(protocol->RegisterVariablePolicy(nullptr), EFI_INVALID_PARAMETER);
  UINT32 size = 0;
  ASSERT_EQ(protocol->DumpVariablePolicy(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> dump(size);
  ASSERT_EQ(protocol->DumpVariablePolicy(dump.data(), &size), EFI_SUCCESS);
  // New entries go to the end of the table, so the tail of the dump is the one just registered,
  // whatever start-up put before it.
  EXPECT_EQ(std::vector<uint8_t>(dump.end() - entry.size(), dump.end()), entry) << "stored exactly as given";
  EXPECT_EQ(protocol->DumpVariablePolicy(nullptr, nullptr), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(protocol->DumpVariablePolicy(nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->DisableVariablePolicy(), EFI_WRITE_PROTECTED);
  ASSERT_EQ(protocol->LockVariablePolicy(), EFI_SUCCESS);
  EXPECT_EQ(protocol->LockVariablePolicy(), EFI_WRITE_PROTECTED);
}

// The 44-byte heads of 300 entries alone take 13200 bytes, more than three pages of 4096, so the
// table has to grow while it already holds entries.
TEST_F(PolicyTest, TheTableGrowsInPagesAndKeepsEveryEntry) {
  std::vector<uint8_t> expected;
  for (int i = 0; i < 300; ++i) {
    // The names must differ, or registration would report a duplicate. The letter changes every 26
    // steps' cycle and the number of x's goes up after each cycle: 0 gives VarAx, 26 gives VarAxx
    // and 299 gives VarN with twelve x's.
    auto entry = PolicyEntryBytes(Named(u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                        std::u16string(i / 26 + 1, u'x')));
    ASSERT_EQ(Register(entry), EFI_SUCCESS) << i;
    expected.insert(expected.end(), entry.begin(), entry.end());
  }
  EXPECT_EQ(d()->access.policy.TableSize % 4096, 0u);
  std::vector<uint8_t> dump = Dump();
  ASSERT_GE(dump.size(), expected.size());
  // Besides the contents, this checks the order: entries stay in the sequence in which they were
  // registered.
  EXPECT_EQ(std::vector<uint8_t>(dump.end() - expected.size(), dump.end()), expected);
}

TEST_F(PolicyTest, AFailedGrowthLeavesTheTableAsItWas) {
  ASSERT_EQ(Register(Named(u"Before")), EFI_SUCCESS);
  const std::vector<uint8_t> before = Dump();
  const UINT32 count = d()->access.policy.TableCount;
  // A name long enough to need a larger table.
  std::u16string big(3000, u'B');
  // The copy of the entry's name succeeds, the larger table does not.
  service_.platform().FailSmmAllocationsAfter(1);
  // The entry takes 44 + 2 x 3001 = 6046 bytes, more than a whole page.
  EXPECT_EQ(Register(Named(big)), EFI_OUT_OF_RESOURCES);
  // Ends the simulated shortage. The dump and the count must then both be unchanged, as a count
  // raised too early would describe an entry that is not there.
  service_.platform().FailSmmAllocationsAfter(std::nullopt);
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(d()->access.policy.TableCount, count);
}

// An engine that could not join the check chain takes no policy it would never enforce.
TEST_F(PolicyTest, AnEngineOutsideTheCheckChainIsNotInitialised) {
  // Booting has already initialised the engine, so it is taken down first. The chain must be
  // locked before InitPolicyEngine runs, since otherwise the engine could register its handler
  // again.
  PolicyEngineTearDown(d());
  VarCheckLock(d());  // the chain takes no new handler
  InitPolicyEngine(d());
  EXPECT_EQ(Register(Named(u"Any")), EFI_NOT_READY);
  EXPECT_EQ(RequestToLock(d(), u"Any", &kVendor), EFI_NOT_READY);
  EXPECT_EQ(LockVariablePolicy(d()), EFI_NOT_READY);
  // Preset to 1 so that the expected 0 has to come from the call.
  BOOLEAN enabled = 1;
  ASSERT_EQ(IsVariablePolicyEnabled(d(), &enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 0);
  auto request = harness::PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
  service_.platform().DispatchSmi(gVarCheckPolicyMmiGuid, request.data(), request.size());
  EXPECT_EQ(harness::PolicyResult(request.data()), EFI_SUCCESS);
  // The byte after the command head carries the enabled flag, and the SMI route must give the same
  // answer as the direct call.
  EXPECT_EQ(request[kPolicyCommHeadSize], 0);
}

// Enforcement on writes: policies registered during the boot phase bind from SMM ready-to-lock on;
// locks bind the OS only, size and attribute rules every writer.
class PolicyWritesTest : public PerWriterTest {
 protected:
  // Prepares both policies while the interface is open. Frozen is written although its policy says
  // lock now, because writes are not checked until ready-to-lock; this gives the tests an existing
  // variable to attack or change.
  void SetUp() override {
    PerWriterTest::SetUp();
    PolicyFields shaped = Named(u"Shaped");
    shaped.maxSize = 4;
    ASSERT_EQ(RegisterVariablePolicy(d(), PolicyEntryBytes(shaped).data()), EFI_SUCCESS);
    ASSERT_EQ(RegisterVariablePolicy(d(), PolicyEntryBytes(Named(u"Frozen", VARIABLE_POLICY_TYPE_LOCK_NOW)).data()),
              EFI_SUCCESS);
    ASSERT_EQ(service_.Set(writer(), u"Frozen", kVendor, 0x07, Bytes(2, 1)), EFI_SUCCESS) << "not yet enforced";
  }
};

// A lock is reported as EFI_WRITE_PROTECTED, which is waived for the SMM driver. A size violation
// is EFI_INVALID_PARAMETER, which is not waived, so 5 bytes against a maximum of 4 fail for both
// writers.
TEST_P(PolicyWritesTest, LocksBindTheOsAndSizesBindEveryoneAfterReadyToLock) {
  service_.ReadyToLock();
  const bool os = writer() == Writer::Os;
  struct Case {
    const char* what;
    const char16_t* name;
    UINT32 attributes;
    size_t size;
    EFI_STATUS status;
  } cases[] = {
      {"rewrite", u"Frozen", 0x07, 2, os ? EFI_WRITE_PROTECTED : EFI_SUCCESS},
      {"append", u"Frozen", 0x47, 1, os ? EFI_WRITE_PROTECTED : EFI_SUCCESS},
      {"empty append", u"Frozen", 0x47, 0, os ? EFI_WRITE_PROTECTED : EFI_SUCCESS},
      {"too big", u"Shaped", 0x07, 5, EFI_INVALID_PARAMETER},
      {"fits", u"Shaped", 0x07, 4, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_.Set(writer(), c.name, kVendor, c.attributes, Bytes(c.size, 2)), c.status);
  }
  // Kept until after the table because the SMM driver's delete succeeds and the rows above need
  // the variable. The next check confirms that it survives only where the delete was refused.
  EXPECT_EQ(service_.Set(writer(), u"Frozen", kVendor, 0, {}), os ? EFI_WRITE_PROTECTED : EFI_SUCCESS) << "delete";
  EXPECT_EQ(service_.Get(u"Frozen", kVendor).has_value(), os);
  // The variable start-up locks.
  EXPECT_EQ(service_.Set(writer(), u"HwErrRecSupport", gEfiGlobalVariableGuid, 0x07, Bytes(2, 0)),
            os ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Writers, PolicyWritesTest, ::testing::Values(Writer::Os, Writer::SmmDriver),
                         [](const auto& info) { return WriterName(info.param); });

}  // namespace
}  // namespace smmtest
