// The setup lock with password protection.
#include "smm/setup_lock.h"

#include "base/instance_slots.h"
#include "base/mem_compare.h"
#include "base/smm_pool.h"
#include "base/string_ops.h"
#include "base/table_lookup.h"
#include "common/bytes.h"
#include "common/variable_interfaces.h"
#include "common/variable_guids.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/write_result.h"
#include "update/mor_lock.h"
#include "update/reclaim.h"
#include "update/core_access.h"
#include "update/set_variable_core.h"

namespace {

constexpr UINT8 kSwitchNotRead = 0xFF;
constexpr UINT8 kSwitchOnByDefault = 1;
constexpr UINT16 kMaxFailedPasswords = 3;
constexpr CHAR16 MonotonicCounterName[] = u"MonotonicCounter";

bool IsPasswordStoreName(const CHAR16* name, const EFI_GUID* guid) {
  return IsVariable(name, guid, SetAdminPasswordName, gSetupPasswordGuid) ||
         IsVariable(name, guid, SetUserPasswordName, gSetupPasswordGuid);
}

bool InSmmInstance(const VarDriver* d) { return d->smm.libraryInSmm != 0; }

// The OS runs: the peer's end-of-boot request, or exit boot services.
bool BootEnded(const VarDriver* d) { return d->smm.AtRuntime || d->smm.BootEndSeen; }

// A trailing NUL unit is not part of the password. Only an even size ends in a whole UTF-16 unit.
UINTN WithoutTrailingNul(const VOID* data, UINTN size) {
  const UINT8* p = static_cast<const UINT8*>(data);
  if (size >= 2 && size % 2 == 0 && p[size - 2] == 0 && p[size - 1] == 0) return size - 2;
  return size;
}

const SetupPasswordSettings& Settings(VarDriver* d) {
  SetupLockState& s = d->setupLock;
  if (!s.settingsLoaded) {
    s.settings = DefaultSetupPasswordSettings;
    VOID* hob = nullptr;
    if (GetHobList(d) != nullptr && !EFI_ERROR(GetNextGuidHob(d, &gSetupPasswordSettingsHobGuid, &hob))) {
      const EFI_HOB_GUID_TYPE* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (guidHob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(SetupPasswordSettings)) {
        CopyMem(&s.settings, static_cast<UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE), sizeof s.settings);
      }
    }
    s.settingsLoaded = true;
  }
  return s.settings;
}

// "ORVPMXSetup" as stored, only when it can be read, has its exact size and is non-volatile: a copy in
// the volatile store (which any caller can create while the NV one is missing) would take a password
// store that a reboot loses, or hold a password of the caller's choice.
bool ReadSetupState(VarDriver* d, UINT8 state[SETUP_STATE_SIZE], UINT32* attributes) {
  UINTN size = SETUP_STATE_SIZE;
  UINT32 attrs = 0;
  const EFI_STATUS s = GetVariableCore(d, SetupStateName, &gSetupStateGuid, &attrs, &size, state);
  if (attributes != nullptr) *attributes = attrs;
  return !EFI_ERROR(s) && size == SETUP_STATE_SIZE && (attrs & EFI_VARIABLE_NON_VOLATILE) != 0;
}

bool NoPasswordSet(const UINT8 state[SETUP_STATE_SIZE]) { return AllBytesAre(state, PASSWORD_FIELDS_END, 0); }

