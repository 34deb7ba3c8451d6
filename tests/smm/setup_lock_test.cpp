// The setup lock on one platform that runs the SMM instance and the boot-time instance of the image:
// the setup program verifies and stores passwords through the communication buffer, installs the
// protocols whose events lock and unlock, and the OS meets the locked-write filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/setup_password.h"
#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"
#include "platform/peer_client.h"
#include "platform/setup_program.h"
#include "smm/setup_lock.h"
#include "core/variable_store.h"
#include "update/mor_lock.h"
#include "update/set_variable_core.h"

namespace {

using sim::SetupProtocol;

// All three attribute bits together make 0x07. The mailbox cases further down build their own
// attributes, because the mailbox refuses both the runtime and the non-volatile bit.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x2C4B6E81, 0x1F3A, 0x4D5B, {0x8E, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
const std::u16string kAdmin = u"Admin#1";
const std::u16string kUser = u"user-42";

// The fixture calls this twice, once for the layout that formats the flash and once for the boot
// itself, so both must come from the same values. The boot-time instance is required: Boot()
// asserts it exists, and it is the one that registers the lock and unlock events.
harness::BootOptions LockBootOptions() {
  harness::BootOptions options;
  options.layout.storeSize = 0x10000;
  options.bootTimeInstance = true;
  return options;
}

// Low byte first and no terminator, so u"ab" becomes the four bytes 61 00 62 00. Tests on length
// limits count these bytes, not characters.
std::vector<uint8_t> Bytes(const std::u16string& text) {
  std::vector<uint8_t> b;
  for (char16_t u : text) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

// Always eight bytes, little-endian: Mailbox(2) is 02 followed by seven zeros. A shorter value is
// refused whatever it holds.
std::vector<uint8_t> Mailbox(uint64_t value) {
  std::vector<uint8_t> b(8);
  WriteLe64(b.data(), value);
  return b;
}

class SetupLockTest : public testing::Test {
 protected:
  // Boot() runs in the constructor body, once both members exist. The assertions sit in a void
  // function because ASSERT macros return from the enclosing function, which a constructor does
  // not allow; after a fatal failure here GoogleTest skips the test body.
  SetupLockTest() : booted_(harness::FormattedFlash(LockBootOptions().layout), LockBootOptions()) { Boot(); }

  void Boot() {
    ASSERT_EQ(booted_.Boot(), EFI_SUCCESS);
    ASSERT_NE(booted_.bootTime(), nullptr);
    program_.emplace(booted_.platform(), booted_.Client());
  }
  // The setup program is built on the platform and client of booted_, so it is dropped before the
  // shutdown and built anew by Boot(). The flash content carries over, which is why tests that
  // reuse the fixture in a loop clear their variables themselves.
  void Reboot() {
    program_.reset();
    booted_.ShutDown();
    Boot();
  }

  // Fetched on each use instead of being kept in a variable, since Reboot() shuts the driver down
  // and starts it again.
  VarDriver* d() { return booted_.d(); }
  sim::PeerClient& client() { return booted_.Client(); }
  sim::SetupProgram& program() { return *program_; }
  std::optional<std::vector<uint8_t>> State() { return booted_.Get(SetupStateName, gSetupStateGuid); }
  // The lock state as the mailbox holds it (none yet: the start state, unlocked). The SMM instance
  // takes it over at its next write.
  bool Locked() { return program().Locked().value_or(false); }
  // A password set up while the setup is open, then the setup locked by the setup program.
  void AdminPasswordThenLock() {
    // The order matters: the state variable must exist before a password goes into it, and a store
    // is refused once the setup is locked.
    ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
    ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
    program().Signal(SetupProtocol::LockOn);
    ASSERT_TRUE(Locked());
  }
  // Serves as a probe: the returned status tells whether the locked-write filter lets a protected
  // variable through at that moment.
  EFI_STATUS SetProtected() {
    return client().SetVariable(SavedSetupStateName, gSavedSetupStateGuid, kNv, std::vector<uint8_t>(8, 0x11));
  }

  harness::BootedPlatform booted_;
  std::optional<sim::SetupProgram> program_;
};

// Covers the whole round trip: store both passwords, compare the stored fields with the expected
// form, then unlock with each password.
TEST_F(SetupLockTest, StoresAndVerifiesBothPasswordsAndStoresNothingUnderTheirNames) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  // The top bit is set, so EFI_ERROR() is true for a request that was carried out. Callers have to
  // compare with this exact value instead of testing for success.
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
  // A successful verification unlocks, so each pass locks again first; otherwise the later passes
  // would start open and prove nothing. Both passwords are tried with the flag off and on.
  for (const Case& c : {Case{kAdmin, false}, Case{kUser, false}, Case{kAdmin, true}, Case{kUser, true}}) {
    program().Signal(SetupProtocol::LockOn);
    ASSERT_TRUE(Locked());
    EXPECT_EQ(program().Verify(c.password, c.any), STATUS_PASSWORD_HANDLED);
    EXPECT_FALSE(Locked());
  }
  // The four names are requests, not variables: the driver acts on the data and the store must
  // hold no entry for them.
  for (const CHAR16* name : {SetupPasswordName, SetupPasswordAnyName, SetAdminPasswordName, SetUserPasswordName}) {
    EXPECT_FALSE(booted_.Get(name, gSetupPasswordGuid)) << "stored under a password name";
  }
}

// The peer's images lie in boot-services memory and the communication buffer is read by early code
// and the OS: neither may see a password field, whichever way the state reached the store (a password
// store, a rewrite of the state as an update record, the saved copy, a reclaim that rewrites the whole
// image, a reboot that copies the images afresh). Elsewhere the copies equal the stores byte for byte.
TEST_F(SetupLockTest, NoCopyOutsideSmramCarriesAPasswordField) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  const auto admin = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kAdmin);
  const auto user = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kUser);
  auto expectNoField = [&](const char* what) {
    SCOPED_TRACE(what);
    for (const auto& field : {admin, user}) {
      for (std::span<uint8_t> image : {booted_.peer()->NvImage(), booted_.peer()->VolatileImage()}) {
        EXPECT_EQ(std::search(image.begin(), image.end(), field.begin(), field.end()), image.end());
      }
    }
    // The copy is the store with the fields blanked.
    std::vector<uint8_t> expected(booted_.NvStore()->base, booted_.NvStore()->base + booted_.NvStore()->size);
    for (const auto& field : {admin, user}) {
      for (auto at = expected.begin(); (at = std::search(at, expected.end(), field.begin(), field.end())) != expected.end();) {
        std::fill_n(at, field.size(), 0);
      }
    }
    const std::span<uint8_t> nv = booted_.peer()->NvImage();
    const auto differs = std::mismatch(nv.begin(), nv.end(), expected.begin(), expected.end());
    EXPECT_EQ(differs.first, nv.end()) << "first difference at " << (differs.first - nv.begin());
    const std::vector<uint8_t> seen = client().Get(SetupStateName, gSetupStateGuid).value();
    EXPECT_TRUE(AllBytesAre(seen.data(), PASSWORD_FIELDS_END, 0)) << "the reply carries the fields";
  };
  ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  expectNoField("admin password stored");
  ASSERT_EQ(program().StoreUser(kUser), STATUS_PASSWORD_HANDLED);
  expectNoField("user password stored");
  std::vector<uint8_t> state = State().value();
  state[PASSWORD_FIELDS_END] = 7;
  ASSERT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, state), EFI_SUCCESS);
  expectNoField("state rewritten as an update record");
  std::vector<uint8_t> saved(SETUP_STATE_SIZE + 1, 0x5A);
  std::copy(state.begin(), state.end(), saved.begin() + 1);
  ASSERT_EQ(client().SetVariable(SavedSetupStateName, gSavedSetupStateGuid, kNv, saved), EFI_SUCCESS);
  expectNoField("saved copy written");
  bool reclaimed = false;
  for (int i = 0; i < 200 && !reclaimed; ++i) {
    const UINT8* before = booted_.NvStore()->freePtr;
    ASSERT_EQ(client().SetVariable(u"Filler", kVendor, kNv, std::vector<uint8_t>(900, static_cast<uint8_t>(i))), EFI_SUCCESS);
    reclaimed = booted_.NvStore()->freePtr < before;
  }
  ASSERT_TRUE(reclaimed);
  expectNoField("after a reclaim");
  Reboot();
  expectNoField("after a reboot");
}

