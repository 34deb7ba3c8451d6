// The setup lock with password protection: pre-write hook 1 of the SetVariable entry. The platform's
// setup program verifies and stores passwords by writing reserved names under gSetupPasswordGuid; the
// hook answers them itself and never stores them. While the setup is locked, password stores are
// refused, failed verifications are counted, and (once the peer asks for enforcement) writes of
// protected variables are refused. The lock state passes between the boot-time instance and the SMM
// instance through "NvLockMailbox".
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "smm/setup_lock_state.h"

struct VarDriver;

// What MatchPassword answers.
enum : UINT8 {
  PASSWORD_MATCH_NONE_SET = 0,   // "ORVPMXSetup" readable, both fields zero
  PASSWORD_MATCH_USER = 1,
  PASSWORD_MATCH_ADMIN = 2,
  PASSWORD_MATCH_WRONG = 3,      // wrong password or bad length
  PASSWORD_MATCH_NO_STORE = 4,   // "ORVPMXSetup" missing, unreadable or malformed: never "no password"
};

// Called by the driver entry before the first write: the lock joins the write path (pre-write slot 1)
// with the instance's runtime services (the boot-time instance's requests to the SMM instance).
VOID SetupLockAttach(VarDriver* d, EFI_RUNTIME_SERVICES* runtimeServices);
// Removes the lock's events and configuration tables.
VOID SetupLockTearDown(VarDriver* d);

EFI_STATUS SetupLockHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);
EFI_STATUS PasswordCheckHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                             VOID* data);
bool IsSetupPasswordName(const CHAR16* name, const EFI_GUID* guid);
UINT8 MatchPassword(VarDriver* d, const VOID* data, UINTN dataSize);
EFI_STATUS StorePassword(VarDriver* d, const CHAR16* name, const VOID* data, UINTN dataSize);
EFI_STATUS LockedWriteFilter(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                             UINTN dataSize, const VOID* data);
EFI_STATUS NvLock(VarDriver* d);
EFI_STATUS NvUnlock(VarDriver* d);
EFI_STATUS SetupLockControl(VarDriver* d, BOOLEAN enable);
VOID EFIAPI LockOnEvent(EFI_EVENT event, VOID* context);
VOID EFIAPI UnlockOnEvent(EFI_EVENT event, VOID* context);
VOID EFIAPI UnlockIfNoPassword(EFI_EVENT event, VOID* context);

// At runtime the OS must not see the password fields of "ORVPMXSetup" and "SaveORVPMXSetup" (the
// stored form is reversible): the communication handler reads these two into SMRAM, blanks the fields
// and only then copies the answer into the OS's buffer.
bool SetupLockShieldsRead(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);
VOID SetupLockBlankPasswords(const CHAR16* name, const EFI_GUID* guid, VOID* data, UINTN dataSize);

// The variables whose data carry the password fields, and where in their data the fields lie: no
// copy of them outside SMRAM (a reply, the peer's images) may carry those bytes.
struct ShieldedVariable {
  const CHAR16* name;
  const EFI_GUID* guid;
  UINTN fieldsStart;
  UINTN fieldsEnd;
};
inline constexpr UINTN SHIELDED_VARIABLE_COUNT = 2;
extern const ShieldedVariable SetupLockShieldedVariables[SHIELDED_VARIABLE_COUNT];