// "NvLockMailbox" shows the lock state. The SMM instance holds the state itself and stores the mailbox
// straight into its store (no hook runs); the boot-time instance asks the SMM instance for the change
// through its runtime services, and the SMM instance decides (NvLockRequestRule).
EFI_STATUS WriteMailbox(VarDriver* d, UINT64 value) {
  SetupLockState& s = d->setupLock;
  s.MailboxValue = value;
  CHAR16 name[sizeof NvLockMailboxName / sizeof(CHAR16)];
  CopyMem(name, NvLockMailboxName, sizeof name);
  EFI_GUID guid = gNvLockMailboxGuid;
  UINT8 bytes[NV_LOCK_MAILBOX_SIZE];
  WriteLe64(bytes, value);
  if (InSmmInstance(d)) return SetVariableCore(d, name, &guid, NV_LOCK_MAILBOX_ATTRIBUTES, sizeof bytes, bytes);
  EFI_RUNTIME_SERVICES* rt = s.runtimeServices;
  if (rt == nullptr || rt->SetVariable == nullptr) return EFI_NOT_READY;
  s.ownMailboxWrite = true;
  const EFI_STATUS r = rt->SetVariable(name, &guid, NV_LOCK_MAILBOX_ATTRIBUTES, sizeof bytes, bytes);
  s.ownMailboxWrite = false;
  return r;
}

// True when "ORVPMXSetup" reads in full with both password fields empty: the only state that proves
// that no password is set.
bool NoPasswordStored(VarDriver* d) {
  UINT8 state[SETUP_STATE_SIZE];
  const bool none = ReadSetupState(d, state, nullptr) && NoPasswordSet(state);
  ZeroMem(state, sizeof state);
  return none;
}

// Step 3: a write of the mailbox is a request to lock (1) or unlock (0), never a store. Requests that
// come through the communication buffer are refused: early code and the OS may not change the lock at
// all. Other requests (the boot-time instance's, which reach the SMM instance through the
// runtime-services slots, and other SMM drivers') may lock, and may unlock only while no password is
// set; with a password only a verification inside SMM unlocks.
EFI_STATUS NvLockRequestRule(VarDriver* d, UINT32 attributes, UINTN dataSize, const VOID* data) {
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) return EFI_ACCESS_DENIED;
  if (!InSmmInstance(d)) return d->setupLock.ownMailboxWrite ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
  if (BootEnded(d)) return EFI_ACCESS_DENIED;
  if (d->comm.InCommRequest) return EFI_WRITE_PROTECTED;
  if (attributes != NV_LOCK_MAILBOX_ATTRIBUTES || dataSize != NV_LOCK_MAILBOX_SIZE || data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 value = ReadLe64(data);
  if (value == NV_LOCK_MAILBOX_LOCKED) return NvLock(d);
  if (value != NV_LOCK_MAILBOX_UNLOCKED) return EFI_INVALID_PARAMETER;
  if (!NoPasswordStored(d)) return EFI_SECURITY_VIOLATION;
  return NvUnlock(d);
}

// The SMM instance's lock state at start: a stored password, or a password store that cannot be read
// as one, means locked; only a missing store or one with both fields empty starts unlocked.
VOID TakeStartState(VarDriver* d) {
  SetupLockState& s = d->setupLock;
  if (s.startStateTaken) return;
  s.startStateTaken = true;
  UINTN size = 0;
  UINT32 attributes = 0;
  const bool missing =
      GetVariableCore(d, SetupStateName, &gSetupStateGuid, &attributes, &size, nullptr) == EFI_NOT_FOUND;
  if (missing || NoPasswordStored(d)) {
    NvUnlock(d);
  } else {
    NvLock(d);
  }
}

