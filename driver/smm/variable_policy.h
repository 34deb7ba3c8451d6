// The variable-policy engine: a table of policies, each restricting the writes of one variable, of
// the names matching a pattern with '#' standing for a hex digit, or of a whole vendor GUID (size
// bounds, attribute bits that must or must not be set, and a lock: now, once the variable exists, or
// while a state variable holds a value). Reached through its protocol, its "VCPC" SMI handler,
// RequestToLock, and ValidateSetVariable in the variable-check chain.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/variable_interfaces.h"

struct VarDriver;

// VARIABLE_POLICY_ENTRY, little-endian and packed; the optional lock data and name follow the head.
inline constexpr UINT32 VARIABLE_POLICY_ENTRY_REVISION = 0x00010000;
inline constexpr UINTN kPolicyVersionOffset = 0;
inline constexpr UINTN kPolicySizeOffset = 4;
inline constexpr UINTN kPolicyOffsetToNameOffset = 6;
inline constexpr UINTN kPolicyNamespaceOffset = 8;
inline constexpr UINTN kPolicyMinSizeOffset = 24;
inline constexpr UINTN kPolicyMaxSizeOffset = 28;
inline constexpr UINTN kPolicyMustHaveOffset = 32;
inline constexpr UINTN kPolicyCantHaveOffset = 36;
inline constexpr UINTN kPolicyLockTypeOffset = 40;
inline constexpr UINTN kPolicyHeadSize = 44;
// VARIABLE_LOCK_ON_VAR_STATE_POLICY at the head's end: namespace, value, reserved, name.
inline constexpr UINTN kLockStateValueOffset = 16;
inline constexpr UINTN kLockStateNameOffset = 18;
inline constexpr UINT32 kPolicyNoMaxSize = 0xFFFFFFFF;

enum : UINT8 {
  VARIABLE_POLICY_TYPE_NO_LOCK = 0,
  VARIABLE_POLICY_TYPE_LOCK_NOW = 1,
  VARIABLE_POLICY_TYPE_LOCK_ON_CREATE = 2,
  VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE = 3,
};

// Match priorities: 0 exact, n for n wildcard digits, 255 for a namespace-wide policy.
inline constexpr UINT8 kPolicyPriorityNamespace = 255;

// "VCPC" communication: head, commands, dump parameters and page size.
inline constexpr UINT32 VAR_CHECK_POLICY_COMM_SIG = 0x43504356;
inline constexpr UINT32 VAR_CHECK_POLICY_COMM_REVISION = 1;
inline constexpr UINTN kPolicyCommHeadSize = 20;
inline constexpr UINTN kPolicyCommCommandOffset = 8;
inline constexpr UINTN kPolicyCommResultOffset = 12;
inline constexpr UINTN kPolicyCommBufferLimit = 16384;
// Dump parameters after the head: the page asked for (0 starts the dump), the table's total size, this
// page's size, whether more pages follow; the page's bytes start at kPolicyDumpPageDataOffset.
inline constexpr UINTN kPolicyDumpPageRequestedOffset = 20;
inline constexpr UINTN kPolicyDumpTotalSizeOffset = 24;
inline constexpr UINTN kPolicyDumpPageSizeOffset = 28;
inline constexpr UINTN kPolicyDumpHasMoreOffset = 32;
inline constexpr UINTN kPolicyDumpPageDataOffset = 33;
inline constexpr UINT32 kPolicyDumpPageSize = 16327;
inline constexpr UINTN kPolicyDumpMinimumBuffer = 16360;
inline constexpr UINTN kPolicyRegisterMinimumBuffer = 64;
enum : UINT32 {
  VAR_CHECK_POLICY_COMMAND_DISABLE = 1,
  VAR_CHECK_POLICY_COMMAND_IS_ENABLED = 2,
  VAR_CHECK_POLICY_COMMAND_REGISTER = 3,
  VAR_CHECK_POLICY_COMMAND_DUMP = 4,
  VAR_CHECK_POLICY_COMMAND_LOCK = 5,
};
// The SMI handler type of the "VCPC" requests is gVarCheckPolicyMmiGuid (common/variable_interfaces.h).

// True when the entry's sizes, offsets and names are consistent within its Size bytes.
bool PolicyStructureIsValid(const UINT8* entry);
// Whether entry applies to (name, guid), and with which priority.
bool PolicyMatch(const UINT8* entry, const CHAR16* name, const EFI_GUID* guid, UINT8* priority);
// The best-matching policy in the table (lowest priority, earliest on ties), or null.
const UINT8* BestPolicyMatch(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8* priority);

// Start-up step: initialises the engine (once), joins the check chain and registers the SMI handler.
VOID InitPolicyEngine(VarDriver* d);
// Removes what InitPolicyEngine registered and releases the table, the request copy and the cache.
VOID PolicyEngineTearDown(VarDriver* d);

EFI_STATUS RegisterVariablePolicy(VarDriver* d, const UINT8* entry);
EFI_STATUS DisableVariablePolicy(VarDriver* d);
EFI_STATUS IsVariablePolicyEnabled(VarDriver* d, BOOLEAN* state);
EFI_STATUS DumpVariablePolicy(VarDriver* d, UINT8* buffer, UINT32* size);
EFI_STATUS LockVariablePolicy(VarDriver* d);
EFI_STATUS ValidateSetVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                               UINTN dataSize, const VOID* data);
// Registers a lock-now policy for exactly (name, guid); success also when one already locks it.
EFI_STATUS RequestToLock(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);
EFI_STATUS VariablePolicyMmiHandler(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                                    UINTN* commBufferSize);

// Releases the dump pagination cache of the SMI handler.
VOID PolicyDropDumpCache(VarDriver* d);

struct VARIABLE_POLICY_PROTOCOL;
// The protocol table with this instance's functions; null when the instance has no callbacks.
VARIABLE_POLICY_PROTOCOL* VariablePolicyProtocol(VarDriver* d);
