#include "auth/secure_boot.h"

#include "auth/authenticated_write.h"

#include "base/port_io.h"
#include "base/string_ops.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "update/image_changes.h"
#include "update/set_variable_core.h"

namespace {

// The copy's start value, kept when "SecureBootSetup" cannot be read. Custom mode (byte 1) starts off:
// a missing setting must not turn the signature checks of the key variables off.
constexpr UINT8 kSecureBootSetupStart[SECURE_BOOT_SETUP_SIZE] = {0x00, 0x00, 0x01, 0x01, 0x04, 0x04, 0x04};
constexpr UINTN kCustomModeByte = 1;
constexpr UINT8 kCustomModeSelected = 1;
constexpr UINT8 kSetupModeValue[] = {0, 1, 1};  // by mode 0 to 2; mode 3 is never entered here
// Capacity of the caller's name buffer when a write of "KrelFtmSecureBootSetup" is renamed.
constexpr UINTN kRenameCapacity = 32;
// Longest name this subsystem writes, with its terminator.
constexpr UINTN kOwnNameCapacity = 32;
constexpr CHAR16 kOsRecoveryOrderName[] = u"OsRecoveryOrder";
constexpr CHAR16 kOsRecoveryPrefix[] = u"OsRecovery";
constexpr UINTN kOsRecoveryDigits = 4;

// The Secure Boot variables only the firmware sets, under EFI_GLOBAL_VARIABLE.
constexpr const CHAR16* ReadOnlyVariables[] = {
    SetupModeName, SecureBootName, AuditModeName, DeployedModeName, VendorKeysName, u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault", u"PKDefault", u"KEKDefault", nullptr,
};

SecureBootState& StateOf(VarDriver* d) { return d->auth.secureBoot; }

// SetVariableCore takes writable buffers: this subsystem's own names and values are copied first.
EFI_STATUS CoreWrite(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                     const UINT8* value) {
  CHAR16 nameCopy[kOwnNameCapacity];
  if (EFI_ERROR(StrCpyS(nameCopy, kOwnNameCapacity, name))) return EFI_INVALID_PARAMETER;
  EFI_GUID guidCopy = *guid;
  // Just one byte is copied, so size must be 0 or 1; with a larger size the core would be told of
  // more bytes than valueCopy holds. With size 0, value is not read and may be null.
  UINT8 valueCopy = size != 0 ? value[0] : 0;
  return SetVariableCore(d, nameCopy, &guidCopy, attributes, size, size != 0 ? &valueCopy : nullptr);
}

bool IsUpperHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// Reads a small variable through GetVariableCore; true when the read succeeds with exactly the
// attributes the grant checks demand.
bool ReadGrant(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8* buffer, UINTN size) {
  // The attributes must equal 0x02 as a whole: a variable that also carries the non-volatile bit
  // (0x03) grants nothing.
  UINT32 attributes = 0;
  UINTN dataSize = size;
  return GetVariableCore(d, name, guid, &attributes, &dataSize, buffer) == EFI_SUCCESS &&
         attributes == ACCESS_GRANT_ATTRIBUTES;
}

// The grants are the platform's flags, not the variables: any caller of the communication buffer
// could create a variable of that name and attributes.
bool OrvSecureBootAccessCheck(VarDriver* d) { return StateOf(d).preBootPhase && StateOf(d).orvAccessGranted; }

bool SystemAccessCheck(VarDriver* d) { return StateOf(d).preBootPhase && StateOf(d).systemAccessGranted; }

// A caller of the SMM variable protocol: SMM code of the platform, never the communication buffer.
bool TrustedSmmCaller(const VarDriver* d) { return d->update.ViaSmmProtocol; }

// The platform: code that runs before SMM ready-to-lock, or a trusted SMM caller; never at runtime.
bool PlatformCaller(const VarDriver* d) {
  return !d->smm.AtRuntime && (!d->update.ReadyToLock || TrustedSmmCaller(d));
}

// A write of an access grant variable: only a trusted SMM caller may make it, and its outcome sets or
// clears the flag. The variable is stored as asked, for the platform's own readers.
EFI_STATUS WriteAccessGrant(VarDriver* d, bool* granted, bool grants, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                            UINTN dataSize, VOID* data) {
  if (!TrustedSmmCaller(d)) return EFI_WRITE_PROTECTED;
  EFI_STATUS s = SetVariableCore(d, name, guid, attributes, dataSize, data);
  if (!EFI_ERROR(s)) *granted = grants && StateOf(d).preBootPhase;
  return s;
}

bool CustomModeSelectedCheck(VarDriver* d) {
  // Zeroed first, so data too short to reach byte 1 cannot pass for custom mode through stack
  // leftovers.
  UINT8 setup[SECURE_BOOT_SETUP_SIZE] = {};
  return ReadGrant(d, SecureBootSetupName, &gSecureBootSetupGuid, setup, sizeof setup) &&
         setup[kCustomModeByte] == kCustomModeSelected;
}

typedef bool (*SecureBootCheck)(VarDriver* d);
constexpr SecureBootCheck AccessGrantedChecks[] = {OrvSecureBootAccessCheck, SystemAccessCheck, nullptr};
constexpr SecureBootCheck CustomModeChecks[] = {CustomModeSelectedCheck, nullptr};

// The tables end in nullptr instead of carrying a count, so a new check goes before that entry.
// The first check that holds ends the loop and later ones do no reads.
bool AnyCheckHolds(VarDriver* d, const SecureBootCheck* checks) {
  for (const SecureBootCheck* check = checks; *check != nullptr; ++check) {
    if ((*check)(d)) return true;
  }
  return false;
}

bool IsReadOnlyVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (CompareGuid(guid, &gEfiGlobalVariableGuid)) {
    for (const CHAR16* const* entry = ReadOnlyVariables; *entry != nullptr; ++entry) {
      if (NameEquals(name, *entry)) return true;
    }
    return false;
  }
  return (CompareGuid(guid, &gDeploymentModeNvGuid) && NameEquals(name, DeploymentModeNvName)) ||
         (CompareGuid(guid, &gVendorKeysNvGuid) && NameEquals(name, VendorKeysNvName));
}

