// The Secure Boot mode variables: key-variable classes, the guards of the read-only variables and of
// the setup program's settings, the mode machine, custom mode and the end of the pre-boot phase, on a
// booted service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/variable_interfaces.h"
#include "driver_state.h"
#include "entry/driver_entry.h"
#include "harness/store_builder.h"
#include "platform/platform.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

namespace fs = std::filesystem;
using harness::SignOptions;

// A GUID that belongs to none of the guarded variables, for showing that a name alone is not
// enough.
constexpr EFI_GUID kOther = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};

// Options with just the time stamp changed; the stamp's order against the stored one decides many
// of the cases below.
SignOptions At(const std::string& timestamp) {
  SignOptions o;
  o.timestamp = timestamp;
  return o;
}

// `keyClass` is compared only when `key` is true.
struct ClassCase {
  std::u16string name;
  EFI_GUID guid;
  bool key;
  KeyVarClass keyClass;
};

TEST(KeyVariableClasses, NamesAndGuidsDecideTheClass) {
  // The rows come in near pairs. Under the image security GUID any name is a database, while PK
  // and KEK need the global GUID and exact case. OsRecoveryOrder needs the global GUID too, but
  // OsRecovery with four digits counts under either GUID. The digits must be upper-case hex and
  // exactly four: 0001 and FFFF pass, while 00a1, 00001 and no digits at all fail.
  const ClassCase cases[] = {
      {u"PK", gEfiGlobalVariableGuid, true, KEY_VAR_PLATFORM_KEY},
      {u"KEK", gEfiGlobalVariableGuid, true, KEY_VAR_KEY_EXCHANGE_KEY},
      {u"db", gEfiImageSecurityDatabaseGuid, true, KEY_VAR_IMAGE_SECURITY_DATABASE},
      {u"anything", gEfiImageSecurityDatabaseGuid, true, KEY_VAR_IMAGE_SECURITY_DATABASE},
      {u"dbx", gEfiGlobalVariableGuid, false, KEY_VAR_PRIVATE},
      {u"PK", kOther, false, KEY_VAR_PRIVATE},
      {u"pk", gEfiGlobalVariableGuid, false, KEY_VAR_PRIVATE},
      {u"OsRecoveryOrder", gEfiGlobalVariableGuid, true, KEY_VAR_OS_RECOVERY},
      {u"OsRecoveryOrder", kOther, false, KEY_VAR_PRIVATE},
      {u"OsRecovery0001", kOther, true, KEY_VAR_OS_RECOVERY},
      {u"OsRecoveryFFFF", gEfiGlobalVariableGuid, true, KEY_VAR_OS_RECOVERY},
      {u"OsRecovery", gEfiGlobalVariableGuid, false, KEY_VAR_PRIVATE},
      {u"OsRecovery00a1", kOther, false, KEY_VAR_PRIVATE},
      {u"OsRecovery00001", kOther, false, KEY_VAR_PRIVATE},
  };
  for (const ClassCase& c : cases) {
    KeyVarClass keyClass = KEY_VAR_PRIVATE;
    // The names are plain ASCII, so narrowing them for the failure message loses nothing.
    EXPECT_EQ(ClassifyKeyVariable(c.name.c_str(), &c.guid, &keyClass), c.key)
        << std::string(c.name.begin(), c.name.end());
    if (c.key) {
      EXPECT_EQ(keyClass, c.keyClass) << std::string(c.name.begin(), c.name.end());
    }
  }
}

using SecureBootModes = SecureBootTest;