// A write of "ORVPMXSetup" from outside this lock may not change the password fields while the setup
// is locked or the OS runs. It is judged by what the store would hold after it: every form of delete
// and every append that adds bytes is refused, and any other write must be of the state's size and
// carry the stored fields (or, creating the state, empty ones).
EFI_STATUS SetupStateWriteRule(VarDriver* d, UINT32 attributes, UINTN dataSize, const VOID* data) {
  if (!d->setupLock.NvLocked && !BootEnded(d)) return EFI_UNSUPPORTED;
  if (RequestDeletes(attributes, dataSize)) return EFI_WRITE_PROTECTED;
  UINT8 state[SETUP_STATE_SIZE];
  UINTN size = sizeof state;
  UINT32 stored = 0;
  const EFI_STATUS s = GetVariableAsStored(d, SetupStateName, &gSetupStateGuid, &stored, &size, state);
  const bool found = s != EFI_NOT_FOUND;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool same;
  if (append && found) {
    // Appending grows the state past the size it is read at, which would leave no password usable.
    same = dataSize == 0;
  } else if (!found) {
    same = dataSize == SETUP_STATE_SIZE && data != nullptr && AllBytesAre(data, PASSWORD_FIELDS_END, 0);
  } else {
    same = !EFI_ERROR(s) && size == SETUP_STATE_SIZE && dataSize == SETUP_STATE_SIZE && data != nullptr &&
           CompareMem(state, data, PASSWORD_FIELDS_END) == 0;
  }
  ZeroMem(state, sizeof state);
  return same ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

bool SwitchedOff(const UINT8* setup, UINTN size) {
  return setup != nullptr && size > SETUP_LOCK_SWITCH_OFFSET && setup[SETUP_LOCK_SWITCH_OFFSET] == 0;
}

// Whether a default store holds a "Setup" with the switch off: that default is what "Setup" reads as
// once its record is deleted. A default that cannot be read counts as off.
bool ADefaultSwitchesOff(VarDriver* d) {
  VarStoreInfo* nv = NvStoreOf(d);
  if (nv == nullptr) return false;
  const CHAR16* const storeNames[] = {StdDefaultsName, MfgDefaultsName};
  for (const CHAR16* storeName : storeNames) {
    VarStoreInfo view;
    if (FindDefaultStore(storeName, nv, &view) == nullptr) continue;
    UINTN size = 0;
    UINT32 attributes = 0;
    EFI_STATUS s = StoreReadVariable(SetupVariableName, &gSetupVariableGuid, &attributes, &size, nullptr, &view, nullptr);
    if (s == EFI_NOT_FOUND) continue;
    if (s != EFI_BUFFER_TOO_SMALL) return true;
    if (size <= SETUP_LOCK_SWITCH_OFFSET) continue;
    UINT8* setup = static_cast<UINT8*>(AllocatePool(d, size));
    if (setup == nullptr) return true;
    s = StoreReadVariable(SetupVariableName, &gSetupVariableGuid, &attributes, &size, setup, &view, nullptr);
    const bool off = EFI_ERROR(s) || SwitchedOff(setup, size);
    FreePool(d, setup);
    if (off) return true;
  }
  return false;
}

// "Setup" holds the switch that turns this lock off (byte 3208 = 0). While the setup is locked or the
// OS runs, no write may leave "Setup" reading with that byte 0 where it was not 0 already, creating
// "Setup" included; a shorter "Setup" is allowed, since a missing or short switch reads as on. A
// delete leaves "Setup" reading as its default, if it has one: it is judged by that default.
EFI_STATUS SetupSwitchWriteRule(VarDriver* d, UINT32 attributes, UINTN dataSize, const VOID* data) {
  if (!d->setupLock.NvLocked && !BootEnded(d)) return EFI_UNSUPPORTED;
  const bool deletes = RequestDeletes(attributes, dataSize);
  UINTN size = 0;
  UINT32 stored = 0;
  EFI_STATUS s = GetVariableAsStored(d, SetupVariableName, &gSetupVariableGuid, &stored, &size, nullptr);
  if (s != EFI_NOT_FOUND && s != EFI_BUFFER_TOO_SMALL) return EFI_WRITE_PROTECTED;
  const bool found = s == EFI_BUFFER_TOO_SMALL;
  bool storedOff = false;
  if (found && size > SETUP_LOCK_SWITCH_OFFSET) {
    UINT8* current = static_cast<UINT8*>(AllocatePool(d, size));
    if (current == nullptr) return EFI_OUT_OF_RESOURCES;
    s = GetVariableAsStored(d, SetupVariableName, &gSetupVariableGuid, &stored, &size, current);
    storedOff = !EFI_ERROR(s) && size > SETUP_LOCK_SWITCH_OFFSET && current[SETUP_LOCK_SWITCH_OFFSET] == 0;
    FreePool(d, current);
    if (EFI_ERROR(s)) return EFI_WRITE_PROTECTED;
  }
  if (storedOff) return EFI_UNSUPPORTED;
  if (deletes) return ADefaultSwitchesOff(d) ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && found;
  const UINTN before = append ? size : 0;
  // The switch as the store would hold it: unchanged by an append past it, else from the new bytes.
  if (append && before > SETUP_LOCK_SWITCH_OFFSET) return EFI_UNSUPPORTED;
  if (before + dataSize <= SETUP_LOCK_SWITCH_OFFSET) return EFI_UNSUPPORTED;
  return bytes[SETUP_LOCK_SWITCH_OFFSET - before] == 0 ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED;
}

// A default-store write changes the defaults of "Setup" and "ORVPMXSetup", which they read as once their
// records are gone (and which a return to defaults brings back): while the setup is locked or the OS
// runs, the switch default may not turn off, nor the password fields of the state's default change.
EFI_STATUS SetupLockDefaultRule(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, const UINT8* current,
                                UINTN currentSize, const UINT8* next, UINTN nextSize) {
  const SetupLockState& s = d->setupLock;
  if (s.SetupLockSwitch == 0 || (!s.NvLocked && !BootEnded(d))) return EFI_SUCCESS;
  if (IsVariable(name, guid, SetupVariableName, gSetupVariableGuid)) {
    return SwitchedOff(next, nextSize) && !SwitchedOff(current, currentSize) ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  }
  if (IsVariable(name, guid, SetupStateName, gSetupStateGuid)) {
    const UINTN fields = currentSize < PASSWORD_FIELDS_END ? currentSize : PASSWORD_FIELDS_END;
    if (nextSize < fields || CompareMem(current, next, fields) != 0) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

// Step 4a: a verification name left in the store by earlier firmware is removed.
VOID RemoveStoredVerification(VarDriver* d) {
  UINTN size = 0;
  UINT32 attributes = 0;
  if (GetVariableCore(d, SetupPasswordName, &gSetupPasswordGuid, &attributes, &size, nullptr) == EFI_NOT_FOUND) return;
  CHAR16 name[sizeof SetupPasswordName / sizeof(CHAR16)];
  CopyMem(name, SetupPasswordName, sizeof name);
  EFI_GUID guid = gSetupPasswordGuid;
  SetVariableCore(d, name, &guid, 0, 0, nullptr);
}

struct LockEvent {
  const EFI_GUID* protocol;
  EFI_EVENT_NOTIFY handler;
};
constexpr LockEvent kLockEvents[3] = {
    {&gSetupLockOnProtocolGuid, LockOnEvent},
    {&gSetupUnlockIfNoPasswordProtocolGuid, UnlockIfNoPassword},
    {&gSetupUnlockProtocolGuid, UnlockOnEvent},
};

// Step 4b: the boot-time instance waits for the setup program's three protocols.
VOID RegisterLockEvents(VarDriver* d) {
  SetupLockState& s = d->setupLock;
  EFI_BOOT_SERVICES* bs = d->smm.bootServices;
  if (bs == nullptr || bs->CreateEvent == nullptr || bs->RegisterProtocolNotify == nullptr) return;
  for (UINTN i = 0; i < 3; ++i) {
    EFI_EVENT event = nullptr;
    if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, kLockEvents[i].handler, d, &event))) continue;
    VOID* registration = nullptr;
    if (EFI_ERROR(bs->RegisterProtocolNotify(kLockEvents[i].protocol, event, &registration))) {
      bs->CloseEvent(event);
      continue;
    }
    s.events[i] = event;
    s.registrations[i] = registration;
  }
}

