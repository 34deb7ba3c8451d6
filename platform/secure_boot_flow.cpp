/*
 * Derives the Secure Boot state from two stored variables and publishes it as four one-byte
 * variables. PublishSecureBootVariables gets its values from ReadSecureBootFlags and writes only
 * if that succeeds. Nothing is cached: each call looks up the service interface and reads the
 * variables again.
 */
#include "platform/secure_boot_flow.h"

#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "platform/platform.h"

namespace sim {
namespace {

constexpr UINT32 kAuthenticated = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kFlagAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint8_t kAuditMode = 2;
constexpr uint8_t kDeployedMode = 3;

VARIABLE_FUNCTIONS* ServiceOf(Platform& platform) {
  return static_cast<VARIABLE_FUNCTIONS*>(platform.FindSmmProtocol(gVariableCommGuid));
}

// The variable's attributes and first byte, when it exists.
bool Read(VARIABLE_FUNCTIONS* service, std::u16string name, EFI_GUID guid, UINT32* attributes, uint8_t* first) {
  UINTN size = 0;
  // The call with size 0 only asks for the size, so EFI_BUFFER_TOO_SMALL means the variable exists
  // and has data to fetch.
  EFI_STATUS s = service->GetVariable(name.data(), &guid, attributes, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s == EFI_SUCCESS;
  std::vector<uint8_t> data(size);
  s = service->GetVariable(name.data(), &guid, attributes, &size, data.data());
  if (s != EFI_SUCCESS) return false;
  *first = size != 0 ? data[0] : 0;
  return true;
}

}  // namespace

EFI_STATUS ReadSecureBootFlags(Platform& platform, SecureBootFlags* flags) {
  VARIABLE_FUNCTIONS* service = ServiceOf(platform);
  if (service == nullptr || service->GetVariable == nullptr) return EFI_NOT_READY;
  // Filled locally, so the caller's flags stay unchanged on EFI_NOT_READY.
  SecureBootFlags f;
  UINT32 attributes = 0;
  uint8_t first = 0;
  // Either authentication attribute is enough; a PK with neither does not count as enrolled.
  f.pkEnrolled = Read(service, u"PK", gEfiGlobalVariableGuid, &attributes, &first) && (attributes & kAuthenticated) != 0;
  if (Read(service, u"DeploymentModeNv", gDeploymentModeNvGuid, &attributes, &first)) f.mode = first;
  f.setupMode = f.pkEnrolled ? 0 : 1;
  f.auditMode = f.mode == kAuditMode ? 1 : 0;
  f.deployedMode = f.mode == kDeployedMode ? 1 : 0;
  // With a PK enrolled, mode 2 gives auditMode 1 and secureBoot 0, while mode 3 gives deployedMode
  // 1 and secureBoot 1.
  f.secureBoot = f.pkEnrolled && f.mode != kAuditMode ? 1 : 0;
  *flags = f;
  return EFI_SUCCESS;
}

EFI_STATUS PublishSecureBootVariables(Platform& platform, SecureBootFlags* flags) {
  SecureBootFlags f;
  EFI_STATUS s = ReadSecureBootFlags(platform, &f);
  if (EFI_ERROR(s)) return s;
  // Set before the writes, so the caller gets the flags even when a write fails.
  if (flags != nullptr) *flags = f;
  VARIABLE_FUNCTIONS* service = ServiceOf(platform);
  const std::pair<const char16_t*, uint8_t> published[] = {
      {u"SetupMode", f.setupMode}, {u"SecureBoot", f.secureBoot}, {u"AuditMode", f.auditMode},
      {u"DeployedMode", f.deployedMode}};
  EFI_STATUS first = EFI_SUCCESS;
  for (const auto& [name, value] : published) {
    std::u16string n = name;
    EFI_GUID guid = gEfiGlobalVariableGuid;
    uint8_t byte = value;
    s = service->SetVariable(n.data(), &guid, kFlagAttributes, 1, &byte);
    // Keeps the first error but goes on, so one refused variable does not stop the others from
    // being written.
    if (EFI_ERROR(s) && !EFI_ERROR(first)) first = s;
  }
  return first;
}

}  // namespace sim