TEST_F(SecureBootModes, ReadOnlyVariablesCanBeCreatedOnceBeforeReadyToBoot) {
  Boot();
  // "SetupMode" is published by the boot flow: from then on it is the firmware's.
  EXPECT_EQ(SetupMode(), 1);
  // An overwrite is refused, and so is the delete that follows, which is a write with no
  // attributes and no data.
  EXPECT_EQ(Write(u"SetupMode", gEfiGlobalVariableGuid, 0x06, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"SetupMode", gEfiGlobalVariableGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"DeploymentModeNv", gDeploymentModeNvGuid, 0x07, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetupMode(), 1);
  EXPECT_EQ(DeploymentMode(), 1);
  // A listed name that does not exist yet may be created during the pre-boot phase, once.
  EXPECT_EQ(Write(u"SignatureSupport", gEfiGlobalVariableGuid, 0x06, {1, 2}), EFI_SUCCESS);
  // The first write made the variable exist, and that alone closes it, although the pre-boot phase
  // is still running.
  EXPECT_EQ(Write(u"SignatureSupport", gEfiGlobalVariableGuid, 0x06, {3, 4}), EFI_WRITE_PROTECTED);
  // The same name under another GUID is not guarded.
  EXPECT_EQ(Write(u"SetupMode", kOther, 0x07, {0}), EFI_SUCCESS);

  platform().SignalReadyToBoot();
  // Neither name exists yet, so these would be first creations; it is the end of the pre-boot
  // phase that refuses them, for volatile and non-volatile variables alike.
  EXPECT_EQ(Write(u"PKDefault", gEfiGlobalVariableGuid, 0x06, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"VendorKeysNv", gVendorKeysNvGuid, 0x03, {1}), EFI_WRITE_PROTECTED);
  EXPECT_FALSE(Get(u"PKDefault", gEfiGlobalVariableGuid).has_value());
}

TEST_F(SecureBootModes, ReadyToBootEndsThePreBootPhaseForGood) {
  Boot();
  // While the phase runs, the state lives in the driver's memory and the variable is absent.
  // Ready-to-boot creates it with value 0 and clears the field.
  EXPECT_FALSE(Get(AuthVarPreBootPhaseName, gSecureBootSetupGuid).has_value());
  EXPECT_TRUE(platform().d()->auth.secureBoot.preBootPhase);
  platform().SignalReadyToBoot();
  uint32_t attributes = 0;
  EXPECT_EQ(Get(AuthVarPreBootPhaseName, gSecureBootSetupGuid, &attributes), (Bytes{0}));
  EXPECT_EQ(attributes, 0x06u);
  EXPECT_FALSE(platform().d()->auth.secureBoot.preBootPhase);
  // The peer's copy of the volatile store has it too.
  const VarStoreInfo* store = platform().VolatileStore();
  EXPECT_TRUE(std::memcmp(platform().peer()->VolatileImage().data(), store->base, store->size) == 0);
}

// A write of "SecureBootSetup" under the settings of the case.
struct SetupWrite {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* what;
  bool orvAccess;              // "OrvSecureBootAccess" exists with attributes 0x02
  int systemAccess;            // value of "SystemAccess" (attributes 0x02); -1: absent
  uint8_t cmos;                // CMOS byte 0x78
  bool afterReadyToBoot;
  // Length of the data written, each byte being 0x01; 0 makes the write a delete.
  size_t size;
  EFI_STATUS expected;
};

class SecureBootSetupWrites : public SecureBootTest, public ::testing::WithParamInterface<SetupWrite> {};

TEST_P(SecureBootSetupWrites, GuardedByTheAccessGrantsTheSizeAndTheCmosBit) {
  const SetupWrite& c = GetParam();
  BootSetup setup;
  setup.beforeBoot = [&c](sim::Platform& p) { p.cmos().SetByte(CMOS_SECURE_BOOT_SETUP_INDEX, c.cmos); };
  Boot(setup);
  if (c.orvAccess) {
    ASSERT_EQ(PlatformWrite(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {0x5A}), EFI_SUCCESS);
  }
  if (c.systemAccess >= 0) {
    ASSERT_EQ(PlatformWrite(SystemAccessName, gSystemAccessGuid, 0x02, {static_cast<uint8_t>(c.systemAccess)}), EFI_SUCCESS);
  }
  if (c.afterReadyToBoot) platform().SignalReadyToBoot();
  const Bytes data(c.size, 0x01);
  const Bytes before = Flash();
  EXPECT_EQ(Write(SecureBootSetupName, gSecureBootSetupGuid, 0x03, data), c.expected);
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(Get(SecureBootSetupName, gSecureBootSetupGuid), data);
  } else {
    EXPECT_TRUE(Flash() == before);
  }
}

