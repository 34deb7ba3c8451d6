#include "secure_boot_fixture.h"

#include <unistd.h>

#include "auth/secure_boot.h"
#include "common/variable_interfaces.h"
#include "platform/platform.h"
#include "core/variable_store.h"
#include "real_data.h"
#include "update/banks.h"
#include "support/test_io.h"

namespace sbtest {
namespace fs = std::filesystem;

// The user id keeps two users of one machine from sharing, and failing to write, the same folder.
fs::path KeyCache() { return fs::path(testing::TempDir()) / ("smmvar-test-keys-" + std::to_string(::getuid())); }

// The defaults record is added here, so it precedes whatever records the caller adds.
simtest::StoreBuilder CraftedStore() {
  simtest::StoreBuilder store(kStoreSize);
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  store.AddVariable(harness::StdDefaultsRecord(harness::SecureBootSetupDefaults()));
  return store;
}

void SecureBootTest::SetUp() {
  realdata::EnsurePackages();
  dir_ = simtest::FreshTestDirectory("secureboot");
  keys_ = std::make_unique<harness::KeyWorkshop>(dir_, KeyCache());
}

void SecureBootTest::TearDown() {
  // The platform goes before its files. The error_code overload keeps a failed cleanup from
  // throwing out of the teardown.
  platform_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Made at the first call and then kept, so the reference stays valid for the whole test; Kek and
// DbKey work the same way.
const harness::KeyPair& SecureBootTest::Pk() {
  if (!pk_) pk_ = keys().SelfSigned("PK", "Test Platform Key");
  return *pk_;
}
const harness::KeyPair& SecureBootTest::Kek() {
  if (!kek_) kek_ = keys().SelfSigned("KEK", "Test Key Exchange Key");
  return *kek_;
}
const harness::KeyPair& SecureBootTest::DbKey() {
  if (!db_) db_ = keys().SelfSigned("db", "Test Signature Database Key");
  return *db_;
}

// References to the previous platform, and pointers into its stores, are dead after this call.
harness::BootedPlatform& SecureBootTest::Boot(BootSetup setup) {
  setup_ = std::move(setup);
  platform_.reset();
  harness::BootOptions options;
  options.layout.storeSize = kStoreSize;
  options.platform.cryptoService = setup_.cryptoAtStart;
  // The hook below holds a reference, so it has to name the member, which outlives this call, and
  // not the parameter.
  const BootSetup& s = setup_;
  options.beforeBoot = [&s](sim::Platform& p) {
    // Defaults go in first, so a test's own hook runs on a platform that already has them.
    if (s.defaults) harness::AddFirmwareDefaults(p, *s.defaults);
    if (s.beforeBoot) s.beforeBoot(p);
  };
  std::vector<uint8_t> flash = setup_.flash.empty() ? harness::FormattedFlash(options.layout) : setup_.flash;
  platform_ = std::make_unique<harness::BootedPlatform>(std::move(flash), options);
  const EFI_STATUS s2 = platform_->Boot();
  // EXPECT is used because ASSERT needs a function returning void; after a failed boot the test
  // goes on with this platform.
  EXPECT_FALSE(EFI_ERROR(s2)) << std::hex << s2;
  return *platform_;
}

harness::BootedPlatform& SecureBootTest::Reboot() {
  BootSetup setup = setup_;
  // Copied before Boot destroys the platform that owns the flash. The hook and the defaults are
  // applied again on the new one.
  setup.flash = Flash();
  return Boot(std::move(setup));
}

EFI_STATUS SecureBootTest::Write(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                 const Bytes& data) {
  return platform_->Set(name, guid, attributes, data);
}

EFI_STATUS SecureBootTest::PlatformWrite(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                         const Bytes& data) {
  auto* service = static_cast<VARIABLE_FUNCTIONS*>(platform_->platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  if (service == nullptr) return EFI_NOT_FOUND;
  std::u16string n = name;
  EFI_GUID g = guid;
  Bytes copy = data;
  return service->SetVariable(n.data(), &g, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
}

EFI_STATUS SecureBootTest::WriteFile(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                     const fs::path& file) {
  return Write(name, guid, attributes, harness::KeyWorkshop::Read(file));
}

void SecureBootTest::ExpectRefused(EFI_STATUS expected, const std::u16string& name, const EFI_GUID& guid,
                                   uint32_t attributes, const fs::path& file) {
  // Both copies are taken before the write. They are compared with EXPECT_TRUE because EXPECT_EQ
  // would try to print the contents of a 0x20000-byte store on failure.
  const Bytes flash = Flash();
  const Bytes volatileImage = VolatileImage();
  EXPECT_EQ(WriteFile(name, guid, attributes, file), expected) << file;
  EXPECT_TRUE(Flash() == flash) << "a refused write changed the flash: " << file;
  EXPECT_TRUE(VolatileImage() == volatileImage) << "a refused write changed the volatile store: " << file;
}

std::optional<Bytes> SecureBootTest::Get(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes) {
  return platform_->Get(name, guid, attributes);
}

int SecureBootTest::Flag(const std::u16string& name, const EFI_GUID& guid) {
  std::optional<Bytes> value = Get(name, guid);
  // An empty value counts as missing, so 0 means a flag that exists and is off.
  if (!value || value->empty()) return -1;
  return (*value)[0];
}

int SecureBootTest::DeploymentMode() { return Flag(DeploymentModeNvName, gDeploymentModeNvGuid); }
int SecureBootTest::SetupMode() { return Flag(SetupModeName, gEfiGlobalVariableGuid); }

Bytes SecureBootTest::Flash() {
  auto contents = platform_->part().Contents();
  return Bytes(contents.begin(), contents.end());
}

Bytes SecureBootTest::VolatileImage() {
  const VarStoreInfo* store = platform_->VolatileStore();
  return Bytes(store->base, store->base + store->size);
}

fs::path SecureBootTest::Save(const std::string& file, const Bytes& bytes) {
  const fs::path path = dir_ / file;
  keys().Write(path, bytes);
  return path;
}

void SecureBootTest::EnrolStandardKeys() {
  harness::SignOptions options;
  options.timestamp = "2024-01-01 00:00:00";
  // The PK comes last: once it is stored the platform leaves Setup Mode, and the self-signed KEK
  // and db would be refused. All three carry the stamp 2024-01-01, so later updates need a newer
  // one. A failed ASSERT ends this method but not the test that called it.
  ASSERT_EQ(WriteFile(u"KEK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("KEK", keys().Esl(Kek(), kOwner), Kek(), options)),
            EFI_SUCCESS);
  ASSERT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes,
                      keys().Sign("db", keys().Esl(DbKey(), kOwner), DbKey(), options)),
            EFI_SUCCESS);
  ASSERT_EQ(WriteFile(u"PK", gEfiGlobalVariableGuid, kKeyAttributes,
                      keys().Sign("PK", keys().Esl(Pk(), kOwner), Pk(), options)),
            EFI_SUCCESS);
}

}  // namespace sbtest
