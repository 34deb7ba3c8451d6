// Enrolment and key management with efitools' own files: keys and certificates made by openssl,
// signature lists by cert-to-efi-sig-list, signed updates by sign-efi-sig-list (and openssl cms for
// the forms efitools does not write), written to a booted service.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "auth/signature_list_format.h"
#include "harness/esl_builder.h"
#include "platform/crypto_service.h"
#include "platform/platform.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

namespace fs = std::filesystem;
using harness::SignOptions;

// Signs variable updates with chosen keys and timestamps, writes them to a booted service and
// checks what is stored, which mode results and which writes are refused. The tests share the
// SecureBootTest fixture: they boot first, mostly enrol the standard keys next, and then build
// files through keys(). The helpers here prepare signing options and expected bytes, and two
// tables feed the parameterised refusal and signature form tests. Timestamps carry meaning, since
// a replacement must be newer than the stamp already held for its variable, so the order of writes
// within a test matters.
SignOptions At(const std::string& timestamp, bool append = false) {
  SignOptions o;
  o.timestamp = timestamp;
  o.append = append;
  return o;
}

// Meant for the image security databases only. PK or KEK passed here would be signed for the
// database GUID instead of the global one, which is why those updates use At directly.
SignOptions ForDatabase(const std::string& name, const std::string& timestamp, bool append = false) {
  SignOptions o = At(timestamp, append);
  // sign-efi-sig-list knows the vendor GUID of PK, KEK, db and dbx only.
  if (name != "db" && name != "dbx") o.vendor = gEfiImageSecurityDatabaseGuid;
  return o;
}

// Gives the expected contents after an append: the old lists followed by the new ones, byte for
// byte, with no merging of list headers.
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Puts all the hashes into a single list. Sha256List({1, 2}) therefore differs from
// Cat(Sha256List({1}), Sha256List({2})), which has two list headers, and the append tests depend
// on that difference.
Bytes Sha256List(std::initializer_list<uint8_t> fills) {
  esltest::List list(gEfiCertSha256Guid);
  for (uint8_t f : fills) list.entries.push_back({kOwner, esltest::Hash(f)});
  return list.Build();
}

using Enrolment = SecureBootTest;

TEST_F(Enrolment, SetupModeTakesKekAndDbBeforePkAndPkMovesToUserMode) {
  Boot();
  EXPECT_EQ(DeploymentMode(), 1);
  EXPECT_EQ(SetupMode(), 1);
  EXPECT_EQ(Flag(SecureBootName, gEfiGlobalVariableGuid), 0);

  EnrolStandardKeys();
  // Both mode variables change as soon as the enrolment is done, without a restart. The Secure
  // Boot flag is checked only after the reboot below.
  EXPECT_EQ(DeploymentMode(), 0);
  EXPECT_EQ(SetupMode(), 0);
  uint32_t attributes = 0;
  // The stored value equals the unsigned list file, so the authentication data in front of the
  // payload is not part of what a reader gets back.
  EXPECT_EQ(Get(u"PK", gEfiGlobalVariableGuid, &attributes), keys().Read(keys().Esl(Pk(), kOwner)));
  EXPECT_EQ(attributes, kKeyAttributes);
  EXPECT_EQ(Get(u"KEK", gEfiGlobalVariableGuid), keys().Read(keys().Esl(Kek(), kOwner)));
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), keys().Read(keys().Esl(DbKey(), kOwner)));

  // The boot flow of the next start publishes User Mode with Secure Boot on.
  Reboot();
  EXPECT_EQ(DeploymentMode(), 0);
  EXPECT_EQ(SetupMode(), 0);
  EXPECT_EQ(Flag(SecureBootName, gEfiGlobalVariableGuid), 1);
  EXPECT_EQ(Get(u"PK", gEfiGlobalVariableGuid), keys().Read(keys().Esl(Pk(), kOwner)));
}

