// The setup lock on one platform that runs the SMM instance and the boot-time instance of the image:
// the setup program verifies and stores passwords through the communication buffer, installs the
// protocols whose events lock and unlock, and the OS meets the locked-write filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/setup_password.h"
#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/peer_client.h"
#include "platform/setup_program.h"
#include "smm/setup_lock.h"
#include "update/mor_lock.h"
#include "update/set_variable_core.h"

namespace {

using sim::SetupProtocol;

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x2C4B6E81, 0x1F3A, 0x4D5B, {0x8E, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
const std::u16string kAdmin = u"Admin#1";
const std::u16string kUser = u"user-42";

harness::BootOptions LockBootOptions() {
  harness::BootOptions options;
  options.layout.storeSize = 0x10000;
  options.bootTimeInstance = true;
  return options;
}

std::vector<uint8_t> Bytes(const std::u16string& text) {
  std::vector<uint8_t> b;
  for (char16_t u : text) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

std::vector<uint8_t> Mailbox(uint64_t value) {
  std::vector<uint8_t> b(8);
  WriteLe64(b.data(), value);
  return b;
}

class SetupLockTest : public testing::Test {
 protected:
  SetupLockTest() : booted_(harness::FormattedFlash(LockBootOptions().layout), LockBootOptions()) { Boot(); }

  void Boot() {
    ASSERT_EQ(booted_.Boot(), EFI_SUCCESS);
    ASSERT_NE(booted_.bootTime(), nullptr);
    program_.emplace(booted_.platform(), booted_.Client());
  }
  void Reboot() {
    program_.reset();
    booted_.ShutDown();
    Boot();
  }

  VarDriver* d() { return booted_.d(); }
  sim::PeerClient& client() { return booted_.Client(); }
  sim::SetupProgram& program() { return *program_; }
  std::optional<std::vector<uint8_t>> State() { return booted_.Get(SetupStateName, gSetupStateGuid); }
  // The lock state as the mailbox holds it (none yet: the start state, unlocked). The SMM instance
  // takes it over at its next write.
  bool Locked() { return program().Locked().value_or(false); }
  // A password set up while the setup is open, then the setup locked by the setup program.
  void AdminPasswordThenLock() {
    ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
    ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
    program().Signal(SetupProtocol::LockOn);
    ASSERT_TRUE(Locked());
  }
  EFI_STATUS SetProtected() {
    return client().SetVariable(SavedSetupStateName, gSavedSetupStateGuid, kNv, std::vector<uint8_t>(8, 0x11));
  }

  harness::BootedPlatform booted_;
  std::optional<sim::SetupProgram> program_;
};

TEST_F(SetupLockTest, StoresAndVerifiesBothPasswordsAndStoresNothingUnderTheirNames) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  EXPECT_EQ(STATUS_PASSWORD_HANDLED, 0x800000000000005Full);
  EXPECT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_EQ(program().StoreUser(kUser), STATUS_PASSWORD_HANDLED);
  const std::vector<uint8_t> state = State().value();
  ASSERT_EQ(state.size(), SETUP_STATE_SIZE);
  const auto admin = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kAdmin);
  const auto user = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kUser);
  EXPECT_TRUE(std::equal(admin.begin(), admin.end(), state.begin() + ADMIN_PASSWORD_OFFSET));
  EXPECT_TRUE(std::equal(user.begin(), user.end(), state.begin() + USER_PASSWORD_OFFSET));

  struct Case {
    std::u16string password;
    bool any;
  };
  for (const Case& c : {Case{kAdmin, false}, Case{kUser, false}, Case{kAdmin, true}, Case{kUser, true}}) {
    program().Signal(SetupProtocol::LockOn);
    ASSERT_TRUE(Locked());
    EXPECT_EQ(program().Verify(c.password, c.any), STATUS_PASSWORD_HANDLED);
    EXPECT_FALSE(Locked());
  }
  for (const CHAR16* name : {SetupPasswordName, SetupPasswordAnyName, SetAdminPasswordName, SetUserPasswordName}) {
    EXPECT_FALSE(booted_.Get(name, gSetupPasswordGuid)) << "stored under a password name";
  }
}

// The request answers an error status, yet the peer's copy (the boot-time instance's source) must
// hold the new password.
TEST_F(SetupLockTest, AStoredPasswordReachesThePeersImage) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  const auto stored = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kAdmin);
  const std::span<uint8_t> image = booted_.peer()->NvImage();
  EXPECT_NE(std::search(image.begin(), image.end(), stored.begin(), stored.end()), image.end());
}