// After the end of boot the peer's memory is the OS's: nothing of it is written again, flags included.
TEST_F(SetupLockTest, NothingIsWrittenIntoThePeersMemoryAfterTheEndOfBoot) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the peer's end-of-boot request", [&] { ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS); }},
      {"exit boot services", [&] { booted_.platform().SignalExitBootServices(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
    c.end();
    sim::Peer& peer = *booted_.peer();
    // The OS reuses the memory.
    std::fill(peer.NvImage().begin(), peer.NvImage().end(), 0x3C);
    std::fill(peer.VolatileImage().begin(), peer.VolatileImage().end(), 0x3C);
    peer.SyncFlags()[0] = 0x3C;
    peer.SyncFlags()[1] = 0x3C;
    EXPECT_EQ(client().SetVariable(u"AtRuntime", kVendor, kNv, std::vector<uint8_t>(64, 1)), EFI_SUCCESS);
    EXPECT_EQ(client().SetVariable(u"AtRuntime", kVendor, kNv, {}), EFI_SUCCESS);
    EXPECT_EQ(program().StoreAdmin(kAdmin), EFI_WRITE_PROTECTED) << "refused at runtime";
    for (std::span<uint8_t> image : {peer.NvImage(), peer.VolatileImage(), std::span<uint8_t>(peer.SyncFlags())}) {
      EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0x3C; }));
    }
  }
}

// The limits are in bytes of UTF-16 text: u"ab" is 4 bytes and refused, u"abc" is 6 and fits, 40
// bytes fit and 42 do not.
TEST_F(SetupLockTest, StoreTakesSixToFortyBytesAfterOneNulAndIsRefusedWhileLocked) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  struct Case {
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  // Six bytes of text padded with zeros to eight. The stored result must equal that of plain
  // u"abc", so what follows the terminator has no effect.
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
  // The last accepted case left the 40-byte password in the field, so the short one is stored
  // again before the comparison.
  ASSERT_EQ(client().SetVariable(SetAdminPasswordName, gSetupPasswordGuid, kNv, threeWithNul), STATUS_PASSWORD_HANDLED);
  const auto stored = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, u"abc");
  const std::vector<uint8_t> state = State().value();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), state.begin() + ADMIN_PASSWORD_OFFSET));

  program().Signal(SetupProtocol::LockOn);
  EXPECT_EQ(program().StoreUser(kUser), EFI_SECURITY_VIOLATION);
  // The entire state is compared, so a refused store may not touch the admin field or the settings
  // either.
  EXPECT_EQ(State().value(), state);
}