TEST_F(Enrolment, UserModeUpdatesSignedByTheRightKeyAreStored) {
  Boot();
  EnrolStandardKeys();
  // Dereferencing relies on db having been stored by EnrolStandardKeys. The copy is needed because
  // the append below changes the variable.
  const Bytes dbBefore = *Get(u"db", gEfiImageSecurityDatabaseGuid);

  // db and its companions take updates signed by a Key Exchange Key.
  harness::KeyPair extra = keys().SelfSigned("db-extra", "Another db certificate");
  fs::path extraList = keys().Esl(extra, kOwner);
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().Sign("db", extraList, Kek(), At("2024-02-01 00:00:00", true))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), Cat(dbBefore, keys().Read(extraList)));

  const Bytes revoked = Sha256List({0x11, 0x22});
  EXPECT_EQ(WriteFile(u"dbx", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().SignBytes("dbx", revoked, "dbx.esl", Kek(), ForDatabase("dbx", "2024-02-01 00:00:00", true))),
            EFI_SUCCESS);
  // The result is exactly the appended list, so an append also works as the first write to a
  // database that holds nothing.
  EXPECT_EQ(Get(u"dbx", gEfiImageSecurityDatabaseGuid), revoked);

  const Bytes timestamps = keys().Read(keys().Esl(keys().SelfSigned("tsa", "A time-stamping authority"), kOwner));
  EXPECT_EQ(WriteFile(u"dbt", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().SignBytes("dbt", timestamps, "dbt.esl", Kek(), ForDatabase("dbt", "2024-02-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"dbt", gEfiImageSecurityDatabaseGuid), timestamps);

  // KEK takes updates signed by the Platform Key; a database update may also come from it.
  harness::KeyPair kek2 = keys().SelfSigned("KEK2", "A second Key Exchange Key");
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kAppendAttributes,
                      keys().Sign("KEK", keys().Esl(kek2, kOwner), Pk(), At("2024-02-01 00:00:00", true))),
            EFI_SUCCESS);
  // This replacement removes the extra certificate again. Without it the last append would bring
  // only a known signature, would be stripped to nothing, and would prove nothing about the second
  // KEK.
  const Bytes dbOnly = keys().Read(keys().Esl(DbKey(), kOwner));
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().SignBytes("db", dbOnly, "db-replace.esl", Pk(), At("2024-03-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), dbOnly);
  // The appended KEK signs like the first one.
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().Sign("db", extraList, kek2, At("2024-04-01 00:00:00", true))),
            EFI_SUCCESS);
  // Success here also shows that the appended KEK counts at once, before any restart.
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), Cat(dbOnly, keys().Read(extraList)));

  // All of it survives a restart.
  Reboot();
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), Cat(dbOnly, keys().Read(extraList)));
  EXPECT_EQ(Get(u"dbx", gEfiImageSecurityDatabaseGuid), revoked);
}

// A refused write, made after the standard enrolment.
struct Refusal {
  const char* what;
  EFI_STATUS status;
  std::u16string name;
  EFI_GUID guid;
  // May deliberately differ from the attributes the file was signed for, which is how the append
  // and replace mix-ups are produced.
  uint32_t attributes;  // sent with the write
  std::function<fs::path(SecureBootTest&)> file;
};

// SecureBootTest is already the fixture class, so the parameter is added through
// WithParamInterface as a second base.
class Refusals : public SecureBootTest, public ::testing::WithParamInterface<Refusal> {};

// Flips the lowest bit of one byte counted from the end, where 1 is the last byte. fromEnd must
// lie between 1 and the size. The length stays the same, so only the content is damaged, and the
// caller's bytes are untouched because the argument is a copy.
Bytes Tampered(Bytes bytes, size_t fromEnd) {
  bytes[bytes.size() - fromEnd] ^= 0x01;
  return bytes;
}

// A db update with an entitled signer and a valid payload, so that a row using it is refused only
// for what its options or its write attributes change. The name is fixed to db, so it does not
// suit rows for other variables.
fs::path KekListSignedByKek(SecureBootTest& t, const SignOptions& o) {
  return t.keys().Sign("db", t.keys().Esl(t.Kek(), kOwner), t.Kek(), o);
}