// Each refused row differs from an accepted one in a single column. Starting from orv_access,
// which passes, taking away the grant, changing the size from 7 to 6, 8 or 0, or signalling
// ready-to-boot each leads to a refusal. SystemAccess grants with 0 but not with 1. The CMOS bit
// overrides all of it: cmos_bit passes with no grant, six bytes and the phase over, while setting
// every other bit of the byte does nothing.
const SetupWrite kSetupWrites[] = {
    {"no_grant", false, -1, 0, false, 7, EFI_WRITE_PROTECTED},
    {"orv_access", true, -1, 0, false, 7, EFI_SUCCESS},
    {"system_access_0", false, 0, 0, false, 7, EFI_SUCCESS},
    {"system_access_1", false, 1, 0, false, 7, EFI_WRITE_PROTECTED},
    {"six_bytes", true, -1, 0, false, 6, EFI_WRITE_PROTECTED},
    {"eight_bytes", true, -1, 0, false, 8, EFI_WRITE_PROTECTED},
    {"delete", true, -1, 0, false, 0, EFI_WRITE_PROTECTED},
    {"after_ready_to_boot", true, -1, 0, true, 7, EFI_WRITE_PROTECTED},
    {"cmos_bit", false, -1, CMOS_SECURE_BOOT_SETUP_UNLOCK, true, 6, EFI_SUCCESS},
    {"cmos_other_bits", false, -1, static_cast<uint8_t>(~CMOS_SECURE_BOOT_SETUP_UNLOCK), false, 7, EFI_WRITE_PROTECTED},
};
INSTANTIATE_TEST_SUITE_P(Cases, SecureBootSetupWrites, ::testing::ValuesIn(kSetupWrites),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SecureBootModes, FlashToolNameIsStoredAsTheSetupVariable) {
  Boot();
  platform().SignalReadyToBoot();
  // The first byte decides: 0 is refused, and so is an empty write, which has no first byte.
  EXPECT_EQ(Write(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x03, {0, 1, 2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x03, {}), EFI_WRITE_PROTECTED);
  // First byte 1: stored under the other name, with the caller's size and attributes.
  EXPECT_EQ(Write(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 2, 3}), EFI_SUCCESS);
  uint32_t attributes = 0;
  // Three bytes pass although the setup variable's own name demands seven, and no grant or CMOS
  // bit is needed after ready-to-boot. Nothing is left under the name the caller used.
  EXPECT_EQ(Get(SecureBootSetupName, gSecureBootSetupGuid, &attributes), (Bytes{1, 2, 3}));
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_FALSE(Get(KrelFtmSecureBootSetupName, gSecureBootSetupGuid).has_value());
}

TEST_F(SecureBootModes, PlatformWithoutSetupDefaultsStartsInSetupModeAndLeavesItWithThePlatformKey) {
  BootSetup setup;
  // Without the defaults no stored deployment mode exists, so the driver has to work out its mode
  // from the missing PK.
  setup.defaults.reset();
  Boot(setup);
  // No stored mode and no Platform Key: Setup Mode, as the published SetupMode says.
  EXPECT_EQ(DeploymentMode(), -1);
  EXPECT_EQ(platform().d()->auth.secureBoot.mode, static_cast<UINT32>(SECURE_BOOT_SETUP_MODE));
  EXPECT_EQ(Get(u"SetupMode", gEfiGlobalVariableGuid), (Bytes{1}));
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), At("2024-01-01 00:00:00"))),
            EFI_SUCCESS);
  // The first enrolment leaves Setup Mode at once, and the Platform Key now signs.
  EXPECT_EQ(DeploymentMode(), static_cast<int>(SECURE_BOOT_USER_MODE));
  EXPECT_EQ(Get(u"SetupMode", gEfiGlobalVariableGuid), (Bytes{0}));
  // This update and the next carry the same list and stamp and differ only in the signer. The
  // refusal must leave no trace of the stamp, or the second would fail as a replay.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(Kek(), kOwner), Kek(), At("2024-02-01 00:00:00")));
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("KEK", keys().Esl(Kek(), kOwner), Pk(), At("2024-02-01 00:00:00"))),
            EFI_SUCCESS);
  platform().SignalReadyToBoot();
  EXPECT_FALSE(platform().d()->auth.secureBoot.preBootPhase);
  EXPECT_EQ(Write(u"SignatureSupport", gEfiGlobalVariableGuid, 0x06, {1}), EFI_WRITE_PROTECTED);
}

// The published flags of the mode as the OS reads them: SetupMode, AuditMode, DeployedMode.
struct PublishedMode {
  int deploymentMode, setupMode, auditMode, deployedMode;
  bool operator==(const PublishedMode&) const = default;
};