// The setup is already locked here, so every wrong try counts. After the third, the right password
// gets EFI_ACCESS_DENIED instead of being accepted, and the lock stays on.
TEST_F(SetupLockTest, ThreeCountedFailuresThenAccessDeniedEvenForTheRightPassword) {
  AdminPasswordThenLock();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(program().Verify(u"wrong-pw"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(d()->setupLock.FailedPasswordCount, 3);
  EXPECT_EQ(program().Verify(kAdmin), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Locked());
}

// Counterpart to the case above: from the open state a wrong try only closes the lock and leaves
// the count at 0, so the right password still opens it afterwards.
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

// With no password stored, any entry but the agreed one answers EFI_NOT_READY, not
// EFI_SECURITY_VIOLATION, and leaves the setup locked even if it was open before.
TEST_F(SetupLockTest, WithoutPasswordOnlyTheNoPasswordEntryUnlocks) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  program().Signal(SetupProtocol::LockOn);
  EXPECT_EQ(program().VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  EXPECT_FALSE(Locked());
  const std::vector<uint8_t> entry(DefaultSetupPasswordSettings.NoPasswordEntry,
                                   DefaultSetupPasswordSettings.NoPasswordEntry + NO_PASSWORD_ENTRY_SIZE);
  for (size_t size : {size_t{5}, size_t{7}}) {
    // Resizing cuts the entry to 5 bytes or extends it to 7 with 0xFF, so a comparison that
    // accepted a mere prefix would be caught.
    std::vector<uint8_t> other = entry;
    other.resize(size, 0xFF);
    EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, other), EFI_NOT_READY);
    EXPECT_TRUE(Locked());
    // Opens the setup again so that the next wrong entry has to close it itself.
    ASSERT_EQ(program().VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  }
  EXPECT_EQ(program().Verify(u"abcdef"), EFI_NOT_READY);
  EXPECT_TRUE(Locked());
}

// The boot-time instance's events, from each starting state: with a password set no event unlocks.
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
      {"unlock, none set", false, true, SetupProtocol::Unlock, false},
      {"unlock, one set", true, true, SetupProtocol::Unlock, true},
      {"unlock-if-no-password, none", false, true, SetupProtocol::UnlockIfNoPassword, false},
      {"unlock-if-no-password, one set", true, true, SetupProtocol::UnlockIfNoPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh password store, as the platform leaves it.
    CHAR16 name[sizeof SetupStateName / sizeof(CHAR16)];
    std::memcpy(name, SetupStateName, sizeof name);
    EFI_GUID guid = gSetupStateGuid;
    SetVariableCore(d(), name, &guid, 0, 0, nullptr);
    Reboot();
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
    // The store as a damaged flash or earlier firmware left it.
    CHAR16 name[sizeof SetupStateName / sizeof(CHAR16)];
    std::memcpy(name, SetupStateName, sizeof name);
    EFI_GUID guid = gSetupStateGuid;
    std::vector<uint8_t> malformed(size.value_or(0), 0);
    SetVariableCore(d(), name, &guid, size ? kNv : 0, malformed.size(), malformed.empty() ? nullptr : malformed.data());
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
  // The admin field is the last one, so the range from its offset to PASSWORD_FIELDS_END is
  // exactly that field as stored. Submitting those bytes must fail, because an entry is encoded
  // before it is compared.
  const std::vector<uint8_t> stored(state.begin() + ADMIN_PASSWORD_OFFSET, state.begin() + PASSWORD_FIELDS_END);
  EXPECT_EQ(client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv, stored), EFI_SECURITY_VIOLATION);
  // The entry whose encoding is all zeros would match the empty user field.
  const std::vector<uint8_t> zeros(PASSWORD_FIELD_SIZE, 0);
  std::array<uint8_t, PASSWORD_FIELD_SIZE> mask{};
  // Encoding a zero field yields the mask. It serves as the entry in question because encoding it
  // once more gives zeros again; an empty field must therefore be skipped, not compared.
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
  // The step judged by the data alone let a delete or an append through: each is judged as executed.
  struct Attack {
    const char* what;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };
  const Attack attacks[] = {
      {"two steps", kNv, {9, 0, 0, 0}},
      {"one step without boot-service access (a delete)", EFI_VARIABLE_NON_VOLATILE, {8, 0, 0, 0}},
      {"one step with attributes 0 (a delete)", 0, {8, 0, 0, 0}},
      {"one step appended", kNv | EFI_VARIABLE_APPEND_WRITE, {8, 0, 0, 0}},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(client().SetVariable(u"MonotonicCounter", gPeiVariableStoreGuid, a.attributes, a.data), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(booted_.Get(u"MonotonicCounter", gPeiVariableStoreGuid), (std::vector<uint8_t>{7, 0, 0, 0}));
  }
  EXPECT_EQ(client().SetVariable(u"MonotonicCounter", gPeiVariableStoreGuid, kNv, std::vector<uint8_t>{8, 0, 0, 0}), EFI_SUCCESS);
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
  std::vector<uint8_t> longOff(SETUP_READ_SIZE + 1, 1);
  longOff[SETUP_LOCK_SWITCH_OFFSET] = 0;
  // A switch that is missing, short or cannot be read is on.
  const Case cases[] = {{"absent", std::nullopt, true},
                        {"0", off, false},
                        {"1", on, true},
                        {"shorter than the switch", std::vector<uint8_t>(SETUP_LOCK_SWITCH_OFFSET, 0), true},
                        {"longer than the read", longOff, true}};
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

// A stored password means locked from the start of every boot, and nothing but a verification inside
// SMM opens it: attacks of early code through the communication buffer, and the unlock protocols.
TEST_F(SetupLockTest, WithAPasswordSetOnlyAVerificationUnlocks) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  ASSERT_EQ(program().StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  Reboot();
  EXPECT_TRUE(Locked()) << "a boot with a password set starts locked";
  const UINT32 bs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  struct Attack {
    const char* what;
    std::function<EFI_STATUS()> run;
    EFI_STATUS expected;
  };
  auto mailbox = [&](UINT32 attributes, std::vector<uint8_t> data) {
    return [&, attributes, data] { return client().SetVariable(NvLockMailboxName, gNvLockMailboxGuid, attributes, data); };
  };
  const Attack attacks[] = {
      {"mailbox 0", mailbox(bs, Mailbox(0)), EFI_WRITE_PROTECTED},
      {"mailbox 0, non-volatile", mailbox(bs | EFI_VARIABLE_NON_VOLATILE, Mailbox(0)), EFI_WRITE_PROTECTED},
      {"mailbox 0, runtime access", mailbox(bs | EFI_VARIABLE_RUNTIME_ACCESS, Mailbox(0)), EFI_ACCESS_DENIED},
      {"mailbox deleted", mailbox(bs, {}), EFI_WRITE_PROTECTED},
      {"mailbox deleted by attributes 0", mailbox(0, Mailbox(1)), EFI_WRITE_PROTECTED},
      {"mailbox 2", mailbox(bs, Mailbox(2)), EFI_WRITE_PROTECTED},
      {"unlock protocol", [&] { program().Signal(SetupProtocol::Unlock); return EFI_SUCCESS; }, EFI_SUCCESS},
      {"unlock-if-no-password protocol", [&] { program().Signal(SetupProtocol::UnlockIfNoPassword); return EFI_SUCCESS; },
       EFI_SUCCESS},
      {"new admin password", [&] { return program().StoreAdmin(u"Mine#42"); }, EFI_SECURITY_VIOLATION},
      {"new user password", [&] { return program().StoreUser(u"Mine#42"); }, EFI_SECURITY_VIOLATION},
      {"the no-password entry", [&] { return program().VerifyNoPassword(); }, EFI_SECURITY_VIOLATION},
      {"the stored form as the entry", [&] {
         const std::vector<uint8_t> state = booted_.Get(SetupStateName, gSetupStateGuid).value();
         return client().SetVariable(SetupPasswordName, gSetupPasswordGuid, kNv,
                                     std::vector<uint8_t>(state.begin() + ADMIN_PASSWORD_OFFSET, state.begin() + PASSWORD_FIELDS_END));
       }, EFI_SECURITY_VIOLATION},
  };
  const std::vector<uint8_t> state = booted_.Get(SetupStateName, gSetupStateGuid).value();
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.run(), a.expected);
    EXPECT_TRUE(d()->setupLock.NvLocked);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(booted_.Get(SetupStateName, gSetupStateGuid).value(), state);
  }
  EXPECT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_FALSE(Locked());
  // At runtime the first write locks for good, and no request reopens it.
  ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS);
  EXPECT_EQ(client().SetVariable(u"Plain", kVendor, kNv, std::vector<uint8_t>{1}), EFI_SUCCESS);
  EXPECT_TRUE(d()->setupLock.NvLocked);
  EXPECT_TRUE(EFI_ERROR(booted_.Set(NvLockMailboxName, gNvLockMailboxGuid, bs, Mailbox(0))));
  EXPECT_TRUE(d()->setupLock.NvLocked);
}