TEST_F(SetupLockTest, StoreTakesSixToFortyBytesAfterOneNulAndIsRefusedWhileLocked) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  struct Case {
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  std::vector<uint8_t> threeWithNul = Bytes(u"abc");
  threeWithNul.resize(8, 0);
  const Case cases[] = {
      {threeWithNul, STATUS_PASSWORD_HANDLED},
      {Bytes(u"ab"), EFI_INVALID_PARAMETER},
      {std::vector<uint8_t>(42, 'x'), EFI_INVALID_PARAMETER},
      {std::vector<uint8_t>(40, 'x'), STATUS_PASSWORD_HANDLED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client().SetVariable(SetAdminPasswordName, gSetupPasswordGuid, kNv, c.data), c.expected);
  }
  ASSERT_EQ(client().SetVariable(SetAdminPasswordName, gSetupPasswordGuid, kNv, threeWithNul), STATUS_PASSWORD_HANDLED);
  const auto stored = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, u"abc");
  const std::vector<uint8_t> state = State().value();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), state.begin() + ADMIN_PASSWORD_OFFSET));

  program().Signal(SetupProtocol::LockOn);
  EXPECT_EQ(program().StoreUser(kUser), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(State().value(), state);
}

TEST_F(SetupLockTest, ThreeCountedFailuresThenAccessDeniedEvenForTheRightPassword) {
  AdminPasswordThenLock();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(program().Verify(u"wrong-pw"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(d()->setupLock.FailedPasswordCount, 3);
  EXPECT_EQ(program().Verify(kAdmin), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Locked());
}

TEST_F(SetupLockTest, StartingUnlockedTheFirstWrongTryLocksWithCountZero) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  ASSERT_FALSE(Locked());
  EXPECT_EQ(program().Verify(u"wrong-pw"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(d()->setupLock.FailedPasswordCount, 0);
  EXPECT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_FALSE(Locked());
}

TEST_F(SetupLockTest, WithoutPasswordOnlyTheNoPasswordEntryUnlocks) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  program().Signal(SetupProtocol::LockOn);
  EXPECT_EQ(program().VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  EXPECT_FALSE(Locked());
  const std::vector<uint8_t> entry(DefaultSetupPasswordSettings.NoPasswordEntry,
                                   DefaultSetupPasswordSettings.NoPasswordEntry + NO_PASSWORD_ENTRY_SIZE);
  for (size_t size : {size_t{5}, size_t{7}}) {
    std::vector<uint8_t> other = entry;
    other.resize(size, 0xFF);
    EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, other), EFI_NOT_READY);
    EXPECT_TRUE(Locked());
    ASSERT_EQ(program().VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  }
  EXPECT_EQ(program().Verify(u"abcdef"), EFI_NOT_READY);
  EXPECT_TRUE(Locked());
}

// The boot-time instance's events, from each starting state.
TEST_F(SetupLockTest, LockStateAfterEachEvent) {
  struct Case {
    const char* what;
    bool password;
    bool startLocked;
    SetupProtocol event;
    bool locked;
  };
  const Case cases[] = {
      {"lock", false, false, SetupProtocol::LockOn, true},
      {"unlock", true, true, SetupProtocol::Unlock, false},
      {"unlock-if-no-password, none", false, true, SetupProtocol::UnlockIfNoPassword, false},
      {"unlock-if-no-password, one set", true, true, SetupProtocol::UnlockIfNoPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    booted_.Set(SetupStateName, gSetupStateGuid, 0, {});
    ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
    if (c.password) {
      ASSERT_EQ(program().StoreUser(kUser), STATUS_PASSWORD_HANDLED);
    }
    if (c.startLocked) program().Signal(SetupProtocol::LockOn);
    program().Signal(c.event);
    EXPECT_EQ(Locked(), c.locked);
  }
}

// Only a password store that reads in full with both fields empty means "no password".
TEST_F(SetupLockTest, MissingOrMalformedPasswordStoreNeverCountsAsNoPassword) {
  const std::vector<uint8_t> entry(DefaultSetupPasswordSettings.NoPasswordEntry,
                                   DefaultSetupPasswordSettings.NoPasswordEntry + NO_PASSWORD_ENTRY_SIZE);
  for (const std::optional<size_t> size : {std::optional<size_t>{}, std::optional<size_t>{80}, std::optional<size_t>{82}}) {
    Reboot();
    if (size) {
      ASSERT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, std::vector<uint8_t>(*size, 0)), EFI_SUCCESS);
    }
    program().Signal(SetupProtocol::LockOn);
    program().Signal(SetupProtocol::UnlockIfNoPassword);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, entry), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(d()->setupLock.FailedPasswordCount, 0);
  }
}