const EFI_GUID kDb = gEfiImageSecurityDatabaseGuid;
const EFI_GUID kGlobal = gEfiGlobalVariableGuid;

const Refusal kRefusals[] = {
    {"replay_with_an_equal_stamp", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) {
       fs::path file = KekListSignedByKek(t, At("2024-05-01 00:00:00"));
       // The first write is accepted and stores the stamp. Returning the same file makes the
       // checked write carry an equal stamp, which shows that a replacement must be strictly
       // newer.
       EXPECT_EQ(t.WriteFile(u"db", kDb, kKeyAttributes, file), EFI_SUCCESS);
       return file;
     }},
    {"older_stamp", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) { return KekListSignedByKek(t, At("2023-12-31 23:59:59")); }},
    {"tampered_payload", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) {
       // The payload ends the file, so distance 1 hits its last byte. The signature itself is
       // intact but no longer matches the data.
       return t.Save("tampered.auth", Tampered(t.keys().Read(KekListSignedByKek(t, At("2024-05-01 00:00:00"))), 1));
     }},
    {"forged_signature", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) {
       // The SignerInfo's signature value ends the SignedData, right before the payload.
       const size_t payload = t.keys().Read(t.keys().Esl(t.Kek(), kOwner)).size();
       // With a payload of P bytes, distance P + 1 is the last signature byte and P + 5 the fifth
       // from its end. For P = 800 the flipped byte is 805 from the end of the file, so the
       // payload stays intact.
       return t.Save("forged.auth",
                     Tampered(t.keys().Read(KekListSignedByKek(t, At("2024-05-01 00:00:00"))), payload + 5));
     }},
    {"wrong_signer", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) {
       // The stranger's certificate is also the payload, so this row shows that a key cannot
       // authorise its own entry into db in User Mode.
       harness::KeyPair stranger = t.keys().SelfSigned("stranger", "Not enrolled anywhere");
       return t.keys().Sign("db", t.keys().Esl(stranger, kOwner), stranger, At("2024-05-01 00:00:00"));
     }},
    {"signer_issued_by_pk_but_not_pk", EFI_SECURITY_VIOLATION, u"KEK", kGlobal, kKeyAttributes,
     [](SecureBootTest& t) {
       // The child certificate chains to the Platform Key. Its refusal shows that the signer must
       // be the enrolled PK certificate itself, and that being issued by it is not enough.
       harness::KeyPair child = t.keys().IssuedBy("issued-by-PK", "Issued by the Platform Key", t.Pk());
       return t.keys().Sign("KEK", t.keys().Esl(child, kOwner), child, At("2024-05-01 00:00:00"));
     }},
    {"kek_signed_by_kek", EFI_SECURITY_VIOLATION, u"KEK", kGlobal, kKeyAttributes,
     [](SecureBootTest& t) {
       // The same KEK may sign db updates, but a change to KEK itself needs the Platform Key.
       return t.keys().Sign("KEK", t.keys().Esl(t.Kek(), kOwner), t.Kek(), At("2024-05-01 00:00:00"));
     }},
    {"append_sent_as_replace", EFI_SECURITY_VIOLATION, u"db", kDb, kKeyAttributes,
     [](SecureBootTest& t) { return KekListSignedByKek(t, At("2024-05-01 00:00:00", true)); }},
    {"replace_sent_as_append", EFI_SECURITY_VIOLATION, u"db", kDb, kAppendAttributes,
     [](SecureBootTest& t) { return KekListSignedByKek(t, At("2024-05-01 00:00:00")); }},
    {"vendor_guid_not_the_signed_one", EFI_SECURITY_VIOLATION, u"dbt", kDb, kKeyAttributes,
     [](SecureBootTest& t) {
       // sign-efi-sig-list takes -g for names it does not know, such as dbt.
       SignOptions o = At("2024-05-01 00:00:00");
       // The signature covers the vendor GUID. The file is signed for the global GUID while the
       // row writes to the database GUID, so the digests differ.
       o.vendor = gEfiGlobalVariableGuid;
       return t.keys().Sign("dbt", t.keys().Esl(t.Kek(), kOwner), t.Kek(), o);
     }},
    {"pk_with_two_lists", EFI_INVALID_PARAMETER, u"PK", kGlobal, kKeyAttributes,
     [](SecureBootTest& t) {
       // The signer and stamp are good, so the refusal concerns the contents, and the status is
       // EFI_INVALID_PARAMETER instead of a security violation. Even two identical lists are too
       // many for PK.
       const Bytes list = t.keys().Read(t.keys().Esl(t.Pk(), kOwner));
       return t.keys().SignBytes("PK", Cat(list, list), "two-pk.esl", t.Pk(), At("2024-05-01 00:00:00"));
     }},
    {"append_to_pk", EFI_INVALID_PARAMETER, u"PK", kGlobal, kAppendAttributes,
     [](SecureBootTest& t) {
       // The file is signed for append and sent as append, so the attributes agree. It is the
       // append to PK itself that is refused.
       return t.keys().Sign("PK", t.keys().Esl(t.Pk(), kOwner), t.Pk(), At("2024-05-01 00:00:00", true));
     }},
    {"unaccepted_list_type_in_dbx", EFI_INVALID_PARAMETER, u"dbx", kDb, kAppendAttributes,
     [](SecureBootTest& t) {
       // EFI_CERT_SHA384_GUID is not a type a key database takes.
       const EFI_GUID sha384 = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
       // The entry has the 48 bytes of a SHA-384 hash, so the list is well formed and only its
       // type can be the reason for the refusal.
       esltest::List list(sha384, {{kOwner, Bytes(48, 0x33)}});
       return t.keys().SignBytes("dbx", list.Build(), "sha384.esl", t.Kek(),
                                 ForDatabase("dbx", "2024-05-01 00:00:00", true));
     }},
    {"pk_delete_without_a_signature", EFI_SECURITY_VIOLATION, u"PK", kGlobal, 0,
     [](SecureBootTest& t) { return t.Save("nothing", {}); }},
    {"signed_variable_rewritten_as_a_plain_one", EFI_SECURITY_VIOLATION, u"Owned", kVendor, 0x07,
     [](SecureBootTest& t) {
       SignOptions o = At("2024-05-01 00:00:00");
       o.vendor = kVendor;
       // The signed write must succeed first, so that the plain write that follows meets an
       // existing variable with an owner.
       EXPECT_EQ(t.WriteFile(u"Owned", kVendor, kKeyAttributes, t.keys().SignBytes("Owned", {1}, "owned", t.DbKey(), o)),
                 EFI_SUCCESS);
       return t.Save("plain", {2});
     }},
    {"counter_based_write", EFI_UNSUPPORTED, u"Counted", kVendor, 0x17,
     [](SecureBootTest& t) { return t.Save("counted", Bytes(600, 0)); }},
};

