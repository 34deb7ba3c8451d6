/*
 * Plays the setup program's side of the password exchange: its steps are mostly variable reads and
 * writes sent through the peer client, and the write status comes back unchanged. Typed passwords
 * are sent as UTF-16 bytes with a NUL unit, while StoredForm encodes the same units without it.
 * One table ties each protocol to its name and GUID and serves both name lookups and Signal.
 */
#include "platform/setup_program.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "platform/peer_client.h"
#include "platform/platform.h"

namespace sim {

namespace {

constexpr uint32_t kSetupStateAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct ProtocolName {
  SetupProtocol protocol;
  const char* name;
  const EFI_GUID* guid;
};
constexpr ProtocolName kProtocols[] = {
    {SetupProtocol::LockOn, "setup-lock", &gSetupLockOnProtocolGuid},
    {SetupProtocol::UnlockIfNoPassword, "setup-unlock-if-no-password", &gSetupUnlockIfNoPasswordProtocolGuid},
    {SetupProtocol::Unlock, "setup-unlock", &gSetupUnlockProtocolGuid},
};

// Writes the low byte first whatever the host's byte order: the text "Ab" gives 41 00 62 00, and
// withNul adds 00 00.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text, bool withNul) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (withNul) bytes.resize(bytes.size() + 2, 0);
  return bytes;
}

}  // namespace

// A protocol without a table row gives an empty string, where the reverse lookup gives nullopt.
const char* SetupProtocolName(SetupProtocol protocol) {
  for (const ProtocolName& p : kProtocols) {
    if (p.protocol == protocol) return p.name;
  }
  return "";
}

std::optional<SetupProtocol> SetupProtocolByName(const std::string& name) {
  for (const ProtocolName& p : kProtocols) {
    if (name == p.name) return p.protocol;
  }
  return std::nullopt;
}

SetupProgram::SetupProgram(Platform& platform, PeerClient& client, const SetupPasswordSettings& settings)
    : platform_(platform), client_(client), settings_(settings) {}

EFI_STATUS SetupProgram::EnsureState() {
  // An existing variable is left alone, whatever its size or contents, so passwords already stored
  // survive a second call.
  if (client_.Get(SetupStateName, gSetupStateGuid)) return EFI_SUCCESS;
  const std::vector<uint8_t> empty(SETUP_STATE_SIZE, 0);
  return client_.SetVariable(SetupStateName, gSetupStateGuid, kSetupStateAttributes, empty);
}

EFI_STATUS SetupProgram::Write(const CHAR16* name, const std::u16string& password) {
  return client_.SetVariable(name, gSetupPasswordGuid, kSetupStateAttributes, Utf16Bytes(password, true));
}

EFI_STATUS SetupProgram::Verify(const std::u16string& password, bool any) {
  return Write(any ? SetupPasswordAnyName : SetupPasswordName, password);
}

EFI_STATUS SetupProgram::VerifyNoPassword() {
  // This entry is sent as the raw bytes from the settings, not as text, so no NUL unit is
  // appended.
  const std::vector<uint8_t> entry(settings_.NoPasswordEntry, settings_.NoPasswordEntry + NO_PASSWORD_ENTRY_SIZE);
  return client_.SetVariable(SetupPasswordName, gSetupPasswordGuid, kSetupStateAttributes, entry);
}

EFI_STATUS SetupProgram::StoreAdmin(const std::u16string& password) { return Write(SetAdminPasswordName, password); }

EFI_STATUS SetupProgram::StoreUser(const std::u16string& password) { return Write(SetUserPasswordName, password); }

void SetupProgram::Signal(SetupProtocol protocol) {
  for (const ProtocolName& p : kProtocols) {
    if (p.protocol == protocol) platform_.InstallBootProtocol(*p.guid, &protocolToken_);
  }
}

std::optional<bool> SetupProgram::Locked() {
  const std::optional<std::vector<uint8_t>> mailbox = client_.Get(NvLockMailboxName, gNvLockMailboxGuid);
  // The size is checked before the 64-bit read below, which needs eight bytes. Any value other
  // than the unlocked one counts as locked.
  if (!mailbox || mailbox->size() != NV_LOCK_MAILBOX_SIZE) return std::nullopt;
  return ReadLe64(mailbox->data()) != NV_LOCK_MAILBOX_UNLOCKED;
}

void SetupProgram::PublishSettings(Platform& platform, const SetupPasswordSettings& settings) {
  platform.Hobs().AddGuidHob(gSetupPasswordSettingsHobGuid, &settings, sizeof settings);
}

std::array<uint8_t, PASSWORD_FIELD_SIZE> SetupProgram::StoredForm(const SetupPasswordSettings& settings,
                                                                  const std::u16string& password) {
  const std::vector<uint8_t> entry = Utf16Bytes(password, false);
  // The entry is cut to PASSWORD_FIELD_SIZE bytes before encoding, so a longer password has the
  // same stored form as its leading part.
  std::array<uint8_t, PASSWORD_FIELD_SIZE> field{};
  EncodeSetupPassword(settings, entry.data(), std::min<size_t>(entry.size(), PASSWORD_FIELD_SIZE), field.data());
  return field;
}

}  // namespace sim
