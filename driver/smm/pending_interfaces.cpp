// Stand-ins for the SMM interfaces that are built later (see pending_interfaces.h).
#include "smm/pending_interfaces.h"

namespace {

EFI_STATUS Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

// Without a policy engine nothing can be locked.
EFI_STATUS RequestToLock(VarDriver*, const CHAR16*, const EFI_GUID*) { return EFI_UNSUPPORTED; }

VOID LockAccessPolicies(VarDriver*) {}

// Without a variable-check layer there is nothing to close.
VOID VarCheckLock(VarDriver*) {}

// No property can be stored, so none is ever found.
EFI_STATUS VariablePropertySet(VarDriver*, const CHAR16*, const EFI_GUID*, const VAR_CHECK_VARIABLE_PROPERTY*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS VariablePropertyGet(VarDriver*, const CHAR16*, const EFI_GUID*, VAR_CHECK_VARIABLE_PROPERTY*) {
  return EFI_NOT_FOUND;
}

const PENDING_INTERFACE PendingNvramUpdateInterface = {Unsupported};
const PENDING_INTERFACE PendingVarCheckInterface = {Unsupported};
const PENDING_INTERFACE PendingVariablePolicyInterface = {Unsupported};
