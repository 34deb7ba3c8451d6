// Call points of the SMM interfaces that are built later: the lock requests of the policy engine, the
// property operations and the lock of the variable-check layer, and the check, policy and NVRAM update
// interfaces the entry installs. Until an interface is built its stand-in (pending_interfaces.cpp)
// answers only what holds without it.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// A variable's check property: read-only flag, required attributes, size bounds (24 bytes).
inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_REVISION = 1;
inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY = 0x0001;
struct VAR_CHECK_VARIABLE_PROPERTY {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VAR_CHECK_VARIABLE_PROPERTY) == 24);

// Asks the policy engine to lock a variable against later writers.
EFI_STATUS RequestToLock(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);
// Locks the policy engine and the variable-check layer (SMM ready-to-lock).
VOID LockAccessPolicies(VarDriver* d);
// Closes the variable-check layer for good; a second call changes nothing.
VOID VarCheckLock(VarDriver* d);
// The property of a variable in the variable-check layer: set (or replace) and read.
EFI_STATUS VariablePropertySet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               const VAR_CHECK_VARIABLE_PROPERTY* property);
EFI_STATUS VariablePropertyGet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               VAR_CHECK_VARIABLE_PROPERTY* property);

// An interface whose functions are not built yet: every call answers EFI_UNSUPPORTED.
struct PENDING_INTERFACE {
  EFI_STATUS (*Unsupported)(VOID);
};
extern const PENDING_INTERFACE PendingNvramUpdateInterface;
extern const PENDING_INTERFACE PendingVarCheckInterface;
extern const PENDING_INTERFACE PendingVariablePolicyInterface;