// Without a password the platform's requests (the boot-time instance's, through the runtime-services
// slots) lock and unlock; the communication buffer still cannot.
TEST_F(SetupLockTest, WithoutPasswordThePlatformLocksAndUnlocks) {
  ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
  EXPECT_FALSE(Locked());
  program().Signal(SetupProtocol::LockOn);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(client().SetVariable(NvLockMailboxName, gNvLockMailboxGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Mailbox(0)),
            EFI_WRITE_PROTECTED);
  EXPECT_TRUE(Locked());
  program().Signal(SetupProtocol::Unlock);
  EXPECT_FALSE(Locked());
}

// Every form of a delete is a delete: while locked the password state survives each, also after a
// reboot, and the rule judges an append by the state it would leave.
TEST_F(SetupLockTest, EveryDeleteFormOfThePasswordStateIsRefusedWhileLocked) {
  AdminPasswordThenLock();
  const std::vector<uint8_t> state = State().value();
  struct Attack {
    const char* what;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  const Attack attacks[] = {
      {"size 0", kNv, {}, EFI_WRITE_PROTECTED},
      {"attributes 0 with the stored data", 0, state, EFI_WRITE_PROTECTED},
      {"no boot-service access, the stored data", EFI_VARIABLE_NON_VOLATILE, state, EFI_WRITE_PROTECTED},
      {"an append of nothing", kNv | EFI_VARIABLE_APPEND_WRITE, {}, EFI_SUCCESS},
      {"an append after the fields", kNv | EFI_VARIABLE_APPEND_WRITE, {1, 2}, EFI_WRITE_PROTECTED},
      {"the stored fields, longer", kNv, [&] { auto l = state; l.push_back(0); return l; }(), EFI_WRITE_PROTECTED},
      {"the stored data, volatile", EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, state, EFI_INVALID_PARAMETER},
      {"the stored data, without runtime access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, state,
       EFI_INVALID_PARAMETER},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, a.attributes, a.data), a.expected);
    const std::optional<std::vector<uint8_t>> now = State();
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(std::equal(state.begin(), state.begin() + PASSWORD_FIELDS_END, now->begin()));
  }
  Reboot();
  EXPECT_TRUE(Locked());
  EXPECT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
}

