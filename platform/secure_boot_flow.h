// What the platform's boot-time Secure Boot code does once the variable service runs: it reads the
// Platform Key and the deployment mode and publishes "SetupMode", "SecureBoot", "AuditMode" and
// "DeployedMode" (EFI_GLOBAL_VARIABLE, boot-service and runtime access, one byte each), so that OS
// tools read the state. It reaches the service through the variable interface the service installs
// under gVariableCommGuid, as every caller outside the service does.
#pragma once

#include <cstdint>

#include "common/efi_types.h"

namespace sim {

class Platform;

struct SecureBootFlags {
  bool pkEnrolled = false;  // "PK" exists with an authentication attribute
  uint8_t mode = 0;         // "DeploymentModeNv", 0 (User Mode) when absent
  uint8_t setupMode = 0;    // 1 while no Platform Key is enrolled
  uint8_t secureBoot = 0;   // 1 when a Platform Key is enrolled outside Audit Mode
  uint8_t auditMode = 0;
  uint8_t deployedMode = 0;
};

// The flags as the variables now stand; EFI_NOT_READY when the service's interface is not installed.
EFI_STATUS ReadSecureBootFlags(Platform& platform, SecureBootFlags* flags);
// Reads the flags and writes the four variables; the first failing write's status (a variable that
// exists already is write-protected by the service). flags (optional) gets what was published.
EFI_STATUS PublishSecureBootVariables(Platform& platform, SecureBootFlags* flags = nullptr);

}  // namespace sim
