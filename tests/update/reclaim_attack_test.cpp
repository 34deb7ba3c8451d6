// Attacks on a full store through the communication buffer: the OS, after the end of boot, fills the
// store with its own variables and then sends writes that do not fit, hoping that the reclaim's
// filtered attempt deletes a variable it may not delete. An ordinary write must fail with
// EFI_OUT_OF_RESOURCES and change nothing; a write of a preserved variable (a namespace the OS may
// write) may make room only by dropping the OS's own unprotected variables, each reported through the
// status-code service, and never the victim.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/setup_password.h"
#include "common/variable_guids.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/policy_entry.h"
#include "harness/store_builder.h"
#include "platform/peer_client.h"
#include "platform/platform.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "update/flash_status_codes.h"

namespace {

constexpr EFI_GUID kVictimGuid = {0x3E5C9A10, 0x27B4, 0x4C6D, {0x9A, 0x1E, 0x55, 0x0C, 0x61, 0x7F, 0x22, 0x01}};
constexpr EFI_GUID kOsGuid = {0x3E5C9A10, 0x27B4, 0x4C6D, {0x9A, 0x1E, 0x55, 0x0C, 0x61, 0x7F, 0x22, 0x02}};
// A namespace on the preserved list that any caller may write.
constexpr EFI_GUID kPreservedVendor = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kTimeBased = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint64_t kStoreSize = 0x10000;

enum class Rule { None, LockNow, LockOnCreate, LockOnState, ReadOnly };

struct Victim {
  const char* label;
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;   // as stored; 0: the firmware creates the variable itself
  Rule rule;
  bool inImage;        // stored in the image the platform boots from (authenticated variables)
  bool volatileStore;  // the attack fills the volatile store, which only early code can (the OS may
                       // not create volatile variables)
};

void PrintTo(const Victim& v, std::ostream* os) { *os << v.label; }

const Victim kVictims[] = {
    {"policy_lock_now", u"PolicyLocked", kVictimGuid, kNvBsRt, Rule::LockNow, false, false},
    {"read_only_property", u"ReadOnlyProp", kVictimGuid, kNvBsRt, Rule::ReadOnly, false, false},
    {"hw_err_rec_support", u"HwErrRecSupport", gEfiGlobalVariableGuid, 0, Rule::None, false, false},
    {"signer_bound_authenticated", u"SignedVar", kVictimGuid, kTimeBased, Rule::None, true, false},
    {"lock_on_create", u"LockOnCreate", kVictimGuid, kNvBsRt, Rule::LockOnCreate, false, false},
    {"lock_on_state", u"StateLocked", kVictimGuid, kNvBsRt, Rule::LockOnState, false, false},
    {"boot_service_only", u"BsOnly", kVictimGuid, kNvBs, Rule::None, false, false},
    {"boot_order", u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Rule::None, false, false},
    {"boot_option", u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Rule::None, false, false},
    {"setup_password_state", SetupStateName, gSetupStateGuid, kNvBs, Rule::None, false, false},
    {"setup_mode_volatile", SetupModeName, gEfiGlobalVariableGuid, 0, Rule::None, false, true},
    {"secure_boot_volatile", SecureBootName, gEfiGlobalVariableGuid, 0, Rule::None, false, true},
};

std::vector<uint8_t> VictimData(const Victim& v) {
  if (v.name == SetupStateName) return std::vector<uint8_t>(SETUP_STATE_SIZE, 0x5A);
  return std::vector<uint8_t>(24, 0xA5);
}

class FullStoreAttack : public testing::TestWithParam<Victim> {
 protected:
  FullStoreAttack() : p_(Flash(), Options()) {}

  static harness::BootOptions Options() {
    harness::BootOptions o;
    o.layout.banks = 2;
    o.layout.storeSize = kStoreSize;
    return o;
  }
  // The flash the platform boots from; the authenticated victim is already in it (no key is needed
  // for what an earlier boot stored).
  static std::vector<uint8_t> Flash() {
    std::vector<uint8_t> flash = harness::FormattedFlash(Options().layout);
    const Victim& v = GetParam();
    if (!v.inImage) return flash;
    simtest::StoreBuilder store(kStoreSize);
    store.WithFvHeader();
    simtest::VarDescription signed_var;
    signed_var.name = v.name;
    signed_var.guid = v.guid;
    signed_var.data = VictimData(v);
    signed_var.attributes = v.attributes;
    signed_var.stamp = 1000;
    signed_var.keyDigest.fill(0x77);
    store.AddVariable(signed_var);
    std::copy(store.Image().begin(), store.Image().end(), flash.begin());
    return flash;
  }

  void SetUp() override {
    ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
    const Victim& v = GetParam();
    VarDriver* d = p_.d();
    if (v.attributes != 0 && !v.inImage) {
      ASSERT_EQ(p_.Set(v.name, v.guid, v.attributes, VictimData(v)), EFI_SUCCESS);
    }
    harness::PolicyFields policy;
    policy.nameSpace = v.guid;
    policy.name = v.name;
    switch (v.rule) {
      case Rule::None: break;
      case Rule::LockNow: policy.lockType = VARIABLE_POLICY_TYPE_LOCK_NOW; break;
      case Rule::LockOnCreate: policy.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_CREATE; break;
      case Rule::LockOnState:
        ASSERT_EQ(p_.Set(u"LockState", kVictimGuid, kNvBsRt, {1}), EFI_SUCCESS);
        policy.lockType = VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE;
        policy.stateNameSpace = kVictimGuid;
        policy.stateName = u"LockState";
        policy.stateValue = 1;
        break;
      case Rule::ReadOnly: {
        VAR_CHECK_VARIABLE_PROPERTY property{};
        property.Revision = VAR_CHECK_VARIABLE_PROPERTY_REVISION;
        property.Property = VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY;
        property.MaxSize = ~0ull;
        ASSERT_EQ(VariablePropertySet(d, v.name.c_str(), &v.guid, &property), EFI_SUCCESS);
        break;
      }
    }
    if (v.rule != Rule::None && v.rule != Rule::ReadOnly) {
      ASSERT_EQ(RegisterVariablePolicy(d, harness::PolicyEntryBytes(policy).data()), EFI_SUCCESS);
    }
    original_ = p_.Get(v.name, v.guid);
    ASSERT_TRUE(original_.has_value()) << "the victim exists before the attack";
    if (v.volatileStore) return;
    // The end of boot: from here on the caller is the OS.
    p_.platform().SignalExitBootServices();
    ASSERT_EQ(p_.Client().EnterRuntime(), EFI_SUCCESS);
  }