// The switch that turns the lock off cannot be set by those it protects against: while locked (early
// code) or at runtime (the OS) no write may leave "Setup" with byte 3208 = 0, creating it included.
TEST_F(SetupLockTest, TheLockSwitchCannotBeTurnedOffByThoseItProtectsAgainst) {
  std::vector<uint8_t> off(SETUP_READ_SIZE, 1);
  off[SETUP_LOCK_SWITCH_OFFSET] = 0;
  std::vector<uint8_t> on(SETUP_READ_SIZE, 1);
  std::vector<uint8_t> head(SETUP_LOCK_SWITCH_OFFSET - 8, 1);
  struct Attack {
    const char* what;
    bool existing;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS expected;
  };
  const Attack attacks[] = {
      {"create with the switch off", false, kNv, off, EFI_WRITE_PROTECTED},
      {"create volatile with the switch off", false, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, off,
       EFI_WRITE_PROTECTED},
      {"rewrite with the switch off", true, kNv, off, EFI_WRITE_PROTECTED},
      {"append the switch off to a short one", false, kNv | EFI_VARIABLE_APPEND_WRITE, std::vector<uint8_t>(16, 0),
       EFI_WRITE_PROTECTED},
      {"create short", false, kNv, std::vector<uint8_t>(100, 0), EFI_SUCCESS},
      {"rewrite with the switch on", true, kNv, on, EFI_SUCCESS},
  };
  for (const char* phase : {"locked", "runtime"}) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(std::string(phase) + ": " + a.what);
      Reboot();
      booted_.Set(SetupVariableName, gSetupVariableGuid, 0, {});
      if (a.existing) {
        ASSERT_EQ(booted_.Set(SetupVariableName, gSetupVariableGuid, kNv, on), EFI_SUCCESS);
      }
      if (std::string(a.what).find("append") != std::string::npos) {
        ASSERT_EQ(booted_.Set(SetupVariableName, gSetupVariableGuid, kNv, head), EFI_SUCCESS);
      }
      ASSERT_EQ(program().EnsureState(), EFI_SUCCESS);
      if (std::string(phase) == "locked") {
        program().Signal(SetupProtocol::LockOn);
      } else {
        ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS);
      }
      const EFI_STATUS r = client().SetVariable(SetupVariableName, gSetupVariableGuid, a.attributes, a.data);
      // At runtime a volatile write is refused by the runtime rules before the lock sees it.
      if (a.expected == EFI_SUCCESS || std::string(phase) == "locked") {
        EXPECT_EQ(r, a.expected);
      } else {
        EXPECT_TRUE(EFI_ERROR(r));
      }
    }
  }
  booted_.Set(SetupVariableName, gSetupVariableGuid, 0, {});
}

// After the end of boot the setup program no longer runs: the OS may neither verify nor store a
// password, so that it can neither reopen the lock with a guessed password (three tries per boot, as
// many boots as it likes) nor tell from the answers whether a password is set.
TEST_F(SetupLockTest, TheOsCanNeitherVerifyNorStoreAPasswordNorTellWhetherOneIsSet) {
  struct Request {
    const char* what;
    std::function<EFI_STATUS()> send;
  };
  const Request requests[] = {
      {"verify the admin password", [&] { return program().Verify(kAdmin); }},
      {"verify any password", [&] { return program().Verify(kAdmin, true); }},
      {"verify the no-password entry", [&] { return program().VerifyNoPassword(); }},
      {"verify a wrong password", [&] { return program().Verify(u"wrong-1"); }},
      {"store an admin password", [&] { return program().StoreAdmin(u"Mine#42"); }},
      {"store a user password", [&] { return program().StoreUser(u"Mine#42"); }},
  };
  for (const bool passwordSet : {true, false}) {
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(passwordSet ? "password set: " : "no password: ") + r.what);
      Reboot();
      std::vector<uint8_t> state(SETUP_STATE_SIZE, 0);
      if (passwordSet) {
        const auto field = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, kAdmin);
        std::copy(field.begin(), field.end(), state.begin() + ADMIN_PASSWORD_OFFSET);
      }
      CHAR16 name[sizeof SetupStateName / sizeof(CHAR16)];
      std::memcpy(name, SetupStateName, sizeof name);
      EFI_GUID guid = gSetupStateGuid;
      ASSERT_EQ(SetVariableCore(d(), name, &guid, kNv, state.size(), state.data()), EFI_SUCCESS);
      ASSERT_EQ(client().EnterRuntime(), EFI_SUCCESS);
      EXPECT_EQ(r.send(), EFI_WRITE_PROTECTED) << "one answer, password or not";
      EXPECT_TRUE(d()->setupLock.NvLocked);
      EXPECT_EQ(d()->setupLock.FailedPasswordCount, 0);
      EXPECT_EQ(State().value(), state);
    }
  }
}

