// Stand-ins for the SMM interfaces that are built later (see pending_interfaces.h).
#include "smm/pending_interfaces.h"

namespace {

EFI_STATUS Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

// No request is understood yet: the buffer is left as it came and the SMI is not claimed.
EFI_STATUS VariableCommHandler(VarDriver*, EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_UNSUPPORTED; }

// Without a policy engine nothing can be locked.
EFI_STATUS RequestToLock(VarDriver*, const CHAR16*, const EFI_GUID*) { return EFI_UNSUPPORTED; }

VOID LockAccessPolicies(VarDriver*) {}

const PENDING_INTERFACE PendingVarCheckInterface = {Unsupported};
const PENDING_INTERFACE PendingVariablePolicyInterface = {Unsupported};