// Step 5b and 5c.
VOID PublishTables(VarDriver* d) {
  SetupLockState& s = d->setupLock;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (smst == nullptr) return;
  if (!s.ControlTablePublished) {
    s.controlCell = reinterpret_cast<UINT64>(InstanceThunk<SetupLockControl>(d));
    if (s.controlCell != 0 &&
        !EFI_ERROR(smst->SmmInstallConfigurationTable(smst, &gSetupLockControlGuid, &s.controlCell, sizeof s.controlCell))) {
      s.ControlTablePublished = true;
    }
  }
  if (!s.SwitchTablePublished &&
      !EFI_ERROR(smst->SmmInstallConfigurationTable(smst, &gLockFilterSwitchGuid, &s.LockFilterSwitch,
                                                    sizeof s.LockFilterSwitch))) {
    s.SwitchTablePublished = true;
  }
}

const SetVariableHook kPasswordHooks[] = {PasswordCheckHook, nullptr};

VarDriver* EventDriver(VOID* context) { return static_cast<VarDriver*>(context); }

}  // namespace

VOID SetupLockAttach(VarDriver* d, EFI_RUNTIME_SERVICES* runtimeServices) {
  SetupLockState& s = d->setupLock;
  if (!s.attached) {
    s = SetupLockState{};
    s.SetupLockSwitch = kSwitchNotRead;
    s.LockFilterSwitch = 1;
    s.attached = true;
  }
  s.runtimeServices = runtimeServices;
  d->update.setupLockHook = SetupLockHook;
  d->update.setupLockDefaultRule = SetupLockDefaultRule;
}