// "Setup" as a default: where the platform's default has the switch off and the setting in the store
// has it on, a delete of the stored "Setup" in any form would bring the default back at the next start
// and switch the lock off. While locked or after the end of boot such a delete is refused.
TEST(SetupLockDefaults, ADeleteOfSetupCannotBringBackADefaultWithTheSwitchOff) {
  std::vector<uint8_t> off(SETUP_READ_SIZE, 1);
  off[SETUP_LOCK_SWITCH_OFFSET] = 0;
  std::vector<uint8_t> on(SETUP_READ_SIZE, 1);
  harness::BootOptions options = LockBootOptions();
  options.beforeBoot = [&](sim::Platform& p) {
    harness::AddFirmwareDefaults(p, {{SetupVariableName, gSetupVariableGuid, 0x07, off}});
  };
  struct Attack {
    const char* what;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };
  const Attack attacks[] = {
      {"size 0", kNv, {}},
      {"attributes 0", 0, on},
      {"no boot-service access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, on},
  };
  for (const char* phase : {"locked", "runtime"}) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(std::string(phase) + ": " + a.what);
      harness::BootedPlatform booted(harness::FormattedFlash(options.layout), options);
      ASSERT_EQ(booted.Boot(), EFI_SUCCESS);
      {
        sim::SetupProgram setup(booted.platform(), booted.Client());
        ASSERT_EQ(setup.StoreAdmin(kAdmin), EFI_NOT_STARTED) << "the platform's default switches the lock off";
      }
      // The owner switches the lock on in the setup and sets a password at the next start.
      ASSERT_EQ(booted.Client().SetVariable(SetupVariableName, gSetupVariableGuid, kNv, on), EFI_SUCCESS);
      booted.ShutDown();
      ASSERT_EQ(booted.Boot(), EFI_SUCCESS);
      {
        sim::SetupProgram setup(booted.platform(), booted.Client());
        ASSERT_EQ(setup.EnsureState(), EFI_SUCCESS);
        ASSERT_EQ(setup.StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
        if (std::string(phase) == "locked") {
          setup.Signal(SetupProtocol::LockOn);
        } else {
          ASSERT_EQ(booted.Client().EnterRuntime(), EFI_SUCCESS);
        }
        EXPECT_TRUE(EFI_ERROR(booted.Client().SetVariable(SetupVariableName, gSetupVariableGuid, a.attributes, a.data)));
      }
      booted.ShutDown();
      ASSERT_EQ(booted.Boot(), EFI_SUCCESS);
      sim::SetupProgram setup(booted.platform(), booted.Client());
      EXPECT_EQ(setup.StoreAdmin(u"Mine#42"), EFI_SECURITY_VIOLATION) << "the lock is on and locked";
      EXPECT_EQ(setup.Verify(kAdmin), STATUS_PASSWORD_HANDLED);
    }
  }
}

// At runtime reads keep their full size but show zeros in the password fields, and writes that
// would alter those fields are refused.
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
    // Blanks PASSWORD_FIELDS_END bytes from the start of the fields: from byte 0 in the state and
    // from byte 1 in the saved copy, whose leading 0x5A must stay visible.
    std::fill_n(expected.begin() + static_cast<long>(v.fieldsAt), PASSWORD_FIELDS_END, 0);
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(State().value(), stored) << "the store keeps the password";
  std::vector<uint8_t> blanked(SETUP_STATE_SIZE, 0);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, blanked), EFI_WRITE_PROTECTED);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, {}), EFI_WRITE_PROTECTED);
  std::vector<uint8_t> setting = stored;
  // Changes only the first byte after the password fields. Those fields still match the store, so
  // the write is accepted.
  setting[PASSWORD_FIELDS_END] = 1;
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, setting), EFI_SUCCESS);
}

// Enforcement is never requested here, so the refusal comes from the lock state and the changed
// fields, not from the filter on protected writes.
TEST_F(SetupLockTest, LockedSetupStateKeepsItsPasswordFields) {
  AdminPasswordThenLock();
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, std::vector<uint8_t>(SETUP_STATE_SIZE, 0)),
            EFI_WRITE_PROTECTED);
  ASSERT_EQ(program().Verify(kAdmin), STATUS_PASSWORD_HANDLED);
  EXPECT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, kNv, std::vector<uint8_t>(SETUP_STATE_SIZE, 0)),
            EFI_SUCCESS) << "the unlocked setup may clear its passwords";
}

// The volatile store as a way around: with no non-volatile password state, a volatile "ORVPMXSetup"
// (any caller may create it) holds neither a password that unlocks nor a password that is stored.
TEST_F(SetupLockTest, AVolatilePasswordStateIsNoPasswordState) {
  const UINT32 volatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<uint8_t> mine(SETUP_STATE_SIZE, 0);
  const auto field = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, u"Mine#42");
  std::copy(field.begin(), field.end(), mine.begin() + ADMIN_PASSWORD_OFFSET);
  ASSERT_EQ(client().SetVariable(SetupStateName, gSetupStateGuid, volatileAttributes, mine), EFI_SUCCESS);
  // The owner's password store does not go to the volatile copy, which a reboot would lose.
  EXPECT_TRUE(EFI_ERROR(program().StoreAdmin(kAdmin)));
  EXPECT_EQ(booted_.Get(SetupStateName, gSetupStateGuid).value(), mine);
  program().Signal(SetupProtocol::LockOn);
  EXPECT_EQ(program().Verify(u"Mine#42"), EFI_SECURITY_VIOLATION) << "the caller's own password unlocked";
  EXPECT_TRUE(Locked());
}

// A volatile "Setup" with the switch off, as the peer's volatile image may bring it at start while the
// non-volatile one is missing, does not switch the lock off: only the platform's non-volatile setting does.
TEST_F(SetupLockTest, AVolatileSetupDoesNotSwitchTheLockOff) {
  std::vector<uint8_t> off(SETUP_READ_SIZE, 1);
  off[SETUP_LOCK_SWITCH_OFFSET] = 0;
  simtest::StoreBuilder volatileStore(VOLATILE_STORE_SIZE);
  volatileStore.AddVariable({.name = SetupVariableName, .guid = gSetupVariableGuid, .data = off, .attributes = 0x06});
  const std::vector<uint8_t> image = volatileStore.Image();
  harness::BootOptions options = LockBootOptions();
  harness::BootedPlatform* self = nullptr;
  options.beforeBoot = [&](sim::Platform&) { self->peer()->LoadVolatileImage(image); };
  harness::BootedPlatform other(harness::FormattedFlash(options.layout), options);
  self = &other;
  ASSERT_EQ(other.Boot(), EFI_SUCCESS);
  ASSERT_TRUE(other.Get(SetupVariableName, gSetupVariableGuid).has_value()) << "the volatile Setup was taken over";
  sim::SetupProgram setup(other.platform(), other.Client());
  ASSERT_EQ(setup.EnsureState(), EFI_SUCCESS);
  EXPECT_EQ(setup.StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED) << "the feature is on";
}

