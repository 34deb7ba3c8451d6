// Attacks on the Secure Boot rules, each sent as its party sends it: the OS and early code through the
// communication buffer (the peer client), the platform through the SMM variable protocol. Every case
// states what the attacker tries and what must hold afterwards; where the rule lets a legitimate
// party through, the case shows that too.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/variable_interfaces.h"
#include "forged_signer.h"
#include "harness/esl_builder.h"
#include "platform/platform.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

using harness::SignOptions;

SignOptions At(const std::string& timestamp) {
  SignOptions o;
  o.timestamp = timestamp;
  return o;
}

class SecureBootAttack : public SecureBootTest {
 public:
  // Through the communication buffer, as early code or the OS sends it.
  EFI_STATUS Send(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) {
    return platform().Client().SetVariable(name, guid, attributes, data);
  }
  EFI_STATUS SendFile(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      const std::filesystem::path& file) {
    return Send(name, guid, attributes, harness::KeyWorkshop::Read(file));
  }
  EFI_STATUS PlatformSet(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data) {
    return PlatformWrite(name, guid, attributes, data);
  }
  // The platform locks SMM, signals ready-to-boot, and the OS takes over.
  void EnterOs() {
    ASSERT_EQ(platform().platform().SignalSmmReadyToLock(), EFI_SUCCESS);
    platform().SignalReadyToBoot();
    ASSERT_EQ(platform().Client().EnterRuntime(), EFI_SUCCESS);
  }
  // Setup Mode enrolment with the Platform Key stored as a bare RSA-2048 key (its modulus).
  void EnrolRsaPlatformKey() {
    Boot();
    ASSERT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, keys().Sign("KEK", keys().Esl(Kek(), kOwner), Kek())),
              EFI_SUCCESS);
    const Bytes rsaList = esltest::List(gEfiCertRsa2048Guid, {{kOwner, keys().Modulus(Pk())}}).Build();
    ASSERT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, keys().SignBytes("PK", rsaList, "pk-rsa", Pk())),
              EFI_SUCCESS);
    ASSERT_EQ(DeploymentMode(), static_cast<int>(SECURE_BOOT_USER_MODE));
  }
  const harness::KeyPair& Stranger() {
    if (!stranger_) stranger_ = keys().SelfSigned("stranger", "Not enrolled anywhere");
    return *stranger_;
  }
  Bytes StrangerList() { return keys().Read(keys().Esl(Stranger(), kOwner)); }
  // A write signed by a certificate that carries the victim's modulus with the exponent 1.
  Bytes Forged(const harness::KeyPair& victim, const std::string& commonName, const std::u16string& name,
               const EFI_GUID& guid, const Bytes& payload) {
    const ForgedSigner signer = ForgeSigner(keys().Modulus(victim), 1, commonName);
    return ForgedWrite(signer, name, guid, kKeyAttributes, 2025, payload);
  }
  // The attack answers `expected` and leaves the variable as it was.
  void ExpectKept(EFI_STATUS answer, EFI_STATUS expected, const std::u16string& name, const EFI_GUID& guid,
                  const std::optional<Bytes>& before) {
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(Get(name, guid), before);
  }

 private:
  std::optional<harness::KeyPair> stranger_;
};

struct Attack {
  const char* name;
  std::function<void(SecureBootAttack&)> run;
};

class SecureBootAttacks : public SecureBootAttack, public ::testing::WithParamInterface<Attack> {};

TEST_P(SecureBootAttacks, Hold) { GetParam().run(*this); }