TEST_F(SecureBootModes, AuditModeEnrolmentEntersDeployedModeAndEverythingAgrees) {
  BootSetup setup;
  setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_AUDIT_MODE);
  Boot(setup);
  auto published = [this] {
    return PublishedMode{DeploymentMode(), SetupMode(), Flag(AuditModeName, gEfiGlobalVariableGuid),
                         Flag(DeployedModeName, gEfiGlobalVariableGuid)};
  };
  EXPECT_EQ(published(), (PublishedMode{SECURE_BOOT_AUDIT_MODE, 1, 1, 0}));
  const fs::path pk = keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), At("2024-01-01 00:00:00"));
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, pk), EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", gEfiGlobalVariableGuid), keys().Read(keys().Esl(Pk(), kOwner)));
  EXPECT_EQ(platform().d()->auth.secureBoot.mode, SECURE_BOOT_DEPLOYED_MODE);
  EXPECT_EQ(published(), (PublishedMode{SECURE_BOOT_DEPLOYED_MODE, 0, 0, 1}));
  Reboot();
  EXPECT_EQ(published(), (PublishedMode{SECURE_BOOT_DEPLOYED_MODE, 0, 0, 1}));
  EXPECT_EQ(Flag(SecureBootName, gEfiGlobalVariableGuid), 1);
  // The Platform Key now signs: a stranger's key is refused.
  harness::KeyPair stranger = keys().SelfSigned("stranger", "Not enrolled anywhere");
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(stranger, kOwner), stranger, At("2024-02-01 00:00:00")));
}

TEST_F(SecureBootModes, DeployedModeKeepsThePlatformKeyUntilThePlatformClearsIt) {
  BootSetup setup;
  setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_DEPLOYED_MODE);
  Boot(setup);
  // Deployed Mode without a key (a crafted default): the first key is enrolled, the mode stays.
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), At("2024-01-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), SECURE_BOOT_DEPLOYED_MODE);
  Reboot();
  EXPECT_EQ(Flag(DeployedModeName, gEfiGlobalVariableGuid), 1);
  EXPECT_EQ(Flag(SecureBootName, gEfiGlobalVariableGuid), 1);
  // A signed delete from outside the platform (after ready-to-lock) is refused and changes nothing.
  ASSERT_EQ(platform().platform().SignalSmmReadyToLock(), EFI_SUCCESS);
  ExpectRefused(EFI_WRITE_PROTECTED, u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().SignEmpty("PK", "delete-pk", Pk(), At("2024-02-01 00:00:00")));
  EXPECT_EQ(DeploymentMode(), SECURE_BOOT_DEPLOYED_MODE);
  // A replacement signed by the key keeps Deployed Mode.
  harness::KeyPair next = keys().SelfSigned("next-pk", "Next Platform Key");
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("PK", keys().Esl(next, kOwner), Pk(), At("2024-02-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), SECURE_BOOT_DEPLOYED_MODE);
  // The platform's clear takes it to Setup Mode, and the flags follow.
  const Bytes clear = keys().Read(keys().SignEmpty("PK", "clear-pk", next, At("2024-03-01 00:00:00")));
  EXPECT_EQ(PlatformWrite(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, clear), EFI_SUCCESS);
  EXPECT_FALSE(Get(u"PK", gEfiGlobalVariableGuid).has_value());
  EXPECT_EQ(DeploymentMode(), SECURE_BOOT_SETUP_MODE);
  EXPECT_EQ(SetupMode(), 1);
  EXPECT_EQ(Flag(DeployedModeName, gEfiGlobalVariableGuid), 0);
}

// What a power cut between the Platform Key's record and the mode's leaves, and the mode the next
// start agrees on with the key.
struct CutCase {
  const char* what;
  uint8_t storedMode;
  bool pkEnrolled;
  PublishedMode expected;
};

class ModeAfterPowerCut : public SecureBootTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ModeAfterPowerCut, TheKeyDecidesAndTheFlagsFollow) {
  const CutCase& c = GetParam();
  simtest::StoreBuilder store = CraftedStore();
  if (c.pkEnrolled) {
    simtest::VarDescription pk;
    pk.name = u"PK";
    pk.guid = gEfiGlobalVariableGuid;
    pk.data = keys().Read(keys().Esl(Pk(), kOwner));
    pk.attributes = kKeyAttributes & ~static_cast<uint32_t>(EFI_VARIABLE_NON_VOLATILE);
    pk.stamp = 1;
    store.AddVariable(pk);
  }
  simtest::VarDescription mode;
  mode.name = DeploymentModeNvName;
  mode.guid = gDeploymentModeNvGuid;
  mode.data = {c.storedMode};
  store.AddVariable(mode);
  BootSetup setup;
  setup.flash = store.Image();
  Boot(setup);
  const PublishedMode published{DeploymentMode(), SetupMode(), Flag(AuditModeName, gEfiGlobalVariableGuid),
                                Flag(DeployedModeName, gEfiGlobalVariableGuid)};
  EXPECT_EQ(published, c.expected);
  EXPECT_EQ(platform().d()->auth.secureBoot.mode, static_cast<UINT32>(c.expected.deploymentMode));
}

const CutCase kCuts[] = {
    {"setup_mode_with_a_key", SECURE_BOOT_SETUP_MODE, true, {SECURE_BOOT_USER_MODE, 0, 0, 0}},
    {"audit_mode_with_a_key", SECURE_BOOT_AUDIT_MODE, true, {SECURE_BOOT_DEPLOYED_MODE, 0, 0, 1}},
    {"user_mode_without_a_key", SECURE_BOOT_USER_MODE, false, {SECURE_BOOT_SETUP_MODE, 1, 0, 0}},
    {"user_mode_with_a_key", SECURE_BOOT_USER_MODE, true, {SECURE_BOOT_USER_MODE, 0, 0, 0}},
    {"audit_mode_without_a_key", SECURE_BOOT_AUDIT_MODE, false, {SECURE_BOOT_AUDIT_MODE, 1, 1, 0}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ModeAfterPowerCut, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.what); });