VOID SetupLockTearDown(VarDriver* d) {
  SetupLockState& s = d->setupLock;
  d->update.setupLockHook = nullptr;
  d->update.setupLockDefaultRule = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (smst != nullptr && s.ControlTablePublished) smst->SmmInstallConfigurationTable(smst, &gSetupLockControlGuid, nullptr, 0);
  if (smst != nullptr && s.SwitchTablePublished) smst->SmmInstallConfigurationTable(smst, &gLockFilterSwitchGuid, nullptr, 0);
  EFI_BOOT_SERVICES* bs = d->smm.bootServices;
  for (UINTN i = 0; i < 3; ++i) {
    if (s.events[i] != nullptr && bs != nullptr) bs->CloseEvent(s.events[i]);
  }
  s = SetupLockState{};
}

bool IsSetupPasswordName(const CHAR16* name, const EFI_GUID* guid) {
  return IsVariable(name, guid, SetupPasswordName, gSetupPasswordGuid) ||
         IsVariable(name, guid, SetupPasswordAnyName, gSetupPasswordGuid);
}

EFI_STATUS NvLock(VarDriver* d) {
  // Locked in memory whatever the write does: a lost write must not leave the setup open.
  d->setupLock.NvLocked = true;
  const EFI_STATUS s = WriteMailbox(d, NV_LOCK_MAILBOX_LOCKED);
  return EFI_ERROR(s) ? s : EFI_SUCCESS;
}

EFI_STATUS NvUnlock(VarDriver* d) {
  // The SMM instance's state is its own; the boot-time instance's follows the SMM instance's answer.
  if (InSmmInstance(d)) d->setupLock.NvLocked = false;
  const EFI_STATUS s = WriteMailbox(d, NV_LOCK_MAILBOX_UNLOCKED);
  if (EFI_ERROR(s)) return InSmmInstance(d) ? EFI_SUCCESS : s;
  d->setupLock.NvLocked = false;
  return EFI_SUCCESS;
}

EFI_STATUS SetupLockControl(VarDriver* d, BOOLEAN enable) {
  d->setupLock.SetupLockSuspended = enable == 0;
  return EFI_SUCCESS;
}