TEST_F(SetupLockTest, ThePasswordsStoredFormAndAnEmptyFieldOpenNothing) {
  AdminPasswordThenLock();
  const std::vector<uint8_t> state = State().value();
  const std::vector<uint8_t> stored(state.begin() + ADMIN_PASSWORD_OFFSET, state.begin() + PASSWORD_FIELDS_END);
  EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, stored), EFI_SECURITY_VIOLATION);
  // The entry whose encoding is all zeros would match the empty user field.
  const std::vector<uint8_t> zeros(PASSWORD_FIELD_SIZE, 0);
  std::array<uint8_t, PASSWORD_FIELD_SIZE> mask{};
  EncodeSetupPassword(DefaultSetupPasswordSettings, zeros.data(), 0, mask.data());
  EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, std::vector<uint8_t>(mask.begin(), mask.end())),
            EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
}

TEST_F(SetupLockTest, ProtectedWritesWhileLockedAndEnforced) {
  AdminPasswordThenLock();
  EXPECT_EQ(SetProtected(), EFI_SUCCESS) << "before enforcement";
  ASSERT_EQ(client().EnforceSetupLock(), EFI_SUCCESS);
  EXPECT_EQ(SetProtected(), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(client().SetVariable(u"Plain", kVendor, kNv, std::vector<uint8_t>{1}), EFI_SUCCESS);
  EXPECT_EQ(client().SetVariable(MorName, gMorGuid, kNv, std::vector<uint8_t>{0}), EFI_SUCCESS);
  EXPECT_EQ(booted_.Set(u"MonotonicCounter", gPeiVariableStoreGuid, kNv, Mailbox(5)), EFI_SECURITY_VIOLATION)
      << "no counter to step from";

  // Each way to let the write through while locked, and a successful verification.
  auto* filterSwitch = static_cast<UINT8*>(booted_.platform().FindSmmConfigurationTable(gLockFilterSwitchGuid));
  ASSERT_EQ(filterSwitch, &d()->setupLock.LockFilterSwitch);
  *filterSwitch = 0;
  EXPECT_EQ(SetProtected(), EFI_SUCCESS) << "filter switched off";
  *filterSwitch = 1;
  EXPECT_EQ(SetProtected(), EFI_SECURITY_VIOLATION);
  const auto* cell = static_cast<const UINT64*>(booted_.platform().FindSmmConfigurationTable(gSetupLockControlGuid));
  ASSERT_NE(cell, nullptr);
  auto control = reinterpret_cast<EFI_STATUS(EFIAPI*)(BOOLEAN)>(static_cast<uintptr_t>(*cell));
  EXPECT_EQ(control(0), EFI_SUCCESS);
  EXPECT_EQ(SetProtected(), EFI_SUCCESS) << "enforcement suspended";
  EXPECT_EQ(control(1), EFI_SUCCESS);
  EXPECT_EQ(SetProtected(), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_EQ(SetProtected(), EFI_SUCCESS) << "unlocked";
}

TEST_F(SetupLockTest, MonotonicCounterPassesOnlyOneStepUp) {
  ASSERT_EQ(booted_.Set(u"MonotonicCounter", gPeiVariableStoreGuid, kNv, {7, 0, 0, 0}), EFI_SUCCESS);
  AdminPasswordThenLock();
  ASSERT_EQ(client().EnforceSetupLock(), EFI_SUCCESS);
  EXPECT_EQ(booted_.Set(u"MonotonicCounter", gPeiVariableStoreGuid, kNv, {9, 0, 0, 0}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(booted_.Set(u"MonotonicCounter", gPeiVariableStoreGuid, kNv, {8, 0, 0, 0}), EFI_SUCCESS);
}

TEST_F(SetupLockTest, FeatureSwitchInSetupByte3208) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> setup;
    bool on;
  };
  std::vector<uint8_t> off(SETUP_READ_SIZE, 1), on(SETUP_READ_SIZE, 0);
  off[SETUP_LOCK_SWITCH_OFFSET] = 0;
  on[SETUP_LOCK_SWITCH_OFFSET] = 1;
  const Case cases[] = {{"absent", std::nullopt, true}, {"0", off, false}, {"1", on, true},
                        {"shorter", std::vector<uint8_t>(100, 1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) {
      ASSERT_EQ(booted_.Set(SetupVariableName, gSetupVariableGuid, kNv, *c.setup), EFI_SUCCESS);
    }
    Reboot();  // the switch is read once per start
    ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
    for (const CHAR16* name : {SetupPasswordName, SetupPasswordAnyName, SetAdminPasswordName, SetUserPasswordName}) {
      const EFI_STATUS s = client().SetVariable(name, gSetupPasswordGuid, kNv, Bytes(kAdmin));
      if (c.on) {
        EXPECT_NE(s, EFI_NOT_STARTED);
      } else {
        EXPECT_EQ(s, EFI_NOT_STARTED);
      }
    }
    EXPECT_EQ(client().SetVariable(u"Plain", kVendor, kNv, std::vector<uint8_t>{1}), EFI_SUCCESS);
    EXPECT_EQ(booted_.Set(SetupVariableName, gSetupVariableGuid, 0, {}), c.setup ? EFI_SUCCESS : EFI_NOT_FOUND);
    Reboot();
  }
}

TEST_F(SetupLockTest, MailboxTakesOnlyItsTwoValuesAndNothingFromTheOs) {
  AdminPasswordThenLock();
  struct Case {
    const char* what;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  const UINT32 bs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const Case cases[] = {
      {"runtime access", bs | EFI_VARIABLE_RUNTIME_ACCESS, Mailbox(0), EFI_ACCESS_DENIED},
      {"value 2", bs, Mailbox(2), EFI_INVALID_PARAMETER},
      {"4 bytes", bs, {0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"delete", bs, {}, EFI_INVALID_PARAMETER},
      {"non-volatile", bs | EFI_VARIABLE_NON_VOLATILE, Mailbox(0), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client().SetVariable(NvLockMailboxName, gNvLockMailboxGuid, c.attributes, c.data), c.expected) << c.what;
    EXPECT_TRUE(Locked()) << c.what;
  }
  // Boot-phase firmware may still lock and unlock; the OS may not.
  EXPECT_EQ(client().SetVariable(NvLockMailboxName, gNvLockMailboxGuid, bs, Mailbox(0)), EFI_SUCCESS);
  EXPECT_FALSE(Locked());
  program().Signal(SetupProtocol::LockOn);
  ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS);
  // The first write at runtime makes the runtime lock; from then on the mailbox is not read again.
  EXPECT_EQ(client().SetVariable(u"Plain", kVendor, kNv, std::vector<uint8_t>{1}), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(booted_.Set(NvLockMailboxName, gNvLockMailboxGuid, bs, Mailbox(0))));
  EXPECT_TRUE(d()->setupLock.NvLocked);
  EXPECT_TRUE(d()->setupLock.RuntimeLockDone);
}

TEST_F(SetupLockTest, TheOsCanNeitherReadNorChangeThePasswordFields) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  const std::vector<uint8_t> stored = State().value();
  // The saved copy holds the state from its second byte on, so its password fields are one byte further.
  std::vector<uint8_t> saved(stored.size() + 1, 0x5A);
  std::copy(stored.begin(), stored.end(), saved.begin() + 1);
  ASSERT_EQ(client().SetVariable(SavedSetupStateName, gSavedSetupStateGuid, kNv, saved), EFI_SUCCESS);
  ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS);
  struct Shielded {
    const CHAR16* name;
    EFI_GUID guid;
    std::vector<uint8_t> content;
    size_t fieldsAt;
  };
  for (const Shielded& v : {Shielded{SetupStateName, gSetupStateGuid, stored, 0},
                            Shielded{SavedSetupStateName, gSavedSetupStateGuid, saved, 1}}) {
    const std::vector<uint8_t> seen = client().Get(v.name, v.guid).value();
    ASSERT_EQ(seen.size(), v.content.size());
    std::vector<uint8_t> expected = v.content;
    std::fill_n(expected.begin() + static_cast<long>(v.fieldsAt), PASSWORD_FIELDS_END, 0);
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(State().value(), stored) << "the store keeps the password";
  std::vector<uint8_t> blanked(SETUP_STATE_SIZE, 0);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, blanked), EFI_WRITE_PROTECTED);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, {}), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> setting = stored;
  setting[PASSWORD_FIELDS_END] = 1;
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, setting), EFI_SUCCESS);
}