// Custom mode: the setup program selected hand-managed keys and granted access.
class CustomMode : public SecureBootTest {
 public:
  void BootCustom() {
    BootSetup setup;
    setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_SETUP_MODE, true);
    Boot(setup);
    EnrolStandardKeys();
    ASSERT_EQ(PlatformWrite(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {1}), EFI_SUCCESS);
  }
};

TEST_F(CustomMode, KeysAreWrittenWithoutSignatureCheckAndVendorKeysTurnOffOnce) {
  BootCustom();
  // Absent until a key is written in User Mode, which makes the 0 below the work of that write.
  EXPECT_EQ(Flag(VendorKeysNvName, gVendorKeysNvGuid), -1);
  harness::KeyPair stranger = keys().SelfSigned("stranger", "Not enrolled anywhere");
  // The stranger signs its own list, which the signature check would refuse in User Mode, as the
  // test of missing settings below shows.
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().Sign("db", keys().Esl(stranger, kOwner), stranger, At("2024-02-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(Flag(VendorKeysNvName, gVendorKeysNvGuid), 0);
  EXPECT_EQ(Flag(VendorKeysName, gEfiGlobalVariableGuid), 0);
  // This replaces the enrolled KEK with the stranger's key, which the second half of the test
  // depends on.
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("KEK", keys().Esl(stranger, kOwner), stranger, At("2024-02-01 00:00:00"))),
            EFI_SUCCESS);
  // The flag was already 0; the second key write leaves it there.
  EXPECT_EQ(Flag(VendorKeysNvName, gVendorKeysNvGuid), 0);

  // After ready-to-boot custom mode is over: the new KEK signs, nobody else.
  platform().SignalReadyToBoot();
  harness::KeyPair other = keys().SelfSigned("stranger2", "Not enrolled anywhere either");
  // Self-signing worked a moment ago and is refused now. The next write has the same list and
  // stamp and passes because the stranger is the enrolled KEK.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                keys().Sign("db", keys().Esl(other, kOwner), other, At("2024-03-01 00:00:00")));
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().Sign("db", keys().Esl(other, kOwner), stranger, At("2024-03-01 00:00:00"))),
            EFI_SUCCESS);
}

TEST_F(CustomMode, MissingSetupSettingsDoNotSelectIt) {
  BootSetup setup;
  setup.defaults = std::vector<harness::DefaultVariable>{harness::SecureBootSetupDefaults()[1]};  // the mode only
  Boot(setup);
  EnrolStandardKeys();
  ASSERT_EQ(PlatformWrite(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {1}), EFI_SUCCESS);
  harness::KeyPair stranger = keys().SelfSigned("stranger", "Not enrolled anywhere");
  ExpectRefused(EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                keys().Sign("db", keys().Esl(stranger, kOwner), stranger, At("2024-02-01 00:00:00")));
  // A volatile setting of the setup program's (attributes 0x02) selects it.
  ASSERT_EQ(Write(SecureBootSetupName, gSecureBootSetupGuid, 0x02, {0, 1, 1, 1, 4, 4, 4}), EFI_SUCCESS);
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().Sign("db", keys().Esl(stranger, kOwner), stranger, At("2024-02-01 00:00:00"))),
            EFI_SUCCESS);
}