UINT8 MatchPassword(VarDriver* d, const VOID* data, UINTN dataSize) {
  UINT8 state[SETUP_STATE_SIZE];
  UINT8 result = PASSWORD_MATCH_WRONG;
  if (!ReadSetupState(d, state, nullptr)) {
    result = PASSWORD_MATCH_NO_STORE;
  } else if (NoPasswordSet(state)) {
    result = PASSWORD_MATCH_NONE_SET;
  } else {
    const UINTN size = WithoutTrailingNul(data, dataSize);
    if (data != nullptr && size >= PASSWORD_MIN_SIZE && size <= PASSWORD_MAX_SIZE) {
      UINT8 encoded[PASSWORD_FIELD_SIZE];
      EncodeSetupPassword(Settings(d), static_cast<const UINT8*>(data), size, encoded);
      // Only the stored form of the entry matches, and a field that holds no password matches nothing.
      // The comparison takes the same time wherever the fields differ, so that its duration tells
      // nothing about how much of an entry was right.
      auto matches = [&](UINTN offset) {
        UINT8 differ = 0;
        for (UINTN i = 0; i < PASSWORD_FIELD_SIZE; ++i) differ = static_cast<UINT8>(differ | (encoded[i] ^ state[offset + i]));
        return !AllBytesAre(state + offset, PASSWORD_FIELD_SIZE, 0) && differ == 0;
      };
      if (matches(ADMIN_PASSWORD_OFFSET)) {
        result = PASSWORD_MATCH_ADMIN;
      } else if (matches(USER_PASSWORD_OFFSET)) {
        result = PASSWORD_MATCH_USER;
      }
      ZeroMem(encoded, sizeof encoded);
    }
  }
  ZeroMem(state, sizeof state);
  return result;
}

