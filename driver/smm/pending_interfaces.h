// Call points of the SMM interfaces that are built later: the communication handler, the lock requests
// of the policy engine, and the check and policy interfaces the entry installs. Until an
// interface is built its stand-in (pending_interfaces.cpp) answers only what holds without it.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// The SMI handler of the peer's requests.
EFI_STATUS VariableCommHandler(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                               UINTN* commBufferSize);
// Asks the policy engine to lock a variable against later writers.
EFI_STATUS RequestToLock(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);
// Locks the policy engine and the variable-check layer (SMM ready-to-lock).
VOID LockAccessPolicies(VarDriver* d);

// An interface whose functions are not built yet: every call answers EFI_UNSUPPORTED.
struct PENDING_INTERFACE {
  EFI_STATUS (*Unsupported)(VOID);
};
extern const PENDING_INTERFACE PendingVarCheckInterface;
extern const PENDING_INTERFACE PendingVariablePolicyInterface;