TEST_F(SetupLockTest, LockedSetupStateKeepsItsPasswordFields) {
  AdminPasswordThenLock();
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, std::vector<uint8_t>(SETUP_STATE_SIZE, 0)),
            EFI_WRITE_PROTECTED);
  ASSERT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, std::vector<uint8_t>(SETUP_STATE_SIZE, 0)),
            EFI_SUCCESS) << "the unlocked setup may clear its passwords";
}

TEST_F(SetupLockTest, BootTimeInstanceRemovesAStoredVerificationName) {
  CHAR16 name[sizeof SetupPasswordName / sizeof(CHAR16)];
  std::memcpy(name, SetupPasswordName, sizeof name);
  EFI_GUID guid = gSetupPasswordGuid;
  UINT8 data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SetVariableCore(d(), name, &guid, kNv, sizeof data, data), EFI_SUCCESS);
  Reboot();
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(GetVariableCore(d(), SetupPasswordName, &gSetupPasswordGuid, &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL) << "the SMM instance's store is not the boot-time instance's";
  size = 0;
  EXPECT_EQ(GetVariableCore(booted_.bootTime(), SetupPasswordName, &gSetupPasswordGuid, &attributes, &size, nullptr),
            EFI_NOT_FOUND);
  EXPECT_TRUE(booted_.bootTime()->setupLock.EventsRegistered);
}