// Whether a write, if allowed, leaves no variable: no data, no access attribute, or a time-based
// write whose descriptor is followed by no payload (and that is not an append).
bool RequestDeletes(UINT32 attributes, UINTN dataSize, const VOID* data) {
  if (dataSize == 0 || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return true;
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0) return false;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 || data == nullptr) return false;
  if (dataSize < AUTH2_LENGTH_OFFSET + sizeof(UINT32)) return false;
  const UINT64 descriptor = AUTH2_LENGTH_OFFSET + static_cast<UINT64>(ReadLe32(static_cast<const UINT8*>(data) + AUTH2_LENGTH_OFFSET));
  return descriptor == dataSize;
}

// The first data byte of a variable that exists with at least one byte.
bool ReadFirstByte(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8* value) {
  const UINT8* data = nullptr;
  UINTN size = 0;
  // On false, *value is left as it was, which lets LoadSecureBootState keep its start values.
  if (EFI_ERROR(FindVariableData(d, name, guid, nullptr, &data, &size)) || data == nullptr || size == 0) return false;
  *value = data[0];
  return true;
}

}  // namespace

bool NameEquals(const CHAR16* a, const CHAR16* b) {
  for (UINTN i = 0;; ++i) {
    // Testing for a difference before the terminator keeps both reads in bounds: "PK" against
    // "PKDefault" stops at index 2, where 0 meets 'D'.
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

bool IsPkVariable(const CHAR16* name, const EFI_GUID* guid) {
  return CompareGuid(guid, &gEfiGlobalVariableGuid) && NameEquals(name, PkName);
}

bool IsKekVariable(const CHAR16* name, const EFI_GUID* guid) {
  return CompareGuid(guid, &gEfiGlobalVariableGuid) && NameEquals(name, KekName);
}

bool IsOsRecoveryVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (CompareGuid(guid, &gEfiGlobalVariableGuid) && NameEquals(name, kOsRecoveryOrderName)) return true;
  // A short name fails at its terminator, in the prefix or among the digits, so nothing past it is
  // read. "OsRecovery00A1" passes, "OsRecovery00a1" fails at the lower-case digit, and
  // "OsRecovery00A10" fails the final terminator test.
  UINTN i = 0;
  for (; kOsRecoveryPrefix[i] != 0; ++i) {
    if (name[i] != kOsRecoveryPrefix[i]) return false;
  }
  for (UINTN digit = 0; digit < kOsRecoveryDigits; ++digit, ++i) {
    if (!IsUpperHexDigit(name[i])) return false;
  }
  return name[i] == 0;
}

bool ClassifyKeyVariable(const CHAR16* name, const EFI_GUID* guid, KeyVarClass* keyClass) {
  // The database GUID decides alone, whatever the name, and is tested first: "OsRecovery0001"
  // under it counts as a database, not as OS recovery. On false, *keyClass is not set.
  if (CompareGuid(guid, &gEfiImageSecurityDatabaseGuid)) {
    *keyClass = KEY_VAR_IMAGE_SECURITY_DATABASE;
  } else if (IsPkVariable(name, guid)) {
    *keyClass = KEY_VAR_PLATFORM_KEY;
  } else if (IsKekVariable(name, guid)) {
    *keyClass = KEY_VAR_KEY_EXCHANGE_KEY;
  } else if (IsOsRecoveryVariable(name, guid)) {
    *keyClass = KEY_VAR_OS_RECOVERY;
  } else {
    return false;
  }
  return true;
}

// Success does not promise data: *data can be null with *dataSize 0. The pointer leads into the
// store image itself, so take what is needed from it before the next write.
EFI_STATUS FindVariableData(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            const UINT8** data, UINTN* dataSize) {
  UINTN nameLength = 0;
  VariableCopy visible;
  if (!FindVariable(d, name, guid, &nameLength, &visible, nullptr)) return EFI_NOT_FOUND;
  if (attributes != nullptr) {
    *attributes = 0;
    // Attributes are taken from the head record, but the data below from the newest one; the two
    // may be different records of the same variable.
    NvarAttributesOf(visible.head, visible.store, attributes);
  }
  UINTN size = 0;
  const UINT8* at = NvarDataOf(visible.newest, nameLength, visible.store, &size);
  // Data that cannot be located inside its record reads as empty.
  if (data != nullptr) *data = at;
  if (dataSize != nullptr) *dataSize = at != nullptr ? size : 0;
  return EFI_SUCCESS;
}

bool PkIsEnrolled(VarDriver* d) {
  UINT32 attributes = 0;
  if (EFI_ERROR(FindVariableData(d, PkName, &gEfiGlobalVariableGuid, &attributes, nullptr, nullptr))) return false;
  // Either authentication bit is enough. Attributes 0x27 masked with 0x30 leave 0x20, so the key
  // counts; a plain 0x07 leaves 0 and does not.
  return (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
}

EFI_STATUS RefreshSecureBootSetup(VarDriver* d) {
  SecureBootState& state = StateOf(d);
  // After the pre-boot phase the copy is frozen, and skipping the read counts as success.
  if (!state.preBootPhase) return EFI_SUCCESS;
  UINTN size = sizeof state.secureBootSetup;
  return GetVariableCore(d, SecureBootSetupName, &gSecureBootSetupGuid, nullptr, &size, state.secureBootSetup);
}

bool CustomModeAllowed(VarDriver* d) {
  SecureBootState& state = StateOf(d);
  if (!state.preBootPhase) return false;
  // The status is dropped on purpose of the fallback below: when the variable cannot be read, the
  // decision rests on the copy held in the state.
  RefreshSecureBootSetup(d);
  if (!AnyCheckHolds(d, AccessGrantedChecks)) return false;
  if (AnyCheckHolds(d, CustomModeChecks)) return true;
  // Reached when the stored variable fails the exact attribute test or does not select custom
  // mode; the copy was read without regard to attributes, so it can still say yes.
  return state.secureBootSetup[kCustomModeByte] == kCustomModeSelected;
}

EFI_STATUS SetVolatileByte(VarDriver* d, const CHAR16* name, const UINT8* value) {
  UINTN nameLength = 0;
  VariableCopy visible;
  if (FindVariable(d, name, &gEfiGlobalVariableGuid, &nameLength, &visible, nullptr)) {
    UINTN size = 0;
    UINT8* at = NvarDataOf(visible.newest, nameLength, visible.store, &size);
    // Only a copy in the volatile store is changed in place: an NV store image must stay equal to its
    // flash, and a checksummed record would no longer pass its checksum.
    const bool inPlace = at != nullptr && size == 1 && visible.store == d->core.storeList.volatileStore &&
                         (NvarExtensionFlagsOf(visible.newest) & NVAR_EXT_CHECKSUM) == 0;
    if (inPlace) {
      *at = *value;
      NoteImageChange(d, at, 1);
      return FindVariableData(d, name, &gEfiGlobalVariableGuid, nullptr, nullptr, nullptr);
    }
  }
  return CoreWrite(d, name, &gEfiGlobalVariableGuid, SECURE_BOOT_FLAG_ATTRIBUTES, 1, value);
}

EFI_STATUS WriteDeploymentMode(VarDriver* d, UINT32 mode) {
  const UINT8 value = static_cast<UINT8>(mode);
  EFI_STATUS s = CoreWrite(d, DeploymentModeNvName, &gDeploymentModeNvGuid, DEPLOYMENT_MODE_ATTRIBUTES, 1, &value);
  // The state follows the stored value only after a successful write, so a failed one leaves both
  // on the old mode.
  if (!EFI_ERROR(s)) StateOf(d).mode = mode;
  return s;
}

EFI_STATUS ChangeSecureBootMode(VarDriver* d, UINT32 newMode) {
  const UINT32 current = StateOf(d).mode;
  // The transitions a Platform Key write makes: Setup and User Mode swap with enrolment and delete,
  // Audit Mode becomes Deployed Mode with the enrolment, and the platform's clear of the Platform Key
  // takes Deployed Mode back to Setup Mode.
  const bool allowed = (current == SECURE_BOOT_USER_MODE && newMode == SECURE_BOOT_SETUP_MODE) ||
                       (current == SECURE_BOOT_SETUP_MODE && newMode == SECURE_BOOT_USER_MODE) ||
                       (current == SECURE_BOOT_AUDIT_MODE && newMode == SECURE_BOOT_DEPLOYED_MODE) ||
                       (current == SECURE_BOOT_DEPLOYED_MODE && newMode == SECURE_BOOT_SETUP_MODE);
  if (!allowed) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = WriteDeploymentMode(d, newMode);
  if (EFI_ERROR(s)) return s;
  // The published flags follow the mode at once, so that they agree with the stored key.
  const UINT8 setupMode = kSetupModeValue[newMode == SECURE_BOOT_DEPLOYED_MODE ? SECURE_BOOT_USER_MODE : newMode];
  const UINT8 auditMode = newMode == SECURE_BOOT_AUDIT_MODE ? 1 : 0;
  const UINT8 deployedMode = newMode == SECURE_BOOT_DEPLOYED_MODE ? 1 : 0;
  s = SetVolatileByte(d, SetupModeName, &setupMode);
  if (!EFI_ERROR(s) && (current == SECURE_BOOT_AUDIT_MODE || newMode == SECURE_BOOT_AUDIT_MODE)) {
    s = SetVolatileByte(d, AuditModeName, &auditMode);
  }
  if (!EFI_ERROR(s) && (current == SECURE_BOOT_DEPLOYED_MODE || newMode == SECURE_BOOT_DEPLOYED_MODE)) {
    s = SetVolatileByte(d, DeployedModeName, &deployedMode);
  }
  return s;
}

EFI_STATUS KeyVariableWriteHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                VOID* data) {
  KeyVarClass keyClass;
  if (!ClassifyKeyVariable(name, guid, &keyClass)) return EFI_UNSUPPORTED;
  // In Deployed Mode only the platform clears the Platform Key; a signed delete from anyone else would
  // leave Deployed Mode without a key.
  if (keyClass == KEY_VAR_PLATFORM_KEY && StateOf(d).mode == SECURE_BOOT_DEPLOYED_MODE && PkIsEnrolled(d) &&
      !PlatformCaller(d) && RequestDeletes(attributes, dataSize, data)) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS s = SetVariableCore(d, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(s)) return s;

  SecureBootState& state = StateOf(d);
  if (CustomModeAllowed(d) && state.mode != SECURE_BOOT_SETUP_MODE && state.mode != SECURE_BOOT_AUDIT_MODE &&
      state.vendorKeysNv != 0) {
    // Turned off before the writes, so that they are tried once whatever their outcome.
    state.vendorKeysNv = 0;
    d->auth.sideWrites = true;
    const UINT8 zero = 0;
    s = CoreWrite(d, VendorKeysNvName, &gVendorKeysNvGuid, VENDOR_KEYS_NV_ATTRIBUTES, 1, &zero);
    if (!EFI_ERROR(s)) s = SetVolatileByte(d, VendorKeysName, &zero);
    if (EFI_ERROR(s)) return s;
  }
  if (keyClass != KEY_VAR_PLATFORM_KEY) return s;

  UINT32 newMode;
  if (PkIsEnrolled(d)) {
    if (state.mode == SECURE_BOOT_SETUP_MODE) {
      newMode = SECURE_BOOT_USER_MODE;
    } else if (state.mode == SECURE_BOOT_AUDIT_MODE) {
      newMode = SECURE_BOOT_DEPLOYED_MODE;
    } else {
      return EFI_SUCCESS;
    }
  } else if (state.mode == SECURE_BOOT_USER_MODE || state.mode == SECURE_BOOT_DEPLOYED_MODE) {
    newMode = SECURE_BOOT_SETUP_MODE;
  } else {
    return EFI_SUCCESS;
  }
  d->auth.sideWrites = true;
  return ChangeSecureBootMode(d, newMode);
}

EFI_STATUS SecureBootSetupGuard(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                VOID* data) {
  SecureBootState& state = StateOf(d);
  if (CompareGuid(guid, &gOrvSecureBootAccessGuid) && NameEquals(name, OrvSecureBootAccessName)) {
    const bool grants = attributes == ACCESS_GRANT_ATTRIBUTES && dataSize != 0;
    return WriteAccessGrant(d, &state.orvAccessGranted, grants, name, guid, attributes, dataSize, data);
  }
  if (CompareGuid(guid, &gSystemAccessGuid) && NameEquals(name, SystemAccessName)) {
    const bool grants = attributes == ACCESS_GRANT_ATTRIBUTES && dataSize == 1 && static_cast<const UINT8*>(data)[0] == 0;
    return WriteAccessGrant(d, &state.systemAccessGranted, grants, name, guid, attributes, dataSize, data);
  }
  if (!CompareGuid(guid, &gSecureBootSetupGuid)) return EFI_UNSUPPORTED;
  // The end of the pre-boot phase is recorded by this driver alone, through the core.
  if (NameEquals(name, AuthVarPreBootPhaseName)) return EFI_WRITE_PROTECTED;
  if (NameEquals(name, SecureBootSetupName)) {
    // The CMOS bit is honoured only while the platform runs: later, early code and the OS reach the
    // CMOS ports themselves.
    IoWrite8(d, CMOS_INDEX_PORT, CMOS_SECURE_BOOT_SETUP_INDEX);
    if ((IoRead8(d, CMOS_DATA_PORT) & CMOS_SECURE_BOOT_SETUP_UNLOCK) != 0 && !d->update.ReadyToLock &&
        !d->smm.AtRuntime) {
      return EFI_UNSUPPORTED;
    }
    if (!state.preBootPhase) return EFI_WRITE_PROTECTED;
    if (!AnyCheckHolds(d, AccessGrantedChecks)) return EFI_WRITE_PROTECTED;
    // The setting is replaced, never removed: seven bytes without boot-service access are a delete too.
    if (dataSize != SECURE_BOOT_SETUP_SIZE || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      return EFI_WRITE_PROTECTED;
    }
  } else if (NameEquals(name, KrelFtmSecureBootSetupName)) {
    // The setup path's alias passes no check of "SecureBootSetup": only the platform may use it.
    if (!PlatformCaller(d)) return EFI_WRITE_PROTECTED;
    // A write without data has no first byte to grant it.
    if (dataSize == 0 || data == nullptr || static_cast<const UINT8*>(data)[0] != 1) return EFI_WRITE_PROTECTED;
    // The hooks that follow and the core see the name of the variable that is stored.
    if (EFI_ERROR(StrCpyS(name, kRenameCapacity, SecureBootSetupName))) return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReadOnlyVariableGuard(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32, UINTN, VOID*) {
  if (!IsReadOnlyVariable(name, guid)) return EFI_UNSUPPORTED;
  const bool exists = !EFI_ERROR(FindVariableData(d, name, guid, nullptr, nullptr, nullptr));
  // A missing one is created once, by the platform: early code after ready-to-lock must not put its
  // own key defaults or mode flags there first.
  if (!StateOf(d).preBootPhase || exists || !PlatformCaller(d)) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS LoadSecureBootState(VarDriver* d) {
  SecureBootState& state = StateOf(d);
  state.preBootPhase = true;
  state.mode = SECURE_BOOT_USER_MODE;
  state.vendorKeysNv = 1;
  state.orvAccessGranted = false;
  state.systemAccessGranted = false;
  CopyMem(state.secureBootSetup, kSecureBootSetupStart, sizeof state.secureBootSetup);
  UINT8 value = 0;
  const bool enrolled = PkIsEnrolled(d);
  if (ReadFirstByte(d, DeploymentModeNvName, &gDeploymentModeNvGuid, &value)) {
    state.mode = value;
    // A power cut between the Platform Key's record and the mode's leaves the two apart: the key
    // decides, and the stored mode is brought in line, so that the published flags agree with it.
    UINT32 agreed = state.mode;
    if (enrolled && state.mode == SECURE_BOOT_SETUP_MODE) agreed = SECURE_BOOT_USER_MODE;
    if (enrolled && state.mode == SECURE_BOOT_AUDIT_MODE) agreed = SECURE_BOOT_DEPLOYED_MODE;
    if (!enrolled && state.mode == SECURE_BOOT_USER_MODE) agreed = SECURE_BOOT_SETUP_MODE;
    if (agreed != state.mode) {
      WriteDeploymentMode(d, agreed);
      state.mode = agreed;
    }
  } else if (!enrolled) {
    // No stored mode and no Platform Key: the machine is in Setup Mode, as its published "SetupMode"
    // says; User Mode here would keep the first PK enrolment from leaving Setup Mode.
    state.mode = SECURE_BOOT_SETUP_MODE;
  }
  if (ReadFirstByte(d, VendorKeysNvName, &gVendorKeysNvGuid, &value)) state.vendorKeysNv = value;
  return RefreshSecureBootSetup(d);
}

EFI_STATUS OnSmmReadyToBoot(VarDriver* d) {
  SecureBootState& state = StateOf(d);
  // Cleared before the write, so the recorded value is 0. The write's status is ignored: the phase
  // has ended in the state even if recording it fails.
  state.preBootPhase = false;
  const UINT8 value = state.preBootPhase ? 1 : 0;
  CoreWrite(d, AuthVarPreBootPhaseName, &gSecureBootSetupGuid, SECURE_BOOT_FLAG_ATTRIBUTES, 1, &value);
  return EFI_SUCCESS;
}