TEST_P(Refusals, RefusedAndTheImageUnchanged) {
  Boot();
  EnrolStandardKeys();
  const Refusal& r = GetParam();
  // The callback runs while the arguments are evaluated, so any write it makes itself is finished
  // before ExpectRefused starts.
  ExpectRefused(r.status, r.name, r.guid, r.attributes, r.file(*this));
  EXPECT_EQ(DeploymentMode(), 0);
}

// The text in what becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Enrolment, AppendsAreStrippedOfKnownSignatures) {
  Boot();
  EnrolStandardKeys();
  EXPECT_EQ(WriteFile(u"dbx", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().SignBytes("dbx", Sha256List({1}), "first.esl", Kek(),
                                       ForDatabase("dbx", "2024-02-01 00:00:00", true))),
            EFI_SUCCESS);
  // One new and one known entry in the same list: only the new one is stored.
  EXPECT_EQ(WriteFile(u"dbx", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().SignBytes("dbx", Sha256List({1, 2}), "second.esl", Kek(),
                                       ForDatabase("dbx", "2024-03-01 00:00:00", true))),
            EFI_SUCCESS);
  // The second update was one list with two entries. Hash 1 is dropped and hash 2 stays in a list
  // of its own, so the variable ends with two lists of one entry each.
  EXPECT_EQ(Get(u"dbx", gEfiImageSecurityDatabaseGuid), Cat(Sha256List({1}), Sha256List({2})));

  // Everything known already, with an older stamp: accepted, nothing written.
  const Bytes flash = Flash();
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().Sign("db", keys().Esl(DbKey(), kOwner), Kek(), At("2023-06-01 00:00:00", true))),
            EFI_SUCCESS);
  // Comparing the whole flash image shows that not even the stamp was rewritten, which a look at
  // db alone could not tell.
  EXPECT_TRUE(Flash() == flash);

  // Everything known, with a newer stamp: only the stamp moves, so an update dated between the old
  // and the new stamp is now refused.
  const Bytes db = *Get(u"db", gEfiImageSecurityDatabaseGuid);
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                      keys().Sign("db", keys().Esl(DbKey(), kOwner), Kek(), At("2024-09-01 00:00:00", true))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), db);
  // The probe has to be a replacement. An append of known data with an older stamp is accepted
  // without effect, as shown above, and would not reveal that the stamp moved to September.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                keys().Sign("db", keys().Esl(DbKey(), kOwner), Kek(), At("2024-06-01 00:00:00")));
}