TEST_F(SetupLockTest, EachInstancePublishesItsOwnPartAndTeardownRemovesIt) {
  sim::Platform& platform = booted_.platform();
  EXPECT_NE(platform.FindSmmConfigurationTable(gSetupLockControlGuid), nullptr);
  EXPECT_EQ(platform.FindSmmConfigurationTable(gLockFilterSwitchGuid), &d()->setupLock.LockFilterSwitch);
  EXPECT_FALSE(d()->setupLock.EventsRegistered);
  EXPECT_FALSE(booted_.bootTime()->setupLock.ControlTablePublished);
  EXPECT_TRUE(booted_.bootTime()->setupLock.EventsRegistered);
  EXPECT_EQ(platform.SmiHandlerCount(gVariableCommGuid), 1u);
  const size_t events = platform.OpenEvents();
  program_.reset();
  booted_.ShutDown();
  EXPECT_EQ(platform.FindSmmConfigurationTable(gSetupLockControlGuid), nullptr);
  EXPECT_EQ(platform.FindSmmConfigurationTable(gLockFilterSwitchGuid), nullptr);
  EXPECT_LT(platform.OpenEvents(), events);
  EXPECT_EQ(platform.OpenEvents(), 0u);
  EXPECT_EQ(platform.LiveSmmAllocations(), 0u);
}

TEST_F(SetupLockTest, SettingsFromThePlatformReachTheDriver) {
  const SetupPasswordSettings settings = {0x1357, {1, 0, 2, 0, 3, 0}};
  harness::BootOptions options = LockBootOptions();
  options.beforeBoot = [&](sim::Platform& p) { sim::SetupProgram::PublishSettings(p, settings); };
  harness::BootedPlatform other(harness::FormattedFlash(options.layout), options);
  ASSERT_EQ(other.Boot(), EFI_SUCCESS);
  sim::SetupProgram setup(other.platform(), other.Client(), settings);
  ASSERT_EQ(setup.EnsureState(), EFI_SUCCESS);
  setup.Signal(SetupProtocol::LockOn);
  sim::SetupProgram withDefaults(other.platform(), other.Client());
  EXPECT_EQ(withDefaults.VerifyNoPassword(), EFI_NOT_READY) << "the platform's entry is not the default one";
  EXPECT_EQ(setup.VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  ASSERT_EQ(setup.StoreUser(kUser), STATUS_PASSWORD_HANDLED);
  const std::vector<uint8_t> state = other.Get(SetupStateName, gSetupStateGuid).value();
  const auto stored = sim::SetupProgram::StoredForm(settings, kUser);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), state.begin()));
}

}  // namespace