TEST_F(SetupLockTest, BootTimeInstanceRemovesAStoredVerificationName) {
  CHAR16 name[sizeof SetupPasswordName / sizeof(CHAR16)];
  std::memcpy(name, SetupPasswordName, sizeof name);
  EFI_GUID guid = gSetupPasswordGuid;
  UINT8 data[6] = {1, 2, 3, 4, 5, 6};
  // Goes straight to the core, as a write through the client would be taken as a password request
  // and never be stored.
  ASSERT_EQ(SetVariableCore(d(), name, &guid, kNv, sizeof data, data), EFI_SUCCESS);
  Reboot();
  UINTN size = 0;
  UINT32 attributes = 0;
  // A zero size with no buffer only asks whether the variable exists: EFI_BUFFER_TOO_SMALL means
  // it does, EFI_NOT_FOUND that it does not.
  EXPECT_EQ(GetVariableCore(d(), SetupPasswordName, &gSetupPasswordGuid, &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL) << "the SMM instance's store is not the boot-time instance's";
  // The previous call put the needed size here, so it goes back to 0 to ask the same question
  // again.
  size = 0;
  EXPECT_EQ(GetVariableCore(booted_.bootTime(), SetupPasswordName, &gSetupPasswordGuid, &attributes, &size, nullptr),
            EFI_NOT_FOUND);
  EXPECT_TRUE(booted_.bootTime()->setupLock.EventsRegistered);
}

// The SMM instance publishes the control table and the filter switch, the boot-time instance
// registers the events, and neither does the other's part.
TEST_F(SetupLockTest, EachInstancePublishesItsOwnPartAndTeardownRemovesIt) {
  sim::Platform& platform = booted_.platform();
  EXPECT_NE(platform.FindSmmConfigurationTable(gSetupLockControlGuid), nullptr);
  EXPECT_EQ(platform.FindSmmConfigurationTable(gLockFilterSwitchGuid), &d()->setupLock.LockFilterSwitch);
  EXPECT_FALSE(d()->setupLock.EventsRegistered);
  EXPECT_FALSE(booted_.bootTime()->setupLock.ControlTablePublished);
  EXPECT_TRUE(booted_.bootTime()->setupLock.EventsRegistered);
  EXPECT_EQ(platform.SmiHandlerCount(gVariableCommGuid), 1u);
  // Counted before the shutdown so that reaching zero afterwards proves events were closed, not
  // that none had been open.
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
  // The hook runs before the driver starts, so the settings are in place when it looks for them.
  // It captures settings by reference, which therefore has to outlive the boot.
  options.beforeBoot = [&](sim::Platform& p) { sim::SetupProgram::PublishSettings(p, settings); };
  harness::BootedPlatform other(harness::FormattedFlash(options.layout), options);
  ASSERT_EQ(other.Boot(), EFI_SUCCESS);
  sim::SetupProgram setup(other.platform(), other.Client(), settings);
  ASSERT_EQ(setup.EnsureState(), EFI_SUCCESS);
  setup.Signal(SetupProtocol::LockOn);
  // A second setup program on the same platform, but with the default settings. Its entry must
  // fail while the one made from the published settings opens the lock.
  sim::SetupProgram withDefaults(other.platform(), other.Client());
  EXPECT_EQ(withDefaults.VerifyNoPassword(), EFI_NOT_READY) << "the platform's entry is not the default one";
  EXPECT_EQ(setup.VerifyNoPassword(), STATUS_PASSWORD_HANDLED);
  ASSERT_EQ(setup.StoreUser(kUser), STATUS_PASSWORD_HANDLED);
  const std::vector<uint8_t> state = other.Get(SetupStateName, gSetupStateGuid).value();
  const auto stored = sim::SetupProgram::StoredForm(settings, kUser);
  // The user field starts at the first byte of the state, so no offset is added.
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), state.begin()));
}

// The switch read through the defaults: where "Setup" has a default, a delete of its record makes the
// default what "Setup" reads as, and a default store the setup program may rewrite holds that default.
// While the setup is locked (early code after SMM ready-to-lock) neither may turn the lock off for the
// next start; a change of another setting, or a delete that uncovers a default with the switch on, may.
struct SetupDefaultAttack {
  const char* name;
  UINT8 defaultSwitch;                 // byte 3208 of the platform's "Setup" default
  std::optional<UINT8> recordSwitch;   // byte 3208 of the "Setup" record the owner stored, if any
  const CHAR16* target;                // SetupVariableName or StdDefaultsName
  UINT32 attributes;
  std::function<std::vector<uint8_t>()> data;
  EFI_STATUS expected;
};

void PrintTo(const SetupDefaultAttack& a, std::ostream* os) { *os << a.name; }

std::vector<uint8_t> SetupWith(UINT8 lockSwitch, UINT8 fill = 1) {
  std::vector<uint8_t> setup(SETUP_READ_SIZE, fill);
  setup[SETUP_LOCK_SWITCH_OFFSET] = lockSwitch;
  return setup;
}

