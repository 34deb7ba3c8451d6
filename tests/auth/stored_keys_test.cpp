// Authentication state as stored: a counter-based variable deleted with an RSA-2048 descriptor made
// by openssl pkeyutl, and key databases whose stored lists are hostile.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/secure_boot.h"
#include "auth/signature_list_format.h"
#include "common/crypto_service.h"
#include "harness/esl_builder.h"
#include "platform/crypto_service.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCounterBased = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kTimeBased = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Appends the low bytes of v, least significant first: PutLe(b, 0x0200, 2) adds 00 02. Keep bytes
// at 8 or less, since a shift by 64 or more is undefined for a uint64_t.
void PutLe(Bytes& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Copies the GUID as it lies in memory, which on a little-endian host is also its UEFI byte order.
void PutGuid(Bytes& b, const EFI_GUID& g) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof g);
}

using StoredKeys = SecureBootTest;

// BootWithCountedVariable has to run before any write, since it puts the variable and its stored
// count in place. Descriptor depends only on the keys and can be called for any count and signer.
class CounterBasedDelete : public SecureBootTest {
 public:
  // Boots a store holding "Counted" as a counter-based variable with count 5 and the key digest of
  // the signer's modulus.
  void BootWithCountedVariable() {
    modulus_ = keys().Modulus(DbKey());
    // The descriptor length below is a fixed number that holds only for a 2048-bit modulus, so
    // another key size must stop the test here.
    ASSERT_EQ(modulus_.size(), 256u);
    simtest::StoreBuilder store = CraftedStore();
    simtest::VarDescription counted;
    counted.name = u"Counted";
    counted.guid = kVendor;
    counted.data = {1, 2, 3};
    counted.attributes = kCounterBased;
    counted.stamp = 5;
    // The variable keeps a SHA-256 digest of the modulus, not the modulus itself; a delete has to
    // bring the key whose digest matches.
    const Bytes keyDigest = sim::DigestOf(gHashAlgorithmSha256Guid, {modulus_});
    std::memcpy(counted.keyDigest.data(), keyDigest.data(), keyDigest.size());
    store.AddVariable(counted);
    BootSetup setup;
    setup.defaults.reset();
    setup.flash = store.Image();
    Boot(setup);
  }

  // EFI_VARIABLE_AUTHENTICATION over an empty payload, signed by the db key.
  Bytes Descriptor(uint64_t count, const harness::KeyPair& signer) {
    Bytes countBytes;
    PutLe(countBytes, count, 8);
    // What is signed is the payload, here empty, followed by the eight count bytes. A signature is
    // therefore tied to its count and cannot be reused with a higher one.
    const Bytes digest = sim::DigestOf(gHashAlgorithmSha256Guid, {{}, countBytes});
    const Bytes signature = keys().SignDigest(signer, digest);
    Bytes d = countBytes;
    // The whole descriptor is 8 (count) + 8 (certificate header) + 16 (type GUID) + 16 (HashType)
    // + 256 (key) + 256 (signature) = 560 bytes. dwLength leaves out the count, which gives 552.
    PutLe(d, 560 - 8, 4);          // dwLength
    PutLe(d, 0x0200, 2);           // wRevision
    PutLe(d, WIN_CERT_TYPE_EFI_GUID, 2);
    PutGuid(d, gEfiCertTypeRsa2048Sha256Guid);
    PutGuid(d, gHashAlgorithmSha256Guid);  // HashType
    const Bytes key = keys().Modulus(signer);
    d.insert(d.end(), key.begin(), key.end());
    d.insert(d.end(), signature.begin(), signature.end());
    return d;
  }

  Bytes modulus_;
};

TEST_F(CounterBasedDelete, NewerCountWithTheStoredKeyDeletes) {
  BootWithCountedVariable();
  // Confirms that the crafted variable was loaded, so that the refusals below concern an existing
  // variable and the final absence means a real delete.
  ASSERT_EQ(Get(u"Counted", kVendor), (Bytes{1, 2, 3}));
  // The stored count is 5 and an equal one is refused: the count must be strictly greater.
  // Attributes of 0 are what ask for the delete.
  const fs::path same = Save("same-count", Descriptor(5, DbKey()));
  ExpectRefused(EFI_SECURITY_VIOLATION, u"Counted", kVendor, 0, same);
  // This descriptor has a newer count and a signature that fits its own key, so only the mismatch
  // with the stored key digest is left to refuse it.
  harness::KeyPair other = keys().SelfSigned("stranger", "Not enrolled anywhere");
  ExpectRefused(EFI_SECURITY_VIOLATION, u"Counted", kVendor, 0, Save("other-key", Descriptor(6, other)));
  Bytes forged = Descriptor(6, DbKey());
  // The signature is the last field, so flipping a bit of the final byte damages it and leaves
  // count and key correct.
  forged.back() ^= 1;
  ExpectRefused(EFI_SECURITY_VIOLATION, u"Counted", kVendor, 0, Save("forged", forged));
  // Creating or rewriting such a variable is refused; only the delete is taken.
  ExpectRefused(EFI_UNSUPPORTED, u"Counted", kVendor, kCounterBased | EFI_VARIABLE_NON_VOLATILE,
                Save("rewrite", Descriptor(6, DbKey())));
  // Uses the same count and signer as the refused rewrite, which shows that a refused write does
  // not use up the count. It has to come last because it removes the variable the other steps
  // need.
  EXPECT_EQ(WriteFile(u"Counted", kVendor, 0, Save("newer", Descriptor(6, DbKey()))), EFI_SUCCESS);
  EXPECT_FALSE(Get(u"Counted", kVendor).has_value());
}

