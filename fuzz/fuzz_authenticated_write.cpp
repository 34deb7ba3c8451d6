// The authenticated-write path over hostile descriptors and hostile stored key lists. Each input boots
// a platform whose NV store holds the setup defaults and "PK", "KEK" and "db" as time-based variables
// with stored lists taken from the input, then makes one SetVariable with the rest of the input as
// data. A write that is refused must leave the flash as it was. The seeds carry real signatures (a
// key and certificate made here with OpenSSL), so that mutation starts past the verification. The
// input decides what the boot reads, so the platform is built once and snapshotted just before the
// entry (HOBs, flash mapping and peer in place, no driver entered); each input restores it, puts its
// store in the flash part and the peer's image, and runs the entry.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/secure_boot.h"
#include "auth/signature_list_format.h"
#include "common/variable_guids.h"
#include "fuzz_certificate_seeds.h"
#include "harness/booted_platform.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"
#include "update/banks.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStoreSize = 0x10000;
constexpr uint32_t kTimeBased = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                                EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr EFI_GUID kVendor = {0xF022F022, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Target {
  const char16_t* name;
  const EFI_GUID* guid;
  uint32_t attributes;
};
const Target kTargets[] = {
    {u"PK", &gEfiGlobalVariableGuid, 0x27},  {u"KEK", &gEfiGlobalVariableGuid, 0x27},
    {u"KEK", &gEfiGlobalVariableGuid, 0x67}, {u"db", &gEfiImageSecurityDatabaseGuid, 0x67},
    {u"dbx", &gEfiImageSecurityDatabaseGuid, 0x27}, {u"OsRecovery0001", &kVendor, 0x27},
    {u"Private", &kVendor, 0x27},            {u"Private", &kVendor, 0x00},
};
constexpr size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// Input: target selector (bit 7: the stored PK is the input's lists too, else the seed key's list),
// stored-lists length (2 bytes, little-endian), the stored lists, then the request data.
struct Input {
  const Target* target;
  bool hostilePk;
  Bytes stored;
  Bytes request;
};

Input Split(const uint8_t* data, size_t size) {
  Input in{&kTargets[0], false, {}, {}};
  if (size < 3) return in;
  in.target = &kTargets[(data[0] & 0x7F) % kTargetCount];
  in.hostilePk = (data[0] & 0x80) != 0;
  size_t storedSize = static_cast<size_t>(data[1] | data[2] << 8);
  if (storedSize > size - 3) storedSize = size - 3;
  in.stored.assign(data + 3, data + 3 + storedSize);
  in.request.assign(data + 3 + storedSize, data + size);
  return in;
}

// The seed key: an RSA-2048 key, its self-signed certificate and the list holding it.
struct SeedKey {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Bytes list;
};

SeedKey& Seed() {
  static SeedKey seed = [] {
    SeedKey s;
    s.key = EVP_RSA_gen(2048);
    s.cert = X509_new();
    X509_set_version(s.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(s.cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(s.cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(s.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz PK"), -1, -1, 0);
    X509_set_issuer_name(s.cert, name);
    X509_set_pubkey(s.cert, s.key);
    X509_sign(s.cert, s.key, EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(s.cert, &der);
    s.list = fuzzseed::List(gEfiCertX509Guid, {Bytes(der, der + length)});
    OPENSSL_free(der);
    return s;
  }();
  return seed;
}

// EFI_VARIABLE_AUTHENTICATION_2 over the payload for the target, signed by the seed key.
Bytes SignedWrite(const Target& t, const Bytes& payload) {
  Bytes bundle;
  for (const char16_t* c = t.name; *c != 0; ++c) {
    bundle.push_back(static_cast<uint8_t>(*c));
    bundle.push_back(static_cast<uint8_t>(*c >> 8));
  }
  const uint8_t* guid = reinterpret_cast<const uint8_t*>(t.guid);
  bundle.insert(bundle.end(), guid, guid + sizeof(EFI_GUID));
  for (int i = 0; i < 4; ++i) bundle.push_back(static_cast<uint8_t>(t.attributes >> (8 * i)));
  const Bytes stamp = {0xE8, 0x07, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 2024-06-01
  bundle.insert(bundle.end(), stamp.begin(), stamp.end());
  bundle.insert(bundle.end(), payload.begin(), payload.end());
  BIO* content = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  PKCS7* p7 = PKCS7_sign(Seed().cert, Seed().key, nullptr, content, PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR);
  unsigned char* der = nullptr;
  const int length = p7 != nullptr ? i2d_PKCS7(p7, &der) : 0;
  PKCS7_free(p7);
  BIO_free(content);
  Bytes out = stamp;
  const uint32_t dwLength = static_cast<uint32_t>(AUTH2_MIN_LENGTH + (length > 0 ? length : 0));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(dwLength >> (8 * i)));
  out.insert(out.end(), {0x00, 0x02, 0xF1, 0x0E});
  const uint8_t* type = reinterpret_cast<const uint8_t*>(&gEfiCertTypePkcs7Guid);
  out.insert(out.end(), type, type + sizeof(EFI_GUID));
  if (length > 0) out.insert(out.end(), der, der + length);
  OPENSSL_free(der);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Encode(uint8_t selector, const Bytes& stored, const Bytes& request) {
  Bytes seed = {selector, static_cast<uint8_t>(stored.size()), static_cast<uint8_t>(stored.size() >> 8)};
  seed.insert(seed.end(), stored.begin(), stored.end());
  seed.insert(seed.end(), request.begin(), request.end());
  return seed;
}

std::vector<Bytes> Seeds() {
  const Bytes hashes = fuzzseed::List(gEfiCertSha256Guid, {Bytes(32, 0x11), Bytes(32, 0x22)});
  const Bytes known = fuzzseed::List(gEfiCertSha256Guid, {Bytes(32, 0x11)});
  std::vector<Bytes> seeds;
  for (uint8_t i = 0; i < kTargetCount; ++i) {
    const Bytes payload = kTargets[i].attributes == 0 ? Bytes() : i == 0 ? Seed().list : hashes;
    seeds.push_back(Encode(i, known, SignedWrite(kTargets[i], payload)));
  }
  seeds.push_back(Encode(0x83, Seed().list, SignedWrite(kTargets[3], hashes)));
  return seeds;
}

Bytes Flash(const Input& in) {
  simtest::StoreBuilder store(kStoreSize);
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  store.AddVariable(harness::StdDefaultsRecord(harness::SecureBootSetupDefaults(SECURE_BOOT_USER_MODE)));
  const std::pair<const char16_t*, const EFI_GUID*> keys[] = {
      {u"PK", &gEfiGlobalVariableGuid}, {u"KEK", &gEfiGlobalVariableGuid}, {u"db", &gEfiImageSecurityDatabaseGuid}};
  for (const auto& [name, guid] : keys) {
    simtest::VarDescription v;
    v.name = name;
    v.guid = *guid;
    v.attributes = kTimeBased;
    v.stamp = 1;
    v.data = (std::u16string(name) == u"PK" && !in.hostilePk) ? Seed().list : in.stored;
    // A stored list too large for a record is cut: the store holds what fits.
    if (v.data.size() > 0x2000) v.data.resize(0x2000);
    store.AddVariable(v);
  }
  return store.Image();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::WriteSeeds(*argc, *argv, Seeds());
  return 0;
}

namespace {

// The platform built once, and its snapshot taken just before the entry of a second boot (so that the
// variables the first boot's platform code published are there already, as every later boot finds them).
struct Built {
  std::unique_ptr<harness::BootedPlatform> platform;
  std::shared_ptr<const harness::BootedPlatform::Snapshot> beforeEntry;
};

harness::BootedPlatform& BuiltWith(const Bytes& flash) {
  static Built built;
  if (built.platform != nullptr) {
    built.platform->ShutDown();
    if (built.platform->Restore(*built.beforeEntry)) {
      built.platform->part().Load(flash);
      built.platform->RefreshPeerImage();
      return *built.platform;
    }
  }
  built.platform.reset();
  harness::BootOptions options;
  options.layout.storeSize = kStoreSize;
  built.platform = std::make_unique<harness::BootedPlatform>(Flash(Split(nullptr, 0)), options);
  if (EFI_ERROR(built.platform->Boot())) __builtin_trap();
  built.platform->ShutDown();
  built.platform->Prepare();
  built.beforeEntry = built.platform->TakeSnapshot();
  built.platform->part().Load(flash);
  built.platform->RefreshPeerImage();
  return *built.platform;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Split(data, size);
  harness::BootedPlatform& platform = BuiltWith(Flash(in));
  if (EFI_ERROR(platform.Enter())) return 0;
  const auto before = platform.part().Contents();
  const Bytes flash(before.begin(), before.end());
  const EFI_STATUS status = platform.Set(in.target->name, *in.target->guid, in.target->attributes, in.request);
  const auto after = platform.part().Contents();
  if (EFI_ERROR(status) && !std::equal(flash.begin(), flash.end(), after.begin(), after.end())) __builtin_trap();
  return 0;
}