TEST_F(CustomMode, VendorKeysStayInSetupMode) {
  BootSetup setup;
  setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_SETUP_MODE, true);
  Boot(setup);
  ASSERT_EQ(PlatformWrite(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {1}), EFI_SUCCESS);
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("KEK", keys().Esl(Kek(), kOwner), Kek(), At("2024-01-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(Flag(VendorKeysNvName, gVendorKeysNvGuid), -1);
  EXPECT_EQ(platform().d()->auth.secureBoot.vendorKeysNv, 1);
}

TEST_F(CustomMode, PrivateVariableIsDeletedWithoutItsSigner) {
  BootCustom();
  SignOptions o = At("2024-02-01 00:00:00");
  // The signature covers the vendor GUID as well as the name, so the options must carry the GUID
  // that the write uses.
  o.vendor = kVendor;
  EXPECT_EQ(WriteFile(u"Owned", kVendor, kKeyAttributes, keys().SignBytes("Owned", {7}, "owned", DbKey(), o)),
            EFI_SUCCESS);
  // An empty write signed by anyone, with any stamp, deletes it.
  harness::KeyPair stranger = keys().SelfSigned("stranger", "Not enrolled anywhere");
  // Four years older than the stored stamp of 2024-02-01, so neither the signer nor the order of
  // stamps is enforced for this delete.
  o.timestamp = "2020-01-01 00:00:00";
  EXPECT_EQ(WriteFile(u"Owned", kVendor, kKeyAttributes, keys().SignEmpty("Owned", "delete-owned", stranger, o)),
            EFI_SUCCESS);
  EXPECT_FALSE(Get(u"Owned", kVendor).has_value());
}

TEST_F(SecureBootModes, TeardownCancelsTheReadyToBootAndCryptoNotifications) {
  BootSetup late;
  late.cryptoAtStart = false;
  Boot(late);
  // Read before the next Boot, which destroys this platform. A driver that starts without the
  // crypto service registers one notification more, to learn when it appears.
  const size_t waiting = platform().platform().SmmProtocolNotifyCount();
  Boot();
  // With the service there at start nothing waits for it.
  EXPECT_EQ(platform().platform().SmmProtocolNotifyCount(), waiting - 1);
  // Teardown must take back each registration; one left behind would call into a driver that is
  // gone.
  ModuleTearDown(platform().d());
  EXPECT_EQ(platform().platform().SmmProtocolNotifyCount(), 0u);
  // Nothing is asserted after this: the signal must simply reach no callback of the driver that
  // was torn down.
  platform().SignalReadyToBoot();
}

TEST_F(SecureBootModes, PeerCopiesFollowTheModeChange) {
  Boot();
  harness::SignOptions o = At("2024-01-01 00:00:00");
  // The signed file is read into memory because the interface takes a pointer and a size.
  Bytes pk = keys().Read(keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), o));
  // Through the interface other callers use, whose writes the peer mirrors.
  auto* service = static_cast<VARIABLE_FUNCTIONS*>(platform().platform().FindSmmProtocol(gVariableCommGuid));
  ASSERT_NE(service, nullptr);
  std::u16string name = u"PK";
  EFI_GUID guid = gEfiGlobalVariableGuid;
  ASSERT_EQ(service->SetVariable(name.data(), &guid, kKeyAttributes, pk.size(), pk.data()), EFI_SUCCESS);
  // The one write changes both stores: the PK and the mode go to the non-volatile one, SetupMode
  // to the volatile one.
  EXPECT_EQ(SetupMode(), 0);
  const VarStoreInfo* nv = platform().NvStore();
  const VarStoreInfo* vol = platform().VolatileStore();
  // Whole stores are compared, so the peer must have received the writes that follow from the mode
  // change as well as the PK itself.
  EXPECT_TRUE(std::memcmp(platform().peer()->NvImage().data(), nv->base, nv->size) == 0);
  EXPECT_TRUE(std::memcmp(platform().peer()->VolatileImage().data(), vol->base, vol->size) == 0);
}

}  // namespace
}  // namespace sbtest