EFI_STATUS StorePassword(VarDriver* d, const CHAR16* name, const VOID* data, UINTN dataSize) {
  UINT8 state[SETUP_STATE_SIZE];
  UINTN size = sizeof state;
  UINT32 attributes = 0;
  EFI_STATUS s = GetVariableCore(d, SetupStateName, &gSetupStateGuid, &attributes, &size, state);
  if (EFI_ERROR(s)) return s;
  if (size != SETUP_STATE_SIZE || (attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    ZeroMem(state, sizeof state);
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINTN offset = StrEqual(name, SetAdminPasswordName) ? ADMIN_PASSWORD_OFFSET : USER_PASSWORD_OFFSET;
  EncodeSetupPassword(Settings(d), static_cast<const UINT8*>(data), dataSize, state + offset);
  CHAR16 stateName[sizeof SetupStateName / sizeof(CHAR16)];
  CopyMem(stateName, SetupStateName, sizeof stateName);
  EFI_GUID guid = gSetupStateGuid;
  s = SetVariableCore(d, stateName, &guid, attributes, size, state);
  ZeroMem(state, sizeof state);
  // The request is answered with an error status; the peer's copy follows all the same, since every
  // write copies what changed.
  return s;
}

EFI_STATUS PasswordCheckHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32, UINTN dataSize, VOID* data) {
  SetupLockState& s = d->setupLock;
  if (!IsSetupPasswordName(name, guid)) return EFI_UNSUPPORTED;
  if (s.FailedPasswordCount >= kMaxFailedPasswords) return EFI_ACCESS_DENIED;
  switch (MatchPassword(d, data, dataSize)) {
    case PASSWORD_MATCH_NONE_SET:
      if (dataSize != NO_PASSWORD_ENTRY_SIZE || data == nullptr ||
          CompareMem(data, Settings(d).NoPasswordEntry, NO_PASSWORD_ENTRY_SIZE) != 0) {
        NvLock(d);
        return EFI_NOT_READY;
      }
      break;
    case PASSWORD_MATCH_NO_STORE:
      // A password store that cannot be read proves nothing: locked, and not counted as a wrong try.
      NvLock(d);
      return EFI_SECURITY_VIOLATION;
    case PASSWORD_MATCH_WRONG:
      if (s.NvLocked) {
        ++s.FailedPasswordCount;
      } else {
        s.FailedPasswordCount = 0;
      }
      NvLock(d);
      return EFI_SECURITY_VIOLATION;
    default: break;
  }
  const EFI_STATUS unlocked = NvUnlock(d);
  if (EFI_ERROR(unlocked)) return unlocked;
  s.FailedPasswordCount = 0;
  return STATUS_PASSWORD_HANDLED;
}

EFI_STATUS LockedWriteFilter(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                             UINTN dataSize, const VOID* data) {
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_SUCCESS;
  if (IsVariable(name, guid, MonotonicCounterName, gPeiVariableStoreGuid)) {
    // Judged as executed: a delete in any form, or an append, is no step of the counter.
    if (RequestDeletes(attributes, dataSize) || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return EFI_WRITE_PROTECTED;
    if (dataSize != 4 || data == nullptr) return EFI_WRITE_PROTECTED;
    UINT8 current[4];
    UINTN size = sizeof current;
    UINT32 attrs = 0;
    CHAR16 counter[sizeof MonotonicCounterName / sizeof(CHAR16)];
    CopyMem(counter, MonotonicCounterName, sizeof counter);
    if (EFI_ERROR(GetVariable(d, counter, guid, &attrs, &size, current)) || size != sizeof current) {
      return EFI_DEVICE_ERROR;
    }
    return ReadLe32(data) == static_cast<UINT32>(ReadLe32(current) + 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (!ReclaimKeepRule(d, nullptr, name, guid)) return EFI_SUCCESS;
  if (CompareGuid(guid, &gMorLockGuid) || CompareGuid(guid, &gMorGuid)) return EFI_SUCCESS;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS SetupLockHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  SetupLockState& s = d->setupLock;
  // 1. The feature switch, until "Setup" could be read once.
  if (s.SetupLockSwitch == kSwitchNotRead) {
    static_assert(SETUP_LOCK_SWITCH_OFFSET < SETUP_READ_SIZE);
    UINT8 setup[SETUP_READ_SIZE];
    ZeroMem(setup, sizeof setup);
    UINTN size = sizeof setup;
    UINT32 attrs = 0;
    // Read once: a "Setup" that is missing, shorter than the switch or cannot be read leaves the lock
    // on for this start, so that a "Setup" created later cannot switch it off.
    // Only the non-volatile "Setup" is the platform's setting (a volatile one comes from whoever wrote it).
    const bool read = !EFI_ERROR(GetVariableCore(d, SetupVariableName, &gSetupVariableGuid, &attrs, &size, setup)) &&
                      size > SETUP_LOCK_SWITCH_OFFSET && (attrs & EFI_VARIABLE_NON_VOLATILE) != 0;
    s.SetupLockSwitch = read ? setup[SETUP_LOCK_SWITCH_OFFSET] : kSwitchOnByDefault;
  }
  // 2. Feature off.
  if (s.SetupLockSwitch == 0) {
    return IsSetupPasswordName(name, guid) || IsPasswordStoreName(name, guid) ? EFI_NOT_STARTED : EFI_UNSUPPORTED;
  }
  if (InSmmInstance(d)) TakeStartState(d);
  // 3. The mailbox.
  if (IsVariable(name, guid, NvLockMailboxName, gNvLockMailboxGuid)) return NvLockRequestRule(d, attributes, dataSize, data);
  if (!InSmmInstance(d)) {
    // 4. Boot-time instance, first call.
    if (!s.EventsRegistered) {
      RemoveStoredVerification(d);
      RegisterLockEvents(d);
      s.EventsRegistered = true;
    }
  } else {
    // 5. SMM instance.
    if (!s.RuntimeLockDone && BootEnded(d)) {
      NvLock(d);
      s.RuntimeLockDone = true;
    }
    PublishTables(d);
    // The setup program runs before the boot ends. After it a verification would let the OS reopen the
    // lock with guessed passwords (a few tries each boot, boot after boot), and its answers, like a
    // store's, would tell whether a password is set: every request gets one answer and changes nothing.
    if (BootEnded(d) && (IsSetupPasswordName(name, guid) || IsPasswordStoreName(name, guid))) return EFI_WRITE_PROTECTED;
  }
  // 6. The SMM instance holds the lock state itself: the mailbox only shows it.
  // 7.
  for (const SetVariableHook* hook = kPasswordHooks; *hook != nullptr; ++hook) {
    const EFI_STATUS r = (*hook)(d, name, guid, attributes, dataSize, data);
    if (r != EFI_UNSUPPORTED) return r;
  }
  // The stored passwords change only through the store names below while the setup is locked or the OS runs.
  if (IsVariable(name, guid, SetupStateName, gSetupStateGuid)) {
    const EFI_STATUS r = SetupStateWriteRule(d, attributes, dataSize, data);
    if (r != EFI_UNSUPPORTED) return r;
  }
  if (IsVariable(name, guid, SetupVariableName, gSetupVariableGuid)) {
    const EFI_STATUS r = SetupSwitchWriteRule(d, attributes, dataSize, data);
    if (r != EFI_UNSUPPORTED) return r;
  }
  // 8.
  const bool filterActive = s.LockFilterSwitch != 0 && s.NvLocked;
  // 9. A new password.
  if (IsPasswordStoreName(name, guid)) {
    if (s.NvLocked) return EFI_SECURITY_VIOLATION;
    const UINTN size = WithoutTrailingNul(data, dataSize);
    if (data == nullptr || size < PASSWORD_MIN_SIZE || size > PASSWORD_MAX_SIZE) return EFI_INVALID_PARAMETER;
    const EFI_STATUS stored = StorePassword(d, name, data, size);
    return EFI_ERROR(stored) ? stored : STATUS_PASSWORD_HANDLED;
  }
  // 10.
  if (d->comm.SetupLockEnforced && filterActive && !s.SetupLockSuspended) {
    return EFI_ERROR(LockedWriteFilter(d, name, guid, attributes, dataSize, data)) ? EFI_SECURITY_VIOLATION
                                                                                   : EFI_UNSUPPORTED;
  }
  return EFI_UNSUPPORTED;
}

VOID EFIAPI LockOnEvent(EFI_EVENT, VOID* context) { NvLock(EventDriver(context)); }

// Both unlock events ask the SMM instance to unlock, which it does only while no password is set: code
// outside SMM cannot prove that it knows the password, and its copies of the stores hold no password
// fields to judge by.
VOID EFIAPI UnlockOnEvent(EFI_EVENT, VOID* context) {
  VarDriver* d = EventDriver(context);
  d->setupLock.RuntimeLockDone = false;
  NvUnlock(d);
}

VOID EFIAPI UnlockIfNoPassword(EFI_EVENT event, VOID* context) { UnlockOnEvent(event, context); }

// The saved copy holds the setup state from its second byte on (the board's saved-state read answers
// "ORVPMXSetup" from there), so its password fields lie one byte further.
const ShieldedVariable SetupLockShieldedVariables[SHIELDED_VARIABLE_COUNT] = {
    {SetupStateName, &gSetupStateGuid, 0, PASSWORD_FIELDS_END},
    {SavedSetupStateName, &gSavedSetupStateGuid, 1, 1 + PASSWORD_FIELDS_END},
};

namespace {

const ShieldedVariable* ShieldedVariableOf(const CHAR16* name, const EFI_GUID* guid) {
  for (const ShieldedVariable& v : SetupLockShieldedVariables) {
    if (IsVariable(name, guid, v.name, *v.guid)) return &v;
  }
  return nullptr;
}

}  // namespace

bool SetupLockShieldsRead(VarDriver*, const CHAR16* name, const EFI_GUID* guid) {
  return ShieldedVariableOf(name, guid) != nullptr;
}

VOID SetupLockBlankPasswords(const CHAR16* name, const EFI_GUID* guid, VOID* data, UINTN dataSize) {
  const ShieldedVariable* v = ShieldedVariableOf(name, guid);
  if (v == nullptr || dataSize <= v->fieldsStart) return;
  ZeroMem(static_cast<UINT8*>(data) + v->fieldsStart, (dataSize < v->fieldsEnd ? dataSize : v->fieldsEnd) - v->fieldsStart);
}
