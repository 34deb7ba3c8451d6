// A booted platform with the Secure Boot state and the crypto service, and keys, signature lists and
// signed updates made by openssl and efitools at test time. Keys are shared by the test processes
// through one folder (each is made once); every other file lives in the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "harness/booted_platform.h"
#include "harness/key_workshop.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"

namespace sbtest {

using Bytes = std::vector<uint8_t>;

// The owner GUID of the signature lists the tests make.
inline constexpr EFI_GUID kOwner = {0x5A1E0001, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};
// A vendor GUID of private authenticated variables.
inline constexpr EFI_GUID kVendor = {0x5A1E0002, 0xABCD, 0xEF01, {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01}};
inline constexpr uint64_t kStoreSize = 0x20000;      // one bank
inline constexpr uint32_t kKeyAttributes = 0x27;     // NV, BS, RT, time-based authenticated
inline constexpr uint32_t kAppendAttributes = 0x67;  // ... and append

// The folder of keys shared by the test processes.
std::filesystem::path KeyCache();

// A flash part of one bank holding a crafted store: the setup defaults as "StdDefaults", then the
// records the builder gets.
simtest::StoreBuilder CraftedStore();

struct BootSetup {
  // The setup defaults the firmware defaults file carries; nullopt: a platform without them.
  std::optional<std::vector<harness::DefaultVariable>> defaults = harness::SecureBootSetupDefaults();
  bool cryptoAtStart = true;
  // Runs on the platform before the firmware starts.
  std::function<void(sim::Platform&)> beforeBoot;
  // The flash to boot from; empty: a fresh formatted part.
  std::vector<uint8_t> flash;
};

class SecureBootTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  harness::KeyWorkshop& keys() { return *keys_; }
  // The usual keys: the Platform Key, a Key Exchange Key and a db signer (all self-signed CAs).
  const harness::KeyPair& Pk();
  const harness::KeyPair& Kek();
  const harness::KeyPair& DbKey();

  // Boots a new platform (the previous one is powered off); asserts the boot succeeds.
  harness::BootedPlatform& Boot(BootSetup setup = {});
  // Powers off and boots again from the flash as it is, with the same setup.
  harness::BootedPlatform& Reboot();
  harness::BootedPlatform& platform() { return *platform_; }

  EFI_STATUS Write(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data);
  // Through the SMM variable protocol, as the platform's SMM code calls it (a trusted caller).
  EFI_STATUS PlatformWrite(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes, const Bytes& data);
  EFI_STATUS WriteFile(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                       const std::filesystem::path& file);
  // The write answers `expected` and changes neither the flash nor the volatile store.
  void ExpectRefused(EFI_STATUS expected, const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                     const std::filesystem::path& file);

  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes = nullptr);
  // The first byte of a one-byte flag, or -1 when it does not exist.
  int Flag(const std::u16string& name, const EFI_GUID& guid);
  int DeploymentMode();
  int SetupMode();
  Bytes Flash();
  Bytes VolatileImage();

  // Setup Mode enrolment of KEK (KEK's list) and db (DbKey's list), then PK, each signed by its own
  // key as a user does before a Platform Key exists.
  void EnrolStandardKeys();
  // Writes bytes to a file of the test's folder; its path.
  std::filesystem::path Save(const std::string& file, const Bytes& bytes);

  std::filesystem::path dir_;

 private:
  std::unique_ptr<harness::KeyWorkshop> keys_;
  std::optional<harness::KeyPair> pk_, kek_, db_;
  BootSetup setup_;
  std::unique_ptr<harness::BootedPlatform> platform_;
};

}  // namespace sbtest