TEST_F(Enrolment, AnUpdateRepeatingTheDataStillMovesTheStamp) {
  Boot();
  EnrolStandardKeys();
  const fs::path list = keys().Esl(Kek(), kOwner);
  // The list equals the stored KEK. Skipping the write because the data is unchanged would lose
  // the June stamp, and the March update below would then be accepted.
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, keys().Sign("KEK", list, Pk(), At("2024-06-01 00:00:00"))),
            EFI_SUCCESS);
  // An update signed before that one, though never applied, is now too old.
  harness::KeyPair kek2 = keys().SelfSigned("KEK2", "A second Key Exchange Key");
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(kek2, kOwner), Pk(), At("2024-03-01 00:00:00")));
  Reboot();
  // The repeat after a restart shows that the new stamp was saved with the variable and not merely
  // kept in memory.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(kek2, kOwner), Pk(), At("2024-03-01 00:00:00")));
}

TEST_F(Enrolment, DeletingPkSignedByItselfReturnsToSetupMode) {
  Boot();
  EnrolStandardKeys();
  // A signed file with no payload deletes the variable. It needs the Platform Key's signature and
  // a newer stamp, just like an update that carries data.
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().SignEmpty("PK", "delete-pk.esl", Pk(), At("2024-06-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_FALSE(Get(u"PK", gEfiGlobalVariableGuid).has_value());
  // Removing PK changes the mode immediately. The reboot further down checks that the mode also
  // holds at the next start.
  EXPECT_EQ(DeploymentMode(), 1);
  EXPECT_EQ(SetupMode(), 1);
  // Setup Mode again: a KEK signed by no enrolled key is taken.
  harness::KeyPair other = keys().SelfSigned("KEK-other", "A KEK made after the reset");
  // The new KEK list is signed by the very key it contains, which User Mode would refuse.
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("KEK", keys().Esl(other, kOwner), other, At("2024-07-01 00:00:00"))),
            EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(SetupMode(), 1);
  EXPECT_EQ(Flag(SecureBootName, gEfiGlobalVariableGuid), 0);
}

TEST_F(Enrolment, RotatedPlatformKeySignsAndTheOldOneNoLonger) {
  Boot();
  EnrolStandardKeys();
  harness::KeyPair pk2 = keys().SelfSigned("PK2", "The next Platform Key");
  // The old Platform Key authorises its own replacement, and from here on only the new one counts.
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("PK", keys().Esl(pk2, kOwner), Pk(), At("2024-06-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), 0);
  harness::KeyPair kek2 = keys().SelfSigned("KEK2", "A second Key Exchange Key");
  const fs::path list = keys().Esl(kek2, kOwner);
  // This write and the accepted one below share list and stamp and differ only in the signer. The
  // later success also shows that a refused write does not use up its timestamp.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", list, Pk(), At("2024-07-01 00:00:00")));
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, keys().Sign("KEK", list, pk2, At("2024-07-01 00:00:00"))),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"KEK", gEfiGlobalVariableGuid), keys().Read(list));
}