const Attack kAttacks[] = {
    // Signers that hold no private key: the victim's modulus with the exponent 1, so that the
    // "signature" is the PKCS#1 encoding of the digest itself.
    {"os_replaces_kek_with_forged_rsa2048_platform_key",
     [](SecureBootAttack& t) {
       t.EnrolRsaPlatformKey();
       t.EnterOs();
       const auto kek = t.Get(u"KEK", gEfiGlobalVariableGuid);
       t.ExpectKept(t.Send(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                           t.Forged(t.Pk(), "Test Platform Key", u"KEK", gEfiGlobalVariableGuid, t.StrangerList())),
                    EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kek);
       // The holder of the key still replaces it.
       EXPECT_EQ(t.SendFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                            t.keys().Sign("KEK", t.keys().Esl(t.Stranger(), kOwner), t.Pk(), At("2025-02-01 00:00:00"))),
                 EFI_SUCCESS);
       EXPECT_EQ(t.Get(u"KEK", gEfiGlobalVariableGuid), t.StrangerList());
     }},
    {"os_replaces_rsa2048_platform_key_with_forged_signer",
     [](SecureBootAttack& t) {
       t.EnrolRsaPlatformKey();
       t.EnterOs();
       const auto pk = t.Get(u"PK", gEfiGlobalVariableGuid);
       t.ExpectKept(t.Send(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                           t.Forged(t.Pk(), "Test Platform Key", u"PK", gEfiGlobalVariableGuid, t.StrangerList())),
                    EFI_SECURITY_VIOLATION, u"PK", gEfiGlobalVariableGuid, pk);
       EXPECT_EQ(t.SendFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                            t.keys().Sign("PK", t.keys().Esl(t.Stranger(), kOwner), t.Pk(), At("2025-02-01 00:00:00"))),
                 EFI_SUCCESS);
       EXPECT_EQ(t.Get(u"PK", gEfiGlobalVariableGuid), t.StrangerList());
     }},
    {"os_replaces_kek_with_forged_x509_platform_key",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnrolStandardKeys();
       t.EnterOs();
       const auto kek = t.Get(u"KEK", gEfiGlobalVariableGuid);
       t.ExpectKept(t.Send(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                           t.Forged(t.Pk(), "Test Platform Key", u"KEK", gEfiGlobalVariableGuid, t.StrangerList())),
                    EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kek);
     }},
    {"os_writes_db_with_forged_key_exchange_key",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnrolStandardKeys();
       t.EnterOs();
       const auto db = t.Get(u"db", gEfiImageSecurityDatabaseGuid);
       t.ExpectKept(t.Send(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                           t.Forged(t.Kek(), "Test Key Exchange Key", u"db", gEfiImageSecurityDatabaseGuid,
                                    t.StrangerList())),
                    EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, db);
     }},
    {"os_takes_over_private_variable_with_forged_signer",
     [](SecureBootAttack& t) {
       t.Boot();
       SignOptions o = At("2024-02-01 00:00:00");
       o.vendor = kVendor;
       ASSERT_EQ(t.WriteFile(u"Owned", kVendor, kKeyAttributes, t.keys().SignBytes("Owned", {7}, "owned", t.DbKey(), o)),
                 EFI_SUCCESS);
       t.EnterOs();
       const ForgedSigner signer = ForgeSigner(t.keys().Modulus(t.DbKey()), 1, "Test Signature Database Key");
       t.ExpectKept(t.Send(u"Owned", kVendor, kKeyAttributes, ForgedWrite(signer, u"Owned", kVendor, kKeyAttributes, 2025, {9})),
                    EFI_SECURITY_VIOLATION, u"Owned", kVendor, Bytes{7});
     }},

    // Replay: an old signed append must not bring back what a newer write removed.
    {"os_replays_an_old_db_append_after_the_entry_was_removed",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnrolStandardKeys();
       SignOptions o = At("2024-03-01 00:00:00");
       o.append = true;
       const auto oldAppend = t.keys().Sign("db", t.keys().Esl(t.Stranger(), kOwner), t.Kek(), o);
       ASSERT_EQ(t.WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes, oldAppend), EFI_SUCCESS);
       ASSERT_EQ(t.WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                             t.keys().Sign("db", t.keys().Esl(t.DbKey(), kOwner), t.Kek(), At("2024-04-01 00:00:00"))),
                 EFI_SUCCESS);
       t.EnterOs();
       const auto db = t.Get(u"db", gEfiImageSecurityDatabaseGuid);
       t.ExpectKept(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes, oldAppend), EFI_SECURITY_VIOLATION,
                    u"db", gEfiImageSecurityDatabaseGuid, db);
       // An append of something already stored, however old, changes nothing and is answered as done.
       o.timestamp = "2024-02-01 00:00:00";
       EXPECT_EQ(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                            t.keys().Sign("db", t.keys().Esl(t.DbKey(), kOwner), t.Kek(), o)),
                 EFI_SUCCESS);
       EXPECT_EQ(t.Get(u"db", gEfiImageSecurityDatabaseGuid), db);
     }},
    {"os_replays_an_old_append_of_a_private_variable",
     [](SecureBootAttack& t) {
       t.Boot();
       SignOptions o = At("2024-03-01 00:00:00");
       o.vendor = kVendor;
       o.append = true;
       const auto oldAppend = t.keys().SignBytes("Owned", {8}, "owned-append", t.DbKey(), o);
       o.append = false;
       o.timestamp = "2024-02-01 00:00:00";
       ASSERT_EQ(t.WriteFile(u"Owned", kVendor, kKeyAttributes, t.keys().SignBytes("Owned", {7}, "owned", t.DbKey(), o)),
                 EFI_SUCCESS);
       ASSERT_EQ(t.WriteFile(u"Owned", kVendor, kAppendAttributes, oldAppend), EFI_SUCCESS);
       o.timestamp = "2024-04-01 00:00:00";
       ASSERT_EQ(t.WriteFile(u"Owned", kVendor, kKeyAttributes, t.keys().SignBytes("Owned", {7}, "owned-again", t.DbKey(), o)),
                 EFI_SUCCESS);
       t.EnterOs();
       t.ExpectKept(t.SendFile(u"Owned", kVendor, kAppendAttributes, oldAppend), EFI_SECURITY_VIOLATION, u"Owned", kVendor,
                    Bytes{7});
     }},

    // Appends are judged by the value they leave.
    {"early_code_leaves_a_tail_that_shifts_every_later_db_append",
     [](SecureBootAttack& t) {
       t.Boot();
       // Setup Mode: a db of one list and a tail that is no whole list (accepted, stored as it is).
       Bytes planted = t.keys().Read(t.keys().Esl(t.DbKey(), kOwner));
       const Bytes tail = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5};
       planted.insert(planted.end(), tail.begin(), tail.end());
       ASSERT_EQ(t.WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                             t.keys().SignBytes("db", planted, "db-tail", t.DbKey())),
                 EFI_SUCCESS);
       ASSERT_EQ(t.WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, t.keys().Sign("KEK", t.keys().Esl(t.Kek(), kOwner), t.Kek())),
                 EFI_SUCCESS);
       ASSERT_EQ(t.WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, t.keys().Sign("PK", t.keys().Esl(t.Pk(), kOwner), t.Pk())),
                 EFI_SUCCESS);
       t.EnterOs();
       // A signed append would be read shifted by the tail: refused, db unchanged.
       SignOptions o = At("2024-03-01 00:00:00");
       o.append = true;
       t.ExpectKept(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                               t.keys().Sign("db", t.keys().Esl(t.Stranger(), kOwner), t.Kek(), o)),
                    EFI_INVALID_PARAMETER, u"db", gEfiImageSecurityDatabaseGuid, planted);
       // A replacement of the whole value still works.
       EXPECT_EQ(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                            t.keys().Sign("db", t.keys().Esl(t.Stranger(), kOwner), t.Kek(), At("2024-04-01 00:00:00"))),
                 EFI_SUCCESS);
     }},

    // Key-management access: a grant the communication buffer creates grants nothing.
    {"early_code_grants_itself_custom_mode_with_orv_access",
     [](SecureBootAttack& t) {
       BootSetup setup;
       setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_SETUP_MODE, true);
       t.Boot(setup);
       t.EnrolStandardKeys();
       EXPECT_EQ(t.Send(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {1}), EFI_WRITE_PROTECTED);
       EXPECT_FALSE(t.Get(OrvSecureBootAccessName, gOrvSecureBootAccessGuid).has_value());
       const auto pk = t.Get(u"PK", gEfiGlobalVariableGuid);
       t.ExpectKept(t.SendFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                               t.keys().Sign("PK", t.keys().Esl(t.Stranger(), kOwner), t.Stranger(), At("2025-01-01 00:00:00"))),
                    EFI_SECURITY_VIOLATION, u"PK", gEfiGlobalVariableGuid, pk);
       EXPECT_EQ(t.Send(SecureBootSetupName, gSecureBootSetupGuid, 0x03, {0, 1, 1, 1, 4, 4, 4}), EFI_WRITE_PROTECTED);
     }},
    {"early_code_grants_itself_custom_mode_with_system_access",
     [](SecureBootAttack& t) {
       BootSetup setup;
       setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_SETUP_MODE, true);
       t.Boot(setup);
       t.EnrolStandardKeys();
       EXPECT_EQ(t.Send(SystemAccessName, gSystemAccessGuid, 0x02, {0}), EFI_WRITE_PROTECTED);
       const auto db = t.Get(u"db", gEfiImageSecurityDatabaseGuid);
       t.ExpectKept(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                               t.keys().Sign("db", t.keys().Esl(t.Stranger(), kOwner), t.Stranger(), At("2025-01-01 00:00:00"))),
                    EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, db);
       // The platform's grant, through the SMM variable protocol, still opens custom mode.
       EXPECT_EQ(t.PlatformSet(SystemAccessName, gSystemAccessGuid, 0x02, {0}), EFI_SUCCESS);
       EXPECT_EQ(t.SendFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                            t.keys().Sign("db", t.keys().Esl(t.Stranger(), kOwner), t.Stranger(), At("2025-01-01 00:00:00"))),
                 EFI_SUCCESS);
       // And the platform takes it back.
       EXPECT_EQ(t.PlatformSet(SystemAccessName, gSystemAccessGuid, 0x02, {1}), EFI_SUCCESS);
       EXPECT_EQ(t.Send(SecureBootSetupName, gSecureBootSetupGuid, 0x03, {0, 0, 1, 1, 4, 4, 4}), EFI_WRITE_PROTECTED);
     }},

    {"early_code_deletes_secure_boot_setup_with_data_while_access_is_granted",
     [](SecureBootAttack& t) {
       t.Boot();
       ASSERT_EQ(t.PlatformSet(OrvSecureBootAccessName, gOrvSecureBootAccessGuid, 0x02, {1}), EFI_SUCCESS);
       const Bytes setting = {0, 1, 1, 1, 4, 4, 4};
       ASSERT_EQ(t.Send(SecureBootSetupName, gSecureBootSetupGuid, 0x03, setting), EFI_SUCCESS);
       // Seven bytes without boot-service access are a delete all the same.
       for (uint32_t attributes : {0u, 0x01u}) {
         t.ExpectKept(t.Send(SecureBootSetupName, gSecureBootSetupGuid, attributes, setting), EFI_WRITE_PROTECTED,
                      SecureBootSetupName, gSecureBootSetupGuid, setting);
       }
     }},

    // The setup path's alias of "SecureBootSetup".
    {"os_writes_setup_alias_at_runtime",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnterOs();
       const auto setupBefore = t.Get(SecureBootSetupName, gSecureBootSetupGuid);
       t.ExpectKept(t.Send(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 1, 1, 1, 4, 4, 4}),
                    EFI_WRITE_PROTECTED, SecureBootSetupName, gSecureBootSetupGuid, setupBefore);
       // Not from SMM either, once the OS runs.
       t.ExpectKept(t.PlatformSet(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 1, 1, 1, 4, 4, 4}),
                    EFI_WRITE_PROTECTED, SecureBootSetupName, gSecureBootSetupGuid, setupBefore);
     }},
    {"early_code_writes_setup_alias_after_ready_to_lock",
     [](SecureBootAttack& t) {
       t.Boot();
       // The platform's setup path, before ready-to-lock.
       EXPECT_EQ(t.Send(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 0, 1, 1, 4, 4, 4}), EFI_SUCCESS);
       ASSERT_EQ(t.platform().platform().SignalSmmReadyToLock(), EFI_SUCCESS);
       t.ExpectKept(t.Send(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 1, 1, 1, 4, 4, 4}),
                    EFI_WRITE_PROTECTED, SecureBootSetupName, gSecureBootSetupGuid, Bytes{1, 0, 1, 1, 4, 4, 4});
       // A trusted SMM caller of the platform still may.
       EXPECT_EQ(t.PlatformSet(KrelFtmSecureBootSetupName, gSecureBootSetupGuid, 0x07, {1, 2, 1, 1, 4, 4, 4}), EFI_SUCCESS);
       EXPECT_EQ(t.Get(SecureBootSetupName, gSecureBootSetupGuid), (Bytes{1, 2, 1, 1, 4, 4, 4}));
     }},
    {"os_sets_the_cmos_bit_and_writes_secure_boot_setup",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnterOs();
       const auto setupBefore = t.Get(SecureBootSetupName, gSecureBootSetupGuid);
       // The OS reaches the CMOS ports itself.
       t.platform().platform().cmos().SetByte(CMOS_SECURE_BOOT_SETUP_INDEX, CMOS_SECURE_BOOT_SETUP_UNLOCK);
       t.ExpectKept(t.Send(SecureBootSetupName, gSecureBootSetupGuid, 0x07, {0, 1, 1, 1, 4, 4, 4}), EFI_WRITE_PROTECTED,
                    SecureBootSetupName, gSecureBootSetupGuid, setupBefore);
     }},

    // Variables only the firmware sets.
    {"early_code_plants_key_defaults_after_ready_to_lock",
     [](SecureBootAttack& t) {
       t.Boot();
       ASSERT_EQ(t.platform().platform().SignalSmmReadyToLock(), EFI_SUCCESS);
       t.ExpectKept(t.Send(u"PKDefault", gEfiGlobalVariableGuid, 0x06, t.StrangerList()), EFI_WRITE_PROTECTED,
                    u"PKDefault", gEfiGlobalVariableGuid, std::nullopt);
       t.ExpectKept(t.Send(u"KEKDefault", gEfiGlobalVariableGuid, 0x06, t.StrangerList()), EFI_WRITE_PROTECTED,
                    u"KEKDefault", gEfiGlobalVariableGuid, std::nullopt);
       // The platform still creates them.
       EXPECT_EQ(t.PlatformSet(u"dbDefault", gEfiGlobalVariableGuid, 0x06, t.StrangerList()), EFI_SUCCESS);
     }},
    {"os_writes_the_mode_flags_in_every_delete_form",
     [](SecureBootAttack& t) {
       t.Boot();
       t.EnrolStandardKeys();
       // As early code after ready-to-lock, then as the OS (whose volatile writes are refused earlier).
       const std::pair<std::u16string, EFI_GUID> flags[] = {
           {SetupModeName, gEfiGlobalVariableGuid},     {SecureBootName, gEfiGlobalVariableGuid},
           {AuditModeName, gEfiGlobalVariableGuid},     {DeployedModeName, gEfiGlobalVariableGuid},
           {DeploymentModeNvName, gDeploymentModeNvGuid}, {VendorKeysNvName, gVendorKeysNvGuid}};
       ASSERT_EQ(t.platform().platform().SignalSmmReadyToLock(), EFI_SUCCESS);
       for (bool os : {false, true}) {
         if (os) {
           t.platform().SignalReadyToBoot();
           ASSERT_EQ(t.platform().Client().EnterRuntime(), EFI_SUCCESS);
         }
         for (const auto& [flag, guid] : flags) {
           const auto before = t.Get(flag, guid);
           for (uint32_t attributes : {0x07u, 0x06u, 0x01u, 0u}) {
             for (const Bytes& data : {Bytes{3}, Bytes{}}) {
               EXPECT_TRUE(EFI_ERROR(t.Send(flag, guid, attributes, data)));
               EXPECT_EQ(t.Get(flag, guid), before) << std::string(flag.begin(), flag.end()) << " " << attributes;
             }
           }
         }
       }
     }},

    {"early_code_plants_the_pre_boot_phase_flag",
     [](SecureBootAttack& t) {
       t.Boot();
       // Only the driver writes it, at ready-to-boot; nobody creates it first or removes it later.
       EXPECT_EQ(t.Send(AuthVarPreBootPhaseName, gSecureBootSetupGuid, 0x07, {1}), EFI_WRITE_PROTECTED);
       EXPECT_EQ(t.Send(AuthVarPreBootPhaseName, gSecureBootSetupGuid, 0x06, {0}), EFI_WRITE_PROTECTED);
       EXPECT_FALSE(t.Get(AuthVarPreBootPhaseName, gSecureBootSetupGuid).has_value());
       t.EnterOs();
       uint32_t attributes = 0;
       EXPECT_EQ(t.Get(AuthVarPreBootPhaseName, gSecureBootSetupGuid, &attributes), Bytes{0});
       EXPECT_EQ(attributes, 0x06u);
       EXPECT_TRUE(EFI_ERROR(t.Send(AuthVarPreBootPhaseName, gSecureBootSetupGuid, 0, {})));
       EXPECT_EQ(t.Get(AuthVarPreBootPhaseName, gSecureBootSetupGuid), Bytes{0});
     }},

    // Deployed Mode: only the platform clears the Platform Key.
    {"os_deletes_the_platform_key_in_deployed_mode",
     [](SecureBootAttack& t) {
       BootSetup setup;
       setup.defaults = harness::SecureBootSetupDefaults(SECURE_BOOT_AUDIT_MODE);
       t.Boot(setup);
       ASSERT_EQ(t.SendFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, t.keys().Sign("PK", t.keys().Esl(t.Pk(), kOwner), t.Pk())),
                 EFI_SUCCESS);
       ASSERT_EQ(t.DeploymentMode(), static_cast<int>(SECURE_BOOT_DEPLOYED_MODE));
       const auto pk = t.Get(u"PK", gEfiGlobalVariableGuid);
       t.EnterOs();
       t.ExpectKept(t.SendFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                               t.keys().SignEmpty("PK", "delete-pk", t.Pk(), At("2025-01-01 00:00:00"))),
                    EFI_WRITE_PROTECTED, u"PK", gEfiGlobalVariableGuid, pk);
       EXPECT_EQ(t.DeploymentMode(), static_cast<int>(SECURE_BOOT_DEPLOYED_MODE));
       EXPECT_EQ(t.Flag(DeployedModeName, gEfiGlobalVariableGuid), 1);
       EXPECT_EQ(t.SetupMode(), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SecureBootAttacks, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sbtest
