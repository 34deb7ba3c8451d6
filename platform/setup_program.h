// The platform's setup program as the setup lock meets it. It keeps its state in "ORVPMXSetup" (the two
// password fields in their stored form), verifies an entered password by writing "$SETUPPASSWD" or
// "$SETUPPASSWDANY", stores a new one by writing "$SETADMINPASSWD" or "$SETUSERPASSWD", reads the lock
// state from "NvLockMailbox", and installs the three protocols the boot-time instance waits for. Its
// variable calls go through the communication buffer, as the peer forwards the boot phase's calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/setup_password.h"

namespace sim {

class Platform;
class PeerClient;

// The protocols the setup program installs, by what the lock does when it sees them.
enum class SetupProtocol { LockOn, UnlockIfNoPassword, Unlock };
// Their names on the command line: "setup-lock", "setup-unlock-if-no-password", "setup-unlock".
const char* SetupProtocolName(SetupProtocol protocol);
std::optional<SetupProtocol> SetupProtocolByName(const std::string& name);

class SetupProgram {
 public:
  SetupProgram(Platform& platform, PeerClient& client, const SetupPasswordSettings& settings = DefaultSetupPasswordSettings);

  // Creates "ORVPMXSetup" with both password fields empty when it does not exist (attributes 0x07).
  EFI_STATUS EnsureState();
  // A verification of the typed password (sent with its NUL unit); any: "$SETUPPASSWDANY".
  EFI_STATUS Verify(const std::u16string& password, bool any = false);
  // The verification the setup program sends while no password is set.
  EFI_STATUS VerifyNoPassword();
  EFI_STATUS StoreAdmin(const std::u16string& password);
  EFI_STATUS StoreUser(const std::u16string& password);
  // Installs the protocol (on a new handle), which signals the events registered for it.
  void Signal(SetupProtocol protocol);
  // The lock state the mailbox holds: true locked, false unlocked, nothing when it cannot be read.
  std::optional<bool> Locked();

  // Publishes the settings as the GUID HOB the driver reads (before the firmware starts).
  static void PublishSettings(Platform& platform, const SetupPasswordSettings& settings);
  // The stored form of a typed password (its UTF-16 units without NUL).
  static std::array<uint8_t, PASSWORD_FIELD_SIZE> StoredForm(const SetupPasswordSettings& settings,
                                                             const std::u16string& password);

 private:
  EFI_STATUS Write(const CHAR16* name, const std::u16string& password);

  Platform& platform_;
  PeerClient& client_;
  SetupPasswordSettings settings_;
  int protocolToken_ = 0;
};

}  // namespace sim