// A stored key database whose list is hostile: each case's bytes stand in for "PK".
struct HostileList {
  const char* what;
  Bytes data;
};

// Writes the 28-byte list header exactly as given, without checking that the sizes agree, so that
// the cases can contradict each other or the data.
Bytes ListHeader(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize) {
  Bytes b;
  PutGuid(b, type);
  PutLe(b, listSize, 4);
  PutLe(b, headerSize, 4);
  PutLe(b, signatureSize, 4);
  return b;
}

// Fills up to size with 0x5A. A size below the current length would cut the bytes instead; the
// callers here only extend a 28-byte header.
Bytes Padded(Bytes b, size_t size) {
  b.resize(size, 0x5A);
  return b;
}

// Most cases break one size relation. 0xFFFFFFF0 plus the 28-byte header wraps to 12 in 32 bits,
// so a careless sum would look small. In signature_beyond_list the entry ends at 28 + 150 = 178,
// inside the 200 stored bytes but past the list's 100. The last two have consistent sizes, 28 + 72
// = 100, and are wrong in content: 72 - 16 = 56 bytes cannot hold a 256-byte modulus, and the
// other type is no known one.
const HostileList kHostileLists[] = {
    {"empty", {}},
    {"short_header", Bytes(20, 0)},
    {"list_size_zero", Padded(ListHeader(gEfiCertX509Guid, 0, 0, 100), 200)},
    {"list_size_beyond_data", Padded(ListHeader(gEfiCertX509Guid, 0x7FFFFFFF, 0, 100), 200)},
    {"header_size_beyond_list", Padded(ListHeader(gEfiCertX509Guid, 200, 0xFFFFFFF0, 100), 200)},
    {"signature_size_zero", Padded(ListHeader(gEfiCertX509Guid, 200, 0, 0), 200)},
    {"signature_size_of_an_owner", Padded(ListHeader(gEfiCertX509Guid, 200, 0, 16), 200)},
    {"signature_beyond_list", Padded(ListHeader(gEfiCertX509Guid, 100, 0, 150), 200)},
    {"rsa2048_of_wrong_size", Padded(ListHeader(gEfiCertRsa2048Guid, 100, 0, 72), 100)},
    {"unknown_type", Padded(ListHeader(kVendor, 100, 0, 72), 100)},
};

class HostileStoredLists : public SecureBootTest, public ::testing::WithParamInterface<HostileList> {};

TEST_P(HostileStoredLists, RefuseSignedWritesWithoutReadingBeyondThem) {
  simtest::StoreBuilder store = CraftedStore();
  simtest::VarDescription pk;
  pk.name = u"PK";
  pk.guid = gEfiGlobalVariableGuid;
  pk.data = GetParam().data;
  pk.attributes = kTimeBased;
  // An early stamp, so the 2024 time stamp on the updates is newer and cannot be the reason for a
  // refusal.
  pk.stamp = 1;
  store.AddVariable(pk);
  // KEK holds the same bytes, so that db updates walk them too before falling back on PK.
  simtest::VarDescription kek = pk;
  kek.name = u"KEK";
  store.AddVariable(kek);
  BootSetup setup;
  setup.defaults.reset();
  setup.flash = store.Image();
  Boot(setup);
  harness::SignOptions o;
  o.timestamp = "2024-01-01 00:00:00";
  // Signed with the real platform key, yet refused, because the stored PK list offers no usable
  // key to compare it with.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(Kek(), kOwner), Pk(), o));
  ExpectRefused(EFI_SECURITY_VIOLATION, u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                keys().Sign("db", keys().Esl(DbKey(), kOwner), Kek(), o));
}

// The what strings become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileStoredLists, ::testing::ValuesIn(kHostileLists),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(StoredKeys, PlatformKeyAsAnRsa2048ListSignsByItsModulus) {
  // A Platform Key stored as a bare RSA-2048 key: the signer's modulus must be that key.
  const Bytes modulus = keys().Modulus(Pk());
  // The entry holds the bare 256-byte modulus after its owner, with no certificate around it, so
  // the signer can be matched by modulus only.
  esltest::List list(gEfiCertRsa2048Guid, {{kOwner, modulus}});
  simtest::StoreBuilder store = CraftedStore();
  simtest::VarDescription pk;
  pk.name = u"PK";
  pk.guid = gEfiGlobalVariableGuid;
  pk.data = list.Build();
  pk.attributes = kTimeBased;
  pk.stamp = 1;
  store.AddVariable(pk);
  BootSetup setup;
  setup.defaults.reset();
  setup.flash = store.Image();
  Boot(setup);
  harness::SignOptions o;
  o.timestamp = "2024-01-01 00:00:00";
  // Same content and time stamp as the write below, signed by another key. Only the signer differs
  // between the two, and the refusal must not move the stored stamp, or the second write would
  // fail as not newer.
  ExpectRefused(EFI_SECURITY_VIOLATION, u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                keys().Sign("KEK", keys().Esl(Kek(), kOwner), Kek(), o));
  EXPECT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes, keys().Sign("KEK", keys().Esl(Kek(), kOwner), Pk(), o)),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace sbtest