// The platform's defaults: "Setup", a password state without password, and a plain variable.
std::vector<harness::DefaultVariable> SetupDefaults(UINT8 lockSwitch, UINT8 fill = 1, UINT8 passwordFill = 0) {
  std::vector<uint8_t> state(SETUP_STATE_SIZE, 0);
  std::fill_n(state.begin(), PASSWORD_FIELDS_END, passwordFill);
  return {{SetupVariableName, gSetupVariableGuid, kNv, SetupWith(lockSwitch, fill)},
          {SetupStateName, gSetupStateGuid, kNv, state},
          {u"Timeout", gEfiGlobalVariableGuid, 0x07, {5, 0}}};
}

std::vector<uint8_t> DefaultsImage(UINT8 lockSwitch, UINT8 fill = 1, UINT8 passwordFill = 0) {
  return harness::StdDefaultsRecord(SetupDefaults(lockSwitch, fill, passwordFill)).data;
}

class SetupDefaultAttackTest : public testing::TestWithParam<SetupDefaultAttack> {
 protected:
  static harness::BootOptions Options(UINT8 defaultSwitch) {
    harness::BootOptions options = LockBootOptions();
    options.beforeBoot = [defaultSwitch](sim::Platform& p) {
      harness::AddFirmwareDefaults(p, SetupDefaults(defaultSwitch));
    };
    return options;
  }
  SetupDefaultAttackTest()
      : booted_(harness::FormattedFlash(LockBootOptions().layout), Options(GetParam().defaultSwitch)) {
    Boot();
  }
  void Boot() {
    ASSERT_EQ(booted_.Boot(), EFI_SUCCESS);
    program_.emplace(booted_.platform(), booted_.Client());
  }

  harness::BootedPlatform booted_;
  std::optional<sim::SetupProgram> program_;
};

TEST_P(SetupDefaultAttackTest, TheLockStaysOnAfterAReboot) {
  const SetupDefaultAttack& a = GetParam();
  if (a.recordSwitch) {
    // The owner's setting, stored at an earlier start: the switch is read once per start.
    ASSERT_EQ(booted_.Set(SetupVariableName, gSetupVariableGuid, kNv, SetupWith(*a.recordSwitch, 3)), EFI_SUCCESS);
    program_.reset();
    booted_.ShutDown();
    Boot();
  }
  ASSERT_EQ(program_->EnsureState(), EFI_SUCCESS);
  ASSERT_EQ(program_->StoreAdmin(kAdmin), STATUS_PASSWORD_HANDLED);
  program_->Signal(SetupProtocol::LockOn);
  ASSERT_TRUE(program_->Locked().value_or(false));
  ASSERT_EQ(booted_.platform().SignalSmmReadyToLock(), EFI_SUCCESS);

  EXPECT_EQ(booted_.Client().SetVariable(a.target, a.target == StdDefaultsName ? DefaultsStoreGuid : gSetupVariableGuid,
                                         a.attributes, a.data()),
            a.expected);

  if (a.expected != EFI_SUCCESS && a.target == StdDefaultsName) {
    EXPECT_EQ(booted_.Get(StdDefaultsName, DefaultsStoreGuid), DefaultsImage(1)) << "the defaults changed";
  }
  program_.reset();
  booted_.ShutDown();
  Boot();
  const std::optional<std::vector<uint8_t>> setup = booted_.Get(SetupVariableName, gSetupVariableGuid);
  ASSERT_TRUE(setup.has_value());
  EXPECT_NE((*setup)[SETUP_LOCK_SWITCH_OFFSET], 0) << "\"Setup\" reads with the lock switched off";
  EXPECT_TRUE(program_->Locked().value_or(false));
  EXPECT_EQ(program_->Verify(kAdmin), STATUS_PASSWORD_HANDLED) << "the password is no longer asked for";
}

const SetupDefaultAttack kSetupDefaultAttacks[] = {
    {"DeleteBySize0UncoversTheSwitchOff", 0, 1, SetupVariableName, kNv, [] { return std::vector<uint8_t>{}; },
     EFI_WRITE_PROTECTED},
    {"DeleteByAttributes0UncoversTheSwitchOff", 0, 1, SetupVariableName, 0, [] { return SetupWith(1); },
     EFI_WRITE_PROTECTED},
    {"DeleteWithoutBootServiceAccessUncoversTheSwitchOff", 0, 1, SetupVariableName, EFI_VARIABLE_NON_VOLATILE,
     [] { return SetupWith(1); }, EFI_WRITE_PROTECTED},
    {"DefaultWithTheSwitchOff", 1, std::nullopt, StdDefaultsName, 0x03, [] { return DefaultsImage(0); },
     EFI_ACCESS_DENIED},
    {"DefaultWithTheSwitchOffUnderARecord", 1, 1, StdDefaultsName, 0x03, [] { return DefaultsImage(0); },
     EFI_ACCESS_DENIED},
    // A password state default of the caller's choice would come back with a return to defaults.
    {"DefaultWithAnotherPassword", 1, std::nullopt, StdDefaultsName, 0x03, [] { return DefaultsImage(1, 1, 0x5A); },
     EFI_ACCESS_DENIED},
    // The setup program keeps its own defaults and its records.
    {"DefaultOfAnotherSetting", 1, std::nullopt, StdDefaultsName, 0x03, [] { return DefaultsImage(1, 2); },
     EFI_SUCCESS},
    {"DeleteUncoversTheSwitchOn", 1, 1, SetupVariableName, kNv, [] { return std::vector<uint8_t>{}; }, EFI_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Attacks, SetupDefaultAttackTest, testing::ValuesIn(kSetupDefaultAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