// Every form a signer may hand in: efitools' bare SignedData, and openssl cms's ContentInfo with and
// without signed attributes, with SHA-256, -384 and -512.
struct Form {
  const char* what;
  harness::SignatureForm form;
  // The name of the hash algorithm, handed to the signing tool through SignOptions.
  const char* digest;
};

class SignatureForms : public SecureBootTest, public ::testing::WithParamInterface<Form> {};

TEST_P(SignatureForms, DbUpdateSignedByKekIsTaken) {
  Boot();
  EnrolStandardKeys();
  // Signed as an append, because the write below sends the append attributes and the two must
  // agree.
  SignOptions o = At("2024-06-01 00:00:00", true);
  o.form = GetParam().form;
  o.digest = GetParam().digest;
  const fs::path list = keys().Esl(keys().SelfSigned("db-extra", "Another db certificate"), kOwner);
  // Taken before the write, as the expected result is this value followed by the new list.
  const Bytes before = *Get(u"db", gEfiImageSecurityDatabaseGuid);
  EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes, keys().Sign("db", list, Kek(), o)),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), Cat(before, keys().Read(list)));
  // The same form signed by a stranger is refused.
  o.timestamp = "2024-07-01 00:00:00";
  harness::KeyPair stranger = keys().SelfSigned("stranger", "Not enrolled anywhere");
  // The stamp is newer, so only the signer can cause the refusal. The list is already in db by
  // now, which shows that the signature is checked before known entries are dropped.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, kAppendAttributes,
                keys().Sign("db", list, stranger, o));
}

