/*
 * Builds the nested images that give a simulated platform its Secure Boot defaults. A list of
 * variables becomes records in a small inner store, the bytes of that store become the data of one
 * "StdDefaults" record, and that record goes into an outer store which a firmware volume carries
 * as a raw file. Each step calls the one before it, so a test can stop at the record, the file or
 * the platform.
 */
#include "harness/secure_boot_defaults.h"

#include "auth/secure_boot.h"
#include "core/variable_store.h"
#include "platform/firmware_volume.h"
#include "platform/platform.h"
#include "update/default_stores.h"

namespace harness {
namespace {

// The inner image travels whole as one record's data, erased space included, so this must stay
// below the file store's size with room for the record's header and name.
constexpr size_t kDefaultsStoreSize = 0x1000;
constexpr size_t kFileStoreSize = 0x2000;

}  // namespace

std::vector<DefaultVariable> SecureBootSetupDefaults(uint8_t mode, bool customMode) {
  // Only byte 1 of "SecureBootSetup" is read by the driver: 1 selects custom key management.
  std::vector<uint8_t> setup = {0x01, static_cast<uint8_t>(customMode ? 1 : 0), 0x01, 0x01, 0x04, 0x04, 0x04};
  return {
      {SecureBootSetupName, gSecureBootSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, setup},
      {DeploymentModeNvName, gDeploymentModeNvGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
       {mode}},
  };
}

simtest::VarDescription StdDefaultsRecord(const std::vector<DefaultVariable>& variables) {
  simtest::StoreBuilder defaults(kDefaultsStoreSize);
  for (const DefaultVariable& v : variables) {
    simtest::VarDescription desc;
    desc.name = v.name;
    desc.guid = v.guid;
    desc.data = v.data;
    desc.attributes = v.attributes;
    defaults.AddVariable(desc);
  }
  simtest::VarDescription record;
  record.name = StdDefaultsName;
  record.guid = DefaultsStoreGuid;
  // Copies all 0x1000 bytes, because the GUID table that the inner records index sits at the
  // image's end.
  record.data = defaults.Image();
  record.attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  return record;
}

std::vector<uint8_t> FirmwareDefaultsFile(const std::vector<DefaultVariable>& variables) {
  simtest::StoreBuilder file(kFileStoreSize);
  file.AddVariable(StdDefaultsRecord(variables));
  return file.Image();
}

void AddFirmwareDefaults(sim::Platform& platform, const std::vector<DefaultVariable>& variables) {
  platform.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, FirmwareDefaultsFile(variables));
}

}  // namespace harness
