#include "entry/variable_protection.h"

#include "auth/secure_boot.h"
#include "base/mem_compare.h"
#include "common/bytes.h"
#include "common/setup_password.h"
#include "driver_state.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "update/set_variable_request.h"

namespace {

// Whole namespaces of the setup lock: the setup settings (whose "Setup" switches the lock), the
// password state and its saved copy, the mailbox and the password names.
const EFI_GUID* const kSetupLockNamespaces[] = {
    &gSetupVariableGuid, &gSetupStateGuid, &gSavedSetupStateGuid, &gNvLockMailboxGuid, &gSetupPasswordGuid,
};

// True when a lock-on-state policy takes (name, guid) as its state variable: without it the lock
// would open.
bool IsPolicyStateVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid) {
  const PolicyState& p = d->access.policy;
  UINT32 offset = 0;
  while (offset + kPolicyHeadSize <= p.TableUsage) {
    const UINT8* entry = p.PolicyTable + offset;
    const UINT16 size = ReadLe16(entry + kPolicySizeOffset);
    if (size < kPolicyHeadSize || offset + size > p.TableUsage) break;
    offset += size;
    if (entry[kPolicyLockTypeOffset] != VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) continue;
    const UINT8* state = entry + kPolicyHeadSize;
    if (kPolicyHeadSize + kLockStateNameOffset > size || CompareMem(state, guid, sizeof(EFI_GUID)) != 0) continue;
    // The state's name runs up to the policy's own name (or the entry's end), terminator included.
    const UINT16 nameEnd = ReadLe16(entry + kPolicyOffsetToNameOffset);
    const UINTN end = nameEnd <= size ? nameEnd : size;
    UINTN at = kPolicyHeadSize + kLockStateNameOffset;
    UINTN i = 0;
    for (; at + 2 <= end; at += 2, ++i) {
      const CHAR16 unit = ReadLe16(entry + at);
      if (unit != name[i]) break;
      if (unit == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool VariableUnderRule(VarDriver* d, const CHAR16* name, const EFI_GUID* guid) {
  if (PropertyLookup(d, name, guid, true) != nullptr) return true;
  UINT8 priority = 0;
  if (BestPolicyMatch(d, name, guid, &priority) != nullptr || IsPolicyStateVariable(d, name, guid)) return true;
  // The check chain also holds handlers of other drivers and the end-of-boot read-only rule: a
  // variable they would not let an outside caller delete is theirs to keep.
  if (d->update.setVariableCheck != nullptr &&
      EFI_ERROR(d->update.setVariableCheck(d, name, guid, 0, 0, nullptr, VarCheckSourceUntrusted))) {
    return true;
  }
  for (const EFI_GUID* space : kSetupLockNamespaces) {
    if (CompareGuid(guid, space)) return true;
  }
  KeyVarClass keyClass;
  return ClassifyKeyVariable(name, guid, &keyClass) || IsOsRecoveryVariable(name, guid);
}