const Form kForms[] = {
    {"efitools", harness::SignatureForm::Efitools, "sha256"},
    {"content_info_sha256", harness::SignatureForm::ContentInfo, "sha256"},
    {"content_info_sha384", harness::SignatureForm::ContentInfo, "sha384"},
    {"signed_attributes_sha256", harness::SignatureForm::SignedAttributes, "sha256"},
    {"signed_attributes_sha512", harness::SignatureForm::SignedAttributes, "sha512"},
};
INSTANTIATE_TEST_SUITE_P(Forms, SignatureForms, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Enrolment, PrivateVariableIsBoundToItsFirstSigner) {
  Boot();
  EnrolStandardKeys();
  SignOptions o = At("2024-06-01 00:00:00");
  // The signature covers the vendor GUID, so it must match the kVendor passed to the write.
  o.vendor = kVendor;
  // The first signed write creates the variable and binds it to the signer. DbKey has no special
  // standing here beyond being first.
  EXPECT_EQ(WriteFile(u"Owned", kVendor, kKeyAttributes, keys().SignBytes("Owned", {1, 2, 3}, "owned1", DbKey(), o)),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Owned", kVendor), (Bytes{1, 2, 3}));
  o.timestamp = "2024-06-02 00:00:00";
  EXPECT_EQ(WriteFile(u"Owned", kVendor, kKeyAttributes, keys().SignBytes("Owned", {4}, "owned2", DbKey(), o)),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Owned", kVendor), (Bytes{4}));
  // Another signer, even an enrolled one, may not touch it.
  o.timestamp = "2024-06-03 00:00:00";
  // The stamp is newer than the stored one, so the refusal comes from the change of signer alone.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"Owned", kVendor, kKeyAttributes,
                keys().SignBytes("Owned", {5}, "owned3", Kek(), o));
  // Its signer deletes it with a signed empty write.
  EXPECT_EQ(WriteFile(u"Owned", kVendor, kKeyAttributes, keys().SignEmpty("Owned", "owned4", DbKey(), o)), EFI_SUCCESS);
  // The delete reuses the stamp of the refused write, 2024-06-03. It passes because the refusal
  // left the stored stamp at 2024-06-02.
  EXPECT_FALSE(Get(u"Owned", kVendor).has_value());

  // A plain variable of that name cannot be taken over by a signed write: its key digest is empty.
  EXPECT_EQ(Write(u"Plain", kVendor, 0x07, {9}), EFI_SUCCESS);
  o.timestamp = "2024-06-04 00:00:00";
  ExpectRefused(EFI_SECURITY_VIOLATION, u"Plain", kVendor, kKeyAttributes,
                keys().SignBytes("Plain", {1}, "plain1", DbKey(), o));
}

TEST_F(Enrolment, CryptoServiceInstalledLateIsFoundWhenItArrives) {
  BootSetup setup;
  // Must be set before Boot, which takes the setup as its argument.
  setup.cryptoAtStart = false;
  Boot(setup);
  const fs::path pk = keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), At("2024-01-01 00:00:00"));
  // Even in Setup Mode the signed PK write needs the crypto service. Its absence is reported as
  // EFI_UNSUPPORTED, unlike a failed check, which gives a security violation.
  ExpectRefused(EFI_UNSUPPORTED, u"PK", gEfiGlobalVariableGuid, kKeyAttributes, pk);
  ASSERT_EQ(platform().platform().InstallCryptoService(), EFI_SUCCESS);
  // The same file is accepted without a restart, so the service is looked up again after the
  // earlier miss and the refusal left nothing behind.
  EXPECT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes, pk), EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), 0);
}

TEST_F(Enrolment, FailingCryptoOperationsRefuseTheWrite) {
  Boot();
  EnrolStandardKeys();
  // One correctly signed file serves all three attempts. It stays usable because refused writes do
  // not advance the stamp, and its final success proves that the injected faults caused the
  // refusals.
  const fs::path update = keys().Sign("KEK", keys().Esl(Kek(), kOwner), Pk(), At("2024-06-01 00:00:00"));
  sim::CryptoService& crypto = platform().platform().Crypto();
  crypto.FailOperation(sim::CryptoOperation::HashParts, EFI_DEVICE_ERROR);
  // The writer sees a security violation and not the EFI_DEVICE_ERROR from the crypto service: a
  // check that cannot be completed counts as failed.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, update);
  crypto.ClearFaults();
  // The last argument limits the fault to certificate matching, so the digest steps before it
  // still run.
  crypto.FailOperation(sim::CryptoOperation::Pkcs7, EFI_OUT_OF_RESOURCES, PKCS7_VERIFY_MATCH_CERTIFICATE);
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, update);
  crypto.ClearFaults();
  // Empties the call log, so that the sequence checked below belongs to the successful write
  // alone.
  crypto.ClearCalls();
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, update), EFI_SUCCESS);
  // The digest algorithm, the digest, then the Platform Key's certificate.
  std::vector<uint8_t> operations;
  for (const sim::CryptoCall& c : crypto.Calls()) {
    // Pkcs7 calls are recorded by their operation code and other calls as 0, which keeps the whole
    // order in one vector.
    operations.push_back(c.operation == sim::CryptoOperation::Pkcs7 ? c.pkcs7Operation : 0);
    EXPECT_EQ(c.status, EFI_SUCCESS);
  }
  // Comparing the full vector fixes both the order and the number of calls: an additional hash or
  // a second certificate check would fail the test.
  EXPECT_EQ(operations, (std::vector<uint8_t>{PKCS7_GET_DIGEST_ALGORITHM, 0, PKCS7_VERIFY_MATCH_CERTIFICATE}));
}

}  // namespace
}  // namespace sbtest
