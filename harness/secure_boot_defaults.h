// What a platform's setup defaults give the Secure Boot code, and the firmware defaults file that
// carries them: with these a fresh NVRAM starts in Setup Mode and takes signed writes. A platform
// without them starts with the driver's start values (User Mode without a Platform Key).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"
#include "harness/store_builder.h"

namespace sim {
class Platform;
}

namespace harness {

struct DefaultVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;  // NON_VOLATILE and BOOTSERVICE_ACCESS are implied by a defaults store
  std::vector<uint8_t> data;
};

// The setup program's Secure Boot settings ("SecureBootSetup": standard, not custom, key management)
// and the deployment mode ("DeploymentModeNv" = mode, 1 = Setup Mode).
std::vector<DefaultVariable> SecureBootSetupDefaults(uint8_t mode = 1, bool customMode = false);

// The "StdDefaults" record holding the variables, for a store image of one's own.
simtest::VarDescription StdDefaultsRecord(const std::vector<DefaultVariable>& variables);
// The raw section of a firmware defaults file: a store image whose "StdDefaults" holds the variables.
std::vector<uint8_t> FirmwareDefaultsFile(const std::vector<DefaultVariable>& variables);
// Adds a firmware volume with that file to the platform; the driver reads it when the NV store has no
// "StdDefaults" yet (a fresh image).
void AddFirmwareDefaults(sim::Platform& platform, const std::vector<DefaultVariable>& variables);

}  // namespace harness