  UINT32 StoreAttributes() const { return GetParam().volatileStore ? kBsRt : kNvBsRt; }

  // The attacker fills the store with crash dumps, ever smaller, until not even one byte fits.
  void FillWithDumps() {
    unsigned i = 0;
    for (size_t size : {900u, 100u, 10u, 1u}) {
      for (;; ++i) {
        ASSERT_LT(i, 400u) << "the store never filled";
        std::u16string name = u"dump-type0-" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                              std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        EFI_STATUS s = p_.Client().SetVariable(name, kOsGuid, StoreAttributes(), std::vector<uint8_t>(size, 0xD0));
        if (s == EFI_OUT_OF_RESOURCES) break;
        ASSERT_EQ(s, EFI_SUCCESS);
      }
    }
  }

  // The names the status-code service was told were dropped since record `from`.
  std::vector<std::u16string> DroppedSince(size_t from) {
    std::vector<std::u16string> names;
    const auto& codes = p_.platform().StatusCodes();
    for (size_t i = from; i < codes.size(); ++i) {
      if (codes[i].value != ReclaimDroppedVariableCode) continue;
      EXPECT_TRUE(CompareGuid(&codes[i].dataType, &gReclaimDroppedVariableDataGuid));
      std::u16string name;
      for (size_t at = sizeof(EFI_GUID); at + 1 < codes[i].data.size(); at += 2) {
        char16_t c = static_cast<char16_t>(codes[i].data[at] | codes[i].data[at + 1] << 8);
        if (c == 0) break;
        name += c;
      }
      names.push_back(name);
    }
    return names;
  }

  // Read from the store itself: at runtime a read as an SMM driver no longer sees boot-service-only
  // variables.
  void ExpectVictimIntact(const char* when) {
    const Victim& v = GetParam();
    VarStoreInfo* store = v.volatileStore ? p_.VolatileStore() : p_.NvStore();
    std::vector<uint8_t> now(kStoreSize);
    UINTN size = now.size();
    ASSERT_EQ(StoreReadVariable(v.name.c_str(), &v.guid, nullptr, &size, now.data(), store, nullptr), EFI_SUCCESS)
        << v.label << " was deleted " << when;
    now.resize(size);
    EXPECT_EQ(now, *original_) << v.label << " changed " << when;
  }

  harness::BootedPlatform p_;
  std::optional<std::vector<uint8_t>> original_;
};

TEST_P(FullStoreAttack, AnOrdinaryWriteThatDoesNotFitFailsAndChangesNothing) {
  FillWithDumps();
  const std::vector<uint8_t> flashBefore = p_.part().Save();
  const size_t codesBefore = p_.platform().StatusCodes().size();
  // Small, and a modest growth of nothing: such writes once got the filtered attempt.
  for (size_t size : {1u, 500u, 1000u}) {
    EXPECT_EQ(p_.Client().SetVariable(u"AttackNamedLongerThanAnyDump", kOsGuid, StoreAttributes(), std::vector<uint8_t>(size, 0xEE)),
              EFI_OUT_OF_RESOURCES)
        << size << " bytes";
  }
  EXPECT_TRUE(DroppedSince(codesBefore).empty());
  EXPECT_EQ(p_.part().Save(), flashBefore) << "a write that does not fit changed the flash";
  ExpectVictimIntact("by an ordinary write");
  std::vector<uint8_t> probe;
  uint32_t attributes = 0;
  uint64_t size = 900;
  EXPECT_EQ(p_.Client().GetVariable(u"dump-type0-AA", kOsGuid, &attributes, &size, &probe), EFI_SUCCESS)
      << "the OS's own variables stay too";
}

TEST_P(FullStoreAttack, APreservedWriteDropsOnlyTheCallersOwnVariables) {
  FillWithDumps();
  const size_t codesBefore = p_.platform().StatusCodes().size();
  ASSERT_EQ(p_.Client().SetVariable(u"Attack", kPreservedVendor, StoreAttributes(), std::vector<uint8_t>(3000, 0xEE)),
            EFI_SUCCESS);
  const std::vector<std::u16string> dropped = DroppedSince(codesBefore);
  EXPECT_FALSE(dropped.empty()) << "room was made by dropping the dumps";
  for (const std::u16string& name : dropped) {
    EXPECT_EQ(name.rfind(u"dump-type0-", 0), 0u) << "dropped a variable that is not the OS's own";
  }
  ExpectVictimIntact("by a preserved write");
  if (!GetParam().volatileStore) {
    p_.ShutDown();
    ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
    ExpectVictimIntact("after a reboot");
  }
}

INSTANTIATE_TEST_SUITE_P(Victims, FullStoreAttack, testing::ValuesIn(kVictims),
                         [](const testing::TestParamInfo<Victim>& info) { return std::string(info.param.label); });

}  // namespace
